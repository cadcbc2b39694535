// A store restored from an older copy of itself while it replicates with a hub: what it sent
// since the copy comes back from the hub before it issues again, so its next invoice follows the
// record the hub holds last and is taken; a user changed at the hub since the copy is taken back
// before the change made after the restore, which the hub then takes; and a push the hub answers
// with a later version of its own is named, never counted as taken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "hub_server/hub_installation.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/chain_stops.h"
#include "services/store/hub_sync_service.h"
#include "support/database_copy.h"
#include "support/test_env.h"
#include "utils/document_reference.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

namespace fs = std::filesystem;

class HubRestoreTest : public HubInstallationsTest {};

// How the installation's store comes back: not at all (the control), from a plain copy of its
// database, or from an encrypted backup.
enum class Copy { none, database, backup };

struct CopyCase {
  const char* name;
  Copy copy;
};
constexpr CopyCase COPY_CASES[] = {{"no restore", Copy::none},
                                   {"a copy of its database", Copy::database},
                                   {"a backup", Copy::backup}};

bool chain_verifies(Installation& installation) {
  return services::InvoiceService(installation.store, installation.folder / "invoices")
      .verify_chain_integrity("B44444444");
}

// A hub and one installation of it; beside a store, a manager's device `boss` at the hub's core.
struct HubAndInstallation {
  HubAndInstallation(const fs::path& at, const std::string& role, const std::string& code)
      : hub(at / "hub"), pc(at, "pc", hub.url(), role, code) {
    if (role == "store") {
      const json registered =
          hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
      boss = {"boss", registered["device_secret"]};
    }
    pc.sync.apply_flags(json());
  }

  // Keeps a copy of the installation's store as it is now, of the case's kind.
  void take_copy(Copy kind) {
    if (kind == Copy::database) {
      copy_file = pc.folder.parent_path() / "copy.db";
      qv::testing::copy_database(pc.store->db_path(), copy_file);
    }
    if (kind == Copy::backup) {
      const json made = backups().create_backup(false);
      ASSERT_EQ(made["success"], true) << made;
      copy_file = made["local_path"].get<std::string>();
    }
  }

  // What a restore of the copy asks about, as its description answers it.
  json describe(Copy kind) {
    return kind == Copy::database ? services::describe_database_file(pc.store->db_path(), copy_file)
                                  : backups().describe_backup(copy_file);
  }
  // The restore of the copy over the live store with `confirmation`.
  json restore_with(Copy kind, const json& confirmation) {
    const std::string confirmed = confirmation.is_string() ? confirmation.get<std::string>() : "";
    return kind == Copy::database
               ? services::restore_database_file(pc.store->db_path(), copy_file, confirmed)
               : backups().restore_backup(copy_file, confirmed);
  }

  // Restores the copy over the live store, confirming what the restore asks about.
  void restore(Copy kind) {
    if (kind == Copy::none) return;
    const json done = restore_with(kind, describe(kind)["confirmation"]);
    ASSERT_EQ(done["success"], true) << done;
    pc.sync.apply_flags(json());
  }

  // One cycle that ends with nothing named.
  void settle() {
    ASSERT_TRUE(pc.sync.run_cycle()) << pc.sync.get_status()["last_error"];
    ASSERT_EQ(pc.sync.get_status()["last_error"], "");
  }

  // The payloads of `table` at the hub of `doc_key` (or every one), as the boss pulls them, or
  // the head office its own.
  std::vector<json> at_hub(const std::string& table, const std::string& doc_key = "") {
    std::vector<json> found;
    const json pulled = boss.device_id.empty()
                            ? hub.core.pull("default", pc.credentials(), 0, "all", json(), "all")
                            : hub.core.pull("default", boss, 0, "all", json());
    for (const json& rec : pulled["records"]) {
      if (rec["table"] == table && (doc_key.empty() || rec["doc_key"] == doc_key)) {
        found.push_back(rec["payload"]);
      }
    }
    return found;
  }

