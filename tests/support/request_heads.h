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
// lines (each ended by CR LF) every request of the server needs, its one Host first.
inline std::vector<RequestHeadCase> request_head_cases(const std::string& target,
                                                       const std::string& fields) {
  const std::string line = "GET " + target + " HTTP/1.1\r\n";
  auto with = [&](const std::string& extra) { return line + fields + extra + "\r\n"; };
  // A head with its own request line (the GET of `target` with `suffix` after the path).
  auto request = [&](const std::string& start, const std::string& suffix, const char* version) {
    return start + target + suffix + " " + version + "\r\n" + fields + "\r\n";
  };
  const std::string nul(1, '\0');
  const std::string host = fields.substr(0, fields.find('\n') + 1);  // "Host: ...\r\n"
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
      // Each "%" of a value is handed on as "%25", three bytes of the library's bound.
      {"a line of percents past the bound as handed on",
       with("X-P: " + std::string(2800, '%') + "\r\n"),
       with("X-P: " + std::string(2700, '%') + "\r\n")},
      {"a method in small letters", request("get ", "", "HTTP/1.1"), with("")},
      {"a request line ended by a bare LF", "GET " + target + " HTTP/1.1\n" + fields + "\r\n",
       with("")},
      {"two spaces in the request line", request("GET  ", "", "HTTP/1.1"), with("")},
      {"an unknown version", request("GET ", "", "HTTP/1.2"), with("")},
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
      {"an encoded LF in the path", request("GET ", "%0a", "HTTP/1.1"), with("")},
      {"an encoded CR in the path", request("GET ", "%0D", "HTTP/1.1"), with("")},
      {"an encoded LF in capitals", request("GET ", "%0A", "HTTP/1.1"), with("")},
      {"an encoded NUL in the path", request("GET ", "%00", "HTTP/1.1"), with("")},
      {"an encoded DEL in the path", request("GET ", "%7f", "HTTP/1.1"), with("")},
      {"an encoded tab in the path", request("GET ", "%09", "HTTP/1.1"), with("")},
      {"a tab for the space after the method", request("GET\t", "", "HTTP/1.1"), with("")},
      {"an LF encoded as a code point", request("GET ", "%u000a", "HTTP/1.1"), with("")},
      {"an encoded NUL in the query", request("GET ", "?a=%00", "HTTP/1.1"),
       request("GET ", "?a=%41", "HTTP/1.1")},
      {"a second Host after the real one", with("Host: evil.example\r\n"), with("")},
      {"a second Host before the real one", line + "Host: evil.example\r\n" + fields + "\r\n",
       with("")},
      {"the same Host again in other letters", with("hOST" + host.substr(4)), with("")},
      {"a Host holding a path",
       line + "Host: 127.0.0.1/x\r\n" + fields.substr(host.size()) + "\r\n", with("")},
      {"no Host on HTTP/1.1", line + "\r\n", with("")},
  };
}

// The ways a case's request reaches the server: on a connection of its own, or on a kept one,
// behind a request `next` answered 200 (sent in the same write, so the head waits in the
// connection's input). `before` is what goes first.
inline std::vector<std::string> connection_openings(const std::string& next) { return {"", next}; }

// After `before` was sent: its answer, when there is one, kept the connection.
inline void expect_kept(RawConnection& peer, const std::string& before) {
  if (before.empty()) return;
  const std::string kept = peer.answer();
  EXPECT_EQ(kept.rfind("HTTP/1.1 200", 0), 0u) << kept;
  EXPECT_EQ(kept.find("Connection: close"), std::string::npos) << kept;
}

