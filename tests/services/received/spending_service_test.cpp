/*
 * Creates, edits, deletes and opens spendings through SpendingService and compares its JSON
 * answers with what the store then holds. Amounts, dates, accounts and duplicates are checked
 * before anything is stored, and a refusal comes back as ok false with a reason, leaving the rows
 * as they were. Accepted amounts are converted into the currency of the issuer's books, and
 * imported originals are copied into the archive with their hashes. Services built in one test
 * share one store, so the order of calls decides which rows, numbers and archived files a later
 * step meets.
 */
#include "services/received/spending_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "services/received/received_files.h"
#include "services/store/storage_service.h"
#include "support/iban_cases.h"
#include "support/test_env.h"
#include "utils/pkcs12.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

class SpendingServiceTest : public testing::IsolatedTest {
 protected:
  // The base set-up runs first, so the store is opened inside the isolated environment. The two
  // issuers give later tests one set of books in EUR and one in GBP.
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    store_->save_issuer({.nif = "B12345678", .name = "Libros SL"});
    store_->save_issuer({.nif = "GB123456789", .name = "UK Ltd", .country_code = "GBR"});
  }

  // The rate lookup passed in answers only for USD, with 0.5, and notes each question in asked_.
  // Any other currency gets no rate. Without rates the service is built with the store alone. The
  // lookup captures this, so a service must not outlive its test.
  SpendingService service(bool with_rates = true) {
    if (!with_rates) return SpendingService(store_);
    return SpendingService(
        store_,
        [this](const std::string& src, const std::string& dst,
               const std::string& date) -> std::optional<json> {
          // A question reads like USD>EUR@2026-03-15, which shows the direction of the conversion
          // and the day that was asked for.
          asked_.push_back(src + ">" + dst + "@" + date);
          if (src == "USD")
            return json{{"rate", 0.5}, {"source", "ecb"}, {"rate_date", "2026-03-13"}};
          return std::nullopt;
        });
  }

  // Keys in extra replace the defaults at the top level. No VAT amount or total is sent by
  // default, so the service works them out: 21 on a base of 100, 121 in all.
  static json base_payload(json extra = json::object()) {
    json payload = {{"supplier_nif", "B76543210"},
                    {"supplier_name", "Prov SL"},
                    {"invoice_number", "F-1"},
                    {"issue_date", "2026-03-15"},
                    {"base", 100.0},
                    {"vat_rate", 21},
                    {"issuer_nif", "B12345678"}};
    payload.update(extra);
    return payload;
  }

  std::shared_ptr<StorageService> store_;
  // Collects questions from all services of a test; a test that counts them per case has to clear
  // it.
  std::vector<std::string> asked_;
};

