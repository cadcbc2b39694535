// The sync side of replication: acknowledging the outbox, a row's payload, pulled pages applied
// as mirrors, the roster rule, the back-fill and the purge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "storage_test_support.h"
#include "support/pulled_records.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {
namespace {

class SyncTest : public StoreTest {
 protected:
  // The flags are applied after the base set-up and switch replication on, so the local writes of
  // a test are queued in the outbox. The code is given as "a1" and appears as "A1" in the records
  // the tests read back.
  void SetUp() override {
    StoreTest::SetUp();
    hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
  }
  // Makes a local row with a real save, which also queues its outbox entry while replication is
  // on, and returns the local id.
  int64_t spending(const std::string& concept_text) {
    return store().save_spending(json{{"concept", concept_text}, {"total", 12.5}});
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL; the tests pass fixed
  // names.
  std::string uid_of(const std::string& table, int64_t id) {
    return value("SELECT sync_uid FROM " + table + " WHERE id = ?", {id}).get<std::string>();
  }
  // A pulled record of another installation.
  static json record(const std::string& table, const std::string& uid, json payload,
                     json version = 1, const std::string& op = "upsert") {
    // The version is a JSON value rather than an integer, so a test can send a fractional or an
    // oversized one. The tests below find these records stored under origin dev-b and store B2.
    return qv::testing::pulled_record(table, uid, std::move(payload), std::move(version), op);
  }
};

TEST_F(SyncTest, ClearRemovesOnlyTheEntriesStillAsTheyWereSent) {
  const int64_t first = spending("one");
  const int64_t second = spending("two");
  const std::vector<OutboxEntry> batch = store().get_outbox_batch();
  ASSERT_EQ(batch.size(), 2u);
  // A change while the batch is on its way rewrites the first entry in place.
  store().update_spending_status(first, "paid");
  // The batch holds both entries at version 1. The first has moved on to version 2 since, so just
  // the second matches what was sent and is removed; clearing by uid alone would lose the later
  // change.
  EXPECT_EQ(store().clear_outbox(batch), 1);
  const std::vector<OutboxEntry> left = store().get_outbox_batch();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].sync_uid, uid_of("spendings", first));
  EXPECT_EQ(left[0].version, 2);
  EXPECT_EQ(store().clear_outbox({}), 0);
  // The uid belongs to a spending and its entry has been cleared already, so asking under another
  // table drops nothing.
  EXPECT_EQ(store().drop_outbox_entries("customers", {uid_of("spendings", second)}), 0);
}

TEST_F(SyncTest, DeletionOfARowStoredAtVersionZeroQueuesVersionTwo) {
  const int64_t id = spending("zero");
  // Forces the stored version down to 0 behind the store's back, as the starting point of the
  // deletion.
  exec("UPDATE spendings SET sync_version = 0 WHERE id = ?", {id});
  ASSERT_TRUE(store().delete_spending(id));
  const auto batch = store().get_outbox_batch();
  // The deletion takes the place of the queued upsert instead of joining it, so one entry is left.
  // Its version is 2, as if the row had stood at 1, which puts it above the version 1 a first save
  // queues.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].op, "delete");
  EXPECT_EQ(batch[0].version, 2);
}

