/*
 * Drives the settings store through real files: values go in through set, update and the group
 * setters, and the checks look both at what get answers and at the bytes and modes on disk.
 * Instances on one path share one in-memory map, so a test that needs the file read again
 * constructs another instance, calls reload, or does the writing in a forked process. Helpers read
 * the file, rewrite it as a foreign program would, and list what lies beside it. Tests that loop
 * over a table of cases clear the data directory at the start of each round, so that leftovers of
 * one case do not decide the next.
 */
#include "config/secure_config.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "config/secret_protection.h"
#include "support/obey_permission_bits.h"
#include "support/test_env.h"
#include "utils/json_text.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so a
// regular file of mode 0600 compares equal to 0600u. A failed stat records a test failure and
// answers 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SecureConfigTest : public testing::IsolatedTest {
 protected:
  fs::path settings_file() const { return data_dir() / "secure_config.json"; }
  // Parses strictly and throws on malformed text. A bare NaN counts as malformed, so the test of
  // non-finite values works on the raw bytes instead.
  json file_json() const { return json::parse(testing::read_file(settings_file())); }

  // Another program rewrites the file (its time moves on, as any later write's does).
  void replace_externally(const std::string& content) const {
    testing::write_file(settings_file(), content);
    // The rewrite may fall within the same clock tick as the save before it. The step of five
    // seconds makes the two times differ however fast the test runs.
    fs::last_write_time(settings_file(), fs::last_write_time(settings_file()) + 5s);
  }

  // Every file but the empty lock files that stay beside each settings file once changed.
  std::vector<fs::path> files_in_data_dir() const {
    // The listing does not go into subfolders and comes in no fixed order, so callers compare it
    // with a single entry, count it or filter it by name.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().extension() != ".lock") files.push_back(entry.path());
    }
    return files;
  }
};

TEST_F(SecureConfigTest, InstancesOnOnePathShareOneMap) {
  SecureConfig a;
  SecureConfig b;
  EXPECT_EQ(a.get_config_path(), settings_file().string());
  ASSERT_TRUE(a.set("theme", "dark"));
  // b was constructed before the set and does not reload, so the value can reach it only through
  // the shared map.
  EXPECT_EQ(b.get("theme"), "dark");
  ASSERT_TRUE(b.set("language", "ca"));
  EXPECT_EQ(a.get("language"), "ca");
  // Comparing the dump as text makes member order count: theme was set first and stands first.
  EXPECT_EQ(file_json().dump(), R"({"theme":"dark","language":"ca"})");
  // Setting a member again keeps its place.
  ASSERT_TRUE(a.set("theme", "light"));
  EXPECT_EQ(file_json().dump(), R"({"theme":"light","language":"ca"})");
}

TEST_F(SecureConfigTest, ExternalChangeIsPickedUpAtTheNextConstruction) {
  SecureConfig early;
  ASSERT_TRUE(early.set("verifactu_mode", "production"));
  replace_externally(R"({"verifactu_mode": "local_compliance", "restored": true})");

  // A long-lived instance does not look at the file by itself.
  EXPECT_EQ(early.get("verifactu_mode"), "production");
  // Constructing this instance is what makes the store look at the file. The shared map is
  // replaced, so early changes its answers without being touched itself.
  SecureConfig later;
  EXPECT_EQ(early.get("verifactu_mode"), "local_compliance");
  EXPECT_EQ(early.get("restored"), true);
  EXPECT_EQ(later.get("verifactu_mode"), "local_compliance");
}

TEST_F(SecureConfigTest, OwnSaveIsNotTakenForAnExternalChange) {
  SecureConfig config;
  ASSERT_TRUE(config.set("n", 1));
  // Same size, same file, same time: only a re-read would see the 2.
  struct stat before {};
  // Taken after the save, so it holds the times the store knows its own file by.
  ASSERT_EQ(::stat(settings_file().c_str(), &before), 0);
  // Has the same 14 bytes in length as the saved text, four-space indent included; only the digit
  // differs.
  testing::write_file(settings_file(), "{\n    \"n\": 2\n}");
  // Puts both times back to the nanosecond. The inode change time moves on regardless, so the next
  // check passes only if the store does not go by that one.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, settings_file().c_str(), times, 0), 0);

  SecureConfig again;
  EXPECT_EQ(config.get("n"), 1);
  // Unlike a construction, reload reads the file even though nothing about it looks changed.
  config.reload();
  EXPECT_EQ(config.get("n"), 2);
}

TEST_F(SecureConfigTest, FileDeletedBehindTheStoreEmptiesItAndTheNextSetWritesAgain) {
  SecureConfig config;
  ASSERT_TRUE(config.set("a", 1));
  fs::remove(settings_file());
  // This construction finds the file gone. A missing file counts as empty settings, unlike a file
  // that is there but does not load, which leaves the old values in use.
  SecureConfig attach;
  EXPECT_EQ(config.get("a"), nullptr);
  ASSERT_TRUE(config.set("b", 2));
  // a must not come back: the save writes the emptied map plus b.
  EXPECT_EQ(file_json().dump(), R"({"b":2})");
}

