// The desktop mode's command line and the program's usage: what each mode accepts, with its
// defaults and exit statuses.
#pragma once

#include <string>
#include <vector>

namespace qv::shell {

struct DesktopOptions {
  enum class Ask { run, help, version, usage_error };
  Ask ask = Ask::run;
  bool dev = false;
  // The option that was not understood, for a usage error.
  std::string unknown;
};

// `args` holds the arguments after the program's path.
DesktopOptions read_desktop_options(const std::vector<std::string>& args);

// The usage of every mode (the desktop, --dev, --hub, --mcp-stdio) with their options, their
// defaults and the exit statuses.
std::string usage_text();

}  // namespace qv::shell
