// Agent tool calls under concurrent clients: 1 and 20 clients, each on a kept connection of its
// own, POST tools/call get_company_context to the agent server's test host over 10,000 stored
// invoices, beside the same clients against a bare echo server built the same way (the
// program's HTTP server with the agent server's thread count, answering every JSON-RPC call at
// once); throughput, p50 and p99 of each and how many times the echo the real server costs. Goals:
// 20 clients at least 300 calls/s with p99 at most 100 ms; one client p99 at most 50 ms. Usage:
// bench_mcp_call_bench [calls per client] [invoices]  (the test host is looked for beside this
// executable)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "bench_timing.h"
#include "mcp_server/server.h"
#include "utils/http_client.h"
#include "utils/http_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::seconds_since;

// A child process whose standard input and output are pipes of ours.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string buffered;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), env.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
  }

  std::string line() {
    for (;;) {
      std::size_t lf = buffered.find('\n');
      if (lf != std::string::npos) {
        std::string got = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        return got;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "a child ended early\n");
        std::exit(1);
      }
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int finish() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return status;
  }
};

struct Figures {
  double rate;  // calls per second, all clients together
  double p50;   // ms
  double p99;   // ms
};

// `clients` threads, each on a kept connection, each sending `calls` requests; every PER_TOKEN
// calls of the run take the next token (a token admits 240 requests a minute, and the host
// makes at most MAX_TOKENS_USED).
constexpr int PER_TOKEN = 200;
constexpr int MAX_TOKENS_USED = 16;

int tokens_for(int clients, int calls) { return (clients * calls + PER_TOKEN - 1) / PER_TOKEN; }

Figures drive(int port, int clients, int calls, const std::vector<std::string>& tokens,
              std::size_t first_token, const std::string& body) {
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
  std::atomic<int> failures = 0;
  std::atomic<std::size_t> sent = 0;
  const auto begin = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      qv::utils::HttpSession session;
      for (int i = 0; i < calls; ++i) {
        const std::string& token = tokens[first_token + sent++ / PER_TOKEN];
        const auto start = Clock::now();
        const qv::utils::HttpResponse response =
            session.request({.method = "POST",
                             .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                             .headers = {{"Content-Type", "application/json"},
                                         {"Accept", "application/json, text/event-stream"},
                                         {"Authorization", "Bearer " + token}},
                             .body = body});
        samples[static_cast<std::size_t>(c)].push_back(seconds_since(start));
        if (response.status_code != 200 ||
            response.body.find("\"isError\":true") != std::string::npos) {
          if (failures++ == 0) {
            std::fprintf(stderr, "a call failed (%ld): %s\n", response.status_code,
                         response.body.substr(0, 300).c_str());
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double elapsed = seconds_since(begin);
  std::vector<double> all;
  for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const auto at = [&all](double q) {
    return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))] * 1000.0;
  };
  if (failures > 0) std::fprintf(stderr, "%d calls failed\n", failures.load());
  return {static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99)};
}

void print(const char* label, int clients, const Figures& f) {
  std::printf("%-24s %2d client%s %9.1f calls/s   p50 %8.3f ms   p99 %8.3f ms\n", label, clients,
              clients == 1 ? " " : "s", f.rate, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 150;
  const std::string invoices = argc > 2 ? argv[2] : "10000";
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const qv::bench::BenchFolder run_folder("qv_mcp_call_bench");
  const fs::path& folder = run_folder.path();
  qv::utils::ensure_curl_initialised();

  const std::vector<int> client_counts = {1, 20};
  int token_count = 0;
  for (const int clients : client_counts) token_count += tokens_for(clients, calls);
  if (token_count > MAX_TOKENS_USED) {
    std::fprintf(stderr, "at most %d calls per client\n",
                 (MAX_TOKENS_USED - 1) * PER_TOKEN / client_counts.back());
    return 2;
  }
  const auto seeding = Clock::now();
  Child host({(here / "qv_mcp_test_host").string(), "--data", folder.string(), "--invoices",
              invoices, "--no-fake-tools", "--tokens", std::to_string(token_count)},
             {});
  const nlohmann::json info = nlohmann::json::parse(host.line());
  const int port = info["port"];
  const std::vector<std::string> tokens = info["extra"];
  std::printf("invoices stored %s (host ready in %.1f s), %d calls per client\n", invoices.c_str(),
              seconds_since(seeding), calls);

  // The transport's floor: the same server set-up, answering at once.
  qv::utils::HttpServer echo(
      [](const qv::utils::HttpServerRequest& request) {
        const nlohmann::json message =
            nlohmann::json::parse(request.read_body(1 << 20).bytes, nullptr, false);
        const nlohmann::json answer = {
            {"jsonrpc", "2.0"},
            {"id", message.is_object() ? message.value("id", nlohmann::json()) : nullptr},
            {"result",
             {{"content", {{{"type", "text"}, {"text", "{\"ok\": true}"}}}}, {"isError", false}}}};
        return qv::utils::HttpServerResponse{.body = answer.dump()};
      },
      {.threads = qv::mcp::SERVER_THREADS});
  const int echo_port = echo.bind("127.0.0.1", 0);
  echo.start("bench-echo");

  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_company_context","arguments":{}}})";
  std::size_t first_token = 0;
  for (const int clients : client_counts) {
    const Figures real = drive(port, clients, calls, tokens, first_token, call);
    first_token += static_cast<std::size_t>(tokens_for(clients, calls));
    const Figures bare = drive(echo_port, clients, calls, tokens, 0, call);
    print("get_company_context", clients, real);
    print("bare echo server", clients, bare);
    std::printf("%-24s %2d client%s %9.2f x        p50 %8.2f x      p99 %8.2f x\n",
                "real against echo", clients, clients == 1 ? " " : "s", bare.rate / real.rate,
                real.p50 / bare.p50, real.p99 / bare.p99);
  }
  echo.stop();
  host.finish();
  return 0;
}
