// The XML files embedded in a hybrid PDF invoice (Factur-X, ZUGFeRD, XRechnung), best candidates
// first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::pdf {

inline constexpr std::size_t MAX_PDF_BYTES = 31457280;
// Most bytes decoded from the embedded files of one PDF.
inline constexpr std::size_t MAX_DECODED_BYTES = 3 * MAX_XML_BYTES;

struct Candidate {
  std::string name;  // as the PDF names it
  std::string data;  // at most MAX_XML_BYTES + 1 bytes: one more means the file was larger
};

// Every embedded ".xml" file (letter case ignored): the standards' own names first, then by
// lower-cased name. ImportFailure "too_large", "pdf_encrypted", "pdf_unreadable" or
// "pdf_without_einvoice".
std::vector<Candidate> embedded_xml(std::string_view data);

}  // namespace qv::services::spending_import::pdf
