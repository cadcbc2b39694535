/*
 * Checks the two pieces around file dialogs: turning a filter text such as "Norma 43
 * (*.n43;*.txt)" into patterns and then into globs, and the record of paths a dialog answered. The
 * filter tests are plain tables of input and expected output. The path tests work on real files
 * and links under a temporary root, because the answers depend on where a path really leads and
 * not on its spelling.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/file_filter.h"
#include "api/picked_paths.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The label keeps the whole text, parentheses included. Without usable patterns, either no
// parentheses or just a blank between them, the pattern falls back to "*".
TEST(FileFilterText, CaptionAndPatterns) {
  struct Case {
    std::string text;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"Norma 43 (*.n43;*.txt)", "*.n43;*.txt"},
      {"All files (*.*)", "*.*"},
      {"Sheets (x) (*.csv)", "*.csv"},  // the last parentheses hold the patterns
      {"No patterns", "*"},
      {"Empty ( )", "*"},
  };
  for (const Case& c : cases) {
    const FileFilter filter = file_filter_from_text(c.text);
    EXPECT_EQ(filter.label, c.text);
    EXPECT_EQ(filter.pattern, c.pattern) << c.text;
  }
}

// Each letter becomes a class with the written case first, so n gives [nN] and T gives [Tt], while
// digits stay as they are. Blank parts between semicolons are dropped, and a bracket range such as
// [0-9] passes through unchanged.
TEST(FileFilterGlobs, MatchWithoutCaseAndTakeStarDotStarAsEverything) {
  struct Case {
    std::string pattern;
    std::vector<std::string> globs;
  };
  const std::vector<Case> cases = {
      {"*.n43;*.TXT", {"*.[nN]43", "*.[Tt][Xx][Tt]"}},
      {"*.*", {"*"}},
      {" *.q43 ; ;", {"*.[qQ]43"}},
      {"data[0-9].csv", {"[dD][aA][tT][aA][0-9].[cC][sS][vV]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_patterns({"x", c.pattern}), c.globs) << c.pattern;
  }
}

class PickedPathsTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    dir = root() / "picks";
    fs::create_directories(dir / "in");
  }
  // The name may carry a subfolder, as in "in/a.xml"; SetUp has already made that one.
  fs::path file(const std::string& name) {
    const fs::path path = dir / name;
    qv::testing::write_file(path, "x");
    return path;
  }
  fs::path dir;
  PickedPaths picked;
};

TEST_F(PickedPathsTest, OnlyWhatADialogAnsweredIsHeld) {
  const fs::path chosen = file("chosen.xml");
  const fs::path other = file("other.xml");
  picked.remember(chosen, PickedPaths::Kind::file);
  EXPECT_TRUE(picked.holds(chosen));
  // A different spelling of the same file: in/.. leads back to dir, so this is chosen.xml again.
  EXPECT_TRUE(picked.holds(dir / "in" / ".." / "chosen.xml"));
  EXPECT_FALSE(picked.holds(other));
  EXPECT_FALSE(picked.holds(""));
  // A picked file is no folder: nothing below it or beside it is held.
  EXPECT_FALSE(picked.folder_holds(chosen));
  EXPECT_FALSE(picked.folder_holds(dir / "in"));
}

TEST_F(PickedPathsTest, APickedFolderHoldsWhatLiesBelowIt) {
  picked.remember(dir / "in", PickedPaths::Kind::folder);
  // The file is written after the pick, so the answer cannot come from a list of contents taken at
  // that time.
  const fs::path inner = file("in/a.xml");
  EXPECT_TRUE(picked.folder_holds(inner));
  EXPECT_TRUE(picked.folder_holds(dir / "in"));
  EXPECT_TRUE(picked.holds(dir / "in"));
  // "in-other" begins with the same letters as "in"; a plain comparison of text prefixes would
  // wrongly accept it.
  EXPECT_FALSE(picked.folder_holds(dir / "in-other" / "a.xml"));
  // The text starts with the picked folder, but the path resolves to dir/b.xml, which lies beside
  // it.
  EXPECT_FALSE(picked.folder_holds(dir / "in" / ".." / "b.xml"));
}

TEST_F(PickedPathsTest, ALinkSwappedAfterThePickIsNotHeld) {
  const fs::path target = file("real.xml");
  const fs::path secret = file("secret.xml");
  const fs::path link = dir / "link.xml";
  fs::create_symlink(target, link);
  picked.remember(link, PickedPaths::Kind::file);
  EXPECT_TRUE(picked.holds(link));
  fs::remove(link);
  fs::create_symlink(secret, link);
  // The link's own path is the same as when it was picked, yet it now leads to secret.xml, so the
  // place it led to at the pick must count as well.
  EXPECT_FALSE(picked.holds(link));
}

}  // namespace
}  // namespace qv::api
