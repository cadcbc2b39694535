/*
 * Gives long work its stop question, tied to the shutdown's token, and its stopped answer.
 */
#include "api/long_work.h"

#include <nlohmann/json.hpp>

namespace qv::api {

utils::LoopStop long_work_stop(const std::stop_source& stopping) {
  return {.stop = stopping.get_token()};
}

json stopped_export() { return {{"ok", false}, {"reason", "stopped"}, {"stopped", true}}; }

}  // namespace qv::api
