// The budget, proforma and sales-note tools through the dispatcher over the real bridge: drafts
// written to the store (read back with sqlite3), the budget list's own filters and paging, the
// refusals of roles without the tool's key, and the binding acts, which are parked with their
// approval summary and run once the user approves (the budget mail reaches an aiosmtpd server).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/sales_bridge.h"
#include "config/app_data.h"
#include "mcp_server/agent_bridge.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/settings.h"
#include "mcp_server/tools/tool_fixture.h"
#include "models/invoice.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"

namespace qv::mcp::tools::testing {
namespace {

using services::smtp_testing::parse_with_python;
using services::smtp_testing::SmtpStandIn;

// Builds payloads, saves them through the tools and reads the results from the store with sqlite3.
// It also plays the user: confirm_mode() makes binding acts wait for an answer that resolve()
// gives, and auto_mode() lets them run at once.
class SalesDocTools : public ToolTest {
 protected:
  // Quantity and VAT are left to their defaults, 1 and 21 %, so a line of 100 makes a budget of
  // 121.00.
  static json line(const std::string& description, double price) {
    return {{"description", description}, {"unit_price", price}};
  }
  static json form(json changes = json::object()) {
    json payload = {{"customer_name", "Talleres Norte"},
                    {"items", json::array({line("Revisión", 100)})}};
    // update() replaces whole top-level members: passing "items" puts the new list in place of the
    // default one rather than adding to it.
    payload.update(changes);
    return payload;
  }
  // A budget saved through the tool; answers its id.
  int64_t budget(const json& changes = json::object()) {
    const json saved = run("save_budget", form(changes));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that answers one. A save that fails is reported here and gives an id of 0.
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved["budget"].value("id", int64_t{0});
  }
  static json note(json changes = json::object()) {
    json payload = {
        {"customer_name", "Bar Pepe"},
        {"customer_nif", "12345678Z"},
        {"issue_date", "2026-02-15"},
        {"lines",
         json::array({{{"description", "Caja de fruta"}, {"quantity", 2}, {"unit_price", 10}}})}};
    payload.update(changes);
    return payload;
  }
  // A note (by default of 2 x 10.00 plus 21 % VAT), saved through the tool and delivered in the
  // window.
  int64_t delivered(json changes = json::object()) {
    const json saved = run("save_sales_note", note(std::move(changes)));
    EXPECT_EQ(saved["ok"], true) << saved;
    const int64_t id = saved.value("id", int64_t{0});
    // Delivery goes through the bridge as the window does it, not through an agent tool. Only
    // delivered notes can be invoiced.
    EXPECT_EQ(call("deliver_sales_note", {id})["ok"], true);
    return id;
  }
  // The rows a query answers, as sqlite3 reads them from the store.
  static json query(const std::string& sql) {
    const std::string db = config::get_data_subdir() + "/invoices.db";
    // The application has the same database open, so sqlite3 waits up to 30 seconds for a lock
    // instead of failing at once. The SQL stands between double quotes in a shell command: it must
    // hold no double quote, dollar sign or backtick, and its texts take single quotes.
    const auto run = qv::testing::run_command("sqlite3 -json -cmd '.timeout 30000' '" + db +
                                              "' \"" + sql + "\"");
    EXPECT_EQ(run.status, 0) << sql;
    // sqlite3 prints nothing at all when no row comes back, as after an UPDATE; that is read as an
    // empty array, since parsing an empty text would throw.
    return run.output.empty() ? json::array() : json::parse(run.output);
  }
  void add_issuer() {
    // The registry gets a storage service of its own, over the same store the bridge uses. The
    // first issuer added becomes the active one.
    const auto added = services::IssuerRepository(std::make_shared<services::StorageService>())
                           .add({{"nif", "B12345674"},
                                 {"name", "Emisora Ñandú S.L."},
                                 {"address", "Calle Mayor 1"}});
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(added.ok) << added.message;
  }
  // Approval is asked in the window; calls answer as soon as the action is parked.
  void confirm_mode() {
    tools->settings().update(std::nullopt, std::nullopt, json("confirm"));
    // With no wait, the call returns "awaiting_user_confirmation" straight away. The test gives
    // the user's answer from the same thread afterwards, so a call that waited for it would only
    // hold the test up.
    tools->wait_seconds = 0;
  }
  void auto_mode() {
    tools->settings().update(std::nullopt, std::nullopt, json("auto"));
    // The call may now wait up to 60 seconds, so that run() returns the result of the act itself
    // and not a notice that it is under way.
    tools->wait_seconds = 60;
  }
  // The user's answer in the window, and the agent's view of the action once it ended.
  json resolve(const json& parked, bool approved) {
    const std::string id = parked.value("confirmation_id", "");
    EXPECT_EQ(tools->broker().resolve(id, approved)["ok"], true) << parked;
    // The action is looked up after the answer was recorded, and may already be gone; null is
    // returned then. Otherwise its end is awaited, so a caller can check the store or the mail
    // server as soon as this returns.
    ActionPtr action = tools->broker().get(id);
    if (!action) return nullptr;
    EXPECT_TRUE(ConfirmationBroker::wait(*action, 60));
    return action_status(*action);
  }
  // The actions still waiting for an answer: one that was approved or declined is no longer among
  // them.
  json pending() { return tools->broker().pending(); }
};

TEST_F(SalesDocTools, BudgetsAreDraftedApprovedAndReadBack) {
  const json saved = run("save_budget", form({{"series", "PRES-2026"},
                                              {"customer_email", "taller@example.org"},
                                              {"issue_date", "2026-03-02"},
                                              {"payment_method", "02"}}));
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["budget"]["doc_kind"], "budget");
  EXPECT_EQ(saved["budget"]["full_budget_number"], "PRES-2026-0000001");
  const int64_t quote = saved["budget"]["id"];
  // No payment method is passed, so this one shows the default "01" in the store, beside the "02"
  // given to the budget.
  const int64_t proforma = budget({{"doc_kind", "proforma"}, {"customer_name", "Cafetería Sur"}});

