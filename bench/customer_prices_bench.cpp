// A customer's prices over a catalogue of 50,000 products (a list with a discount and 1,000
// fixed prices), beside a plain SELECT of the same product rows. Prints each time, the best of
// a few runs, and the ratio. Usage: bench_customer_prices_bench [base folder]
#include <fmt/core.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "services/catalogue/price_list_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::json;

constexpr int PRODUCTS = 50'000;
constexpr int FIXED = 1'000;
constexpr int RUNS = 5;

// Keeps the shortest of RUNS runs, which is the one least disturbed by other load on the machine.
// The start value of 1e300 ms is larger than any real run, so the first run replaces it.
double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

// Exit code 2 means the fixed prices were not all accepted, 3 that a timed query returned an
// unusable number of rows. In both cases no figures are printed.
int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv-customer-prices", argc > 1 ? argv[1] : "");
  const fs::path& root = run_folder.path();
  const auto store =
      std::make_shared<qv::services::StorageService>((root / "invoices.db").string());
  qv::services::PriceListService service(store);

  store->with_connection([&](qv::utils::sqlite::Connection& conn) {
    // Takes SQLite's write lock at once and holds all 50,000 inserts in a single transaction.
    conn.begin_immediate();
    for (int i = 0; i < PRODUCTS; ++i) {
      // Codes run from P00000 to P49999 and prices cycle from 10 to 106, since i % 97 is at most
      // 96.
      conn.execute("INSERT INTO products (code, name, price, vat_rate) VALUES (?, ?, ?, 21)",
                   {fmt::format("P{:05}", i), fmt::format("Producto {}", i), 10.0 + i % 97});
    }
    conn.commit();
  });
  const json list = service.save_list({{"name", "Mayorista"}, {"discount_pct", 12.5}});
  json items = json::object();
  // Every seventh product gets a fixed price. The last code is 999 * 7 = 6993, P06993, so each of
  // the 1,000 keys is distinct and names a product inserted above; raising FIXED past 7,143 would
  // break that.
  for (int i = 0; i < FIXED; ++i) items[fmt::format("P{:05}", i * 7)] = 9.99;
  if (service.set_items(list["id"], items)["items"] != FIXED) return 2;
  store->with_connection([&](qv::utils::sqlite::Connection& conn) {
    // Ties the customer to the list just saved; the timed call finds the customer by this same
    // nif.
    conn.execute("INSERT INTO customers (nif, name, price_list_id) VALUES ('B12345678', 'Bar', ?)",
                 {list["id"]});
    conn.commit();
  });

  std::size_t resolved = 0;
  const double prices_ms =
      best_ms([&] { resolved = service.customer_prices("B12345678")["prices"].size(); });
  std::size_t selected = 0;
  const double select_ms = best_ms([&] {
    store->with_connection([&](qv::utils::sqlite::Connection& conn) {
      selected = conn.execute("SELECT * FROM products").rows.size();
    });
  });
  // The SELECT must return the whole catalogue, while the customer's prices need only be
  // non-empty, so their number is printed with the result.
  if (selected != PRODUCTS || resolved == 0) return 3;
  fmt::print("customer_prices over {} products ({} fixed prices, {} prices sent), best of {}:\n",
             PRODUCTS, FIXED, resolved, RUNS);
  fmt::print("  plain SELECT of the products {:8.1f} ms\n", select_ms);
  fmt::print("  customer_prices              {:8.1f} ms   ratio {:.2f}\n", prices_ms,
             prices_ms / select_ms);
  return 0;
}
