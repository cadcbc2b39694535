// One number once and one record after each record, at the hub and at every installation,
// whatever road brings an invoice: a claim's move of mirrored invoices onto an installation's own
// chain, a pulled mirror of a number or a place held, a store moved to a new computer (which
// rebuilds its chain in the order of its links and issues only once it is back), a push judged
// by the record it carries (never its envelope), a mirror's number not issued again, and a
// retired computer's delivery that extends the chain or is refused by name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "hub_server/hub_installation.h"
#include "hub_server/standalone.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/chain_stops.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/database_copy.h"
#include "support/hub_front.h"
#include "support/test_env.h"
#include "support/throttle_proxy.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

class HubOneChainTest : public HubInstallationsTest {
 protected:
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

// An installation that caught up: no error named, its chain not stopped, nothing queued.
void expect_caught_up(Installation& installation) {
  SCOPED_TRACE(installation.folder.string());
  const json s = installation.sync.get_status();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(s["chain_stopped"], "");
  EXPECT_EQ(s["pending"], 0);
}

// The keys of the invoices the hub in `folder` holds standing (removals left out), in order.
json hub_invoice_keys(const std::filesystem::path& folder) {
  return utils::sqlite::Connection::open((folder / "hub.db").string())
      .execute(
          "SELECT doc_key FROM records WHERE table_name = 'invoices' AND op = 'upsert' ORDER BY "
          "doc_key")
      .rows;
}

// A head office that mirrors store S7's S-000001..2 takes S7's place by a claim, and the move
// makes those invoices its own. Beside an own chain of the issuer, in series T (S is the store's,
// and the office's issue in it is refused), they would be a second chain: the pull stops before
// the move, names it at every cycle, and nothing more is issued. With no own chain the move
// passes and the next invoice follows S-000002.
TEST_F(HubOneChainTest, AClaimsMoveOfMirrorsKeepsOneChain) {
  struct Case {
    const char* name;
    const char* own_series;
    const char* stop;
  };
  for (const Case& c :
       {Case{"another series", "T", "chain_fork"}, Case{"no own invoice", "", ""}}) {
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
    office.issue_before_records_are_back();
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
    EXPECT_TRUE(chain_verifies(office));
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

json own_id(Installation& installation, const std::string& number) {
  return utils::sqlite::Connection::open(installation.store->db_path())
      .query_value(
          "SELECT id FROM invoices WHERE invoice_number = ? AND origin_device_id = '' AND "
          "invoice_type != 'ANUL'",
          {number});
}

// The invoices of the hub (as the manager `boss` pulls them) of `doc_key`: their uids.
std::vector<std::string> at_hub(HubCore& core, const DeviceCredentials& boss,
                                const std::string& doc_key) {
  std::vector<std::string> uids;
  const json pulled = core.pull("default", boss, 0, "all", json());
  for (const json& rec : pulled["records"]) {
    if (rec["table"] == "invoices" && rec["doc_key"] == doc_key) uids.push_back(rec["sync_uid"]);
  }
  return uids;
}

// The envelope of an own invoice as the installation pushes it.
json envelope_of(Installation& installation, const std::string& number) {
  const json uid = utils::sqlite::Connection::open(installation.store->db_path())
                       .query_value("SELECT sync_uid FROM invoices WHERE id = ?",
                                    {own_id(installation, number)});
  return installation.store->get_sync_payload("invoices", uid.get<std::string>());
}

// "accepted", or why the hub refused the first record of a push.
std::string verdict_of(const json& answer) {
  return !answer["accepted"].empty() ? "accepted"
                                     : answer["rejected"][0]["reason"].get<std::string>();
}

// A hub, a manager's device at its core, and store S1's first computer that issued S-1..3.
struct MovedStore {
  explicit MovedStore(const std::filesystem::path& at)
      : hub(at / "hub"), old_pc(at, "old-pc", hub.url(), "store", "S1") {
    const json registered =
        hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
    boss = {"boss", registered["device_secret"]};
    old_pc.sync.apply_flags(json());
    ready = old_pc.issue(3) && old_pc.sync.run_cycle();
  }
  // The new computer, registered in the old one's place with the hand-over's claim code; unless
  // `waits`, its user issues at once (Installation::issue_before_records_are_back).
  Installation& claim(bool waits = false) {
    const json handed =
        hub.core.hand_over("default", boss, json{{"device_id", "new-pc"}, {"store_code", "S1"}});
    new_pc.emplace(old_pc.folder.parent_path(), "new-pc", hub.url(), "store", "S1");
    EXPECT_TRUE(new_pc->sync.register_now(false, handed["claim_code"])["ok"]);
    if (!waits) new_pc->issue_before_records_are_back();
    return *new_pc;
  }
  // The first computer issues its S-000004 and syncs: the hub takes it, the one S-000004 there.
  void expect_own_next_taken() {
    old_pc.sync.apply_flags(json());
    ASSERT_TRUE(old_pc.issue(1));
    ASSERT_TRUE(old_pc.sync.run_cycle());
    EXPECT_EQ(old_pc.sync.get_status()["last_error"], "");
    const std::vector<std::string> held = at_hub(hub.core, boss, "B44444444|S|000004");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], envelope_of(old_pc, "000004")["sync_uid"]);
  }
  LocalHub hub;
  Installation old_pc;
  std::optional<Installation> new_pc;
  DeviceCredentials boss;
  bool ready = false;
};

// The old computer annuls S-000002, or the agency's answer changes S-000001, after S-000003: the
// hub serves those records last; or S-000001 and S-000002, which come back after S-000003: the
// first record of the chain comes after one whose own first is still to come. Or it annuls an
// S-000004 not sent yet: the hub serves the
// invoice before its cancellation record, which carries its number. The new computer rebuilds
// its chain by the links, so its next invoice follows the head of the old chain, and the hub
// takes it.
TEST_F(HubOneChainTest, ARecoveredChainFollowsItsLinks) {
  struct Case {
    const char* name;
    const char* change;  // "annul", "status", "annul unsent", "annul two" or nothing
    const char* next;
  };
  for (const Case& c :
       {Case{"an annulment", "annul", "000004"}, Case{"an agency status", "status", "000004"},
        Case{"an annulment sent with its invoice", "annul unsent", "000005"},
        Case{"the first two annulled", "annul two", "000004"},
        Case{"nothing changed since", "", "000004"}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MovedStore moved(root() / c.name);
    ASSERT_TRUE(moved.ready);
    moved.old_pc.sync.apply_flags(json());
    if (std::string(c.change) == "annul") {
      ASSERT_TRUE(moved.old_pc.annul("000002"));
    }
    if (std::string(c.change) == "annul two") {
      ASSERT_TRUE(moved.old_pc.annul("000001"));
      ASSERT_TRUE(moved.old_pc.annul("000002"));
    }
    if (std::string(c.change) == "annul unsent") {
      ASSERT_TRUE(moved.old_pc.issue(1));
      ASSERT_TRUE(moved.old_pc.annul("000004"));
    }
    if (std::string(c.change) == "status") {
      ASSERT_TRUE(moved.old_pc.store->update_aeat_status(
          own_id(moved.old_pc, "000001").get<int64_t>(), "Correcto"));
    }
    ASSERT_TRUE(moved.old_pc.sync.run_cycle());
    const json old_chain = moved.old_pc.own_invoices();
    Installation& new_pc = moved.claim();
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    EXPECT_EQ(new_pc.own_invoices(), old_chain);
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.issue(1));
    const json chain = new_pc.own_invoices();
    EXPECT_EQ(chain.back()[0], c.next);
    EXPECT_EQ(chain.back()[2], old_chain.back()[1]);
    EXPECT_TRUE(chain_verifies(new_pc));
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    EXPECT_EQ(new_pc.sync.get_status()["last_error"], "");
    EXPECT_EQ(at_hub(moved.hub.core, moved.boss, std::string("B44444444|S|") + c.next).size(), 1u);
  }
}

// Right after its claim the new computer issues nothing, and says why; once a cycle brought the
// store's records back its first invoice is S-000004 and the hub takes it.
TEST_F(HubOneChainTest, ANewComputerIssuesOnceItsRecordsAreBack) {
  MovedStore moved(root());
  ASSERT_TRUE(moved.ready);
  Installation& new_pc = moved.claim(true);
  new_pc.sync.apply_flags(json());
  EXPECT_FALSE(new_pc.issue(1));
  EXPECT_TRUE(new_pc.own_invoices().empty());
  ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
  new_pc.sync.apply_flags(json());
  ASSERT_TRUE(new_pc.issue(1));
  EXPECT_EQ(new_pc.own_invoices().back()[0], "000004");
  ASSERT_TRUE(new_pc.sync.run_cycle());
  EXPECT_EQ(new_pc.sync.get_status()["last_error"], "");
  EXPECT_EQ(new_pc.sync.get_status()["chain_stopped"], "");
}

// The records of the issuer's chain in chain order, replaced versions at their places: number,
// fingerprint, previous fingerprint and whether a correction replaced it.
json chain_records(Installation& installation) {
  json out = json::array();
  installation.store->for_each_chain_record(
      "B44444444", [&](const services::ChainRecord& record, const services::StoredRecordReader&) {
        out.push_back(json::array({record.full_invoice_number, record.hash_value.value_or(""),
                                   record.previous_hash, record.superseded}));
        return true;
      });
  return out;
}

// The agency refused one of S-1..3 of the old computer, which corrected it and synced: the new
// computer recovers the replaced version at its place with the corrected record, its chain
// checks, and its next invoice follows the old chain's head and is taken by the hub. Or a head
// office that mirrors the store takes its place: the claim's move makes its mirrors own rows,
// and the recovery brings the replaced versions the mirrors lack.
TEST_F(HubOneChainTest, ARecoveredChainKeepsTheVersionsACorrectionReplaced) {
  struct Case {
    const char* name;
    const char* corrected;
    bool office_claims;  // the office that mirrors the store claims its place
  };
  for (const Case& c :
       {Case{"the first record", "000001", false}, Case{"a middle record", "000002", false},
        Case{"the chain head", "000003", false},
        Case{"the office claims the first record's store", "000001", true},
        Case{"the office claims a middle record's store", "000002", true},
        Case{"the office claims the chain head's store", "000003", true}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    // A correction is a record of the environment its invoice was issued in.
    config::SecureConfig().set("verifactu_mode", "preproduction");
    MovedStore moved(root() / c.name);
    ASSERT_TRUE(moved.ready);
    const int64_t id = own_id(moved.old_pc, c.corrected).get<int64_t>();
    ASSERT_TRUE(moved.old_pc.store->update_aeat_status(id, "Rechazado: 1100"));
    services::InvoiceService issuing(moved.old_pc.store, moved.old_pc.folder / "invoices");
    const services::CorrectionResult corrected =
        issuing.correct_rejected_invoice(id, json::object(), {});
    ASSERT_TRUE(corrected.ok) << corrected.message;
    ASSERT_TRUE(chain_verifies(moved.old_pc));
    ASSERT_TRUE(moved.old_pc.sync.run_cycle()) << moved.old_pc.sync.get_status()["last_error"];
    const json old_chain = chain_records(moved.old_pc);
    // Another installation mirrors the corrected invoice without the versions it replaced.
    const json pulled = moved.hub.core.pull("default", moved.boss, 0, "all", json());
    const services::StorageService office((root() / c.name / "office.db").string());
    const services::RemotePage mirrored = office.apply_remote_page(
        pulled["records"].get<std::vector<json>>(), false, nullptr, "office");
    EXPECT_EQ(mirrored.counters["applied"], 3) << mirrored.counters;
    EXPECT_EQ(utils::sqlite::Connection::open(office.db_path())
                  .query_value("SELECT COUNT(*) FROM superseded_records"),
              0);
    std::optional<Installation> office_pc;
    if (c.office_claims) {
      office_pc.emplace(root() / c.name, "office-pc", moved.hub.url(), "manager", "");
      const json granted = moved.hub.core.hand_over(
          "default", moved.boss, json{{"device_id", "office-pc"}, {"role", "manager"}});
      ASSERT_TRUE(office_pc->sync.register_now(false, granted["claim_code"])["ok"]);
      office_pc->issue_before_records_are_back();
      ASSERT_TRUE(office_pc->sync.run_cycle()) << office_pc->sync.get_status()["last_error"];
      ASSERT_EQ(office_pc->sync.get_status()["mirrored"]["invoices"], 3);
      const json handed = office_pc->sync.hand_over("office-pc", "S1", "manager", "");
      ASSERT_TRUE(handed["ok"]) << handed;
      office_pc->config.update_hub_settings([](json& s) { s["store_code"] = "S1"; });
      ASSERT_TRUE(office_pc->sync.register_now(false, handed["claim_code"])["ok"]);
      office_pc->issue_before_records_are_back();
    }
    Installation& new_pc = c.office_claims ? *office_pc : moved.claim();
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    EXPECT_EQ(chain_records(new_pc), old_chain);
    EXPECT_TRUE(chain_verifies(new_pc));
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.issue(1));
    EXPECT_EQ(new_pc.own_invoices().back()[0], "000004");
    EXPECT_TRUE(chain_verifies(new_pc));
    ASSERT_TRUE(new_pc.sync.run_cycle());
    EXPECT_EQ(new_pc.sync.get_status()["last_error"], "");
    EXPECT_EQ(at_hub(moved.hub.core, moved.boss, "B44444444|S|000004").size(), 1u);
  }
}

// A second store of the issuer issues S-1..4 in store S1's series before it learnt whose the
// series is: each is refused by name, "series_taken", and the store is not stopped. Its next
// issue in S, or in "s", which folds alike, is refused before anything is signed, naming store
// S1; in a series of its own it goes on, and so does S1.
TEST_F(HubOneChainTest, AStoreThatIssuedInAnotherStoresSeriesIsNamedAndGoesOn) {
  MovedStore store(root());
  ASSERT_TRUE(store.ready);
  Installation other(root(), "s2", store.hub.url(), "store", "S2");
  other.sync.apply_flags(json());
  ASSERT_TRUE(other.issue(4, "S", 70.0));
  EXPECT_TRUE(other.sync.run_cycle());
  const json s = other.sync.get_status();
  const std::string error = s["last_error"];
  for (const char* named :
       {"series_taken invoices/B44444444|S|000001", "series_taken invoices/B44444444|S|000004"}) {
    EXPECT_NE(error.find(named), std::string::npos) << named << ": " << error;
  }
  EXPECT_EQ(s["chain_stopped"], "");
  for (const char* series : {"S", "s"}) {
    SCOPED_TRACE(series);
    std::string refusal;
    other.sync.apply_flags(json());
    EXPECT_FALSE(other.issue(1, series, 80.0, "", &refusal));
    EXPECT_NE(refusal.find("belongs to store S1 (device old-pc)"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("issue in a series of your own"), std::string::npos) << refusal;
  }
  other.sync.apply_flags(json());
  ASSERT_TRUE(other.issue(1, "T", 90.0));
  ASSERT_TRUE(other.sync.run_cycle());
  EXPECT_EQ(other.sync.get_status()["chain_stopped"], "");
  EXPECT_EQ(at_hub(store.hub.core, store.boss, "B44444444|T|000001").size(), 1u);
  EXPECT_TRUE(chain_verifies(other));
  store.expect_own_next_taken();
}

// A raw push with the store's own secret of a copy of its S-000001 under a new uid is refused
// for the number its record holds, whatever its envelope's doc_key says; the store's own record
// pushed again is taken.
TEST_F(HubOneChainTest, TheNumberIsReadFromTheRecordNotTheEnvelope) {
  MovedStore store(root());
  ASSERT_TRUE(store.ready);
  const json original = envelope_of(store.old_pc, "000001");
  struct Case {
    const char* name;
    const char* uid;
    json doc_key;
    const char* verdict;
  };
  for (const Case& c : {Case{"a blank doc_key", "copy-1", "", "number_taken"},
                        Case{"another doc_key", "copy-2", "B44444444|S|000777", "number_taken"},
                        Case{"no doc_key", "copy-3", nullptr, "number_taken"},
                        Case{"its own record again", nullptr, "", "accepted"}}) {
    SCOPED_TRACE(c.name);
    json copy = original;
    if (c.uid != nullptr) copy["sync_uid"] = c.uid;
    if (c.doc_key.is_null()) {
      copy.erase("doc_key");
    } else {
      copy["doc_key"] = c.doc_key;
    }
    const json answer =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {copy}}});
    const std::string verdict = verdict_of(answer);
    EXPECT_EQ(verdict, c.verdict);
    if (!answer["rejected"].empty()) {
      EXPECT_EQ(answer["rejected"][0]["doc_key"], "B44444444|S|000001");
    }
  }
  EXPECT_EQ(at_hub(store.hub.core, store.boss, "B44444444|S|000001").size(), 1u);
}

