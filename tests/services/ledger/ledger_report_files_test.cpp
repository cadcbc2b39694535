// Every ledger report in every format, in Spanish and English, read back by tools that are not
// ours: openpyxl for the workbook, python3's csv for the CSV, poppler and qpdf for the PDF; and
// the file rules: a failed or refused export keeps what stood at the path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <filesystem>
#include <set>

#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_files.h"
#include "services/ledger/ledger_report_service.h"
#include "support/python_script.h"
#include "utils/unicode_text.h"

namespace qv::services::testing {
namespace {

using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// German notation swaps the separators: under this locale a plain printf of "%.2f" gives 1234,56
// where the C locale gives 1234.56. A writer that formats numbers through the process locale would
// therefore put commas inside workbook XML or PDF operators, and the checks below would catch it.
constexpr const char* COMMA_LOCALE = "de_DE.UTF-8";

// The comma-decimal locale the files are written under, made with localedef when the system
// lacks it; false when it cannot be had.
bool comma_locale() {
  // newlocale returns a null handle when the locale is not installed, which makes it a probe that
  // leaves the process locale alone. The handle is only a test, so it is freed at once.
  if (locale_t probe = newlocale(LC_ALL_MASK, COMMA_LOCALE, nullptr)) {
    freelocale(probe);
    return true;
  }
  // The exit status is ignored on purpose of the second probe: whether the locale can now be
  // opened is what decides the result, however localedef ended.
  run_command("localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>&1");
  if (locale_t probe = newlocale(LC_ALL_MASK, COMMA_LOCALE, nullptr)) {
    freelocale(probe);
    return true;
  }
  return false;
}

// Cells come back as zero-based [row][column], so A3 is cells[2][0]. An empty cell has the value
// None and reaches the C++ side as JSON null. Widths are keyed by column letter, and the fill is
// sampled from A3 alone, in the header row.
constexpr const char* XLSX_READ = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
cells = []
for row in ws.iter_rows(min_row=1, max_row=ws.max_row):
    cells.append([{'v': c.value, 'fmt': c.number_format, 'bold': bool(c.font.b),
                   'size': c.font.sz, 'type': c.data_type} for c in row])
print(json.dumps({'sheets': wb.sheetnames, 'cells': cells,
                  'fill': ws['A3'].fill.fgColor.rgb,
                  'widths': {k: v.width for k, v in ws.column_dimensions.items()}}))
)";

// Expected CSV fields from the table, money formatted by python itself.
constexpr const char* CSV_READ = R"(
import csv, io, json, sys
path, lang, table = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
raw = open(path, 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'bom'
body = raw[3:].decode('utf-8')
assert body.endswith('\r\n') and '\n' not in body.replace('\r\n', ''), 'crlf'
got = list(csv.reader(io.StringIO(body, newline=''), delimiter=';'))
def money(v):
    if v == '' or v is None: return ''
    t = '%.2f' % v
    return t if lang == 'en' else t.replace('.', ',')
want = [[c['name'] for c in table['columns']]]
for row in table['rows']:
    want.append([money(v) if c['kind'] == 'money' else ('' if v == '' else str(v))
                 for v, c in zip(row, table['columns'])])
print(json.dumps({'same': got == want, 'got': got, 'want': want}))
)";

// Fixture with a small posted ledger. table_of builds the expected table straight from the report
// service, while the tests export through export_ and compare the file with it, so both sides must
// be asked for the same period or account.
class ReportFilesTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    activate();
    // The description carries what each format has to escape: a semicolon, which is the CSV
    // delimiter, double quotes, and angle brackets, which are markup in the workbook's XML. The
    // amount goes on both sides, so every entry balances. The lambda returns nothing because
    // ASSERT_TRUE leaves its function with a bare return.
    const auto entry = [&](const char* date, const char* d, const char* c, const char* amount) {
      ASSERT_TRUE(
          ledger()
              .create_manual_entry(ISSUER, date, "Venta; \"A\" <b>",
                                   json::array({{{"account", d}, {"debit", amount}},
                                                {{"account", c}, {"credit", amount}}}))["ok"]
              .get<bool>());
    };
    // 1234.56 is large enough to need a thousands separator and leaves account 700 at -1234.56,
    // the figure looked for in the trial balance PDF. The later amounts cover a zero inside the
    // cents (40.05) and a whole number (100).
    entry("2024-01-10", "430", "700", "1234.56");
    entry("2024-02-11", "629", "400", "40.05");
    entry("2024-03-12", "5720", "430", "100");
  }
  // Used both for the expected table and for the export call. No entry posts to "43" itself, only
  // to 430, so the ledger report is asked for with a shorter code than the posted one. Names not
  // listed get the date range.
  static json params_of(const std::string& report) {
    if (report == "ledger") return {{"account", "43"}};
    if (report == "balance_sheet") return {{"as_of", "2024-12-31"}};
    return {{"date_from", "2024-01-01"}, {"date_to", "2024-12-31"}};
  }
  // The report's table as the export prints it.
  ReportTable table_of(const std::string& report, const std::string& lang) {
    const json p = params_of(report);
    json data;
    ReportTable t;
    if (report == "journal") {
      data = reports_->journal(ISSUER, p["date_from"], p["date_to"]);
      t = LedgerReportService::table_journal(data, lang);
    } else if (report == "ledger") {
      // The account is spelled out here and in params_of; the two must stay equal, or the export
      // and the expected table cover different accounts.
      data = reports_->account_ledger(ISSUER, "43");
      t = LedgerReportService::table_ledger(data, lang);
    } else if (report == "trial_balance") {
      data = reports_->trial_balance(ISSUER, p["date_from"], p["date_to"]);
      t = LedgerReportService::table_trial_balance(data, lang);
    } else if (report == "profit_loss") {
      data = reports_->profit_and_loss(ISSUER, p["date_from"], p["date_to"]);
      t = LedgerReportService::table_profit_loss(data, lang);
    } else {
      // Takes every name not matched above, yet only balance_sheet has "as_of" in its params.
      // Reading an absent key from a const json is undefined, so a new entry in REPORTS needs its
      // own branch here.
      data = reports_->balance_sheet(ISSUER, p["as_of"]);
      t = LedgerReportService::table_balance_sheet(data, lang);
    }
    // The tests look for these two strings in the sheet name, the top rows of the workbook and the
    // PDF text. The subtitle needs the params and the report data, so it is set once both are at
    // hand.
    t.title = ledger_label(report, lang);
    t.subtitle = LedgerReportService::subtitle(ISSUER, report, p, data, lang);
    return t;
  }
  // Shape expected by CSV_READ. Cells are passed on unformatted, numbers as numbers and blanks as
  // "", so that python does its own money formatting and the comparison does not lean on the C++
  // formatter.
  static json table_json(const ReportTable& t) {
    json columns = json::array();
    for (const ReportColumn& c : t.columns) {
      columns.push_back({{"name", c.name}, {"kind", c.kind}, {"width", c.width}});
    }
    json rows = json::array();
    for (const ReportRow& r : t.rows) rows.push_back(r.cells);
    return {{"columns", columns}, {"rows", rows}};
  }
  // The args arrive in the script from sys.argv[1] on, and what it prints as JSON is the result
  // the callers index.
  json python(const char* script, const std::vector<std::string>& args) {
    return qv::testing::run_python_script(root(), script, args);
  }
};

