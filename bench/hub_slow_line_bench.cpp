// A store on a slow uplink: issued invoices (chained, with their record XML and a signed record
// of real size) pushed by the sync service to the hub's HTTP server through a loopback line that
// carries the store's bytes at a set rate, once against the hub as it runs by default (request
// deadline, then the minimum rate) and once against a hub that cuts every request off at its
// deadline, as hubs did before. Prints the time each took, the records taken and the
// connections used (each 408 costs one). Usage: bench_hub_slow_line_bench [invoices [bytes/s]]
// (default 300 invoices at 8 KiB/s, about six minutes each).
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_chain_records.h"
#include "bench_timing.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/hub_sync_service.h"
#include "support/local_hub.h"
#include "support/throttle_proxy.h"

namespace {

namespace fs = std::filesystem;
using qv::json;

constexpr const char* TOKEN = "bench-token-123";

bool run(const fs::path& folder, long count, std::size_t rate, const std::string& signed_xml,
         const char* name, qv::hub::HubServerOptions options) {
  qv::testing::LocalHub hub(folder / "hub", TOKEN, options);
  qv::testing::ThrottleProxy line(hub.port, rate);
  qv::config::SecureConfig config;
  config.set_hub_settings(json{{"enabled", true},
                               {"url", line.url()},
                               {"token_mode", "custom"},
                               {"token", TOKEN},
                               {"role", "store"},
                               {"store_code", "A1"}});
  qv::services::hub_sync::apply_flags(config.get_hub_settings());
  fs::create_directories(folder / "a");
  const auto chain = qv::bench::issue_chain(folder / "a", count, {}, signed_xml);
  const std::size_t bytes = fs::file_size(chain.store->db_path());
  qv::services::HubSyncService sync(chain.store, config, {}, "dev-a", "bench");
  const auto start = qv::bench::Clock::now();
  int cycles = 0;
  while (chain.store->count_outbox() > 0 && cycles < 20) {
    ++cycles;
    if (!sync.run_cycle()) {
      std::fprintf(stderr, "  cycle %d failed: %s\n", cycles,
                   sync.get_status()["last_error"].dump().c_str());
    }
  }
  const double seconds = qv::bench::seconds_since(start);
  const long stored = hub.core.stats("default")["records"].get<long>();
  std::printf("%s: %ld invoices (store file %.1f MB) at %zu bytes/s\n", name, count,
              static_cast<double>(bytes) / 1e6, rate);
  std::printf("  pushed in                    %8.1f s, %d cycle(s)\n", seconds, cycles);
  std::printf("  records the hub took         %8ld\n", stored);
  std::printf("  connections (one per 408)    %8d\n", line.connections());
  qv::services::hub_sync::clear_flags();
  return stored == count;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 300;
  const std::size_t rate = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8192;
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("qv_hub_slow_line_bench");
  qv::utils::get_logger("hub_server.standalone")->set_level(spdlog::level::warn);
  const std::string signed_xml = qv::bench::signed_sample_xml();
  bool all = run(folder.path() / "paced", count, rate, signed_xml, "hub with the minimum rate", {});
  all = run(folder.path() / "hard", count, rate, signed_xml, "hub with a hard deadline",
            {.min_rate = 0}) &&
        all;
  return all ? 0 : 1;
}
