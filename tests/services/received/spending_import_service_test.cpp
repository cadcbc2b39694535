/*
 * Follows a received invoice from parsed record or XML text to a spending draft, and on to the
 * preview the import service returns. The first group calls the spending_drafts functions directly
 * on records built by hand and pins exchange rates, signs and tax regimes. The second runs
 * SpendingImportService on a real store, where the saved issuers decide the book currency, the
 * buyer match and the self-assessed rate. A preview must leave the database as it was, so several
 * tests compare the whole spendings table before and after. Saving is a separate step through
 * SpendingService, which takes the draft unchanged.
 */
#include "services/received/spending_import_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "services/received/received_files.h"
#include "services/received/spending_service.h"
#include "services/store/storage_service.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using spending_import::ParsedInvoice;
using spending_import::TaxSubtotal;
using utils::Decimal;

// The text must be a number Decimal::parse accepts, since the optional is dereferenced without a
// check. It is meant for literals in the tests.
Decimal d(const char* text) { return *Decimal::parse(text); }

std::string reference(const std::string& name) {
  return testing::read_file(testing::reference_dir() + "/" + name);
}

// A USD invoice stating its tax in EUR as well.
ParsedInvoice usd_invoice(const char* bt110, std::optional<const char*> bt111) {
  ParsedInvoice inv;
  inv.currency = "USD";
  inv.tax_currency = "EUR";
  inv.issue_date = "2026-03-15";
  inv.net_total = d("100.00");
  inv.tax_total = d(bt110);
  // Derived from the other two totals so that the record stays consistent whatever tax a test asks
  // for.
  inv.grand_total = inv.net_total + inv.tax_total;
  if (bt111) inv.tax_total_in_tax_currency = d(*bt111);
  return inv;
}

TEST(SpendingDrafts, RatePrecedence) {
  int calls = 0;
  // Captures the counter by reference, so copies of this lookup stored in the table still add to
  // the same count.
  const FxLookup lookup = [&](const std::string&, const std::string&,
                              const std::string&) -> std::optional<json> {
    ++calls;
    return json{{"rate", 0.8}, {"source", "ecb"}, {"rate_date", "2026-03-13"}};
  };
  const FxLookup failing = [](const std::string&, const std::string&,
                              const std::string&) -> std::optional<json> {
    throw std::runtime_error("offline");
  };
  struct Case {
    const char* name;
    ParsedInvoice inv;
    std::string book;
    std::optional<double> typed;
    FxLookup lookup;
    std::optional<std::string> rate;
    std::string source;
    std::string date;
  };
  ParsedInvoice eur;
  eur.currency = "eur";
  // The order of precedence is: no conversion needed, the document's own rate, a typed rate, the
  // lookup, then missing. The document's rate is BT-111 over BT-110, 92.00 / 100.00 = 0.92, dated
  // with the issue date; it even beats a typed 2.0. A BT-110 of 0 cannot be divided by, so the
  // next source is asked. A typed 0.0 counts as not typed, and a lookup that throws ends as
  // missing instead of failing the import.
  const std::vector<Case> cases = {
      {"same currency", eur, "EUR", 2.0, lookup, "1", "", ""},
      {"no book currency", usd_invoice("100.00", "92.00"), "", 2.0, lookup, "1", "", ""},
      {"document first", usd_invoice("100.00", "92.00"), "eur", 2.0, lookup, "0.92", "document",
       "2026-03-15"},
      {"typed without BT-110", usd_invoice("0", "92.00"), "EUR", 1.1, lookup, "1.1", "typed", ""},
      {"lookup without a typed rate", usd_invoice("0", "92.00"), "EUR", 0.0, lookup, "0.8", "ecb",
       "2026-03-13"},
      {"nothing", usd_invoice("100.00", std::nullopt), "EUR", 0.0, nullptr, std::nullopt, "missing",
       ""},
      {"a lookup that throws", usd_invoice("100.00", std::nullopt), "EUR", std::nullopt, failing,
       std::nullopt, "missing", ""},
  };
  for (const Case& c : cases) {
    const spending_drafts::FxResult fx = spending_drafts::fx_for(c.inv, c.book, c.typed, c.lookup);
    // The rate is compared as text inside an optional, so that a missing rate and a rate of any
    // value can never be taken for each other.
    EXPECT_EQ(fx.rate ? std::optional(fx.rate->to_string()) : std::nullopt, c.rate) << c.name;
    EXPECT_EQ(fx.source, c.source) << c.name;
    EXPECT_EQ(fx.rate_date, c.date) << c.name;
  }
  // Five rows carry the counting lookup and just one gets as far as calling it: a rate from an
  // earlier source must not cost a call.
  EXPECT_EQ(calls, 1);
}

