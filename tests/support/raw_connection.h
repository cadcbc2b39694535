// One client connection to a server on 127.0.0.1 speaking raw HTTP, so a test sees exactly what
// goes over the wire and can send requests that no client library would (pipelined, unfinished).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qv::testing {

class RawConnection {
 public:
  // `from`: the loopback address (127.0.0.0/8) the connection comes from; none: the kernel's.
  explicit RawConnection(int port, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
    // Only against a server that never answers or never reads: a broken test fails instead of
    // hanging.
    timeval guard{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed the connection: it may close before it has read everything.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Whether something from the server (or its end of the connection) waits to be read.
  bool input_waiting() {
    pollfd ready{fd_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&ready, 1, 0) > 0;
  }

  // Ends what this side sends: the server reads the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // One answer: the head and a body of its Content-Length (none after a HEAD, `to_head`); empty
  // when the server closed first.
  std::string answer(bool to_head = false) {
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const std::size_t head_end = buffer_.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    const std::string head = buffer_.substr(0, head_end + 4);
    std::size_t length = 0;
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos && !to_head) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < head.size() + length && fill()) {
    }
    std::string whole = buffer_.substr(0, head.size() + length);
    buffer_.erase(0, whole.size());
    return whole;
  }

  // Whether the server ends the connection with nothing more sent.
  bool closed() {
    while (buffer_.empty()) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

}  // namespace qv::testing