TEST_F(SpendingServiceTest, ConvertsOnceIntoTheBookCurrency) {
  SpendingService spendings = service();
  // A typed rate of 0.9 converts every amount: 100 becomes 90, 21 becomes 18.9 and the total of
  // 121 becomes 108.9, while the original total and currency stay beside them. The unit price is
  // rounded to cents as well: 12.3456 x 0.9 = 11.11104, stored as 11.11.
  const json typed = spendings.create_spending(base_payload(
      {{"currency", "usd"},
       {"vat_amount", 21.0},
       {"fx_rate", 0.9},
       {"lines", json::array({{{"description", "x"}, {"unit_price", 12.3456}, {"net", 100.0}}})}}));
  ASSERT_TRUE(typed["ok"]) << typed.dump();
  const json& s = typed["spending"];
  EXPECT_EQ(s["base"], 90.0);
  EXPECT_EQ(s["vat_amount"], 18.9);
  EXPECT_EQ(s["total"], 108.9);
  EXPECT_EQ(s["original_total"], 121.0);
  EXPECT_EQ(s["original_currency"], "USD");
  EXPECT_EQ(s["currency"], "EUR");
  EXPECT_EQ(s["fx_rate"], 0.9);
  EXPECT_EQ(s["fx_source"], "typed");
  EXPECT_EQ(s["lines"][0]["unit_price"], 11.11);
  EXPECT_TRUE(asked_.empty());

  // Halves go away from zero on either sign; the rate service is asked when none is sent.
  const json looked = spendings.create_spending(
      base_payload({{"invoice_number", "F-2"}, {"currency", "USD"}, {"base", 10.05}}));
  // 10.05 x 0.5 = 5.025, exactly half a cent, so 5.03 shows the direction of rounding; the credit
  // note below gives -5.03.
  EXPECT_EQ(looked["spending"]["base"], 5.03);
  EXPECT_EQ(looked["spending"]["fx_source"], "ecb");
  EXPECT_EQ(looked["spending"]["fx_date"], "2026-03-13");
  // This has to come before the next create, which asks for a rate again. The single entry also
  // proves that the typed rate above caused no question.
  EXPECT_EQ(asked_, std::vector<std::string>{"USD>EUR@2026-03-15"});
  const json negative = spendings.create_spending(base_payload({{"invoice_number", "F-3"},
                                                                {"currency", "USD"},
                                                                {"base", -10.05},
                                                                {"doc_type", "credit_note"}}));
  EXPECT_EQ(negative["spending"]["base"], -5.03);

  // An edit sending a rate or a currency never converts a converted spending again.
  const int64_t id = typed["id"];
  // The base was converted from 100 to 90 on creation. The new rate and currency are stored as
  // sent, but applying them would turn 90 into 180.
  const json edited = spendings.update_spending(id, {{"fx_rate", 2.0}, {"currency", "GBP"}});
  EXPECT_EQ(edited["spending"]["base"], 90.0);
  EXPECT_EQ(edited["spending"]["fx_rate"], 2.0);
  EXPECT_EQ(edited["spending"]["currency"], "GBP");
}

TEST_F(SpendingServiceTest, RatesThatAreMissing) {
  const struct {
    const char* name;
    json extra;
    bool with_rates;
    // The number of lookups expected. A rate of zero counts as not sent, so the service asks; a
    // negative one is refused without asking.
    std::size_t asked;
  } cases[] = {
      {"zero rate asks and finds none", {{"currency", "CHF"}, {"fx_rate", 0}}, true, 1},
      {"negative rate asks nothing", {{"currency", "CHF"}, {"fx_rate", -1.0}}, true, 0},
      {"no rate service", {{"currency", "USD"}}, false, 0},
  };
  for (const auto& c : cases) {
    // The lookups are counted for one case at a time, so those of the case before must go.
    asked_.clear();
    const json answer = service(c.with_rates).create_spending(base_payload(c.extra));
    EXPECT_EQ(answer,
              (json{{"ok", false}, {"reason", "needs_fx"}, {"currency", c.extra["currency"]}}))
        << c.name;
    EXPECT_EQ(asked_.size(), c.asked) << c.name;
  }
  EXPECT_TRUE(store_->get_spendings().empty());

  // Without a sent currency the amounts are the book's: GBP for the UK issuer, EUR without one.
  const json british = service().create_spending(base_payload({{"issuer_nif", "GB123456789"}}));
  // The issuer's country GBR gives the currency. Nothing was converted, so there is no original
  // currency.
  EXPECT_EQ(british["spending"]["currency"], "GBP");
  EXPECT_EQ(british["spending"]["original_currency"], "");
  // An issuer that is not in the store falls back to EUR. The separate invoice number keeps the
  // duplicate check out of this step.
  const json unknown =
      service().create_spending(base_payload({{"issuer_nif", "X999"}, {"invoice_number", "F-9"}}));
  EXPECT_EQ(unknown["spending"]["currency"], "EUR");
}

