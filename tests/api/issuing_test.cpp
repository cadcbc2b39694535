/*
 * Drives the bridge's invoice calls end to end and compares each answer with what was stored,
 * printed and announced to the page. A test takes the valid form from payload(), lays its own
 * change over it with with(), sends it through call(), then reads the result back from the storage
 * service, the recorded events or the files on disk. The issuer of the form is registered before
 * each test body. Inside one test the calls share a store, so their order counts: invoice numbers
 * run on, and an invoice must be issued before it can be rectified.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/iban_cases.h"
#include "support/pdf_tools.h"
#include "support/xml_checks.h"
#include "utils/formatters.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Returns a fresh, complete form on each call, so a test can change its copy freely. The numbers
// are chosen to be followed by hand: "50,5" is text with a decimal comma, and 2 × 50.50 gives a
// base of 101.00. The line names no VAT rate and the form no withholding, so the defaults apply.
json payload() {
  return {{"invoice_series", "A"},
          {"issuer",
           {{"name", "Emisora S.L."},
            {"nif", "B12345674"},
            {"address", "Calle Mayor 1"},
            {"postal_code", "28001"},
            {"town", "Madrid"},
            {"province", "Madrid"}}},
          {"recipient",
           {{"name", "Ayuntamiento de Prueba"},
            {"nif", "P2807900B"},
            {"address", "Plaza Mayor 1"},
            {"postal_code", "28002"},
            {"town", "Madrid"},
            {"province", "Madrid"}}},
          {"items", {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", "50,5"}}}}};
}

// Lays patch over base. Nested objects merge key by key, so {"issuer": {"nif": "B1234"}} keeps the
// issuer's name and address. Arrays and plain values are replaced whole: a patched "items" drops
// the original line. A null is stored as null and does not remove the key. base is taken by value,
// so the caller's object stays as it was.
json with(json base, const json& patch) {
  base.update(patch, /*merge_objects=*/true);
  return base;
}

class Issuing : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // The same issuer the form names is put in the repository first, so the tests start from a
    // known issuer and the refusals below come from the payload itself.
    services::get_issuer_repository().add(payload()["issuer"]);
  }
  int64_t invoice_count() {
    return static_cast<int64_t>(api->storage_service().get_all_invoices(1000).size());
  }
};

