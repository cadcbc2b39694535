// The sanitizer reports of the PDF reader children a fuzz target starts: a child that crashes
// (any fatal signal) or breaks a sanitizer's rule ends only itself, and its parent sees no more
// than a failed reading. Every child writes its reports into a folder of the target's own, and
// the target fails on the input after which one appears.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

class ReaderReports {
 public:
  // Before the first child starts: the children inherit these options, this process read its
  // own when it started.
  ReaderReports()
      : dir_(std::filesystem::temp_directory_path() /
             ("reader_reports." + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string log = "log_path=" + (dir_ / "report").string();
    add_options("ASAN_OPTIONS", log + ":handle_abort=1:handle_sigill=1:handle_sigfpe=1");
    add_options("UBSAN_OPTIONS", log + ":print_stacktrace=1");
  }
  ~ReaderReports() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ReaderReports(const ReaderReports&) = delete;
  ReaderReports& operator=(const ReaderReports&) = delete;

  // Fails this process, showing the report, when a child reported.
  void check() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream report(entry.path());
      std::cerr << "A PDF reader child reported (" << entry.path().filename().string() << "):\n"
                << std::string(std::istreambuf_iterator<char>(report), {}) << std::flush;
      std::abort();
    }
  }

 private:
  static void add_options(const char* variable, const std::string& options) {
    const char* current = std::getenv(variable);
    const std::string value =
        current == nullptr || *current == '\0' ? options : std::string(current) + ":" + options;
    ::setenv(variable, value.c_str(), 1);
  }

  std::filesystem::path dir_;
};
