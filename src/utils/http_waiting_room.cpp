/*
 * One thread holds connections that wait for a request or linger after an answer, and polls them
 * together, so that a slow peer ties up no connection thread. Other threads hand connections in
 * through admit, keep and linger, which queue them under mutex_ and write to a pipe that wakes the
 * poll. The thread moves them to entries_, which it alone touches until stop has joined it, and
 * passes each one whose request has arrived to ready_. count_ and shares_, under mutex_, cover
 * queued and held connections alike, so every entry that goes must be matched by one leave.
 */
#include "utils/http_waiting_room.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "utils/http_server_head.h"
#include "utils/logging.h"

namespace qv::utils {

namespace {

using Clock = HttpConnection::Clock;

const auto& logger() {
  static const auto log = get_logger("utils.http_server");
  return log;
}

// Best effort on a connection about to close: a short answer fits the socket's buffer.
void answer_and_end(int sock, std::string_view status) {
  const std::string text =
      "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  [[maybe_unused]] const ssize_t sent =
      ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// The connection owns its socket: dropping the last holder ends it in both directions, which is
// how entries are closed throughout the room.
HttpConnection::~HttpConnection() {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// For a family other than IPv4 and IPv6 the text is empty and port is left as the caller set it.
std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  return text;
}

// The key under which a peer's connections are counted. An IPv4 peer seen through an IPv6 socket
// gets the plain IPv4 text, so it has one share whichever way it came. Peers whose address cannot
// be read share the empty key.
std::string peer_share(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text);
      return text;
    }
    // The last 8 of the 16 bytes are cleared, so all hosts of one /64 network give the same text.
    std::memset(in6.sin6_addr.s6_addr + 8, 0, 8);
    int port = 0;
    return address_text(address, port) + "/64";
  }
  int port = 0;
  return address_text(address, port);
}

// Reads the head afresh from the unread bytes on each call and changes nothing, so it can be asked
// again whenever more has come.
Arrival request_arrival(const HttpConnection& connection, const HttpWaitRules& rules) {
  const std::string_view unread = std::string_view(connection.input).substr(connection.pos);
  const HttpHead head = read_request_head(unread);
  if (head.state != HttpHead::State::whole) {
    return head.state == HttpHead::State::unreadable ? Arrival::unreadable : Arrival::head_arriving;
  }
  // With small_body 100 and a declared length of 10, 4 body bytes give body_arriving unless
  // await_body declines, and 10 give ready. Without a length the comparison is 0 < 0, so the
  // request is ready with its head.
  const std::size_t body = unread.size() - head.size;
  // A body may be awaited with its head only when its one length frames it.
  const bool awaited = !head.transfer_coding && !head.expects &&
                       head.content_length.value_or(0) <= rules.small_body &&
                       body < head.content_length.value_or(0);
  return awaited && (!rules.await_body || rules.await_body(head.fields)) ? Arrival::body_arriving
                                                                         : Arrival::ready;
}

HttpWaitingRoom::HttpWaitingRoom(const HttpWaitRules& rules, Ready ready)
    : rules_(rules), ready_(std::move(ready)) {
  // The pipe must exist before the thread that polls it. Neither end blocks: wake must not stall
  // its caller, and run reads until the pipe is empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  thread_ = std::thread([this] { run(); });
}