  // The installation's own invoices are those it `sent`, in chain order; its next invoice is
  // `number`, after the last of them, its chain verifies and the hub takes it.
  void expect_next_after(const json& sent, const std::string& number) {
    EXPECT_EQ(pc.own_invoices(), sent);
    ASSERT_TRUE(pc.issue(1, "S", 60.0));
    const json chain = pc.own_invoices();
    ASSERT_EQ(chain.size(), sent.size() + 1);
    EXPECT_EQ(chain.back()[0], number);
    EXPECT_EQ(chain.back()[2], sent.back()[1]);
    EXPECT_TRUE(chain_verifies(pc));
    settle();
    EXPECT_EQ(pc.sync.get_status()["chain_stopped"], "");
    EXPECT_EQ(at_hub("invoices", "B44444444|S|" + number).size(), 1u);
  }

  services::BackupService backups() const {
    return services::BackupService({.db_path = pc.store->db_path(),
                                    .password = "backup-password",
                                    .backup_dir = (pc.folder.parent_path() / "backups").string()});
  }

  LocalHub hub;
  Installation pc;
  DeviceCredentials boss;
  fs::path copy_file;
};

// Store S1 issues S-1..3 and syncs, a copy is taken, S-4 and S-5 are issued, the agency's answer
// on S-000003 is kept, and all is synced; the copy is restored. Until a cycle brought S-4, S-5
// and that answer back nothing is issued; then its next invoice is S-000006 after S-000005, and
// the hub takes it.
TEST_F(HubRestoreTest, ARestoredStoreIssuesAfterWhatItSentSinceItsCopy) {
  for (const CopyCase& c : COPY_CASES) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / c.name, "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(3));
    at.settle();
    at.take_copy(c.copy);
    ASSERT_TRUE(s1.issue(2, "S", 40.0));
    const auto status_of_third = [&] {
      return utils::sqlite::Connection::open(s1.store->db_path())
          .query_value("SELECT aeat_status FROM invoices WHERE invoice_number = '000003'");
    };
    ASSERT_TRUE(s1.store->update_aeat_status(
        utils::sqlite::Connection::open(s1.store->db_path())
            .query_value("SELECT id FROM invoices WHERE invoice_number = '000003'")
            .get<int64_t>(),
        "Correcto"));
    at.settle();
    const json sent = s1.own_invoices();
    ASSERT_EQ(sent.size(), 5u);

    at.restore(c.copy);
    if (c.copy != Copy::none) {
      EXPECT_EQ(s1.own_invoices().size(), 3u);
      EXPECT_FALSE(s1.issue(1));
    }
    at.settle();
    EXPECT_EQ(status_of_third(), "Correcto");
    at.expect_next_after(sent, "000006");
    EXPECT_EQ(at.at_hub("invoices").size(), 6u);
  }
}

// An invoice of `issuer_nif` in series "Q", as the installation issues one; `refusal` gets the
// message of one refused.
bool issue_for(Installation& at, const std::string& issuer_nif, std::string* refusal) {
  models::InvoiceFields fields;
  fields.issuer.nif = issuer_nif;
  fields.issuer.name = "Otra";
  fields.invoice_series = "Q";
  fields.recipient =
      models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
  fields.items.push_back(
      models::InvoiceItem({.description = "line", .quantity = 1, .unit_price = 5.0, .vat_rate = 21.0}));
  models::Invoice invoice(fields);
  const auto result = services::InvoiceService(at.store, at.folder / "invoices")
                          .create_invoice(invoice, models::SystemInfo{});
  if (!result.success) *refusal = result.message;
  return result.success;
}

