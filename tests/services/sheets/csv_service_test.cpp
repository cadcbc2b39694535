#include "services/sheets/csv_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "utils/csv.h"

namespace qv::services {
namespace {

using json = nlohmann::json;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// What the common dynamic-language reader makes of a file: the sniffed dialect (or the
// standard one), then one list of [key, trimmed value] pairs per data row.
constexpr const char* PYTHON_CSV_ROWS = R"(
import csv, json, sys
csv.field_size_limit(131072)
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    sample = f.read(4096)
    f.seek(0)
    try:
        dialect = csv.Sniffer().sniff(sample, delimiters=',;\t|')
    except csv.Error:
        dialect = csv.excel
    rows = [[[k, (v or '').strip()] for k, v in row.items() if k is not None]
            for row in csv.DictReader(f, dialect=dialect)]
print(json.dumps(rows))
)";

json our_rows(const std::string& path) {
  json rows = json::array();
  auto reader = CSVService::iter_csv_rows(path, {});
  while (std::optional<SheetRow> row = reader->next()) {
    json cells = json::array();
    for (const auto& [key, text] : row->cells()) cells.push_back({key, text});
    rows.push_back(cells);
  }
  return rows;
}

class CsvReadingTest : public qv::testing::IsolatedTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (root() / name).string();
    write_file(path, bytes);
    return path;
  }
  json python_rows(const std::string& path) {
    write_file(root() / "rows.py", PYTHON_CSV_ROWS);
    const auto result =
        run_command("/usr/bin/python3 '" + (root() / "rows.py").string() + "' '" + path + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
};

TEST_F(CsvReadingTest, RowsMatchTheSniffingDictReader) {
  std::string many;
  for (int i = 0; i < 400; ++i) many += "x" + std::to_string(i) + ";y;z\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"semicolons", "code;name\r\nP1;Widget\r\n"},
      {"short and long rows", "a,b,c\n1,2,3\n4,5\n6,7,8,9\n"},
      {"quoted comma and doubled quote", "name,notes\n\"Smith, J\",\"He said \"\"hi\"\"\"\n"},
      {"tabs", "a\tb\n1\t2\n3\t4\n"},
      {"bars", "a|b\n1|2\n3|4\n"},
      {"one column", "code\nA\nB\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "code,name\nP1,W\n"},
      {"empty line and delimiters only", "a;b\n\n;\nx;y\n"},
      {"duplicate headers", "a,b,a\n1,2,3\n"},
      {"line break in a quoted field", "a,b\n\"line1\nline2\",x\n"},
      {"carriage returns only", "a,b\r1,2\r3,4\r"},
      {"blank after each delimiter", "a, b, c\n1, 2, 3\n"},
      {"single quotes", "a,b\n'x,y',z\n'p,q',r\n"},
      {"quote left open at the end", "a,b\n1,\"2\n"},
      {"non-ASCII text",
       "c\xC3\xB3"
       "digo;descripci\xC3\xB3n\nP1;Caf\xC3\xA9 \xC3\xB1\n"},
      {"first line empty", "\na,b\n1,2\n"},
      {"no consistent delimiter", "abc\ndef,g\nh;i|j\n"},
      {"quotes without doubling", "\"a\"\"b\",c\n\"d\",e\n"},
      {"more lines than the sample", many},
      {"blank header and padded cells", "code, name ,\n P1 ,  Widget ,x\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = file("in.csv", bytes);
    EXPECT_EQ(our_rows(path), python_rows(path));
  }
}

TEST_F(CsvReadingTest, RowMapsFollowTheExpectedKeysAndAliases) {
  const std::string path = file("p.csv", "Code;name;Extra\nP1;Widget;1\n");
  auto rows = CSVService::iter_csv_rows(path, {"code", "name", "price"});
  std::optional<SheetRow> row = rows->next();
  ASSERT_TRUE(row);
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"Code", "P1"}, {"name", "Widget"}, {"Extra", "1"}, {"code", ""}, {"price", ""}};
  EXPECT_EQ(row->cells(), plain);
  EXPECT_FALSE(rows->next());

  const std::string aliased = file("a.csv", "DIRECCIÓN  destinatario;Otra\nCalle 1;x\n");
  auto aliased_rows =
      CSVService::iter_csv_rows(aliased, {"recipient_address"},
                                {{norm_header("Dirección destinatario"), "recipient_address"}});
  row = aliased_rows->next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("recipient_address"), "Calle 1");
  EXPECT_EQ(row->get("Otra"), "x");
}

