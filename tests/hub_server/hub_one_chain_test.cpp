// One number once and one record after each record, at the hub and at every installation,
// whatever road brings an invoice: a retired computer's delivery that meets the new computer's
// own invoice, and a claim's move of mirrored invoices onto an installation's own chain.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "hub_server/core.h"
#include "hub_server/hub_installation.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

class HubOneChainTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
  }
  void TearDown() override {
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
};

// A hub, a store that issued `issued` invoices of series S and a head office that mirrors them.
struct MirroringOffice {
  MirroringOffice(const std::filesystem::path& at, const std::string& shop_name,
                  const std::string& code, int issued)
      : hub(at / "hub"),
        shop(at, shop_name, hub.url(), "store", code),
        office(at, "office", hub.url(), "manager", "") {
    shop.sync.apply_flags(json());
    ready = shop.issue(issued) && shop.sync.run_cycle() && office.sync.run_cycle() &&
            office.sync.get_status()["mirrored"]["invoices"] == issued;
  }
  LocalHub hub;
  Installation shop;
  Installation office;
  bool ready = false;
};

bool chain_verifies(Installation& installation) {
  return services::InvoiceService(installation.store, installation.folder / "invoices")
      .verify_chain_integrity("B44444444");
}

// How many invoice records of `doc_key` the hub holds.
int count_at_hub(HubCore& core, const DeviceCredentials& manager, const std::string& doc_key) {
  int count = 0;
  const json pulled = core.pull("default", manager, 0, "all", json());
  for (const json& rec : pulled["records"]) {
    if (rec["table"] == "invoices" && rec["doc_key"] == doc_key) ++count;
  }
  return count;
}

// The new computer of store S5 recovered S-000001..3 and issued its own S-000004, not sent yet;
// then the old one, which issued its S-000004 before it learned of the claim, delivers it. The
// hub takes the first S-000004 it is given and refuses the second by name; the new computer
// names both its refused invoice and the one it refuses, issues nothing while that stands, and
// says so at every cycle; its chain still verifies.
TEST_F(HubOneChainTest, TheOldComputersUnsentNumberAfterTheNewOneIssuedIt) {
  LocalHub hub(root() / "hub");
  Installation old_pc(root(), "old-pc", hub.url(), "store", "S5");
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(3));
  ASSERT_TRUE(old_pc.sync.run_cycle());
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(1));
  const json boss =
      hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const DeviceCredentials head_office{"boss", boss["device_secret"]};
  const json handed = hub.core.hand_over("default", head_office,
                                         json{{"device_id", "new-pc"}, {"store_code", "S5"}});
  Installation new_pc(root(), "new-pc", hub.url(), "store", "S5");
  ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
  ASSERT_TRUE(new_pc.sync.run_cycle());
  new_pc.sync.apply_flags(json());
  ASSERT_TRUE(new_pc.issue(1, "S", 99.0));

  EXPECT_FALSE(old_pc.sync.run_cycle());
  EXPECT_EQ(old_pc.sync.get_status()["last_result"]["pushed"]["accepted"], 1);
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_FALSE(new_pc.sync.run_cycle()) << cycle;
    const json s = new_pc.sync.get_status();
    const std::string error = s["last_error"];
    EXPECT_EQ(error.rfind("number_collision: invoice 000004 of series S of B44444444", 0), 0u)
        << error;
    EXPECT_NE(error.find("rejected 1: number_taken invoices/B44444444|S|000004"), std::string::npos)
        << error;
    EXPECT_NE(s["chain_stopped"], "") << cycle;
    EXPECT_EQ(count_at_hub(hub.core, head_office, "B44444444|S|000004"), 1) << cycle;
  }
  new_pc.sync.apply_flags(json());
  EXPECT_FALSE(new_pc.issue(1));
  EXPECT_EQ(new_pc.own_invoices().size(), 4u);
  EXPECT_TRUE(chain_verifies(new_pc));
}

