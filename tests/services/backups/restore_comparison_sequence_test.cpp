// Confirmed restores of backups with writes made while the restore, its comparison of the live
// store done, waits for the chain lock; and seeded sequences of payments, issues, customers,
// spendings, record files and keys, backups, checkpoints, and restores confirmed, raced and
// killed. A restore that succeeded replaced the store its confirmation named: nothing was
// acknowledged since the description it came from, and each file it set aside was named there
// with the bytes it had then. A refused one left the live store as it was with the writes made
// meanwhile. After every step the live store holds every row and file acknowledged since it was
// last replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/store/storage_test_support.h"
#include "support/chain_lock_awaited.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/seeded_steps.h"
#include "utils/chain_lock.h"
#include "utils/pkcs12.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

constexpr std::string_view ASIDE = ".pre_restore";
constexpr const char* RECORD = "invoices/local_xml/Factura_B12345678_A-1.xml";
constexpr const char* KEY = "keys/own_B12345678.p12";

// The record files and keys of a data folder, by their path in it.
using Files = std::map<std::string, std::string>;

// Runs `restore` in a child while this process holds the chain lock of `db`: the child compares
// the live store, then waits for the lock; `meanwhile` runs once it waits, still under the lock.
// The child's answer, passed back through `answer_file`.
json restore_held_at_the_chain_lock(const fs::path& db, const fs::path& answer_file,
                                    const std::function<json()>& restore,
                                    const std::function<void()>& meanwhile) {
  int go[2];
  int alive[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(alive), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(alive[0]);
    char byte;
    (void)!::read(go[0], &byte, 1);
    json answer;
    try {
      answer = restore();
    } catch (const std::exception& e) {
      answer = {{"success", false}, {"error", std::string("thrown: ") + e.what()}};
    }
    write_file(answer_file, answer.dump());
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(alive[1]);
  {
    // Taken once the child is forked: it must not inherit the in-process hold.
    const utils::ChainLock chain(db);
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    const auto running = [&] {
      pollfd hangup{alive[0], POLLIN, 0};
      return ::poll(&hangup, 1, 0) == 0;
    };
    while (!qv::testing::chain_lock_awaited(db) && running()) {
    }
    meanwhile();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(alive[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return json::parse(read_file(answer_file));
}

// The files a restore moved aside between two listings, by the name each had, with its bytes.
Files set_aside(const Files& before, const Files& after) {
  Files moved;
  for (const auto& [name, bytes] : after) {
    const size_t at = name.rfind(ASIDE);
    if (at != std::string::npos && !before.contains(name)) moved[name.substr(0, at)] = bytes;
  }
  return moved;
}

bool names(const json& files_aside, const std::string& name) {
  return std::find(files_aside.begin(), files_aside.end(), name) != files_aside.end();
}

// A backup of the live store and what it was made of.
struct Source {
  std::string label;
  fs::path file;
  Files files;           // the record files and keys it carries
  std::string invoices;  // its invoices, as invoice_rows() gives them
  // Its last description: the confirmation, the count of writes and of replacements of the
  // live store before it, the files of the data folder and those it would set aside.
  std::string confirmation;
  size_t described_at = 0;
  int described_in = 0;
  Files seen;
  json files_aside = json::array();
};

class RestoreComparisonTest : public testing::RestoreSequenceFixture {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 3; ++i) issue();
    write_data_file(RECORD, "<alta 0/>");
    write_data_file(KEY, "<key 0/>");
    start_service();
    acknowledged_ = present_rows();
    files_ = present_files();
  }

  // A file of the data folder, readable by its owner only, as the program writes them.
  void write_data_file(const std::string& name, const std::string& bytes) {
    fs::create_directories((data_dir() / name).parent_path());
    write_file(data_dir() / name, bytes);
    fs::permissions(data_dir() / name, fs::perms::owner_read | fs::perms::owner_write);
  }

  // --- the writes: each is acknowledged, logged and must stay until a restore replaces it ---

  void acknowledge_row(const std::string& marker) {
    acknowledged_.insert(marker);
    written_.push_back(marker);
  }
  void acknowledge_file(const std::string& name, const std::string& bytes) {
    write_data_file(name, bytes);
    files_[name] = bytes;
    written_.push_back("file " + name);
  }
  void issue() {
    testing::InvoiceCase shape;
    shape.number = std::to_string(++issued_);
    append(shape, utils::sha256_hex("B12345678" + shape.number));
    acknowledge_row("invoice:" + shape.number);
  }
  void pay() {
    const std::string note = "payment " + std::to_string(++written_count_);
    store().save_payment({{"source_type", "invoice"},
                          {"source_id", 1},
                          {"direction", "in"},
                          {"amount", 5},
                          {"notes", note}});
    acknowledge_row("payment:" + note);
  }
  void add_customer() {
    const std::string name = "Cliente " + std::to_string(++written_count_);
    store().save_customer({.name = name});
    acknowledge_row("customer:" + name);
  }
  void add_spending() {
    const std::string name = "Proveedor " + std::to_string(++written_count_);
    store().save_spending({{"supplier_name", name}, {"base", 1.0}});
    acknowledge_row("spending:" + name);
  }
  // Bytes no file held before.
  std::string fresh_bytes(const std::string& what) {
    return "<" + what + " " + std::to_string(++written_count_) + "/>";
  }
  void rewrite_record() { acknowledge_file(RECORD, fresh_bytes("alta")); }
  void rewrite_key() { acknowledge_file(KEY, fresh_bytes("key")); }
  // A record file of a series no issue numbers, so that the numbering it raises stays apart.
  void new_record() {
    acknowledge_file(
        "invoices/local_xml/Factura_B12345678_R-" + std::to_string(++written_count_) + ".xml",
        fresh_bytes("alta"));
  }
  // Another connection moves every page of the log into the database and empties it.
  void checkpoint() const { conn().query_value("PRAGMA wal_checkpoint(TRUNCATE)"); }

  // --- what the live store holds ---

  std::string dump() const {
    return run_command("sqlite3 '" + db_file() + "' .dump | LC_ALL=C sort").output;
  }
  std::string invoice_rows() const {
    return run_command("sqlite3 '" + db_file() + "' 'SELECT id, hash_value FROM invoices'").output;
  }
  std::set<std::string> present_rows() const {
    std::set<std::string> rows;
    for (const json& row :
         conn()
             .execute(
                 "SELECT 'invoice:' || invoice_number FROM invoices UNION ALL SELECT 'payment:' "
                 "|| notes FROM payments WHERE notes IS NOT NULL UNION ALL SELECT 'customer:' "
                 "|| name FROM customers UNION ALL SELECT 'spending:' || supplier_name FROM "
                 "spendings")
             .rows) {
      rows.insert(row[0].get<std::string>());
    }
    return rows;
  }
  Files present_files() const {
    Files files;
    for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
      const fs::path dir = data_dir() / folder;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
          files[std::string(folder) + "/" + entry.path().filename().string()] =
              read_file(entry.path());
        }
      }
    }
    return files;
  }

  // The live store was replaced: what it holds now is what it must keep.
  void replaced() {
    acknowledged_ = present_rows();
    files_ = present_files();
    ++replacements_;
  }

  // --- backups and restores ---

  Source backup() {
    const json made = service().create_backup(false);
    EXPECT_EQ(made["success"], true) << made.dump();
    return {.label = "backup " + std::to_string(++made_),
            .file = made.value("local_path", ""),
            .files = present_files(),
            .invoices = invoice_rows()};
  }
  void describe(Source& source) {
    const json answer = service().describe_backup(source.file);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    source.confirmation = answer.value("confirmation", "");
    source.described_at = written_.size();
    source.described_in = replacements_;
    source.seen = present_files();
    source.files_aside = answer.value("files_aside", json::array());
  }
  // What was written since the source's last description that its comparison reads: any row,
  // and the files it carries, which the restore would set aside.
  std::vector<std::string> compared_since(const Source& source) const {
    std::vector<std::string> found;
    for (size_t i = source.described_at; i < written_.size(); ++i) {
      const std::string& what = written_[i];
      if (!what.starts_with("file ") || source.files.contains(what.substr(5))) {
        found.push_back(what);
      }
    }
    return found;
  }

  // The answer of a restore confirmed by the source's last description; `live` is the dump of
  // the store once the last write before the restore's replacement was made, `files` the data
  // folder's files then.
  void expect_answer(const Source& source, const json& answer, const std::string& live,
                     const Files& files, const std::string& when) {
    const std::vector<std::string> since = compared_since(source);
    std::string told = source.label + " answered " + answer.value("error", "success") +
                       "; written since its description:";
    for (const std::string& what : since) told += " " + what;
    told += "\n" + when;
    if (answer["success"] == true) {
      EXPECT_TRUE(since.empty()) << "a restore confirmed for a store since written: " << told;
      EXPECT_EQ(invoice_rows(), source.invoices) << told;
      for (const auto& [name, bytes] : set_aside(files, present_files())) {
        EXPECT_TRUE(names(answer["files_aside"], name)) << name << " set aside unnamed: " << told;
        EXPECT_EQ(bytes, source.seen.contains(name) ? source.seen.at(name) : "")
            << name << " set aside with other bytes than the description saw: " << told;
      }
      replaced();
    } else {
      EXPECT_FALSE(since.empty()) << told;
      EXPECT_EQ(answer["needs_confirmation"], true) << told;
      EXPECT_EQ(dump(), live) << "a refusal changed the live store: " << told;
    }
  }

  // The live store is whole, its chain verifies, it holds every row and file acknowledged since
  // it was last replaced, and no restore is left in the work folder.
  void expect_live_whole(const std::string& when) {
    EXPECT_EQ(work_leftovers(), std::vector<std::string>()) << when;
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok") << when;
    EXPECT_TRUE(store().verify_hash_chain()) << when;
    const std::set<std::string> rows = present_rows();
    for (const std::string& marker : acknowledged_) {
      EXPECT_TRUE(rows.contains(marker)) << marker << " lost\n" << when;
    }
    const Files files = present_files();
    for (const auto& [name, bytes] : files_) {
      EXPECT_EQ(files.contains(name) ? files.at(name) : "(none)", bytes) << name << " lost\n"
                                                                         << when;
    }
  }

  json restore(const Source& source, const std::string& confirmation) {
    return service().restore_backup(source.file, confirmation);
  }
  // The source's restore in a child, held at the chain lock while `meanwhile` writes; `live` and
  // `files` are set to the store and its files once it wrote.
  json restore_held(const Source& source, const std::string& confirmation,
                    const std::function<void()>& meanwhile, std::string& live, Files& files) {
    return restore_held_at_the_chain_lock(
        db_file(), root() / "answer.json",
        [&] { return BackupService(options()).restore_backup(source.file, confirmation); },
        [&] {
          meanwhile();
          live = dump();
          files = present_files();
        });
  }

  std::set<std::string> acknowledged_;  // markers of the rows, as present_rows() gives them
  Files files_;                         // the record files and keys acknowledged
  std::vector<std::string> written_;    // every write, in order
  int replacements_ = 0;                // restores that replaced the live store
  int issued_ = 0;
  int written_count_ = 0;
  int made_ = 0;
};