TEST(SpendingDrafts, DocumentRateAbsorbsSmallResiduals) {
  // BT-110 equal to BT-111: the rate is 1, and the rows as stated fall short of the stated VAT.
  const auto rows_of = [](const char* bt111, std::vector<const char*> amounts, bool typed) {
    // Passing the same amount for both taxes makes the document's rate exactly 1, so any change in
    // a row comes from the residual and not from conversion.
    ParsedInvoice inv = usd_invoice(bt111, bt111);
    for (const char* a : amounts) inv.tax_breakdown.push_back({.base = d("50"), .amount = d(a)});
    const auto fx = typed ? spending_drafts::FxResult{d("1"), "typed", ""}
                          : spending_drafts::fx_for(inv, "EUR");
    EXPECT_EQ(fx.source, typed ? "typed" : "document");
    const models::Spending s = spending_drafts::to_spending(inv, "EUR", std::nullopt, fx);
    std::vector<double> out;
    for (const auto& row : s.tax_breakdown) out.push_back(row.amount);
    return out;
  };
  // The rows add up to 15.00 and the document states 15.03, so the 0.03 left over goes to the
  // larger row.
  EXPECT_EQ(rows_of("15.03", {"10.00", "5.00"}, false), (std::vector<double>{10.03, 5.0}));
  // With these two rows a residual of 0.05 is still absorbed, while the 0.06 of the next case is
  // too much and leaves the rows as stated.
  EXPECT_EQ(rows_of("15.05", {"10.00", "5.00"}, false), (std::vector<double>{10.05, 5.0}));
  EXPECT_EQ(rows_of("15.06", {"10.00", "5.00"}, false), (std::vector<double>{10.0, 5.0}));
  // Of two equal rows the first one takes the residual.
  EXPECT_EQ(rows_of("15.03", {"7.50", "7.50"}, false), (std::vector<double>{7.53, 7.5}));
  // A typed rate gives no stated total to reconcile with, so the same 0.03 stays where it is.
  EXPECT_EQ(rows_of("15.03", {"10.00", "5.00"}, true), (std::vector<double>{10.0, 5.0}));
}

