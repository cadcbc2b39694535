#include "config/secure_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "config/app_data.h"
#include "config/secure_config_secrets.h"
#include "utils/atomic_file.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace qv::config {

namespace fs = std::filesystem;
using settings_secrets::PreservedSecrets;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("config.secure_config"); }

// What tells the file apart from the one last loaded or saved: its modification time in
// nanoseconds (-1 when examining it fails), with its identity and size, which a replacement
// within one clock tick still changes.
struct FileStamp {
  int64_t mtime_ns = -1;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          info.st_dev, info.st_ino, info.st_size};
}

std::runtime_error system_error(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " +
                            std::generic_category().message(error));
}

// The longest settings file read; a longer one is set aside like one that cannot be read.
constexpr std::uintmax_t SETTINGS_FILE_LIMIT = utils::JsonLimits{}.max_bytes;

// The whole file, or none when it does not exist.
std::optional<std::string> read_bytes(const fs::path& path) {
  try {
    return utils::read_regular_file(path, SETTINGS_FILE_LIMIT);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw system_error("cannot read settings file", path, e.code().value());
  } catch (const utils::FileRefused& e) {
    throw std::runtime_error(std::string("cannot read settings file: ") + e.what());
  }
}

// Writes the settings file through a private temporary file renamed over it, so a failure
// never leaves a half-written settings file.
void write_atomically(const fs::path& path, std::string_view bytes) {
  try {
    utils::write_file_atomically(path, bytes, 0600);
  } catch (const std::system_error& e) {
    throw system_error("cannot write settings file", path, e.code().value());
  }
}

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Why the file on disk did not load.
enum class LoadFault { none, unreadable, unparsable };

constexpr std::string_view KEEP_ASIDE_FAILED =
    "cannot keep aside the settings file that could not be loaded, as";

// Writes `bytes` to the new file `name`, readable by its owner only; false when `name` exists.
bool copy_as(const std::string& name, std::string_view bytes) {
  try {
    return utils::create_file_atomically(name, bytes, 0600);
  } catch (const std::system_error& e) {
    throw system_error(std::string(KEEP_ASIDE_FAILED), name, e.code().value());
  }
}

// Keeps a copy of content that could not be parsed as "<file>.corrupt-<UTC time>" (then "-2",
// "-3", ...) before a save replaces it.
void keep_aside(const fs::path& path) {
  const std::optional<std::string> bytes = read_bytes(path);
  if (!bytes) return;
  std::string base = path.string() + ".corrupt-" + utc_stamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (!copy_as(name, *bytes)) continue;
    logger()->warn("settings file {} could not be loaded; it is kept as {}", path.string(), name);
    return;
  }
  throw system_error(std::string(KEEP_ASIDE_FAILED), base, EEXIST);
}

struct Loaded {
  json data = json::object();
  PreservedSecrets preserved;
  LoadFault fault = LoadFault::none;
  std::vector<std::string> errors;
};

Loaded load_config(const fs::path& path) {
  Loaded result;
  std::optional<std::string> bytes;
  try {
    bytes = read_bytes(path);
  } catch (const std::runtime_error& e) {
    result.errors.push_back(e.what());
    result.fault = LoadFault::unreadable;
    return result;
  }
  if (!bytes) return result;
  json parsed;
  try {
    parsed = utils::parse_json(*bytes, {.non_finite = true});
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text around the fault, which may be a secret.
    result.errors.push_back("settings file " + path.string() + " is not valid JSON (byte " +
                            std::to_string(e.byte) + ")");
    result.fault = LoadFault::unparsable;
    return result;
  } catch (const utils::JsonLimitError& e) {
    result.errors.push_back("settings file " + path.string() + ": " + e.what());
    result.fault = LoadFault::unparsable;
    return result;
  }
  if (!parsed.is_object()) {
    result.errors.push_back("settings file " + path.string() + " does not hold a JSON object");
    result.fault = LoadFault::unparsable;
    return result;
  }
  result.data = std::move(parsed);
  for (const auto& place : settings_secrets::unprotect_loaded(result.data, result.preserved)) {
    result.errors.push_back("the secret at " + settings_secrets::describe(place) +
                            " cannot be read on this account or computer and must be entered "
                            "again; its protected form is kept");
  }
  return result;
}

