/*
 * Checks what get_invoice_detail answers for invoices saved in a test store: which fields come
 * back and in what order, how bad input is reported, when a record may be corrected or sent again,
 * and where the payment and Stripe figures come from. Each test saves a row through the
 * StoredInvoices fixture, alters it with patch, a direct UPDATE or mirror, and reads it back
 * through the call. The last test also installs FakeSources, whose functions point back at the
 * fake, so flags changed between two calls take effect at the next one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/stored_invoices.h"
#include "config/secure_config.h"
#include "utils/payment_references.h"

namespace qv::api {
namespace {

// Returns the keys in iteration order, which lets a test check position as well as presence. The
// expected lists are not alphabetical, so json has to keep insertion order here; the default
// nlohmann::json would sort them.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class InvoiceDetail : public StoredInvoices {
 protected:
  // The id stays json so a test can send a number, digits as text or text that is no number.
  json detail(const json& id) { return call("get_invoice_detail", {id}); }
  // Writes the column directly, so a status reaches the row exactly as given, stray spaces and
  // unknown codes included.
  void set_status(int64_t id, const std::string& status) {
    sql("UPDATE invoices SET aeat_status = ? WHERE id = ?", {status, id});
  }
};

TEST_F(InvoiceDetail, ARecordIsShownAsPlainFieldsWithItsLedgerFiguresAndStripeState) {
  const int64_t id = save();
  // Mixes readable and unreadable input. The empty nested name gives way to the flat one, while
  // the nested email is used. Among the items, "12,5" with a decimal comma reads as 12.5, the bare
  // string is dropped, and "mucho", "" and absent figures all become 0.0, so three entries leave
  // two lines.
  patch(
      id,
      {{"recipient", {{"name", ""}, {"email", "cliente@example.org"}}},
       {"recipient_name", "Nombre plano"},
       {"items",
        {{{"description", "Horas"}, {"quantity", 2}, {"unit_price", "10.5"}, {"discount", "12,5"}},
         "not a line",
         {{"description", "Sin cifras"}, {"discount", "mucho"}, {"vat_rate", ""}}}}});
  // The id goes in as text here, and digits in a string are accepted like a number.
  const json answer = detail(std::to_string(id));
  // The whole list is compared, so an added, lost or moved key fails. There is no "correction"
  // key, since this record is not correctable.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok",
                                                       "series",
                                                       "number",
                                                       "invoice_type",
                                                       "issue_date",
                                                       "generation_timestamp",
                                                       "issuer_name",
                                                       "issuer_nif",
                                                       "recipient_name",
                                                       "recipient_nif",
                                                       "recipient_email",
                                                       "correctable",
                                                       "resendable",
                                                       "subtotal",
                                                       "vat_total",
                                                       "total",
                                                       "aeat_status",
                                                       "aeat_status_code",
                                                       "aeat_status_description",
                                                       "aeat_csv",
                                                       "aeat_response",
                                                       "aeat_submitted_at",
                                                       "hash_value",
                                                       "previous_hash",
                                                       "pdf_path",
                                                       "items",
                                                       "store_id",
                                                       "mirrored",
                                                       "payment_type",
                                                       "payment_reference",
                                                       "payment_reference_formatted",
                                                       "iban",
                                                       "paid",
                                                       "outstanding",
                                                       "payment_status",
                                                       "stripe"}));
  EXPECT_EQ(answer["series"], "A");
  EXPECT_EQ(answer["number"], "000001");
  EXPECT_EQ(answer["issuer_name"], "Emisor ñ");
  EXPECT_EQ(answer["issuer_nif"], "B12345678");
  EXPECT_EQ(answer["recipient_name"], "Nombre plano");  // the nested name is empty
  EXPECT_EQ(answer["recipient_email"], "cliente@example.org");
  EXPECT_EQ(answer["hash_value"], "F00DA0000010123456789abcdef");
  EXPECT_EQ(answer["items"], json::parse(R"([
      {"description": "Horas", "quantity": 2.0, "unit_price": 10.5, "vat_rate": 0.0,
       "discount": 12.5},
      {"description": "Sin cifras", "quantity": 0.0, "unit_price": 0.0, "vat_rate": 0.0,
       "discount": 0.0}])"));
  EXPECT_EQ(answer["total"], answer["outstanding"]);
  // Keeps the comparison above from passing merely because both figures are zero.
  EXPECT_NE(answer["total"], 0.0);
  EXPECT_EQ(answer["paid"], 0.0);
  EXPECT_EQ(answer["payment_status"], "pending");
  // The reference is derived from series and number joined by a dash: "A" and "000001" give
  // "A-000001".
  EXPECT_EQ(answer["payment_reference"], utils::invoice_payment_reference("A-000001"));
  EXPECT_EQ(answer["iban"], "");
  // No key, no link, no debit: the blank Stripe block of a linkable invoice.
  EXPECT_EQ(answer["stripe"], json({{"link_id", ""},
                                    {"link_url", ""},
                                    {"link_amount", 0.0},
                                    {"status", ""},
                                    {"updated_at", ""},
                                    {"configured", false},
                                    {"test_mode", false},
                                    {"refund_pending", false},
                                    {"linkable", true},
                                    {"debit", nullptr},
                                    {"mandate", nullptr}}));
  EXPECT_EQ(answer["correctable"], false);
}

TEST_F(InvoiceDetail, AMissingOrUnreadableIdAnswersOkFalseWithError) {
  save();
  // Compared as a whole: a missing record brings these two keys and no half-filled fields.
  EXPECT_EQ(detail(99), json({{"ok", false}, {"error", "not_found"}}));
  const json bad = detail("abc");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "not a whole number: abc");
  const int64_t id = save("000002");
  // Unlike a bad figure in an item line, which reads as 0.0, an unreadable subtotal makes the
  // whole answer an error that quotes the value.
  patch(id, {{"subtotal", "mucho"}});
  EXPECT_EQ(detail(id)["error"], "could not convert to a number: \"mucho\"");
}

TEST_F(InvoiceDetail, TheAeatStateDecidesCodeTextCorrectionAndResending) {
  // One row of the decision table: the stored status, the record's environment, the configured
  // mode and the mirrored flag go in; code, presence of a description and the two permissions come
  // out.
  struct Case {
    const char* status;
    const char* environment;
    const char* mode;
    bool mirrored;
    const char* code;
    bool described;
    bool correctable;
    bool resendable;
  };
  // Correctable takes a Rechazado or Incorrecto status, an environment equal to the mode, a mode
  // other than local_compliance and a record that is not mirrored. Resendable takes Error or
  // Unknown, again not mirrored. The code is the trimmed text after the colon, so "Incorrecto:
  // 4102 " gives "4102". Code "0001" has no description and is still correctable.
  const Case cases[] = {
      {"Rechazado:1189", "preproduction", "preproduction", false, "1189", true, true, false},
      {"Incorrecto: 4102 ", "preproduction", "preproduction", false, "4102", true, true, false},
      {"Incorrecto:4102", "preproduction", "production", false, "4102", true, false, false},
      {"Rechazado:1189", "preproduction", "preproduction", true, "1189", true, false, false},
      {"Rechazado:1189", "local_compliance", "local_compliance", false, "1189", true, false, false},
      {"Rechazado:0001", "production", "production", false, "0001", false, true, false},
      {"Correcto", "production", "production", false, "", false, false, false},
      {"AceptadoConErrores:1100", "production", "production", false, "1100", true, false, false},
      {"Error:4104", "production", "production", false, "4104", true, false, true},
      {"Error", "production", "production", false, "", false, false, true},
      {"Unknown", "production", "production", false, "", false, false, true},
      {"Unknown", "production", "production", true, "", false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own invoice number, as all rows share one store.
    const int64_t id = save(std::to_string(++n));
    set_status(id, c.status);
    patch(id, {{"environment", c.environment}});
    if (c.mirrored) mirror(id, "S2");
    // The mode belongs to the configuration, not to the record, and outlasts a case, so it is set
    // again for each one before the detail is read.
    api->secure_config().set("verifactu_mode", c.mode);
    const json answer = detail(id);
    const std::string label = std::string(c.status) + " " + c.mode;
    EXPECT_EQ(answer["aeat_status"], c.status) << label;
    EXPECT_EQ(answer["aeat_status_code"], c.code) << label;
    EXPECT_EQ(answer["aeat_status_description"] != "", c.described) << label;
    EXPECT_EQ(answer["correctable"], c.correctable) << label;
    // The "correction" key is present exactly when the flag is true; otherwise it is absent, not
    // null.
    EXPECT_EQ(answer.contains("correction"), c.correctable) << label;
    EXPECT_EQ(answer["resendable"], c.resendable) << label;
    EXPECT_EQ(answer["mirrored"], c.mirrored) << label;
  }
}

TEST_F(InvoiceDetail, ACorrectionCarriesTheEightRecipientFieldsAndTheDescription) {
  const int64_t id = save();
  set_status(id, "Rechazado:1189");
  // The patch names no recipient name, yet "Cliente" is expected below, and fields given nowhere
  // come back as empty strings. The email is set to show that it stays out of the correction.
  patch(id, {{"environment", "production"},
             {"description", "Mantenimiento"},
             {"recipient", {{"nif", "12345678Z"}, {"town", "Soria"}, {"email", "x@y.es"}}}});
  // Has to equal the environment patched above, or the record would not be correctable.
  api->secure_config().set("verifactu_mode", "production");
  const json answer = detail(id);
  ASSERT_EQ(answer["correctable"], true);
  // The block goes in right after its flag, moving "resendable" and the later keys one place on.
  EXPECT_EQ(keys_of(answer)[11], "correctable");
  EXPECT_EQ(keys_of(answer)[12], "correction");
  EXPECT_EQ(answer["correction"], json::parse(R"({
      "recipient": {"name": "Cliente", "nif": "12345678Z", "address": "", "postal_code": "",
                    "town": "Soria", "province": "", "id_type": "", "id_country": ""},
      "description": "Mantenimiento"})"));
}

// Stand-ins for the collection and Stripe services, recording what they were asked.
struct FakeSources {
  // Tax IDs in the order the Stripe state was asked for; the last entry belongs to the latest
  // detail call.
  std::vector<std::string> stripe_nifs;
  // Both flags are read when a function runs, not when sources() builds it.
  bool fail_outstanding = false;
  bool fail_debits = false;

  // Three of the functions hold this pointer, so the fake must stay in place and outlive each call
  // made through them.
  AppApi::PaymentSources sources() {
    AppApi::PaymentSources s;
    // Expects 0.0 as paid, although the ledger function below reports 21.0: the instructions are
    // asked for without that figure.
    s.pay_instructions = [](const json& record, double paid) {
      EXPECT_EQ(paid, 0.0);
      EXPECT_FALSE(record.contains("pay_link"));
      return json{{"reference", "RF83F12026000012"},
                  {"reference_formatted", "RF83 F120 2600 0012"},
                  {"show_bank", record.value("payment_type", "") == "01"},
                  {"iban", "ES9121000418450200051332"},
                  {"iban_formatted", "ES91 2100 0418 4502 0005 1332"}};
    };
    // The figures agree with one another: 121.0 less 21.0 paid leaves 100.0, hence "partial".
    s.outstanding = [this](const std::string& type, int64_t) {
      EXPECT_EQ(type, "invoice");
      if (fail_outstanding) throw std::runtime_error("ledger down");
      return json{{"ok", true},
                  {"total", 121.0},
                  {"paid", 21.0},
                  {"outstanding", 100.0},
                  {"status", "partial"}};
    };
    s.stripe_state = [this](int64_t, const std::string& nif) {
      stripe_nifs.push_back(nif);
      return json{{"link_id", "plink_1"},
                  {"link_url", "https://pay.example/1"},
                  {"link_amount", 100.0},
                  {"status", "open"},
                  {"updated_at", "2026-03-06T10:00:00"},
                  {"configured", true},
                  {"test_mode", true},
                  {"refund_pending", false}};
    };
    // Gives a mandate without a debit, so the two can be told apart in the answer.
    s.debit_state = [this](int64_t, const json&) {
      if (fail_debits) throw std::runtime_error("debits down");
      return json{{"debit", nullptr}, {"mandate", {{"id", "mandate_1"}, {"last4", "1332"}}}};
    };
    return s;
  }
};

TEST_F(InvoiceDetail, PaymentAndStripeStateComeFromTheirServicesAndAFailureKeepsWhatWasRead) {
  // Declared before the sources are installed and kept to the end of the test, because the
  // installed functions refer to it.
  FakeSources fakes;
  api->set_payment_sources(fakes.sources());
  const int64_t id = save();
  // Type "01" is what makes the fake report show_bank as true; the answer then carries the spaced
  // IBAN, not the compact one.
  patch(id, {{"payment_type", "01"}});
  json answer = detail(id);
  EXPECT_EQ(answer["payment_reference"], "RF83F12026000012");
  EXPECT_EQ(answer["payment_reference_formatted"], "RF83 F120 2600 0012");
  EXPECT_EQ(answer["iban"], "ES91 2100 0418 4502 0005 1332");
  EXPECT_EQ(answer["paid"], 21.0);
  EXPECT_EQ(answer["outstanding"], 100.0);
  EXPECT_EQ(answer["payment_status"], "partial");
  EXPECT_EQ(keys_of(answer["stripe"]),
            (std::vector<std::string>{"link_id", "link_url", "link_amount", "status", "updated_at",
                                      "configured", "test_mode", "refund_pending", "linkable",
                                      "debit", "mandate"}));
  // The Stripe fake returns no such key: the detail adds it itself, between the link state and the
  // debit state.
  EXPECT_EQ(answer["stripe"]["linkable"], true);
  EXPECT_EQ(answer["stripe"]["mandate"]["last4"], "1332");

  // No new sources are installed; the functions already in place see the changed flags.
  fakes.fail_outstanding = true;
  fakes.fail_debits = true;
  answer = detail(id);
  EXPECT_EQ(answer["payment_reference"], "RF83F12026000012");
  EXPECT_EQ(answer["paid"], 0.0);
  // With the ledger failing, paid falls to 0.0 and the full total is outstanding, but the status
  // is empty instead of "pending", so an unknown state does not read as unpaid. The reference,
  // from another function, is kept.
  EXPECT_EQ(answer["outstanding"], answer["total"]);
  EXPECT_EQ(answer["payment_status"], "");
  EXPECT_EQ(answer["stripe"]["linkable"], true);
  // After a failure the key is absent, whereas null means the service answered that there is no
  // debit.
  EXPECT_FALSE(answer["stripe"].contains("debit"));

  // A ticket and a rectificative cannot be settled by a link; a record without an issuer
  // object has its state read for the top-level tax ID.
  for (const char* type : {"F2", "R1"}) {
    // The type doubles as the invoice number, which keeps the two rows distinct.
    const int64_t other = save(type);
    patch(other, {{"invoice_type", type}, {"issuer", nullptr}, {"issuer_nif", "A58818501"}});
    answer = detail(other);
    EXPECT_EQ(answer["stripe"]["linkable"], false) << type;
    EXPECT_EQ(answer["issuer_nif"], "A58818501");
    EXPECT_EQ(fakes.stripe_nifs.back(), "A58818501");
  }
}

}  // namespace
}  // namespace qv::api