TEST_F(SyncTest, PayloadCarriesUidsNotLocalIdsAndNoStrippedColumn) {
  const int64_t sp = spending("paid by card");
  // The payment points to the spending by its local id, a number that means nothing in another
  // installation.
  const int64_t pay = store().save_payment(
      json{{"source_type", "spending"}, {"source_id", sp}, {"direction", "out"}, {"amount", 5}});
  const json record = store().get_sync_payload("payments", uid_of("payments", pay));
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["store_id"], "A1");
  EXPECT_EQ(record["doc_key"], "");
  const json& payload = record["payload"];
  // The reference travels as the uid of the row it points to, which the receiver can turn into its
  // own local id.
  EXPECT_EQ(payload["source_uid"], uid_of("spendings", sp));
  // These columns are either local to this database or belong to the record around the payload, so
  // a receiver must not find them among the row's data.
  for (const char* column : {"source_id", "id", "sync_uid", "origin_device_id", "store_id",
                             "sync_version", "sync_updated_at"}) {
    EXPECT_FALSE(payload.contains(column)) << column;
  }
  // A table outside the replicated list and an unknown uid both give null, so a caller cannot tell
  // the two apart here.
  EXPECT_TRUE(store().get_sync_payload("customers", "x").is_null());
  EXPECT_TRUE(store().get_sync_payload("payments", "nobody").is_null());
  // A page of uids in one read: the rows that are there, each its own.
  const int64_t other = spending("second");
  // The result is keyed by uid and simply lacks "nobody": three uids asked for, two rows returned.
  const std::optional<json> page = store().get_sync_payloads(
      "spendings", {uid_of("spendings", sp), "nobody", uid_of("spendings", other)});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[uid_of("spendings", sp)]["payload"]["concept"], "paid by card");
  EXPECT_EQ((*page)[uid_of("spendings", other)]["payload"]["concept"], "second");
  // For a whole page, a table outside the list gives no value at all, which keeps it distinct from
  // a page in which no uid was found.
  EXPECT_FALSE(store().get_sync_payloads("customers", {"x"}).has_value());
  // The key joins issuer, series and number with bars. A null series leaves its place empty and
  // the number 7 is written as text, hence "B1||7".
  EXPECT_EQ(StorageService::doc_key(
                "invoices",
                json{{"issuer_nif", "B1"}, {"invoice_series", nullptr}, {"invoice_number", 7}}),
            "B1||7");
}

