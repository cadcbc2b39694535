// Shared fixture of the ledger tests: a store on a real file in the test's own folder, a ledger
// service with fake posters that answer what a test sets, document rows written straight into
// the source tables, and python3 run over JSON for the reference answers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

inline constexpr const char* ISSUER = "B12345678";
inline constexpr const char* OTHER = "B87654321";

// python3 -c `script` with the JSON `input` on its standard input; its standard output as JSON.
inline json run_python(const std::filesystem::path& dir, const std::string& script,
                       const json& input) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  const auto script_file = dir / ("check" + std::to_string(n) + ".py");
  const auto input_file = dir / ("input" + std::to_string(n) + ".json");
  qv::testing::write_file(script_file, script);
  qv::testing::write_file(input_file, input.dump());
  const auto result = qv::testing::run_command("/usr/bin/python3 " + script_file.string() + " < " +
                                               input_file.string());
  EXPECT_EQ(result.status, 0) << script;
  return json::parse(result.output);
}

// Equal as JSON values whatever the order of object keys (stored configurations sort them).
inline bool same_json(const json& a, const json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// A posting of two lines: `cents` from `debit_account` to `credit_account`.
inline Posting two_lines(const std::string& issuer, const std::string& date, int64_t cents,
                         const std::string& debit_account = "430",
                         const std::string& credit_account = "700") {
  Posting posting{issuer, date, "Doc"};
  posting.lines = json::array({{{"account", debit_account}, {"debit", cents}},
                               {{"account", credit_account}, {"credit", cents}}});
  return posting;
}

class LedgerTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<StorageService>(db_file());
    ledger_ = std::make_unique<LedgerService>(*store_);
  }
  void TearDown() override {
    ledger_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  // The folder of the test's invoices.db.
  virtual std::filesystem::path store_folder() const { return root() / "store"; }
  std::string db_file() const { return (store_folder() / "invoices.db").string(); }
  LedgerService& ledger() { return *ledger_; }
  utils::sqlite::Connection conn() const { return utils::sqlite::Connection::open(db_file()); }
  json value(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    return c.query_value(sql, params);
  }
  std::vector<json> rows(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    return c.execute(sql, params).objects();
  }
  int64_t exec(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    c.execute(sql, params);
    const int64_t id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  int64_t count(const std::string& table) const {
    return value("SELECT COUNT(*) FROM " + table).get<int64_t>();
  }

  // A pgc_pymes book for the issuer from 2024-01-01.
  json activate(const std::string& issuer = ISSUER, const std::string& chart = "pgc_pymes") {
    const json answer = ledger().activate(issuer, "2024-01-01", chart);
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    return answer["book"];
  }

  // Fake posters: the posting each source id answers now (none by default).
  LedgerService::Poster fake_poster(const std::string& type) {
    return [this, type](LedgerService&, utils::sqlite::Connection&,
                        int64_t id) -> std::optional<Posting> {
      std::lock_guard<std::mutex> guard(postings_mutex_);
      const auto found = postings_.find({type, id});
      if (found == postings_.end()) return std::nullopt;
      if (!found->second) return std::nullopt;
      if (found->second->description == "throw") throw std::runtime_error("poster broke");
      return *found->second;
    };
  }
  void fake_source(const std::string& type) { ledger().register_source(type, fake_poster(type)); }
  void answer(const std::string& type, int64_t id, std::optional<Posting> posting) {
    std::lock_guard<std::mutex> guard(postings_mutex_);
    postings_[{type, id}] = std::move(posting);
  }
  void enqueue(const std::string& type, int64_t id) {
    utils::sqlite::Connection c = conn();
    ledger().store().enqueue(c, type, id);
    c.commit();
  }
  json active(const std::string& type, int64_t id) {
    utils::sqlite::Connection c = conn();
    return ledger().store().active_entry(c, type, id);
  }

  std::unique_ptr<StorageService> store_;
  std::unique_ptr<LedgerService> ledger_;
  std::mutex postings_mutex_;
  std::map<std::pair<std::string, int64_t>, std::optional<Posting>> postings_;
};

// The engine with every posting rule registered and the report service on it.
class RulesTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    register_all(ledger());
    reports_ = std::make_unique<LedgerReportService>(ledger());
  }
  void TearDown() override {
    reports_.reset();
    LedgerTest::TearDown();
  }
  LedgerReportService& reports() { return *reports_; }
  // What is wrong with the books of `issuer` whatever its documents say: entries that do not
  // balance, issues left, a failed integrity check; empty when none.
  std::string books_faults(const std::string& issuer) {
    std::string out;
    for (const json& row :
         rows("SELECT entry_id FROM ledger_lines GROUP BY entry_id HAVING SUM(debit_cents) <> "
              "SUM(credit_cents)")) {
      out += "entry " + row["entry_id"].dump() + " does not balance\n";
    }
    if (count("ledger_issues") != 0) out += "ledger issues left\n";
    const json check = reports().integrity_check(issuer);
    if (check["passed"] != true) out += "integrity check: " + check.dump() + "\n";
    return out;
  }

  std::unique_ptr<LedgerReportService> reports_;
};

}  // namespace qv::services::testing
