// Every agent tool that writes, against the issuer it acts for: the census of the writing tools
// from the registry, each scoped one tried on the rows of each kind it writes on (invoices and
// spendings of the acting issuer, of another one and of none), with an issuer and without; and
// the acts approved in the window after their issuer was deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mcp_server/confirmation.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"
#include "mcp_server/tools/finance_tool_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"

namespace qv::mcp::tools::testing {
namespace {

constexpr const char* OWN = "B12345674";
constexpr const char* OTHER = "B87654323";

// The writing tools whose rows belong to no issuer: customers, products, budgets and notes are
// shared by every issuer of the installation.
const std::set<std::string> UNSCOPED = {"save_customer",   "save_product",
                                        "save_budget",     "mark_budget_approved",
                                        "save_sales_note", "send_budget_email"};

class WriterScope : public FinanceToolTest {
 protected:
  void SetUp() override {
    FinanceToolTest::SetUp();
    services::get_issuer_repository().add({{"name", "Segunda S.L."},
                                           {"nif", OTHER},
                                           {"address", "Calle Nueva 2"},
                                           {"postal_code", "28002"},
                                           {"town", "Madrid"},
                                           {"province", "Madrid"}});
    ASSERT_EQ(call("set_active_issuer", json::array({OWN}))["ok"], true);
    tools->settings().update(std::nullopt, std::nullopt, json("confirm"));
    tools->wait_seconds = 0;
  }
  int64_t invoice(const std::string& issuer, const std::string& number) {
    models::Invoice record = services::testing::make_invoice(
        {.series = "S" + issuer, .number = number, .issuer_nif = issuer});
    auto& store = api->storage_service();
    const auto head = store.get_last_invoice_hash(issuer, record.environment);
    return store.save_invoice(record, "F00D" + issuer + number, head.hash_value);
  }
  int64_t budget() {
    const json saved =
        run("save_budget", {{"customer_name", "Talleres Norte"},
                            {"customer_nif", "12345678Z"},
                            {"items", {{{"description", "Revisión"}, {"unit_price", 100}}}}});
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved["budget"].value("id", int64_t{0});
  }
  int64_t delivered_note() {
    const json saved =
        run("save_sales_note",
            {{"customer_name", "Bar Pepe"},
             {"customer_nif", "12345678Z"},
             {"issue_date", "2026-02-15"},
             {"lines", {{{"description", "Caja de fruta"}, {"quantity", 2}, {"unit_price", 10}}}}});
    EXPECT_EQ(saved["ok"], true) << saved;
    const int64_t id = saved.value("id", int64_t{0});
    EXPECT_EQ(call("deliver_sales_note", json::array({id}))["ok"], true);
    return id;
  }
  static json payment(const char* source, int64_t id) {
    return {{"source_type", source}, {"source_id", id}, {"amount", 5}};
  }
  // source_type/source_id of every payment stored, in order.
  std::string payments() {
    return sqlite("SELECT source_type, source_id FROM payments ORDER BY id");
  }
  int64_t invoice_count() {
    return static_cast<int64_t>(api->storage_service().get_all_invoices(100000).size());
  }
};

// What the answer says of a writing call: stored, parked for the user, or refused by reason.
std::string outcome(const json& answer) {
  if (answer.value("status", "") == "awaiting_user_confirmation") return "parked";
  if (answer.value("ok", false) == true) return "stored";
  return answer.value("reason", "?");
}

TEST_F(WriterScope, EveryWritingToolChecksTheRowItWritesAgainstTheActingIssuer) {
  // Repaired before the issuer has records of its own, which the repair would not chain twice.
  auto& store = api->storage_service();
  const int64_t seed = store.import_hash_seed("T", std::string(64, 'A'), "9", "2026-01-05");
  ASSERT_EQ(store.repair_seed_nif(OWN), 1);
  ASSERT_EQ(sqlite("SELECT issuer_nif FROM invoices WHERE id = " + std::to_string(seed)), OWN);
  const int64_t own_invoice = invoice(OWN, "1");
  const int64_t their_invoice = invoice(OTHER, "1");
  const int64_t own_spending = spending({{"invoice_number", "OWN"}, {"issuer_nif", OWN}});
  const int64_t shared_spending = spending({{"invoice_number", "SHARED"}});
  const int64_t their_spending = spending({{"invoice_number", "THEIRS"}, {"issuer_nif", OTHER}});
  // A received e-invoice is booked as a spending too.
  const int64_t their_received =
      spending({{"invoice_number", "XML-1"}, {"issuer_nif", OTHER}, {"source", "xml"}});
  // Invoices whose issuer column and record disagree (another program's SQL): each is the
  // issuer's its record names, as the readers and cards show it. The chain's seed row, given an
  // issuer in its column by the repair, names none in its record: it is no issuer's document.
  // (The seed row is made first, above.)
  const int64_t own_recorded = invoice(OWN, "2");
  const int64_t their_recorded = invoice(OTHER, "2");
  sql("UPDATE invoices SET issuer_nif = ? WHERE id = ?", {OTHER, own_recorded});
  sql("UPDATE invoices SET issuer_nif = ? WHERE id = ?", {OWN, their_recorded});
  const int64_t quote = budget();
  const int64_t note = delivered_note();
  struct Case {
    const char* tool;
    json args;
    const char* acting;  // the outcome while the own issuer is active
  };
  const Case cases[] = {
      {"record_payment", payment("invoice", own_invoice), "stored"},
      {"record_payment", payment("invoice", their_invoice), "issuer_mismatch"},
      {"record_payment", payment("invoice", own_recorded), "stored"},
      {"record_payment", payment("invoice", their_recorded), "issuer_mismatch"},
      {"record_payment", payment("invoice", seed), "issuer_mismatch"},
      {"record_payment", payment("spending", own_spending), "stored"},
      {"record_payment", payment("spending", shared_spending), "stored"},
      {"record_payment", payment("spending", their_spending), "issuer_mismatch"},
      {"record_payment", payment("spending", their_received), "issuer_mismatch"},
      {"issue_invoice",
       {{"customer", {{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}}},
        {"payment_type", "02"},
        {"items", {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 10}}}}},
       "parked"},
      {"rectify_invoice", {{"invoice_id", own_invoice}}, "parked"},
      {"rectify_invoice", {{"invoice_id", their_invoice}}, "issuer_mismatch"},
      {"rectify_invoice", {{"invoice_id", own_recorded}}, "parked"},
      {"rectify_invoice", {{"invoice_id", their_recorded}}, "issuer_mismatch"},
      {"rectify_invoice", {{"invoice_id", seed}}, "issuer_mismatch"},
      {"annul_invoice", {{"invoice_id", own_invoice}}, "parked"},
      {"annul_invoice", {{"invoice_id", their_invoice}}, "issuer_mismatch"},
      {"annul_invoice", {{"invoice_id", their_recorded}}, "issuer_mismatch"},
      {"annul_invoice", {{"invoice_id", seed}}, "issuer_mismatch"},
      {"send_invoice_email",
       {{"invoice_id", own_invoice}, {"to_email", "a@example.com"}},
       "parked"},
      {"send_invoice_email",
       {{"invoice_id", their_invoice}, {"to_email", "a@example.com"}},
       "issuer_mismatch"},
      {"convert_budget_to_invoice", {{"budget_id", quote}}, "parked"},
      {"invoice_sales_notes", {{"note_ids", {note}}}, "parked"},
  };
  // The census: every tool that writes is tried here, or writes rows of no issuer.
  std::set<std::string> writers;
  for (const ToolPtr& tool : tools->registry().all()) {
    if (tool->kind == WRITE || tool->kind == ISSUE) writers.insert(tool->name);
  }
  std::set<std::string> covered = UNSCOPED;
  for (const Case& c : cases) covered.insert(c.tool);
  EXPECT_EQ(covered, writers);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + c.args.dump());
    const json answer = run(c.tool, c.args);
    EXPECT_EQ(outcome(answer), c.acting) << answer;
    if (outcome(answer) == "issuer_mismatch") {
      EXPECT_EQ(answer.value("active_issuer_nif", ""), OWN) << answer;
      // Its words name the document asked for and the issuer the agent acts for.
      const json asked = c.args.contains("invoice_id") ? c.args["invoice_id"] : c.args["source_id"];
      EXPECT_EQ(answer["code"], "issuer_mismatch") << answer;
      EXPECT_EQ(answer["records"], json::array({asked, OWN})) << answer;
      EXPECT_FALSE(answer.value("text", "").empty()) << answer;
    } else {
      EXPECT_FALSE(answer.contains("records")) << answer;
    }
  }
  const std::string paid = "invoice|" + std::to_string(own_invoice) + "\ninvoice|" +
                           std::to_string(own_recorded) + "\nspending|" +
                           std::to_string(own_spending) + "\nspending|" +
                           std::to_string(shared_spending);
  EXPECT_EQ(payments(), paid);

  // Without an issuer to act for, every one of them is refused by name and stores nothing:
  // with another issuer left, and with none left at all.
  const int64_t invoices = invoice_count();
  for (const char* deleted : {OWN, OTHER}) {
    ASSERT_EQ(call("delete_issuer", json::array({deleted}))["ok"], true);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(deleted) + " deleted: " + c.tool + c.args.dump());
      const json answer = run(c.tool, c.args);
      EXPECT_EQ(outcome(answer), "no_active_issuer") << answer;
      EXPECT_EQ(answer.value("cause", ""), "deleted") << answer;
    }
  }
  EXPECT_EQ(payments(), paid);
  EXPECT_EQ(invoice_count(), invoices);
}