TEST(SpendingDrafts, CreditNotesAreNegatedAndConvertedOnce) {
  ParsedInvoice inv;
  inv.doc_type = "credit_note";
  inv.currency = "EUR";
  inv.supplier.name = "Prov";
  inv.net_total = d("100.00");
  inv.tax_total = d("21.00");
  inv.grand_total = d("121.00");
  inv.withholding_rate = d("15");
  inv.lines.push_back(
      {.description = "x", .quantity = d("2"), .unit_price = d("50"), .net = d("100.00")});
  // Longer than the concept may be: the draft cuts the note to 250.
  inv.note = std::string(300, 'n');
  const models::Spending here = spending_drafts::to_spending(inv, "EUR");
  // The record holds positive amounts and the draft negates them because of the credit_note type.
  // In a line just the net changes sign; quantity and unit price stay positive, and so does the
  // withholding rate.
  EXPECT_EQ(here.base, -100.0);
  EXPECT_EQ(here.vat_amount->as_double(), -21.0);
  EXPECT_EQ(*here.total, -121.0);
  EXPECT_EQ(here.lines[0]["net"], -100.0);
  EXPECT_EQ(here.lines[0]["unit_price"], 50.0);
  EXPECT_EQ(here.lines[0]["quantity"], 2.0);
  EXPECT_EQ(here.irpf_rate, 15.0);
  EXPECT_EQ(here.concept_.size(), 250u);
  // Without a conversion the original currency is left blank, even though the invoice does state
  // one.
  EXPECT_EQ(here.original_currency, "");

  inv.currency = "USD";
  const models::Spending converted = spending_drafts::to_spending(inv, "EUR", 0.9);
  // Negated and converted once each: 100.00 * 0.9 gives -90.0. The original total is negated too
  // but stays in USD, -121.0. A typed rate has no date.
  EXPECT_EQ(converted.base, -90.0);
  EXPECT_EQ(*converted.original_total, -121.0);
  EXPECT_EQ(*converted.fx_rate, 0.9);
  EXPECT_EQ(converted.fx_source, "typed");
  EXPECT_EQ(converted.fx_date, "");
  EXPECT_EQ(converted.currency, "EUR");

  inv.grand_total = d("-121.00");
  // A grand total already below zero turns the negation off, so the net of 100.00 comes through
  // with its own sign. The book is in USD as well, so no rate is involved.
  EXPECT_EQ(spending_drafts::to_spending(inv, "USD").base, 100.0);
}

TEST(SpendingDrafts, RegimeProposals) {
  struct Case {
    const char* name;
    std::string country;
    std::string tax_id;
    std::vector<std::string> categories;
    const char* vat;
    const char* regime;
  };
  // Categories are looked at before the supplier's country: K gives intra_eu_goods even for a home
  // supplier charging 21. E gives exempt only when no other category stands beside it, as the row
  // with S turns domestic. Without categories, a foreign supplier charging no VAT decides between
  // intra-EU services and reverse charge. EL is the Greek VAT prefix, so EL123 counts as an EU
  // supplier though no country is given.
  const std::vector<Case> cases = {
      {"EU supplier, no VAT", "DE", "", {}, "0", "intra_eu_services"},
      {"US supplier, no VAT", "US", "", {}, "0", "reverse_charge"},
      {"Greek by prefix", "", "EL123", {}, "0", "intra_eu_services"},
      {"home goods K", "ES", "", {"K"}, "21", "intra_eu_goods"},
      {"AE from outside", "CH", "", {"AE"}, "0", "reverse_charge"},
      {"export G", "US", "", {"G"}, "0", "import"},
      {"exempt", "", "B1234", {"E"}, "0", "exempt"},
      {"exempt and standard", "", "B1234", {"E", "S"}, "21", "domestic"},
      {"not subject", "ES", "", {"O"}, "0", "not_subject"},
  };
  for (const Case& c : cases) {
    ParsedInvoice inv;
    inv.supplier.country = c.country;
    inv.supplier.tax_id = c.tax_id;
    inv.tax_total = d(c.vat);
    // Each row carries nothing but a category; the amounts keep their defaults, as the VAT total
    // is set on the invoice itself.
    for (const auto& cat : c.categories) inv.tax_breakdown.push_back({.category = cat});
    EXPECT_EQ(spending_drafts::propose_regime(inv, "es"), c.regime) << c.name;
  }
  ParsedInvoice inv;
  // Without a country the prefix of the tax id is used. B12345678 has no two-letter prefix, so the
  // fallback argument PT is returned.
  inv.supplier.tax_id = "DE123";
  EXPECT_EQ(spending_drafts::supplier_country(inv), "DE");
  inv.supplier.tax_id = "B12345678";
  EXPECT_EQ(spending_drafts::supplier_country(inv, "PT"), "PT");

  models::Spending draft = models::Spending::from_dict({{"base", 100.0}});
  // 21 percent of the base of 100.0 gives 21.0. The same draft is then switched to import, which
  // must clear the amount the earlier regime left behind, and not merely skip setting one.
  spending_drafts::apply_regime(draft, "reverse_charge", 21);
  EXPECT_EQ(draft.self_assessed_vat, 21.0);
  spending_drafts::apply_regime(draft, "import", 21);
  EXPECT_EQ(draft.self_assessed_vat, 0.0);
  models::Spending credit = models::Spending::from_dict({{"base", -100.0}});
  spending_drafts::apply_regime(credit, "intra_eu_services", 21);
  // The self-assessed VAT takes the sign of the base, so a credit undoes what the invoice had
  // added.
  EXPECT_EQ(credit.self_assessed_vat, -21.0);
}