// Each write made while a restore has compared the live store and waits for the chain lock, as
// an issue does under that lock: a write the comparison reads refuses the restore, which then
// leaves it in place; what it does not read lets the restore go on.
TEST_F(RestoreComparisonTest, AWriteWhileTheRestoreWaitsForTheChainLockIsComparedAgain) {
  const struct {
    const char* name;
    std::function<void()> before;  // before the description
    std::function<void()> meanwhile;
  } cases[] = {
      {"a checkpoint by another connection", nullptr, [this] { checkpoint(); }},
      {"a customer saved, then a checkpoint that empties the log", nullptr,
       [this] {
         add_customer();
         checkpoint();
       }},
      {"a record file the backup lacks, written", nullptr, [this] { new_record(); }},
      {"a record file the backup holds, rewritten", nullptr, [this] { rewrite_record(); }},
      {"a key the backup holds, rewritten", nullptr, [this] { rewrite_key(); }},
      // An issue places its record file under the lock, after its commit.
      {"a record file the backup holds, placed where the live store had none",
       [this] {
         fs::remove(data_dir() / RECORD);
         files_.erase(RECORD);
       },
       [this] { rewrite_record(); }},
  };
  Source source = backup();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    issue();  // the live store is ahead: the restore is confirmed
    if (c.before) c.before();
    describe(source);
    std::string live;
    Files files;
    const json answer = restore_held(source, source.confirmation, c.meanwhile, live, files);
    expect_answer(source, answer, live, files, c.name);
    expect_live_whole(c.name);
  }
}

