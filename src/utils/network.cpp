/*
 * Probes connectivity with plain IPv4 TCP connects. is_online tries its targets in turn through
 * can_connect, which starts a non-blocking connect and leaves the waiting to finish_connect, so
 * the caller's time limit applies rather than the system's. Failures are logged at debug level and
 * come back as false.
 */
#include "utils/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::utils {
namespace {

int timeout_ms(double seconds) {
  // Written as a negation so that NaN also gives 0. Rounding up below keeps a tiny limit from
  // becoming no wait: 0.0004 s gives 1 ms.
  if (!(seconds > 0)) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the non-blocking connect on `fd` finishes; 0 when connected, else an errno value.
int finish_connect(int fd, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline, so a wait restarted after a signal (EINTR) gets only the time left, not the
  // whole limit again.
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) break;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
  // A failed connect makes the socket ready as well; SO_ERROR tells the two apart, 0 meaning
  // connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

bool can_connect(const std::string& host, int port, double timeout) {
  auto log = get_logger("utils.network");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port range is checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (port < 1 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    log->debug("Not an IPv4 address and port: {}:{}", host, port);
    return false;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) {
    log->debug("Cannot create a socket: {}", std::generic_category().message(errno));
    return false;
  }
  int error = 0;
  if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; another errno is final and is
    // not waited on.
    error = errno == EINPROGRESS ? finish_connect(socket_fd.get(), timeout_ms(timeout)) : errno;
  }
  if (error != 0) {
    log->debug("No connection to {}:{}: {}", host, port, std::generic_category().message(error));
  }
  return error == 0;
}

bool is_online(double timeout, const std::vector<ProbeTarget>& targets) {
  for (const auto& target : targets) {
    if (can_connect(target.host, target.port, timeout)) return true;
  }
  return false;
}

}  // namespace qv::utils