// Takes every free file descriptor for its life, as a busy process runs out of them: the next
// open fails with EMFILE.
class NoDescriptorLeft {
 public:
  // Lowers the soft limit, then opens /dev/null until the open fails. The hard limit stays as it
  // was, which is what lets the destructor raise the soft one again.
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &limit_);
    rlimit lower = limit_;
    // Bounds the number of opens below: a soft limit of 1048576 becomes 4096, while one of 1024
    // stays 1024.
    lower.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    // Reads errno straight after the failed open that ended the loop. Another code would mean that
    // the opens stopped for a reason other than this process's own limit.
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoDescriptorLeft() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit_);
  }
  // A copy would close the same descriptor numbers a second time, by when they may belong to other
  // files.
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit limit_{};
  std::vector<int> held_;
};

// A file that does not load for a moment never takes away the settings that last loaded: they
// stay in use and are written back with the next change, the failure is told apart, and the
// next attach reads the file again.
TEST_F(SecureConfigTest, AFileThatStopsLoadingLeavesTheSettingsThatLastLoaded) {
  struct Case {
    const char* name;
    std::string content;  // what stands in the file at the failed reading
    bool no_descriptor;   // the reading finds no file descriptor left
    bool kept_aside;      // the next change keeps a copy of it
  };
  // The first three contents cannot be used as settings at all. The last is a good file that
  // merely cannot be opened for a moment, so it needs no copy and its own n has to win later.
  const Case cases[] = {
      {"cut short by a writer that does not replace it whole", "{\"n\": 2, \"smtp\": {\"ho", false,
       true},
      {"emptied by such a writer", "", false, true},
      {"no object", "[]", false, true},
      {"readable, but no descriptor left to read it", "{\"n\": 2}", true, false},
  };
  for (const Case& c : cases) {
    // Removes the file of the previous round as well, so the construction below starts from empty
    // settings and the first set has to create the folder again.
    fs::remove_all(data_dir());
    SecureConfig config;
    ASSERT_TRUE(config.set("smtp", {{"host", "h"}, {"password", "pw-1"}})) << c.name;
    ASSERT_TRUE(config.set("n", 1)) << c.name;
    ASSERT_EQ(config.load_error(), "") << c.name;
    replace_externally(c.content);
    {
      // Held in an optional so that just the last case uses up the descriptors, and in this block
      // so that they are free again before the next set has to open files.
      std::optional<NoDescriptorLeft> busy;
      if (c.no_descriptor) busy.emplace();
      // This construction performs the failing read. Its own last error tells of it, while
      // load_error, asked of config further down, shows that the failure is known to every
      // instance on the path.
      SecureConfig attach;
      EXPECT_NE(attach.get_last_error(), "") << c.name;
    }
    EXPECT_NE(config.load_error(), "") << c.name;
    EXPECT_EQ(config.get("n"), 1) << c.name;
    EXPECT_EQ(config.get("smtp")["password"], "pw-1") << c.name;

    ASSERT_TRUE(config.set("k", 3)) << c.name << ": " << config.get_last_error();
    EXPECT_EQ(config.load_error(), "") << "the file holds what was written: " << c.name;
    const json file = file_json();
    EXPECT_EQ(file["k"], 3) << c.name;
    // The change reads the file again before it writes. With descriptors free, {"n": 2} loads and
    // its 2 is kept; the other three contents still do not load, so the remembered 1 is written
    // back.
    EXPECT_EQ(file["n"], c.no_descriptor ? 2 : 1) << "the settings that last loaded: " << c.name;
    // Counts the copies rather than looking for one, so a second copy of the same content would
    // fail too.
    std::size_t copies = 0;
    for (const fs::path& entry : files_in_data_dir()) {
      if (entry.filename().string().starts_with("secure_config.json.corrupt-")) {
        ++copies;
        EXPECT_EQ(testing::read_file(entry), c.content) << c.name;
      }
    }
    EXPECT_EQ(copies, c.kept_aside ? 1u : 0u) << c.name;

    replace_externally(R"({"n": 4})");
    SecureConfig again;
    EXPECT_EQ(config.load_error(), "") << c.name;
    EXPECT_EQ(config.get("n"), 4) << c.name;
    // A file that loads replaces the map as a whole. smtp is not in the new content, so it must
    // not linger from the remembered settings.
    EXPECT_EQ(config.get("smtp"), nullptr) << c.name;
  }
}

TEST_F(SecureConfigTest, GetAnswersTheStoredValueOrTheDefault) {
  SecureConfig config;
  ASSERT_TRUE(config.set("stored_null", nullptr));
  ASSERT_TRUE(config.set("stored_zero", 0));
  EXPECT_EQ(config.get("absent"), nullptr);
  EXPECT_EQ(config.get("absent", 5), 5);
  // A stored null counts as present, so the default applies to a missing member and not to a null
  // value.
  EXPECT_EQ(config.get("stored_null", 5), nullptr);
  EXPECT_EQ(config.get("stored_zero", 5), 0);
  // Asking for a missing member is not an error and leaves no message behind.
  EXPECT_EQ(config.get_last_error(), "");
}