// A raw push with the store's own secret of the removal of its S-000002, which S-000003 follows,
// is refused, and a copy of S-000002 of another fingerprint after it stays refused for its
// number; the removal of the head of the chain, as a mistaken invoice is deleted, is taken.
TEST_F(HubOneChainTest, OnlyTheHeadOfAChainIsRemoved) {
  MovedStore store(root());
  ASSERT_TRUE(store.ready);
  struct Case {
    const char* number;
    const char* verdict;
  };
  for (const Case& c : {Case{"000002", "chain_continued"}, Case{"000003", "accepted"}}) {
    SCOPED_TRACE(c.number);
    const json held = envelope_of(store.old_pc, c.number);
    const json removal = {{"table", "invoices"},
                          {"sync_uid", held["sync_uid"]},
                          {"op", "delete"},
                          {"store_id", "S1"},
                          {"version", held["version"].get<int64_t>() + 1}};
    const json answer =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {removal}}});
    const std::string verdict = verdict_of(answer);
    EXPECT_EQ(verdict, c.verdict);
  }
  json copy = envelope_of(store.old_pc, "000002");
  copy["sync_uid"] = "copy-2";
  copy["payload"]["hash_value"] = "another-fingerprint";
  const json answer =
      store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {copy}}});
  ASSERT_EQ(answer["rejected"].size(), 1u) << answer;
  EXPECT_EQ(answer["rejected"][0]["reason"], "number_taken");
  EXPECT_EQ(at_hub(store.hub.core, store.boss, "B44444444|S|000002").size(), 1u);
  EXPECT_TRUE(at_hub(store.hub.core, store.boss, "B44444444|S|000003").empty());
}

