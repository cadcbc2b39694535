// The XML files embedded in a hybrid PDF invoice (Factur-X, ZUGFeRD, XRechnung), best candidates
// first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::pdf {

inline constexpr std::size_t MAX_PDF_BYTES = 31457280;
// Most bytes decoded from the embedded files of one PDF.
inline constexpr std::size_t MAX_DECODED_BYTES = 3 * MAX_XML_BYTES;

// What the child process that reads a PDF may take beyond what the program holds, and how long
// it may run.
inline constexpr uint64_t PDF_READER_MEMORY_BYTES = 1024ull * 1024 * 1024;
inline constexpr std::chrono::seconds PDF_READER_TIME{30};

struct Candidate {
  std::string name;  // as the PDF names it
  std::string data;  // at most MAX_XML_BYTES + 1 bytes: one more means the file was larger
};

// Every embedded ".xml" file (letter case ignored): the standards' own names first, then by
// lower-cased name. Read in a child process of bounded memory and time, so a fault of the PDF
// library is this file's "pdf_unreadable". ImportFailure "too_large", "pdf_encrypted",
// "pdf_unreadable" or "pdf_without_einvoice".
std::vector<Candidate> embedded_xml(std::string_view data);

}  // namespace qv::services::spending_import::pdf
