// How far the revisions after a signed one go beyond it: each object they add, change or remove
// is judged by what it is in the document (the catalog, the form and its fields and widgets, the
// page tree and its annotations, the security store, or what one of those reaches), never by
// what it calls itself, and allowed only where a rule names it.
#pragma once

#include <podofo/podofo.h>

#include <set>
#include <string>

namespace qv::services::signature_pdf {

// From least to most: the security store and document time stamps; a field's value and the
// appearance of that field's widget where its value changed (and new signatures); added or
// changed annotations other than widgets; anything else.
enum class Level { none, lta_updates, form_filling, annotations, other };

const char* level_name(Level level);

// The changes after a signed revision, and what forbids them: the permission of the document's
// certification, or the lock or read-only flag of a field they fill; empty when nothing does.
struct Changes {
  Level level = Level::none;
  std::string forbidden;
};

// What `current` changed after `signed_revision`, the same file cut at the signed revision's end.
// A signature added later counts as one only when its field is among `signed_fields`: those
// whose signature signs the revision that added it. Throws PdfError where PoDoFo does.
Changes changes_after(PoDoFo::PdfMemDocument& signed_revision, PoDoFo::PdfMemDocument& current,
                      const std::set<PoDoFo::PdfReference>& signed_fields);

}  // namespace qv::services::signature_pdf
