// The rectification rule of the hub: what the rectificatives that stand at the hub, of every
// installation of an issuer, leave room for (a rectificative past zero, an annulment), and which
// of them an annulment the agency holds leaves to be annulled.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// A rectificative that stands at the hub (neither annulled nor refused by the agency): its key
// ("issuer|series|number"), its full number and the installation whose record it is.
struct StandingRectificative {
  std::string doc_key;
  std::string number;
  std::string installation;
};

// The rectificatives that stand at the hub, of any installation of `issuer` in `environment`,
// naming the invoice `number_key` (other than `uid`), in the order the hub took them.
std::vector<StandingRectificative> rectificatives_at_hub(utils::sqlite::KeptStatements& kept,
                                                         const std::string& tenant_id,
                                                         const std::string& issuer,
                                                         const std::string& environment,
                                                         const std::string& uid,
                                                         const std::string& number_key);

// Whether any such rectificative names it: that invoice is neither annulled nor removed on its
// own.
bool rectified_at_hub(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const std::string& issuer, const std::string& environment,
                      const std::string& uid, const std::string& number_key);

// What the rule says of an annulment: the cancellation record of an invoice, or a version of that
// invoice that marks it annulled when the hub holds it unannulled (`stored_annulled`: none for a
// new record).
struct AnnulmentVerdict {
  // "already_rectified" when rectificatives stand under the invoice and the agency may still
  // refuse the annulment (a version's: the hub holds no cancellation of it the agency holds).
  std::optional<std::string> refusal;
  // A cancellation the agency holds is a fact no installation undoes: taken though these stand
  // under its invoice, and the books agree once their installations annul them.
  std::vector<StandingRectificative> left_standing;
};
AnnulmentVerdict annulment_verdict(utils::sqlite::KeptStatements& kept,
                                   const std::string& tenant_id, const InvoiceLink& link,
                                   const std::string& uid, const std::string& payload,
                                   std::optional<bool> stored_annulled);

}  // namespace qv::hub
