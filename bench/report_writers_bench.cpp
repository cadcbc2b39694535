// The report writers beside the bare work: each CSV beside a bare loop that formats the same
// cells and writes them once, the workbook beside libxlsxwriter writing the same cells, and the
// quarterly PDF beside the bare renderer on the same HTML. Prints seconds and ratios.
// Usage: bench_report_writers_bench [base folder] [invoices for the files] [invoices for the PDF]
#include <fmt/core.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/reports/report_export_service.h"
#include "services/reports/report_pdf_service.h"
#include "services/reports/reports_service.h"
#include "utils/html_pdf.h"

namespace {

namespace fs = std::filesystem;
using qv::json;

// A quarter of `count` invoices of three lines, with its breakdowns, as the report data holds it.
json quarter_data(int count) {
  json invoices = json::array();
  for (int i = 0; i < count; ++i) {
    json items = json::array();
    for (int l = 0; l < 3; ++l) {
      items.push_back({{"quantity", 1 + l},
                       {"unit_price", 10.25 + (i + l) % 97},
                       {"vat_rate", l == 0   ? 21
                                    : l == 1 ? 10
                                             : 4},
                       {"description", fmt::format("Línea {} de la factura {}", l, i)}});
    }
    invoices.push_back(
        {{"full_invoice_number", fmt::format("A-{:06d}", i)},
         {"issue_date", fmt::format("2025-{:02d}-{:02d}", 1 + i % 3, 1 + i % 28)},
         {"recipient",
          {{"name", fmt::format("Cliente {}", i % 500)}, {"nif", fmt::format("B{:08d}", i % 500)}}},
         {"irpf_rate", i % 5 == 0 ? 15 : 0},
         {"aeat_status", "accepted"},
         {"items", items}});
  }
  return {
      {"issuer", {{"name", "Bench S.L."}, {"nif", "B12345674"}}},
      {"period",
       {{"year", 2025}, {"quarter", 1}, {"start_date", "2025-01-01"}, {"end_date", "2025-03-31"}}},
      {"invoices", invoices},
      {"vat_breakdown", qv::services::StoreReportsService::aggregate_vat_breakdown(invoices)},
      {"irpf_summary", qv::services::StoreReportsService::aggregate_irpf_summary(invoices)},
      {"client_breakdown", qv::services::StoreReportsService::aggregate_client_breakdown(invoices)},
      {"ytd_accumulated", {{"income", 1.0}, {"withholdings", 0.0}}},
      {"totals", qv::services::reports::compute_totals(invoices)},
      {"self_assessed", json::array()}};
}

// The cells of the quarterly list, computed once: what a bare writer would be handed. The
// invoices have three rates, whose cell is a text.
struct Cells {
  std::vector<std::vector<std::string>> texts;  // the five leading texts, the rates, the status
  std::vector<std::vector<double>> numbers;     // base; VAT, withholding rate and amount, total;
                                                // the surcharge
};

Cells cells_of(const json& invoices) {
  Cells cells;
  for (const json& inv : invoices) {
    const json row = qv::services::report_export_service::prepare_row(inv);
    cells.texts.push_back({row["full_invoice_number"], row["issue_date"], row["_recipient_nif"],
                           row["_recipient_name"], row["_description"], row["_vat_rate"],
                           row["aeat_status"]});
    cells.numbers.push_back({row["_subtotal"], row["_vat_amount"], row["irpf_rate"],
                             row["_irpf_amount"], row["_total"], row["_recargo_amount"]});
  }
  return cells;
}

// The cells of a row in the list's order: 0 to 4 texts, 5 base, 6 rates, 7 to 10 numbers,
// 11 status, 12 surcharge. `text` and `number` are called with the column and the cell.
template <class Text, class Number>
void each_cell(const Cells& cells, std::size_t r, Text text, Number number) {
  const std::vector<std::string>& t = cells.texts[r];
  const std::vector<double>& n = cells.numbers[r];
  for (std::size_t c = 0; c < 5; ++c) text(c, t[c]);
  number(5, n[0]);
  text(6, t[5]);
  for (std::size_t c = 1; c < 5; ++c) number(6 + c, n[c]);
  text(11, t[6]);
  number(12, n[5]);
}

// The bare CSV: to_chars with two decimals, a comma, ";" and CR LF, one write.
void bare_csv(const Cells& cells, const fs::path& path) {
  std::string out = "\xEF\xBB\xBFheader\r\n";
  char buffer[64];
  for (std::size_t r = 0; r < cells.texts.size(); ++r) {
    each_cell(
        cells, r, [&](std::size_t, const std::string& text) { out += text + ";"; },
        [&](std::size_t, double number) {
          char* end =
              std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 2)
                  .ptr;
          for (char* p = buffer; p != end; ++p) {
            if (*p == '.') *p = ',';
          }
          out.append(buffer, end).push_back(';');
        });
    out.back() = '\r';
    out += "\n";
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
}

// The bare workbook: the same cells, formats and sums straight through libxlsxwriter.
void bare_xlsx(const Cells& cells, const fs::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Facturas");
  lxw_format* money = workbook_add_format(book);
  format_set_num_format(money, "#,##0.00 \u20ac");
  format_set_bottom(money, LXW_BORDER_THIN);
  lxw_format* text = workbook_add_format(book);
  format_set_bottom(text, LXW_BORDER_THIN);
  constexpr lxw_col_t COLUMNS = 13;
  for (lxw_col_t c = 0; c < COLUMNS; ++c) worksheet_write_string(sheet, 0, c, "header", nullptr);
  double sums[COLUMNS] = {};
  bool summed[COLUMNS] = {};
  for (std::size_t r = 0; r < cells.texts.size(); ++r) {
    const auto row = static_cast<lxw_row_t>(r + 1);
    each_cell(
        cells, r,
        [&](std::size_t c, const std::string& value) {
          worksheet_write_string(sheet, row, static_cast<lxw_col_t>(c), value.c_str(), text);
        },
        [&](std::size_t c, double value) {
          sums[c] += value;
          summed[c] = true;
          worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c), value, money);
        });
  }
  const auto last = static_cast<lxw_row_t>(cells.texts.size() + 1);
  for (lxw_col_t c = 0; c < COLUMNS; ++c) {
    if (!summed[c]) continue;
    const std::string letter(1, static_cast<char>('A' + c));
    worksheet_write_formula_num(
        sheet, last, c, ("=SUM(" + letter + "2:" + letter + std::to_string(last) + ")").c_str(),
        money, sums[c]);
  }
  workbook_close(book);
}

