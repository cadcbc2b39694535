// One number of each issuer and series, and one chain of each installation and issuer, at the
// hub and at every installation, attacked in seeded sequences over every road that brings an
// invoice: issues, annulments and agency answers, a second store of the issuer, rectificatives of
// each store and the head office's rectificatives of store invoices (and a store's own
// rectificative after the head office's, refused, withdrawn and followed), a store moved to a new
// computer (issuing at once, after its recovery, or after the old computer's late delivery), the
// retired computer's late invoices, raw pushes of copies under odd envelopes or with odd lists of
// replaced versions, the head office issuing in a series of its own or in the store's, and kills
// of installations inside an issue or a cycle and of the real hub inside a cycle. A second
// sequence draws refusals followed by issues, corrections, annulments and deletes. After each step
// the hub's records and every installation's invoices are read with SQL of the test's own: one
// number per series across every installation's own rows, nothing billed past zero, and every own
// record the hub lacks still queued or named on its computer; at the end every installation still
// issues.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hub_server/hub_chain_checks.h"
#include "hub_server/hub_installation.h"
#include "services/store/hub_sync_service.h"
#include "services/store/invoice_reference_keys.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"
#include "support/test_env.h"
#include "utils/regex.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

namespace fs = std::filesystem;
using qv::testing::SeededSteps;

// The writers of an invoice's chain columns (issuer, series, number, fingerprints, chain place,
// origin, uid) and of the hub's records. Acts of the sequences below:
//   services/store/storage_service_chain.cpp  an own invoice, rectificative and cancellation
//       record issued ("issue", "annul", "rectify", "office issues", "office rectifies", kills
//       inside an issue)
//   services/store/storage_service_deletion.cpp  an own record deleted, the head of its chain
//       or one it refuses ("delete"), or a record the hub refused ("act on refused")
//   services/store/storage_service_corrections.cpp  an own record the agency rejected, corrected
//       ("correct")
//   services/store/storage_service_sync.cpp  a pulled record inserted, updated or removed, a
//       recovered chain put in the order of its links, a claim's move of mirrors onto the own
//       chain, mirrors dropped on a reset ("cycle", "move", kills inside a cycle)
//   hub_server/core.cpp  a push's record, a retired device's records moved to the device in its
//       place ("cycle", "late invoice", "raw push", "odd versions", "move")
//   hub_server/hub_schema.cpp  a store code stored before the store-code rule, read by it
// Writers of records the sequences do not bring about, held by tests of their own:
//   services/store/storage_service_queue.cpp  a record the agency rejected, stored again
//   services/store/storage_service_seeds.cpp  the seed of a chain begun elsewhere, its issuer
//   services/store/storage_service_deletion.cpp  the retention purge
//   services/store/storage_schema.cpp  the chain place of rows of earlier versions
//   services/store/hub_sync_service.cpp  a uid for each row without one (its trigger too)
//   services/backups/database_manager.cpp  the tables a restore empties and fills
//   services/backups/sent_records_carry.cpp  the records the agency holds that a restored copy
//       lacks, carried back into it (never under a hub, whose recovery brings them back)
struct Writers {
  const char* kind;
  const char* pattern;
  std::map<std::string, int> known;
};

const std::vector<Writers>& writers() {
  static const std::vector<Writers> list = {
      {"invoice rows",
       R"(INSERT (OR \w+ )?INTO invoices\b|DELETE FROM invoices\b|UPDATE invoices SET (?:(?!WHERE)[^"])*?\b(issuer_nif|invoice_series|invoice_number|hash_value|previous_hash|chain_seq|origin_device_id|sync_uid)\s*=)",
       {{"services/store/storage_schema.cpp", 1},
        {"services/store/storage_service_chain.cpp", 1},
        {"services/store/storage_service_corrections.cpp", 1},
        {"services/store/storage_service_deletion.cpp", 2},
        {"services/store/storage_service_queue.cpp", 1},
        {"services/store/storage_service_seeds.cpp", 2},
        {"services/store/storage_service_sync.cpp", 1}}},
      {"rows of any synced table",
       R"((INSERT (OR \w+ )?INTO|DELETE FROM) "\s*\+\s*(\*?table\b|std::string\((table|name)\))|UPDATE "\s*\+[^;]*?" SET "?\s*\+?\s*(updates|sync_uid|origin_device_id)\b)",
       {{"services/backups/database_manager.cpp", 1},
        {"services/backups/sent_records_carry.cpp", 1},
        {"services/store/hub_sync_service.cpp", 2},
        {"services/store/storage_service_sync.cpp", 5}}},
      {"the hub's records",
       R"((INSERT (OR \w+ )?INTO|UPDATE|DELETE FROM) records\b)",
       {{"hub_server/core.cpp", 2}, {"hub_server/hub_schema.cpp", 1}}},
  };
  return list;
}

TEST(HubChainCensus, EveryWriterOfTheChainIsAnAct) {
  for (const Writers& w : writers()) {
    SCOPED_TRACE(w.kind);
    const auto found = qv::testing::source_census(utils::Regex(w.pattern));
    EXPECT_EQ(qv::testing::census_differences(w.known, found), "")
        << "a writer of " << w.kind
        << " was added or removed: make it an act of HubChainSequenceTest (or name it in the "
           "list above) and update the known counts";
  }
}

// Where a kill comes: the `nth` write to a write-ahead log of the watched folder.
qv::testing::KillPoint at_log_write(int nth) {
  return {"log write", IN_MODIFY, [](const std::string& name) { return name.ends_with("-wal"); },
          nth};
}

// The hub's invoices, the versions their corrections replaced as a corrected record lists them
// ("replaced"), and the refused records the hub keeps as links of their installations' chains
// that one it holds, or a version a correction replaced, follows ("refused").
std::vector<Record> hub_links(const fs::path& db) {
  std::vector<Record> records;
  const json rows =
      utils::sqlite::Connection::open(db.string())
          .execute(
              "WITH RECURSIVE links AS (SELECT hash_value, device_id, follows FROM "
              "refused_links WHERE issuer_nif = 'B44444444' AND follows IS NOT NULL AND hash_value "
              "NOT IN "
              "(SELECT json_extract(payload, '$.hash_value') FROM records WHERE table_name = "
              "'invoices' AND op = 'upsert')), reached AS "
              "(SELECT * FROM links WHERE hash_value IN (SELECT json_extract(payload, "
              "'$.previous_hash') FROM records WHERE table_name = 'invoices' AND op = 'upsert' "
              "UNION SELECT json_extract(v.value, '$.previous_hash') FROM records r, "
              "json_each(CASE WHEN json_type(r.payload, '$.superseded') = 'array' THEN r.payload "
              "END, '$.superseded') v WHERE r.table_name = 'invoices' AND r.op = 'upsert') "
              "UNION SELECT l.* FROM links l JOIN reached r ON l.hash_value = r.follows) "
              "SELECT sync_uid, origin_device_id, json_extract(payload, '$.invoice_series'), "
              "json_extract(payload, '$.invoice_number'), json_extract(payload, "
              "'$.invoice_type'), json_extract(payload, '$.hash_value'), json_extract(payload, "
              "'$.previous_hash') FROM records WHERE table_name = 'invoices' AND op = 'upsert' "
              "AND json_extract(payload, '$.issuer_nif') = 'B44444444' UNION ALL SELECT "
              "r.sync_uid, r.origin_device_id, json_extract(r.payload, '$.invoice_series'), "
              "json_extract(r.payload, '$.invoice_number'), 'replaced', json_extract(v.value, "
              "'$.hash_value'), json_extract(v.value, '$.previous_hash') FROM records r, "
              "json_each(CASE json_type(r.payload, '$.superseded') WHEN 'array' THEN "
              "json_extract(r.payload, '$.superseded') ELSE '[]' END) v WHERE r.table_name = "
              "'invoices' AND r.op = 'upsert' AND json_extract(r.payload, '$.issuer_nif') = "
              "'B44444444' UNION ALL SELECT 'refused', device_id, '', '', 'refused', hash_value, "
              "follows FROM reached")
          .rows;
  for (const json& row : rows) {
    records.push_back({text(row[0]), text(row[1]), text(row[2]), text(row[3]), text(row[4]),
                       text(row[5]), text(row[6])});
  }
  return records;
}

