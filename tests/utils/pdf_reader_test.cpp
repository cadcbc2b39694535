#include "utils/pdf_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/test_env.h"
#include "utils/resource_paths.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace qv::utils::pdf_reader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The tests' stand-in reader (tests/utils/fake_pdf_reader.cpp) put in a program folder of the
// test's own under the reader's name.
class PdfReaderTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    program_dir_ = root() / "bin";
    fs::create_directories(program_dir_);
    fs::copy_file(executable_path().parent_path() / "qv_fake_pdf_reader",
                  program_dir_ / PROGRAM_NAME);
  }

  // The failure of a job that must fail.
  static Failure failure_of(std::string_view job, const Launch& launch) {
    try {
      run(job, {}, launch);
    } catch (const Failure& failure) {
      return failure;
    }
    ADD_FAILURE() << job << " did not fail";
    return Failure("", "");
  }

  // True when every child of this process has been waited for.
  static bool no_child_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }

  fs::path program_dir_;
};

TEST_F(PdfReaderTest, TheReaderBesideTheProgramAnswersItsFields) {
  const std::string binary("a\0b", 3);
  EXPECT_EQ(run("echo", {"", binary, "pdf"}, {.program_dir = program_dir_}),
            (Fields{"", binary, "pdf"}));
  EXPECT_EQ(run("echo", {}, {.program_dir = program_dir_}), Fields{});
  EXPECT_TRUE(no_child_left());
}

// The descriptors this process leaves open without close-on-exec (the database, sockets, the
// instance lock) never reach the reader.
TEST_F(PdfReaderTest, TheReaderHoldsOnlyItsStandardDescriptors) {
  UniqueFd open(::open(root().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(open.valid());
  UniqueFd high(::dup2(open.get(), 251));
  ASSERT_EQ(high.get(), 251);
  EXPECT_EQ(run("descriptors", {"input"}, {.program_dir = program_dir_}), (Fields{"0", "1", "2"}));
}

// A reader that stops answering is killed at its time limit and waited for, whether it closed its
// end of the pipe or holds it open; one that answers past the bound is stopped there.
TEST_F(PdfReaderTest, AReaderThatDoesNotAnswerIsKilledAndWaitedFor) {
  const std::chrono::milliseconds short_limit(200);
  const struct {
    const char* job;
    std::chrono::milliseconds time_limit;
    const char* detail;
  } cases[] = {
      {"closes_its_pipe", short_limit, "the PDF reader ran past its time limit"},
      {"never_answers", short_limit, "the PDF reader ran past its time limit"},
      {"answers_past_the_bound", TIME_LIMIT, "the PDF reader's answer is over 4194304 bytes"},
  };
  for (const auto& c : cases) {
    const Failure failure =
        failure_of(c.job, {.program_dir = program_dir_, .time_limit = c.time_limit});
    EXPECT_EQ(failure.reason(), "pdf_unreadable") << c.job;
    EXPECT_EQ(failure.detail(), c.detail) << c.job;
    EXPECT_TRUE(no_child_left()) << c.job;
  }
}

TEST_F(PdfReaderTest, AReaderMissingOrNotExecutableSaysSo) {
  const fs::path empty = root() / "empty";
  fs::create_directories(empty);
  Failure missing = failure_of("echo", {.program_dir = empty});
  EXPECT_EQ(missing.reason(), "pdf_unreadable");
  EXPECT_EQ(missing.detail(), "the PDF reader qv_pdf_reader is missing beside the program");

  const fs::path unusable = root() / "unusable";
  fs::create_directories(unusable);
  qv::testing::write_file(unusable / PROGRAM_NAME, "#!/bin/sh\n");
  fs::permissions(unusable / PROGRAM_NAME, fs::perms::owner_read | fs::perms::owner_write);
  Failure refused = failure_of("echo", {.program_dir = unusable});
  EXPECT_EQ(refused.reason(), "pdf_unreadable");
  EXPECT_THAT(refused.detail(), HasSubstr("did not start: Permission denied"));

  // Where an install puts it, relative to the program's folder.
  const fs::path installed = (empty / QV_PDF_READER_INSTALL_DIR).lexically_normal();
  fs::create_directories(installed);
  fs::copy_file(program_dir_ / PROGRAM_NAME, installed / PROGRAM_NAME);
  EXPECT_EQ(find_program(empty), installed / PROGRAM_NAME);
  EXPECT_EQ(run("echo", {"x"}, {.program_dir = empty}), Fields{"x"});
  EXPECT_EQ(find_program(program_dir_), program_dir_ / PROGRAM_NAME);
}

TEST(PdfReaderText, LongTextsAreCutAtACharacterAndSayWhatWasLeftOut) {
  // 27 bytes of note: 65,509 kept of 200,000.
  EXPECT_EQ(bounded_text(std::string(200'000, 'x')),
            std::string(65'509, 'x') + "... [134491 bytes left out]");
  EXPECT_EQ(bounded_text(std::string(MAX_TEXT_BYTES, 'y')), std::string(MAX_TEXT_BYTES, 'y'));
  // Two-byte characters: the cut never falls inside one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  const std::string cut_accents = bounded_text(accents, 60);
  EXPECT_TRUE(is_valid_utf8(cut_accents)) << cut_accents;
  EXPECT_LE(cut_accents.size(), 60u);
  EXPECT_EQ(cut_accents, "éééééééééééééééééé... [164 bytes left out]");
}

}  // namespace
}  // namespace qv::utils::pdf_reader