// A head office that mirrors store S7's S-000001..2 takes S7's place by a claim, and the move
// makes those invoices its own. Beside an own chain of the issuer in series T they would be a
// second chain, beside an own S-000001 a second S-000001: the pull stops before the move, names
// it at every cycle, and nothing more is issued; the chain check fails while two S-000001 are
// held. With no own chain the move passes and the next invoice follows S-000002.
TEST_F(HubOneChainTest, AClaimsMoveOfMirrorsKeepsOneChain) {
  struct Case {
    const char* name;
    const char* own_series;
    const char* stop;
    bool verifies;  // once stopped
  };
  for (const Case& c : {Case{"another series", "T", "chain_fork", true},
                        Case{"the same series", "S", "number_collision", false},
                        Case{"no own invoice", "", "", true}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MirroringOffice mirroring(root() / c.name, "st-old", "S7", 2);
    ASSERT_TRUE(mirroring.ready);
    Installation& office = mirroring.office;
    if (*c.own_series != '\0') {
      office.sync.apply_flags(json());
      ASSERT_TRUE(office.issue(1, c.own_series, 50.0));
    }
    const json handed = office.sync.hand_over("office", "S7", "manager", "");
    ASSERT_TRUE(handed["ok"]) << handed;
    office.config.update_hub_settings([](json& s) { s["store_code"] = "S7"; });
    ASSERT_TRUE(office.sync.register_now(false, handed["claim_code"])["ok"]);
    const size_t own_before = office.own_invoices().size();
    if (*c.stop == '\0') {
      ASSERT_TRUE(office.sync.run_cycle()) << office.sync.get_status()["last_error"];
      office.sync.apply_flags(json());
      ASSERT_TRUE(office.issue(1));
      const json own = office.own_invoices();
      ASSERT_EQ(own.size(), 3u);
      EXPECT_EQ(own[2][0], "000003");
      EXPECT_TRUE(chain_verifies(office));
      continue;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      EXPECT_FALSE(office.sync.run_cycle()) << cycle;
      const json s = office.sync.get_status();
      const std::string error = s["last_error"];
      EXPECT_EQ(error.rfind(std::string(c.stop) + ": invoice 000001 of series S of B44444444", 0),
                0u)
          << error;
      EXPECT_NE(error.find("moves from device st-old to this installation"), std::string::npos)
          << error;
      EXPECT_NE(s["chain_stopped"], "") << cycle;
      EXPECT_EQ(office.own_invoices().size(), own_before) << cycle;
    }
    office.sync.apply_flags(json());
    EXPECT_FALSE(office.issue(1));
    EXPECT_EQ(chain_verifies(office), c.verifies);
  }
}

// The head office mirrors store S1's S-000001..3. A mirror of another computer with one of their
// numbers, or one that follows a record another already follows, as a hub of an earlier release
// passed on, is refused by the pull and kept to be offered again, and the chain check holds; one
// of a number and a place of its own is taken.
TEST_F(HubOneChainTest, APulledRecordOfAHeldNumberOrLinkIsRefused) {
  struct Case {
    const char* name;
    const char* number;    // of the copy of S-000002 another computer sent
    const char* previous;  // the record it follows; none: S-000001
    bool refused;
  };
  for (const Case& c : {Case{"one number twice", "000002", nullptr, true},
                        Case{"two records after one", "000009", nullptr, true},
                        Case{"a number and a place of its own", "000009", "elsewhere", false}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MirroringOffice mirroring(root() / c.name, "S1", "S1", 3);
    ASSERT_TRUE(mirroring.ready);
    Installation& office = mirroring.office;

    const json pulled = mirroring.hub.core.pull("default", office.credentials(), 0, "all", json());
    json copy;
    for (const json& rec : pulled["records"]) {
      if (rec["doc_key"] == "B44444444|S|000002") copy = rec;
    }
    ASSERT_TRUE(copy.is_object());
    copy["sync_uid"] = "ghost-invoice";
    copy["origin_device_id"] = "ghost";
    copy["doc_key"] = std::string("B44444444|S|") + c.number;
    copy["payload"]["invoice_number"] = c.number;
    copy["payload"]["hash_value"] = "ghost-fingerprint";
    if (c.previous != nullptr) copy["payload"]["previous_hash"] = c.previous;
    const services::RemotePage page = office.store->apply_remote_page({copy}, false);
    ASSERT_EQ(page.state, services::RemotePage::State::committed);
    EXPECT_EQ(page.counters["rejected"], c.refused ? 1 : 0);
    EXPECT_EQ(page.counters.value("refused", json::array()),
              c.refused ? json::array({copy}) : json::array());
    EXPECT_EQ(office.sync.get_status()["mirrored"]["invoices"], c.refused ? 3 : 4);
    EXPECT_TRUE(chain_verifies(office));
  }
}

}  // namespace
}  // namespace qv::hub