HttpWaitingRoom::~HttpWaitingRoom() {
  // The thread has to be joined before its pipe is closed, since it polls the read end.
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpWaitingRoom::admit(int sock) {
  auto connection = std::make_unique<HttpConnection>(sock);
  connection->peer = peer_share(sock);
  {
    std::lock_guard lock(mutex_);
    // Once stopped, no eviction is asked for, and add below closes the newcomer.
    if (!stopped_) {
      // Room already asked for counts as made.
      const std::size_t asked = evictions_.size();
      const auto held = shares_.find(connection->peer);
      std::size_t mine = held == shares_.end() ? 0 : held->second;
      // Evictions asked but not yet carried out are taken off. With a share of 32 and 32 held, a
      // newcomer asks for one; the next finds 33 held less 1 asked, again 32, and asks for
      // another.
      mine -= std::min<std::size_t>(
          mine, std::count(evictions_.begin(), evictions_.end(), std::optional(connection->peer)));
      if (rules_.max_waiting_per_share > 0 && mine >= rules_.max_waiting_per_share) {
        logger()->warn("http: {} connections from {} wait for their requests; one let go", mine,
                       connection->peer);
        evictions_.emplace_back(connection->peer);
      } else if (count_ - std::min(count_, asked) >= rules_.max_waiting) {
        logger()->warn("http: {} connections wait for their requests; one let go", count_);
        evictions_.emplace_back(std::nullopt);
      }
    }
  }
  // The first head's time runs from here, before any byte has come, so a silent newcomer cannot
  // wait on.
  add({std::move(connection), Wait::head, Clock::now() + head_deadline(), {}});
}

// The caller holds mutex_. A share that falls to zero is erased, so shares_ holds only peers with
// connections here.
void HttpWaitingRoom::leave(const std::string& peer) {
  --count_;
  const auto held = shares_.find(peer);
  if (held != shares_.end() && --held->second == 0) shares_.erase(held);
}

// Runs on the room's thread, after new arrivals have joined entries_ and before the poll list is
// built, because erasing an entry shifts the indexes that list relies on.
void HttpWaitingRoom::evict(const std::optional<std::string>& share) {
  // The shares it may come from: the one named, else every one holding most (of shares that
  // hold alike, the connection waiting longest goes, whatever its address).
  std::set<std::string> from;
  {
    std::lock_guard lock(mutex_);
    if (share) {
      from.insert(*share);
    } else {
      std::size_t most = 0;
      for (const auto& [peer, held] : shares_) most = std::max(most, held);
      for (const auto& [peer, held] : shares_) {
        if (held == most) from.insert(peer);
      }
    }
  }
  // Lingering first (its answer is out), then the longest wait for a first request, then the
  // longest idle kept-alive connection.
  auto rank = [](const Entry& entry) {
    return entry.wait == Wait::linger ? 0 : entry.connection->served == 0 ? 1 : 2;
  };
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!from.contains(it->connection->peer)) continue;
    // Rank decides first and since only breaks ties: a lingering connection goes before a new one
    // that has waited longer.
    if (victim == entries_.end() ||
        std::pair(rank(*it), it->since) < std::pair(rank(*victim), victim->since)) {
      victim = it;
    }
  }
  // The connections of that share may have been handed on or closed since the eviction was asked;
  // then nobody has to go.
  if (victim == entries_.end()) return;
  if (victim->wait != Wait::linger) {
    answer_and_end(victim->connection->sock, "503 Service Unavailable");
  }
  {
    std::lock_guard lock(mutex_);
    leave(victim->connection->peer);
  }
  entries_.erase(victim);
}

void HttpWaitingRoom::keep(std::unique_ptr<HttpConnection> connection) {
  add({std::move(connection), Wait::head, Clock::now() + rules_.idle_timeout, {}});
}

// Closing only the sending side tells the peer the answer is complete while its remaining bytes
// can still be read.
void HttpWaitingRoom::linger(std::unique_ptr<HttpConnection> connection) {
  ::shutdown(connection->sock, SHUT_WR);
  const auto now = Clock::now();
  const auto end = now + rules_.linger;
  // With linger 2000 ms and slow_after 250 ms, a silent peer is dropped at 250 ms; bytes at 200 ms
  // move that to 450 ms, but never past 2000 ms.
  add({std::move(connection), Wait::linger, std::min(end, now + rules_.slow_after), end});
}

void HttpWaitingRoom::add(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    // A connection that does not fit is closed (kept-alive or lingering: nothing is lost).
    if (stopped_ || (entry.wait == Wait::linger && count_ >= rules_.max_waiting)) return;
    // Counted as soon as it is queued, so that the next admit sees it before the thread has picked
    // it up.
    ++count_;
    ++shares_[entry.connection->peer];
    incoming_.push_back(std::move(entry));
  }
  wake();
}

// A request deadline of zero means no limit and must not win the minimum; otherwise the shorter
// one holds, as 3 s does against 10 s.
std::chrono::milliseconds HttpWaitingRoom::head_deadline() const {
  if (rules_.request_deadline.count() <= 0) return rules_.head_deadline;
  return std::min(rules_.head_deadline, rules_.request_deadline);
}

void HttpWaitingRoom::wake() const {
  const char byte = 1;
  // A full pipe already wakes the thread.
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
}

void HttpWaitingRoom::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake();
  // Joined without mutex_, which run needs in order to see stopped_. ready_ runs on that thread,
  // so it must not call stop. Afterwards add refuses everything, and the lists can be cleared
  // without the lock.
  if (thread_.joinable()) thread_.join();
  incoming_.clear();
  entries_.clear();
}

// The pace is watched only when both a deadline and a minimum rate are set; otherwise arrival
// stays empty.
void HttpWaitingRoom::begin_request(HttpConnection& connection, Clock::time_point now) const {
  connection.request_start = now;
  if (rules_.request_deadline.count() > 0 && rules_.min_rate > 0) {
    connection.arrival.emplace(rules_.min_rate, rules_.rate_window, now,
                               now + rules_.request_deadline);
  }
}