// The CSV timings are short (about 0.01 s bare): the best of this many runs lets each side reach
// its floor, so a busy spell on the machine does not move the ratios.
constexpr int CSV_RUNS = 15;

void print_pair(const char* what, double ours, double bare) {
  fmt::print("{}: {:.3f} s, bare {:.3f} s, ratio {:.2f}\n", what, ours, bare, ours / bare);
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv_report_writers_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  const int invoices = argc > 2 ? std::atoi(argv[2]) : 25000;
  const int pdf_invoices = argc > 3 ? std::atoi(argv[3]) : 2000;
  setenv("QUORVANTA_DATA_DIR", (folder / "data").c_str(), 1);

  const json data = quarter_data(invoices);
  const Cells cells = cells_of(data["invoices"]);
  const qv::services::SpreadsheetReportExportService exports;
  fmt::print("files: {} invoices of 3 lines; PDF: {} invoices\n", invoices, pdf_invoices);

  // The bare CSV is timed again beside each writer and keeps its best: one floor for all three.
  double bare_csv_s = 1e9;
  const auto time_bare_csv = [&] {
    bare_csv_s = std::min(
        bare_csv_s, qv::bench::best_of(CSV_RUNS, [&] { bare_csv(cells, folder / "bare.csv"); }));
  };
  const double csv_s =
      qv::bench::best_of(CSV_RUNS, [&] { exports.export_csv(data, folder / "q.csv"); });
  time_bare_csv();
  print_pair("quarterly CSV", csv_s, bare_csv_s);

  json register_data = {{"quarters", {{"1", {{"invoices", data["invoices"]}}}}},
                        {"annual_totals", data["totals"]}};
  const double register_s = qv::bench::best_of(
      CSV_RUNS, [&] { exports.export_register_csv(register_data, folder / "r.csv"); });
  time_bare_csv();
  print_pair("issued register CSV", register_s, bare_csv_s);

  json spendings = json::array();
  for (int i = 0; i < invoices; ++i) {
    spendings.push_back({{"invoice_number", fmt::format("P-{}", i)},
                         {"issue_date", "2025-02-01"},
                         {"supplier_nif", "B76543210"},
                         {"supplier_name", "Proveedor"},
                         {"base", 100.0 + i % 7},
                         {"vat_rate", 21},
                         {"vat_amount", 21.0},
                         {"irpf_rate", 0},
                         {"irpf_amount", 0},
                         {"total", 121.0 + i % 7}});
  }
  const json received = {{"quarters", {{"1", {{"spendings", spendings}}}}},
                         {"annual_totals", json::object()}};
  const double received_s = qv::bench::best_of(
      CSV_RUNS, [&] { exports.export_received_register_csv(received, folder / "s.csv"); });
  time_bare_csv();
  print_pair("received register CSV", received_s, bare_csv_s);

  const double xlsx_s =
      qv::bench::best_of(3, [&] { exports.export_xlsx(data, folder / "q.xlsx"); });
  const double bare_xlsx_s = qv::bench::best_of(3, [&] { bare_xlsx(cells, folder / "bare.xlsx"); });
  print_pair("quarterly XLSX", xlsx_s, bare_xlsx_s);
  fmt::print("quarterly XLSX size: {} bytes\n", fs::file_size(folder / "q.xlsx"));

  const json pdf_data = quarter_data(pdf_invoices);
  const qv::services::HtmlReportPDFService pdfs;
  qv::utils::HtmlPdfRenderer& renderer = qv::utils::get_html_pdf_renderer();
  std::string html;
  const double html_s = qv::bench::best_of(
      2, [&] { html = qv::services::report_pdf_service::build_quarterly_html(pdf_data, ""); });
  renderer.render("<html><body>warm</body></html>");  // the browser starts outside the timing
  const double pdf_s = qv::bench::best_of(
      2, [&] { pdfs.generate_quarterly_pdf(pdf_data, folder / "q.pdf", std::nullopt); });
  std::string pdf;
  const double bare_pdf_s = qv::bench::best_of(2, [&] { pdf = renderer.render(html); });
  print_pair("quarterly PDF", pdf_s, bare_pdf_s);
  fmt::print("of which the HTML: {:.3f} s ({} bytes)\n", html_s, html.size());
  fmt::print("quarterly PDF size: {} bytes\n", fs::file_size(folder / "q.pdf"));
  return 0;
}
