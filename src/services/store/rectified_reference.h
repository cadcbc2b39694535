// A rectificative's reference to the invoice it rectifies, spelled as the store keys that
// invoice: every road that builds the record the agency receives names it so.
#pragma once

namespace qv::models {
struct Invoice;
}

namespace qv::services {

class StorageService;

// A rectificative's reference to an invoice of its issuer and mode, written otherwise than the
// stored number (another case, spaces, invisible characters, compatibility forms, another
// program's rewrite), takes the stored number, so that its record names what the agency holds.
// A reference by the number alone, without its series, takes the number of the one invoice of
// the issuer holding it in one of its series; held in several, it is left as it is (the store
// refuses it as ambiguous). Any other record, or a reference to an invoice the store does not
// hold, is left as it is.
// Store errors propagate.
void spell_rectified_as_stored(const StorageService& store, models::Invoice& invoice);

}  // namespace qv::services