TEST_F(ReportFilesTest, EveryReportInEveryFormatReadsBackAsItsTable) {
  // Without the locale the test still runs with the same expectations; it then only loses the
  // proof that the process locale does not leak into the files.
  const bool comma = comma_locale();
  if (!comma) GTEST_LOG_(WARNING) << "no de_DE.UTF-8 locale: files written under C";
  for (const std::string lang : {"es", "en"}) {
    for (const std::string_view report_view : REPORTS) {
      const std::string report(report_view);
      SCOPED_TRACE(report + " " + lang);
      // Built once per report and language, before any locale switch, so the expected values never
      // depend on the comma locale.
      const ReportTable table = table_of(report, lang);
      for (const std::string_view fmt : FORMATS) {
        const std::string path = (root() / (report + "_" + lang + "." + std::string(fmt))).string();
        // setlocale changes the whole process, so the switch covers the export alone. It is undone
        // before the ASSERT below can leave the test, and before sscanf reads the page size: under
        // a comma locale "%lf" would stop at the dot of 841.89.
        if (comma) std::setlocale(LC_ALL, COMMA_LOCALE);
        const json answer =
            reports_->export_(ISSUER, report, std::string(fmt), path, params_of(report), lang);
        std::setlocale(LC_ALL, "C");
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
        // Counts table rows, totals included, but not the title, subtitle or header.
        EXPECT_EQ(answer["rows"], table.rows.size());
        if (fmt == "xlsx") {
          const json seen = python(XLSX_READ, {path});
          // Holds only while the report titles fit the 31 characters a sheet name may have; the
          // longer case is in MoneyTextAndSheetName.
          EXPECT_EQ(seen["sheets"][0], table.title);
          const json& cells = seen["cells"];
          EXPECT_EQ(cells[0][0]["v"], table.title);
          EXPECT_TRUE(cells[0][0]["bold"].get<bool>());
          EXPECT_EQ(cells[0][0]["size"], 13);
          EXPECT_EQ(cells[1][0]["v"], table.subtitle);
          EXPECT_EQ(seen["fill"], "FFE5E7EB");
          for (size_t c = 0; c < table.columns.size(); ++c) {
            EXPECT_EQ(cells[2][c]["v"], table.columns[c].name);
            EXPECT_TRUE(cells[2][c]["bold"].get<bool>());
          }
          // Title, subtitle and header take the first three rows, so table row r sits at cells[r +
          // 3]. This is an ASSERT because the loop below indexes by the table's size and would run
          // past a shorter sheet.
          ASSERT_EQ(cells.size(), table.rows.size() + 3);
          for (size_t r = 0; r < table.rows.size(); ++r) {
            for (size_t c = 0; c < table.columns.size(); ++c) {
              const json& cell = cells[r + 3][c];
              const json& want = table.rows[r].cells[c];
              // Three cases: "" must be a cell without a value, not an empty string; a number must
              // be stored as a number; other text must stay a string even if it is all digits.
              if (want.is_string() && want.get<std::string>().empty()) {
                EXPECT_TRUE(cell["v"].is_null()) << r << "," << c;
              } else if (want.is_number()) {
                EXPECT_EQ(cell["type"], "n");
                // openpyxl may return a whole amount such as 100 as an integer, so both sides are
                // read as double. The comparison is exact: the stored decimal text must
                // round-trip.
                EXPECT_EQ(cell["v"].get<double>(), want.get<double>()) << r << "," << c;
              } else {
                EXPECT_EQ(cell["type"], "s");
                EXPECT_EQ(cell["v"], want) << r << "," << c;
              }
              // Checked on blank money cells too. The format code is the same in both languages,
              // since the spreadsheet program picks the separators when it displays the cell.
              if (table.columns[c].kind == "money") {
                EXPECT_EQ(cell["fmt"], "#,##0.00");
              }
              EXPECT_EQ(cell["bold"].get<bool>(), !table.rows[r].style.empty());
            }
          }
        } else if (fmt == "csv") {
          // The table travels through a file that is rewritten on each CSV pass. The script
          // expects ungrouped money: 1234.56 becomes "1234,56" for es and "1234.56" for en.
          const auto table_file = root() / "table.json";
          write_file(table_file, table_json(table).dump());
          const json seen = python(CSV_READ, {path, lang, table_file.string()});
          EXPECT_TRUE(seen["same"].get<bool>()) << seen.dump();
        } else {
          const auto text = run_command("pdftotext -layout '" + path + "' - 2>&1");
          ASSERT_EQ(text.status, 0) << text.output;
          EXPECT_NE(text.output.find(table.title), std::string::npos);
          EXPECT_NE(text.output.find(table.subtitle), std::string::npos) << text.output;
          const auto info = run_command("pdfinfo '" + path + "' 2>&1");
          double w = 0, h = 0;
          const auto at = info.output.find("Page size:");
          // Must come before the sscanf, which adds this offset to the text pointer.
          ASSERT_NE(at, std::string::npos);
          ASSERT_EQ(std::sscanf(info.output.c_str() + at, "Page size: %lf x %lf", &w, &h), 2);
          // A4 landscape in points: 297 mm / 25.4 * 72 = 841.89 and 210 mm / 25.4 * 72 = 595.28.
          EXPECT_NEAR(w, 841.89, 0.5);
          EXPECT_NEAR(h, 595.28, 0.5);
          // qpdf also exits non-zero for mere warnings, so damage that a viewer would quietly
          // repair still fails here.
          EXPECT_EQ(run_command("qpdf --check '" + path + "' > /dev/null 2>&1").status, 0);
          // Account 700 has a credit of 1234.56 and no debit, hence the negative balance. Unlike
          // the CSV, the PDF groups thousands.
          if (report == "trial_balance") {
            const std::string amount = lang == "en" ? "-1,234.56" : "-1.234,56";
            EXPECT_NE(text.output.find(amount), std::string::npos) << text.output;
          }
        }
      }
    }
  }
}