class SpendingImportTest : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Created after the base set-up, so the store is built when the test environment is already in
    // place.
    store_ = std::make_shared<StorageService>();
  }
  // Builds a new service on the same store for each call, so what one call saves is seen by the
  // next. The active issuer is captured by value because the callback outlives this function's
  // parameter.
  SpendingImportService service(std::string active = "") {
    return SpendingImportService(store_, [active] { return active; });
  }
  // Reads the table through the sqlite3 command, around the store, so the comparison is with what
  // the database file holds and not with anything the store has in memory. The command has to be
  // on the path.
  std::string spendings_table() {
    return testing::run_command("sqlite3 " + (data_dir() / "data" / "invoices.db").string() +
                                " 'SELECT * FROM spendings'")
        .output;
  }
  std::shared_ptr<StorageService> store_;
};

TEST_F(SpendingImportTest, CreditNoteCorrectionDraftsSignedAndSaves) {
  const std::string xml = reference("en16931/examples/peppol-bis3_base-creditnote-correction.xml");
  const json preview = service().import_text(xml, "");
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  const json& draft = preview["spending_preview"];
  // The amounts agree after negation, -1325.0 - 331.25 = -1656.25. The two lines add up to
  // -1300.0, which shows that the base comes from the document's totals and not from its lines.
  EXPECT_EQ(draft["base"], -1325.0);
  EXPECT_EQ(draft["vat_amount"], -331.25);
  EXPECT_EQ(draft["total"], -1656.25);
  EXPECT_EQ(draft["corrected_number"], "Snippet1");
  EXPECT_EQ(draft["doc_type"], "credit_note");
  ASSERT_EQ(draft["lines"].size(), 2u);
  EXPECT_EQ(draft["lines"][0]["net"], -2800.0);
  // A line that was already negative in the credit note turns positive. The sign lives in the net,
  // and both unit prices stay above zero.
  EXPECT_EQ(draft["lines"][1]["net"], 1500.0);
  EXPECT_GT(draft["lines"][0]["unit_price"].get<double>(), 0);
  EXPECT_GT(draft["lines"][1]["unit_price"].get<double>(), 0);
  EXPECT_EQ(preview["buyer_match"], "unknown");
  EXPECT_EQ(preview["fx"]["source"], "");

  // The preview goes into create_spending as it is, so the draft has to be complete enough to
  // save. Importing the same text again then points at the saved record by its id.
  const json saved = SpendingService(store_).create_spending(draft);
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  EXPECT_EQ(saved["spending"]["total"], -1656.25);
  EXPECT_EQ(service().import_text(xml)["duplicate_id"], saved["id"]);
}

