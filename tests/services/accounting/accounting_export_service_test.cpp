// The export service over a real store: refusals before anything is read or written, the
// preview, file names, collections of earlier invoices, the file rules (a failed write keeps the
// earlier file, a link is replaced, racing exports leave one whole file) and the figures of many
// generated invoices read back from both CSV files.
#include "services/accounting/accounting_export_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <thread>

#include "accounting_test_support.h"
#include "models/invoice.h"
#include "services/accounting/a3_suenlace_writer.h"
#include "support/forked_workers.h"
#include "support/test_env.h"

namespace qv::services::accounting::testing {
namespace {

using qv::testing::read_file;
using qv::testing::write_file;

// Runs from 2026-01-01 to 2026-03-31 and is the default period of run(), so the dates chosen in
// the tests decide what falls inside or before it.
const json Q1 = {{"kind", "quarter"}, {"year", 2026}, {"quarter", 1}};

// Sorted because directory_iterator gives entries in no set order. It lists whatever is in the
// folder, so a leftover temporary file shows up in the comparison.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ExportServiceTest : public ExportStoreTest {
 protected:
  // Creates the folder on demand, so a test can write or read without its own setup. The folder
  // holds just the exports, which lets a test compare its whole contents.
  std::filesystem::path out(const std::string& name) {
    std::filesystem::create_directories(root() / "out");
    return root() / "out" / name;
  }
  // Fixes issuer and company name, so a test varies just format, path, settings and period. Errors
  // in the period come out as PeriodError; other refusals are returned as JSON with "ok" false.
  json run(const std::string& fmt, const std::filesystem::path& path, const json& cfg,
           const json& period = Q1) {
    return service().export_(fmt, path, cfg, ISSUER, "Empresa", period);
  }
};

TEST_F(ExportServiceTest, RefusalsComeBeforeAnythingIsReadOrWritten) {
  const json cfg = effective(json());
  const auto path = out("x.csv");
  // The period lacks its year and month and would throw by itself. Getting bad_format back shows
  // that the format is checked first; the next call, with a known format, does throw.
  EXPECT_EQ(run("pdf", path, cfg, {{"kind", "month"}}),
            json({{"ok", false}, {"reason", "bad_format"}}));
  EXPECT_THROW(run("flat_csv", path, cfg, {{"kind", "month"}}), PeriodError);
  const int64_t old =
      insert(invoice_row(0, "F1", "A", "1", "2025-12-30", json::array({line(1, 10, 21)})));
  // The invoice is from December but its collection falls in the quarter. With collections
  // switched off, as they are by default, that is no data to export, and no file may be created.
  collect(old, 12.1, "2026-01-15");
  EXPECT_EQ(run("a3", path, cfg), json({{"ok", false}, {"reason", "no_data"}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  const json preview = service().preview(ISSUER, Q1);
  EXPECT_EQ(preview["ok"], true);
  EXPECT_EQ(preview["from"], "2026-01-01");
  EXPECT_EQ(preview["to"], "2026-03-31");
  // The preview counts the collection whatever the settings say, next to zero documents.
  EXPECT_EQ(preview["collections"], 1);
  EXPECT_EQ(preview["documents"], 0);
  EXPECT_EQ(preview["per_rate"], json::array());

  // An F3 counts as a document here, although the flat table marks it as not counted.
  insert(invoice_row(0, "F3", "S", "2", "2026-02-01", json::array({line(1, 10, 21)})));
  const json done = run("flat_csv", path, cfg);
  EXPECT_EQ(
      done,
      json({{"ok", true}, {"path", path.string()}, {"documents", 1}, {"warnings", json::array()}}));
  EXPECT_EQ(run("a3", path, cfg)["warnings"], json({"a3_beta"}));

  // No invoice is stored for this quarter: the proposed name depends on format, period, issuer and
  // company, not on data. For A3 it is the same fixed name whatever the period.
  const json q3 = {{"kind", "quarter"}, {"year", 2026}, {"quarter", 3}};
  EXPECT_EQ(service().default_filename("a3", cfg, ISSUER, "X", q3), "SUENLACE.DAT");
  EXPECT_EQ(service().default_filename("flat_csv", cfg, ISSUER, "X", q3), "facturas_2026-3T.csv");
  EXPECT_EQ(service().default_filename("flat_xlsx", cfg, ISSUER, "X", q3), "facturas_2026-3T.xlsx");
  EXPECT_EQ(service().default_filename("aeat_xlsx", cfg, ISSUER, "Café S.L.", q3),
            "2026B12345678ECafe_S_L.xlsx");
}

// A stored invoice whose amount fits no field is left out of every format with a warning that
// names it; what is written holds no inf, nan or overlong number.
TEST_F(ExportServiceTest, AnAbsurdStoredAmountIsLeftOutWithAWarning) {
  const json cfg = effective(json());
  insert(invoice_row(0, "F1", "A", "1", "2026-01-10", json::array({line(1, 100, 21)})));
  json huge = invoice_row(0, "F1", "A", "2", "2026-01-11", json::array({line(1, 100, 21)}));
  // 1e308 is still a finite double, so it can be stored as JSON. The stored totals are overwritten
  // too, because invoice_row worked them out from the price of 100.
  huge["data"]["items"][0]["unit_price"] = 1e308;
  huge["subtotal"] = 1e308;
  huge["total_vat"] = 0.0;
  huge["data"]["total_recargo"] = 0.0;
  insert(huge);
  for (const std::string_view fmt : AccountingExportService::FORMATS) {
    SCOPED_TRACE(fmt);
    const auto path = out("export." + std::string(fmt));
    const json done = run(std::string(fmt), path, cfg);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["documents"], 1);
    // The warning about the left-out invoice comes first, ahead of those a format adds itself,
    // such as a3_beta.
    EXPECT_EQ(done["warnings"][0], "bad_amount:A-2");
    // A workbook is a compressed zip, so a search of its bytes would prove nothing; just the text
    // formats are searched.
    if (fmt.ends_with("csv") || fmt == "a3") {
      const std::string text = read_file(path);
      // The run of seventeen zeros would appear if 1e308 were written out digit by digit. Padded
      // A3 amounts such as +0000000349.20 have far shorter runs.
      for (const char* bad : {"inf", "nan", "00000000000000000"}) {
        EXPECT_EQ(text.find(bad), std::string::npos) << bad;
      }
    }
  }
  const json preview = service().preview(ISSUER, Q1);
  EXPECT_EQ(preview["documents"], 1);
  // The preview gives the same warning as an object with number and code, where the export returns
  // one string "code:number".
  EXPECT_EQ(preview["warnings"].back(), json({{"number", "A-2"}, {"code", "bad_amount"}}));
}

// Names a spreadsheet would run stay text in the AEAT book and the flat table: a leading "'" in
// the CSV files (python3's csv), string cells in the workbooks (openpyxl).
TEST_F(ExportServiceTest, HostileNamesStayTextInEveryTable) {
  // One name for each leading character tested: "=", "@", "+" and "-". The last two also start
  // ordinary text, like a phone prefix, and must survive as text.
  const std::vector<std::string> hostile = {"=cmd|' /C calc'!A0", "@SUM(1+1)", "+34 Tienda",
                                            "-2+3 Bar"};
  int number = 0;
  for (const std::string& name : hostile) {
    json row = invoice_row(0, "F1", "A", std::to_string(++number), "2026-01-10",
                           json::array({line(1, 100, 21)}));
    row["recipient_name"] = name;
    insert(row);
  }
  // openpyxl returns a formula as a string value too, so the value alone cannot tell it from text.
  // Its data_type can: "s" for text, "f" for a formula. CSV cells have no type and are reported as
  // "s".
  constexpr const char* READ = R"(
import csv, io, json, sys, openpyxl
path = sys.argv[1]
if path.endswith('.csv'):
    body = open(path, 'rb').read().decode('utf-8-sig')
    cells = [{'v': v, 'type': 's'} for row in csv.reader(io.StringIO(body, newline=''), delimiter=';')
             for v in row]
else:
    cells = [{'v': c.value, 'type': c.data_type}
             for row in openpyxl.load_workbook(path).active.iter_rows() for c in row
             if isinstance(c.value, str)]
print(json.dumps(cells))
)";
  const json cfg = effective(json());
  for (const std::string fmt : {"aeat_csv", "flat_csv", "aeat_xlsx", "flat_xlsx"}) {
    SCOPED_TRACE(fmt);
    const bool csv = fmt.ends_with("csv");
    const auto path = out("t." + std::string(csv ? "csv" : "xlsx"));
    ASSERT_EQ(run(fmt, path, cfg)["ok"], true);
    std::set<std::string> seen;
    for (const json& cell : run_python(root(), READ, {path.string()})) {
      EXPECT_EQ(cell["type"], "s") << cell.dump();
      seen.insert(cell["v"].get<std::string>());
    }
    for (const std::string& name : hostile) {
      // A CSV must hold the name with the apostrophe and not the bare one, whereas a workbook must
      // hold the bare name, since its string type already protects it.
      EXPECT_EQ(seen.count(csv ? "'" + name : name), 1u) << name;
      if (csv) {
        EXPECT_EQ(seen.count(name), 0u) << name;
      }
    }
  }
}

TEST_F(ExportServiceTest, CollectionsOfEarlierInvoicesComeFromTheirOwnRecords) {
  json cfg = effective(json());
  const int64_t now =
      insert(invoice_row(0, "F1", "A", "10", "2026-01-10", json::array({line(1, 100, 21)})));
  // A-5 carries payment type 02, and its collection is expected on account 5700000000 below. The
  // type stands on the December invoice, which the quarter's own records do not include.
  const int64_t earlier = insert(invoice_row(
      0, "F1", "A", "5", "2025-11-10", json::array({line(1, 10, 21)}), {{"payment_type", "02"}}));
  const int64_t annulled =
      insert(invoice_row(0, "F1", "A", "6", "2025-11-11", json::array({line(1, 20, 21)})));
  // The annulled invoice and the three after it each get a collection inside the quarter. They
  // differ from A-5 in one respect each: annulled, F3, another device, another issuer.
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});
  const int64_t f3 =
      insert(invoice_row(0, "F3", "A", "7", "2025-11-12", json::array({line(1, 30, 21)})));
  const int64_t mirrored =
      insert(invoice_row(0, "F1", "A", "8", "2025-11-13", json::array({line(1, 40, 21)})), ISSUER,
             "device-2");
  const int64_t foreign = insert(
      invoice_row(0, "F1", "A", "9", "2025-11-14", json::array({line(1, 50, 21)})), "B99999999");
  collect(now, 121, "2026-01-20");
  collect(earlier, 12.1, "2026-01-21");
  // A negative collection is a repayment and must come out as its own record with its sign, not be
  // netted against the 12.10.
  collect(earlier, -2.1, "2026-01-22");
  for (const int64_t id : {annulled, f3, mirrored, foreign}) collect(id, 1, "2026-01-23");

