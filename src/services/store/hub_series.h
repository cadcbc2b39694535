// The series of an issuer that belong to another installation at the hub (the first the hub saw
// issue in each), as the last pull or registration answered them: an issue here in one of them,
// or in a series whose reference key folds alike, is refused before anything is signed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// The sync_state key of the other installations' series: [{issuer_nif, series_key, series,
// holder}] as JSON text.
inline constexpr std::string_view HUB_FOREIGN_SERIES_KEY = "hub_foreign_series";

// Keeps the series of `owners` (the hub's series_owners: {issuer_nif, series, device_id, role,
// store_code} each) that belong to an installation other than `own_device`.
void keep_foreign_series(const StorageService& store, const json& owners,
                         const std::string& own_device);

// Why an invoice of `issuer_nif` in `series` may not be issued here: the series is another
// installation's, named with the act that lets the issue go on; none when it may.
std::optional<std::string> foreign_series_refusal(const StorageService& store,
                                                  const std::string& issuer_nif,
                                                  const std::string& series);

}  // namespace qv::services
