/*
 * Tests the import and export of customers as CSV and XLSX files. The import checks each row and
 * saves the good ones under the tax id exactly as written, reporting the others by row number. The
 * export writes every stored customer, including those the import would refuse, so a round trip
 * brings back only the ones with a valid Spanish tax id. Exact file contents are compared, which
 * fixes the line ends, the quoting and the order of the rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/sheets/sheet_store_fixture.h"

namespace qv::services {
namespace {

using qv::testing::read_file;

class CsvCustomers : public testing::SheetStoreTest {
 protected:
  ImportResult import(const std::string& file) {
    return CSVService().import_customers(file, store());
  }
  json customer(const std::string& nif) { return store().get_customer(nif); }
};

TEST_F(CsvCustomers, ImportChecksEachRowAndKeysTheTaxIdAsWritten) {
  // The trigger lets one otherwise valid row fail inside the database, so the import has to report
  // it and go on.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON customers WHEN NEW.name = 'Falla' "
      "BEGIN SELECT RAISE(ABORT, 'database is busy'); END");
  // The letter of a personal tax id comes from its number modulo 23: 12345678 leaves 14, which
  // stands for Z. For X1234567 the X counts as 0, and 1234567 leaves 19, which stands for L, so
  // the A is refused. Length is checked too: FR12345678901 has 13 characters. The email b@x passes
  // without a dot, while a text with no @ does not.
  const struct {
    const char* line;
    const char* message;  // "" for a saved row
  } cases[] = {
      {"12345678z,Ana,,,,", ""},
      {",Sin NIF,,,,", "NIF is required"},
      {"X1234567A,Extranjero,,,,",
       "Invalid NIF 'X1234567A': Invalid NIE checksum. Expected letter: L"},
      {"B12345674,,,,,", "Name is required"},
      {"FR12345678901,Foreign,,,,",
       "Invalid NIF 'FR12345678901': NIF must be 9 characters, got 13"},
      {"12345678Z,Beto,Calle 1,beto.example.com,,", "Invalid email format"},
      {"12345678Z,Beto,Calle 1,b@x,600,nota", ""},
      {"00000000T,Falla,,,,", "database is busy"},
      {"12345678Z,Beto bis,,,,", ""},  // the same key again: its later values stay
      {"B 1234567-4,Guiones,,@,,", ""},
  };
  std::string text = "nif,name,address,email,phone,notes\r\n";
  std::vector<std::string> expected;
  int row = 1;
  for (const auto& c : cases) {
    text += std::string(c.line) + "\r\n";
    ++row;
    if (*c.message != '\0') expected.push_back("Row " + std::to_string(row) + ": " + c.message);
  }
  const ImportResult result = import(csv("c.csv", text));
  // Rows 2, 8, 10 and 11 are saved. Row 10 updates the customer of row 8, so four imports leave
  // three customers in the table.
  EXPECT_EQ(result.count, 4);
  ASSERT_EQ(result.errors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == "Row 9: database is busy") {
      // The store's own wording follows the row prefix.
      EXPECT_EQ(result.errors[i].rfind("Row 9: ", 0), 0u) << result.errors[i];
      EXPECT_NE(result.errors[i].find("database is busy"), std::string::npos) << result.errors[i];
    } else {
      EXPECT_EQ(result.errors[i], expected[i]);
    }
  }
  // The check accepts either case of the letter but the key keeps it, so 12345678z and 12345678Z
  // are two customers. Spaces and hyphens are kept in the key in the same way.
  EXPECT_EQ(customer("12345678z")["name"], "Ana");
  const json beto = customer("12345678Z");
  EXPECT_EQ(beto["name"], "Beto bis");
  EXPECT_EQ(beto["address"], "");  // a blank cell blanks the stored value
  EXPECT_EQ(beto["email"], "");
  EXPECT_EQ(customer("B 1234567-4")["name"], "Guiones");
  EXPECT_EQ(value("SELECT COUNT(*) FROM customers"), 3);
}

TEST_F(CsvCustomers, HeadersMatchOnlyByTheirExactText) {
  // A CSV header must match to the letter, so a leading space makes the column unknown, whereas
  // the XLSX header with spaces around it is accepted. A file with a header and no rows is no
  // error: it gives a count of 0 and no messages.
  const struct {
    std::string file;
    ImportResult expected;
  } cases[] = {
      {csv("caps.csv", "NIF,name\n12345678Z,Ana\n"), {0, {"Row 2: NIF is required"}}},
      {csv("es.csv", "nif,Nombre\n12345678Z,Ana\n"), {0, {"Row 2: Name is required"}}},
      {csv("blank.csv", " nif,name\n12345678Z,Ana\n"), {0, {"Row 2: NIF is required"}}},
      {csv("header.csv", "nif,name,email\n"), {0, {}}},
      {xlsx("trim.xlsx", json::parse(R"([[" nif ", "name"], ["12345678Z", "Ana"]])")), {1, {}}},
      {path("missing.xlsx"), {0, {"File not found: " + path("missing.xlsx")}}},
  };
  for (const auto& c : cases) {
    const ImportResult result = import(c.file);
    EXPECT_EQ(result.count, c.expected.count) << c.file;
    EXPECT_EQ(result.errors, c.expected.errors) << c.file;
  }
}

TEST_F(CsvCustomers, ExportWritesEveryCustomerAndReimportsTheSpanishOnes) {
  const std::string empty = path("empty.csv");
  const WriteResult none = CSVService().export_customers(empty, store());
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "Exported 0 customers");
  // With no customers the file still gets its header line, ended by CRLF.
  EXPECT_EQ(read_file(empty), "nif,name,address,email,phone,notes\r\n");

  store().save_customer({.nif = "12345678Z",
                         .name = "Ana",
                         .address = "Calle 1, Madrid",
                         .email = "ana@example.com"});
  // The store accepts an empty tax id and a foreign one, which the import refuses. The quotes and
  // the line break here, and the comma in Ana's address, are what forces quoting in the export.
  store().save_customer({.nif = "", .name = "Bar \"Pepe\"", .notes = "sin\nNIF"});
  store().save_customer({.nif = "FR123", .name = "Zoe"});
  const std::string out = path("out.csv");
  const WriteResult written = CSVService().export_customers(out, store());
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.message, "Exported 3 customers");
  EXPECT_EQ(read_file(out),
            "nif,name,address,email,phone,notes\r\n"
            "12345678Z,Ana,\"Calle 1, Madrid\",ana@example.com,,\r\n"
            ",\"Bar \"\"Pepe\"\"\",,,,\"sin\nNIF\"\r\n"
            "FR123,Zoe,,,,\r\n");

  const json before = store().get_all_customers();
  const ImportResult back = import(out);
  EXPECT_EQ(back.count, 1);
  // Rows are counted as records, not as lines of text: the note of row 3 spans two lines, yet
  // FR123 is still row 4.
  EXPECT_EQ(back.errors, (std::vector<std::string>{
                             "Row 3: NIF is required",
                             "Row 4: Invalid NIF 'FR123': NIF must be 9 characters, got 5"}));
  // Ana is written back with the same values and the refused rows touch nothing, so the stored
  // customers are unchanged.
  EXPECT_EQ(store().get_all_customers(), before);
}

// Text a spreadsheet would run as a formula is written with a leading "'".
TEST_F(CsvCustomers, ExportedTextNeverReadsAsAFormula) {
  // The values start with =, @, + and -, the four characters that get the apostrophe, even in a
  // harmless name such as +34 Tienda. The second customer comes out first because the export is
  // sorted by name, and + sorts before =.
  store().save_customer({.nif = "12345678Z", .name = "=cmd|' /C calc'!A0", .notes = "@SUM(1+1)"});
  store().save_customer({.nif = "B12345674", .name = "+34 Tienda", .address = "-2+3 Bar"});
  const std::string out = path("out.csv");
  ASSERT_TRUE(CSVService().export_customers(out, store()).ok);
  EXPECT_EQ(read_file(out),
            "nif,name,address,email,phone,notes\r\n"
            "B12345674,'+34 Tienda,'-2+3 Bar,,,\r\n"
            "12345678Z,'=cmd|' /C calc'!A0,,,,'@SUM(1+1)\r\n");
}

TEST_F(CsvCustomers, TheTemplatesImportAsTwoCustomers) {
  // The extension in capitals must still be treated as a workbook. Both files hold the same two
  // tax ids, so the second import updates the customers of the first.
  for (const char* name : {"customers.csv", "customers.XLSX"}) {
    ASSERT_TRUE(CSVService::create_customers_template(path(name)));
    const ImportResult result = import(path(name));
    EXPECT_EQ(result.count, 2) << name;
    EXPECT_EQ(result.errors, std::vector<std::string>{}) << name;
  }
  EXPECT_EQ(customer("B12345674")["notes"], "");
  EXPECT_EQ(customer("12345678Z")["address"], "Calle Mayor 1, Madrid");
}

}  // namespace
}  // namespace qv::services
