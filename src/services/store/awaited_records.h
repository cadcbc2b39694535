// The records the billing rule waits on whose send ended without the agency's answer on them:
// the submission queue sends them again, so that the wait ends by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/sqlite_db.h"

namespace qv::services {

// The own rectificatives and annulments of `environment` whose status is a fault, the queue's
// own "Error" or "Unknown", in chain order; none withdrawn from the chain.
std::vector<int64_t> awaited_unanswered(utils::sqlite::Connection& conn,
                                        const std::string& environment);

}  // namespace qv::services