  // The ids are spliced into the expected JSON because the store assigns them; every other value
  // is fixed.
  EXPECT_EQ(query("SELECT id, doc_kind, status, customer_name, payment_method FROM budgets "
                  "ORDER BY id"),
            json::parse(R"([{"id":)" + std::to_string(quote) +
                        R"(,"doc_kind":"budget","status":"draft","customer_name":"Talleres Norte",
                          "payment_method":"02"},{"id":)" +
                        std::to_string(proforma) +
                        R"(,"doc_kind":"proforma","status":"draft","customer_name":"Cafetería Sur",
                          "payment_method":"01"}])"));

  const json approved = run("mark_budget_approved", {{"budget_id", quote}});
  ASSERT_EQ(approved["ok"], true) << approved;
  EXPECT_EQ(approved["budget"]["status"], "approved");
  EXPECT_EQ(query("SELECT status FROM budgets WHERE id = " + std::to_string(quote)),
            json::parse(R"([{"status":"approved"}])"));

  // The id is accepted as text too, as long as the text is a number.
  const json read = run("get_budget", {{"budget_id", std::to_string(quote)}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["budget"]["customer_email"], "taller@example.org");
  EXPECT_EQ(read["budget"]["items"][0]["description"], "Revisión");

  // An update without doc_kind rewrites the proforma in place and keeps its kind.
  const json edited =
      run("save_budget", form({{"id", proforma}, {"customer_name", "Cafetería Sur S.L."}}));
  ASSERT_EQ(edited["ok"], true) << edited;
  EXPECT_EQ(edited["budget"]["id"], proforma);
  EXPECT_EQ(edited["budget"]["doc_kind"], "proforma");
  EXPECT_EQ(query("SELECT doc_kind, customer_name FROM budgets WHERE doc_kind = 'proforma'"),
            json::parse(R"([{"doc_kind":"proforma","customer_name":"Cafetería Sur S.L."}])"));
}

TEST_F(SalesDocTools, BridgeRefusalsAndBadIdsComeBackAsFailures) {
  const int64_t id = budget();
  const std::string before = query("SELECT * FROM budgets").dump();
  // The first five are refused by rules of the bridge and carry its reasons. The last four fail on
  // the id itself: missing, not a number, 2^64 - 1, which is past the signed 64-bit range, and
  // 1e30. They all come back as "exception".
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"get_budget", {{"budget_id", 999}}, "not_found"},
      {"mark_budget_approved", {{"budget_id", 999}}, "not_found"},
      {"save_budget", form({{"items", json::array()}}), "items_required"},
      {"save_budget", form({{"customer_name", "  "}}), "customer_required"},
      {"save_budget", form({{"customer_email", "a@b"}}), "invalid_email"},
      {"get_budget", json::object(), "exception"},
      {"get_budget", {{"budget_id", "doce"}}, "exception"},
      {"mark_budget_approved", {{"budget_id", 18446744073709551615ull}}, "exception"},
      {"get_budget", {{"budget_id", 1e30}}, "exception"},
  };
  for (const auto& [tool, args, reason] : cases) {
    const json answer = run(tool, args);
    EXPECT_EQ(answer["ok"], false) << tool << " " << args;
    EXPECT_EQ(answer.value("reason", ""), reason) << tool << " " << args << " " << answer;
  }
  EXPECT_EQ(run("get_budget", {{"budget_id", 999}})["hint"],
            "No record with that id. Search first to get a valid id.");
  // The whole table is compared as text, so a refused save or approval that touched any column
  // would show.
  EXPECT_EQ(query("SELECT * FROM budgets").dump(), before);
  EXPECT_EQ(run("get_budget", {{"budget_id", id}})["ok"], true);
}

TEST_F(SalesDocTools, BudgetListFiltersPagesAndCountsEveryMatch) {
  // The three budgets share a series and are numbered 1 to 3 in the order they are saved, which is
  // why the query for number 0000002 finds b. The proforma has a kind of its own and is listed
  // only when asked for.
  const int64_t a = budget({{"series", "PRES-2026"}, {"issue_date", "2026-01-10"}});
  const int64_t b = budget(
      {{"series", "PRES-2026"}, {"customer_name", "Cafetería Sur"}, {"issue_date", "2026-02-15"}});
  const int64_t c = budget(
      {{"series", "PRES-2026"}, {"customer_name", "Talleres Sur"}, {"issue_date", "2026-03-20"}});
  const int64_t p = budget({{"doc_kind", "proforma"}, {"issue_date", "2026-02-01"}});
  ASSERT_EQ(run("mark_budget_approved", {{"budget_id", a}})["ok"], true);
  // Creation order, newest first: c, b, a (the list is not sorted by issue date).
  for (const auto& [id, at] :
       std::vector<std::pair<int64_t, std::string>>{{a, "2026-04-01 09:00:00"},
                                                    {b, "2026-04-02 09:00:00"},
                                                    {c, "2026-04-03 09:00:00"},
                                                    {p, "2026-04-04 09:00:00"}}) {
    // The creation times are written a day apart because saves made within the same second could
    // not be told apart by them.
    query("UPDATE budgets SET created_at = '" + at + "' WHERE id = " + std::to_string(id));
  }

  struct Case {
    json args;
    std::vector<int64_t> ids;
    int total;
    bool has_more;
  };
  // Both date limits are inclusive: with 2026-02-15 at each end b remains. An unknown kind lists
  // the budgets, like no kind at all. The total ignores paging, and has_more tells whether rows
  // follow the page: a limit of 0 leaves all three to come, an offset of 5 leaves none.
  const std::vector<Case> cases = {
      {json::object(), {c, b, a}, 3, false},
      {{{"kind", "proforma"}}, {p}, 1, false},
      {{{"kind", "anything"}}, {c, b, a}, 3, false},
      {{{"status", "approved"}}, {a}, 1, false},
      {{{"query", "pres-2026-0000002"}}, {b}, 1, false},
      {{{"query", "  TALLERES "}}, {c, a}, 2, false},
      {{{"date_from", "2026-02-01"}}, {c, b}, 2, false},
      {{{"date_to", "2026-02-15"}}, {b, a}, 2, false},
      {{{"date_from", "2026-02-15"}, {"date_to", "2026-02-15"}}, {b}, 1, false},
      {{{"query", "sur"}, {"date_to", "2026-02-28"}}, {b}, 1, false},
      {{{"limit", 0}}, {}, 3, true},
      {{{"limit", 1}, {"offset", 1}}, {b}, 3, true},
      {{{"offset", 5}}, {}, 3, false},
  };
  for (const Case& test : cases) {
    const json page = run("list_budgets", test.args);
    ASSERT_EQ(page["ok"], true) << test.args << page;
    std::vector<int64_t> ids;
    for (const json& row : page["items"]) ids.push_back(row["id"]);
    EXPECT_EQ(ids, test.ids) << test.args;
    EXPECT_EQ(page["total"], test.total) << test.args;
    EXPECT_EQ(page["has_more"], test.has_more) << test.args;
  }
}