// Each faulty form goes through both issuing methods, which must refuse it with the same answer.
// The table also fixes how "reason" relates to "errors": it is not simply the first error. The
// empty form lists no_items last and still answers it as the reason, and a missing issuer name
// alone answers the general validation_failed.
TEST_F(Issuing, AFaultyPayloadAnswersItsReasonAndStoresNothing) {
  // The merge changes only the identifier fields, so the recipient keeps its name and address and
  // the refusal can come from the ID type and country alone.
  json bad_id = with(
      payload(), {{"recipient", {{"nif", "X1234567"}, {"id_type", "04"}, {"id_country", "ES"}}}});
  struct Case {
    const char* name;
    json payload;
    json expected;
  };
  // The rows run from checks that list "errors", through lines that cannot be built
  // (build_failed), to refusals raised while creating (creation_failed), which carry the text of
  // the error instead of a list. In the row with 1e308 both factors are finite doubles, but their
  // product, 1e616, is beyond the largest double (about 1.8e308) and becomes infinite.
  const Case cases[] = {
      {"bad issuer id and no lines",
       with(payload(), {{"issuer", {{"nif", "B1234"}}}, {"items", nullptr}}),
       {{"ok", false},
        {"reason", "invalid_issuer_nif"},
        {"errors", {"invalid_issuer_nif", "no_items"}}}},
      {"only the issuer name missing",
       with(payload(), {{"issuer", {{"name", " "}}}}),
       {{"ok", false}, {"reason", "validation_failed"}, {"errors", {"issuer_name_required"}}}},
      {"objection",
       bad_id,
       {{"ok", false},
        {"reason", "invalid_recipient_id"},
        {"error", "Con país ES solo se admite pasaporte (03) o NIF no censado (07)."},
        {"errors", {"invalid_recipient_id"}}}},
      {"empty",
       json::object(),
       {{"ok", false},
        {"reason", "no_items"},
        {"errors",
         {"issuer_name_required", "issuer_nif_required", "recipient_name_required",
          "recipient_nif_required", "no_items"}}}},
      {"a line that does not convert",
       with(payload(), {{"items", {{{"quantity", "dos"}}}}}),
       {{"ok", false}, {"reason", "build_failed"}}},
      {"a total that is not finite",
       with(payload(), {{"items", {{{"quantity", 1e308}, {"unit_price", 1e308}}}}}),
       {{"ok", false}, {"reason", "build_failed"}}},
      {"refused by the issuing service",
       with(payload(), {{"irpf_rate", 150}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error", "Error creating invoice: The withholding rate must be between 0 and 100"}}},
      // Finer than any record or document prints: once a chained 0.00 invoice.
      {"a price of 1e-30",
       with(payload(), {{"items", {{{"quantity", 1}, {"unit_price", 1e-30}}}}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error",
         "Error creating invoice: The unit price of line 1 is smaller than its smallest step "
         "(6 decimals)"}}},
      {"a quantity of 1e-30",
       with(payload(), {{"items", {{{"quantity", "1e-30"}, {"unit_price", 100}}}}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error",
         "Error creating invoice: The quantity of line 1 is smaller than its smallest step "
         "(6 decimals)"}}},
      {"a withholding rate of 1e-30",
       with(payload(), {{"irpf_rate", 1e-30}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error",
         "Error creating invoice: The withholding rate is smaller than its smallest step "
         "(2 decimals)"}}},
      {"a VAT rate of 1e-30",
       with(payload(), {{"items", {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 1e-30}}}}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error",
         "Error creating invoice: The VAT rate of line 1 is smaller than its smallest step "
         "(2 decimals)"}}},
      {"an issuer that is not an object",
       with(payload(), {{"issuer", "Emisora"}}),
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error", "issuer must be an object, not string"}}},
  };
  for (const Case& c : cases) {
    for (const char* method : {"create_invoice", "generate_and_send_invoice"}) {
      // The whole object is compared, so a key added to a refusal has to be added to the table
      // too. The name and the method are printed because one row is run twice.
      EXPECT_EQ(unworded(call(method, {c.payload})), c.expected) << c.name << " " << method;
    }
  }
  // Checked after the loop: the twelve rows make 24 calls, and one stored invoice or one event
  // from any of them fails the test.
  EXPECT_EQ(invoice_count(), 0);
  EXPECT_TRUE(events("invoice:created").empty());
}

// The form's issue and the agent tools' reads (the preview and approval card build the invoice
// through check_invoice_payload and invoice_from_payload before the tool calls create_invoice)
// all read the account by the one IBAN rule.
TEST_F(Issuing, AnInvoicesAccountPassesTheIbanRuleAndIsStoredAndPrintedInItsCanonicalForm) {
  // The form has no "banking" object of its own, so the merge adds this one entire, and the IBAN
  // as typed is the one thing that differs between calls.
  const auto with_iban = [](const std::string& iban) {
    return with(payload(), {{"payment_type", "01"},
                            {"banking", {{"bank_name", "Banco"}, {"iban", iban}, {"swift", ""}}}});
  };
  // Three entrances must agree on each refused IBAN: the issuing call answers invalid_iban with
  // the explanation in "error", the check returns the same code as its single entry, and the
  // builder returns no invoice.
  for (const auto& c : qv::testing::refused_ibans()) {
    const json refused = call("create_invoice", {with_iban(c.typed)});
    EXPECT_EQ(refused["reason"], "invalid_iban") << c.name << refused;
    EXPECT_EQ(refused["errors"], json::array({"invalid_iban"})) << c.name;
    EXPECT_NE(refused.value("error", "").find(c.reason), std::string::npos) << c.name << refused;
    EXPECT_EQ(api->check_invoice_payload(with_iban(c.typed)),
              std::vector<std::string>{"invalid_iban"})
        << c.name;
    EXPECT_FALSE(api->invoice_from_payload(with_iban(c.typed))) << c.name;
  }
  // Must stand before the accepted IBANs, which do store invoices.
  EXPECT_EQ(invoice_count(), 0);

  for (const auto& c : qv::testing::accepted_ibans()) {
    const std::optional<models::Invoice> built = api->invoice_from_payload(with_iban(c.typed));
    // Ends the test when nothing was built, because the next line reads through the optional.
    ASSERT_TRUE(built) << c.typed;
    // The canonical form is already in the built invoice, before anything is stored, so a preview
    // shows the same account that the issued row will hold.
    EXPECT_EQ(built->banking.iban, c.stored) << c.typed;
    const json issued = call("create_invoice", {with_iban(c.typed)});
    ASSERT_EQ(issued["ok"], true) << issued;
    const json row = api->storage_service().get_invoice_by_id(issued["invoice_id"]);
    EXPECT_EQ(row["banking"]["iban"], c.stored) << c.typed;
    // The row holds the canonical text and the PDF the output of format_iban for it, so the search
    // uses the formatted text and not c.stored.
    const std::string printed = utils::format_iban(c.stored);
    EXPECT_NE(qv::testing::pdf_text(issued["pdf_path"].get<std::string>()).find(printed),
              std::string::npos)
        << printed;
  }
  // Blanks alone are no account.
  const std::optional<models::Invoice> blank = api->invoice_from_payload(with_iban("   "));
  // A blank IBAN is neither refused nor kept as blanks: the invoice is built and its account is
  // null. The assertion guards the read that follows.
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->banking.iban.is_null());
}

// Follows one successful issue through everything it leaves behind, then issues again by the
// sending method to show what differs in the local mode.
TEST_F(Issuing, ALocalIssueStoresTheInvoiceRendersItsPdfAndTellsThePage) {
  json answer = call("create_invoice", {payload()});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_FALSE(answer.contains("submit"));
  EXPECT_FALSE(answer.contains("warning"));
  EXPECT_EQ(answer["invoice_number"], "A-000001");
  ASSERT_TRUE(answer["invoice_id"].is_number_integer());
  const int64_t id = answer["invoice_id"];
  const json row = api->storage_service().get_invoice_by_id(id);
  // The answer carries the first 16 characters of the hash in the stored row, so the two must come
  // from the same record.
  EXPECT_EQ(answer["hash_short"], row["hash_value"].get<std::string>().substr(0, 16));
  EXPECT_THAT(answer["message"].get<std::string>(),
              ::testing::StartsWith("Invoice generated successfully!"));
  EXPECT_TRUE(qv::testing::qpdf_check_passes(answer["pdf_path"].get<std::string>()));

  // Comparing the whole vector proves both the content and that a single event was sent for the
  // one issue.
  EXPECT_EQ(events("invoice:created"), (std::vector<json>{{{"invoice_id", id},
                                                           {"invoice_number", "A-000001"},
                                                           {"issuer_nif", "B12345674"}}}));
  // The list shows it first, kept locally.
  json listed = call("get_invoice_list")["rows"];
  // Stops here on a wrong size, since the lines below index the first row.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["db_id"], id);
  EXPECT_EQ(listed[0]["status"], "Local");
  // Base 2 × 50.50 = 101.00, VAT at 21 % = 21.21, total 122.21. The sum also shows that "50,5" was
  // read with its comma as the decimal sign and that a line without a rate takes 21 %.
  EXPECT_DOUBLE_EQ(listed[0]["total"].get<double>(), 122.21);

  // In the local mode nothing is sent: the second issue answers that it waits for no queue.
  json sent = call("generate_and_send_invoice", {payload()});
  ASSERT_EQ(sent["ok"], true) << sent;
  // The same series goes on from the first issue whichever method is used.
  EXPECT_EQ(sent["invoice_number"], "A-000002");
  // "attempted" tells this answer from the one in a test mode without a certificate, which has the
  // same "queued" but did try.
  EXPECT_EQ(sent["submit"], (json{{"ok", true}, {"attempted", false}, {"queued", true}}));
}

// The agency's first-record warning goes only with records that may be sent to the agency.
TEST_F(Issuing, OnlyASpanishIssuersFirstRecordWarnsAboutTheAgencysChain) {
  // Each issuer issues just once in this test, so each invoice is its issuer's first record, and
  // the country is left to decide on the warning.
  const struct {
    const char* nif;
    const char* country;
    const char* customer;  // a tax ID of the issuer's country
    bool warned;
  } cases[] = {{"B12345674", "ES", "P2807900B", true},
               {"DE136695976", "DE", "DE136695976", false},
               {"GB980780684", "GB", "GB980780684", false},
               {"12-3456789", "US", "12-3456789", false}};
  for (const auto& c : cases) {
    const json issuer = with(payload()["issuer"], {{"nif", c.nif}, {"country_code", c.country}});
    services::get_issuer_repository().add(issuer);
    // The recipient's tax ID is replaced along with the issuer, while its name and address stay.
    // The country code doubles as the series, which keeps the four numberings apart.
    const json answer =
        call("create_invoice", {with(payload(), {{"issuer", issuer},
                                                 {"recipient", {{"nif", c.customer}}},
                                                 {"invoice_series", c.country}})});
    ASSERT_EQ(answer["ok"], true) << c.country << " " << answer;
    // Compares two booleans, so a missing warning fails for ES and an unexpected one fails for the
    // other three.
    EXPECT_EQ(answer["message"].get<std::string>().find("PrimerRegistro=S") != std::string::npos,
              c.warned)
        << c.country;
  }
}

TEST_F(Issuing, AManagerTagsTheFormsInvoiceWithItsStore) {
  // A loopback address with a port nobody listens on: the hub settings are complete, but no hub
  // answers.
  const std::string closed = "https://127.0.0.1:" + std::to_string(qv::testing::unused_port());
  struct Case {
    const char* role;
    const char* tag;
  };
  // "enabled" is true in all three rounds, so the role alone decides whether the tag is kept. For
  // the manager " sur-01 " is stored as "SUR-01", trimmed and in capitals; for the others the
  // field comes out empty. The role is switched on the same bridge, so it has to be read at the
  // time of issue.
  for (const Case& c : {Case{"manager", "SUR-01"}, Case{"store", ""}, Case{"off", ""}}) {
    ASSERT_TRUE(api->secure_config().set("hub_settings",
                                         {{"enabled", true}, {"role", c.role}, {"url", closed}}));
    const json answer = call("create_invoice", {with(payload(), {{"store_id", " sur-01 "}})});
    ASSERT_EQ(answer["ok"], true) << answer;
    const json row = api->storage_service().get_invoice_with_status(answer["invoice_id"]);
    EXPECT_EQ(row["store_id"], c.tag) << c.role;
  }
}

// Issuing and submitting are answered apart: "ok" at the top stays true because the invoice
// exists, while "submit" holds the failure. The invoice stays queued and is listed as pending, not
// as Local.
TEST_F(Issuing, InATestModeWithoutCertificateTheSubmitSaysSo) {
  api->secure_config().set("verifactu_mode", "preproduction");
  json sent = call("generate_and_send_invoice", {payload()});
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(
      sent["submit"],
      (json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "no_certificate"}}));
  EXPECT_EQ(call("get_invoice_list")["rows"][0]["status"], "pending");
}

