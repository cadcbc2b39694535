// A claim's registration ended by a kill right after each commit of its own, against the hub's
// HTTP transport on 127.0.0.1 with real installations: the next start finishes the claim, and
// the new computer waits for its records, opens the chain it took over and pulls from the start
// as one that was never stopped.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "hub_server/hub_installation.h"
#include "services/store/chain_stops.h"
#include "support/kill_after_commit.h"

namespace qv::hub {
namespace {

class HubClaimRegistrationTest : public HubInstallationsTest {
 protected:
  struct Outcome {
    bool killed = false;
    json marks;     // the claim's marks once the next start registered
    json invoices;  // the own invoice numbers once its first cycle ran
  };

  // Store S5's computer issued three invoices; the new one registers with the claim code of
  // its hand-over in a child killed right after its `nth` commit (0: never), and starts again.
  // `answer_lost`: the hub took the claim, but its answer never reached the child.
  Outcome claim_killed_after(int nth, bool answer_lost) {
    const std::string tag = std::to_string(nth) + (answer_lost ? "-lost" : "");
    LocalHub hub(root() / ("hub-" + tag));
    Installation old_pc(root(), "old-pc-" + tag, hub.url(), "store", "S5");
    old_pc.sync.apply_flags(json());
    EXPECT_TRUE(old_pc.issue(3));
    EXPECT_TRUE(old_pc.sync.run_cycle());
    const json boss =
        hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
    const std::string name = "new-pc-" + tag;
    const json handed = hub.core.hand_over("default", {"boss", boss["device_secret"]},
                                           json{{"device_id", name}, {"store_code", "S5"}});
    const std::string claim = handed["claim_code"];
    Installation new_pc(root(), name, hub.url(), "store", "S5");
    // Its secret, kept before the hub hears of it, is in the settings the next start reads.
    const std::string secret(64, '7');
    new_pc.config.update_hub_settings(
        [&](nlohmann::ordered_json& s) { s["device_secret"] = secret; });
    Outcome out;
    out.killed = qv::testing::killed_after_commit(new_pc.store->db_path(), nth, [&] {
      if (answer_lost) return;
      const json registered = new_pc.sync.register_now(false, claim);
      if (registered["ok"] != true) throw std::runtime_error(registered.dump());
    });
    if (answer_lost) {
      EXPECT_TRUE(new_pc.store->set_sync_states({{"hub_claim", claim}}));
      hub.core.register_device(
          "default",
          json{{"device_id", name}, {"role", "store"}, {"store_code", "S5"}, {"claim_code", claim}},
          {name, secret});
    }
    // The next start.
    const json again = new_pc.sync.register_now();
    EXPECT_EQ(again["ok"], true) << again;
    out.marks = json::object();
    for (const std::string_view key : {services::HUB_RECOVERY_PENDING_KEY,
                                       services::HUB_CHAIN_OPENING_KEY, services::HUB_CURSOR_KEY,
                                       std::string_view("hub_claim")}) {
      out.marks[std::string(key)] = new_pc.store->get_sync_state(std::string(key));
    }
    new_pc.issue_before_records_are_back();
    EXPECT_TRUE(new_pc.sync.run_cycle());
    out.invoices = json::array();
    for (const json& row : new_pc.own_invoices()) out.invoices.push_back(row[0]);
    return out;
  }
};

TEST_F(HubClaimRegistrationTest, AClaimKilledAfterAnyCommitIsFinishedByTheNextStart) {
  // Control: a registration never stopped.
  const Outcome whole = claim_killed_after(0, false);
  EXPECT_FALSE(whole.killed);
  EXPECT_EQ(whole.marks, (json{{"hub_recovery_pending", "1"},
                               {"hub_chain_opening", "needed"},
                               {"hub_cursor", "0"},
                               {"hub_claim", ""}}));
  EXPECT_EQ(whole.invoices, (json{"000001", "000002", "000003"})) << whole.invoices;
  int nth = 1;
  for (; nth < 20; ++nth) {
    const Outcome killed = claim_killed_after(nth, false);
    if (!killed.killed) break;
    EXPECT_EQ(killed.marks, whole.marks) << "killed after commit " << nth;
    EXPECT_EQ(killed.invoices, whole.invoices) << "killed after commit " << nth;
  }
  EXPECT_GT(nth, 1) << "the registration commits nothing";
  // The hub took the claim, and the answer was lost before the store heard of it: the next
  // start asks with the kept claim again and is answered as the claim it took.
  const Outcome lost = claim_killed_after(0, true);
  EXPECT_EQ(lost.marks, whole.marks);
  EXPECT_EQ(lost.invoices, whole.invoices);
}

}  // namespace
}  // namespace qv::hub
