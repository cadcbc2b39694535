// Requests that bend the framing rules of HTTP/1.1 at its edges (heads split at every byte of
// their end, bodies in single bytes, odd lengths and codings, odd Host values, HTTP/1.0 closes),
// sent over raw connections, and what every HTTP server of the program must answer to them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/raw_connection.h"

namespace qv::testing {

struct RequestAttack {
  const char* name;
  std::vector<std::string> pieces;   // each sent by a write of its own
  std::vector<std::string> answers;  // the start of each answer, in order
  bool closes;                       // the connection ends after the last answer
  // The Connection field the first answer's head carries; none: not looked at.
  const char* connection = nullptr;
};

// `target` a path answered 200 to a GET; `fields` the header lines each request needs, its one
// Host first; `routed` a routed request's head up to its length field (ended by CR LF), `body`
// its body and `status` the start of its answer.
inline std::vector<RequestAttack> request_attacks(const std::string& target,
                                                  const std::string& fields,
                                                  const std::string& routed,
                                                  const std::string& body,
                                                  const std::string& status) {
  const std::string line = "GET " + target + " HTTP/1.1\r\n";
  const std::string get = line + fields + "\r\n";
  const std::string rest = fields.substr(fields.find('\n') + 1);  // the fields after Host
  auto with = [&](const std::string& extra) { return line + fields + extra + "\r\n"; };
  auto hosted = [&](const std::string& host) {
    return line + "Host: " + host + "\r\n" + rest + "\r\n";
  };
  const char* ok = "HTTP/1.1 200";
  const char* refused = "HTTP/1.1 4";
  std::vector<RequestAttack> attacks;
  for (std::size_t at = 1; at <= 4; ++at) {
    const std::size_t cut = get.size() - at;
    attacks.push_back({"a head split inside its end",
                       {get.substr(0, cut), get.substr(cut) + get},
                       {ok, ok},
                       false});
  }
  {
    RequestAttack bytes{"a head sent a byte at a time", {}, {ok, ok}, false};
    for (char c : get) bytes.pieces.emplace_back(1, c);
    bytes.pieces.push_back(get);
    attacks.push_back(std::move(bytes));
  }
  {
    RequestAttack bytes{"a routed body sent a byte at a time", {}, {status, ok}, false};
    bytes.pieces.push_back(routed + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (char c : body) bytes.pieces.emplace_back(1, c);
    bytes.pieces.push_back(get);
    attacks.push_back(std::move(bytes));
  }
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::vector<RequestAttack> fixed = {
      {"a line of 64 KiB",
       {with("X-Long: " + std::string(64 * 1024, 'a') + "\r\n") + get},
       {refused},
       true},
      {"10,000 fields", {with(many) + get}, {refused}, true},
      {"a length with leading zeros",
       {with("Content-Length: 0002\r\n") + "ab" + get},
       {"HTTP/1.1 "},
       true},
      {"a length as a list", {with("Content-Length: 2, 2\r\n") + "ab" + get}, {refused}, true},
      {"a length past 64 bits",
       {with("Content-Length: 18446744073709551618\r\n") + "ab" + get},
       {refused},
       true},
      {"a space before the colon", {with("Content-Length : 2\r\n") + "ab" + get}, {refused}, true},
      {"a folded line", {with("X-A: a\r\n Content-Length: 2\r\n") + "ab" + get}, {refused}, true},
      {"a length with a plus sign", {with("Content-Length: +2\r\n") + "ab" + get}, {refused}, true},
      {"a length with a minus sign", {with("Content-Length: -0\r\n") + get}, {refused}, true},
      {"a chunked body and a length",
       {with("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + get},
       {"HTTP/1.1 "},
       true},
      {"a chunk with an extension",
       {with("Transfer-Encoding: chunked\r\n") + "0;x=1\r\n\r\n" + get},
       {"HTTP/1.1 "},
       true},
      {"a request in a trailer",
       {with("Transfer-Encoding: chunked\r\n") + "0\r\n" + get + get},
       {"HTTP/1.1 "},
       true},
      {"a Host of IPv6 loopback without port", {hosted("[::1]") + get}, {ok, ok}, false},
      {"a Host with an empty port", {hosted("127.0.0.1:") + get}, {ok, ok}, false},
      {"a Host of IPv6 with a zone", {hosted("[fe80::1%25eth0]") + get}, {ok, ok}, false},
      {"a chunked body on HTTP/1.0",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n" +
        std::to_string(get.size()) + "\r\n" + get + "\r\n0\r\n\r\n" + get},
       {"HTTP/1.1 "},
       true},
      {"HTTP/1.0 kept alive then closed",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "Connection: keep-alive, close\r\n\r\n" + get},
       {"HTTP/1.1 200"},
       true},
      {"HTTP/1.0 without keep-alive",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "\r\n" + get},
       {"HTTP/1.1 200"},
       true,
       "close"},
      {"HTTP/1.0 kept alive",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "Connection: keep-alive\r\n\r\n" + get},
       {ok, ok},
       false,
       "keep-alive"},
  };
  attacks.insert(attacks.end(), fixed.begin(), fixed.end());
  const std::vector<RequestAttack> more = {
      {"HTTP/1.0 kept alive in other letters",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "Connection: Keep-Alive\r\n\r\n" + get},
       {ok, ok},
       false,
       "keep-alive"},
      {"a close before a keep-alive",
       {with("Connection: close, keep-alive\r\n") + get},
       {ok},
       true},
      {"a target in absolute form for another host",
       {"GET http://evil.example" + target + " HTTP/1.1\r\n" + fields + "\r\n" + get},
       {refused, ok},
       false},
      {"a target of 1 MiB",
       {"GET " + target + "?" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + fields + "\r\n" +
        get},
       {refused},
       true},
      {"a tab before the colon", {with("X-A\t: 1\r\n") + get}, {refused}, true},
      {"an unknown coding", {with("Transfer-Encoding: identity\r\n") + get}, {"HTTP/1.1 "}, true},
      {"a coding in capitals",
       {with("Transfer-Encoding: Chunked\r\n") + "0\r\n\r\n" + get},
       {"HTTP/1.1 "},
       true},
      {"a routed chunked body with an extension and a trailer",
       {routed + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\n" + body.substr(0, 2) +
        "\r\n0\r\nX-T: 1\r\n\r\n" + get},
       {refused},
       true},
      {"a routed length beside a coding",
       {routed + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n" +
        body.substr(0, 2) + "\r\n0\r\n\r\n" + get},
       {refused},
       true},
  };
  attacks.insert(attacks.end(), more.begin(), more.end());
  // Field values are read as sent: a token written with a percent-encoding is another token.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::vector<RequestAttack> encoded = {
      {"a close token", {with("Connection: close\r\n") + get}, {ok}, true, "close"},
      {"a close token percent-encoded", {with("Connection: %63lose\r\n") + get}, {ok, ok}, false},
      {"a close token encoded as a code point",
       {with("Connection: %u0063lose\r\n") + get},
       {ok, ok},
       false},
      {"HTTP/1.0 kept alive percent-encoded",
       {"GET " + target + " HTTP/1.0\r\n" + fields + "Connection: %6Beep-alive\r\n\r\n" + get},
       {ok},
       true,
       "close"},
      {"a continue asked for",
       {routed + length + "Expect: 100-continue\r\n\r\n" + body + get},
       {"HTTP/1.1 100", status, ok},
       false},
      {"a continue asked for percent-encoded",
       {routed + length + "Expect: 100-%63ontinue\r\n\r\n" + body + get},
       {status, ok},
       false},
      {"a length percent-encoded", {with("Content-Length: %30\r\n") + get}, {refused}, true},
  };
  attacks.insert(attacks.end(), encoded.begin(), encoded.end());
  RequestAttack pipelined{"99 requests in one write", {""}, {}, false};
  for (int i = 0; i < 99; ++i) {
    pipelined.pieces[0] += get;
    pipelined.answers.push_back(ok);
  }
  attacks.push_back(std::move(pipelined));
  return attacks;
}

