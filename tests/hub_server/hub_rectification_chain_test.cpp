// Two installations of one issuer, each with its own chain, rectifying the same invoice: the
// one that knows of the other's rectificative or annulment refuses by name what would take the
// invoice's chain past zero or stand under the annulment, and when both rectify before they
// meet at the hub, the hub refuses the second by name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "config/secure_config.h"
#include "hub_server/hub_installation.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "support/database_copy.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::hub {
namespace {

class HubRectificationChainTest : public HubInstallationsTest {
 protected:
};

// A rectificative by difference of `price` in `series` that the installation issues naming
// S-000001 of the issuer, its own or mirrored; `refusal` gets the message.
bool rectify_by(Installation& installation, const std::string& series, double price,
                json* refusal = nullptr) {
  return installation.rectify(series, price, "000001", "S", refusal);
}

// Whether the hub in `folder` holds the invoice `doc_key`.
bool at_hub(const std::filesystem::path& folder, const std::string& doc_key) {
  return utils::sqlite::Connection::open((folder / "hub.db").string())
             .query_value(
                 "SELECT COUNT(*) FROM records WHERE table_name = 'invoices' AND doc_key = ?",
                 {doc_key}) == 1;
}

// The installation issues one more invoice of series S and syncs; the hub takes it as `doc_key`.
void issue_taken(Installation& installation, const std::filesystem::path& hub,
                 const std::string& doc_key) {
  installation.sync.apply_flags(json());
  ASSERT_TRUE(installation.issue(1));
  ASSERT_TRUE(installation.sync.run_cycle());
  EXPECT_TRUE(at_hub(hub, doc_key)) << installation.sync.get_status()["last_error"];
}

// A hub, store S1's computer that issued S-000001 (12.10) and its head office that mirrors it.
// The process's replication flags cleared for a case of its own, and the records' mode set
// when one is given.
struct CaseStart {
  explicit CaseStart(const char* mode) {
    services::hub_sync::clear_flags();
    if (mode != nullptr) config::SecureConfig().set("verifactu_mode", mode);
  }
};

struct ShopAndOffice : private CaseStart {
  explicit ShopAndOffice(const std::filesystem::path& at, const char* mode = nullptr)
      : CaseStart(mode),
        hub(at / "hub"),
        shop(at, "shop", hub.url(), "store", "S1"),
        office(at, "office", hub.url(), "manager", "") {
    shop.sync.apply_flags(json());
    ready = shop.issue(1) && shop.sync.run_cycle() && office.sync.run_cycle();
  }
  // The shop cancels S-000001 (-10.00 net) and sends it; the office then credits it by -5.00 in
  // series T, which the hub will refuse past zero: that record's id, fingerprint and uid.
  json office_credit_past_zero() {
    json why;
    shop.sync.apply_flags(json());
    EXPECT_TRUE(rectify_by(shop, "R", -10.0, &why)) << why;
    EXPECT_TRUE(shop.sync.run_cycle());
    office.sync.apply_flags(json());
    EXPECT_TRUE(rectify_by(office, "T", -5.0, &why)) << why;
    return utils::sqlite::Connection::open(office.store->db_path())
        .query_one("SELECT id, hash_value, sync_uid FROM invoices WHERE invoice_series = 'T'");
  }
  LocalHub hub;
  Installation shop;
  Installation office;
  bool ready = false;
};

// The store raises S-000001 (12.10) by +5.00 net (6.05) and syncs before the agency answers the
// raise; the head office pulls it and credits S-000001 by -14.00 net (-16.94): should the agency
// refuse the store's raise, the chain would bill -4.84, so the head office's credit is refused,
// naming the raise it has not answered, and nothing is stored. Once the agency's acceptance of
// the raise reaches the head office through the hub (the control), the credit is taken.
TEST_F(HubRectificationChainTest, APulledRectificativeTheAgencyHasNotAnsweredCountsAtItsWorst) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the raise answered" : "the raise awaited");
    ShopAndOffice both(root() / (answered ? "answered" : "awaited"), "preproduction");
    ASSERT_TRUE(both.ready);
    Installation& shop = both.shop;
    Installation& office = both.office;
    json why;
    shop.sync.apply_flags(json());
    ASSERT_TRUE(rectify_by(shop, "R", 5.0, &why)) << why;
    if (answered) {
      const json raise = utils::sqlite::Connection::open(shop.store->db_path())
                             .query_value("SELECT id FROM invoices WHERE invoice_series = 'R'");
      ASSERT_TRUE(shop.store->update_aeat_status(raise.get<int64_t>(), "Correcto"));
    }
    ASSERT_TRUE(shop.sync.run_cycle());
    office.sync.apply_flags(json());
    ASSERT_TRUE(office.sync.run_cycle());
    const auto stored = [&] {
      return utils::sqlite::Connection::open(office.store->db_path())
          .query_value("SELECT COUNT(*) FROM invoices WHERE invoice_series = 'T'");
    };
    const bool issued = rectify_by(office, "T", -14.0, &why);
    EXPECT_EQ(issued, answered) << why;
    EXPECT_EQ(stored(), answered ? 1 : 0);
    if (!answered) {
      EXPECT_NE(why["message"].get<std::string>().find(
                    "should the agency refuse the rectificative R-000001, which it has not "
                    "answered yet"),
                std::string::npos)
          << why;
    }
  }
}

