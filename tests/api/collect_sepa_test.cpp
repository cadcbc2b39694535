// SEPA direct debits through the dispatcher: the creditor setup and its refusals, a customer's
// mandate, and one remittance from the open invoice to its pain.008 file (validated by xmllint
// against the official schema), charged twice and returned with MD01.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/collect_fixture.h"
#include "config/app_data.h"
#include "services/issuing/issuer_repository.h"
#include "support/xml_checks.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// SetUp registers an issuer under this NIF. B87654321, used further down, has no issuer row, and
// that is what leads to name_required.
const std::string ISSUER = "B12345674";
const std::string CREDITOR_IBAN = "ES9121000418450200051332";
const std::string DEBTOR_IBAN = "DE89370400440532013000";

class CollectSepa : public CollectBridge {
 protected:
  // The creditor payloads in these tests carry no name, so the stored creditor takes "Emisor SL"
  // from the issuer added here. Without this row, setups for ISSUER would be refused with
  // name_required, like the one for B87654321.
  void SetUp() override {
    CollectBridge::SetUp();
    const auto added = services::get_issuer_repository().add(
        {{"nif", ISSUER}, {"name", "Emisor SL"}, {"address", "Calle Mayor 1"}});
    ASSERT_TRUE(added.ok) << added.message;
  }
  json creditor(const json& payload) { return call("save_issuer_sepa", {payload}); }
  // Starts from a mandate that is accepted as it stands and lays the changes over it. update()
  // replaces keys of the same name, so a test states just the field it wants to break.
  json mandate(json changes = json::object()) {
    json payload = {{"issuer_nif", ISSUER},
                    {"customer_nif", "12345678Z"},
                    {"iban", DEBTOR_IBAN},
                    {"signature_date", "2025-03-01"},
                    {"debtor_name", "Cliente"}};
    payload.update(changes);
    return call("save_customer_mandate", {payload});
  }
  std::string payment_rows() { return sqlite3("SELECT COUNT(*) FROM payments"); }
};

TEST_F(CollectSepa, TheCreditorSetupIsCleanedOrRefused) {
  struct Case {
    json payload;
    // Which of the two it holds follows from the answer. A case wrongly accepted would compare its
    // suffix with a text such as "invalid_bic" and fail, so the loop needs no flag for the
    // expected outcome.
    json answer;  // the reason, or the stored suffix
  };
  // The suffix loses its punctuation, turns to upper case and is filled with zeros on the left to
  // three characters: "a-b" becomes "0AB" and "1" becomes "001", while the four letters of "ABCD"
  // are refused. The last two cases are both accepted for the same issuer, so their order decides
  // what is stored for the checks after the loop.
  const Case cases[] = {
      {nullptr, "issuer_required"},
      {json::object(), "issuer_required"},
      {{{"issuer_nif", ISSUER}, {"suffix", "ABCD"}, {"iban", CREDITOR_IBAN}}, "invalid_suffix"},
      {{{"issuer_nif", ISSUER}, {"iban", "ES91 2100 0418 4502 0005 13"}}, "invalid_iban"},
      {{{"issuer_nif", ISSUER}, {"iban", CREDITOR_IBAN}, {"bic", "XYZ"}}, "invalid_bic"},
      {{{"issuer_nif", "B87654321"}, {"iban", CREDITOR_IBAN}}, "name_required"},
      {{{"issuer_nif", ISSUER}, {"suffix", "a-b"}, {"iban", CREDITOR_IBAN}}, "0AB"},
      {{{"issuer_nif", " b12345674 "}, {"suffix", "1"}, {"iban", "es91 2100-0418 4502 0005 1332"}},
       "001"},
  };
  for (const Case& c : cases) {
    const json answer = creditor(c.payload);
    if (answer["ok"] == true) {
      EXPECT_EQ(answer["creditor"]["suffix"], c.answer) << c.payload;
    } else {
      json expected = {{"ok", false}, {"reason", c.answer}};
      // An account refused by the IBAN rule comes with the rule's reason.
      if (c.answer == "invalid_iban") expected["error"] = "an IBAN of ES has 24 characters, not 22";
      // The whole object is compared, so an extra key in a refusal fails too. The short IBAN
      // counts 22 characters once its spaces are gone: five groups of four and a final two.
      EXPECT_EQ(answer, expected) << c.payload;
    }
  }
  // The last accepted case sent the NIF in lower case with blanks around it and the IBAN with
  // spaces and a hyphen. Both read back in the compact upper-case form, under the same issuer.
  const json stored = call("get_issuer_sepa", {ISSUER});
  EXPECT_EQ(stored["creditor"]["iban"], CREDITOR_IBAN);
  EXPECT_EQ(stored["creditor"]["bic"], "");
  EXPECT_EQ(stored["creditor"]["name"], "Emisor SL");
  EXPECT_EQ(stored["creditor"]["configured"], true);
  // An issuer that was never set up is answered with defaults instead of a refusal, so callers
  // have to look at configured.
  const json never = call("get_issuer_sepa", {"B87654321"});
  EXPECT_EQ(never["creditor"]["configured"], false);
  EXPECT_EQ(never["creditor"]["suffix"], "000");

  // A payload that is no object is the exception path, for both savers.
  for (const char* member : {"save_issuer_sepa", "save_customer_mandate"}) {
    const json answer = call(member, {json::array({ISSUER})});
    EXPECT_EQ(answer["ok"], false) << member;
    EXPECT_EQ(answer["reason"], "exception") << answer;
    EXPECT_TRUE(answer["error"].is_string()) << answer;
  }
  // Two setups were accepted, both for ISSUER, so the second updated the row of the first.
  // Refusals and the read of B87654321 added none.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM sepa_creditors"), "1");
}