// Store S1 syncs S-1..3, a copy is taken, S-4 and S-5 are synced, and the copy is restored with
// the hub switched off in the settings, left, only unreachable, or gone (unreachable, then
// switched off). A hub switched off or left is none to wait for: the store issues at once,
// judged as without a hub. While the hub is only unreachable, the issuer the hub holds waits,
// named with the act that ends the wait; another issuer of the store, whose records the hub never
// held, issues. Switched off then, the store issues; reachable (the control), a sync ends it.
TEST_F(HubRestoreTest, ARestoredStoreHasAnExitWithoutItsHub) {
  enum class Hub { switched_off, left, unreachable, gone, reachable };
  struct Case {
    const char* name;
    Hub hub;
  };
  for (const Case& c : {Case{"switched off", Hub::switched_off}, Case{"left", Hub::left},
                        Case{"unreachable", Hub::unreachable}, Case{"gone", Hub::gone},
                        Case{"reachable", Hub::reachable}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / c.name, "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(3));
    at.settle();
    at.take_copy(Copy::database);
    ASSERT_TRUE(s1.issue(2, "S", 40.0));
    at.settle();
    const auto switch_off = [&] {
      s1.config.update_hub_settings([](json& settings) {
        settings["enabled"] = false;
        settings["role"] = "off";
      });
      s1.sync.disable(false);
    };
    if (c.hub == Hub::switched_off) switch_off();
    if (c.hub == Hub::left) s1.sync.disable(false);
    if (c.hub == Hub::unreachable || c.hub == Hub::gone) {
      s1.config.update_hub_settings([](json& settings) { settings["url"] = "http://127.0.0.1:1"; });
    }
    at.restore(Copy::database);
    std::string refusal;
    const bool waits = c.hub != Hub::switched_off && c.hub != Hub::left;
    EXPECT_EQ(s1.issue(1, "S", 50.0, "", &refusal), !waits) << refusal;
    if (waits) {
      EXPECT_NE(refusal.find("restored from an older copy"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("sync with the hub, then issue"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("switch it off in the hub settings"), std::string::npos) << refusal;
      std::string other;
      EXPECT_TRUE(issue_for(s1, "B55555555", &other)) << other;
    }
    if (c.hub == Hub::unreachable) {
      EXPECT_FALSE(s1.sync.run_cycle());
      EXPECT_FALSE(s1.issue(1, "S", 50.0));
    }
    if (c.hub == Hub::gone) {
      switch_off();
      EXPECT_TRUE(s1.issue(1, "S", 50.0));
    }
    if (c.hub == Hub::reachable) {
      at.settle();
      EXPECT_TRUE(s1.issue(1, "S", 50.0));
      EXPECT_EQ(s1.own_invoices().back()[0], "000006");
    }
    EXPECT_TRUE(chain_verifies(s1));
  }
}

// Store S1 issues S-000001, a copy is taken, S-1 is synced, S-000002 issued and synced; the copy
// is restored. The hub holds S-2, which the copy lacks, so the store issues nothing until a cycle
// brought it back, and then S-000003: also when the agency's answers on S-1 and S-2 wait to be
// sent (the hub took earlier versions of both), and when the copy is restored a second time
// before the store synced (what the first restore waits for, the second waits for too). The
// control restores once, with nothing queued.
TEST_F(HubRestoreTest, ARestoredStoreWaitsForEveryIssuerTheHubMayHold) {
  struct Case {
    const char* name;
    bool answers_queued;
    bool restored_twice;
  };
  for (const Case& c : {Case{"restored once", false, false},
                        Case{"the agency's answers queued", true, false},
                        Case{"restored twice before a sync", false, true}}) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / c.name, "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(1));
    at.take_copy(Copy::database);
    at.settle();
    ASSERT_TRUE(s1.issue(1, "S", 40.0));
    at.settle();
    const json sent = s1.own_invoices();
    if (c.answers_queued) {
      for (const char* number : {"000001", "000002"}) {
        ASSERT_TRUE(s1.store->update_aeat_status(
            utils::sqlite::Connection::open(s1.store->db_path())
                .query_value("SELECT id FROM invoices WHERE invoice_number = ?", {number})
                .get<int64_t>(),
            "Correcto"));
      }
    }
    at.restore(Copy::database);
    if (c.restored_twice) at.restore(Copy::database);
    std::string refusal;
    EXPECT_FALSE(s1.issue(1, "S", 50.0, "", &refusal));
    EXPECT_NE(refusal.find("restored from an older copy"), std::string::npos) << refusal;
    at.settle();
    at.expect_next_after(sent, "000003");
  }
}

// Store S1 syncs S-000001, a copy is taken, the agency refuses S-1 and it is corrected and synced;
// the copy is restored and a cycle takes the corrected record back. The agency's later answer on
// S-1 goes to the hub with the keys the hub finds the record by, though the pulled record left
// them unfilled here. The control (no restore) sends the same answer.
TEST_F(HubRestoreTest, ARecordTakenBackFromTheHubGoesOutWithItsKeys) {
  for (const CopyCase& c : COPY_CASES) {
    SCOPED_TRACE(c.name);
    services::hub_sync::clear_flags();
    // A correction is a record of the environment its invoice was issued in.
    config::SecureConfig().set("verifactu_mode", "preproduction");
    HubAndInstallation at(root() / c.name, "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(1));
    at.settle();
    at.take_copy(c.copy);
    const auto first_id = [&] {
      return utils::sqlite::Connection::open(s1.store->db_path())
          .query_value("SELECT id FROM invoices WHERE invoice_number = '000001'")
          .get<int64_t>();
    };
    ASSERT_TRUE(s1.store->update_aeat_status(first_id(), "Rechazado: 1100"));
    const services::CorrectionResult corrected =
        services::InvoiceService(s1.store, s1.folder / "invoices")
            .correct_rejected_invoice(first_id(), json::object(), {});
    ASSERT_TRUE(corrected.ok) << corrected.message;
    at.settle();
    at.restore(c.copy);
    at.settle();
    ASSERT_TRUE(s1.store->update_aeat_status(first_id(), "Correcto"));
    at.settle();
    const std::vector<json> held = at.at_hub("invoices", "B44444444|S|000001");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["aeat_status"], "Correcto");
    EXPECT_EQ(held[0]["number_key"], utils::reference_key("S-000001")) << held[0].dump();
  }
}

// Store S1 syncs S-1..3, a copy is taken, S-000003 (the head) is deleted and the hub takes the
// removal; the copy is restored. S-000003 does not stand again (the hub's tombstone of it, which
// the first cycle brings, removes it here too): the next invoice is S-000003 after S-000002, and
// the hub takes it. With nothing deleted (the control) the next is S-000004.
TEST_F(HubRestoreTest, ARestoreFromBeforeADeleteTheHubTookFollowsTheHub) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "the head deleted after the copy" : "nothing deleted");
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / (deleted ? "deleted" : "kept"), "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(3));
    at.settle();
    at.take_copy(Copy::database);
    if (deleted) {
      const json id = utils::sqlite::Connection::open(s1.store->db_path())
                          .query_value("SELECT id FROM invoices WHERE invoice_number = '000003'");
      ASSERT_TRUE(services::InvoiceService(s1.store, s1.folder / "invoices")
                      .delete_invoice(id.get<int64_t>()));
      at.settle();
    }
    const json sent = s1.own_invoices();
    at.restore(Copy::database);
    at.settle();
    at.expect_next_after(sent, deleted ? "000003" : "000004");
  }
}

