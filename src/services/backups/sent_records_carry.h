// What the live store knows of the records the agency may hold, kept through a restore: a copy
// from before a record's send holds it as never sent, and a copy from before a record was made
// lacks it, while the agency's chain goes on from it.
#pragma once

#include <filesystem>

#include "utils/json_fwd.h"

namespace qv::services {

// What a restore of `candidate` over the store at `live` carries back, read from both and
// written to neither: {records, withheld}. `records` are the own records, in chain order, that
// the live store holds and the candidate lacks, up to the last one the agency holds or may
// (accepted, accepted with errors, answered as a duplicate, or in flight), each as
// {issuer_nif, full_invoice_number, invoice_type, aeat_status, hash_value}; the records between
// them come along since the agency's chain links through them, and the versions a correction
// replaced with their rows. `withheld` says why none is carried although the agency holds some:
// a chain of the candidate that is not the start of the live store's, a record since the copy
// that replaces a version the candidate holds, or a hub that brings them back itself. A missing
// or unreadable live store carries nothing.
json sent_records_carried(const std::filesystem::path& candidate,
                          const std::filesystem::path& live);

// Carries into `candidate` what sent_records_carried names, in one transaction: each record's
// row as the live store holds it (its id when the candidate never used it), after the
// candidate's chain, with its queue mark and, for an annulment, its invoice's mark; the books
// post them at their next drain. Also marks in flight each own record of `candidate` that the
// live store holds as accepted, answered as a duplicate or in flight while the candidate holds
// it (the same fingerprint) as none of these: the queue sends it again and stores the agency's
// answer, and until then no delete takes it away; one the live store holds as refused while the
// candidate holds it as never answered takes the refusal, and a refused annulment no longer
// marks its invoice annulled. Answers what sent_records_carried answers.
json carry_sent_records(const std::filesystem::path& candidate, const std::filesystem::path& live);

}  // namespace qv::services