// What a raw push with the store's own secret says of the versions a correction replaced is read
// against the hub. A new S-000004 that names S-000001's record as a version of its own (to stand
// after S-000003 while following S-000001, which S-000002 follows) is refused, and the store's
// real S-000004 is taken; one whose replaced version the hub never held, as an invoice corrected
// before it was sent, is taken.
TEST_F(HubOneChainTest, AVersionAPushSaysItReplacedIsItsOwn) {
  struct Case {
    const char* name;
    bool invented;
    const char* verdict;
  };
  for (const Case& c : {Case{"another invoice's record", true, "chain_continued"},
                        Case{"a version the hub never held", false, "accepted"}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MovedStore store(root() / c.name);
    ASSERT_TRUE(store.ready);
    const json first = envelope_of(store.old_pc, "000001");
    const json third = envelope_of(store.old_pc, "000003");
    json record = third;
    record["sync_uid"] = "corrected-4";
    record["payload"]["invoice_number"] = "000004";
    record["payload"]["hash_value"] = "fingerprint-4";
    const json replaced = c.invented ? first["payload"]["hash_value"] : json("never-held");
    record["payload"]["previous_hash"] = replaced;
    record["payload"]["superseded"] = json::array(
        {{{"hash_value", replaced}, {"previous_hash", third["payload"]["hash_value"]}}});
    const json answer =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {record}}});
    const std::string verdict = verdict_of(answer);
    EXPECT_EQ(verdict, c.verdict) << answer;
    if (c.invented) store.expect_own_next_taken();
  }
}

// A raw push with the store's own secret of a correction after S-000003 or after a record the hub
// lacks: of S-000002, a version of which the hub holds (the records between that one and the
// correction came before it), or of S-000004, which it never held (they may come after it). A
// correction of S-000002 after a record the hub lacks is refused: the hub would keep a record
// that follows nothing it holds.
TEST_F(HubOneChainTest, ACorrectionHoldsItsFirstVersionsPlaceOnlyBeforeTheHubHoldsAVersion) {
  struct Case {
    const char* name;
    const char* number;
    bool head;  // after S-000003, the head; else after a record the hub lacks
    const char* verdict;
  };
  for (const Case& c :
       {Case{"held, after the head", "000002", true, "accepted"},
        Case{"held, after a record the hub lacks", "000002", false, "chain_continued"},
        Case{"never held, after a record the hub lacks", "000004", false, "accepted"}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MovedStore store(root() / c.name);
    ASSERT_TRUE(store.ready);
    const json head = envelope_of(store.old_pc, "000003");
    json record = envelope_of(store.old_pc, "000002");
    json first = {{"hash_value", record["payload"]["hash_value"]},
                  {"previous_hash", record["payload"]["previous_hash"]}};
    record["version"] = record["version"].get<int64_t>() + 1;
    if (std::string(c.number) == "000004") {
      record["sync_uid"] = "never-held-4";
      record["doc_key"] = "B44444444|S|000004";
      record["payload"]["invoice_number"] = "000004";
      first = {{"hash_value", "fingerprint-4a"}, {"previous_hash", head["payload"]["hash_value"]}};
    }
    record["payload"]["hash_value"] = "fingerprint-b";
    record["payload"]["previous_hash"] = c.head ? head["payload"]["hash_value"] : json("nowhere");
    record["payload"]["superseded"] = json::array({first});
    const json answer =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {record}}});
    EXPECT_EQ(verdict_of(answer), c.verdict) << answer;
  }
}

// A hub on 127.0.0.1 whose folder can be put back to an older copy: it is stopped, its hub.db
// replaced, and started again on the same port, so the installations see the same hub.
struct RestartableHub {
  explicit RestartableHub(const std::filesystem::path& at) : folder(at) { start(0); }
  void start(int on_port) {
    std::filesystem::create_directories(folder);
    core.emplace((folder / "hub.db").string());
    server.emplace(*core, TOKEN);
    port = server->bind("127.0.0.1", on_port);
    server->start();
  }
  void restart_on(const std::filesystem::path& copy) {
    server.reset();
    core.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(folder / (std::string("hub.db") + suffix));
    }
    std::filesystem::copy_file(copy, folder / "hub.db");
    start(port);
  }
  void restart() {
    server.reset();
    core.reset();
    start(port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::filesystem::path folder;
  std::optional<HubCore> core;
  std::optional<HubHttpServer> server;
  int port = 0;
};

// Store S1 and the head office sync S-1..3; a copy of the hub's folder is taken; the store sends
// S-4 and S-5, the office H-000001; the hub is started again on the copy (or, the control, on a
// copy taken just then). The store's S-000006 and the office's H-000002 come next: the store and
// the office notice a pull cursor past the hub's end and send again what the hub lacks, so after
// their next cycle the hub holds every record of both, neither is stopped and both go on.
TEST_F(HubOneChainTest, AHubStartedOnAnOlderCopyGetsBackWhatItLacks) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "an older copy" : "the latest copy");
    services::hub_sync::clear_flags();
    const std::filesystem::path at = root() / (older ? "older" : "latest");
    RestartableHub hub(at / "hub");
    Installation shop(at, "S1", hub.url(), "store", "S1");
    Installation office(at, "office", hub.url(), "manager", "");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(3) && shop.sync.run_cycle() && office.sync.run_cycle());
    const std::filesystem::path copy = at / "copy.db";
    if (older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(2, "S", 30.0) && shop.sync.run_cycle());
    office.sync.apply_flags(json());
    ASSERT_TRUE(office.issue(1, "H", 40.0) && office.sync.run_cycle());
    ASSERT_TRUE(shop.sync.run_cycle() && office.sync.run_cycle());
    if (!older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    hub.restart_on(copy);
    for (Installation* each : {&shop, &office}) {
      each->sync.apply_flags(json());
      ASSERT_TRUE(each == &shop ? each->issue(1, "S", 50.0) : each->issue(1, "H", 60.0));
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      shop.sync.run_cycle();
      office.sync.run_cycle();
    }
    for (Installation* each : {&shop, &office}) expect_caught_up(*each);
    const json held = hub_invoice_keys(at / "hub");
    json expected = json::array({{"B44444444|H|000001"}, {"B44444444|H|000002"}});
    for (int n = 1; n <= 6; ++n) expected.push_back({"B44444444|S|00000" + std::to_string(n)});
    EXPECT_EQ(held, expected);
    for (Installation* each : {&shop, &office}) {
      each->sync.apply_flags(json());
      ASSERT_TRUE(each == &shop ? each->issue(1, "S", 70.0) : each->issue(1, "H", 80.0));
      ASSERT_TRUE(each->sync.run_cycle()) << each->sync.get_status()["last_error"];
      EXPECT_EQ(each->sync.get_status()["last_error"], "");
      EXPECT_TRUE(chain_verifies(*each));
    }
  }
}

// Store S1 and the head office sync S-1..3; a copy of the hub's folder is taken; the office
// sends H-000001 and pulls; the hub is started again on the copy (or, the control, on a copy
// taken just then) and the store sends S-4 and S-5 first, which take the hub past the office's
// last push again. The office still notices that the hub lacks what it sent: after its next
// cycles the hub holds H-000001, and the office holds S-000004 and S-000005 too.
TEST_F(HubOneChainTest, AHubStartedOnAnOlderCopyGetsBackWhatItLacksThoughOthersPushedPastIt) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "an older copy" : "the latest copy");
    services::hub_sync::clear_flags();
    const std::filesystem::path at = root() / (older ? "older" : "latest");
    RestartableHub hub(at / "hub");
    Installation shop(at, "S1", hub.url(), "store", "S1");
    Installation office(at, "office", hub.url(), "manager", "");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(3) && shop.sync.run_cycle() && office.sync.run_cycle());
    const std::filesystem::path copy = at / "copy.db";
    if (older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    office.sync.apply_flags(json());
    ASSERT_TRUE(office.issue(1, "H", 40.0) && office.sync.run_cycle());
    if (!older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    hub.restart_on(copy);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(2, "S", 50.0) && shop.sync.run_cycle());
    for (int cycle = 0; cycle < 2; ++cycle) {
      EXPECT_TRUE(office.sync.run_cycle()) << office.sync.get_status()["last_error"];
    }
    EXPECT_EQ(office.sync.get_status()["pending"], 0);
    EXPECT_EQ(utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                  .query_value(
                      "SELECT COUNT(*) FROM records WHERE doc_key = 'B44444444|H|000001'"),
              1);
    EXPECT_EQ(utils::sqlite::Connection::open(office.store->db_path())
                  .query_value(
                      "SELECT COUNT(*) FROM invoices WHERE invoice_series = 'S' AND "
                      "invoice_number IN ('000004', '000005')"),
              2);
  }
}

