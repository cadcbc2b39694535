// What a removal under a hub leaves at the store: the deleted own invoice kept until the hub
// answers, the issuer's chain waiting meanwhile, the record given back as it was when the hub
// refuses the removal, and a tombstone of an own record the hub holds, later than the row,
// removing it as it removes a mirror.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "services/store/chain_stops.h"
#include "services/store/hub_removals.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_test_support.h"
#include "support/pulled_records.h"

namespace qv::services::testing {
namespace {

class HubRemovalsTest : public StoreTest {
 protected:
  // stored in the preproduction chain, nothing else; replication off.
  void start() {
    hub_sync::clear_flags();
    for (const char* table : {"invoices", "sync_state", "sync_outbox"}) {
      exec("DELETE FROM " + std::string(table));
    }
    set_mode("preproduction");
    append({.number = "000001"}, "H1");
    second_ = append({.number = "000002"}, "H2");
  }
  std::string uid_of(int64_t id) const {
    return value("SELECT sync_uid FROM invoices WHERE id = ?", {id}).get<std::string>();
  }
  // An issue of the next record after the chain's head; its refusal's words, empty when taken.
  std::string issue_refusal() {
    try {
      append({.number = "000003"}, "H3");
      return "";
    } catch (const ChainStopped& stopped) {
      return stopped.what();
    }
  }
  // A-2 billed a delivered note, a quote's deposit slot and a recurring period.
  void bill_with_second() {
    exec("DELETE FROM sales_notes");
    exec("DELETE FROM budgets");
    exec("DELETE FROM recurring_invoice_history");
    exec("INSERT INTO sales_notes (note_number, issue_date, customer_name, status, invoice_id, "
         "invoice_ref, invoiced_at) VALUES ('N-1', '2025-01-01', 'Cliente', 'invoiced', ?, "
         "'A-000002', '2025-01-02')",
         {second_});
    exec("INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
         "total_amount, status, initial_invoice_id, initial_invoice_uid) VALUES ('P-1', "
         "'2025-01-01', '[]', 100, 21, 121, 'initial_sent', ?, ?)",
         {second_, uid_of(second_)});
    exec("INSERT INTO recurring_invoice_history (recurring_invoice_id, generated_invoice_id) "
         "VALUES (1, ?)",
         {second_});
  }
  // What A-2 billed, in one line: the note's status, the quote's slot and status, the
  // template's history rows.
  std::string billed() const {
    return value("SELECT status || ' ' || COALESCE(invoice_id, '-') FROM sales_notes")
               .get<std::string>() +
           " / " +
           value("SELECT status || ' ' || COALESCE(initial_invoice_id, '-') FROM budgets")
               .get<std::string>() +
           " / " +
           std::to_string(
               value("SELECT COUNT(*) FROM recurring_invoice_history").get<int64_t>());
  }
  int64_t second_ = 0;
};

// A-2 deleted while replication is on or off. On: kept, and the issuer's next issue waits,
// naming the removal, until the hub answers; given back when the hub refuses it (A-2 with its
// fingerprint, the chain verifying, the next issue after it); forgotten when the hub takes it
// (the next issue after A-1). Off, or with a hub that never took a row of this installation (the
// controls): nothing waits.
TEST_F(HubRemovalsTest, ARemovalWaitsForTheHubAndARefusedOneGivesTheRecordBack) {
  enum class Answer { refused, taken, no_hub, none_sent };
  for (const Answer answer : {Answer::refused, Answer::taken, Answer::no_hub, Answer::none_sent}) {
    SCOPED_TRACE(static_cast<int>(answer));
    start();
    hub_sync::apply_flags(answer == Answer::no_hub
                              ? json::object()
                              : json{{"enabled", true}, {"role", "store"}, {"store_code", "S1"}});
    // The hub took rows of this installation.
    if (answer != Answer::none_sent) store().set_sync_state("hub_own_sent", "1");
    const std::string uid = uid_of(second_);
    ASSERT_TRUE(store().delete_invoice("H2"));
    if (answer == Answer::no_hub || answer == Answer::none_sent) {
      EXPECT_EQ(issue_refusal(), "");
      continue;
    }
    EXPECT_NE(issue_refusal().find("the hub has not answered yet the removal of invoice A-000002"),
              std::string::npos);
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 1);
    std::string previous = "H1";
    if (answer == Answer::refused) {
      EXPECT_EQ(give_back(store(), uid, "dev-me"), "A-000002");
      EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE sync_uid = ?", {uid}), "H2");
      EXPECT_EQ(value("SELECT origin_device_id FROM invoices WHERE sync_uid = ?", {uid}), "");
      previous = "H2";
    } else {
      end_removal(store(), uid);
    }
    EXPECT_EQ(issue_refusal(), "");
    EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE hash_value = 'H3'"), previous);
    EXPECT_TRUE(store().verify_hash_chain("B12345678"));
  }
}

// The hub's tombstone of A-2, an own record, at a later version than the row: A-2 goes, and the
// next record follows A-1. At the row's own version, or of another installation's row of that
// uid (the controls), A-2 stays.
TEST_F(HubRemovalsTest, AnOwnTombstoneLaterThanTheRowRemovesIt) {
  struct Case {
    const char* name;
    const char* origin;
    int version_over_row;
    bool removed;
  };
  for (const Case& c : {Case{"own, later", "dev-me", 1, true},
                        Case{"own, the row's version", "dev-me", 0, false},
                        Case{"another installation's", "dev-b", 1, false}}) {
    SCOPED_TRACE(c.name);
    start();
    const int64_t version =
        value("SELECT COALESCE(sync_version, 1) FROM invoices WHERE id = ?", {second_})
            .get<int64_t>();
    json tombstone = qv::testing::pulled_record("invoices", uid_of(second_), json::object(),
                                                version + c.version_over_row, "delete");
    tombstone["origin_device_id"] = c.origin;
    const RemotePage page = store().apply_remote_page({tombstone}, true, nullptr, "dev-me");
    ASSERT_EQ(page.state, RemotePage::State::committed);
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE id = ?", {second_}), c.removed ? 0 : 1);
    EXPECT_EQ(store().get_last_invoice_hash("B12345678", "preproduction").hash_value,
              c.removed ? "H1" : "H2");
  }
}

// A-2 billed a note, a quote's deposit and a recurring period, then goes by a road of the hub:
// its tombstone pulled (another installation's mirror, or an own record at a later version), or
// its kept removal taken by the hub. What it billed is billable again in that transaction: the
// note delivered, the quote's slot empty and the quote approved, the history without it. The
// controls: a tombstone at the own row's version, and a kept removal the hub has not answered
// yet, leave A-2's billing as it stands; one the hub refuses gives A-2 back under a new row,
// which its billing names.
TEST_F(HubRemovalsTest, ARemovalByTheHubReleasesWhatTheRecordBilled) {
  enum class Road {
    mirror_tombstone,
    own_tombstone,
    own_tombstone_same_version,
    taken,
    awaited,
    refused
  };
  struct Case {
    const char* name;
    Road road;
    bool released;
  };
  for (const Case& c : {Case{"a mirror's tombstone", Road::mirror_tombstone, true},
                        Case{"an own tombstone, later", Road::own_tombstone, true},
                        Case{"an own tombstone, the row's version", Road::own_tombstone_same_version,
                             false},
                        Case{"a kept removal the hub took", Road::taken, true},
                        Case{"a kept removal not answered yet", Road::awaited, false},
                        Case{"a kept removal the hub refused", Road::refused, false}}) {
    SCOPED_TRACE(c.name);
    start();
    const std::string uid = uid_of(second_);
    if (c.road == Road::mirror_tombstone) {
      exec("UPDATE invoices SET origin_device_id = 'dev-b' WHERE id = ?", {second_});
    }
    bill_with_second();
    const auto held = [&](int64_t id) {
      return "invoiced " + std::to_string(id) + " / initial_sent " + std::to_string(id) + " / 1";
    };
    ASSERT_EQ(billed(), held(second_));
    if (c.road == Road::taken || c.road == Road::awaited || c.road == Road::refused) {
      hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "S1"}});
      store().set_sync_state("hub_own_sent", "1");
      ASSERT_TRUE(store().delete_invoice("H2"));
      if (c.road == Road::taken) end_removal(store(), uid);
      // Given back under a new row, which what A-2 billed names.
      if (c.road == Road::refused) {
        ASSERT_EQ(give_back(store(), uid, "dev-me"), "A-000002");
        second_ = value("SELECT id FROM invoices WHERE sync_uid = ?", {uid}).get<int64_t>();
      }
    } else {
      const int64_t version =
          value("SELECT COALESCE(sync_version, 1) FROM invoices WHERE id = ?", {second_})
              .get<int64_t>();
      json tombstone = qv::testing::pulled_record(
          "invoices", uid, json::object(),
          version + (c.road == Road::own_tombstone_same_version ? 0 : 1), "delete");
      tombstone["origin_device_id"] = c.road == Road::mirror_tombstone ? "dev-b" : "dev-me";
      const RemotePage page = store().apply_remote_page({tombstone}, true, nullptr, "dev-me");
      ASSERT_EQ(page.state, RemotePage::State::committed);
    }
    EXPECT_EQ(billed(), c.released ? "delivered - / approved - / 0" : held(second_));
  }
}

}  // namespace
}  // namespace qv::services::testing
