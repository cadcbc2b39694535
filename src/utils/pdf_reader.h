// The one bounded reader of PDFs from outside: PoDoFo faults on some damaged files (a crash, a
// leak, a loop), so every job that parses one runs in the reader program, a process of its own
// limited in memory and time, whose end is that file's failure and never the program's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::utils::pdf_reader {

// The reader program, built beside the program.
inline constexpr std::string_view PROGRAM_NAME = "qv_pdf_reader";
// What the reader may take beyond what it holds when it starts, and how long it may run.
inline constexpr uint64_t MEMORY_BYTES = 1024ull * 1024 * 1024;
inline constexpr std::chrono::seconds TIME_LIMIT{30};
// The most an answer holds, its fields' lengths included, unless its caller allows more; the
// caller stops reading there.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4u << 20;
// The most one text of an answer holds.
inline constexpr std::size_t MAX_TEXT_BYTES = 64u << 10;
// What each field of an answer takes beyond its bytes: its length.
inline constexpr std::size_t FIELD_HEADER_BYTES = sizeof(uint64_t);

// A job that did not answer: `reason` is the job's own ("pdf_encrypted", ...) or "pdf_unreadable"
// when the reader crashed, ran out of time or memory, or could not start; `detail` says how.
class Failure : public std::runtime_error {
 public:
  Failure(std::string reason, std::string detail);
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

using Fields = std::vector<std::string>;

// How a job runs; the defaults are the program's.
struct Launch {
  // Where the program lies that the reader is found for; empty: this one's folder.
  std::filesystem::path program_dir;
  std::chrono::milliseconds time_limit = TIME_LIMIT;
  std::size_t answer_bytes = MAX_ANSWER_BYTES;
};

// The reader of the program in `program_dir`: beside it, else where an install puts it (a folder
// relative to the program's). Failure "pdf_unreadable" saying it is missing otherwise.
std::filesystem::path find_program(const std::filesystem::path& program_dir);

// Runs `job` in the reader program on `input` and answers the fields it handed back; throws
// Failure. The reader is started by posix_spawn (a fork of this threaded process could deadlock
// on a lock it inherited) holding only its standard descriptors, given its input through a
// memory file, and killed when it runs past the time limit or answers past the bound; it has
// ended and been waited for whenever this returns or throws.
Fields run(std::string_view job, const std::vector<std::string_view>& input,
           const Launch& launch = {});

// The text cut to at most `max_bytes` at a character's boundary, ending in a note of how many
// bytes were left out; the text itself when it fits.
std::string bounded_text(std::string_view text, std::size_t max_bytes = MAX_TEXT_BYTES);

// The reader program's side: one job by its name. A job throws Failure for its own refusals;
// any other exception is "pdf_unreadable" with its text.
using Job = std::function<Fields(const Fields& input)>;

// The reader program's main: limits itself, reads its input from standard input, runs the job
// named by argv[1] and writes the answer to standard output. Answers the exit status.
int serve(int argc, char** argv, const std::map<std::string, Job, std::less<>>& jobs);

}  // namespace qv::utils::pdf_reader