TEST_F(SecureConfigTest, UnusableFileGivesEmptySettingsAndIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The text that is cut short carries a password, to show that the error message does not quote
  // the file. In the text that is not UTF-8, 0xe9 opens a three-byte sequence but a quote follows.
  // The last has 64 arrays inside an object, 65 levels, one more than the deepest value that can
  // be stored makes.
  const Case cases[] = {
      {"array", "[1, 2]"},
      {"single text", "\"just text\""},
      {"cut short", "{\"smtp\": {\"password\": \"plain-secret-123"},
      {"not UTF-8", "{\"name\": \"caf\xe9\"}"},
      {"empty", ""},
      {"nested past the limit", "{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    testing::write_file(settings_file(), c.content);
    // Each case gets a file of its own so that no earlier map is shared.
    std::string name = std::string("case_") + std::to_string(&c - cases) + ".json";
    // The distance between &c and the array start is the case index, so the first file becomes
    // case_0.json. This works because c is a reference into the array and not a copy.
    fs::rename(settings_file(), data_dir() / name);

    SecureConfig config(name);
    EXPECT_NE(config.get_last_error(), "") << c.name;
    EXPECT_EQ(config.get_last_error().find("plain-secret-123"), std::string::npos) << c.name;
    EXPECT_EQ(config.get("smtp"), nullptr) << c.name;
    // A second instance on the same path starts without a message, although the file is still the
    // unusable one.
    EXPECT_EQ(SecureConfig(name).get_last_error(), "") << "errors are per instance: " << c.name;

    // The first save sets the unusable file aside and then writes the map, so the new file holds k
    // and nothing of the old content.
    ASSERT_TRUE(config.set("k", 1)) << c.name;
    EXPECT_EQ(json::parse(testing::read_file(data_dir() / name)).dump(), R"({"k":1})");
    std::vector<fs::path> copies;
    for (const fs::path& file : files_in_data_dir()) {
      if (file.filename().string().starts_with(name + ".corrupt-")) copies.push_back(file);
    }
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(testing::read_file(copies[0]), c.content) << c.name;
    // The copy can hold secrets in plain text, as the case that is cut short does, so its mode has
    // to be as strict as that of the settings file.
    EXPECT_EQ(mode_of(copies[0]), 0600u) << c.name;

    // Only the first save keeps a copy.
    ASSERT_TRUE(config.set("k", 2));
    // Two files are the settings file and the one copy; a further copy by the second save would
    // make three.
    EXPECT_EQ(files_in_data_dir().size(), 2u) << c.name;
  }
}

// Whatever stands where the file should be and cannot be read is never written over: every save
// fails and says so, the change stays in memory, and once the file can be read the next save
// keeps what it holds.
TEST_F(SecureConfigTest, UnreadableFileGivesEmptySettingsAndNoSaveWritesOverIt) {
  struct Case {
    const char* name;
    void (*make_unreadable)(const fs::path& file);
    void (*make_readable)(const fs::path& file);
    const char* then;  // the file once the next save wrote it
  };
  // Each case blocks reading in its own way: a folder cannot be read as a file, a FIFO can hold up
  // a plain open until a writer comes, and mode 000 denies the owner too. The first two leave
  // nothing behind once cleared, so the final file holds just a; the third has content that must
  // survive.
  const Case cases[] = {
      {"a folder where the file should be",
       [](const fs::path& file) {
         fs::create_directories(file);
         testing::write_file(file / "inside", "kept");
       },
       [](const fs::path& file) { fs::remove_all(file); }, R"({"a":2})"},
      {"a FIFO where the file should be",
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [](const fs::path& file) { fs::remove(file); }, R"({"a":2})"},
      {"a file of another account",
       [](const fs::path& file) {
         testing::write_file(file, R"({"certificate_path": "/certs/kept.p12"})");
         fs::permissions(file, fs::perms::none, fs::perm_options::replace);
       },
       [](const fs::path& file) {
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
       },
       R"({"certificate_path":"/certs/kept.p12","a":2})"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    std::string name = std::string("case_") + std::to_string(&c - cases) + ".json";
    fs::path file = data_dir() / name;
    c.make_unreadable(file);
    {
      // Root's rights would override mode 000, so this makes the permission bits count for the
      // tests run as root. It ends with the block, before the file is made readable and checked.
      const testing::ObeyPermissionBits as_its_owner_only;
      SecureConfig config(name);
      EXPECT_NE(config.get_last_error(), "") << c.name;
      EXPECT_NE(config.load_error(), "") << c.name;
      EXPECT_EQ(config.get("a", "default"), "default") << c.name;

      // The second round shows that a refused save does not make the store take the file for one
      // it has read, which would let the next save through.
      for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(config.set("a", 1)) << c.name;
        EXPECT_NE(config.get_last_error().find(file.string()), std::string::npos)
            << config.get_last_error();
        EXPECT_NE(config.get_last_error().find("the file is not written over"), std::string::npos)
            << config.get_last_error();
        EXPECT_EQ(config.get("a"), 1) << "kept in memory: " << c.name;
      }
      // Exactly one entry, the obstacle itself: no copy was made and no temporary file was left by
      // the refused saves.
      EXPECT_EQ(files_in_data_dir(), std::vector<fs::path>{file}) << "nothing moved aside";
    }
    c.make_readable(file);
    // Holds for the permission case alone, since the other two have just removed what stood there.
    // It proves that the content came through both refused saves byte for byte.
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(testing::read_file(file), R"({"certificate_path": "/certs/kept.p12"})");
    }
    SecureConfig config(name);
    // The new instance reads what is there now. In the permission case certificate_path loads
    // first and a is added behind it, which gives the order in the expected text.
    ASSERT_TRUE(config.set("a", 2)) << c.name << ": " << config.get_last_error();
    EXPECT_EQ(json::parse(testing::read_file(file)).dump(), c.then) << c.name;
  }
}