// Store S1 syncs S-1..3 and a quote; it deletes S-000003 (its chain's head) and the quote, and
// the hub takes both removals; the hub is started again on a copy of its folder from before them
// (or from before S-000003 and the quote themselves, which it then never held; or, the control,
// on one taken after the removals). The store issues S-000003 again after S-000002: it finds the
// hub behind and sends the removals again with its rows, ahead of them, so the hub drops the old
// S-000003 and the quote (or keeps their removals) and takes the new S-000003. Restored first
// from a copy of itself from before the removals (whose S-000003 the hub's tombstone removes
// again), the store still knows the removals it made.
TEST_F(HubOneChainTest, AHubStartedOnACopyFromBeforeARemovalItTookGetsTheRemovalAgain) {
  enum class HubCopy { before_rows, before_removals, after_removals };
  struct Case {
    const char* name;
    HubCopy copied;
    bool restored;
  };
  for (const Case& c :
       {Case{"a copy from before the removals", HubCopy::before_removals, false},
        Case{"a copy from before the removed rows", HubCopy::before_rows, false},
        Case{"a copy taken after the removals", HubCopy::after_removals, false},
        Case{"restored, a copy from before the removals", HubCopy::before_removals, true},
        Case{"restored, a copy taken after the removals", HubCopy::after_removals, true}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    const std::filesystem::path at =
        root() / (std::to_string(static_cast<int>(c.copied)) + (c.restored ? "-restored" : ""));
    RestartableHub hub(at / "hub");
    Installation shop(at, "S1", hub.url(), "store", "S1");
    const std::filesystem::path copy = at / "copy.db";
    const auto copy_at = [&](HubCopy moment) {
      if (c.copied == moment) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    };
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(2) && shop.sync.run_cycle());
    copy_at(HubCopy::before_rows);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1));
    const int64_t quote = shop.store->save_budget({{"budget_number", "0000001"},
                                                   {"series", "P"},
                                                   {"issue_date", "2027-01-02"},
                                                   {"items", json::array()},
                                                   {"doc_kind", "budget"}});
    ASSERT_GT(quote, 0);
    ASSERT_TRUE(shop.sync.run_cycle()) << shop.sync.get_status()["last_error"];
    const std::filesystem::path shop_copy = at / "shop-copy.db";
    if (c.restored) qv::testing::copy_database(shop.store->db_path(), shop_copy);
    copy_at(HubCopy::before_removals);
    ASSERT_TRUE(services::InvoiceService(shop.store, shop.folder / "invoices")
                    .delete_invoice(own_id(shop, "000003").get<int64_t>()));
    ASSERT_TRUE(shop.store->delete_budget(quote));
    ASSERT_TRUE(shop.sync.run_cycle()) << shop.sync.get_status()["last_error"];
    ASSERT_EQ(shop.sync.get_status()["pending"], 0);
    copy_at(HubCopy::after_removals);
    if (c.restored) {
      const json asked = services::describe_database_file(shop.store->db_path(), shop_copy);
      const json done = services::restore_database_file(
          shop.store->db_path(), shop_copy, asked["confirmation"].get<std::string>());
      ASSERT_EQ(done["success"], true) << done;
      shop.sync.apply_flags(json());
      ASSERT_TRUE(shop.sync.run_cycle()) << shop.sync.get_status()["last_error"];
    }
    hub.restart_on(copy);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1, "S", 50.0));
    for (int cycle = 0; cycle < 2; ++cycle) shop.sync.run_cycle();
    expect_caught_up(shop);
    utils::sqlite::Connection hub_db =
        utils::sqlite::Connection::open((at / "hub" / "hub.db").string());
    EXPECT_EQ(hub_invoice_keys(at / "hub"),
              json::array({{"B44444444|S|000001"}, {"B44444444|S|000002"},
                           {"B44444444|S|000003"}}));
    EXPECT_EQ(hub_db.query_value("SELECT sync_uid FROM records WHERE doc_key = ?",
                                 {std::string("B44444444|S|000003")}),
              utils::sqlite::Connection::open(shop.store->db_path())
                  .query_value("SELECT sync_uid FROM invoices WHERE id = ?",
                               {own_id(shop, "000003")}));
    if (!c.restored) {
      EXPECT_EQ(hub_db.query_value(
                    "SELECT COUNT(*) FROM records WHERE table_name = 'budgets' AND op = 'upsert'"),
                0);
    }
    EXPECT_TRUE(chain_verifies(shop));
  }
}

// Store S1 sends S-1..3 and the head office, which only pulls, takes them; a copy of the hub's
// folder is taken; S1 sends S-4 and S-5 and the office takes them too, its cursor past the copy's
// end. The hub is started again on the copy (the control: on its folder as it is), and store S2
// sends T-1 and T-2 first, which the hub numbers where S-4 and S-5 were. The office, which pushed
// nothing, is answered by a run of the hub that began before its cursor: it pulls again from
// where that run began and holds T-1 and T-2; S1 sends S-4 and S-5 again and the office takes
// them once more at the version it holds. After a plain restart the office pulls on from its
// cursor. Where the hub is restarted again after T-1 and T-2, that run begins past the office's
// cursor, but the folder's runs name the one on the copy, which the office did not see and which
// began before its cursor: it pulls again from there (after two plain restarts it pulls on). A
// hub of the last release names no run: it is judged by its end alone, as before, which T-1 and
// T-2 carried past the office's cursor, so the office goes on from it.
TEST_F(HubOneChainTest, AnInstallationThatOnlyPulledGetsWhatAHubOnAnOlderCopyNumberedAgain) {
  struct Case {
    const char* name;
    bool older;
    // Restarted again, on its folder as it is, after S2 sent T-1 and T-2.
    bool again;
    bool last_release;
    // The cursors the office pulls from once the hub is started again.
    std::vector<std::string> since;
    // The hub's last seq at the end: past T-2's when S1 sent its records again.
    int64_t end;
  };
  for (const Case& c :
       {Case{"an older copy", true, false, false, {"5", "3"}, 10},
        Case{"a plain restart", false, false, false, {"5"}, 7},
        Case{"an older copy, then a plain restart", true, true, false, {"5", "3"}, 10},
        Case{"two plain restarts", false, true, false, {"5"}, 7},
        Case{"an older copy, a hub of the last release", true, false, true, {"5"}, 10}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    const std::filesystem::path at = root() / c.name;
    RestartableHub hub(at / "hub");
    // The cursors the office pulled from since the restart, guarded by the mutex.
    std::mutex pulls_mutex;
    std::vector<std::string> office_pulls;
    bool restarted = false;
    qv::testing::HubFront front(
        hub.port, {}, [&](const httplib::Request& req, httplib::Response& res) {
          if (c.last_release) {
            json answer = json::parse(res.body, nullptr, false);
            if (answer.is_object()) {
              answer.erase("run_id");
              answer.erase("run_start_seq");
              answer.erase("runs");
              res.set_content(answer.dump(), "application/json");
            }
          }
          const std::lock_guard guard(pulls_mutex);
          if (restarted && req.path == "/v1/hub/pull" &&
              req.get_header_value("X-Device-Id") == "office") {
            office_pulls.push_back(req.get_param_value("since"));
          }
        });
    Installation shop(at, "S1", front.url(), "store", "S1");
    Installation other(at, "S2", front.url(), "store", "S2");
    Installation office(at, "office", front.url(), "manager", "");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(3) && shop.sync.run_cycle() && other.sync.run_cycle() &&
                office.sync.run_cycle());
    const std::filesystem::path copy = at / "copy.db";
    if (c.older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(2, "S", 30.0) && shop.sync.run_cycle() && office.sync.run_cycle());
    const auto office_invoices = [&](const char* series) {
      return utils::sqlite::Connection::open(office.store->db_path())
          .execute(
              "SELECT invoice_number, sync_uid, sync_version, hash_value FROM invoices WHERE "
              "invoice_series = ? ORDER BY invoice_number",
              {series})
          .rows;
    };
    const json held = office_invoices("S");
    ASSERT_EQ(held.size(), 5u);
    if (!c.older) qv::testing::copy_database(at / "hub" / "hub.db", copy);
    hub.restart_on(copy);
    {
      const std::lock_guard guard(pulls_mutex);
      restarted = true;
    }
    other.sync.apply_flags(json());
    ASSERT_TRUE(other.issue(2, "T", 40.0) && other.sync.run_cycle());
    if (c.again) hub.restart();
    ASSERT_TRUE(office.sync.run_cycle()) << office.sync.get_status()["last_error"];
    {
      const std::lock_guard guard(pulls_mutex);
      EXPECT_EQ(office_pulls, c.since);
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      for (Installation* each : {&shop, &other, &office}) each->sync.run_cycle();
    }
    for (Installation* each : {&shop, &other, &office}) expect_caught_up(*each);
    EXPECT_EQ(utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                  .execute(
                      "SELECT doc_key FROM records WHERE table_name = 'invoices' ORDER BY doc_key")
                  .rows,
              json::parse(R"([["B44444444|S|000001"], ["B44444444|S|000002"],
                              ["B44444444|S|000003"], ["B44444444|S|000004"],
                              ["B44444444|S|000005"], ["B44444444|T|000001"],
                              ["B44444444|T|000002"]])"));
    // What the office held it holds once, at the version it held; T-1 and T-2 are there but where
    // the hub names no run.
    EXPECT_EQ(office_invoices("S"), held);
    EXPECT_EQ(office_invoices("T").size(), c.last_release ? 0u : 2u);
    EXPECT_EQ(utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                  .query_value("SELECT MAX(seq) FROM records"),
              c.end);
  }
}

