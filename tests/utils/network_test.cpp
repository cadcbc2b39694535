/*
 * Probes real TCP sockets on the loopback address, so the results need no outside network.
 * LocalPort holds a port for the length of a test, either listening or only bound, and the tests
 * aim single connects and lists of targets at it. The last test fills a listener's queue to get a
 * connect that is neither accepted nor refused, and times how long the probe waits.
 */
#include "utils/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qv::utils {
namespace {

// A TCP socket bound to a free port on 127.0.0.1, listening unless told otherwise.
class LocalPort {
 public:
  explicit LocalPort(bool listening, int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0 at bind, which asks the system for a free one; getsockname
    // then writes the chosen port back into address, so it must come after bind.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && listen(fd_, backlog) != 0)) {
      throw std::runtime_error("cannot set up a local socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LocalPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Network, CanConnectOnlyToAListeningPort) {
  LocalPort open(true);
  LocalPort closed(false);  // bound, so no one else takes the port, but not listening
  EXPECT_TRUE(can_connect("127.0.0.1", open.port(), 1.0));
  EXPECT_FALSE(can_connect("127.0.0.1", closed.port(), 1.0));
  EXPECT_FALSE(can_connect("localhost", open.port(), 1.0)) << "names are never resolved";
  EXPECT_FALSE(can_connect("127.0.0.1", 0, 1.0));
  // 70000 does not fit in 16 bits: cut down without a range check it would become port 4464.
  EXPECT_FALSE(can_connect("127.0.0.1", 70000, 1.0));
}

TEST(Network, IsOnlineWhenAnyTargetAnswers) {
  LocalPort open(true);
  LocalPort closed(false);
  const ProbeTarget up{"127.0.0.1", open.port()};
  const ProbeTarget down{"127.0.0.1", closed.port()};
  const struct {
    std::vector<ProbeTarget> targets;
    bool online;
  } cases[] = {
      {{up, down}, true},
      {{down, up}, true},
      {{down, down}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_online(1.0, c.targets), c.online);
}

TEST(Network, UnansweredConnectGivesUpAfterTheTimeout) {
  // A listener that never accepts drops new connection requests once its queue is full.
  LocalPort stalled(true, 0);
  std::vector<int> queued;
  // These sockets are non-blocking, so connect returns at once and its result is not needed. They
  // stay open until the probe has been timed, to keep the queue full.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(stalled.port()));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(can_connect("127.0.0.1", stalled.port(), 0.2));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe waited and was not refused at once; it sits 50 ms under
  // the 0.2 s timeout to allow for clock rounding.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  for (int fd : queued) close(fd);
}

}  // namespace
}  // namespace qv::utils