TEST_F(SecureConfigTest, MissingFileGivesEmptySettingsAndTheFirstSetCreatesItsFolder) {
  // A relative name is taken from the data directory, and both missing folders are created at the
  // first set, not at construction.
  SecureConfig config("nested/deeper/secure_config.json");
  EXPECT_EQ(config.get_last_error(), "");
  EXPECT_EQ(config.get("a"), nullptr);
  ASSERT_TRUE(config.set("a", 1));
  EXPECT_TRUE(fs::exists(data_dir() / "nested" / "deeper" / "secure_config.json"));
  // The created folder is closed to group and others, as the settings file is.
  EXPECT_EQ(mode_of(data_dir() / "nested"), 0700u);
}

TEST_F(SecureConfigTest, FileBytesAreThoseOfPythonJsonDumpsWithIndentFour) {
  SecureConfig config;
  ASSERT_TRUE(config.set("language", "es"));
  // The values are ones that JSON writers tend to spell differently. Python writes 21.0 with its
  // fraction, 1e16 as 1e+16 and negative zero as -0.0, and it escapes DEL as well as the control
  // characters below the space.
  ASSERT_TRUE(config.set("issuer_profile", {{"name", "Caf\xc3\xa9 \xc3\x91o\xc3\xb1o S.L."},
                                            {"emoji", "\xf0\x9f\x92\xb6"},
                                            {"quote", "a \"b\" \\ c\n\t\x01"},
                                            {"vat", 21.0},
                                            {"irpf", 0.15},
                                            {"big", 1e16},
                                            {"count", -3},
                                            {"tiny", 1.5e-05},
                                            {"negative_zero", -0.0},
                                            {"unsigned", 18446744073709551615u},
                                            {"controls", "\x7f\x1f\xc2\x80"},
                                            {"flags", {true, false, nullptr}},
                                            {"empty_list", json::array()},
                                            {"empty_map", json::object()}}));
  // Built with json::array and json::object because bare braces have to guess: {"k", "v"} alone
  // would become an array of two texts, not an object.
  ASSERT_TRUE(config.set("nested", json::array({json::array({1, 2}), json::object({{"k", "v"}})})));
  ASSERT_TRUE(config.set("smtp", {{"host", "mail.example.com"}, {"password", "pw"}}));

  std::string bytes = testing::read_file(settings_file());
  // Python loads the file and dumps it again, so equal bytes mean that the spacing, escapes,
  // numbers and member order are already those Python would write. The protected password passes
  // through as ordinary data.
  testing::CommandResult python = testing::run_command(
      "/usr/bin/python3 -c 'import json, sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), indent=4))' " +
      settings_file().string());
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(bytes, python.output);
  EXPECT_NE(bytes.find("Caf\\u00e9 \\u00d1o\\u00f1o"), std::string::npos);
  // A character above U+FFFF is escaped as a surrogate pair. For U+1F4B6, less 0x10000 is 0xF4B6;
  // its upper bits 0x3D give d83d and its lower ten bits 0x0B6 give dcb6.
  EXPECT_NE(bytes.find("\\ud83d\\udcb6"), std::string::npos);
  // json.dumps ends at the closing brace, without a newline.
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(config.get("issuer_profile")["name"], "Caf\xc3\xa9 \xc3\x91o\xc3\xb1o S.L.");
}

TEST_F(SecureConfigTest, FileIsForItsOwnerOnlyAndNoTemporaryFileStays) {
  fs::create_directories(data_dir());
  testing::write_file(settings_file(), "{}");
  // Starts from a mode that others can read, so the check below shows that a save does not carry
  // the old mode over.
  fs::permissions(settings_file(), fs::perms(0644), fs::perm_options::replace);
  SecureConfig config;
  ASSERT_TRUE(config.set("a", 1));
  EXPECT_EQ(mode_of(settings_file()), 0600u);
  EXPECT_EQ(files_in_data_dir(), std::vector<fs::path>{settings_file()});
}

// Values at every secret place, with texts that must never show in the file.
json settings_with_secrets() {
  // Two entries must stay as they are: the empty password of B22222222, and notes.password, whose
  // name looks like a secret but whose place is not one.
  return {
      {"certificate_password", "cert-pw-1"},
      {"issuer_certificates",
       {{"B11111111", {{"path", "/certs/b1.p12"}, {"password", "issuer-pw-2"}}},
        {"B22222222", {{"path", "/certs/b2.p12"}, {"password", ""}}}}},
      {"issuer_stripe_keys", {{"B11111111", "sk_test_stripe-key-3"}}},
      {"smtp", {{"host", "smtp.example.com"}, {"password", "smtp-pw-4"}}},
      {"backup_password", "backup-pw-5"},
      {"backup_custom_password", "custom-pw-6"},
      {"hub_settings", {{"token", "hub-token-7"}, {"role", "store"}}},
      {"own_signing_keys", {{"B11111111", {{"path", "own.p12"}, {"password", "own-pw-8"}}}}},
      {"notes", {{"password", "not-a-secret-place"}}},
  };
}