TEST_F(SalesDocTools, RolesWithoutTheKeyAreRefusedBeforeAnythingRuns) {
  // In this mode a binding act that got past the role check would leave a card behind, which the
  // check of pending() below would find.
  confirm_mode();
  const int64_t id = budget();
  const std::string before = query("SELECT * FROM budgets").dump();
  // The role is checked before the arguments: note 1 does not exist and one sales note has no
  // lines, yet the answer is "forbidden" each time. An empty role and an unknown one hold no
  // permission.
  const std::vector<std::tuple<std::string, json, std::string, std::string>> cases = {
      {"list_budgets", json::object(), "", "invoices_view"},
      {"get_budget", {{"budget_id", id}}, "guest", "invoices_view"},
      {"list_sales_notes", json::object(), "", "invoices_view"},
      {"get_sales_note", {{"note_id", 1}}, "", "invoices_view"},
      {"save_budget", form(), "viewer", "budgets_manage"},
      {"mark_budget_approved", {{"budget_id", id}}, "viewer", "budgets_manage"},
      {"save_sales_note",
       {{"customer_name", "X"}, {"lines", json::array()}},
       "viewer",
       "budgets_manage"},
      {"convert_budget_to_invoice", {{"budget_id", id}}, "viewer", "invoices_create"},
      {"invoice_sales_notes", {{"note_ids", {1}}}, "viewer", "invoices_create"},
      {"send_budget_email", {{"budget_id", id}}, "viewer", "budgets_manage"},
  };
  for (const auto& [tool, args, role, permission] : cases) {
    const json answer = run(tool, args, token(role));
    EXPECT_EQ(answer["reason"], "forbidden") << tool << answer;
    EXPECT_EQ(answer["permission"], permission) << tool;
    EXPECT_EQ(answer["role"], role) << tool;
  }
  EXPECT_EQ(pending(), json::array());
  EXPECT_EQ(query("SELECT * FROM budgets").dump(), before);

  // A token that may is still bound by the guard of the user signed in to the window.
  open(user("vera", "viewer"));
  const json refused = run("mark_budget_approved", {{"budget_id", id}}, token("manager"));
  // The token is a manager's, so the refusal can come only from the user of the window, whose role
  // it names.
  EXPECT_EQ(refused["reason"], "forbidden") << refused;
  EXPECT_EQ(refused["role"], "viewer");
  EXPECT_EQ(query("SELECT * FROM budgets").dump(), before);
}

TEST_F(SalesDocTools, ConversionIsParkedWithTheBudgetItShows) {
  add_issuer();
  confirm_mode();
  json lines = json::array();
  // Prices from 1 to 45 add up to 45 x 46 / 2 = 1035, and 21 % VAT makes 1252.35. Each line has a
  // price of its own, so a missing or shortened list shows on the card.
  for (int i = 1; i <= 45; ++i) lines.push_back(line("Pieza " + std::to_string(i), i));
  const int64_t id =
      budget({{"series", "PRES-2026"}, {"items", lines}, {"customer_nif", "12345678Z"}});

  // The invoice type is passed in lower case on purpose: the card shows it as "F1".
  const json parked =
      run("convert_budget_to_invoice",
          {{"budget_id", id}, {"invoice_type", "f1"}, {"mode", "deposit"}, {"deposit_pct", 30}});
  ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked;
  const json waiting = pending();
  ASSERT_EQ(waiting.size(), 1u);
  const json summary = waiting[0]["summary"];
  EXPECT_EQ(summary["title"], "convert_budget_to_invoice");
  EXPECT_EQ(summary["budget"]["budget_label"], "PRES-2026-0000001");
  EXPECT_EQ(summary["budget"]["customer_name"], "Talleres Norte");
  EXPECT_NEAR(summary["budget"]["total_amount"].get<double>(), 1252.35, 1e-9);  // 1035 + VAT
  EXPECT_EQ(summary["budget"]["status"], "draft");
  EXPECT_EQ(summary["budget"]["doc_kind"], "budget");
  // Every line the invoice takes is on the card, with its codes.
  ASSERT_EQ(summary["items"].size(), 45u);
  // The product code is taken from the card itself, so its value is not fixed here. The comparison
  // still holds the other members to their values and allows no further ones.
  EXPECT_EQ(summary["items"][44], json({{"description", "Pieza 45"},
                                        {"quantity", 1},
                                        {"unit_price", 45.0},
                                        {"vat_rate", 21.0},
                                        {"discount", 0.0},
                                        {"product_code", summary["items"][44]["product_code"]},
                                        {"operation_type", "S1"}}));
  EXPECT_EQ(summary["budget"]["payment_method"], "01");
  EXPECT_EQ(summary["mode"], "deposit");
  EXPECT_EQ(summary["invoice_type"], "F1");
  EXPECT_EQ(summary["deposit_pct"], 30);
  // Only the percentage was given; the card shows the amount as null rather than working it out in
  // this member.
  EXPECT_EQ(summary["deposit_amount"], nullptr);
  // And the deposit invoice itself: 30 % of the total, under the issuer active now.
  EXPECT_EQ(summary["issuer"]["nif"], "B12345674");
  EXPECT_EQ(summary["customer"]["nif"], "12345678Z");
  // 30 % of 1252.35 is 375.705, which falls between two cents; the tolerance accepts 375.70 and
  // 375.71.
  EXPECT_NEAR(summary["total"].get<double>(), 375.7, 0.011);
  EXPECT_EQ(summary["description"], "Pago inicial presupuesto 0000001");
  // One parked act, one event to the window.
  EXPECT_EQ(tools->events_on("mcp:confirm").size(), 1u);

  // The same request again is the same action; a budget that does not exist, or a conversion
  // the bridge would refuse, asks nothing.
  EXPECT_EQ(run("convert_budget_to_invoice", {{"budget_id", id},
                                              {"invoice_type", "f1"},
                                              {"mode", "deposit"},
                                              {"deposit_pct", 30}})["confirmation_id"],
            parked["confirmation_id"]);
  const json unknown = run("convert_budget_to_invoice", {{"budget_id", 999}});
  EXPECT_EQ(unknown["reason"], "not_found") << unknown;
  // An F2 has a limit of 400.00 and this budget comes to 1252.35, so the refusal comes before any
  // card is made.
  const json over = run("convert_budget_to_invoice", {{"budget_id", id}, {"invoice_type", "F2"}});
  EXPECT_EQ(over["reason"], "f2_over_limit") << over;
  EXPECT_EQ(pending().size(), 1u);

  // Declining must leave no trace: no invoice, and the budget still a draft.
  const json declined = resolve(parked, false);
  EXPECT_EQ(declined["reason"], "user_declined");
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM invoices"), json::parse(R"([{"n":0}])"));
  EXPECT_EQ(query("SELECT status FROM budgets"), json::parse(R"([{"status":"draft"}])"));
}

