// What the tests of a store carried to another installation share: the store backed up or copied
// on one, a fresh installation started, and the copy restored there through the page with its
// confirmation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/app_api.h"
#include "api/fake_window_host.h"
#include "services/backups/backup_service.h"
#include "support/pdf_tools.h"
#include "support/test_env.h"

namespace qv::api::store_restore {

inline constexpr const char* BACKUP_PASSWORD = "pw-1";

// The backup of the store at `db_path`, made in `folder` with BACKUP_PASSWORD: its file.
inline std::string back_up(const std::string& db_path, const std::filesystem::path& folder) {
  const json made = services::BackupService(
                        {.db_path = db_path, .password = BACKUP_PASSWORD, .backup_dir = folder.string()})
                        .create_backup(false);
  EXPECT_EQ(made["success"], true) << made;
  return made.value("local_path", "");
}

// A plain copy of the store at `db_path` written to `to` by the sqlite3 tool: `to`.
inline std::filesystem::path copy_database(const std::string& db_path,
                                           const std::filesystem::path& to) {
  EXPECT_EQ(qv::testing::run_command("sqlite3 " + qv::testing::quoted(db_path) + " \".backup " +
                                     qv::testing::quoted(to) + "\"")
                .status,
            0);
  return to;
}

// Restores the backup or database `file` with BACKUP_PASSWORD, picked in the window's database
// picker and confirmed as the page does: the confirming import's answer.
inline json restore(AppApi& api, testing::FakeWindow& window, const std::filesystem::path& file) {
  EXPECT_EQ(api.call("set_backup_password", {BACKUP_PASSWORD})["ok"], true);
  window.open_answer = file.string();
  EXPECT_EQ(api.call("pick_database_file", json::array())["path"], file.string());
  // A backup is always shown beside the live store first, a fresh one too.
  const json asked = api.call("import_database", {file.string()});
  EXPECT_EQ(asked["reason"], "confirm_restore") << asked;
  return api.call("import_database", {file.string(), asked["confirmation"]});
}

}  // namespace qv::api::store_restore