TEST_F(CollectSepa, ARemittanceFromMandateToFileChargeAndReturn) {
  ASSERT_EQ(creditor({{"issuer_nif", ISSUER}, {"iban", CREDITOR_IBAN}})["ok"], true);
  // local_day(1) is tomorrow: a mandate cannot carry a signature date in the future.
  EXPECT_EQ(mandate({{"signature_date", local_day(1)}}),
            json({{"ok", false}, {"reason", "invalid_signature_date"}}));
  const json signed_ = mandate();
  ASSERT_EQ(signed_["ok"], true) << signed_;
  EXPECT_EQ(signed_["mandate"]["mandate_ref"], "MND-12345678Z-001");
  const int64_t mandate_id = signed_["mandate"]["id"];
  // A blank customer NIF gives an empty list, not the mandate that has just been saved.
  EXPECT_EQ(call("get_customer_mandates", {""}), json({{"ok", true}, {"rows", json::array()}}));

  // The issuer has to be ISSUER, because both the eligible list and the remittance are asked for
  // by issuer.
  const int64_t id = invoice({.issuer_nif = ISSUER, .payment_type = "04"});
  const json eligible = call("get_sepa_eligible_invoices", {ISSUER});
  ASSERT_EQ(eligible["rows"].size(), 1u) << eligible;
  EXPECT_EQ(eligible["rows"][0]["eligible"], true);
  EXPECT_EQ(eligible["rows"][0]["mandate_id"], mandate_id);
  EXPECT_EQ(eligible["creditor"]["configured"], true);
  const std::string min_date = eligible["min_date"];
  // The dates are year-month-day text, so comparing the strings compares the days. The earliest
  // date is later than today, and the test takes it from the answer instead of working it out.
  EXPECT_GT(min_date, local_day());

  // A null invoice list counts as an empty one and gets a reason. A list of the wrong type, such
  // as the 7 in the last test, takes the exception path.
  EXPECT_EQ(call("create_sepa_remittance", {ISSUER, nullptr, min_date}),
            json({{"ok", false}, {"reason", "no_invoices"}}));
  const json built = call("create_sepa_remittance", {ISSUER, {id}, min_date});
  ASSERT_EQ(built["ok"], true) << built;
  const int64_t remittance_id = built["remittance"]["id"];
  const std::string msg_id = built["remittance"]["msg_id"];
  // While the remittance is open its mandate is locked. The return further down cancels the
  // mandate itself, after which the same call answers not_active.
  EXPECT_EQ(call("cancel_customer_mandate", {mandate_id}),
            json({{"ok", false}, {"reason", "in_open_remittance"}}));

  // A page path outside the reports folder is refused; a closed dialog writes nothing.
  EXPECT_EQ(call("generate_sepa_remittance_xml", {remittance_id, (root() / "x.xml").string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
  // No dialog answer has been set yet, which stands for the user closing the dialog. The window
  // still records what it was asked, so the name, filter and folder can be checked below.
  EXPECT_EQ(call("generate_sepa_remittance_xml", {remittance_id}),
            json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, msg_id + ".xml");
  ASSERT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "XML (*.xml)");
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.xml");
  EXPECT_EQ(fs::path(window->dialog_directory), config::get_data_subdir("reports"));

  const fs::path file = fs::path(config::get_data_subdir("reports")) / "remesa.xml";
  window->dialog_answer = file.string();
  const json written = call("generate_sepa_remittance_xml", {std::to_string(remittance_id)});
  ASSERT_EQ(written["ok"], true) << written;
  EXPECT_EQ(written["path"], file.string());
  EXPECT_EQ(written["item_count"], 1);
  EXPECT_EQ(written["total"], 100.0);
  EXPECT_EQ(python_json(written)["path"], file.string());
  // An empty string means that the schema check found no errors.
  EXPECT_EQ(qv::testing::schema_errors(qv::testing::read_file(file),
                                       qv::testing::reference_dir() + "/sepa/pain.008.001.02.xsd"),
            "");

  const json charged = call("mark_sepa_remittance_charged", {remittance_id});
  EXPECT_EQ(charged["charged"], 1) << charged;
  // Charging is safe to repeat: the second call says already, charges 0 items and leaves the
  // single payment row of the first.
  const json again = call("mark_sepa_remittance_charged", {remittance_id, ""});
  EXPECT_EQ(again["already"], true) << again;
  EXPECT_EQ(again["charged"], 0);
  EXPECT_EQ(payment_rows(), "1");
  EXPECT_EQ(call("delete_sepa_remittance", {remittance_id}),
            json({{"ok", false}, {"reason", "already_charged"}}));

  const json shown = call("get_sepa_remittance", {remittance_id});
  ASSERT_EQ(shown["remittance"]["items"].size(), 1u) << shown;
  const int64_t item_id = shown["remittance"]["items"][0]["id"];
  EXPECT_EQ(call("mark_sepa_item_returned", {item_id, "XX99"}),
            json({{"ok", false}, {"reason", "invalid_reason"}}));
  // The return code is taken in lower case, and this one also cancels the mandate. The return does
  // not delete the payment: it adds a second row with the opposite amount, so 100.00 and -100.00
  // leave two rows that sum to 0.0.
  const json returned = call("mark_sepa_item_returned", {item_id, "md01"});
  ASSERT_EQ(returned["ok"], true) << returned;
  EXPECT_EQ(returned["mandate_cancelled"], true);
  EXPECT_EQ(returned["invoice_id"], id);
  EXPECT_EQ(call("mark_sepa_item_returned", {item_id, "MD01"})["already"], true);
  EXPECT_EQ(payment_rows(), "2");
  EXPECT_EQ(sqlite3("SELECT ROUND(SUM(amount), 2) FROM payments"), "0.0");
  EXPECT_EQ(call("get_customer_mandates", {" 12345678z ", ISSUER})["rows"][0]["status"],
            "cancelled");
  EXPECT_EQ(call("cancel_customer_mandate", {mandate_id}),
            json({{"ok", false}, {"reason", "not_active"}}));
  // Its one item came back, so the remittance as a whole counts as returned.
  EXPECT_EQ(call("list_sepa_remittances")["rows"][0]["status"], "returned");
}

TEST_F(CollectSepa, IdsThatAreNoNumberAnswerTheException) {
  const char* const members[] = {"cancel_customer_mandate",      "get_sepa_remittance",
                                 "mark_sepa_remittance_charged", "delete_sepa_remittance",
                                 "mark_sepa_item_returned",      "generate_sepa_remittance_xml"};
  for (const char* member : members) {
    // 2.5 is a number but not a whole one. It must be refused like the others, not cut down to 2.
    for (const json& sent : {json("abc"), json(nullptr), json::array(), json(2.5)}) {
      const json answer = call(member, {sent});
      EXPECT_EQ(answer["ok"], false) << member << " " << sent;
      EXPECT_EQ(answer["reason"], "exception") << member << " " << answer;
      EXPECT_TRUE(answer["error"].is_string()) << member << " " << answer;
    }
  }
  // A readable id that matches nothing has its own reason, apart from the exception path.
  EXPECT_EQ(call("get_sepa_remittance", {9999}), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(call("create_sepa_remittance", {ISSUER, 7, "2030-01-02"})["reason"], "exception");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM sepa_remittances"), "0");
}

}  // namespace
}  // namespace qv::api