// The pointers address the plain settings and the parsed file alike, so one list serves to find
// both the text and its protected form. B22222222 is left out because its empty password is not
// protected.
const std::vector<json::json_pointer>& secret_places() {
  static const std::vector<json::json_pointer> places = {
      json::json_pointer("/certificate_password"),
      json::json_pointer("/issuer_certificates/B11111111/password"),
      json::json_pointer("/issuer_stripe_keys/B11111111"),
      json::json_pointer("/smtp/password"),
      json::json_pointer("/backup_password"),
      json::json_pointer("/backup_custom_password"),
      json::json_pointer("/hub_settings/token"),
      json::json_pointer("/own_signing_keys/B11111111/password"),
  };
  return places;
}

// Checks the shape alone: an object with the one member "protected", whose text is not empty, uses
// the Base64 alphabet and has a length divisible by four. Whether it can be turned back is shown
// by the tests that reload.
bool is_protected_form(const json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("protected")) return false;
  const std::string& text = value["protected"].get_ref<const std::string&>();
  return !text.empty() && text.size() % 4 == 0 &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos;
}

TEST_F(SecureConfigTest, SecretsArePlainInMemoryAndProtectedInTheFile) {
  SecureConfig config;
  json values = settings_with_secrets();
  for (const auto& [key, value] : values.items()) ASSERT_TRUE(config.set(key, value));

  std::string bytes = testing::read_file(settings_file());
  json file = json::parse(bytes);
  for (const auto& place : secret_places()) {
    EXPECT_TRUE(is_protected_form(file[place])) << place.to_string();
    // Searches the whole file and not just the secret's place, so a plain copy anywhere else would
    // be found too.
    EXPECT_EQ(bytes.find(values[place].get<std::string>()), std::string::npos) << place.to_string();
  }
  EXPECT_EQ(file["issuer_certificates"]["B22222222"]["password"], "") << "empty stays empty";
  EXPECT_EQ(file["notes"]["password"], "not-a-secret-place");
  EXPECT_EQ(file["smtp"]["host"], "smtp.example.com");

  // Makes the comparison below run on values read back from the file, not on the plain ones still
  // in memory from the sets.
  config.reload();
  for (const auto& [key, value] : values.items()) EXPECT_EQ(config.get(key), value) << key;
  EXPECT_EQ(config.get_last_error(), "");
}

TEST_F(SecureConfigTest, PlainSecretInTheFileReadsAndIsProtectedAtTheNextSave) {
  fs::create_directories(data_dir());
  testing::write_file(settings_file(), R"({"smtp": {"host": "h", "password": "legacy-pw"}})");
  SecureConfig config;
  EXPECT_EQ(config.get("smtp")["password"], "legacy-pw");
  // The change concerns another member, but a save writes the whole map, and that is what turns
  // the plain password into its protected form.
  ASSERT_TRUE(config.set("theme", "dark"));
  std::string bytes = testing::read_file(settings_file());
  EXPECT_EQ(bytes.find("legacy-pw"), std::string::npos);
  EXPECT_TRUE(is_protected_form(json::parse(bytes)["smtp"]["password"]));
  config.reload();
  EXPECT_EQ(config.get("smtp")["password"], "legacy-pw");
}

