// Test isolation: every test process gets its own application data folder, configuration
// folder, runtime folder and home, so tests never touch the real home and run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// A fresh folder, removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points QUORVANTA_DATA_DIR, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, TEMP and HOME into `root`.
void isolate_environment(const std::filesystem::path& root);

// Fixture for tests that want a clean set of folders of their own, created in SetUp; TearDown
// restores the variables the process had before.
class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return root() / "appdata"; }
  std::filesystem::path config_home() const { return root() / "xdg-config"; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

// Runs a shell command and returns what it printed on standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);

// A shell prefix for a command that opens GTK windows. GTK's libraries keep no frame pointers:
// under the sanitizers the command unwinds its allocations in full, so a leak report names the
// library that leaked and tests/lsan.supp can tell it from ours.
inline constexpr const char* FULL_UNWIND_ENV =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS}:fast_unwind_on_malloc=0\" ";

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);

// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& contents);

}  // namespace qv::testing