TEST_F(SpendingServiceTest, RefusalsStoreNothing) {
  // A supplier needs a tax number or a name, and blanks count as neither. An amount is missing
  // only when base and total are both zero, on a credit note too. The size limit applies to each
  // amount field and to negative values: -1e13 is already too large.
  const struct {
    json extra;
    const char* reason;
  } cases[] = {
      {{{"supplier_nif", " "}, {"supplier_name", ""}}, "supplier_required"},
      {{{"base", 0}, {"total", 0}}, "amount_required"},
      {{{"base", 0}, {"total", 0}, {"doc_type", "credit_note"}}, "amount_required"},
      // Amounts no book, report or export field holds.
      {{{"base", 1e308}}, "bad_amount"},
      {{{"total", -1e13}}, "bad_amount"},
      {{{"vat_amount", 1e300}}, "bad_amount"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service().create_spending(base_payload(c.extra))["reason"], c.reason);
  }
  EXPECT_TRUE(store_->get_spendings().empty());
  // Controls for the refusals above: a total of 5 is enough beside a base of zero, and a credit
  // note may have a negative base.
  EXPECT_TRUE(service().create_spending(base_payload({{"base", 0}, {"total", 5}}))["ok"]);
  EXPECT_TRUE(service().create_spending(
      base_payload({{"invoice_number", "NC"}, {"base", -50}, {"doc_type", "credit_note"}}))["ok"]);
}

TEST_F(SpendingServiceTest, AGivenNumberThatCannotBeReadIsRefusedNamingItsField) {
  // Each of these was once stored as 0 beside base 100 and VAT 21, answering ok.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The values cover NaN and infinity, hexadecimal text, numbers too small or too large to keep,
  // malformed exponents, and JSON types that are not numbers. The rates are checked like the
  // amounts.
  const struct {
    const char* field;
    json value;
  } cases[] = {
      {"vat_amount", nan},
      {"vat_amount", inf},
      {"vat_amount", "0x10"},
      {"vat_amount", 1e-30},
      {"total", "NaN"},
      {"total", "inf"},
      {"total", "0x10"},
      {"total", "1e-30"},
      {"irpf_amount", nan},
      {"irpf_amount", "1E+400"},
      // Beyond a double: once read as 0 and then thrown at instead of answered.
      {"total", "1e309"},
      {"base", "-1E+309"},
      {"vat_amount", "1e+-5"},
      {"base", "12345678901234567890"},
      {"base", true},
      {"vat_rate", 1e-30},
      {"irpf_rate", json::object()},
      {"self_assessed_vat", "abc"},
  };
  SpendingService spendings = service();
  // This row is the target of the edits, so each bad value is tried on both roads, as a new
  // spending and as a change.
  const json kept = spendings.create_spending(base_payload({{"invoice_number", "F-KEEP"}}));
  ASSERT_TRUE(kept["ok"]);
  const int64_t id = kept["id"];
  const json before = store_->get_spendings();
  for (const auto& c : cases) {
    // The JSON library writes NaN and infinity as null, so the trace of those cases shows null and
    // not the value that was sent.
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    // Every create here reuses the invoice number F-1. That works only because none of them is
    // stored; otherwise the next one could be refused as a duplicate instead.
    const json created = spendings.create_spending(base_payload({{c.field, c.value}}));
    EXPECT_EQ(created["ok"], false);
    EXPECT_EQ(created["reason"], "bad_amount");
    EXPECT_EQ(created["field"], c.field);
    const json updated = spendings.update_spending(id, {{c.field, c.value}});
    EXPECT_EQ(updated["reason"], "bad_amount");
    EXPECT_EQ(updated["field"], c.field);
  }
  EXPECT_EQ(store_->get_spendings(), before);

  // Absent and null values take their defaults; a decimal comma reads, and -0 reads as 0.
  const json read = spendings.create_spending(base_payload({{"invoice_number", "F-2"},
                                                            {"vat_amount", "21,00"},
                                                            {"irpf_amount", "-0"},
                                                            {"total", nullptr}}));
  ASSERT_TRUE(read["ok"]) << read;
  EXPECT_EQ(read["spending"]["vat_amount"], 21.0);
  // The sign bit is tested because -0.0 compares equal to 0.0, so an ordinary comparison could not
  // tell them apart.
  EXPECT_FALSE(std::signbit(read["spending"]["irpf_amount"].get<double>()));
  // A null total is worked out like an absent one: 100 + 21 - 0.
  EXPECT_EQ(read["spending"]["total"], 121.0);
}

