// Who works in this session: with no accounts the implicit administrator, with only one active
// user without a password that user, else whoever signs in through the login window. The gate
// fails open when its own machinery is broken, but never takes an unreadable user table for an
// empty one; the login window fails closed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/window_host.h"
#include "shell/store_check.h"
#include "utils/json_fwd.h"

namespace qv::shell {

struct GateResult {
  bool passed = false;
  // The signed-in user's row dictionary; null with passed true is the implicit administrator.
  std::shared_ptr<const json> session_user;
  // Why the store could not be read, when that kept the gate shut.
  std::optional<StartFailure> failure;
  // The end signal that closed the login window.
  std::optional<std::string> ended_by;
};

using LoginWindowRunner = std::function<GateResult(bool dev_mode)>;
// A new browser component; throws api::ComponentMissing when there is none.
using HostLoader = std::function<std::unique_ptr<api::WindowHost>()>;

GateResult check_access_gate(bool dev_mode, const LoginWindowRunner& run_login_window);

// Opens the login window on a host of its own and runs its loop until it closes; the page comes
// from the first of `bundle_folders` that holds it. An end signal closes it as the user would,
// and the result says which one did.
GateResult run_login_window(bool dev_mode, const HostLoader& load_host,
                            const std::vector<std::filesystem::path>& bundle_folders);

}  // namespace qv::shell