// Sends each attack on a connection of its own and checks its answers, then that the server
// closes, or answers a further request, as the attack expects.
inline void expect_attacks_answered(int port, const std::vector<RequestAttack>& attacks) {
  for (const RequestAttack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    RawConnection peer(port);
    for (const std::string& piece : attack.pieces) {
      if (!peer.send(piece)) break;
    }
    for (std::size_t i = 0; i < attack.answers.size(); ++i) {
      const std::string answer = peer.answer();
      EXPECT_EQ(answer.rfind(attack.answers[i], 0), 0u) << answer.substr(0, 200);
      const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
      if (i == 0 && attack.connection != nullptr) {
        EXPECT_NE(head.find("\r\nConnection: " + std::string(attack.connection) + "\r\n"),
                  std::string::npos)
            << head;
      }
      // An answer says the connection closes exactly when it is its last, and is not then
      // described as one kept alive.
      const bool says_close = head.find("\r\nConnection: close\r\n") != std::string::npos;
      const bool closes_after = attack.closes && i + 1 == attack.answers.size();
      if (!answer.empty()) {
        EXPECT_EQ(says_close, closes_after) << head;
      }
      if (says_close) {
        EXPECT_EQ(head.find("Keep-Alive:"), std::string::npos) << head;
      }
    }
    if (attack.closes) {
      EXPECT_TRUE(peer.closed());
    } else {
      EXPECT_FALSE(peer.input_waiting());
    }
  }
}

