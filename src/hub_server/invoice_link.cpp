/*
 * Reads an invoice's place in its issuer's chain out of a pushed payload. SQLite extracts the
 * members in one query, then the list of replaced versions is used to move `previous` past the
 * invoice's own versions and to find what the first version followed. The two version lists are
 * filled in pairs and read by the same index.
 */
#include "hub_server/invoice_link.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "utils/json_fwd.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

void walk_past_own_versions(InvoiceLink& link) {
  // With replaced [A, B] following [X, A], a `previous` of B moves to A, then to X. The step limit
  // ends the walk even where versions name each other in a circle.
  for (size_t step = 0; step < link.replaced.size(); ++step) {
    const auto own = std::find(link.replaced.begin(), link.replaced.end(), link.previous);
    if (own == link.replaced.end()) break;
    link.previous = link.replaced_previous[static_cast<size_t>(own - link.replaced.begin())];
  }
}

namespace {

// A corrected invoice's place past the versions of its own that corrections replaced
// (`superseded`, {hash_value, previous_hash} each, oldest first): the record of another invoice
// it follows, and the one its first version followed.
void place_past_own_versions(InvoiceLink& link, const std::string& superseded) {
  link.first_previous = link.previous;
  if (superseded.empty()) return;
  json versions;
  try {
    versions = utils::parse_json(superseded);
  } catch (const std::exception&) {
    // `previous` and `first_previous` then both stay as the payload gave them.
    return;
  }
  if (!versions.is_array() || versions.empty() || !versions.front().is_object()) return;
  for (const json& version : versions) {
    const json hash = version.is_object() ? version.value("hash_value", json()) : json();
    if (!hash.is_string()) continue;
    link.replaced.push_back(hash.get<std::string>());
    link.replaced_previous.push_back(utils::to_str(version.value("previous_hash", json(""))));
  }
  walk_past_own_versions(link);
  link.first_previous = utils::to_str(versions.front().value("previous_hash", json("")));
}

}  // namespace

InvoiceLink invoice_link(utils::sqlite::KeptStatements& kept, const std::string& payload) {
  // The WHERE makes text that is no JSON give no row, and absent members read as ''.
  const json row = kept.query_one(
      "SELECT COALESCE(json_extract(?1, '$.issuer_nif'), ''), COALESCE(json_extract(?1, "
      "'$.invoice_series'), ''), COALESCE(json_extract(?1, '$.invoice_number'), ''), "
      "COALESCE(json_extract(?1, '$.invoice_type'), ''), COALESCE(json_extract(?1, "
      "'$.environment'), ''), COALESCE(json_extract(?1, '$.previous_hash'), ''), "
      "COALESCE(json_extract(?1, '$.superseded'), '') WHERE json_valid(?1)",
      {payload});
  if (row.is_null()) return {};
  InvoiceLink link{utils::to_str(row[0]), utils::to_str(row[1]), utils::to_str(row[2]),
                   utils::to_str(row[3]), utils::to_str(row[4]), utils::to_str(row[5])};
  place_past_own_versions(link, utils::to_str(row[6]));
  return link;
}

// rfind at 0 gives 0, so false, for a type that starts with SEED; for "F1" it gives npos, so true.
bool holds_a_number(const std::string& type) { return type != "ANUL" && type.rfind("SEED", 0); }

}  // namespace qv::hub
