/*
 * Keeps an flock on a data folder's lock file for one process at a time and lets later starts ask
 * the holder to show its window. acquire calls InstanceLock::try_lock, which takes the lock, binds
 * a socket named after the lock file and starts a thread on it. That thread answers peers one
 * after another through the stored handler. focus_existing is the other end: it derives the same
 * socket name, sends the request and waits for the reply. The process-wide instance has its own
 * mutex; the handler inside State has a second, which the serving thread takes too.
 */
#include "utils/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/atomic_file.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::utils::single_instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Between two attempts at a lock that another process holds.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(50);
// How long the running instance waits for a connected peer to send its request.
constexpr int REQUEST_TIMEOUT_MS = 1000;
// Longer requests are refused unread.
constexpr std::size_t MAX_REQUEST_BYTES = 64;
constexpr std::string_view REPLY_RAISED = "raised";
constexpr std::string_view REPLY_NO_WINDOW = "no-window";
constexpr std::string_view REPLY_REFUSED = "refused";

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.single_instance"); }

// The failure of the system call just made; errno is read before anything else can change it.
[[noreturn]] void throw_errno(std::string_view what, const fs::path& subject = {}) {
  const int error = errno;
  std::string message(what);
  if (!subject.empty()) message += " " + subject.string();
  throw std::system_error(error, std::generic_category(), message);
}

// The abstract address (no file: a leading NUL byte) of the socket named `name`.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress socket_address(const std::string& name) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  // One byte goes to the leading NUL: with Linux's 108-byte sun_path a name of 107 bytes fits and
  // one of 108 throws.
  if (name.size() + 1 > sizeof out.address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "Socket name " + name);
  }
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  // Every byte counted here belongs to an abstract name, so the unused zeros must stay out. On
  // Linux, where sun_path starts at offset 2, a 10-byte name gives 2 + 1 + 10 = 13.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

void send_line(int fd, std::string_view text) {
  const std::string line = std::string(text) + "\n";
  // A peer that went away is no concern of ours: no SIGPIPE, the result is ignored.
  [[maybe_unused]] ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// One line from `fd` within `timeout_ms`, without its line end; the empty optional when the
// peer sends more than MAX_REQUEST_BYTES, nothing in time, or fails.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  // One deadline covers the whole line, so a peer sending byte by byte cannot stretch the wait
  // with each piece.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  char buffer[MAX_REQUEST_BYTES + 1];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // Bytes received before the close count as the line; a peer that closes at once gives an empty
    // string, not the empty optional.
    if (got == 0) return text;  // the peer finished without a line end
    text.append(buffer, static_cast<std::size_t>(got));
    const auto end = text.find('\n');
    if (end != std::string::npos) {
      // The last recv can carry the line end past the limit: 60 bytes, then 10 more ending in a
      // newline, put it at index 69.
      if (end > MAX_REQUEST_BYTES) return std::nullopt;
      text.resize(end);
      return text;
    }
    if (text.size() > MAX_REQUEST_BYTES) return std::nullopt;
  }
}

// The lock file of `data_dir`, the folder made when missing.
fs::path lock_path(const fs::path& data_dir, std::string_view name) {
  // A slash would lead out of data_dir, and a NUL would cut the name short in system calls; the
  // explicit length 2 keeps that NUL in the search set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument("Instance name is not a plain file name: " + std::string(name));
  }
  create_private_directories(data_dir);
  return lock_file(data_dir / std::string(name), ".lock");
}

// Opens without locking, so instance_paths can examine the file while a running instance holds it.
UniqueFd open_lock(const fs::path& path) {
  UniqueFd fd(open_lock_file(path, O_RDWR | O_CREAT));
  if (fd.get() < 0) throw_errno("Cannot open the lock file", path);
  return fd;
}

// The socket's name: the lock file's identity, so that every name of the data folder meets it.
std::string socket_name(std::string_view name, int lock_fd, const fs::path& path) {
  // Device 2049 and inode 77 turn the name "app" into "app-2049-77". Both ends must build it
  // alike, or connect finds no listener.
  const std::optional<FileIdentity> identity = file_identity(lock_fd);
  if (!identity) throw_errno("Cannot examine", path);
  return std::string(name) + "-" + std::to_string(identity->device) + "-" +
         std::to_string(identity->inode);
}

}  // namespace

// The socket name depends on the file's identity, so the file must exist and be opened. Closing
// this descriptor on return leaves the holder's lock alone: an flock belongs to the holder's own
// open of the file.
InstancePaths instance_paths(const fs::path& data_dir, std::string_view name) {
  const fs::path path = lock_path(data_dir, name);
  const UniqueFd fd = open_lock(path);
  return {path, socket_name(name, fd.get(), path)};
}

