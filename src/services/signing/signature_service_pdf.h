// The signature fields of a PDF as PoDoFo reads them, and the jobs of the PDF reader program that
// read and sign PDFs for the signature service: PoDoFo never parses a PDF inside the program.
#pragma once

#include <podofo/podofo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/pdf_reader.h"

namespace qv::services::signature_pdf {

// The largest PDF the signature service reads or signs.
inline constexpr std::size_t MAX_PDF_BYTES = 64u << 20;

// A signature's /ByteRange: the two spans of the file it signs, around its /Contents.
struct ByteRange {
  long long start[2];
  long long length[2];
  // Where the second span ends: the end of the signed revision.
  long long end() const { return start[1] + length[1]; }
  // Whether both spans lie within a file of `size` bytes.
  bool within(std::size_t size) const;
};

// The signature dictionary's /ByteRange: four non-negative integers whose spans end within the
// numbers a file offset can take; none otherwise.
std::optional<ByteRange> byte_range(PoDoFo::PdfDocument& document, PoDoFo::PdfObject* value);

struct EmbeddedSignature {
  std::string field_name;
  PoDoFo::PdfReference field;          // the field that holds the value
  PoDoFo::PdfObject* value = nullptr;  // the signature dictionary
  std::optional<ByteRange> range;
  long long signed_end = 0;  // end of the signed revision; 0 without a sound byte range
};

// Every signature field that holds a value, oldest signed revision first.
std::vector<EmbeddedSignature> embedded_signatures(PoDoFo::PdfMemDocument& document);

// The reader program's jobs, each on the PDF's bytes in input[0].
// The listing of SignatureService::verify_signature, as JSON text.
utils::pdf_reader::Fields listing_job(const utils::pdf_reader::Fields& input);
// The report of SignatureService::verify_integrity, as JSON text.
utils::pdf_reader::Fields integrity_job(const utils::pdf_reader::Fields& input);
// The last page's index, width and height.
utils::pdf_reader::Fields page_size_job(const utils::pdf_reader::Fields& input);
// Signs the PDF into the file named by input[3]; the fields are those of SignJobInput. Answers the
// party it signed as.
utils::pdf_reader::Fields sign_job(const utils::pdf_reader::Fields& input);

// The fields of a signing job, in this order.
enum SignJobInput : std::size_t {
  SIGN_PDF,
  SIGN_CERT_PATH,
  SIGN_CERT_PASSWORD,
  SIGN_OUTPUT,
  SIGN_REASON,
  SIGN_LOCATION,
  SIGN_AS_PARTY,  // empty: the next party after the signatures already there
  SIGN_VISIBLE,   // "1" for a visible stamp
  SIGN_SIGNER_NAME,
  SIGN_TIME,  // seconds since the epoch
  SIGN_FIELD_COUNT
};

}  // namespace qv::services::signature_pdf