// A live store that holds just what the backup holds needs no confirmation; a record file
// rewritten while the restore waits for the chain lock would be set aside, and so asks for one.
TEST_F(RestoreComparisonTest, AnUnconfirmedRestoreSetsNoFileAsideThatChangedMeanwhile) {
  Source source = backup();
  describe(source);
  ASSERT_EQ(source.files_aside, json::array());
  std::string live;
  Files files;
  const json answer = restore_held(
      source, "", [&] { rewrite_record(); }, live, files);
  EXPECT_EQ(answer["success"], false) << answer.dump();
  EXPECT_EQ(answer["needs_confirmation"], true) << answer.dump();
  EXPECT_EQ(read_file(data_dir() / RECORD), files_.at(RECORD));
  EXPECT_FALSE(fs::exists(data_dir() / (RECORD + std::string(ASIDE))));
}

// A store that was missing when the restore compared it and exists once the restore holds the
// chain lock is compared again: the payment made in it stays.
TEST_F(RestoreComparisonTest, AStoreCreatedWhileTheRestoreWaitsIsComparedAgain) {
  const fs::path copy = root() / "copy.db";
  qv::testing::copy_database(db_file(), copy);
  const fs::path fresh = root() / "fresh" / "invoices.db";
  fs::create_directories(fresh.parent_path());
  const json described = describe_database_file(fresh, copy);
  ASSERT_EQ(described["success"], true) << described.dump();
  const json answer = restore_held_at_the_chain_lock(
      fresh, root() / "answer.json",
      [&] { return restore_database_file(fresh, copy, described.value("confirmation", "")); },
      [&] {
        StorageService(fresh.string())
            .save_payment({{"source_type", "invoice"},
                           {"source_id", 1},
                           {"direction", "in"},
                           {"amount", 5},
                           {"notes", "meanwhile"}});
      });
  EXPECT_EQ(answer["success"], false) << answer.dump();
  EXPECT_EQ(answer["needs_confirmation"], true) << answer.dump();
  EXPECT_EQ(utils::sqlite::Connection::open_read_only(fresh.string())
                .query_value("SELECT COUNT(*) FROM payments WHERE notes = 'meanwhile'"),
            1);
}

