/*
 * Tests the budget service apart from card payments: which country's rules and which issuer data
 * apply, the customer check before invoicing, the texts per language, and a stored budget from
 * creation to its proforma. The first groups call free functions and compare tables of cases. The
 * lifecycle tests go through the service of BudgetTest and read the result back from the store,
 * where each step relies on the status left by the one before.
 */
#include "services/sales/budget_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/issuing/issuer_repository.h"
#include "services/sales/budget_test_fixture.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

using budget_test::budget_of;
using budget_test::BudgetTest;
using budget_test::line;

// Each test starts in an environment of its own with no issuer registered, which the first checks
// of both tests depend on.
class CustomerCountry : public testing::IsolatedTest {};

TEST_F(CustomerCountry, TheIssuersCountryDecidesWhoseRulesApply) {
  StorageService store;
  // No issuer anywhere: Spain's rules.
  EXPECT_EQ(customer_country_for(store, nullptr, "FRA"), "ESP");
  // As the only registered issuer, this one becomes the current issuer that the cases below fall
  // back to.
  ASSERT_TRUE(get_issuer_repository()
                  .add({{"nif", "DE136695976"},
                        {"name", "GmbH"},
                        {"address", "Strasse 1"},
                        {"country_code", "DEU"}})
                  .ok);
  // A Spanish issuer gives ESP whatever the customer's country. Another issuer gives the
  // customer's country, or its own when that is blank. So "ES" with a customer in FRA gives ESP,
  // while PRT with no customer country gives PRT. B12345674 is not registered in this test, so the
  // country given with it counts.
  const struct {
    json issuer_data;
    const char* customer_country;
    const char* expected;
  } cases[] = {
      {nullptr, "FRA", "FRA"},        // the current issuer is German
      {nullptr, " ", "DEU"},          // no customer country: the issuer's
      {{{"nif", ""}}, "ITA", "ITA"},  // no tax ID given: the current issuer still
      {{{"nif", "   "}}, "ITA", "ITA"},
      {{{"nif", "B12345674"}, {"country_code", "ES"}}, "FRA", "ESP"},
      {{{"nif", "B12345674"}, {"country_code", "PRT"}}, "", "PRT"},
      // The country saved for a registered tax ID wins over the given one.
      {{{"nif", "DE136695976"}, {"country_code", "ESP"}}, "FRA", "FRA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customer_country_for(store, c.issuer_data, c.customer_country), c.expected)
        << c.issuer_data << " " << c.customer_country;
  }
}

TEST_F(CustomerCountry, TheIssuerIsFilledInOnlyWithoutAUsableTaxId) {
  StorageService store;
  // No data and no issuer give an empty object, not null, so callers can look up fields at once.
  EXPECT_EQ(resolve_issuer_data(store, nullptr), json::object());
  // Empty values are dropped from the result: the phone disappears.
  EXPECT_EQ(resolve_issuer_data(store, {{"name", "Solo"}, {"phone", ""}}),
            json({{"name", "Solo"}}));
  ASSERT_TRUE(get_issuer_repository()
                  .add({{"nif", "B12345674"},
                        {"name", "Guardada"},
                        {"address", "Calle 1"},
                        {"irpf_rate", 15}})
                  .ok);
  // Given values win and the saved issuer fills the gaps: the name stays "Otra", the missing
  // address comes from the saved record.
  const json resolved =
      resolve_issuer_data(store, {{"nif", "  "}, {"name", "Otra"}, {"irpf_rate", 0}});
  EXPECT_EQ(resolved["nif"], "  ");  // blanks are no tax ID, but a given value
  EXPECT_EQ(resolved["name"], "Otra");
  EXPECT_EQ(resolved["address"], "Calle 1");
  const json given = {{"nif", "A58818501"}, {"name", "Dada"}};
  // With a usable tax ID the data comes back untouched, even without an address. Filling it in
  // would put the saved issuer's address under another issuer's tax ID.
  EXPECT_EQ(resolve_issuer_data(store, given), given);
}

TEST(CustomerCheck, TaxIdAndMailUnderTheCountrysRules) {
  // An empty message stands for a customer that passes. F1 needs a tax ID and F2 does not, but one
  // that is given must be valid for either. For 12345678 the remainder by 23 is 14, which calls
  // for the letter Z, so the same number with A fails.
  const struct {
    const char* nif;
    const char* email;
    const char* type;
    const char* country;
    const char* message;
  } cases[] = {
      {"", "", "F1", "ESP",
       "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 (ticket)."},
      {"", "", "f1", "ESP", ""},  // types compare exactly
      {"", "", "F2", "ESP", ""},
      {" 12345678Z ", "", "F1", "ESP", ""},
      {" 12345678A ", "", "F2", "ESP",
       "Customer NIF '12345678A' is not valid (checksum/format mismatch)."},
      {"12345678A", "bad", "F1", "ESP",
       "Customer NIF '12345678A' is not valid (checksum/format mismatch)."},
      {"12345678Z", " bad@ ", "F2", "ESP", "Customer email 'bad@' is not valid."},
      {"", "ana@example.org", "F2", "ESP", ""},
  };
  for (const auto& c : cases) {
    // Tax ID and mail are trimmed before the check, and the messages quote them trimmed. The tax
    // ID goes first: when both are bad, only it is reported.
    const CheckAnswer answer = validate_customer_for_invoice(c.nif, c.email, c.type, c.country);
    EXPECT_EQ(answer.ok, std::string(c.message).empty()) << c.nif << " " << c.email;
    EXPECT_EQ(answer.message, c.message);
  }
}

TEST(BudgetTexts, LookupsFallBackToEnglishPagesAndSpanishWords) {
  EXPECT_EQ(kind_word("proforma", "en"), "Proforma invoice");
  EXPECT_EQ(kind_word("budget", "nl"), "Presupuesto");
  // A kind other than "proforma" gets the word for a quote, so "invoice" in German reads
  // "Angebot".
  EXPECT_EQ(kind_word("invoice", "de"), "Angebot");
  EXPECT_EQ(kind_word("proforma", "gl"), "Proforma");

  // "gl" has no page texts and falls back to English. So does "ES", because language codes are
  // compared exactly, capitals included.
  const struct {
    const char* language;
    bool proforma;
    const char* title;
    const char* valid_until;
    const char* not_invoice;
    bool note;
  } pages[] = {
      {"es", false, "PRESUPUESTO", "Válido hasta", "NO ES FACTURA", false},
      {"es", true, "FACTURA PROFORMA", "Válida hasta", "SIN VALIDEZ FISCAL", true},
      {"en", true, "PROFORMA INVOICE", "Valid until", "NO TAX VALIDITY", true},
      {"gl", false, "QUOTE", "Valid until", "NOT AN INVOICE", false},
      {"ES", true, "PROFORMA INVOICE", "Valid until", "NO TAX VALIDITY", true},
      {"fr", true, "FACTURE PROFORMA", "Valable jusqu'au", "SANS VALEUR FISCALE", true},
  };
  for (const auto& p : pages) {
    const BudgetLabels t = budget_labels(p.language, p.proforma);
    // The same count is expected for each language and kind listed, fallbacks included, so a label
    // added to or missing from one of them shows up here.
    EXPECT_EQ(t.size(), 27u);
    EXPECT_EQ(t.at("title"), p.title) << p.language;
    EXPECT_EQ(t.at("valid_until"), p.valid_until) << p.language;
    EXPECT_EQ(t.at("not_invoice"), p.not_invoice) << p.language;
    // The key exists on quotes as well, with an empty text; only a proforma fills it.
    EXPECT_EQ(t.at("proforma_note").empty(), !p.note) << p.language;
  }
  // Spanish uses the ordinal sign and French the degree sign. They look alike on screen, so the
  // escapes keep them apart.
  EXPECT_EQ(budget_labels("es", false).at("number"), "N\u00ba");
  EXPECT_EQ(budget_labels("fr", false).at("number"), "N\u00b0");
  // Catalan is expected with the typographic apostrophe; a straight one would not be found.
  EXPECT_NE(budget_labels("ca", false).at("pay_scan").find("l\u2019enlla"), std::string::npos);

  // Mail texts and the payment line fall back to Spanish, unlike the page labels, which fall back
  // to English.
  EXPECT_EQ(std::string(budget_email_texts("gl").body), budget_email_texts("es").body);
  EXPECT_TRUE(std::string(budget_email_texts("de").body).ends_with("Mit freundlichen Grüßen"));
  EXPECT_EQ(budget_pay_line("nl").deposit_words, "el anticipo");
}

class BudgetLifecycle : public BudgetTest {};

TEST_F(BudgetLifecycle, CreateRefusesIncompleteRecordsAndDuplicates) {
  models::Budget empty = budget_of();
  empty.budget_number = "";
  empty.customer_name = "";
  // Number and name are both missing, and the number is the one reported.
  EXPECT_EQ(service_->create_budget(empty).message, "Budget number is required");
  models::Budget no_lines = budget_of({});
  EXPECT_EQ(service_->create_budget(no_lines).message, "At least one item is required");
  models::Budget blank_name = budget_of();
  // A name of nothing but spaces is accepted and stored untrimmed.
  blank_name.customer_name = "  ";
  const BudgetAnswer saved = service_->create_budget(blank_name);
  ASSERT_TRUE(saved.budget) << saved.message;
  EXPECT_EQ(saved.budget->customer_name, "  ");
  EXPECT_EQ(service_->get_budget(*saved.budget->id)->total_amount().as_double(), 1060.0);

  // Same series and number as the budget just saved, though the customer name differs. The
  // database's uniqueness error comes back as a message in the answer, not as an exception.
  const BudgetAnswer twin = service_->create_budget(budget_of());
  EXPECT_FALSE(twin.budget);
  EXPECT_NE(twin.message.find("UNIQUE"), std::string::npos) << twin.message;
  EXPECT_EQ(service_->list_budgets(std::nullopt, std::nullopt, "").size(), 1u);
}

TEST_F(BudgetLifecycle, ListApproveDelete) {
  const int64_t quote = store_budget(budget_of());
  models::Budget proforma = budget_of({line(5.0)}, 0, "0000001");
  proforma.doc_kind = "proforma";
  proforma.series = "PF-2026";
  const int64_t pf = store_budget(proforma);
  // Without arguments the list holds quotes only. An empty third argument lifts that limit and
  // brings in the proforma.
  EXPECT_EQ(service_->list_budgets().size(), 1u);
  EXPECT_EQ(service_->list_budgets(std::nullopt, std::nullopt, "").size(), 2u);
  EXPECT_EQ(service_->list_budgets(std::string("approved"), std::nullopt, "").size(), 0u);

  // Approval does not look at the current status: even a converted quote goes back to approved.
  store_->set_budget_derived(quote, "X", "converted");
  EXPECT_TRUE(service_->mark_approved(quote));
  EXPECT_EQ(service_->get_budget(quote)->status, "approved");
  EXPECT_FALSE(store_->get_budget(quote)["approved_at"].is_null());
  EXPECT_FALSE(service_->mark_approved(pf + 100));
  EXPECT_TRUE(service_->delete_budget(pf));
  // Deleting reports whether a row was there, so the second call returns false.
  EXPECT_FALSE(service_->delete_budget(pf));
  EXPECT_FALSE(service_->get_budget(pf));
}

TEST_F(BudgetLifecycle, AnErrorInsideTheOwnConnectionStillCommitsWhatRanBefore) {
  const int64_t id = store_budget(budget_of());
  // The exception reaches the caller, but the update made before it is kept. Work passed to
  // connect is therefore not all-or-nothing: a step that fails late does not undo the earlier
  // ones.
  EXPECT_THROW(service_->connect([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE budgets SET notes = 'kept' WHERE id = ?", {id});
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(service_->get_budget(id)->notes, "kept");
}

TEST_F(BudgetLifecycle, ProformaFromAnApprovedQuote) {
  models::Budget quote = budget_of();
  // Long past on purpose: an expired quote can still be converted, and the date is copied as it
  // is.
  quote.valid_until = utils::DateTime{2020, 1, 31};
  // Link and payment belong to the quote. Copied along, they would make the new proforma look paid
  // already.
  quote.stripe_link_id = "plink_1";
  quote.stripe_link_url = "https://buy.stripe.com/x";
  quote.stripe_paid_at = "2026-01-01T10:00:00";
  quote.notes = "Notas";
  const int64_t id = store_budget(quote);

  EXPECT_EQ(service_->create_proforma_from_budget(id + 50).message, "not_found");
  // An existing quote must be approved first; the same call succeeds after mark_approved.
  EXPECT_EQ(service_->create_proforma_from_budget(id).message, "source_status");
  ASSERT_TRUE(service_->mark_approved(id));
  const BudgetAnswer made = service_->create_proforma_from_budget(id);
  ASSERT_TRUE(made.budget) << made.message;
  const std::string year = std::to_string(utils::now_local().year);
  // The series takes the current year, not that of the quote, and numbering starts at 1.
  EXPECT_EQ(made.budget->full_budget_number(), "PF-" + year + "-0000001");
  EXPECT_EQ(made.budget->valid_until, quote.valid_until);
  EXPECT_EQ(made.budget->notes, "Notas");
  EXPECT_EQ(made.budget->status, "draft");
  const models::Budget stored = *service_->get_budget(*made.budget->id);
  EXPECT_TRUE(stored.stripe_link_id.empty());
  EXPECT_TRUE(stored.stripe_paid_at.empty());
  const models::Budget source = *service_->get_budget(id);
  // The source is changed as well: it becomes converted and keeps the proforma's full number as
  // its reference.
  EXPECT_EQ(source.status, "converted");
  EXPECT_EQ(source.derived_ref, "PF-" + year + "-0000001");
  // The proforma is still a draft, so its status would not do either; the answer shows that the
  // kind is checked first.
  EXPECT_EQ(service_->create_proforma_from_budget(*made.budget->id).message, "source_kind");

  // Later proformas use the greatest proforma series in use, never the quote's.
  models::Budget old_series = budget_of({line(1.0)}, 0, "0000007");
  // An older proforma series with a higher number, 7, which must not affect the next one.
  old_series.doc_kind = "proforma";
  old_series.series = "PF-2000";
  store_budget(old_series);
  models::Budget second = budget_of({line(1.0)}, 0, "0000099");
  // Stored as approved from the start, so mark_approved is not needed.
  second.status = "approved";
  const BudgetAnswer next = service_->create_proforma_from_budget(store_budget(second));
  ASSERT_TRUE(next.budget) << next.message;
  // The next number is 2, following 1 in this year's series: not 8 after the old series, and not
  // 100 after the quote's own 99.
  EXPECT_EQ(next.budget->full_budget_number(), "PF-" + year + "-0000002");
}

}  // namespace
}  // namespace qv::services
