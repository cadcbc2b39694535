/*
 * Exercises recurring invoice templates through the bridge: saving, grouping by customer,
 * previewing, deactivating, deleting and generating the invoices that are due. The clock is held
 * at 10 March 2025, so due dates and the F1-2025 series come out the same on every run. A
 * template's next_generation_date steers generation: a run takes the templates whose date has
 * come, issues one invoice for each that succeeds and moves its date on, while a failed one keeps
 * its date and stays due. Results are read back through the bridge, through the storage service,
 * or by a separate sqlite3 process. The Generation fixture builds on Recurring, which supplies the
 * issuer and three customers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/clock.h"

namespace qv::api {
namespace {

using namespace std::chrono;

// Nested objects are merged, so a patch of {"template_data": {"amount": 0}} changes the amount and
// keeps the other template fields. Arrays and plain values are replaced whole, and a null is
// stored as null instead of removing the key, which lets cases send nulls. The base is taken by
// value, so the caller's object stays as it was.
json with(json base, const json& patch) {
  base.update(patch, /*merge_objects=*/true);
  return base;
}

// A template for the first customer, due on the 10th of each month.
json form() {
  // operation_type, next_generation_date and is_active are left out, so a plain save shows their
  // defaults: S1, a date worked out from the day of the month, and active. On the fixed clock that
  // date is 2025-03-10, which makes the template due at once.
  return {{"name", "Mantenimiento"},
          {"customer_nif", "A58818501"},
          {"schedule_type", "monthly"},
          {"day_of_month", 10},
          {"template_data",
           {{"description", "Cuota mensual"},
            {"amount", 100},
            {"vat_rate", 21},
            {"irpf_rate", 15},
            {"payment_type", "01"}}}};
}

class Recurring : public Bridge {
 protected:
  // The clock is a member, so it already stands at its fixed time when this runs. The base set-up
  // has to come first because the customers are saved through api.
  void SetUp() override {
    Bridge::SetUp();
    services::get_issuer_repository().add({{"name", "Emisora S.L."},
                                           {"nif", "B12345674"},
                                           {"address", "Calle Mayor 1"},
                                           {"postal_code", "28001"},
                                           {"town", "Madrid"},
                                           {"province", "Madrid"}});
    customer("A58818501", "Cliente Uno");
    customer("A28017895", "Cliente Dos");
    customer("Q2826000H", "Cliente Tres");
  }
  void customer(const std::string& nif, const std::string& name) {
    api->storage_service().save_customer(
        {.nif = nif, .name = name, .address = "Calle " + name, .email = "c@example.com"});
  }
  json save(const json& data) { return call("save_recurring", {data}); }
  // For an id that is not there the answer holds a reason of not_found instead of the template's
  // fields, and some tests read just that.
  json stored(const json& id) { return call("get_recurring", {id}); }
  json list() { return call("get_all_recurring")["items"]; }
  // Counts from a separate sqlite3 process, so it sees what was committed to the file and not what
  // the application holds in memory. The table name goes into the shell command as it is and must
  // be a plain constant. stoll ignores the newline after the number but throws if nothing was
  // printed.
  int64_t rows_in(const char* table) {
    const auto result = qv::testing::run_command("sqlite3 '" + api->storage_service().db_path() +
                                                 "' 'SELECT COUNT(*) FROM " + table + "'");
    EXPECT_EQ(result.status, 0);
    return std::stoll(result.output);
  }

  // 10 March 2025, noon: late enough in the day for every time zone of Europe.
  utils::ScopedFakeClock clock{sys_days{2025y / 3 / 10} + 12h};
};

