// Times agent calls end to end: tools/call of a read tool over get_invoice_list on 10,000 stored
// invoices, sent through the real relay (`quorvanta --mcp-stdio`) into the agent server's test
// host, beside ping over the same pipe and a bare loopback POST of ping to /mcp; p50 and p99 of
// each and their ratios. Goal: p99 of the tool call at most 50 ms.
// Usage: bench_mcp_call_bench [calls] [invoices]  (the test host and the program are looked for
// beside this executable)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "utils/http_client.h"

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
  double p50;
  double p99;
};

Figures percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) {
    std::size_t index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index] * 1000.0;
  };
  return {at(0.50), at(0.99)};
}

void print(const char* label, const Figures& f) {
  std::printf("%-34s p50 %8.3f ms   p99 %8.3f ms\n", label, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string invoices = argc > 2 ? argv[2] : "10000";
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path folder = fs::temp_directory_path() / "qv_mcp_call_bench";
  fs::remove_all(folder);
  fs::create_directories(folder);

  // One token admits 240 requests a minute: each run of 200 requests has a token of its own.
  constexpr int PER_TOKEN = 200;
  const int runs = (calls + PER_TOKEN - 1) / PER_TOKEN;
  const auto seeding = Clock::now();
  Child host({(here / "qv_mcp_test_host").string(), "--data", folder.string(), "--invoices",
              invoices, "--tokens", std::to_string(3 * runs)},
             {});
  const nlohmann::json info = nlohmann::json::parse(host.line());
  const int port = info["port"];
  std::vector<std::string> tokens = info["extra"];
  std::printf("invoices stored                    %s (host ready in %.1f s)\n", invoices.c_str(),
              seconds_since(seeding));

  auto through_relay = [&](const std::string& request, bool check_ok, int first_token) {
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
      Child relay({(here / "quorvanta").string(), "--mcp-stdio", "--port", std::to_string(port)},
                  {"QUORVANTA_MCP_TOKEN=" + tokens[first_token + run], "TEMP=" + folder.string()});
      relay.send(
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
      relay.line();
      for (int i = 0; i < PER_TOKEN && static_cast<int>(samples.size()) < calls; ++i) {
        const auto start = Clock::now();
        relay.send(request);
        const std::string answer = relay.line();
        samples.push_back(seconds_since(start));
        if (check_ok && answer.find("\"isError\": false") == std::string::npos) {
          std::fprintf(stderr, "the call failed: %s\n", answer.substr(0, 300).c_str());
          std::exit(1);
        }
      }
      relay.finish();
    }
    return percentiles(samples);
  };
  const Figures call = through_relay(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_invoices","arguments":{"limit":20}}})",
      true, 0);
  const Figures ping = through_relay(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", false, runs);

  std::vector<double> bare_samples;
  qv::utils::ensure_curl_initialised();
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    qv::utils::HttpResponse response = qv::utils::http_request(
        {.method = "POST",
         .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp",
         .headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + tokens[2 * runs + i / PER_TOKEN]}},
         .body = R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
    bare_samples.push_back(seconds_since(start));
    if (response.status_code != 200) {
      std::fprintf(stderr, "bare POST answered %ld\n", response.status_code);
      return 1;
    }
  }
  const Figures bare = percentiles(bare_samples);

  std::printf("calls per figure                   %d\n", calls);
  print("tools/call list_invoices (relay)", call);
  print("ping (relay)", ping);
  print("bare loopback POST ping", bare);
  std::printf("ratio call/ping                    p50 %6.2f   p99 %6.2f\n", call.p50 / ping.p50,
              call.p99 / ping.p99);
  std::printf("ratio ping/bare POST               p50 %6.2f   p99 %6.2f\n", ping.p50 / bare.p50,
              ping.p99 / bare.p99);
  std::printf("goal p99 of the call <= 50 ms      %s\n", call.p99 <= 50.0 ? "met" : "missed");
  host.finish();
  fs::remove_all(folder);
  return 0;
}