  const auto path = out("SUENLACE.DAT");
  run("a3", path, cfg);
  // Records are 256 bytes long: one header and one VAT line for A-10. With collections on, three
  // more follow, one for A-10 and two for A-5.
  EXPECT_EQ(std::filesystem::file_size(path), 2u * 256);
  cfg["include_collections"] = true;
  run("a3", path, cfg);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 5u * 256);
  // Offsets count from 0 inside the record. Trailing blanks are cut; for a blank field
  // find_last_not_of returns npos, which wraps to 0 when 1 is added and gives an empty string.
  const auto field = [&](int rec, size_t offset, size_t width) {
    std::string f = bytes.substr(static_cast<size_t>(rec) * 256 + offset, width);
    return f.substr(0, f.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(field(2, 26, 30), "Cobro A-10");
  EXPECT_EQ(field(3, 26, 30), "Cobro A-5");
  EXPECT_EQ(field(3, 66, 14), "+0000000012.10");
  EXPECT_EQ(field(3, 99, 12), "5700000000");
  EXPECT_EQ(field(4, 66, 14), "-0000000002.10");

  const AccountingExportService::LoadedPeriod loaded = service().load(ISSUER, Q1);
  const std::vector<AccountingRecord> settled = service().settled_earlier(ISSUER, loaded);
  // settled_earlier leaves out the annulled, mirrored and foreign invoices but returns the F3
  // marked as not counted. The writers must therefore look at "counted" themselves, as the file
  // above and the journal below both do.
  ASSERT_EQ(settled.size(), 2u);  // the earlier invoice and the F3, which is not counted
  EXPECT_EQ(settled[0].number, "A-5");
  EXPECT_FALSE(settled[1].counted);
  const std::vector<JournalLine> journal =
      build_journal(loaded.records, cfg, loaded.payments, settled);
  // Three lines for the invoice itself, then two for each of the three collections. Index 5 is
  // thus the first line of A-5's first collection, after 0 to 2 for the invoice and 3 to 4 for
  // A-10's.
  ASSERT_EQ(journal.size(), 3u + 6u);
  EXPECT_EQ(journal[5].concept_, "Cobro A-5");
  EXPECT_EQ(journal[5].account, "5700000000");
}

// An invoice stored under the old rule billed its customer a total a cent off its record's rows
// (2 x 205.41 at 4 % with 19 % withheld: 349.20 for 410.82 + 16.43 - 78.06). The flat table
// and the A3 file charge what was billed, as the books do, the flat table naming the rounding.
TEST_F(ExportServiceTest, AnOldRuleInvoiceIsExportedAtItsBilledTotal) {
  models::InvoiceFields old;
  old.items = {models::InvoiceItem({.quantity = 2, .unit_price = 205.41, .vat_rate = 4})};
  old.irpf_rate = 19;
  // This rule reproduces the old total. The ASSERT below guards the premise: if the model gave
  // 349.19 here, there would be no rounding left to test.
  old.figures_rule = models::FiguresRule::binary_sums;
  const json data = models::Invoice(old).to_dict();
  ASSERT_EQ(data["total_amount"], 349.2);
  json row = invoice_row(0, "F1", "A", "6", "2026-02-10", data["items"],
                         {{"irpf_rate", 19}, {"irpf_amount", data["irpf_amount"]}});
  // invoice_row works out its own total from the lines, so the billed one has to be put over it.
  row["total_amount"] = data["total_amount"];
  insert(row);

  const json cfg = effective(json());
  run("flat_csv", out("flat.csv"), cfg);
  // Pairs headings with values, so the checks do not depend on how many rate columns stand before
  // the totals.
  const json flat = run_python(root(), R"(
import csv, io, json, sys
body = open(sys.argv[1], 'rb').read().decode('utf-8-sig')
rows = list(csv.reader(io.StringIO(body, newline=''), delimiter=';'))
print(json.dumps(dict(zip(rows[0], rows[1]))))
)",
                               {out("flat.csv").string()});
  EXPECT_EQ(flat["Base total"], "410,82");
  EXPECT_EQ(flat["IVA total"], "16,43");
  EXPECT_EQ(flat["Retención IRPF"], "78,06");
  EXPECT_EQ(flat["Total factura"], "427,25");
  EXPECT_EQ(flat["Total a cobrar"], "349,20");
  // The rows give 427.25 - 78.06 = 349.19, so the cent up to the billed 349.20 appears as rounding
  // instead of changing the base, VAT or withholding.
  EXPECT_EQ(flat["Redondeo"], "0,01");

  run("a3", out("SUENLACE.DAT"), cfg);
  const std::string a3 = read_file(out("SUENLACE.DAT"));
  ASSERT_EQ(a3.size(), 2u * 256);
  EXPECT_EQ(a3.substr(13, 1), "1");
  // The header holds the billed total and the withholding at offsets 66 and 80. In the second
  // record, which starts at byte 256, the same offsets hold base and VAT.
  EXPECT_EQ(a3.substr(66, 14), "+0000000349.20");
  EXPECT_EQ(a3.substr(80, 14), "+0000000078.06");
  EXPECT_EQ(a3.substr(256 + 66, 14), "+0000000410.82");
  EXPECT_EQ(a3.substr(256 + 80, 14), "+0000000016.43");
}

