// The signature fields of a PDF as PoDoFo reads them; shared by the signing and the reading
// halves of the signature service.
#pragma once

#include <podofo/podofo.h>

#include <string>
#include <vector>

namespace qv::services::signature_pdf {

struct EmbeddedSignature {
  std::string field_name;
  PoDoFo::PdfObject* value = nullptr;  // the signature dictionary
  long long signed_end = 0;            // end of the signed revision, from /ByteRange
};

// Every signature field that holds a value, oldest signed revision first.
std::vector<EmbeddedSignature> embedded_signatures(PoDoFo::PdfMemDocument& document);

}  // namespace qv::services::signature_pdf
