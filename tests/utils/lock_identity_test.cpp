// Every lock of one store goes by one name, whichever name of the store it is asked by: its real
// path, another spelling of it, a link to the file or a link to a folder above it; and a database
// file with a second name on the disk (a hard link) is never opened.
#include "utils/lock_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/test_env.h"
#include "utils/chain_lock.h"
#include "utils/single_instance.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

class LockIdentityTest : public qv::testing::IsolatedTest {};

TEST_F(LockIdentityTest, EveryNameOfOneStoreGivesTheSameLocks) {
  const fs::path folder = root() / "disk" / "data";
  fs::create_directories(folder);
  const fs::path db = folder / "invoices.db";
  qv::testing::write_file(db, "");
  fs::create_symlink(db, root() / "file-link.db");
  fs::create_symlink(root() / "disk", root() / "folder-link");
  fs::create_symlink(root() / "folder-link" / "data", root() / "link-to-link");

  const struct {
    const char* name;
    fs::path db;
    fs::path folder;
  } cases[] = {
      {"the real path", db, folder},
      {"another spelling", root() / "disk" / "." / "data" / ".." / "data" / "invoices.db",
       fs::path(folder.string() + "/")},
      {"a link to the file", root() / "file-link.db", folder},
      {"a link to a folder above", root() / "folder-link" / "data" / "invoices.db",
       root() / "folder-link" / "data"},
      {"a link to a link", root() / "link-to-link" / "invoices.db", root() / "link-to-link"},
  };
  // The temporary folder may itself lie behind a link.
  const fs::path real = fs::canonical(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lock_identity(c.db), real);
    EXPECT_EQ(chain_lock_file(c.db), fs::path(real.string() + ".chain.lock"));
    EXPECT_EQ(single_instance::instance_paths(c.folder).lock_file,
              single_instance::instance_paths(folder).lock_file);
  }
  // A file not made yet is named through the links of the folders that exist.
  EXPECT_EQ(lock_identity(root() / "folder-link" / "data" / "new.db"),
            real.parent_path() / "new.db");
}

// Inside one process a lock goes by its file's identity: a hold taken by a second name of the lock
// file (as a bind mount of the store's folder gives) is the same hold, re-entrant for its thread,
// never a wait for itself.
TEST_F(LockIdentityTest, TwoNamesOfOneLockFileAreOneHoldInAProcess) {
  const fs::path db = root() / "a" / "invoices.db";
  const fs::path other = root() / "b" / "invoices.db";
  fs::create_directories(db.parent_path());
  fs::create_directories(other.parent_path());
  qv::testing::write_file(*chain_lock_file(db), "");
  fs::create_hard_link(*chain_lock_file(db), *chain_lock_file(other));
  const ChainLock hold(db);
  EXPECT_NO_THROW(ChainLock(other, std::chrono::milliseconds(100)));
}

// A database file with a second name on the disk, in another folder or beside it: every open by
// either name is refused, naming the file and the way out, and nothing is written by it (no
// journal, no log beside the other name). A file with one name, by its path or a symbolic link,
// opens; so does the file again once the other name is gone.
TEST_F(LockIdentityTest, ADatabaseFileWithASecondNameIsNeverOpened) {
  const fs::path db = root() / "disk" / "invoices.db";
  fs::create_directories(db.parent_path());
  sqlite::Connection::open(db.string()).execute("CREATE TABLE notes (t TEXT)");
  fs::create_symlink(db, root() / "file-link.db");
  for (const fs::path& one : {db, root() / "file-link.db"}) {
    EXPECT_FALSE(linked_file(one)) << one;
    EXPECT_NO_THROW(sqlite::Connection::open_read_only(one.string())) << one;
  }
  EXPECT_FALSE(linked_file(root() / "none.db"));
  EXPECT_FALSE(linked_file(db.parent_path()));

  fs::create_directories(root() / "elsewhere");
  for (const fs::path& second : {root() / "elsewhere" / "invoices.db", root() / "disk" / "b.db"}) {
    SCOPED_TRACE(second.string());
    fs::create_hard_link(db, second);
    for (const fs::path& name : {db, second}) {
      const std::optional<LinkedFile> linked = linked_file(name);
      ASSERT_TRUE(linked);
      EXPECT_EQ(linked->cause.rfind("the database has 2 names on the disk (a hard link", 0), 0u);
      EXPECT_NE(linked->advice.find("copy the file, never link it"), std::string::npos);
      const auto refused = [&](const std::function<void()>& open) {
        try {
          open();
        } catch (const sqlite::DatabaseError& e) {
          return std::string(e.what());
        }
        return std::string("opened");
      };
      const std::string expected = linked->text(name);
      EXPECT_EQ(refused([&] {
                  sqlite::Connection::open(name.string()).execute("INSERT INTO notes VALUES ('x')");
                }),
                expected);
      EXPECT_EQ(refused([&] { sqlite::Connection::open_read_only(name.string()); }), expected);
      for (const char* companion : {"-wal", "-journal", "-shm"}) {
        EXPECT_FALSE(fs::exists(name.string() + companion)) << companion;
      }
    }
    fs::remove(second);
    EXPECT_EQ(sqlite::Connection::open(db.string()).query_value("SELECT COUNT(*) FROM notes"), 0);
  }
}

