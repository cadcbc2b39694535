// Request heads that no reader may take one way only, each beside the well-formed head it
// differs from, and the check every HTTP server of the program must pass with them: on one
// kept connection with a request pipelined behind it, the unreadable head is answered 400 and
// the connection closed (the pipelined request never runs); the well-formed one is answered and
// the pipelined request after it too.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/raw_connection.h"

namespace qv::testing {

struct RequestHeadCase {
  const char* name;
  std::string unreadable;
  std::string sound;
};

// `target` a path the server answers a GET with 200 (without "?" or "#"); `fields` the header
// lines (each ended by CR LF) every request of the server needs, its one Host among them.
inline std::vector<RequestHeadCase> request_head_cases(const std::string& target,
                                                       const std::string& fields) {
  const std::string line = "GET " + target + " HTTP/1.1\r\n";
  auto with = [&](const std::string& extra) { return line + fields + extra + "\r\n"; };
  const std::string nul(1, '\0');
  return {
      {"a bare LF hides a coding", with("X-A: a\nTransfer-Encoding: chunked\r\n"),
       with("X-A: a\r\nX-B: chunked\r\n")},
      {"a bare LF hides a second length",
       with("Content-Length: 0\r\nX-A: a\nContent-Length: 9\r\n"),
       with("Content-Length: 0\r\nX-A: a\r\n")},
      {"a bare LF ends the head", with("X-A: a\n\n"), with("X-A: a\r\n")},
      {"a bare CR inside a value", with("X-A: a\rTransfer-Encoding: chunked\r\n"),
       with("X-A: a Transfer-Encoding: chunked\r\n")},
      {"an empty length", with("Content-Length:\r\n"), with("Content-Length: 0\r\n")},
      {"a length repeated alike", with("Content-Length: 0\r\nContent-Length: 0\r\n"),
       with("Content-Length: 0\r\n")},
      {"a NUL after a length", with("Content-Length: 0" + nul + "\r\n"),
       with("Content-Length: 0\r\n")},
      {"a line of 9 KiB", with("X-Long: " + std::string(9 * 1024, 'a') + "\r\n"),
       with("X-Long: " + std::string(8000, 'a') + "\r\n")},
      {"a line of 99 KiB", with("X-Long: " + std::string(99 * 1024, 'a') + "\r\n"),
       with("X-Long: " + std::string(8000, 'a') + "\r\n")},
      {"a method in small letters", "get " + target + " HTTP/1.1\r\n" + fields + "\r\n", with("")},
      {"a request line ended by a bare LF", "GET " + target + " HTTP/1.1\n" + fields + "\r\n",
       with("")},
      {"two spaces in the request line", "GET  " + target + " HTTP/1.1\r\n" + fields + "\r\n",
       with("")},
      {"an unknown version", "GET " + target + " HTTP/1.2\r\n" + fields + "\r\n", with("")},
      {"a NUL in a field name", with("X-" + nul + "A: 1\r\n"), with("X-A: 1\r\n")},
      {"a control byte in a field name",
       with("X-\x01"
            "A: 1\r\n"),
       with("X-A: 1\r\n")},
      {"a byte above 0x7F in a field name", with("X-\xC3\xA9: 1\r\n"), with("X-e: 1\r\n")},
      {"a control byte in a value",
       with("X-A: a\x7F"
            "b\r\n"),
       with("X-A: ab\r\n")},
      {"an encoded LF in the path", "GET " + target + "%0a HTTP/1.1\r\n" + fields + "\r\n",
       with("")},
      {"an encoded CR in the path", "GET " + target + "%0D HTTP/1.1\r\n" + fields + "\r\n",
       with("")},
      {"an LF encoded as a code point", "GET " + target + "%u000a HTTP/1.1\r\n" + fields + "\r\n",
       with("")},
      {"an encoded NUL in the query", "GET " + target + "?a=%00 HTTP/1.1\r\n" + fields + "\r\n",
       "GET " + target + "?a=%41 HTTP/1.1\r\n" + fields + "\r\n"},
      {"a second Host after the real one", with("Host: evil.example\r\n"), with("")},
      {"a second Host before the real one", line + "Host: evil.example\r\n" + fields + "\r\n",
       with("")},
      {"no Host on HTTP/1.1", line + "\r\n", with("")},
  };
}

// Runs every case against the server on `port`, each on a connection of its own with `next`
// pipelined behind the head. `sound_status` is the answer the well-formed head gets; `next` is
// answered "HTTP/1.1 200".
inline void expect_heads_read_one_way(int port, const std::vector<RequestHeadCase>& cases,
                                      const std::string& next, const std::string& sound_status) {
  for (const RequestHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConnection peer(port);
      peer.send(c.unreadable + next);
      const std::string refused = peer.answer();
      EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
      EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
      EXPECT_EQ(peer.answer(), "") << "the pipelined request ran";
    }
    {
      RawConnection peer(port);
      peer.send(c.sound + next);
      const std::string answered = peer.answer();
      EXPECT_EQ(answered.rfind(sound_status, 0), 0u) << answered;
      const std::string after = peer.answer();
      EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
    }
  }
}

