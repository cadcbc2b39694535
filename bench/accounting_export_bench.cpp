// The accounting export of a year of invoices: `load` beside a bare SELECT of the same rows with
// their records parsed, and each format's writer beside a bare loop formatting the same cells
// and writing them at once (bare libxlsxwriter for the workbooks). Prints seconds, ratios and
// the AEAT workbook's size.
// Usage: bench_accounting_export_bench [base folder] [invoices]
#include <fmt/core.h>
#include <xlsxwriter.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/accounting/a3_suenlace_writer.h"
#include "services/accounting/accounting_export_service.h"
#include "services/catalogue/purchases_storage.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
namespace acc = qv::services::accounting;
using qv::json;

// Fills a throwaway database with generated 2025 invoices, loads them once through the export
// service, then times pairs of writers on that one loaded period. Each pair puts a service writer,
// which starts from the records, against a bare writer. The workbook and CSV floors get cells
// already converted to plain values, while the fixed-width floor reads the records itself. The
// store has to exist before the fill, and the load has to finish before any writer runs. Each
// writer leaves its file in the run folder, where its size is read afterwards.
constexpr const char* ISSUER = "B12345678";

// Only inserts, so the invoices table must already exist; `main` builds the store first. The
// values depend on `i` alone, so two runs with the same count hold the same rows.
void fill(const std::string& db, int invoices) {
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(db);
  // One transaction around the whole loop. Without it SQLite would commit after each INSERT, and
  // filling 100,000 rows would take far longer.
  conn.begin();
  for (int i = 0; i < invoices; ++i) {
    json items = json::array();
    double subtotal = 0, vat = 0;
    for (int l = 0; l < 3; ++l) {
      // Invoice 0 gets 1 x 10.25, 2 x 11.25 and 3 x 12.25, a subtotal of 69.50. The prices repeat
      // after 97 invoices.
      const double qty = 1 + l, price = 10.25 + (i + l) % 97;
      const double rate = l == 0 ? 21 : l == 1 ? 10 : 4;
      items.push_back({{"quantity", qty},
                       {"unit_price", price},
                       {"vat_rate", rate},
                       {"operation_type", "S1"},
                       {"description", "Line"}});
      subtotal += qty * price;
      // Quantity times price times a percentage is already in cents, so rounding here rounds each
      // line to the cent. For invoice 0 the lines give 215.25, 225 and 147, hence 2.15 + 2.25 +
      // 1.47 = 5.87.
      vat += std::round(qty * price * rate) / 100;
    }
    // The day stops at 28, so the date is valid in every month. Invoice 30 falls on 2025-07-03.
    // The pairs repeat after 84 invoices, so many rows share a date and need the id to order them.
    const std::string date = fmt::format("2025-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28);
    // Every fifth invoice carries a withholding rate and every seventh another payment type, so
    // the writers meet both cases.
    const json record = {{"items", items},
                         {"irpf_rate", i % 5 == 0 ? 15 : 0},
                         {"recipient", {{"country_code", "ESP"}}},
                         {"payment_type", i % 7 == 0 ? "02" : "04"}};
    conn.execute(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data, hash_value) VALUES (?, ?, 'A', ?, ?, 'F1', ?, 'Cliente "
        "S.L.', ?, ?, ?, ?, ?)",
        {ISSUER, fmt::format("A-{}", i), std::to_string(i), date, fmt::format("B{:08d}", i % 500),
         subtotal, vat, subtotal + vat, record.dump(), fmt::format("h{}", i)});
  }
  conn.commit();
}

using Cell = std::variant<std::string, double>;

// Turns each decimal into a double and copies each text. It runs before the timings, so the bare
// writers pay nothing for the conversion. A cell that held neither type would make `std::get`
// throw.
std::vector<std::vector<Cell>> plain_cells(const std::vector<acc::CellRow>& rows) {
  std::vector<std::vector<Cell>> out;
  out.reserve(rows.size());
  for (const acc::CellRow& row : rows) {
    std::vector<Cell>& cells = out.emplace_back();
    for (const acc::CellValue& v : row) {
      if (const auto* d = std::get_if<qv::utils::Decimal>(&v)) {
        cells.emplace_back(d->to_double());
      } else {
        cells.emplace_back(std::get<std::string>(v));
      }
    }
  }
  return out;
}

// The same cells joined by ";" with two-decimal numbers, then one write.
void bare_csv(const fs::path& path, const std::vector<std::vector<Cell>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  // Room for a sign, 60 integer digits, the point and two decimals.
  char buffer[64];
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) out += ';';
      if (const auto* d = std::get_if<double>(&row[c])) {
        // `to_chars` ignores the locale and writes no terminator, so the returned pointer is what
        // marks the end: 69.5 becomes the five characters 69.50.
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::fixed, 2).ptr;
        out.append(buffer, end);
      } else {
        out += std::get<std::string>(row[c]);
      }
    }
    out += "\r\n";
  }
  // The stream is a temporary, flushed and closed when this statement ends, so the caller can read
  // the file's size at once.
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

