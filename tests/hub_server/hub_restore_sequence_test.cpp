// Restores under a hub, attacked in seeded sequences: two stores and a head office of one issuer
// on the real hub issue, sync, keep agency answers, correct rejected records, rectify their own
// invoices and the head office the stores', change the head office's users, take copies of their
// databases and backups at random points and restore older ones (confirmed), move a store to its
// next computer, and issue again after a refusal. After each step, at the hub and at every
// installation: one number per series across every installation's own rows, each chain verifies
// and follows its links, nothing billed past zero, every own record the hub lacks queued or named;
// an installation that synced since its restore holds every own record the hub holds of it, in
// the version the hub holds, and issues, while one that did not yet refuses to issue naming the
// restore where the hub holds records of its chain (where it holds none, as for a head office
// that never issued, nothing can come back and it may issue); and the head office's users at the
// hub have the roles of its last changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "hub_server/hub_chain_checks.h"
#include "hub_server/hub_installation.h"
#include "services/backups/backup_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "support/database_copy.h"
#include "support/seeded_steps.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

using qv::testing::SeededSteps;

// What an issue refused at a store restored under a hub, before it synced, says.
constexpr const char* RESTORE_NAMED = "restored from an older copy";

// A copy of an installation's store kept for a later restore: a copy of its database file or an
// encrypted backup.
struct Copy {
  fs::path file;
  bool backup = false;
  int step = 0;
};

std::string state_of(Installation& at, const std::string& key) {
  return text(utils::sqlite::Connection::open(at.store->db_path())
                  .query_value("SELECT value FROM sync_state WHERE key = ?", {key}));
}

// Restored from a copy and not yet synced since: what the hub holds of it is still to come back.
bool coming_back(Installation& at) {
  return state_of(at, "hub_restored") == "1" || state_of(at, "hub_recovery_pending") == "1";
}

// Whether the hub holds an invoice of the chain of the installation of device `device` (its own,
// or those of the computers it replaced): a restored installation that has not synced since may
// then be behind it, and waits. One the hub holds none of may wait too, naming the restore (the
// hub may have taken a push whose answer never came), or issue at once.
bool hub_holds_chain_of(const fs::path& hub, const std::string& device) {
  return utils::sqlite::Connection::open(hub.string())
             .query_value("SELECT EXISTS (SELECT 1 FROM records WHERE table_name = 'invoices' AND "
                          "op = 'upsert' AND origin_device_id = ?)",
                          {device}) == 1;
}

// The own records the hub holds of the installation of device `device` that it lacks, or holds in
// another version than the hub's without a later one queued.
std::string missing_own(const std::string& name, const std::string& device, Installation& at,
                        const std::vector<Record>& held) {
  utils::sqlite::Connection db = utils::sqlite::Connection::open(at.store->db_path());
  std::string found;
  for (const Record& r : held) {
    if (r.chain != device || r.replaced) continue;
    const json row = db.query_one(
        "SELECT hash_value, EXISTS (SELECT 1 FROM sync_outbox WHERE table_name = 'invoices' AND "
        "sync_uid = ?1) FROM invoices WHERE sync_uid = ?1 AND origin_device_id = ''",
        {r.where});
    const json hash = row.is_null() ? json() : row[0];
    const bool queued = !row.is_null() && row[1] == 1;
    if (!queued && text(hash) != r.hash) {
      found += name + " " + r.series + "-" + r.number + " " + r.type + ": the hub holds " +
               r.hash.substr(0, 12) + ", here " +
               (hash.is_null() ? std::string("nothing") : text(hash).substr(0, 12)) + "\n";
    }
  }
  return found;
}

// The records of an installation with the versions the hub holds as replaced that its mirrored
// rows follow, and those these follow, where it does not hold them as current: a mirror keeps no
// replaced versions of its own. They count in the mirror's chain, whichever device holds it at the
// hub now.
std::vector<Record> with_replaced_of_mirrors(std::vector<Record> records,
                                             const std::vector<Record>& held) {
  for (size_t from = 0, to = records.size(); from < to; from = to, to = records.size()) {
    std::map<std::string, std::string> followed;  // fingerprint -> the chain of one following it
    for (size_t i = from; i < to; ++i) {
      if (!records[i].chain.empty()) followed[records[i].previous] = records[i].chain;
    }
    for (const Record& r : records) followed.erase(r.hash);
    for (const Record& r : held) {
      const auto it = followed.find(r.hash);
      if (!r.replaced || it == followed.end()) continue;
      Record version = r;
      version.chain = it->second;
      records.push_back(version);
      followed.erase(it);
    }
  }
  return records;
}