// A PUT or PATCH of undeclared length to `target` (with the header lines `fields`) is answered
// 411 like a POST: sent chunked, its unread body closes the connection before `next` is read;
// with neither header it has no body, and `next` is answered "HTTP/1.1 200" after it.
inline void expect_undeclared_lengths_refused(int port, const std::string& target,
                                              const std::string& fields, const std::string& next) {
  for (const char* method : {"PUT", "PATCH"}) {
    for (const bool chunked : {true, false}) {
      SCOPED_TRACE(std::string(method) + (chunked ? " chunked" : " with neither header"));
      RawConnection peer(port);
      peer.send(std::string(method) + " " + target + " HTTP/1.1\r\n" + fields +
                (chunked ? "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" : "\r\n") +
                next);
      const std::string refused = peer.answer();
      EXPECT_EQ(refused.rfind("HTTP/1.1 411", 0), 0u) << refused;
      EXPECT_EQ(refused.find("Connection: close") != std::string::npos, chunked) << refused;
      const std::string after = peer.answer();
      if (chunked) {
        EXPECT_EQ(after, "") << "the pipelined request ran";
      } else {
        EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
      }
    }
  }
}

// The process's resident memory at its peak since the last reset_resident_peak(), in bytes.
inline std::size_t resident_peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
inline void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A POST of 256 MiB to a path no route takes (a line end encoded in it) is answered 400 from its
// head alone and its connection closed; the same to the routed `target` without credentials is
// answered `refused_status` so. Meanwhile the body goes on being sent, and the memory of the
// server (in this process) rises by less than 64 MiB.
inline void expect_large_bodies_never_held(int port, const std::string& target,
                                           const std::string& fields, const char* refused_status) {
  constexpr std::size_t BODY = std::size_t{256} << 20;
  constexpr std::size_t MARGIN = std::size_t{64} << 20;
  const std::string chunk(std::size_t{1} << 20, 'a');
  const struct {
    std::string target;
    const char* status;
  } cases[] = {{target + "%0a", "HTTP/1.1 400"},
               {target + "%0d", "HTTP/1.1 400"},
               {target + "%u000A", "HTTP/1.1 400"},
               {target, refused_status}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawConnection peer(port);
    reset_resident_peak();
    const std::size_t before = resident_peak();
    peer.send("POST " + c.target + " HTTP/1.1\r\n" + fields +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(BODY) +
              "\r\n\r\n");
    std::string answered;
    for (std::size_t sent = 0; sent < BODY; sent += chunk.size()) {
      if (answered.empty() && peer.input_waiting()) answered = peer.answer();
      if (!peer.send(chunk)) break;
    }
    if (answered.empty()) answered = peer.answer();
    EXPECT_EQ(answered.rfind(c.status, 0), 0u) << answered;
    EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
    EXPECT_LT(resident_peak(), before + MARGIN) << "before " << before;
  }
}

// A head that declares a body made of a whole request, with that request pipelined again behind
// it, gets one answer that closes the connection, for each of `methods` (say, GET and OPTIONS):
// 400 when a line end is encoded in the path, the server's own answer for `target`. The body is
// never answered as a second request.
inline void expect_one_answer_per_head(int port, const std::string& target,
                                       const std::string& fields, const std::string& next,
                                       const std::vector<std::string>& methods) {
  for (const std::string& method : methods) {
    for (const std::string& path : {target + "%0a", target + "%0D", target}) {
      SCOPED_TRACE(method + " " + path);
      RawConnection peer(port);
      peer.send(method + " " + path + " HTTP/1.1\r\n" + fields +
                "Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next + next);
      const std::string answered = peer.answer();
      if (path != target) {
        EXPECT_EQ(answered.rfind("HTTP/1.1 400", 0), 0u) << answered;
      }
      EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
      EXPECT_EQ(peer.answer(), "") << "the body was answered as a request";
    }
  }
}

// A Connection field asking to close, in any case or in a list, closes the connection after the
// answer to a GET of `target`, before `next` pipelined behind it runs; keep-alive keeps it.
inline void expect_close_when_asked(int port, const std::string& target, const std::string& fields,
                                    const std::string& next) {
  const struct {
    const char* connection;
    bool closes;
  } cases[] = {{"close", true},
               {"Close", true},
               {"keep-alive, close", true},
               {"keep-alive,CLOSE", true},
               {"keep-alive", false},
               {"keep-alive, closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    RawConnection peer(port);
    peer.send("GET " + target + " HTTP/1.1\r\n" + fields + "Connection: " + c.connection +
              "\r\n\r\n" + next);
    const std::string answered = peer.answer();
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
    EXPECT_EQ(answered.find("Connection: close") != std::string::npos, c.closes) << answered;
    const std::string after = peer.answer();
    if (c.closes) {
      EXPECT_EQ(after, "") << "the pipelined request ran";
    } else {
      EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
    }
  }
}

}  // namespace qv::testing
