// Two bridge members against the service call beneath them: list_stock_rows over 50,000
// stock-controlled products and get_ledger_journal (limit 50, from the first entry and from the
// 50,001st) over a book of 100,000 entries, each through AppApi::call beside the service call
// on the same store and a bare SELECT of the same rows written as JSON text. Prints the times
// and the ratios. Usage: bench_purchases_ledger_bridge_bench [base folder]
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_rows_floor.h"
#include "bench_timing.h"
#include "services/catalogue/purchases_service.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;
using qv::bench::best_of;
using qv::utils::sqlite::Connection;

constexpr int PRODUCTS = 50000;
constexpr int ENTRIES = 100000;
constexpr int RUNS = 5;
// The saved issuer, the seeded entries and both journal queries must use this same NIF, as the
// bare query filters on it.
constexpr const char* ISSUER = "B12345678";

// A single transaction around all the inserts avoids 50,000 separate commits. Each product has
// stock_enabled set to 1, which is why the check in main can expect exactly PRODUCTS rows.
void fill_products(Connection& conn) {
  conn.begin_immediate();
  for (int i = 0; i < PRODUCTS; ++i) {
    // The values repeat in cycles of different length. For i = 45 the row is P000045 with price
    // 55.0, quantity 5 and cost 7.25, which puts its quantity right at the threshold of 5.
    conn.execute(
        "INSERT INTO products (code, name, price, vat_rate, stock_enabled, stock_quantity, "
        "low_stock_threshold, cost_price) VALUES (?, ?, ?, 21, 1, ?, 5, ?)",
        {fmt::format("P{:06}", i), "Producto " + std::to_string(i), 10.0 + i % 97,
         static_cast<int64_t>(i % 40), 1.25 + i % 13});
  }
  conn.commit();
}

void fill_entries(Connection& conn) {
  conn.begin_immediate();
  for (int i = 0; i < ENTRIES; ++i) {
    // Days stop at 28, so every month, February included, gets valid dates. i = 0 gives
    // 2024-01-01, the ledger's start date, and i = 13 gives 2025-02-14. Dates do not follow
    // insertion order, so ordering by date differs from ordering by id.
    const std::string date = fmt::format("{:04}-{:02}-{:02}", 2024 + i % 2, 1 + i % 12, 1 + i % 28);
    conn.execute(
        "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id, kind, "
        "created_at) VALUES (?, ?, 'bench', ?, 'post', '2024-01-01T00:00:00')",
        {std::string(ISSUER), date, static_cast<int64_t>(i + 1)});
    // Must be read before the lines are inserted, because that insert changes the last row id.
    const int64_t id = conn.last_insert_rowid();
    // Amounts run from 100 to 100,099 cents: i = 0 gives 100, and i = 2703 gives 100,011 % 100,000
    // + 100 = 111.
    const int64_t cents = 100 + (i * 37) % 100000;
    // Two lines per entry, the same cents once as debit and once as credit, so each entry
    // balances.
    conn.execute(
        "INSERT INTO ledger_lines (entry_id, line_no, account_code, debit_cents, credit_cents) "
        "VALUES (?, 0, '430', ?, 0), (?, 1, '700', 0, ?)",
        {id, cents, id, cents});
  }
  conn.commit();
}

// Stops the program with status 2 when a call does not give the expected result. It is used
// outside the timed lambdas, so the checks add nothing to the figures.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(2);
  }
}

