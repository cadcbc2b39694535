/*
 * Opens an existing hub.db through HubCore, asks it for one hand-over in tenant "default" and
 * prints the answer as text. Opening and handing over run in separate try blocks, so the message
 * on the standard error tells which of the two failed. The claim code goes to the standard output
 * only after the hand-over has succeeded.
 */
#include "hub_server/hand_over_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "hub_server/core.h"
#include "utils/lock_identity.h"

namespace qv::hub {

int hand_over_command(const std::string& folder, const std::string& device_id,
                      const std::string& role, const std::string& store_code,
                      const std::string& replaces) {
  const std::filesystem::path db = std::filesystem::path(folder) / "hub.db";
  // Declared outside the first try block so that the opened hub lives on into the second one.
  std::unique_ptr<HubCore> core;
  try {
    // Only a hub that exists hands over: a mistyped folder makes no new, empty hub.
    if (!std::filesystem::is_regular_file(db)) throw std::runtime_error("no hub.db in " + folder);
    core = std::make_unique<HubCore>(db.string(), "standalone", RegistrationLimits{},
                                     HandOverRules{}, HubUse::command);
  } catch (const utils::UnusableLockFile&) {
    throw;  // the start's refusal by name
  } catch (const std::exception& error) {
    // Also reached by the missing hub.db thrown above, so a wrong folder ends with exit code 1 and
    // creates nothing.
    std::fprintf(stderr, "Quorvanta --hub --hand-over: cannot open the hub: %s\n", error.what());
    return 1;
  }
  try {
    const json answer = core->hand_over_locally("default", json{{"device_id", device_id},
                                                                {"role", role},
                                                                {"store_code", store_code},
                                                                {"replaces", replaces}});
    // The answer is const, and operator[] on a const json adds no missing key: every key read
    // below must be in the answer.
    const json& handed = answer["handover"];
    std::string what = handed["role"] == "manager"
                           ? std::string("the manager role")
                           : "store code " + handed["store_code"].get<std::string>();
    if (!handed["replaces"].get<std::string>().empty()) {
      // The closing comma ends the inserted clause: "Hand-over of store code 12, replacing device
      // A, to device B".
      what += ", replacing device " + handed["replaces"].get<std::string>() + ",";
    }
    std::printf("Hand-over of %s to device %s, good once until %s. Claim code:\n%s\n", what.c_str(),
                handed["device_id"].get<std::string>().c_str(),
                handed["expires_at"].get<std::string>().c_str(),
                answer["claim_code"].get<std::string>().c_str());
    return 0;
  } catch (const HubError& error) {
    // A refusal carries a reason and a message, and its own exit code 2 sets it apart from other
    // failures here, which give 1.
    std::fprintf(stderr, "Quorvanta --hub --hand-over: %s: %s\n", error.reason.c_str(),
                 error.message.c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorvanta --hub --hand-over: %s\n", error.what());
    return 1;
  }
}

}  // namespace qv::hub