// The invoices of an installation and the versions its own corrections replaced ("replaced").
std::vector<Record> installation_links(const fs::path& db) {
  std::vector<Record> records;
  const json rows = utils::sqlite::Connection::open(db.string())
                        .execute(std::string("SELECT id, origin_device_id, invoice_series, "
                                             "invoice_number, invoice_type, hash_value, "
                                             "previous_hash, chain_seq, origin_device_id = '' "
                                             "FROM invoices i WHERE issuer_nif = 'B44444444'") +
                                 NOT_WITHDRAWN)
                        .rows;
  for (const json& row : rows) {
    records.push_back({std::to_string(row[0].get<int64_t>()), text(row[1]), text(row[2]),
                       text(row[3]), text(row[4]), text(row[5]), text(row[6]),
                       row[7].is_number() ? row[7].get<int64_t>() : 0, row[8] == 1});
  }
  // The versions the own corrections replaced, at their places.
  const json replaced = utils::sqlite::Connection::open(db.string())
                            .execute(
                                "SELECT s.invoice_id, i.invoice_series, i.invoice_number, "
                                "s.hash_value, s.previous_hash, s.chain_seq FROM "
                                "superseded_records s JOIN invoices i ON i.id = s.invoice_id "
                                "WHERE i.origin_device_id = '' AND i.issuer_nif = 'B44444444'")
                            .rows;
  for (const json& row : replaced) {
    records.push_back({std::to_string(row[0].get<int64_t>()) + " replaced", "", text(row[1]),
                       text(row[2]), "replaced", text(row[3]), text(row[4]),
                       row[5].is_number() ? row[5].get<int64_t>() : 0, true});
  }
  return records;
}

// The own invoices of `at` the hub never held, refused (its outbox offers them no more, or it
// names them refused while it offers a later version, an annulled one) that are still links of
// its chain ("S|000001"): refused records it could not take out of it, as an agency holds them
// or a record follows them.
std::vector<std::string> refused_in_chain(Installation& at, const std::set<std::string>& at_hub) {
  const json rows =
      utils::sqlite::Connection::open(at.store->db_path())
          .execute(std::string("SELECT sync_uid, invoice_series || '|' || invoice_number FROM "
                               "invoices i WHERE origin_device_id = '' AND issuer_nif = "
                               "'B44444444' AND (sync_uid NOT IN (SELECT sync_uid FROM "
                               "sync_outbox) OR sync_uid IN (SELECT json_extract(k.value, "
                               "'$.sync_uid') FROM sync_state s, json_each(CASE WHEN "
                               "json_valid(s.value) THEN s.value ELSE '[]' END) k WHERE s.key = "
                               "'hub_own_refused'))") +
                   NOT_WITHDRAWN)
          .rows;
  std::vector<std::string> out;
  for (const json& row : rows) {
    if (!at_hub.contains(text(row[0]))) out.push_back(text(row[1]));
  }
  return out;
}

// The own invoices of an installation the hub took, in the order `which`.
std::string own_taken(const std::string& which) {
  return "SELECT sync_uid FROM invoices WHERE origin_device_id = '' AND invoice_type != 'ANUL' "
         "AND sync_uid NOT IN (SELECT sync_uid FROM sync_outbox) ORDER BY " +
         which;
}

// An own invoice of the installation the hub took, as the installation pushed it: of `uid`
// (a row of own_taken), null for none.
json own_envelope(Installation& at, const json& uid) {
  if (!uid.is_array() || !uid[0].is_string()) return nullptr;
  return at.store->get_sync_payload("invoices", uid[0].get<std::string>());
}