// The advisory lock that serialises changes of the settings file across processes: an flock
// on "<file>.lock" beside it, released when the descriptor is closed.
utils::UniqueFd lock_settings_file(const fs::path& path) {
  const fs::path lock_path = path.string() + ".lock";
  utils::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw system_error("cannot open the settings lock", lock_path, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw system_error("cannot lock the settings", lock_path, errno);
  }
  return fd;
}

// Text that is not UTF-8 would be changed when the file is written, so it is refused.
bool writable(const json& value) {
  if (value.is_string()) return utils::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) return std::all_of(value.begin(), value.end(), writable);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!utils::is_valid_utf8(key) || !writable(member)) return false;
    }
  }
  return true;
}

}  // namespace

// One per settings file, shared by every instance on it.
struct SecureConfig::Shared {
  // Guards every member below and the last errors of the instances on this file; held across
  // a whole set, update, refill or save. Recursive so that an update's change may read.
  std::recursive_mutex mutex;
  bool loaded = false;
  // The map holds settings that loaded from the file, or that a change wrote to it.
  bool held_loaded = false;
  json data = json::object();
  FileStamp stamp;
  PreservedSecrets preserved;
  // Why the file did not load at the last reading. A file that could not be parsed is copied
  // aside and replaced by the next change; one that could not be read is never written over
  // (it may hold another process's newer changes): the next change reads it again first.
  LoadFault fault = LoadFault::none;
  // How many changes of this process are running (an update's change may set another key);
  // only the outermost takes the file lock.
  int changing = 0;
  // Why the file did not load at the last reading; empty when it loaded or was written since.
  std::string load_error;
  // The file whose failure to load was last logged, so that each is logged once.
  std::optional<FileStamp> failed_stamp;

  // Refills the map from the file; `stamp_before` is taken before the read, so a change made
  // during the read shows at the next attach. A file that stops loading (cut short by a writer
  // that does not replace it whole, a descriptor or a read refused for a moment) never takes
  // away the settings that last loaded: they stay and the next attach reads the file again; the
  // next change writes them back with itself over content that did not parse, and is refused
  // while the file cannot be read. Only a file that never loaded leaves the map empty.
  void refill(const fs::path& path, const FileStamp& stamp_before, const SecureConfig& owner) {
    Loaded fresh = load_config(path);
    load_error = fresh.fault == LoadFault::none ? std::string() : fresh.errors.front();
    fault = fresh.fault;
    if (fresh.fault != LoadFault::none && loaded) {
      if (failed_stamp != stamp_before) {
        failed_stamp = stamp_before;
        logger()->error("{}; the settings that last loaded stay in use", load_error);
      }
      owner.record_error(load_error);
      return;
    }
    data = std::move(fresh.data);
    preserved = std::move(fresh.preserved);
    stamp = stamp_before;
    loaded = true;
    held_loaded = fresh.fault == LoadFault::none;
    for (const std::string& error : fresh.errors) {
      logger()->warn("{}", error);
      owner.record_error(error);
    }
  }
};

std::shared_ptr<SecureConfig::Shared> SecureConfig::shared_entry(const std::string& path) {
  static std::mutex mutex;  // guards entries
  static std::map<std::string, std::shared_ptr<Shared>> entries;
  std::lock_guard guard(mutex);
  auto& slot = entries[path];
  if (!slot) slot = std::make_shared<Shared>();
  return slot;
}

SecureConfig::SecureConfig(std::string_view config_file)
    : config_path_((get_app_data_dir() / fs::path(config_file)).string()),
      shared_(shared_entry(config_path_)) {
  std::lock_guard guard(shared_->mutex);
  FileStamp now = stamp_of(config_path_);
  if (!shared_->loaded || shared_->stamp != now) shared_->refill(config_path_, now, *this);
}

SecureConfig::~SecureConfig() = default;

void SecureConfig::record_error(const std::string& message) const {
  std::lock_guard guard(shared_->mutex);
  last_error_ = message;
}

json SecureConfig::get(const std::string& key) const { return get(key, json()); }

json SecureConfig::get(const std::string& key, const json& default_value) const {
  std::lock_guard guard(shared_->mutex);
  auto it = shared_->data.find(key);
  return it == shared_->data.end() ? default_value : *it;
}

bool SecureConfig::set(const std::string& key, const json& value) {
  return update(key, [&](const json&) { return std::optional<json>(value); });
}

