// Fills a store with invoices, spendings and payments, then times the payment ledger and the
// open-invoice list beside a bare SQLite read of the same rows with one grouped SUM, and the
// settlement path per second on 1 and 8 threads beside a bare INSERT and COMMIT.
// Usage: bench_payments_bench [invoices] [base folder]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

using qv::bench::best_of;
using qv::bench::Clock;
using qv::bench::seconds_since;
using qv::utils::sqlite::Connection;

// Divides ours by bare, so for the times passed here a ratio above 1 means slower than the bare
// read: 0.6 s against 0.2 s prints 3.00. A bare figure of zero prints 0.00 instead of dividing by
// it.
void print_ratio(const char* label, double ours, double bare, const char* unit) {
  std::printf("%-28s %10.4f %s, bare %10.4f %s, ratio %.2f\n", label, ours, unit, bare, unit,
              bare > 0 ? ours / bare : 0.0);
}

// The invoices, as many spendings, and two payments on a quarter of the documents.
void fill_documents(qv::services::StorageService& store, long rows) {
  qv::bench::fill_invoices(store, {.rows = rows});
  // One connection and one transaction carry both bulk inserts, so the rows share a single commit
  // at the end.
  Connection conn = store.get_connection();
  conn.begin();
  // The recursive query counts i from 1 to rows. Issue dates cycle through 120 days: i = 119 gives
  // 2025-12-29 and i = 120 is back at 2025-09-01.
  conn.execute(
      "INSERT INTO spendings (supplier_nif, supplier_name, invoice_number, issue_date, due_date, "
      "total, status) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT 'B87654321', 'Proveedor', 'P-' || i, date('2025-09-01', '+' || (i % 120) || ' "
      "days'), '', 80.0, 'pending' FROM n",
      {rows});
  // Two payments per document on a quarter of them: 100,000 rows for 50,000 of each.
  conn.execute(
      "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
      "reference) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT CASE WHEN i % 2 = 0 THEN 'invoice' ELSE 'spending' END, 1 + (i / 2) % ?, "
      "CASE WHEN i % 2 = 0 THEN 'in' ELSE 'out' END, 10.0, '2026-01-15', 'transfer', 'R' || i "
      "FROM n",
      {2 * rows - 1, rows});
  conn.commit();
}

// Collections per second: `total` calls spread over `threads`, each on its own invoice.
double collections_per_second(qv::services::CollectionService& service, int threads, long total,
                              long first_id) {
  // Shared by the workers. Each post-increment hands out an index once, so no two threads get the
  // same i, and a thread stops when the index it draws has reached total.
  std::atomic<long> next = 0;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (long i = next++; i < total; i = next++) {
        // The id and the reference both come from the claimed index, so within one run no invoice
        // is collected twice.
        service.apply_collection({.source_type = "invoice",
                                  .source_id = first_id + i,
                                  .amount = 5.0,
                                  .method = "transfer",
                                  .reference = "N43:bench" + std::to_string(i)});
      }
    });
  }
  // The workers hold references to next and to the parameters, so they must end before this
  // function returns. Joining before the clock is read also counts the slowest thread's last call.
  for (std::thread& worker : workers) worker.join();
  return total / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 50000;
  const qv::bench::BenchFolder run_folder("qv_payments_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  // Set before the store and the services are built and before any worker thread starts, as setenv
  // must not run beside threads that read the environment.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  // Both services below share this one store, so collections, ledger and bare statements work on
  // the same database.
  auto store = std::make_shared<qv::services::StorageService>((folder / "invoices.db").string());
  fill_documents(*store, rows);
  auto payments = std::make_shared<qv::services::PaymentService>(store);
  qv::services::CollectionService collections(store, payments);
  // The payments insert counts i from 0 to 2 * rows - 1, hence twice rows. Even i goes to an
  // invoice and odd i to the spending of the same number: i = 6 pays invoice 4 and i = 7 spending
  // 4.
  std::printf("invoices %ld, spendings %ld, payments %ld\n", rows, rows, 2 * rows);

  size_t ledger_rows = 0;
  // The date is fixed so that results do not shift with the day of the run. It lies after the
  // seeded spendings' issue dates and after the seeded payments of 2026-01-15.
  const double ledger_s = best_of(3, [&] {
    ledger_rows = payments->get_ledger({{"today", "2026-03-01"}}).entries.size();
  });
  size_t open_rows = 0;
  const double open_s =
      best_of(3, [&] { open_rows = collections.open_invoices("", "2026-03-01").size(); });
  size_t bare_rows = 0;
  // The count starts again from zero in each repetition, otherwise it would add up over the runs.
  // The connection is also taken inside the timed work.
  const double bare_s = best_of(3, [&] {
    Connection conn = store->get_connection();
    bare_rows = 0;
    // Each invoice's JSON is parsed, not just fetched, so the floor includes decoding the
    // documents. The comparison adds 1 for each one that is not empty.
    for (const auto& row : conn.execute("SELECT id, invoice_data FROM invoices").rows) {
      bare_rows += nlohmann::json::parse(row[1].get<std::string>()).size() > 0;
    }
    bare_rows += conn.execute("SELECT id, total, issue_date FROM spendings").rows.size();
    // Run for its cost alone: the grouped sums are dropped and do not enter bare_rows.
    conn.execute("SELECT source_type, source_id, SUM(amount) FROM payments GROUP BY 1, 2");
  });
  std::printf("ledger rows %zu, open invoices %zu, bare rows %zu\n", ledger_rows, open_rows,
              bare_rows);
  print_ratio("get_ledger", ledger_s, bare_s, "s");
  print_ratio("open_invoices", open_s, bare_s, "s");

  // The ids are laid out from this number. The bare inserts use invoices 1 to 400, the single
  // thread 2 to 401 and the eight threads 402 to 801, so the two collection runs never meet on an
  // invoice. The store needs enough invoices to reach the last id.
  const long calls = 400;
  // Called on the spot, so its connection goes out of scope before the collection runs start.
  const double bare_per_s = [&] {
    Connection conn = store->get_connection();
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      conn.execute(
          "INSERT INTO payments (source_type, source_id, direction, amount, payment_date) "
          "VALUES ('invoice', ?, 'in', 1.0, '2026-01-01')",
          {i + 1});
      // Committing inside the loop makes every row pay for its own commit. One commit after the
      // loop would measure a bulk insert instead.
      conn.commit();
    }
    return calls / seconds_since(start);
  }();
  const double one = collections_per_second(collections, 1, calls, 2);
  const double eight = collections_per_second(collections, 8, calls, 2 + calls);
  // These are rates, not times, so the ratio reads the other way from print_ratio: below 1 means
  // slower than the bare insert.
  std::printf("apply_collection 1 thread   %10.1f /s, bare INSERT+COMMIT %10.1f /s, ratio %.2f\n",
              one, bare_per_s, one / bare_per_s);
  // The bare rate is still the one measured on a single thread, so this ratio also contains
  // whatever the extra threads gain or lose.
  std::printf("apply_collection 8 threads  %10.1f /s, bare INSERT+COMMIT %10.1f /s, ratio %.2f\n",
              eight, bare_per_s, eight / bare_per_s);
  return 0;
}