class HubChainSequenceTest : public HubSequenceTest {
 protected:
  // The rest of a query of the own invoices `o` another one `f` follows at the hub: sent, and
  // not taken out of the chain (a record the hub refused and the store withdrew follows nothing
  // there).
  static constexpr const char* FOLLOWED_AT_HUB =
      " FROM invoices o JOIN invoices f ON f.previous_hash = o.hash_value WHERE "
      "o.origin_device_id = '' AND f.sync_uid NOT IN (SELECT sync_uid FROM sync_outbox) AND "
      "f.sync_uid NOT IN (SELECT value FROM json_each(COALESCE((SELECT value FROM sync_state "
      "WHERE key = 'hub_withdrawn'), '[]'))) ORDER BY o.id, f.id";
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
    hub_ = std::make_unique<HubProcess>(root() / "hub");
    office_ = add("office", "manager", "");
    store_ = add("pc-0", "store", "S1");
    second_ = add("second", "store", "S2");
    ASSERT_TRUE(store_->sync.run_cycle()) << store_->sync.get_status()["last_error"];
    ASSERT_TRUE(second_->sync.run_cycle()) << second_->sync.get_status()["last_error"];
    ASSERT_TRUE(office_->sync.run_cycle()) << office_->sync.get_status()["last_error"];
  }
  // The installation opened again, as after its program was killed.
  Installation* reopen(const std::string& name) {
    installations_[name].reset();
    return add(name, roles_[name].first, roles_[name].second);
  }
  Installation* reopened(Installation* at) { return reopen(at->folder.filename().string()); }

  // Every installation's cycles until nothing is queued (a refused row stays refused, so two
  // rounds of everyone bring what can come).
  void settle_all() {
    for (int round = 0; round < 2; ++round) {
      for (auto& [name, at] : installations_) at->sync.run_cycle();
    }
  }
  std::string check() {
    const std::vector<Record> held = hub_links(hub_->db());
    std::string found = breaks("hub", held, false) + past_zero("hub", hub_figures(hub_->db()));
    const std::set<std::string> uids = hub_uids();
    for (auto& [name, at] : installations_) {
      found += breaks(name, installation_links(at->store->db_path()), true, whole_mirrors_);
      // A pulled change leaves its row's keys to the next reader, which fills them first.
      at->store->with_connection(
          [](utils::sqlite::Connection& conn) { services::reference_keys::fill(conn); });
      found += past_zero(name, installation_figures(at->store->db_path(), &uids,
                                                    at->sync.get_status()["chain_stopped"] != ""));
      found += unnamed_refusals(name, *at, uids);
    }
    // The installations that issue for the issuer now: a retired computer's rows are its
    // successor's once recovered.
    std::map<std::string, fs::path> issuing;
    for (Installation* at : {store_, second_, office_}) issuing[name_of(at)] = at->store->db_path();
    return found + breaks("own rows of all", own_rows(issuing, installation_links), false);
  }
  // Every installation's chain passes its own check and names as refused only records it holds
  // or whose removal it has yet to send; no installation in use is stopped: a refused record
  // that stays a link of its chain is followed at the hub, and its own records break no chain.
  std::string chains_and_stops() {
    std::string found;
    for (auto& [name, at] : installations_) {
      if (!services::InvoiceService(at->store, at->folder / "invoices")
               .verify_chain_integrity("B44444444")) {
        found += name + ": its chain fails its own check\n";
      }
      const json gone =
          utils::sqlite::Connection::open(at->store->db_path())
              .execute(
                  "SELECT json_extract(k.value, '$.name') FROM sync_state s, json_each(CASE WHEN "
                  "json_valid(s.value) THEN s.value ELSE '[]' END) k WHERE s.key = "
                  "'hub_own_refused' AND json_extract(k.value, '$.sync_uid') NOT IN (SELECT "
                  "sync_uid FROM invoices UNION SELECT sync_uid FROM sync_outbox)")
              .rows;
      for (const json& row : gone) {
        found += name + ": names " + text(row[0]) + ", which it no longer holds\n";
      }
    }
    for (Installation* at : {store_, second_, office_}) {
      const json s = at->sync.get_status();
      if (s["chain_stopped"] != "") {
        found += name_of(at) + ": stopped: " + text(s["chain_stopped"]) + "\n";
      }
    }
    return found;
  }
  // One of the rows `sql` reads from `at` in the order it gives, drawn by the seed (SQLite's
  // random() is no seed's); null when none.
  json drawn(Installation* at, const std::string& sql, const utils::sqlite::Params& params = {}) {
    const std::vector<json> rows =
        utils::sqlite::Connection::open(at->store->db_path()).execute(sql, params).rows;
    return rows.empty() ? json() : rows[steps_.pick(rows.size())];
  }
  // The own invoices of `at` in chain order, as a failure names them: id, number, type, the
  // first characters of the fingerprint and of the one it follows, chain place, agency status.
  static std::string own_invoices(Installation* at) {
    std::string text = "own invoices of " + at->folder.filename().string() + ":";
    for (const json& row :
         utils::sqlite::Connection::open(at->store->db_path())
             .execute("SELECT id, invoice_series || '-' || invoice_number, invoice_type, "
                      "substr(hash_value, 1, 8), substr(previous_hash, 1, 8), chain_seq, "
                      "aeat_status FROM invoices WHERE origin_device_id = '' ORDER BY "
                      "COALESCE(chain_seq, id)")
             .rows) {
      text += "\n  " + row.dump();
    }
    return text;
  }
  // The first row `sql` reads from `at`; null when none.
  static json first(Installation* at, const std::string& sql) {
    return utils::sqlite::Connection::open(at->store->db_path()).query_one(sql + " LIMIT 1");
  }
  json raw_push(const DeviceCredentials& device, const json& records, bool more = false) {
    httplib::Client client("127.0.0.1", hub_->port());
    const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + TOKEN},
                                      {"X-Device-Id", device.device_id},
                                      {"X-Device-Secret", device.secret}};
    const json body = {{"records", records}, {"more", more}};
    const auto answer = client.Post("/v1/hub/push", headers, body.dump(), "application/json");
    if (!answer) return json{{"error", "no answer"}};
    return json::parse(answer->body, nullptr, false);
  }

  Installation* office_ = nullptr;
  Installation* store_ = nullptr;   // the computer store S1 issues on now
  Installation* second_ = nullptr;  // store S2 of the same issuer, series T
  // The store invoices ("S|000001") the head office rectified: the store rectifies them and
  // sends that at once, and acts on them otherwise only through raw pushes, which the hub
  // refuses.
  std::set<std::string> office_rectified_;
  std::vector<std::string> retired_;
  int computers_ = 0;
  // The step whose copy of the hub's folder is kept (-1: none), and the computers moved then.
  int hub_copy_step_ = -1;
  int copy_computers_ = 0;
  // Whether every installation holds the whole of each chain it mirrors; not where the head
  // office tags a credit for a store and none of its invoices before it, or a record corrected
  // at the hub was followed by another.
  bool whole_mirrors_ = true;
  SeededSteps steps_;
  // The draws of the acts added later, apart, so that each seed's earlier acts stay as they were.
  SeededSteps added_;
};

