// Fills a store with invoices and as many spendings, then times the bridge's payment ledger and
// spendings list through its dispatcher beside the service call alone and a bare SQLite SELECT
// of the same rows, and prints the ratios.
// Usage: bench_finance_bridge_bench [rows] [base folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "services/collections/payment_service.h"
#include "services/received/spending_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

using qv::json;
using qv::bench::best_of;
using qv::utils::sqlite::Connection;

// The recursive query counts from 1 up to the bound number inside SQLite, so one statement writes
// every row: a bound of 3 yields 1, 2 and 3. Issue dates cycle through 120 days, from 2025-09-01
// to 2025-12-29, and 66.12 plus 21 % rounds to the total of 80.0.
void fill_spendings(const qv::services::StorageService& store, long rows) {
  Connection conn = store.get_connection();
  conn.begin();
  conn.execute(
      "INSERT INTO spendings (supplier_nif, supplier_name, invoice_number, issue_date, due_date, "
      "base, vat_rate, total, status) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < ?) SELECT 'B87654321', 'Proveedor', 'P-' || i, date('2025-09-01', '+' || "
      "(i % 120) || ' days'), '', 66.12, 21.0, 80.0, 'pending' FROM n",
      {rows});
  conn.commit();
}

// A ratio above 1 means the bridge took longer than what it is compared with. A zero time prints
// 0.00 in place of a division by zero.
void print_figures(const char* label, double bridge, double service, double bare) {
  std::printf(
      "%-20s bridge %8.4f s, service %8.4f s, bare %8.4f s, bridge/service %.2f, "
      "bridge/bare %.2f\n",
      label, bridge, service, bare, service > 0 ? bridge / service : 0.0,
      bare > 0 ? bridge / bare : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 50000;
  const qv::bench::BenchFolder run_folder("qv_finance_bridge_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  {
    // The store is filled through its own service, in its own scope, before the bridge is
    // constructed, so AppApi starts on a database that already holds the rows. The environment has
    // to be set by then, as this service is given no path.
    const qv::services::StorageService filler;
    qv::bench::fill_invoices(filler, {.rows = rows});
    fill_spendings(filler, rows);
  }
  qv::api::AppApi api(nullptr);
  auto store = std::make_shared<qv::services::StorageService>();
  const qv::services::PaymentService payments(store);
  qv::services::SpendingService spendings(store);
  std::printf("invoices %ld, spendings %ld\n", rows, rows);

  // A fixed day, handed alike to the bridge and the service, keeps the run independent of the
  // calendar. It falls after the last spending date, 2025-12-29.
  const json ledger_filters = {{"today", "2026-03-01"}};
  // Twice the number of stored spendings, so the limit cannot cut the list: 50000 rows give a
  // limit of 100000.
  const json spending_filters = {{"limit", 2 * rows}};
  std::size_t bridge_rows = 0;
  const double ledger_bridge = best_of(3, [&] {
    // The dispatcher takes its arguments as a JSON array, here with the filter object as the only
    // element.
    bridge_rows = api.call("get_payment_ledger", json::array({ledger_filters}))["rows"].size();
  });
  std::size_t service_rows = 0;
  const double ledger_service =
      best_of(3, [&] { service_rows = payments.get_ledger(ledger_filters).entries.size(); });
  std::size_t bare_rows = 0;
  const double ledger_bare = best_of(3, [&] {
    Connection conn = store->get_connection();
    // The count is built up by additions below, so it restarts in every run. Without this, three
    // runs over 50000 invoices and 50000 spendings would report 300000 and not 100000.
    bare_rows = 0;
    for (const auto& row : conn.execute("SELECT id, invoice_data FROM invoices").rows) {
      // Parsing the stored JSON is part of the floor being measured. The comparison adds 1 for
      // each invoice whose document is not empty.
      bare_rows += json::parse(row[1].get<std::string>()).size() > 0;
    }
    bare_rows += conn.execute("SELECT * FROM spendings").rows.size();
    // The sums are discarded; the query is here for its cost.
    conn.execute("SELECT source_type, source_id, SUM(amount) FROM payments GROUP BY 1, 2");
  });
  // Printed side by side so that a reader can see whether the three timings cover the same number
  // of rows.
  std::printf("ledger rows: bridge %zu, service %zu, bare %zu\n", bridge_rows, service_rows,
              bare_rows);
  print_figures("get_payment_ledger", ledger_bridge, ledger_service, ledger_bare);

  const double list_bridge = best_of(3, [&] {
    bridge_rows = api.call("get_spendings", json::array({spending_filters}))["rows"].size();
  });
  const double list_service =
      best_of(3, [&] { service_rows = spendings.list_spendings(spending_filters).size(); });
  const double list_bare = best_of(3, [&] {
    Connection conn = store->get_connection();
    // Many spendings share one of the 120 dates, so the id settles their order and the sort has a
    // definite result.
    bare_rows =
        conn.execute("SELECT * FROM spendings ORDER BY issue_date DESC, id DESC").rows.size();
  });
  std::printf("spending rows: bridge %zu, service %zu, bare %zu\n", bridge_rows, service_rows,
              bare_rows);
  print_figures("get_spendings", list_bridge, list_service, list_bare);
  return 0;
}
