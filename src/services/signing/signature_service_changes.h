// How far the revisions after a signed one go beyond it: each object they add, change or remove
// is judged by what it is in the document (the catalog, the form and its fields and widgets, the
// page tree and its annotations, the security store, or what one of those reaches), never by
// what it calls itself, and allowed only where a rule names it.
#pragma once

#include <podofo/podofo.h>

namespace qv::services::signature_pdf {

// From least to most: the security store and document time stamps; a field's value and the
// appearance of that field's widget where its value changed (and new signatures); added or
// changed annotations other than widgets; anything else.
enum class Level { none, lta_updates, form_filling, annotations, other };

const char* level_name(Level level);

// What `current` changed after `signed_revision`, the same file cut at the signed revision's end.
// Throws PdfError where PoDoFo does.
Level changes_after(PoDoFo::PdfMemDocument& signed_revision, PoDoFo::PdfMemDocument& current);

}  // namespace qv::services::signature_pdf
