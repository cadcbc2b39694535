/*
 * Tests the import of bank accounts from CSV and XLSX files into the saved_bank_accounts table.
 * Each test writes a file, imports it for an owner, then compares the count and the row messages
 * with the rows read back by SQL. A bad row is reported and skipped while the others are still
 * saved. An account is identified by its IBAN together with its owner, so importing it again
 * updates it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/sheets/sheet_store_fixture.h"
#include "support/iban_cases.h"

namespace qv::services {
namespace {

class CsvBanks : public testing::SheetStoreTest {
 protected:
  // The default owner is used unless a test passes its own; two empty strings mean an account
  // without an owner.
  ImportResult import(const std::string& file, const std::string& nif = "B12345674",
                      const std::string& name = "Emisora") {
    return CSVService().import_banks(file, store(), nif, name);
  }
  // Reads the table directly, in order of insertion, so the tests can address accounts by index.
  json accounts() {
    utils::sqlite::Connection c = conn();
    json list = json::array();
    const auto rows = c.execute(
        "SELECT label, bank_name, iban, swift, issuer_nif, issuer_name FROM saved_bank_accounts "
        "ORDER BY id");
    for (std::size_t i = 0; i < rows.rows.size(); ++i) list.push_back(rows.object(i));
    return list;
  }
};

TEST_F(CsvBanks, TheTemplatesImportAsTwoAccountsUnderTheOwner) {
  for (const char* name : {"banks.csv", "banks.xlsx"}) {
    ASSERT_TRUE(CSVService::export_bank_template(path(name)));
    // The count covers updated accounts as well as new ones, which is why the second file also
    // gives 2.
    const ImportResult result = import(path(name));
    EXPECT_EQ(result.count, 2) << name;
    EXPECT_EQ(result.errors, std::vector<std::string>{}) << name;
  }
  // The second import updated the same two accounts.
  EXPECT_EQ(accounts(), json::parse(R"([
    {"label":"Main account","bank_name":"Banco Santander","iban":"ES9121000418450200051332",
     "swift":"BSCHESMM","issuer_nif":"B12345674","issuer_name":"Emisora"},
    {"label":"Backup account","bank_name":"CaixaBank","iban":"ES7921000813610123456789",
     "swift":"CAIXESBB","issuer_nif":"B12345674","issuer_name":"Emisora"}])"));

  // Without an owner the same IBAN is another account, updated by later owner-less imports.
  const std::string one =
      csv("one.csv", "label,bank_name,iban,swift\nSola,,ES9121000418450200051332,\n");
  // The first round inserts the account and the second updates it, so the total goes from two to
  // three and stays there.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(import(one, "", "").count, 1);
  EXPECT_EQ(accounts().size(), 3u);
  EXPECT_EQ(accounts()[2],
            json::parse(R"({"label":"Sola","bank_name":"","iban":"ES9121000418450200051332",
                                           "swift":"","issuer_nif":"","issuer_name":""})"));
}

TEST_F(CsvBanks, RowsAreCheckedNormalisedAndRepeatsSkipped) {
  // The trigger makes the database refuse one label, to show that a failed write becomes the
  // message of its row and does not stop the import.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON saved_bank_accounts WHEN NEW.label = 'Falla' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string digits32(32, '1');
  const std::string chars = ") is not a Latin letter, a digit, a space or a hyphen";
  // Row numbers count the header as row 1, so the first case is row 2. The label is checked before
  // the IBAN and before repeats: the second case repeats an IBAN but is reported for its label. A
  // row of empty cells is reported too, not passed over. Invalid IBAN messages quote the text as
  // typed but count without spaces, so ES12345678901 2 has 14 characters; duplicate messages show
  // the compact form. Character positions start at 1, so the dot after ES91 is character 5.
  const struct {
    std::string line;
    std::string message;  // "" for a saved row
  } cases[] = {
      {"Main,Banco,es91 2100 0418 4502 0005 1332,bschesmm", ""},
      {",,ES9121000418450200051332,", "Label is required"},
      {"L,,,", "IBAN is required"},
      {"Otra,,ES91-2100-0418-4502-0005-1332,", "Duplicate IBAN in file: ES9121000418450200051332"},
      {",,,", "Label is required"},
      {"L,,ES12345678901 2,",
       "Invalid IBAN ES12345678901 2: an IBAN of ES has 24 characters, not 14"},
      // The shortest and the longest countries of the registry.
      {"L15,,no93 8601 1117 947,", ""},
      {"L32,,LC55 HEMM 0001 0001 0012 0012 0002 3015,", ""},
      {"L34,,ES" + digits32 + ",",
       "Invalid IBAN ES" + digits32 + ": an IBAN of ES has 24 characters, not 34"},
      {"L,,1S9121000418450200051332,",
       "Invalid IBAN 1S9121000418450200051332: an IBAN starts with two letters of a country "
       "code and two check digits"},
      {"L,,ES91.2100.0418.4502.0005.1332,",
       "Invalid IBAN ES91.2100.0418.4502.0005.1332: character 5 ('.' U+002E" + chars},
      {"L,,ES91/2100/0418/4502/0005/1332,",
       "Invalid IBAN ES91/2100/0418/4502/0005/1332: character 5 ('/' U+002F" + chars},
      {"Falla,,GB29NWBK60161331926819,", "disk full"},
      {"Luego,,gb29 nwbk 6016 1331 9268 19,", "Duplicate IBAN in file: GB29NWBK60161331926819"},
  };
  // The file and the expected messages are built from the same table, so a case added in the
  // middle renumbers the later ones. The literals Row 14 and Row 5 below have to be changed by
  // hand.
  std::string text = "label,bank_name,iban,swift\r\n";
  std::vector<std::string> expected;
  int row = 1;
  for (const auto& c : cases) {
    text += c.line + "\r\n";
    ++row;
    if (!c.message.empty()) expected.push_back("Row " + std::to_string(row) + ": " + c.message);
  }
  const ImportResult result = import(csv("b.csv", text));
  // The saved rows are Main, L15 and L32. Luego is refused although Falla, with the same IBAN, was
  // never stored: an IBAN counts as seen before its write is tried.
  EXPECT_EQ(result.count, 3);
  ASSERT_EQ(result.errors.size(), expected.size()) << ::testing::PrintToString(result.errors);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].find("disk full") != std::string::npos) {
      // The store's own wording follows the row prefix.
      EXPECT_EQ(result.errors[i].rfind("Row 14: ", 0), 0u) << result.errors[i];
      EXPECT_NE(result.errors[i].find("disk full"), std::string::npos) << result.errors[i];
    } else {
      EXPECT_EQ(result.errors[i], expected[i]);
    }
  }
  // Rows 3, 4 and 5 are the first three failures, so index 2 is the repeated IBAN, written with
  // hyphens in the file.
  EXPECT_EQ(result.errors[2], "Row 5: Duplicate IBAN in file: ES9121000418450200051332");
  const json saved = accounts();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["iban"], "ES9121000418450200051332");
  EXPECT_EQ(saved[0]["swift"], "BSCHESMM");
  EXPECT_EQ(saved[0]["label"], "Main");
  EXPECT_EQ(saved[1]["iban"], "NO9386011117947");
  EXPECT_EQ(saved[2]["iban"], "LC55HEMM000100010012001200023015");
}

TEST_F(CsvBanks, LookAlikeAndInvalidIbansAreRefusedAndValidOnesStoredCanonical) {
  std::string text = "label,bank_name,iban,swift\n";
  // The refused spellings come first, so error number i belongs to file row i + 2, counting i from
  // 0.
  for (const auto& c : qv::testing::refused_ibans()) text += "Mala,," + c.typed + ",\n";
  for (const auto& c : qv::testing::accepted_ibans()) text += "Buena,,\"" + c.typed + "\",\n";
  const ImportResult result = import(csv("looks.csv", text));
  // The two spellings of one Spanish IBAN are one account.
  ASSERT_EQ(result.errors.size(), qv::testing::refused_ibans().size() + 1);
  // Its second spelling is the second row after the header and the refused ones.
  EXPECT_EQ(result.errors.back(), "Row " + std::to_string(result.errors.size() + 2) +
                                      ": Duplicate IBAN in file: ES9121000418450200051332");
  int row = 1;
  for (const auto& c : qv::testing::refused_ibans()) {
    // The index is taken before row is raised: on the first pass it reads errors[0] and then
    // expects Row 2.
    const std::string& error = result.errors[static_cast<std::size_t>(row - 1)];
    EXPECT_EQ(error.rfind("Row " + std::to_string(++row) + ": Invalid IBAN ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_EQ(result.count, 2);
  std::vector<std::string> stored;
  for (const json& account : accounts()) stored.push_back(account["iban"]);
  EXPECT_EQ(stored,
            (std::vector<std::string>{"ES9121000418450200051332", "GB82WEST12345698765432"}));
}

TEST_F(CsvBanks, HeadersMatchOnlyByTheirExactTextAndAMissingFileIsReported) {
  // A header in other capitals or another language is an unknown column, so its field is blank in
  // each row and the row fails as if the cell were empty. A missing file gives one message without
  // a row number.
  const struct {
    std::string file;
    ImportResult expected;
  } cases[] = {
      {csv("caps.csv", "Label,iban\nA,ES9121000418450200051332\n"),
       {0, {"Row 2: Label is required"}}},
      {csv("iban.csv", "label,IBAN\nA,ES9121000418450200051332\n"),
       {0, {"Row 2: IBAN is required"}}},
      {csv("es.csv", "etiqueta,iban\nA,ES9121000418450200051332\n"),
       {0, {"Row 2: Label is required"}}},
      {path("missing.csv"), {0, {"File not found: " + path("missing.csv")}}},
  };
  for (const auto& c : cases) {
    const ImportResult result = import(c.file);
    EXPECT_EQ(result.count, c.expected.count) << c.file;
    EXPECT_EQ(result.errors, c.expected.errors) << c.file;
  }
  // None of these files may store an account, not even in part.
  EXPECT_EQ(accounts(), json::array());
}

}  // namespace
}  // namespace qv::services
