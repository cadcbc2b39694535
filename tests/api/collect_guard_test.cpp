// Every collections member refuses each role lacking its key with the guard's exact answer,
// sent with arguments that would otherwise act, and the database and the data folder stay as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/collect_fixture.h"
#include "api/method_rows.h"
#include "config/app_data.h"
#include "services/users/user_service.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Arguments a body would act on: an id, texts, an object and a list.
json acting_args(const RegisteredMethod& method) {
  json args = json::array();
  for (const Parameter& parameter : method.parameters) {
    if (parameter.type.starts_with("int")) {
      args.push_back(1);
    } else if (parameter.type == "object") {
      args.push_back({{"issuer_nif", "B12345678"}, {"reminders_enabled", true}});
    } else if (parameter.type.starts_with("list")) {
      args.push_back({1});
    } else if (parameter.type == "float") {
      args.push_back(1.5);
    } else {
      args.push_back("B12345678");
    }
  }
  return args;
}

// Every file of the data folder with its size and time, one per line.
std::string folder_listing(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = entry.path().string();
    if (entry.is_regular_file()) {
      line += " " + std::to_string(entry.file_size()) + " " +
              std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

using CollectGuard = CollectBridge;

TEST_F(CollectGuard, EachRoleLackingTheKeyIsRefusedAndNothingChanges) {
  const int64_t invoice_id = invoice({.payment_type = "04"});
  ASSERT_EQ(invoice_id, 1);
  std::map<std::string, json> users = users_of_every_role();
  int refused = 0;
  for (auto role_view : services::ROLES) {
    const std::string role(role_view);
    open(users[role]);
    const std::string dump = sqlite3(".dump");
    const std::string listing = folder_listing(config::get_data_subdir(""));
    const auto held = services::permissions_for(role);
    for (const MethodRow& row : collection_rows()) {
      const auto index = api->registry().index_of(row.name);
      ASSERT_TRUE(index) << row.name;
      const RegisteredMethod& method = api->registry().methods()[*index];
      const std::string key(method.guard.key());
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      EXPECT_EQ(call(std::string(row.name), acting_args(method)),
                json({{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}}))
          << row.name << " " << role;
      ++refused;
    }
    EXPECT_EQ(sqlite3(".dump"), dump) << role;
    EXPECT_EQ(folder_listing(config::get_data_subdir("")), listing) << role;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qv::api
