/*
 * Runs a PDF job in a separate process with limited resources and carries its input and answer as
 * length-prefixed fields. On the calling side, run writes the input to a memory file, spawns the
 * program, collects the answer from a pipe and turns a refusal, a crash or a timeout into a
 * Failure. On the spawned side, serve sets its limits, reads standard input to its end, calls the
 * job named on the command line and writes one answer to standard output. put_field and
 * take_fields must agree on the layout, and serve reads its arguments in the order run passes
 * them.
 */
#include "utils/pdf_reader.h"

#include <fcntl.h>
#include <podofo/podofo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/pdf_objects.h"
#include "utils/resource_paths.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

extern char** environ;

namespace qv::utils::pdf_reader {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ANSWERED = "ok";
constexpr std::string_view REFUSED = "failed";
constexpr const char* UNREADABLE = "pdf_unreadable";
// The reader's stack: ample for any sound PDF's nesting.
constexpr rlim_t STACK_BYTES = 1u << 20;
// Where an install puts the reader, relative to the program's folder.
constexpr const char* INSTALL_DIR = QV_PDF_READER_INSTALL_DIR;

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.pdf_reader"); }

// A message is its fields, each as its length and its bytes.
void put_field(std::string& out, std::string_view field) {
  // The length is in the machine's own byte order, which works because both processes run on the
  // same machine. An answer of "ok" with the one field "abc" takes 8 + 2 + 8 + 3 = 21 bytes.
  const uint64_t size = field.size();
  static_assert(sizeof size == FIELD_HEADER_BYTES);
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(field);
}

// Gives none when a length or a field runs past the end of the bytes. Empty input is a valid
// message of no fields, so a caller that needs a field must test for that itself.
std::optional<Fields> take_fields(std::string_view in) {
  Fields fields;
  while (!in.empty()) {
    uint64_t size = 0;
    if (in.size() < sizeof size) return std::nullopt;
    std::memcpy(&size, in.data(), sizeof size);
    in.remove_prefix(sizeof size);
    if (in.size() < size) return std::nullopt;
    fields.emplace_back(in.substr(0, size));
    in.remove_prefix(size);
  }
  return fields;
}

std::string answer(std::string_view kind, const Fields& fields) {
  std::string out;
  put_field(out, kind);
  for (const std::string& field : fields) put_field(out, field);
  return out;
}

// Reads the leading decimal digits; text that starts with none gives 0.
uint64_t number_of(const char* text) {
  uint64_t value = 0;
  const std::string_view view(text);
  std::from_chars(view.data(), view.data() + view.size(), value);
  return value;
}

// Bytes of address space this process holds now.
uint64_t address_space_bytes() {
  // The first number in statm is the process's whole virtual size in pages: 2500 pages of 4096
  // bytes give 10240000.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Takes the cause from errno, so it has to be called before anything else can change it.
Failure system_failure(const std::string& what) {
  return Failure(UNREADABLE, what + ": " + std::strerror(errno));
}

Failure ran_past() {
  logger()->warn("the PDF reader ran past its time limit and was stopped");
  return Failure(UNREADABLE, "the PDF reader ran past its time limit");
}

// Whole milliseconds until `deadline`, rounded up; none once it has passed.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  // poll takes a negative timeout as no limit at all, so a passed deadline must become 0. Rounding
  // up keeps poll from giving up early: 0.3 ms left waits 1 ms.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// The reader's process: on every way out of the caller it is killed if it still runs, and
// waited for.
class Child {
 public:
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  explicit Child(pid_t pid)
      : pid_(pid), handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool has_handle() const { return handle_.valid(); }

  // Its status once it has ended, none while it still runs at `deadline`.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // waitpid has no time limit of its own, so the wait is a poll on the pidfd; reap is called
      // only when the process has ended and then does not block.
      pollfd ended{handle_.get(), POLLIN, 0};
      const int polled = ::poll(&ended, 1, millis_left(deadline));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) throw system_failure("the PDF reader's end could not be awaited");
      if (polled == 0) return std::nullopt;
      return reap();
    }
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once waited for, the process number may be given to another process, so it is dropped here
    // and the destructor's test skips the kill. Without that test, kill with -1 would signal every
    // process this one may signal.
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  UniqueFd handle_;  // a pidfd: readable once the process has ended
};

