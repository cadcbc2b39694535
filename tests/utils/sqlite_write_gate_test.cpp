// The write gate of a database within one process: another thread's commit is refused while it
// is closed, whichever name of the file the writer opened it by; the holder's thread writes.
#include "utils/sqlite_write_gate.h"
#include "utils/lock_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteWriteGateTest : public qv::testing::IsolatedTest {};

// What a commit through a new connection to `path` on another thread answers: "" or its error.
std::string commit_elsewhere(const fs::path& path) {
  std::string answer;
  std::thread writer([&] {
    try {
      Connection conn = Connection::open(path.string());
      conn.execute("INSERT INTO t VALUES (1)");
      conn.commit();
    } catch (const DatabaseError& e) {
      answer = e.what();
    }
  });
  writer.join();
  return answer;
}

// The database is reached through a link (moved to another disk, say): the gate closed by one
// name closes it for every name a writer uses.
TEST_F(SqliteWriteGateTest, ClosedWritesAreRefusedWhateverNameTheFileIsOpenedBy) {
  fs::create_directories(root() / "disk");
  const fs::path target = root() / "disk" / "store.db";
  const fs::path link = root() / "invoices.db";
  {
    Connection conn = Connection::open(target.string());
    conn.execute("CREATE TABLE t (v)");
  }
  fs::create_symlink(target, link);
  fs::create_symlink(root() / "disk", root() / "folder-link");
  const fs::path through_folder = root() / "folder-link" / "store.db";
  const struct {
    const char* name;
    fs::path closed_by;
    fs::path written_by;
  } cases[] = {
      {"the same name", link, link},
      {"closed by the link, written by the file", link, target},
      {"closed by the file, written by the link", target, link},
      {"closed through a link to its folder, written by the file", through_folder, target},
      {"closed by the file, written through a link to its folder", target, through_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const WritesClosed gate(c.closed_by.string());
      EXPECT_EQ(commit_elsewhere(c.written_by), WRITES_CLOSED_MESSAGE);
      // The holder's own thread replaces the content.
      Connection own = Connection::open(c.written_by.string());
      own.execute("INSERT INTO t VALUES (2)");
      EXPECT_NO_THROW(own.commit());
    }
    EXPECT_EQ(commit_elsewhere(c.written_by), "");
  }
  Connection conn = Connection::open_read_only(target.string());
  EXPECT_EQ(conn.query_value("SELECT group_concat(v, '') FROM t"), "2121212121");
}

// A link planted where the gate's file goes (to a file or to nothing yet) is refused: the
// restore that would close the gate fails, nothing is created at the link's target, and the
// link is left as it was.
TEST_F(SqliteWriteGateTest, AGateFileThatIsALinkIsRefused) {
  const fs::path db = root() / "invoices.db";
  {
    Connection conn = Connection::open(db.string());
    conn.execute("CREATE TABLE t (v)");
  }
  const fs::path gate = db.string() + ".writes.lock";
  const fs::path existing = root() / "existing";
  qv::testing::write_file(existing, "kept");
  for (const fs::path& target : {root() / "created-elsewhere", existing}) {
    SCOPED_TRACE(target.string());
    fs::remove(gate);
    fs::create_symlink(target, gate);
    try {
      const WritesClosed closed(db.string());
      ADD_FAILURE() << "the gate was closed through a link";
    } catch (const UnusableLockFile& e) {
      EXPECT_EQ(e.path, gate) << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(gate));
    EXPECT_EQ(fs::read_symlink(gate), target);
    // Nor does a commit pass it as if no restore could hold it.
    EXPECT_NE(commit_elsewhere(db), "");
  }
  EXPECT_FALSE(fs::exists(root() / "created-elsewhere"));
  EXPECT_EQ(qv::testing::read_file(existing), "kept");
}

// A commit refused by a gate file that is no regular file of this user (a FIFO, a folder, a link)
// says what is there and what to do, not that a restore is under way; once it is moved aside the
// commit passes.
TEST_F(SqliteWriteGateTest, ACommitRefusedByAGateFileThatIsNoRegularFileSaysWhy) {
  const fs::path db = root() / "invoices.db";
  {
    Connection conn = Connection::open(db.string());
    conn.execute("CREATE TABLE t (v)");
  }
  const fs::path gate = db.string() + ".writes.lock";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(gate); }},
      {"a link", [&] { fs::create_symlink(root() / "elsewhere", gate); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::optional<UnusableFile> why = unusable_file(gate);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(commit_elsewhere(db), why->text(gate));
    fs::remove(gate);
    EXPECT_EQ(commit_elsewhere(db), "");
  }
}

}  // namespace
}  // namespace qv::utils::sqlite