// A date the page or an agent gives is stored as the day it names, written "YYYY-MM-DD", or
// refused naming its field: one stored as sent fell out of every period compared as text.
TEST_F(SpendingServiceTest, AGivenDateIsStoredAsItsDayOrRefusedNamingItsField) {
  // An empty optional means that the value is refused. Blanks around a date and a time after it
  // are dropped, but the time must be valid: hour 25 is refused. The day has to exist, so 29
  // February passes for 2024 and not for 2025. A blank date is stored as empty.
  const struct {
    json value;
    std::optional<std::string> stored;
  } cases[] = {
      {"2026-03-01", "2026-03-01"},
      {" 2026-03-01 ", "2026-03-01"},
      {"2026-01-31T10:00:00", "2026-01-31"},
      {"2026-01-31 10:00", "2026-01-31"},
      {"2026-01-31T23:30:00.5+05:00", "2026-01-31"},
      {"2024-02-29", "2024-02-29"},
      {"", ""},
      {"  ", ""},
      {"31/01/2026", std::nullopt},
      {"2026-1-5", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2025-02-29", std::nullopt},
      {20260215, std::nullopt},
      {"20260215", std::nullopt},
      {"2026-W07-1", std::nullopt},
      {"2026-01-31T25:00", std::nullopt},
      {"2026-01-31x", std::nullopt},
      {true, std::nullopt},
      {json::array(), std::nullopt},
  };
  SpendingService spendings = service();
  const json kept = spendings.create_spending(base_payload({{"invoice_number", "F-KEEP"}}));
  ASSERT_TRUE(kept["ok"]) << kept;
  const int64_t id = kept["id"];
  // Each create gets a fresh number, so an accepted case cannot make a later one fail as a
  // duplicate.
  int number = 0;
  for (const char* field : {"issue_date", "due_date"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(field) + " " + c.value.dump());
      // Read again for every case, because accepted edits change this same row as the loop goes
      // on.
      const json before = store_->get_spending(id);
      const json created = spendings.create_spending(
          base_payload({{"invoice_number", "F-" + std::to_string(++number)}, {field, c.value}}));
      const json updated = spendings.update_spending(id, {{field, c.value}});
      if (c.stored) {
        ASSERT_EQ(created["ok"], true) << created;
        // The stored day is compared in the answers of both the create and the edit, so the two
        // roads cannot drift apart in how they read a date.
        EXPECT_EQ(created["spending"][field], *c.stored);
        ASSERT_EQ(updated["ok"], true) << updated;
        EXPECT_EQ(updated["spending"][field], *c.stored);
      } else {
        // The whole answer is compared here, so a key added to this refusal also fails the test.
        EXPECT_EQ(
            created,
            (json{{"ok", false},
                  {"reason", "bad_date"},
                  {"field", field},
                  {"error", std::string(field) + " is not a calendar day written YYYY-MM-DD"}}));
        EXPECT_EQ(updated["reason"], "bad_date");
        EXPECT_EQ(updated["field"], field);
        EXPECT_EQ(store_->get_spending(id), before);
      }
    }
  }
}