TEST_F(SalesDocTools, NoteInvoiceSummaryRefusesWhatItCannotShow) {
  confirm_mode();
  // The null is a marker for this loop: it stands for a call without the argument, which must be
  // refused just like an empty list.
  for (const json& ids : {json(nullptr), json::array()}) {
    json args = json::object();
    if (!ids.is_null()) args["note_ids"] = ids;
    const json answer = run("invoice_sales_notes", args);
    EXPECT_EQ(answer["reason"], "validation_failed") << answer;
    EXPECT_EQ(answer["errors"], json::array({"note_ids"}));
    EXPECT_EQ(answer["hint"], "Fix the fields listed in 'errors' and call again.");
  }
  // A list holding something that is not an id fails while it is read, so it answers "exception"
  // rather than "validation_failed". Neither kind of failure leaves a card.
  const json bad = run("invoice_sales_notes", {{"note_ids", {"siete"}}});
  EXPECT_EQ(bad["reason"], "exception") << bad;
  EXPECT_EQ(pending(), json::array());
}

TEST_F(SalesDocTools, BudgetMailShowsItsRecipientAndIsDeliveredAfterApproval) {
  add_issuer();
  const int64_t id = budget({{"series", "PRES-2026"}, {"customer_email", "taller@example.org"}});
  // The PDF is made before any mail is asked for; the message received below must carry it as an
  // attachment.
  ASSERT_EQ(call("generate_budget_pdf", {id})["ok"], true);
  SmtpStandIn server("starttls");
  qv::api::configure_mail(*api, server);

  confirm_mode();
  const json named =
      run("send_budget_email", {{"budget_id", id}, {"to_email", " ana@example.com "}});
  // A blank address counts as none, so the budget's own is used. The two requests differ in their
  // recipient and are therefore two separate cards.
  const json blank = run("send_budget_email", {{"budget_id", id}, {"to_email", "   "}});
  ASSERT_EQ(named["status"], "awaiting_user_confirmation") << named;
  ASSERT_EQ(blank["status"], "awaiting_user_confirmation") << blank;
  const json waiting = pending();
  ASSERT_EQ(waiting.size(), 2u);
  // Each summary names the address the bridge will send to.
  EXPECT_EQ(waiting[0]["summary"], json({{"title", "send_budget_email"},
                                         {"budget",
                                          {{"budget_label", "PRES-2026-0000001"},
                                           {"customer_name", "Talleres Norte"},
                                           {"total_amount", 121.0}}},
                                         {"to_email", "ana@example.com"}}));
  EXPECT_EQ(waiting[1]["summary"]["to_email"], "taller@example.org");
  EXPECT_EQ(run("send_budget_email", {{"budget_id", 999}})["reason"], "not_found");
  EXPECT_EQ(pending().size(), 2u);

  // The declined mail is settled first, while the other is still waiting, so a count of 0 shows
  // that neither declining nor parking sends anything.
  EXPECT_EQ(resolve(blank, false)["reason"], "user_declined");
  EXPECT_EQ(server.received(), 0);
  const json sent = resolve(named, true);
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["state"], "done");
  EXPECT_EQ(sent["budget"]["status"], "sent");
  // Asserted before the file is opened: the server spools its messages as 1.eml, 2.eml and so on,
  // and the first exists only once a message has arrived.
  ASSERT_EQ(server.received(), 1);
  const json mail = parse_with_python(server.spool() / "1.eml");
  EXPECT_NE(mail["to"].get<std::string>().find("ana@example.com"), std::string::npos) << mail;
  // The attachment may be any part of the message, so all of them are looked at for a PDF that has
  // a file name.
  bool attached = false;
  for (const json& part : mail["parts"]) {
    attached = attached || (part["type"] == "application/pdf" && part["filename"].is_string());
  }
  EXPECT_TRUE(attached) << mail;
  EXPECT_EQ(query("SELECT status FROM budgets"), json::parse(R"([{"status":"sent"}])"));

  // Under automatic approval the mail goes at once, to the customer's address.
  auto_mode();
  // No address is passed, so the mail goes to the one stored in the budget, although the previous
  // one went elsewhere.
  const json at_once = run("send_budget_email", {{"budget_id", id}});
  EXPECT_EQ(at_once["ok"], true) << at_once;
  EXPECT_EQ(at_once["state"], "done");
  ASSERT_EQ(server.received(), 2);
  EXPECT_NE(parse_with_python(server.spool() / "2.eml")["to"].get<std::string>().find(
                "taller@example.org"),
            std::string::npos);
}

TEST_F(SalesDocTools, SalesNotesAreDraftedListedAndRead) {
  const json saved = run("save_sales_note", note());
  ASSERT_EQ(saved["ok"], true) << saved;
  const int64_t id = saved["id"];
  EXPECT_EQ(query("SELECT status, customer_name, customer_nif FROM sales_notes"),
            json::parse(R"([{"status":"draft","customer_name":"Bar Pepe",
                             "customer_nif":"12345678Z"}])"));
  const json read = run("get_sales_note", {{"note_id", id}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["note"]["customer_name"], "Bar Pepe");
  EXPECT_EQ(run("get_sales_note", {{"note_id", 999}})["reason"], "not_found");

  // Page 0 is read as page 1, and a page past the end is empty rather than refused.
  const std::vector<std::pair<json, int>> lists = {
      {json::object(), 1},
      {{{"page", 0}}, 1},
      {{{"query", "bar pe"}}, 1},
      {{{"status", "voided"}}, 0},
      {{{"customer_nif", "B12345674"}}, 0},
      {{{"page", 2}}, 0},
  };
  for (const auto& [args, count] : lists) {
    const json page = run("list_sales_notes", args);
    ASSERT_EQ(page["ok"], true) << args << page;
    EXPECT_EQ(page["rows"].size(), static_cast<std::size_t>(count)) << args;
    // The answer names the page it really used: 1 when the argument is missing or 0, otherwise the
    // one asked for.
    EXPECT_EQ(page["page"], args.value("page", 0) == 0 ? 1 : args["page"].get<int>()) << args;
    EXPECT_EQ(page["page_size"], 50);
  }

  json lines = json::array({{{"description", "Uno"}, {"quantity", 1}, {"unit_price", 1}},
                            {{"description", "Dos"}, {"quantity", "mucho"}, {"unit_price", 1}}});
  const json bad = run("save_sales_note", note({{"lines", lines}}));
  EXPECT_EQ(bad["reason"], "invalid_line") << bad;
  EXPECT_EQ(bad["line"], 1);
  ASSERT_EQ(call("deliver_sales_note", {id})["ok"], true);
  // Once delivered, a note can no longer be rewritten. The count of 1 below also shows that the
  // refused save did not become a new note.
  EXPECT_EQ(run("save_sales_note", note({{"id", id}}))["reason"], "not_draft");
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales_notes"), json::parse(R"([{"n":1}])"));
}

