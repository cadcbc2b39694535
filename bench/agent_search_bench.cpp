// Times the agents' invoice search over 10,000 stored invoices of the active issuer: with a
// query (the 5,000-row window) and without (the 500-row window), each through the dispatcher
// in process and as tools/call over the agent server's HTTP endpoint, beside a bare SQLite
// SELECT of the same window with its JSON parsed; p50 and p99 of each and the ratios.
// Usage: bench_agent_search_bench [calls] [invoices] [base folder]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "mcp_server/mcp_controller.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"
#include "services/issuing/issuer_repository.h"
#include "support/unused_port.h"
#include "utils/http_client.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;
using qv::bench::Clock;
using qv::bench::seconds_since;

// Measures one search along three paths and reduces each to a median and a tail figure in
// milliseconds. The run fills a fresh store, creates the access tokens, times the dispatcher in
// process, then starts the server and times the same searches over HTTP, and last times plain
// SELECTs. The results sit in three vectors filled in the order of the search list, and the
// closing loop pairs them by index. A failed call ends the process, so no figure includes one.
struct Figures {
  double p50 = 0;  // milliseconds
  double p99 = 0;
};

// Keeps one sample per call and sorts them all, so `calls` must be at least 1 for the percentile
// lookup to have an element.
Figures timed(int calls, const std::function<void()>& call) {
  std::vector<double> samples;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    samples.push_back(seconds_since(start) * 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  // Takes the sample at the rounded-down position, without interpolating. With 200 calls the
  // median is index 99 (0.50 x 199 = 99.5) and p99 is index 197 (197.01).
  auto at = [&samples](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

void print(const std::string& label, const Figures& f) {
  std::printf("%-40s p50 %8.3f ms   p99 %8.3f ms\n", label.c_str(), f.p50, f.p99);
}

// Divides percentile by percentile, not call by call; above 1 means `a` is the slower.
void ratio(const std::string& label, const Figures& a, const Figures& b) {
  std::printf("%-40s p50 %8.2f      p99 %8.2f\n", label.c_str(), a.p50 / b.p50, a.p99 / b.p99);
}

// Exits from wherever it is called, including inside a timed lambda.
void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const long invoices = argc > 2 ? std::atol(argv[2]) : 10000;
  const qv::bench::BenchFolder run_folder("qv_agent_search_bench", argc > 3 ? argv[3] : "");
  const fs::path& folder = run_folder.path();
  // Both variables are set before the API object is built, so the services behind it start on the
  // run folder.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  qv::api::AppApi api(nullptr);
  qv::services::get_issuer_repository().add({{"name", "Bench"}, {"nif", "B12345674"}});
  qv::bench::fill_invoices(api.storage_service(), {.rows = invoices});

  qv::mcp::McpController& controller = api.mcp();
  qv::mcp::McpSettings& settings = controller.settings();
  // The endpoint admits 240 calls a minute per token: one token per figure over HTTP.
  std::vector<std::string> tokens;
  json record;
  // The HTTP loop picks its token by the index of the search, so there must be at least as many
  // tokens as searches. The default of 200 calls stays under the limit for one token.
  for (int i = 0; i < 3; ++i) {
    json made = settings.create_token("Bench agent", "manager");
    tokens.push_back(made["token"]);
    made.erase("token");
    // Without its secret, the last token's record remains after the loop and serves as the
    // caller's identity for the in-process calls.
    record = made;
  }
  // Holds bare pointers to the API and its controller, which must outlive it.
  const qv::mcp::ToolContext ctx{.bridge = &api, .token = record, .controller = &controller};

  struct Search {
    std::string label;
    json args;
    // Used only by the bare SELECT and the printed labels. It is not passed to the search, so it
    // has to be kept equal to the search's own window for the ratios to mean anything.
    long window;
  };
  // The empty arguments are an explicit `json::object()`, since a default `json` would be null.
  const std::vector<Search> searches = {{"with a query", {{"query", "cliente"}}, 5000},
                                        {"without a query", json::object(), 500}};
  std::vector<Figures> by_dispatch;
  for (const Search& search : searches) {
    // One untimed call first: it proves that the search works and shows its total, and it keeps
    // the costs of a first call out of the samples.
    const json first = qv::mcp::dispatch(ctx, "search_invoices", search.args);
    if (first.value("ok", false) != true) fail("the search failed: " + first.dump());
    std::printf("search %-16s total %lld\n", search.label.c_str(),
                static_cast<long long>(first.value("total", 0)));
    by_dispatch.push_back(
        timed(calls, [&] { qv::mcp::dispatch(ctx, "search_invoices", search.args); }));
  }

  // The settings are changed first and `sync` then acts on them. The URL below takes the port from
  // the returned status.
  settings.update(true, qv::testing::unused_port(), "confirm");
  json status = controller.sync();
  if (status.value("running", false) != true) fail("the agent server did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(status["port"].get<int>()) + "/mcp";
  qv::utils::ensure_curl_initialised();
  std::vector<Figures> by_http;
  for (std::size_t s = 0; s < searches.size(); ++s) {
    // Built once outside the timed lambda, so serialising the request is not counted. The fixed id
    // is enough because the calls run one at a time.
    const std::string body =
        json({{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "search_invoices"}, {"arguments", searches[s].args}}}})
            .dump();
    by_http.push_back(timed(calls, [&] {
      const qv::utils::HttpResponse response =
          qv::utils::http_request({.method = "POST",
                                   .url = url,
                                   .headers = {{"Content-Type", "application/json"},
                                               {"Authorization", "Bearer " + tokens[s]}},
                                   .body = body});
      // With exceptions off, a malformed body gives a discarded value, which is not an object and
      // so fails the check below. A result without `isError` also counts as a failure, through the
      // default of true.
      const json answer = json::parse(response.body, nullptr, false);
      if (response.status_code != 200 || !answer.is_object() ||
          answer["result"].value("isError", true)) {
        fail("the HTTP call failed: " + std::to_string(response.status_code) + " " +
             response.body.substr(0, 300));
      }
    }));
  }

  std::vector<Figures> bare;
  for (const Search& search : searches) {
    bare.push_back(timed(calls, [&] {
      // A new connection for each call, so opening it is part of the floor.
      qv::utils::sqlite::Connection conn = api.storage_service().get_connection();
      // Newest first, with the id settling equal timestamps, so the same rows fill the window each
      // time.
      const auto rows =
          conn.execute("SELECT * FROM invoices ORDER BY generation_timestamp DESC, id DESC LIMIT ?",
                       {static_cast<int64_t>(search.window)});
      std::size_t parsed = 0;
      for (const auto& row : rows.rows) {
        for (const json& cell : row) {
          // Recognises the JSON columns by their first character, so the query needs no list of
          // them.
          if (cell.is_string() && cell.get_ref<const std::string&>().starts_with("{")) {
            parsed += json::parse(cell.get_ref<const std::string&>()).size();
          }
        }
      }
      // Guards against a meaningless floor: an empty table or rows without JSON would look very
      // fast.
      if (parsed == 0) fail("the bare SELECT read nothing");
    }));
  }

  std::printf("invoices %ld, calls per figure %d\n", invoices, calls);
  for (std::size_t s = 0; s < searches.size(); ++s) {
    const std::string window = " (" + std::to_string(searches[s].window) + " rows)";
    print("dispatch " + searches[s].label + window, by_dispatch[s]);
    print("HTTP tools/call " + searches[s].label + window, by_http[s]);
    print("bare SELECT" + window, bare[s]);
    ratio("ratio dispatch/bare " + searches[s].label, by_dispatch[s], bare[s]);
    ratio("ratio HTTP/bare " + searches[s].label, by_http[s], bare[s]);
    ratio("ratio HTTP/dispatch " + searches[s].label, by_http[s], by_dispatch[s]);
  }
  // Called while the run folder still exists; `run_folder` was declared before `api`, so it is
  // also destroyed after it.
  api.shutdown();
  return 0;
}
