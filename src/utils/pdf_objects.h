// Walking a PDF's objects with PoDoFo: references followed, dictionary entries read, PoDoFo's
// failures as text, and its logging kept off standard error.
#pragma once

#include <podofo/podofo.h>

#include <cstddef>
#include <string>

namespace qv::utils::pdf {

// The most references followed from one object to what they name.
inline constexpr std::size_t MAX_REFERENCE_HOPS = 32;

// An object with references followed, and a dictionary's entry the same way: null when absent,
// and null for a chain of references that returns to one already followed or is longer than
// MAX_REFERENCE_HOPS.
PoDoFo::PdfObject* resolve(PoDoFo::PdfDocument& document, PoDoFo::PdfObject* object);
PoDoFo::PdfObject* entry(PoDoFo::PdfDocument& document, PoDoFo::PdfObject* dictionary,
                         const char* key);

// A dictionary entry as text: strings decoded, names by their name, else none.
bool entry_text(const PoDoFo::PdfObject* dictionary, const char* key, std::string& text);

// The text of a PoDoFo failure.
std::string error_text(const PoDoFo::PdfError& error);

// PoDoFo logs to standard error unless told not to; called before any use.
void quiet_podofo();

}  // namespace qv::utils::pdf