TEST_F(ExportServiceTest, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
  // The records are built directly, without the store, because the writers are called without the
  // service here. Two hundred of them push each format past the 4 KiB limit used below.
  std::vector<AccountingRecord> records;
  for (int i = 0; i < 200; ++i) {
    records.push_back(build_record(invoice_row(
        i, i % 2 ? "R1" : "F1", "A", std::to_string(i), "2026-01-01",
        json::array({line(1, i + 1, 21), line(2, i, 10)}), {{"original_invoice_number", "7"}})));
  }
  const json cfg = effective({{"include_collections", true}});
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      writers = {
          {"aeat.xlsx",
           [&](const auto& p) { write_aeat_xlsx(p, records, cfg, ISSUER, "E", "2026"); }},
          {"aeat.csv", [&](const auto& p) { write_aeat_csv(p, records, cfg); }},
          {"flat.xlsx", [&](const auto& p) { write_flat_xlsx(p, records); }},
          {"flat.csv", [&](const auto& p) { write_flat_csv(p, records); }},
          {"SUENLACE.DAT",
           [&](const auto& p) {
             a3_suenlace_writer::write_suenlace(p, records, cfg, json::array());
           }},
      };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    const auto dir = root() / ("fail-" + name);
    // A folder per writer, so that the listing afterwards shows just what this writer left behind.
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    write_file(path, "earlier good file");
    // The child may write 4 KiB per file: every writer's file is larger.
    qv::testing::run_forked_workers(1, 1, [&](int, int) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The limit is set in the forked child because it holds for the whole process and would
      // break the parent's later writes. SIGXFSZ is ignored first: by default it kills the
      // process, whereas ignored it lets the write fail with an error the writer can report.
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // A thrown exception is the expected end and returns normally. The runtime_error after the
      // block stands outside the try, so a write that wrongly succeeds is not swallowed by the
      // same catch.
      try {
        write(path);
      } catch (const std::exception&) {
        return;
      }
      throw std::runtime_error("the write did not fail");
    });
    EXPECT_EQ(read_file(path), "earlier good file");
    // One entry means the partly written temporary was removed as well as kept away from the real
    // name.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{name});

    // A link at the destination is replaced by the file, never followed.
    const auto target = dir / "target";
    write_file(target, "other");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    // Runs in the parent, without the size limit. Writing through the link would put the table
    // into "target" and leave the link in place; the two checks below rule out both.
    write(path);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(target), "other");
  }
}