TEST_F(ReportFilesTest, MoneyTextAndSheetName) {
  using ledger_report_files::money_text;
  ReportTable long_title;
  // 44 characters, so the sheet name is cut to "Balance de sumas y saldos del e" while cell A1
  // must keep the whole title.
  long_title.title = "Balance de sumas y saldos del ejercicio 2024";
  long_title.columns = {{"Importe", "money", 12}, {"Texto", "text", 6}};
  long_title.rows = {{json::array({"", "=1+1"}), "total"}};
  const auto path = (root() / "long.xlsx").string();
  ledger_report_files::write_xlsx(path, long_title, "es");
  const json seen = python(XLSX_READ, {path});
  EXPECT_EQ(seen["sheets"][0], utils::first_chars(long_title.title, 31));
  EXPECT_EQ(seen["cells"][0][0]["v"], long_title.title);
  // First table row, after title, subtitle and header. The blank money cell has no value but must
  // still exist, as it carries the number format.
  const json& blank = seen["cells"][3][0];
  EXPECT_TRUE(blank["v"].is_null());
  EXPECT_EQ(blank["fmt"], "#,##0.00");
  EXPECT_EQ(seen["cells"][3][1]["type"], "s");  // a text that looks like a formula stays text
  EXPECT_EQ(seen["cells"][3][1]["v"], "=1+1");
  // Column width 12 gives 12 * 1.2 = 14.4. The same factor would make 7.2 of width 6, but the
  // column is expected around 8.0.
  EXPECT_NEAR(seen["widths"]["A"].get<double>(), 14.4, 0.8);
  EXPECT_NEAR(seen["widths"]["B"].get<double>(), 8.0, 0.8);
  EXPECT_EQ(money_text(-1234.56, "es"), "-1.234,56");
  EXPECT_EQ(money_text(-1234.56, "en"), "-1,234.56");
  // The last argument turns grouping off, and a language other than "en" gets the decimal comma.
  EXPECT_EQ(money_text(-1234.56, "de", false), "-1234,56");
  EXPECT_EQ(money_text(1234567.5, "en"), "1,234,567.50");
  // A blank stays blank, whereas a real zero is printed with its two decimals.
  EXPECT_EQ(money_text("", "en"), "");
  EXPECT_EQ(money_text(0.0, "es"), "0,00");
}