// A store restored under a hub deletes the head of the copy's chain before its first cycle: the
// delete waits as an issue does, named, for what the hub holds after it; after a cycle the store
// holds S-4 and S-5 again, deletes S-000005, and its next invoice follows S-000004 and is taken
// (S-000006: the restore keeps the numbers the live store used). Without a restore (the control)
// the head goes at once, and S-000005 is issued again.
TEST_F(HubRestoreTest, ADeleteWaitsWhileRecordsComeBack) {
  for (const bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "restored" : "not restored");
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / (restored ? "restored" : "live"), "store", "S1");
    Installation& s1 = at.pc;
    ASSERT_TRUE(s1.issue(3));
    at.settle();
    at.take_copy(Copy::database);
    ASSERT_TRUE(s1.issue(2, "S", 40.0));
    at.settle();
    if (restored) at.restore(Copy::database);
    services::InvoiceService issuing(s1.store, s1.folder / "invoices");
    const auto head_id = [&] {
      return utils::sqlite::Connection::open(s1.store->db_path())
          .query_value(
              "SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY COALESCE(chain_seq, "
              "id) DESC LIMIT 1")
          .get<int64_t>();
    };
    if (restored) {
      try {
        issuing.delete_invoice(head_id());
        ADD_FAILURE() << "the head of a restored store was deleted before its records came back";
      } catch (const services::ChainStopped& stopped) {
        EXPECT_NE(std::string(stopped.what()).find("restored from an older copy"),
                  std::string::npos)
            << stopped.what();
      }
      at.settle();
    }
    ASSERT_TRUE(issuing.delete_invoice(head_id()));
    at.settle();
    const json sent = s1.own_invoices();
    ASSERT_EQ(sent.size(), 4u);
    at.expect_next_after(sent, restored ? "000006" : "000005");
  }
}