TEST_F(Recurring, ABadFormIsRefusedInTheOrderOfItsChecksAndNothingIsStored) {
  struct Case {
    json patch;
    const char* reason;
  };
  // The order of checks is name, customer, schedule, day, amount, withholding, payment type, date.
  // Cases with two faults pin it: day 0 together with amount 0 must report day_invalid. Some
  // neighbours of these values are accepted by the next test: a withholding of 47 passes and 47.5
  // does not; the number 15.9 is a day but the text 15.5 is not; an amount may be written 12,50
  // but a withholding may not be written 15,5.
  const Case cases[] = {
      // each fault hides the ones checked after it
      {{{"name", "  "}, {"schedule_type", "weekly"}}, "name_required"},
      {{{"customer_nifs", json::array()}, {"day_of_month", 40}}, "customer_required"},
      {{{"customer_nifs", {" ", nullptr}}}, "customer_required"},
      {{{"schedule_type", "weekly"}, {"day_of_month", 0}}, "schedule_invalid"},
      {{{"schedule_type", " "}}, "schedule_invalid"},
      {{{"day_of_month", "0"}, {"template_data", {{"amount", 0}}}}, "day_invalid"},
      {{{"day_of_month", "32"}}, "day_invalid"},
      {{{"day_of_month", "15.5"}}, "day_invalid"},
      {{{"day_of_month", json::array({3})}}, "day_invalid"},
      {{{"template_data", {{"amount", nullptr}, {"irpf_rate", 60}}}}, "amount_invalid"},
      {{{"template_data", {{"amount", -5}}}}, "amount_invalid"},
      {{{"template_data", {{"amount", "doce"}}}}, "amount_invalid"},
      {{{"template_data", {{"amount", "nan"}}}}, "amount_invalid"},
      {{{"template_data", {{"amount", "-inf"}}}}, "amount_invalid"},
      {{{"template_data", {{"irpf_rate", 47.5}, {"payment_type", "06"}}}}, "irpf_invalid"},
      {{{"template_data", {{"irpf_rate", "15,5"}}}}, "irpf_invalid"},
      {{{"template_data", {{"irpf_rate", "NaN"}}}}, "irpf_invalid"},
      {{{"template_data", {{"irpf_rate", -1}}}}, "irpf_invalid"},
      {{{"template_data", {{"payment_type", "06"}}}, {"next_generation_date", "2025-3-1"}},
       "payment_type_invalid"},
      {{{"template_data", {{"payment_type", "1"}}}}, "payment_type_invalid"},
      // compared as text, 2025-3-1 would fall due a year late
      {{{"next_generation_date", "2025-3-1"}}, "date_invalid"},
      {{{"next_generation_date", "2025-02-30"}}, "date_invalid"},
      {{{"next_generation_date", "mañana"}}, "date_invalid"},
  };
  for (const Case& c : cases) {
    // The whole answer is compared, so a refusal carries nothing but its reason. The extra
    // parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(save(with(form(), c.patch)), (json{{"ok", false}, {"reason", c.reason}}))
        << c.patch.dump();
  }
  // One count after the loop covers all the cases, since the table was empty at the start.
  EXPECT_EQ(rows_in("recurring_invoices"), 0);
}

TEST_F(Recurring, ASavedTemplateKeepsItsValuesNormalisedInTheSixKeyForm) {
  struct Case {
    json patch;
    json expected;  // fields of the stored detail
  };
  // What the cases fix: a fractional day is cut, 15.9 to 15; an empty day becomes 1; a null
  // schedule becomes monthly; a VAT rate that cannot be read becomes 21; an empty withholding
  // becomes 0. For operation type E1 the rate is stored as 0 although 10,5 was sent. A payment
  // type is cut to its code, so "04 Domiciliado" gives 04. Day 15 is still ahead on 10 March and
  // stays in this month.
  const Case cases[] = {
      {json::object(),
       {{"schedule_type", "monthly"},
        {"day_of_month", 10},
        {"next_generation_date", "2025-03-10"},  // today is the 10th: due at once
        {"template_data",
         {{"description", "Cuota mensual"},
          {"amount", 100.0},
          {"vat_rate", 21.0},
          {"operation_type", "S1"},
          {"irpf_rate", 15.0},
          {"payment_type", "01"}}}}},
      {{{"schedule_type", " Quarterly "},
        {"day_of_month", 15.9},
        {"template_data",
         {{"description", "  Revisión "},
          {"amount", "12,50"},
          {"vat_rate", "nan"},
          {"irpf_rate", ""},
          {"payment_type", "04 Domiciliado"}}}},
       {{"schedule_type", "quarterly"},
        {"day_of_month", 15},
        {"next_generation_date", "2025-03-15"},
        {"template_data",
         {{"description", "Revisión"},
          {"amount", 12.5},
          {"vat_rate", 21.0},
          {"operation_type", "S1"},
          {"irpf_rate", 0.0},
          {"payment_type", "04"}}}}},
      {{{"schedule_type", nullptr},
        {"day_of_month", ""},
        {"next_generation_date", " 2026-01-31 "},
        {"is_active", false},
        {"template_data",
         {{"description", nullptr},
          {"vat_rate", "10,5"},
          {"operation_type", "e1 Exenta"},
          {"irpf_rate", 47},
          {"payment_type", nullptr}}}},
       {{"schedule_type", "monthly"},
        {"day_of_month", 1},
        {"next_generation_date", "2026-01-31"},
        {"is_active", false},
        {"template_data",
         {{"description", ""},
          {"amount", 100.0},
          {"vat_rate", 0.0},
          {"operation_type", "E1"},
          {"irpf_rate", 47.0},
          {"payment_type", "01"}}}}},
      // the day has passed this month: a year on
      {{{"schedule_type", "yearly"}, {"day_of_month", "  3 "}, {"next_generation_date", ""}},
       {{"schedule_type", "yearly"}, {"day_of_month", 3}, {"next_generation_date", "2026-03-03"}}},
  };
  for (const Case& c : cases) {
    const json answer = save(with(form(), c.patch));
    ASSERT_EQ(answer["ok"], true) << answer;
    // Only ok and id: a template for one customer gets no ids and no group_id.
    EXPECT_EQ(answer.size(), 2u) << answer;
    const json detail = stored(answer["id"]);
    // Just the fields a case names are compared, but template_data is compared whole, so a lost or
    // added key in it fails.
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(detail[key], value) << key << " of " << c.patch.dump();
      if (key == "template_data") {
        // the same six keys in the same order: forecast and projection read this form
        std::vector<std::string> keys, expected_keys;
        for (const auto& item : detail[key].items()) keys.push_back(item.key());
        for (const auto& item : value.items()) expected_keys.push_back(item.key());
        EXPECT_EQ(keys, expected_keys);
      }
    }
    EXPECT_EQ(detail["customer_name"], "Cliente Uno");
    EXPECT_EQ(detail["group_id"], nullptr);
  }
}