// What can be found at a lock file's name in place of the file.
enum class Kind { regular, fifo, folder, link, dangling_link };

void make_at(const fs::path& path, Kind kind) {
  switch (kind) {
    case Kind::regular:
      qv::testing::write_file(path, "");
      break;
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::folder:
      fs::create_directory(path);
      break;
    case Kind::link:
      qv::testing::write_file(path.string() + ".target", "");
      fs::create_symlink(path.string() + ".target", path);
      break;
    case Kind::dangling_link:
      fs::create_symlink(path.string() + ".nowhere", path);
      break;
  }
}

// Each lock of a store with a FIFO, a folder or a link in its file's place is refused by name,
// at once: never waited on (a FIFO opened for reading waits for a writer), never taken for a lock
// that locks nothing; a regular file there is the control.
TEST_F(LockIdentityTest, ALockFileThatIsNoRegularFileIsRefusedNeverWaitedOn) {
  struct LockCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> file;
    std::function<void(const fs::path& folder)> take;
  };
  const auto db_of = [](const fs::path& folder) { return (folder / "invoices.db").string(); };
  const std::vector<LockCase> locks = {
      {"chain lock", [&](const fs::path& f) { return *chain_lock_file(db_of(f)); },
       [&](const fs::path& f) { const ChainLock hold(db_of(f)); }},
      {"write gate held", [&](const fs::path& f) { return sqlite::gate_of(db_of(f)); },
       [&](const fs::path& f) { const sqlite::WritesClosed gate(db_of(f)); }},
      {"write gate read at start", [&](const fs::path& f) { return sqlite::gate_of(db_of(f)); },
       [&](const fs::path& f) { sqlite::writes_kept_closed(db_of(f)); }},
      {"single-instance lock",
       [](const fs::path& f) {
         return lock_file(f / std::string(single_instance::MUTEX_NAME), ".lock");
       },
       [](const fs::path& f) {
         ASSERT_NE(single_instance::InstanceLock::try_lock(f, 0), nullptr);
       }},
  };
  const std::vector<std::pair<Kind, const char*>> kinds = {{Kind::regular, "regular file"},
                                                           {Kind::fifo, "FIFO"},
                                                           {Kind::folder, "folder"},
                                                           {Kind::link, "link"},
                                                           {Kind::dangling_link, "dangling link"}};
  int n = 0;
  for (const LockCase& lock : locks) {
    for (const auto& [kind, label] : kinds) {
      SCOPED_TRACE(std::string(lock.name) + " as a " + label);
      const fs::path folder = root() / ("case" + std::to_string(n++));
      fs::create_directories(folder);
      const fs::path file = lock.file(folder);
      make_at(file, kind);
      if (kind == Kind::regular) {
        EXPECT_EQ(unusable_file(file), std::nullopt);
        EXPECT_NO_THROW(lock.take(folder));
        continue;
      }
      ASSERT_NE(unusable_file(file), std::nullopt);
      try {
        lock.take(folder);
        ADD_FAILURE() << "taken";
      } catch (const UnusableLockFile& refused) {
        EXPECT_EQ(refused.path, file);
        EXPECT_NE(std::string(refused.what()).find(file.string()), std::string::npos);
        EXPECT_NE(refused.why.advice.find("move it aside"), std::string::npos);
      }
      // Nothing was made at a link's target.
      if (kind == Kind::dangling_link) {
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
}

// A commit finds a gate that is no regular file refused, and is refused itself: it neither waits
// on a FIFO nor passes as if no restore could hold the gate.
TEST_F(LockIdentityTest, ACommitBesideAGateThatIsNoFileIsRefusedAtOnce) {
  for (const Kind kind : {Kind::regular, Kind::fifo, Kind::folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path folder = root() / ("gate" + std::to_string(static_cast<int>(kind)));
    fs::create_directories(folder);
    const std::string db = (folder / "invoices.db").string();
    {
      sqlite::Connection conn = sqlite::Connection::open(db);
      conn.execute("CREATE TABLE t (v INTEGER)");
    }
    make_at(sqlite::gate_of(db), kind);
    sqlite::Connection conn = sqlite::Connection::open(db);
    conn.execute("INSERT INTO t VALUES (1)");
    if (kind == Kind::regular) {
      EXPECT_NO_THROW(conn.commit());
    } else {
      EXPECT_THROW(conn.commit(), sqlite::DatabaseError);
      conn.rollback();
    }
    EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t"), kind == Kind::regular ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::utils