// Host values that are no host[:port] as a URI writes it, though every byte of them may be in one.
inline const std::vector<std::string> MALFORMED_HOSTS = {
    "::1", "127.0.0.1:80:81", "[::1", "::1]", "[::1]x", "127.0.0.1:8o", "a@b", "%", "[]"};

// Each is refused 400 and closes before the request pipelined behind it.
inline void expect_malformed_hosts_refused(int port, const std::string& target,
                                           const std::string& fields) {
  const std::string rest = fields.substr(fields.find('\n') + 1);
  const std::string get = "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
  for (const std::string& host : MALFORMED_HOSTS) {
    SCOPED_TRACE(host);
    RawConnection peer(port);
    peer.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + rest + "\r\n" + get);
    const std::string answer = peer.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(peer.closed());
  }
}

// A routed body cut short by the peer after the server asked for it: answered or closed, never
// run, and the server serves the next peer.
inline void expect_cut_body_answered(int port, const std::string& routed, const std::string& body,
                                     const std::string& get) {
  {
    RawConnection peer(port);
    peer.send(routed + "Content-Length: " + std::to_string(body.size() * 2) +
              "\r\nExpect: 100-continue\r\n\r\n");
    const std::string asked = peer.answer();
    EXPECT_EQ(asked.rfind("HTTP/1.1 100", 0), 0u) << asked.substr(0, 200);
    peer.send(body);
    peer.finish_sending();
    const std::string answer = peer.answer();
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 200);
    EXPECT_TRUE(peer.closed());
  }
  RawConnection next(port);
  next.send(get);
  const std::string answer = next.answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// Peers that connect and never send a head hold no thread a new peer needs: neither one from
// another address nor one from theirs.
inline void expect_idle_peers_leave_room(int port, const std::string& get, int idle) {
  std::vector<std::unique_ptr<RawConnection>> parked;
  for (int i = 0; i < idle; ++i)
    parked.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
  for (const char* from : {"127.0.0.3", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    RawConnection peer(port, from);
    peer.send(get);
    const std::string answer = peer.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  }
}

}  // namespace qv::testing