std::string left_out_note(std::size_t bytes) {
  return "... [" + std::to_string(bytes) + " bytes left out]";
}

// Posix spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// The base is built first, from copies, so the strings are moved only after its message is made:
// "reason: detail", or the reason alone when the detail is empty.
Failure::Failure(std::string reason, std::string detail)
    : std::runtime_error(detail.empty() ? reason : reason + ": " + detail),
      reason_(std::move(reason)),
      detail_(std::move(detail)) {}

fs::path find_program(const fs::path& program_dir) {
  // An empty folder would make the candidates relative to the working directory, so it goes
  // straight to the failure.
  if (!program_dir.empty()) {
    for (const fs::path& candidate :
         {program_dir / PROGRAM_NAME, program_dir / INSTALL_DIR / PROGRAM_NAME}) {
      // With an error code a folder that cannot be examined counts as not holding the program,
      // where the other overload would throw.
      std::error_code ignored;
      if (fs::exists(candidate, ignored)) return candidate.lexically_normal();
    }
  }
  const std::string missing =
      "the PDF reader " + std::string(PROGRAM_NAME) + " is missing beside the program";
  logger()->error("{} ({})", missing, program_dir.string());
  throw Failure(UNREADABLE, missing);
}

Fields run(std::string_view job, const std::vector<std::string_view>& input, const Launch& launch) {
  std::string path = find_program(launch.program_dir.empty() ? executable_path().parent_path()
                                                             : launch.program_dir)
                         .string();
  UniqueFd memory(::memfd_create("qv-pdf-reader-input", MFD_CLOEXEC));
  if (!memory.valid()) throw system_failure("no input file for the PDF reader");
  // Written field by field: the input (a PDF of many megabytes) is never copied in memory.
  for (const std::string_view field : input) {
    const uint64_t size = field.size();
    write_all(memory.get(), std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    write_all(memory.get(), field);
  }
  // The child's standard input shares this descriptor's offset, which the writes left at the end;
  // without the rewind the child would read nothing.
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) throw system_failure("no input for the PDF reader");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw system_failure("no pipe to the PDF reader");
  UniqueFd from_child(ends[0]);
  UniqueFd to_parent(ends[1]);

  SpawnSetup setup;
  // Blocked and ignored signals are inherited across exec, so the child starts with none blocked
  // and all at their defaults. The attributes take effect only through the two flags set below.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The actions run in the order they are added: both dup2 calls must precede the closing of
  // descriptors from 3 up, which would close their sources. The copies made by dup2 are not
  // close-on-exec and so survive into the program.
  posix_spawn_file_actions_adddup2(&setup.actions, memory.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, to_parent.get(), STDOUT_FILENO);
  // Descriptors not marked close-on-exec (the database, sockets, the instance lock) stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  std::string job_name(job);
  std::string memory_limit = std::to_string(MEMORY_BYTES);
  std::string time_limit = std::to_string(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(launch.time_limit).count()));
  char* argv[] = {path.data(), job_name.data(), memory_limit.data(), time_limit.data(), nullptr};
  pid_t pid = 0;
  if (const int error =
          posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
      error != 0) {
    // posix_spawn returns its error instead of setting errno, which system_failure reads.
    errno = error;
    throw system_failure("the PDF reader " + path + " did not start");
  }
  const auto deadline = std::chrono::steady_clock::now() + launch.time_limit;
  // From here child owns the process, so each throw below also kills it and waits for it, even
  // when the pidfd could not be opened.
  Child child(pid);
  if (!child.has_handle()) throw system_failure("the PDF reader cannot be watched");
  // The pipe reports its end only when no write end is open; while this one stayed open, the loop
  // below would run to the deadline.
  to_parent.reset();
  memory.reset();

  std::string reply;
  char buffer[65536];
  for (;;) {
    pollfd ready{from_child.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, millis_left(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) throw system_failure("the PDF reader's answer could not be awaited");
    if (polled == 0) throw ran_past();
    // When the child closes its end, poll wakes too and read returns 0, which ends the loop.
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw system_failure("the PDF reader's answer could not be read");
    if (n == 0) break;
    // Tested before appending, so reply never grows past the limit. The limit covers the whole
    // message, field lengths and the leading "ok" included.
    if (reply.size() + static_cast<std::size_t>(n) > launch.answer_bytes) {
      throw Failure(UNREADABLE, "the PDF reader's answer is over " +
                                    std::to_string(launch.answer_bytes) + " bytes");
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // The same deadline covers the exit: with a limit of 10 seconds and an answer complete after 9,
  // the process has 1 second left to end.
  const std::optional<int> ended = child.wait_until(deadline);
  if (!ended) throw ran_past();
  const int status = *ended;
  // An answer counts only if the process also ended with status 0; even complete bytes are dropped
  // otherwise.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFSIGNALED(status)
                                ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "ended with status " + std::to_string(WEXITSTATUS(status));
    logger()->warn("the PDF reader {}", how);
    throw Failure(UNREADABLE, "the PDF reader " + how);
  }
  std::optional<Fields> fields = take_fields(reply);
  // The emptiness test must come before the first field is read. A refusal needs exactly three
  // fields, its kind, reason and detail, because the last two are indexed below.
  if (!fields || fields->empty() || ((*fields)[0] == REFUSED && fields->size() != 3) ||
      ((*fields)[0] != REFUSED && (*fields)[0] != ANSWERED)) {
    throw Failure(UNREADABLE, "the PDF reader gave no complete answer");
  }
  if ((*fields)[0] == REFUSED) throw Failure((*fields)[1], (*fields)[2]);
  fields->erase(fields->begin());
  return std::move(*fields);
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The count in the final note is at most the text's size, so a note made for the whole size is
  // the longest possible. For 1000 ASCII bytes and a limit of 100, it takes 25 bytes, 75 are kept,
  // and the note for 925 takes 24: 99 in all. Cutting at the end of a code point keeps characters
  // whole.
  const std::size_t longest_note = left_out_note(text.size()).size();
  std::size_t kept = 0;
  if (max_bytes > longest_note) {
    for_each_code_point(text, [&](std::size_t, std::size_t end, int32_t) {
      if (end > max_bytes - longest_note) return false;
      kept = end;
      return true;
    });
  }
  return std::string(text.substr(0, kept)) + left_out_note(text.size() - kept);
}

int serve(int argc, char** argv, const std::map<std::string, Job, std::less<>>& jobs) {
  if (argc != 4) return 2;
  // The limit counts address space already mapped, so the allowance is added to it. The input,
  // read later, comes out of that allowance.
  const uint64_t memory = address_space_bytes() + number_of(argv[2]);
  const rlimit address_space{memory, memory};
  ::setrlimit(RLIMIT_AS, &address_space);
  // Deep nesting makes the library recurse: a small stack ends it at once, where the default one
  // lets it grind on for the whole time limit.
  const rlimit stack{STACK_BYTES, STACK_BYTES};
  ::setrlimit(RLIMIT_STACK, &stack);
  // This limit counts processor time, while run measures elapsed time. A limit of 1500 ms arrives
  // as 2 and becomes 3 here, so a busy single thread normally meets the caller's deadline first;
  // this one still holds if the caller is gone.
  const rlim_t seconds = number_of(argv[3]) + 1;
  const rlimit cpu{seconds, seconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  pdf::quiet_podofo();
  std::string reply;
  // Failure derives from std::runtime_error, so its handler must stand before the one for
  // std::exception, which would replace its reason with UNREADABLE.
  try {
    const auto job = jobs.find(std::string_view(argv[1]));
    if (job == jobs.end()) throw Failure(UNREADABLE, std::string("no job ") + argv[1]);
    std::optional<Fields> input = take_fields(read_to_end(STDIN_FILENO));
    if (!input) throw Failure(UNREADABLE, "the PDF reader's input is cut short");
    reply = answer(ANSWERED, job->second(*input));
  } catch (const Failure& failure) {
    reply = answer(REFUSED, {failure.reason(), failure.detail()});
  } catch (const PoDoFo::PdfError& error) {
    reply = answer(REFUSED, {UNREADABLE, pdf::error_text(error)});
  } catch (const std::exception& error) {
    reply = answer(REFUSED, {UNREADABLE, error.what()});
  }
  write_all(STDOUT_FILENO, reply);
  // A refusal also ends with 0: run treats any other status as a crash and would discard the
  // reason and detail just written.
  return 0;
}

}  // namespace qv::utils::pdf_reader
