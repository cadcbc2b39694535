/*
 * Tests the creditor and mandate rules of SepaService against a real store, with today fixed at
 * 2026-12-27. The fixture saves one issuer and one customer, and a helper lays each test's changes
 * over a valid mandate, so a refusal comes from the changed fields. The service answers in JSON,
 * with ok on success and a reason code on refusal. Some steps write through SepaStorage on the
 * same store, to reach states such as a collected mandate or an open remittance that the service
 * must then respect.
 */
#include "services/sepa/sepa_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/store/storage_service.h"
#include "support/iban_cases.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

using namespace std::chrono;

constexpr const char* IBAN = "ES9121000418450200051332";

class SepaServiceTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    // The service and its CollectionService share one store, and the lambda replaces the clock.
    // The helper's default signature date is this same day, the latest one that is still accepted.
    sepa_ = std::make_unique<SepaService>(store_, std::make_shared<CollectionService>(store_),
                                          [] { return year{2026} / 12 / 27; });
    store_->save_issuer({.nif = "B12345678", .name = "Jardinería Ñandú SL"});
    // This NIF differs from the issuer's by its hyphen alone. The map from mandate_by_customer
    // uses the form without the hyphen as its key.
    store_->save_customer({.nif = "B-12345678", .name = "Cliente Uno"});
  }

  json mandate(json payload) const {
    json base = {{"issuer_nif", "b12345678"},
                 {"customer_nif", "b-12345678"},
                 {"iban", IBAN},
                 {"signature_date", "2026-12-27"}};
    // A key in payload replaces the default even when its value is an empty string, so a test can
    // blank a field as well as change it.
    base.update(payload);
    return sepa_->save_mandate(base);
  }

  std::shared_ptr<StorageService> store_;
  std::unique_ptr<SepaService> sepa_;
};