TEST_F(SecureConfigTest, SecretThatCannotBeReadIsKeptUntilItIsSetAgain) {
  struct Case {
    const char* name;
    void (*lose_key)(const fs::path& root);
  };
  // The first case deletes the key. The second leaves it where it is and moves the configuration
  // folder the process looks in, so no key is found there.
  const Case cases[] = {
      {"key file gone", [](const fs::path&) { fs::remove(secret_key_path()); }},
      {"folder copied to another computer",
       [](const fs::path& root) { setenv("XDG_CONFIG_HOME", (root / "other-pc").c_str(), 1); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::remove_all(config_home());
    testing::isolate_environment(root());  // fresh folders for each way of losing the key
    {
      SecureConfig config;
      ASSERT_TRUE(config.set("smtp", {{"host", "h"}, {"password", "old-pw"}}));
      ASSERT_TRUE(config.set("issuer_stripe_keys", {{"B1", "sk_old_key"}}));
    }
    // Remembers the protected texts made with the lost key; the checks below compare against them
    // exactly.
    const json before = file_json();
    c.lose_key(root());

    SecureConfig config;
    // Reads the file now that the key is lost, so the plain values of the earlier instance cannot
    // answer.
    config.reload();
    EXPECT_EQ(config.get("smtp")["password"], "") << c.name;
    EXPECT_EQ(config.get("smtp")["host"], "h") << c.name;
    // The message names the place of the secret, so the user can tell which one to enter again;
    // the next check makes sure that the value itself is not in it.
    EXPECT_NE(config.get_last_error().find("smtp.password"), std::string::npos) << c.name;
    EXPECT_EQ(config.get_last_error().find("old-pw"), std::string::npos) << c.name;

    // Other changes, and storing the group with the secret left empty, keep the protected form.
    ASSERT_TRUE(config.set("theme", "dark")) << c.name;
    // The group handed to the function has an empty password, because the secret could not be
    // read. Writing it back like this must not count as clearing it, or a change of host would
    // destroy a secret that the right key could still open.
    ASSERT_TRUE(config.update_smtp_config([](json& smtp) { smtp["host"] = "h2"; })) << c.name;
    json after = file_json();
    EXPECT_EQ(after["smtp"]["password"], before["smtp"]["password"]) << c.name;
    EXPECT_EQ(after["smtp"]["host"], "h2") << c.name;
    EXPECT_EQ(after["issuer_stripe_keys"], before["issuer_stripe_keys"]) << c.name;

    // A new secret replaces it; a removed one is gone.
    ASSERT_TRUE(config.update_smtp_config([](json& smtp) { smtp["password"] = "new-pw"; }));
    // An empty key removes the entry for B1, even though its old value could not be read. The
    // surrounding object stays, hence {} below.
    ASSERT_TRUE(config.set_issuer_stripe_key("B1", ""));
    after = file_json();
    EXPECT_NE(after["smtp"]["password"], before["smtp"]["password"]) << c.name;
    EXPECT_EQ(after["issuer_stripe_keys"], json::object()) << c.name;
    // Shows that the new password was protected with a key that can be found now, although the old
    // one is still lost.
    config.reload();
    EXPECT_EQ(config.get("smtp")["password"], "new-pw") << c.name;
  }
}

TEST_F(SecureConfigTest, FailedSaveKeepsTheValueInTheMapAndRecordsTheReason) {
  // A plain file takes the name of the folder the save needs, so the folder cannot be created,
  // whatever rights the process has.
  testing::write_file(data_dir() / "blocker", "a file where a folder should be");
  SecureConfig config("blocker/secure_config.json");
  EXPECT_FALSE(config.set("a", 1));
  EXPECT_NE(config.get_last_error(), "");
  EXPECT_EQ(config.get("a"), 1);
}

TEST_F(SecureConfigTest, TextThatIsNotUtf8IsRefused) {
  SecureConfig config;
  ASSERT_TRUE(config.set("ok", 1));
  // A lone 0xe9 starts a three-byte sequence that never comes. The next two lines place the same
  // bytes deeper, in a list and as a member name, so the check has to walk the whole value.
  EXPECT_FALSE(config.set("bad", std::string("caf\xe9")));
  EXPECT_FALSE(config.set("nested", {{"list", {"ok", std::string("caf\xe9")}}}));
  EXPECT_FALSE(config.set("nested", {{std::string("caf\xe9"), 1}}));
  EXPECT_NE(config.get_last_error(), "");
  // A refused value does not enter the map, unlike one whose save failed, which stays in memory.
  EXPECT_EQ(config.get("bad"), nullptr);
  EXPECT_TRUE(config.set("later", 2)) << "one bad value does not block later saves";

  // A key is refused as a value is, rather than stored under another name.
  for (const std::string key : {"a\xff", "\xed\xa0\x80", "caf\xe9"}) {
    EXPECT_FALSE(config.set(key, 1));
    // The function would supply a valid value, so the refusal can come only from the key.
    EXPECT_FALSE(config.update(key, [](const json&) { return std::optional<json>(1); }));
    EXPECT_EQ(config.get(key), nullptr);
  }
  EXPECT_EQ(file_json(), json::parse(R"({"ok": 1, "later": 2})"));
}

TEST_F(SecureConfigTest, ValueNestedPastTheLimitIsRefused) {
  SecureConfig config;
  json value = "x";
  // Wraps the text in 63 arrays. With the object around all settings the file nests 64 levels; the
  // one further array tried below goes past the limit.
  for (int i = 0; i < 63; ++i) value = json::array({value});
  ASSERT_TRUE(config.set("deepest", value));
  const std::string before = testing::read_file(settings_file());
  EXPECT_FALSE(config.set("deeper", json::array({value})));
  EXPECT_NE(config.get_last_error().find("nests deeper than 63 levels"), std::string::npos);
  EXPECT_EQ(config.get("deeper"), nullptr);
  // The refusal comes before anything is written, so the earlier content stays byte for byte.
  EXPECT_EQ(testing::read_file(settings_file()), before);
  // What is written reads back within the same limit.
  EXPECT_EQ(utils::parse_json(before)["deepest"], value);
}

TEST_F(SecureConfigTest, UpdateCanLeaveTheMemberAlone) {
  SecureConfig config;
  ASSERT_TRUE(config.set("a", 1));
  auto before = fs::last_write_time(settings_file());
  json seen;
  // An empty optional means no change: update answers false and does not write, which the
  // unchanged file time confirms. Here false is not a sign of failure.
  EXPECT_FALSE(config.update("a", [&](const json& current) -> std::optional<json> {
    seen = current;
    return std::nullopt;
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(fs::last_write_time(settings_file()), before);
  EXPECT_TRUE(config.update("absent", [&](const json& current) -> std::optional<json> {
    EXPECT_EQ(current, nullptr);
    // Calls get on the same thread while the change is under way. If update held a lock that get
    // could not take again, this would hang. With a at 1 the new member becomes 2.
    return config.get("a").get<int>() + 1;  // reading inside a change is allowed
  }));
  EXPECT_EQ(config.get("absent"), 2);
}

TEST_F(SecureConfigTest, ConcurrentSetsAndUpdatesLoseNothing) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 10;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the checks after
    // it see all writes finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // t is captured by value because the loop goes on counting while the thread runs.
      threads.emplace_back([t] {
        SecureConfig config;  // an instance per thread, as services construct their own
        for (int i = 0; i < ROUNDS; ++i) {
          EXPECT_TRUE(config.set("key_" + std::to_string(t) + "_" + std::to_string(i), i));
          // Reading and writing happen inside one change. With a separate get and set, two threads
          // could both read 5 and both write 6. The first call finds null and starts at 1, so 8
          // threads of 10 rounds end at 80.
          EXPECT_TRUE(config.update("counter", [](const json& current) {
            return std::optional<json>(current.is_number() ? current.get<int>() + 1 : 1);
          }));
        }
      });
    }
  }
  SecureConfig config;
  json file = file_json();
  EXPECT_EQ(config.get("counter"), THREADS * ROUNDS);
  EXPECT_EQ(file["counter"], THREADS * ROUNDS);
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < ROUNDS; ++i) {
      EXPECT_EQ(file["key_" + std::to_string(t) + "_" + std::to_string(i)], i);
    }
  }
}

