/*
 * Tests the writer of SEPA direct debit files from its parts up to the whole: cleaning of text,
 * rounding of amounts, the refusals and their order, and a complete file. The builders below give
 * input that is valid but untidy, with spaces, lower case, accents and a time after a date, so a
 * file that comes out right shows that the writer normalised it. Each refusal case spoils one or
 * two of those values. The complete file is checked by searching its text and then by outside
 * tools, which need a file on disk.
 */
#include "services/sepa/pain008_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/sepa/pain008_checks.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

// The IBAN is valid once the spaces are gone and the letters are upper case; the file must hold
// ES9121000418450200051332.
json creditor() {
  return {{"creditor_id", "ES12000B12345678"},
          {"iban", "es91 2100 0418 4502 0005 1332"},
          {"name", "Jardinería Ñandú & Cía, S.L."}};
}

// The signature date has a time that the file must drop, and the BIC must come out as COBADEFFXXX.
json item(json amount, const std::string& e2e = "RF18F1A1") {
  return {{"end_to_end_id", e2e},
          {"amount", std::move(amount)},
          {"mandate_ref", "MND-B12345678-001"},
          {"signature_date", "2026-10-05T00:00:00"},
          {"debtor_name", "Łódź Straße"},
          {"debtor_iban", "DE89 3704 0044 0532 0130 00"},
          {"debtor_bic", "cobadeff xxx"},
          {"remittance_info", "Factura F1-7"}};
}

json group(const std::string& sequence, json items, const std::string& id = "MSG-1") {
  return {{"items", std::move(items)},
          {"sequence_type", sequence},
          {"pmt_inf_id", id},
          {"collection_date", "2026-12-29"}};
}

// Returns the text between the two marks, searching from the given position. When that position is
// npos, because the anchor was not found, the search fails too and gives "<absent>", so a missing
// anchor cannot pass as a match elsewhere.
std::string between(const std::string& text, const std::string& open, const std::string& close,
                    std::size_t from = 0) {
  const std::size_t start = text.find(open, from);
  if (start == std::string::npos) return "<absent>";
  const std::size_t end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end - start - open.size());
}