class HubRestoreSequenceTest : public HubSequenceTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
    // A correction is a record of the environment its invoice was issued in.
    config::SecureConfig().set("verifactu_mode", "preproduction");
    hub_ = std::make_unique<HubProcess>(root() / "hub");
    office_ = add("office", "manager", "");
    store_ = add("pc-0", "store", "S1");
    second_ = add("second", "store", "S2");
    office_->sync.apply_flags(json());
    office_->store->create_user("boss", "Boss", "admin", nullptr);
    for (const char* name : {"clerk", "cashier"}) {
      users_[name] = office_->store->create_user(name, name, "employee", nullptr);
      roles_of_users_[name] = "employee";
    }
    for (Installation* at : {store_, second_, office_}) {
      ASSERT_TRUE(at->sync.run_cycle()) << at->sync.get_status()["last_error"];
    }
  }
  // One of the rows `sql` selects at `at`, drawn by the sequence; null for none.
  json one_row(Installation* at, const std::string& sql) {
    const json rows =
        utils::sqlite::Connection::open(at->store->db_path()).execute(sql + " ORDER BY id").rows;
    return rows.empty() ? json() : rows[steps_.pick(rows.size())];
  }
  std::vector<Installation*> in_use() { return {store_, second_, office_}; }
  std::string series_of(Installation* at) {
    return at == office_ ? "O" : at == second_ ? "T" : "S";
  }
  bool cycle(Installation* at, std::string& did) {
    at->sync.apply_flags(json());
    const bool ok = at->sync.run_cycle();
    if (!ok) did += ", cycle: " + text(at->sync.get_status()["last_error"]);
    return ok;
  }
  services::BackupService backups(Installation* at) {
    return services::BackupService({.db_path = at->store->db_path(),
                                    .password = "backup-password",
                                    .backup_dir = (root() / "backups" / name_of(at)).string()});
  }

  // Restored and not synced since, with an invoice of its chain at the hub: an act on its chain
  // waits for what comes back.
  bool must_wait(Installation* at) {
    return coming_back(*at) && hub_holds_chain_of(hub_->db(), name_of(at));
  }

  // An issue at `at`: refused naming the restore while what the hub holds of it is coming back
  // (and may be while it comes back though the hub holds nothing of its chain), taken otherwise;
  // sent at once when `send`, and then held at the hub. `waited`: refused for the restore.
  std::string issue(Installation* at, int count, double price, bool send,
                    bool* waited = nullptr) {
    const bool restored = coming_back(*at);
    const bool waits = must_wait(at);
    at->sync.apply_flags(json());
    std::string refusal;
    const bool issued = at->issue(count, series_of(at), price, "", &refusal);
    std::string did = "issue " + std::to_string(count) + " at " + name_of(at) +
                      (issued ? "" : " (refused: " + refusal + ")");
    if (waited != nullptr) *waited = restored && !issued;
    if (waits) {
      EXPECT_FALSE(issued) << did << "\n" << steps_.history();
    }
    if (restored && !issued) {
      EXPECT_NE(refusal.find(RESTORE_NAMED), std::string::npos) << did << "\n" << steps_.history();
    }
    if (!restored) {
      EXPECT_TRUE(issued) << did << "\n" << steps_.history();
    }
    if (issued && send) {
      did += ", sent";
      cycle(at, did);
      const json uid = utils::sqlite::Connection::open(at->store->db_path())
                           .query_value(
                               "SELECT sync_uid FROM invoices WHERE origin_device_id = '' ORDER "
                               "BY COALESCE(chain_seq, id) DESC LIMIT 1");
      const json held = utils::sqlite::Connection::open(hub_->db().string())
                            .query_value("SELECT COUNT(*) FROM records WHERE sync_uid = ?", {uid});
      EXPECT_EQ(held, 1) << did << "\n" << steps_.history();
    }
    return did;
  }

  // The head of the installation's own chain deleted while what the hub holds of it comes back:
  // refused as an issue is, naming the restore.
  std::string delete_head(Installation* at) {
    at->sync.apply_flags(json());
    const json head = utils::sqlite::Connection::open(at->store->db_path())
                          .query_value(
                              "SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY "
                              "COALESCE(chain_seq, id) DESC LIMIT 1");
    if (!head.is_number_integer()) return "delete: no head at " + name_of(at);
    std::string refusal;
    try {
      services::InvoiceService(at->store, at->folder / "invoices")
          .delete_invoice(head.get<int64_t>());
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    EXPECT_NE(refusal.find(RESTORE_NAMED), std::string::npos)
        << "delete at " << name_of(at) << ": " << refusal << "\n"
        << steps_.history();
    return "delete the head at " + name_of(at) + " (refused: " + refusal + ")";
  }

  std::string take_copy(Installation* at, int step) {
    Copy copy{.backup = steps_.pick(2) == 0, .step = step};
    if (copy.backup) {
      const json made = backups(at).create_backup(false);
      EXPECT_EQ(made["success"], true) << made;
      copy.file = text(made["local_path"]);
    } else {
      copy.file = root() / "copies" / (name_of(at) + "-" + std::to_string(step) + ".db");
      fs::create_directories(copy.file.parent_path());
      qv::testing::copy_database(at->store->db_path(), copy.file);
    }
    copies_[name_of(at)].push_back(copy);
    return std::string(copy.backup ? "backup" : "database copy") + " of " + name_of(at);
  }

  // Restores one of the copies of `at` with the confirmation its description gave: nothing
  // changes the store between the question and the restore.
  std::string restore(Installation* at) {
    const std::vector<Copy>& kept = copies_[name_of(at)];
    if (kept.empty()) return "restore: no copy of " + name_of(at);
    const Copy& copy = kept[steps_.pick(kept.size())];
    at->sync.apply_flags(json());
    json done;
    if (copy.backup) {
      services::BackupService service = backups(at);
      done = service.restore_backup(copy.file,
                                    text(service.describe_backup(copy.file)["confirmation"]));
    } else {
      const json asked = services::describe_database_file(at->store->db_path(), copy.file);
      done = services::restore_database_file(at->store->db_path(), copy.file,
                                             text(asked["confirmation"]));
    }
    EXPECT_EQ(done["success"], true) << done << "\n" << steps_.history();
    at->sync.apply_flags(json());
    // The head office's user changes not sent yet are those of the copy: one the hub holds no
    // later version of goes out; otherwise the hub's role stands.
    if (at == office_) {
      const json queued = utils::sqlite::Connection::open(office_->store->db_path())
                              .execute(
                                  "SELECT u.username, u.role, o.version FROM app_users u JOIN "
                                  "sync_outbox o ON o.table_name = 'app_users' AND o.sync_uid = "
                                  "u.sync_uid")
                              .rows;
      std::map<std::string, std::pair<std::string, int64_t>> pending;
      for (const json& row : queued) {
        pending[text(row[0])] = {text(row[1]), row[2].get<int64_t>()};
      }
      for (const auto& [user, held] : users_at_hub()) {
        if (!roles_of_users_.contains(user)) continue;
        const auto it = pending.find(user);
        roles_of_users_[user] =
            it != pending.end() && it->second.second > held.second ? it->second.first : held.first;
      }
    }
    return std::string("restore ") + (copy.backup ? "the backup" : "the database copy") +
           " of step " + std::to_string(copy.step) + " at " + name_of(at) +
           (coming_back(*at) ? " (marked)" : "");
  }

  // The roles and versions of the head office's users at the hub, by name.
  std::map<std::string, std::pair<std::string, int64_t>> users_at_hub() {
    std::map<std::string, std::pair<std::string, int64_t>> users;
    for (const json& row :
         utils::sqlite::Connection::open(hub_->db().string())
             .execute("SELECT json_extract(payload, '$.username'), "
                      "json_extract(payload, '$.role'), version FROM records WHERE "
                      "table_name = 'app_users' AND op = 'upsert' AND "
                      "origin_device_id = 'office'")
             .rows) {
      users[text(row[0])] = {text(row[1]), row[2].get<int64_t>()};
    }
    return users;
  }

  std::string check() {
    const std::vector<Record> held = hub_records(hub_->db());
    std::string found = breaks("hub", held, false) + past_zero("hub", hub_figures(hub_->db()));
    const std::set<std::string> uids = hub_uids();
    for (auto& [name, at] : installations_) {
      found += breaks(
          name, with_replaced_of_mirrors(installation_records(at->store->db_path()), held), true);
      found += past_zero(name, installation_figures(at->store->db_path()));
      found += unnamed_refusals(name, *at, uids);
    }
    std::map<std::string, fs::path> issuing;
    for (Installation* at : in_use()) {
      const std::string name = name_of(at);
      issuing[name] = at->store->db_path();
      if (!services::InvoiceService(at->store, at->folder / "invoices")
               .verify_chain_integrity("B44444444")) {
        found += name + ": its chain does not verify\n";
      }
      if (!coming_back(*at)) found += missing_own(name, name, *at, held);
    }
    found += breaks("own rows of all", own_rows(issuing), false);
    // The roles of the head office's last changes, once none waits to be sent.
    const json queued =
        utils::sqlite::Connection::open(office_->store->db_path())
            .query_value("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'app_users'");
    if (queued == 0) {
      std::map<std::string, std::pair<std::string, int64_t>> at_hub = users_at_hub();
      for (const auto& [user, role] : roles_of_users_) {
        if (at_hub[user].first != role) {
          found += "hub: user " + user + " is " + at_hub[user].first + ", last made " + role + "\n";
        }
      }
    }
    return found;
  }

  Installation* office_ = nullptr;
  Installation* store_ = nullptr;   // the computer store S1 issues on now, series S
  Installation* second_ = nullptr;  // store S2 of the same issuer, series T
  std::map<std::string, std::vector<Copy>> copies_;    // by installation
  std::map<std::string, int64_t> users_;               // the head office's users changed, by name
  std::map<std::string, std::string> roles_of_users_;  // the role each was last given
  // The store invoices ("S|000001") the head office rectified.
  std::set<std::string> office_rectified_;
  int computers_ = 0;
  SeededSteps steps_;
};

