/*
 * Exercises the on-disk archive of received invoices: archive() files a document in a year folder
 * under a stem built from its parts, puts an embedded PDF beside it and returns paths and hashes,
 * which open_file() and copy_to() then take. Sources are written to a "picked" folder apart from
 * the archive, so a copy can be told from its source. Opening goes through a launcher that the
 * test passes in, which records or refuses the request.
 */
#include "services/received/received_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/source_paths.h"
#include "support/test_env.h"
#include "utils/pkcs12.h"
#include "utils/timezone.h"

namespace qv::services::received_files {
namespace {

namespace fs = std::filesystem;

// Read at program start, before a test runs. It must contain the text "Material de oficina", which
// one test edits, and an embedded PDF.
const std::string FIXTURE =
    testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml");

class ReceivedFiles : public testing::IsolatedTest {
 protected:
  fs::path outside(const std::string& name, const std::string& data) {
    const fs::path path = root() / "picked" / name;
    fs::create_directories(path.parent_path());
    testing::write_file(path, data);
    return path;
  }
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
    return out;
  }
};

TEST(ReceivedFileNames, SafeNames) {
  struct Case {
    std::vector<std::string> parts;
    std::string stem;
  };
  // Parts are joined with an underscore, and a run of other characters inside a part becomes one
  // hyphen: "Camp, S.L." gives "Camp-S.L" once the final dot is trimmed. A part with nothing left,
  // such as "..", drops out without leaving a second underscore; when no part is left, the stem is
  // "document".
  const std::vector<Case> cases = {
      {{"B76543210", "A/2026/118"}, "B76543210_A-2026-118"},
      {{"Camp, S.L."}, "Camp-S.L"},
      {{"Ñandú", "2026·07"}, "and_2026-07"},
      {{"", ""}, "document"},
      {{std::string(100, 'x')}, std::string(80, 'x')},
      {{"a", "..", "b"}, "a_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_name(c.parts), c.stem);
  // The length limit is applied after trimming: the first 7 characters of "abcdef-ghi" end in a
  // hyphen, and it stays.
  EXPECT_EQ(safe_name({"abcdef-ghi"}, 7), "abcdef-");
}

TEST_F(ReceivedFiles, WhatLiesInsideTheArchive) {
  const fs::path archive_root = received_root();
  // Shares its leading characters with the archive root, so a plain string-prefix test would take
  // it for a path inside.
  const std::string sibling = archive_root.string() + "-old";
  fs::create_directories(sibling);
  struct Case {
    std::string path;
    bool inside;
  };
  // The path with two ".." steps starts inside the archive but resolves to a file beside it, so
  // the resolved path has to decide.
  const std::vector<Case> cases = {
      {archive_root.string(), true},
      {(archive_root / "2026" / "x.xml").string(), true},
      {(archive_root / "2026" / ".." / ".." / "invoices.db").string(), false},
      {sibling + "/x.xml", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_received(c.path), c.inside) << c.path;
  fs::create_symlink(archive_root, root() / "link");
  EXPECT_TRUE(is_received((root() / "link" / "2026").string()));
}

TEST_F(ReceivedFiles, ArchivingTwiceKeepsOneCopyOfEach) {
  const fs::path source = outside("factura.XML", FIXTURE);
  const ArchiveResult first = archive(source, "2026-03-15", "B76543210", "F-2026/7");
  const ArchiveResult again = archive(source, "2026-03-15", "B76543210", "F-2026/7");
  EXPECT_EQ(first.original, again.original);
  EXPECT_EQ(first.attachment, again.attachment);
  const fs::path year = received_root() / "2026";
  EXPECT_EQ(fs::path(first.original), year / "B76543210_F-2026-7.xml");
  EXPECT_EQ(fs::path(first.attachment), year / "B76543210_F-2026-7.pdf");
  EXPECT_EQ(names_in(year),
            (std::set<std::string>{"B76543210_F-2026-7.xml", "B76543210_F-2026-7.pdf"}));
  // sha256sum prints one line per file, starting with 64 hex digits, so the substrings are the
  // digests of the source and of its archived copy.
  const auto sums = testing::run_command("sha256sum " + source.string() + " " + first.original);
  EXPECT_EQ(sums.output.substr(0, 64), sums.output.substr(sums.output.find('\n') + 1, 64));
  EXPECT_EQ(testing::run_command("qpdf --check " + first.attachment + " >/dev/null 2>&1").status,
            0);

  // Other content under the same stem takes the next free number, never the old name.
  std::string other = FIXTURE;
  // Swaps the 8 bytes of "Material" for 8 others. The embedded PDF is unchanged, yet it is filed
  // again as _2, which keeps a document and its attachment under one stem.
  other.replace(other.find("Material de oficina"), 8, "Otro mat");
  const ArchiveResult second =
      archive(outside("otra.xml", other), "2026-03-15", "B76543210", "F-2026/7");
  EXPECT_EQ(fs::path(second.original).filename(), "B76543210_F-2026-7_2.xml");
  EXPECT_EQ(fs::path(second.attachment).filename(), "B76543210_F-2026-7_2.pdf");
  EXPECT_EQ(testing::read_file(first.original), FIXTURE);

  // A source already archived stays where it is.
  const ArchiveResult kept = archive(first.original, "2026-03-15", "B76543210", "F-2026/7");
  EXPECT_EQ(kept.original, first.original);
  EXPECT_EQ(kept.attachment, first.attachment);
}

TEST_F(ReceivedFiles, SuffixesAndYears) {
  struct Case {
    std::string name;
    std::string data;
    std::string date;
    std::string suffix;
  };
  const std::string year = std::to_string(utils::now_local().year);
  // A known suffix is kept in lower case even when the bytes disagree, as with pdf-named.xml;
  // otherwise content starting with %PDF- gives .pdf and the rest .xml.
  const std::vector<Case> cases = {
      {"noext", "%PDF-1.4 x", "2025-01-02", ".pdf"},
      {"noext2", "<x/>", "15/03/2026", ".xml"},
      {"page.html", "<html/>", "", ".xml"},
      {"scan.PDF", "%PDF-1.4 y", "2024-05-05", ".pdf"},
      {"signed.xsig", "<s/>", "2024-05-05", ".xsig"},
      {"pdf-named.xml", "%PDF-1.4 z", "2024-05-05", ".xml"},
  };
  for (const Case& c : cases) {
    const ArchiveResult kept = archive(outside(c.name, c.data), c.date, "", c.name);
    EXPECT_EQ(fs::path(kept.original).extension(), c.suffix) << c.name;
    // A year is taken from the date only with a hyphen at index 4: "2025-01-02" files under 2025,
    // while "15/03/2026" has a 3 there and falls back to the current year, as the empty date does.
    const std::string expected_year =
        c.date.size() == 10 && c.date[4] == '-' ? c.date.substr(0, 4) : year;
    EXPECT_EQ(fs::path(kept.original).parent_path().filename(), expected_year) << c.name;
    EXPECT_EQ(kept.attachment, c.data.starts_with("%PDF-") ? kept.original : "") << c.name;
  }
  // No case above is dated 2023, so the absent folder shows that a missing source or a directory
  // fails without leaving a year folder behind.
  EXPECT_THROW(archive((root() / "missing.xml").string(), "2023-01-01"), std::exception);
  EXPECT_THROW(archive(root().string(), "2023-01-01"), std::exception);
  EXPECT_FALSE(fs::exists(received_root() / "2023"));
}

TEST_F(ReceivedFiles, OpenAndCopyOnlyArchivedFiles) {
  const ArchiveResult kept = archive(outside("f.xml", FIXTURE), "2026-03-15", "B1", "1");
  std::vector<std::string> launched;
  const auto launcher = [&](const std::string& uri) {
    launched.push_back(uri);
    return true;
  };
  // In turn: no path, a file outside the archive, a folder inside it, and an archive path with no
  // file. They share one reason and never reach the launcher.
  for (const std::string& path :
       {std::string(), outside("x.xml", "x").string(), (received_root() / "2026").string(),
        (received_root() / "2026" / "gone.xml").string()}) {
    EXPECT_EQ(open_file(path, "", nullptr, launcher),
              (json{{"ok", false}, {"reason", "not_found"}}))
        << path;
  }
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(open_file(kept.attachment, kept.attachment_sha256, nullptr, launcher),
            (json{{"ok", true}}));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(open_file(kept.original, kept.original_sha256, nullptr,
                      [](const std::string&) { return false; }),
            (json{{"ok", false}, {"reason", "open_failed"}}));

  const fs::path target = outside("copy.xml", "old");
  EXPECT_EQ(copy_to(kept.original, target), (json{{"ok", true}, {"path", target.string()}}));
  EXPECT_EQ(testing::read_file(target), FIXTURE);
  const fs::path folder = root() / "picked";
  // Given a folder, the copy lands in it under the archived file's name, but the returned path is
  // still the folder.
  EXPECT_EQ(copy_to(kept.original, folder)["path"], folder.string());
  EXPECT_EQ(testing::read_file(folder / fs::path(kept.original).filename()), FIXTURE);
  EXPECT_EQ(copy_to(target, root() / "c2.xml")["reason"], "not_found");
  EXPECT_TRUE(copy_to(kept.original, (root() / "no" / "dir" / "c.xml").string())["reason"]
                  .get<std::string>()
                  .starts_with("copy_failed: "));
}

// A file under a row's path opens only when it holds the bytes whose hash the row keeps; one of
// other bytes is kept aside, unless another row holds it as its own.
TEST_F(ReceivedFiles, OpensOnlyTheRowsOwnBytes) {
  struct Case {
    std::string name;
    bool other_bytes;     // the file under the path was replaced by other bytes
    bool kept_hash;       // the row keeps a hash (false: a row of before)
    bool held_elsewhere;  // another row names the file with the bytes now there
    std::string reason;   // "" when it opens
    bool moved;           // the file left the row's path, kept as "<name>.not_own"
  };
  const std::vector<Case> cases = {
      {"own bytes", false, true, false, "", false},
      {"row of before", true, false, false, "", false},
      {"other bytes", true, true, false, "not_own", true},
      {"another row's file", true, true, true, "not_own", false},
  };
  for (const Case& c : cases) {
    const ArchiveResult kept =
        archive(outside(c.name + ".pdf", "%PDF-1.4 " + c.name), "2026-03-15", "B1", c.name);
    const std::string other = "%PDF-1.4 another store's " + c.name;
    // The hash in kept still describes the earlier bytes, and that mismatch is what open_file()
    // has to notice.
    if (c.other_bytes) testing::write_file(kept.original, other);
    std::vector<std::string> asked;
    int launched = 0;
    const json opened = open_file(
        kept.original, c.kept_hash ? kept.original_sha256 : "",
        [&](const std::string& sha256) {
          asked.push_back(sha256);
          return c.held_elsewhere;
        },
        [&](const std::string&) { return ++launched > 0; });
    EXPECT_EQ(opened.value("reason", ""), c.reason) << c.name;
    EXPECT_EQ(launched, c.reason.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(kept.original), !c.moved) << c.name;
    if (c.reason.empty()) continue;
    // The lookup is asked once, about the hash of the bytes found on disk and not the one the row
    // keeps. Its answer decides whether the file is moved aside or left for the other row.
    EXPECT_EQ(asked, std::vector<std::string>{utils::sha256_hex(other)}) << c.name;
    const fs::path aside = kept.original + ".not_own";
    EXPECT_EQ(fs::exists(aside), c.moved) << c.name;
    if (c.moved) {
      EXPECT_EQ(testing::read_file(aside), other) << c.name;
      EXPECT_NE(opened["message"].get<std::string>().find(aside.filename().string()),
                std::string::npos)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::services::received_files