// Runs every case against the server on `port`, on a connection of its own and on a kept one,
// with `next` pipelined behind the head. `sound_status` is the answer the well-formed head gets;
// `next` is answered "HTTP/1.1 200".
inline void expect_heads_read_one_way(int port, const std::vector<RequestHeadCase>& cases,
                                      const std::string& next, const std::string& sound_status) {
  for (const RequestHeadCase& c : cases) {
    for (const std::string& before : connection_openings(next)) {
      SCOPED_TRACE(std::string(c.name) + (before.empty() ? "" : ", on a kept connection"));
      {
        RawConnection peer(port);
        peer.send(before + c.unreadable + next);
        expect_kept(peer, before);
        const std::string refused = peer.answer();
        EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
        EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
        EXPECT_EQ(peer.answer(), "") << "the pipelined request ran";
      }
      {
        RawConnection peer(port);
        peer.send(before + c.sound + next);
        expect_kept(peer, before);
        const std::string answered = peer.answer();
        EXPECT_EQ(answered.rfind(sound_status, 0), 0u) << answered;
        const std::string after = peer.answer();
        EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
      }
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
// head alone and its connection closed, before the request pipelined behind the body runs; the
// same to the routed `target` without credentials is answered `refused_status` so. Meanwhile the
// body goes on being sent, and the peak memory of the server (in this process) rises by less
// than a quarter of the body. Each on a connection of its own and on a kept one.
inline void expect_large_bodies_never_held(int port, const std::string& target,
                                           const std::string& fields, const char* refused_status,
                                           const std::string& next) {
  constexpr std::size_t BODY = std::size_t{256} << 20;
  constexpr std::size_t MARGIN = BODY / 4;
  const std::string chunk(std::size_t{1} << 20, 'a');
  const struct {
    std::string target;
    const char* status;
  } cases[] = {{target + "%0a", "HTTP/1.1 400"},
               {target + "%0d", "HTTP/1.1 400"},
               {target + "%u000A", "HTTP/1.1 400"},
               {target, refused_status}};
  for (const auto& c : cases) {
    for (const std::string& before : connection_openings(next)) {
      SCOPED_TRACE(c.target + (before.empty() ? "" : ", on a kept connection"));
      RawConnection peer(port);
      reset_resident_peak();
      const std::size_t start = resident_peak();
      peer.send(before + "POST " + c.target + " HTTP/1.1\r\n" + fields +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(BODY) +
                "\r\n\r\n");
      expect_kept(peer, before);
      std::string answered;
      bool open = true;
      for (std::size_t sent = 0; open && sent < BODY; sent += chunk.size()) {
        if (answered.empty() && peer.input_waiting()) answered = peer.answer();
        open = peer.send(chunk);
      }
      if (open) peer.send(next);
      if (answered.empty()) answered = peer.answer();
      EXPECT_EQ(answered.rfind(c.status, 0), 0u) << answered;
      EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
      EXPECT_EQ(peer.answer(), "") << "the request behind the body ran";
      EXPECT_LT(resident_peak(), start + MARGIN) << "before " << start;
    }
  }
}

// A head that declares a body made of a whole request, with that request pipelined again behind
// it, gets one answer that closes the connection, for each of `methods` (say, GET, HEAD and
// OPTIONS): 400 when a line end is encoded in the path, the server's own answer for `target`.
// The body is never answered as a second request. On a connection of its own and on a kept one.
inline void expect_one_answer_per_head(int port, const std::string& target,
                                       const std::string& fields, const std::string& next,
                                       const std::vector<std::string>& methods) {
  for (const std::string& method : methods) {
    for (const std::string& path : {target + "%0a", target + "%0D", target}) {
      for (const std::string& before : connection_openings(next)) {
        SCOPED_TRACE(method + " " + path + (before.empty() ? "" : ", on a kept connection"));
        RawConnection peer(port);
        peer.send(before + method + " " + path + " HTTP/1.1\r\n" + fields +
                  "Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next + next);
        expect_kept(peer, before);
        const std::string answered = peer.answer(method == "HEAD");
        if (path != target) {
          EXPECT_EQ(answered.rfind("HTTP/1.1 400", 0), 0u) << answered;
        }
        EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
        EXPECT_EQ(peer.answer(), "") << "the body was answered as a request";
      }
    }
  }
}

// A Connection field asking to close, in any case or in a list, closes the connection after the
// answer to a GET of `target`, before `next` pipelined behind it runs; keep-alive keeps it. So
// does HTTP/1.0, which needs no Host, unless it asks to keep the connection; an empty Host is a
// Host. On a connection of its own and on a kept one.
inline void expect_close_when_asked(int port, const std::string& target, const std::string& fields,
                                    const std::string& next) {
  const std::string line = "GET " + target + " HTTP/1.1\r\n";
  auto connection = [&](const std::string& value) {
    return line + fields + "Connection: " + value + "\r\n\r\n";
  };
  const struct {
    std::string head;
    bool closes;
  } cases[] = {{connection("close"), true},
               {connection("Close"), true},
               {connection("CLOSE"), true},
               {connection("keep-alive, close"), true},
               {connection("keep-alive,CLOSE"), true},
               {connection("close,"), true},
               {connection(" , close"), true},
               {line + fields + "Connection: keep-alive\r\nConnection: close\r\n\r\n", true},
               {connection("keep-alive"), false},
               {connection("keep-alive, closed"), false},
               {"GET " + target + " HTTP/1.0\r\n\r\n", true},
               {"GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
               {line + "Host:\r\n\r\n", false}};
  for (const auto& c : cases) {
    for (const std::string& before : connection_openings(next)) {
      SCOPED_TRACE(c.head + (before.empty() ? "" : "on a kept connection"));
      RawConnection peer(port);
      peer.send(before + c.head + next);
      expect_kept(peer, before);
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
}

// Heads that declare a body that no rule of the server reads without credentials: to a path no
// route takes, decoded or not, in a form the routes do not know, for a method without a body,
// chunked, or expecting "100 Continue". `body_target` is the path whose route reads bodies after
// its token, `target` one the server answers a GET; `fields` hold no credentials.
inline std::vector<std::pair<std::string, std::string>> bodies_refused_from_the_head(
    const std::string& body_target, const std::string& target, const std::string& fields) {
  const std::string length = "Content-Length: 1048576\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  auto head = [&](const std::string& line, const std::string& extra) {
    return std::pair{line + " " + extra.substr(0, extra.find(':')),
                     line + " HTTP/1.1\r\n" + fields + extra + "\r\n"};
  };
  return {head("POST " + body_target + "%0A", length),
          head("POST " + body_target + "%00", length),
          head("POST " + body_target + "%7f", length),
          head("POST " + body_target + "%09", length),
          head("POST " + body_target + "%250a", length),
          head("POST " + body_target + "%0a", chunked),
          head("POST " + body_target + "%0a", expect + length),
          head("POST /nowhere", length),
          head("POST /nowhere", chunked),
          head("POST /nowhere", expect + length),
          head("POST *", length),
          head("OPTIONS *", length),
          head("OPTIONS *", expect + length),
          head("POST http://127.0.0.1" + body_target, length),
          head("POST http://127.0.0.1" + body_target, expect + length),
          head("GET " + target, chunked),
          head("GET " + target, expect + length),
          head("OPTIONS " + target, chunked),
          head("OPTIONS " + target, expect + length),
          head("PUT " + body_target, expect + length),
          head("DELETE " + body_target, expect + length),
          head("POST " + body_target, expect + length)};
}

// Each head is answered, and its connection closed, while its body has not been sent: the
// server read none of it, nor asked for it with a "100 Continue". `next` sent as the first bytes
// of the body is never answered as a request. On a connection of its own and on a kept one.
inline void expect_answered_before_the_body(
    int port, const std::vector<std::pair<std::string, std::string>>& heads,
    const std::string& next) {
  for (const auto& [name, head] : heads) {
    for (const std::string& before : connection_openings(next)) {
      SCOPED_TRACE(name + (before.empty() ? "" : ", on a kept connection"));
      RawConnection peer(port);
      peer.send(before + head + next);
      expect_kept(peer, before);
      const std::string answered = peer.answer();
      EXPECT_EQ(answered.rfind("HTTP/1.1 ", 0), 0u) << answered;
      EXPECT_EQ(answered.find("HTTP/1.1 1"), std::string::npos) << answered;
      EXPECT_EQ(answered.find("HTTP/1.1 408"), std::string::npos) << "the body was awaited";
      EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
      EXPECT_EQ(peer.answer(), "") << "the body was answered as a request";
    }
  }
}

// A head expecting "100 Continue" that the route reads after its token (`head`, an HTTP/1.1
// request with the token among its fields, declaring `body`) gets it, and then the answer
// `status` to the body sent after. The same head on HTTP/1.0 gets no interim answer.
inline void expect_continue_when_the_body_is_read(int port, const std::string& head,
                                                  const std::string& body, const char* status) {
  {
    RawConnection peer(port);
    peer.send(head);
    const std::string interim = peer.answer();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    peer.send(body);
    const std::string answered = peer.answer();
    EXPECT_EQ(answered.rfind(status, 0), 0u) << answered;
  }
  {
    SCOPED_TRACE("on HTTP/1.0");
    const std::string version = " HTTP/1.1\r\n";
    std::string old = head;
    old.replace(old.find(version), version.size(), " HTTP/1.0\r\n");
    RawConnection peer(port);
    peer.send(old + body);
    const std::string answered = peer.answer();
    EXPECT_EQ(answered.rfind(status, 0), 0u) << answered;
  }
}

// A GET of `target` (answered 200) with a Range field gets the whole answer it gets without
// one, as a server may answer any Range: neither cut nor repeated by ranges, and the connection
// kept for `next` behind it. On a connection of its own and on a kept one.
inline void expect_answers_whole(int port, const std::string& target, const std::string& fields,
                                 const std::string& next) {
  const std::string get = "GET " + target + " HTTP/1.1\r\n" + fields;
  RawConnection plain(port);
  plain.send(get + "\r\n");
  const std::string whole = plain.answer();
  const std::string body = whole.substr(whole.find("\r\n\r\n"));
  std::string many = "bytes=0-";
  for (int i = 0; i < 200; ++i) many += ",0-";
  for (const std::string& range : {std::string("bytes=0-3"), std::string("bytes=-2"), many}) {
    for (const std::string& before : connection_openings(next)) {
      SCOPED_TRACE(range.substr(0, 12) + (before.empty() ? "" : ", on a kept connection"));
      RawConnection peer(port);
      peer.send(before + get + "Range: " + range + "\r\n\r\n" + next);
      expect_kept(peer, before);
      const std::string answered = peer.answer();
      EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
      EXPECT_EQ(answered.find("Content-Range"), std::string::npos) << answered;
      EXPECT_EQ(answered.substr(answered.find("\r\n\r\n")), body);
      const std::string after = peer.answer();
      EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
    }
  }
}

}  // namespace qv::testing
