// The HTTP server's connections while nothing is to be done for them but wait on their peer: the
// head of the next request (and a small body declared with it) still arriving, or the rest of an
// unread body drained after a closing answer. One thread watches them all, so a peer slow to send
// its head, or without the credentials its body needs, holds no connection thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/transfer_pace.h"

struct sockaddr_storage;

namespace qv::utils {

// One accepted connection between the waiting room and the connection threads.
struct HttpConnection {
  using Clock = std::chrono::steady_clock;
  explicit HttpConnection(int socket) : sock(socket) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int sock;
  std::string peer;        // the share of the waiting room it counts against (peer_share)
  std::string input;       // received and not yet read by a request
  std::size_t pos = 0;     // where the unread part of `input` begins
  std::size_t served = 0;  // requests answered on it
  // When the first byte of the request now arriving came, and that request's arrival pace.
  std::optional<Clock::time_point> request_start;
  std::optional<TransferPace> arrival;
};

// The server's options that the waiting room applies (HttpServerOptions says what each means).
struct HttpWaitRules {
  std::chrono::milliseconds head_deadline{10000};  // from the request's first byte
  std::chrono::milliseconds request_deadline{0};   // zero: none
  std::chrono::seconds idle_timeout{5};
  std::size_t min_rate = 0;
  std::chrono::milliseconds rate_window{10000};
  std::size_t small_body = 0;
  // Whether a small body of a head with these headers may be awaited; none: every one.
  std::function<bool(const std::vector<std::pair<std::string, std::string>>&)> await_body;
  std::chrono::milliseconds linger{0};
  std::chrono::milliseconds slow_after{250};
  std::size_t max_waiting = 512;
  std::size_t max_waiting_per_share = 32;
};

// A socket address as text, and its port.
std::string address_text(const sockaddr_storage& address, int& port);
// The share of the waiting room a peer's connections count against: its IPv4 address (an IPv4
// address mapped into IPv6 as IPv4), or the /64 network of an IPv6 address, whose owner holds
// every address in it.
std::string peer_share(int sock);

// How far the request at the start of the unread input has arrived: unreadable as soon as its
// head is (read_request_head); ready once its head is whole and, when it declares a
// Content-Length of at most `small_body` bytes (and no Transfer-Encoding or Expect) and
// await_body agrees, that body too; else its head, or that body, is still arriving.
enum class Arrival { head_arriving, body_arriving, ready, unreadable };
Arrival request_arrival(const HttpConnection& connection, const HttpWaitRules& rules);

class HttpWaitingRoom {
 public:
  // The longest head taken (request line and headers); a longer one is answered 431.
  static constexpr std::size_t HEAD_MAX = 65536;
  using Ready = std::function<void(std::unique_ptr<HttpConnection>)>;

  // `ready` gets each connection whose request is ready (request_arrival), on the room's
  // thread; a head that cannot be read is answered 400 and its connection closed.
  HttpWaitingRoom(const HttpWaitRules& rules, Ready ready);
  ~HttpWaitingRoom();
  HttpWaitingRoom(const HttpWaitingRoom&) = delete;
  HttpWaitingRoom& operator=(const HttpWaitingRoom&) = delete;

  // A connection just accepted: its whole head must arrive within the head deadline. When its
  // share already holds max_waiting_per_share connections, or the room max_waiting, one waiting
  // connection of that share (of the share holding most) is answered 503 and closed to make
  // room: one that lingers, else the one waiting longest for its first request, else the one
  // longest idle. So a crowd from one address evicts its own, and a newcomer always gets in.
  void admit(int sock);
  // A kept-alive connection after an answer: the next request's first byte may take the idle
  // time-out, its head then the head deadline.
  void keep(std::unique_ptr<HttpConnection> connection);
  // After an answer that closes the connection: what the peer still sends is read and dropped,
  // up to the linger time and while it pauses no longer than slow_after, so the peer reads the
  // answer instead of a reset.
  void linger(std::unique_ptr<HttpConnection> connection);
  // Closes every waiting connection and joins the thread; later connections are closed at once.
  void stop();

 private:
  enum class Wait { head, linger };
  struct Entry {
    std::unique_ptr<HttpConnection> connection;
    Wait wait;
    HttpConnection::Clock::time_point until;
    HttpConnection::Clock::time_point linger_end;
    HttpConnection::Clock::time_point since = HttpConnection::Clock::now();  // entered the room
  };
  void add(Entry entry);
  // Under mutex_: one connection of `peer` has left the room.
  void leave(const std::string& peer);
  // Answers 503 to the waiting connection an admission asked to make room.
  void evict(const std::optional<std::string>& share);
  void run();
  // Reads what is there; false when the entry is done with (handed on or closed).
  bool take_input(Entry& entry, HttpConnection::Clock::time_point now);
  // Answers `status` and drains the connection until it closes.
  void refuse(Entry& entry, std::string_view status, HttpConnection::Clock::time_point now);
  void begin_request(HttpConnection& connection, HttpConnection::Clock::time_point now) const;
  void wake() const;
  // The head's own deadline, within the request's.
  std::chrono::milliseconds head_deadline() const;

  const HttpWaitRules rules_;
  Ready ready_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;  // guards incoming_, count_, shares_, evictions_ and stopped_
  std::vector<Entry> incoming_;
  std::size_t count_ = 0;                      // connections in the room, arriving ones included
  std::map<std::string, std::size_t> shares_;  // count_ by share
  // Room asked for by admissions: the share to evict from, none for the one holding most.
  std::vector<std::optional<std::string>> evictions_;
  bool stopped_ = false;
  std::vector<Entry> entries_;  // the room thread's own
  std::thread thread_;
};

}  // namespace qv::utils