// The supplier's account goes through the one IBAN rule of every other road, on a new spending
// and on an edit: stored in its canonical form, or refused naming the rule's reason with nothing
// stored; a blank one is none.
TEST_F(SpendingServiceTest, APaymentIbanIsReadByTheOneIbanRule) {
  SpendingService spendings = service();
  const json kept = spendings.create_spending(base_payload({{"invoice_number", "F-KEEP"}}));
  ASSERT_TRUE(kept["ok"]) << kept;
  const int64_t id = kept["id"];
  int number = 0;
  // The list starts with blanks, which are accepted and stored as no account; the shared accepted
  // cases follow.
  std::vector<std::pair<std::string, std::string>> accepted = {{"   ", ""}};
  for (const auto& c : qv::testing::accepted_ibans()) accepted.emplace_back(c.typed, c.stored);
  for (const auto& [typed, stored] : accepted) {
    SCOPED_TRACE(typed);
    const json created = spendings.create_spending(base_payload(
        {{"invoice_number", "F-" + std::to_string(++number)}, {"payment_iban", typed}}));
    ASSERT_EQ(created["ok"], true) << created;
    EXPECT_EQ(created["spending"]["payment_iban"], stored);
    const json updated = spendings.update_spending(id, {{"payment_iban", typed}});
    ASSERT_EQ(updated["ok"], true) << updated;
    EXPECT_EQ(updated["spending"]["payment_iban"], stored);
  }
  // A copy of the shared refused cases, extended with a valid number behind the word IBAN and with
  // one that is too short.
  std::vector<qv::testing::RefusedIban> refused = qv::testing::refused_ibans();
  refused.push_back({"a prefix", "IBAN ES91 2100 0418 4502 0005 1332", ""});
  refused.push_back({"too short", "XX00 1234", ""});
  // Counted after the accepted creates, so that any row added by the refused ones shows up as a
  // difference.
  const int64_t before = store_->get_spendings().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const json stored = store_->get_spending(id);
    const json created = spendings.create_spending(base_payload(
        {{"invoice_number", "F-" + std::to_string(++number)}, {"payment_iban", c.typed}}));
    EXPECT_EQ(created["reason"], "invalid_iban") << created;
    EXPECT_EQ(created["field"], "payment_iban");
    EXPECT_NE(created.value("error", "").find(c.reason), std::string::npos) << created;
    EXPECT_EQ(spendings.update_spending(id, {{"payment_iban", c.typed}})["reason"], "invalid_iban");
    EXPECT_EQ(store_->get_spending(id), stored);
  }
  EXPECT_EQ(static_cast<int64_t>(store_->get_spendings().size()), before);
  // An imported document's account may be another kind of account number: kept as read.
  const json imported = spendings.create_spending(base_payload(
      {{"invoice_number", "F-DOC"}, {"source", "import"}, {"payment_iban", "IBAN32423940"}}));
  ASSERT_EQ(imported["ok"], true) << imported;
  EXPECT_EQ(imported["spending"]["payment_iban"], "IBAN32423940");
}

TEST_F(SpendingServiceTest, DuplicatesAcrossSpellingsAndYears) {
  SpendingService spendings = service();
  // Stored with a hyphen in the tax number and a space in the invoice number, so the cases below
  // can match only if both are compared in a reduced form.
  const json stored = spendings.create_spending(
      base_payload({{"supplier_nif", "B-76543210"}, {"invoice_number", "A 2026/1"}}));
  ASSERT_TRUE(stored["ok"]);
  // A duplicate has the same supplier, number and year once prefix, separators and case are
  // ignored. The date 2025-12-31 falls in another year and passes. The flag allow_duplicate
  // switches the check off, and spendings from the sources recurring and stripe are not held to
  // it.
  const struct {
    const char* name;
    json extra;
    bool duplicate;
  } cases[] = {
      {"prefix, space and case",
       {{"supplier_nif", "ES B76543210"}, {"invoice_number", "a2026/1"}},
       true},
      {"allowed",
       {{"supplier_nif", "ESB76543210"}, {"invoice_number", "A2026/1"}, {"allow_duplicate", true}},
       false},
      {"another year", {{"invoice_number", "A2026/1"}, {"issue_date", "2025-12-31"}}, false},
      {"recurring", {{"invoice_number", "A2026/1"}, {"source", "recurring"}}, false},
      {"stripe", {{"invoice_number", "A2026/1"}, {"source", "stripe"}}, false},
  };
  for (const auto& c : cases) {
    const json answer = spendings.create_spending(base_payload(c.extra));
    EXPECT_EQ(answer["ok"], !c.duplicate) << c.name;
    if (c.duplicate) {
      // The refusal names the row already stored. This case runs first, while only one row has
      // that number, so the expected id is unambiguous.
      EXPECT_EQ(answer["duplicate_id"], stored["id"]) << c.name;
    }
  }
}

