// The folder of one issuing benchmark run (BenchFolder), set as the program's data and
// configuration folders, with the issuing path's loggers quieted to errors.
#pragma once

#include <stdlib.h>

#include <string>

#include "bench_folder.h"
#include "utils/logging.h"

namespace qv::bench {

inline BenchFolder issuing_bench_folder(const std::string& prefix) {
  BenchFolder folder(prefix);
  ::setenv("QUORVANTA_DATA_DIR", (folder.path() / "appdata").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  for (const char* name : {"services.invoice_service", "services.xml_service",
                           "services.storage_service", "services.own_key_service"}) {
    utils::get_logger(name)->set_level(spdlog::level::err);
  }
  return folder;
}

}  // namespace qv::bench