// The confirmation a restore's description gives stays good across the store's cycles with the
// hub that bring nothing (what they note of themselves is no difference a person confirms), and
// is asked again once the store issued meanwhile.
TEST_F(HubRestoreTest, AQuietCycleKeepsTheConfirmationAnIssueDoesNot) {
  for (const CopyCase& c : COPY_CASES) {
    if (c.copy == Copy::none) continue;
    for (const bool issued : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (issued ? ", an issue between" : ", cycles between"));
      services::hub_sync::clear_flags();
      HubAndInstallation at(root() / (std::string(c.name) + (issued ? " issued" : " quiet")),
                            "store", "S1");
      ASSERT_TRUE(at.pc.issue(2));
      at.settle();
      at.take_copy(c.copy);
      ASSERT_TRUE(at.pc.issue(1, "S", 40.0));
      at.settle();
      const json asked = at.describe(c.copy);
      ASSERT_EQ(asked["needs_confirmation"], true) << asked;
      at.settle();
      if (issued) {
        ASSERT_TRUE(at.pc.issue(1, "S", 45.0));
      }
      at.settle();
      const json done = at.restore_with(c.copy, asked["confirmation"]);
      EXPECT_EQ(done["success"], !issued) << done;
      EXPECT_EQ(done.value("needs_confirmation", false), issued) << done;
    }
  }
}

// A record of the store was refused by the agency and corrected after the copy was taken: its
// S-000001, issued after the copy too, or the head S-000003 of S-1..3 the copy holds. The
// restored store takes the corrected record back, with the version the correction replaced,
// before it issues: its next invoice follows the corrected record, never a second first record
// beside the replaced one, nor the replaced version.
TEST_F(HubRestoreTest, ARestoreFromBeforeACorrectionFollowsTheCorrectedRecord) {
  struct Case {
    const char* name;
    int issued_before_copy;
    const char* corrected;
    const char* next;
  };
  for (const CopyCase& copy : COPY_CASES) {
    for (const Case& c : {Case{"a first record issued after the copy", 0, "000001", "000002"},
                          Case{"the head the copy holds", 3, "000003", "000004"}}) {
      const std::string name = std::string(copy.name) + ", " + c.name;
      SCOPED_TRACE(name);
      services::hub_sync::clear_flags();
      // A correction is a record of the environment its invoice was issued in.
      config::SecureConfig().set("verifactu_mode", "preproduction");
      HubAndInstallation at(root() / name, "store", "S1");
      Installation& s1 = at.pc;
      ASSERT_TRUE(s1.issue(c.issued_before_copy));
      at.settle();
      at.take_copy(copy.copy);
      if (c.issued_before_copy == 0) {
        ASSERT_TRUE(s1.issue(1));
      }
      const json id =
          utils::sqlite::Connection::open(s1.store->db_path())
              .query_value("SELECT id FROM invoices WHERE invoice_number = ?", {c.corrected});
      ASSERT_TRUE(s1.store->update_aeat_status(id.get<int64_t>(), "Rechazado: 1100"));
      const services::CorrectionResult corrected =
          services::InvoiceService(s1.store, s1.folder / "invoices")
              .correct_rejected_invoice(id.get<int64_t>(), json::object(), {});
      ASSERT_TRUE(corrected.ok) << corrected.message;
      at.settle();
      const json sent = s1.own_invoices();

      at.restore(copy.copy);
      at.settle();
      EXPECT_EQ(utils::sqlite::Connection::open(s1.store->db_path())
                    .query_value("SELECT COUNT(*) FROM superseded_records"),
                1);
      EXPECT_TRUE(chain_verifies(s1));
      at.expect_next_after(sent, c.next);
    }
  }
}

