// The bridge of the collections tests: invoices of a chosen shape stored straight into the
// bridge's store, and direct reads of its database by the sqlite3 tool.
#pragma once

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "services/collections/collections_fixture.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/datetime.h"

namespace qv::api {

using services::testing::InvoiceShape;

class CollectBridge : public Bridge {
 protected:
  services::StorageService& store() { return api->storage_service(); }
  int64_t invoice(const InvoiceShape& shape = {}) {
    return services::testing::save_shaped_invoice(store(), shape);
  }
  // One value the sqlite3 tool reads from the bridge's database.
  std::string sqlite3(const std::string& sql) {
    const auto result =
        qv::testing::run_command("sqlite3 '" + store().db_path() + "' \"" + sql + "\"");
    return chomp(result.output);
  }
  // The answer's JSON text as Python's json reads it back.
  static json python_json(const json& answer) {
    const auto result = qv::testing::run_command(
        "/usr/bin/python3 -c \"import json,sys; print(json.dumps(json.loads(sys.argv[1])))\" '" +
        answer.dump() + "'");
    return json::parse(result.output);
  }
  // The machine's local date `days` from today, as YYYY-MM-DD.
  static std::string local_day(int days = 0) {
    const auto now = std::chrono::system_clock::now() + std::chrono::days(days);
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[11];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
  }

 private:
  static std::string chomp(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

}  // namespace qv::api