TEST_F(ExportServiceTest, TwoExportsToOnePathLeaveOneWholeFile) {
  for (int i = 1; i <= 30; ++i) {
    insert(invoice_row(0, "F1", "A", std::to_string(i), "2026-02-01",
                       json::array({line(i, 3.5, 21), line(1, i, 10)})));
  }
  const json cfg = effective(json());
  // Each format is first written alone. These two files are the references for the race, which
  // works because the same data and settings give the same bytes.
  run("flat_csv", out("flat.csv"), cfg);
  run("aeat_csv", out("aeat.csv"), cfg);
  const std::string flat = read_file(out("flat.csv"));
  const std::string aeat = read_file(out("aeat.csv"));
  const auto path = out("both.csv");
  // Several rounds give the threads more chances to overlap, and from the second on the
  // destination already exists. The two formats differ, so a file mixed from both equals neither
  // reference.
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] { run("flat_csv", path, cfg); });
    std::thread b([&] { run("aeat_csv", path, cfg); });
    a.join();
    b.join();
    const std::string got = read_file(path);
    EXPECT_TRUE(got == flat || got == aeat) << got.size();
  }
  // Temporaries of the racing exports would be listed here too, since they share the folder.
  EXPECT_EQ(folder_names(root() / "out"),
            (std::vector<std::string>{"aeat.csv", "both.csv", "flat.csv"}));
}