// In sending mode the store's S-1 and S-2 are at the hub; the agency refuses S-000002, which is
// corrected, S-000003 is issued after the new version, and S-000002 is refused and corrected
// again, all before a sync: the push carries S-000003, which follows a version of S-000002 only
// the newest version names, and that version. Judged as a whole, both are taken and the store
// goes on; with a sync after the first correction (the control) they are taken one by one.
TEST_F(HubOneChainTest, TwoCorrectionsAroundAnIssueBeforeASyncAreTaken) {
  for (const bool sync_between : {false, true}) {
    SCOPED_TRACE(sync_between ? "a sync between" : "one sync after both");
    services::hub_sync::clear_flags();
    config::SecureConfig().set("verifactu_mode", "preproduction");
    const std::filesystem::path at = root() / (sync_between ? "between" : "after");
    LocalHub hub(at / "hub");
    Installation shop(at, "S1", hub.url(), "store", "S1");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(2) && shop.sync.run_cycle());
    services::InvoiceService issuing(shop.store, shop.folder / "invoices");
    const auto refuse_and_correct = [&] {
      const int64_t id = own_id(shop, "000002").get<int64_t>();
      ASSERT_TRUE(shop.store->update_aeat_status(id, "Rechazado: 1100"));
      ASSERT_TRUE(issuing.correct_rejected_invoice(id, json::object(), {}).ok);
    };
    refuse_and_correct();
    if (sync_between) {
      ASSERT_TRUE(shop.sync.run_cycle());
    }
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1, "S", 30.0));
    refuse_and_correct();
    ASSERT_TRUE(shop.sync.run_cycle());
    expect_caught_up(shop);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1, "S", 40.0));
    ASSERT_TRUE(shop.sync.run_cycle());
    EXPECT_EQ(shop.sync.get_status()["last_error"], "");
    EXPECT_TRUE(chain_verifies(shop));
    const json hashes = utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                            .execute(
                                "SELECT doc_key, json_extract(payload, '$.hash_value') FROM "
                                "records WHERE table_name = 'invoices' ORDER BY doc_key")
                            .rows;
    json own = json::array();
    for (const json& row : shop.own_invoices())
      own.push_back({"B44444444|S|" + row[0].get<std::string>(), row[1]});
    std::sort(own.begin(), own.end());
    EXPECT_EQ(hashes, own);
  }
}

// The same push, with the store's cancellation of S-000002 after its newest version: the
// cancellation follows records judged as a whole. Where the head office credited S-000002 in
// full before, the hub refuses it for what it bills (past_zero), as it would alone, and the store
// takes it out of its chain and goes on; without the office's credit (the control) it is taken.
TEST_F(HubOneChainTest, ARecordRefusedAmongThoseJudgedAsAWholeIsNamedForWhatItFails) {
  for (const bool credited : {true, false}) {
    SCOPED_TRACE(credited ? "credited at the office" : "no credit");
    services::hub_sync::clear_flags();
    config::SecureConfig().set("verifactu_mode", "preproduction");
    const std::filesystem::path at = root() / (credited ? "credited" : "plain");
    MirroringOffice business(at, "S1", "S1", 2);
    ASSERT_TRUE(business.ready);
    Installation& shop = business.shop;
    if (credited) {
      business.office.sync.apply_flags(json());
      ASSERT_TRUE(business.office.rectify("OR", -11.0, "000002"));
      ASSERT_TRUE(business.office.sync.run_cycle());
    }
    services::InvoiceService issuing(shop.store, shop.folder / "invoices");
    const auto refuse_and_correct = [&] {
      const int64_t id = own_id(shop, "000002").get<int64_t>();
      ASSERT_TRUE(shop.store->update_aeat_status(id, "Rechazado: 1100"));
      ASSERT_TRUE(issuing.correct_rejected_invoice(id, json::object(), {}).ok);
    };
    shop.sync.apply_flags(json());
    refuse_and_correct();
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1, "S", 30.0));
    refuse_and_correct();
    shop.sync.apply_flags(json());
    const json cancelled = issuing.create_rectificative(own_id(shop, "000002").get<int64_t>(),
                                                        "R1", models::SystemInfo{});
    ASSERT_TRUE(cancelled.value("success", false)) << cancelled;
    const json made = utils::sqlite::Connection::open(shop.store->db_path())
                          .query_one(
                              "SELECT invoice_series, invoice_number FROM invoices WHERE "
                              "origin_device_id = '' ORDER BY id DESC LIMIT 1");
    const std::string key =
        "B44444444|" + made[0].get<std::string>() + "|" + made[1].get<std::string>();
    shop.sync.run_cycle();
    const json s = shop.sync.get_status();
    EXPECT_EQ(s["chain_stopped"], "");
    EXPECT_EQ(at_hub(business.hub.core, business.office.credentials(), key).size(),
              credited ? 0u : 1u);
    EXPECT_EQ(s["refused_records"].dump().find("chain_continued"), std::string::npos) << s;
    if (credited) {
      EXPECT_NE(s["refused_records"].dump().find("past_zero"), std::string::npos) << s;
    }
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(1, "S", 40.0));
    ASSERT_TRUE(shop.sync.run_cycle()) << shop.sync.get_status()["last_error"];
    EXPECT_TRUE(chain_verifies(shop));
    EXPECT_EQ(at_hub(business.hub.core, business.office.credentials(), "B44444444|S|000004").size(),
              1u);
  }
}

// Signing locally, the store cancels S-000001, which the head office credited in full: the hub
// refuses the cancellation past zero and keeps it as a link in its place, and the store takes it
// out of its chain; cancelled again, the second is refused in the same place. The store's next
// computer gets both back: the first left its place to the second where it was made, so both
// leave its chain, which verifies, and its next invoice follows S-000001 and is taken. With one
// cancellation (the control) the same holds.
TEST_F(HubOneChainTest, ANewComputerGetsBackRefusedRecordsThatHeldOnePlaceInTurn) {
  for (const int cancellations : {2, 1}) {
    SCOPED_TRACE(std::to_string(cancellations) + " cancellations");
    services::hub_sync::clear_flags();
    config::SecureConfig().set("verifactu_mode", "local_compliance");
    const std::filesystem::path at = root() / std::to_string(cancellations);
    MirroringOffice business(at, "old-pc", "S1", 1);
    ASSERT_TRUE(business.ready);
    business.office.sync.apply_flags(json());
    ASSERT_TRUE(business.office.rectify("OR", -10.0, "000001"));
    ASSERT_TRUE(business.office.sync.run_cycle());
    Installation& old_pc = business.shop;
    services::InvoiceService issuing(old_pc.store, old_pc.folder / "invoices");
    for (int i = 0; i < cancellations; ++i) {
      old_pc.sync.apply_flags(json());
      const json done = issuing.create_rectificative(own_id(old_pc, "000001").get<int64_t>(),
                                                     "R1", models::SystemInfo{});
      ASSERT_TRUE(done.value("success", false)) << done;
      old_pc.sync.run_cycle();
      EXPECT_EQ(old_pc.sync.get_status()["chain_stopped"], "");
    }
    const json handed = business.office.sync.hand_over("new-pc", "S1");
    ASSERT_TRUE(handed["ok"]) << handed;
    Installation new_pc(at, "new-pc", business.hub.url(), "store", "S1");
    ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
    new_pc.issue_before_records_are_back();
    new_pc.sync.run_cycle();
    EXPECT_EQ(new_pc.sync.get_status()["chain_stopped"], "");
    EXPECT_TRUE(chain_verifies(new_pc));
    new_pc.sync.apply_flags(json());
    std::string refusal;
    ASSERT_TRUE(new_pc.issue(1, "S", 20.0, "", &refusal)) << refusal;
    EXPECT_EQ(new_pc.own_invoices().back()[0], "000002");
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    EXPECT_TRUE(chain_verifies(new_pc));
    EXPECT_EQ(
        at_hub(business.hub.core, business.office.credentials(), "B44444444|S|000002").size(),
        1u);
  }
}

