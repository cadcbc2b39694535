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

// An object with references followed, and a dictionary's entry the same way (null when absent).
PoDoFo::PdfObject* resolve(PoDoFo::PdfDocument& document, PoDoFo::PdfObject* object);
PoDoFo::PdfObject* entry(PoDoFo::PdfDocument& document, PoDoFo::PdfObject* dictionary,
                         const char* key);

// Every signature field that holds a value, oldest signed revision first.
std::vector<EmbeddedSignature> embedded_signatures(PoDoFo::PdfMemDocument& document);

// A dictionary entry as text: strings decoded, names by their name, else none.
bool entry_text(const PoDoFo::PdfObject* dictionary, const char* key, std::string& text);

// The text of a PoDoFo failure.
std::string error_text(const PoDoFo::PdfError& error);

// PoDoFo logs to standard error unless told not to; called before any use.
void quiet_podofo();

}  // namespace qv::services::signature_pdf
