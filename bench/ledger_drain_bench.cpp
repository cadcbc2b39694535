// Drains queued sources through a two-line poster and prints the entries per second beside the
// bare INSERT + COMMIT of one entry and two lines per transaction and beside the same rows
// inserted in one transaction, with both ratios, for each number of sources asked.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/ledger/ledger_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"

namespace {

using qv::json;
using qv::bench::Clock;
using qv::bench::seconds_since;
using qv::utils::sqlite::Connection;

// Upper limit on the rows committed one by one; a run with fewer sources uses its own number.
constexpr long PER_ROW_SAMPLE = 2000;

// Writes one balanced entry: i = 7 gives a debit of 7 on 430 and a credit of 7 on 700. It neither
// begins nor commits, so the caller's transaction decides what a commit costs per entry.
void insert_entry(Connection& conn, long i) {
  conn.execute(
      "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id, kind, "
      "created_at) VALUES ('B1', '2024-02-01', 'bench', ?, 'post', '2024-02-01T00:00:00')",
      {static_cast<int64_t>(i)});
  // Read before the lines go in, because their inserts would change the last rowid.
  const int64_t id = conn.last_insert_rowid();
  for (int line = 1; line <= 2; ++line) {
    conn.execute(
        "INSERT INTO ledger_lines (entry_id, line_no, account_code, debit_cents, credit_cents) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, line, line == 1 ? "430" : "700", line == 1 ? i : 0, line == 1 ? 0 : i});
  }
}

// Entries per second, each entry with its two lines, so the three rates can be divided by one
// another.
struct Figures {
  double drain_rate;
  double per_row_rate;
  double bulk_rate;
};

Figures run(long sources, const std::filesystem::path& folder) {
  // Deletes whatever the folder holds, so it must be one that belongs to this run alone.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  qv::services::StorageService storage((folder / "invoices.db").string());
  qv::services::LedgerService ledger(storage);
  ledger.activate("B12345678", "2024-01-01", "pgc_pymes");
  // The source id doubles as the amount on both sides, so each posting balances. Its date falls
  // after the activation date given above.
  ledger.register_source("bench", [](qv::services::LedgerService&, Connection&, int64_t id) {
    qv::services::Posting posting{"B12345678", "2024-02-01", "Bench"};
    posting.lines =
        json::array({{{"account", "430"}, {"debit", id}}, {{"account", "700"}, {"credit", id}}});
    return std::optional<qv::services::Posting>(posting);
  });
  {
    Connection conn = storage.get_connection();
    conn.begin_immediate();
    // Ids start at 1 because the poster uses them as amounts; 0 would give lines without a value.
    // All are queued in one transaction, before the clock starts.
    for (long i = 1; i <= sources; ++i) ledger.store().enqueue(conn, "bench", i);
    conn.commit();
  }

  Clock::time_point start = Clock::now();
  const json counts = ledger.drain();
  const double drain_seconds = seconds_since(start);

  // A commit per row waits for the disk each time, as the drain of one commit per source did:
  // timed on a sample, as a rate.
  const long sample = std::min(sources, PER_ROW_SAMPLE);
  Connection bare = Connection::open((folder / "bare.db").string());
  qv::services::create_ledger_tables(bare);
  double bare_seconds = 0;
  {
    // Lives for this block only, around the row-by-row commits; the bulk insert below goes to
    // another database without it.
    const qv::utils::sqlite::DurableCommits durable(bare);
    start = Clock::now();
    for (long i = 1; i <= sample; ++i) {
      bare.begin_immediate();
      insert_entry(bare, i);
      bare.commit();
    }
    bare_seconds = seconds_since(start);
  }

  Connection bulk = Connection::open((folder / "bulk.db").string());
  qv::services::create_ledger_tables(bulk);
  // The clock starts after the tables exist and stops after the commit, so the bulk figure
  // includes writing the transaction out.
  start = Clock::now();
  bulk.begin_immediate();
  for (long i = 1; i <= sources; ++i) insert_entry(bulk, i);
  bulk.commit();
  const double bulk_seconds = seconds_since(start);

  // The middle rate divides by the sample and not by the sources: with 10,000 sources, 2,000
  // commits in 4 s make 500 rows/s.
  const Figures figures{sources / drain_seconds, sample / bare_seconds, sources / bulk_seconds};
  std::printf("sources: %ld, drained: %s\n", sources, counts.dump().c_str());
  std::printf("  drain: %.0f postings/s (%.2f s)\n", figures.drain_rate, drain_seconds);
  std::printf("  bare insert + commit per row: %.0f rows/s (%ld rows sampled)\n",
              figures.per_row_rate, sample);
  std::printf("  bare insert in one transaction: %.0f rows/s (%.2f s)\n", figures.bulk_rate,
              bulk_seconds);
  // A drain of 20,000 postings/s against 500 rows/s prints 40.0x. The next ratio is turned round,
  // with the drain as divisor, so there a smaller number is better.
  std::printf("  drain / one commit per row: %.1fx (goal >= 20x)\n",
              figures.drain_rate / figures.per_row_rate);
  std::printf("  one transaction / drain: %.1fx slower (goal <= 20x)\n",
              figures.bulk_rate / figures.drain_rate);
  // The databases are still open here; POSIX lets open files be unlinked and frees their space at
  // the last close.
  std::filesystem::remove_all(folder);
  return figures;
}

}  // namespace

// Usage: bench_ledger_drain_bench [sources...] (default 10000 100000)
int main(int argc, char** argv) {
  const qv::bench::BenchFolder folder("qv_ledger_drain_bench");
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  // Each size gets a subfolder of its own, because run deletes the folder it is given.
  for (const long sources : sizes) run(sources, folder.path() / std::to_string(sources));
  return 0;
}