// An act approved in the window after its issuer was deleted answers as an act run at once
// would: no_active_issuer with its cause and the way out, and stores nothing. Approved while
// the issuer stays, the same acts run.
TEST_F(WriterScope, AnApprovedActWhoseIssuerIsGoneIsRefusedByName) {
  const int64_t own_invoice = invoice(OWN, "1");
  const int64_t annulled = invoice(OWN, "2");
  const int64_t quote = budget();
  const int64_t note = delivered_note();
  struct Act {
    const char* tool;
    json args;
  };
  const Act acts[] = {
      {"issue_invoice",
       {{"customer", {{"name", "Ayuntamiento de Prueba"}, {"nif", "P2807900B"}}},
        {"payment_type", "02"},
        {"items", {{{"description", "Servicio"}, {"quantity", 1}, {"unit_price", 10}}}}}},
      {"rectify_invoice", {{"invoice_id", own_invoice}}},
      {"annul_invoice", {{"invoice_id", annulled}}},
      {"send_invoice_email", {{"invoice_id", own_invoice}, {"to_email", "a@example.com"}}},
      {"convert_budget_to_invoice", {{"budget_id", quote}}},
      {"invoice_sales_notes", {{"note_ids", {note}}}},
  };
  std::vector<ActionPtr> parked;
  for (const Act& act : acts) {
    const json answer = run(act.tool, act.args);
    ASSERT_EQ(outcome(answer), "parked") << act.tool << answer;
    parked.push_back(tools->broker().get(answer.value("confirmation_id", "")));
    ASSERT_TRUE(parked.back());
  }
  const int64_t invoices = invoice_count();
  ASSERT_EQ(call("delete_issuer", json::array({OWN}))["ok"], true);
  for (const ActionPtr& action : parked) {
    SCOPED_TRACE(action->tool);
    tools->broker().resolve(action->id, true);
    ASSERT_TRUE(ConfirmationBroker::wait(*action, 60));
    const json status = run("get_confirmation_status", {{"confirmation_id", action->id}});
    EXPECT_EQ(status.value("state", ""), FAILED) << status;
    EXPECT_EQ(status.value("reason", ""), "no_active_issuer") << status;
    EXPECT_EQ(status.value("cause", ""), "deleted") << status;
    EXPECT_NE(status.value("hint", "").find("Settings > Issuers"), std::string::npos) << status;
  }
  EXPECT_EQ(invoice_count(), invoices);

  // The control: chosen again, the issuer's approved acts run (a mail fails on its own terms).
  services::get_issuer_repository().add(
      {{"name", "Emisora S.L."}, {"nif", OWN}, {"address", "Calle Mayor 1"}});
  ASSERT_EQ(call("set_active_issuer", json::array({OWN}))["ok"], true);
  for (const Act& act : acts) {
    SCOPED_TRACE(act.tool);
    const json answer = run(act.tool, act.args);
    ASSERT_EQ(outcome(answer), "parked") << answer;
    ActionPtr action = tools->broker().get(answer.value("confirmation_id", ""));
    ASSERT_TRUE(action);
    tools->broker().resolve(action->id, true);
    ASSERT_TRUE(ConfirmationBroker::wait(*action, 60));
    const json result = action->result();
    EXPECT_NE(result.value("reason", ""), "no_active_issuer") << result;
    EXPECT_NE(result.value("reason", ""), "exception") << result;
  }
  EXPECT_GT(invoice_count(), invoices);
}

}  // namespace
}  // namespace qv::mcp::tools::testing