TEST_F(SpendingImportTest, TaxCurrencyTotalConvertsForASwedishBook) {
  store_->save_issuer({.nif = "SE556677889901", .name = "Svensk AB", .country_code = "SWE"});
  // The SEK book comes from the saved issuer, although the service below is given no active one.
  store_->set_issuer_extras("SE556677889901", std::nullopt, "SEK");
  const json preview =
      service().import_text(reference("en16931/examples/peppol-bis3_Allowance-example.xml"));
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  EXPECT_EQ(preview["fx"]["source"], "document");
  EXPECT_EQ(preview["fx"]["to"], "SEK");
  // Compared as exact doubles, so the expected rate takes the same route as the code: a Decimal
  // division, about 7.6114, and then to_double.
  EXPECT_EQ(preview["fx"]["rate"],
            (*Decimal::parse("9324.00") / *Decimal::parse("1225.00")).to_double());
  const json& draft = preview["spending_preview"];
  // The VAT in the book currency is the very amount the document states in SEK, with no rounding
  // left from multiplying by the rate.
  EXPECT_EQ(draft["vat_amount"], 9324.0);
  EXPECT_EQ(draft["currency"], "SEK");
  EXPECT_EQ(draft["original_currency"], "EUR");
  EXPECT_EQ(draft["fx_source"], "document");
  EXPECT_EQ(preview["needs_fx"], false);
}

TEST_F(SpendingImportTest, BuyerChecksAndTheIssuerTheDocumentIsFor) {
  store_->save_issuer({.nif = "B00000001", .name = "Primero"});
  store_->save_issuer({.nif = "B12345678", .name = "Comprador SL", .country_code = "GBR"});
  const std::string xml =
      testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml");
  const json other = service("B00000001").import_text(xml);
  EXPECT_EQ(other["buyer_match"], "other");
  // The draft goes to the issuer the document is addressed to, not to the active one, and a
  // warning says so.
  EXPECT_EQ(other["spending_preview"]["issuer_nif"], "B12345678");
  EXPECT_EQ(other["warnings"].back(),
            (json{{"code", "buyer_other_issuer"}, {"detail", "B12345678"}}));
  // The addressed issuer keeps its books in GBP at the UK's standard rate.
  EXPECT_EQ(other["fx"]["to"], "GBP");
  // The invoice is in EUR and the book in GBP, with no document rate, typed rate or lookup to
  // convert it, so the preview asks for a rate.
  EXPECT_EQ(other["needs_fx"], true);
  EXPECT_EQ(other["self_assessed_rate"], 20.0);

  EXPECT_EQ(service("B12345678").import_text(xml)["buyer_match"], "active");
  std::string stranger = xml;
  // Both texts are 11 characters long. The blank inside the new tax id is deliberate: the warning
  // must show it without the blank, as ESA9999999.
  stranger.replace(stranger.find("ESB12345678"), 11, "ES A9999999");
  const json none = service("B00000001").import_text(stranger);
  EXPECT_EQ(none["buyer_match"], "none");
  EXPECT_EQ(none["warnings"].back(), (json{{"code", "buyer_mismatch"}, {"detail", "ESA9999999"}}));
  // When no saved issuer matches the buyer, the book currency is that of the active issuer, here
  // EUR.
  EXPECT_EQ(none["fx"]["to"], "EUR");

  // A service without a store has no issuers to compare with, so the match is unknown and the
  // defaults apply: rate 21.0 and no conversion.
  const json alone = SpendingImportService().import_text(xml);
  EXPECT_EQ(alone["buyer_match"], "unknown");
  EXPECT_EQ(alone["self_assessed_rate"], 21.0);
  EXPECT_EQ(alone["fx"]["rate"], 1.0);
}

