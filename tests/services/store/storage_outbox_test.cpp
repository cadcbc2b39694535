// The outbox as every writer of a replicated table fills it: each road that inserts or changes
// an own row queues it at its new version, and what another installation wrote, a seed record,
// a local-only column or a store with the outbox off queues nothing; an older store gets the
// triggers at its next start.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "models/registro_evento.h"
#include "services/store/collections_storage.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "storage_test_support.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {
namespace {

// Turns the outbox on in the store role before each test and gives short ways to write one row of
// each kind. Tests that need the head office switch the role with join_as.
class OutboxTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    join_as("store");
  }
  static void join_as(const std::string& role) {
    hub_sync::apply_flags(json{{"enabled", true}, {"role", role}, {"store_code", "s1"}});
  }
  // The type is part of the hash, so an invoice and its cancellation record can share a number:
  // H000001F1 and H000001ANUL.
  int64_t invoice(const std::string& number, const std::string& type = "F1") {
    return append({.number = number, .type = type}, "H" + number + type);
  }
  int64_t spending() { return store().save_spending(json{{"concept", "paper"}, {"total", 12.1}}); }
  int64_t budget() {
    return store().save_budget(json{{"budget_number", "P-1"},
                                    {"series", "P"},
                                    {"issue_date", "2026-03-07"},
                                    {"customer_name", "Cliente"},
                                    {"total_amount", 12.1}});
  }
  static json rent() {
    return {{"name", "rent"}, {"schedule_type", "monthly"}, {"next_generation_date", "2026-04-01"}};
  }
  int64_t user() { return store().create_user("clerk", "Clerk", "staff", nullptr); }
  // Writes a row as if pulled from device dev-b and finds its local id by the uid. A second call
  // with the same uid changes that row instead of adding one.
  int64_t mirrored(const std::string& table, const std::string& uid, const json& payload) {
    EXPECT_EQ(store().apply_remote_record({{"table", table},
                                           {"sync_uid", uid},
                                           {"origin_device_id", "dev-b"},
                                           {"store_id", "B2"},
                                           {"payload", payload}}),
              "applied");
    return value("SELECT id FROM " + table + " WHERE sync_uid = ?", {uid}).get<int64_t>();
  }
  json version_of(const std::string& table, int64_t id) const {
    return value("SELECT sync_version FROM " + table + " WHERE id = ?", {id});
  }
  // The outbox entries as (table, uid of the row, op, version).
  json outbox() const {
    return conn()
        .execute("SELECT table_name, sync_uid, op, version FROM sync_outbox ORDER BY id")
        .rows;
  }
  // The uid is read from the row at the time of the call, so the row must still exist.
  json entry(const std::string& table, int64_t id, const std::string& op, int64_t version) const {
    return json::array({table, value("SELECT sync_uid FROM " + table + " WHERE id = ?", {id}), op,
                        version});
  }
};

// A road: what it starts from (written with the outbox on, its entries then taken away), given
// to the write, which answers the row it wrote: a new one is queued at version 1, the row it
// started from at the next version.
struct Road {
  const char* name;
  const char* table;
  std::function<int64_t()> before;
  std::function<int64_t(int64_t)> write;
  // Users are queued at the head office only, so their roads run as manager; as store they would
  // leave the outbox empty.
  const char* role = "store";
};

