#include "utils/html_pdf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/base64.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace qv::utils {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// DevTools messages: their key order means nothing.
using Message = nlohmann::json;

// A start has its own budget, apart from the time-out of the document that asked for it.
constexpr std::chrono::seconds START_TIMEOUT{30};
// How long a closing browser is given before it is killed.
constexpr std::chrono::seconds CLOSE_GRACE{2};
// The paper of a page whose style sets no size: A4, in inches. Chromium sizes paper on a grid
// of 1/75 inch, where 8.26 in (594.96 pt) is the nearest to 210 mm, as for "size: A4".
constexpr double A4_WIDTH_IN = 8.26;
constexpr double A4_HEIGHT_IN = 297.0 / 25.4;

// The pipe reached its end or broke, or the page crashed: this browser is of no further use.
class BrowserLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimedOut : public HtmlPdfError {
 public:
  using HtmlPdfError::HtmlPdfError;
};

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.html_pdf"); }

std::string errno_text(int error) { return std::strerror(error); }

std::vector<std::string> chromium_arguments(const fs::path& chromium, const fs::path& profile) {
  std::vector<std::string> args = {
      chromium.string(), "--headless", "--disable-gpu", "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-extensions",
      // No host name resolves: the browser itself reaches nothing.
      "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + profile.string(),
      // The crash database and the cache follow the profile, never the user's own folders.
      "--crash-dumps-dir=" + (profile / "crash").string(),
      "--disk-cache-dir=" + (profile / "cache").string(), "--remote-debugging-pipe"};
  // Chromium's sandbox refuses to run as root.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

struct Spawned {
  pid_t pid = 0;
  UniqueFd pipe;
};

// The environment of the browser: this process's, with the XDG configuration, cache and data
// folders inside the profile, so that nothing the browser or its libraries keep lands in the
// user's own folders.
std::vector<std::string> chromium_environment(const fs::path& profile) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> FOLDERS = {
      {{"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_DATA_HOME", "data"}}};
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(FOLDERS.begin(), FOLDERS.end(), [&text](const auto& folder) {
      return text.starts_with(folder.first) && text.size() > folder.first.size() &&
             text[folder.first.size()] == '=';
    });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, folder] : FOLDERS) {
    entries.push_back(std::string(name) + "=" + (profile / folder).string());
  }
  return entries;
}

// Chromium in a process group of its own, reading commands on fd 3 and answering on fd 4, both
// one end of a socket pair (so that a write to a dead browser fails instead of raising SIGPIPE).
Spawned spawn_chromium(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw HtmlPdfError("cannot create the DevTools pipe: " + errno_text(errno));
  }
  UniqueFd ours(pair[0]);
  // Above 4, so that neither dup2 below maps the descriptor onto itself and keeps close-on-exec.
  UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(pair[1]);
  if (!theirs.valid()) throw HtmlPdfError("cannot create the DevTools pipe: " + errno_text(errno));
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw HtmlPdfError("cannot set up the DevTools pipe: " + errno_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGINT);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  Spawned spawned;
  const int rc = ::posix_spawn(&spawned.pid, args.front().c_str(), &actions, &attributes,
                               argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw HtmlPdfError("cannot start " + args.front() + ": " + errno_text(rc));
  spawned.pipe = std::move(ours);
  return spawned;
}

// A profile folder carries the id of the process that made it, "qv-chromium-<pid>-XXXXXX": one
// whose process is gone was left behind by a killed program.
constexpr std::string_view PROFILE_PREFIX = "qv-chromium-";