// Figures of generated invoices, read back from the flat and AEAT CSV files by python: the rate
// columns add up to the totals, the book rows' withholding to the invoice's, what is billed is
// total less withholding plus the rounding, and every amount has two places.
constexpr const char* CHECK_FIGURES = R"(
import csv, io, json, sys
from decimal import Decimal
def read(path):
    body = open(path, 'rb').read().decode('utf-8-sig')
    return list(csv.reader(io.StringIO(body, newline=''), delimiter=';'))
def d(t):
    assert t.count(',') == 1 and len(t.split(',')[1]) == 2, t
    return Decimal(t.replace(',', '.'))
flat, book = read(sys.argv[1]), read(sys.argv[2])
head, problems = flat[0], []
pairs = [(i, i + 1) for i, h in enumerate(head) if h.startswith('Base ') and h.endswith('%')]
total_at = head.index('Base total')
by_number = {}
for r in book[1:]:
    by_number.setdefault(r[35], []).append(r)
for r in flat[1:]:
    base, vat, re, irpf, total, billed, rounding = (d(r[total_at + k]) for k in range(7))
    if sum((d(r[b]) for b, _ in pairs if r[b]), Decimal(0)) != base: problems.append(('base', r[2]))
    if sum((d(r[v]) for _, v in pairs if r[v]), Decimal(0)) != vat: problems.append(('vat', r[2]))
    if total - irpf + rounding != billed: problems.append(('billed', r[2]))
    if base + vat + re != total: problems.append(('total', r[2]))
    rows = by_number[r[2]]
    if sum((d(x[31]) for x in rows if x[31]), Decimal(0)) != irpf: problems.append(('irpf', r[2]))
    if sum(d(x[21]) for x in rows) != base: problems.append(('book base', r[2]))
    if sum(d(x[20]) for x in rows) != total: problems.append(('book total', r[2]))