bool SecureConfig::update(const std::string& key, const Change& change) {
  return change_members({key}, [&](const json& current) -> std::optional<json> {
    std::optional<json> next = change(current[key]);
    if (!next) return std::nullopt;
    json members = json::object();
    members[key] = std::move(*next);
    return members;
  });
}

bool SecureConfig::set_members(const json& members) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  return change_members(keys, [&](const json&) { return std::optional<json>(members); });
}

bool SecureConfig::change_members(
    const std::vector<std::string>& keys,
    const std::function<std::optional<json>(const json& current)>& change) {
  std::lock_guard guard(shared_->mutex);
  for (const std::string& key : keys) {
    if (!utils::is_valid_utf8(key)) {
      std::string error = "the key " + utils::dump_json(key) + " is not UTF-8 text; not stored";
      logger()->error("{}", error);
      record_error(error);
      return false;
    }
  }
  const fs::path path(config_path_);
  // Another process on the same file changes it only while holding the lock, so what is on
  // disk once the lock is held is the latest state to change. Without the lock, or while the
  // file cannot be read, the change still reaches the map, but is not saved.
  utils::UniqueFd lock;
  std::string not_saved;
  if (shared_->changing == 0) {
    try {
      if (!path.parent_path().empty()) utils::create_private_directories(path.parent_path());
      lock = lock_settings_file(path);
      if (FileStamp now = stamp_of(path);
          now != shared_->stamp || shared_->fault == LoadFault::unreadable) {
        shared_->refill(path, now, *this);
      }
    } catch (const std::exception& e) {
      not_saved = std::string("could not save settings: ") + e.what();
    }
  }
  ++shared_->changing;
  struct Leave {
    int& changing;
    ~Leave() { --changing; }
  } leave{shared_->changing};

  json current = json::object();
  for (const std::string& key : keys) {
    auto it = shared_->data.find(key);
    current[key] = it == shared_->data.end() ? json() : *it;
  }
  std::optional<json> next = change(current);
  if (!next) return false;
  for (const auto& [key, value] : next->items()) {
    // The file's own object is one level: the value may nest one less.
    if (!utils::json_depth_within(value, utils::JSON_MAX_DEPTH - 1)) {
      std::string error = "the value for " + key + " nests deeper than " +
                          std::to_string(utils::JSON_MAX_DEPTH - 1) + " levels; not stored";
      logger()->error("{}", error);
      record_error(error);
      return false;
    }
    if (!writable(value)) {
      std::string error = "the value for " + key + " holds text that is not UTF-8; not stored";
      logger()->error("{}", error);
      record_error(error);
      return false;
    }
  }
  for (auto& [key, value] : next->items()) shared_->data[key] = std::move(value);
  if (not_saved.empty() && shared_->fault == LoadFault::unreadable) {
    not_saved = "could not save settings: " + shared_->load_error +
                "; the file is not written over, as it may hold changes made elsewhere, and the "
                "change stays in memory only. Make the file readable for this user, then save "
                "again";
  }
  if (!not_saved.empty()) {
    logger()->error("{}", not_saved);
    record_error(not_saved);
    return false;
  }

  try {
    settings_secrets::prune(shared_->preserved, shared_->data);
    std::string text =
        utils::dump_settings_json(settings_secrets::file_form(shared_->data, shared_->preserved));
    if (shared_->fault == LoadFault::unparsable) keep_aside(path);
    write_atomically(path, text);
    shared_->held_loaded = true;
    shared_->fault = LoadFault::none;
    shared_->load_error.clear();
    shared_->stamp = stamp_of(path);
    return true;
  } catch (const std::exception& e) {
    std::string error = std::string("could not save settings: ") + e.what();
    logger()->error("{}", error);
    record_error(error);
    return false;
  }
}

void SecureConfig::reload() {
  std::lock_guard guard(shared_->mutex);
  shared_->refill(config_path_, stamp_of(config_path_), *this);
}

std::string SecureConfig::load_error() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->load_error;
}

std::string SecureConfig::never_loaded_error() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->held_loaded ? std::string() : shared_->load_error;
}

std::string SecureConfig::get_last_error() const {
  std::lock_guard guard(shared_->mutex);
  return last_error_;
}

std::string SecureConfig::get_config_path() const { return config_path_; }

SecureConfig& get_secure_config() {
  static SecureConfig instance;
  return instance;
}

}  // namespace qv::config
