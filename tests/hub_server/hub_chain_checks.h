// What the hub sequences drive and read: the real hub program, and the rule one chain of each
// installation and one number of each issuer and series keep, read from the hub's records and
// every installation's invoices with SQL of the tests' own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hub_server/hub_installation.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {

namespace fs = std::filesystem;

// The real hub program on 127.0.0.1, killed and started again on its file and port.
class HubProcess {
 public:
  explicit HubProcess(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    start();
  }
  ~HubProcess() { stop(SIGKILL); }
  void start() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::setenv("QUORVANTA_HUB_TOKEN", TOKEN, 1);
      const std::string port = std::to_string(port_);
      ::execl(QV_PROGRAM, QV_PROGRAM, "--hub", "--host", "127.0.0.1", "--port", port.c_str(),
              "--data-dir", folder_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    const std::string listening = "listening on http://127.0.0.1:";
    size_t at = std::string::npos;
    char buffer[4096];
    while ((at = seen.find(listening)) == std::string::npos ||
           seen.find(' ', at + listening.size()) == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the hub did not start: " << seen;
      seen.append(buffer, static_cast<size_t>(n));
    }
    port_ = std::atoi(seen.c_str() + at + listening.size());
    // Its later lines go nowhere; a full pipe would stop it.
    ::close(out[0]);
  }
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void restart() {
    stop(SIGKILL);
    start();
  }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  fs::path db() const { return folder_ / "hub.db"; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An invoice as the rule reads it: from the record's own columns; or a version of it a correction
// replaced, which holds a place in its chain and no number of its own.
struct Record {
  std::string where;  // uid at the hub, id at an installation
  std::string chain;  // the installation whose chain it is: its device, empty for an own row
  std::string series;
  std::string number;
  std::string type;
  std::string hash;
  std::string previous;
  int64_t place = 0;  // chain place of an own row
  bool own = false;
  bool replaced = false;
};

// The breaks of the rule among `records` of one issuer: a number held twice in a series, two
// records after one, a first record twice in a chain, a link to a record its chain does not
// hold (of a mirrored chain only when `whole_mirrors`: a store holds only its store's records of
// the others' chains, and a mirror none of the versions corrections replaced); and, when `ordered`,
// own rows whose chain places are not in the order of the links. A version a correction replaced
// ("replaced") and a refused record that stays a link ("refused") are links of their chains, of
// no number, and so is a version flagged `replaced`, which orders no own row.
inline std::string breaks(const std::string& at, const std::vector<Record>& records, bool ordered,
                          bool whole_mirrors = true) {
  std::map<std::string, std::vector<const Record*>> by_chain;
  std::map<std::pair<std::string, std::string>, int> numbers;
  std::map<std::string, std::string> after;  // previous -> hash of the one after it
  std::string found;
  for (const Record& r : records) by_chain[r.chain].push_back(&r);
  for (const auto& [chain, rows] : by_chain) {
    std::set<std::string> hashes;
    std::map<std::string, std::string> after_in_chain;
    for (const Record* r : rows) hashes.insert(r->hash);
    for (const Record* r : rows) {
      const std::string name =
          at + " " + r->series + "-" + r->number + " " + r->type + " (" + r->where + ")";
      if (!r->replaced && r->type != "ANUL" && r->type != "replaced" && r->type != "refused" &&
          r->type.rfind("SEED", 0) != 0 && ++numbers[{r->series, r->number}] == 2) {
        found += name + ": number held twice\n";
      }
      // A record is followed once, whoever follows it; each chain has one first record.
      std::map<std::string, std::string>& links = r->previous.empty() ? after_in_chain : after;
      if (links.contains(r->previous)) {
        found += name + ": a second record after " +
                 (r->previous.empty() ? std::string("nothing") : r->previous.substr(0, 12)) + "\n";
      }
      links[r->previous] = r->hash;
      after_in_chain[r->previous] = r->hash;
      if (!r->previous.empty() && !hashes.contains(r->previous) &&
          (whole_mirrors || chain.empty())) {
        found += name + ": follows a record its chain does not hold\n";
      }
    }
    if (!ordered || !found.empty() || !chain.empty()) continue;
    // The order of the links from the first record; the own rows' places must keep it.
    std::map<std::string, int> rank;
    std::string head;
    for (int i = 0; after_in_chain.contains(head) && i <= static_cast<int>(rows.size()); ++i) {
      head = after_in_chain[head];
      rank[head] = i;
    }
    std::vector<const Record*> own;
    for (const Record* r : rows) {
      if (!r->replaced) own.push_back(r);
    }
    std::sort(own.begin(), own.end(),
              [](const Record* a, const Record* b) { return a->place < b->place; });
    for (size_t i = 1; i < own.size(); ++i) {
      if (rank[own[i]->hash] < rank[own[i - 1]->hash]) {
        found += at + " " + own[i]->series + "-" + own[i]->number + ": chain place " +
                 std::to_string(own[i]->place) + " before the record it follows\n";
      }
    }
  }
  return found;
}

inline std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// The invoices the hub holds, and the versions their corrections replaced as their payloads list
// them.
inline std::vector<Record> hub_records(const fs::path& db) {
  std::vector<Record> records;
  utils::sqlite::Connection hub = utils::sqlite::Connection::open(db.string());
  const std::string columns =
      "sync_uid, origin_device_id, json_extract(payload, '$.invoice_series'), "
      "json_extract(payload, '$.invoice_number'), json_extract(payload, '$.invoice_type'), ";
  const std::string held =
      " WHERE table_name = 'invoices' AND op = 'upsert' AND json_extract(payload, "
      "'$.issuer_nif') = 'B44444444'";
  for (const bool replaced : {false, true}) {
    const json rows =
        hub.execute(replaced ? "SELECT " + columns +
                                   "json_extract(s.value, '$.hash_value'), json_extract(s.value, "
                                   "'$.previous_hash') FROM records, json_each(payload, "
                                   "'$.superseded') s" +
                                   held + " AND json_type(payload, '$.superseded') = 'array'"
                             : "SELECT " + columns +
                                   "json_extract(payload, '$.hash_value'), json_extract(payload, "
                                   "'$.previous_hash') FROM records" +
                                   held)
            .rows;
    for (const json& row : rows) {
      records.push_back({.where = text(row[0]),
                         .chain = text(row[1]),
                         .series = text(row[2]),
                         .number = text(row[3]),
                         .type = text(row[4]),
                         .hash = text(row[5]),
                         .previous = text(row[6]),
                         .replaced = replaced});
    }
  }
  return records;
}

// An own record the hub refused that its installation took out of its chain is no link of it and
// bills nothing.
inline constexpr const char* NOT_WITHDRAWN =
    " AND i.sync_uid NOT IN (SELECT value FROM json_each(COALESCE((SELECT value FROM sync_state "
    "WHERE key = 'hub_withdrawn'), '[]')))";

// The invoices an installation holds, and the versions their corrections replaced.
inline std::vector<Record> installation_records(const fs::path& db) {
  std::vector<Record> records;
  utils::sqlite::Connection store = utils::sqlite::Connection::open(db.string());
  for (const bool replaced : {false, true}) {
    const json rows =
        store
            .execute(std::string(replaced
                                     ? "SELECT i.id, i.origin_device_id, i.invoice_series, "
                                       "i.invoice_number, i.invoice_type, s.hash_value, "
                                       "s.previous_hash, s.chain_seq, i.origin_device_id = '' "
                                       "FROM superseded_records s JOIN invoices i ON i.id = "
                                       "s.invoice_id"
                                     : "SELECT id, origin_device_id, invoice_series, "
                                       "invoice_number, invoice_type, hash_value, previous_hash, "
                                       "chain_seq, origin_device_id = '' FROM invoices i") +
                     " WHERE i.issuer_nif = 'B44444444'" + NOT_WITHDRAWN)
            .rows;
    for (const json& row : rows) {
      records.push_back({.where = std::to_string(row[0].get<int64_t>()),
                         .chain = text(row[1]),
                         .series = text(row[2]),
                         .number = text(row[3]),
                         .type = text(row[4]),
                         .hash = text(row[5]),
                         .previous = text(row[6]),
                         .place = row[7].is_number() ? row[7].get<int64_t>() : 0,
                         .own = row[8] == 1,
                         .replaced = replaced});
    }
  }
  return records;
}

// The own rows of several installations as `read` takes them, each its own chain: a number one
// of them issued is issued by no other.
inline std::vector<Record> own_rows(
    const std::map<std::string, fs::path>& dbs,
    std::vector<Record> (*read)(const fs::path&) = installation_records) {
  std::vector<Record> all;
  for (const auto& [name, db] : dbs) {
    for (Record& r : read(db)) {
      if (!r.own) continue;
      r.chain = name;
      r.where = name + " " + r.where;
      all.push_back(std::move(r));
    }
  }
  return all;
}

// The invoices whose standing rectificatives bill past zero among `rows` of {name, number key,
// key it corrects, type, total in cents, annulled}: an annulled invoice bills nothing, and a
// standing rectificative names an invoice that is held.
inline std::string past_zero(const std::string& at, const json& rows) {
  std::map<std::string, std::pair<std::string, int64_t>> billed;  // key -> name, own figure
  std::map<std::string, int64_t> rectified;
  std::map<std::string, std::string> named;  // key -> a rectificative naming it
  for (const json& row : rows) {
    const std::string type = text(row[3]);
    const int64_t cents = row[4].is_number() ? row[4].get<int64_t>() : 0;
    const bool annulled = row[5] == 1;
    if (type.starts_with('R')) {
      if (!annulled) rectified[text(row[2])] += cents;
      if (!annulled) named[text(row[2])] = text(row[0]);
    } else if (type == "F1" || type == "F2") {
      billed[text(row[1])] = {text(row[0]), annulled ? 0 : cents};
    }
  }
  std::string found;
  for (const auto& [key, by] : rectified) {
    const auto original = billed.find(key);
    if (original == billed.end()) {
      found += at + " " + named[key] + ": rectifies " + key + ", not held\n";
      continue;
    }
    if (original->second.second + by < 0) {
      found += at + " " + original->second.first + ": billed " +
               std::to_string(original->second.second + by) + " cents\n";
    }
  }
  return found;
}

inline json hub_figures(const fs::path& db) {
  return utils::sqlite::Connection::open(db.string())
      .execute(
          "SELECT json_extract(payload, '$.invoice_series') || '-' || json_extract(payload, "
          "'$.invoice_number'), json_extract(payload, '$.number_key'), json_extract(payload, "
          "'$.corrects_key'), json_extract(payload, '$.invoice_type'), CAST(ROUND(json_extract("
          "payload, '$.total_amount') * 100) AS INTEGER), COALESCE(json_extract(payload, "
          "'$.annulled'), 0) FROM records WHERE table_name = 'invoices' AND op = 'upsert' AND "
          "json_extract(payload, '$.issuer_nif') = 'B44444444'")
      .rows;
}

// The figures of `db`'s invoices (a key a pull left empty read from its number). Given `at_hub`,
// an own record the hub refused (one `at_hub` lacks that the
// outbox offers no more) that stays in its chain, named, is passed over, and so, when the chain
// is `stopped` by one, is every own record the hub lacks: what they bill here beside another
// installation's rectificative is the refusal its computer names.
inline json installation_figures(const fs::path& db, const std::set<std::string>* at_hub = nullptr,
                                 bool stopped = false) {
  const json rows =
      utils::sqlite::Connection::open(db.string())
          .execute(
              std::string("SELECT invoice_series || '-' || invoice_number, COALESCE(number_key, "
                          "invoice_series || '-' || invoice_number), "
                          "corrects_key, invoice_type, CAST(ROUND(total_amount * 100) AS "
                          "INTEGER), annulled, sync_uid, origin_device_id = '' AND sync_uid "
                          "NOT IN (SELECT sync_uid FROM sync_outbox), origin_device_id = '' "
                          "FROM invoices i WHERE issuer_nif = 'B44444444'") +
              NOT_WITHDRAWN)
          .rows;
  json figures = json::array();
  for (const json& row : rows) {
    const bool passed_over = row[7] == 1 || (stopped && row[8] == 1);
    if (at_hub == nullptr || !passed_over || at_hub->contains(text(row[6]))) figures.push_back(row);
  }
  return figures;
}

// The own records of `at` the hub never held (`at_hub`: the uids of every invoice it holds or
// removed) and its outbox no longer offers, that its status does not name as refused.
inline std::string unnamed_refusals(const std::string& name, Installation& at,
                                    const std::set<std::string>& at_hub) {
  const json rows = utils::sqlite::Connection::open(at.store->db_path())
                        .execute(
                            "SELECT sync_uid, invoice_series || '|' || invoice_number FROM "
                            "invoices WHERE origin_device_id = '' AND issuer_nif = 'B44444444' "
                            "AND sync_uid NOT IN (SELECT sync_uid FROM sync_outbox)")
                        .rows;
  const json s = at.sync.get_status();
  const std::string named = s["refused_records"].dump() + s["refused_deliveries"].dump();
  std::string found;
  for (const json& row : rows) {
    if (at_hub.contains(text(row[0]))) continue;
    if (named.find("B44444444|" + text(row[1])) == std::string::npos) {
      found += name + " " + text(row[1]) + ": refused at the hub, named nowhere (" + named + ")\n";
    }
  }
  return found;
}

// `at`, named `name`, rectifies the invoice of `row` {id, "S|000001"} in the series of
// rectificatives it takes by default; `did` says what came of it.
inline json rectify(Installation& at, const std::string& name, const json& row, std::string& did) {
  at.sync.apply_flags(json());
  const json done = services::InvoiceService(at.store, at.folder / "invoices")
                        .create_rectificative(row[0].get<int64_t>(), "R1", models::SystemInfo{});
  did = "rectify " + text(row[1]) + " at " + name + ": " +
        (done.value("success", false) ? text(done["invoice_number"]) : done.dump());
  return done;
}

// A seeded sequence's real hub and installations, each opened in the test's folder under its
// name with its role and store code.
class HubSequenceTest : public qv::testing::IsolatedTest,
                        public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    installations_.clear();
    hub_.reset();
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
  Installation* add(const std::string& name, const std::string& role, const std::string& code) {
    roles_[name] = {role, code};
    auto& slot = installations_[name];
    slot = std::make_unique<Installation>(root(), name, hub_->url(), role, code);
    return slot.get();
  }
  std::string name_of(Installation* at) { return at->folder.filename().string(); }
  // The uids of every invoice the hub holds or removed.
  std::set<std::string> hub_uids() {
    std::set<std::string> uids;
    for (const json& uid :
         utils::sqlite::Connection::open(hub_->db().string())
             .execute("SELECT sync_uid FROM records WHERE table_name = 'invoices'")
             .rows) {
      uids.insert(text(uid[0]));
    }
    return uids;
  }

  std::unique_ptr<HubProcess> hub_;
  std::map<std::string, std::unique_ptr<Installation>> installations_;
  std::map<std::string, std::pair<std::string, std::string>> roles_;
};

}  // namespace qv::hub
