// Two master-data members against the bare work beneath them. The logo preview of a file at the
// 5,242,880-byte cap, beside a bare read and Base64 encoding of the same file: time and peak
// memory, each phase in a child process of its own. The bulk price change over 5,000 product
// codes, preview and apply, beside bare SQLite UPDATEs of the same rows in one transaction.
// Prints each figure and the ratios. Usage: bench_master_data_bench [base folder]
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/app_api.h"
#include "bench_child.h"
#include "bench_folder.h"
#include "services/documents/document_service.h"
#include "services/store/storage_service.h"
#include "utils/base64.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::json;

// Also the number of rows the bulk change must return, or main exits with 5.
constexpr int PRODUCTS = 5000;
constexpr int LOGO_RUNS = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using qv::bench::in_child;
using qv::bench::Phase;

// Returns the mean milliseconds per run. It is meant to run inside in_child: a failed check ends
// the whole process, with code 3 on the bare side and 4 on the bridge side.
double logo_phase(const std::string& path, bool through_bridge) {
  if (!through_bridge) {
    const auto start = Clock::now();
    for (int i = 0; i < LOGO_RUNS; ++i) {
      std::ifstream in(path, std::ios::binary);
      // The size lookup and a new buffer in each turn belong to the bare cost.
      std::string bytes(fs::file_size(path), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const std::string url = "data:image/png;base64," + qv::utils::base64_encode(bytes);
      // Base64 turns 3 bytes into 4 characters, so 5,242,880 bytes become 6,990,508 plus the 22 of
      // the prefix. A shorter result means the encoding failed.
      if (url.size() < bytes.size()) std::exit(3);
    }
    return ms_since(start) / LOGO_RUNS;
  }
  // Built before the clock starts, so its startup is left out of the time, though its memory still
  // counts towards this process's peak.
  qv::api::AppApi api(nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < LOGO_RUNS; ++i) {
    if (api.call("get_logo_preview", json::array({path}))["ok"] != true) std::exit(4);
  }
  return ms_since(start) / LOGO_RUNS;
}

// Empties the table first, so a second call brings back the starting prices. Codes are appended to
// the array, which the caller must pass in empty.
void fill_products(const qv::services::StorageService& store, json& codes) {
  store.with_connection([&](qv::utils::sqlite::Connection& conn) {
    conn.begin_immediate();
    conn.execute("DELETE FROM products");
    for (int i = 0; i < PRODUCTS; ++i) {
      const std::string code = fmt::format("P{:05}", i);
      // Prices run from 10 to 106 and repeat every 97 products.
      conn.execute("INSERT INTO products (code, name, price, vat_rate) VALUES (?, ?, ?, 21)",
                   {code, "Producto " + std::to_string(i), 10.0 + i % 97});
      codes.push_back(code);
    }
    conn.commit();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv-master-data", argc > 1 ? argv[1] : "");
  const fs::path& root = run_folder.path();
  // Set before the first child and the first AppApi, so the children inherit them.
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }

  const std::string logo = (root / "logo.png").string();
  {
    // The block frees this buffer before the children start, so it does not add to their memory
    // figures. The temporary stream closes at the end of its statement, which leaves the file
    // fully written.
    std::string bytes(qv::services::LOGO_MAX_BYTES, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(logo, std::ios::binary) << bytes;
  }
  // A child that does no work gives the memory a process holds anyway; it is subtracted from both
  // peaks below.
  const Phase idle = in_child([] { return 0.0; });
  const Phase bare = in_child([&] { return logo_phase(logo, false); });
  const Phase preview = in_child([&] { return logo_phase(logo, true); });
  fmt::print("logo preview at the cap ({} bytes), mean of {} runs:\n", qv::services::LOGO_MAX_BYTES,
             LOGO_RUNS);
  fmt::print("  bare read + Base64   {:8.2f} ms   peak RSS {:7.1f} MB (+{:.1f} MB)\n", bare.ms,
             bare.peak_kb / 1024.0, (bare.peak_kb - idle.peak_kb) / 1024.0);
  fmt::print("  get_logo_preview     {:8.2f} ms   peak RSS {:7.1f} MB (+{:.1f} MB)\n", preview.ms,
             preview.peak_kb / 1024.0, (preview.peak_kb - idle.peak_kb) / 1024.0);
  // With peaks of 20,000 kB idle, 32,000 bare and 44,000 for the preview, the memory ratio is
  // 24,000 / 12,000 = 2.00. The floor of 1 avoids a division by zero when the bare phase adds
  // nothing.
  fmt::print("  ratio time {:.2f}, ratio added memory {:.2f}\n", preview.ms / bare.ms,
             static_cast<double>(preview.peak_kb - idle.peak_kb) /
                 static_cast<double>(std::max(1L, bare.peak_kb - idle.peak_kb)));

  qv::api::AppApi api(nullptr);
  const qv::services::StorageService& store = api.storage_service();
  json codes = json::array();
  fill_products(store, codes);
  const json change = {{"price_pct", 10}};
  auto start = Clock::now();
  // The preview must come before the apply, since both have to start from the same prices for
  // their rows to match in the check below.
  const json previewed = api.call("bulk_update_products", json::array({codes, change, true}));
  const double preview_ms = ms_since(start);
  start = Clock::now();
  const json applied = api.call("bulk_update_products", json::array({codes, change, false}));
  const double apply_ms = ms_since(start);
  if (previewed["rows"].size() != PRODUCTS || applied["rows"] != previewed["rows"]) return 5;

  // Without this reset the array would hold 10,000 codes and each product would be updated twice.
  // The refill also undoes the applied change, so the bare UPDATEs start from the same prices.
  codes = json::array();
  fill_products(store, codes);
  start = Clock::now();
  store.with_connection([&](qv::utils::sqlite::Connection& conn) {
    conn.begin_immediate();
    for (const json& code : codes) {
      // The factor 1.1 is the same 10 per cent as price_pct, so 10.00 becomes 11.00; the two must
      // be changed together.
      conn.execute(
          "UPDATE products SET price = ROUND(price * 1.1, 2), updated_at = CURRENT_TIMESTAMP "
          "WHERE code = ?",
          {code});
    }
    // The commit falls within the timed part.
    conn.commit();
  });
  const double bare_ms = ms_since(start);
  fmt::print("bulk_update_products over {} codes:\n", PRODUCTS);
  fmt::print("  bare UPDATEs, one transaction {:8.1f} ms\n", bare_ms);
  fmt::print("  preview                       {:8.1f} ms   ratio {:.2f}\n", preview_ms,
             preview_ms / bare_ms);
  fmt::print("  apply                         {:8.1f} ms   ratio {:.2f}\n", apply_ms,
             apply_ms / bare_ms);
  return 0;
}