TEST_F(Issuing, OnlyThePublicChannelWritesAFacturaeFile) {
  const fs::path folder = config::get_data_subdir("facturae");
  // Lists the file names in the folder. With the error_code overload a folder that does not exist
  // gives an empty list instead of throwing, which the checks after remove_all depend on.
  auto files = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  json routing = {{"shipping_channel", "public"},
                  {"oficina_contable", "L01280796"},
                  {"organo_gestor", "L01280796"},
                  {"unidad_tramitadora", "L01280796"}};
  ASSERT_EQ(call("create_invoice",
                 {with(payload(), {{"facturae_data", routing}, {"invoice_series", "A/B"}})})["ok"],
            true);
  // The file takes the stem of the invoice's other files: issuer and number, made safe.
  ASSERT_EQ(files(), std::vector<std::string>{"FacturaE_B12345674_A_B-000001.xml"});
  const std::string xml = qv::testing::read_file(folder / files()[0]);
  // An empty string means that the validation against the schema reported nothing.
  EXPECT_EQ(qv::testing::schema_errors(
                xml, qv::testing::reference_dir() + "/facturae/Facturaev3_2_2.xsd"),
            "");

  // Clears the first file away, so that the empty lists below can only mean that the later issues
  // wrote none.
  fs::remove_all(folder);
  routing["shipping_channel"] = "private";
  ASSERT_EQ(call("create_invoice", {with(payload(), {{"facturae_data", routing}})})["ok"], true);
  EXPECT_TRUE(files().empty());
  // A public recipient without a postal code is issued all the same, without the file.
  routing["shipping_channel"] = "public";
  json answer = call(
      "create_invoice",
      {with(payload(), {{"facturae_data", routing}, {"recipient", {{"postal_code", nullptr}}}})});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_TRUE(files().empty());
}