TEST_F(Recurring, CustomerKeysAreTrimmedAndTakenOnceWhateverTheirCase) {
  // The list wins over customer_nif when both are sent. Its blank entry is dropped and the three
  // spellings count as one customer, so a single template is saved and no group is made.
  const json answer =
      save(with(form(), {{"customer_nifs", {" a58818501", "", "A58818501 ", "A58818501"}},
                         {"customer_nif", "A28017895"}}));
  ASSERT_EQ(answer, (json{{"ok", true}, {"id", 1}}));
  // The first spelling met is kept, trimmed but with its case unchanged.
  EXPECT_EQ(stored(1)["customer_nif"], "a58818501");
  // A key no customer holds is stored as it is; the list shows the key, the detail no name.
  ASSERT_EQ(save(with(form(), {{"name", "Otro"}, {"customer_nif", "X0000000T"}}))["ok"], true);
  EXPECT_EQ(list()[1]["customer_name"], "X0000000T");
  EXPECT_EQ(stored(2)["customer_name"], "");
}

TEST_F(Recurring, AGroupIsPromotedRewrittenShrunkAndLosesTheMembersLeftOut) {
  // A new template for two customers: one row each, sharing a fresh version-4 group id.
  json answer = save(with(form(), {{"customer_nifs", {"A58818501", "A28017895"}}}));
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["ids"], json({1, 2}));
  EXPECT_EQ(answer["id"], 1);
  const std::string group = answer["group_id"];
  // Python parses the id independently. The second value is True only if the id is exactly 32
  // lowercase hexadecimal digits without dashes.
  const auto checked = qv::testing::run_command(
      "/usr/bin/python3 -c 'import sys, uuid; u = uuid.UUID(hex=sys.argv[1]); "
      "print(u.version, u.hex == sys.argv[1])' " +
      group);
  EXPECT_EQ(checked.output, "4 True\n");
  for (const json& row : list()) EXPECT_EQ(row["group_size"], 2) << row;

  // Editing a member to three customers rewrites both members and adds the third.
  answer = save(with(form(), {{"id", "2"},
                              {"name", "Mantenimiento anual"},
                              {"customer_nifs", {"A28017895", "a58818501", "Q2826000H"}}}));
  // ids follows the order of the customers sent, not the row order: A28017895 is row 2, a58818501
  // is row 1 and the new customer gets row 3. Members are matched without regard to case, so row 1
  // keeps its id and takes over the new spelling.
  EXPECT_EQ(answer, (json{{"ok", true}, {"id", 2}, {"ids", {2, 1, 3}}, {"group_id", group}}));
  EXPECT_EQ(stored(1)["customer_nif"], "a58818501");
  EXPECT_EQ(stored(3)["name"], "Mantenimiento anual");
  EXPECT_EQ(stored(3)["group_customers"].size(), 3u);

  // The edited member's customer left out: that member goes, with its history.
  api->storage_service().record_recurring_generation(2, 99);
  answer = save(with(form(), {{"id", 2}, {"customer_nifs", {"Q2826000H", "A58818501"}}}));
  // Row 2 was the one edited, but it no longer exists, so id names the first of the remaining
  // members instead.
  EXPECT_EQ(answer, (json{{"ok", true}, {"id", 3}, {"ids", {3, 1}}, {"group_id", group}}));
  EXPECT_EQ(stored(2)["reason"], "not_found");
  EXPECT_EQ(rows_in("recurring_invoice_history"), 0);

  // Down to one customer: still a group, of one.
  answer = save(with(form(), {{"id", 1}, {"customer_nifs", {"A58818501"}}}));
  EXPECT_EQ(answer, (json{{"ok", true}, {"id", 1}, {"ids", {1}}, {"group_id", group}}));
  ASSERT_EQ(list().size(), 1u);
  // The group id survives the shrinking, so a later edit can grow the same group again.
  EXPECT_EQ(list()[0]["group_size"], 1);
  EXPECT_EQ(list()[0]["group_id"], group);
  EXPECT_EQ(stored(1)["group_customers"],
            (json{{{"id", 1}, {"nif", "A58818501"}, {"name", "Cliente Uno"}}}));

  // A single template edited to two customers joins a new group as its first member.
  ASSERT_EQ(save(with(form(), {{"name", "Suelto"}}))["id"], 4);
  answer = save(with(form(), {{"id", 4}, {"customer_nifs", {"A58818501", "A28017895"}}}));
  EXPECT_EQ(answer["ids"], json({4, 5}));
  // The template had no group before, so it must get a fresh id and not slip into the existing
  // group.
  EXPECT_NE(answer["group_id"], group);
  // An edit of a template that is gone.
  EXPECT_EQ(save(with(form(), {{"id", 40}})),
            (json{{"ok", false}, {"reason", "not_found"}, {"id", 40}}));
  // Sending several customers must not turn an edit of a missing template into the creation of a
  // group.
  EXPECT_EQ(save(with(form(), {{"id", 40}, {"customer_nifs", {"A58818501", "A28017895"}}})),
            (json{{"ok", false}, {"reason", "not_found"}, {"id", 40}}));
}