// A store's computer issues S-000001 (12.10) and its head office mirrors it; the store then
// cancels it (-10.00 net), rectifies it by a difference (-2.00 net) or annuls it. The head office,
// another installation of the same issuer with a chain of its own, rectifies S-000001 by a
// difference of its own series T, after pulling the store's act or before: the one that knows
// refuses by name, and the hub refuses the second of two that met there.
TEST_F(HubRectificationChainTest, TheOtherInstallationsRectificativeKeepsTheChain) {
  enum class Act { cancel, rectify, annul };
  struct Case {
    const char* name;
    Act act;
    double price;       // the head office's rectificative, net
    bool pulled_first;  // the head office holds the store's act when it rectifies
    const char* local;  // refused at the head office, by these words; none: issued
    const char* hub;    // its push refused by the hub for this reason; none: taken
  };
  for (const Case& c : {
           Case{"cancelled, then past zero there", Act::cancel, -5.0, true, "past zero", nullptr},
           Case{"annulled, then rectified there", Act::annul, 5.0, true, "anulada", nullptr},
           Case{"both cancel before syncing", Act::cancel, -5.0, false, nullptr, "past_zero"},
           Case{"annulled and rectified before syncing", Act::annul, 5.0, false, nullptr,
                "rectifies_annulled"},
           Case{"rectified, then within the chain there", Act::rectify, -3.0, true, nullptr,
                nullptr},
           Case{"both rectify within the chain", Act::rectify, -3.0, false, nullptr, nullptr},
           Case{"cancelled, a positive difference before syncing", Act::cancel, 5.0, false, nullptr,
                nullptr},
       }) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    ShopAndOffice both(root() / c.name);
    ASSERT_TRUE(both.ready);
    Installation& shop = both.shop;
    Installation& office = both.office;
    json why;
    // Each acts as its own program: the sync flags are the process's.
    shop.sync.apply_flags(json());
    if (c.act == Act::annul) {
      ASSERT_TRUE(shop.annul("000001"));
    } else {
      ASSERT_TRUE(rectify_by(shop, "R", c.act == Act::cancel ? -10.0 : -2.0, &why)) << why;
    }
    if (c.pulled_first) {
      ASSERT_TRUE(shop.sync.run_cycle());
      ASSERT_TRUE(office.sync.run_cycle());
    }
    office.sync.apply_flags(json());
    const bool issued = rectify_by(office, "T", c.price, &why);
    if (c.local != nullptr) {
      EXPECT_FALSE(issued);
      EXPECT_NE(why["message"].get<std::string>().find(c.local), std::string::npos) << why;
      EXPECT_TRUE(office.sync.run_cycle());
      EXPECT_FALSE(at_hub(root() / c.name / "hub", "B44444444|T|000001"));
      continue;
    }
    ASSERT_TRUE(issued) << why;
    ASSERT_TRUE(shop.sync.run_cycle());
    // The refused record leaves the outbox, named in the cycle's error.
    ASSERT_TRUE(office.sync.run_cycle());
    const std::string error = office.sync.get_status()["last_error"].get<std::string>();
    EXPECT_EQ(at_hub(root() / c.name / "hub", "B44444444|T|000001"), c.hub == nullptr) << error;
    if (c.hub != nullptr) {
      EXPECT_NE(error.find(c.hub), std::string::npos) << error;
    }
  }
}

// The office's own rectificative refused at the hub (past zero after the store's cancellation)
// leaves the outbox and the office's chain, and stays named on the office at every later cycle,
// in its status and its error, until the office acts on it. Its next invoice is the first record
// of its chain, as the hub holds none of it, and is taken; the refused rectificative, which no
// agency holds, is not annulled; once the office deletes it, the hub takes the removal and the
// name goes.
TEST_F(HubRectificationChainTest, ARefusedRectificativeStaysNamedUntilItIsActedOn) {
  ShopAndOffice both(root());
  ASSERT_TRUE(both.ready);
  Installation& shop = both.shop;
  Installation& office = both.office;
  json why;
  shop.sync.apply_flags(json());
  ASSERT_TRUE(rectify_by(shop, "R", -10.0, &why)) << why;
  office.sync.apply_flags(json());
  ASSERT_TRUE(rectify_by(office, "T", -5.0, &why)) << why;
  ASSERT_TRUE(shop.sync.run_cycle());
  const std::string named = "past_zero invoices/B44444444|T|000001";
  const auto expect_named = [&] {
    const json s = office.sync.get_status();
    EXPECT_NE(s["last_error"].get<std::string>().find(named), std::string::npos) << s["last_error"];
    EXPECT_EQ(s["refused_records"], json::array({named}));
    EXPECT_EQ(s["pending"], 0);
    EXPECT_EQ(s["chain_stopped"], "");
  };
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(office.sync.run_cycle());
    expect_named();
  }
  office.sync.apply_flags(json());
  ASSERT_TRUE(office.issue(1, "H"));
  EXPECT_EQ(office.own_invoices().back()[2], "");
  ASSERT_TRUE(office.sync.run_cycle());
  expect_named();
  EXPECT_TRUE(at_hub(root() / "hub", "B44444444|H|000001"));
  EXPECT_TRUE(services::InvoiceService(office.store, office.folder / "invoices")
                  .verify_chain_integrity("B44444444"));
  const json refused = utils::sqlite::Connection::open(office.store->db_path())
                           .query_value("SELECT id FROM invoices WHERE invoice_series = 'T'");
  services::InvoiceService issuing(office.store, office.folder / "invoices");
  EXPECT_EQ(issuing.annul_invoice(refused.get<int64_t>(), models::SystemInfo{})["reason"],
            "not_registered");
  ASSERT_TRUE(issuing.delete_invoice(refused.get<int64_t>()));
  ASSERT_TRUE(office.sync.run_cycle());
  const json s = office.sync.get_status();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(s["refused_records"], json::array());
  EXPECT_TRUE(at_hub(root() / "hub", "B44444444|H|000001"));
}