print(json.dumps({'invoices': len(flat) - 1, 'book_rows': len(book) - 1, 'problems': problems[:10]}))
)";

TEST_F(ExportServiceTest, GeneratedInvoicesAddUpInBothTables) {
  // The fixed seed makes a run repeatable. Several rng() calls stand in one argument list, and C++
  // leaves their order to the compiler, so another compiler may draw other invoices; the checks
  // are therefore relations between figures, not fixed amounts.
  std::mt19937 rng(39);
  static constexpr double RATES[] = {21, 10, 5.5, 4, 0};
  static constexpr const char* OPS[] = {"S1", "S1", "S1", "E1", "S2"};
  static constexpr const char* DISCOUNTS[] = {"", "10", "12,5 %", "33.3"};
  for (int i = 0; i < 1000; ++i) {
    const bool refund = rng() % 8 == 0;
    json items = json::array();
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
      // Dividing 1 to 5 by 1 to 3 gives quantities such as 5/3 that have no exact decimal form and
      // force rounding. The factor of 1.0 or -1.0 comes first, so the whole expression is computed
      // in double and the sign is kept.
      json item = line((refund ? -1.0 : 1.0) * (1 + rng() % 5) / (1 + rng() % 3),
                       static_cast<double>(rng() % 100000) / 100, RATES[rng() % 5], OPS[rng() % 5],
                       rng() % 6 == 0 ? 5.2 : 0);
      // Discounts are free text, so the choices cover none, a whole number, a comma with a percent
      // sign and a decimal point.
      item["discount"] = DISCOUNTS[rng() % 4];
      items.push_back(item);
    }
    json extra = json::object();
    if (rng() % 3 == 0) extra["irpf_rate"] = rng() % 2 ? 15 : 7;
    // Months 01 to 03 and days 10 to 18 keep the dates inside the quarter, which the count of 1000
    // below relies on.
    json row = invoice_row(
        0, refund ? "R1" : "F1", "G", std::to_string(i),
        "2026-0" + std::to_string(1 + rng() % 3) + "-1" + std::to_string(rng() % 9), items, extra);
    // Stored totals a cent off, now and then: the record moves the leftover.
    if (rng() % 10 == 0) row["total_vat"] = row["total_vat"].get<double>() + 0.01;
    insert(row);
  }
  const json cfg = effective(json());
  run("flat_csv", out("flat.csv"), cfg);
  run("aeat_csv", out("aeat.csv"), cfg);
  const json got =
      run_python(root(), CHECK_FIGURES, {out("flat.csv").string(), out("aeat.csv").string()});
  EXPECT_EQ(got["invoices"], 1000);
  // An invoice gives at least one book row and more when its lines differ in rate or operation, so
  // 1000 is the lower bound and not the exact count.
  EXPECT_GE(got["book_rows"].get<int>(), 1000);
  // The script compares Decimals exactly, without tolerance, and reports at most ten mismatches
  // with the invoice number, enough to trace a failure.
  EXPECT_EQ(got["problems"], json::array());
}

}  // namespace
}  // namespace qv::services::accounting::testing
