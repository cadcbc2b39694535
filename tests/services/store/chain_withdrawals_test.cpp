// An own record the hub refused leaves its installation's chain only where nothing else holds it
// there; once out, the next record follows the one before it, the queue never sends it, the
// chain check passes over it, and it can be deleted but not corrected back into the chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <future>
#include <string>

#include "services/store/aeat_in_flight.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/storage_test_support.h"
#include "support/pulled_records.h"
#include "utils/chain_lock.h"

namespace qv::services::testing {
namespace {

class ChainWithdrawalsTest : public StoreTest {
 protected:
  std::string uid_of(int64_t id) const {
    return value("SELECT sync_uid FROM invoices WHERE id = ?", {id}).get<std::string>();
  }
};

// stored in the preproduction chain (A-2 in `status`): whether A-2 may leave the
// chain.
TEST_F(ChainWithdrawalsTest, OnlyARecordNothingElseHoldsLeavesTheChain) {
  enum class Then { nothing, followed, in_flight, corrected_before };
  struct Case {
    const char* name;
    const char* mode;
    const char* status;  // none: the status the store gives it
    Then then;
    bool withdrawn;
  };
  for (const Case& c : {
           Case{"queued, the head", "preproduction", nullptr, Then::nothing, true},
           Case{"signed locally, the head", "local_compliance", nullptr, Then::nothing, true},
           Case{"a record follows it", "preproduction", nullptr, Then::followed, false},
           Case{"the agency took it", "preproduction", "Correcto", Then::nothing, false},
           Case{"sent, no answer yet", "preproduction", nullptr, Then::in_flight, false},
           Case{"a correction replaced a version", "preproduction", nullptr, Then::corrected_before,
                false},
       }) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM superseded_records");
    exec("DELETE FROM aeat_in_flight");
    exec("DELETE FROM invoices");
    exec("DELETE FROM sync_state");
    set_mode(c.mode);
    append({.number = "000001"}, "H1");
    const int64_t id = append({.number = "000002"}, "H2");
    if (c.status != nullptr)
      exec("UPDATE invoices SET aeat_status = ? WHERE id = ?", {c.status, id});
    if (c.then == Then::followed) append({.number = "000003"}, "H3");
    if (c.then == Then::in_flight) {
      utils::sqlite::Connection conn = this->conn();
      hold_in_flight(conn, id);
      conn.commit();
    }
    if (c.then == Then::corrected_before) {
      exec(
          "INSERT INTO superseded_records (invoice_id, chain_seq, issuer_nif, hash_value, "
          "previous_hash) VALUES (?, 0, 'B12345678', 'H2-old', 'H1')",
          {id});
    }
    EXPECT_EQ(withdraw_from_chain(store(), uid_of(id)), c.withdrawn);
    EXPECT_EQ(withdrawn_records(store()).size(), c.withdrawn ? 1u : 0u);
    const std::string env =
        c.mode == std::string("local_compliance") ? "local_compliance" : "preproduction";
    const std::string head = store().get_last_invoice_hash("B12345678", env).hash_value;
    EXPECT_EQ(head, c.withdrawn ? "H1" : c.then == Then::followed ? "H3" : "H2");
  }
}

// Withdrawn, A-2 is no link: A-3 follows A-1, the chain checks, the queue lists
// only, A-2 is not corrected back into the chain, and its removal, though A-3 comes after it,
// ends the withdrawal.
TEST_F(ChainWithdrawalsTest, AWithdrawnRecordIsNoLinkOfTheChain) {
  set_mode("preproduction");
  append({.number = "000001"}, "H1");
  const int64_t withdrawn = append({.number = "000002"}, "H2");
  ASSERT_TRUE(withdraw_from_chain(store(), uid_of(withdrawn)));
  // Asked again, it stays out.
  EXPECT_TRUE(withdraw_from_chain(store(), uid_of(withdrawn)));
  const int64_t next = append({.number = "000003"}, "H3");
  EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE id = ?", {next}), "H1");
  EXPECT_TRUE(store().verify_hash_chain("B12345678"));
  EXPECT_FALSE(store().is_top_of_chain(withdrawn, "B12345678"));
  EXPECT_TRUE(store().is_top_of_chain(next, "B12345678"));
  json queued = json::array();
  for (const json& row : store().get_pending_invoices("preproduction")) {
    queued.push_back(row["invoice_number"]);
  }
  EXPECT_EQ(queued, json::array({"000001", "000003"}));
  EXPECT_TRUE(store().mark_in_flight({withdrawn}).empty());
  EXPECT_THROW(store().replace_rejected_record(withdrawn, make_invoice({.number = "000002"}),
                                               "H2-new", "H3", ""),
               std::invalid_argument);
  EXPECT_EQ(value("SELECT hash_value FROM invoices WHERE id = ?", {withdrawn}), "H2");
  EXPECT_TRUE(store().delete_invoice("H2"));
  EXPECT_TRUE(withdrawn_records(store()).empty());
  EXPECT_TRUE(store().verify_hash_chain("B12345678"));
}

// Another process issues A-3: it holds the chain lock from reading the head to storing
// A-3 after it. A withdrawal of A-2 asked meanwhile waits for the lock and then finds A-3 after
// A-2 stays in the chain, which verifies. Asked after the issue (the control) it is refused
// alike; asked with nothing issued it is taken.
TEST_F(ChainWithdrawalsTest, AWithdrawalWaitsForTheChainLockOfAnIssue) {
  for (const bool issuing : {true, false}) {
    SCOPED_TRACE(issuing ? "beside an issue" : "nothing issued");
    exec("DELETE FROM invoices");
    exec("DELETE FROM sync_state");
    set_mode("preproduction");
    append({.number = "000001"}, "H1");
    const int64_t second = append({.number = "000002"}, "H2");
    if (!issuing) {
      EXPECT_TRUE(withdraw_from_chain(store(), uid_of(second)));
      continue;
    }
    int ready[2];
    int ended[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(ended), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const utils::ChainLock lock(db_file());
      const auto head = store().get_last_invoice_hash("B12345678", "preproduction");
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      // Stores once the withdrawal waits for the lock, or has ended without it.
      const int watched = ::open(utils::chain_lock_file(db_file())->c_str(), O_RDONLY);
      while (true) {
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        held.l_start = utils::WAIT_BYTE;
        held.l_len = 1;
        if (::fcntl(watched, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK) break;
        struct pollfd end {ended[0], POLLIN, 0};
        if (::poll(&end, 1, 20) > 0) break;
      }
      models::Invoice third = make_invoice({.number = "000003"});
      third.environment = "preproduction";
      store().save_invoice(third, "H3", head.hash_value);
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::future<bool> withdrawal = std::async(std::launch::async, [&] {
      const bool withdrawn = withdraw_from_chain(store(), uid_of(second));
      EXPECT_EQ(::write(ended[1], "e", 1), 1);
      return withdrawn;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(withdrawal.get());
    for (const int fd : {ready[0], ready[1], ended[0], ended[1]}) ::close(fd);
    EXPECT_TRUE(withdrawn_records(store()).empty());
    EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE hash_value = 'H3'"), "H2");
    EXPECT_TRUE(store().verify_hash_chain("B12345678"));
    // Asked again after the issue, it is refused alike.
    EXPECT_FALSE(withdraw_from_chain(store(), uid_of(second)));
  }
}

// stored, A-2 withdrawn or not. A pulled record that follows A-1, as A-2 does, or that
// takes A-2's number: as an own row of this installation (a claim's records) it rolls its page
// back only while A-2 is a link of the chain; as another installation's mirror, it is refused
// only then too.
TEST_F(ChainWithdrawalsTest, AWithdrawnRecordHoldsNoPlaceNorNumberForAPulledOne) {
  struct Case {
    const char* name;
    const char* origin;
    const char* number;
    bool withdrawn;
    RemotePage::State state;
    int64_t rejected;  // the page's records refused
  };
  for (const Case& c : {
           Case{"own, after A-1, A-2 withdrawn", "dev-me", "000007", true,
                RemotePage::State::committed, 0},
           Case{"own, after A-1, A-2 in the chain", "dev-me", "000007", false,
                RemotePage::State::chain_fork, 1},
           Case{"a mirror after A-1, A-2 withdrawn", "dev-b", "000007", true,
                RemotePage::State::committed, 0},
           Case{"a mirror after A-1, A-2 in the chain", "dev-b", "000007", false,
                RemotePage::State::committed, 1},
           Case{"a mirror of A-2's number, A-2 withdrawn", "dev-b", "000002", true,
                RemotePage::State::committed, 0},
           Case{"a mirror of A-2's number, A-2 in the chain", "dev-b", "000002", false,
                RemotePage::State::committed, 1},
       }) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM invoices");
    exec("DELETE FROM sync_state");
    set_mode("preproduction");
    append({.number = "000001"}, "H1");
    const int64_t second = append({.number = "000002"}, "H2");
    if (c.withdrawn) {
      ASSERT_TRUE(withdraw_from_chain(store(), uid_of(second)));
    }
    json rec = qv::testing::pulled_record("invoices", std::string("pulled-") + c.name,
                                          {{"invoice_number", c.number},
                                           {"invoice_series", "A"},
                                           {"issuer_nif", "B12345678"},
                                           {"invoice_type", "F1"},
                                           {"hash_value", "H-pulled"},
                                           {"previous_hash", "H1"}});
    rec["origin_device_id"] = c.origin;
    const RemotePage applied = store().apply_remote_page({rec}, true, nullptr, "dev-me");
    EXPECT_EQ(applied.state, c.state) << applied.collision;
    EXPECT_EQ(applied.counters.value("rejected", json(0)), c.rejected) << applied.counters;
  }
}

}  // namespace
}  // namespace qv::services::testing
