// What a restore sets aside, and the writers of the files a backup carries around it: a key
// written while a confirmed restore runs waits for it and stays in place; the answer names the
// files set aside as its finish found the data folder; a backup carries the store's own files,
// not the copies set aside; a restored store's numbers never keep the replaced store's record
// files under their names; no record file moves while a killed restore keeps the writes closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/issuing/invoice_service_files.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/signing/own_key_service.h"
#include "support/chain_lock_awaited.h"
#include "utils/atomic_file.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

constexpr const char* NIF = "B12345678";
constexpr const char* KEY = "keys/own_B12345678.p12";

bool names(const json& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

class RestoreSetAsideTest : public testing::RestoreSequenceFixture {
 protected:
  fs::path key_file() const { return data_dir() / KEY; }

  void issue(const std::string& number, const std::string& hash) {
    testing::InvoiceCase shape;
    shape.number = number;
    append(shape, hash);
  }
  fs::path back_up() {
    const json made = service().create_backup(false);
    EXPECT_EQ(made["success"], true) << made;
    return made.value("local_path", "");
  }
  // The issuer's own key, made as the page makes it, in this store's keys folder.
  void create_key() const {
    config::SecureConfig settings;
    own_key_service::create(NIF, "Emisora", "ESP", &settings, keys());
  }
};

// The key the page creates while a confirmed restore of a backup that carries the issuer's
// earlier key runs: it waits until the restore is done, then is written and named by the
// settings, the restored key kept aside as a file no entry names; the restore sets nothing aside
// and says so. Control: a key written after the question, before the restore, makes the restore
// ask again, naming the key it would set aside.
TEST_F(RestoreSetAsideTest, AKeyCreatedWhileAConfirmedRestoreRunsWaitsForItAndIsKept) {
  create_key();
  issue("000001", utils::sha256_hex("1"));
  start_service();
  const fs::path backup = back_up();
  const std::string earlier_key = read_file(key_file());
  config::SecureConfig settings;
  ASSERT_TRUE(own_key_service::delete_(NIF, &settings, keys()));

  // Control: the question is stale once a key is written before the restore.
  const json stale = service().describe_backup(backup);
  ASSERT_EQ(stale["files_aside"], json::array()) << stale;
  create_key();
  const json asked_again =
      service().restore_backup(backup, stale["confirmation"].get<std::string>());
  EXPECT_EQ(asked_again["success"], false) << asked_again;
  EXPECT_EQ(asked_again["needs_confirmation"], true);
  EXPECT_EQ(asked_again["files_aside"], json::array({KEY})) << asked_again;
  ASSERT_TRUE(own_key_service::delete_(NIF, &settings, keys()));

  const json asked = service().describe_backup(backup);
  ASSERT_EQ(asked["files_aside"], json::array()) << asked;
  const fs::path answer_file = root() / "answer.json";
  testing::Child restorer([&] {
    write_file(answer_file,
               service().restore_backup(backup, asked["confirmation"].get<std::string>()).dump());
  });
  testing::Child creator([&] { create_key(); });
  bool waited = false;
  bool written_meanwhile = true;
  {
    // The restore, its chain lock taken, waits here for the write gate.
    const utils::sqlite::WritesClosed gate(db_file());
    restorer.go();
    while (!qv::testing::chain_lock_held(db_file()) && restorer.running()) {
    }
    ASSERT_TRUE(restorer.running());
    creator.go();
    while (!qv::testing::chain_lock_awaited(db_file()) && creator.running()) {
    }
    waited = qv::testing::chain_lock_awaited(db_file());
    written_meanwhile = fs::exists(key_file());
  }
  ASSERT_TRUE(restorer.reap());
  ASSERT_TRUE(creator.reap());
  EXPECT_TRUE(waited) << "the key was written while the restore held the store";
  EXPECT_FALSE(written_meanwhile);

  const json answer = json::parse(read_file(answer_file));
  ASSERT_EQ(answer["success"], true) << answer;
  EXPECT_EQ(answer["files_aside"], json::array()) << answer;
  EXPECT_EQ(answer["keys_restored"], json::array({KEY})) << answer;
  config::SecureConfig after;
  const std::optional<own_key_service::OwnKeyEntry> entry = own_key_service::get_entry(NIF, &after);
  ASSERT_TRUE(entry);
  EXPECT_EQ(fs::path(entry->path), key_file());
  EXPECT_EQ(own_key_service::credential_fingerprint(entry->path, entry->password),
            entry->fingerprint);
  // Beside it only the restored key, kept aside by the new one; nothing set aside unnamed.
  std::vector<std::string> others;
  for (const std::string& name : key_names()) {
    if (name == fs::path(KEY).filename()) continue;
    EXPECT_NE(name.find(own_key_service::ORPHAN_SUFFIX), std::string::npos) << name;
    EXPECT_EQ(read_file(keys() / name), earlier_key) << name;
    others.push_back(name);
  }
  EXPECT_EQ(others.size(), 1u);
}

// The finish names what it set aside as it finds the data folder, whatever the question said:
// here a key that came after it, which the finish moves aside for the restored one.
TEST_F(RestoreSetAsideTest, TheFinishNamesEveryFileItSetAsideAsItFoundThem) {
  issue("000001", utils::sha256_hex("1"));
  start_service();
  const PendingRestore pending(db_file());
  const fs::path database = staged_restore(pending, {{KEY, "the restored key"}});
  const fs::path staged = database.string() + ".files";
  ASSERT_EQ(files_set_aside(database, staged, db_file()), std::vector<std::string>());
  fs::create_directories(keys());
  write_file(key_file(), "a key written since");

  pending.mark(database);
  const json finished = pending.finish(false);
  EXPECT_EQ(finished["files_aside"], json::array({KEY})) << finished;
  EXPECT_EQ(finished["files_aside_count"], 1);
  EXPECT_EQ(finished["set_aside"],
            json::array({{{"file", KEY}, {"kept_as", std::string(KEY) + ".pre_restore"}}}));
  EXPECT_EQ(read_file(key_file()), "the restored key");
  EXPECT_EQ(read_file(data_dir() / (std::string(KEY) + ".pre_restore")), "a key written since");
}

// The start that finishes a restore a kill left names what that finish set aside, as it found
// the data folder: the restore's answer never came.
TEST_F(RestoreSetAsideTest, TheStartNamesWhatTheInterruptedRestoreSetAside) {
  issue("000001", utils::sha256_hex("1"));
  const PendingRestore pending(db_file());
  const fs::path database = staged_restore(pending, {{KEY, "the restored key"}});
  pending.mark(database);
  fs::create_directories(keys());
  write_file(key_file(), "a key written before the kill");

  const InterruptedRestore start = finish_interrupted_restore(db_file());
  ASSERT_EQ(start.outcome, InterruptedRestore::Outcome::finished) << start.error;
  EXPECT_EQ(start.set_aside,
            (std::vector<InterruptedRestore::SetAside>{{KEY, std::string(KEY) + ".pre_restore"}}));
  EXPECT_EQ(read_file(data_dir() / (std::string(KEY) + ".pre_restore")),
            "a key written before the kill");
}

// A backup carries the files of its folders but the copies restores and new keys set aside, and
// a restore of a backup made before they were left out places none of them.
TEST_F(RestoreSetAsideTest, ABackupCarriesTheStoresOwnFilesNotTheCopiesSetAside) {
  struct Case {
    std::string name;
    bool carried;
  };
  const std::vector<Case> cases = {
      {KEY, true},
      {"keys/own_pre_restore.p12", true},
      {"invoices/local_xml/Factura_B12345678_A-000001.xml", true},
      {std::string(KEY) + ".pre_restore", false},
      {std::string(KEY) + ".pre_restore-2", false},
      {std::string(KEY) + ".orphan-2026-03-05T10-00-00", false},
      {"invoices/local_xml/Factura_B12345678_A-000001.xml.pre_restore", false},
      {"invoices/aeat_xml/Factura_B12345678_A-000001.xml.pre_restore-3", false},
  };
  issue("000001", utils::sha256_hex("1"));
  for (const Case& c : cases) {
    fs::create_directories((data_dir() / c.name).parent_path());
    write_file(data_dir() / c.name, "<" + c.name + "/>");
  }
  start_service();
  const fs::path backup = back_up();
  const fs::path unpacked = root() / "unpacked";
  fs::create_directories(unpacked);
  {
    const utils::UniqueFd out(::open((root() / "db").c_str(), O_WRONLY | O_CREAT, 0600));
    service().decrypt_file(backup, out.get(), root(), unpacked / "files");
  }
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(unpacked / "files" / c.name), c.carried) << c.name;
  }

  // An older backup that carries one: restored elsewhere, it is read past.
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(db_file(), elsewhere / "invoices.db");
  const std::vector<BackupService::BackupMember> members = {
      {"invoices.db", db_file()},
      {KEY, data_dir() / KEY},
      {std::string(KEY) + ".pre_restore", data_dir() / (std::string(KEY) + ".pre_restore")}};
  const fs::path older = root() / "older.qvb";
  {
    const utils::UniqueFd out(::open(older.c_str(), O_WRONLY | O_CREAT, 0600));
    service().encrypt_members(members, out.get());
  }
  BackupService there({.db_path = (elsewhere / "invoices.db").string(),
                       .password = options().password,
                       .backup_dir = (root() / "there").string()});
  const json asked = there.describe_backup(older);
  const json restored = there.restore_backup(older, asked["confirmation"].get<std::string>());
  ASSERT_EQ(restored["success"], true) << restored;
  EXPECT_EQ(restored["keys_restored"], json::array({KEY})) << restored;
  EXPECT_TRUE(fs::exists(elsewhere / KEY));
  EXPECT_FALSE(fs::exists(elsewhere / (std::string(KEY) + ".pre_restore")));
}