TEST_P(HubRestoreSequenceTest, ARestoredInstallationGoesOnFromTheHub) {
  steps_.seed(GetParam());
  const int STEPS = 40;
  for (int i = 0; i < STEPS; ++i) {
    const size_t act = steps_.pick(16);
    Installation* any = in_use()[steps_.pick(3)];
    Installation* a_store = steps_.pick(2) == 0 ? store_ : second_;
    std::string did;
    if (act <= 1) {
      did = issue(a_store, 1 + static_cast<int>(steps_.pick(2)), 10.0 + i, steps_.pick(2) == 0);
    } else if (act == 2) {
      did = "cycle at " + name_of(any);
      cycle(any, did);
    } else if (act == 3) {
      // The agency's answer on an own invoice the store sent.
      const json row = one_row(a_store,
                               "SELECT id FROM invoices WHERE origin_device_id = '' AND "
                               "aeat_status NOT LIKE 'Rechazado%'");
      const json id = row.is_null() ? json() : row[0];
      a_store->sync.apply_flags(json());
      did = id.is_number() && a_store->store->update_aeat_status(id.get<int64_t>(), "Correcto")
                ? "agency answer on invoice id " + std::to_string(id.get<int64_t>()) + " at " +
                      name_of(a_store)
                : "agency answer: no invoice at " + name_of(a_store);
    } else if (act == 4) {
      // The agency rejects an own invoice and the store corrects it: a new record takes the
      // rejected one's place, which it keeps as a replaced version.
      const json row = one_row(a_store,
                               "SELECT id, invoice_series || '-' || invoice_number FROM invoices "
                               "WHERE origin_device_id = '' AND invoice_type = 'F1' AND "
                               "annulled = 0");
      const json id = row.is_null() ? json() : row[0];
      if (!id.is_number()) {
        did = "correction: no invoice at " + name_of(a_store);
      } else {
        const bool restored = must_wait(a_store);
        a_store->sync.apply_flags(json());
        // An invoice the agency accepted stays accepted: no rejection comes, and its correction
        // is refused as of no rejected invoice.
        const bool rejected =
            a_store->store->update_aeat_status(id.get<int64_t>(), "Rechazado: 1100");
        const services::CorrectionResult corrected =
            services::InvoiceService(a_store->store, a_store->folder / "invoices")
                .correct_rejected_invoice(id.get<int64_t>(), json::object(), {});
        did = "correct " + text(row[1]) + " at " + name_of(a_store) +
              (rejected ? "" : " (accepted before)") +
              (corrected.ok ? "" : ": refused: " + corrected.message);
        // Before the restored store synced, a correction would fork from what comes back.
        if (restored && rejected) {
          EXPECT_FALSE(corrected.ok) << did << "\n" << steps_.history();
          EXPECT_NE(corrected.message.find(RESTORE_NAMED), std::string::npos) << did << "\n"
                                                                              << steps_.history();
        }
        if (steps_.pick(2) == 0) {
          did += ", sent";
          cycle(a_store, did);
        }
      }
    } else if (act == 5) {
      // A store rectifies one of its invoices in its own series of rectificatives.
      const json row = one_row(a_store,
                               "SELECT id, invoice_series || '|' || invoice_number FROM invoices "
                               "WHERE origin_device_id = '' AND invoice_type = 'F1'");
      if (row.is_null()) {
        did = "rectify: nothing at " + name_of(a_store);
      } else {
        const json done = rectify(*a_store, name_of(a_store), row, did);
        // One the head office rectified goes at once: refused past zero at the hub, it is taken
        // out of the store's chain, and the store's next issue is taken.
        if (office_rectified_.contains(text(row[1])) && done.value("success", false)) {
          did += ", sent under the office's rectificative";
          cycle(a_store, did);
          did += "; then " + issue(a_store, 1, 15.0, true);
        }
      }
    } else if (act == 6) {
      // The head office rectifies a store invoice it mirrors, once both stores sent all they
      // hold, by a difference that may take it past zero.
      const bool sent = store_->sync.run_cycle() && second_->sync.run_cycle() &&
                        store_->sync.get_status()["pending"] == 0 &&
                        second_->sync.get_status()["pending"] == 0;
      office_->sync.apply_flags(json());
      office_->sync.run_cycle();
      const json row = one_row(office_,
                               "SELECT invoice_series, invoice_number, total_amount FROM invoices "
                               "WHERE origin_device_id != '' AND invoice_type = 'F1'");
      if (!sent || row.is_null()) {
        did = sent ? "office rectifies: no store invoice" : "office rectifies: a store has pending";
      } else {
        const double net = -steps_.one_of({0.5, 1.0, 1.5}) * row[2].get<double>() / 1.21;
        office_->sync.apply_flags(json());
        json why;
        const bool issued = office_->rectify("OR", net, text(row[1]), text(row[0]), &why);
        if (issued) office_rectified_.insert(text(row[0]) + "|" + text(row[1]));
        did = "office rectifies " + text(row[0]) + "-" + text(row[1]) + " by " +
              std::to_string(net) + (issued ? "" : " (refused: " + text(why["message"]) + ")");
        cycle(office_, did);
      }
    } else if (act == 7) {
      did = issue(office_, 1, 40.0 + i, steps_.pick(2) == 0);
    } else if (act == 8) {
      // The head office changes a user's role, and sends it or not.
      const std::string user = steps_.one_of({"clerk", "cashier"});
      const std::string role = steps_.one_of({"admin", "manager", "employee", "viewer"});
      office_->sync.apply_flags(json());
      const bool changed = office_->store->update_user(users_[user], {.role = role}) ==
                           services::StorageService::UserWrite::changed;
      if (changed) roles_of_users_[user] = role;
      did = "office makes " + user + " " + role + (changed ? "" : " (unchanged)");
      if (steps_.pick(2) == 0) {
        did += ", sent";
        cycle(office_, did);
      }
    } else if (act <= 10) {
      did = take_copy(any, i);
    } else if (act <= 12) {
      // A restore of an older copy; half the time the installation syncs at once and issues.
      did = restore(any);
      if (steps_.pick(2) == 0) {
        did += ", synced";
        cycle(any, did);
        EXPECT_FALSE(coming_back(*any)) << did << "\n" << steps_.history();
        did += "; then " + issue(any, 1, 25.0, true);
      }
    } else if (act == 13) {
      // The restored installation issues, or deletes the head of its chain, before it synced:
      // refused, naming the restore; after a cycle it issues.
      bool waited = false;
      did = issue(any, 1, 30.0, false, &waited);
      if (waited) {
        did += "; " + delete_head(any);
        cycle(any, did);
        did += "; synced, then " + issue(any, 1, 31.0, true);
      }
    } else if (act == 14) {
      // The store moves to its next computer, which takes its place and recovers its records.
      // The old computer's copies stay with it.
      const std::string old_name = name_of(store_);
      const std::string new_name = "pc-" + std::to_string(++computers_);
      office_->sync.apply_flags(json());
      const json handed = office_->sync.hand_over(new_name, "S1");
      ASSERT_TRUE(handed["ok"]) << handed << "\n" << steps_.history();
      Installation* fresh = add(new_name, "store", "S1");
      ASSERT_TRUE(fresh->sync.register_now(false, handed["claim_code"])["ok"]) << steps_.history();
      fresh->issue_before_records_are_back();
      store_ = fresh;
      did = "move " + old_name + " -> " + new_name;
      cycle(fresh, did);
    } else {
      did = "cycle at both stores";
      cycle(store_, did);
      cycle(second_, did);
    }
    steps_.step(did);
    const std::string found = check();
    ASSERT_EQ(found, "") << steps_.history();
  }
  // Every installation in use issues once all has settled, and the hub takes it.
  for (int round = 0; round < 2; ++round) {
    for (Installation* at : in_use()) at->sync.run_cycle();
  }
  ASSERT_EQ(check(), "") << steps_.history();
  for (Installation* at : in_use()) {
    SCOPED_TRACE(name_of(at));
    issue(at, 1, 50.0, true);
    const json s = at->sync.get_status();
    EXPECT_EQ(s["chain_stopped"], "") << steps_.history();
    EXPECT_EQ(s["pending"], 0) << s["last_error"] << "\n" << steps_.history();
  }
  EXPECT_EQ(check(), "") << steps_.history();
}

