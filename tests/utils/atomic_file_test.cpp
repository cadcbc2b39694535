/*
 * Checks, on real files, helpers that replace, create or move aside a file, fill one through a
 * callback, or make private folders. Each test works below root() and looks at three things after
 * a call: the bytes, the permission bits and what else lies in the folder. The last one matters
 * because a write goes through a temporary file beside the target, which must be gone after
 * success and failure alike. Errors are expected as std::system_error, or its subclass
 * fs::filesystem_error for folders, while a callback's own exception reaches the caller.
 */
#include "utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// results compare directly with octal modes. stat follows links.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Counts direct children only, names with a leading dot included, so a hidden temporary file shows
// up in the number.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

class AtomicFileTest : public qv::testing::IsolatedTest {};

TEST_F(AtomicFileTest, ReplacesTheFileWithTheModeGivenAndLeavesNoTemporaryFile) {
  const fs::path path = root() / "out.json";
  write_file_atomically(path, "first");
  EXPECT_EQ(mode_of(path), 0600u);
  // The length of 7 keeps the zero byte inside the string; without it the text would end after
  // "sec". The mode differs from the first call's 0600 to show that a replacement does not inherit
  // the old file's mode.
  write_file_atomically(path, std::string("sec\0ond", 7), 0644);
  EXPECT_EQ(read_file(path), std::string("sec\0ond", 7));
  EXPECT_EQ(mode_of(path), 0644u);
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".out.json")) << entry.path();
  }
}

TEST_F(AtomicFileTest, AFailedReplacementKeepsWhatStoodThereAndCleansUp) {
  // A folder in the file's place: the rename fails after the temporary file was written.
  const fs::path dir = root() / "box";
  fs::create_directories(dir / "taken" / "inner");
  try {
    write_file_atomically(dir / "taken", "bytes");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The message has to name the target the caller passed.
    EXPECT_NE(std::string(e.what()).find((dir / "taken").string()), std::string::npos);
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
  // The one entry is "taken" itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries_in(dir), 1u);
  EXPECT_THROW(write_file_atomically(root() / "missing" / "f", "x"), std::system_error);
}

TEST_F(AtomicFileTest, CreatingNeverReplacesAnExistingFile) {
  const fs::path path = root() / "key";
  EXPECT_TRUE(create_file_atomically(path, "mine"));
  // Both the text and the mode differ from the first call, so the two checks below would notice if
  // the refused call had changed either.
  EXPECT_FALSE(create_file_atomically(path, "theirs", 0644));
  EXPECT_EQ(read_file(path), "mine");
  EXPECT_EQ(mode_of(path), 0600u);
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".key")) << entry.path();
  }
  // The link points to nothing, so fs::exists would report it as absent. The name is still taken:
  // creation must refuse it and must not make "elsewhere" through the link.
  fs::create_symlink(root() / "elsewhere", root() / "link");
  EXPECT_FALSE(create_file_atomically(root() / "link", "x"));
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(AtomicFileTest, MovingAsideNeverReplacesWhatWasKeptBefore) {
  const fs::path path = root() / "store.json";
  write_file_atomically(path, "first");
  EXPECT_EQ(move_aside(path, ".bad"), root() / "store.json.bad");
  write_file_atomically(path, "second");
  // ".bad" is taken by the first copy, so the second gets "-2" and both contents survive.
  EXPECT_EQ(move_aside(path, ".bad"), root() / "store.json.bad-2");
  EXPECT_EQ(read_file(root() / "store.json.bad"), "first");
  EXPECT_EQ(read_file(root() / "store.json.bad-2"), "second");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(move_aside(path, ".bad"), std::system_error);
}

TEST_F(AtomicFileTest, AWriterFillsATemporaryFileThatTakesTheNameOnlyWhenItSucceeds) {
  const fs::path dir = root() / "reports";
  fs::create_directories(dir);
  const fs::path path = dir / "report.pdf";
  write_file_atomically(path, "earlier");
  fs::path seen;
  write_through_temporary(
      path,
      [&](const fs::path& temp) {
        seen = temp;
        EXPECT_EQ(read_file(path), "earlier");  // the old file stands until the rename
        std::ofstream(temp, std::ios::binary | std::ios::trunc) << "%PDF-new";
      },
      0644);
  EXPECT_EQ(seen.parent_path(), dir);
  // The temporary file keeps the target's extension and lies in its folder, where the rename
  // cannot cross file systems.
  EXPECT_EQ(seen.extension(), ".pdf");
  EXPECT_NE(seen, path);
  EXPECT_EQ(read_file(path), "%PDF-new");
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(entries_in(dir), 1u);

  EXPECT_THROW(write_through_temporary(path,
                                       [](const fs::path& temp) {
                                         // The unnamed stream closes at the end of this statement,
                                         // so "half" is on disk when the exception leaves the
                                         // callback.
                                         std::ofstream(temp) << "half";
                                         throw std::runtime_error("renderer failed");
                                       }),
               std::runtime_error);
  EXPECT_EQ(read_file(path), "%PDF-new");
  EXPECT_EQ(entries_in(dir), 1u);
  EXPECT_THROW(write_through_temporary(root() / "missing" / "f.csv", [](const fs::path&) {}),
               std::system_error);
}

TEST_F(AtomicFileTest, PrivateFoldersAreNewFoldersOnly) {
  const fs::path open_folder = root() / "open";
  fs::create_directory(open_folder);
  // Set explicitly because create_directory applies the umask; the test needs a known mode other
  // than 0700 to see that an existing folder keeps its own.
  fs::permissions(open_folder, fs::perms(0755));
  create_private_directories(open_folder / "a" / "b");
  EXPECT_EQ(mode_of(open_folder), 0755u);
  EXPECT_EQ(mode_of(open_folder / "a"), 0700u);
  EXPECT_EQ(mode_of(open_folder / "a" / "b"), 0700u);
  create_private_directories(open_folder / "a");  // exists: nothing to do
  write_file_atomically(root() / "file", "x");
  // A plain file is an error both as the folder asked for and as a parent on the way to it.
  EXPECT_THROW(create_private_directories(root() / "file"), fs::filesystem_error);
  EXPECT_THROW(create_private_directories(root() / "file" / "sub"), fs::filesystem_error);
}

}  // namespace
}  // namespace qv::utils