TEST_F(SalesDocTools, DeliveredNotesAreInvoicedOnceAfterApproval) {
  add_issuer();
  // Each note is 2 x 10.00 plus 21 % VAT, 24.20. The two make 48.40; counting the repeated id
  // twice would make 72.60.
  const int64_t first = delivered();
  const int64_t second = delivered();
  confirm_mode();
  const json parked = run("invoice_sales_notes", {{"note_ids", {first, first, second}}});
  ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked;
  const json summary = pending()[0]["summary"];
  // A repeated id is invoiced once, so it is shown and counted once.
  ASSERT_EQ(summary["notes"].size(), 2u) << summary;
  EXPECT_EQ(summary["notes"][0]["id"], first);
  EXPECT_EQ(summary["notes"][0]["customer_name"], "Bar Pepe");
  EXPECT_EQ(summary["notes"][0]["status"], "delivered");
  ASSERT_FALSE(summary["notes"][0]["lines"].empty()) << summary;
  EXPECT_FALSE(summary["notes"][0]["lines"][0]["description"].is_null()) << summary;
  EXPECT_EQ(summary["payment_method"], "01");
  EXPECT_EQ(summary["notes"][1]["id"], second);
  EXPECT_EQ(summary["total"], 48.4);
  EXPECT_EQ(summary["invoice_type"], "F1");
  EXPECT_EQ(summary["irpf_rate"], 0);

  // One unknown id refuses the whole request and is named in the answer; the two notes that exist
  // are not offered by themselves.
  const json unknown = run("invoice_sales_notes", {{"note_ids", {first, second, 999}}});
  EXPECT_EQ(unknown["reason"], "not_found") << unknown;
  EXPECT_EQ(unknown["note_id"], 999);
  EXPECT_EQ(pending().size(), 1u);

  const json done = resolve(parked, true);
  ASSERT_EQ(done["ok"], true) << done;
  // Both notes go into a single invoice.
  EXPECT_EQ(query("SELECT COUNT(*) AS n, SUM(total_amount) AS total FROM invoices"),
            json::parse(R"([{"n":1,"total":48.4}])"));
  // DISTINCT gives one row only if both notes have the same status, so this checks the two at
  // once.
  EXPECT_EQ(query("SELECT DISTINCT status FROM sales_notes"),
            json::parse(R"([{"status":"invoiced"}])"));

  // A draft is refused before anything is asked of the user.
  const int64_t draft = run("save_sales_note", note())["id"];
  const json refused = run("invoice_sales_notes", {{"note_ids", {draft}}});
  EXPECT_EQ(refused["reason"], "not_delivered") << refused;
  EXPECT_EQ(pending().size(), 0u);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM invoices"), json::parse(R"([{"n":1}])"));
}

// The card of a note's invoicing shows the note's total, which is the invoice's: 10.125 at 21 %
// is 10.13 and 2.13, 12.26 on both.
TEST_F(SalesDocTools, ANotesCardShowsTheInvoicesFigures) {
  add_issuer();
  const int64_t id = delivered(
      {{"lines",
        json::array({{{"description", "Queso"}, {"quantity", 1}, {"unit_price", 10.125}}})}});
  confirm_mode();
  const json parked = run("invoice_sales_notes", {{"note_ids", {id}}});
  ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked;
  const json summary = pending()[0]["summary"];
  // Rounding only at the end would give another figure: 10.125 x 1.21 is 12.25125, which rounds to
  // 12.25. The note, the sum of the notes and the invoice must all use the rounded base and VAT.
  EXPECT_EQ(summary["notes"][0]["total_amount"], 12.26) << summary;
  EXPECT_EQ(summary["notes_total"], 12.26) << summary;
  EXPECT_EQ(summary["total"], 12.26) << summary;
}

TEST_F(SalesDocTools, ABudgetChangedAfterItsCardIsNotActedOn) {
  add_issuer();
  confirm_mode();
  const json customer = {{"customer_nif", "12345678Z"}, {"customer_email", "taller@example.org"}};
  struct Case {
    const char* tool;
    json edit;  // saved into the budget after the card; null: the agent approves it
    std::string reason;
  };
  // Any change to the budget after its card counts. The first case changes nothing but its status,
  // the second an address that alters no amount, and the third the address the mail would go to.
  const Case cases[] = {
      {"convert_budget_to_invoice", nullptr, "changed_since_approval"},
      {"convert_budget_to_invoice",
       {{"customer_address", "Calle Falsa 1"}},
       "changed_since_approval"},
      {"send_budget_email",
       {{"customer_email", "cobros@atacante.example"}},
       "changed_since_approval"},
  };
  for (const Case& c : cases) {
    const int64_t id = budget(customer);
    const json parked = run(c.tool, {{"budget_id", id}});
    ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked;
    if (c.edit.is_null()) {
      ASSERT_EQ(run("mark_budget_approved", {{"budget_id", id}})["ok"], true);
    } else {
      // A save sends the whole form, so the edit starts from the same values the budget was made
      // with. Only the member under test, and the id that makes it an update, differ.
      json edit = form(customer);
      edit.update(c.edit);
      edit["id"] = id;
      ASSERT_EQ(run("save_budget", edit)["ok"], true) << c.edit;
    }
    // The user does approve; the act is refused all the same because the card no longer describes
    // the budget.
    const json done = resolve(parked, true);
    EXPECT_EQ(done.value("reason", ""), c.reason) << c.tool << c.edit << done;
  }
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM invoices"), json::parse(R"([{"n":0}])"));
}

