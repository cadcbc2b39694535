// The stock overview over 50,000 stock-controlled products beside a plain SELECT of the same
// rows, and the posting of a 1,000-line supplier delivery note beside the same UPDATE and INSERT
// rows in one bare transaction. Prints each figure and the ratios.
// Usage: bench_stock_bench [base folder]
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "services/catalogue/purchases_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::json;
using qv::utils::sqlite::Connection;

// Must stay at twice NOTE_LINES or more: main posts one note on the first 1,000 products and
// writes the bare rows on the next 1,000.
constexpr int PRODUCTS = 50000;
constexpr int NOTE_LINES = 1000;
constexpr int OVERVIEW_RUNS = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Zero-padded to five digits, so 42 becomes P00042 and the last product is P49999. fill_products
// and note_lines both build their codes here, which is what makes the note lines match stored
// products.
std::string code_of(int i) { return fmt::format("P{:05}", i); }

void fill_products(const qv::services::StorageService& store) {
  store.with_connection([&](Connection& conn) {
    // One transaction holds all the inserts; a commit per product would make the filling far
    // slower.
    conn.begin_immediate();
    for (int i = 0; i < PRODUCTS; ++i) {
      // The remainders spread the data in a repeatable way: stock runs from -5 to 34 and the
      // threshold from 0 to 6. Product 44 gets price 54.0, stock 44 % 40 - 5 = -1, threshold 2
      // and, as a multiple of 11, a null cost. Both branches of the cost are wrapped in json
      // because the conditional needs one common type.
      conn.execute(
          "INSERT INTO products (code, name, price, stock_enabled, stock_quantity, "
          "low_stock_threshold, cost_price) VALUES (?, ?, ?, 1, ?, ?, ?)",
          {code_of(i), "Producto " + std::to_string(i), 10.0 + i % 97, i % 40 - 5, i % 7,
           i % 11 == 0 ? json(nullptr) : json(0.5 + i % 13)});
    }
    conn.commit();
  });
}

// Builds lines for NOTE_LINES consecutive products starting at `first`, with quantities cycling
// from 1 to 5. Two calls whose `first` differ by NOTE_LINES share no product but carry the same
// quantities, so the two posting times compare equal work.
json note_lines(int first) {
  json lines = json::array();
  for (int i = 0; i < NOTE_LINES; ++i) {
    lines.push_back({{"product_code", code_of(first + i)},
                     {"description", "Línea"},
                     {"quantity", 1 + i % 5},
                     {"unit_cost", 1.25},
                     {"lot", "L1"},
                     {"expiry", "2027-01-01"}});
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv-stock", argc > 1 ? argv[1] : "");
  const fs::path& root = run_folder.path();
  // Set before the store and the service are built, so that whatever reads these variables from
  // then on finds paths under the run's folder. The final 1 replaces values already in the
  // environment.
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }
  auto store = std::make_shared<qv::services::StorageService>((root / "invoices.db").string());
  qv::services::PurchasesService service(store);
  fill_products(*store);

  auto start = Clock::now();
  for (int run = 0; run < OVERVIEW_RUNS; ++run) {
    store->with_connection([&](Connection& conn) {
      size_t count = 0;
      // The callback counts the row and returns true, since the count is at least 1 by then.
      // Nothing is kept of the row, which leaves the floor with the reading alone.
      conn.for_each_row(
          "SELECT code, name, stock_quantity, low_stock_threshold, cost_price, price, vat_rate "
          "FROM products WHERE stock_enabled = 1 ORDER BY name COLLATE NOCASE",
          {}, [&](const qv::utils::sqlite::RowView&) { return ++count > 0; });
      // A return here would only leave the lambda, so a wrong count ends the program directly with
      // its own exit code.
      if (count != PRODUCTS) std::exit(2);
    });
  }
  const double select_ms = ms_since(start) / OVERVIEW_RUNS;
  start = Clock::now();
  for (int run = 0; run < OVERVIEW_RUNS; ++run) {
    if (service.stock_overview()["rows"].size() != PRODUCTS) return 3;
  }
  const double overview_ms = ms_since(start) / OVERVIEW_RUNS;
  start = Clock::now();
  for (int run = 0; run < OVERVIEW_RUNS; ++run) {
    // The totals are expected to cover all the products even though the search and the state
    // narrow the rows, so the count is compared with PRODUCTS here too.
    if (service.stock_overview("producto 4", "low")["totals"]["products"] != PRODUCTS) return 4;
  }
  const double searched_ms = ms_since(start) / OVERVIEW_RUNS;
  fmt::print("stock overview over {} products, mean of {} runs:\n", PRODUCTS, OVERVIEW_RUNS);
  fmt::print("  plain SELECT            {:8.1f} ms\n", select_ms);
  fmt::print("  stock_overview          {:8.1f} ms   ratio {:.2f}\n", overview_ms,
             overview_ms / select_ms);
  fmt::print("  with search and state   {:8.1f} ms   ratio {:.2f}\n", searched_ms,
             searched_ms / select_ms);

  const int64_t supplier = *service.db().save_supplier({{"name", "Proveedor"}});
  // Saving the note stays outside the timing; only its posting is measured. The supplier is saved
  // first because the note refers to its id.
  const json saved = service.save_delivery_note(
      {{"supplier_id", supplier}, {"date", "2026-03-01"}, {"lines", note_lines(0)}});
  if (saved["ok"] != true) return 5;
  start = Clock::now();
  // Each of the note's lines must have moved stock, otherwise the time would stand for less work
  // than the bare rows below.
  if (service.post_delivery_note(saved["id"])["moved"] != NOTE_LINES) return 6;
  const double post_ms = ms_since(start);

  // The same rows by hand: per line the cost, the read of the quantity, its update and the
  // movement row, then the note's status; one transaction.
  const json lines = note_lines(NOTE_LINES);
  // The clock starts after the lines are built, and they name products 1000 to 1999, which the
  // posted note did not touch.
  start = Clock::now();
  store->with_connection([&](Connection& conn) {
    conn.begin_immediate();
    for (const json& line : lines) {
      const std::string code = line["product_code"];
      conn.execute("UPDATE products SET cost_price = ? WHERE code = ?", {1.25, code});
      const json on_hand =
          conn.query_value("SELECT stock_quantity FROM products WHERE code = ?", {code});
      // The first line is product 1000, with stock 1000 % 40 - 5 = -5 and quantity 1, so its
      // balance is -4. The same value goes to the product and to its movement row, which keeps the
      // two in agreement.
      const int64_t balance = on_hand.get<int64_t>() + line["quantity"].get<int64_t>();
      conn.execute(
          "UPDATE products SET stock_quantity = ?, updated_at = CURRENT_TIMESTAMP WHERE code = ?",
          {balance, code});
      conn.execute(
          "INSERT INTO stock_movements (product_code, quantity_change, reason, source_type, "
          "source_id, balance_after) VALUES (?, ?, 'albaran:1', 'delivery_note', '1', ?)",
          {code, line["quantity"], balance});
    }
    conn.execute("UPDATE delivery_notes SET status = 'posted' WHERE id = 0");
    conn.commit();
  });
  const double bare_ms = ms_since(start);
  fmt::print("posting a note of {} lines:\n", NOTE_LINES);
  fmt::print("  bare UPDATE/INSERT rows, one transaction {:8.1f} ms\n", bare_ms);
  fmt::print("  post_delivery_note                       {:8.1f} ms   ratio {:.2f}\n", post_ms,
             post_ms / bare_ms);
  return 0;
}