// Signing locally, the store annuls S-000001, which the head office credited: the hub refuses
// the cancellation and keeps it as a link, and the store removes it and queues its removal. The
// store's next computer gets the cancellation back, named refused; the old computer then
// delivers the removal, which the hub takes and the new computer pulls: the record is gone there,
// and so is its name. Without the late removal (the control) the new computer holds the
// cancellation and names it.
TEST_F(HubOneChainTest, AnOwnRecordTheHubRemovesIsNamedNoMore) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "removal delivered" : "no removal delivered");
    services::hub_sync::clear_flags();
    config::SecureConfig().set("verifactu_mode", "local_compliance");
    const std::filesystem::path at = root() / (delivered ? "delivered" : "kept");
    MirroringOffice business(at, "old-pc", "S1", 1);
    ASSERT_TRUE(business.ready);
    business.office.sync.apply_flags(json());
    ASSERT_TRUE(business.office.rectify("OR", -5.0, "000001"));
    ASSERT_TRUE(business.office.sync.run_cycle());
    Installation& old_pc = business.shop;
    old_pc.sync.apply_flags(json());
    ASSERT_TRUE(old_pc.annul("000001"));
    const json uid = utils::sqlite::Connection::open(old_pc.store->db_path())
                         .query_value("SELECT sync_uid FROM invoices WHERE invoice_type = 'ANUL'");
    ASSERT_TRUE(uid.is_string());
    old_pc.sync.run_cycle();
    const json handed = business.office.sync.hand_over("new-pc", "S1");
    ASSERT_TRUE(handed["ok"]) << handed;
    Installation new_pc(at, "new-pc", business.hub.url(), "store", "S1");
    ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
    new_pc.issue_before_records_are_back();
    new_pc.sync.run_cycle();
    const auto held = [&] {
      return !utils::sqlite::Connection::open(new_pc.store->db_path())
                  .query_one("SELECT 1 FROM invoices WHERE sync_uid = ?", {uid})
                  .is_null();
    };
    const auto named = [&] {
      return new_pc.store->get_sync_state("hub_own_refused").find(uid.get<std::string>()) !=
             std::string::npos;
    };
    ASSERT_TRUE(held());
    EXPECT_TRUE(named());
    if (delivered) old_pc.sync.run_cycle();
    new_pc.sync.run_cycle();
    EXPECT_EQ(held(), !delivered);
    EXPECT_EQ(named(), !delivered);
    EXPECT_EQ(new_pc.sync.get_status()["chain_stopped"], "");
    EXPECT_TRUE(chain_verifies(new_pc));
  }
}

// A raw push with the store's own secret corrects S-000002 or S-000003 at the head of the chain
// (the new version after S-000003, naming the version it replaced), then removes it. While
// S-000003 follows S-000002's replaced version, the removal of S-000002 is refused; S-000003's
// replaced version only its own new version follows, and its removal is taken.
TEST_F(HubOneChainTest, ARecordFollowingAReplacedVersionKeepsItsInvoice) {
  struct Case {
    const char* number;
    const char* verdict;
  };
  for (const Case& c : {Case{"000002", "chain_continued"}, Case{"000003", "accepted"}}) {
    SCOPED_TRACE(c.number);
    services::hub_sync::clear_flags();
    MovedStore store(root() / c.number);
    ASSERT_TRUE(store.ready);
    const json held = envelope_of(store.old_pc, c.number);
    const json head = envelope_of(store.old_pc, "000003");
    json corrected = held;
    corrected["version"] = held["version"].get<int64_t>() + 1;
    corrected["payload"]["hash_value"] = "fingerprint-b";
    corrected["payload"]["previous_hash"] = head["payload"]["hash_value"];
    corrected["payload"]["superseded"] =
        json::array({{{"hash_value", held["payload"]["hash_value"]},
                      {"previous_hash", held["payload"]["previous_hash"]}}});
    const json taken =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {corrected}}});
    ASSERT_EQ(taken["accepted"].size(), 1u) << taken;
    const json removal = {{"table", "invoices"},
                          {"sync_uid", held["sync_uid"]},
                          {"op", "delete"},
                          {"store_id", "S1"},
                          {"version", held["version"].get<int64_t>() + 2}};
    const json answer =
        store.hub.core.push("default", store.old_pc.credentials(), json{{"records", {removal}}});
    const std::string verdict = verdict_of(answer);
    EXPECT_EQ(verdict, c.verdict) << answer;
  }
}

// The store deletes the head of its chain, S-000003, after the hub took it: on the computer
// that issued it, or on a new one in its place that recovered it. The removal, whose envelope
// names no store code, is of the store of the record it removes: the hub drops S-000003, and
// the store's next invoice, S-000003 again after S-000002, is taken.
TEST_F(HubOneChainTest, AStoresRemovalOfItsHeadReachesTheHub) {
  for (const bool moved_first : {false, true}) {
    SCOPED_TRACE(moved_first ? "a new computer in its place" : "the computer that issued it");
    services::hub_sync::clear_flags();
    MovedStore moved(root() / (moved_first ? "moved" : "issued"));
    ASSERT_TRUE(moved.ready);
    Installation& at = moved_first ? moved.claim() : moved.old_pc;
    ASSERT_TRUE(at.sync.run_cycle()) << at.sync.get_status()["last_error"];
    const json id = own_id(at, "000003");
    ASSERT_TRUE(services::InvoiceService(at.store, at.folder / "invoices")
                    .delete_invoice(id.get<int64_t>()));
    ASSERT_TRUE(at.sync.run_cycle()) << at.sync.get_status()["last_error"];
    EXPECT_EQ(at.sync.get_status()["last_error"], "");
    EXPECT_TRUE(at_hub(moved.hub.core, moved.boss, "B44444444|S|000003").empty());
    at.sync.apply_flags(json());
    ASSERT_TRUE(at.issue(1, "S", 90.0));
    ASSERT_TRUE(at.sync.run_cycle()) << at.sync.get_status()["last_error"];
    EXPECT_EQ(at.sync.get_status()["chain_stopped"], "");
    EXPECT_EQ(at_hub(moved.hub.core, moved.boss, "B44444444|S|000003").size(), 1u);
    EXPECT_TRUE(chain_verifies(at));
  }
}

// The store deletes the head of its chain, S-000003, which the hub holds: on the computer that
// issued it, or on a new one in its place that got it back from the hub and sent nothing since.
// Before it syncs, the store moves to a third computer. Its next issue waits for the hub's answer
// to the removal (it would issue S-000003 again beside the hub's); the hub refuses a retired
// computer's removal and holds one S-000003, the first, which the third computer follows.
TEST_F(HubOneChainTest, ADeletedHeadTheHubGaveBackIsNotNumberedAgainBeforeItsRemovalIsAnswered) {
  for (const bool recovered : {false, true}) {
    SCOPED_TRACE(recovered ? "a new computer that got it back" : "the computer that issued it");
    services::hub_sync::clear_flags();
    MovedStore moved(root() / (recovered ? "recovered" : "issued"));
    ASSERT_TRUE(moved.ready);
    Installation& at = recovered ? moved.claim() : moved.old_pc;
    ASSERT_TRUE(at.sync.run_cycle()) << at.sync.get_status()["last_error"];
    const json head = envelope_of(at, "000003")["sync_uid"];
    ASSERT_TRUE(services::InvoiceService(at.store, at.folder / "invoices")
                    .delete_invoice(own_id(at, "000003").get<int64_t>()));
    const json handed = moved.hub.core.hand_over(
        "default", moved.boss, json{{"device_id", "third-pc"}, {"store_code", "S1"}});
    Installation third(at.folder.parent_path(), "third-pc", moved.hub.url(), "store", "S1");
    ASSERT_TRUE(third.sync.register_now(false, handed["claim_code"])["ok"]);
    at.sync.apply_flags(json());
    std::string refusal;
    EXPECT_FALSE(at.issue(1, "S", 12.10, "", &refusal));
    EXPECT_NE(refusal.find("has not answered yet the removal of invoice S-000003"),
              std::string::npos)
        << refusal;
    EXPECT_FALSE(at.sync.run_cycle());
    const std::vector<std::string> held = at_hub(moved.hub.core, moved.boss, "B44444444|S|000003");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], head);
    third.issue_before_records_are_back();
    ASSERT_TRUE(third.sync.run_cycle()) << third.sync.get_status()["last_error"];
    EXPECT_EQ(third.sync.get_status()["refused_deliveries"], json::array());
    third.sync.apply_flags(json());
    ASSERT_TRUE(third.issue(1, "S", 20.0));
    const json own = third.own_invoices();
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[3][0], "000004");
    EXPECT_EQ(own[3][2], own[2][1]);
    EXPECT_TRUE(chain_verifies(third));
  }
}