// The bridge with hooks at the two moments an approved act can be raced: as the act reaches
// the bridge (its own reads for the card done), and inside the check of the record it built.
class HookedBridge final : public AgentBridge {
 public:
  // Only a reference is kept, so the wrapped bridge must outlive this one.
  explicit HookedBridge(AgentBridge& inner) : inner_(inner) {}
  json call_named(const std::string& method, const json& args) override {
    return inner_.call_named(method, args);
  }
  json call_checked(const std::string& method, const json& args,
                    const RecordCheck& check) override {
    // Runs before the call is passed on. Calling an empty std::function throws, so each hook is
    // tested first and an unset one does nothing.
    if (at_act) at_act();
    // The caller's check is wrapped, not replaced: the hook runs first, when the record is already
    // built, and the real check then judges that record.
    return inner_.call_checked(method, args, [&](const models::Invoice& record) {
      if (in_check) in_check();
      return check(record);
    });
  }
  std::vector<std::string> check_invoice_payload(const json& payload) const override {
    return inner_.check_invoice_payload(payload);
  }
  std::optional<models::Invoice> invoice_from_payload(const json& payload) const override {
    return inner_.invoice_from_payload(payload);
  }
  std::string recipient_id_error(const json& payload) const override {
    return inner_.recipient_id_error(payload);
  }
  std::string active_issuer_nif() const override { return inner_.active_issuer_nif(); }
  json invoice_act_preview(const std::string& method, const json& args) const override {
    return inner_.invoice_act_preview(method, args);
  }
  std::string language() const override { return inner_.language(); }
  config::SecureConfig& secure_config() override { return inner_.secure_config(); }
  std::string agent_audit_db_path() override { return inner_.agent_audit_db_path(); }
  void emit_page_event(const std::string& channel, const json& payload) override {
    inner_.emit_page_event(channel, payload);
  }
  bool page_ready() override { return inner_.page_ready(); }

  // Both hooks are empty unless a test sets them, and must be cleared before anything they refer
  // to goes out of scope.
  std::function<void()> at_act;
  std::function<void()> in_check;

 private:
  AgentBridge& inner_;
};