// Takes seconds and prints milliseconds. A ratio to service of 1.000 would mean that the bridge
// costs nothing on top of the service call.
void report(const char* name, double bridge, double service, double bare) {
  std::printf(
      "%-20s bridge %9.3f ms  service %9.3f ms  bare %9.3f ms  ratio to service %.3f, to bare "
      "%.3f\n",
      name, bridge * 1000.0, service * 1000.0, bare * 1000.0, bridge / service, bridge / bare);
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv-purchases-ledger", argc > 1 ? argv[1] : "");
  const fs::path& root = run_folder.path();
  // Each variable gets a folder of its own name under the run folder, set before AppApi is built.
  // setenv copies the value, so the temporary path may end with the statement.
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }
  {
    qv::api::AppApi api(nullptr);
    qv::services::StorageService& store = api.storage_service();
    store.save_issuer({.nif = ISSUER, .name = "Bench SL", .address = "Calle 1"});
    must(api.call("activate_ledger", json::array({{{"start_date", "2024-01-01"}}}))["ok"] == true,
         "activate_ledger");
    {
      // The connection lives only in this inner block, so it is gone before anything is timed.
      Connection conn = store.get_connection();
      fill_products(conn);
      fill_entries(conn);
      // Run after the fill, so that SQLite's planner has statistics for the full tables rather
      // than for empty ones.
      conn.execute("ANALYZE");
    }
    // The api owns the store, so the shared pointer gets a deleter that does nothing; a normal one
    // would free the store a second time. It does not keep the store alive either: purchases must
    // not outlive api, which the declaration order ensures.
    qv::services::PurchasesService purchases(
        std::shared_ptr<qv::services::StorageService>(&store, [](auto*) {}));
    qv::services::LedgerService ledger(store);
    qv::services::LedgerReportService reports(ledger);

    const json stock_args = json::array({"", ""});
    // Verifies the row count once, and also serves as an untimed first call before the
    // measurements.
    must(api.call("list_stock_rows", stock_args)["rows"].size() == PRODUCTS, "list_stock_rows");
    const double stock_bridge =
        best_of(RUNS, [&] { (void)api.call("list_stock_rows", stock_args); });
    const double stock_service = best_of(RUNS, [&] { (void)purchases.stock_overview("", ""); });
    std::string text;
    // Reads through the path of the same database file and selects the same stock-enabled
    // products, ordered by name.
    const double stock_bare = best_of(RUNS, [&] {
      (void)qv::bench::bare_rows_as_json(
          store.db_path(),
          "SELECT id, code, name, price, vat_rate, stock_quantity, low_stock_threshold, "
          "cost_price FROM products WHERE stock_enabled = 1 ORDER BY name",
          text);
    });
    report("list_stock_rows", stock_bridge, stock_service, stock_bare);

    // SQLite steps over the skipped rows of an OFFSET, so the second pass shows what a page deep
    // in the book costs compared with the first page.
    for (const int64_t offset : {int64_t{0}, int64_t{50000}}) {
      const json journal_args = json::array({{{"limit", 50}, {"offset", offset}}});
      must(api.call("get_ledger_journal", journal_args)["entries"].size() == 50,
           "get_ledger_journal");
      const double journal_bridge =
          best_of(RUNS, [&] { (void)api.call("get_ledger_journal", journal_args); });
      const double journal_service =
          best_of(RUNS, [&] { (void)reports.journal(ISSUER, "", "", false, 50, offset); });
      // The limit applies to entries inside the subquery, before the join. With two lines per
      // entry that gives 50 entries and 100 rows; a limit after the join would cover only 25
      // entries.
      const double journal_bare = best_of(RUNS, [&] {
        (void)qv::bench::bare_rows_as_json(
            store.db_path(),
            "SELECT e.id, e.entry_date, e.source_type, e.source_id, e.kind, l.line_no, "
            "l.account_code, l.debit_cents, l.credit_cents FROM (SELECT * FROM ledger_entries "
            "WHERE issuer_nif = '" +
                std::string(ISSUER) + "' ORDER BY entry_date, id LIMIT 50 OFFSET " +
                std::to_string(offset) +
                ") AS e JOIN ledger_lines l ON l.entry_id = e.id ORDER BY e.entry_date, e.id, "
                "l.line_no",
            text);
      });
      report(offset == 0 ? "get_ledger_journal" : "  offset 50,000", journal_bridge,
             journal_service, journal_bare);
    }
    // Called while the store and the services built on it still exist. The block then destroys
    // them in reverse order, all before the run folder declared outside it.
    api.shutdown();
  }
  return 0;
}