// The head office mirrors store S1's S-1..3: its next number in the issuer's series S follows the
// mirrored ones, but S is the store's and its issue there is refused; in a series of its own it
// starts at 000001.
TEST_F(HubOneChainTest, NumberingCountsMirroredInvoices) {
  for (const auto& [series, number] : {std::pair{"S", "000004"}, std::pair{"T", "000001"}}) {
    SCOPED_TRACE(series);
    services::hub_sync::clear_flags();
    LocalHub hub(root() / series / "hub");
    Installation shop(root() / series, "S1", hub.url(), "store", "S1");
    Installation office(root() / series, "office", hub.url(), "manager", "");
    shop.sync.apply_flags(json());
    ASSERT_TRUE(shop.issue(3) && shop.sync.run_cycle());
    ASSERT_TRUE(office.sync.run_cycle());
    ASSERT_EQ(office.sync.get_status()["mirrored"]["invoices"], 3);
    EXPECT_EQ(office.store->get_next_number_for_series(series, "B44444444"), number);
    office.sync.apply_flags(json());
    // The store's series is the store's: the office's issue in it is refused by name.
    std::string refusal;
    EXPECT_EQ(office.issue(1, series, 40.0, "", &refusal), std::string(series) == "T") << refusal;
    if (std::string(series) == "S") {
      EXPECT_NE(refusal.find("belongs to store S1"), std::string::npos) << refusal;
    }
    const json doubled =
        utils::sqlite::Connection::open(office.store->db_path())
            .query_value(
                "SELECT COUNT(*) FROM (SELECT 1 FROM invoices GROUP BY issuer_nif, "
                "invoice_series, invoice_number HAVING COUNT(*) > 1)");
    EXPECT_EQ(doubled, 0);
  }
}

// The store or the head office issues first in series S: the series is its own. The other learns
// it at its next sync and its issue in S, or in "s", which folds alike, is refused before
// anything is signed, naming the first; in a series of its own it issues. The first goes on in S,
// and the hub holds S-1..4, all of the first; neither stops.
TEST_F(HubOneChainTest, ASeriesBelongsToTheFirstInstallationThatIssuesInIt) {
  for (const bool store_first : {true, false}) {
    SCOPED_TRACE(store_first ? "the store first" : "the office first");
    services::hub_sync::clear_flags();
    const std::filesystem::path at = root() / (store_first ? "store first" : "office first");
    LocalHub hub(at / "hub");
    Installation shop(at, "S1", hub.url(), "store", "S1");
    Installation office(at, "office", hub.url(), "manager", "");
    ASSERT_TRUE(shop.sync.run_cycle() && office.sync.run_cycle());
    Installation& first = store_first ? shop : office;
    Installation& second = store_first ? office : shop;
    const std::string holder =
        store_first ? "store S1 (device S1)" : "the head office (device office)";
    const auto issue_and_send = [&](Installation& by, int count, const std::string& series) {
      by.sync.apply_flags(json());
      ASSERT_TRUE(by.issue(count, series, 21.0, "S1"));
      ASSERT_TRUE(by.sync.run_cycle()) << by.sync.get_status()["last_error"];
      expect_caught_up(by);
    };
    issue_and_send(first, 3, "S");
    ASSERT_TRUE(second.sync.run_cycle());
    for (const char* series : {"S", "s"}) {
      SCOPED_TRACE(series);
      std::string refusal;
      second.sync.apply_flags(json());
      EXPECT_FALSE(second.issue(1, series, 30.0, "S1", &refusal));
      EXPECT_NE(refusal.find("belongs to " + holder), std::string::npos) << refusal;
    }
    issue_and_send(second, 1, "O");
    issue_and_send(first, 1, "S");
    const json numbers = utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                             .execute(
                                 "SELECT doc_key, origin_device_id FROM records WHERE table_name "
                                 "= 'invoices' AND op = 'upsert' ORDER BY doc_key")
                             .rows;
    json expected = json::array({{"B44444444|O|000001", second.folder.filename().string()}});
    for (int n = 1; n <= 4; ++n) {
      expected.push_back(
          {"B44444444|S|00000" + std::to_string(n), first.folder.filename().string()});
    }
    EXPECT_EQ(numbers, expected);
    for (Installation* each : {&shop, &office}) {
      ASSERT_TRUE(each->sync.run_cycle());
      EXPECT_EQ(each->sync.get_status()["chain_stopped"], "");
      EXPECT_TRUE(chain_verifies(*each));
    }
  }
}

// The head office, which mirrors store S1's S-1..3, pushes an S-000004 linked to the store's
// S-000003, a record of the store's chain: refused, as it extends no chain of its own; the
// store's S-000004 after its S-000003 is then taken, and the store goes on.
TEST_F(HubOneChainTest, AnInvoiceAfterAnotherInstallationsRecordIsRefused) {
  MirroringOffice mirroring(root(), "S1", "S1", 3);
  ASSERT_TRUE(mirroring.ready);
  json record = envelope_of(mirroring.shop, "000003");
  record["sync_uid"] = "office-after-store";
  record["doc_key"] = "B44444444|S|000004";
  record["payload"]["invoice_number"] = "000004";
  record["payload"]["previous_hash"] = record["payload"]["hash_value"];
  record["payload"]["hash_value"] = "office-fingerprint";
  const json answer = mirroring.hub.core.push("default", mirroring.office.credentials(),
                                              json{{"records", {record}}});
  ASSERT_EQ(answer["rejected"].size(), 1u) << answer;
  EXPECT_EQ(answer["rejected"][0]["reason"], "chain_continued");
  mirroring.shop.sync.apply_flags(json());
  ASSERT_TRUE(mirroring.shop.issue(1));
  ASSERT_TRUE(mirroring.shop.sync.run_cycle());
  EXPECT_EQ(mirroring.shop.sync.get_status()["last_error"], "");
  EXPECT_EQ(mirroring.shop.sync.get_status()["chain_stopped"], "");
}

// The old computer issued S-000004 and did not send it; the store's code goes to a new computer,
// which registers and syncs. The old one syncs before the new one issues anything: the hub takes
// S-000004 once and the new computer's next invoice follows it. Or the new computer issues
// first, which it may only after a sync that opens the chain (the issue before it is refused,
// naming that sync): the old one's S-000004 is refused by name, whether the new one's S-000004
// reached the hub first or is still to be sent, and the new computer goes on with one S-000004.
TEST_F(HubOneChainTest, ARetiredComputersLateInvoiceIsTakenUntilItsSuccessorOpensTheChain) {
  enum class NewIssues { nothing, and_sends, not_sent };
  struct Case {
    const char* name;
    NewIssues new_issues;
    const char* refusal;  // of the old computer's S-000004; empty: taken
  };
  for (const Case& c : {Case{"before the new one issues", NewIssues::nothing, ""},
                        Case{"after the new one's S-000004 reached the hub", NewIssues::and_sends,
                             "number_taken"},
                        Case{"after the new one issued S-000004, not sent yet",
                             NewIssues::not_sent, "chain_continued"}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    MovedStore moved(root() / c.name);
    ASSERT_TRUE(moved.ready);
    moved.old_pc.sync.apply_flags(json());
    ASSERT_TRUE(moved.old_pc.issue(1, "S", 12.10));
    const std::string old_uid = envelope_of(moved.old_pc, "000004")["sync_uid"];
    Installation& new_pc = moved.claim(true);
    ASSERT_TRUE(new_pc.sync.run_cycle());
    if (c.new_issues != NewIssues::nothing) {
      new_pc.sync.apply_flags(json());
      std::string refused;
      EXPECT_FALSE(new_pc.issue(1, "S", 60.50, "", &refused));
      EXPECT_NE(refused.find("sync with the hub, then issue"), std::string::npos) << refused;
      EXPECT_EQ(new_pc.own_invoices().size(), 3u);
      ASSERT_TRUE(new_pc.sync.run_cycle());
      new_pc.sync.apply_flags(json());
      ASSERT_TRUE(new_pc.issue(1, "S", 60.50));
      if (c.new_issues == NewIssues::and_sends) {
        ASSERT_TRUE(new_pc.sync.run_cycle());
      }
    }

    EXPECT_FALSE(moved.old_pc.sync.run_cycle());
    const std::string named = std::string(c.refusal) + " invoices/B44444444|S|000004";
    const std::string old_error = moved.old_pc.sync.get_status()["last_error"];
    if (*c.refusal != '\0') {
      EXPECT_NE(old_error.find(named), std::string::npos) << old_error;
    } else {
      EXPECT_EQ(old_error.find("B44444444|S|000004"), std::string::npos) << old_error;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      EXPECT_TRUE(new_pc.sync.run_cycle()) << cycle;
      const json s = new_pc.sync.get_status();
      EXPECT_EQ(s["chain_stopped"], "") << cycle;
      EXPECT_EQ(s["pending"], 0) << cycle;
      EXPECT_EQ(s["refused_deliveries"], *c.refusal != '\0'
                                             ? json::array({named + " of device old-pc"})
                                             : json::array());
    }
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.issue(1, "S", 70.50));
    const json own = new_pc.own_invoices();
    std::vector<std::string> numbers;
    for (const json& row : own) numbers.push_back(row[0]);
    EXPECT_EQ(numbers, (std::vector<std::string>{"000001", "000002", "000003", "000004",
                                                 "000005"}));
    EXPECT_EQ(own.back()[2], own[own.size() - 2][1]);
    EXPECT_TRUE(chain_verifies(new_pc));
    ASSERT_TRUE(new_pc.sync.run_cycle());
    EXPECT_EQ(new_pc.sync.get_status()["chain_stopped"], "");
    const std::vector<std::string> held = at_hub(moved.hub.core, moved.boss, "B44444444|S|000004");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0] == old_uid, *c.refusal == '\0');
    EXPECT_EQ(at_hub(moved.hub.core, moved.boss, "B44444444|S|000005").size(), 1u);
  }
}

