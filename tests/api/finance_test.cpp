// The finance members of the bridge through its dispatcher: their guards, the store filter, the
// payment ledger and payments, spendings, stock corrections, profit and loss, recurring
// spendings, concurrent calls and the answers when the store fails.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/finance_fixture.h"
#include "services/issuing/issuer_profile_service.h"
#include "services/users/user_service.h"
#include "utils/clock.h"

namespace qv::api {
namespace {

using namespace std::chrono;

// The fixture fixes today's date, on which the default year of a report and the due date of a
// recurring spending depend. The clock is a member, so it is set before SetUp runs and holds until
// the test object is gone.
class Finance : public FinanceBridge {
 protected:
  // Collects the ids of an answer in the order listed, so one comparison checks both the content
  // and the sorting. Rows of the ledger have no "id" of their own and are known by "source_id".
  json ids(const json& answer, const char* key = "rows") {
    json out = json::array();
    for (const json& row : answer[key])
      out.push_back(row.contains("id") ? row["id"] : row["source_id"]);
    return out;
  }

  // 15 June 2026, noon.
  utils::ScopedFakeClock clock{sys_days{2026y / 6 / 15} + 12h};
};

// Calls of every guarded finance member that would write or read if they ran.
struct GuardedCall {
  const char* name;
  // The positional arguments, in the order in which the page would send them.
  json args;
};

TEST_F(Finance, EveryRoleLackingAKeyIsRefusedAndNothingIsWritten) {
  const int64_t invoice_id = save();
  const int64_t spending_id = spending();
  product("P1", 5);
  // A real template is saved first so that the delete call in the table has a row it could remove
  // if the guard let it through.
  const json template_saved =
      call("save_recurring_spending",
           json::array({{{"name", "Alquiler"},
                         {"next_generation_date", "2026-06-01"},
                         {"template_data", {{"supplier_name", "Casero"}, {"base", 500}}}}}));
  ASSERT_EQ(template_saved["ok"], true) << template_saved;
  // No such file is created. The members that take it need only reach their own refusal in the
  // part without users.
  const std::string statement = (root() / "none.n43").string();
  const std::vector<GuardedCall> calls = {
      {"get_spendings", json::array()},
      {"save_spending", json::array({spending_payload({{"invoice_number", "G-9"}})})},
      {"delete_spending", json::array({spending_id})},
      {"import_spending_xml", json::array({statement})},
      {"preview_spending_import", json::array({json::array()})},
      {"confirm_spending_import",
       json::array({json::array(
           {{{"key", "0"}, {"spending", spending_payload({{"invoice_number", "G-8"}})}}})})},
      {"open_spending_original", json::array({spending_id})},
      {"get_recurring_spendings", json::array()},
      {"save_recurring_spending", json::array({{{"name", "Seguro"}}})},
      {"delete_recurring_spending", json::array({template_saved["id"]})},
      {"generate_due_recurring_spendings", json::array()},
      {"get_payment_ledger", json::array()},
      {"record_payment",
       json::array({{{"source_type", "spending"}, {"source_id", spending_id}, {"amount", 5}}})},
      {"preview_norma43", json::array({statement})},
      {"commit_norma43", json::array({statement})},
      {"get_bank_movements", json::array()},
      {"match_bank_movement", json::array({1, invoice_id})},
      {"unmatch_bank_movement", json::array({1})},
      {"ignore_bank_movement", json::array({1})},
      {"get_recurring_forecast", json::array()},
      {"get_profit_and_loss", json::array()},
      {"adjust_stock", json::array({"P1", 1})},
  };
  std::map<std::string, json> users = users_of_every_role();
  // Taken after the preparation and before the first refused call, so any row added or removed by
  // a refused call shows up as a difference.
  const std::string before = written();
  int refused = 0;
  for (auto role_view : services::ROLES) {
    const std::string role(role_view);
    open(users[role]);
    const auto held = services::permissions_for(role);
    for (const GuardedCall& guarded : calls) {
      // The permission key is read from the registry instead of being repeated in the table above,
      // so the test follows a changed key. A member without a key stops the test, since it would
      // be open to every role.
      const auto index = api->registry().index_of(guarded.name);
      ASSERT_TRUE(index) << guarded.name;
      const std::string key(api->registry().methods()[*index].guard.key());
      ASSERT_FALSE(key.empty()) << guarded.name;
      // A role that holds the key is skipped: the call would run, write rows and spoil the
      // comparison with "before".
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      EXPECT_EQ(call(guarded.name, guarded.args),
                json({{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}}))
          << guarded.name << " " << role;
      ++refused;
    }
  }
  // Guards against a test that passes without checking anything, as it would if each role held
  // each key and the loop skipped every call.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(written(), before);

  // Without users every member runs its body.
  open(nullptr);
  for (const GuardedCall& guarded : calls) {
    const json answer = call(guarded.name, guarded.args);
    EXPECT_NE(answer.value("reason", ""), "forbidden") << guarded.name;
    EXPECT_NE(answer.value("reason", ""), "service_unavailable") << guarded.name;
  }
  // These members are not in the guarded table, so here they are only checked for having their
  // service.
  for (const char* name :
       {"pick_xml_file", "pick_import_files", "pick_import_folder", "pick_norma43_file",
        "discard_spending_import", "save_spending_import_template"}) {
    EXPECT_NE(call(name).value("reason", ""), "service_unavailable") << name;
  }
  EXPECT_EQ(call("get_stock_movements", json::array({"P1"}))["ok"], true);
}

TEST_F(Finance, TheStoreFilterOfSpendingsAndTheLedger) {
  const int64_t plain = spending();
  const int64_t ab = spending({{"invoice_number", "G-2"}});
  const int64_t seven = spending({{"invoice_number", "G-3"}});
  // The store is written directly into the rows, so the test depends only on how the filter reads
  // it and not on how saving fills it.
  sql("UPDATE spendings SET store_id = 'AB-1' WHERE id = ?", {ab});
  sql("UPDATE spendings SET store_id = '7' WHERE id = ?", {seven});
  // The filter trims and ignores case, so " ab-1 " finds AB-1, and the number 7 finds the text
  // '7'. A null store, an empty object, null or a text in place of the filters means no filter,
  // which lists all three, newest first.
  const struct {
    json filters;
    json expected;
  } cases[] = {
      {{{"store_id", " ab-1 "}}, {ab}},
      {{{"store_id", 7}}, {seven}},
      {{{"store_id", nullptr}}, {seven, ab, plain}},
      {json::object(), {seven, ab, plain}},
      {nullptr, {seven, ab, plain}},
      {"a text", {seven, ab, plain}},
      {{{"limit", 2}}, {seven, ab}},
  };
  for (const auto& c : cases) {
    const json spendings = call("get_spendings", json::array({c.filters}));
    EXPECT_EQ(spendings["ok"], true) << c.filters;
    EXPECT_EQ(ids(spendings), c.expected) << c.filters;
    // The ledger needs an object to hold "direction", so null and text filters become an empty
    // one. Direction "out" keeps the ledger to spendings, whose ids can then be compared with the
    // same expected list.
    json ledger_filters = c.filters.is_object() ? c.filters : json::object();
    ledger_filters.erase("limit");
    ledger_filters["direction"] = "out";
    // The limit is tested on the spendings only. contains() is false for null and for a text, so
    // those cases go on to the ledger.
    if (c.filters.contains("limit")) continue;
    EXPECT_EQ(ids(call("get_payment_ledger", json::array({ledger_filters}))), c.expected)
        << c.filters;
  }
  // The caller's object is not changed, and a text filters nothing on the ledger either.
  EXPECT_EQ(call("get_payment_ledger", json::array({"a text"}))["rows"].size(), 3u);
}

TEST_F(Finance, LedgerFiltersAreTheServicesWordsExactly) {
  const int64_t invoice_id = save();
  const int64_t spending_id = spending();
  // Unlike the store filter, these words are matched as written: "ALL" and "b8765" find nothing,
  // while "all" and "B8765" do. An unknown direction such as "both" gives an empty list and no
  // error.
  const struct {
    json filters;
    json expected;  // source ids, newest first
  } cases[] = {
      {json::object(), {invoice_id, spending_id}}, {{{"direction", "both"}}, json::array()},
      {{{"direction", "in"}}, {invoice_id}},       {{{"status", "all"}}, {invoice_id, spending_id}},
      {{{"status", "ALL"}}, json::array()},        {{{"nif", "b8765"}}, json::array()},
      {{{"nif", "B8765"}}, {spending_id}},
  };
  for (const auto& c : cases) {
    const json ledger = call("get_payment_ledger", json::array({c.filters}));
    EXPECT_EQ(ledger["ok"], true);
    EXPECT_EQ(ids(ledger), c.expected) << c.filters;
  }
}

TEST_F(Finance, RecordPaymentRefusesWhatItCannotBookAndSettlesInTheLedger) {
  const int64_t invoice_id = save();
  const int64_t mirrored_invoice = save("000002");
  // One mirrored row of each kind is prepared, because invoices and spendings are refused
  // separately below.
  mirror(mirrored_invoice, "B-2");
  const int64_t spending_id = spending();
  const int64_t mirrored_spending = spending({{"invoice_number", "G-2"}});
  mirror_row("spendings", mirrored_spending);
  const auto pay = [](const json& type, const json& id, const json& amount) {
    return json{{"source_type", type}, {"source_id", id}, {"amount", amount}};
  };
  // The same payload with an explicit direction, which must agree with the source: "in" for an
  // invoice and "out" for a spending.
  const auto asked = [&](const json& type, const json& id, const json& amount,
                         const char* direction) {
    json payload = pay(type, id, amount);
    payload["direction"] = direction;
    return payload;
  };
  // The refusal of money going the other way carries this ready row: the amount is negative
  // whether the caller sent -5 or sent 5 with the wrong direction.
  const json refund = {{"amount", -5.0}, {"method", "reversal"}};
  // Each case fails on one point only. The text "1e309" lies beyond the largest double, about
  // 1.8e308, so it is no finite amount. An amount of 0 is invalid too but names no refund, since
  // no money goes back.
  const struct {
    json payload;
    const char* reason;
    json refund = nullptr;  // the row that records money going back, named by the refusal
  } refusals[] = {
      {nullptr, "invalid_source"},
      {json::object(), "invalid_source"},
      {pay("Invoice", invoice_id, 10), "invalid_source"},
      {pay("refund", invoice_id, 10), "invalid_source"},
      {pay("spending", 99999, 10), "not_found"},
      {pay("invoice", 99999, 10), "not_found"},
      {pay("invoice", mirrored_invoice, 10), "mirrored"},
      {pay("spending", mirrored_spending, 10), "mirrored"},
      {pay("spending", spending_id, 0), "invalid_amount"},
      {pay("spending", spending_id, -5), "invalid_amount", refund},
      {pay("spending", spending_id, "1e309"), "invalid_amount"},  // once thrown at
      {asked("invoice", invoice_id, 5, "out"), "invalid_direction", refund},
      {asked("spending", spending_id, 5, "in"), "invalid_direction", refund},
      {asked("invoice", invoice_id, 5, "sideways"), "invalid_direction", refund},
  };
  for (const auto& c : refusals) {
    json expected = {{"ok", false}, {"reason", c.reason}};
    // "refund" is expected only where the case gives one, so a refusal that offers it without need
    // fails the comparison.
    if (!c.refund.is_null()) expected["refund"] = c.refund;
    EXPECT_EQ(unworded(call("record_payment", json::array({c.payload}))), expected) << c.payload;
  }
  // None of the refusals may have booked anything; the amounts checked further down also rely on
  // starting from nothing paid.
  EXPECT_EQ(rows_in("payments"), 0);

  // Reads the ledger again and finds the row by its source id, or gives null. The direction is
  // needed because invoices and spendings are numbered separately and may share an id.
  const auto ledger_row = [&](const char* direction, int64_t id) {
    const json ledger = call("get_payment_ledger", json::array({{{"direction", direction}}}));
    for (const json& row : ledger["rows"]) {
      if (row["source_id"] == id) return row;
    }
    return json();
  };
  const auto status = [&]() { return ledger_row("out", spending_id); };
  // The spending totals 100: after 40 it is partial with 60 outstanding, and the second payment,
  // written as "60,00" with a decimal comma, settles it exactly.
  const json first = call("record_payment", json::array({pay("spending", spending_id, 40)}));
  EXPECT_EQ(first["ok"], true);
  EXPECT_TRUE(first["id"].is_number_integer());
  EXPECT_EQ(status()["status"], "partial");
  EXPECT_EQ(status()["outstanding"], 60.0);
  EXPECT_EQ(call("record_payment", json::array({pay("spending", spending_id, "60,00")}))["ok"],
            true);
  EXPECT_EQ(status()["status"], "paid");
  // The spending's own row has to follow the payments as well, not just the status worked out in
  // the ledger.
  EXPECT_EQ(sqlite("SELECT status FROM spendings WHERE id = " + std::to_string(spending_id)),
            "paid");
  // 21.12 of the invoice's 121.12 leaves it partial. The direction "in" is the right one for an
  // invoice, so naming it changes nothing.
  EXPECT_EQ(call("record_payment", json::array({asked("invoice", invoice_id, 21.12, "in")}))["ok"],
            true);
  EXPECT_EQ(ledger_row("in", invoice_id)["paid"], 21.12);
  EXPECT_EQ(ledger_row("in", invoice_id)["status"], "partial");
}

TEST_F(Finance, SpendingsAreSavedOnceAndDeletedWithTheirPayments) {
  EXPECT_EQ(call("save_spending", json::array({nullptr})),
            json({{"ok", false}, {"reason", "supplier_required"}}));
  const int64_t first = spending();
  // An id of 0 means a new spending, not an update of row 0: the answer has an id of its own.
  const json zero = call("save_spending",
                         json::array({spending_payload({{"id", 0}, {"invoice_number", "G-2"}})}));
  EXPECT_EQ(zero["ok"], true);
  EXPECT_NE(zero["id"], first);

  // The same payload as the first spending is refused and the answer names the stored one, so the
  // page can show it. allow_duplicate stores it all the same.
  const json duplicate = call("save_spending", json::array({spending_payload()}));
  EXPECT_EQ(duplicate["reason"], "duplicate");
  EXPECT_EQ(duplicate["duplicate_id"], first);
  EXPECT_EQ(
      call("save_spending", json::array({spending_payload({{"allow_duplicate", true}})}))["ok"],
      true);
  // The first spending, the one sent with id 0 and the allowed duplicate make three; the refused
  // duplicate added none.
  EXPECT_EQ(rows_in("spendings"), 3);

  EXPECT_EQ(call("save_spending", json::array({spending_payload({{"id", 99999}})})),
            json({{"ok", false}, {"reason", "not_found"}}));
  // An update changes what it names: this payload has no supplier and is still accepted, while a
  // new spending without one is refused above.
  const json updated =
      call("save_spending", json::array({{{"id", first}, {"concept", "Material"}}}));
  EXPECT_EQ(updated["ok"], true);
  EXPECT_EQ(updated["spending"]["concept"], "Material");
  // Once the row is mirrored, both the update and the deletion are refused, and the stored concept
  // stays at "Material".
  mirror_row("spendings", first);
  EXPECT_EQ(unworded(call("save_spending", json::array({{{"id", first}, {"concept", "Otro"}}}))),
            json({{"ok", false}, {"reason", "mirrored"}}));
  EXPECT_EQ(unworded(call("delete_spending", json::array({first}))),
            json({{"ok", false}, {"reason", "mirrored"}}));
  EXPECT_EQ(sqlite("SELECT concept FROM spendings WHERE id = " + std::to_string(first)),
            "Material");

  const int64_t paid = zero["id"];
  ASSERT_EQ(
      call("record_payment",
           json::array({{{"source_type", "spending"}, {"source_id", paid}, {"amount", 30}}}))["ok"],
      true);
  // A text that is no number is a failure with an error and a log line, while a number without a
  // row is an ordinary not_found. Callers can tell the two apart by "reason".
  const json abc = call("delete_spending", json::array({"abc"}));
  EXPECT_EQ(abc["ok"], false);
  EXPECT_TRUE(abc.contains("error"));
  EXPECT_FALSE(abc.contains("reason"));
  EXPECT_TRUE(logged("error - delete_spending failed"));
  EXPECT_EQ(call("delete_spending", json::array({99999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  // An id sent as a text of digits is accepted. The payment of 30 booked above goes with its
  // spending, which leaves the table empty.
  EXPECT_EQ(call("delete_spending", json::array({std::to_string(paid)})),
            json({{"ok", true}, {"reason", ""}}));
  EXPECT_EQ(rows_in("payments"), 0);
  const json ledger = call("get_payment_ledger");
  for (const json& row : ledger["rows"]) EXPECT_NE(row["source_id"], paid);
}

TEST_F(Finance, StockCorrectionsReadTheQuantityOnce) {
  product("P1", 1);
  // Counted after the product is made, so that any movement its creation stores is left out of the
  // sum below.
  const int64_t start = rows_in("stock_movements");
  // The cases build on each other, from a stock of 1: 0.5 gives 1.5, -2 gives -0.5, 2.0004 counts
  // as 2 and gives 1.5, 0 leaves 1.5 and -3.5 gives -2. The refused ones between them must not
  // change the balance, so the order matters.
  const struct {
    json delta;
    json expected;  // balance_after, or the refusal's reason
  } cases[] = {
      {"0,5", 1.5},           {"-2", -0.5},
      {2.0004, 1.5},          {true, "invalid_delta"},
      {"", "invalid_delta"},  {"nan", "invalid_delta"},
      {"x", "invalid_delta"}, {0, 1.5},
      {"-3,5", -2},
  };
  int64_t written_rows = 0;
  for (const auto& c : cases) {
    const json answer = call("adjust_stock", json::array({"P1", c.delta}));
    if (c.expected.is_string()) {
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", c.expected}})) << c.delta;
      // A refused correction stores no movement, so it is not counted in written_rows.
      continue;
    }
    ++written_rows;
    EXPECT_EQ(answer, json({{"ok", true}, {"balance_after", c.expected}})) << c.delta;
    // JSON comparison treats -2 and -2.0 as equal, so the kind of number is checked apart: a whole
    // balance is answered as an integer and 1.5 as a fraction.
    EXPECT_EQ(answer["balance_after"].is_number_integer(), c.expected.is_number_integer());
  }
  EXPECT_EQ(rows_in("stock_movements"), start + written_rows);
  // Movements come newest first: row 0 is the "-3,5", row 1 the correction by 0, which is stored
  // although it changes nothing, and row 2 the 2.0004 stored as 2.
  const json rows = call("get_stock_movements", json::array({"P1"}))["rows"];
  EXPECT_EQ(rows[0]["balance_after"], -2);
  EXPECT_EQ(rows[0]["reason"], "manual");
  EXPECT_EQ(rows[0]["source_type"], "manual");
  EXPECT_EQ(rows[0]["source_id"], "");
  EXPECT_EQ(rows[1]["quantity_change"], 0);
  EXPECT_EQ(rows[2]["quantity_change"], 2);

  // A given reason is stored behind the "manual:" prefix, so a correction by hand stays
  // recognisable. The balance goes from -2 to -1.
  EXPECT_EQ(call("adjust_stock", json::array({"P1", 1, "recount"}))["balance_after"], -1);
  EXPECT_EQ(call("get_stock_movements", json::array({"P1"}))["rows"][0]["reason"],
            "manual:recount");
  // Correcting an unknown product is refused, while listing its movements is an ordinary empty
  // answer.
  EXPECT_EQ(call("adjust_stock", json::array({"NOPE", 1})),
            json({{"ok", false}, {"reason", "product_not_found"}}));
  EXPECT_EQ(call("get_stock_movements", json::array({"NOPE"})),
            json({{"ok", true}, {"rows", json::array()}}));
}

TEST_F(Finance, TwoThreadsCorrectingOneProductLoseNoChange) {
  product("P1", 0);
  const int64_t start = rows_in("stock_movements");
  std::vector<std::thread> threads;
  // Counted atomically and checked after the join, so the threads share no other state of the
  // test.
  std::atomic<int> failed = 0;
  for (const char* delta : {"1", "0,5"}) {
    // The text is captured by value, because the loop moves on to the next one while the thread is
    // still running.
    threads.emplace_back([&, delta] {
      for (int i = 0; i < 200; ++i) {
        if (api->call("adjust_stock", json::array({"P1", delta}))["ok"] != true) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  // 200 times 1 and 200 times 0.5 make 300. Both steps are exact in binary, so the sum can be
  // compared without a tolerance; a lost update would leave it lower.
  EXPECT_EQ(std::stod(sqlite("SELECT stock_quantity FROM products WHERE code = 'P1'")), 300.0);
  EXPECT_EQ(rows_in("stock_movements"), start + 400);
}

TEST_F(Finance, ProfitAndLossAgainstFiguresWorkedOutByHand) {
  save();  // 5 March 2026: base 100.10, VAT 21.02
  // March has 100.10 of income and 20.10 of spending, April only 200 of spending. That gives 80
  // for March, -200 for April and -120 for the year.
  spending({{"base", 20.10}});
  spending({{"invoice_number", "G-2"}, {"issue_date", "2026-04-02"}, {"base", 200}});
  const json no_projection = nullptr;
  // Without arguments the year comes from the fixed clock, and month 0 means the whole year and is
  // answered as null. The tax is 20 % of a profit, 16 of March's 80, and 0 on a loss, never a
  // negative amount.
  const struct {
    json args;
    json year;
    json month;
    double income_base;
    double spending_base;
    double benefit;
    double estimate;
  } cases[] = {
      {json::array(), 2026, nullptr, 100.1, 220.1, -120.0, 0.0},
      {json::array({"2025"}), 2025, nullptr, 0.0, 0.0, 0.0, 0.0},
      {json::array({2026, 0}), 2026, nullptr, 100.1, 220.1, -120.0, 0.0},
      {json::array({2026, 3}), 2026, 3, 100.1, 20.1, 80.0, 16.0},
      {json::array({"2026", "4"}), 2026, 4, 0.0, 200.0, -200.0, 0.0},
  };
  for (const auto& c : cases) {
    const json report = call("get_profit_and_loss", c.args);
    ASSERT_EQ(report["ok"], true) << c.args << report;
    EXPECT_EQ(report["year"], c.year) << c.args;
    EXPECT_EQ(report["month"], c.month) << c.args;
    EXPECT_EQ(report["income"]["base"], c.income_base) << c.args;
    EXPECT_EQ(report["spending"]["base"], c.spending_base) << c.args;
    EXPECT_EQ(report["benefit_before_tax"], c.benefit) << c.args;
    EXPECT_EQ(report["income_tax_rate"], 20.0);
    EXPECT_EQ(report["income_tax_estimate"], c.estimate) << c.args;
    EXPECT_EQ(report["benefit_after_tax"], c.benefit - c.estimate) << c.args;
    // The projection is left out unless the third argument asks for it.
    EXPECT_FALSE(report.contains("projection"));
  }
  EXPECT_EQ(call("get_profit_and_loss", json::array({2026, 3}))["income"]["output_vat"], 21.02);
  // A month outside 0 to 12 or a year that is no number is refused with an error, not read as the
  // current period.
  for (const json& bad : {json::array({2026, 13}), json::array({"abc"}), json::array({2026, -1})}) {
    const json refused = call("get_profit_and_loss", bad);
    EXPECT_EQ(refused["ok"], false) << bad;
    EXPECT_TRUE(refused.contains("error")) << bad;
  }
  EXPECT_TRUE(logged("error - get_profit_and_loss failed"));

  const json projected = call("get_profit_and_loss", json::array({2026, 3, true}));
  // There are no recurring spendings here, so the projected part is all zeros and the benefits
  // repeat the plain figures of March: 80 before tax and 64 after.
  EXPECT_EQ(projected["projection"], json({{"income_base", 0.0},
                                           {"spending_base", 0.0},
                                           {"income_count", 0},
                                           {"spending_count", 0},
                                           {"benefit_before_tax", 80.0},
                                           {"benefit_after_tax", 64.0}}));

  // The new rate applies to the next report without a restart: 25 % of 80 is 20, which leaves 60.
  ASSERT_TRUE(
      services::get_issuer_profile_service().save_fiscal_settings({{"income_tax_rate", 25}}));
  const json taxed = call("get_profit_and_loss", json::array({2026, 3}));
  EXPECT_EQ(taxed["income_tax_rate"], 25.0);
  EXPECT_EQ(taxed["income_tax_estimate"], 20.0);
  EXPECT_EQ(taxed["benefit_after_tax"], 60.0);
  (void)no_projection;
}

TEST_F(Finance, RecurringSpendingTemplatesAndTheirGeneration) {
  EXPECT_EQ(call("get_recurring_spendings"), json({{"ok", true}, {"rows", json::array()}}));
  EXPECT_EQ(call("generate_due_recurring_spendings"),
            json({{"ok", true}, {"generated", 0}, {"errors", 0}, {"failures", json::array()}}));
  const auto save_template = [&](const json& payload) {
    return call("save_recurring_spending", json::array({payload}));
  };
  // The date is the fixed today, so this template shows that a spending is due on the day itself
  // and not only after it.
  const json made =
      save_template({{"name", "Alquiler"},
                     {"next_generation_date", "2026-06-15"},
                     {"template_data", {{"supplier_name", "Casero"}, {"base", 500}}}});
  ASSERT_EQ(made["ok"], true);
  // A template without template_data can be saved. Its date lies in July, so the generation below
  // does not reach it.
  const json bare = save_template({{"name", "Seguro"}, {"next_generation_date", "2026-07-01"}});
  EXPECT_EQ(bare["ok"], true) << bare;
  const json row = call("get_recurring_spendings")["rows"][0];
  // The payload gave none of these three: an omitted schedule is monthly on day 1 and active.
  EXPECT_EQ(row["schedule_type"], "monthly");
  EXPECT_EQ(row["day_of_month"], 1);
  EXPECT_EQ(row["is_active"], true);
  EXPECT_EQ(row["id"], made["id"]);

  // An unknown id is refused and not saved as a new template; the answer repeats the id that was
  // asked for.
  EXPECT_EQ(save_template({{"id", 99999}, {"name", "X"}}), json({{"ok", false}, {"id", 99999}}));
  const json bad_date = save_template({{"name", "X"}, {"next_generation_date", "2024-13-01"}});
  EXPECT_EQ(bad_date["ok"], false);
  EXPECT_TRUE(bad_date.contains("error"));
  EXPECT_EQ(call("delete_recurring_spending", json::array({"abc"}))["ok"], false);
  EXPECT_TRUE(call("delete_recurring_spending", json::array({"abc"})).contains("error"));
  EXPECT_EQ(call("delete_recurring_spending", json::array({99999})), json({{"ok", false}}));

  // The missing supplier is accepted on saving and only shows up when the spending is generated.
  // The two templates after it must stay silent: one is due tomorrow, the other is overdue but
  // inactive.
  save_template({{"name", "Sin proveedor"}, {"next_generation_date", "2026-06-01"}});
  save_template({{"name", "Mañana"},
                 {"next_generation_date", "2026-06-16"},
                 {"template_data", {{"supplier_name", "Casero"}, {"base", 10}}}});
  save_template({{"name", "Parado"},
                 {"is_active", false},
                 {"next_generation_date", "2026-06-01"},
                 {"template_data", {{"supplier_name", "Casero"}, {"base", 10}}}});
  // One template fails without stopping the others, and the failure names the template and the
  // reason the spending was refused.
  EXPECT_EQ(call("generate_due_recurring_spendings"),
            json({{"ok", true},
                  {"generated", 1},
                  {"errors", 1},
                  {"failures", {"Sin proveedor: supplier_required"}}}));
  const json stored = call("get_spendings")["rows"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["issue_date"], "2026-06-15");
  EXPECT_EQ(stored[0]["notes"], "Generated from: Alquiler");
  // After the spending of 15 June the next date is the coming day 1, in July, because the
  // schedule's day is 1.
  EXPECT_EQ(sqlite("SELECT next_generation_date FROM recurring_spendings WHERE name = 'Alquiler'"),
            "2026-07-01");
  // A template that failed keeps its date, so it is still due and is tried again by the next
  // generation.
  EXPECT_EQ(
      sqlite("SELECT next_generation_date FROM recurring_spendings WHERE name = 'Sin proveedor'"),
      "2026-06-01");

  mirror_row("recurring_spendings", made["id"]);
  EXPECT_EQ(unworded(save_template({{"id", made["id"]}, {"name", "Otro"}})),
            json({{"ok", false}, {"reason", "mirrored"}}));
  EXPECT_EQ(unworded(call("delete_recurring_spending", json::array({made["id"]}))),
            json({{"ok", false}, {"reason", "mirrored"}}));
}

TEST_F(Finance, TwoGenerationCallsAtOnceMakeOneSpendingPerDueTemplate) {
  // All three are due on 10 June, and generating once moves their date to 1 July, after the fixed
  // today. A second spending from the same template could therefore only come from the two calls
  // overlapping.
  for (const char* name : {"A", "B", "C"}) {
    call("save_recurring_spending",
         json::array({{{"name", name},
                       {"next_generation_date", "2026-06-10"},
                       {"template_data", {{"supplier_name", "Casero"}, {"base", 10}}}}}));
  }
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<json> answers(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back(
        [&, t] { answers[t] = api->call("generate_due_recurring_spendings", json::array()); });
  }
  for (auto& thread : threads) thread.join();
  // How the three are shared between the two calls is left to chance; only the sum is fixed.
  EXPECT_EQ(answers[0]["generated"].get<int>() + answers[1]["generated"].get<int>(), 3);
  EXPECT_EQ(rows_in("spendings"), 3);
}

TEST_F(Finance, ListingsKeepTheirShapeWhenTheStoreFails) {
  // A stored spending makes sure the empty lists below come from the failure and not from an empty
  // store.
  spending();
  for (const char* table :
       {"spendings", "recurring_spendings", "stock_movements", "bank_movements"}) {
    sqlite(std::string("DROP TABLE ") + table);
  }
  // "kept" holds the lists a caller expects even in a failed answer, so a page that walks through
  // "rows" or "invoices" finds an empty list and not a missing key.
  const struct {
    const char* name;
    json args;
    json kept;
  } cases[] = {
      {"get_spendings", json::array(), {{"rows", json::array()}}},
      {"get_payment_ledger", json::array(), {{"rows", json::array()}}},
      {"get_recurring_spendings", json::array(), {{"rows", json::array()}}},
      {"get_recurring_forecast", json::array(), {{"rows", json::array()}}},
      {"get_stock_movements", json::array({"P1"}), {{"rows", json::array()}}},
      {"get_bank_movements", json::array(), {{"rows", json::array()}, {"invoices", json::array()}}},
  };
  for (const auto& c : cases) {
    const json answer = call(c.name, c.args);
    EXPECT_EQ(answer["ok"], false) << c.name;
    for (const auto& [key, value] : c.kept.items()) EXPECT_EQ(answer[key], value) << c.name;
    EXPECT_TRUE(answer["error"].is_string()) << c.name << answer;
    // For get_bank_movements only the answer is checked and not the log line.
    if (std::string(c.name) != "get_bank_movements") {
      EXPECT_TRUE(logged("error - " + std::string(c.name) + " failed")) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::api