TEST_F(CsvReadingTest, ErrorsArriveAtTheFirstRowAndByKind) {
  auto missing = CSVService::iter_csv_rows((root() / "none.csv").string(), {"code"});
  try {
    missing->next();
    FAIL() << "no error";
  } catch (const SheetFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + (root() / "none.csv").string());
  }

  const std::string huge = file("huge.csv", "a,b\n1," + std::string(131073, 'x') + "\n");
  auto rows = CSVService::iter_csv_rows(huge, {});
  EXPECT_THROW(rows->next(), utils::CsvError);
  const std::string fits = file("fits.csv", "a,b\n1," + std::string(131072, 'x') + "\n");
  EXPECT_EQ(CSVService::iter_csv_rows(fits, {})->next()->get("b").size(), 131072u);

  const std::string broken = file("broken.csv", "a,b\n1,2\n3,\xFF\n");
  auto decoding = CSVService::iter_csv_rows(broken, {});
  // The sample already holds the bad byte: the first request fails, not as a CSV error.
  try {
    decoding->next();
    FAIL() << "no error";
  } catch (const utils::CsvError&) {
    FAIL() << "a decoding error is not a CSV format error";
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(CSVService::iter_csv_rows(file("empty.csv", ""), {})->next());
}

TEST_F(CsvReadingTest, WorkbookRowsKeepHeaderColumnsAndSkipBlankRows) {
  const std::string path = (root() / "p.xlsx").string();
  write_file(root() / "make.py",
             "import sys, openpyxl\n"
             "wb = openpyxl.Workbook()\n"
             "ws = wb.active\n"
             "ws.append([' code', None, 'name', 'code'])\n"
             "ws.append(['P1', 'lost', 'Widget', 'P1b', 'beyond'])\n"
             "ws.append([None, '  ', ''])\n"
             "ws.append([25, None, True])\n"
             "wb.save(sys.argv[1])\n");
  ASSERT_EQ(run_command("/usr/bin/python3 '" + (root() / "make.py").string() + "' '" + path + "'")
                .status,
            0);
  auto rows = CSVService::iter_xlsx_rows(path, {"code", "price"});
  std::optional<SheetRow> first = rows->next();
  ASSERT_TRUE(first);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"code", "P1b"}, {"name", "Widget"}, {"price", ""}};
  EXPECT_EQ(first->cells(), expected);
  std::optional<SheetRow> second = rows->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get("code"), "");
  EXPECT_EQ(second->get("name"), "True");
  EXPECT_FALSE(rows->next());
}

TEST(CsvServiceValuesTest, NumbersFollowTheCellGrammar) {
  const std::vector<std::pair<json, double>> readable = {
      {"1.234,56", 1234.56}, {"1,234.56", 1234.56},
      {"100,50", 100.5},     {"1,234", 1.234},
      {"1.234", 1.234},      {"1 234,5 \u20AC", 1234.5},
      {"12 %", 12.0},        {"$12", 12.0},
      {"-5", -5.0},          {"1e3", 1000.0},
      {"+7", 7.0},           {"   ", 9.0},
      {nullptr, 9.0},        {3, 3.0},
      {true, 1.0},           {"\u00A01,5", 1.5}};
  for (const auto& [value, expected] : readable) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(CSVService::to_float(value, 9.0), expected);
  }
  for (const json& value :
       {json("1.234.567"), json("\u20AC"), json("%"), json("1\t2"), json("abc"), json("1_000")}) {
    SCOPED_TRACE(value.dump());
    EXPECT_THROW(CSVService::to_float(value), NumberFormatError);
  }
  EXPECT_TRUE(std::isinf(CSVService::to_float("-Infinity")));
  EXPECT_TRUE(std::isnan(CSVService::to_float("nan")));

  const std::vector<std::pair<json, int64_t>> integers = {
      {"2.5", 2}, {"3.5", 4}, {"0.5", 0}, {"-0.5", 0}, {"1,0", 1}, {"", 7}, {7, 7}};
  for (const auto& [value, expected] : integers) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(CSVService::to_int(value, 7), expected);
  }
  EXPECT_THROW(CSVService::to_int("inf"), NumberFormatError);
  EXPECT_THROW(CSVService::to_int("x"), NumberFormatError);
}

