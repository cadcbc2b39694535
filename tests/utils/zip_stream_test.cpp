// The streamed archive: members compressed as they are given, read back by unzip, the ZIP64
// directory once the members outnumber the 16-bit count, and the name index.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_env.h"
#include "utils/zip_archive.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

class ZipStreamTest : public qv::testing::IsolatedTest {
 protected:
  fs::path dest() const { return root() / "out" / "archive.zip"; }
  std::string member(const std::string& name) const {
    return run_command("unzip -p '" + dest().string() + "' '" + name + "'").output;
  }
  int test_archive() const {
    return run_command("unzip -tq '" + dest().string() + "' >/dev/null").status;
  }
};

TEST_F(ZipStreamTest, MembersInterleavedWithACollectedOneReadBack) {
  ZipStream zip(dest());
  const std::size_t log = zip.collect();
  std::string large;
  for (int i = 0; i < 20000; ++i) large += std::to_string(i * 7919 % 10007) + ",";
  zip.add("a/empty.txt", "");
  zip.append(log, "first\n");
  zip.add("a/large.csv", large);
  zip.append(log, "second\n");
  zip.add("b/ñandú €.txt", "texto ñ");
  zip.add_collected(log, "log.txt");
  EXPECT_FALSE(fs::exists(dest()));
  zip.finish();

  EXPECT_EQ(test_archive(), 0);
  EXPECT_EQ(member("a/empty.txt"), "");
  EXPECT_EQ(member("a/large.csv"), large);
  EXPECT_EQ(member("b/ñandú €.txt"), "texto ñ");
  EXPECT_EQ(member("log.txt"), "first\nsecond\n");
  // Only the archive is left in its folder: the spools were never named there.
  EXPECT_EQ(fs::directory_iterator(dest().parent_path())->path(), dest());
}

TEST_F(ZipStreamTest, MoreMembersThanTheShortCountHoldsTakeTheLargeDirectory) {
  ZipStream zip(dest());
  constexpr int MEMBERS = 70000;
  for (int i = 0; i < MEMBERS; ++i) zip.add("m/" + std::to_string(i), std::to_string(i * 3));
  zip.finish();

  EXPECT_EQ(test_archive(), 0);
  const std::string listing = run_command("unzip -l '" + dest().string() + "' | tail -1").output;
  EXPECT_NE(listing.find(std::to_string(MEMBERS) + " files"), std::string::npos) << listing;
  EXPECT_EQ(member("m/0"), "0");
  EXPECT_EQ(member("m/69999"), "209997");
}

TEST_F(ZipStreamTest, NamesAreFoundExactlyAndAddedOnce) {
  ZipStream zip(dest());
  // Enough names for the index to grow several times.
  for (int i = 0; i < 1000; ++i) zip.add("n/" + std::to_string(i) + ".json", "x");
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(zip.has("n/" + std::to_string(i) + ".json")) << i;
  for (const char* absent : {"n/1000.json", "n/1.jso", "n/", "N/1.json", ""}) {
    EXPECT_FALSE(zip.has(absent)) << absent;
  }
  EXPECT_THROW(zip.add("n/5.json", "again"), std::runtime_error);
  EXPECT_THROW(zip.add("../escape", "x"), std::invalid_argument);
  // A refused member leaves the stream writable.
  zip.add("last", "y");
  zip.finish();
  EXPECT_EQ(test_archive(), 0);
  EXPECT_EQ(member("n/5.json"), "x");
  EXPECT_EQ(member("last"), "y");
  EXPECT_THROW(zip.add("late", "z"), std::logic_error);
}

TEST_F(ZipStreamTest, AnUnfinishedStreamLeavesNothing) {
  fs::create_directories(dest().parent_path());
  {
    ZipStream zip(dest());
    zip.add("a", "b");
  }
  EXPECT_TRUE(fs::is_empty(dest().parent_path()));
  ZipStream empty(dest());
  EXPECT_THROW(empty.finish(), std::logic_error);
}

}  // namespace
}  // namespace qv::utils