// Names a spreadsheet would run as formulas stay text: a leading "'" in the CSV, a string cell
// in the workbook, read by python3's csv and openpyxl.
TEST_F(ReportFilesTest, HostileNamesStayTextInEveryFile) {
  // One name for each of the leading characters =, @, + and -. The first two become account names
  // and the others entry descriptions, so reports that show accounts and reports that show entries
  // both meet some of them.
  const std::vector<std::string> hostile = {"=cmd|' /C calc'!A0", "@SUM(1+1)", "+34 Tienda",
                                            "-2+3 Bar"};
  for (const auto& [code, name] : {std::pair{"430", hostile[0]}, std::pair{"700", hostile[1]}}) {
    const json saved = ledger().save_account(ISSUER, {{"code", code}, {"name", name}});
    ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  }
  for (const std::string& description : {hostile[2], hostile[3]}) {
    ASSERT_TRUE(ledger()
                    .create_manual_entry(ISSUER, "2024-04-01", description,
                                         json::array({{{"account", "430"}, {"debit", "5"}},
                                                      {{"account", "700"}, {"credit", "5"}}}))["ok"]
                    .get<bool>());
  }
  // Flattens a file to its text cells. CSV has no types, so "s" is filled in and the type check
  // matters for the workbook only: there openpyxl gives a formula as a string value with type "f",
  // which passes the isinstance filter and then fails that check.
  constexpr const char* READ_CELLS = R"(
import csv, io, json, sys, openpyxl
path = sys.argv[1]
if path.endswith('.csv'):
    body = open(path, 'rb').read()[3:].decode('utf-8')
    cells = [{'v': v, 'type': 's'} for row in csv.reader(io.StringIO(body, newline=''), delimiter=';')
             for v in row]
else:
    ws = openpyxl.load_workbook(path).active
    cells = [{'v': c.value, 'type': c.data_type} for row in ws.iter_rows() for c in row
             if isinstance(c.value, str)]
print(json.dumps(cells))
)";
  for (const std::string report : {"journal", "trial_balance", "balance_sheet", "ledger"}) {
    for (const std::string fmt : {"csv", "xlsx"}) {
      SCOPED_TRACE(report + "." + fmt);
      const std::string path = (root() / (report + "." + fmt)).string();
      ASSERT_TRUE(
          reports_->export_(ISSUER, report, fmt, path, params_of(report), "es")["ok"].get<bool>());
      std::set<std::string> seen;
      for (const json& cell : python(READ_CELLS, {path})) {
        EXPECT_EQ(cell["type"], "s") << cell.dump();
        seen.insert(cell["v"].get<std::string>());
      }
      size_t found = 0;
      for (const std::string& name : hostile) {
        // In the CSV the bare name must be absent and the quoted one, such as '@SUM(1+1), is
        // counted; in the workbook the bare name is right, because the cell type already marks it
        // as text.
        EXPECT_FALSE(fmt == "csv" && seen.count(name)) << name;
        found += seen.count(fmt == "csv" ? "'" + name : name);
      }
      // A report need not show all four names, so one is enough; with none, the checks above would
      // pass without having tested anything.
      EXPECT_GT(found, 0u);
    }
  }
}