// The lock file's descriptor, the socket answering raise requests and the thread serving it.
struct InstanceLock::State {
  // Declared first, hence destroyed last: the listener closes before the lock goes, so the next
  // holder finds the socket name free.
  UniqueFd lock;
  std::string socket_name;
  UniqueFd listener;
  UniqueFd wake;             // eventfd that stops the serving thread
  std::mutex handler_mutex;  // guards handler, set by the window layer and read by the server
  RaiseHandler handler;
  std::jthread server;

  void serve() {
    pollfd entries[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      if (poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logger()->error("Raise requests are no longer served: {}", std::strerror(errno));
        return;
      }
      if (entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() >= 0) answer(peer.get());
    }
  }

  // The credentials come from the kernel, not from the peer's message, and are tested before any
  // byte is read.
  void answer(int peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      logger()->warn("Refused a raise request from an unknown peer: {}", std::strerror(errno));
      return;
    }
    if (credentials.uid != geteuid()) {
      logger()->warn("Refused a raise request from another user (uid {})", credentials.uid);
      return;
    }
    const auto request = read_line(peer, REQUEST_TIMEOUT_MS);
    if (!request || *request != RAISE_COMMAND) {
      logger()->warn("Refused an unknown request on the instance socket");
      send_line(peer, REPLY_REFUSED);
      return;
    }
    send_line(peer, raise() ? REPLY_RAISED : REPLY_NO_WINDOW);
  }

  bool raise() {
    // The handler is copied under the mutex and called after it is released, so a slow handler
    // does not block set_raise_handler, and one that calls it does not deadlock.
    RaiseHandler current;
    {
      std::lock_guard lock(handler_mutex);
      current = handler;
    }
    if (!current) return false;
    // An exception leaving the serving thread would end the process; here it becomes a "no-window"
    // reply.
    try {
      return current();
    } catch (const std::exception& e) {
      logger()->error("Could not raise the window: {}", e.what());
    } catch (...) {
      logger()->error("Could not raise the window");
    }
    return false;
  }

  // Without the socket the lock still guards; only the raise is lost.
  void listen_for_raise() {
    try {
      const SocketAddress address = socket_address(socket_name);
      UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) throw_errno("socket");
      // An abstract socket ends with its last descriptor: none is ever left stale.
      if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
          0) {
        throw_errno("Cannot bind the instance socket");
      }
      if (listen(fd.get(), 4) != 0) throw_errno("Cannot listen on the instance socket");
      UniqueFd event(eventfd(0, EFD_CLOEXEC));
      if (event.get() < 0) throw_errno("eventfd");
      listener = std::move(fd);
      wake = std::move(event);
      // Started last, because serve reads listener and wake without a lock. The captured pointer
      // stays valid, as State lives on the heap and only its unique_ptr moves.
      server = std::jthread([this] { serve(); });
    } catch (const std::exception& e) {
      logger()->warn("The running window cannot be raised by a second start: {}", e.what());
    }
  }

  // The jthread's own stop request would not wake serve, which sleeps in poll without a timeout,
  // so the eventfd does. The join lets an answer in progress finish, its handler included, while
  // the descriptors are still open.
  ~State() {
    if (server.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(wake.get(), &one, sizeof one);
      server.join();
    }
  }
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceLock::~InstanceLock() = default;

std::unique_ptr<InstanceLock> InstanceLock::try_lock(const fs::path& data_dir, int wait_ms,
                                                     std::string_view name) {
  const fs::path path = lock_path(data_dir, name);
  UniqueFd fd = open_lock(path);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
  // The attempt comes before the deadline test, so a wait of 0 or less still tries once. With 120
  // ms the tries fall at about 0, 50, 100 and 120, the last sleep being cut to what is left.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw_errno("flock on", path);
    const auto now = Clock::now();
    if (now >= deadline) return nullptr;
    std::this_thread::sleep_for(std::min<Clock::duration>(LOCK_POLL_INTERVAL, deadline - now));
  }
  auto state = std::make_unique<State>();
  state->socket_name = socket_name(name, fd.get(), path);
  state->lock = std::move(fd);
  state->listen_for_raise();
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
}

void InstanceLock::set_raise_handler(RaiseHandler handler) {
  std::lock_guard lock(state_->handler_mutex);
  state_->handler = std::move(handler);
}