// Starts `body` in a forked process, which exits with what it answers.
template <typename Body>
pid_t start_process(Body body) {
  const pid_t pid = ::fork();
  // _exit ends the child here, without the parent's exit handlers and static destructors, and
  // keeps it from running on into the rest of the test.
  if (pid == 0) _exit(body());
  return pid;
}

// The exit status of a started process (-1 when it did not exit).
int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, for instance by a crash, gives -1 and so cannot be mistaken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SecureConfigTest, NonFiniteValuesReadBackInAnotherProcess) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Written by another process, so this one reads the file from disk.
  ASSERT_EQ(exit_status(start_process([&] {
              // Failures recorded by test macros in a child do not reach the parent, so success is
              // carried by the exit status: 0 only if all three sets worked. The text in "plain"
              // contains the special words to show that they are left alone inside strings.
              SecureConfig writer;
              return writer.set("plain", "text \"NaN\" Infinity") && writer.set("nan", nan) &&
                             writer.set("limits",
                                        {{"low", -inf}, {"high", inf}, {"list", {nan, 1}}})
                         ? 0
                         : 1;
            })),
            0);
  const std::string bytes = testing::read_file(settings_file());
  // The words stand without quotes, as Python writes them. Standard JSON has no such numbers, so a
  // strict parser would reject this file.
  EXPECT_NE(bytes.find("\"nan\": NaN"), std::string::npos);
  EXPECT_NE(bytes.find("\"low\": -Infinity"), std::string::npos);

  SecureConfig reader;
  EXPECT_EQ(reader.get_last_error(), "");
  EXPECT_EQ(reader.get("plain"), "text \"NaN\" Infinity");
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(reader.get("nan").get<double>()));
  EXPECT_EQ(reader.get("limits")["low"], -inf);
  EXPECT_EQ(reader.get("limits")["high"], inf);
  EXPECT_TRUE(std::isnan(reader.get("limits")["list"][0].get<double>()));
  EXPECT_EQ(reader.get("limits")["list"][1], 1);
  // A save after loading such a file must not treat it as damaged: no copy appears beside it, and
  // NaN is written again as it was.
  ASSERT_TRUE(reader.set("more", 1));
  EXPECT_EQ(files_in_data_dir(), std::vector<fs::path>{settings_file()}) << "nothing set aside";
  EXPECT_NE(testing::read_file(settings_file()).find("\"nan\": NaN"), std::string::npos);

  // Python's reader agrees with what was written.
  testing::CommandResult python = testing::run_command(
      "/usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); "
      "print(d[\"nan\"] != d[\"nan\"], d[\"limits\"][\"low\"], sorted(d))' " +
      settings_file().string());
  // True comes from comparing nan with itself, which differs only for a real NaN; a text or null
  // in its place would print False.
  EXPECT_EQ(python.output, "True -inf ['limits', 'more', 'nan', 'plain']\n");
}

TEST_F(SecureConfigTest, TwoProcessesChangingTheFileLoseNothing) {
  constexpr int ROUNDS = 150;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  auto worker = [&](const std::string& prefix) {
    // prefix is copied because the parameter it comes from is gone by the time the child runs this
    // function.
    return [&, prefix] {
      ::close(start[1]);
      char go = 0;
      // A read answers 0 once every write end is closed. That is why the child first closes its
      // own copy, which would otherwise keep it waiting for ever.
      if (::read(start[0], &go, 1) != 0) return 3;  // both start when the pipe closes
      SecureConfig config;
      // The processes share no memory, so each change has to take in what the other has put in the
      // file since; writing back just its own map would drop the other's keys.
      for (int i = 0; i < ROUNDS; ++i) {
        bool ok = config.update(prefix + std::to_string(i),
                                [i](const json&) { return std::optional<json>(i); });
        if (!ok) return 1;
      }
      return 0;
    };
  };
  // Both children exist before the parent closes its write end further down, and that close starts
  // them together.
  const pid_t a = start_process(worker("a"));
  const pid_t b = start_process(worker("b"));
  ::close(start[0]);
  ::close(start[1]);
  EXPECT_EQ(exit_status(a), 0);
  EXPECT_EQ(exit_status(b), 0);

  json file = file_json();
  // 150 members from each process make 300; the exact size also rules out stray members.
  EXPECT_EQ(file.size(), 2u * ROUNDS);
  for (int i = 0; i < ROUNDS; ++i) {
    EXPECT_EQ(file["a" + std::to_string(i)], i);
    EXPECT_EQ(file["b" + std::to_string(i)], i);
  }
}

