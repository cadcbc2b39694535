// A store with a backup service on it, as the restore's sequence tests start from: its data
// folder, the backup work folder and what a restore left there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/store/storage_test_support.h"

namespace qv::services::testing {

class RestoreSequenceFixture : public StoreTest {
 protected:
  // Opens the service once the test has set the store up.
  void start_service() {
    std::filesystem::create_directories(work_dir());
    service_.emplace(options());
  }
  void TearDown() override {
    service_.reset();
    StoreTest::TearDown();
  }

  BackupOptions options() const {
    return {.db_path = db_file(),
            .password = "correct horse 7",
            .backup_dir = (root() / "backups").string()};
  }
  BackupService& service() { return *service_; }
  std::filesystem::path data_dir() const { return std::filesystem::path(db_file()).parent_path(); }
  std::filesystem::path work_dir() const { return data_dir() / BACKUP_WORK_FOLDER; }
  // Anything in the work folder but its lock.
  std::vector<std::string> work_leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(work_dir())) {
      if (entry.path().filename() != ".lock") found.push_back(entry.path().filename().string());
    }
    return found;
  }

 private:
  std::optional<BackupService> service_;
};

}  // namespace qv::services::testing