TEST_F(OutboxTest, EveryWriterOfAReplicatedTableQueuesTheRowAtItsNewVersion) {
  const auto none = [] { return int64_t{0}; };
  const auto inv = [this] { return invoice("000001"); };
  // Wraps a write that changes its starting row, so that the road answers that row's id and the
  // loop expects the next version. The write's own result is dropped, and it is captured by value
  // because the returned function outlives this call.
  const auto and_then = [](auto write) {
    return [write](int64_t id) {
      write(id);
      return id;
    };
  };
  const Road roads[] = {
      {"an issued invoice", "invoices", none, [this](int64_t) { return invoice("000007"); }},
      {"a cancellation record", "invoices", inv,
       [this](int64_t) { return invoice("000001", "ANUL"); }},
      {"an annulment mark", "invoices", inv,
       and_then([this](int64_t id) { EXPECT_TRUE(store().set_annulled(id)); })},
      {"an AEAT answer", "invoices", inv,
       and_then([this](int64_t id) { EXPECT_TRUE(store().update_aeat_status(id, "Correcto")); })},
      {"a page of AEAT answers", "invoices", inv,
       and_then([this](int64_t id) {
         EXPECT_EQ(store().update_aeat_statuses({{id, "Incorrecto", "", "bad"}}), 1);
       })},
      {"a status written whole", "invoices", inv,
       and_then([this](int64_t id) {
         EXPECT_TRUE(store().update_invoice_status(id, "Correcto", "CSV1", "ok"));
       })},
      {"a record put back into the queue", "invoices",
       [this] {
         // The network error belongs to the start, so that its own entry is deleted and only the
         // one from the requeue is awaited.
         const int64_t id = invoice("000001");
         store().update_aeat_status(id, "Error de red");
         return id;
       },
       and_then([this](int64_t id) { EXPECT_TRUE(store().requeue_for_aeat(id)); })},
      {"a record XML replaced", "invoices", inv,
       and_then([this](int64_t id) { EXPECT_TRUE(store().update_invoice_xml(id, "<r/>")); })},
      {"a rectified invoice's data", "invoices", inv,
       and_then([this](int64_t id) {
         EXPECT_TRUE(store().update_invoice_data(id, {{"recipient_name", "Otro"}}));
       })},
      {"a store code moved", "invoices", inv,
       and_then([this](int64_t id) { EXPECT_TRUE(store().set_invoice_store(id, "S2")); })},
      {"a payment link", "invoices", inv,
       and_then([this](int64_t id) {
         EXPECT_TRUE(InvoiceStripeStorage(store()).update(id, {.link_url = "https://pay"}));
       })},
      {"an annulment rejected, the invoice released", "invoices",
       [this] {
         // The invoice is inserted at version 1 and marked at version 2; the release in the write
         // below must therefore queue it at version 3.
         const int64_t id = invoice("000001");
         store().set_annulled(id);
         return id;
       },
       and_then([this](int64_t) {
         // The answer is given to the cancellation record, but the row checked is the invoice with
         // the same number, which the rejection changes as a side effect.
         const int64_t annulment = invoice("000001", "ANUL");
         store().update_aeat_status(annulment, "Rechazado");
       })},
      {"any other writer of the row", "invoices", inv,
       and_then([this](int64_t id) {
         // Plain SQL on the fixture's connection is queued as well, because database triggers fill
         // the outbox and not the service's methods.
         exec("UPDATE invoices SET due_date = '2026-04-05' WHERE id = ?", {id});
       })},
      {"a spending stored", "spendings", none, [this](int64_t) { return spending(); }},
      {"a spending saved again", "spendings", [this] { return spending(); },
       [this](int64_t id) { return store().save_spending(json{{"id", id}, {"concept", "ink"}}); }},
      {"a spending's status", "spendings", [this] { return spending(); },
       and_then([this](int64_t id) { EXPECT_TRUE(store().update_spending_status(id, "paid")); })},
      {"a payment", "payments", [this] { return spending(); },
       [this](int64_t id) {
         // The start is a spending and the result a payment, so the two ids come from different
         // tables. They must differ here, since the loop takes equal ids to mean that the starting
         // row was changed.
         return store().save_payment(
             json{{"source_type", "spending"}, {"source_id", id}, {"direction", "out"}, {"amount", 5}});
       }},
      {"a quote", "budgets", none, [this](int64_t) { return budget(); }},
      {"a quote's status", "budgets", [this] { return budget(); },
       and_then([this](int64_t id) { EXPECT_TRUE(store().update_budget_status(id, "sent")); })},
      {"a quote derived", "budgets", [this] { return budget(); },
       and_then([this](int64_t id) { store().set_budget_derived(id, "PF-1", "converted"); })},
      {"a quote linked to its invoice", "budgets", [this] { return budget(); },
       and_then([this](int64_t id) {
         // The invoice made here is queued too, so the budget's entry is not the only one.
         store().link_budget_to_invoice(id, invoice("000009"), "initial");
       })},
      {"a recurring spending", "recurring_spendings", none,
       [this](int64_t) {
         return store().save_recurring_spending(rent());
       }},
      {"a recurring spending changed", "recurring_spendings",
       [this] { return store().save_recurring_spending(rent()); },
       and_then([this](int64_t id) {
         EXPECT_TRUE(store().update_recurring_spending(id, {{"name", "lease"}}));
       })},
      {"an event", "eventos", none,
       [this](int64_t) {
         return store().save_event(
             models::RegistroEvento({.event_type = "INICIO_SIF", .hash_value = "E1"}), "<s/>");
       }},
      {"the head office's user", "app_users", none, [this](int64_t) { return user(); },
       "manager"},
      {"the head office's user changed", "app_users", [this] { return user(); },
       and_then([this](int64_t id) {
         EXPECT_EQ(store().update_user(id, {.display_name = json("Clerk Two")}, false),
                   StorageService::UserWrite::changed);
       }),
       "manager"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Roads reuse the same numbers, hashes and username, so the rows of an earlier road have to go
    // first.
    exec("DELETE FROM " + std::string(road.table));
    join_as(road.role);
    const int64_t before = road.before();
    // Read before the write, as the version to count from. For roads that start from nothing the
    // id is 0, which matches no row, and the value is not used.
    const json stored = version_of(road.table, before);
    // Drops what the preparation queued; otherwise an entry from before the write could be taken
    // for its result.
    exec("DELETE FROM sync_outbox");
    const int64_t written = road.write(before);
    ASSERT_GT(written, 0);
    // An answer equal to the starting id means that row was changed: stored at 1, it must now be
    // at 2. Another id is a new row at version 1.
    const int64_t version = written == before ? stored.get<int64_t>() + 1 : 1;
    const json queued = outbox();
    EXPECT_EQ(version_of(road.table, written), version);
    // Searched for among the entries rather than compared with the whole outbox, since some roads
    // queue further rows on the way.
    const json expected = entry(road.table, written, "upsert", version);
    EXPECT_NE(std::find(queued.begin(), queued.end(), expected), queued.end())
        << expected << " among " << queued;
  }
}

TEST_F(OutboxTest, WritesThatAreNoChangeOfThisInstallationQueueNothing) {
  const int64_t own = invoice("000001");
  const int64_t mirror = mirrored("invoices", "m-1", {{"invoice_number", "000002"}});
  const int64_t user_id = user();
  exec("DELETE FROM sync_outbox");
  // Taken before the writes and compared after all of them: none may raise the version of either
  // invoice, not even those made with the outbox off or from another program.
  const json versions = {version_of("invoices", own), version_of("invoices", mirror)};
  struct Quiet {
    const char* name;
    std::function<void()> write;
  };
  const Quiet writes[] = {
      {"a mirror's change by its origin",
       [&] {
         // The status differs from what the mirror holds, so this is a real change and not a
         // repeat of the same values.
         mirrored("invoices", "m-1", {{"invoice_number", "000002"}, {"aeat_status", "Correcto"}});
       }},
      {"a mirror written here", [&] { exec("UPDATE invoices SET due_date = 'x' WHERE id = ?", {mirror}); }},
      {"a pulled record that is this installation's own",
       [&] {
         // The record names me as its origin and the page is applied for me, so it is this
         // installation's own row coming back. It must be written, as the counter shows, yet not
         // queued again.
         const RemotePage page = store().apply_remote_page({{{"table", "spendings"},
                                                             {"sync_uid", "back-1"},
                                                             {"origin_device_id", "me"},
                                                             {"payload", {{"concept", "mine"}}}}},
                                                           false, nullptr, "me");
         EXPECT_EQ(page.counters["applied"], 1);
       }},
      {"a seed record",
       [&] {
         store().seed_chain_head("B12345678", "Emisor", "local_compliance", "X-9", "2026-01-01",
                                 std::string(64, 'a'));
       }},
      {"an unusable AEAT answer counted", [&] { store().count_aeat_attempt(own); }},
      {"a local path", [&] { exec("UPDATE invoices SET pdf_path = 'a.pdf' WHERE id = ?", {own}); }},
      {"the same value again",
       [&] { exec("UPDATE invoices SET invoice_type = invoice_type WHERE id = ?", {own}); }},
      {"a user at a store", [&] { store().create_user("other", "Other", "staff", nullptr); }},
      {"a user's login at the head office",
       [&] {
         // The role has to be manager for this check to mean anything, since a store would not
         // queue the user whatever column changed. The store role is put back for the writes that
         // follow.
         join_as("manager");
         exec("UPDATE app_users SET last_login_at = CURRENT_TIMESTAMP WHERE id = ?", {user_id});
         join_as("store");
       }},
      {"another program's connection",
       [&] {
         // Runs the sqlite3 shell as a separate process. The same column queues the row when
         // written through the fixture's connection, so the difference lies in the connection.
         const auto shell = qv::testing::run_command(
             "sqlite3 '" + db_file() + "' \"UPDATE invoices SET due_date = '2026-05-05' WHERE id = " +
             std::to_string(own) + "\" 2>&1");
         // The exit status and the new due date prove that the update went through; a failed write
         // would leave the outbox empty too.
         EXPECT_EQ(shell.status, 0) << shell.output;
         EXPECT_EQ(value("SELECT due_date FROM invoices WHERE id = ?", {own}), "2026-05-05");
       }},
      {"the outbox off",
       [&] {
         // With the flags cleared a status and a new spending are written without an entry.
         // Joining again afterwards restores the role for the rest of the test.
         hub_sync::clear_flags();
         store().update_aeat_status(own, "Correcto");
         spending();
         join_as("store");
       }},
  };
  // The outbox is not emptied between writes, so one stray entry fails every later check too; the
  // first name reported is the one to look at.
  for (const Quiet& write : writes) {
    SCOPED_TRACE(write.name);
    write.write();
    EXPECT_EQ(outbox(), json::array());
  }
  // Back-filled at the first enrolment: every own row but the seed, cancellation records too, at
  // the version it holds.
  EXPECT_EQ(versions, json::array({version_of("invoices", own), version_of("invoices", mirror)}));
  invoice("000001", "ANUL");
  // The two invoices are the F1 and the cancellation record added just above; the mirror m-1 is
  // not counted, as its origin is another device.
  const json filled = store().enqueue_all_local_rows("S1");
  EXPECT_EQ(filled["invoices"], 2);
  EXPECT_EQ(value("SELECT version FROM sync_outbox WHERE sync_uid = (SELECT sync_uid FROM "
                  "invoices WHERE id = ?)",
                  {own}),
            version_of("invoices", own));
}

TEST_F(OutboxTest, AStoreWithoutTheTriggersOrWithNewColumnsGetsThemAtItsNextStart) {
  {
    // Makes the file look like an older store, without two triggers and with a column they do not
    // know. The change is committed and the connection closed before the next service starts.
    utils::sqlite::Connection c = conn();
    c.execute("DROP TRIGGER invoices_outbox_update");
    c.execute("DROP TRIGGER spendings_outbox_insert");
    c.execute("ALTER TABLE spendings ADD COLUMN later_note TEXT");
    c.commit();
  }
  // Constructing a second service on the same file restores the triggers. The writes below still
  // go through the fixture's service, which works because triggers live in the database.
  StorageService again(db_file());
  const int64_t id = invoice("000001");
  const int64_t paper = spending();
  // Touches only the added column, so an entry at version 2 shows that the update trigger now
  // covers it.
  exec("UPDATE spendings SET later_note = 'n' WHERE id = ?", {paper});
  EXPECT_TRUE(store().set_annulled(id));
  // Each row was written twice but has a single entry, raised from version 1 to 2. The entry keeps
  // its place: the invoice comes first although it was changed last.
  EXPECT_EQ(outbox(), json::array({entry("invoices", id, "upsert", 2),
                                   entry("spendings", paper, "upsert", 2)}));
}

}  // namespace
}  // namespace qv::services::testing