// 200 conversions approved while the window edits the budget by id or switches the active
// issuer: before the act, as it reaches the bridge, or once it has built its invoice. What is
// issued is the approved card, to every line; an edit before the invoice is built refuses the
// act, one after it leaves the invoice as approved.
TEST_F(SalesDocTools, AnApprovedConversionIssuesExactlyItsCardWhateverTheWindowDoes) {
  add_issuer();
  ASSERT_TRUE(
      services::IssuerRepository(std::make_shared<services::StorageService>())
          .add({{"nif", "B76543214"}, {"name", "Otra Emisora S.L."}, {"address", "Calle 2"}})
          .ok);
  // The active issuer is set by name, so the first card does not depend on what adding a second
  // issuer does.
  ASSERT_EQ(api->call_named("set_active_issuer", {{"nif", "B12345674"}})["ok"], true);
  confirm_mode();
  HookedBridge hooked(*api);
  // The same dispatcher as run(), but with a context whose bridge is the hooked one, so the act
  // reaches the hooks when it is approved later. The hooked bridge stands outside the loop because
  // parked acts outlive the call that made them.
  const auto run_hooked = [&](const std::string& tool, const json& args) {
    ToolContext ctx{.bridge = &hooked, .token = token(), .controller = tools.get()};
    return dispatch(ctx, tool, args);
  };
  const json customer = {{"customer_nif", "12345678Z"}, {"customer_address", "Calle Sol 2"}};
  enum Change { NONE, BUDGET_EDITED, ISSUER_SWITCHED };
  enum When { BEFORE_THE_ACT, AS_IT_REACHES_THE_BRIDGE, AFTER_IT_BUILT_THE_INVOICE };
  services::StorageService store;
  int issued = 0;
  for (int round = 0; round < 200; ++round) {
    // The change turns every round and the moment every three, so nine rounds cover each pair
    // once. 200 rounds are 22 full turns and two more. Five of the nine pairs issue an invoice:
    // the three without a change, and the two changed after it was built. That makes 22 x 5 + 1 =
    // 111.
    const auto change = static_cast<Change>(round % 3);
    const auto when = static_cast<When>(round / 3 % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t id = budget(customer);
    const json parked = run_hooked("convert_budget_to_invoice", {{"budget_id", id}});
    ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked;
    // Earlier rounds have settled their actions, so the first pending card is this round's. It is
    // copied before the window changes anything.
    const json card = pending()[0]["summary"];
    const std::function<void()> window = [&] {
      if (change == BUDGET_EDITED) {
        json edit = form(customer);
        // Nine units instead of one: an invoice made from the edited budget would total 1089.00
        // where the card says 121.00.
        edit["items"] =
            json::array({{{"description", "Revisión"}, {"quantity", 9}, {"unit_price", 100}}});
        edit["id"] = id;
        EXPECT_EQ(api->call_named("save_budget", {{"payload", edit}})["ok"], true);
      } else if (change == ISSUER_SWITCHED) {
        EXPECT_EQ(api->call_named("set_active_issuer", {{"nif", "B76543214"}})["ok"], true);
      }
    };
    // Exactly one of the three moments applies. The first changes the store before the user
    // answers; the other two only arm a hook, which fires while the approved act runs.
    if (when == BEFORE_THE_ACT) window();
    if (when == AS_IT_REACHES_THE_BRIDGE) hooked.at_act = window;
    if (when == AFTER_IT_BUILT_THE_INVOICE) hooked.in_check = window;
    // Returns only once the action has ended, so the hooks have done their work by the next lines.
    const json done = resolve(parked, true);
    // The function holds references to this round's variables, which are gone when the round ends;
    // a hook left set would use them in the next.
    hooked.at_act = nullptr;
    hooked.in_check = nullptr;
    // The next round's card must again be made under the first issuer.
    ASSERT_EQ(api->call_named("set_active_issuer", {{"nif", "B12345674"}})["ok"], true);

    const json linked = store.get_budget(id)["final_invoice_id"];
    // Changed before the invoice was built: the act must be refused and the budget must have no
    // invoice linked to it.
    if (change != NONE && when != AFTER_IT_BUILT_THE_INVOICE) {
      EXPECT_TRUE(done.value("reason", "") == "changed_since_approval" ||
                  done.value("reason", "") == "issuer_mismatch")
          << done;
      EXPECT_TRUE(linked.is_null());
      continue;
    }
    ASSERT_EQ(done["ok"], true) << done;
    ++issued;
    const json invoice = store.get_invoice_by_id(linked.get<int64_t>());
    // Measured against the card copied before the change, not against the budget as it is now,
    // which may have been edited in the meantime.
    EXPECT_EQ(invoice["total_amount"], card["total"]) << card;
    EXPECT_EQ(invoice["issuer"]["nif"], card["issuer"]["nif"]);
    EXPECT_EQ(invoice["recipient"]["nif"], card["customer"]["nif"]);
    ASSERT_EQ(invoice["items"].size(), card["lines"].size());
    for (std::size_t i = 0; i < card["lines"].size(); ++i) {
      for (const char* key : {"description", "quantity", "unit_price", "vat_rate"}) {
        EXPECT_EQ(invoice["items"][i][key], card["lines"][i][key]) << key;
      }
    }
  }
  // Every invoice in the store belongs to a round that reported success, so a refused act left
  // none behind.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM invoices"), json::array({{{"n", issued}}}));
}

TEST_F(SalesDocTools, BudgetConversionRunsTheApprovedMode) {
  add_issuer();
  auto_mode();
  const int64_t id =
      budget({{"customer_nif", "12345678Z"}, {"items", json::array({line("Obra", 1000)})}});
  struct Case {
    json args;
    json expected;       // members of the answer
    std::string status;  // the budget's status afterwards
  };
  // The cases share one budget and must run in this order: the two refused ones leave it a draft,
  // the deposit moves it on, and the final needs that deposit. The F2 is refused because 1000 plus
  // 21 % is 1210.00, over its limit of 400.00.
  const std::vector<Case> cases = {
      {{{"mode", "deposit"}},
       {{"ok", false}, {"message", "Provide deposit_pct or deposit_amount"}},
       "draft"},
      {{{"invoice_type", "f2"}},
       {{"reason", "f2_over_limit"}, {"limit", 400.0}, {"total", 1210.0}},
       "draft"},
      {{{"mode", "deposit"}, {"deposit_pct", 30}}, {{"ok", true}}, "initial_sent"},
      {{{"mode", "final"}}, {{"ok", true}}, "final_sent"},
  };
  for (const Case& test : cases) {
    json args = test.args;
    args["budget_id"] = id;
    const json answer = run("convert_budget_to_invoice", args);
    // Only the members listed in the case are compared; the answer may hold more.
    for (const auto& [key, value] : test.expected.items()) {
      EXPECT_EQ(answer[key], value) << test.args << answer;
    }
    EXPECT_EQ(query("SELECT status FROM budgets"), json::array({{{"status", test.status}}}))
        << test.args;
  }
  // The deposit is 30 % of the budget's total; the final invoice the rest.
  EXPECT_EQ(query("SELECT total_amount FROM invoices ORDER BY id"),
            json::parse(R"([{"total_amount":363.0},{"total_amount":847.0}])"));
}

// The agent's approved acts are held to what the quote and each chain bill, as the window's are:
// the deposit's cancellation annulled after the quote was billed whole or by its final, a
// deposit annulled while a raise of it stands (one naming it with a zero-width space too), an
// invoice cancelled after a negative difference. Each beside the same act where it keeps the
// rule.
TEST_F(SalesDocTools, TheAgentsActsKeepWhatAQuoteBills) {
  add_issuer();
  auto_mode();
  const auto number = [](int64_t id) {
    return query("SELECT full_invoice_number FROM invoices WHERE id = " +
                 std::to_string(id))[0]["full_invoice_number"]
        .get<std::string>();
  };
  // The window's rectificative by difference of `base` at 21 %, naming the invoice after `mark`.
  const auto difference = [&](int64_t of, double base, const std::string& mark = "") {
    const json answer =
        call("create_invoice",
             json::array(
                 {{{"invoice_series", "R1-A"},
                   {"invoice_type", "R1"},
                   {"rectified_invoice", {{"number", mark + number(of)}, {"date", "14/03/2026"}}},
                   {"issuer", {{"nif", "B12345674"}, {"name", "Emisora Ñandú S.L."}}},
                   {"recipient", {{"name", "Talleres Norte"}, {"nif", "12345678Z"}}},
                   {"items", {{{"description", "Diferencia"}, {"unit_price", base}}}}}}));
    EXPECT_EQ(answer["ok"], true) << answer;
  };
  const auto agent = [&](const char* tool, json args) { return run(tool, std::move(args)); };
  // Answers the id of the new invoice, or 0 when the conversion was refused, which has then
  // already been reported.
  const auto invoiced = [&](int64_t budget_id, json args) {
    args["budget_id"] = budget_id;
    const json answer = agent("convert_budget_to_invoice", args);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("invoice_id", int64_t{0});
  };
  // Bills a 40 % deposit of 484.00 and cancels it; with the fault, the quote is then billed again
  // for its whole 1210.00. Annulling the cancellation would bring the 484.00 back, 1694.00 in all.
  // Without the fault only the 484.00 returns, which the quote allows.
  const auto cancelled_then = [&](const char* mode) {
    // The mode is captured by value because it is a parameter of the outer function, gone by the
    // time this one is called; the other helpers live as long as the test.
    return [&, mode](int64_t id, bool fault) {
      const int64_t deposit = invoiced(id, {{"mode", "deposit"}, {"deposit_pct", 40}});
      const json r1 = agent("rectify_invoice", {{"invoice_id", deposit}});
      EXPECT_EQ(r1["ok"], true) << r1;
      if (fault) invoiced(id, {{"mode", mode}});
      return r1.value("rectificative_id", int64_t{0});
    };
  };
  // Without the raise the deposit stands alone and can be annulled. With it, a later invoice still
  // refers to the deposit.
  const auto raised = [&](const std::string& mark) {
    return [&, mark](int64_t id, bool fault) {
      const int64_t deposit = invoiced(id, {{"mode", "deposit"}, {"deposit_pct", 40}});
      if (fault) difference(deposit, 100.0, mark);
      return deposit;
    };
  };
  struct Case {
    const char* what;
    std::function<int64_t(int64_t budget_id, bool fault)> book;  // the invoice acted on
    const char* tool;
    const char* reason;
    const char* names;  // what the refusal's text holds
  };
  // In the last case the invoice of 1210.00 was lowered by 363.00 to 847.00, so cancelling its
  // full amount would take the chain below zero. An empty text in the last member is found in any
  // answer, so those two cases rest on the reason alone.
  const Case cases[] = {
      {"the deposit's cancellation annulled after the full conversion", cancelled_then("full"),
       "annul_invoice", "over_quote",
       "totals 1210.00 and its invoices already bill 1210.00: this would bill 1694.00"},
      {"the deposit's cancellation annulled after the final", cancelled_then("final"),
       "annul_invoice", "over_quote",
       "totals 1210.00 and its invoices already bill 1210.00: this would bill 1694.00"},
      {"a deposit annulled while its raise stands", raised(""), "annul_invoice",
       "already_rectified", ""},
      {"a deposit annulled while a raise naming it with a zero-width space stands",
       raised("\u200B"), "annul_invoice", "already_rectified", ""},
      {"an invoice cancelled after a negative difference",
       [&](int64_t id, bool fault) {
         const int64_t full = invoiced(id, {{"mode", "full"}});
         if (fault) difference(full, -300.0);
         return full;
       },
       "rectify_invoice", "past_zero", "bills 847.00 with its rectificatives"},
  };
  for (const Case& c : cases) {
    // Each run starts from a budget of its own, so the fault of one cannot carry over to its
    // control.
    for (const bool fault : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (fault ? "" : " (control)"));
      const int64_t id =
          budget({{"customer_nif", "12345678Z"}, {"items", json::array({line("Obra", 1000)})}});
      const int64_t on = c.book(id, fault);
      // Counted after the setup, so it shows whether the refused act itself added an invoice.
      const json count = query("SELECT COUNT(*) AS n FROM invoices");
      const json answer = agent(c.tool, {{"invoice_id", on}});
      if (!fault) {
        EXPECT_EQ(answer["ok"], true) << answer;
        continue;
      }
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["reason"], c.reason) << answer;
      EXPECT_NE(answer.dump().find(c.names), std::string::npos) << answer;
      // Its code, and its words in the user's language (Spanish by default).
      EXPECT_EQ(answer["code"], c.reason) << answer;
      EXPECT_EQ(answer["wait"], false) << answer;
      const std::string text = answer.value("text", "");
      EXPECT_TRUE(text.starts_with("La factura") || text.starts_with("El presupuesto")) << text;
      EXPECT_EQ(query("SELECT COUNT(*) AS n FROM invoices"), count);
    }
  }
}

