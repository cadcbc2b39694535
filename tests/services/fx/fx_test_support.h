// Shared fixture of the exchange-rate tests: a store on a file of the test's own folder, the
// ECB's reference files, and a service whose clocks and HTTP exchange the test controls.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/fx/fx_rate_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

inline std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

// A reference file of the ECB, as the tests' copy holds it.
inline std::string ecb_file(const std::string& name) {
  return qv::testing::read_file(qv::testing::reference_dir() + "/ecb/" + name);
}

// A ZIP archive made by python3's zipfile from (member name, file to store) pairs, deflated.
inline std::string python_zip(const std::filesystem::path& folder,
                              const std::vector<std::pair<std::string, std::string>>& members) {
  const std::filesystem::path out = folder / "made.zip";
  std::string script =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', "
      "zipfile.ZIP_DEFLATED)\n";
  std::string args = " '" + out.string() + "'";
  for (std::size_t i = 0; i < members.size(); ++i) {
    script += "z.write(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" +
              std::to_string(3 + 2 * i) + "])\n";
    args += " '" + members[i].second + "' '" + members[i].first + "'";
  }
  script += "z.close()\n";
  qv::testing::write_file(folder / "zip.py", script);
  const auto result =
      qv::testing::run_command("/usr/bin/python3 '" + (folder / "zip.py").string() + "'" + args);
  EXPECT_EQ(result.status, 0);
  return qv::testing::read_file(out);
}

// The ECB's web folder as the service's HTTP exchange sees it: each file name answers the body
// the test set for it (404 otherwise); every request is recorded.
class FakeEcb {
 public:
  void serve(const std::string& file, std::string body, long status = 200) {
    std::lock_guard lock(mutex_);
    answers_[file] = {status, std::move(body)};
  }
  void go_offline(bool offline = true) {
    std::lock_guard lock(mutex_);
    offline_ = offline;
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Holds every answer until release(), to overlap two callers.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `count` requests have arrived.
  void wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return requested_.size() >= count; });
  }

  FxRateService::HttpFetch fetch() {
    return [this](const utils::HttpRequest& request) {
      std::unique_lock lock(mutex_);
      const std::string file = request.url.substr(request.url.rfind('/') + 1);
      requested_.push_back(file);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      utils::HttpResponse response;
      if (offline_) {
        response.error = "Could not resolve host";
        return response;
      }
      response.answered = true;
      const auto found = answers_.find(file);
      response.status_code = found == answers_.end() ? 404 : found->second.first;
      if (found != answers_.end()) response.body = found->second.second;
      return response;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<long, std::string>> answers_;
  std::vector<std::string> requested_;
  bool offline_ = false;
  bool held_ = false;
};

class FxTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<StorageService>((root() / "store" / "invoices.db").string());
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  // The service over the fake ECB, its clocks the fixture's fields.
  FxRateService& service() {
    if (!service_) {
      FxRateService::Options options;
      options.settings_provider = [this] { return settings; };
      options.http = ecb.fetch();
      options.today = [this] { return today; };
      options.clock = [this] { return monotonic; };
      options.now = [this] { return wall; };
      service_ = std::make_unique<FxRateService>(*store_, options);
    }
    return *service_;
  }
  StorageService& store() { return *store_; }

  json query(const std::string& sql, const utils::sqlite::Params& params = {}) {
    utils::sqlite::Connection conn = store_->get_connection();
    json rows = json::array();
    for (const json& row : conn.execute(sql, params).rows) rows.push_back(row);
    return rows;
  }
  void exec(const std::string& sql, const utils::sqlite::Params& params = {}) {
    utils::sqlite::Connection conn = store_->get_connection();
    conn.execute(sql, params);
    conn.commit();
  }
  void cache(const std::string& day, const std::string& code, double per_eur) {
    exec("INSERT OR REPLACE INTO fx_rates VALUES (?, ?, ?)", {day, code, per_eur});
  }

  json settings = json::object();
  std::chrono::year_month_day today = ymd(2026, 5, 29);  // a Friday
  double monotonic = 1000;
  utils::DateTime wall{2026, 5, 29, 17, 0, 0};
  FakeEcb ecb;

 private:
  std::unique_ptr<StorageService> store_;
  std::unique_ptr<FxRateService> service_;
};

}  // namespace qv::services::testing
