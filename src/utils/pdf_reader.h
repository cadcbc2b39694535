// The one bounded reader of PDFs from outside: PoDoFo faults on some damaged files (a crash, a
// leak, a loop), so every job that parses one runs in the reader program, a process of its own
// limited in memory and time, whose end is that file's failure and never the program's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::utils::pdf_reader {

// The reader program, installed beside the program.
inline constexpr std::string_view PROGRAM_NAME = "qv_pdf_reader";
// What the reader may take beyond what it holds when it starts, and how long it may run.
inline constexpr uint64_t MEMORY_BYTES = 1024ull * 1024 * 1024;
inline constexpr std::chrono::seconds TIME_LIMIT{30};
// The most a job may hand back.
inline constexpr std::size_t MAX_ANSWER_BYTES = 256u << 20;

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

// Runs `job` in the reader program on `input` and answers the fields it handed back; throws
// Failure. The reader is started by posix_spawn (a fork of this threaded process could deadlock
// on a lock it inherited), given its input through a memory file and stopped at the time limit.
Fields run(std::string_view job, const std::vector<std::string_view>& input);

// The reader program's side: one job by its name. A job throws Failure for its own refusals;
// any other exception is "pdf_unreadable" with its text.
using Job = std::function<Fields(const Fields& input)>;

// The reader program's main: limits itself, reads its input from standard input, runs the job
// named by argv[1] and writes the answer to standard output. Answers the exit status.
int serve(int argc, char** argv, const std::map<std::string, Job, std::less<>>& jobs);

}  // namespace qv::utils::pdf_reader
