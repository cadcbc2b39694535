// A loopback forwarder that stands for a slow line between a test's client and a server on
// 127.0.0.1: what the client sends is passed on steadily at a set number of bytes a second (an
// uplink), the server's answers at full speed. It counts the connections it carried, and can
// lose the answer to one request: the server gets the request whole, the client sees its
// connection end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace qv::testing {

class ThrottleProxy {
 public:
  ThrottleProxy(int target_port, std::size_t upload_rate)
      : target_port_(target_port), upload_rate_(std::max<std::size_t>(1, upload_rate)) {
    // A small receive window, as a slow line's: the client's bytes wait on its side instead of
    // vanishing into the loopback's large buffers at once.
    const LoopbackListener listening = listen_on_loopback("throttle proxy", 64, 16384);
    listener_ = listening.fd;
    port_ = listening.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ThrottleProxy() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard guard(mutex_);
      for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& pump : pumps_) pump.join();
    for (const int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // The answer to the next request whose bytes hold `marker` (as "POST /path") is lost.
  void lose_answer_to(std::string marker) {
    std::lock_guard guard(mutex_);
    lost_marker_ = std::move(marker);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in target = loopback_address(target_port_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      ++connections_;
      std::lock_guard guard(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      const auto lost = std::make_shared<std::atomic<bool>>(false);
      pumps_.emplace_back([=, this] { pump(client, server, upload_rate_, *lost, false); });
      pumps_.emplace_back([=, this] { pump(server, client, 0, *lost, true); });
    }
  }

  // Copies `from` to `to` until either ends; with a rate, in small steady steps. The client's
  // pump marks `lost` when it passes the request whose answer is to be lost; the server's pump
  // then drops that answer and ends the client's connection.
  void pump(int from, int to, std::size_t rate, std::atomic<bool>& lost, bool answers) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t step = rate == 0 ? 65536 : std::clamp<std::size_t>(rate / 50, 1, 65536);
    std::vector<char> buffer(step);
    std::size_t moved = 0;
    while (!stopping_) {
      const ssize_t got = ::recv(from, buffer.data(), step, 0);
      if (got <= 0) break;
      if (answers && lost) {
        ::shutdown(to, SHUT_RDWR);
        break;
      }
      if (!answers) mark_lost(std::string_view(buffer.data(), static_cast<std::size_t>(got)), lost);
      if (!send_all(to, buffer.data(), static_cast<std::size_t>(got))) break;
      moved += static_cast<std::size_t>(got);
      if (rate != 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(moved * 1000000 / rate));
      }
    }
    // The end of one direction reaches the other side; a broken write ends the reading too.
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  void mark_lost(std::string_view sent, std::atomic<bool>& lost) {
    std::lock_guard guard(mutex_);
    if (lost_marker_.empty() || sent.find(lost_marker_) == std::string_view::npos) return;
    lost = true;
    lost_marker_.clear();
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  int target_port_;
  std::size_t upload_rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards sockets_ and pumps_ while the acceptor adds to them, and the marker
  std::string lost_marker_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace qv::testing
