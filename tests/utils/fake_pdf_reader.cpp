// A stand-in for the PDF reader program that speaks its protocol with jobs that misbehave on
// purpose; the tests of the reader's caller put it in place of qv_pdf_reader.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "utils/pdf_reader.h"

namespace {

using qv::utils::pdf_reader::Fields;

// The descriptors this process holds, besides the one that lists them.
Fields descriptors(const Fields&) {
  Fields open;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) throw std::runtime_error("/proc/self/fd cannot be listed");
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != std::to_string(::dirfd(folder))) {
      open.push_back(name);
    }
  }
  ::closedir(folder);
  std::sort(open.begin(), open.end());
  return open;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  return qv::utils::pdf_reader::serve(
      argc, argv,
      {{"echo", [](const Fields& input) { return input; }},
       {"descriptors", descriptors},
       {"closes_its_pipe",
        [](const Fields&) -> Fields {
          ::close(STDOUT_FILENO);
          wait_forever();
        }},
       {"never_answers", [](const Fields&) -> Fields { wait_forever(); }},
       {"answers_past_the_bound", [](const Fields&) {
          return Fields{std::string(qv::utils::pdf_reader::MAX_ANSWER_BYTES, 'x')};
        }}});
}
