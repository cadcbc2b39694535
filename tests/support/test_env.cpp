/*
 * Gives tests private folders, temporary environment changes, shell commands and whole-file reads
 * and writes. isolated_folders() creates the folders and pairs them with variables;
 * isolate_environment() sets those for good, while IsolatedTest holds a ScopedEnv for each and so
 * can put the former values back. TempDir takes its parent from a path cached on first use, so
 * later changes to TEMP do not move it.
 */
#include "support/test_env.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

// Paired by position with kFolders in isolated_folders(): both arrays need the same length and
// order, so that HOME, for example, gets "home".
constexpr const char* kIsolatedVariables[] = {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME",
                                              "XDG_RUNTIME_DIR", "TEMP", "HOME"};

// The system's temporary folder as it was before any test pointed TEMP elsewhere.
const fs::path& base_temp_dir() {
  static const fs::path base = fs::temp_directory_path();
  return base;
}

// Creates the private folders under `root`, paired with the variables that name them.
std::vector<std::pair<const char*, fs::path>> isolated_folders(const fs::path& root) {
  static constexpr const char* kFolders[] = {"appdata", "xdg-config", "xdg-runtime", "temp",
                                             "home"};
  std::vector<std::pair<const char*, fs::path>> folders;
  for (std::size_t i = 0; i < std::size(kIsolatedVariables); ++i) {
    fs::path dir = root / kFolders[i];
    fs::create_directories(dir);
    // Replacing the mode gives exactly 0700 whatever the umask, the access XDG_RUNTIME_DIR is
    // expected to have.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    folders.emplace_back(kIsolatedVariables[i], dir);
  }
  return folders;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (base_temp_dir() / "qv-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in place, so it needs a writable string, which
  // then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all() reports a failed removal instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied because setenv() may invalidate the pointer. An empty `old_` means the variable was
  // unset, which the destructor restores differently from one set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void isolate_environment(const fs::path& root) {
  for (const auto& [name, folder] : isolated_folders(root)) setenv(name, folder.c_str(), 1);
}

void IsolatedTest::SetUp() {
  for (const auto& [name, folder] : isolated_folders(dir_.path())) {
    saved_.push_back(std::make_unique<ScopedEnv>(name, folder.c_str()));
  }
}

// Destroying the ScopedEnv objects restores the variables while `dir_` still exists; the folder
// goes later, with the fixture.
void IsolatedTest::TearDown() { saved_.clear(); }

CommandResult run_command(const std::string& command) {
  CommandResult result;
  // The pipe carries standard output only; a caller that wants error messages too adds 2>&1 to the
  // command.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // An ordinary exit gives its code, so `exit 3` yields 3; a shell ended by a signal yields -1, as
  // does a failed popen().
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace qv::testing