// The refusals run first against an invoice that can still be rectified, then one rectificative
// succeeds, and only then can the repeated attempt be checked.
TEST_F(Issuing, ARectificativeCancelsAnIssuedInvoiceOnce) {
  const int64_t original = call("create_invoice", {payload()})["invoice_id"];
  struct Case {
    json args;
    json expected;
  };
  // The rows fix the order of the checks. Invoice 999 with type R6 answers invalid_rect_type and
  // not not_found, so the type is judged before the invoice is looked up; without a type, 999 gets
  // as far as not_found.
  const Case refusals[] = {
      {{original, "R6"}, {{"ok", false}, {"reason", "invalid_rect_type"}}},
      {{999, "R6"}, {{"ok", false}, {"reason", "invalid_rect_type"}}},
      {{999}, {{"ok", false}, {"reason", "not_found"}}},
      {{"abc"},
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error", "invalid literal for int() with base 10: abc"}}},
      {{original, "R5"},
       {{"ok", false},
        {"reason", "creation_failed"},
        {"error", "R5 solo rectifica facturas simplificadas (F2)."}}},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(unworded(call("create_rectificative", c.args)), c.expected) << c.args;

  // The id is sent as text and the type with blanks and in small letters: " r2 " is stored as R2.
  // Its success also shows that the refusals above left the original open to rectification.
  json first = call("create_rectificative", {std::to_string(original), " r2 "});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_TRUE(first["invoice_id"].is_number_integer());
  const json stored = api->storage_service().get_invoice_by_id(first["invoice_id"]);
  EXPECT_EQ(stored["invoice_type"], "R2");
  EXPECT_EQ(stored["full_invoice_number"], first["invoice_number"]);

  // Sent without a type, so the earlier cancellation is the one ground for refusal.
  json again = call("create_rectificative", {original});
  EXPECT_EQ(again["reason"], "already_cancelled");
  EXPECT_THAT(again["error"].get<std::string>(), ::testing::StartsWith("La factura "));

  // A row pulled from another store is refused before anything else is looked at.
  api->storage_service().with_connection([&](auto& conn) {
    conn.execute("UPDATE invoices SET origin_device_id = 'dev-b' WHERE id = ?", {original});
  });
  // This invoice is already cancelled and R9 is no valid type, yet the answer is mirrored: the
  // origin is checked before both.
  EXPECT_EQ(unworded(call("create_rectificative", {original, "R9"})),
            (json{{"ok", false}, {"reason", "mirrored"}}));
}

}  // namespace
}  // namespace qv::api
