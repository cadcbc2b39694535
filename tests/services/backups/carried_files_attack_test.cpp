// The keys folder's writers while a killed restore keeps the store's writes closed, and the
// names of the files a restore sets aside: a key created, imported or deleted then is refused
// and changes nothing, and goes through once the start finished the restore; a carried file
// whose name holds spaces and letters outside ASCII is set aside and named as it is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "config/secure_config.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/signing/own_key_service.h"
#include "utils/atomic_file.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

constexpr const char* NIF = "B12345678";

class CarriedFilesAttackTest : public testing::RestoreSequenceFixture {
 protected:
  static void keep_writes_closed(const fs::path& db, bool closed) {
    const utils::sqlite::WritesClosed gate(db);
    if (closed) {
      gate.keep_closed();
    } else {
      gate.end_keep_closed();
    }
  }
};

TEST_F(CarriedFilesAttackTest, KeyWritersAreRefusedWhileAKilledRestoreKeepsTheWritesClosed) {
  const fs::path saved_key = root() / "saved.p12";
  struct Act {
    const char* name;
    std::function<void()> before;  // with the writes open
    std::function<void()> run;
    bool key_after;  // whether the issuer has a key once the act went through
  };
  const auto create = [&] {
    config::SecureConfig settings;
    own_key_service::create(NIF, "Emisora", "ESP", &settings, keys());
  };
  const auto remove = [&] {
    config::SecureConfig settings;
    own_key_service::delete_(NIF, &settings, keys());
  };
  const Act acts[] = {
      {"a key created", remove, create, true},
      {"a key's backup imported",
       [&] {
         remove();
         create();
         config::SecureConfig settings;
         own_key_service::export_backup(NIF, saved_key.string(), "a passphrase", &settings);
         remove();
       },
       [&] {
         config::SecureConfig settings;
         own_key_service::import_backup(NIF, saved_key.string(), "a passphrase", &settings,
                                        keys());
       },
       true},
      {"a key deleted",
       [&] {
         remove();
         create();
       },
       remove, false},
  };
  for (const Act& act : acts) {
    act.before();
    const std::set<std::string> files = key_names();
    const std::string settings = read_file(config::SecureConfig().get_config_path());
    keep_writes_closed(db_file(), true);
    try {
      act.run();
      ADD_FAILURE() << act.name << " went through while the writes were closed";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(utils::sqlite::WRITES_CLOSED_MESSAGE),
                std::string::npos)
          << act.name << ": " << error.what();
    }
    EXPECT_EQ(key_names(), files) << act.name;
    EXPECT_EQ(read_file(config::SecureConfig().get_config_path()), settings) << act.name;

    keep_writes_closed(db_file(), false);
    act.run();
    config::SecureConfig reread;
    EXPECT_EQ(own_key_service::get_entry(NIF, &reread).has_value(), act.key_after) << act.name;
  }
}

// Names with spaces, accents and a letter outside Latin, in the keys folder and in a record
// folder: the finish sets each aside and names it, byte for byte, with the name it is kept under.
TEST_F(CarriedFilesAttackTest, FilesWithSpacesAndNonAsciiLettersAreSetAsideUnderTheirNames) {
  const std::vector<std::string> names = {"keys/clave de Peña única.p12",
                                          "invoices/local_xml/Factura_Año 2025 — Ωmega.xml"};
  for (const std::string& name : names) {
    fs::create_directories((data_dir() / name).parent_path());
    write_file(data_dir() / name, "ours: " + name);
  }
  start_service();
  const PendingRestore pending(db_file());
  std::vector<std::pair<std::string, std::string>> restored;
  for (const std::string& name : names) restored.emplace_back(name, "restored: " + name);
  const fs::path database = staged_restore(pending, restored);

  pending.mark(database);
  const json finished = pending.finish(false);
  json expected = json::array();
  for (const std::string& name : names) {
    expected.push_back({{"file", name}, {"kept_as", name + ".pre_restore"}});
  }
  std::set<std::string> files_aside;
  for (const json& file : finished.value("files_aside", json::array())) {
    files_aside.insert(file.get<std::string>());
  }
  EXPECT_EQ(files_aside, std::set<std::string>(names.begin(), names.end())) << finished;
  std::set<std::string> set_aside, wanted;
  for (const json& entry : finished.value("set_aside", json::array())) {
    set_aside.insert(entry.dump());
  }
  for (const json& entry : expected) wanted.insert(entry.dump());
  EXPECT_EQ(set_aside, wanted) << finished;
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(data_dir() / name), "restored: " + name);
    EXPECT_EQ(read_file(data_dir() / (name + ".pre_restore")), "ours: " + name);
  }
}

}  // namespace
}  // namespace qv::services
