// Restores and descriptions of whole and damaged backups and plain copies, alone and in seeded
// sequences with backups, issues and payments, a second process writing the live store and
// restores killed midway. After every answer: a success came from a database that SQLite finds
// whole once the store opened it; a damaged one whose chains verify is refused as damaged; a
// refusal left the live store, its safety copy and the work folder as they were. After every
// step the live store is whole and holds every payment it acknowledged since its last restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/store/storage_test_support.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/seeded_steps.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_write_gate.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

constexpr std::string_view DAMAGED = "The backup's database is damaged: ";

// What SQLite's own tool prints for `statements` on the database at `db`.
std::string sqlite(const fs::path& db, const std::string& statements) {
  return run_command("sqlite3 '" + db.string() + "' \"" + statements + "\"").output;
}

size_t page_size(const std::string& bytes) {
  const size_t size = (static_cast<uint8_t>(bytes[16]) << 8) | static_cast<uint8_t>(bytes[17]);
  return size == 1 ? 65536 : size;
}

// The `nth` (from 0) leaf page of a table or index.
size_t leaf_page(const fs::path& db, const std::string& name, int nth) {
  return std::stoul(sqlite(db, "SELECT pageno FROM dbstat WHERE name = '" + name +
                                   "' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET " +
                                   std::to_string(nth)));
}

void overwrite_page(const fs::path& db, size_t page, size_t from, size_t length) {
  std::string bytes = read_file(db);
  bytes.replace((page - 1) * page_size(bytes) + from, length, length, '\xa5');
  write_file(db, bytes);
}

// Adds `delta` to the big-endian 4-byte field of the file's header at `offset`.
void add_to_header(const fs::path& db, size_t offset, int64_t delta) {
  std::string bytes = read_file(db);
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  value = static_cast<uint32_t>(value + delta);
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (24 - 8 * i));
  write_file(db, bytes);
}

constexpr size_t HEADER_PAGE_COUNT = 28;
constexpr size_t HEADER_FREELIST_COUNT = 36;
constexpr size_t CUT_PAGES = 4;