// One process finds the file unreadable for a moment while another has just written it: its
// save fails and says so, and writes nothing over the other's change; once it can read the file
// again its next save keeps that change and every secret. As root too: the process that cannot
// read obeys the permission bits.
TEST_F(SecureConfigTest, AProcessThatCannotReadTheFileForAMomentLosesNoOtherProcesssWrite) {
  {
    SecureConfig first;
    ASSERT_TRUE(first.set("smtp", {{"host", "h"}, {"password", "pw-1"}}));
    ASSERT_TRUE(first.set("theme", "dark"));
  }
  // One pipe carries the parent's signals to go on, the other the child's answers, so the two
  // processes move in a fixed order without any sleeping.
  int to_a[2];
  int from_a[2];
  ASSERT_EQ(::pipe(to_a), 0);
  ASSERT_EQ(::pipe(from_a), 0);
  // A's steps answer one byte each: '0' when it went as it should.
  const pid_t a = start_process([&] {
    ::close(to_a[1]);
    ::close(from_a[0]);
    const testing::ObeyPermissionBits as_its_owner_only;
    SecureConfig config;  // loaded before the other process writes
    char go = 0;
    // Reports one result and then blocks until the parent allows the next step. It answers false
    // if the pipe fails, and the child then exits with a code that tells which step it was at.
    const auto step = [&](bool ok) {
      const char answer = ok ? '0' : '1';
      return ::write(from_a[1], &answer, 1) == 1 && ::read(to_a[0], &go, 1) == 1;
    };
    if (!step(config.get("theme") == "dark")) return 2;
    // All three must hold: the save fails, the message says that the file was left alone, and the
    // new value is still in memory.
    const bool refused =
        !config.set("a_key", "first") &&
        config.get_last_error().find("the file is not written over") != std::string::npos &&
        config.get("a_key") == "first";
    if (!step(refused)) return 3;
    // The file is readable again by now, and the exit status serves as the answer to this last
    // step.
    return config.set("a_key", "second") ? 0 : 1;
  });
  ::close(to_a[0]);
  ::close(from_a[1]);
  char answer = 0;
  // Lets the child run its next step and waits for the result. If the child has ended instead, the
  // read yields nothing and 'x' fails the comparison.
  const auto next_step = [&] {
    const char go = 'g';
    EXPECT_EQ(::write(to_a[1], &go, 1), 1);
    return ::read(from_a[0], &answer, 1) == 1 ? answer : 'x';
  };
  // A has loaded the settings.
  ASSERT_EQ(::read(from_a[0], &answer, 1), 1);
  ASSERT_EQ(answer, '0');

  {
    SecureConfig b;
    // Written after the child loaded its settings, so the child's map lacks this member and a save
    // from that map alone would lose it.
    ASSERT_TRUE(b.set("newer_change_by_b", "b"));
  }
  const std::string written_by_b = testing::read_file(settings_file());
  // Takes the permissions away before the child is told to go on, so its save is sure to meet the
  // unreadable file.
  fs::permissions(settings_file(), fs::perms::none, fs::perm_options::replace);
  EXPECT_EQ(next_step(), '0') << "the save of a file it could not read is refused";
  fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // Needs the permissions restored on the line before, since this process has to read the file
  // too. Equal bytes show that the refused save changed nothing.
  EXPECT_EQ(testing::read_file(settings_file()), written_by_b);
  // Sent by hand instead of through next_step, because the child answers this step by exiting and
  // writes no further byte.
  const char go = 'g';
  EXPECT_EQ(::write(to_a[1], &go, 1), 1);
  EXPECT_EQ(exit_status(a), 0) << "the next save, the file readable again";
  ::close(to_a[1]);
  ::close(from_a[0]);

  // The child's last save came from another process, so a new construction is needed to bring it
  // into this one's map. Finding all four values shows that the changes of both processes and the
  // secret were merged.
  SecureConfig after;
  EXPECT_EQ(after.get("newer_change_by_b"), "b");
  EXPECT_EQ(after.get("a_key"), "second");
  EXPECT_EQ(after.get("theme"), "dark");
  EXPECT_EQ(after.get("smtp")["password"], "pw-1");
}

TEST_F(SecureConfigTest, ProcessWideInstanceIsCreatedOnce) {
  // Compares addresses, so two equal but separate instances would not pass.
  EXPECT_EQ(&get_secure_config(), &get_secure_config());
}

}  // namespace
}  // namespace qv::config
