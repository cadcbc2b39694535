// The XML files embedded in a hybrid PDF invoice (Factur-X, ZUGFeRD, XRechnung), best candidates
// first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"
#include "utils/pdf_reader.h"

namespace qv::services::spending_import::pdf {

inline constexpr std::size_t MAX_PDF_BYTES = 31457280;
// Most bytes the embedded files of one PDF are answered in, their names and lengths included.
inline constexpr std::size_t MAX_DECODED_BYTES = 3 * MAX_XML_BYTES;

struct Candidate {
  std::string name;  // as the PDF names it
  std::string data;  // at most MAX_XML_BYTES + 1 bytes: one more means the file was larger
};

// Every embedded ".xml" file (letter case ignored): the standards' own names first, then by
// lower-cased name. Read by the bounded PDF reader, so a fault of the PDF library is this file's
// "pdf_unreadable". ImportFailure "too_large", "pdf_encrypted",
// "pdf_unreadable" or "pdf_without_einvoice".
std::vector<Candidate> embedded_xml(std::string_view data);

// The PDF reader program's job behind embedded_xml: the candidates of the PDF in input[0], as
// name and data fields, unsorted.
utils::pdf_reader::Fields read_embedded_job(const utils::pdf_reader::Fields& input);

}  // namespace qv::services::spending_import::pdf