namespace {

// This process's instance; never destroyed, so the lock lasts until the process ends.
struct ProcessInstance {
  std::mutex mutex;  // guards both members
  std::unique_ptr<InstanceLock> lock;
  RaiseHandler handler;
};

ProcessInstance& process_instance() {
  static ProcessInstance* instance = new ProcessInstance;
  return *instance;
}

}  // namespace

bool acquire(const fs::path& data_dir, int wait_ms, std::string_view name) {
  ProcessInstance& instance = process_instance();
  std::lock_guard guard(instance.mutex);
  if (instance.lock) return true;
  try {
    auto lock = InstanceLock::try_lock(data_dir, wait_ms, name);
    if (!lock) return false;
    if (instance.handler) lock->set_raise_handler(instance.handler);
    instance.lock = std::move(lock);
  } catch (const UnusableLockFile&) {
    // Kept out of the general clause below, after which acquire returns true.
    throw;
  } catch (const std::exception& e) {
    // instance.lock stays empty here, so a later acquire tries again even though this one returns
    // true.
    logger()->error("Single-instance guard unavailable; not guarding: {}", e.what());
  }
  return true;
}

// Takes instance.mutex, then handler_mutex; the serving thread takes only the second and holds
// neither while the handler runs.
void set_raise_handler(RaiseHandler handler) {
  ProcessInstance& instance = process_instance();
  std::lock_guard guard(instance.mutex);
  instance.handler = std::move(handler);
  if (instance.lock) instance.lock->set_raise_handler(instance.handler);
}

bool focus_existing(const fs::path& data_dir, std::string_view name, int reply_timeout_ms) {
  try {
    // Finding the name opens the lock file, making it and the folder when missing.
    const SocketAddress address = socket_address(instance_paths(data_dir, name).socket);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw_errno("socket");
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
        0) {
      // Nobody listens under that name: the holder may have the lock and not have bound yet, so
      // this is logged as information, not as an error.
      if (errno == ENOENT || errno == ECONNREFUSED) {
        logger()->info("The running instance does not answer yet");
        return false;
      }
      throw_errno("connect");
    }
    // Anyone may bind an abstract name: only this user's instance is asked.
    ucred server{};
    socklen_t length = sizeof server;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
      throw_errno("Cannot identify the instance socket's owner");
    }
    if (server.uid != geteuid()) {
      logger()->error("The instance socket belongs to another user (uid {}); not asked",
                      server.uid);
      return false;
    }
    send_line(fd.get(), RAISE_COMMAND);
    const auto reply = read_line(fd.get(), reply_timeout_ms);
    if (!reply) logger()->info("The running instance did not answer in time");
    return reply == REPLY_RAISED;
  } catch (const std::exception& e) {
    logger()->error("Could not focus the running Quorvanta window: {}", e.what());
    return false;
  }
}

bool is_quorvanta_title(std::string_view title) {
  return !title.empty() && std::any_of(WINDOW_TITLE_PREFIXES.begin(), WINDOW_TITLE_PREFIXES.end(),
                                       [&](std::string_view prefix) {
                                         return title.substr(0, prefix.size()) == prefix;
                                       });
}

// Whole arguments are compared, so "--relaunch=1" does not count.
bool is_relaunch(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), RELAUNCH_FLAG) != args.end();
}

Notice already_running_notice(const NoticeSource& source) {
  // Kept when source.language is unset or throws, since the assignment follows the call. The texts
  // are tried separately, so a failed language still gets Spanish ones.
  std::string language = "es";
  try {
    if (source.language) language = source.language();
  } catch (const std::exception& e) {
    logger()->error("Could not read the language for the notice: {}", e.what());
  }
  try {
    if (source.texts) return source.texts(language);
  } catch (const std::exception& e) {
    logger()->error("Could not load the already-running strings: {}", e.what());
  }
  return {std::string(FALLBACK_NOTICE_TITLE), std::string(FALLBACK_NOTICE_BODY)};
}

void print_notice(const Notice& notice) {
  logger()->info("{}: {}", notice.title, notice.body);
  std::fputs((notice.title + "\n" + notice.body + "\n").c_str(), stderr);
}

void notify_already_running(const std::string& title, const std::string& body,
                            const NoticeDisplay& display) {
  try {
    // An empty display throws std::bad_function_call, which is logged like other failures.
    display({title, body});
  } catch (const std::exception& e) {
    logger()->error("Could not show the already-running notice: {}", e.what());
  } catch (...) {
    logger()->error("Could not show the already-running notice");
  }
}

}  // namespace qv::utils::single_instance