// A plain copy of another store restored over this one: the record file of this store's
// A-000001, a record the copy holds otherwise under that number, is set aside and named by the
// question and the answer; the copy's own record file and one of a number the copy lacks stay.
TEST_F(RestoreSetAsideTest, ACopyRestoredSetsAsideTheReplacedStoresRecordFilesOfItsNumbers) {
  const auto record = [](const std::string& hash) {
    return "<sum1:TipoHuella>01</sum1:TipoHuella><sum1:Huella>" + hash + "</sum1:Huella>";
  };
  const std::string replaced = utils::sha256_hex("replaced 1");
  const std::string kept = utils::sha256_hex("replaced 2");
  const std::string theirs = utils::sha256_hex("copy 1");
  issue("000001", replaced);
  issue("000002", kept);
  const fs::path copy = root() / "copy" / "invoices.db";
  fs::create_directories(copy.parent_path());
  {
    StorageService other(copy.string());
    models::Invoice invoice = testing::make_invoice();
    invoice.environment = "local_compliance";
    other.save_invoice(invoice, theirs, "");
  }
  struct Case {
    std::string file;
    std::string bytes;
    bool aside;
  };
  const std::vector<Case> cases = {
      {"invoices/local_xml/Factura_B12345678_A-000001.xml", record(replaced), true},
      {"invoices/aeat_xml/Factura_B12345678_A-000001.xml", record(theirs), false},
      {"invoices/local_xml/Factura_B12345678_A-000002.xml", record(kept), false},
  };
  for (const Case& c : cases) {
    fs::create_directories((data_dir() / c.file).parent_path());
    write_file(data_dir() / c.file, c.bytes);
  }
  const json asked = describe_database_file(db_file(), copy);
  ASSERT_EQ(asked["success"], true) << asked;
  const json answer =
      restore_database_file(db_file(), copy, asked["confirmation"].get<std::string>());
  ASSERT_EQ(answer["success"], true) << answer;
  for (const Case& c : cases) {
    EXPECT_EQ(names(asked["files_aside"], c.file), c.aside) << c.file << asked;
    EXPECT_EQ(names(answer["files_aside"], c.file), c.aside) << c.file << answer;
    const fs::path aside = data_dir() / (c.file + ".pre_restore");
    EXPECT_EQ(fs::exists(aside), c.aside) << c.file;
    EXPECT_EQ(fs::exists(data_dir() / c.file), !c.aside) << c.file;
    if (c.aside) {
      EXPECT_EQ(read_file(aside), c.bytes) << c.file;
    }
  }
}