TEST_F(SpendingImportTest, PreviewsNeverWriteAndRefuseWithReasons) {
  const std::string xml =
      testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml");
  const fs::path picked = root() / "f.xml";
  testing::write_file(picked, xml);
  store_->save_spending({{"supplier_name", "Kept"}, {"base", 1.0}});
  const std::string before = spendings_table();
  // Makes sure the table was really read. If the command failed, two empty outputs would be equal
  // and the comparison below would prove nothing.
  ASSERT_NE(before.find("Kept"), std::string::npos);
  const json preview = service().import_path(picked.string());
  ASSERT_TRUE(preview["ok"]);
  EXPECT_EQ(preview["spending_preview"]["source_path"], picked.string());
  EXPECT_EQ(spendings_table(), before);
  // The invoice's copy must not be filed either: a preview creates no folder for the year.
  EXPECT_FALSE(fs::exists(received_files::received_root() / "2026"));

  const fs::path big = root() / "big.xml";
  { std::ofstream out(big); }
  // One byte over 30 * 1024 * 1024 = 31457280. The missing "detail" key in the result tells this
  // size check from the XML reader's refusal with the same reason.
  fs::resize_file(big, 31457281);
  EXPECT_EQ(service().import_path(big.string()), (json{{"ok", false}, {"reason", "too_large"}}));
  // At the limit the file is read, and the XML reader refuses it with its own reason.
  fs::resize_file(big, 31457280);
  EXPECT_EQ(service().import_path(big.string()),
            (json{{"ok", false}, {"reason", "too_large"}, {"detail", ""}}));
  // Only the start is compared, because the text after it describes the system's error and may
  // differ between platforms.
  EXPECT_TRUE(service()
                  .import_path((root() / "none.xml").string())["reason"]
                  .get<std::string>()
                  .starts_with("file_error: "));
  std::string nobody = xml;
  for (const char* cut : {"<cbc:RegistrationName>Papeleria Vezi SL</cbc:RegistrationName>",
                          "<cbc:CompanyID>ESB76543210</cbc:CompanyID>"}) {
    // Both the name and the tax id have to go before the supplier counts as missing. If the
    // fixture no longer held either text, erase would throw and not quietly test the wrong input.
    nobody.erase(nobody.find(cut), std::string(cut).size());
  }
  EXPECT_EQ(service().import_text(nobody), (json{{"ok", false}, {"reason", "no_supplier_in_xml"}}));
  EXPECT_EQ(service().import_text("<Order/>"),
            (json{{"ok", false}, {"reason", "unrecognised_format"}, {"detail", "Order"}}));
}

TEST_F(SpendingImportTest, AnAmountNoReaderCanReadOrHoldRefusesThePreviewNamingIt) {
  // Each reader once took such a text as 0 and previewed the document as ok with total 0.0: one
  // it cannot read, and one beyond the amount bounds (1E+309 read into a double gave 0).
  const struct {
    const char* fixture;
    const char* stated;  // the element as the fixture writes it, up to its amount
    const char* amount;
    const char* element;
  } cases[] = {
      {"ubl_invoice.xml", "<cbc:TaxInclusiveAmount currencyID=\"EUR\">", "121.00",
       "TaxInclusiveAmount"},
      {"ubl_invoice.xml", "<cbc:PayableAmount currencyID=\"EUR\">", "121.00", "PayableAmount"},
      {"cii_invoice.xml", "<ram:GrandTotalAmount>", "126.00", "GrandTotalAmount"},
      {"cii_invoice.xml", "<ram:DuePayableAmount>", "100.00", "DuePayableAmount"},
      {"facturae_batch.xml", "<InvoiceTotal>", "111.20", "InvoiceTotal"},
      {"facturae_batch.xml", "<TotalExecutableAmount>", "111.20", "TotalExecutableAmount"},
      {"verifactu_submission.xml", "<sum1:ImporteTotal>", "181.20", "ImporteTotal"},
  };
  // The two reasons split by size of exponent and by bounds: 1E+30000000 and "doce" cannot be read
  // as amounts, while 1E+309 is read and then found too large. The last value shows that
  // 1000000000000 itself is already outside.
  const struct {
    const char* text;
    const char* reason;
  } written[] = {
      {"1E+30000000", "unreadable_amount"}, {"1E-30000000", "unreadable_amount"},
      {"doce", "unreadable_amount"},        {"1E+309", "amount_out_of_bounds"},
      {"-1E+309", "amount_out_of_bounds"},  {"1000000000000", "amount_out_of_bounds"},
  };
  store_->save_spending({{"supplier_name", "Kept"}, {"base", 1.0}});
  const std::string before = spendings_table();
  for (const auto& c : cases) {
    const std::string xml =
        testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/" + c.fixture);
    // The untouched fixture has to import first, so that the refusals below can be put down to the
    // changed amount alone.
    ASSERT_TRUE(service().import_text(xml)["ok"]) << c.fixture;
    // The closing "<" ties the match to the complete amount, so the replacement never leaves stray
    // digits behind.
    const std::string stated = std::string(c.stated) + c.amount + "<";
    const std::size_t at = xml.find(stated);
    ASSERT_NE(at, std::string::npos) << c.fixture;
    for (const auto& w : written) {
      // Each text goes into a new copy, so the position found in the untouched fixture stays
      // valid.
      std::string broken = xml;
      broken.replace(at, stated.size(), std::string(c.stated) + w.text + "<");
      // The detail names the element without its namespace prefix, followed by the amount as
      // written, for example "ImporteTotal: doce".
      EXPECT_EQ(service().import_text(broken),
                (json{{"ok", false},
                      {"reason", w.reason},
                      {"detail", std::string(c.element) + ": " + w.text}}))
          << c.element << " " << w.text;
    }
  }
  EXPECT_EQ(spendings_table(), before);
}

