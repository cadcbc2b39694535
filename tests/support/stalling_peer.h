// A peer on 127.0.0.1 that reads each request's head and never gives a whole answer: silent, or
// sending the head of an answer a byte at a time without end (a byte every tenth of a second,
// quick enough that no stall limit ends it). It tells when a request's head has arrived.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace qv::testing {

class StallingPeer {
 public:
  enum class Pace { silent, byte_at_a_time };

  explicit StallingPeer(Pace pace) : pace_(pace) {
    const LoopbackListener listening = listen_on_loopback("stalling peer", 16);
    listener_ = listening.fd;
    port_ = listening.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StallingPeer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    acceptor_.join();
    for (std::thread& peer : peers_) peer.join();
    for (const int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a request's head arrived within `bound`.
  bool request_arrived(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return heads_ > 0; });
  }

 private:
  void accept_loop() {
    while (true) {
      pollfd ready{listener_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 50);
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      if (polled <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      sockets_.push_back(fd);
      peers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    std::unique_lock lock(mutex_);
    ++heads_;
    changed_.notify_all();
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Pad: ";
    for (std::size_t sent = 0; !stopping_;) {
      if (pace_ == Pace::byte_at_a_time) {
        const char byte = sent < answer.size() ? answer[sent] : 'a';
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        ++sent;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
    }
  }

  const Pace pace_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  int heads_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> peers_;
  std::thread acceptor_;
};

}  // namespace qv::testing