// The least work libxlsxwriter needs for the same cells: one sheet, one number format, and no
// styling for text.
void bare_xlsx(const fs::path& path, const std::vector<std::vector<Cell>>& rows) {
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "S");
  lxw_format* money = workbook_add_format(book);
  format_set_num_format(money, "0.00");
  // Rows count from zero, so the data starts on the ninth row of the sheet.
  lxw_row_t r = 8;
  for (const auto& row : rows) {
    for (lxw_col_t c = 0; c < row.size(); ++c) {
      if (const auto* d = std::get_if<double>(&row[c])) {
        worksheet_write_number(sheet, r, c, *d, money);
      } else if (!std::get<std::string>(row[c]).empty()) {
        worksheet_write_string(sheet, r, c, std::get<std::string>(row[c]).c_str(), nullptr);
      }
    }
    ++r;
  }
  // The file is assembled and written here, so this call holds much of the cost. It also frees the
  // workbook with its sheet and format; none of the three pointers may be used after it.
  workbook_close(book);
}

// Fixed-width lines of the same count: fields copied into place, then one write.
void bare_fixed(const fs::path& path, const std::vector<acc::AccountingRecord>& records) {
  std::string out;
  char buffer[64];
  for (const acc::AccountingRecord& rec : records) {
    // One line for the payable amount, then one per rate: a record with three rates gives four
    // lines.
    for (size_t n = 0; n < 1 + rec.rates.size(); ++n) {
      // Every `replace` below swaps a span for one of equal length, so the line stays at 254
      // characters, 256 bytes with its line end.
      std::string line(254, ' ');
      line.replace(0, 5, "00001");
      // Drops the dashes, 2025-07-03 to 20250703. The date must have its full ten characters for
      // the fields after it to stay in place.
      line.replace(5, 8, rec.date.substr(0, 4) + rec.date.substr(5, 2) + rec.date.substr(8, 2));
      // A shorter name overwrites only its own length and leaves the spaces after it; a longer one
      // is cut at 30 bytes.
      line.replace(26, std::min<size_t>(30, rec.name.size()), rec.name, 0, 30);
      const double value = n == 0 ? rec.payable.to_double() : rec.rates[n - 1].base.to_double();
      const auto end =
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2).ptr;
      line.replace(66, static_cast<size_t>(end - buffer), buffer,
                   static_cast<size_t>(end - buffer));
      out += line;
      out += "\r\n";
    }
  }
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv_accounting_export_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  const int invoices = argc > 2 ? std::atoi(argv[2]) : 100000;
  // Set before the first service is built, so whatever looks the variable up finds the run folder.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  const std::string db = (folder / "invoices.db").string();
  auto store = std::make_shared<qv::services::StorageService>(db);
  fill(db, invoices);
  const qv::services::PurchasesStorage purchases(*store);
  const qv::services::AccountingExportService service(purchases);
  const json year = {{"kind", "year"}, {"year", 2025}};
  const json cfg = acc::effective(json());

  // Declared outside the timed lambda because every writer below reads its records, and the a3
  // writer its payments too.
  qv::services::AccountingExportService::LoadedPeriod loaded;
  const double load_s = qv::bench::best_of(1, [&] { loaded = service.load(ISSUER, year); });
  size_t parsed = 0;
  const double select_s = qv::bench::best_of(1, [&] {
    // Opened inside the timed lambda, so the floor includes the cost of a new connection.
    qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(db);
    const auto rows = conn.execute(
        "SELECT id, full_invoice_number, invoice_series, invoice_number, issue_date, "
        "invoice_type, recipient_nif, recipient_name, subtotal, total_vat, total_amount, "
        "invoice_data FROM invoices WHERE issuer_nif = ? AND substr(issue_date, 1, 10) BETWEEN "
        "'2025-01-01' AND '2025-12-31' ORDER BY substr(issue_date, 1, 10), id",
        {ISSUER});
    parsed = 0;
    for (const json& row : rows.rows) {
      // Column 11, counted from zero, is `invoice_data`. Each filled record has four top-level
      // keys, so 100,000 invoices add up to 400,000.
      parsed += qv::utils::parse_json(row[11].get<std::string>()).size();
    }
  });
  fmt::print("invoices: {} x 3 lines ({} records loaded)\n", invoices, loaded.records.size());
  fmt::print("load: {:.2f} s; bare SELECT with JSON parsed: {:.2f} s; ratio {:.1f}\n", load_s,
             select_s, load_s / select_s);

  const auto& records = loaded.records;
  const auto aeat_cells = plain_cells(acc::aeat_rows(records, cfg));
  const auto flat_cells = plain_cells(acc::flat_table(records).rows);
  struct Format {
    const char* name;
    std::function<void(const fs::path&)> ours;
    std::function<void(const fs::path&)> bare;
  };
  // The bare side of each pair must get the cells of the same format, or the ratio compares
  // different work. The lambdas capture by reference, so the list must not outlive `loaded` and
  // the two cell tables.
  const std::vector<Format> formats = {
      {"aeat_xlsx",
       [&](const fs::path& p) { acc::write_aeat_xlsx(p, records, cfg, ISSUER, "Bench", "2025"); },
       [&](const fs::path& p) { bare_xlsx(p, aeat_cells); }},
      {"aeat_csv", [&](const fs::path& p) { acc::write_aeat_csv(p, records, cfg); },
       [&](const fs::path& p) { bare_csv(p, aeat_cells); }},
      {"flat_xlsx", [&](const fs::path& p) { acc::write_flat_xlsx(p, records); },
       [&](const fs::path& p) { bare_xlsx(p, flat_cells); }},
      {"flat_csv", [&](const fs::path& p) { acc::write_flat_csv(p, records); },
       [&](const fs::path& p) { bare_csv(p, flat_cells); }},
      {"a3",
       [&](const fs::path& p) {
         qv::services::a3_suenlace_writer::write_suenlace(p, records, cfg, loaded.payments);
       },
       [&](const fs::path& p) { bare_fixed(p, records); }},
  };
  for (const Format& f : formats) {
    const fs::path ours = folder / fmt::format("ours_{}", f.name);
    const fs::path bare = folder / fmt::format("bare_{}", f.name);
    const double ours_s = qv::bench::best_of(1, [&] { f.ours(ours); });
    const double bare_s = qv::bench::best_of(1, [&] { f.bare(bare); });
    fmt::print("{}: {:.2f} s ({} bytes); bare: {:.2f} s ({} bytes); ratio {:.1f}\n", f.name, ours_s,
               fs::file_size(ours), bare_s, fs::file_size(bare), ours_s / bare_s);
  }
  // Reads the file the loop wrote for the entry named `aeat_xlsx`; renaming that entry breaks this
  // path.
  fmt::print("AEAT XLSX size: {:.1f} MiB (warning above {:.0f} MiB)\n",
             static_cast<double>(fs::file_size(folder / "ours_aeat_xlsx")) / 1048576.0,
             static_cast<double>(acc::AEAT_SIZE_WARNING) / 1048576.0);
  return 0;
}