// A total a reader derives (from the lines, or from the tax bases, when the document leaves it
// blank) is bounded as the amounts it reads are: the preview is refused instead of showing a
// total the save would then refuse.
TEST_F(SpendingImportTest, ADerivedTotalBeyondTheBoundsRefusesThePreview) {
  // Every amount left in the XML is below 1000000000000; it is the sum that crosses it. In the
  // first case 999999999990.00 plus 21.00 of tax gives 1000000000011.00. In the second the other
  // bases add 50.00 and give 1000000000040.00. The detail names the derived field, since no
  // element states that amount.
  const struct {
    const char* fixture;
    std::vector<std::pair<std::string, std::string>> edits;
    const char* detail;
  } cases[] = {
      {"ubl_invoice.xml",
       {{"<cbc:LineExtensionAmount currencyID=\"EUR\">100.00<",
         "<cbc:LineExtensionAmount currencyID=\"EUR\">999999999990.00<"},
        {"<cbc:TaxExclusiveAmount currencyID=\"EUR\">100.00<",
         "<cbc:TaxExclusiveAmount currencyID=\"EUR\"><"},
        {"<cbc:TaxInclusiveAmount currencyID=\"EUR\">121.00<",
         "<cbc:TaxInclusiveAmount currencyID=\"EUR\"><"}},
       "grand_total: 1000000000011.00"},
      {"verifactu_submission.xml",
       {{"<sum1:BaseImponibleOimporteNoSujeto>100.00<",
         "<sum1:BaseImponibleOimporteNoSujeto>999999999990.00<"},
        {"<sum1:ImporteTotal>181.20<", "<sum1:ImporteTotal><"}},
       "net_total: 1000000000040.00"},
  };
  const std::string before = spendings_table();
  for (const auto& c : cases) {
    std::string xml =
        testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/" + c.fixture);
    for (const auto& [from, to] : c.edits) {
      // The edits build on one another in the same copy, so each is searched for anew; an earlier
      // one may have shifted the text. A text that is not found stops the test instead of leaving
      // the total stated.
      const std::size_t at = xml.find(from);
      ASSERT_NE(at, std::string::npos) << c.fixture << ": " << from;
      xml.replace(at, from.size(), to);
    }
    EXPECT_EQ(service().import_text(xml),
              (json{{"ok", false}, {"reason", "amount_out_of_bounds"}, {"detail", c.detail}}))
        << c.fixture;
  }
  EXPECT_EQ(spendings_table(), before);
}

}  // namespace
}  // namespace qv::services
