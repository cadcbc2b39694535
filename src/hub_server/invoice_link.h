// An invoice's link: what its pushed record says of its place (issuer, series, number, type,
// environment, the record it follows and the versions of its own a correction replaced).
#pragma once

#include <string>
#include <vector>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

// What an invoice's record says of its place: issuer, series, number, type, environment and
// the fingerprint of the record of another invoice it follows, and its key "issuer|series|number"
// (empty without a number), the form the installations name an invoice by.
struct InvoiceLink {
  std::string issuer;
  std::string series;
  std::string number;
  std::string type;
  std::string environment;
  std::string previous;
  std::string first_previous;         // what its first version followed, for a corrected invoice
  std::vector<std::string> replaced;  // the fingerprints of the versions it says it replaced
  std::vector<std::string> replaced_previous;  // what each of those versions followed
  std::string key() const {
    return number.empty() ? std::string() : issuer + "|" + series + "|" + number;
  }
};

// Moves `link.previous` past the versions of its own invoice it names as replaced.
void walk_past_own_versions(InvoiceLink& link);

// The link of a pushed payload's text; empty where the text is no JSON.
InvoiceLink invoice_link(utils::sqlite::KeptStatements& kept, const std::string& payload);

// A cancellation record and a seed carry the number of the invoice they belong to.
bool holds_a_number(const std::string& type);

}  // namespace qv::hub
