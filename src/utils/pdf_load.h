// Loading a PDF from its bytes with PoDoFo, with the crypto providers its ciphers need loaded and
// after three checks: how deep its values nest (utils/pdf_nesting.h), a strict second reading
// that PoDoFo's must match (utils/pdf_gate.h), and what PoDoFo's encryption
// setup reads unguarded: it dereferences the entries it expects in the encryption dictionary
// without looking whether they are there, and copies a fixed number of bytes out of each of its
// strings.
#pragma once

#include <podofo/podofo.h>

#include <string_view>

#include "utils/pdf_gate.h"

namespace qv::utils::pdf {

// Loads `document` from `bytes`, which must outlive it. Throws pdf_reader::Failure for a file
// nested too deeply to parse (utils/pdf_nesting.h) or refused by the second reading
// (utils/pdf_gate.h); PdfError ePdfError_InvalidEncryptionDict for an encryption dictionary the
// setup would read past (at the offset the cross-reference gives its number), else what PoDoFo
// throws. Answers the second reading, whose table later checks of the same bytes may use.
// `whole`: the second reading of a file that `bytes` begin, which this one may take from
// (utils/pdf_gate.h).
StrictReading load_document(PoDoFo::PdfMemDocument& document, std::string_view bytes,
                            bool for_update = false, const StrictReading* whole = nullptr);

}  // namespace qv::utils::pdf
