// The link rule of the hub: one record after each record of an issuer, whoever brings it, and a
// correction replaces versions of its own invoice only.
#pragma once

#include <string>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

struct InvoiceLink;

// Whether a version a correction replaced in another invoice of `issuer` at the hub (of the
// installation `installation`, unless empty) has `member` ("hash_value" or "previous_hash")
// `value`: it keeps its place in the chain, and the record that followed it still names it.
bool superseded_holds(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const char* member, const std::string& value, const std::string& uid,
                      const std::string& issuer, const std::string& installation = "");

// Whether another invoice of the issuer at the hub follows the record `link` follows: the
// record would be a second one after it.
bool link_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
               const InvoiceLink& link, const std::string& uid);

// Whether another invoice at the hub follows the stored invoice `uid`: without it, that one
// would follow a record the hub lacks.
bool record_followed(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                     const std::string& uid);

// Whether a version `link` says it replaced is the record of another invoice at the hub: a
// correction replaces versions of its own invoice only.
bool claims_another_record(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                           const InvoiceLink& link, const std::string& uid);

}  // namespace qv::hub
