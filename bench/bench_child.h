// Runs one phase of a benchmark in a child process of its own, so its peak memory is its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace qv::bench {

struct Phase {
  double ms = 0;     // what `work` answered
  long peak_kb = 0;  // the child's peak resident set
};

// Runs `work` in a child process and reads back its answer and peak resident set.
inline Phase in_child(const std::function<double()>& work) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const double ms = work();
    const std::string text = fmt::format("{}", ms);
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  return {std::atof(text.c_str()), usage.ru_maxrss};
}

}  // namespace qv::bench
