// The listening socket of a test's stand-in peer: TCP on 127.0.0.1, at a free port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qv::testing {

inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Listening with `backlog`; `receive_window`, when not 0, is the size of the receive buffer its
// connections take. Throws std::runtime_error naming `who` when it cannot listen.
inline LoopbackListener listen_on_loopback(const std::string& who, int backlog,
                                           int receive_window = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_window != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
  }
  sockaddr_in addr = loopback_address(0);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(who + ": cannot listen");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace qv::testing