// A restore killed on its way keeps the store's writes closed until the start finishes it, which
// plans its moves from the record folders as it then finds them: no writer of the record files
// moves one meanwhile. Here the record file an interrupted issue left staged, which a service's
// start or any act under the chain lock otherwise puts in place first, stays staged through each
// of them. Control: once the writes open again, the next service's start places it.
TEST_F(RestoreSetAsideTest, NoRecordFileMovesWhileAKilledRestoreKeepsTheWritesClosed) {
  const fs::path invoices = data_dir() / "invoices";
  // Opened before: a store opening while the writes are closed is refused before any service.
  const auto opened = std::make_shared<StorageService>(db_file());
  const auto service_of = [&] { return std::make_unique<InvoiceService>(opened, invoices); };
  models::Invoice invoice = invoice_test::invoice_for(invoice_test::SPANISH_NIF);
  ASSERT_TRUE(service_of()->create_invoice(invoice, models::SystemInfo{}).success);
  const std::string name = "Factura_" + invoice_files::file_stem(invoice);
  const fs::path record = invoices / "local_xml" / (name + ".xml");
  const fs::path staged = invoices / "local_xml" / invoice_files::STAGING_FOLDER /
                          (name + "." + service_of()->get_last_invoice_hash() + ".xml");
  fs::create_directories(staged.parent_path());
  fs::rename(record, staged);
  const int64_t id = invoice.db_id.value_or(0);
  {
    const utils::sqlite::WritesClosed gate(db_file());
    gate.keep_closed();
  }
  struct Act {
    const char* name;
    std::function<void()> run;
  };
  const Act acts[] = {
      {"a service's start", [&] { service_of(); }},
      {"an issue",
       [&] {
         models::Invoice next = invoice_test::invoice_for(invoice_test::SPANISH_NIF);
         const CreateInvoiceResult result = service_of()->create_invoice(next, {});
         EXPECT_FALSE(result.success);
         EXPECT_NE(result.message.find(utils::sqlite::WRITES_CLOSED_MESSAGE), std::string::npos)
             << result.message;
       }},
      {"an annulment", [&] { EXPECT_EQ(service_of()->annul_invoice(id, {})["success"], false); }},
      {"a delete", [&] { EXPECT_ANY_THROW(service_of()->delete_invoice(id)); }},
  };
  for (const Act& act : acts) {
    act.run();
    EXPECT_TRUE(fs::exists(staged)) << act.name;
    EXPECT_FALSE(fs::exists(record)) << act.name;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 1);

  {
    const utils::sqlite::WritesClosed gate(db_file());
    gate.end_keep_closed();
  }
  service_of();
  EXPECT_TRUE(fs::exists(record));
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace qv::services