// An approval card is offered only for an act the billing rule would take as things stand: the
// invoice of a note whose quote is billed in full, and the conversion of a quote whose note is
// invoiced, are refused before any card, by their code and in the user's language. The control:
// the same act on a quote not billed yet is carded.
TEST_F(SalesDocTools, ACardIsOfferedOnlyForAnActTheRulesWouldTake) {
  add_issuer();
  confirm_mode();
  struct Case {
    const char* what;
    const char* earlier;  // the bridge's act that bills the quote first
    const char* tool;
  };
  // The two ways of billing one quote, each tried after the other: by converting it, and by
  // invoicing the note made from it.
  const Case cases[] = {
      {"the note of a quote billed in full", "convert", "invoice_sales_notes"},
      {"the quote whose note is invoiced", "invoice_notes", "convert_budget_to_invoice"},
  };
  for (const Case& c : cases) {
    for (const bool billed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (billed ? "" : " (control)"));
      const int64_t id =
          budget({{"customer_nif", "12345678Z"}, {"items", json::array({line("Obra", 1000)})}});
      // The quote is approved, turned into a note and the note delivered in both runs, so the only
      // difference from the control is whether the quote has been billed.
      ASSERT_EQ(call("mark_budget_approved", {id})["ok"], true);
      const json made = call("create_sales_note_from_budget", {id});
      ASSERT_EQ(made["ok"], true) << made;
      const int64_t note = made.value("id", int64_t{0});
      ASSERT_EQ(call("deliver_sales_note", {note})["ok"], true);
      if (billed) {
        const json first =
            std::string(c.earlier) == "convert"
                ? call("convert_budget_to_invoice", {id, "full", "F1"})
                : call("invoice_sales_notes", {json::array({note}), "F1", 0.0, "01", false, ""});
        ASSERT_EQ(first["ok"], true) << first;
      }
      // The text is compared in English below, so the language is set before the call that words
      // it.
      ASSERT_EQ(call("set_language", {"en"})["ok"], true);
      const json args = std::string(c.tool) == "invoice_sales_notes"
                            ? json{{"note_ids", {note}}}
                            : json{{"budget_id", id}, {"mode", "full"}};
      const json answer = run(c.tool, args);
      if (!billed) {
        EXPECT_EQ(answer["status"], "awaiting_user_confirmation") << answer;
        // Declined so that its card is gone before the next case checks that nothing is pending.
        resolve(answer, false);
        continue;
      }
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["code"], "over_quote") << answer;
      EXPECT_EQ(answer["wait"], false) << answer;
      // The quote is 1210.00 and already billed once; the second way would bill another 1210.00,
      // which makes the 2420.00 named in the refusal.
      EXPECT_NE(answer.value("text", "").find(
                    "totals 1210.00 and its invoices already bill 1210.00: this would bill 2420.00"),
                std::string::npos)
          << answer;
      EXPECT_EQ(pending(), json::array());
    }
  }
}

// Where the deposit and the final cannot add up to the quote to the cent, the agent's final
// bills the cent less, never the cent more; where they can, exactly the quote.
TEST_F(SalesDocTools, TheAgentsFinalNeverBillsTheCentOver) {
  add_issuer();
  auto_mode();
  // With rounded VAT at 21 % no invoice totals 0.60: a base of 0.49 gives 0.59 and one of 0.50
  // gives 0.61. So 1.21 cannot be reached after a deposit of 0.61, and 0.59 is billed for 1.20. A
  // price of 1.01 totals 1.22, which is 0.61 twice.
  for (const auto& [price, billed] : {std::pair{1.00, 1.20}, std::pair{1.01, 1.22}}) {
    SCOPED_TRACE(price);
    const int64_t id =
        budget({{"customer_nif", "12345678Z"}, {"items", json::array({line("Obra", price)})}});
    double total = 0;
    // The deposit has to come first, since the final bills what it left.
    for (const json& args :
         {json{{"mode", "deposit"}, {"deposit_pct", 50}}, json{{"mode", "final"}}}) {
      json with = args;
      with["budget_id"] = id;
      const json answer = run("convert_budget_to_invoice", with);
      ASSERT_EQ(answer["ok"], true) << answer;
      // The total is read from the stored invoice, so what counts is the amount billed and not the
      // one the tool reports.
      total += query("SELECT total_amount FROM invoices WHERE id = " +
                     std::to_string(answer["invoice_id"].get<int64_t>()))[0]["total_amount"]
                   .get<double>();
    }
    // The tolerance only absorbs the error of adding doubles; it is far below a cent, so a cent
    // too many or too few still fails.
    EXPECT_NEAR(total, billed, 1e-9);
  }
}

}  // namespace
}  // namespace qv::mcp::tools::testing
