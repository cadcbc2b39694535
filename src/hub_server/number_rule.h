// The number rule of the hub: a number is issued once per issuer and series over every
// installation of the tenant, and a series belongs to one installation, the first the hub saw
// issue in it (series whose reference keys fold alike are one).
#pragma once

#include <string>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
class KeptStatements;
}  // namespace qv::utils::sqlite

namespace qv::hub {

struct InvoiceLink;

// Whether another invoice at the hub holds the number `key` (issuer, series, number), the key
// the hub stored from each invoice's own record.
bool number_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const std::string& key, const std::string& uid);

// Whether the hub holds an invoice of the issuer and series of `link` other than `uid`.
bool series_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const InvoiceLink& link, const std::string& uid);

// The installation the series of `link` belongs to at the hub; empty while none does.
std::string series_owner(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                         const InvoiceLink& link);

// Makes the series of `link` the installation `owner`'s unless it belongs to one already.
void claim_series(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                  const InvoiceLink& link, const std::string& owner);

// Who holds the series: "the head office (device X)" or "store S1 (device X)".
std::string series_holder(utils::sqlite::Connection& conn, const std::string& tenant_id,
                          const std::string& device_id);

// Every series of the tenant and whose it is: [{issuer_nif, series, device_id, role,
// store_code}], in issuer and series order.
json series_owners(utils::sqlite::Connection& conn, const std::string& tenant_id);

// The series of the retired device `from` become those of the device in its place, `to`.
void move_series(utils::sqlite::Connection& conn, const std::string& tenant_id,
                 const std::string& from, const std::string& to);

// Gives each series of a hub.db from before series had owners the installation that issued its
// first record the hub holds; nothing once any series has an owner.
void fill_series_owners(utils::sqlite::Connection& conn);

}  // namespace qv::hub
