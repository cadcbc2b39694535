/*
 * Compares the rows XlsxRowReader gives with those openpyxl shows for the same file, and checks
 * that damaged or unsuitable workbooks are refused. Workbooks come from two sources: the embedded
 * Python script, which writes one and prints its rows as JSON, or XML parts written here and
 * zipped with write_zip_atomically. Both sides end up as a JSON array of rows of texts, so a whole
 * sheet is compared at once, gaps and empty cells included. The last test goes one layer down and
 * reads archive entries through ZipReader.
 */
#include "utils/xlsx_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "utils/zip_archive.h"

namespace qv::utils {
namespace {

using json = nlohmann::json;
using qv::testing::run_command;
using qv::testing::write_file;

// Workbooks made by the common Python library, and what its read-only, values-only reader
// shows of each row of the active sheet (str() of each value, "" for an empty cell).
constexpr const char* PYTHON_WORKBOOKS = R"(
import datetime, json, sys
import openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904

def typed(path, mac=False):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = 'First'
    if mac:
        wb.epoch = CALENDAR_MAC_1904
    ws.append(['code', 'n', 'f', 'when'])
    ws.append(['A', 25, 62.0, datetime.date(2025, 3, 1)])
    ws.append(['B', 10**16, 0.000015, datetime.datetime(2041, 5, 6, 7, 8, 9, 123000)])
    ws.append(['C', True, False, datetime.time(13, 45, 30)])
    ws.append(['  ', ' ', '', None])
    ws.append(['D', 1e16, -3, datetime.timedelta(hours=26, seconds=1)])
    ws.append(['E', -0.5, 123456789.125, datetime.date(1900, 1, 15)])
    ws.append(['F', 'caf\u00e9 \u00f1', 2**70, datetime.datetime(9999, 12, 31, 23, 59, 59)])
    ws['H9'] = 'far'
    ws['A12'] = 'after a gap'
    second = wb.create_sheet('Second')
    second.append(['x'])
    wb.save(path)

def active_second(path):
    wb = openpyxl.Workbook()
    wb.active.append(['first sheet'])
    second = wb.create_sheet('Second')
    second.append(['from', 'second'])
    wb.active = 1
    wb.save(path)

def show(path):
    ws = openpyxl.load_workbook(path, read_only=True, data_only=True).active
    print(json.dumps([['' if v is None else str(v) for v in row]
                      for row in ws.iter_rows(values_only=True)]))

kind, path = sys.argv[1], sys.argv[2]
if kind == 'typed': typed(path)
elif kind == 'mac': typed(path, mac=True)
elif kind == 'second': active_second(path)
show(path)  # kind 'given': a workbook made elsewhere
)";

// Reads until next() gives no row. An empty row must still come back as a vector, or the rows
// after a gap would move up and no longer match.
json our_rows(const std::filesystem::path& path) {
  XlsxRowReader reader(path);
  json rows = json::array();
  while (std::optional<std::vector<std::string>> row = reader.next()) rows.push_back(*row);
  return rows;
}

class XlsxReaderTest : public qv::testing::IsolatedTest {
 protected:
  // Writes the script anew, runs it and parses what it prints. For the kinds that make a workbook
  // this also creates the file at path, so it must run before our own reader. With "given" the
  // script leaves the file as it is and only reads it. A failed run is recorded by EXPECT_EQ, and
  // output that is not JSON then ends the test through the exception of parse.
  json python(const std::string& kind, const std::filesystem::path& path) {
    write_file(root() / "books.py", PYTHON_WORKBOOKS);
    const auto result = run_command("/usr/bin/python3 '" + (root() / "books.py").string() + "' " +
                                    kind + " '" + path.string() + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
};

TEST_F(XlsxReaderTest, CellTextsMatchTheReadOnlyValuesReader) {
  // "typed" and "mac" hold the same values under two date epochs, 1900 and 1904, so a date read
  // with the wrong one would be off by about four years. "second" makes the second sheet active,
  // which catches a reader that takes the first.
  for (const char* kind : {"typed", "mac", "second"}) {
    SCOPED_TRACE(kind);
    const auto path = root() / (std::string(kind) + ".xlsx");
    // Creates the workbook that the next line reads.
    const json expected = python(kind, path);
    EXPECT_EQ(our_rows(path), expected);
  }
}

TEST_F(XlsxReaderTest, SharedStringsReadAsTheValuesReaderReadsThem) {
  // Rich text (runs with their properties, the plain text after a run, a second text in an
  // item or run, which replaces the first), phonetic runs, references and a CDATA section,
  // kept blanks, empty items and an item holding no text.
  const std::string strings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"9\">"
      "<si><t>plain</t></si>"
      "<si><r><rPr><b/></rPr><t>bold </t></r><r><t xml:space=\"preserve\"> and </t></r>"
      "<r><t>replaced</t><t>kept</t></r></si>"
      "<si><r><t>run first, </t></r><t>replaced</t><t>plain second</t></si>"
      "<si><t>\xE6\x9D\xB1\xE4\xBA\xAC</t><rPh sb=\"0\" eb=\"2\"><t>tokyo</t></rPh>"
      "<phoneticPr fontId=\"1\"/></si>"
      "<si><t>a &amp; b &#233; <![CDATA[<c>]]></t></si>"
      "<si><t xml:space=\"preserve\">  two blanks  </t></si>"
      "<si/>"
      "<si><t/></si>"
      "<si><rPh sb=\"0\" eb=\"1\"><t>only phonetic</t></rPh></si>"
      "</sst>";
  std::string cells;
  // Points the cells at the table backwards: A1 names item 8, B1 item 7, and so on to I1 with item
  // 0. A reader that handed out the strings in order instead of by index would fail.
  for (int i = 0; i < 9; ++i) {
    cells += "<c r=\"" + std::string(1, static_cast<char>('A' + i)) + "1\" t=\"s\"><v>" +
             std::to_string(8 - i) + "</v></c>";
  }
  const std::string sheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData><row r=\"1\">" +
      cells +
      "</row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v>"
      "</c></row></sheetData></worksheet>";
  const std::string workbook =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  // The workbook names its sheet by rId1, and this part turns that into a file. Targets are
  // relative to xl/, so worksheets/sheet1.xml is the entry xl/worksheets/sheet1.xml.
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  // openpyxl finds the workbook part through these content types, so this archive must carry them
  // for the comparison to run.
  const std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>";
  const std::string package_rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const auto path = root() / "strings.xlsx";
  write_zip_atomically(path, {{"[Content_Types].xml", types},
                              {"_rels/.rels", package_rels},
                              {"xl/workbook.xml", workbook},
                              {"xl/_rels/workbook.xml.rels", rels},
                              {"xl/worksheets/sheet1.xml", sheet},
                              {"xl/sharedStrings.xml", strings}});
  const json ours = our_rows(path);
  EXPECT_EQ(ours, python("given", path));
  // A2 names item 1, whose runs give "bold ", " and " and "kept". The blanks at the joint both
  // stay, and "kept" has replaced the first text of its run.
  EXPECT_EQ(ours[1][0], "bold  and kept");

  // An item the sheet names beyond the table, and a table that is not well-formed.
  std::string beyond = sheet;
  // The table has items 0 to 8, so 9 is the first index past its end. The 8 is the length of
  // "<v>1</v>", and find stops at its first occurrence, which is H1 in the first row.
  beyond.replace(beyond.find("<v>1</v>"), 8, "<v>9</v>");
  write_zip_atomically(root() / "beyond.xlsx", {{"xl/workbook.xml", workbook},
                                                {"xl/_rels/workbook.xml.rels", rels},
                                                {"xl/worksheets/sheet1.xml", beyond},
                                                {"xl/sharedStrings.xml", strings}});
  // The rows are read here too, while the broken table below must be refused by the constructor
  // alone.
  EXPECT_THROW(our_rows(root() / "beyond.xlsx"), XlsxError);
  // Cutting the table in half leaves its elements unclosed.
  write_zip_atomically(root() / "broken.xlsx",
                       {{"xl/workbook.xml", workbook},
                        {"xl/_rels/workbook.xml.rels", rels},
                        {"xl/worksheets/sheet1.xml", sheet},
                        {"xl/sharedStrings.xml", strings.substr(0, strings.size() / 2)}});
  EXPECT_THROW(XlsxRowReader(root() / "broken.xlsx"), XlsxError);
}

TEST_F(XlsxReaderTest, RefusesWhatIsNotASafeWorkbook) {
  // Plain text under an .xlsx name: the content is not a zip archive at all.
  write_file(root() / "text.xlsx", "code,name\n");
  EXPECT_THROW(XlsxRowReader(root() / "text.xlsx"), XlsxError);

  // The sheet is well-formed XML, but it declares an entity of its own and uses it in a cell. The
  // constructor must throw, before any row is asked for.
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]>"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&a;</t></is></c></row></sheetData>"
      "</worksheet>";
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  const std::string workbook =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  write_zip_atomically(root() / "entity.xlsx", {{"xl/workbook.xml", workbook},
                                                {"xl/_rels/workbook.xml.rels", rels},
                                                {"xl/worksheets/sheet1.xml", doctype}});
  EXPECT_THROW(XlsxRowReader(root() / "entity.xlsx"), XlsxError);

  // The workbook still names rId1, but there is neither a relationships part to resolve it nor a
  // sheet.
  write_zip_atomically(root() / "nosheet.xlsx", {{"xl/workbook.xml", workbook}});
  EXPECT_THROW(XlsxRowReader(root() / "nosheet.xlsx"), XlsxError);

  std::vector<ZipMember> crowded = {{"xl/workbook.xml", workbook},
                                    {"xl/_rels/workbook.xml.rels", rels}};
  // Together with the two members above, the archive holds MAX_ENTRIES + 2 entries.
  for (uint64_t i = 0; i < XlsxRowReader::MAX_ENTRIES; ++i) {
    crowded.push_back({"xl/filler/" + std::to_string(i), ""});
  }
  write_zip_atomically(root() / "crowded.xlsx", crowded);
  EXPECT_THROW(XlsxRowReader(root() / "crowded.xlsx"), XlsxError);
}

// The second argument of read is the largest size allowed for the unpacked entry, and the limit
// itself is included: "ok" passes with 2 and throws with 1, and 100000 bytes pass with 100000 and
// throw with 99999. The same reader serves all the calls, so a refused read must leave it usable
// for the next.
TEST_F(XlsxReaderTest, ArchiveEntriesAreReadWithinTheirBounds) {
  write_zip_atomically(root() / "a.zip", {{"big.txt", std::string(100000, 'a')}, {"s.txt", "ok"}});
  ZipReader archive(root() / "a.zip");
  EXPECT_EQ(archive.read("s.txt", 2), "ok");
  EXPECT_THROW(archive.read("s.txt", 1), ZipReadError);
  EXPECT_THROW(archive.read("big.txt", 99999), ZipReadError);
  EXPECT_EQ(archive.read("big.txt", 100000).size(), 100000u);
  // Reading an entry that does not exist throws, whereas has() answers the question without an
  // exception.
  EXPECT_THROW(archive.read("missing.txt", 10), ZipReadError);
  EXPECT_FALSE(archive.has("missing.txt"));
}

}  // namespace
}  // namespace qv::utils
