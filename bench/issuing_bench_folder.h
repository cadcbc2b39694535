// The folder of one issuing benchmark run: made fresh under /tmp and set as the program's data
// and configuration folders, with the issuing path's loggers quieted to errors.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "utils/logging.h"

namespace qv::bench {

// None when the folder cannot be made.
inline std::optional<std::filesystem::path> issuing_bench_folder(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  const std::filesystem::path root(folder);
  ::setenv("QUORVANTA_DATA_DIR", (root / "appdata").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  for (const char* name : {"services.invoice_service", "services.xml_service",
                           "services.storage_service", "services.own_key_service"}) {
    utils::get_logger(name)->set_level(spdlog::level::err);
  }
  return root;
}

}  // namespace qv::bench
