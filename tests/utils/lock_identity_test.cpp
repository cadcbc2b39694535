// Every lock of one store goes by one name, whichever name of the store it is asked by: its real
// path, another spelling of it, a link to the file or a link to a folder above it.
#include "utils/lock_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"
#include "utils/chain_lock.h"
#include "utils/single_instance.h"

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

}  // namespace
}  // namespace qv::utils
