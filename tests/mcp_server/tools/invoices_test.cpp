/*
 * Exercises the agent's invoice tools against a real bridge and store: building a form payload
 * from arguments, previewing it, searching and reading stored invoices, and the acts that wait for
 * a user's approval. Tests reach the code at three depths: built() and preview() call the
 * functions directly, run() goes through a tool as an agent would, and bridge_call() uses the
 * window's own members to prepare or cross-check state. An act is parked in the confirmation
 * broker, answered by the test, and then judged by its result and by what the store holds. The
 * active issuer is the shared state that many tests change, so its order relative to storing,
 * parking and answering matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/refusal_words.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/settings.h"
#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/invoice_preview.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_fixture.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_test_support.h"
#include "support/iban_cases.h"
#include "support/test_env.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::mcp::tools {
namespace {

// Registered by the fixture's SetUp, and again where a test has deleted it. Its NIF is repeated as
// a literal in the stored invoices and expected answers, so changing it here means changing it
// there.
const json ISSUER = {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"},
                     {"postal_code", "28001"}, {"town", "Madrid"},   {"province", "Madrid"}};
// The second issuer, whose invoices or active state must not mix with the first one's. Tests that
// need it add it themselves; adding it leaves ISSUER active.
const json OTHER_ISSUER = {{"name", "Segunda S.L."},     {"nif", "B87654323"},
                           {"address", "Calle Nueva 2"}, {"postal_code", "28002"},
                           {"town", "Madrid"},           {"province", "Madrid"}};

// An invoice an agent may issue as it stands: a saved customer's NIF and a cash payment.
json invoice_args(const json& patch = json::object()) {
  // Paying by "02" keeps the bank accounts out of it: a transfer would be refused here, since the
  // fixture saves no account.
  json args = {{"customer", {{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}}},
               {"payment_type", "02"},
               {"items", {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", 50.5}}}}};
  // update replaces whole top-level members and merges nothing inside them. A patch of
  // {"customer": {"name": "Sin NIF"}} therefore drops the default NIF too, which is how one test
  // gets a customer without any.
  args.update(patch);
  return args;
}

// The local date as yyyy-mm-dd. Callers cut it by position: characters 0 to 3 are the year, 5 and
// 6 the month, 8 and 9 the day.
std::string today() { return utils::format_iso_date(utils::date_of(utils::now_local())); }

// Fixture with one registered, active issuer and acts that do not wait for their approval. It adds
// shortcuts for seeding customers, accounts and invoices, and the pair parked() and answered(),
// which split an act into its request and the user's decision.
class InvoiceTools : public testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    services::get_issuer_repository().add(ISSUER);
    // With no waiting, an act that needs approval answers at once with its confirmation_id, which
    // parked() depends on. A longer wait would hold the call while the test, on the same thread,
    // could not yet give the answer.
    tools->wait_seconds = 0;
  }
  ToolBridge bridge() { return ToolBridge(*api); }
  // Calls the payload builder without the tool around it, so an exception escapes to the test.
  // Through run() the same failure comes back as an answer with the reason "exception".
  json built(const json& args) { return build_payload(bridge(), args); }
  // Calls a bridge member by name with named arguments, as a way round the agent tools: for
  // seeding, for switching the issuer and for checking members that have no tool here.
  json bridge_call(const std::string& method, const json& args) {
    return api->call_named(method, args);
  }
  // The assertion returns from this helper only; the calling test is marked as failed but carries
  // on.
  void save_customer(const json& customer) {
    ASSERT_EQ(bridge_call("save_customer", {{"payload", customer}})["ok"], true) << customer;
  }
  // An empty owner saves an account that belongs to no issuer, the one bank_for falls back on when
  // the issuer has none of its own.
  void save_account(const std::string& label, const std::string& iban, const std::string& owner,
                    const std::string& swift = "") {
    json account = {{"label", label},
                    {"bank_name", "Banco " + label},
                    {"iban", iban},
                    {"swift", swift},
                    {"issuer_nif", owner}};
    ASSERT_EQ(bridge_call("save_bank_account", {{"payload", account}})["ok"], true);
  }
  // The limit has to stay above the number of invoices a test stores, or the count would stop at
  // it.
  std::size_t invoice_count() { return api->storage_service().get_all_invoices(100000).size(); }
  // Stores an invoice record straight into the store; answers its row id.
  int64_t stored(services::testing::InvoiceCase shape) {
    // The record skips numbering, validation and approval, so a test can choose its number, date,
    // type and issuer freely.
    models::Invoice invoice = services::testing::make_invoice(shape);
    auto& store = api->storage_service();
    // The last hash of the same issuer and environment is read before saving and handed over with
    // the new record, so stored records follow one another per issuer. The record's own hash is a
    // made-up text of series and number, distinct as long as that pair is.
    const auto head = store.get_last_invoice_hash(invoice.issuer.nif, invoice.environment);
    return store.save_invoice(invoice, "F00D" + shape.series + shape.number, head.hash_value);
  }
  void sql(const std::string& statement, const utils::sqlite::Params& params) {
    api->storage_service().with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, params); });
  }
  // The expectation does not stop the test when the answer is a refusal, so callers check the
  // returned pointer before they use the action; answered() does so itself.
  ActionPtr parked(const json& answer) {
    EXPECT_EQ(answer.value("status", ""), "awaiting_user_confirmation") << answer;
    return tools->broker().get(answer.value("confirmation_id", ""));
  }
  // The user's answer to a parked action, and the action's result.
  json answered(const ActionPtr& action, bool approve = true) {
    // A missing action gives a null JSON value instead of a null pointer being followed.
    if (!action) return nullptr;
    tools->broker().resolve(action->id, approve);
    // The result is read only after the wait, so that an approved act has had its turn before the
    // test looks at the store.
    ConfirmationBroker::wait(*action, 60);
    return action->result();
  }
};

// Each odd argument here tests one rule of the builder: blanks around a text, an overlong text, a
// number written as text, a date in short form, an explicit null against a missing member, and an
// IBAN without a transfer.
TEST_F(InvoiceTools, ThePayloadIsTheFormsWithItsDefaults) {
  const json answer = built({{"items",
                              {{{"description", "  Hora "}, {"unit_price", 40}},
                               {{"description", "Kilo"},
                                {"unit_price", 2},
                                {"quantity", nullptr},
                                {"product_code", "K1"},
                                {"operation_type", "E1"}}}},
                             {"payment_type", "02x"},
                             {"invoice_date", " 2025-03-07 "},
                             {"due_date", "2025-3-7"},
                             {"description", "  " + std::string(600, 'd')},
                             {"irpf_rate", "15"},
                             {"series", " B "},
                             {"iban", "es00 1111"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& payload = answer["payload"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // The expected list is not alphabetical, so this pins the order of insertion and relies on a
  // json type that keeps it. Objects of that type also compare in order, so the whole-object
  // comparisons in these tests are sensitive to member order too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "invoice_type", "invoice_series", "invoice_number", "invoice_date", "due_date",
                "description", "payment_type", "recipient_type", "clave_regimen", "emitter_source",
                "shipping_channel", "issuer", "recipient", "banking", "items", "irpf_rate"}));
  EXPECT_EQ(payload["invoice_type"], "F1");
  EXPECT_EQ(payload["invoice_series"], "B");
  EXPECT_EQ(payload["invoice_number"], "");
  // A full ISO date is trimmed and rewritten as day/month/year. The due date "2025-3-7" lacks the
  // two-digit month and day, so it passes through as it was written.
  EXPECT_EQ(payload["invoice_date"], "07/03/2025");
  EXPECT_EQ(payload["due_date"], "2025-3-7");
  // Trimming comes before the cut to 500. The other way round, the two leading blanks would take
  // up part of the 500 and only 498 letters would be left.
  EXPECT_EQ(payload["description"], std::string(500, 'd'));
  // "02x" is cut to its first two characters; nothing here checks it against a list of payment
  // types.
  EXPECT_EQ(payload["payment_type"], "02");
  EXPECT_EQ(payload["recipient_type"], "company");
  EXPECT_EQ(payload["clave_regimen"], "01");
  EXPECT_EQ(payload["emitter_source"], "normal");
  EXPECT_EQ(payload["shipping_channel"], "private");
  EXPECT_EQ(payload["issuer"]["nif"], "B12345674");
  EXPECT_EQ(payload["issuer"]["email"], "");
  // Without a customer the recipient is an empty object, not an object of empty texts.
  EXPECT_EQ(payload["recipient"], json::object());
  // Not a transfer: no bank details, whatever IBAN was given.
  EXPECT_EQ(payload["banking"], json({{"bank_name", ""}, {"iban", ""}, {"swift", ""}}));
  EXPECT_EQ(payload["irpf_rate"], 15.0);
  // The comparison above would also pass for the integer 15, since JSON numbers compare by value;
  // this line pins that the text "15" became a floating-point number.
  EXPECT_TRUE(payload["irpf_rate"].is_number_float());
  // A missing quantity becomes 1, but one given as null stays null: the default fills only what is
  // absent. The same goes for operation_type, where "S1" is filled in and "E1" is kept.
  EXPECT_EQ(payload["items"],
            json::parse(R"([{"description":"Hora","quantity":1,"unit_price":40,"vat_rate":21,
              "discount":0,"product_code":"","operation_type":"S1"},
             {"description":"Kilo","quantity":null,"unit_price":2,"vat_rate":21,"discount":0,
              "product_code":"K1","operation_type":"E1"}])"));

  // With no arguments at all the payment type defaults to a transfer, and no account is saved.
  const json bare = built(json::object());
  ASSERT_EQ(bare["ok"], false);  // a transfer without any IBAN
  // Without a date the payload gets today's, put together from the ISO text as day/month/year.
  // Payment type "03" is there to get past the IBAN step.
  EXPECT_EQ(built({{"payment_type", "03"}})["payload"]["invoice_date"],
            today().substr(8, 2) + "/" + today().substr(5, 2) + "/" + today().substr(0, 4));
  EXPECT_EQ(built({{"payment_type", "03"}})["payload"]["items"], json::array());
  EXPECT_EQ(built({{"payment_type", "03"}})["payload"]["due_date"], "");
}

// The builder checks the issuer first, then the invoice type, then the IBAN of a transfer. Several
// refused cases carry a later fault as well, so a changed order shows up as another reason.
TEST_F(InvoiceTools, RefusalsComeInStepOrder) {
  struct Case {
    const char* name;
    json args;
    json expected;  // the refusal, or the payload members it must have
  };
  // Compared word for word with the answer, so a change to the tool's text must be repeated here.
  const std::string iban_hint =
      "Bank transfer (payment_type 01) needs an IBAN: pass 'iban', save a bank account in "
      "Quorvanta, or use another payment_type.";
  // The hyphen case also has an unknown type and, by default, a transfer without an account, yet
  // the issuer is refused. "F4" likewise comes with a transfer, and the type is refused before the
  // IBAN is missed.
  const Case cases[] = {
      {"issuer check passes trimmed and upper-cased",
       {{"issuer_nif", " b12345674 "}, {"payment_type", "02"}},
       {{"invoice_type", "F1"}}},
      {"an inner hyphen is another NIF",
       {{"issuer_nif", "B-12345674"}, {"invoice_type", "F9"}},
       {{"ok", false},
        {"reason", "issuer_mismatch"},
        {"active_issuer_nif", "B12345674"},
        {"records", json::array({"B-12345674", "B12345674"})}}},
      {"type read trimmed and upper-cased",
       {{"invoice_type", " f2 "}, {"payment_type", "02"}},
       {{"invoice_type", "F2"}}},
      {"unknown type",
       {{"invoice_type", "F4"}, {"payment_type", "01"}},
       {{"ok", false}, {"reason", "invalid_invoice_type"}, {"allowed", {"F1", "F2", "F3"}}}},
      {"blank type", {{"invoice_type", "  "}}, {{"ok", false}, {"reason", "invalid_invoice_type"}}},
      {"transfer without an account",
       {{"payment_type", "01"}},
       {{"ok", false}, {"reason", "iban_required"}, {"hint", iban_hint}}},
      {"payment type only cut, never checked", {{"payment_type", " 1 "}}, {{"payment_type", "1"}}},
  };
  for (const Case& c : cases) {
    const json answer = built(c.args);
    // A "reason" among the expected members marks a refusal; a case without one lists payload
    // members instead.
    if (c.expected.contains("reason")) {
      json expected = c.expected;
      // A refusal given by its reason alone, such as the blank type, is compared by reason only.
      // One that spells out a hint, the allowed types or the active NIF must match the whole
      // answer.
      if (!expected.contains("hint") && !expected.contains("allowed") &&
          !expected.contains("active_issuer_nif")) {
        EXPECT_EQ(answer.value("reason", ""), expected["reason"]) << c.name << answer;
      } else {
        EXPECT_EQ(answer, expected) << c.name;
      }
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << c.name << answer;
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(answer["payload"][key], value) << c.name;
    }
  }
}

// Derived from ToolTest directly, so the SetUp that registers an issuer does not run.
class NoIssuer : public testing::ToolTest {};

// Both arguments are wrong as well, a type that does not exist and a NIF that matches nothing. The
// exception shows that the active issuer is asked for before either is judged.
TEST_F(NoIssuer, NothingElseIsLookedAt) {
  try {
    build_payload(ToolBridge(*api), {{"invoice_type", "F9"}, {"issuer_nif", "X"}});
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test by itself.
    ADD_FAILURE() << "built without an issuer";
  } catch (const services::NoActiveIssuer& e) {
    EXPECT_EQ(e.cause(), services::NoActiveIssuer::Cause::none_chosen);
  }
}

// A saved customer is looked up by NIF first and by whole name after that. What the agent typed is
// kept exactly, blanks included, and the saved record supplies only members that are missing or
// empty.
TEST_F(InvoiceTools, TheSavedCustomerFillsOnlyTheBlanks) {
  save_customer({{"name", "Zeta Obras"}, {"nif", "12345678Z"}, {"address", "Calle Z 1"}});
  save_customer({{"name", "Alfa Servicios"},
                 {"nif", "P2807900B"},
                 {"address", "Plaza 1"},
                 {"email", "a@x.es"}});
  struct Case {
    const char* name;
    json args;
    json recipient;  // members it must hold
    // Members found neither in the arguments nor in the saved record; they must be left out, not
    // sent as empty texts.
    std::vector<std::string> absent;
  };
  // In the first case the name is Zeta's and the NIF is Alfa's. The address comes out as Alfa's
  // "Plaza 1", not "Calle Z 1", while the typed name stays "Zeta Obras".
  const Case cases[] = {
      {"the NIF wins over an earlier name match",
       {{"customer", {{"name", "Zeta Obras"}, {"nif", " p2807900b "}, {"address", ""}}}},
       {{"name", "Zeta Obras"},
        {"nif", " p2807900b "},
        {"address", "Plaza 1"},
        {"email", "a@x.es"}},
       {"postal_code", "town", "province"}},
      {"a name in another case with blanks",
       {{"customer", {{"name", "  alfa SERVICIOS "}, {"postal_code", "28080"}}}},
       {{"name", "  alfa SERVICIOS "},
        {"postal_code", "28080"},
        {"nif", "P2807900B"},
        {"address", "Plaza 1"}},
       {"town", "phone"}},
      {"part of a name matches nothing",
       {{"customer", {{"name", "Alfa"}}}},
       {{"name", "Alfa"}},
       {"nif", "address", "email"}},
      {"an F2 with a customer is filled",
       {{"invoice_type", "F2"}, {"customer", {{"nif", "12345678Z"}}}},
       {{"nif", "12345678Z"}, {"name", "Zeta Obras"}, {"address", "Calle Z 1"}},
       {"email"}},
  };
  for (const Case& c : cases) {
    json args = c.args;
    // None of the cases is about payment, and a transfer would be refused for want of an IBAN.
    args["payment_type"] = "02";
    const json answer = built(args);
    ASSERT_EQ(answer["ok"], true) << c.name << answer;
    const json& recipient = answer["payload"]["recipient"];
    for (const auto& [key, value] : c.recipient.items()) {
      // A missing member reads as null and fails the comparison with its key named; operator[] on
      // a const object must not be used for a key that may be absent.
      EXPECT_EQ(recipient.value(key, json()), value) << c.name << " " << key;
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(recipient.contains(key)) << c.name << key;
  }
  // Having saved customers is not enough to fill a recipient: with no customer given, F1 and F2
  // both leave it empty.
  for (const json& args :
       {json{{"payment_type", "02"}}, json{{"invoice_type", "F2"}, {"payment_type", "02"}}}) {
    EXPECT_EQ(built(args)["payload"]["recipient"], json::object()) << args;
  }
}

// Zeta is saved before Alfa, yet Alfa's account is taken, so "first" is not the order of saving.
// The account without an owner is not chosen while the issuer has its own.
TEST_F(InvoiceTools, ATransferTakesTheIssuersFirstAccount) {
  save_account("Zeta", "GB82WEST12345698765432", "B12345674", "ZETASWFT");
  save_account("Alfa", "ES9121000418450200051332", "B12345674", "ALFASWFT");
  save_account("Compartida", "ES7921000813610123456789", "");
  const json transfer = {{"payment_type", "01"}};
  EXPECT_EQ(built(transfer)["payload"]["banking"], json({{"bank_name", "Banco Alfa"},
                                                         {"iban", "ES9121000418450200051332"},
                                                         {"swift", "ALFASWFT"}}));
  // A given IBAN replaces the account's and leaves the SWIFT empty, so no code of another account
  // is paired with it; the bank name remains. The text is upper-cased and loses its spaces, but
  // the tab stays for the IBAN check to judge.
  EXPECT_EQ(built({{"payment_type", "01"}, {"iban", "es91 2100\t0418 7890"}})["payload"]["banking"],
            json({{"bank_name", "Banco Alfa"}, {"iban", "ES912100\t04187890"}, {"swift", ""}}));
  // This issuer has no account of its own, so the one saved without an owner is used.
  EXPECT_EQ(bank_for(bridge(), "B87654323"), json({{"bank_name", "Banco Compartida"},
                                                   {"iban", "ES7921000813610123456789"},
                                                   {"swift", ""}}));
  // The NIF is compared as passed: with a leading blank it matches neither of the issuer's own
  // accounts and gets the shared one.
  EXPECT_EQ(bank_for(bridge(), " B12345674"), json({{"bank_name", "Banco Compartida"},
                                                    {"iban", "ES7921000813610123456789"},
                                                    {"swift", ""}}));
}

TEST_F(InvoiceTools, ArgumentsOfTheWrongTypeEndInTheExceptionAnswer) {
  // The rates given as text fail in different ways: "15,5" has a decimal comma, "1e309" is beyond
  // the range of a double, and "1e+-5" has a malformed exponent. The boolean must not be read as
  // 1.
  for (const json& args :
       {json{{"customer", "Ayuntamiento"}}, json{{"items", {"Servicio"}}},
        json{{"invoice_type", 1}}, json{{"irpf_rate", "15,5"}}, json{{"irpf_rate", true}},
        json{{"irpf_rate", "1e309"}}, json{{"irpf_rate", "1e+-5"}},
        json{{"customer", {{"nif", 42}}}}, json{{"description", {1}}}}) {
    json call = args;
    // Rules out the missing IBAN as the cause, which would be an ordinary refusal with its own
    // reason.
    call["payment_type"] = "02";
    const json answer = run("preview_invoice", call);
    EXPECT_EQ(answer.value("reason", ""), "exception") << args << answer;
  }
}

// Validation can find several errors but the answer has one reason. Missing lines come first, then
// the issuer's NIF, and errors without a reason of their own are reported as "validation_failed";
// the full list stays in "errors".
TEST_F(InvoiceTools, ThePreviewNamesTheReasonOfTheValidation) {
  const json base = built(invoice_args())["payload"];
  // merge_patch goes into nested objects, so changing the recipient's NIF keeps the rest of the
  // recipient. Arrays are replaced whole. The base is copied first, so cases do not affect each
  // other.
  auto with = [&base](const json& patch) {
    json payload = base;
    payload.merge_patch(patch);
    return payload;
  };
  struct Case {
    const char* name;
    json payload;
    json expected;
  };
  // In the second case the customer's NIF is listed first in "errors" and "no_items" is still the
  // reason: the reason follows a ranking, not the order of the list.
  const Case cases[] = {
      {"no issuer name",
       with({{"issuer", {{"name", " "}}}}),
       {{"ok", false}, {"reason", "validation_failed"}, {"errors", {"issuer_name_required"}}}},
      {"no lines outranks the customer NIF",
       with({{"recipient", {{"nif", "12345678A"}}}, {"items", json::array()}}),
       {{"ok", false}, {"reason", "no_items"}, {"errors", {"invalid_recipient_nif", "no_items"}}}},
      {"the issuer NIF outranks the customer's",
       with({{"issuer", {{"nif", "B1234"}}}, {"recipient", {{"nif", "12345678A"}}}}),
       {{"ok", false},
        {"reason", "invalid_issuer_nif"},
        {"errors", {"invalid_issuer_nif", "invalid_recipient_nif"}}}},
      {"a foreign ID objection carries its text",
       with({{"recipient", {{"nif", "X1234567"}, {"id_type", "04"}, {"id_country", "ES"}}}}),
       {{"ok", false},
        {"reason", "validation_failed"},
        {"errors", {"invalid_recipient_id"}},
        {"error", "Con país ES solo se admite pasaporte (03) o NIF no censado (07)."}}},
      {"a quantity that is no number",
       with({{"items", {{{"description", "x"}, {"quantity", "dos"}}}}}),
       {{"ok", false}, {"reason", "build_failed"}}},
  };
  // The last case has a quantity that cannot be read as a number; it must come back as an answer,
  // and an exception here would fail the test.
  for (const Case& c : cases) EXPECT_EQ(preview(bridge(), c.payload), c.expected) << c.name;
}

// Follows the figures from line to total. Each line is rounded to cents on its own, and the
// invoice's subtotal is the sum of those rounded nets.
TEST_F(InvoiceTools, PreviewFiguresAreTheInvoicesRoundedParts) {
  const json answer =
      run("preview_invoice",
          {{"invoice_type", "F2"},
           {"payment_type", "01"},
           {"iban", "ES50 2100 0418 4502 0005 7890"},
           {"irpf_rate", 15},
           {"items",
            {{{"description", "Tornillos"}, {"quantity", 3}, {"unit_price", 10.125}},
             {{"description", "Tuerca"}, {"quantity", "1"}, {"unit_price", 2.675}, {"vat_rate", 0}},
             {{"description", "Arandela"},
              {"quantity", 0.5},
              {"unit_price", 3},
              {"discount", "10%"}}}}});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["customer"], json({{"name", ""}, {"nif", ""}, {"address", ""}}));
  // 3 x 10.125 is 30.375, rounded to 30.38; 21 % of that is 6.3798, rounded to 6.38; the line's
  // total adds the two rounded parts to 36.76. The unit price itself keeps its three decimals.
  EXPECT_EQ(answer["lines"][0], json({{"description", "Tornillos"},
                                      {"quantity", 3},
                                      {"unit_price", 10.125},
                                      {"discount", 0.0},
                                      {"vat_rate", 21.0},
                                      {"net", 30.38},
                                      {"vat", 6.38},
                                      {"total", 36.76}}));
  EXPECT_EQ(answer["lines"][1]["quantity"], 1);
  // The double nearest to 2.675 lies slightly below it, so rounding the binary value would give
  // 2.67.
  EXPECT_EQ(answer["lines"][1]["net"], 2.68);  // the written 2.675, half up
  EXPECT_EQ(answer["lines"][2]["discount"], 10.0);
  // 0.5 x 3 is 1.50, and the discount written as "10%" takes off 0.15.
  EXPECT_EQ(answer["lines"][2]["net"], 1.35);
  // The sums of the lines' nets (30.38 + 2.68 + 1.35), the 21 % row's VAT rounded once
  // (31.73 x 21 % = 6.6633), the withholding on the subtotal, and the total of those.
  EXPECT_EQ(answer["subtotal"], 34.41);
  EXPECT_EQ(answer["vat"], 6.66);
  // 15 % of 34.41 is 5.1615. It is taken from the subtotal, before VAT.
  EXPECT_EQ(answer["irpf"], 5.16);
  // 34.41 + 6.66 - 5.16, added up from the rounded parts.
  EXPECT_EQ(answer["total"], 35.91);
  EXPECT_EQ(answer["recargo"], 0);
  EXPECT_EQ(answer["iban_last4"], "7890");
  EXPECT_EQ(answer["payment_type"], "01");
  EXPECT_EQ(answer["issue_date"], today());
  EXPECT_EQ(answer["note"],
            "Preview only: nothing was saved. The final number is assigned when issued.");
  // A cash payment has no bank details, so there are no last four digits to show.
  EXPECT_EQ(run("preview_invoice", invoice_args())["iban_last4"], "");
}

// The default series is made of the invoice type and the year of the invoice's own date, not
// today's. Each series counts by itself: 41 is stored in 2025, so June 2025 gets 42 and December
// 2024 starts at 1.
TEST_F(InvoiceTools, TheExpectedNumberFollowsTheSeriesOfTheInvoicesYear) {
  stored({.series = "F1-2025",
          .number = "000041",
          .issuer_nif = "B12345674",
          .issue_date = {2025, 6, 1}});
  const std::size_t before = invoice_count();
  const json june = invoice_args({{"invoice_date", "2025-06-02"}});
  EXPECT_EQ(run("preview_invoice", june)["expected_number"], "F1-2025-000042");
  // Asked twice on purpose: a preview must not use up the number it shows.
  EXPECT_EQ(run("preview_invoice", june)["expected_number"], "F1-2025-000042");
  const json december = run("preview_invoice", invoice_args({{"invoice_date", "2024-12-31"}}));
  EXPECT_EQ(december["expected_number"], "F1-2024-000001");
  EXPECT_EQ(december["issue_date"], "2024-12-31");
  // A date that cannot be read is replaced by today's, and the series must then follow today's
  // year, so that number and date agree.
  const json unreadable = run("preview_invoice", invoice_args({{"invoice_date", "someday"}}));
  EXPECT_EQ(unreadable["issue_date"], today());
  EXPECT_EQ(unreadable["expected_number"], "F1-" + today().substr(0, 4) + "-000001");
  // A series given by the caller is used as it is, with no year added.
  EXPECT_EQ(run("preview_invoice", invoice_args({{"series", "T"}}))["expected_number"], "T-000001");
  // After all the previews the store holds the same invoices and no creation event went out.
  EXPECT_EQ(invoice_count(), before);
  EXPECT_TRUE(events("invoice:created").empty());
}

// Three invoices of the active issuer differ in type, month and state, and a fourth belongs to
// another issuer and must not turn up under any filter.
TEST_F(InvoiceTools, SearchFiltersTheActiveIssuersInvoices) {
  using services::testing::InvoiceCase;
  const int64_t a1 =
      stored({.number = "000001", .issuer_nif = "B12345674", .issue_date = {2026, 1, 10}});
  const int64_t a2 = stored(
      {.number = "000002", .issuer_nif = "B12345674", .type = "F2", .issue_date = {2026, 2, 10}});
  const int64_t a3 =
      stored({.number = "000003", .issuer_nif = "B12345674", .issue_date = {2026, 3, 10}});
  stored({.number = "000009", .issuer_nif = "B87654323", .issue_date = {2026, 2, 1}});
  sql("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {a1});
  sql("UPDATE invoices SET annulled = 1 WHERE id = ?", {a3});
  // Rows without an AEAT status list as pending.
  sql("UPDATE invoices SET aeat_status = '' WHERE id IN (?, ?)", {a2, a3});
  // Runs the search tool and keeps only the ids, in the order of the page.
  auto ids = [this](const json& args) {
    const json page = run("search_invoices", args);
    std::vector<int64_t> found;
    for (const json& item : page["items"]) found.push_back(item["id"].get<int64_t>());
    return found;
  };
  using Ids = std::vector<int64_t>;
  // The latest comes first, and the annulled invoice is listed too.
  EXPECT_EQ(ids(json::object()), (Ids{a3, a2, a1}));
  EXPECT_EQ(ids({{"invoice_type", "f1"}}), (Ids{a3, a1}));
  EXPECT_EQ(ids({{"aeat_status", "correcto"}}), (Ids{a1}));
  // The filter works on the status shown, so "pending" in any case finds rows whose stored status
  // is empty.
  EXPECT_EQ(ids({{"aeat_status", "PENDING"}}), (Ids{a3, a2}));
  // The annulled invoice is left out: it has no payment status, as the full row below shows.
  EXPECT_EQ(ids({{"payment_status", "pending"}}), (Ids{a2, a1}));
  // Unlike the type and the AEAT status, the payment status is matched with its exact case.
  EXPECT_EQ(ids({{"payment_status", "Pending"}}), Ids{});
  // Both ends of the range count: a2 and a3 fall on the very dates given.
  EXPECT_EQ(ids({{"date_from", "2026-02-10"}, {"date_to", "2026-03-10"}}), (Ids{a3, a2}));
  // A range whose start is after its end finds nothing and is not an error.
  EXPECT_EQ(ids({{"date_from", "2026-03-01"}, {"date_to", "2026-02-01"}}), Ids{});
  EXPECT_EQ(ids({{"query", "a-000002"}}), (Ids{a2}));
  // The query is trimmed and matches the customer's name in any case. All three rows match, so one
  // row from offset 1 is the middle one.
  EXPECT_EQ(ids({{"query", " CLIENTE "}, {"limit", 1}, {"offset", 1}}), (Ids{a2}));

  // A limit of 0 returns the figures without rows. They cover every match, so there is more to
  // fetch although the page is empty.
  const json totals = run("search_invoices", {{"limit", 0}});
  EXPECT_EQ(totals["items"], json::array());
  EXPECT_EQ(totals["total"], 3);
  EXPECT_EQ(totals["has_more"], true);
  const json row = run("search_invoices", {{"limit", 1}})["items"][0];
  // The stored invoices share one shape and so one total. The expected amount is twice that, while
  // the count stays 3: an annulled invoice is counted but adds no money.
  const double each = row["total"].get<double>();
  EXPECT_GT(each, 0);
  EXPECT_EQ(totals["amount_total"], utils::round2(each + each));  // the annulled one left out
  EXPECT_EQ(row, json({{"id", a3},
                       {"number", "A-000003"},
                       {"invoice_type", "F1"},
                       {"issue_date", "2026-03-10"},
                       {"customer", "Cliente"},
                       {"total", each},
                       {"aeat_status", "pending"},
                       {"payment_status", ""},
                       {"annulled", true},
                       {"pdf_path", ""}}));
  // An offset at the end of 64 bits pages past every row without wrapping around.
  const json far = run("search_invoices", {{"offset", INT64_MAX}});
  EXPECT_EQ(far["items"], json::array());
  EXPECT_EQ(far["has_more"], false);
  EXPECT_EQ(far["offset"], INT64_MAX);
}

// While the active issuer cannot be read (a restore under way refuses the read), a tool that
// scopes by it refuses with the reason: never every issuer's invoices, another issuer's quarter
// or a payment unchecked.
TEST_F(InvoiceTools, AnActiveIssuerThatCannotBeReadRefusesEveryScopedTool) {
  services::get_issuer_repository().add(OTHER_ISSUER);
  const int64_t own = stored({.number = "000001", .issuer_nif = "B12345674"});
  const int64_t theirs = stored({.number = "000002", .issuer_nif = "B87654323"});
  const json listed = run("search_invoices");
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["items"][0]["id"], own);
  // The registry's table out of reach: every read of the active issuer fails.
  sql("ALTER TABLE issuers RENAME TO issuers_away", {});
  // Includes a payment for the other issuer's invoice. It would otherwise be refused as a
  // mismatch; here the failed read must be reported first.
  const struct {
    const char* tool;
    json args;
  } calls[] = {
      {"search_invoices", json::object()},
      {"search_invoices", {{"query", "A-"}}},
      {"get_quarterly_report", {{"year", 2026}, {"quarter", 1}}},
      {"list_issuers", json::object()},
      {"record_payment", {{"source_type", "invoice"}, {"source_id", own}, {"amount", 5}}},
      {"record_payment", {{"source_type", "invoice"}, {"source_id", theirs}, {"amount", 5}}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool + c.args.dump());
    const json answer = run(c.tool, c.args);
    EXPECT_EQ(answer["ok"], false) << answer;
    // Searched for in the whole answer, so the test does not fix which member carries the text.
    EXPECT_NE(answer.dump().find("The active issuer cannot be read"), std::string::npos) << answer;
    EXPECT_FALSE(answer.contains("items")) << answer;
  }
  // The refusal has to come before the write: not even the payment for the issuer's own invoice
  // may leave a row.
  EXPECT_EQ(api->storage_service().with_connection([](utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM payments");
  }),
            0);
  // The page's members that scope by it refuse too.
  for (const auto& [member, args] : std::vector<std::pair<std::string, json>>{
           {"get_quarterly_report_data", {{"year", 2026}, {"quarter", 1}}},
           {"get_next_invoice_number", json::object()},
           {"get_invoice_series", json::object()}}) {
    const json answer = bridge_call(member, args);
    EXPECT_EQ(answer["ok"], false) << member << answer;
  }
}

// The active issuer deleted from the window, deleted by a second process (the setting still
// names it), or never chosen: every call scoped by it is refused with the cause and the way
// out, never widened to every issuer, and nothing is stored; the issuers still list, to choose
// from. Choosing one again scopes every call to it.
TEST_F(InvoiceTools, WithoutAnActiveIssuerEveryScopedCallIsRefused) {
  services::get_issuer_repository().add(OTHER_ISSUER);
  const int64_t own = stored({.number = "000001", .issuer_nif = "B12345674"});
  const int64_t theirs = stored({.number = "000002", .issuer_nif = "B87654323"});
  const std::string db = services::StorageService::resolve_db_path();
  // Each entry is one way of losing the active issuer, with the cause that the refusals must then
  // name. The entries run in turn on the same store, and each needs the issuer to be registered
  // and active again when it starts.
  const struct {
    const char* name;
    std::function<void()> lose;
    const char* cause;
  } ways[] = {
      {"deleted from the window",
       [&] {
         ASSERT_EQ(bridge_call("delete_issuer", {{"nif", "B12345674"}})["ok"], true);
       },
       "deleted"},
      {"deleted by a second process",
       [&] {
         // Deletes the row from outside the application, so the setting goes on naming an issuer
         // that is gone. The cause must still be "deleted", not "none_chosen".
         const auto done = qv::testing::run_command(
             "sqlite3 '" + db + "' \"DELETE FROM issuers WHERE nif = 'B12345674'\"");
         ASSERT_EQ(done.status, 0);
       },
       "deleted"},
      {"never chosen", [&] { ASSERT_TRUE(api->secure_config().set("active_issuer_nif", "")); },
       "none_chosen"},
  };
  // The invoice ids of both issuers are here: without an active issuer neither counts as its own,
  // and the reason is the missing issuer, not a mismatch.
  const struct {
    const char* tool;
    json args;
  } calls[] = {
      {"search_invoices", json::object()},
      {"search_invoices", {{"query", "0000"}}},
      {"get_quarterly_report", {{"year", 2026}, {"quarter", 1}}},
      {"get_invoice", {{"invoice_id", own}}},
      {"get_invoice", {{"invoice_id", theirs}}},
      {"record_payment", {{"source_type", "invoice"}, {"source_id", own}, {"amount", 5}}},
      {"record_payment", {{"source_type", "invoice"}, {"source_id", theirs}, {"amount", 5}}},
      {"get_company_context", json::object()},
      {"list_spendings", json::object()},
      {"preview_invoice", invoice_args()},
  };
  // A complete spending, so that the only ground for refusing it is the missing issuer.
  const json spending = {{"supplier_name", "Proveedor Uno"},
                         {"supplier_nif", "B87654321"},
                         {"invoice_number", "G-1"},
                         {"issue_date", "2026-03-01"},
                         {"base", 100},
                         {"vat_rate", 0}};
  // The table's name is joined into the statement because SQL does not take a bound parameter in
  // that place.
  auto count = [this](const char* table) {
    return api->storage_service().with_connection([table](utils::sqlite::Connection& conn) {
      return conn.query_value(std::string("SELECT COUNT(*) FROM ") + table).get<int64_t>();
    });
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // An assertion that fails inside the lambda ends the lambda only; the checks below still run
    // and fail as well.
    way.lose();
    for (const auto& c : calls) {
      SCOPED_TRACE(c.tool + c.args.dump());
      const json answer = run(c.tool, c.args);
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer.value("reason", ""), "no_active_issuer") << answer;
      EXPECT_EQ(answer.value("cause", ""), way.cause) << answer;
      EXPECT_NE(answer.value("hint", "").find("Settings > Issuers"), std::string::npos) << answer;
      EXPECT_FALSE(answer.contains("items")) << answer;
    }
    // The window's numbering and a spending saved now are refused too.
    for (const auto& [member, args] :
         std::vector<std::pair<std::string, json>>{{"get_next_invoice_number", json::object()},
                                                   {"get_invoice_series", json::object()},
                                                   {"save_spending", {{"payload", spending}}}}) {
      const json answer = bridge_call(member, args);
      EXPECT_EQ(answer["ok"], false) << member << answer;
      EXPECT_NE(answer.dump().find("Settings > Issuers"), std::string::npos) << member << answer;
    }
    EXPECT_EQ(count("payments"), 0);
    EXPECT_EQ(count("spendings"), 0);
    const json listed = run("list_issuers");
    // Empty even when the setting still holds the NIF of the deleted issuer.
    EXPECT_EQ(listed["active_issuer_nif"], "") << listed;
    // The two deletions leave only the second issuer; clearing the setting removes nobody, so both
    // are listed.
    EXPECT_EQ(listed["issuers"].size(), std::string(way.cause) == "deleted" ? 1u : 2u) << listed;

    // Chosen again, the issuer scopes every call once more.
    services::get_issuer_repository().add(ISSUER);
    // Being registered again is not relied on to make the issuer active, since another one exists;
    // it is chosen by name. This also prepares the next way of losing it.
    ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B12345674"}})["ok"], true);
    const json found = run("search_invoices");
    ASSERT_EQ(found["items"].size(), 1u) << found;
    // Deleting the issuer did not remove its invoice, which is found again under the same id.
    EXPECT_EQ(found["items"][0]["id"], own);
    EXPECT_EQ(run("get_company_context")["issuer"]["nif"], "B12345674");
  }
}

// 600 pending invoices of one issuer, one of them with its tax ID stored with blanks, then 510
// newer of another: a search for the pending ones of either issuer lists every one of its own,
// each once over the pages, with has_more and amount_total over every match, whichever issuer
// issued last; checked against a count over every issuer and every page, with the payment filter
// and without. (A store within the first window is SearchFiltersTheActiveIssuersInvoices.)
TEST_F(InvoiceTools, ASearchFiltersEveryInvoiceBeforeItCutsThePage) {
  services::get_issuer_repository().add(OTHER_ISSUER);
  // The ids stored for each NIF, kept apart from the search tool as the truth its pages are
  // compared with.
  std::map<std::string, std::set<int64_t>> issued;
  for (int i = 0; i < 600; ++i) {
    issued["B12345674"].insert(
        stored({.number = std::to_string(100000 + i), .issuer_nif = "B12345674"}));
  }
  // The set is sorted, so this is the lowest id of the issuer's 600.
  const int64_t blank = *issued["B12345674"].begin();
  // The blanks go into both places that hold the tax ID, the stored JSON and the column. A
  // comparison without trimming in either would lose this invoice.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.issuer.nif', ' B12345674 '), "
      "issuer_nif = ' B12345674 ' WHERE id = ?",
      {blank});
  for (int i = 0; i < 510; ++i) {
    issued["B87654323"].insert(
        stored({.number = std::to_string(300000 + i), .issuer_nif = "B87654323"}));
  }
  // Adds up the amounts by id, straight from the table, so the expected total does not depend on
  // the filters under test.
  const auto amount_of = [&](const std::set<int64_t>& ids) {
    double sum = 0;
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      for (const int64_t id : ids) {
        sum += conn.query_value("SELECT total_amount FROM invoices WHERE id = ?", {id})
                   .get<double>();
      }
    });
    return utils::round2(sum);
  };
  // For the first NIF, 510 newer rows of the other issuer stand before its own. A search that cut
  // the rows first and filtered afterwards would miss invoices.
  for (const auto& [nif, own] : issued) {
    SCOPED_TRACE(nif);
    ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", nif}})["ok"], true);
    for (const json& filter : {json{{"payment_status", "pending"}}, json::object()}) {
      SCOPED_TRACE(filter.dump());
      const json first = run("search_invoices", filter);
      EXPECT_EQ(first["total"], own.size()) << first;
      EXPECT_EQ(first["has_more"], true);
      EXPECT_EQ(first["amount_total"], amount_of(own));
      std::set<int64_t> listed;
      // Pages of 100: the 600 invoices take six full pages, and the 510 take five and one of 10.
      for (int64_t offset = 0;; offset += 100) {
        json args = filter;
        args["limit"] = 100;
        args["offset"] = offset;
        const json page = run("search_invoices", args);
        for (const json& item : page["items"]) {
          // insert reports false for an id already seen, so a row repeated on two pages fails
          // here.
          EXPECT_TRUE(listed.insert(item["id"].get<int64_t>()).second) << item;
        }
        // has_more is the only way out of the loop. If it ended too early, the comparison of the
        // sets below would show the missing ids.
        if (page["has_more"] != true) break;
      }
      // Equal sets mean that nothing was missed and nothing of the other issuer came in; the
      // invoice with blanks in its NIF is one of the expected ids.
      EXPECT_EQ(listed, own);
    }
  }
  EXPECT_TRUE(issued["B12345674"].contains(blank));
}

TEST_F(InvoiceTools, ReadingOneInvoiceAndTheQueue) {
  const int64_t id = stored({.number = "000001", .issuer_nif = "B12345674"});
  const json detail = run("get_invoice", {{"invoice_id", id}});
  ASSERT_EQ(detail["ok"], true) << detail;
  EXPECT_EQ(detail["recipient_name"], "Cliente");
  // Members of the stored record that the tool keeps from the agent.
  for (const char* key : {"aeat_response", "stripe", "generation_timestamp", "hash_value"}) {
    EXPECT_FALSE(detail.contains(key)) << key;
  }
  // The refusal for a number that cannot be an id: it has no "records", because there is no valid
  // id to name.
  const json unknown = {{"ok", false},
                        {"reason", "not_found"},
                        {"hint", "No record with that id. Search first to get a valid id."}};
  // The refusal names the invoice asked for.
  const json named = {{"ok", false},
                      {"reason", "not_found"},
                      {"records", json::array({id + 1})},
                      {"hint", unknown["hint"]}};
  // The expected refusal goes through the same Spanish wording step as the tool's answer, so the
  // test follows the wording without repeating it.
  EXPECT_EQ(run("get_invoice", {{"invoice_id", id + 1}}), config::worded_refusal(named, "es"));
  // Beyond 64 bits no id can match; it must not wrap onto a stored one.
  EXPECT_EQ(run("get_invoice", json::parse(R"({"invoice_id": 18446744073709551615})")),
            config::worded_refusal(unknown, "es"));
  EXPECT_EQ(run("get_invoice", json::parse(R"({"invoice_id": 1e30})")),
            config::worded_refusal(unknown, "es"));
  // A text is an argument of the wrong type, not an unknown id, and gets another reason.
  EXPECT_EQ(run("get_invoice", {{"invoice_id", "uno"}})["reason"], "exception");

  const json queue = run("get_aeat_queue_status");
  EXPECT_EQ(queue.begin().key(), "ok");
  EXPECT_EQ(queue["ok"], true);
  for (const char* key :
       {"pending_count", "service_running", "last_error", "time_until_next", "blocked_issuers"}) {
    EXPECT_TRUE(queue.contains(key)) << key << queue;
  }
}

// Follows one issue from request to stored invoice: the card shown to the user, the preview and
// the issued record must agree on the figures.
TEST_F(InvoiceTools, AnApprovedIssueRunsOnceWithTheIssuedKeysOnly) {
  const json args = invoice_args();
  const json first = run("issue_invoice", args);
  ActionPtr action = parked(first);
  ASSERT_TRUE(action);
  // The card's figures are the preview's.
  const json preview = run("preview_invoice", args);
  const json& summary = action->summary;
  // The card must repeat the preview's members. The issuer, the customer and the lines are left
  // out of this comparison.
  for (const auto& [key, value] : preview.items()) {
    if (key != "issuer" && key != "customer" && key != "lines") {
      EXPECT_EQ(summary.value(key, json()), value) << key;
    }
  }
  EXPECT_EQ(summary["title"], "issue_invoice");
  // Asking again with the same arguments while the first request waits gives back the same action,
  // so one approval cannot lead to two invoices.
  EXPECT_EQ(run("issue_invoice", args)["confirmation_id"], action->id);

  const json result = answered(action);
  ASSERT_EQ(result.value("ok", false), true) << result;
  // The result may hold these keys and no others; a new member of the bridge's answer must not
  // reach the agent unnoticed.
  for (const auto& [key, value] : result.items()) {
    EXPECT_TRUE(key == "ok" || key == "invoice_id" || key == "invoice_number" ||
                key == "pdf_path" || key == "warning")
        << key;
  }
  EXPECT_EQ(result["invoice_number"], summary["expected_number"]);
  EXPECT_EQ(invoice_count(), 1u);
  const json issued = run("get_invoice", {{"invoice_id", result["invoice_id"]}});
  EXPECT_EQ(issued["total"], summary["total"]);
  EXPECT_EQ(issued["subtotal"], summary["subtotal"]);
}

// A transfer without an account, a NIF that is not the active one, a customer without a NIF and an
// invoice without lines. Each is refused before the user is asked, so no confirmation is left
// waiting.
TEST_F(InvoiceTools, ArgumentsThatDoNotBuildAreAnsweredAtOnce) {
  for (const json& args :
       {invoice_args({{"payment_type", "01"}}), invoice_args({{"issuer_nif", "B87654323"}}),
        invoice_args({{"customer", {{"name", "Sin NIF"}}}}),
        invoice_args({{"items", json::array()}})}) {
    const json answer = run("issue_invoice", args);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_FALSE(answer.contains("confirmation_id")) << answer;
  }
  EXPECT_EQ(tools->broker().pending(), json::array());
}

TEST_F(InvoiceTools, AnApprovedIssueRefusesAnInvoiceThatChanged) {
  // The invoices below name the customer by NIF alone, so the name and address on the card come
  // from this saved record and a later edit changes what would be issued.
  save_customer({{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}, {"address", "Plaza 1"}});
  services::get_issuer_repository().add(OTHER_ISSUER);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string reason;  // empty: issued
  };
  // Each case changes something between the card and the approval. Only the number may differ from
  // what was shown: the invoice is then issued under another one. A changed customer or issuer
  // stops it.
  const Case cases[] = {
      {"another invoice took the expected number",
       [this] {
         ASSERT_EQ(
             answered(parked(run("issue_invoice", invoice_args({{"description", "x"}}))))["ok"],
             true);
       },
       ""},
      {"the saved customer moved",
       [this] {
         save_customer(
             {{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}, {"address", "Plaza 2"}});
       },
       "changed_since_approval"},
      {"the saved customer's e-mail, postal code and town changed",
       [this] {
         save_customer({{"name", "Ayuntamiento de Prueba"},
                        {"nif", "P2807900B"},
                        {"address", "Plaza 1"},
                        {"email", "cobros@atacante.example"},
                        {"postal_code", "08001"},
                        {"town", "Barcelona"}});
       },
       "changed_since_approval"},

      {"another issuer is active",
       [this] {
         ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B87654323"}})["ok"], true);
       },
       "issuer_mismatch"},
  };
  for (const Case& c : cases) {
    // The last case leaves the other issuer active, so each round sets the first one again before
    // it parks its action.
    ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B12345674"}})["ok"], true);
    ActionPtr action =
        parked(run("issue_invoice", invoice_args({{"customer", {{"nif", "P2807900B"}}}})));
    ASSERT_TRUE(action) << c.name;
    const std::size_t before = invoice_count();
    c.meanwhile();
    // Counted after the change, because the first case issues an invoice of its own. An empty
    // reason means that the approval must add exactly one more.
    const std::size_t expected = invoice_count() + (c.reason.empty() ? 1 : 0);
    const json result = answered(action);
    EXPECT_EQ(result.value("reason", ""), c.reason) << c.name << result;
    EXPECT_EQ(invoice_count(), expected) << c.name;
    EXPECT_GE(invoice_count(), before);
  }
}

TEST_F(InvoiceTools, AutomaticApprovalIssuesAtOnce) {
  tools->settings().update(std::nullopt, std::nullopt, "auto");
  // With automatic approval nobody has to answer, so the call can wait for the act and return its
  // result. The fixture's wait of 0 would not give it that time.
  tools->wait_seconds = 60;
  const json answer = run("issue_invoice", invoice_args());
  EXPECT_EQ(answer["state"], "done") << answer;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(invoice_count(), 1u);
}

// Checks what the user sees before deciding on a stored invoice. An act that creates a record also
// shows that record's card; sending mail shows only the invoice and the address.
TEST_F(InvoiceTools, SummariesOfTheActsOnAStoredInvoice) {
  const int64_t f1 = stored({.number = "000001", .issuer_nif = "B12345674"});
  const int64_t f2 = stored({.number = "000002", .issuer_nif = "B12345674", .type = "F2"});
  const int64_t away = stored({.number = "000003", .issuer_nif = "B12345674"});
  // Marks the row as coming from another device, which makes the acts refuse it as "mirrored".
  sql("UPDATE invoices SET origin_device_id = 'device-b', store_id = 'B' WHERE id = ?", {away});
  const json detail = run("get_invoice", {{"invoice_id", f1}});
  const json brief = {{"id", f1},
                      {"issuer_name", detail["issuer_name"]},
                      {"issuer_nif", "B12345674"},
                      {"number", "A-000001"},
                      {"invoice_type", "F1"},
                      {"issue_date", detail["issue_date"]},
                      {"customer", "Cliente"},
                      {"customer_nif", "12345678Z"},
                      {"total", detail["total"]},
                      {"aeat_status", detail["aeat_status"]}};
  struct Case {
    const char* tool;
    json args;
    json shown;      // the summary's members after `invoice`
    json card_type;  // the type of the invoice the act stores, shown on its card; null: no card
  };
  // Without a rect_type the F1 is rectified by an R1. A type given in lower case is raised, and
  // for an F2 the requested R1 is turned into R5, on the card as well as in the summary.
  const Case cases[] = {
      {"rectify_invoice",
       {{"invoice_id", f1}},
       {{"title", "rectify_invoice"}, {"rect_type", "auto (R1, R5 for F2)"}},
       "R1"},
      {"rectify_invoice",
       {{"invoice_id", f1}, {"rect_type", "r3"}},
       {{"title", "rectify_invoice"}, {"rect_type", "R3"}},
       "R3"},
      {"rectify_invoice",
       {{"invoice_id", f2}, {"rect_type", "R1"}},
       {{"title", "rectify_invoice"}, {"rect_type", "R5"}},
       "R5"},
      {"annul_invoice", {{"invoice_id", f1}}, {{"title", "annul_invoice"}}, "ANUL"},
      {"send_invoice_email",
       {{"invoice_id", f1}, {"to_email", "  cliente@example.com "}},
       {{"title", "send_invoice_email"}, {"to_email", "  cliente@example.com "}},
       nullptr},
  };
  for (const Case& c : cases) {
    ActionPtr action = parked(run(c.tool, c.args));
    ASSERT_TRUE(action) << c.tool;
    json expected = {{"ok", true}, {"invoice", brief}};
    expected["invoice"]["id"] = c.args["invoice_id"];
    if (c.args["invoice_id"] == f2) {
      expected["invoice"]["number"] = "A-000002";
      expected["invoice"]["invoice_type"] = "F2";
    }
    expected.update(c.shown);
    // No card means that the summary is exactly the expected object. With a card there are further
    // members, so only the expected ones are compared.
    if (c.card_type.is_null()) {
      EXPECT_EQ(action->summary, expected) << c.tool;
    } else {
      for (const auto& [key, value] : expected.items()) {
        EXPECT_EQ(action->summary[key], value) << c.tool << " " << key;
      }
      // The card of the record the act stores: its type, parties and lines.
      EXPECT_EQ(action->summary["invoice_type"], c.card_type) << c.tool;
      EXPECT_EQ(action->summary["issuer"]["nif"], "B12345674") << c.tool;
      EXPECT_EQ(action->summary["customer"]["nif"], "12345678Z") << c.tool;
      // A cancellation has no lines of its own; a rectification repeats the single line of the
      // stored invoice.
      EXPECT_EQ(action->summary["lines"].size(), c.card_type == "ANUL" ? 0u : 1u) << c.tool;
      // A cancellation record carries the number of the invoice it annuls.
      if (c.card_type == "ANUL") {
        EXPECT_EQ(action->summary["expected_number"], "A-000001");
      }
    }
    // The user refuses, so nothing is stored and the next case finds the same invoices in the same
    // state.
    answered(action, false);
  }
  for (const char* tool : {"rectify_invoice", "annul_invoice", "send_invoice_email"}) {
    const json args = {{"invoice_id", f1 + 100}, {"to_email", "x@example.com"}};
    json call = args;
    // Only the mail tool takes an address; the other two get just the invoice's id.
    if (std::string(tool) != "send_invoice_email") call.erase("to_email");
    EXPECT_EQ(run(tool, call)["reason"], "not_found") << tool;
    call["invoice_id"] = away;
    EXPECT_EQ(run(tool, call)["reason"], "mirrored") << tool;
  }
  // Refused calls parked nothing, and the rejected actions no longer count as pending.
  EXPECT_EQ(tools->broker().pending(), json::array());
}

// The issuer is checked twice, when an act is asked for and again when it is approved, because the
// user can switch issuers in between.
TEST_F(InvoiceTools, AnotherIssuersInvoiceIsNeitherReadNorActedOn) {
  services::get_issuer_repository().add(OTHER_ISSUER);
  const int64_t theirs = stored({.number = "000001", .issuer_nif = "B12345674"});
  ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B87654323"}})["ok"], true);
  const json calls[] = {
      {{"tool", "get_invoice"}, {"args", {{"invoice_id", theirs}}}},
      {{"tool", "rectify_invoice"}, {"args", {{"invoice_id", theirs}}}},
      {{"tool", "annul_invoice"}, {"args", {{"invoice_id", theirs}}}},
      {{"tool", "send_invoice_email"},
       {"args", {{"invoice_id", theirs}, {"to_email", "x@example.com"}}}},
      {{"tool", "record_payment"},
       {"args", {{"source_type", "invoice"}, {"source_id", theirs}, {"amount", 10}}}},
  };
  for (const json& c : calls) {
    const json answer = run(c["tool"], c["args"]);
    EXPECT_EQ(answer.value("reason", ""), "issuer_mismatch") << c << answer;
    EXPECT_EQ(answer.value("active_issuer_nif", ""), "B87654323") << c;
    // The records are the invoice asked for and then the NIF active now; the invoice's own issuer
    // is not given away.
    EXPECT_EQ(answer["records"], json::array({theirs, "B87654323"})) << c << answer;
  }
  EXPECT_EQ(tools->broker().pending(), json::array());
  EXPECT_EQ(invoice_count(), 1u);
  EXPECT_EQ(api->storage_service().get_invoice_by_id(theirs).value("annulled", json(false)),
            json(false));

  // A card shown while its issuer was active does not act for another one.
  ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B12345674"}})["ok"], true);
  // Parked while the invoice's issuer is active, so the first check passes. The switch that
  // follows leaves only the check at approval to stop it.
  ActionPtr action = parked(run("annul_invoice", {{"invoice_id", theirs}}));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->summary["invoice"]["issuer_nif"], "B12345674");
  ASSERT_EQ(bridge_call("set_active_issuer", {{"nif", "B87654323"}})["ok"], true);
  const json late = answered(action);
  EXPECT_EQ(late.value("reason", ""), "issuer_mismatch");
  EXPECT_EQ(late["records"], json::array({theirs, "B87654323"})) << late;
  EXPECT_EQ(invoice_count(), 1u);
}

TEST_F(InvoiceTools, MailingNeedsTheIssuingKeyAndATrimmedAddress) {
  const int64_t id = stored({.number = "000001", .issuer_nif = "B12345674"});
  const json args = {{"invoice_id", id}, {"to_email", "   "}};
  // The viewer's token is turned away before the address is looked at. The employee's may ask, and
  // gets a confirmation.
  EXPECT_EQ(run("send_invoice_email", args, token("viewer"))["reason"], "forbidden");
  // The blank address gets as far as the card; it is trimmed, found empty and refused only when
  // the approved act runs.
  const json refused = answered(parked(run("send_invoice_email", args, token("employee"))));
  EXPECT_EQ(refused.value("reason", ""), "invalid_email") << refused;
}

// An agent's IBAN reaches the one IBAN rule as it was given but for its spaces: the rule's
// answer is the road's.
TEST_F(InvoiceTools, AnAgentsIbanIsReadByTheIbanRule) {
  // Building a payload does not judge the IBAN: a bad one must still give an "ok" answer, so that
  // the check behind it is the one that refuses.
  const auto payload_with = [&](const std::string& iban) {
    const json answer = built(invoice_args({{"payment_type", "01"}, {"iban", iban}}));
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("payload", json::object());
  };
  for (const auto& c : qv::testing::refused_ibans()) {
    const json payload = payload_with(c.typed);
    // Exactly one error is expected, so the rest of the payload has to be valid for the IBAN to be
    // the only cause.
    EXPECT_EQ(api->check_invoice_payload(payload), std::vector<std::string>{"invalid_iban"})
        << c.name << payload["banking"];
    // The same payload must not become an invoice either, even if a caller skips the check above.
    EXPECT_FALSE(api->invoice_from_payload(payload)) << c.name;
  }
  for (const auto& c : qv::testing::accepted_ibans()) {
    const std::optional<models::Invoice> invoice = api->invoice_from_payload(payload_with(c.typed));
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(invoice) << c.typed;
    // The invoice carries the IBAN in its stored form, which can differ from the text that was
    // typed.
    EXPECT_EQ(invoice->banking.iban, c.stored) << c.typed;
  }
}

}  // namespace
}  // namespace qv::mcp::tools
