// A received document (XML or hybrid PDF) on arbitrary bytes: records or ImportFailure. A PDF is
// read by the reader program, whose crash or sanitizer report fails the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reader_reports.h"
#include "services/received/spending_import.h"
#include "services/received/spending_import_pdf.h"

using namespace qv::services::spending_import;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ReaderReports reader_reports;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  detect_format(text);
  try {
    pdf::embedded_xml(text);
  } catch (const ImportFailure&) {
  }
  try {
    if (parse_document(text).empty()) __builtin_trap();
  } catch (const ImportFailure&) {
  }
  reader_reports.check();
  return 0;
}
