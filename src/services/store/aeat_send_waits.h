// The earliest time the agency lets the submission queue send again, kept per environment in
// its own table so that a restart honours the wait the agency asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

// Creates aeat_send_waits when missing, on the start-up's connection. Never throws: a failure
// is logged and the start-up goes on. Does not commit.
void init_aeat_send_waits_schema(utils::sqlite::Connection& conn);

// Milliseconds since the Unix epoch (UTC); none when the agency never asked for a wait there.
// The row holds seconds, with the milliseconds as their fraction (rows of whole seconds read as
// they were written); a stored fraction is rounded up, never down.
std::optional<int64_t> load_aeat_next_send(const StorageService& store,
                                           const std::string& environment);
void save_aeat_next_send(const StorageService& store, const std::string& environment,
                         int64_t epoch_milliseconds);

}  // namespace qv::services