TEST_F(ReportFilesTest, FailedOrRefusedExportsKeepWhatStoodThere) {
  const auto earlier = root() / "kept.csv";
  write_file(earlier, "earlier");
  struct Case {
    std::string report, fmt, path;
    json params;
    std::string reason;
  };
  // The first case is wrong in report, format and path at once and expects bad_report, which fixes
  // the order of the checks. "PDF" shows that format names are case-sensitive, 30 February is well
  // formed but no real day, and the last case aims at an existing directory. A nullptr becomes
  // JSON null, meaning no params.
  const std::vector<Case> cases = {
      {"profit_and_loss", "PDF", "", nullptr, "bad_report"},
      {"journal", "PDF", earlier.string(), nullptr, "bad_format"},
      {"journal", "csv", "", nullptr, "no_path"},
      {"journal", "csv", earlier.string(), {{"date_from", "2024-02-30"}}, "bad_date"},
      {"journal", "csv", (root() / "missing" / "j.csv").string(), nullptr, "write_failed"},
      {"journal", "xlsx", (root() / "missing" / "j.xlsx").string(), nullptr, "write_failed"},
      {"journal", "pdf", (root() / "missing" / "j.pdf").string(), nullptr, "write_failed"},
      {"journal", "csv", root().string(), nullptr, "write_failed"},
  };
  for (const Case& c : cases) {
    const json answer = reports_->export_(ISSUER, c.report, c.fmt, c.path, c.params, "es");
    EXPECT_EQ(answer["reason"], c.reason) << c.report << " " << c.fmt << " " << c.path;
    if (c.reason == "write_failed") {
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(read_file(earlier), "earlier");
  // A failed write must not create the absent parent directory either.
  EXPECT_FALSE(std::filesystem::exists(root() / "missing"));
  // These two calls throw instead of answering with a reason: one passes issuer_nif among the
  // params, the other asks for a ledger with no params at all. The file at the path must survive
  // this route too.
  EXPECT_THROW(
      reports_->export_(ISSUER, "journal", "csv", earlier.string(), {{"issuer_nif", ISSUER}}),
      std::invalid_argument);
  EXPECT_THROW(reports_->export_(ISSUER, "ledger", "csv", earlier.string()), std::invalid_argument);
  EXPECT_EQ(read_file(earlier), "earlier");

  // A link at the destination is replaced, never followed.
  const auto target = root() / "target.txt";
  write_file(target, "target");
  const auto link = root() / "link.csv";
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(reports_->export_(ISSUER, "journal", "csv", link.string())["ok"].get<bool>());
  // is_symlink looks at the path itself without following it, so false after a successful export
  // means a regular file took the link's place. The unchanged target then shows that nothing was
  // written through the link.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(target), "target");
  // Repeated for the other two formats with links to the same target, whose content is checked
  // once after both.
  for (const char* fmt : {"xlsx", "pdf"}) {
    const auto other = root() / (std::string("link.") + fmt);
    std::filesystem::create_symlink(target, other);
    ASSERT_TRUE(reports_->export_(ISSUER, "journal", fmt, other.string())["ok"].get<bool>());
    EXPECT_FALSE(std::filesystem::is_symlink(other)) << fmt;
  }
  EXPECT_EQ(read_file(target), "target");
}

}  // namespace
}  // namespace qv::services::testing