// The new computer's pull that opens the chain (or one that says nothing of it, as installations
// of the last release pull) closes the old computer's window: its late S-000004 is refused by
// name. A pull that leaves the chain unopened says the window is open, and S-000004 is taken.
TEST_F(HubOneChainTest, OnlyAnOpeningPullClosesARetiredComputersWindow) {
  struct Case {
    const char* name;
    json opening;
    bool window_open;
    const char* verdict;
  };
  for (const Case& c : {Case{"opening", "1", false, "chain_continued"},
                        Case{"of the last release", json(), false, "chain_continued"},
                        Case{"not opening", "0", true, "accepted"}}) {
    SCOPED_TRACE(c.name);
    MovedStore moved(root() / c.name);
    ASSERT_TRUE(moved.ready);
    moved.old_pc.sync.apply_flags(json());
    ASSERT_TRUE(moved.old_pc.issue(1));
    const json held = envelope_of(moved.old_pc, "000004");
    Installation& new_pc = moved.claim(true);
    const json pulled = moved.hub.core.pull("default", new_pc.credentials(), 0, "store:S1", json(),
                                            json(), c.opening);
    EXPECT_EQ(pulled.value("retired_window_open", false), c.window_open);
    EXPECT_EQ(verdict_of(moved.hub.core.push("default", moved.old_pc.credentials(),
                                             json{{"records", {held}}})),
              c.verdict);
    // A delivery ended leaves nothing to wait for.
    EXPECT_FALSE(moved.hub.core
                     .pull("default", new_pc.credentials(), 0, "store:S1", json(), json(), "0")
                     .contains("retired_window_open"));
  }
}

// A new computer whose chain waits to be opened, with its hub unreachable: its issue is refused
// naming the sync and the way on without the hub; switched off or left, it issues S-000004
// after S-000003 at once.
TEST_F(HubOneChainTest, AChainWaitingToBeOpenedGoesOnWithoutTheHub) {
  for (const char* way : {"switched off", "left"}) {
    SCOPED_TRACE(way);
    MovedStore moved(root() / way);
    ASSERT_TRUE(moved.ready);
    Installation& new_pc = moved.claim(true);
    ASSERT_TRUE(new_pc.sync.run_cycle());
    new_pc.config.update_hub_settings([](json& s) { s["url"] = "http://127.0.0.1:1"; });
    new_pc.sync.apply_flags(json());
    std::string refusal;
    EXPECT_FALSE(new_pc.issue(1, "S", 10.0, "", &refusal));
    EXPECT_NE(refusal.find("sync with the hub, then issue"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("switch it off in the hub settings (or leave it)"), std::string::npos)
        << refusal;
    if (std::string(way) == "switched off") {
      new_pc.config.update_hub_settings([](json& s) {
        s["enabled"] = false;
        s["role"] = "off";
      });
    }
    new_pc.sync.disable(false);
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.issue(1, "S", 10.0, "", &refusal)) << refusal;
    const json own = new_pc.own_invoices();
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[3][0], "000004");
    EXPECT_EQ(own[3][2], own[2][1]);
  }
}

// An issue refused for the opening while a pull that did not ask for it runs: the pull's end
// keeps the ask, and the next sync opens the chain for the issue after it.
TEST_F(HubOneChainTest, AnIssueRefusedWhileAPullRanIsOpenedByTheNextSync) {
  MovedStore moved(root());
  ASSERT_TRUE(moved.ready);
  Installation& new_pc = moved.claim(true);
  ASSERT_TRUE(new_pc.sync.run_cycle());
  new_pc.issue_before_records_are_back();
  // The end of the pull that began before the refusal, the window still open.
  new_pc.store->with_connection([](utils::sqlite::Connection& conn) {
    services::note_chain_window(conn, true, false);
  });
  ASSERT_TRUE(new_pc.sync.run_cycle());
  new_pc.sync.apply_flags(json());
  std::string refusal;
  ASSERT_TRUE(new_pc.issue(1, "S", 10.0, "", &refusal)) << refusal;
  EXPECT_EQ(new_pc.own_invoices().back()[0], "000004");
}

// Inside a retired computer's one delivery, a raw push with its secret of an invoice that
// extends nothing (a first record beside the chain, or after a record the hub lacks) is refused;
// the invoice it really held, after S-000003, is taken.
TEST_F(HubOneChainTest, ARetiredDeliveryTakesOnlyWhatExtendsTheChain) {
  MovedStore moved(root());
  ASSERT_TRUE(moved.ready);
  moved.old_pc.sync.apply_flags(json());
  ASSERT_TRUE(moved.old_pc.issue(1));
  const json held = envelope_of(moved.old_pc, "000004");
  moved.claim();
  struct Case {
    const char* name;
    const char* uid;
    const char* number;
    json previous;  // none: as the record has it
    const char* verdict;
  };
  for (const Case& c :
       {Case{"a first record", "loose-1", "000009", "", "chain_continued"},
        Case{"after a record the hub lacks", "loose-2", "000010", "nowhere", "chain_continued"},
        Case{"the invoice it held", nullptr, nullptr, nullptr, "accepted"}}) {
    SCOPED_TRACE(c.name);
    json record = held;
    if (c.uid != nullptr) {
      record["sync_uid"] = c.uid;
      record["payload"]["invoice_number"] = c.number;
      record["payload"]["hash_value"] = std::string("fingerprint-") + c.uid;
      record["payload"]["previous_hash"] = c.previous;
    }
    const json answer = moved.hub.core.push("default", moved.old_pc.credentials(),
                                            json{{"records", {record}}, {"more", true}});
    const std::string verdict = verdict_of(answer);
    EXPECT_EQ(verdict, c.verdict);
  }
}

// The answer to a retired computer's delivery page is lost on the line after the hub took it:
// the next cycle sends the page again in the same delivery, which the hub answers as taken, and
// nothing stays pending.
TEST_F(HubOneChainTest, ARetiredDeliveryWhoseAnswerWasLostLeavesNothingPending) {
  MovedStore moved(root());
  ASSERT_TRUE(moved.ready);
  qv::testing::ThrottleProxy line(moved.hub.port, std::size_t{1} << 30);
  moved.old_pc.config.update_hub_settings([&](json& s) { s["url"] = line.url(); });
  moved.old_pc.sync.apply_flags(json());
  ASSERT_TRUE(moved.old_pc.issue(1));
  moved.old_pc.store->save_spending(json{{"concept", "held"}, {"total", 4}});
  moved.claim();
  const int64_t before = moved.hub.core.stats("default")["records"];
  line.lose_answer_to("POST /v1/hub/push");
  EXPECT_FALSE(moved.old_pc.sync.run_cycle());
  ASSERT_EQ(moved.hub.core.stats("default")["records"], before + 2);
  ASSERT_EQ(moved.old_pc.store->count_outbox(), 2);

  EXPECT_FALSE(moved.old_pc.sync.run_cycle());
  const json s = moved.old_pc.sync.get_status();
  EXPECT_EQ(s["pending"], 0) << s["last_error"];
  EXPECT_EQ(moved.old_pc.store->count_outbox(), 0);
  EXPECT_NE(s["retired"], "");
}

}  // namespace
}  // namespace qv::hub
