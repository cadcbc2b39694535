// The chain rule of the hub: each installation's own chain of records per issuer and
// environment, whatever the series, in which each record follows one the hub holds.
#pragma once

#include <string>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

struct InvoiceLink;

// The chain an invoice belongs to: the installation that issued it (the device whose records
// these are at the hub, the one in its place after a claim), its issuer and its environment.
// An installation links each record it issues to the last one of its own chain, whatever the
// series, and never to another installation's; numbers are wider, one per issuer and series
// over every installation (number_held).
struct RecordChain {
  std::string installation;
  std::string issuer;
  std::string environment;
};

// The chain of the invoice `link` names, issued by the installation `owner`.
RecordChain chain_of(const std::string& owner, const InvoiceLink& link);

// Whether the invoice `link` names extends its chain at the hub: it follows a record of that
// chain the hub holds; or it is the chain's first record (in its environment); or the hub holds
// nothing of its chain nor of its series yet (a chain that began before the hub, after a seed).
// `through_refused`: the refused records passed on the way.
bool extends_chain(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                   const RecordChain& chain, const InvoiceLink& link, const std::string& uid,
                   int through_refused = 0);

}  // namespace qv::hub
