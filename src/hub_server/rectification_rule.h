// The rectification rule of the hub: what the rectificatives that stand at the hub, of every
// installation of an issuer, leave room for (a rectificative past zero, an annulment).
#pragma once

#include <optional>
#include <string>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

struct InvoiceLink;

// Why the new rectificative `payload` (of `link`) may not stand beside what the hub holds of
// its chain from every installation of its issuer: "rectifies_annulled" when the invoice it
// names is annulled, "past_zero" when with it the invoice at the top of its chain would bill
// past zero (a positive one's below zero, a negative one's above), further than without it.
// None for a rectificative the agency refused or whose chain the hub does not hold.
std::optional<std::string> rectification_refusal(utils::sqlite::KeptStatements& kept,
                                                 const std::string& tenant_id,
                                                 const InvoiceLink& link, const std::string& uid,
                                                 const std::string& payload);

// Whether rectificatives that stand at the hub (neither annulled nor refused by the agency), of
// any installation of `issuer` in `environment`, name the invoice `number_key` (other than `uid`):
// that invoice is neither annulled nor removed on its own.
bool rectified_at_hub(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const std::string& issuer, const std::string& environment,
                      const std::string& uid, const std::string& number_key);

// "already_rectified" for an annulment the rectificatives at the hub leave no room for: the
// cancellation record of an invoice they name, or a version of that invoice that marks it
// annulled when the hub holds it unannulled (`stored_annulled`: none for a new record).
std::optional<std::string> annulment_refusal(utils::sqlite::KeptStatements& kept,
                                             const std::string& tenant_id, const InvoiceLink& link,
                                             const std::string& uid, const std::string& payload,
                                             std::optional<bool> stored_annulled);

}  // namespace qv::hub