TEST(SepaText, CleansToTheSepaLatinSet) {
  // Letters are reduced to plain ones, and other signs are replaced or dropped, with runs of
  // blanks made one. In the case of 69 letters and " B" the limit cuts the B, and the name must
  // not end in the blank left over. The number 0 counts as no text, while 42 is written.
  const struct {
    json given;
    std::size_t limit;
    std::string written;
  } cases[] = {
      {"Jardinería Ñandú & Cía, S.L.", SEPA_NAME_MAX, "Jardineria Nandu + Cia, S.L."},
      {"Col·legi Nou", SEPA_NAME_MAX, "Collegi Nou"},
      {"Łódź Straße", SEPA_NAME_MAX, "Lodz Strasse"},
      {"Æbeltoft Øst", SEPA_NAME_MAX, "AEbeltoft Ost"},
      {"L'Horta  Verda", SEPA_NAME_MAX, "L Horta Verda"},
      {"Taller_Peña €100", SEPA_NAME_MAX, "Taller Pena 100"},
      {"\xEF\xAC\x81nca", SEPA_NAME_MAX, "finca"},
      {"Café\tBar\n", SEPA_NAME_MAX, "Cafe Bar"},
      {std::string(69, 'A') + " B", SEPA_NAME_MAX, std::string(69, 'A')},
      {std::string(200, 'x'), SEPA_INFO_MAX, std::string(140, 'x')},
      {"€€€", SEPA_INFO_MAX, ""},
      {"Ελληνικά", SEPA_NAME_MAX, ""},
      {nullptr, SEPA_NAME_MAX, ""},
      {0, SEPA_NAME_MAX, ""},
      {42, SEPA_NAME_MAX, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(sepa_text(c.given, c.limit), c.written) << c.given;
}

TEST(SepaMoney, RoundsHalfUpFromTheShortestText) {
  // As a double, 2.675 lies just below its text, so rounding the binary value would give 2.67.
  // Halves go away from zero, hence -1.01 for -1.005. Null and empty values count as zero.
  const struct {
    json value;
    const char* expected;
  } cases[] = {{2.675, "2.68"},     {1.005, "1.01"}, {7.125, "7.13"},   {-1.005, "-1.01"},
               {0.1 + 0.2, "0.30"}, {12.5, "12.50"}, {"2.675", "2.68"}, {100, "100.00"},
               {nullptr, "0.00"},   {0, "0.00"},     {"", "0.00"},      {json::array(), "0.00"},
               {"1e-300", "0.00"}};
  for (const auto& c : cases) EXPECT_EQ(money(c.value).to_plain(), c.expected) << c.value;
  // A decimal comma is refused and not guessed at, and so are values that are not finite and
  // exponents far out of range, although "1e-300" above is still read as zero.
  for (const json& bad : {json("12,50"), json("nan"), json(std::nan("")), json(INFINITY),
                          json("1e999999999"), json("1e-999999999")}) {
    EXPECT_THROW(money(bad), std::runtime_error) << bad;
  }
}

TEST(Pain008Writer, RefusesInTheOrderOfItsChecks) {
  json no_id = creditor();
  no_id.erase("creditor_id");
  json blank_iban = creditor();
  blank_iban["iban"] = "   ";
  json greek = creditor();
  greek["name"] = "Ελληνικά";
  json nameless_item = item(10);
  nameless_item["debtor_name"] = "€";
  // Rows saved before the IBAN rule was this strict.
  json old_creditor = creditor();
  // The same account as in creditor(), with the check digits 00 in place of 91.
  old_creditor["iban"] = "ES00 2100 0418 4502 0005 1332";
  json short_debtor = item(10);
  short_debtor["debtor_iban"] = "DE89 3704 0044 0532 0130 0";
  json no_debtor_iban = item(10);
  no_debtor_iban["debtor_iban"] = "";
  const struct {
    json creditor;
    json groups;
    const char* message;
  } cases[] = {
      {no_id, json::array(), "no transactions"},
      {no_id, json::array({group("frst", json::array())}), "no transactions"},
      {no_id, json::array({group("RCUR", {item(1)})}), "creditor identifier and IBAN are required"},
      {blank_iban, json::array({group("RCUR", {item(1)})}),
       "creditor identifier and IBAN are required"},
      {old_creditor, json::array({group("RCUR", {item(1)})}),
       "creditor IBAN: the check digits 00 do not match the account"},
      {greek, json::array({group("RCUR", {item(1)})}), "creditor name is required"},
      {creditor(), json::array({group("RCUR", {item(1)}), group("frst", {item(1)})}),
       "unknown sequence type: 'frst'"},
      {creditor(), json::array({group("", {item(1)})}), "unknown sequence type: ''"},
      {creditor(), json::array({group("OOFF", {nameless_item})}), "debtor name is required"},
      {creditor(), json::array({group("OOFF", {short_debtor})}),
       "debtor IBAN: an IBAN of DE has 22 characters, not 21"},
      {creditor(), json::array({group("OOFF", {no_debtor_iban})}), "debtor IBAN is required"},
  };
  for (const auto& c : cases) {
    // Only Pain008Refusal is caught, so any other exception fails the test and is not taken for a
    // refusal.
    try {
      write_pain008("MSG-1", "2026-12-27T10:00:00", c.creditor, c.groups);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const Pain008Refusal& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // An absent key is not one of the worded refusals above; the test asks only that it throws.
  json missing = item(1);
  missing.erase("mandate_ref");
  EXPECT_ANY_THROW(write_pain008("M", "T", creditor(), json::array({group("OOFF", {missing})})));
}

TEST(Pain008Writer, WritesTheFileTheBankValidates) {
  // The id has 41 characters and is cut to 35, so the "&" at its end never reaches the file.
  json plain = item(12.5, std::string(40, 'E') + "&");
  plain["debtor_bic"] = nullptr;
  plain["remittance_info"] = "€€€";
  // Each amount is rounded before it is added: 2.68 + 1.01 + 12.50 is 16.19, while the raw sum
  // would be 16.18. The group without items is left out, and the item of 0 still counts as the
  // fourth transaction.
  const json groups =
      json::array({group("RCUR", {item(2.675), item(1.005), plain}, "MSG-1-1"),
                   group("FNAL", json::array(), "MSG-1-2"), group("OOFF", {item(0)}, "MSG-1-3")});
  const std::string xml =
      write_pain008(std::string(40, 'M'), "2026-12-27T10:00:00", creditor(), groups);
  EXPECT_EQ(xml.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  // The XML declaration with its line break takes 39 characters, so the root element starts there.
  EXPECT_EQ(xml.substr(39, xml.find('\n', 39) - 39),
            "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pain.008.001.02\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">");
  EXPECT_NE(xml.find("\n    <GrpHdr>\n      <MsgId>" + std::string(35, 'M') + "</MsgId>"),
            std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 12), "</Document>\n");
  EXPECT_EQ(between(xml, "<NbOfTxs>", "<"), "4");
  EXPECT_EQ(between(xml, "<CtrlSum>", "<"), "16.19");
  // The first CtrlSum belongs to the whole message; searching from the first PmtInf reaches the
  // sum of that group, which is the same because the other group adds 0.00.
  EXPECT_EQ(between(xml, "<CtrlSum>", "<", xml.find("<PmtInf>")), "16.19");
  EXPECT_EQ(between(xml, "<CtrlSum>", "<", xml.find("MSG-1-3")), "0.00");
  EXPECT_EQ(xml.find("MSG-1-2"), std::string::npos);
  EXPECT_NE(xml.find("<IBAN>ES9121000418450200051332</IBAN>"), std::string::npos);
  EXPECT_NE(xml.find("<BIC>COBADEFFXXX</BIC>"), std::string::npos);
  // The item without a BIC names its bank as NOTPROVIDED instead.
  EXPECT_NE(xml.find("<Othr>\n              <Id>NOTPROVIDED</Id>"), std::string::npos);
  EXPECT_NE(xml.find("<EndToEndId>" + std::string(35, 'E') + "</EndToEndId>"), std::string::npos);
  EXPECT_NE(xml.find("<DtOfSgntr>2026-10-05</DtOfSgntr>"), std::string::npos);
  EXPECT_NE(xml.find("<Nm>Jardineria Nandu + Cia, S.L.</Nm>"), std::string::npos);
  EXPECT_EQ(between(xml, "<InstdAmt Ccy=\"EUR\">", "<", xml.find(std::string(35, 'E'))), "12.50");
  // The item with only unwritable information has no RmtInf at all.
  const std::size_t third = xml.find(std::string(35, 'E'));
  // The search stops at the end of this transaction, since the other items do have a RmtInf.
  EXPECT_EQ(xml.substr(third, xml.find("</DrctDbtTxInf>", third) - third).find("RmtInf"),
            std::string::npos);

  const qv::testing::TempDir dir;
  const auto file = dir.path() / "remesa.xml";
  qv::testing::write_file(file, xml);
  // The schema, exact control sums and Python's own tree indented by two spaces (the made-up
  // identifiers of this table are left to the service's files).
  EXPECT_EQ(testing::pain008_faults(file, false), "ok");
}

}  // namespace
}  // namespace qv::services