// Seeded sequences: after each step the answers and the live store are checked as above; a
// failure names the seed and the steps.
class RestoreComparisonSequenceTest : public RestoreComparisonTest,
                                      public ::testing::WithParamInterface<int>,
                                      protected qv::testing::SeededSteps {
 protected:
  // One write of a kind picked by the seed, or none.
  void some_write() {
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"nothing", [] {}},
        {"checkpointed", [this] { checkpoint(); }},
        {"paid", [this] { pay(); }},
        {"issued", [this] { issue(); }},
        {"saved a customer", [this] { add_customer(); }},
        {"saved a spending", [this] { add_spending(); }},
        {"rewrote a record file", [this] { rewrite_record(); }},
        {"wrote a new record file", [this] { new_record(); }},
        {"rewrote a key", [this] { rewrite_key(); }}};
    const auto& [name, write] = writes[pick(std::size(writes))];
    write();
    step(name);
  }

  Source& some_source() { return sources_[pick(sources_.size())]; }
  // The source's confirmation: from a description now, or the last one it had since the live
  // store was last replaced.
  void confirm(Source& source, std::string& how) {
    if (source.confirmation.empty() || source.described_in != replacements_ || pick(2) == 0) {
      describe(source);
      how = "described just before";
    } else {
      how = "confirmed by its description after write " + std::to_string(source.described_at);
    }
  }

  void restore_one() {
    Source& source = some_source();
    std::string how;
    confirm(source, how);
    const std::string live = dump();
    const Files files = present_files();
    const json answer = restore(source, source.confirmation);
    step("restored " + source.label + ", " + how + ": " + answer.value("error", "success"));
    expect_answer(source, answer, live, files, history());
  }

  void held_restore() {
    Source& source = some_source();
    std::string how;
    confirm(source, how);
    std::string live;
    Files files;
    step("restoring " + source.label + ", " + how + "; while it waits for the chain lock:");
    const json answer = restore_held(
        source, source.confirmation, [&] { some_write(); }, live, files);
    step("restored: " + answer.value("error", "success"));
    expect_answer(source, answer, live, files, history());
  }

  // A child restores and is killed at a file event; then a start.
  void killed_restore() {
    Source& source = some_source();
    describe(source);
    const std::string before = dump();
    const Files files = present_files();
    const int nth = 1 + static_cast<int>(pick(6));
    const std::vector<qv::testing::KillPoint> points = {
        {"a file written", IN_CLOSE_WRITE, qv::testing::any_file, nth},
        {"a file put in place", IN_MOVED_TO, qv::testing::any_file, 1 + static_cast<int>(pick(2))},
        {"the live store being written", IN_MODIFY, qv::testing::named("invoices.db"), nth},
        {"the restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}};
    const qv::testing::KillPoint& point = points[pick(points.size())];
    const bool killed = qv::testing::run_until(
        {data_dir(), work_dir(), data_dir() / "invoices/local_xml", data_dir() / "keys"}, point,
        [&] { BackupService(options()).restore_backup(source.file, source.confirmation); });
    const InterruptedRestore start = finish_interrupted_restore(db_file());
    step("restored " + source.label + " in a child, " +
         (killed ? "killed at " + point.label + " (" + std::to_string(point.nth) + ")"
                 : std::string("not killed")) +
         "; the start: " + OUTCOMES[static_cast<size_t>(start.outcome)] + " " + start.error);
    EXPECT_NE(start.outcome, InterruptedRestore::Outcome::kept) << history();
    if (dump() != before) {
      EXPECT_EQ(invoice_rows(), source.invoices) << history();
      for (const auto& [name, bytes] : set_aside(files, present_files())) {
        EXPECT_TRUE(names(source.files_aside, name)) << name << " set aside unnamed\n" << history();
      }
      replaced();
    } else {
      EXPECT_EQ(present_files(), files) << history();
    }
    // The writes a killed restore closed are open again.
    EXPECT_NO_THROW(pay()) << history();
  }

  static constexpr std::array<const char*, 4> OUTCOMES = {"nothing to do", "finished", "dropped",
                                                          "kept"};
  std::vector<Source> sources_;
};

TEST_P(RestoreComparisonSequenceTest, ARestoreReplacesOnlyTheStoreItsConfirmationNamed) {
  seed(GetParam());
  sources_.push_back(backup());
  step("made " + sources_.back().label);
  for (int n = 0; n < 16 && !HasFailure(); ++n) {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        some_write();
        break;
      case 3:
        sources_.push_back(backup());
        step("made " + sources_.back().label);
        break;
      case 4: {
        Source& source = some_source();
        describe(source);
        step("described " + source.label);
        break;
      }
      case 5:
      case 6:
        restore_one();
        break;
      case 7:
      case 8:
        held_restore();
        break;
      default:
        killed_restore();
    }
    expect_live_whole(history());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RestoreComparisonSequenceTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace qv::services