// Answers whether the entry stays. False means the connection ended or went to ready_, after which
// entry.connection is empty and must not be used. At most one chunk is read per call, so a fast
// sender cannot hold up the others; poll reports what remains.
bool HttpWaitingRoom::take_input(Entry& entry, Clock::time_point now) {
  HttpConnection& connection = *entry.connection;
  if (entry.wait == Wait::linger) {
    char sink[4096];
    const ssize_t got = ::recv(connection.sock, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
    if (got > 0) entry.until = std::min(entry.linger_end, now + rules_.slow_after);
    return true;
  }
  // Bytes before pos belong to requests already taken; what follows is the start of the next one.
  if (connection.pos > 0) {
    connection.input.erase(0, connection.pos);
    connection.pos = 0;
  }
  const std::size_t room = HEAD_MAX + rules_.small_body;
  if (connection.input.size() < room) {
    char chunk[16384];
    const ssize_t got =
        ::recv(connection.sock, chunk, std::min(sizeof chunk, room - connection.input.size()),
               MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
    if (got > 0) {
      connection.input.append(chunk, static_cast<std::size_t>(got));
      if (!connection.request_start) {
        begin_request(connection, now);
        // A kept-alive connection was waiting under idle_timeout; its first byte starts the head
        // deadline. A new connection keeps the deadline set at its opening.
        if (connection.served > 0) entry.until = now + head_deadline();
      }
      if (connection.arrival) connection.arrival->moved(static_cast<std::size_t>(got), now);
    }
  }
  switch (request_arrival(connection, rules_)) {
    case Arrival::ready:
      ready_(std::move(entry.connection));
      return false;
    case Arrival::unreadable:
      refuse(entry, "400 Bad Request", now);
      break;
    case Arrival::head_arriving:
      if (connection.input.size() >= HEAD_MAX) {
        refuse(entry, "431 Request Header Fields Too Large", now);
      }
      break;
    case Arrival::body_arriving:
      // A small body follows the whole head: it may take the request's deadline to arrive.
      if (rules_.request_deadline > head_deadline()) {
        entry.until = std::max(entry.until, *connection.request_start + rules_.request_deadline);
      }
      break;
  }
  return true;
}

// The entry stays and is still counted, but now lingers, so the peer can read the answer. Even
// with linger at zero it gets slow_after.
void HttpWaitingRoom::refuse(Entry& entry, std::string_view status, Clock::time_point now) {
  answer_and_end(entry.connection->sock, status);
  ::shutdown(entry.connection->sock, SHUT_WR);
  entry.wait = Wait::linger;
  entry.linger_end = now + std::max(rules_.linger, rules_.slow_after);
  entry.until = std::min(entry.linger_end, now + rules_.slow_after);
}

void HttpWaitingRoom::run() {
  std::vector<pollfd> polled;
  while (true) {
    auto now = Clock::now();
    std::vector<Entry> arrived;
    std::vector<std::optional<std::string>> evictions;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      arrived.swap(incoming_);
      evictions.swap(evictions_);
    }
    for (Entry& entry : arrived) {
      HttpConnection& connection = *entry.connection;
      // A kept-alive connection may already hold its next request, or part of its head.
      if (entry.wait == Wait::head && connection.pos < connection.input.size()) {
        if (!connection.request_start) begin_request(connection, now);
        const Arrival arrival = request_arrival(connection, rules_);
        if (arrival == Arrival::ready) {
          // Copied first, because ready_ takes the connection away. ready_ is called without
          // mutex_, so it may hand a connection back to the room.
          const std::string peer = connection.peer;
          ready_(std::move(entry.connection));
          std::lock_guard lock(mutex_);
          leave(peer);
          continue;
        }
        if (connection.served > 0) entry.until = now + head_deadline();
        if (arrival == Arrival::unreadable) refuse(entry, "400 Bad Request", now);
      }
      entries_.push_back(std::move(entry));
    }
    for (const std::optional<std::string>& share : evictions) evict(share);
    auto next = now + std::chrono::seconds(1);
    // Slot 0 is the wake pipe, so entry i is polled at i + 1.
    polled.assign(1, pollfd{wake_[0], POLLIN, 0});
    for (const Entry& entry : entries_) {
      polled.push_back({entry.connection->sock, POLLIN, 0});
      next = std::min(next, entry.until);
    }
    // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline. A deadline
    // already past gives 0.
    const int64_t wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      logger()->error("http: waiting for requests failed: {}", std::strerror(errno));
      return;
    }
    // Emptied fully, or the next poll would return at once; many wakes count as one.
    if (polled[0].revents != 0) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    now = Clock::now();
    // Entries that stay are moved down over those that go: if the second of four goes, the third
    // and fourth move to places 1 and 2 and the list is cut to 3. A dropped connection that was
    // not handed on closes when its place is overwritten or cut.
    std::size_t left = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& entry = entries_[i];
      const std::string peer = entry.connection->peer;
      bool keep = polled[i + 1].revents == 0 || take_input(entry, now);
      if (keep && now >= entry.until) {
        // A head not whole in time is told so, an idle connection just closes; a small body
        // still arriving at the deadline goes on under the connection threads' rules.
        const HttpConnection& connection = *entry.connection;
        if (entry.wait == Wait::linger || !connection.request_start) {
          keep = false;
        } else if (request_arrival(connection, rules_) == Arrival::body_arriving) {
          ready_(std::move(entry.connection));
          keep = false;
        } else {
          refuse(entry, "408 Request Timeout", now);
        }
      }
      if (keep) {
        if (left != i) entries_[left] = std::move(entry);
        ++left;
      } else {
        std::lock_guard lock(mutex_);
        leave(peer);
      }
    }
    entries_.resize(left);
  }
}

}  // namespace qv::utils