// After the sequence, one installation drawn by the seed takes a copy, issues and syncs, and
// restores the copy with its hub unreachable, switched off in the settings, left, or gone (out
// of reach, then switched off). Out of reach it waits, naming the restore and the act that ends
// the wait, until the hub is back and a cycle brings its records; switched off, left or gone,
// it issues at once without the hub, its chain verifying.
TEST_P(HubRestoreSequenceTest, ARestoredInstallationHasAnExitWithoutItsHub) {
  steps_.seed(GetParam());
  for (int i = 0; i < 12; ++i) {
    Installation* at = in_use()[steps_.pick(3)];
    std::string did;
    if (at == office_) {
      did = issue(office_, 1, 40.0 + i, steps_.pick(2) == 0);
    } else {
      did = issue(at, 1 + static_cast<int>(steps_.pick(2)), 10.0 + i, steps_.pick(2) == 0);
    }
    steps_.step(did);
  }
  for (Installation* at : in_use()) at->sync.run_cycle();
  ASSERT_EQ(check(), "") << steps_.history();
  Installation* at = in_use()[steps_.pick(3)];
  const std::string way = steps_.one_of({"unreachable", "switched off", "left", "gone"});
  take_copy(at, 100);
  issue(at, 2, 70.0, true);
  const json settings = at->sync.settings();
  const auto switch_off = [&] {
    at->config.update_hub_settings([](json& s) {
      s["enabled"] = false;
      s["role"] = "off";
    });
    at->sync.disable(false);
  };
  if (way == "switched off") switch_off();
  if (way == "left") at->sync.disable(false);
  if (way == "unreachable" || way == "gone") {
    at->config.update_hub_settings([](json& s) { s["url"] = "http://127.0.0.1:1"; });
  }
  const std::string restored = restore(at);
  steps_.step(restored + " with the hub " + way);
  std::string refusal;
  const bool waits = way == "unreachable" || way == "gone";
  const bool issued = at->issue(1, series_of(at), 80.0, "", &refusal);
  EXPECT_EQ(issued, !waits) << refusal << "\n" << steps_.history();
  if (waits) {
    EXPECT_NE(refusal.find(RESTORE_NAMED), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("switch it off in the hub settings"), std::string::npos) << refusal;
  }
  if (way == "gone") {
    switch_off();
    EXPECT_TRUE(at->issue(1, series_of(at), 81.0)) << steps_.history();
  }
  if (way == "unreachable") {
    at->config.update_hub_settings([&](json& s) { s["url"] = settings["url"]; });
    at->sync.apply_flags(json());
    ASSERT_TRUE(at->sync.run_cycle()) << at->sync.get_status()["last_error"];
    EXPECT_FALSE(coming_back(*at));
    issue(at, 1, 82.0, true);
    EXPECT_EQ(check(), "") << steps_.history();
  }
  EXPECT_TRUE(services::InvoiceService(at->store, at->folder / "invoices")
                  .verify_chain_integrity("B44444444"))
      << steps_.history();
}

INSTANTIATE_TEST_SUITE_P(, HubRestoreSequenceTest, ::testing::Range(1, 25));

}  // namespace
}  // namespace qv::hub
