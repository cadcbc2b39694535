/*
 * Two guards on file access are tested: resolve_inside answers the resolved path when it lies
 * within a root and nullopt otherwise, and read_regular_file returns the content or throws. The
 * fixture lays out an allowed folder, one outside it and links crossing between them, so the
 * answers must depend on where a path really leads and not on its spelling.
 */
#include "utils/safe_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

class SafePathsTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    fs::create_directories(allowed() / "invoices");
    fs::create_directories(root() / "outside");
    // One link leads out of the allowed folder and the next leads back in. A check of the text
    // alone would accept the first and refuse the second.
    fs::create_symlink(root() / "outside", allowed() / "escape");
    fs::create_symlink(allowed() / "invoices", root() / "outside" / "back-in");
  }
  // Kept one level below data_dir() so that the parent can serve as a folder outside the root.
  fs::path allowed() const { return data_dir() / "data"; }
};

TEST_F(SafePathsTest, ResolvesPathsInsideTheRootAndRefusesTheRest) {
  // The sibling row turns ".../data" into ".../data-other", which passes a plain prefix test, so
  // whole components must be compared. Nothing creates "reports", so resolving must cope with a
  // missing tail.
  const struct {
    const char* what;
    fs::path path;
    fs::path root;
    // Spelled from allowed() without resolving it, so the rows match only while the test root has
    // no symbolic link in its own path.
    std::optional<fs::path> expected;
  } cases[] = {
      {"file inside", allowed() / "invoices/F-1.pdf", allowed(), allowed() / "invoices/F-1.pdf"},
      {"entry not made yet", allowed() / "reports/2025", allowed(), allowed() / "reports/2025"},
      {"the root itself", allowed(), allowed(), allowed()},
      {"trailing separators", allowed().string() + "/invoices/", allowed().string() + "/",
       allowed() / "invoices"},
      {"dots folded", allowed() / "invoices/./../invoices/x", allowed(), allowed() / "invoices/x"},
      {"climbing out with ..", allowed() / "../../outside/secret.txt", allowed(), std::nullopt},
      {"folder outside", root() / "outside", allowed(), std::nullopt},
      {"sibling sharing the prefix", allowed().string() + "-other", allowed(), std::nullopt},
      {"parent of the root", data_dir(), allowed(), std::nullopt},
      {"symbolic link out", allowed() / "escape/secret.txt", allowed(), std::nullopt},
      {"symbolic link back in", root() / "outside/back-in/F-1.pdf", allowed(),
       allowed() / "invoices/F-1.pdf"},
      {"empty path", fs::path(), allowed(), std::nullopt},
      {"empty root", allowed() / "invoices", fs::path(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_inside(c.path, c.root), c.expected) << c.what;
  }
}

TEST_F(SafePathsTest, RelativePathsAreReadFromTheWorkingFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(allowed());
  EXPECT_EQ(resolve_inside("invoices/F-1.pdf", allowed()), allowed() / "invoices/F-1.pdf");
  // Here the root is relative too: "." is the allowed folder, and "../outside" is its sibling.
  EXPECT_EQ(resolve_inside("../outside", "."), std::nullopt);
  fs::current_path(previous);
}

TEST_F(SafePathsTest, ReadsOnlyRegularFilesWithinTheLimit) {
  const fs::path file = allowed() / "invoices/cert.p12";
  qv::testing::write_file(file, "12345678");
  const fs::path fifo = allowed() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, allowed() / "link.p12");

  // The limit is inclusive: 8 bytes pass with a limit of 8, and the same file is refused below
  // with 7. A limit of 0 still admits an empty file.
  EXPECT_EQ(read_regular_file(file, 8), "12345678");
  qv::testing::write_file(allowed() / "empty", "");
  EXPECT_EQ(read_regular_file(allowed() / "empty", 0), "");
  // Refused before a byte is read: a FIFO without a writer and an endless device included.
  const struct {
    const char* what;
    fs::path path;
    const char* error;
  } refused[] = {
      {"over the limit", file, "larger than 7 bytes"},
      {"FIFO", fifo, "not a regular file"},
      {"device", "/dev/zero", "not a regular file"},
      {"folder", allowed(), "not a regular file"},
      {"symbolic link", allowed() / "link.p12", "symbolic link"},
  };
  for (const auto& c : refused) {
    try {
      // Opening a FIFO for reading normally blocks until a writer comes, so a careless open would
      // hang here instead of failing. The link's target is also over the limit, yet the error must
      // name the link, so that check has to come before the size.
      read_regular_file(c.path, 7);
      ADD_FAILURE() << c.what << " was read";
    } catch (const FileRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  try {
    // A missing file is a system error carrying its code, not a refusal, so callers can tell the
    // two apart.
    read_regular_file(allowed() / "missing", 7);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace qv::utils