TEST_F(SepaServiceTest, CreditorSetup) {
  // The NIF is trimmed and capitalised before the lookup. No account is saved yet, so configured
  // is false although the identifier can already be derived.
  json creditor = sepa_->get_creditor(" b12345678 ");
  EXPECT_EQ(creditor["suffix"], "000");
  EXPECT_EQ(creditor["name"], "Jardinería Ñandú SL");
  // The 97 is a check number: B12345678 followed by ES00, with letters as numbers (B=11, E=14,
  // S=28), reads 1112345678142800, which leaves 1 modulo 97, and 98 - 1 = 97. The suffix 000 takes
  // no part in it.
  EXPECT_EQ(creditor["creditor_id"], "ES97000B12345678");  // python-stdnum eu.at_02
  EXPECT_FALSE(creditor["configured"]);
  EXPECT_EQ(sepa_->get_creditor("  ")["creditor_id"], "");

  // Rows with several bad values fix the order of the checks: issuer, suffix, IBAN, then BIC. The
  // long IBANs are one character short, one too long, and split by dots. The BICs have a 1 opening
  // the location part, an O closing it, only seven characters, and a digit in the bank part.
  const struct {
    std::string nif, suffix, iban, bic;
    const char* reason;
  } refusals[] = {
      {"", "1234", "x", "", "issuer_required"},
      {"B12345678", "1234", "x", "", "invalid_suffix"},
      {"B12345678", "1", "ES912100041845020005133", "", "invalid_iban"},
      {"B12345678", "1", "ES91210004184502000513321", "", "invalid_iban"},
      {"B12345678", "1", "DE89.3704.0044.0532.0130.00", "", "invalid_iban"},
      {"B12345678", "1", "x", "bad bic", "invalid_iban"},
      {"B12345678", "1", IBAN, "ABCDES1X", "invalid_bic"},
      {"B12345678", "1", IBAN, "ABCDESMO", "invalid_bic"},
      {"B12345678", "1", IBAN, "ABCDESM", "invalid_bic"},
      {"B12345678", "1", IBAN, "AB1DESMM", "invalid_bic"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(sepa_->save_creditor(c.nif, c.suffix, c.iban, c.bic)["reason"], c.reason)
        << c.reason << " " << c.iban << c.bic;
  }
  // The suffix a-b loses its hyphen, is capitalised and is padded with a zero on the left to three
  // characters.
  const json saved =
      sepa_->save_creditor("B12345678", "a-b", "es91 2100-0418 4502 0005 1332", "abcd esmm");
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  EXPECT_EQ(saved["creditor"]["suffix"], "0AB");
  EXPECT_EQ(saved["creditor"]["iban"], IBAN);
  EXPECT_EQ(saved["creditor"]["bic"], "ABCDESMM");
  EXPECT_TRUE(saved["creditor"]["configured"]);
  // Leaving the IBAN out does not keep the stored one: the call is refused. An empty suffix goes
  // back to 000 instead of keeping 0AB, and the BIC may be left out.
  EXPECT_EQ(sepa_->save_creditor("B12345678", "1")["reason"], "invalid_iban");
  EXPECT_EQ(sepa_->save_creditor("B12345678", "", IBAN)["creditor"]["suffix"], "000");

  // A name in another script would leave the file's Nm empty.
  store_->save_issuer({.nif = "EL123", .name = "Ελληνικά"});
  EXPECT_EQ(sepa_->save_creditor("EL123", "000", IBAN)["reason"], "name_required");
}

// The debtor's account of a mandate and the creditor's collection account: the one IBAN rule,
// its reason in the refusal, and the canonical form stored for the remittance files.
TEST_F(SepaServiceTest, MandateAndCreditorAccountsPassTheIbanRule) {
  for (const auto& c : qv::testing::refused_ibans()) {
    for (const json& refused :
         {mandate({{"iban", c.typed}}), sepa_->save_creditor("B12345678", "000", c.typed, "")}) {
      EXPECT_EQ(refused["reason"], "invalid_iban") << c.name;
      EXPECT_NE(refused.value("error", "").find(c.reason), std::string::npos)
          << c.name << refused.dump();
    }
  }
  // A refused save must leave nothing behind, neither a mandate nor a creditor account.
  EXPECT_TRUE(sepa_->list_mandates("B12345678").empty());
  EXPECT_EQ(sepa_->get_creditor("B12345678")["iban"], "");

  int n = 0;
  for (const auto& c : qv::testing::accepted_ibans()) {
    // References M1, M2 and so on keep the mandates apart, as one issuer cannot hold the same
    // reference twice. The creditor's account is overwritten on each round.
    const json saved = mandate({{"iban", c.typed}, {"mandate_ref", "M" + std::to_string(++n)}});
    ASSERT_TRUE(saved["ok"]) << saved.dump();
    EXPECT_EQ(saved["mandate"]["iban"], c.stored) << c.typed;
    EXPECT_EQ(sepa_->save_creditor("B12345678", "000", c.typed, "")["creditor"]["iban"], c.stored)
        << c.typed;
  }
}

TEST_F(SepaServiceTest, MandatesRefusalsReferencesAndUse) {
  // The rows with two bad fields show that the customer is checked before the IBAN and the BIC
  // before the date. NOBODY has no stored name to fall back on, and a Greek debtor_name is refused
  // instead of being replaced by the stored one. 2026-12-28 is one day after the fixed today, and
  // 36 characters is one over the SEPA limit of 35 for a reference.
  const struct {
    json payload;
    const char* reason;
  } refusals[] = {
      {{{"customer_nif", ""}, {"iban", "bad"}}, "customer_required"},
      {{{"customer_nif", "NOBODY"}}, "debtor_name_required"},
      {{{"debtor_name", "Ελληνικά"}}, "debtor_name_required"},
      {{{"bic", "ABCDES"}, {"signature_date", "2026-12-28"}}, "invalid_bic"},
      {{{"signature_date", "2026-12-28"}}, "invalid_signature_date"},
      {{{"signature_date", "2024-02-30"}}, "invalid_signature_date"},
      {{{"sequence_type", "FRST"}}, "invalid_sequence_type"},
      {{{"mandate_ref", "A//B"}}, "invalid_mandate_ref"},
      {{{"mandate_ref", "/ABC"}}, "invalid_mandate_ref"},
      {{{"mandate_ref", "ABC/"}}, "invalid_mandate_ref"},
      {{{"mandate_ref", std::string(36, 'R')}}, "invalid_mandate_ref"},
      {{{"mandate_ref", "REF&1"}}, "invalid_mandate_ref"},
      {{{"mandate_ref", "REFÉ"}}, "invalid_mandate_ref"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(mandate(c.payload)["reason"], c.reason) << c.payload.dump();
  }

  // The time part is dropped from the date. The refusals above stored nothing, so the generated
  // reference starts at 001.
  const json first = mandate({{"signature_date", "2024-03-05T10:00:00"}});
  ASSERT_TRUE(first["ok"]) << first.dump();
  EXPECT_EQ(first["mandate"]["mandate_ref"], "MND-B12345678-001");
  EXPECT_EQ(first["mandate"]["debtor_name"], "Cliente Uno");
  EXPECT_EQ(first["mandate"]["signature_date"], "2024-03-05");
  EXPECT_TRUE(first["mandate"]["usable"]);
  const int64_t first_id = first["mandate"]["id"];
  ASSERT_TRUE(mandate({{"mandate_ref", "REF 2024/1"}, {"sequence_type", "ooff"}})["ok"]);
  // Two mandates exist: the next is 003, unless taken by hand.
  ASSERT_TRUE(mandate({{"customer_nif", "OTHER"},
                       {"debtor_name", "X"},
                       {"mandate_ref", "MND-B12345678-003"}})["ok"]);
  // A reference made of spaces counts as none, so one is generated.
  EXPECT_EQ(mandate({{"mandate_ref", "   "}})["mandate"]["mandate_ref"], "MND-B12345678-004");
  // A reference has to be unique within one issuer only, so another issuer may use the same text.
  EXPECT_EQ(mandate({{"mandate_ref", "REF 2024/1"}})["reason"], "duplicate_mandate_ref");
  EXPECT_TRUE(mandate({{"issuer_nif", "A11111111"}, {"mandate_ref", "REF 2024/1"}})["ok"]);

  EXPECT_TRUE(sepa_->list_mandates("").empty());
  // Without an issuer the list covers all of them: 001, 004 and both mandates called REF 2024/1.
  // The second argument drops the one of A11111111.
  EXPECT_EQ(sepa_->list_mandates(" b-12345678 ").size(), 4u);
  EXPECT_EQ(sepa_->list_mandates("B-12345678", "B12345678").size(), 3u);

  // The newest usable mandate per customer; a one-off one, once collected, is passed over.
  auto chosen = sepa_->mandate_by_customer("B12345678");
  EXPECT_EQ(chosen.at("B12345678")["mandate_ref"], "MND-B12345678-004");
  EXPECT_TRUE(sepa_->cancel_mandate(chosen.at("B12345678")["id"])["ok"]);
  EXPECT_EQ(sepa_->mandate_by_customer("B12345678").at("B12345678")["mandate_ref"], "REF 2024/1");
  // Recording a collection uses up the one-off (ooff) mandate, so the choice falls back to the
  // oldest one.
  SepaStorage(*store_).touch_mandate(sepa_->mandate_by_customer("B12345678").at("B12345678")["id"],
                                     "2026-12-01");
  EXPECT_EQ(sepa_->mandate_by_customer("B12345678").at("B12345678")["id"], first_id);
  EXPECT_FALSE(sepa_->list_mandates("B-12345678", "B12345678")[1]["usable"]);

  // The remittance is written straight to storage, because all that matters here is that an open
  // one refers to the mandate. Deleting it lifts the block on cancelling.
  const auto remittance = SepaStorage(*store_).create_remittance("B12345678", "2026-12-29",
                                                                 {{.invoice_id = 1,
                                                                   .mandate_id = first_id,
                                                                   .end_to_end_id = "E",
                                                                   .amount = 1,
                                                                   .sequence_type = "RCUR"}});
  ASSERT_TRUE(remittance);
  EXPECT_EQ(sepa_->cancel_mandate(first_id)["reason"], "in_open_remittance");
  EXPECT_EQ(sepa_->cancel_mandate(9999)["reason"], "not_found");
  SepaStorage(*store_).delete_remittance(*remittance);
  EXPECT_TRUE(sepa_->cancel_mandate(first_id)["ok"]);
  EXPECT_EQ(sepa_->cancel_mandate(first_id)["reason"], "not_active");
  // A customer with no usable mandate left is absent from the map, so callers must look before
  // using at().
  EXPECT_FALSE(sepa_->mandate_by_customer("B12345678").count("B12345678"));
}

}  // namespace
}  // namespace qv::services
