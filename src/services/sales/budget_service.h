// The rules of budget documents that other savers share: the country whose tax-ID rules apply
// to a customer of an issuer.
#pragma once

#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// The issuer is `issuer_data` when it holds a tax ID, else the current issuer with the given
// non-empty values over it; its country is the one saved for its tax ID, else its
// country_code. Answers customer_id_country of that country and `customer_country`; never
// throws: a failing lookup is logged at debug level and answers "ESP".
std::string customer_country_for(const StorageService& storage, const json& issuer_data,
                                 std::string_view customer_country = "");

}  // namespace qv::services
