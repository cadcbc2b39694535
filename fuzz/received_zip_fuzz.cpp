// A picked ZIP archive of arbitrary bytes: the batch preview collects, stages and reads its
// entries without failing, its rows serialise as valid JSON, and its staging folder goes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "services/received/spending_import_service.h"
#include "utils/atomic_file.h"

using namespace qv::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("received_zip_fuzz_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path zip = dir / "picked.zip";
  qv::utils::write_file_atomically(zip,
                                   std::string_view(reinterpret_cast<const char*>(data), size));
  const SpendingImportService service;
  const nlohmann::ordered_json preview = service.preview_batch({zip.string()});
  if (!preview.value("ok", false)) std::abort();
  (void)preview.dump();
  const std::string staging = preview["staging"];
  if (!SpendingImportService::discard_batch(staging)) std::abort();
  if (std::filesystem::exists(staging)) std::abort();
  std::filesystem::remove_all(dir);
  return 0;
}