// The head office renames its user "clerk" twice after a copy is taken, and syncs; the copy is
// restored; then the clerk is made an administrator, after the restored store's first cycle or
// before it. Either way the hub ends with the new role: the cycle takes the hub's later version
// of the user first, or raises the change waiting here past it.
TEST_F(HubRestoreTest, AUserChangedAfterARestoreReachesTheHub) {
  struct Case {
    CopyCase copy;
    bool changed_before_cycle;
    const char* display_name;  // the clerk's at the hub at the end
  };
  for (const Case& c :
       {Case{COPY_CASES[0], false, "Clerk 3"}, Case{COPY_CASES[1], false, "Clerk 3"},
        Case{COPY_CASES[2], false, "Clerk 3"}, Case{COPY_CASES[1], true, "Clerk"},
        Case{COPY_CASES[2], true, "Clerk"}}) {
    const std::string name =
        std::string(c.copy.name) + (c.changed_before_cycle ? ", changed before a cycle" : "");
    SCOPED_TRACE(name);
    services::hub_sync::clear_flags();
    HubAndInstallation at(root() / name, "manager", "");
    Installation& office = at.pc;
    office.store->create_user("boss", "Boss", "admin", nullptr);
    const int64_t clerk = office.store->create_user("clerk", "Clerk", "staff", nullptr);
    at.settle();
    at.take_copy(c.copy.copy);
    for (const char* renamed : {"Clerk 2", "Clerk 3"}) {
      office.store->update_user(clerk, {.display_name = renamed});
      at.settle();
    }
    at.restore(c.copy.copy);
    if (!c.changed_before_cycle) at.settle();
    ASSERT_EQ(office.store->update_user(clerk, {.role = "admin"}),
              services::StorageService::UserWrite::changed);
    at.settle();
    at.settle();
    EXPECT_EQ(office.store->get_user(clerk)["display_name"], c.display_name);
    const std::vector<json> users = at.at_hub("app_users");
    json held;
    for (const json& user : users) {
      if (user["username"] == "clerk") held = user;
    }
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held["role"], "admin");
    EXPECT_EQ(held["display_name"], c.display_name);
  }
}

// A push the hub answers "stale" (it holds a later version of the row) leaves the outbox named:
// the cycle's error says so at this cycle and the next, and the hub keeps its version.
TEST_F(HubRestoreTest, AStalePushIsNamedNotTaken) {
  HubAndInstallation at(root(), "manager", "");
  Installation& office = at.pc;
  office.store->create_user("boss", "Boss", "admin", nullptr);
  const int64_t clerk = office.store->create_user("clerk", "Clerk", "staff", nullptr);
  at.settle();
  const std::string uid = utils::sqlite::Connection::open(office.store->db_path())
                              .query_value("SELECT sync_uid FROM app_users WHERE id = ?", {clerk})
                              .get<std::string>();
  // The hub holds version 5 of the clerk, as a later write of this device left it.
  json envelope = office.store->get_sync_payload("app_users", uid);
  envelope["version"] = 5;
  envelope["payload"]["display_name"] = "Clerk at the hub";
  const json pushed =
      at.hub.core.push("default", office.credentials(), json{{"records", json::array({envelope})}});
  ASSERT_EQ(pushed["accepted"].size(), 1u) << pushed;

  ASSERT_EQ(office.store->update_user(clerk, {.role = "admin"}),
            services::StorageService::UserWrite::changed);
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(office.sync.run_cycle());
    const std::string error = office.sync.get_status()["last_error"];
    EXPECT_NE(error.find("stale app_users/" + uid), std::string::npos) << cycle << ": " << error;
  }
  for (const json& user : at.at_hub("app_users")) {
    if (user["username"] == "clerk") {
      EXPECT_EQ(user["display_name"], "Clerk at the hub");
    }
  }
}

}  // namespace
}  // namespace qv::hub