TEST_F(SpendingServiceTest, EditsRecomputeAndKeepWhatTheyDoNotTouch) {
  SpendingService spendings = service();
  const json breakdown = json::array(
      {{{"category", "AE"}, {"rate", 21}, {"base", 100.0}, {"amount", 0.0}, {"scheme", "VAT"}}});
  // Under reverse charge the supplier bills no VAT: the 21.0 is self-assessed and stays out of the
  // total, which is 100.0 below.
  const json created = spendings.create_spending(base_payload({{"vat_regime", "reverse_charge"},
                                                               {"self_assessed_vat", 21.0},
                                                               {"vat_amount", 0.0},
                                                               {"tax_breakdown", breakdown}}));
  const int64_t id = created["id"];

  const json notes = spendings.update_spending(id, {{"notes", "ok"}});
  EXPECT_EQ(notes["spending"]["tax_breakdown"].size(), 1u);
  EXPECT_EQ(notes["spending"]["total"], 100.0);

  // Sending the stored base back is not a change, so the breakdown survives. A form that returns
  // all its fields therefore loses nothing.
  const json same = spendings.update_spending(id, {{"base", 100.0}});
  EXPECT_EQ(same["spending"]["tax_breakdown"].size(), 1u);

  // The base is sent as text with a decimal comma. Doubling it from 100 to 200 takes the
  // self-assessed VAT from 21 to 42. The breakdown is emptied, because its entry still describes a
  // base of 100.
  const json doubled = spendings.update_spending(id, {{"base", "200,00"}});
  EXPECT_EQ(doubled["spending"]["self_assessed_vat"], 42.0);
  EXPECT_TRUE(doubled["spending"]["tax_breakdown"].empty());
  EXPECT_EQ(doubled["spending"]["vat_amount"], 42.0);
  EXPECT_EQ(doubled["spending"]["total"], 242.0);

  // A self-assessed amount sent together with the new base wins over the recalculated one.
  const json both = spendings.update_spending(id, {{"base", 300.0}, {"self_assessed_vat", 1.0}});
  EXPECT_EQ(both["spending"]["self_assessed_vat"], 1.0);

  // A second spending cannot take the first one's number by an edit.
  const json other = spendings.create_spending(base_payload({{"invoice_number", "F-2"}}));
  // The first row still has F-1 from the same supplier and year, so an edit meets the same
  // duplicate check as a create.
  EXPECT_EQ(spendings.update_spending(other["id"], {{"invoice_number", "F-1"}})["reason"],
            "duplicate");
  EXPECT_EQ(spendings.update_spending(999, {{"notes", "x"}}),
            (json{{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(spendings.delete_spending(999), (json{{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(spendings.delete_spending(id), (json{{"ok", true}, {"reason", ""}}));
  // Only the F-2 row is left; the failed edit and the failed delete removed nothing.
  EXPECT_EQ(spendings.list_spendings().size(), 1u);
}

TEST_F(SpendingServiceTest, ImportedFilesGoIntoTheArchive) {
  const fs::path picked = root() / "picked.xml";
  testing::write_file(picked, "<Invoice/>");
  SpendingService spendings = service();
  const json archived = spendings.create_spending(base_payload(
      {{"source", "import"}, {"source_format", "ubl"}, {"source_path", picked.string()}}));
  const std::string kept = archived["spending"]["source_path"];
  // The stored path leads to the archive's copy, no longer to the picked file, and the copy holds
  // the same bytes.
  EXPECT_TRUE(received_files::is_received(kept));
  EXPECT_EQ(testing::read_file(kept), "<Invoice/>");

  // Cases that are stored without an archived copy: a csv sheet, a path where no file exists, and
  // a path that is a directory. None of them stops the create.
  const struct {
    const char* name;
    json extra;
  } unarchived[] = {
      {"sheet", {{"source_format", "csv"}, {"source_path", picked.string()}}},
      {"vanished", {{"source_format", "ubl"}, {"source_path", (root() / "gone.xml").string()}}},
      {"unreadable", {{"source_format", "ubl"}, {"source_path", root().string()}}},
  };
  // Numbers start at F-10, clear of the F-1 stored above, so the duplicate check does not
  // interfere.
  int n = 10;
  for (const auto& c : unarchived) {
    json extra = c.extra;
    extra["source"] = "import";
    extra["invoice_number"] = "F-" + std::to_string(n++);
    const json answer = spendings.create_spending(base_payload(extra));
    ASSERT_TRUE(answer["ok"]) << c.name;
    // The path stays as it was sent, and without an archived copy there is no attachment path
    // either.
    EXPECT_EQ(answer["spending"]["source_path"], c.extra["source_path"]) << c.name;
    EXPECT_EQ(answer["spending"]["attachment_path"], "") << c.name;
  }
}

// The archive step keeps the hash of the original and its readable PDF with the row, and an
// edit keeps them; the original then opens only while it holds those bytes. A file of other
// bytes that another spending names as its own (a row mirrored from the same supplier's
// document) stays where it is for that row; one no row holds is kept aside.
TEST_F(SpendingServiceTest, AnArchivedOriginalOpensOnlyWhileItHoldsItsOwnBytes) {
  const fs::path picked = root() / "picked.pdf";
  const std::string ours = "%PDF-1.4 ours";
  testing::write_file(picked, ours);
  SpendingService spendings = service();
  const json made = spendings.create_spending(base_payload(
      {{"source", "import"}, {"source_format", "pdf"}, {"source_path", picked.string()}}));
  ASSERT_EQ(made["ok"], true) << made;
  const int64_t id = made["id"];
  // An unrelated edit comes before the hashes are read, so the checks below also show that it did
  // not lose them.
  ASSERT_EQ(spendings.update_spending(id, {{"notes", "edited"}})["ok"], true);
  const json row = spendings.get_spending(id);
  EXPECT_EQ(row["source_sha256"], utils::sha256_hex(ours));
  // The original is a PDF, so it is its own readable attachment and both hashes are the same.
  EXPECT_EQ(row["attachment_sha256"], utils::sha256_hex(ours));
  const std::string kept = row["source_path"];
  int launched = 0;
  // Counts its calls and always reports success, so the counter shows whether a file was really
  // handed over for opening.
  const auto launch = [&](const std::string&) { return ++launched > 0; };
  EXPECT_EQ(spendings.open_original(id, false, launch), (json{{"ok", true}}));
  EXPECT_EQ(spendings.open_original(id, true, launch), (json{{"ok", true}}));
  EXPECT_EQ(spendings.open_original(999, false, launch),
            (json{{"ok", false}, {"reason", "not_found"}}));

  const std::string theirs = "%PDF-1.4 theirs";
  // Overwrites the archived copy in place: the path in the row is still right, but the bytes no
  // longer match its hash.
  testing::write_file(kept, theirs);
  // Saved directly in the store, which skips the archive step of the service, so that this row can
  // claim the existing path with the hash of the new bytes.
  const int64_t other = store_->save_spending({{"issue_date", "2026-03-15"},
                                               {"source_path", kept},
                                               {"source_sha256", utils::sha256_hex(theirs)}});
  EXPECT_EQ(spendings.open_original(id, false, launch)["reason"], "not_own");
  // The file has not been moved or changed, because the other row's hash matches it.
  EXPECT_EQ(testing::read_file(kept), theirs);
  EXPECT_EQ(spendings.open_original(other, false, launch), (json{{"ok", true}}));
  // Two launches for the first row and one for the other; the unknown id and the refused original
  // launched nothing.
  EXPECT_EQ(launched, 3);

  // With this row gone, no spending claims the new bytes any more, so the next attempt to open
  // moves the file aside.
  ASSERT_EQ(spendings.delete_spending(other)["ok"], true);
  const json refused = spendings.open_original(id, true, launch);
  EXPECT_EQ(refused["reason"], "not_own") << refused;
  EXPECT_FALSE(fs::exists(kept));
  // The file is renamed with the suffix .not_own, not deleted, so its bytes can still be
  // recovered.
  EXPECT_EQ(testing::read_file(kept + ".not_own"), theirs);
  EXPECT_EQ(launched, 3);
}

// An edit that attaches a corrected original keeps it as a create does: archived under the
// year's folder, its hash with the row, opening once the picked file is gone. A file that cannot
// be kept refuses the edit and leaves the row as it was. Control: an edit that sends the stored
// path back keeps the first original and its hash.
TEST_F(SpendingServiceTest, AnEditThatAttachesANewOriginalArchivesItWithItsHash) {
  const fs::path first = root() / "downloads" / "first.pdf";
  const fs::path corrected = root() / "downloads" / "corrected.pdf";
  fs::create_directories(first.parent_path());
  testing::write_file(first, "%PDF-1.4 first");
  testing::write_file(corrected, "%PDF-1.4 corrected");
  SpendingService spendings = service();
  const json made = spendings.create_spending(base_payload(
      {{"source", "import"}, {"source_format", "pdf"}, {"source_path", first.string()}}));
  ASSERT_EQ(made["ok"], true) << made;
  const int64_t id = made["id"];
  // Each edit below starts from this first answer, so it also sends back the old attachment path.
  // The service must not keep that path once a new original is archived.
  const json stored = made["spending"];
  int launched = 0;
  const auto launch = [&](const std::string&) { return ++launched > 0; };

  struct Case {
    const char* name;
    std::string path;
    bool refused;
    std::string bytes;  // of the original the row opens after the edit
  };
  // The order matters, because the cases share one row. The vanished file comes last and expects
  // the corrected bytes, since a refused edit has to leave the result of the case before it.
  const Case cases[] = {
      {"the stored path sent back", stored["source_path"], false, "%PDF-1.4 first"},
      {"a corrected original", corrected.string(), false, "%PDF-1.4 corrected"},
      {"a vanished file", (root() / "downloads" / "gone.pdf").string(), true,
       "%PDF-1.4 corrected"},
  };
  for (const Case& c : cases) {
    json edit = stored;
    // The id is passed as an argument of its own and is not part of the edited fields.
    edit.erase("id");
    edit["source_path"] = c.path;
    edit["notes"] = c.name;
    const json before = spendings.get_spending(id);
    const json answer = spendings.update_spending(id, edit);
    if (c.refused) {
      // Unlike a create, which accepts a path with no file behind it, an edit is refused, so a
      // good original is not replaced by a path that leads nowhere.
      EXPECT_EQ(answer["reason"], "original_not_kept") << c.name << answer;
      EXPECT_EQ(spendings.get_spending(id), before) << c.name;
    } else {
      EXPECT_EQ(answer["ok"], true) << c.name << answer;
    }
    const json row = spendings.get_spending(id);
    const std::string kept = row["source_path"];
    EXPECT_TRUE(kept.find("/received/2026/") != std::string::npos) << c.name << kept;
    EXPECT_EQ(testing::read_file(kept), c.bytes) << c.name;
    EXPECT_EQ(row["source_sha256"], utils::sha256_hex(c.bytes)) << c.name;
    // The PDF serves as original and as attachment, so path and hash of both must move together
    // with every accepted edit.
    EXPECT_EQ(row["attachment_path"], kept) << c.name;
    EXPECT_EQ(row["attachment_sha256"], utils::sha256_hex(c.bytes)) << c.name;
  }
  // Removes the picked files, so that the two openings below can succeed only from the archived
  // copy.
  fs::remove_all(root() / "downloads");
  EXPECT_EQ(spendings.open_original(id, false, launch), (json{{"ok", true}}));
  EXPECT_EQ(spendings.open_original(id, true, launch), (json{{"ok", true}}));
  EXPECT_EQ(launched, 2);
}

}  // namespace
}  // namespace qv::services
