// The bridge's relaunch: a fresh copy of the program, marked "--relaunch", started as a detached
// process that inherits no descriptor, then every window closed so that this copy shuts down.
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "utils/logging.h"
#include "utils/single_instance.h"

extern char** environ;

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Starts `executable` with `arguments` in a session of its own, without waiting for it; only
// the standard streams are passed on.
void spawn_detached(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0)
    rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
}

}  // namespace

void AppApi::set_relaunch_command(std::string executable, std::vector<std::string> arguments) {
  relaunch_executable_ = std::move(executable);
  relaunch_arguments_ = std::move(arguments);
}

json AppApi::relaunch_app() {
  std::vector<std::string> arguments;
  for (const std::string& argument : relaunch_arguments_) {
    if (argument != utils::single_instance::RELAUNCH_FLAG) arguments.push_back(argument);
  }
  arguments.emplace_back(utils::single_instance::RELAUNCH_FLAG);
  try {
    spawn_detached(relaunch_executable_, arguments);
  } catch (const std::exception& e) {
    logger()->error("relaunch_app: failed to spawn replacement process: {}", e.what());
    return {{"ok", false}, {"reason", "spawn_failed"}, {"message", e.what()}};
  }
  close_windows("relaunch_app");
  return {{"ok", true}};
}

void AppApi::register_relaunch_methods() {
  methods_.add({.name = "relaunch_app"}, [this](const Args&) { return relaunch_app(); });
}

}  // namespace qv::api
