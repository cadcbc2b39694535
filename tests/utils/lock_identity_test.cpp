// Every lock of one store goes by one name, whichever name of the store it is asked by: its real
// path, another spelling of it, a link to the file or a link to a folder above it; and a database
// file with a second name on the disk (a hard link) is never opened.
#include "utils/lock_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/test_env.h"
#include "utils/chain_lock.h"
#include "utils/single_instance.h"
#include "utils/sqlite_db.h"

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

}  // namespace
}  // namespace qv::utils
