// The quarter's report data and the year's register over many invoice lines, beside a bare
// SQL GROUP BY over the same lines (json_each of the stored records). Prints seconds and ratios.
// Usage: bench_report_data_bench [base folder] [invoices] [lines per invoice]
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/reports/reports_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;

// Writes the rows straight through SQL, past the storage service. It creates no table, so the
// store must have been opened on this file first.
void fill(const std::string& db, int invoices, int lines) {
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(db);
  // One transaction around all the inserts; otherwise SQLite would commit to disk once per invoice
  // and filling would take far longer.
  conn.begin();
  for (int i = 0; i < invoices; ++i) {
    json items = json::array();
    for (int l = 0; l < lines; ++l) {
      items.push_back({{"quantity", 1 + l % 3},
                       {"unit_price", 10.25 + (i + l) % 97},
                       {"discount", l % 4 == 0 ? 5 : 0},
                       {"vat_rate", l % 3 == 0   ? 21
                                    : l % 3 == 1 ? 10
                                                 : 4},
                       {"operation_type", "S1"}});
    }
    // Months stay within January to March and days within 1 to 28, so February dates are valid
    // too: invoice 28 falls on 2025-02-01. The date goes both into the JSON and into the column
    // that the bare query filters on.
    const std::string date = fmt::format("2025-{:02d}-{:02d}", 1 + i % 3, 1 + i % 28);
    const json record = {{"issue_date", date},
                         {"irpf_rate", i % 5 == 0 ? 15 : 0},
                         {"recipient", {{"nif", fmt::format("B{:08d}", i % 500)}, {"name", "C"}}},
                         {"items", items}};
    conn.execute(
        "INSERT INTO invoices (issue_date, invoice_type, issuer_nif, invoice_data, hash_value) "
        "VALUES (?, 'F1', 'B12345678', ?, ?)",
        {date, record.dump(), fmt::format("h{}", i)});
  }
  conn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv_report_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  const int invoices = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 10;
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  const std::string db = (folder / "invoices.db").string();
  auto store = std::make_shared<qv::services::StorageService>(db);
  fill(db, invoices, lines);
  qv::services::StoreReportsService reports(store);

  json quarter;
  const double quarter_s = qv::bench::best_of(
      1, [&] { quarter = reports.get_quarterly_report_data(2025, 1, json(), "", ""); });
  // Every invoice is dated in the first quarter, so the year's register covers the same invoices
  // as the quarter's report.
  json year;
  const double register_s =
      qv::bench::best_of(1, [&] { year = reports.get_register_data(2025, json(), ""); });
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(db);
  qv::utils::sqlite::Rows grouped;
  const double sql_s = qv::bench::best_of(1, [&] {
    // json_each turns an invoice's items into one row per line. With the default sizes the 21%
    // group counts 400,000 lines and the other two 300,000 each. The sum leaves out the discount,
    // so it is a measure of work and need not match the subtotal printed below.
    grouped = conn.execute(
        "SELECT json_extract(j.value, '$.vat_rate') AS rate, COUNT(*), SUM("
        "json_extract(j.value, '$.quantity') * json_extract(j.value, '$.unit_price')) FROM "
        "invoices, json_each(invoices.invoice_data, '$.items') AS j WHERE issue_date BETWEEN "
        "'2025-01-01' AND '2025-03-31' GROUP BY rate");
  });
  // Widened before multiplying, so large arguments do not overflow an int.
  fmt::print("lines: {} ({} invoices x {})\n", static_cast<int64_t>(invoices) * lines, invoices,
             lines);
  fmt::print("quarter data: {:.2f} s ({} VAT rows, subtotal {:.2f})\n", quarter_s,
             quarter["vat_breakdown"].size(), quarter["totals"]["subtotal"].get<double>());
  fmt::print("register data: {:.2f} s ({} invoices)\n", register_s,
             year["total_invoices"].get<int64_t>());
  fmt::print("bare GROUP BY over json_each: {:.2f} s ({} groups)\n", sql_s, grouped.rows.size());
  fmt::print("ratio quarter / GROUP BY: {:.1f}\n", quarter_s / sql_s);
  fmt::print("ratio register / GROUP BY: {:.1f}\n", register_s / sql_s);
  return 0;
}
