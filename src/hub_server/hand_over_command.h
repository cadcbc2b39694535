// The hub operator's hand-over at the command line (`--hub --hand-over DEVICE`): a claim code
// issued straight into hub.db and printed, the recovery of last resort when no manager's device
// can hand over any more.
#pragma once

#include <string>

namespace qv::hub {

// Issues the claim code for `device_id` as `role` with `store_code` in tenant "default" of the
// hub.db in `folder`, in place of device `replaces` when not empty, and prints it on the standard
// output. Exit codes: 0 printed, 1 the database cannot be opened, 2 a refused hand-over (the
// reason on the standard error); a file of hub.db that is no regular file of this user is thrown
// (utils::UnusableLockFile).
int hand_over_command(const std::string& folder, const std::string& device_id,
                      const std::string& role, const std::string& store_code,
                      const std::string& replaces);

}  // namespace qv::hub