// The office's rectificative is refused past zero as above. Signed here with nothing after it,
// it leaves the office's chain: the office's next invoice is the first record of its chain, and
// the refusal is named until the office deletes it. Held by the agency, or followed by an
// invoice the office issued before the cycle ran, it stays a link of the office's chain: the
// hub holds it as a link only (it bills nothing there and no installation mirrors it), takes
// the invoices that follow it, and the refusal stays named until the office annuls it; the
// annulment and the annulled version are then taken, billing nothing.
TEST_F(HubRectificationChainTest, ARecordAfterARefusedOneIsTakenWhereTheRefusedOneStaysALink) {
  struct Case {
    const char* name;
    const char* mode;    // the records' mode; none: signed here
    const char* status;  // the refused rectificative's at its push; none: as issued
    bool followed;       // H-000001 issued before the cycle that pushes the rectificative
    bool withdrawn;
  };
  for (const Case& c : {Case{"signed here, withdrawn", nullptr, nullptr, false, true},
                        Case{"held by the agency", "preproduction", "Correcto", false, false},
                        Case{"signed here, then followed", nullptr, nullptr, true, false},
                        Case{"queued, then followed", "preproduction", nullptr, true, false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path at = root() / c.name;
    ShopAndOffice both(at, c.mode);
    ASSERT_TRUE(both.ready);
    const json refused = both.office_credit_past_zero();
    ASSERT_FALSE(HasFailure());
    Installation& office = both.office;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(office.store->db_path());
    if (c.status != nullptr) {
      ASSERT_TRUE(office.store->update_aeat_status(refused[0].get<int64_t>(), c.status));
    }
    if (c.followed) {
      ASSERT_TRUE(office.issue(1, "H"));
    }
    ASSERT_TRUE(office.sync.run_cycle());
    office.sync.apply_flags(json());
    if (!c.followed) {
      ASSERT_TRUE(office.issue(1, "H"));
    }
    services::InvoiceService issuing(office.store, office.folder / "invoices");
    const std::string named = "past_zero invoices/B44444444|T|000001";
    const auto expect_goes_on = [&](const std::string& series, bool still_named) {
      ASSERT_TRUE(office.sync.run_cycle());
      const json s = office.sync.get_status();
      EXPECT_EQ(s["chain_stopped"], "") << s["chain_stopped"];
      EXPECT_EQ(s["last_error"].get<std::string>().find(named) != std::string::npos, still_named)
          << s["last_error"];
      EXPECT_EQ(s["refused_records"], still_named ? json::array({named}) : json::array());
      EXPECT_TRUE(at_hub(at / "hub", series)) << series;
      EXPECT_TRUE(issuing.verify_chain_integrity("B44444444"));
    };
    expect_goes_on("B44444444|H|000001", true);
    const json follower =
        conn.query_value("SELECT previous_hash FROM invoices WHERE invoice_series = 'H'");
    EXPECT_EQ(follower, c.withdrawn ? json("") : refused[1]);
    EXPECT_FALSE(at_hub(at / "hub", "B44444444|T|000001"));
    ASSERT_TRUE(office.issue(1, "H"));
    expect_goes_on("B44444444|H|000002", true);
    // The person's act: a record no agency holds and none follows goes; any other is annulled.
    if (c.withdrawn) {
      ASSERT_TRUE(issuing.delete_invoice(refused[0].get<int64_t>()));
    } else {
      const json done = issuing.annul_invoice(refused[0].get<int64_t>(), models::SystemInfo{});
      ASSERT_EQ(done.value("success", false), true) << done;
    }
    expect_goes_on("B44444444|H|000002", false);
    const json annulled_at_hub =
        utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
            .query_value(
                "SELECT json_extract(payload, '$.annulled') FROM records WHERE sync_uid = ? AND "
                "op = 'upsert'",
                {refused[2]});
    EXPECT_EQ(annulled_at_hub, c.withdrawn ? json() : json(1));
    ASSERT_TRUE(office.issue(1, "H"));
    expect_goes_on("B44444444|H|000003", false);
  }
}

// A refused rectificative the agency holds and nothing follows is annulled: the cancellation
// record follows it, and the hub takes both in the cycle that sends them.
TEST_F(HubRectificationChainTest, ARefusedRecordAtTheHeadIsAnnulledInOneCycle) {
  ShopAndOffice both(root(), "preproduction");
  ASSERT_TRUE(both.ready);
  const json refused = both.office_credit_past_zero();
  ASSERT_FALSE(HasFailure());
  Installation& office = both.office;
  ASSERT_TRUE(office.store->update_aeat_status(refused[0].get<int64_t>(), "Correcto"));
  ASSERT_TRUE(office.sync.run_cycle());
  ASSERT_FALSE(at_hub(root() / "hub", "B44444444|T|000001"));
  office.sync.apply_flags(json());
  const json done = services::InvoiceService(office.store, office.folder / "invoices")
                        .annul_invoice(refused[0].get<int64_t>(), models::SystemInfo{});
  ASSERT_EQ(done.value("success", false), true) << done;
  ASSERT_TRUE(office.sync.run_cycle());
  const json s = office.sync.get_status();
  EXPECT_EQ(s["chain_stopped"], "") << s["chain_stopped"];
  EXPECT_EQ(s["refused_records"], json::array()) << s["last_error"];
  EXPECT_EQ(s["pending"], 0) << s["last_error"];
  const json at_hub_now = utils::sqlite::Connection::open((root() / "hub" / "hub.db").string())
                              .execute(
                                  "SELECT json_extract(payload, '$.invoice_type'), "
                                  "json_extract(payload, '$.annulled') FROM records WHERE doc_key "
                                  "= 'B44444444|T|000001' AND op = 'upsert' ORDER BY 1")
                              .rows;
  EXPECT_EQ(at_hub_now, json::parse(R"([["ANUL", 0], ["R1", 1]])")) << at_hub_now;
}

// Store S1's rectificative is refused past zero under the head office's cancellation, and the
// agency rejects S-000001, which the store corrects. With the rectificative still queued it left
// the chain and the correction follows S-000001's first version. Held by the agency, it stays a
// link of the store's chain and the correction follows it. The hub takes the correction either
// way, and the store goes on, its chain checked, the refusal named.
TEST_F(HubRectificationChainTest, ACorrectionAfterARefusedRecordFollowsNoRecordTheHubLacks) {
  struct Case {
    const char* name;
    const char* status;  // the refused rectificative's at its push; none: queued
  };
  for (const Case& c :
       {Case{"queued, withdrawn", nullptr}, Case{"held by the agency", "Correcto"}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path at = root() / c.name;
    // A correction is a record of the environment its invoice was issued in.
    ShopAndOffice both(at, "preproduction");
    ASSERT_TRUE(both.ready);
    json why;
    Installation& shop = both.shop;
    both.office.sync.apply_flags(json());
    ASSERT_TRUE(rectify_by(both.office, "T", -10.0, &why)) << why;
    ASSERT_TRUE(both.office.sync.run_cycle());
    shop.sync.apply_flags(json());
    ASSERT_TRUE(rectify_by(shop, "R", -5.0, &why)) << why;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(shop.store->db_path());
    if (c.status != nullptr) {
      const json id = conn.query_value("SELECT id FROM invoices WHERE invoice_series = 'R'");
      ASSERT_TRUE(shop.store->update_aeat_status(id.get<int64_t>(), c.status));
    }
    ASSERT_TRUE(shop.sync.run_cycle());
    const json first = conn.query_value("SELECT id FROM invoices WHERE invoice_series = 'S'");
    ASSERT_TRUE(shop.store->update_aeat_status(first.get<int64_t>(), "Rechazado: 1100"));
    shop.sync.apply_flags(json());
    const services::CorrectionResult corrected =
        services::InvoiceService(shop.store, shop.folder / "invoices")
            .correct_rejected_invoice(first.get<int64_t>(), json::object(), {});
    ASSERT_TRUE(corrected.ok) << corrected.message;
    shop.sync.run_cycle();
    const json hash = conn.query_value("SELECT hash_value FROM invoices WHERE id = ?", {first});
    const json held = utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                          .query_value(
                              "SELECT json_extract(payload, '$.hash_value') FROM records WHERE "
                              "doc_key = 'B44444444|S|000001' AND op = 'upsert'");
    EXPECT_EQ(held, hash);
    const json rectificative =
        conn.query_value("SELECT hash_value FROM invoices WHERE invoice_series = 'R'");
    const json previous =
        conn.query_value("SELECT previous_hash FROM invoices WHERE id = ?", {first});
    EXPECT_EQ(previous == rectificative, c.status != nullptr);
    const json s = shop.sync.get_status();
    EXPECT_EQ(s["chain_stopped"], "") << s["chain_stopped"];
    EXPECT_EQ(s["refused_records"], json::array({"past_zero invoices/B44444444|R|000001"}));
    services::InvoiceService issuing(shop.store, shop.folder / "invoices");
    EXPECT_TRUE(issuing.verify_chain_integrity("B44444444"));
    issue_taken(shop, at / "hub", "B44444444|S|000002");
  }
}

// Store S1 cancels its S-000001 (12.10) by -6.05 after the head office cancelled it in full: the
// hub refuses the store's rectificative past zero, and the store takes it out of its chain, where
// it bills nothing, so the head office's cancellation comes in at the same cycle. Its
// next record, a new invoice or the correction of S-000001 the agency refused, follows the last
// one the hub holds and is taken; the store goes on, the refusal named, its chain checks, and
// the store's next computer recovers a chain that checks and issues after it. With no
// cancellation by the head office the rectificative is taken and the next record follows it.
// The next computer gets the refused rectificative back out of its chain, named, never queued.
TEST_F(HubRectificationChainTest, ARefusedRecordLeavesItsChainAndTheNextFollowsTheHubsHead) {
  enum class Then { issue, correct };
  struct Case {
    const char* name;
    bool office_cancels;
    Then then;
  };
  for (const Case& c : {Case{"refused, then an invoice", true, Then::issue},
                        Case{"refused, then a correction", true, Then::correct},
                        Case{"taken, then an invoice", false, Then::issue},
                        Case{"taken, then a correction", false, Then::correct}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path at = root() / c.name;
    // A correction is a record of the environment its invoice was issued in.
    ShopAndOffice both(at, "preproduction");
    ASSERT_TRUE(both.ready);
    Installation& shop = both.shop;
    Installation& office = both.office;
    json why;
    if (c.office_cancels) {
      // Tagged for the store, which pulls it after its own rectificative was refused.
      office.sync.apply_flags(json());
      ASSERT_TRUE(office.rectify("T", -10.0, "000001", "S", &why, "S1")) << why;
      ASSERT_TRUE(office.sync.run_cycle());
    }
    shop.sync.apply_flags(json());
    ASSERT_TRUE(rectify_by(shop, "R", -5.0, &why)) << why;
    ASSERT_TRUE(shop.sync.run_cycle());
    // The withdrawn rectificative bills nothing: the office's cancellation comes in.
    EXPECT_EQ(shop.sync.get_status()["last_error"].get<std::string>().find("pulled rejected"),
              std::string::npos)
        << shop.sync.get_status()["last_error"];
    EXPECT_EQ(shop.store_invoices().size(), c.office_cancels ? 3u : 2u) << shop.store_invoices();
    const json first = shop.own_invoices()[0];
    const json rectificative = shop.own_invoices()[1];
    EXPECT_EQ(at_hub(at / "hub", "B44444444|R|000001"), !c.office_cancels);

    shop.sync.apply_flags(json());
    services::InvoiceService issuing(shop.store, shop.folder / "invoices");
    std::string follower;
    if (c.then == Then::issue) {
      ASSERT_TRUE(shop.issue(1));
      follower = "000002";
    } else {
      const json id = utils::sqlite::Connection::open(shop.store->db_path())
                          .query_value(
                              "SELECT id FROM invoices WHERE invoice_number = '000001' "
                              "AND invoice_series = 'S'");
      ASSERT_TRUE(shop.store->update_aeat_status(id.get<int64_t>(), "Rechazado: 1100"));
      const services::CorrectionResult corrected =
          issuing.correct_rejected_invoice(id.get<int64_t>(), json::object(), {});
      ASSERT_TRUE(corrected.ok) << corrected.message;
      follower = "000001";
    }
    const json own = shop.own_invoices();
    const json next = own.back();
    ASSERT_EQ(next[0], follower);
    EXPECT_EQ(next[2], c.office_cancels ? first[1] : rectificative[1]);
    ASSERT_TRUE(shop.sync.run_cycle());
    const json s = shop.sync.get_status();
    EXPECT_EQ(s["chain_stopped"], "");
    EXPECT_EQ(s["refused_records"].size(), c.office_cancels ? 1u : 0u) << s["refused_records"];
    const json held = utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                          .query_value(
                              "SELECT json_extract(payload, '$.hash_value') FROM records WHERE "
                              "doc_key = ? AND op = 'upsert'",
                              {"B44444444|S|" + follower});
    EXPECT_EQ(held, next[1]);
    EXPECT_TRUE(issuing.verify_chain_integrity("B44444444"));
    // The queue sends the store's chain, the refused record aside.
    json queued = json::array();
    for (const json& row : shop.store->get_pending_invoices("preproduction")) {
      queued.push_back(row["invoice_series"]);
    }
    EXPECT_EQ(std::count(queued.begin(), queued.end(), "R"), c.office_cancels ? 0 : 1) << queued;

    const json handed = both.hub.core.hand_over(
        "default", office.credentials(), json{{"device_id", "new-pc"}, {"store_code", "S1"}});
    Installation new_pc(at, "new-pc", both.hub.url(), "store", "S1");
    ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
    new_pc.issue_before_records_are_back();
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    services::InvoiceService recovered(new_pc.store, new_pc.folder / "invoices");
    EXPECT_TRUE(recovered.verify_chain_integrity("B44444444"));
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.issue(1));
    ASSERT_TRUE(new_pc.sync.run_cycle());
    // The refused rectificative came back out of the chain, named as on the computer before.
    const json named = new_pc.sync.get_status();
    EXPECT_EQ(named["last_error"],
              c.office_cancels ? "refused by the hub: past_zero invoices/B44444444|R|000001" : "");
    EXPECT_EQ(named["refused_records"].size(), c.office_cancels ? 1u : 0u);
    EXPECT_EQ(named["chain_stopped"], "");
    EXPECT_TRUE(recovered.verify_chain_integrity("B44444444"));
    EXPECT_TRUE(
        at_hub(at / "hub", c.then == Then::issue ? "B44444444|S|000003" : "B44444444|S|000002"));
    for (const json& row : new_pc.store->get_pending_invoices("preproduction")) {
      EXPECT_TRUE(!c.office_cancels || row["invoice_series"] != "R") << row;
    }
  }
}

// The head office cancels store S1's S-000001 (12.10) with a rectificative of its own; the store,
// before it pulls that, annuls S-000001 or deletes it (the head of its chain). The hub refuses
// the annulment (the invoice's cancellation record and its annulled version) and the removal
// "already_rectified", as it refuses a rectificative of an annulled invoice, and keeps S-000001
// as it was; the store keeps it as the hub does: a removal refused gives S-000001 back (an issue
// waits until the hub answered it), an annulment refused removes its cancellation record, named
// once, and S-000001 stands unannulled on both sides with nothing left named. A cancellation the
// agency accepted is taken with the annulled version, nothing named at the store, and the head
// office names its rectificative to annul. Either way the store's next invoice is S-000002, which
// the hub takes. With no rectificative standing both are taken.
TEST_F(HubRectificationChainTest, AnAnnulmentOrDeleteUnderAStandingRectificativeIsRefused) {
  enum class Act { annul, annul_answered, remove };
  struct Case {
    const char* name;
    Act act;
    bool rectified;
  };
  for (const Case& c : {Case{"annulled under the office's cancellation", Act::annul, true},
                        Case{"deleted under the office's cancellation", Act::remove, true},
                        Case{"annulled under the office's cancellation, the agency answered",
                             Act::annul_answered, true},
                        Case{"annulled with nothing rectifying it", Act::annul, false},
                        Case{"deleted with nothing rectifying it", Act::remove, false}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    const std::filesystem::path at = root() / c.name;
    ShopAndOffice both(at);
    ASSERT_TRUE(both.ready);
    Installation& shop = both.shop;
    Installation& office = both.office;
    if (c.rectified) {
      office.sync.apply_flags(json());
      json why;
      ASSERT_TRUE(rectify_by(office, "T", -10.0, &why)) << why;
      ASSERT_TRUE(office.sync.run_cycle());
      EXPECT_EQ(office.sync.get_status()["last_error"], "");
    }
    shop.sync.apply_flags(json());
    const auto first = [&] {
      return utils::sqlite::Connection::open(shop.store->db_path())
          .execute(
              "SELECT hash_value, annulled FROM invoices WHERE invoice_number = '000001' AND "
              "invoice_type = 'F1'")
          .rows;
    };
    const json before = first();
    const auto cancellations = [&] {
      return utils::sqlite::Connection::open(shop.store->db_path())
          .query_value("SELECT COUNT(*) FROM invoices WHERE invoice_type = 'ANUL'");
    };
    if (c.act != Act::remove) {
      ASSERT_TRUE(shop.annul("000001"));
      if (c.act == Act::annul_answered) {
        const json id = utils::sqlite::Connection::open(shop.store->db_path())
                            .query_value("SELECT id FROM invoices WHERE invoice_type = 'ANUL'");
        shop.store->update_aeat_status(id.get<int64_t>(), "Correcto");
      }
    } else {
      const json id = utils::sqlite::Connection::open(shop.store->db_path())
                          .query_value("SELECT id FROM invoices WHERE invoice_number = '000001'");
      ASSERT_TRUE(services::InvoiceService(shop.store, shop.folder / "invoices")
                      .delete_invoice(id.get<int64_t>()));
      // Until the hub answers the removal, nothing follows in the chain.
      std::string refusal;
      EXPECT_FALSE(shop.issue(1, "S", 10.0, "", &refusal));
      EXPECT_NE(refusal.find("the hub has not answered yet the removal of invoice S-000001"),
                std::string::npos)
          << refusal;
    }
    ASSERT_TRUE(shop.sync.run_cycle());
    const std::string error = shop.sync.get_status()["last_error"];
    const std::string named = "already_rectified invoices/B44444444|S|000001";
    const bool answered = c.act == Act::annul_answered;
    EXPECT_EQ(error.find(named) != std::string::npos, c.rectified && !answered) << error;
    ASSERT_TRUE(shop.sync.run_cycle());
    const json s = shop.sync.get_status();
    // A cancellation the agency holds is taken; one nobody holds is gone. Nothing stays named.
    EXPECT_EQ(s["refused_records"].size(), 0u) << s["refused_records"];
    EXPECT_EQ(cancellations(), c.act == Act::remove || (c.rectified && !answered) ? 0 : 1);
    ASSERT_TRUE(office.sync.run_cycle());
    EXPECT_EQ(office.sync.get_status()["rectificatives_to_annul"].size(), answered ? 1u : 0u);
    const json held = utils::sqlite::Connection::open((at / "hub" / "hub.db").string())
                          .execute(
                              "SELECT json_extract(payload, '$.invoice_type'), "
                              "json_extract(payload, '$.annulled') FROM records WHERE doc_key = "
                              "'B44444444|S|000001' AND op = 'upsert' ORDER BY 1")
                          .rows;
    json expected = json::array({json::array({"F1", 0})});
    if (answered) {
      expected = json::array({json::array({"ANUL", 0}), json::array({"F1", 1})});
    } else if (!c.rectified) {
      expected = c.act == Act::annul
                     ? json::array({json::array({"ANUL", 0}), json::array({"F1", 1})})
                     : json::array();
    }
    EXPECT_EQ(held, expected);
    // The store holds S-000001 as the hub does.
    if (answered) {
      EXPECT_EQ(first().size(), 1u);
    } else if (c.rectified) {
      EXPECT_EQ(first(), before);
    } else {
      EXPECT_EQ(first().size(), c.act == Act::annul ? 1u : 0u);
    }
    EXPECT_TRUE(services::InvoiceService(shop.store, shop.folder / "invoices")
                    .verify_chain_integrity("B44444444"));
    issue_taken(shop, at / "hub",
                c.rectified || c.act != Act::remove ? "B44444444|S|000002" : "B44444444|S|000001");
    EXPECT_EQ(shop.sync.get_status()["chain_stopped"], "");
  }
}

// Stores S1 (series S) and S2 (series T) of one issuer, and the head office (no store code),
// each issue an invoice, sync and cancel it with create_rectificative. Each store numbers its
// rectificatives in a series of its own, as the stores hold only their own store's records: both
// are taken at the hub, and each store goes on issuing. The head office keeps the plain series.
TEST_F(HubRectificationChainTest, EachStoreNumbersItsRectificativesInASeriesOfItsOwn) {
  LocalHub hub(root() / "hub");
  Installation s1(root(), "s1", hub.url(), "store", "S1");
  Installation s2(root(), "s2", hub.url(), "store", "S2");
  Installation office(root(), "office", hub.url(), "manager", "");
  const std::string year = std::to_string(utils::now_local().year);
  struct Case {
    Installation* installation;
    const char* series;
    std::string rectificatives;
  };
  for (const Case& c : {Case{&s1, "S", "R1-" + year + "-S1"}, Case{&s2, "T", "R1-" + year + "-S2"},
                        Case{&office, "H", "R1-" + year}}) {
    SCOPED_TRACE(c.series);
    Installation& at = *c.installation;
    at.sync.apply_flags(json());
    ASSERT_TRUE(at.issue(1, c.series));
    ASSERT_TRUE(at.sync.run_cycle());
    at.sync.apply_flags(json());
    const json original = utils::sqlite::Connection::open(at.store->db_path())
                              .query_value(
                                  "SELECT id FROM invoices WHERE invoice_series = ? AND "
                                  "origin_device_id = ''",
                                  {c.series});
    const json done =
        services::InvoiceService(at.store, at.folder / "invoices")
            .create_rectificative(original.get<int64_t>(), "R1", models::SystemInfo{});
    ASSERT_TRUE(done["success"]) << done;
    EXPECT_EQ(done["invoice_number"], c.rectificatives + "-000001");
    ASSERT_TRUE(at.sync.run_cycle());
    EXPECT_EQ(at.sync.get_status()["last_error"], "");
    EXPECT_TRUE(at_hub(root() / "hub", "B44444444|" + c.rectificatives + "|000001"));
    at.sync.apply_flags(json());
    ASSERT_TRUE(at.issue(1, c.series));
    ASSERT_TRUE(at.sync.run_cycle());
    EXPECT_EQ(at.sync.get_status()["chain_stopped"], "");
    EXPECT_TRUE(at_hub(root() / "hub", "B44444444|" + std::string(c.series) + "|000002"));
  }
}

// Store S1's computer cancels S-000001 by -6.05 after the head office cancelled it in full; the
// hub refuses it past zero. Followed by S-000002 issued before the cycle, it stays a link of the
// store's chain, which the hub holds as a link only; with nothing after it, it left the chain.
// The store's next computer claims its place: the refused rectificative comes back to it as an
// own record, named as on the computer that made it and never at the head office; its chain
// checks, it issues, and annulling (or, out of the chain, deleting) the record ends the naming.
// With no cancellation by the head office the rectificative is taken and nothing is named. The
// store's computer restored from a copy taken before the rectificative gets it back alike.
TEST_F(HubRectificationChainTest, ARefusedLinkComesBackToTheStoresNextComputer) {
  enum class Refused { no, followed, withdrawn };
  struct Case {
    const char* name;
    Refused refused;
    bool restored;  // the store's computer restored from a copy taken before the rectificative
  };
  for (const Case& c : {Case{"refused and followed", Refused::followed, false},
                        Case{"refused, nothing after it", Refused::withdrawn, false},
                        Case{"taken", Refused::no, false},
                        Case{"refused and followed, restored", Refused::followed, true},
                        Case{"refused, nothing after it, restored", Refused::withdrawn, true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path at = root() / c.name;
    ShopAndOffice both(at);
    ASSERT_TRUE(both.ready);
    Installation& shop = both.shop;
    Installation& office = both.office;
    json why;
    if (c.refused != Refused::no) {
      office.sync.apply_flags(json());
      ASSERT_TRUE(office.rectify("T", -10.0, "000001", "S", &why, "S1")) << why;
      ASSERT_TRUE(office.sync.run_cycle());
    }
    const std::filesystem::path copy = at / "copy.db";
    qv::testing::copy_database(shop.store->db_path(), copy);
    shop.sync.apply_flags(json());
    ASSERT_TRUE(rectify_by(shop, "R", -5.0, &why)) << why;
    if (c.refused == Refused::followed) {
      ASSERT_TRUE(shop.issue(1));
    }
    ASSERT_TRUE(shop.sync.run_cycle());
    if (c.refused != Refused::followed) issue_taken(shop, at / "hub", "B44444444|S|000002");
    ASSERT_TRUE(at_hub(at / "hub", "B44444444|S|000002"));
    const json named = c.refused == Refused::no
                           ? json::array()
                           : json::array({"past_zero invoices/B44444444|R|000001"});
    ASSERT_EQ(shop.sync.get_status()["refused_records"], named);
    const json rectificative = utils::sqlite::Connection::open(shop.store->db_path())
                                   .query_one(
                                       "SELECT sync_uid, hash_value FROM invoices WHERE "
                                       "invoice_series = 'R'");

    std::optional<Installation> claimed;
    if (c.restored) {
      const json asked = services::restore_database_file(shop.store->db_path(), copy, "");
      const json done = services::restore_database_file(shop.store->db_path(), copy,
                                                        asked.value("confirmation", ""));
      ASSERT_EQ(done["success"], true) << done;
      shop.sync.apply_flags(json());
    } else {
      const json handed = both.hub.core.hand_over(
          "default", office.credentials(), json{{"device_id", "new-pc"}, {"store_code", "S1"}});
      claimed.emplace(at, "new-pc", both.hub.url(), "store", "S1");
      ASSERT_TRUE(claimed->sync.register_now(false, handed["claim_code"])["ok"]);
      claimed->issue_before_records_are_back();
    }
    Installation& new_pc = claimed ? *claimed : shop;
    ASSERT_TRUE(new_pc.sync.run_cycle()) << new_pc.sync.get_status()["last_error"];
    ASSERT_EQ(new_pc.own_invoices().size(), 3u) << new_pc.own_invoices();
    EXPECT_EQ(new_pc.column("invoices", "hash_value", rectificative[0].get<std::string>()),
              rectificative[1]);
    json status = new_pc.sync.get_status();
    EXPECT_EQ(status["refused_records"], named);
    EXPECT_EQ(status["chain_stopped"], "");
    services::InvoiceService recovered(new_pc.store, new_pc.folder / "invoices");
    EXPECT_TRUE(recovered.verify_chain_integrity("B44444444"));
    issue_taken(new_pc, at / "hub", "B44444444|S|000003");
    EXPECT_EQ(new_pc.sync.get_status()["chain_stopped"], "");
    EXPECT_TRUE(recovered.verify_chain_integrity("B44444444"));
    // Never mirrored to another installation.
    ASSERT_TRUE(office.sync.run_cycle());
    EXPECT_EQ(office.column("invoices", "COUNT(*)", rectificative[0].get<std::string>()),
              c.refused == Refused::no ? 1 : 0);
    if (c.refused == Refused::no) continue;

    // The person's act on the new computer ends the naming there.
    const json id = new_pc.column("invoices", "id", rectificative[0].get<std::string>());
    if (c.refused == Refused::withdrawn) {
      EXPECT_EQ(recovered.annul_invoice(id.get<int64_t>(), models::SystemInfo{})["reason"],
                "not_registered");
      ASSERT_TRUE(recovered.delete_invoice(id.get<int64_t>()));
    } else {
      const json done = recovered.annul_invoice(id.get<int64_t>(), models::SystemInfo{});
      ASSERT_EQ(done.value("success", false), true) << done;
    }
    ASSERT_TRUE(new_pc.sync.run_cycle());
    status = new_pc.sync.get_status();
    EXPECT_EQ(status["refused_records"], json::array());
    EXPECT_EQ(status["last_error"].get<std::string>().find("past_zero"), std::string::npos)
        << status["last_error"];
    EXPECT_TRUE(recovered.verify_chain_integrity("B44444444"));
    issue_taken(new_pc, at / "hub", "B44444444|S|000004");
    EXPECT_EQ(new_pc.sync.get_status()["last_error"], "");
  }
}

// The head office's first record, its rectificative of S-000001, is refused past zero under the
// store's cancellation and leaves its chain; its next invoice H-000001 is the first record the
// hub holds. The head office's next computer gets the refused record back out of its chain,
// named, beside H-000001: its pull goes on, its chain checks and it issues after H-000001.
TEST_F(HubRectificationChainTest, ARefusedFirstRecordComesBackOutOfTheNextComputersChain) {
  ShopAndOffice both(root());
  ASSERT_TRUE(both.ready);
  both.office_credit_past_zero();
  ASSERT_FALSE(HasFailure());
  Installation& office = both.office;
  ASSERT_TRUE(office.sync.run_cycle());
  office.sync.apply_flags(json());
  ASSERT_TRUE(office.issue(1, "H"));
  ASSERT_TRUE(office.sync.run_cycle());
  ASSERT_TRUE(at_hub(root() / "hub", "B44444444|H|000001"));

  const json handed = both.hub.core.hand_over(
      "default", office.credentials(),
      json{{"device_id", "new-office"}, {"role", "manager"}, {"replaces", "office"}});
  Installation next(root(), "new-office", both.hub.url(), "manager", "");
  ASSERT_TRUE(next.sync.register_now(false, handed["claim_code"])["ok"]);
  next.issue_before_records_are_back("H");
  ASSERT_TRUE(next.sync.run_cycle()) << next.sync.get_status()["last_error"];
  EXPECT_EQ(next.sync.get_status()["refused_records"],
            json::array({"past_zero invoices/B44444444|T|000001"}));
  EXPECT_EQ(next.own_invoices().size(), 2u) << next.own_invoices();
  services::InvoiceService issuing(next.store, next.folder / "invoices");
  EXPECT_TRUE(issuing.verify_chain_integrity("B44444444"));
  next.sync.apply_flags(json());
  ASSERT_TRUE(next.issue(1, "H"));
  ASSERT_TRUE(next.sync.run_cycle());
  EXPECT_TRUE(at_hub(root() / "hub", "B44444444|H|000002"));
  EXPECT_EQ(next.sync.get_status()["chain_stopped"], "");
}

}  // namespace
}  // namespace qv::hub