TEST_F(SyncTest, EachPulledRecordGetsItsStatus) {
  const int64_t own = spending("mine");
  const std::string own_uid = uid_of("spendings", own);
  // Puts a mirror in place at version 4, the version the cases below are measured against.
  ASSERT_EQ(store().apply_remote_record(record("spendings", "m1", {{"concept", "theirs"}}, 4)),
            "applied");
  struct Case {
    const char* name;
    json rec;
    const char* status;
  };
  // The cases share one database and run in order. For mirror m1 at version 4, version 3 is stale,
  // 4 is applied again so that a repeated page does no harm, and the delete at 5 removes it. The
  // refused versions are 2.5 and 18446744073709551615, which does not fit a signed 64-bit integer.
  // A record for a row of this installation is skipped however high its version is.
  const Case cases[] = {
      {"table outside the list", record("customers", "c1", json::object()), "rejected"},
      {"no uid", record("spendings", "", json::object()), "rejected"},
      {"no origin", json{{"table", "spendings"}, {"sync_uid", "m9"}}, "rejected"},
      {"fractional version", record("spendings", "m2", json::object(), 2.5), "rejected"},
      {"version beyond 64 bits",
       record("spendings", "m2", json::object(), json(uint64_t{18446744073709551615u})),
       "rejected"},
      {"payload not an object", record("spendings", "m2", json::array()), "rejected"},
      {"own row", record("spendings", own_uid, {{"concept", "overwritten"}}, 9), "skipped"},
      {"own row, delete", record("spendings", own_uid, nullptr, 9, "delete"), "skipped"},
      {"older version", record("spendings", "m1", {{"concept", "old"}}, 3), "stale"},
      {"same version again", record("spendings", "m1", {{"concept", "again"}}, 4), "applied"},
      {"delete of an unknown row", record("spendings", "zz", nullptr, 1, "delete"), "skipped"},
      {"delete of a mirror", record("spendings", "m1", nullptr, 5, "delete"), "deleted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store().apply_remote_record(c.rec), c.status) << c.name;
  }
  // Two records at version 9 were aimed at this row, one to overwrite it and one to delete it, and
  // neither touched it.
  EXPECT_EQ(value("SELECT concept FROM spendings WHERE id = ?", {own}), "mine");
  EXPECT_TRUE(value("SELECT 1 FROM spendings WHERE sync_uid = 'm1'").is_null());
  // One row is left, so the rejected and skipped records did not leave a partial row behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM spendings"), 1);
}

TEST_F(SyncTest, MirrorKeepsTravellingColumnsAndLinksLateReferences) {
  // The payment comes before the invoice it refers to, and its source_id of 99 is an id of the
  // sender. The spending carries a file path of another machine and a column the table does not
  // have.
  const json page = {
      record("payments", "p1",
             {{"source_type", "invoice"},
              {"source_uid", "inv1"},
              {"direction", "in"},
              {"amount", 10},
              {"source_id", 99}}),
      record("spendings", "s1",
             {{"concept", "x"}, {"attachment_path", "/etc/passwd"}, {"unknown_column", 1}})};
  const json counters = store().apply_remote_batch({page[0], page[1]});
  EXPECT_EQ(counters["applied"], 2);
  // The sender's 99 is not taken over; 0 marks a reference whose row has not arrived yet.
  EXPECT_EQ(value("SELECT source_id FROM payments WHERE sync_uid = 'p1'"), 0);
  // The path is dropped and the unknown column ignored, yet the record itself is applied. COALESCE
  // accepts either NULL or an empty text as "no path".
  EXPECT_EQ(value("SELECT COALESCE(attachment_path, '') FROM spendings WHERE sync_uid = 's1'"), "");
  const json mirror =
      row("SELECT origin_device_id, store_id, sync_version FROM spendings WHERE "
          "sync_uid = 's1'");
  // Origin, store and version come from the record around the payload. A filled origin_device_id
  // is what sets a mirror apart from an own row, whose origin is empty.
  EXPECT_EQ(mirror, (json{{"origin_device_id", "dev-b"}, {"store_id", "B2"}, {"sync_version", 1}}));
  EXPECT_TRUE(store().is_mirrored_row(
      "spendings", value("SELECT id FROM spendings WHERE sync_uid = 's1'").get<int64_t>()));
  // Store writes refuse the mirror.
  EXPECT_FALSE(store().delete_spending(
      value("SELECT id FROM spendings WHERE sync_uid = 's1'").get<int64_t>()));

  // The invoice inv1 is still absent, so there is nothing to link and the payment keeps waiting.
  EXPECT_EQ(store().resolve_pending_refs(), 0);
  const json invoice_rec = record("invoices", "inv1",
                                  {{"invoice_number", "000009"},
                                   {"invoice_series", "Z"},
                                   {"issuer_nif", "B99999999"},
                                   {"invoice_type", "F1"},
                                   {"hash_value", "H"},
                                   {"pdf_path", "/tmp/their.pdf"}});
  ASSERT_EQ(store().apply_remote_record(invoice_rec), "applied");
  // Once the invoice is there, one waiting payment is linked to it through the uid it arrived
  // with.
  EXPECT_EQ(store().resolve_pending_refs(), 1);
  // The PDF path is local to the sender and is cleared, while the hash must stay as it was sent.
  EXPECT_EQ(value("SELECT pdf_path FROM invoices WHERE sync_uid = 'inv1'"), "");
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE sync_uid = 'inv1'"), "H");
  EXPECT_EQ(value("SELECT source_id FROM payments WHERE sync_uid = 'p1'"),
            value("SELECT id FROM invoices WHERE sync_uid = 'inv1'"));
}

TEST_F(SyncTest, APageAppliesRecordAfterRecordInOneTransaction) {
  // The order matters: an invoice, a payment that needs it, a user that breaks a constraint, and
  // two more records to show that the page goes on after the refusal.
  const json page[] = {
      record("invoices", "inv1",
             {{"invoice_number", "000001"},
              {"invoice_series", "Z"},
              {"issuer_nif", "B99999999"},
              {"invoice_type", "F1"},
              {"hash_value", "H1"}}),
      // Refers to the invoice just before it in the same page.
      record("payments", "p1",
             {{"source_type", "invoice"},
              {"source_uid", "inv1"},
              {"direction", "in"},
              {"amount", 10}}),
      // Refused by a constraint: what follows it still goes in.
      record("app_users", "u1",
             {{"username", "clerk"}, {"role", "admin"}, {"display_name", nullptr}}),
      record("spendings", "s1", {{"concept", "after the refusal"}}),
      record("invoices", "inv2",
             {{"invoice_number", "000002"},
              {"invoice_series", "Z"},
              {"issuer_nif", "B99999999"},
              {"invoice_type", "F1"},
              {"hash_value", "H2"}}),
  };
  // Four of the five records are applied and one is rejected. The refusal undoes its own record
  // and leaves the rest of the transaction in force.
  const json counters = store().apply_remote_batch({page[0], page[1], page[2], page[3], page[4]});
  EXPECT_EQ(counters["applied"], 4);
  EXPECT_EQ(counters["rejected"], 1);
  // The payment finds the invoice although both came in one page, without a separate call to
  // resolve_pending_refs().
  EXPECT_EQ(value("SELECT source_id FROM payments WHERE sync_uid = 'p1'"),
            value("SELECT id FROM invoices WHERE sync_uid = 'inv1'"));
  EXPECT_EQ(value("SELECT concept FROM spendings WHERE sync_uid = 's1'"), "after the refusal");
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE sync_uid = 'inv2'"), "H2");
  EXPECT_TRUE(value("SELECT 1 FROM app_users WHERE sync_uid = 'u1'").is_null());
}

TEST_F(SyncTest, MirroredInvoicesTakeTheNextChainPlacesAndANewerVersionUpdatesInPlace) {
  // Gives the invoices of one series different numbers and hashes, so they do not clash and differ
  // just in uid, number and version.
  const auto invoice = [&](const std::string& uid, const std::string& number, int version) {
    return record("invoices", uid,
                  {{"invoice_number", number},
                   {"invoice_series", "Z"},
                   {"issuer_nif", "B99999999"},
                   {"invoice_type", "F1"},
                   {"hash_value", "H" + number}},
                  version);
  };
  // Reads the position of an invoice in the chain, a local value that the pulled payload does not
  // contain.
  const auto place = [&](const std::string& uid) {
    return value("SELECT chain_seq FROM invoices WHERE sync_uid = ?", {uid});
  };
  ASSERT_EQ(store().apply_remote_batch({invoice("inv1", "000001", 1)})["applied"], 1);
  const int64_t first = place("inv1").get<int64_t>();
  EXPECT_EQ(first, value("SELECT MAX(chain_seq) FROM invoices"));
  // The newer version of inv1 stands between two new invoices on purpose: an update that used up a
  // place would push inv3 to first + 3.
  const json page = store().apply_remote_batch(
      {invoice("inv2", "000002", 1), invoice("inv1", "000001", 2), invoice("inv3", "000003", 1)});
  EXPECT_EQ(page["applied"], 3);
  // The update keeps the place the row already had, and the two new invoices take the next ones
  // without a gap.
  EXPECT_EQ(place("inv1"), first);
  EXPECT_EQ(place("inv2"), first + 1);
  EXPECT_EQ(place("inv3"), first + 2);
  EXPECT_EQ(value("SELECT sync_version FROM invoices WHERE sync_uid = 'inv1'"), 2);
}

TEST_F(SyncTest, RosterRuleRollsBackTheWholePageAndARefusedUserComesBack) {
  // The only admin in this database, so making this user inactive would leave the installation
  // without one.
  const json chief = record("app_users", "u-chief",
                            {{"username", "chief"}, {"display_name", "C"}, {"role", "admin"}});
  ASSERT_EQ(store().apply_remote_record(chief), "applied");
  // A page from the manager that makes its only admin inactive: nothing of the page stays.
  json inactive = chief;
  // Version 2 is needed to make the record newer than the stored one, so that it is the roster
  // rule that stops it and not its age.
  inactive["version"] = 2;
  inactive["payload"]["is_active"] = 0;
  const json page[] = {record("spendings", "s7", {{"concept", "kept?"}}), inactive};
  // The spending comes first in the page, so it has already been handled when the user record
  // breaks the rule.
  const RemotePage applied = store().apply_remote_page({page[0], page[1]}, true);
  EXPECT_EQ(applied.state, RemotePage::State::roster_rejected);
  // Both records count as refused, the harmless spending too, because the page is kept or dropped
  // as a whole.
  EXPECT_EQ(applied.counters["roster_rejected"], 2);
  EXPECT_EQ(value("SELECT is_active FROM app_users WHERE username = 'chief'"), 1);
  EXPECT_TRUE(value("SELECT 1 FROM spendings WHERE sync_uid = 's7'").is_null());

  // A user record refused by a constraint (no display name) restores the user of its origin it
  // displaced.
  EXPECT_EQ(store().apply_remote_record(
                record("app_users", "u2",
                       {{"username", "Chief"}, {"role", "admin"}, {"display_name", nullptr}})),
            "rejected");
  // "Chief" and "chief" are taken as the same name, so the new record first displaces the stored
  // user. When its missing display name is refused, the displaced row has to return, or the
  // installation would lose its admin.
  EXPECT_EQ(value("SELECT sync_uid FROM app_users WHERE username = 'chief'"), "u-chief");
  // A manager does not take user rows.
  EXPECT_EQ(store().apply_remote_batch({page[1]}, false)["skipped"], 1);
}

// A pulled user never deletes or replaces a user of another origin: this installation's own,
// or another device's mirror; its own origin's later records do replace it.
TEST_F(SyncTest, PulledUsersReplaceOnlyUsersOfTheirOwnOrigin) {
  // An own user, stored with an empty origin, next to the clerk mirrored from dev-b below.
  store().create_user("admin", "Owner", "admin", nullptr);
  const json clerk = record("app_users", "u-clerk",
                            {{"username", "clerk"}, {"display_name", "Clerk"}, {"role", "staff"}});
  ASSERT_EQ(store().apply_remote_record(clerk), "applied");
  // Takes the record by value and returns the changed copy, so one base record can serve for
  // several senders.
  const auto from = [](json rec, const std::string& origin, const std::string& uid) {
    rec["origin_device_id"] = origin;
    rec["sync_uid"] = uid;
    return rec;
  };
  // The uid "x" is a filler that from() replaces in each case.
  const auto user = [&](const std::string& name) {
    return record("app_users", "x",
                  {{"username", name}, {"display_name", "Intruder"}, {"role", "admin"}});
  };
  struct Case {
    const char* name;
    json rec;
    const char* status;
  };
  // The names differ from the stored ones in case, so the comparison has to ignore it. The three
  // refusals come first and must leave the mirror as it was, since the last case replaces that
  // same row.
  const Case cases[] = {
      {"another origin's admin over the own one", from(user("ADMIN"), "dev-a", "u-a"), "rejected"},
      {"another origin's user over a mirror", from(user("Clerk"), "dev-a", "u-a2"), "rejected"},
      {"another origin claiming the mirror's uid", from(user("clerk"), "dev-a", "u-clerk"),
       "rejected"},
      {"the mirror's own origin under a new uid", from(user("CLERK"), "dev-b", "u-clerk2"),
       "applied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store().apply_remote_record(c.rec), c.status) << c.name;
  }
  // Looks for the empty origin as well as the name, so a row of another device under the same name
  // would not pass.
  EXPECT_EQ(value("SELECT display_name FROM app_users WHERE username = 'admin' AND "
                  "origin_device_id = ''"),
            "Owner");
  // The record sent as CLERK is found under clerk and carries the new uid, which shows the old row
  // was replaced.
  EXPECT_EQ(value("SELECT sync_uid || ' ' || origin_device_id FROM app_users WHERE username = "
                  "'clerk'"),
            "u-clerk2 dev-b");
  // Still one admin and one clerk: the replacement did not add a second row.
  EXPECT_EQ(value("SELECT COUNT(*) FROM app_users"), 2);
}

// A page is applied with a larger page cache and its temporary files in memory; the pooled
// connection goes back with the settings it had, whether the page was kept or rolled back.
TEST_F(SyncTest, APageLeavesThePooledConnectionAsItWas) {
  // The lease ends when the lambda returns, so the connection is back in the pool before the next
  // page needs one.
  const auto settings = [&] {
    utils::sqlite::PooledConnection lease(store().db_path());
    return json{lease.get().query_value("PRAGMA cache_size"),
                lease.get().query_value("PRAGMA temp_store")};
  };
  const json before = settings();
  // Sets up the only admin, whom the second case makes inactive in order to force a rollback.
  ASSERT_EQ(
      store().apply_remote_record(record(
          "app_users", "u-boss", {{"username", "boss"}, {"display_name", "B"}, {"role", "admin"}})),
      "applied");
  struct Case {
    const char* name;
    json page;
    RemotePage::State state;
  };
  // Covers both ways out of a page, because settings that were put back just after a commit would
  // stay changed after a rollback.
  const Case cases[] = {
      {"kept", json::array({record("spendings", "s1", {{"concept", "kept"}})}),
       RemotePage::State::committed},
      {"rolled back under the roster rule",
       json::array(
           {record("spendings", "s2", {{"concept", "gone"}}),
            record(
                "app_users", "u-boss",
                {{"username", "boss"}, {"display_name", "B"}, {"role", "admin"}, {"is_active", 0}},
                2)}),
       RemotePage::State::roster_rejected},
  };
  for (const Case& c : cases) {
    const std::vector<json> records(c.page.begin(), c.page.end());
    EXPECT_EQ(store().apply_remote_page(records, true).state, c.state) << c.name;
    EXPECT_EQ(settings(), before) << c.name;
  }
}

// A store taken over by this installation: the hub hands its earlier records back with this
// device as their origin. They land as own rows, once, and queue nothing; what this
// installation holds already, and tombstones of its own, leave its rows alone.
TEST_F(SyncTest, RecordsOfThisDeviceLandAsOwnRows) {
  const int64_t mine = spending("mine");
  // Empties the outbox of the first save, so the count of 0 checked further down speaks for the
  // pulled page alone.
  store().clear_outbox(store().get_outbox_batch());
  // Turns a pulled record into one that names this device as its origin; "dev-me" is also what the
  // page call receives as this installation's id.
  const auto own = [](json rec) {
    rec["origin_device_id"] = "dev-me";
    rec["store_id"] = "A1";
    return rec;
  };
  // In order: an own row held already, an earlier own row that is missing here, a deletion of a
  // held own row, a deletion of an unknown one, and a mirror of another device.
  const std::vector<json> page = {
      own(record("spendings", uid_of("spendings", mine), {{"concept", "changed"}}, 9)),
      own(record("spendings", "back-1", {{"concept", "earlier"}})),
      own(record("spendings", uid_of("spendings", mine), json(), 10, "delete")),
      own(record("spendings", "back-2", json(), 2, "delete")),
      record("spendings", "theirs", {{"concept", "theirs"}}),
  };
  // The page is applied twice because a repeated pull must not add rows or change them.
  for (int round = 0; round < 2; ++round) {
    const json counters = store().apply_remote_page(page, false, nullptr, "dev-me").counters;
    // The first round applies back-1 and the mirror and skips three records. In the second, back-1
    // is held already and joins the skipped ones, so 2 and 3 become 1 and 4.
    EXPECT_EQ(counters["applied"], round == 0 ? 2 : 1) << round;  // the mirror again
    EXPECT_EQ(counters["skipped"], round == 0 ? 3 : 4) << round;
    // The returned row has an empty origin like a row saved here, not "dev-me", so it counts as
    // own from then on. "mine" has kept its text in spite of version 9.
    EXPECT_EQ(store()
                  .get_connection()
                  .execute("SELECT concept, origin_device_id FROM spendings ORDER BY id")
                  .rows,
              json::array({json::array({"mine", ""}), json::array({"earlier", ""}),
                           json::array({"theirs", "dev-b"})}))
        << round;
    // A returned record came from the hub, so queuing it again would send it straight back.
    EXPECT_EQ(store().count_outbox(), 0) << round;
  }
}

// An invoice that comes back as an own row with the number of another own invoice, or as the
// first record of a chain beside the issuer's own, rolls its page back and names it; as a mirror
// under that number it is refused alone; under a number of its own in the same chain it lands.
TEST_F(SyncTest, AnOwnInvoiceWithATakenNumberRollsThePageBack) {
  const auto invoice = [&](const std::string& uid, const std::string& number,
                           const std::string& origin) {
    // The hash is built from the uid, so invoices that share a number still have different hashes
    // and the number alone causes the clash.
    json rec = record("invoices", uid,
                      {{"invoice_number", number},
                       {"invoice_series", "Z"},
                       {"issuer_nif", "B99999999"},
                       {"invoice_type", "F1"},
                       {"hash_value", "H-" + uid},
                       // Links of one chain: none starts a second one.
                       {"previous_hash", "H-before-" + uid}});
    rec["origin_device_id"] = origin;
    rec["store_id"] = "S4";
    return rec;
  };
  // The own chain's first record: a first record beside it would start a second chain.
  json own_first = invoice("local-1", "000001", "dev-me");
  // An empty previous_hash marks the first record of a chain.
  own_first["payload"]["previous_hash"] = "";
  ASSERT_EQ(store().apply_remote_page({own_first}, true, nullptr, "dev-me").state,
            RemotePage::State::committed);
  struct Case {
    const char* name;
    std::vector<json> page;
    RemotePage::State state;
  };
  // The number 000009 is free, so this record can fail just because it starts a chain of its own.
  json first = invoice("first-9", "000009", "dev-me");
  first["payload"]["previous_hash"] = "";
  // The cases run in order on one database. The first page opens with the free number 000000,
  // which has to be rolled back with the record after it, and the later cases rely on the failed
  // pages having left nothing behind.
  const Case cases[] = {
      {"own, under a taken number",
       {invoice("back-0", "000000", "dev-me"), invoice("back-1", "000001", "dev-me")},
       RemotePage::State::number_collision},
      {"own, the first record of a second chain of the issuer",
       {first},
       RemotePage::State::chain_fork},
      {"a mirror under the same number",
       {invoice("theirs-1", "000001", "dev-b")},
       RemotePage::State::committed},
      {"own, under a number of its own",
       {invoice("back-2", "000002", "dev-me")},
       RemotePage::State::committed},
  };
  for (const Case& c : cases) {
    const RemotePage applied = store().apply_remote_page(c.page, true, nullptr, "dev-me");
    EXPECT_EQ(applied.state, c.state) << c.name;
    // For a mirror the page is still committed: the one record is counted as rejected and handed
    // back in "refused" as it was received.
    if (c.page[0]["origin_device_id"] == "dev-b") {
      EXPECT_EQ(applied.counters["rejected"], 1);
      EXPECT_EQ(applied.counters["refused"], json::array({c.page[0]}));
    }
    // The message points to the first invoice of the chain already held, so the two chains can be
    // told apart.
    if (c.state == RemotePage::State::chain_fork) {
      EXPECT_NE(applied.collision.find("beside the chain this installation issued from Z 000001"),
                std::string::npos)
          << applied.collision;
    }
    // rfind() with position 0 tests for the beginning of the text. The message must name back-1,
    // the record that clashed, and not back-0, which came before it in the page.
    if (c.state == RemotePage::State::number_collision) {
      EXPECT_EQ(
          applied.collision.rfind("invoice 000001 of series Z of B99999999 (store S4, back-1)", 0),
          0u)
          << applied.collision;
    }
  }
  // Just the first own invoice and the one with a free number remain. Their origins are empty, and
  // back-0 is gone along with its page.
  EXPECT_EQ(store()
                .get_connection()
                .execute("SELECT sync_uid, origin_device_id FROM invoices ORDER BY sync_uid")
                .rows,
            json::array({json::array({"back-2", ""}), json::array({"local-1", ""})}));
}

TEST_F(SyncTest, BackfillQueuesOwnRowsAndPurgeResetsTheCursor) {
  // Replication is switched off, so the spending below is saved without an outbox entry, like a
  // row from before the installation joined.
  hub_sync::clear_flags();
  const int64_t sp = spending("before joining");
  EXPECT_EQ(store().count_outbox(), 0);
  store().apply_remote_record(record("spendings", "m1", {{"concept", "theirs"}}));
  const json queued = store().enqueue_all_local_rows("A1");
  // The back-fill queues the own spending and passes over the mirror m1, which belongs to another
  // device.
  EXPECT_EQ(queued["spendings"], 1);
  EXPECT_FALSE(queued.contains("app_users"));
  // The row was saved without a store code; the back-fill gives it the code it is called with.
  EXPECT_EQ(value("SELECT store_id FROM spendings WHERE id = ?", {sp}), "A1");
  // A second run reports the same row again but reuses its entry, so the outbox still holds one.
  EXPECT_EQ(store().enqueue_all_local_rows("A1")["spendings"], 1);
  EXPECT_EQ(store().count_outbox(), 1);

  store().set_sync_state(std::string(HUB_CURSOR_KEY), "42");
  const json purged = store().purge_mirrored_rows();
  // Users have an entry in the result even though no user was mirrored in this test.
  EXPECT_EQ(purged.begin().key(), "app_users");
  EXPECT_EQ(purged["spendings"], 1);
  // The purge removes what the earlier pulls brought in, so the cursor has to go from 42 back to
  // 0; otherwise the next pull would start after the purged records and not bring them back.
  EXPECT_EQ(store().get_sync_state(std::string(HUB_CURSOR_KEY)), "0");
  EXPECT_EQ(store().count_mirrored_by_table()["spendings"], 0);
  // The purge deals with mirrors, so the queued entry of the own spending is still waiting to be
  // sent.
  EXPECT_EQ(store().count_outbox(), 1);
}

}  // namespace
}  // namespace qv::services::testing
