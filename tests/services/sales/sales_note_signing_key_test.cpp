// Delivery notes invoiced while the issuer's own key cannot sign: the invoicing is refused with
// the reason and the way out, the notes stay delivered and unlinked, no invoice row is stored and
// no number is taken; with the key back the same notes become the series' first invoice, signed.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "config/secure_config.h"
#include "services/sales/sales_note_test_fixture.h"
#include "services/signing/own_key_service.h"
#include "support/unusable_keys.h"
#include "utils/timezone.h"

namespace qv::services::sales_note_test {
namespace {

using ::testing::HasSubstr;

TEST_F(SalesNoteTest, NotesInvoicedWithAKeyThatCannotSignAreRefusedAndKeepTheirNumber) {
  config::SecureConfig settings;
  own_key_service::create(ISSUER_NIF, "Emisora", "ESP", &settings);
  const fs::path key_file = own_key_service::get_entry(ISSUER_NIF, &settings)->path;
  const std::string own_bytes = qv::testing::read_file(key_file);
  const fs::path other_key = root() / "other.p12";
  own_key_service::export_backup(ISSUER_NIF, other_key.string(), "another passphrase", &settings);
  const std::string series = "F1-" + std::to_string(utils::now_local().year);

  const auto cases = qv::testing::unusable_keys(key_file, other_key);

  int issued = 0;
  for (const auto& c : cases) {
    const int64_t note = delivered();
    c.leave_key();
    const json refused =
        service_->invoice_notes(json::array({note}), "F1", spanish_issuer(), nullptr, "es", 0.0,
                                "01");
    EXPECT_FALSE(refused.value("ok", true)) << c.name << ": " << refused.dump();
    EXPECT_EQ(refused.value("reason", ""), "invoice_failed") << c.name;
    const std::string message = refused.value("message", "");
    EXPECT_THAT(message, HasSubstr(std::string("The signing key of issuer ") + ISSUER_NIF))
        << c.name;
    EXPECT_THAT(message, HasSubstr(c.reason)) << c.name << ": " << message;
    EXPECT_THAT(message, HasSubstr("import the key's backup again or replace the key")) << c.name;
    EXPECT_EQ(query("SELECT COUNT(*) FROM invoices")[0][0], issued) << c.name;
    EXPECT_EQ(query("SELECT status, invoice_id FROM sales_notes WHERE id = ?", {note})[0],
              (json{"delivered", nullptr}))
        << c.name;

    qv::testing::write_file(key_file, own_bytes);
    const json again = service_->invoice_notes(json::array({note}), "F1", spanish_issuer(),
                                               nullptr, "es", 0.0, "01");
    ASSERT_TRUE(again.value("ok", false)) << c.name << ": " << again.dump();
    ++issued;
    // The refusal took no number: the series goes on without a gap.
    EXPECT_EQ(again["invoice_ref"], series + "-00000" + std::to_string(issued)) << c.name;
    const json stored = query("SELECT signed_xml FROM invoices WHERE id = ?",
                              {again["invoice_id"].get<int64_t>()});
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_THAT(stored[0][0].get<std::string>(), HasSubstr("<ds:Signature")) << c.name;
  }
  EXPECT_TRUE(invoices_->verify_chain_integrity(ISSUER_NIF));
}

}  // namespace
}  // namespace qv::services::sales_note_test