TEST_P(HubChainSequenceTest, EveryRoadKeepsOneChain) {
  steps_.seed(GetParam());
  added_.seed(GetParam());
  // Half the seeds the head office issues for the store in the store's own series, its invoices
  // tagged with the store's code as the bridge tags them, beside the store's own chain; the
  // others in a series of its own.
  const bool office_in_store_series = GetParam() % 2 == 0;
  const std::string office_series = office_in_store_series ? "S" : "O";
  const std::string office_tag = office_in_store_series ? "S1" : "";
  // The store's series is the store's, the first to issue in it: the office learns it at its
  // next sync, and its issues there, or in "s", which folds alike, are refused by name.
  // Its first invoice is one the agency took, which stays.
  if (office_in_store_series) {
    store_->sync.apply_flags(json());
    ASSERT_TRUE(store_->issue(1));
    store_->store->update_aeat_status(
        utils::sqlite::Connection::open(store_->store->db_path())
            .query_value("SELECT MAX(id) FROM invoices WHERE origin_device_id = ''")
            .get<int64_t>(),
        "Correcto");
    ASSERT_TRUE(store_->sync.run_cycle()) << store_->sync.get_status()["last_error"];
    ASSERT_TRUE(office_->sync.run_cycle()) << office_->sync.get_status()["last_error"];
  }
  const int STEPS = 44;
  for (int i = 0; i < STEPS; ++i) {
    const size_t act = steps_.pick(20);
    std::string did;
    if (act <= 2) {
      const int count = 1 + static_cast<int>(steps_.pick(2));
      store_->sync.apply_flags(json());
      const bool issued = store_->issue(count, "S", 10.0 + i);
      did = "issue " + std::to_string(count) + " at " + name_of(store_) +
            (issued ? "" : " (refused: " + text(store_->sync.get_status()["chain_stopped"]) + ")");
    } else if (act == 3) {
      const json drawn_row = drawn(store_,
                                   "SELECT invoice_number FROM invoices WHERE origin_device_id = "
                                   "'' AND invoice_type = 'F1' AND annulled = 0 ORDER BY id");
      const json id = drawn_row.is_null() ? json() : drawn_row[0];
      if (id.is_string() && office_rectified_.contains("S|" + id.get<std::string>())) {
        did = "annul: " + id.get<std::string>() + " rectified at the office";
      } else if (id.is_string()) {
        // One its own rectificative names is refused by name.
        store_->sync.apply_flags(json());
        const json own = utils::sqlite::Connection::open(store_->store->db_path())
                             .query_value(
                                 "SELECT id FROM invoices WHERE invoice_number = ? AND "
                                 "origin_device_id = '' AND invoice_type = 'F1'",
                                 {id});
        const json done = services::InvoiceService(store_->store, store_->folder / "invoices")
                              .annul_invoice(own.get<int64_t>(), models::SystemInfo{});
        did = "annul " + id.get<std::string>() + " at " + name_of(store_) +
              (done.value("success", false) ? "" : ": " + done.dump());
      } else {
        did = "annul: nothing to annul";
      }
    } else if (act == 4) {
      const json id = utils::sqlite::Connection::open(store_->store->db_path())
                          .query_value(
                              "SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY id "
                              "LIMIT 1 OFFSET ?",
                              {static_cast<int64_t>(steps_.pick(4))});
      if (id.is_number()) {
        store_->sync.apply_flags(json());
        store_->store->update_aeat_status(id.get<int64_t>(), "Correcto");
        did = "agency status of invoice id " + std::to_string(id.get<int64_t>());
      } else {
        did = "agency status: no invoice";
      }
    } else if (act <= 6) {
      Installation* at = act == 5 ? store_ : office_;
      const bool ok = at->sync.run_cycle();
      did =
          "cycle at " + name_of(at) + (ok ? "" : ": " + text(at->sync.get_status()["last_error"]));
    } else if (act == 7) {
      // The store moves to a new computer, which issues at once, or recovers first; or the old
      // computer issues an invoice it sends only after the new one registered, before the new
      // one pulls: that late invoice is taken and recovered.
      const size_t how = steps_.pick(3);
      const bool at_once = how == 0;
      const bool late_first = how == 2;
      Installation* old = store_;
      const std::string old_name = name_of(store_);
      const std::string new_name = "pc-" + std::to_string(++computers_);
      bool late = false;
      if (late_first) {
        old->sync.apply_flags(json());
        late = old->issue(1, "S", 12.10);
      }
      const json handed = office_->sync.hand_over(new_name, "S1");
      ASSERT_TRUE(handed["ok"]) << handed << "\n" << steps_.history();
      Installation* fresh = add(new_name, "store", "S1");
      ASSERT_TRUE(fresh->sync.register_now(false, handed["claim_code"])["ok"]) << steps_.history();
      fresh->issue_before_records_are_back();
      retired_.push_back(old_name);
      store_ = fresh;
      std::string delivered;
      if (late) {
        const bool sent = old->sync.run_cycle();
        delivered = ", late invoice delivered" +
                    (sent ? "" : ": " + text(old->sync.get_status()["last_error"]));
        const json uid = utils::sqlite::Connection::open(old->store->db_path())
                             .query_value(
                                 "SELECT sync_uid FROM invoices WHERE origin_device_id = '' "
                                 "ORDER BY id DESC LIMIT 1");
        const json held =
            utils::sqlite::Connection::open(hub_->db().string())
                .query_value("SELECT COUNT(*) FROM records WHERE sync_uid = ?", {uid});
        EXPECT_EQ(held, 1) << delivered << "\n" << steps_.history();
      }
      bool issued = false;
      if (at_once) {
        fresh->sync.apply_flags(json());
        issued = fresh->issue(1, "S", 77.0);
      }
      const bool cycled = fresh->sync.run_cycle();
      did = "move " + old_name + " -> " + new_name + (late_first ? ", late first" : "") +
            (late_first && !late ? " (not issued)" : "") + delivered +
            (at_once ? ", issue at once" : "") + (issued ? " (issued)" : "") +
            (cycled ? "" : ", cycle: " + text(fresh->sync.get_status()["last_error"]));
    } else if (act == 8) {
      // The last retired computer issues a late invoice and delivers it.
      if (retired_.empty()) {
        did = "late invoice: no retired computer";
      } else {
        Installation* old = installations_[retired_.back()].get();
        old->sync.apply_flags(json());
        const bool issued = old->issue(1, "S", 12.10);
        old->sync.run_cycle();
        did = "late invoice at " + retired_.back() + (issued ? "" : " (refused)") + ": " +
              text(old->sync.get_status()["last_error"]);
      }
    } else if (act == 9) {
      // A raw push with the store's secret of a copy of one of its invoices at the hub under a
      // new uid.
      const char* which = steps_.one_of({"id", "id DESC", "drawn"});
      json copy =
          own_envelope(*store_, which == std::string("drawn") ? drawn(store_, own_taken("id"))
                                                              : first(store_, own_taken(which)));
      if (copy.is_null()) {
        did = "raw push: no invoice";
      } else {
        const std::string key = text(copy["doc_key"]);
        copy["sync_uid"] = "copy-" + std::to_string(i);
        const int envelope = static_cast<int>(steps_.pick(3));
        if (envelope == 0) copy["doc_key"] = "";
        if (envelope == 1) copy["doc_key"] = "B44444444|S|009999";
        if (envelope == 2) copy.erase("doc_key");
        const json answer = raw_push(store_->credentials(), json::array({copy}));
        did = "raw push of a copy of " + key + " (" + which + ", envelope " +
              std::to_string(envelope) + "): " + answer.dump();
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 10) {
      // The head office issues for the store's issuer. In the store's series both hold what the
      // other issued before and after, as two computers that share numbers must: a number issued
      // on both meanwhile needs a person.
      if (office_in_store_series) {
        store_->sync.run_cycle();
        office_->sync.run_cycle();
      }
      office_->sync.apply_flags(json());
      const std::string series =
          office_in_store_series && added_.pick(2) == 0 ? "s" : office_series;
      std::string refusal;
      const bool issued = office_->issue(1, series, 40.0, office_tag, &refusal);
      if (office_in_store_series) {
        EXPECT_FALSE(issued) << steps_.history();
        EXPECT_NE(refusal.find("belongs to store S1"), std::string::npos) << refusal;
      }
      const bool cycled = office_->sync.run_cycle();
      if (office_in_store_series) store_->sync.run_cycle();
      did = "office issues in " + series + (issued ? "" : " (refused)") +
            (cycled ? "" : ": " + text(office_->sync.get_status()["last_error"]));
    } else if (act == 12) {
      // A raw push with the store's secret of the removal of an invoice another one at the hub
      // follows.
      const json row = drawn(store_, std::string("SELECT o.sync_uid, o.sync_version, "
                                                 "o.invoice_number") +
                                         FOLLOWED_AT_HUB);
      if (row.is_null()) {
        did = "raw removal: no followed invoice";
      } else {
        const json removal = {{"table", "invoices"},
                              {"sync_uid", row[0]},
                              {"op", "delete"},
                              {"store_id", "S1"},
                              {"version", row[1].get<int64_t>() + 1}};
        const json answer = raw_push(store_->credentials(), json::array({removal}));
        did = "raw removal of " + text(row[2]) + ": " + answer.dump();
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 11) {
      // Inside a retired computer's delivery, a raw push with its secret of an invoice that
      // extends nothing: a first record beside the chain, or one after a record not held.
      json record =
          retired_.empty()
              ? json()
              : own_envelope(*installations_[retired_.back()],
                             first(installations_[retired_.back()].get(), own_taken("id")));
      if (record.is_null()) {
        did = "retired raw push: none";
      } else {
        const bool first = steps_.pick(2) == 0;
        record["sync_uid"] = "loose-" + std::to_string(i);
        record["payload"]["invoice_number"] = "00090" + std::to_string(i % 10);
        record["payload"]["hash_value"] = "loose-fingerprint-" + std::to_string(i);
        record["payload"]["previous_hash"] = first ? "" : "nowhere";
        const json answer =
            raw_push(installations_[retired_.back()]->credentials(), json::array({record}), true);
        did = std::string("retired raw push of ") + (first ? "a first record" : "a loose link") +
              ": " + answer.dump();
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 13) {
      // The store deletes an own record: the head of its chain goes, at the hub too once sent;
      // one that a later record follows, or that the agency holds, stays.
      const char* which = steps_.one_of({"COALESCE(chain_seq, id) DESC", "drawn"});
      const std::string own =
          "SELECT id, invoice_series || '|' || invoice_number FROM invoices WHERE "
          "origin_device_id = '' ORDER BY ";
      const json row =
          which == std::string("drawn") ? drawn(store_, own + "id") : first(store_, own + which);
      const json id = row.is_null() ? json() : row[0];
      if (!id.is_number()) {
        did = "delete: no invoice";
      } else if (office_rectified_.contains(text(row[1]))) {
        did = "delete: " + text(row[1]) + " rectified at the office";
      } else {
        std::string refusal;
        try {
          if (!services::InvoiceService(store_->store, store_->folder / "invoices")
                   .delete_invoice(id.get<int64_t>())) {
            refusal = "not deleted";
          }
        } catch (const std::exception& error) {
          refusal = error.what();
        }
        did = "delete invoice id " + std::to_string(id.get<int64_t>()) + " at " + name_of(store_) +
              " (" + which + ")" + (refusal.empty() ? "" : ": refused: " + refusal);
      }
    } else if (act == 15) {
      // The second store issues in its series T, and sends it or not.
      second_->sync.apply_flags(json());
      const bool issued = second_->issue(1 + static_cast<int>(steps_.pick(2)), "T", 20.0 + i);
      const bool sent = steps_.pick(2) == 0 && second_->sync.run_cycle();
      did = std::string("second store issues") + (issued ? "" : " (refused)") +
            (sent ? ", sent" : "");
    } else if (act == 16) {
      // A store rectifies one of its invoices in the series of rectificatives it takes by
      // default.
      Installation* at = steps_.pick(2) == 0 ? store_ : second_;
      const json row = drawn(at,
                             "SELECT id, invoice_series || '|' || invoice_number FROM invoices "
                             "WHERE origin_device_id = '' AND invoice_type = 'F1' ORDER BY id");
      if (row.is_null()) {
        did = "rectify: nothing at " + name_of(at);
      } else {
        rectify(*at, name_of(at), row, did);
        // One the head office rectified goes at once: the hub refuses it past zero, and the
        // store, which took it out of its chain, goes on issuing after it.
        if (office_rectified_.contains(text(row[1]))) {
          const bool cycled = at->sync.run_cycle();
          did += std::string(", sent under the office's rectificative") +
                 (cycled ? "" : ": " + text(at->sync.get_status()["last_error"]));
        }
      }
    } else if (act == 17) {
      // The head office rectifies a store's invoice it mirrors, by a difference that may take it
      // past zero, once both stores sent all they hold: what a store did to it is known there.
      // Issuing in the store's series, it tags the rectificative for the store as it tags its
      // invoices, and rectifies only that store's.
      const bool sent = store_->sync.run_cycle() && second_->sync.run_cycle() &&
                        store_->sync.get_status()["pending"] == 0 &&
                        second_->sync.get_status()["pending"] == 0;
      office_->sync.run_cycle();
      const json row = drawn(office_,
                             "SELECT invoice_series, invoice_number, total_amount FROM invoices "
                             "WHERE origin_device_id != '' AND invoice_type = 'F1' AND (?1 = '' "
                             "OR store_id = ?1) ORDER BY id",
                             {office_tag});
      if (!sent || row.is_null()) {
        did = sent ? "office rectifies: no store invoice" : "office rectifies: a store has pending";
      } else {
        const double share = steps_.one_of({0.5, 1.0, 1.5});
        const double net = -share * row[2].get<double>() / 1.21;
        office_->sync.apply_flags(json());
        json why;
        const bool issued =
            office_->rectify("OR", net, text(row[1]), text(row[0]), &why, office_tag);
        if (issued) office_rectified_.insert(text(row[0]) + "|" + text(row[1]));
        const bool cycled = office_->sync.run_cycle();
        did = "office rectifies " + text(row[0]) + "-" + text(row[1]) + " by " +
              std::to_string(net) + (issued ? "" : " (refused: " + text(why["message"]) + ")") +
              (cycled ? "" : ": " + text(office_->sync.get_status()["last_error"]));
      }
    } else if (act == 18) {
      // A raw push with the store's secret of a new invoice after a record another one follows,
      // whose list of replaced versions claims that record, or lists nothing the hub can read.
      const json followed_row =
          drawn(store_, std::string("SELECT o.sync_uid") + FOLLOWED_AT_HUB);
      const json followed = followed_row.is_null() ? json() : followed_row[0];
      const json head =
          own_envelope(*store_, first(store_, own_taken("COALESCE(chain_seq, id) DESC")));
      if (!followed.is_string() || head.is_null()) {
        did = "odd versions: no followed invoice";
      } else {
        const json claimed =
            store_->store->get_sync_payload("invoices", followed.get<std::string>());
        const json hash = claimed["payload"]["hash_value"];
        json record = head;
        record["sync_uid"] = "odd-" + std::to_string(i);
        record["payload"]["invoice_number"] = "00097" + std::to_string(i % 10);
        record["payload"]["hash_value"] = "odd-fingerprint-" + std::to_string(i);
        record["payload"]["previous_hash"] = hash;
        const size_t list = steps_.pick(3);
        record["payload"]["superseded"] =
            list == 0   ? json::array({{{"hash_value", hash},
                                        {"previous_hash", head["payload"]["hash_value"]}}})
            : list == 1 ? json::array({{{"hash_value", hash}}, {{"previous_hash", "nowhere"}}})
                        : json("not a list");
        const json answer = raw_push(store_->credentials(), json::array({record}));
        did = "odd versions (list " + std::to_string(list) + ") after " + text(claimed["doc_key"]) +
              ": " + answer.dump();
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 19) {
      // A raw push with the store's secret of the annulled version or the removal of one of its
      // invoices the head office rectified: the hub keeps it as it was.
      std::vector<std::string> named;
      for (const std::string& key : office_rectified_) {
        if (key.starts_with("S|")) named.push_back(key.substr(2));
      }
      const json row = named.empty()
                           ? json()
                           : utils::sqlite::Connection::open(store_->store->db_path())
                                 .query_one(
                                     "SELECT sync_uid, sync_version FROM invoices WHERE "
                                     "origin_device_id = '' AND invoice_series = 'S' AND "
                                     "invoice_number = ? AND invoice_type = 'F1' AND sync_uid NOT "
                                     "IN (SELECT sync_uid FROM sync_outbox)",
                                     {named[steps_.pick(named.size())]});
      if (row.is_null()) {
        did = "raw annulment: nothing the office rectified";
      } else {
        const bool removal = steps_.pick(2) == 0;
        json record = store_->store->get_sync_payload("invoices", text(row[0]));
        const std::string key = text(record["doc_key"]);
        if (removal) {
          record = {{"table", "invoices"},
                    {"sync_uid", row[0]},
                    {"op", "delete"},
                    {"store_id", "S1"},
                    {"version", row[1].get<int64_t>() + 1}};
        } else {
          record["version"] = row[1].get<int64_t>() + 1;
          record["payload"]["annulled"] = 1;
        }
        const json answer = raw_push(store_->credentials(), json::array({record}));
        did = std::string("raw ") + (removal ? "removal" : "annulled version") + " of " + key +
              ": " + answer.dump();
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 14 && added_.pick(3) == 0) {
      // A copy of the hub's folder is taken; at a later draw, while no computer moved since, the
      // hub is started again on it, and each installation in use syncs twice: what the hub lacks
      // comes back.
      if (hub_copy_step_ < 0 || copy_computers_ != computers_) {
        qv::testing::copy_database(hub_->db(), root() / "hub-copy.db");
        hub_copy_step_ = i;
        copy_computers_ = computers_;
        did = "copy of the hub's folder taken";
      } else {
        hub_->stop(SIGKILL);
        for (const char* suffix : {"", "-wal", "-shm"}) {
          fs::remove(hub_->db().string() + suffix);
        }
        fs::copy_file(root() / "hub-copy.db", hub_->db());
        hub_->start();
        did = "hub started on its copy of step " + std::to_string(hub_copy_step_);
        hub_copy_step_ = -1;
        for (int cycle = 0; cycle < 2; ++cycle) {
          for (Installation* at : {store_, second_, office_}) {
            const bool ok = at->sync.run_cycle();
            if (cycle == 1) {
              did += ", " + name_of(at) +
                     (ok ? " synced" : ": " + text(at->sync.get_status()["last_error"]));
            }
          }
        }
      }
    } else {
      // A kill: of the store inside an issue or a cycle, or of the hub inside the store's cycle.
      const int kind = static_cast<int>(steps_.pick(3));
      const int nth = 1 + static_cast<int>(steps_.pick(6));
      const std::string name = name_of(store_);
      const auto& [role, code] = roles_[name];
      const fs::path root_folder = root();
      const std::string url = hub_->url();
      const auto open = [&] {
        services::hub_sync::clear_flags();
        return std::make_unique<Installation>(root_folder, name, url, role, code);
      };
      bool killed = false;
      if (kind == 0) {
        killed = qv::testing::run_until({store_->folder}, at_log_write(nth), [&] {
          auto at = open();
          at->sync.apply_flags(json());
          at->issue(2, "S", 33.0);
        });
      } else if (kind == 1) {
        store_->sync.apply_flags(json());
        store_->issue(1, "S", 34.0);
        killed = qv::testing::run_until({store_->folder}, at_log_write(nth),
                                        [&] { open()->sync.run_cycle(); });
      } else {
        store_->sync.apply_flags(json());
        store_->issue(1, "S", 35.0);
        killed = qv::testing::run_until(
            {hub_->folder()}, at_log_write(nth), [&] { open()->sync.run_cycle(); }, hub_->pid());
        hub_->restart();
      }
      store_ = reopened(store_);
      did = std::string("kill ") +
            (kind == 0   ? "inside an issue"
             : kind == 1 ? "inside a cycle"
                         : "of the hub inside a cycle") +
            " at write " + std::to_string(nth) + (killed ? "" : " (ended first)");
    }
    steps_.step(did);
    const std::string found = check();
    ASSERT_EQ(found, "") << steps_.history();
  }
  // Every installation in use issues once all has settled, in a series of its own, and the hub
  // takes it.
  settle_all();
  ASSERT_EQ(check(), "") << steps_.history();
  for (Installation* at : {store_, second_, office_}) {
    SCOPED_TRACE(name_of(at));
    if (office_in_store_series) at->sync.run_cycle();
    at->sync.apply_flags(json());
    EXPECT_TRUE(at == office_   ? at->issue(1, "O", 50.0, office_tag)
                : at == second_ ? at->issue(1, "T")
                                : at->issue(1))
        << steps_.history();
    EXPECT_TRUE(at->sync.run_cycle()) << at->sync.get_status()["last_error"] << "\n"
                                      << steps_.history();
    const json s = at->sync.get_status();
    EXPECT_EQ(s["chain_stopped"], "") << steps_.history();
    EXPECT_EQ(s["pending"], 0) << s["last_error"] << "\n" << steps_.history();
  }
  EXPECT_EQ(check(), "") << steps_.history();
}

// Refusals followed by issues and corrections, with two stores and the head office of one
// issuer: the hub refuses an own record (a store's rectificative past zero under the office's
// cancellation, a store and the office crediting one invoice before they sync, a raw push of a
// queued record after a link the hub lacks) while it is still queued, signed locally or after the
// agency took it; then issues, corrections, annulments, deletes of the refused record, settles
// and a store's next computer. After each step, beside the rule's checks, every chain passes its
// own check and none stops: a refused record that stays a link is followed at the hub, named until
// it is annulled (or deleted, when it was withdrawn).
INSTANTIATE_TEST_SUITE_P(, HubChainSequenceTest, ::testing::Range(1, 201));

// The sequence of refusals, on seeds of its own.
class HubRefusedChainSequenceTest : public HubChainSequenceTest {};

TEST_P(HubRefusedChainSequenceTest, RefusedRecordsLeaveTheirChains) {
  steps_.seed(GetParam());
  added_.seed(GetParam());
  // Odd seeds sign every record locally; even ones queue it for the agency.
  const bool local = GetParam() % 2 == 1;
  config::SecureConfig().set("verifactu_mode", local ? "local_compliance" : "preproduction");
  whole_mirrors_ = false;
  const auto series_of = [&](Installation* at) {
    return std::string(at == office_ ? "O" : at == second_ ? "T" : "S");
  };
  const auto last_own = [](Installation* at) {
    return utils::sqlite::Connection::open(at->store->db_path())
        .query_value(
            "SELECT id FROM invoices WHERE origin_device_id = '' ORDER BY id DESC LIMIT 1");
  };
  // The record just made stays queued or the agency takes it; in local seeds it is signed.
  const auto standing = [&](Installation* at) -> std::string {
    if (local) return "signed locally";
    if (steps_.pick(3) != 0) return "queued";
    at->store->update_aeat_status(last_own(at).get<int64_t>(), "Correcto");
    return "held by the agency";
  };
  const auto cycled = [&](Installation* at) {
    return at->sync.run_cycle() ? std::string() : ": " + text(at->sync.get_status()["last_error"]);
  };
  // Both stores sent all they hold and the office pulled it.
  const auto all_sent = [&] {
    const bool sent = store_->sync.run_cycle() && second_->sync.run_cycle() &&
                      store_->sync.get_status()["pending"] == 0 &&
                      second_->sync.get_status()["pending"] == 0;
    office_->sync.run_cycle();
    return sent;
  };
  // A store invoice the office mirrors: series, number, total, store; of `code` when given.
  const auto mirrored = [&](const std::string& code) {
    return drawn(office_,
                 "SELECT invoice_series, invoice_number, total_amount, store_id FROM invoices "
                 "WHERE origin_device_id != '' AND invoice_type = 'F1' AND annulled = 0 AND (?1 = "
                 "'' OR store_id = ?1) ORDER BY id",
                 {code});
  };
  // The office credits a share of a store invoice it mirrors, tagged for that store or not;
  // `told`: what became of a credit it issued is drawn.
  const auto office_credits = [&](const json& row, double share, bool told) {
    office_->sync.apply_flags(json());
    const std::string tag = steps_.pick(2) == 0 ? text(row[3]) : "";
    json why;
    const bool issued = office_->rectify("OR", -share * row[2].get<double>() / 1.21, text(row[1]),
                                         text(row[0]), &why, tag);
    std::string did = "office credits " + text(row[0]) + "-" + text(row[1]) + " by " +
                      std::to_string(share) + (tag.empty() ? "" : " for " + tag);
    if (!issued) return did + " (refused: " + text(why["message"]) + ")";
    return told ? did + " " + standing(office_) : did;
  };
  const auto store_rectifies = [&](Installation* at, const json& id) {
    at->sync.apply_flags(json());
    const json done = services::InvoiceService(at->store, at->folder / "invoices")
                          .create_rectificative(id.get<int64_t>(), "R1", models::SystemInfo{});
    if (!done.value("success", false)) return "refused: " + done.dump();
    return text(done["invoice_number"]) + " " + standing(at);
  };
  const int STEPS = 40;
  for (int i = 0; i < STEPS; ++i) {
    const size_t act = steps_.pick(13);
    Installation* at = steps_.one_of({store_, second_, office_});
    Installation* shop = steps_.pick(2) == 0 ? store_ : second_;
    std::string did;
    if (act <= 2) {
      at->sync.apply_flags(json());
      const bool issued = at->issue(1 + static_cast<int>(steps_.pick(2)), series_of(at), 10.0 + i);
      did = "issue at " + name_of(at) + (issued ? "" : " (refused)") +
            (steps_.pick(2) == 0 ? ", sent" + cycled(at) : "");
    } else if (act == 3) {
      did = "cycle at " + name_of(at) + cycled(at);
    } else if (act == 4) {
      // The office credits a store invoice it mirrors, in full or in half, once the stores sent
      // all they hold.
      const json row = all_sent() ? mirrored("") : json();
      did = row.is_null() ? "office credits: nothing mirrored or a store has pending"
                          : office_credits(row, steps_.one_of({0.5, 1.0}), false);
      if (!row.is_null()) did += cycled(office_);
    } else if (act <= 6) {
      // A store cancels one of its invoices; under the office's credit the hub refuses it past
      // zero, and the store sends it at once or later.
      const json row = drawn(shop,
                             "SELECT id FROM invoices WHERE origin_device_id = '' AND "
                             "invoice_type = 'F1' AND annulled = 0 ORDER BY id");
      const json id = row.is_null() ? json() : row[0];
      if (!id.is_number()) {
        did = "store cancels: nothing at " + name_of(shop);
      } else {
        did = "store cancels at " + name_of(shop) + ": " + store_rectifies(shop, id);
        if (steps_.pick(2) == 0) did += ", sent" + cycled(shop);
      }
    } else if (act == 7) {
      // A store and the office credit one store invoice before either syncs: the hub takes the
      // first to arrive and refuses the other past zero.
      const std::string code = shop == second_ ? "S2" : "S1";
      const json row = all_sent() ? mirrored(code) : json();
      const json id = row.is_null() ? json()
                                    : utils::sqlite::Connection::open(shop->store->db_path())
                                          .query_value(
                                              "SELECT id FROM invoices WHERE origin_device_id = "
                                              "'' AND invoice_series = ? AND invoice_number = ?",
                                              {row[0], row[1]});
      if (!id.is_number()) {
        did = "both credit: nothing mirrored or a store has pending";
      } else {
        did = "both credit: " + name_of(shop) + " " + store_rectifies(shop, id);
        did += ", " + office_credits(row, 0.8, true);
        const bool office_first = steps_.pick(2) == 0;
        for (Installation* by :
             office_first ? std::vector{office_, shop} : std::vector{shop, office_}) {
          did += ", sent by " + name_of(by) + cycled(by);
        }
      }
    } else if (act == 8) {
      // A raw push with the installation's secret of its newest queued invoice that follows a
      // record the hub holds, as following a link the hub lacks instead, a corrected one too; the
      // queue sends the real record then or later. (A record after nothing the hub holds of its
      // chain is the first of a chain begun before the hub, and taken.)
      json uid;
      std::set<std::string> held_hashes;
      for (const Record& r : hub_links(hub_->db())) held_hashes.insert(r.hash);
      for (const json& row : utils::sqlite::Connection::open(at->store->db_path())
                                 .execute("SELECT sync_uid, previous_hash FROM invoices WHERE "
                                          "origin_device_id = '' AND sync_uid IN (SELECT sync_uid "
                                          "FROM sync_outbox) ORDER BY id")
                                 .rows) {
        if (!text(row[1]).empty() && held_hashes.contains(text(row[1]))) uid = row[0];
      }
      if (!uid.is_string()) {
        did = "raw push: nothing queued after a record the hub holds at " + name_of(at);
      } else {
        json record = at->store->get_sync_payload("invoices", uid.get<std::string>());
        record["payload"]["previous_hash"] = "nowhere";
        const json answer = raw_push(at->credentials(), json::array({record}));
        did = "raw push of " + text(record["doc_key"]) + " at " + name_of(at) +
              " after a link the hub lacks: " + answer.dump();
        if (steps_.pick(2) == 0) did += ", sent" + cycled(at);
        EXPECT_TRUE(answer.value("accepted", json::array()).empty()) << did;
      }
    } else if (act == 9) {
      // The agency rejects an own invoice, which is corrected; in local seeds one is annulled.
      const json row = drawn(at, std::string("SELECT id FROM invoices i WHERE origin_device_id = "
                                             "'' AND invoice_type = 'F1' AND annulled = 0 AND "
                                             "aeat_status IN ('pending', 'Local')") +
                                     NOT_WITHDRAWN + " ORDER BY id");
      const json id = row.is_null() ? json() : row[0];
      if (!id.is_number()) {
        did = "correct or annul: nothing at " + name_of(at);
      } else if (local) {
        at->sync.apply_flags(json());
        const json done = services::InvoiceService(at->store, at->folder / "invoices")
                              .annul_invoice(id.get<int64_t>(), models::SystemInfo{});
        did = "annul id " + std::to_string(id.get<int64_t>()) + " at " + name_of(at) +
              (done.value("success", false) ? "" : ": " + done.dump());
      } else {
        at->sync.apply_flags(json());
        at->store->update_aeat_status(id.get<int64_t>(), "Rechazado: 1100");
        services::InvoiceService issuing(at->store, at->folder / "invoices");
        services::CorrectionResult corrected =
            issuing.correct_rejected_invoice(id.get<int64_t>(), json::object(), {});
        did = "correct id " + std::to_string(id.get<int64_t>()) + " at " + name_of(at) +
              (corrected.ok ? "" : ": refused: " + corrected.message);
        // Half the time an invoice is issued after the correction and the record is refused and
        // corrected again, before any sync.
        if (corrected.ok && added_.pick(2) == 0) {
          const bool issued = at->issue(1, at == office_ ? "O" : at == second_ ? "T" : "S", 36.0);
          at->sync.apply_flags(json());
          at->store->update_aeat_status(id.get<int64_t>(), "Rechazado: 1100");
          corrected = issuing.correct_rejected_invoice(id.get<int64_t>(), json::object(), {});
          did += std::string(", ") + (issued ? "issued" : "issue refused") + ", corrected again" +
                 (corrected.ok ? "" : ": refused: " + corrected.message);
        }
      }
    } else if (act == 10) {
      // A person acts on a record the hub refused: annuls it or deletes it. One withdrawn from
      // the chain, which no agency holds, is deleted and not annulled; one that stays a link is
      // annulled, and once sent the hub holds its annulled version.
      const std::set<std::string> at_hub = hub_uids();
      utils::sqlite::Connection db = utils::sqlite::Connection::open(at->store->db_path());
      // The refused records withdrawn from the chain, and those that stay links of it, which are
      // fewer: drawn half the time when there are any.
      std::vector<json> rows[2];
      for (const json& row :
           db.execute("SELECT id, sync_uid, invoice_series || '|' || invoice_number FROM invoices "
                      "WHERE origin_device_id = '' AND sync_uid NOT IN (SELECT sync_uid FROM "
                      "sync_outbox) ORDER BY id")
               .rows) {
        if (at_hub.contains(text(row[1]))) continue;
        const bool link =
            !db.query_one(std::string("SELECT 1 FROM invoices i WHERE id = ?") + NOT_WITHDRAWN,
                          {row[0]})
                 .is_null();
        rows[link ? 1 : 0].push_back(row);
      }
      const bool withdrawn = rows[1].empty() || (!rows[0].empty() && steps_.pick(2) == 0);
      const std::vector<json>& drawn_from = rows[withdrawn ? 0 : 1];
      const json refused = drawn_from.empty() ? json() : drawn_from[steps_.pick(drawn_from.size())];
      if (refused.is_null()) {
        did = "act on a refusal: none at " + name_of(at);
      } else {
        services::InvoiceService issuing(at->store, at->folder / "invoices");
        at->sync.apply_flags(json());
        std::string outcome;
        // A link is mostly annulled: deleting it is refused.
        const bool annul = steps_.pick(withdrawn ? 2 : 4) != 0;
        if (annul) {
          const json done = issuing.annul_invoice(refused[0].get<int64_t>(), models::SystemInfo{});
          outcome = done.value("success", false) ? "annulled" : "annul refused: " + done.dump();
          // A withdrawn cancellation record is no invoice to annul either.
          if (withdrawn) {
            const std::string reason = text(done.value("reason", json()));
            EXPECT_TRUE(reason == "not_registered" || reason == "not_annullable") << done;
          }
        } else {
          try {
            outcome = issuing.delete_invoice(refused[0].get<int64_t>()) ? "deleted" : "not deleted";
          } catch (const std::exception& error) {
            outcome = std::string("delete refused: ") + error.what();
          }
          if (withdrawn) {
            EXPECT_EQ(outcome, "deleted");
          }
        }
        const bool send = steps_.pick(2) == 0;
        const std::string sent = send ? ", sent" + cycled(at) : "";
        did = "act on refused " + text(refused[2]) + (withdrawn ? " (withdrawn)" : "") + " at " +
              name_of(at) + ": " + outcome + sent;
        if (send && sent == ", sent" && outcome == "annulled") {
          const json annulled =
              utils::sqlite::Connection::open(hub_->db().string())
                  .query_value(
                      "SELECT json_extract(payload, '$.annulled') FROM records WHERE sync_uid = ? "
                      "AND op = 'upsert'",
                      {refused[1]});
          EXPECT_EQ(annulled, 1) << did << "\n" << at->sync.get_status()["last_error"];
        }
      }
    } else if (act == 11) {
      settle_all();
      did = "settle all";
    } else {
      // A store moves to its next computer, which issues at once or recovers first.
      const std::string code = shop == second_ ? "S2" : "S1";
      const std::string old_name = name_of(shop);
      const std::string new_name = "pc-" + std::to_string(++computers_);
      const json handed = office_->sync.hand_over(new_name, code);
      ASSERT_TRUE(handed["ok"]) << handed << "\n" << steps_.history();
      Installation* fresh = add(new_name, "store", code);
      ASSERT_TRUE(fresh->sync.register_now(false, handed["claim_code"])["ok"]) << steps_.history();
      retired_.push_back(old_name);
      (shop == second_ ? second_ : store_) = fresh;
      fresh->issue_before_records_are_back(series_of(fresh));
      const bool at_once = steps_.pick(2) == 0;
      bool issued = false;
      if (at_once) {
        fresh->sync.apply_flags(json());
        issued = fresh->issue(1, series_of(fresh), 77.0);
      }
      did = "move " + old_name + " -> " + new_name + (at_once ? ", issue at once" : "") +
            (at_once && !issued ? " (refused)" : "") + cycled(fresh);
    }
    steps_.step(did);
    const std::string found = check() + chains_and_stops();
    ASSERT_EQ(found, "") << steps_.history();
  }
  // Once all settled, every installation issues and the hub takes it; one whose chain holds a
  // refused record (the agency holds it, or a record follows it) names it still.
  settle_all();
  ASSERT_EQ(check() + chains_and_stops(), "") << steps_.history();
  for (Installation* at : {store_, second_, office_}) {
    SCOPED_TRACE(name_of(at));
    // What a failure below names: the own records the issue followed.
    SCOPED_TRACE(own_invoices(at));
    const bool held = !refused_in_chain(*at, hub_uids()).empty();
    at->sync.apply_flags(json());
    EXPECT_TRUE(at->issue(1, series_of(at), 50.0)) << steps_.history();
    EXPECT_TRUE(at->sync.run_cycle()) << at->sync.get_status()["last_error"] << "\n"
                                      << steps_.history();
    const json s = at->sync.get_status();
    if (held) {
      EXPECT_FALSE(s["refused_records"].empty()) << steps_.history();
    }
    EXPECT_EQ(s["chain_stopped"], "") << steps_.history();
    EXPECT_EQ(s["pending"], 0) << s["last_error"] << "\n" << steps_.history();
  }
  EXPECT_EQ(check() + chains_and_stops(), "") << steps_.history();
}

INSTANTIATE_TEST_SUITE_P(, HubRefusedChainSequenceTest, ::testing::Range(1, 121));

}  // namespace
}  // namespace qv::hub
