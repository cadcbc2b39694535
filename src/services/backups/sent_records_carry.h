// What the live store knows of the records the agency may hold, kept through a restore: a copy
// from before a record's send holds it as never sent, and a store that reads it so would let it
// be deleted.
#pragma once

#include <filesystem>

namespace qv::services {

// Marks in flight each own record of `candidate` that the live store at `live` holds as
// accepted, answered as a duplicate or in flight while the candidate holds it (the same
// fingerprint) as none of these: the queue sends it again and stores the agency's answer, and
// until then no delete takes it away. A missing live store carries nothing.
void carry_sent_records(const std::filesystem::path& candidate, const std::filesystem::path& live);

}  // namespace qv::services