TEST(CsvServiceValuesTest, TruthLabelsAndNames) {
  for (const char* word : {"yes", "Y", "si", "S\u00CD", "TRUE", "1", "x", "True"}) {
    EXPECT_TRUE(CSVService::to_bool(word)) << word;
  }
  for (const json& value : {json("1.0"), json("no"), json(""), json(nullptr), json("0")}) {
    EXPECT_FALSE(CSVService::to_bool(value)) << value.dump();
  }
  const std::vector<std::pair<const char*, const char*>> labels = {{"02 - Efectivo", "02"},
                                                                   {"F1 - Factura completa", "F1"},
                                                                   {"private - Cliente", "private"},
                                                                   {"R1\u2013Rectificativa", "R1"},
                                                                   {"  F2  ", "F2"},
                                                                   {"-5", "-5"},
                                                                   {"", ""}};
  for (const auto& [label, code] : labels) EXPECT_EQ(CSVService::strip_label(label), code) << label;

  const std::vector<std::pair<const char*, bool>> names = {
      {"a.xlsx", true},      {"B.XLSX", true},      {"c.xlsm", true}, {"d.xls", false},
      {"e.csv", false},      {"f.xlsx.csv", false}, {".xlsx", false}, {"..xlsx", false},
      {"dir.xlsx/g", false}, {"g.", false}};
  for (const auto& [name, workbook] : names) EXPECT_EQ(CSVService::is_xlsx(name), workbook) << name;

  const std::vector<std::pair<const char*, const char*>> headers = {
      {"Dirección destinatario", "direccion destinatario"},
      {"  DIRECCION \n  Destinatario ", "direccion destinatario"},
      {"Nº factura", "no factura"},
      {"% IVA", "% iva"},
      {"invoice_ref", "invoice_ref"}};
  for (const auto& [header, normal] : headers) EXPECT_EQ(norm_header(header), normal) << header;
}

TEST(CsvServiceValuesTest, SpanishTaxIds) {
  const std::vector<std::tuple<json, bool, std::string>> cases = {
      {"12345678Z", true, "Z"},
      {" 1234-5678 z ", true, "Z"},
      {"12345678A", false, "Invalid NIF checksum. Expected letter: Z"},
      {"X1234567L", true, "L"},
      {"X1234567A", false, "Invalid NIE checksum. Expected letter: L"},
      {"X12345678", false, "Invalid NIE checksum. Expected letter: L"},
      {"X12A4567L", false, "NIE must have 7 digits after the prefix letter"},
      {"B12345674", true, ""},
      {"B12345675", false, "Invalid CIF/NIF control character"},
      {"B1234567D", false, "Invalid CIF/NIF control character"},
      {"P1234567D", true, ""},
      {"C12345674", true, ""},
      {"C1234567D", true, ""},
      {"K1234567L", true, ""},
      {"B12A45674", false, "CIF must have 7 digits after the letter"},
      {"123456789", false, "NIF must end with a letter"},
      {"I12345678", false, "NIF must start with 8 digits"},
      {"", false, "NIF is required"},
      {nullptr, false, "NIF is required"},
      {"   ", false, "NIF must be 9 characters, got 0"},
      {"B1234567", false, "NIF must be 9 characters, got 8"},
      {"1234\t5678Z", false, "NIF must be 9 characters, got 10"},
      {"12345678\u00D1", false, "Invalid NIF checksum. Expected letter: Z"},
  };
  for (const auto& [nif, valid, message] : cases) {
    SCOPED_TRACE(nif.dump());
    const NifCheck check = CSVService::validate_spanish_nif(nif);
    EXPECT_EQ(check.valid, valid);
    EXPECT_EQ(check.message, message);
    if (nif.is_string()) {
      EXPECT_EQ(check.valid, utils::validate_nif(nif.get<std::string>()));
    }
  }
}

}  // namespace
}  // namespace qv::services