// The process id in the name of a profile folder; none for a name of any other shape.
std::optional<pid_t> profile_owner(std::string_view name) {
  if (!name.starts_with(PROFILE_PREFIX)) return std::nullopt;
  name.remove_prefix(PROFILE_PREFIX.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 6) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

fs::path make_profile_dir() {
  std::string pattern = (fs::temp_directory_path() /
                         (std::string(PROFILE_PREFIX) + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw HtmlPdfError("cannot create a browser profile folder: " + errno_text(errno));
  }
  return pattern;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

}  // namespace

std::size_t remove_stale_profiles(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const std::optional<pid_t> owner = profile_owner(entry->path().filename().string());
    if (!owner || *owner == ::getpid()) continue;
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // EPERM means the process lives under another user: only a missing process lets go.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code removal;
    fs::remove_all(entry->path(), removal);
    if (!removal) {
      ++removed;
    } else if (removal != std::errc::no_such_file_or_directory) {
      // (a missing one was taken by another process sweeping at the same time)
      logger()->warn("Cannot remove the stale browser profile {}: {}", entry->path().string(),
                     removal.message());
    }
  }
  if (error) {
    logger()->warn("Cannot look through {} for stale browser profiles: {}", folder.string(),
                   error.message());
  }
  if (removed > 0) {
    logger()->info("Removed {} browser profile folder(s) left by killed processes", removed);
  }
  return removed;
}

class HtmlPdfRenderer::Browser {
 public:
  explicit Browser(const fs::path& chromium) {
    try {
      static std::once_flag swept;
      std::call_once(swept, [] { remove_stale_profiles(fs::temp_directory_path()); });
      profile_ = make_profile_dir();
      Spawned spawned =
          spawn_chromium(chromium_arguments(chromium, profile_), chromium_environment(profile_));
      pid_ = spawned.pid;
      pipe_ = std::move(spawned.pipe);
      begin(Clock::now() + START_TIMEOUT, "Chromium did not answer within " +
                                              std::to_string(START_TIMEOUT.count()) +
                                              " s of starting");
      open_page();
    } catch (const BrowserLost& e) {
      stop();
      throw HtmlPdfError(std::string("Chromium stopped while starting: ") + e.what());
    } catch (...) {
      stop();
      throw;
    }
    logger()->info("Chromium started for PDF rendering (pid {})", pid_);
  }

  ~Browser() { stop(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the browser process has not exited; it is never reaped here, so its process id
  // cannot be taken by another process while this object holds it.
  bool running() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }

  std::string print(std::string_view html, Clock::time_point deadline,
                    std::chrono::milliseconds timeout) {
    begin(deadline, "PDF rendering timed out after " + std::to_string(timeout.count()) + " ms");
    // A fresh empty document first, so that nothing of the previous one survives.
    page_events_.clear();
    call("Page.navigate", {{"url", "about:blank"}});
    wait_for("Page.loadEventFired");
    page_events_.clear();
    call("Page.setDocumentContent", {{"frameId", frame_}, {"html", html}});
    // The load event waits for every image of the page.
    wait_for("Page.loadEventFired");
    const Message result = call("Page.printToPDF", {{"printBackground", true},
                                                    {"preferCSSPageSize", true},
                                                    {"paperWidth", A4_WIDTH_IN},
                                                    {"paperHeight", A4_HEIGHT_IN}});
    std::optional<std::string> pdf = base64_decode(result.value("data", std::string()));
    if (!pdf) throw HtmlPdfError("Chromium answered without PDF data");
    return std::move(*pdf);
  }

 private:
  void begin(Clock::time_point deadline, std::string timeout_message) {
    deadline_ = deadline;
    timeout_message_ = std::move(timeout_message);
  }

  // One tab, scripts off, every request but data: paused so that it can be refused.
  void open_page() {
    const Message target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    const Message attached = call("Target.attachToTarget",
                                  {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
    session_ = attached.at("sessionId").get<std::string>();
    call("Page.enable", Message::object());
    call("Emulation.setScriptExecutionDisabled", {{"value", true}});
    call("Fetch.enable", {{"patterns", Message::array({{{"urlPattern", "*"}}})}});
    frame_ = call("Page.getFrameTree", Message::object())
                 .at("frameTree")
                 .at("frame")
                 .at("id")
                 .get<std::string>();
  }

  // Sends a command (to the page's session unless `on_page` is false) and gives its result,
  // handling the events that arrive in the meantime.
  Message call(std::string_view method, Message params, bool on_page = true) {
    const int id = send(method, std::move(params), on_page);
    while (true) {
      Message message = receive();
      if (message.contains("id") && message["id"] == id) {
        if (message.contains("error")) {
          throw HtmlPdfError("Chromium refused " + std::string(method) + ": " +
                             message["error"].value("message", std::string("no reason given")));
        }
        return message.value("result", Message::object());
      }
      dispatch(message);
    }
  }

  void wait_for(std::string_view event) {
    while (true) {
      for (std::size_t i = 0; i < page_events_.size(); ++i) {
        if (page_events_[i] == event) {
          page_events_.erase(page_events_.begin(),
                             page_events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return;
        }
      }
      dispatch(receive());
    }
  }

  void dispatch(const Message& message) {
    if (!message.contains("method")) return;  // the answer to a command nobody waits for
    const std::string& method = message["method"].get_ref<const std::string&>();
    const bool ours = message.value("sessionId", std::string()) == session_;
    if (method == "Fetch.requestPaused") {
      const Message& params = message.at("params");
      const std::string& url = params.at("request").at("url").get_ref<const std::string&>();
      if (url.starts_with("data:")) {
        send("Fetch.continueRequest", {{"requestId", params.at("requestId")}}, true);
      } else {
        logger()->debug("Refused a document's request for {}", url.substr(0, 200));
        send("Fetch.failRequest",
             {{"requestId", params.at("requestId")}, {"errorReason", "BlockedByClient"}}, true);
      }
    } else if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") {
      throw BrowserLost("the page crashed");
    } else if (method == "Target.detachedFromTarget" &&
               message.at("params").value("sessionId", std::string()) == session_) {
      throw BrowserLost("the page went away");
    } else if (ours) {
      page_events_.push_back(method);
    }
  }

  int send(std::string_view method, Message params, bool on_page) {
    Message message = {{"id", ++last_id_}, {"method", method}, {"params", std::move(params)}};
    if (on_page) message["sessionId"] = session_;
    // Text that is not valid UTF-8 is passed on with replacement characters, never refused.
    std::string bytes = message.dump(-1, ' ', false, Message::error_handler_t::replace);
    bytes.push_back('\0');
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(pipe_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        await(POLLOUT);
      } else if (errno != EINTR) {
        throw BrowserLost("cannot write to Chromium: " + errno_text(errno));
      }
    }
    return last_id_;
  }

  Message receive() {
    while (true) {
      const std::size_t end = inbox_.find('\0');
      if (end != std::string::npos) {
        Message message = Message::parse(std::string_view(inbox_).substr(0, end));
        inbox_.erase(0, end + 1);
        return message;
      }
      char chunk[65536];
      const ssize_t n = ::recv(pipe_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        inbox_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        throw BrowserLost("Chromium closed its DevTools pipe");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        await(POLLIN);
      } else if (errno != EINTR) {
        throw BrowserLost("cannot read from Chromium: " + errno_text(errno));
      }
    }
  }

  // Waits until the pipe is ready for `events`, or throws at the deadline.
  void await(short events) {
    while (true) {
      const int wait_ms = milliseconds_until(deadline_);
      if (wait_ms == 0) throw TimedOut(timeout_message_);
      pollfd ready{pipe_.get(), events, 0};
      const int rc = ::poll(&ready, 1, wait_ms);
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR)
        throw BrowserLost("cannot wait for Chromium: " + errno_text(errno));
    }
  }

  void stop() {
    if (pid_ > 0) {
      if (pipe_.valid() && running()) close_gracefully();
      pipe_.reset();
      // The whole group (zygote, renderers) goes, and only then is the leader reaped, so the
      // group's id still names these processes when the signal is sent.
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
    }
    if (!profile_.empty()) {
      std::error_code ignored;
      fs::remove_all(profile_, ignored);
      profile_.clear();
    }
  }

  void close_gracefully() {
    try {
      begin(Clock::now() + CLOSE_GRACE, "Chromium did not close");
      send("Browser.close", Message::object(), false);
    } catch (const std::exception&) {
      return;
    }
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!exited.valid()) return;
    pollfd ready{exited.get(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(CLOSE_GRACE).count()));
  }

  pid_t pid_ = 0;
  UniqueFd pipe_;
  fs::path profile_;
  std::string inbox_;  // bytes read from the pipe, not yet split into messages
  int last_id_ = 0;
  std::string session_;
  std::string frame_;
  std::vector<std::string> page_events_;  // names of the page's events not yet waited for
  Clock::time_point deadline_;
  std::string timeout_message_;
};

HtmlPdfRenderer::HtmlPdfRenderer(HtmlPdfOptions options) : options_(std::move(options)) {}

HtmlPdfRenderer::~HtmlPdfRenderer() = default;

std::string HtmlPdfRenderer::render(std::string_view html) {
  return render(html, options_.timeout);
}

std::string HtmlPdfRenderer::render(std::string_view html, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  for (int attempt = 1;; ++attempt) {
    if (browser_ && !browser_->running()) {
      logger()->warn("Chromium (pid {}) has stopped; starting it again", browser_->pid());
      browser_.reset();
    }
    try {
      if (!browser_) browser_ = std::make_unique<Browser>(options_.chromium);
      return browser_->print(html, Clock::now() + timeout, timeout);
    } catch (const TimedOut&) {
      browser_.reset();  // it may be stuck: the next render starts a fresh one
      throw;
    } catch (const BrowserLost& e) {
      browser_.reset();
      if (attempt == 2)
        throw HtmlPdfError(std::string("Chromium stopped while rendering: ") + e.what());
      logger()->warn("Chromium stopped while rendering ({}); trying again in a new browser",
                     e.what());
    } catch (const Message::exception& e) {
      browser_.reset();
      throw HtmlPdfError(std::string("unexpected message from Chromium: ") + e.what());
    }
  }
}

pid_t HtmlPdfRenderer::browser_pid() const {
  std::lock_guard lock(mutex_);
  return browser_ && browser_->running() ? browser_->pid() : 0;
}

HtmlPdfRenderer& get_html_pdf_renderer() {
  static HtmlPdfRenderer renderer;
  return renderer;
}

}  // namespace qv::utils
