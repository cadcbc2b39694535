/*
 * Takes quotes and proformas through the bridge from the submitted form to the mailed PDF:
 * validation, numbering, edits, lists, approval, conversion, deletion, signing and role checks.
 * Tests save a form, act on the id that comes back and compare the JSON answer with what is
 * stored. States that the form cannot produce, such as a payment, a linked invoice or a row from
 * another device, are written through the storage service or straight into the database. Refusals
 * are held against a row count or a dump of the database, to show that nothing was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_bridge.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "support/iban_cases.h"
#include "support/stripe_stand_in.h"
#include "utils/timezone.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using services::smtp_testing::parse_with_python;
using services::smtp_testing::SmtpStandIn;

class Budgets : public SalesBridge {
 protected:
  // The smallest form that can be saved, totalling 121.00 with the default VAT. The changes
  // replace top-level keys whole: passing "items" drops the default line, and passing null sets
  // the key to null instead of removing it.
  static json form(json changes = json::object()) {
    json payload = {{"customer_name", "Cliente Peñalara"},
                    {"items", json::array({{{"description", "Servicio"}, {"unit_price", 100}}})},
                    {"series", "PRES-2026"}};
    payload.update(changes);
    return payload;
  }
  // The argument list is spelled out with json::array because braces around a single json value
  // may be read as a copy of that value, not as a list of one.
  json save(const json& payload) { return call("save_budget", json::array({payload})); }
  int64_t saved(const json& payload = form()) {
    const json answer = save(payload);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["budget"].value("id", int64_t{0});
  }
  // Runs SQL on the database with the sqlite3 tool, waiting out the bridge's own writers.
  static void sql(const std::string& statement) {
    // The statement is placed between double quotes on the command line, so it must contain none;
    // text inside the SQL takes single quotes.
    const auto run = qv::testing::run_command("sqlite3 -cmd '.timeout 30000' " +
                                              qv::testing::quoted(data_folder() / "invoices.db") +
                                              " \"" + statement + "\"");
    ASSERT_EQ(run.status, 0) << statement;
  }
  // Asks the storage service and not the bridge, so the bridge's answers are checked against what
  // is stored.
  size_t stored_count() { return api->storage_service().list_budgets({}, "", "").size(); }
  void add_issuer() {
    const auto added = services::IssuerRepository(std::make_shared<services::StorageService>())
                           .add({{"nif", "B12345674"},
                                 {"name", "Emisora Ñandú S.L."},
                                 {"address", "Calle Mayor 1"}});
    ASSERT_TRUE(added.ok) << added.message;
  }
};

TEST_F(Budgets, BadFormsAreRefusedAndStoreNothing) {
  // Builds a form with a single line, so when that line is unusable no items are left.
  const auto line = [](json fields) { return form({{"items", json::array({fields})}}); };
  // Some rows are wrong in two ways, to fix the order of the checks: a blank customer is reported
  // before missing items, and a bad NIF before a bad email. A price or VAT rate that is not a
  // finite number makes its line unusable.
  const std::vector<std::pair<json, std::string>> refusals = {
      {nullptr, "customer_required"},
      {form({{"customer_name", "   "}, {"items", nullptr}}), "customer_required"},
      {form({{"items", nullptr}}), "items_required"},
      {form({{"items", json::array()}}), "items_required"},
      {line({{"unit_price", "mucho"}}), "items_required"},
      {line({{"unit_price", "nan"}}), "items_required"},
      {line({{"unit_price", "inf"}}), "items_required"},
      {line({{"unit_price", 5}, {"vat_rate", "-Infinity"}}), "items_required"},
      {line({{"vat_rate", json::array({21})}}), "items_required"},
      {form({{"customer_nif", "12345678A"}, {"customer_email", "a@b"}}), "invalid_nif"},
      {form({{"customer_email", "a@b"}}), "invalid_email"},
  };
  for (const auto& [payload, reason] : refusals) {
    EXPECT_EQ(unworded(save(payload)), json({{"ok", false}, {"reason", reason}})) << payload;
  }
  // Failures of another kind answer the text of the error, logged under the member's name.
  const std::vector<json> errors = {
      form({{"id", "abc"}}),
      form({{"customer_name", 5}}),
      form({{"items", "abc"}}),
      form({{"items", json::array({5})}}),
      form({{"banking", "ES91"}}),
      json::array({form()}),
      form({{"series", json::array()}, {"notes", json::array({1})}}),
  };
  for (const json& payload : errors) {
    const json answer = save(payload);
    EXPECT_EQ(answer["ok"], false) << payload;
    EXPECT_FALSE(answer.contains("reason")) << answer;
    EXPECT_TRUE(answer["error"].is_string()) << answer;
  }
  EXPECT_NE(log().find("error - save_budget failed\n"), std::string::npos);
  // Counted after both lists, so it covers the refusals and the errors alike.
  EXPECT_EQ(stored_count(), 0u);
}

TEST_F(Budgets, TheFormIsReadNumberedAndAnsweredAsJsonText) {
  // The payload as the page's JSON text, written by python3.
  const auto made = qv::testing::run_command(
      "/usr/bin/python3 -c \"import json; print(json.dumps({'customer_name': ' Ana ', "
      "'customer_nif': '12345678Z', 'series': ' PRES-2026 ', 'irpf_rate': 'mucho', "
      "'issue_date': '7/3/2025', 'valid_until': 'tomorrow', 'payment_method': '  ', "
      "'banking': {'bank_name': ' Banco ', 'iban': '   '}, 'items': ["
      "{'description': ' Diseño ', 'quantity': '1,5', 'unit_price': '100', 'discount': '10%', "
      "'operation_type': 'n2 extra'}, {'quantity': '2', 'vat_rate': None}, "
      "{'quantity': 'dos', 'unit_price': 0, 'vat_rate': 10}]}))\"");
  const json answer = save(json::parse(made.output));
  ASSERT_EQ(answer["ok"], true) << answer;
  const json budget = answer["budget"];
  EXPECT_EQ(answer["message"], "");
  // No number was typed, so the series starts at 1, padded to seven digits.
  EXPECT_EQ(budget["budget_number"], "0000001");
  EXPECT_EQ(budget["full_budget_number"], "PRES-2026-0000001");
  EXPECT_EQ(budget["customer_name"], "Ana");
  // Dates are read day first: 7/3/2025 is 7 March. One that cannot be read, like "tomorrow",
  // becomes null.
  EXPECT_EQ(budget["issue_date"], "2025-03-07T00:00:00");
  EXPECT_TRUE(budget["valid_until"].is_null());
  EXPECT_EQ(budget["irpf_rate"], 0.0);
  // A blank payment method falls back to "01".
  EXPECT_EQ(budget["payment_method"], "01");
  EXPECT_EQ(budget["banking"]["bank_name"], "Banco");
  EXPECT_EQ(budget["banking"]["iban"], "");
  EXPECT_EQ(budget["status"], "draft");
  EXPECT_EQ(budget["doc_kind"], "budget");
  const json items = budget["items"];
  EXPECT_EQ(items[0]["description"], "Diseño");
  // A decimal comma is accepted, "1,5" being 1.5, and so is a percent sign, "10%" being 10.
  EXPECT_EQ(items[0]["quantity"], 1.5);
  // A missing VAT rate means 21, while an explicit null, as in the second line, means 0.
  EXPECT_EQ(items[0]["vat_rate"], 21.0);
  EXPECT_EQ(items[0]["discount"], 10.0);
  EXPECT_EQ(items[0]["operation_type"], "N2");
  // A whole quantity stays an integer, so the page gets 2 and not 2.0.
  EXPECT_TRUE(items[1]["quantity"].is_number_integer());
  EXPECT_EQ(items[1]["quantity"], 2);
  EXPECT_EQ(items[1]["vat_rate"], 0.0);
  // An unreadable quantity counts as 1, whereas an unreadable price makes the whole line unusable.
  EXPECT_EQ(items[2]["quantity"], 1);
  // The first line gives 1.5 × 100 = 150, less 10 % = 135. The second has no price and the third a
  // price of 0, so neither adds anything.
  EXPECT_EQ(budget["subtotal"], 135.0);

  // The answer as python3 reads it back: the same object, full_budget_number last.
  qv::testing::write_file(root() / "answer.json", answer.dump());
  // Python dictionaries keep the order of the text, so the last key listed is the last one
  // written.
  const auto read = qv::testing::run_command(
      "/usr/bin/python3 -c \"import json,sys; a = json.load(open(sys.argv[1])); "
      "print(list(a['budget'])[-1], a['budget']['id'], len(a['budget']['items']))\" " +
      (root() / "answer.json").string());
  EXPECT_EQ(read.output, "full_budget_number " + budget["id"].dump() + " 3\n");
  EXPECT_EQ(call("get_budget", json::array({budget["id"]}))["budget"], budget);

  // Numbering follows the highest number of the series, typed ones included.
  saved(form({{"budget_number", "12"}}));
  EXPECT_EQ(save(form())["budget"]["budget_number"], "0000013");
  // Spaces around the series are ignored. Asking for the next number does not use it up, and a
  // series with no documents starts at 1.
  EXPECT_EQ(call("get_next_budget_number", {" PRES-2026 "})["number"], "0000014");
  EXPECT_EQ(call("get_next_budget_number", {"NEW"})["number"], "0000001");
  EXPECT_EQ(unworded(save(form({{"budget_number", "0000001"}}))),
            json({{"ok", false}, {"reason", "duplicate_number"}}));
  EXPECT_EQ(save(form({{"budget_number", "1"}}))["ok"], true);  // compared as text
  // An edit may keep its own number; only another document holding it makes a duplicate.
  EXPECT_EQ(save(form({{"id", budget["id"]}, {"budget_number", "0000001"}}))["ok"], true);
  // Seven digits are a minimum width: after 9999999 the number grows to eight digits instead of
  // being cut or starting over.
  sql("UPDATE budgets SET budget_number = '9999999' WHERE budget_number = '12'");
  EXPECT_EQ(call("get_next_budget_number", {"PRES-2026"})["number"], "10000000");
  // A withholding rate that is not finite is no rate.
  for (const char* rate : {"inf", "-Infinity", "nan"}) {
    EXPECT_EQ(save(form({{"irpf_rate", rate}}))["budget"]["irpf_rate"], 0.0) << rate;
  }
}

TEST_F(Budgets, AnEditRewritesTheRowInPlaceAndKeepsWhatWasPaidOrInvoiced) {
  auto& store = api->storage_service();
  // Paid through Stripe: the link, the payment and the status stay.
  const int64_t paid = saved();
  store.update_budget_status(paid, "approved");
  // The payment is written directly, with no Stripe involved. 36.30 is 30 % of the form's 121.00.
  store.update_budget_stripe(paid, {{"stripe_link_id", "plink_1"},
                                    {"stripe_link_url", "https://buy.stripe.com/x"},
                                    {"stripe_link_amount", 36.3},
                                    {"stripe_link_percent", 30.0},
                                    {"stripe_paid_at", "2026-03-01T10:00:00"},
                                    {"stripe_paid_amount", 36.3},
                                    {"stripe_payment_ref", "pi_1"}});
  // The form sends no payment fields and no status, so whatever the answer shows of them was kept
  // from the stored row.
  json edited = save(form(
      {{"id", paid}, {"budget_number", "0000001"}, {"doc_kind", "proforma"}, {"notes", "otra"}}));
  ASSERT_EQ(edited["ok"], true) << edited;
  EXPECT_EQ(edited["budget"]["id"], paid);
  // Still one row: the edit updated it and did not insert another.
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(edited["budget"]["status"], "approved");
  EXPECT_EQ(edited["budget"]["stripe_paid_at"], "2026-03-01T10:00:00");
  EXPECT_EQ(edited["budget"]["stripe_link_percent"], 30.0);
  EXPECT_EQ(edited["budget"]["doc_kind"], "budget");  // an edit never changes the kind
  EXPECT_EQ(call("get_budget", json::array({edited["budget"]["id"]}))["budget"], edited["budget"]);

  // Invoiced as a deposit, unpaid by card: the invoice link and the status stay too.
  sql("INSERT INTO invoices (id, sync_uid, invoice_type) VALUES (41, 'uid-41', 'F1')");
  const int64_t invoiced = saved();
  store.link_budget_to_invoice(invoiced, 41, "initial");
  store.update_budget_status(invoiced, "initial_sent");
  edited = save(form({{"id", invoiced}, {"budget_number", "0000002"}}));
  EXPECT_EQ(edited["budget"]["initial_invoice_id"], 41);
  EXPECT_EQ(edited["budget"]["status"], "initial_sent");
  // The list has to carry the link to the invoice as well, not just the single document.
  const json listed = call("list_budgets");
  for (const json& row : listed["rows"]) {
    if (row["id"] == edited["budget"]["id"]) {
      EXPECT_EQ(row["initial_invoice_id"], 41);
    }
  }

  // Approved only: the edit starts again as a draft; a proforma stays a proforma.
  const int64_t approved = saved(form({{"doc_kind", "proforma"}}));
  call("mark_budget_approved", {approved});
  // The id is sent as text this time, and the form asks for the other kind, which is ignored in
  // this direction too.
  edited = save(form(
      {{"id", std::to_string(approved)}, {"budget_number", "0000003"}, {"doc_kind", "budget"}}));
  // Approval alone does not survive an edit; in the cases above the payment or the invoice is what
  // preserves the status.
  EXPECT_EQ(edited["budget"]["status"], "draft");
  EXPECT_EQ(edited["budget"]["doc_kind"], "proforma");

  // A stored row gone meanwhile is not created again.
  const size_t count = stored_count();
  EXPECT_EQ(unworded(save(form({{"id", 777}}))), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(stored_count(), count);

  // A write that fails keeps the stored row as it was.
  const int64_t kept = approved;
  const json before = call("get_budget", {kept});
  // The trigger makes every later update of the table fail with its own text, which must reach the
  // answer's message. It stays in place, so any step that updates a quote has to come before it.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON budgets BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const json failed = save(form({{"id", kept}, {"notes", "cambio"}}));
  EXPECT_EQ(failed["reason"], "insert_failed");
  EXPECT_NE(failed["message"].get<std::string>().find("disk full"), std::string::npos);
  EXPECT_EQ(call("get_budget", {kept}), before);
}

TEST_F(Budgets, ListsSeriesAndSingleDocuments) {
  const int64_t quote = saved(form({{"issue_date", "2025-03-04T10:11:12.123456"}}));
  saved(form({{"doc_kind", "proforma"}, {"series", "PF-2024"}}));
  saved(form({{"doc_kind", "proforma"}, {"series", "PF-2026"}}));
  // Puts only the quote in store B, so the store filter below has one row to find.
  sql("UPDATE budgets SET store_id = 'B' WHERE id = " + std::to_string(quote));

  json rows = call("list_budgets")["rows"];
  // With no arguments the list holds quotes only; the two proformas are left out.
  ASSERT_EQ(rows.size(), 1u);
  // The list cuts the date to its day, while the single document below keeps the time down to the
  // microsecond.
  EXPECT_EQ(rows[0]["issue_date"], "2025-03-04");
  // Pins the number of fields in a list row, so adding or dropping one means changing this count.
  EXPECT_EQ(rows[0].size(), 18u);
  EXPECT_EQ(call("get_budget", {quote})["budget"]["issue_date"], "2025-03-04T10:11:12.123456");
  // The arguments are status, store and kind. The kind is matched exactly: "Proforma" with a
  // capital is not recognised and gives the quotes.
  EXPECT_EQ(call("list_budgets", {"", "", "Proforma"})["rows"], rows);
  EXPECT_EQ(call("list_budgets", {"", "", "proforma"})["rows"].size(), 2u);
  // The store, in contrast, is trimmed and matched without regard to case.
  EXPECT_EQ(call("list_budgets", {"draft", " b "})["rows"], rows);
  EXPECT_EQ(call("list_budgets", {"sent"})["rows"], json::array());
  EXPECT_EQ(call("list_budgets", {"", "A"})["rows"], json::array());

  const std::string year = std::to_string(utils::now_local().year);
  // The default is the current year's series whether or not any document uses it; the list names
  // just the stored ones, here with PF-2026 ahead of PF-2024.
  EXPECT_EQ(call("get_budget_series", {"proforma"}),
            json({{"ok", true},
                  {"series", json::array({"PF-2026", "PF-2024"})},
                  {"default", "PF-" + year}}));
  // With no proformas left, the list falls back to the default series, so it is not empty.
  sql("DELETE FROM budgets WHERE doc_kind = 'proforma'");
  EXPECT_EQ(
      call("get_budget_series", {"proforma"}),
      json({{"ok", true}, {"series", json::array({"PF-" + year})}, {"default", "PF-" + year}}));

  // Zero is a readable id that matches nothing, so it gets a reason; "abc" cannot be read at all
  // and is an error.
  EXPECT_EQ(unworded(call("get_budget", {0})), json({{"ok", false}, {"reason", "not_found"}}));
  const json bad = call("get_budget", {"abc"});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad.contains("reason"));
  EXPECT_NE(log().find("error - get_budget failed\n"), std::string::npos);
}

TEST_F(Budgets, ApprovalProformasDeletionAndMirroredRows) {
  const int64_t quote = saved();
  // A draft cannot become a proforma; the quote has to be approved first.
  EXPECT_EQ(unworded(call("create_proforma_from_budget", {quote})),
            json({{"ok", false}, {"reason", "source_status"}}));
  EXPECT_EQ(call("mark_budget_approved", {quote})["budget"]["status"], "approved");
  const json made = call("create_proforma_from_budget", {quote});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["budget"]["doc_kind"], "proforma");
  EXPECT_EQ(made["budget"]["status"], "draft");
  const json source = call("get_budget", {quote})["budget"];
  // The source is marked as converted and points to the proforma by its full number. Its new
  // status is also what refuses a second conversion.
  EXPECT_EQ(source["status"], "converted");
  EXPECT_EQ(source["derived_ref"], made["budget"]["full_budget_number"]);
  EXPECT_EQ(call("create_proforma_from_budget", {quote})["reason"], "source_status");
  // Approved first, so that the status is no obstacle and only the kind can be the reason for the
  // refusal.
  call("mark_budget_approved", json::array({made["budget"]["id"]}));
  EXPECT_EQ(call("create_proforma_from_budget", json::array({made["budget"]["id"]}))["reason"],
            "source_kind");
  const json unknown = json({{"ok", false}, {"reason", "not_found"}});
  EXPECT_EQ(unworded(call("mark_budget_approved", {999})), unknown);
  EXPECT_EQ(unworded(call("create_proforma_from_budget", {999})), unknown);
  EXPECT_EQ(unworded(call("delete_budget", {0})), unknown);

  // A row of another store is changed by none of them.
  const int64_t theirs = saved(form({{"budget_number", "0000050"}}));
  // The originating device is what marks the row as mirrored from elsewhere.
  sql("UPDATE budgets SET origin_device_id = 'dev-b' WHERE id = " + std::to_string(theirs));
  const std::string before = dump();
  const json mirrored = json({{"ok", false}, {"reason", "mirrored"}});
  // The row is still a draft and no issuer is configured, so "source_status" or
  // "stripe_not_configured" would also apply. Getting "mirrored" shows that ownership is checked
  // before either.
  for (const char* row : {"delete_budget", "mark_budget_approved", "create_proforma_from_budget",
                          "generate_budget_pdf", "sign_budget_pdf", "create_budget_payment_link",
                          "check_budget_payment", "cancel_budget_payment_link"}) {
    EXPECT_EQ(unworded(call(row, {std::to_string(theirs)})), mirrored) << row;
  }
  EXPECT_EQ(unworded(save(form({{"id", theirs}}))), mirrored);
  // Comparing the whole dump also catches a change made to some other row or table.
  EXPECT_EQ(dump(), before);

  // A converted quote can still be deleted; the second attempt no longer finds it.
  EXPECT_EQ(call("delete_budget", {quote}), json({{"ok", true}}));
  EXPECT_EQ(unworded(call("delete_budget", {quote})), unknown);
}

TEST_F(Budgets, DocumentsAreRenderedSignedAndMailed) {
  add_issuer();
  // Saved without an email address, which the "email_required" refusal below depends on.
  const int64_t id = saved(form({{"customer_email", ""}}));
  // No certificate is set up yet either, but the missing PDF is what gets reported.
  EXPECT_EQ(
      unworded(call("sign_budget_pdf", {id})),
      json(
          {{"ok", false}, {"reason", "sign_failed"}, {"message", "Budget PDF not generated yet"}}));
  const json rendered = call("generate_budget_pdf", {id});
  ASSERT_EQ(rendered["ok"], true) << rendered;
  const fs::path pdf = rendered["path"].get<std::string>();
  // The file name is built from the series and the number.
  EXPECT_EQ(pdf, data_folder() / "budgets" / "presupuesto_PRES-2026-0000001.pdf");
  EXPECT_EQ(rendered["budget"]["pdf_path"], pdf.string());
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
  EXPECT_NE(qv::testing::pdf_text(pdf).find("Emisora"), std::string::npos);

  configure_certificate();
  const json signed_ = call("sign_budget_pdf", {id});
  ASSERT_EQ(signed_["ok"], true) << signed_;
  const fs::path signed_pdf = signed_["path"].get<std::string>();
  // The signed copy is a separate file with its own field on the quote, and signing leaves the
  // status as it was.
  EXPECT_EQ(signed_pdf.filename(), "presupuesto_PRES-2026-0000001_signed.pdf");
  EXPECT_EQ(signed_["budget"]["signed_pdf_path"], signed_pdf.string());
  EXPECT_EQ(signed_["budget"]["status"], "draft");
  // The signature is verified by pdfsig, independently of the code that made it.
  EXPECT_NE(qv::testing::run_command("pdfsig " + qv::testing::quoted(signed_pdf))
                .output.find("Signature is Valid."),
            std::string::npos);

  // Mail is not configured yet, and a valid address does not help.
  EXPECT_EQ(unworded(call("send_budget_email", {id, "ana@example.com"})),
            json({{"ok", false}, {"reason", "email_unavailable"}}));
  SmtpStandIn server("starttls");
  configure_mail(server);
  EXPECT_EQ(unworded(call("send_budget_email", {id})),
            json({{"ok", false}, {"reason", "email_required"}}));
  // Without an address the quote is looked up for its own, so an unknown id is "not_found". With
  // one given, as in the next call, the failure comes from the sending step and carries its
  // message.
  EXPECT_EQ(unworded(call("send_budget_email", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(unworded(call("send_budget_email", {999, "ana@example.com"})),
            json({{"ok", false}, {"reason", "send_failed"}, {"message", "Budget not found"}}));
  // Set before sending because both the answer's message and the mail's subject are expected in
  // English.
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);
  const json sent = call("send_budget_email", {id, "  ana@example.com "});
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["message"], "Email sent to ana@example.com");
  // A successful sending moves the draft on to "sent".
  EXPECT_EQ(sent["budget"]["status"], "sent");
  const json mail = parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Quote 0000001");
  EXPECT_NE(mail["to"].get<std::string>().find("ana@example.com"), std::string::npos);
  bool attached = false;
  for (const json& part : mail["parts"]) {
    // The attachment looked for is the signed copy, not the plain PDF.
    attached = attached || part["filename"] == signed_pdf.filename().string();
  }
  EXPECT_TRUE(attached) << mail;
}

TEST_F(Budgets, RolesWithoutTheirKeyChangeNothing) {
  const int64_t id = saved();
  // Gives the quote a PDF, so signing or mailing it would have a file to work on.
  call("generate_budget_pdf", {id});
  const json employee = user("eva", "employee");
  const json manager = user("mia", "manager");
  // The arguments are filled in as for a real call, so that a row is turned away for the role and
  // not for a missing value.
  const std::vector<std::pair<std::string, json>> rows = {
      {"save_budget", json::array({form()})},
      {"delete_budget", {id}},
      {"mark_budget_approved", {id}},
      {"create_proforma_from_budget", {id}},
      {"sign_budget_pdf", {id}},
      {"send_budget_email", {id, "ana@example.com"}},
      {"create_budget_payment_link", {id, 50}},
      {"check_budget_payment", {id}},
      {"cancel_budget_payment_link", {id}},
      {"create_contract", {"T", "B", "b@x.es", source_pdf.string()}},
      {"import_received_contract", {"T", "B", "", source_pdf.string()}},
      {"sign_contract", {1}},
      {"counter_sign_contract", {1}},
      {"delete_contract", {1}},
      {"send_contract", {1, "", ""}},
      {"send_back_contract", {1, "", ""}},
      {"complete_contract", {1, source_pdf.string()}},
  };
  int refused = 0;
  for (const json& who : {employee, manager}) {
    open(who);
    api->set_url_launcher([](const std::string&) { return true; });
    // Should a call get past the role check, it still cannot reach Stripe.
    api->set_stripe_endpoint(qv::testing::StripeStandIn::unreachable_base(), "");
    // The file dialogs have their answers ready, so a call that got through would go on and leave
    // a trace in the dump or the listing.
    window->open_answer = source_pdf.string();
    window->dialog_answer = (root() / "out.pdf").string();
    // Taken after the user's session is opened, so that only the calls in the table are compared.
    const std::string before = dump();
    const std::string files = listing();
    const std::string role = who["role"];
    refused += expect_forbidden(rows, role);
    EXPECT_EQ(dump(), before) << role;
    EXPECT_EQ(listing(), files) << role;
  }
  // Without this the test would also pass if no row had been refused for either role.
  EXPECT_GT(refused, 0);
}

// The form's account reaches the one IBAN rule as it was typed, and is stored in the rule's form.
TEST_F(Budgets, TheFormsAccountIsReadByTheIbanRuleAsTyped) {
  // Each refusal must also carry the rule's own explanation in its error text, beside the general
  // reason.
  for (const auto& c : qv::testing::refused_ibans()) {
    const json refused = save(form({{"banking", {{"iban", c.typed}}}}));
    EXPECT_EQ(refused.value("reason", ""), "invalid_iban") << c.name << refused;
    EXPECT_NE(refused.value("error", "").find(c.reason), std::string::npos) << c.name << refused;
  }
  // Checked before the accepted accounts, which do add rows.
  EXPECT_EQ(stored_count(), 0u);
  for (const auto& c : qv::testing::accepted_ibans()) {
    const json answer = save(form({{"banking", {{"iban", c.typed}}}}));
    ASSERT_EQ(answer["ok"], true) << c.typed << answer;
    EXPECT_EQ(answer["budget"]["banking"]["iban"], c.stored) << c.typed;
  }
}

}  // namespace
}  // namespace qv::api
