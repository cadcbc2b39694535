// The spendings sheet reader on arbitrary bytes, as CSV and as XLSX: invoices and row errors,
// or the readers' own errors for a file that cannot be read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "services/received/spending_import_sheet.h"

namespace {

void read_as(const uint8_t* data, std::size_t size, const char* suffix) {
  const std::string path = "/tmp/received_sheet_fuzz_" + std::to_string(getpid()) + suffix;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    qv::services::spending_import::sheet::parse_sheet(path);
  } catch (const std::exception&) {
  }
  unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  read_as(data, size, ".csv");
  read_as(data, size, ".xlsx");
  return 0;
}
