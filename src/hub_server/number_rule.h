// The number rule of the hub: a number is issued once per issuer and series over every
// installation of the tenant.
#pragma once

#include <string>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

struct InvoiceLink;

// Whether another invoice at the hub holds the number `key` (issuer, series, number), the key
// the hub stored from each invoice's own record.
bool number_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const std::string& key, const std::string& uid);

// Whether the hub holds an invoice of the issuer and series of `link` other than `uid`.
bool series_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const InvoiceLink& link, const std::string& uid);

}  // namespace qv::hub