TEST_F(Recurring, DeactivationAndDeletionActOnOneMemberOrTheWholeGroup) {
  ASSERT_EQ(save(with(form(), {{"customer_nifs", {"A58818501", "A28017895", "Q2826000H"}}}))["ok"],
            true);
  ASSERT_EQ(save(with(form(), {{"name", "Suelto"}}))["id"], 4);
  // Without the second argument only this member changes, and the answer lists no ids.
  EXPECT_EQ(call("deactivate_recurring", {2}), (json{{"ok", true}}));
  EXPECT_EQ(stored(2)["is_active"], false);
  EXPECT_EQ(stored(1)["is_active"], true);
  // With true the whole group is switched off. The member asked for comes first in ids, then the
  // others by row.
  EXPECT_EQ(call("deactivate_recurring", {"3", true}), (json{{"ok", true}, {"ids", {3, 1, 2}}}));
  // A template outside any group is treated as a group of one.
  EXPECT_EQ(call("deactivate_recurring", {4, true}), (json{{"ok", true}, {"ids", {4}}}));
  EXPECT_EQ(call("deactivate_recurring", {9, true}),
            (json{{"ok", false}, {"reason", "not_found"}}));
  // A save with is_active left out makes it active again.
  ASSERT_EQ(save(with(form(), {{"id", 4}, {"name", "Suelto"}}))["ok"], true);
  EXPECT_EQ(stored(4)["is_active"], true);

  // A generation on record for a member, so the group deletion must clear the history table as
  // well.
  api->storage_service().record_recurring_generation(1, 7);
  EXPECT_EQ(call("delete_recurring", {1, true}), (json{{"ok", true}, {"ids", {1, 2, 3}}}));
  EXPECT_EQ(rows_in("recurring_invoice_history"), 0);
  EXPECT_EQ(call("delete_recurring", {4}), (json{{"ok", true}}));
  // Repeating a deletion is reported as not_found, not as a second success.
  EXPECT_EQ(call("delete_recurring", {4}), (json{{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(rows_in("recurring_invoices"), 0);
  EXPECT_EQ(call("delete_recurring", {"cuatro"})["ok"], false);
}

TEST_F(Recurring, AListThatCannotBeReadKeepsItsItemsKey) {
  // The table is dropped by another process while the bridge is running, which makes the next read
  // fail inside the database.
  ASSERT_EQ(qv::testing::run_command("sqlite3 '" + api->storage_service().db_path() +
                                     "' 'DROP TABLE recurring_invoices'")
                .status,
            0);
  const json answer = call("get_all_recurring");
  EXPECT_EQ(answer["ok"], false);
  // The failure still brings an empty list, so a caller that walks items needs no special case for
  // it.
  EXPECT_EQ(answer["items"], json::array());
  EXPECT_TRUE(answer["error"].is_string()) << answer;
}

// Adds helpers for running generation and reading the issued invoices. Templates must be saved
// before run(), and any that should be due needs a date no later than 10 March 2025.
class Generation : public Recurring {
 protected:
  // A refused save is reported but does not end the test; the id is then 0, which matches no saved
  // template.
  int64_t save_id(const json& data) {
    const json answer = save(data);
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("id", int64_t{0});
  }
  json run() { return call("generate_due_recurring"); }
  std::vector<json> invoices() { return api->storage_service().get_all_invoices(100); }
};

TEST_F(Generation, ADueTemplateIsIssuedByTheFormsPathAndMovesToItsNextDate) {
  // With no templates a run is still a success, with zero counts and an empty list of failures.
  EXPECT_EQ(run(), (json{{"ok", true}, {"due", 0}, {"generated", 0}, {"failures", json::array()}}));
  const int64_t id = save_id(form());
  const json answer = run();
  EXPECT_EQ(answer,
            (json{{"ok", true}, {"due", 1}, {"generated", 1}, {"failures", json::array()}}));
  ASSERT_EQ(invoices().size(), 1u);
  const json invoice = invoices()[0];
  EXPECT_EQ(invoice["invoice_series"], "F1-2025");
  EXPECT_EQ(invoice["invoice_number"], "000001");
  // 100 + 21 % VAT - 15 % withholding
  EXPECT_DOUBLE_EQ(invoice["total_amount"].get<double>(), 106.0) << invoice;

  const json detail = stored(id);
  EXPECT_EQ(detail["last_generated_date"], "2025-03-10");
  // The same day one month on, counted from the template's day of the month.
  EXPECT_EQ(detail["next_generation_date"], "2025-04-10");
  ASSERT_EQ(detail["history"].size(), 1u);
  // The history row must point at the stored invoice, which ties the template to what was issued
  // from it.
  EXPECT_EQ(detail["history"][0]["invoice_id"], invoice["db_id"]);
  EXPECT_EQ(detail["history"][0]["invoice_number"], "F1-2025-000001");
  // Nothing is due any more.
  EXPECT_EQ(run()["due"], 0);
}

TEST_F(Generation, ALateRunIssuesOncePerTemplateAndFailuresStayDue) {
  const int64_t late =
      save_id(with(form(), {{"day_of_month", 20}, {"next_generation_date", "2025-01-20"}}));
  const int64_t gone = save_id(with(form(), {{"name", "Sin cliente"},
                                             {"customer_nif", "A28017895"},
                                             {"next_generation_date", "2025-02-01"}}));
  // Due tomorrow by the fixed clock, so it must stay out of the count of three.
  const int64_t future =
      save_id(with(form(), {{"name", "Futuro"}, {"next_generation_date", "2025-03-11"}}));
  // Deleted only after its template was saved: the template stays and turns into a failure at
  // generation time.
  api->storage_service().delete_customer("A28017895");
  // A stored template whose amount no longer reads.
  const int64_t broken =
      save_id(with(form(), {{"name", "Roto"}, {"next_generation_date", "2025-03-01"}}));
  // Written straight to storage, because a save would refuse this amount.
  api->storage_service().update_recurring_invoice(broken,
                                                  {{"template_data", {{"amount", "cien"}}}});

  const json answer = run();
  // Failures do not stop the run or make ok false. Due counts the late, the customerless and the
  // broken template, and only the first of them is generated.
  EXPECT_EQ(answer,
            (json{{"ok", true},
                  {"due", 3},
                  {"generated", 1},
                  {"failures",
                   {{{"id", gone}, {"name", "Sin cliente"}, {"reason", "customer_not_found"}},
                    {{"id", broken}, {"name", "Roto"}, {"reason", "amount_invalid"}}}}}));
  ASSERT_EQ(invoices().size(), 1u);
  // Two months late, one invoice, and the next date counted from this month's anchor.
  EXPECT_EQ(stored(late)["next_generation_date"], "2025-04-20");
  // A failed template keeps its old date and gets no last_generated_date, so it is tried again on
  // the next run.
  EXPECT_EQ(stored(gone)["next_generation_date"], "2025-02-01");
  EXPECT_EQ(stored(gone)["last_generated_date"], "");
  EXPECT_EQ(stored(future)["last_generated_date"], "");
  // The late template has moved on; the two failures are still due.
  EXPECT_EQ(run()["due"], 2);
}

TEST_F(Generation, ARefusedIssueIsAFailureEntryWithTheIssuersReasonAndError) {
  // A customer without a tax ID cannot receive an F1 invoice.
  const std::string keyless = api->storage_service().keyless_customer_key("Sin NIF");
  const int64_t id = save_id(with(form(), {{"customer_nif", keyless}}));
  const json answer = run();
  ASSERT_EQ(answer["failures"].size(), 1u) << answer;
  const json failure = answer["failures"][0];
  EXPECT_EQ(failure["id"], id);
  EXPECT_EQ(failure["reason"], "validation_failed");
  // The reason is given but there is no error text; the entry carries null in its place.
  EXPECT_EQ(failure["error"], nullptr);
  EXPECT_EQ(stored(id)["next_generation_date"], "2025-03-10");
}

TEST_F(Generation, WithoutAnIssuerNothingIsIssued) {
  const int64_t id = save_id(form());
  api->storage_service().delete_issuer("B12345674");
  // A missing issuer affects the whole run, so it is reported once at the top and not as a failure
  // for each template. The due template is still counted.
  EXPECT_EQ(run(), (json{{"ok", true},
                         {"due", 1},
                         {"generated", 0},
                         {"reason", "no_issuer"},
                         {"failures", json::array()}}));
  // The date has not moved, so the period is not lost once an issuer exists again.
  EXPECT_EQ(stored(id)["next_generation_date"], "2025-03-10");
}

// The invoice, its history row and the template's next date are written together: a template
// whose dates cannot be written issues nothing, so a later run never issues its period twice.
// The control: the same two runs over a template whose dates are written.
TEST_F(Generation, ATemplateWhoseDatesCannotBeWrittenIssuesNothingAndNeverTwice) {
  struct Case {
    const char* customer;
    bool refused;
    size_t invoices;  // in the store after the case's two runs
  };
  // Both cases share one store and the control runs first. It leaves one invoice and moves its
  // template to April, so that template is not due in the second case. The refused case must add
  // nothing, which is why both expect a total of 1.
  for (const Case& c : {Case{"A58818501", false, 1}, Case{"A28017895", true, 1}}) {
    SCOPED_TRACE(c.customer);
    const int64_t id = save_id(with(form(), {{"name", c.customer}, {"customer_nif", c.customer}}));
    if (c.refused) {
      // Created after the template was saved, so the row exists and only the later change of its
      // date is aborted. If the invoice were written separately from the date, it would remain
      // although the date could not move, and the second run would issue it again.
      const auto made = qv::testing::run_command(
          "sqlite3 '" + api->storage_service().db_path() +
          "' \"CREATE TRIGGER refuse_dates BEFORE UPDATE OF next_generation_date ON "
          "recurring_invoices BEGIN SELECT RAISE(ABORT, 'refused'); END\"");
      ASSERT_EQ(made.status, 0) << made.output;
    }
    const json first = run();
    EXPECT_EQ(first["generated"], c.refused ? 0 : 1) << first;
    EXPECT_EQ(first["failures"].size(), c.refused ? 1u : 0u) << first;
    // The second run finds nothing due in the control case; in the refused case it tries the
    // template again and fails again.
    run();
    EXPECT_EQ(invoices().size(), c.invoices);
    // The one row belongs to the control case: the refused generation must not leave a history
    // entry behind either.
    EXPECT_EQ(rows_in("recurring_invoice_history"), 1);
    EXPECT_EQ(stored(id)["next_generation_date"], c.refused ? "2025-03-10" : "2025-04-10");
  }
}

TEST_F(Generation, TwoRunsAtOnceIssueOneInvoicePerDueTemplate) {
  for (const char* nif : {"A58818501", "A28017895", "Q2826000H"}) {
    save_id(with(form(), {{"name", nif}, {"customer_nif", nif}}));
  }
  // Each thread writes its own element and both are joined before the answers are read, so the
  // test needs no lock.
  json answers[2];
  std::thread first([&] { answers[0] = run(); });
  std::thread second([&] { answers[1] = run(); });
  first.join();
  second.join();
  // How the three templates are split between the runs depends on timing, so only the sum is
  // fixed. A template taken by both would push it above 3.
  EXPECT_EQ(answers[0]["generated"].get<int>() + answers[1]["generated"].get<int>(), 3)
      << answers[0] << answers[1];
  EXPECT_EQ(invoices().size(), 3u);
  EXPECT_EQ(rows_in("recurring_invoice_history"), 3);
}

TEST_F(Recurring, PreviewTotalsAreTheFiguresTheIssuedInvoiceWillCarry) {
  struct Case {
    json template_data;
    json totals;
  };
  // The last case worked through: 4 % of 205.41 is 8.2164, rounded to 8.22; 19 % is 39.0279,
  // rounded to 39.03; the total is 205.41 + 8.22 - 39.03 = 174.60. VAT and withholding are rounded
  // before they enter the total.
  const Case cases[] = {
      {{{"amount", 100}, {"vat_rate", 21}, {"irpf_rate", 15}},
       {{"subtotal", 100.0}, {"vat", 21.0}, {"irpf", 15.0}, {"total", 106.0}}},
      // The written amount rounded half up, not the double's tie to even.
      {{{"amount", 0.125}, {"vat_rate", 0}},
       {{"subtotal", 0.13}, {"vat", 0.0}, {"irpf", 0.0}, {"total", 0.13}}},
      // VAT from the rounded subtotal; an unusable rate is 21
      {{{"amount", " 0.375 "}, {"vat_rate", nullptr}, {"irpf_rate", ""}},
       {{"subtotal", 0.38}, {"vat", 0.08}, {"irpf", 0.0}, {"total", 0.46}}},
      {{{"amount", 205.41}, {"vat_rate", 4}, {"irpf_rate", 19}},
       {{"subtotal", 205.41}, {"vat", 8.22}, {"irpf", 39.03}, {"total", 174.6}}},
  };
  for (const Case& c : cases) {
    json data = form();
    // Assigned and not merged, so a case without irpf_rate really sends none and expects 0;
    // merging would keep the form's 15.
    data["template_data"] = c.template_data;
    EXPECT_EQ(call("preview_recurring", {data})["totals"], c.totals) << c.template_data.dump();
  }
}

TEST_F(Recurring, APreviewShowsTheInvoiceAGenerationWouldIssueAndWritesNothing) {
  // Four entries but three customers, because the two spellings of A28017895 count once. The list
  // again wins over the form's customer_nif.
  const json data = with(form(), {{"customer_nifs", {"A28017895", "B00000000", "a28017895", "C1"}},
                                  {"day_of_month", 31}});
  const json preview = call("preview_recurring", {data});
  // The recipient is the first customer of the list. The unknown keys after it do not stop the
  // preview and are still counted in customer_count. Day 31 exists in March and is still ahead, so
  // the next date is 2025-03-31.
  EXPECT_EQ(
      preview,
      (json{{"ok", true},
            {"invoice_series", "F1-2025"},
            {"invoice_number", "000001"},
            {"issuer",
             {{"name", "Emisora S.L."},
              {"nif", "B12345674"},
              {"address", "Calle Mayor 1"},
              {"email", ""},
              {"phone", ""},
              {"postal_code", "28001"},
              {"town", "Madrid"},
              {"province", "Madrid"}}},
            {"recipient",
             {{"name", "Cliente Dos"},
              {"nif", "A28017895"},
              {"address", "Calle Cliente Dos"},
              {"email", "c@example.com"},
              {"phone", ""}}},
            {"items",
             {{{"description", "Cuota mensual"},
               {"quantity", 1},
               {"unit_price", 100.0},
               {"vat_rate", 21.0},
               {"operation_type", "S1"}}}},
            {"irpf_rate", 15.0},
            {"payment_type", "01"},
            {"totals", {{"subtotal", 100.0}, {"vat", 21.0}, {"irpf", 15.0}, {"total", 106.0}}},
            {"next_generation_date", "2025-03-31"},
            {"customer_count", 3}}));
  // The same number again: a preview reserves nothing.
  EXPECT_EQ(call("preview_recurring", {data})["invoice_number"], "000001");
  // A date sent with the form is used, trimmed, in place of the one worked out from the day of the
  // month.
  EXPECT_EQ(call("preview_recurring",
                 {with(data, {{"next_generation_date", " 2025-06-01 "}})})["next_generation_date"],
            "2025-06-01");
  EXPECT_TRUE(api->storage_service().get_all_invoices(10).empty());
  EXPECT_EQ(rows_in("recurring_invoices"), 0);

  struct Case {
    json patch;
    const char* reason;
  };
  // Some answers differ from those of a save: an empty customer list is customer_not_found here
  // and customer_required there, and the amount 12,50 is refused here but accepted there. The
  // first case has an unknown customer at the head of the list, where it does matter.
  const Case cases[] = {
      {{{"customer_nifs", {"B00000000", "A28017895"}}}, "customer_not_found"},
      {{{"customer_nifs", json::array()}}, "customer_not_found"},
      {{{"template_data", {{"amount", "12,50"}}}}, "amount_invalid"},
      {{{"template_data", {{"amount", "inf"}}}}, "amount_invalid"},
      {{{"next_generation_date", "2025-13-01"}}, "date_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("preview_recurring", {with(data, c.patch)}),
              (json{{"ok", false}, {"reason", c.reason}}))
        << c.patch.dump();
  }
  api->storage_service().delete_issuer("B12345674");
  EXPECT_EQ(call("preview_recurring", {data}), (json{{"ok", false}, {"reason", "no_issuer"}}));
}

// A window whose first "invoice:created" event ends the program, as a signal would while the
// generation runs.
class EndingWindow : public testing::FakeWindow {
 public:
  // Left empty, the window behaves like the plain fake.
  std::function<void()> on_created;
  void evaluate_script(const std::string& script) override {
    FakeWindow::evaluate_script(script);
    if (on_created && script.find("invoice:created") != std::string::npos) {
      // The callback is cleared before it is run, so it fires once, and an event sent while it is
      // running cannot start it again.
      std::exchange(on_created, nullptr)();
    }
  }
};

TEST_F(Generation, AShutdownStopsTheRunAfterTheTemplateInHandAndLeavesTheRestDue) {
  const int64_t first = save_id(form());
  const int64_t second = save_id(with(form(), {{"name", "Otro"}, {"customer_nif", "A28017895"}}));
  auto ending = std::make_shared<EndingWindow>();
  ending->loaded.set = true;
  // Runs while the first invoice is being announced, which is in the middle of the generation
  // started below.
  ending->on_created = [this] { api->shutdown(); };
  api->bind_emitter(std::make_shared<EventEmitter>(ending));
  const json answer = run();
  // A stopped run is still ok. Due counts both templates, generated only the one finished, and the
  // template not reached is no failure; the stopped key tells this run from a complete one.
  EXPECT_EQ(answer, (json{{"ok", true},
                          {"due", 2},
                          {"generated", 1},
                          {"failures", json::array()},
                          {"stopped", true}}));
  // The template reached is issued and moved on whole; the other stays due.
  ASSERT_EQ(invoices().size(), 1u);
  // Which template comes first is not fixed here, so the issued one is recognised by its history.
  const json issued = stored(first)["history"].empty() ? stored(second) : stored(first);
  const json left = stored(first)["history"].empty() ? stored(first) : stored(second);
  EXPECT_EQ(issued["next_generation_date"], "2025-04-10");
  ASSERT_EQ(issued["history"].size(), 1u);
  EXPECT_EQ(left["next_generation_date"], "2025-03-10");
  EXPECT_TRUE(left["history"].empty());

  // Control: a run that is not ended issues the one left.
  open(nullptr);
  // Only one is due, so the template finished before the stop is not issued a second time.
  EXPECT_EQ(run(), (json{{"ok", true}, {"due", 1}, {"generated", 1}, {"failures", json::array()}}));
  EXPECT_EQ(invoices().size(), 2u);
}

}  // namespace
}  // namespace qv::api
