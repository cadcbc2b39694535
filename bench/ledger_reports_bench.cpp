// Times the trial balance by account and by level 2 and the account ledger of 43 with its
// subaccounts over a book of one issuer among three, beside the bare grouped SUM of the same
// issuer's lines, and prints the ratios. Usage: bench_ledger_reports_bench [lines] [folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

using qv::json;
using qv::bench::best_of;
using qv::utils::sqlite::Connection;

// The first issuer is the one measured; the other two add rows that the issuer filter has to leave
// out.
constexpr const char* ISSUERS[] = {"B12345678", "B22222222", "B33333333"};

// Two-line entries of `lines` / 2 for the issuer: sales to 200 customer subaccounts, their
// collections, and purchases from 50 suppliers, spread over three years.
void fill(Connection& conn, const std::string& issuer, long lines) {
  conn.begin_immediate();
  // Two lines make an entry, so an odd number of lines is rounded down.
  for (long i = 0; i < lines / 2; ++i) {
    // The same remainder picks the year here and the kind of entry below: sales fall in 2024,
    // collections in 2025 and purchases in 2026.
    const int year = 2024 + static_cast<int>(i % 3);
    char date[11];
    // i = 100 gives 2025-10-03. Days stop at 28, so the date exists in each month, and ten
    // characters plus the terminator fill the buffer exactly.
    std::snprintf(date, sizeof date, "%04d-%02ld-%02ld", year, 1 + (i / 3) % 12, 1 + (i / 36) % 28);
    conn.execute(
        "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id, kind, "
        "created_at) VALUES (?, ?, 'bench', ?, 'post', '2024-01-01T00:00:00')",
        {issuer, std::string(date), static_cast<int64_t>(i + 1)});
    const int64_t id = conn.last_insert_rowid();
    std::string debit;
    std::string credit;
    switch (i % 3) {
      case 0:
        // Adding 10000 keeps the suffix at five digits, so the codes have equal length: i = 3
        // gives 4300010003. Collections credit the same 200 codes, and a full book ends up with
        // 253 accounts: 200 customers, 50 suppliers, 700, 572 and 629.
        debit = "43000" + std::to_string(10000 + i % 200);
        credit = "700";
        break;
      case 1:
        debit = "572";
        credit = "43000" + std::to_string(10000 + i % 200);
        break;
      default:
        debit = "629";
        credit = "40000" + std::to_string(10000 + i % 50);
    }
    // Amounts run from 100 to 100,099 cents and are never zero; i = 5 gives 285.
    const int64_t cents = 100 + (i * 37) % 100000;
    // Both lines go in with one statement and share the amount, so each entry balances.
    conn.execute(
        "INSERT INTO ledger_lines (entry_id, line_no, account_code, debit_cents, credit_cents) "
        "VALUES (?, 0, ?, ?, 0), (?, 1, ?, 0, ?)",
        {id, debit, cents, id, credit, cents});
  }
  conn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const qv::bench::BenchFolder run_folder("qv_ledger_reports_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  qv::services::StorageService storage((folder / "invoices.db").string());
  qv::services::LedgerService ledger(storage);
  // Activation starts on 2024-01-01, which is also the earliest date fill writes.
  for (const char* issuer : ISSUERS) ledger.activate(issuer, "2024-01-01", "pgc_pymes");
  {
    Connection conn = storage.get_connection();
    fill(conn, ISSUERS[0], lines);
    fill(conn, ISSUERS[1], lines / 4);
    fill(conn, ISSUERS[2], lines / 4);
    // Runs after the fill, so the query planner's statistics describe the full tables and not
    // empty ones.
    conn.execute("ANALYZE");
  }
  qv::services::LedgerReportService reports(ledger);
  const std::string issuer = ISSUERS[0];

  // Opened once, outside the timed lambda, so the baseline is the query alone.
  Connection bare = storage.get_connection();
  long groups = 0;
  // The join is needed because the issuer is stored on the entry and not on its lines.
  const double bare_s = best_of(3, [&] {
    groups = static_cast<long>(
        bare.execute("SELECT l.account_code, SUM(l.debit_cents), SUM(l.credit_cents) FROM "
                     "ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id WHERE "
                     "e.issuer_nif = ? GROUP BY l.account_code",
                     {issuer})
            .rows.size());
  });
  json tb;
  // The result is kept outside the lambda so its row count and balance can be printed after the
  // timing.
  const double by_account_s = best_of(3, [&] { tb = reports.trial_balance(issuer); });
  json l2;
  const double level2_s = best_of(3, [&] { l2 = reports.trial_balance(issuer, "", "", 2); });
  json led;
  const double ledger_s = best_of(3, [&] { led = reports.account_ledger(issuer, "43"); });

  // The other two issuers get a quarter each, so 1,000,000 lines make 1,500,000 in the database.
  std::printf("lines of the issuer: %ld (of %ld in the book's database)\n", lines,
              lines + lines / 2);
  std::printf("bare grouped SUM: %.3f s (%ld accounts)\n", bare_s, groups);
  std::printf("trial balance by account: %.3f s (%zu rows, balanced %s) ratio %.2f\n", by_account_s,
              tb["rows"].size(), tb["balanced"].dump().c_str(), by_account_s / bare_s);
  std::printf("trial balance level 2: %.3f s (%zu rows) ratio %.2f\n", level2_s, l2["rows"].size(),
              level2_s / bare_s);
  std::printf("account ledger of 43 with children: %.3f s (%zu movements) ratio %.2f\n", ledger_s,
              led["movements"].size(), ledger_s / bare_s);
  return 0;
}