// One way a database goes bad, done to a copy of a store that also holds a table of its own
// ("spare", indexed) and a freelist of CUT_PAGES pages at its end.
struct Damage {
  const char* name;
  std::function<void(const fs::path& db)> apply;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"an index of a table the store lacks rewritten",
       [](const fs::path& db) {
         sqlite(db,
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX "
                "spare_a ON spare(b)' WHERE name = 'spare_a'");
       }},
      {"an index of the invoices rewritten",
       [](const fs::path& db) {
         sqlite(db,
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX "
                "idx_hash_chain ON invoices(previous_hash, hash_value)' WHERE name = "
                "'idx_hash_chain'");
       }},
      // The chain is verified from its index alone: the index keeps a link the row lost.
      {"the chain's index hiding a broken link",
       [](const fs::path& db) {
         const std::string index = "WHERE name = 'idx_invoices_chain_verify'";
         sqlite(db,
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = sql || ' WHERE 0' " +
                    index);
         sqlite(db, "UPDATE invoices SET previous_hash = 'x' WHERE id = 2");
         sqlite(db,
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = substr(sql, 1, "
                "length(sql) - 8) " +
                    index);
       }},
      {"the cells of a page overwritten",
       [](const fs::path& db) { overwrite_page(db, leaf_page(db, "spare", 2), 8, 200); }},
      {"a page of a table the store lacks overwritten",
       [](const fs::path& db) {
         overwrite_page(db, leaf_page(db, "spare", 2), 0, page_size(read_file(db)));
       }},
      // The comparison with the live store reads the payments too, and fails on the page.
      {"the payments' page overwritten",
       [](const fs::path& db) {
         const size_t payments =
             std::stoul(sqlite(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'payments'"));
         overwrite_page(db, payments, 0, page_size(read_file(db)));
       }},
      {"cut short",
       [](const fs::path& db) {
         fs::resize_file(db, fs::file_size(db) - CUT_PAGES * page_size(read_file(db)));
       }},
      {"cut short with its page count",
       [](const fs::path& db) {
         fs::resize_file(db, fs::file_size(db) - CUT_PAGES * page_size(read_file(db)));
         add_to_header(db, HEADER_PAGE_COUNT, -static_cast<int64_t>(CUT_PAGES));
       }},
      {"a freelist one page longer than it is",
       [](const fs::path& db) { add_to_header(db, HEADER_FREELIST_COUNT, 1); }},
      // Whole again once opened: the store replaces an index whose statement is not its own.
      {"an index of the invoices that the store's open builds again",
       [](const fs::path& db) {
         sqlite(db,
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX "
                "idx_invoices_chain_verify ON invoices(origin_device_id, issuer_nif)' WHERE name "
                "= 'idx_invoices_chain_verify'");
       }},
  };
  return all;
}

// The opening of a database's write gate file, watched from construction: a restore opens it
// to close the store's writes.
class GateOpened {
 public:
  GateOpened(const fs::path& folder, const std::string& db)
      : name_(fs::path(utils::sqlite::gate_of(db)).filename().string()),
        watch_(::inotify_init1(IN_CLOEXEC)) {
    if (watch_ < 0 || ::inotify_add_watch(watch_, folder.c_str(), IN_OPEN) < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot watch " + folder.string());
    }
  }
  ~GateOpened() { ::close(watch_); }
  GateOpened(const GateOpened&) = delete;
  GateOpened& operator=(const GateOpened&) = delete;

  // True once the gate is opened; false when `ended`, whose write end only the restorer holds,
  // hangs up first.
  bool wait(int ended) const {
    alignas(struct inotify_event) char buffer[1 << 12];
    while (true) {
      pollfd ready[2] = {{watch_, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[0].revents & POLLIN) {
        const ssize_t got = ::read(watch_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          if (event->len > 0 && name_ == event->name) return true;
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
      if (ready[1].revents & (POLLHUP | POLLIN)) return false;
    }
  }

 private:
  std::string name_;
  int watch_;
};

// A file given to a restore, and what the store and SQLite make of the database that a restore
// of it sets down.
struct Source {
  std::string label;
  fs::path file;
  bool encrypted = false;  // a backup; else a plain database file
  bool whole = false;      // PRAGMA integrity_check answers ok once the store opened it
  bool chains_verify = false;
  std::string invoices;      // its invoices, as invoice_rows() gives them
  std::string confirmation;  // that of its last description
};

// What a refusal leaves as it was.
struct LiveState {
  std::string dump;
  std::string safety_copy;  // the bytes of "<db>.pre_restore", "" without one
  bool operator==(const LiveState&) const = default;
};

class RestoreIntegrityTest : public testing::RestoreSequenceFixture {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 4; ++i) issue();
    pay();
    fs::create_directories(root() / "sources");
    start_service();
  }

  // One more chained record, numbered past every number used before.
  void issue() {
    testing::InvoiceCase shape;
    shape.number = std::to_string(++issued_);
    append(shape, utils::sha256_hex("B12345678" + shape.number));
  }
  // One more payment; the store must keep it until a restore replaces it.
  void pay() {
    const std::string note = "payment " + std::to_string(++paid_);
    store().save_payment({{"source_type", "invoice"},
                          {"source_id", 1},
                          {"direction", "in"},
                          {"amount", 5},
                          {"notes", note}});
    acknowledged_.insert(note);
  }

  std::string dump(const fs::path& db) const {
    return run_command("sqlite3 '" + db.string() + "' .dump | LC_ALL=C sort").output;
  }
  static std::string invoice_rows(const fs::path& db) {
    return sqlite(db, "SELECT id, hash_value FROM invoices ORDER BY id");
  }
  std::set<std::string> payment_notes() const {
    std::set<std::string> notes;
    for (const json& row : conn().execute("SELECT notes FROM payments").rows) {
      if (row[0].is_string()) notes.insert(row[0].get<std::string>());
    }
    return notes;
  }
  LiveState live() const {
    const fs::path safety = db_file() + ".pre_restore";
    return {dump(db_file()), fs::exists(safety) ? read_file(safety) : ""};
  }

  // The database a restore of `source` sets down, at `out`, as its road sets it down.
  void unpack(const Source& source, const fs::path& out) {
    if (source.encrypted) {
      const utils::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      service().decrypt_file(source.file, fd.get(), root());
    } else {
      qv::testing::copy_database(source.file, out);
    }
  }

  // Fills in what the store and SQLite make of the source's database.
  void judge(Source& source) {
    const fs::path scratch = root() / "judged" / (std::to_string(++judged_) + ".db");
    fs::create_directories(scratch.parent_path());
    try {
      unpack(source, scratch);
    } catch (const std::exception&) {
      return;  // unreadable: neither whole nor verified
    }
    try {
      const StorageService opened(scratch.string());
      source.chains_verify = opened.verify_hash_chain() && opened.verify_event_chain();
    } catch (const std::exception&) {
    }
    source.whole = sqlite(scratch, "PRAGMA integrity_check") == "ok\n";
    source.invoices = invoice_rows(scratch);
  }

  Source backup_of_live() {
    const json made = service().create_backup(false);
    EXPECT_EQ(made["success"], true) << made.dump();
    Source source{.label = "backup " + std::to_string(++made_),
                  .file = made.value("local_path", ""),
                  .encrypted = true};
    judge(source);
    return source;
  }
  Source copy_of_live() {
    Source source{.label = "copy " + std::to_string(++made_),
                  .file = root() / "sources" / ("copy" + std::to_string(made_) + ".db")};
    qv::testing::copy_database(db_file(), source.file);
    judge(source);
    return source;
  }
  // `damage` done to the database of `whole`, as a backup or as a plain file.
  Source damaged(const Source& whole, const Damage& damage, bool encrypted) {
    const std::string stem = "damaged" + std::to_string(++made_);
    const fs::path db = root() / "sources" / (stem + ".db");
    write_file(db, spared(whole));
    damage.apply(db);
    Source source{.label = "damaged " + std::to_string(made_) + " (" + whole.label + ", " +
                           damage.name + (encrypted ? ", as a backup)" : ", as a plain file)"),
                  .file = db,
                  .encrypted = encrypted};
    if (encrypted) {
      source.file = root() / "sources" / (stem + ".qvb");
      write_file(source.file, service().encrypt_backup(read_file(db)));
    }
    judge(source);
    return source;
  }
  // The bytes of the source's database with the table and the freelist a damage works on.
  const std::string& spared(const Source& whole) {
    std::string& bytes = spared_[whole.label];
    if (bytes.empty()) {
      const fs::path db = root() / "sources" / "spared.db";
      unpack(whole, db);
      sqlite(db,
             "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN; "
             "DROP TABLE IF EXISTS spare; CREATE TABLE spare (a, b); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
             "INSERT INTO spare SELECT i, hex(randomblob(40)) FROM n; "
             "CREATE INDEX spare_a ON spare(a); CREATE TABLE gone (x); "
             "INSERT INTO gone SELECT randomblob(3000) FROM spare LIMIT " +
                 std::to_string(CUT_PAGES - 1) + "; COMMIT; DROP TABLE gone");
      bytes = read_file(db);
      fs::remove(db);
    }
    return bytes;
  }

  json describe(Source& source) {
    const json answer = source.encrypted ? service().describe_backup(source.file)
                                         : describe_database_file(db_file(), source.file);
    if (answer["success"] == true) source.confirmation = answer["confirmation"];
    return answer;
  }
  json restore(const Source& source, const std::string& confirmation) {
    return source.encrypted ? service().restore_backup(source.file, confirmation)
                            : restore_database_file(db_file(), source.file, confirmation);
  }

  // The answer against what the source's database is; `before`: the live store before it, when
  // no other process wrote it meanwhile.
  void expect_answer(const Source& source, const json& answer, bool restored,
                     const std::optional<LiveState>& before, const std::string& when) {
    const std::string error = answer.value("error", "");
    const std::string told = source.label + " answered " + error.substr(0, 200) + "\n" + when;
    if (answer["success"] == true) {
      EXPECT_TRUE(source.whole && source.chains_verify) << told;
      if (restored) {
        EXPECT_EQ(invoice_rows(db_file()), source.invoices) << told;
      }
    } else if (before) {
      EXPECT_TRUE(live() == *before) << "a refusal changed the live store: " << told;
    }
    if (!source.whole && source.chains_verify) {
      EXPECT_TRUE(error.starts_with(DAMAGED)) << told;
    }
    if (source.whole) {
      EXPECT_FALSE(error.starts_with(DAMAGED)) << told;
    }
    // Only what the live store holds otherwise may stop a description of a whole copy.
    if (!restored && source.whole && source.chains_verify) {
      EXPECT_EQ(answer["success"], true) << told;
    }
    EXPECT_EQ(work_leftovers(), std::vector<std::string>()) << told;
  }

  // The live store is whole, its chain verifies, it holds every payment acknowledged since it
  // was last replaced, and no restore is left in the work folder.
  void expect_live_whole(const std::string& when) {
    EXPECT_EQ(work_leftovers(), std::vector<std::string>()) << when;
    EXPECT_EQ(sqlite(db_file(), "PRAGMA integrity_check"), "ok\n") << when;
    EXPECT_TRUE(store().verify_hash_chain()) << when;
    const std::set<std::string> held = payment_notes();
    for (const std::string& note : acknowledged_) {
      EXPECT_TRUE(held.contains(note)) << note << " lost\n" << when;
    }
  }
  // The live store was replaced: what it holds now is what it must keep.
  void replaced() { acknowledged_ = payment_notes(); }

  std::set<std::string> acknowledged_;  // payment notes
  int issued_ = 0;
  int paid_ = 0;
  int made_ = 0;
  int judged_ = 0;
  std::map<std::string, std::string> spared_;  // by source label
};

// Every damage, as a backup and as a plain file by turns, restored unconfirmed over a live store
// one issue ahead with nothing else going on.
TEST_F(RestoreIntegrityTest, ADamagedCopyWhoseChainsVerifyIsRefusedAsDamaged) {
  const Source whole = copy_of_live();
  ASSERT_TRUE(whole.whole && whole.chains_verify);
  issue();
  for (size_t i = 0; i < damages().size(); ++i) {
    const Source source = damaged(whole, damages()[i], i % 2 == 0);
    const LiveState before = live();
    expect_answer(source, restore(source, ""), true, before, "");
  }
}

// Seeded sequences: after each step the answers and the live store are checked as above; a
// failure names the seed and the steps.
class RestoreIntegritySequenceTest : public RestoreIntegrityTest,
                                     public ::testing::WithParamInterface<int>,
                                     protected qv::testing::SeededSteps {
 protected:
  Source& some_source() { return sources_[pick(sources_.size())]; }

  void damage_one() {
    std::vector<const Source*> whole;
    for (const Source& source : sources_) {
      if (source.whole) whole.push_back(&source);
    }
    if (whole.empty()) return;
    const Source& from = *whole[pick(whole.size())];
    const Damage& damage = damages()[pick(damages().size())];
    sources_.push_back(damaged(from, damage, pick(2) == 0));
    const Source& made = sources_.back();
    step("made " + made.label + (made.whole ? ": whole" : ": damaged") +
         (made.chains_verify ? ", its chains verify" : ", its chains do not verify"));
  }

  void describe_one() {
    Source& source = some_source();
    const LiveState before = live();
    const json answer = describe(source);
    step("described " + source.label + ": " + answer.value("error", "success"));
    expect_answer(source, answer, false, before, history());
  }

  void restore_one() {
    Source& source = some_source();
    std::string confirmation;
    std::string how = "unconfirmed";
    switch (pick(3)) {
      case 0:
        confirmation = source.confirmation;
        how = "confirmed by its last description";
        break;
      case 1:
        describe(source);
        confirmation = source.confirmation;
        how = "confirmed by a description just before";
        break;
      default:
        break;
    }
    const LiveState before = live();
    const json answer = restore(source, confirmation);
    step("restored " + source.label + ", " + how + ": " + answer.value("error", "success"));
    expect_answer(source, answer, true, before, history());
    if (answer["success"] == true) replaced();
  }

  // A second process records payments through the store: maybe some before the restore, a few
  // from the moment the restore opens the live store's write gate, and one after its answer.
  void raced_restore() {
    Source& source = some_source();
    describe(source);
    const int before = static_cast<int>(pick(3));
    const std::string invoices = invoice_rows(db_file());
    const fs::path acks = root() / "acknowledged.json";
    const std::string prefix = "raced " + std::to_string(++raced_) + "-";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      int code = 0;
      json acknowledged = json::array();
      try {
        const StorageService writer(db_file());
        const auto pay = [&](const std::string& note) {
          try {
            writer.save_payment({{"source_type", "invoice"},
                                 {"source_id", 1},
                                 {"direction", "in"},
                                 {"amount", 1},
                                 {"notes", note}});
            acknowledged.push_back(note);
            return true;
          } catch (const utils::sqlite::OperationalError& e) {
            if (e.what() != utils::sqlite::WRITES_CLOSED_MESSAGE) code = 1;
            return false;
          }
        };
        for (int i = 0; i < before; ++i) pay(prefix + "before " + std::to_string(i));
        const GateOpened gate(data_dir(), db_file());
        (void)!::write(ready[1], "r", 1);
        // A few only: a payment retried at once after each refusal would keep the restore
        // waiting for the write lock.
        if (gate.wait(done[0])) {
          for (int i = 0; i < RACED_PAYMENTS; ++i) pay(prefix + std::to_string(i));
        }
        char byte;
        (void)!::read(done[0], &byte, 1);
        // Once the restore answered, the store takes writes again.
        if (!pay(prefix + "after")) code = 3;
      } catch (const std::exception&) {
        code = 2;
      }
      write_file(acks, acknowledged.dump());
      ::_exit(code);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const json answer = restore(source, source.confirmation);
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const json acknowledged = json::parse(read_file(acks));
    step("restored " + source.label + " while another process paid (" + std::to_string(before) +
         " before; acknowledged " + acknowledged.dump() + "): " + answer.value("error", "success"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << history();
    expect_answer(source, answer, true, std::nullopt, history());
    if (answer["success"] == true) {
      replaced();
    } else {
      EXPECT_EQ(invoice_rows(db_file()), invoices) << history();
    }
    for (const json& note : acknowledged) acknowledged_.insert(note.get<std::string>());
  }

  // A child restores and is killed at a file event; then a start.
  void killed_restore() {
    Source& source = some_source();
    describe(source);
    const LiveState before = live();
    const int nth = 1 + static_cast<int>(pick(6));
    const std::vector<qv::testing::KillPoint> points = {
        {"the copy being set down", IN_CREATE, qv::testing::named("restore.pending"), 1},
        {"a file written", IN_CLOSE_WRITE, qv::testing::any_file, nth},
        {"the safety copy being written", IN_MODIFY, qv::testing::named("invoices.db.pre_restore"),
         nth},
        {"the live store being written", IN_MODIFY, qv::testing::named("invoices.db"), nth},
        {"the restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}};
    const qv::testing::KillPoint& point = points[pick(points.size())];
    const std::string confirmation = source.confirmation;
    const bool killed = qv::testing::run_until({data_dir(), work_dir()}, point, [&] {
      source.encrypted ? BackupService(options()).restore_backup(source.file, confirmation)
                       : restore_database_file(db_file(), source.file, confirmation);
    });
    const InterruptedRestore start = finish_interrupted_restore(db_file());
    { const BackupService restarted(options()); }
    step("restored " + source.label + " in a child, " +
         (killed ? "killed at " + point.label + " (" + std::to_string(point.nth) + ")"
                 : std::string("not killed")) +
         "; the start: " + OUTCOMES[static_cast<size_t>(start.outcome)] + " " + start.error);
    EXPECT_NE(start.outcome, InterruptedRestore::Outcome::kept) << history();
    const LiveState after = live();
    if (after.dump != before.dump) {
      EXPECT_TRUE(source.whole && source.chains_verify) << history();
      EXPECT_EQ(invoice_rows(db_file()), source.invoices) << history();
      replaced();
    } else if (!source.whole) {
      EXPECT_TRUE(after == before) << history();
    }
    // The writes a killed restore closed are open again.
    EXPECT_NO_THROW(pay()) << history();
  }

  static constexpr int RACED_PAYMENTS = 4;
  static constexpr std::array<const char*, 4> OUTCOMES = {"nothing to do", "finished", "dropped",
                                                          "kept"};
  std::vector<Source> sources_;
  int raced_ = 0;
};

TEST_P(RestoreIntegritySequenceTest, EveryAnswerKeepsTheLiveStoreWhole) {
  seed(GetParam());
  sources_.push_back(backup_of_live());
  sources_.push_back(copy_of_live());
  for (int n = 0; n < 20 && !HasFailure(); ++n) {
    switch (pick(14)) {
      case 0:
        issue();
        step("issued " + std::to_string(issued_));
        break;
      case 1:
        pay();
        step("paid " + std::to_string(paid_));
        break;
      case 2:
        sources_.push_back(pick(2) ? backup_of_live() : copy_of_live());
        step("made " + sources_.back().label + " of the live store");
        break;
      case 3:
      case 4:
      case 5:
        damage_one();
        break;
      case 6:
      case 7:
        describe_one();
        break;
      case 8:
      case 9:
      case 10:
        restore_one();
        break;
      case 11:
        raced_restore();
        break;
      default:
        killed_restore();
    }
    expect_live_whole(history());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RestoreIntegritySequenceTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace qv::services
