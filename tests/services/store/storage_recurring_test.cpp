/*
 * Tests the recurring invoice and recurring spending templates of the store, from saving and
 * updating to the due lists, groups, history and deletion. Two helpers build the smallest useful
 * template, and raw SQL sets up states that the save methods would not produce, such as damaged
 * JSON, old timestamps or a row from another device. Both kinds share the rule that a date on or
 * before the given day is due. Spendings also carry replication state: an accepted change raises
 * the version and queues an entry in sync_outbox, while a mirrored row refuses updates and
 * deletion.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

json invoice_template(const std::string& name, const std::string& due,
                      json extra = json::object()) {
  json t = {{"name", name},
            {"customer_nif", "B1"},
            {"schedule_type", "monthly"},
            {"next_generation_date", due},
            {"template_data", {{"concept", "Cuota €"}}}};
  // Keys in extra replace those set above or are added to them, so a test can pass {"is_active",
  // 0} without repeating the whole template.
  t.update(extra);
  return t;
}

// Leaves out supplier_nif and template_data on purpose; the spending test relies on the store
// filling them with an empty string and an empty object.
json spending_template(const std::string& name, const std::string& due) {
  return {{"name", name}, {"schedule_type", "monthly"}, {"next_generation_date", due}};
}

TEST_F(StoreTest, RecurringInvoiceTemplatesSaveUpdateAndDue) {
  const int64_t id = store().save_recurring_invoice(invoice_template("b-cuota", "2026-03-01"));
  json t = store().get_recurring_invoice(id);
  EXPECT_EQ(t["day_of_month"], 1);
  EXPECT_EQ(t["is_active"], true);
  EXPECT_TRUE(t["custom_days"].is_null());
  EXPECT_TRUE(t["group_id"].is_null());
  EXPECT_EQ(t["template_data"]["concept"], "Cuota €");
  EXPECT_EQ(value("SELECT template_data FROM recurring_invoices WHERE id = ?", {id}),
            "{\"concept\": \"Cuota \\u20ac\"}");
  EXPECT_EQ(t.size(), 13u);

  // template_data is required: without it the save throws instead of storing a default, unlike a
  // spending.
  json missing = invoice_template("x", "2026-01-01");
  missing.erase("template_data");
  EXPECT_THROW(store().save_recurring_invoice(missing), std::out_of_range);

  // An old fixed timestamp makes a later write visible. The update below names just id and
  // created_at, which cannot be changed, so it returns false and must leave this stamp alone.
  exec("UPDATE recurring_invoices SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_FALSE(store().update_recurring_invoice(id, {{"id", 5}, {"created_at", "x"}}));
  EXPECT_EQ(value("SELECT updated_at FROM recurring_invoices"), "2000-01-01 00:00:00");
  // The unknown key is passed over while the fields beside it are stored, and the call still
  // returns true. template_data may also be a plain string, not just an object.
  EXPECT_TRUE(store().update_recurring_invoice(id, {{"next_generation_date", "2026-04-01"},
                                                    {"last_generated_date", "2026-03-01"},
                                                    {"template_data", "plain"},
                                                    {"bogus; DROP TABLE x", 1}}));
  t = store().get_recurring_invoice(id);
  EXPECT_EQ(t["next_generation_date"], "2026-04-01");
  EXPECT_EQ(t["last_generated_date"], "2026-03-01");
  EXPECT_EQ(t["template_data"], "plain");
  EXPECT_NE(t["updated_at"], "2000-01-01 00:00:00");
  EXPECT_FALSE(store().update_recurring_invoice(999, {{"name", "x"}}));

  store().save_recurring_invoice(invoice_template("A-late", "2026-05-01"));
  store().save_recurring_invoice(invoice_template("off", "2026-01-01", {{"is_active", 0}}));
  // The limit day itself counts: b-cuota falls on 2026-04-01 and is due. A-late is a month later,
  // and "off" is past its date but inactive.
  const json due = store().get_due_recurring_invoices("2026-04-01");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["id"], id);
  std::vector<std::string> names;
  for (const json& r : store().get_all_recurring_invoices()) names.push_back(r["name"]);
  // The full list includes the inactive template and comes in name order, although b-cuota was
  // saved first.
  EXPECT_EQ(names, (std::vector<std::string>{"A-late", "b-cuota", "off"}));
}

TEST_F(StoreTest, RecurringInvoiceGroupsHistoryAndDelete) {
  const int64_t a =
      store().save_recurring_invoice(invoice_template("g1", "2026-01-01", {{"group_id", "grp"}}));
  const int64_t b =
      store().save_recurring_invoice(invoice_template("g2", "2026-01-01", {{"group_id", "grp"}}));
  store().save_recurring_invoice(invoice_template("empty", "2026-01-01", {{"group_id", ""}}));
  const json group = store().get_recurring_group("grp");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0]["id"], a);
  // An empty group id means no group, so asking for it gives an empty array and not the template
  // saved with "".
  EXPECT_EQ(store().get_recurring_group(""), json::array());

  EXPECT_TRUE(store().deactivate_recurring_invoice(b));
  // Deactivating twice returns true both times: the result says whether the template exists, not
  // whether its state changed.
  EXPECT_TRUE(store().deactivate_recurring_invoice(b));
  EXPECT_FALSE(store().deactivate_recurring_invoice(999));
  EXPECT_EQ(store().get_recurring_invoice(b)["is_active"], false);

  exec(
      "INSERT INTO invoices (id, full_invoice_number, total_amount, aeat_status) "
      "VALUES (40, 'A-000040', 121, 'Correcto')");
  store().record_recurring_generation(a, 40);
  // Backdating the first entry fixes the order, because both could otherwise carry the same time.
  // The history is newest first, so the entry for invoice 41 comes at index 0.
  exec("UPDATE recurring_invoice_history SET generated_at = '2026-01-01 00:00:00'");
  store().record_recurring_generation(a, 41);  // an invoice that is gone
  const json history = store().get_recurring_history(a);
  ASSERT_EQ(history.size(), 2u);
  // No invoice has id 41, yet its entry is kept with a null number, so the history still shows
  // that a generation took place.
  EXPECT_TRUE(history[0]["invoice_number"].is_null());
  EXPECT_EQ(history[1]["invoice_number"], "A-000040");
  EXPECT_EQ(history[1]["aeat_status"], "Correcto");

  // Deleting the template also empties its history, and a second delete finds nothing and returns
  // false.
  EXPECT_TRUE(store().delete_recurring_invoice(a));
  EXPECT_EQ(store().get_recurring_history(a), json::array());
  EXPECT_FALSE(store().delete_recurring_invoice(a));
}

TEST_F(StoreTest, RecurringListsSkipATemplateWithDamagedJson) {
  const int64_t bad = store().save_recurring_invoice(invoice_template("bad", "2026-01-01"));
  store().save_recurring_invoice(invoice_template("good", "2026-01-01"));
  exec("UPDATE recurring_invoices SET template_data = '{oops' WHERE id = ?", {bad});
  // One unreadable template must not hide the others, so the lists skip it. A read by id throws
  // instead, since it has nothing else to return.
  EXPECT_EQ(store().get_all_recurring_invoices().size(), 1u);
  EXPECT_EQ(store().get_due_recurring_invoices("2026-01-01").size(), 1u);
  EXPECT_ANY_THROW(store().get_recurring_invoice(bad));
  exec("UPDATE recurring_invoices SET template_data = '' WHERE id = ?", {bad});
  // Empty text is not treated as damage: it reads as an empty object.
  EXPECT_EQ(store().get_recurring_invoice(bad)["template_data"], json::object());

  const int64_t spending = store().save_recurring_spending(spending_template("s", "2026-01-01"));
  store().save_recurring_spending(spending_template("t", "2026-01-01"));
  exec("UPDATE recurring_spendings SET template_data = '[' WHERE id = ?", {spending});
  EXPECT_EQ(store().get_all_recurring_spendings().size(), 1u);
}

TEST_F(StoreTest, RecurringSpendingsAreLocalAndQueued) {
  // Queueing and the store code are set before the first save, because the checks below expect
  // that save to be queued and marked with store "A".
  SYNC_OUTBOX_ENABLED = true;
  set_sync_store_code("A");
  const int64_t local = store().save_recurring_spending(spending_template("Luz", "2026-02-01"));
  json t = store().get_recurring_spending(local);
  EXPECT_EQ(t["supplier_nif"], "");
  EXPECT_EQ(t["template_data"], json::object());
  EXPECT_EQ(t["mirrored"], false);
  EXPECT_EQ(t["store_id"], "A");
  EXPECT_EQ(t["day_of_month"], 1);
  EXPECT_EQ(t.size(), 14u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'recurring_spendings'"), 1);

  const int64_t mirrored = store().save_recurring_spending(spending_template("Agua", "2026-01-01"));
  // A non-empty origin turns this row into one mirrored from another device. The outbox is then
  // emptied so that the later count covers just the updates that follow.
  exec("UPDATE recurring_spendings SET origin_device_id = 'dev-b' WHERE id = ?", {mirrored});
  exec("DELETE FROM sync_outbox");
  EXPECT_FALSE(store().update_recurring_spending(mirrored, {{"name", "x"}}));
  // Identity and origin fields cannot be updated. With nothing else in the change, the call
  // returns false and queues nothing.
  EXPECT_FALSE(
      store().update_recurring_spending(local, {{"id", 1}, {"store_id", "B"}, {"mirrored", true}}));
  EXPECT_TRUE(store().update_recurring_spending(
      local, {{"next_generation_date", "2026-03-01"}, {"group_id", "ignored"}}));
  // Of the three updates tried, one was accepted, so the version goes from 1 to 2 and a single
  // entry is queued. The ignored group_id beside the date does not block it.
  EXPECT_EQ(value("SELECT sync_version FROM recurring_spendings WHERE id = ?", {local}), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 1);

  EXPECT_EQ(store().get_all_recurring_spendings().size(), 2u);
  EXPECT_EQ(store().get_recurring_spending(mirrored)["mirrored"], true);
  // Both templates have dates up to 2026-03-01, but the mirrored one is not offered here, although
  // the full list above includes it.
  const json due = store().get_due_recurring_spendings("2026-03-01");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["id"], local);

  EXPECT_FALSE(store().delete_recurring_spending(mirrored));
  EXPECT_FALSE(store().delete_recurring_spending(999));
  EXPECT_TRUE(store().delete_recurring_spending(local));
  EXPECT_FALSE(store().delete_recurring_spending(local));
  // The row is gone from its table, so the queued "delete" entry is what remains to tell of the
  // removal.
  EXPECT_EQ(value("SELECT op FROM sync_outbox WHERE table_name = 'recurring_spendings' "
                  "ORDER BY id DESC LIMIT 1"),
            "delete");
}

}  // namespace
}  // namespace qv::services
