// The note of documents still to render: held by its maker, taken only once its maker is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "services/issuing/pending_documents.h"
#include "support/test_env.h"
#include "utils/json_text.h"

namespace qv::services::invoice_files {
namespace {

namespace fs = std::filesystem;

class PendingDocumentTest : public qv::testing::IsolatedTest {};

TEST_F(PendingDocumentTest, ANoteIsTakenOnlyOnceItsMakerLetItGoAndOnlyWhileItIsThere) {
  const std::string fingerprint(64, 'A');
  const json extras = {{"language", "ca"}, {"pay_link", {{"url", "https://pay/1"}}}};
  std::optional<PendingDocument> made = PendingDocument::create(root(), fingerprint, extras);
  const std::vector<fs::path> notes = pending_notes(root());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(PendingDocument::claim(notes[0])) << "taken while its maker holds it";
  // A second note of the same record is refused, the first one kept.
  EXPECT_THROW(PendingDocument::create(root(), fingerprint, extras), std::system_error);
  EXPECT_EQ(pending_notes(root()), notes);

  // What the dead maker had rendered of it is removed; another record's files stay.
  const fs::path rendering = root() / RENDERING_FOLDER;
  const fs::path half = rendering / ("Factura_B1_A-1." + fingerprint + ".pdf");
  const fs::path other = rendering / ("Factura_B1_A-2." + std::string(64, 'B') + ".pdf");
  qv::testing::write_file(half, "half");
  qv::testing::write_file(other, "other");
  made.reset();
  std::optional<PendingDocument> taken = PendingDocument::claim(notes[0]);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fingerprint(), fingerprint);
  EXPECT_EQ(taken->extras(), extras);
  EXPECT_FALSE(fs::exists(half));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(PendingDocument::claim(notes[0])) << "taken twice";

  taken->finish();
  EXPECT_EQ(pending_notes(root()), std::vector<fs::path>{});
  EXPECT_FALSE(PendingDocument::claim(notes[0]));
}

// A note cut short still names its record: it is taken, with no run-time values.
TEST_F(PendingDocumentTest, AnUnreadableNoteIsTakenWithoutItsValues) {
  for (const std::string text : {"{not json", "", "[1]"}) {
    SCOPED_TRACE(text);
    const fs::path note = root() / RENDERING_FOLDER / (std::string(64, 'C') + ".pending");
    fs::create_directories(note.parent_path());
    qv::testing::write_file(note, text);
    std::optional<PendingDocument> taken = PendingDocument::claim(note);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->fingerprint(), std::string(64, 'C'));
    EXPECT_EQ(taken->extras(), json::object());
    taken->finish();
  }
}

// What is at a note's name instead of a regular file is left aside at once, never waited on
// (a FIFO's open would wait for a writer) nor taken for a note; a note beside it is taken.
TEST_F(PendingDocumentTest, WhatIsNoRegularFileAtANotesNameIsLeftAside) {
  const fs::path rendering = root() / RENDERING_FOLDER;
  fs::create_directories(rendering);
  const fs::path odd = rendering / (std::string(64, 'D') + ".pending");
  const fs::path target = root() / "elsewhere.pending";
  qv::testing::write_file(target, "{}");
  const struct {
    const char* kind;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(odd); }},
      {"a link to a note", [&] { fs::create_symlink(target, odd); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make();
    EXPECT_FALSE(PendingDocument::claim(odd));
    EXPECT_TRUE(fs::exists(fs::symlink_status(odd))) << "removed";
    fs::remove(odd);
  }
  const fs::path note = rendering / (std::string(64, 'E') + ".pending");
  qv::testing::write_file(note, "{}");
  EXPECT_TRUE(PendingDocument::claim(note));
}

// The note written again is whole at every moment and stays held by its maker.
TEST_F(PendingDocumentTest, ARewrittenNoteReplacesTheOldOneAndStaysHeld) {
  const std::string fingerprint(64, 'D');
  std::optional<PendingDocument> made =
      PendingDocument::create(root(), fingerprint, {{"language", "es"}});
  const json later = {{"language", "es"}, {"pay_link", {{"url", "https://pay/2"}}}};
  made->update_extras(later);
  const std::vector<fs::path> notes = pending_notes(root());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(utils::parse_trusted_json(qv::testing::read_file(notes[0])), later);
  EXPECT_FALSE(PendingDocument::claim(notes[0])) << "taken while its maker holds it";
  made.reset();
  std::optional<PendingDocument> taken = PendingDocument::claim(notes[0]);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->extras(), later);
}

}  // namespace
}  // namespace qv::services::invoice_files
