// The links between an invoice and its rectificatives, read through the reference keys
// (reference_keys): the rectificatives that name an invoice, and the invoice a rectificative
// names, each one index step. Rectificatives the agency rejected correct nothing and are left
// out; annulled ones are kept, marked, since a rectificative of theirs still stands. Rows that
// came without their keys (a mirror from an installation that keeps none, a row written by
// hand) are keyed first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::rectification_chains {

// A rectificative's type as stored: R1 to R5, upper case, read alike by every reader, in C++
// and in SQL over the column invoice_type (RECTIFICATIVE_SQL). Another case is no rectificative.
inline bool is_rectificative_type(std::string_view type) { return type.starts_with('R'); }
inline constexpr std::string_view RECTIFICATIVE_SQL = "substr(invoice_type, 1, 1) = 'R'";

// "issuer_nif = ? AND environment ..." for the keyed indexes, its values added to `params`: an
// empty environment stands for every one, each still a step of the index.
std::string issuer_in_sql(const std::string& issuer_nif, const std::string& environment,
                          std::vector<json>& params);

// The id order of the rows a keyed step finds. Ordered by the bare id, with the environments a
// list, SQLite walks the issuer's index in id order instead, reading every invoice of the issuer.
inline constexpr std::string_view KEYED_ORDER = " ORDER BY +id";

struct Rectificative {
  int64_t id = 0;
  std::string number;      // its full number
  std::string number_key;  // reference_key of it
  std::string reason;      // rectification_reason ("01" cancels in full)
  bool annulled = false;
  bool rejected = false;  // refused by the agency (only when asked for)
};

// The issuer's rectificatives in `environment` (every environment when empty) whose reference
// reads as `key`, in the order they were stored; those the agency rejected only when
// `with_rejected`; never one withdrawn from the chain after the hub refused it.
std::vector<Rectificative> naming(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                                  const std::string& environment, const std::string& key,
                                  bool with_rejected = false);

// Whether any rectificative of the issuer in `environment` (every environment when empty),
// standing or not, names the invoice numbered `key`: one index step, so that an invoice without
// rectificatives is known to have no chain without walking one.
bool named_by_any(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                  const std::string& environment, const std::string& key);

// Every rectificative below the invoice numbered `key`: those naming it, those naming them,
// however deep, each once, in the order they were stored. One the agency rejected is left out,
// those naming it stay in: the agency holds them. `through_archive` adds those a split archived
// (archived_records), each with its archived row's id negated, before the stored ones.
std::vector<Rectificative> below(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                                 const std::string& environment, const std::string& key,
                                 bool through_archive = false);

// The issuer's invoice in `environment` (every environment when empty) whose number reads as
// `key` (an annulment record excepted): the one written exactly as `exact` when several read
// so, else the first stored; none when no invoice does. `own_only` leaves mirrors out.
struct Named {
  int64_t id = 0;
  std::string number;
  bool annulled = false;
  std::string aeat_status;
};
std::optional<Named> named(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                           const std::string& environment, const std::string& key,
                           const std::string& exact = "", bool own_only = false);

// named(), read on into the invoices a split archived: a stored invoice that is no anchor first,
// then an archived one (its archived row's id negated), then the anchor that stands for it.
std::optional<Named> named_through_archive(utils::sqlite::Connection& conn,
                                           const std::string& issuer_nif,
                                           const std::string& environment, const std::string& key,
                                           const std::string& exact = "", bool own_only = false);

// StorageService::find_invoice_by_reference on `conn`: {id, number, annulled, aeat_status} of
// the issuer's own invoice named so (or, with `mirrors`, a mirrored one too), or null. An invoice
// a split archived answers with a null id.
json invoice_by_reference(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                          const std::string& reference, const std::string& environment,
                          bool mirrors = false);

// The rectificatives standing in the chain of the issuer's invoice `original_number` (those
// below it; one annulled is left out, its own rectificatives stay in) and their stored totals
// summed in cents: what they add to what that invoice bills. Store errors propagate.
struct RectifiedChain {
  std::vector<int64_t> ids;
  int64_t cents = 0;
};
RectifiedChain rectified_chain(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                               const std::string& original_number, const std::string& environment);

// The invoice the chain of the row `invoice_id` starts from: for a rectificative, the stored
// invoice it names, own or mirrored, as below() links them (followed up while that is a
// rectificative too); the row itself when it is no rectificative or names none that is stored
// but an anchor.
int64_t chain_start(utils::sqlite::Connection& conn, int64_t invoice_id);

// The own rectificatives that stand (neither annulled, nor refused by the agency, nor withdrawn
// from the chain) under an invoice held annulled: another installation's cancellation of it,
// which the agency held, came after them. The agency holds both, and the books agree again once
// each is annulled. Their full numbers and the annulled invoices', in the order stored.
struct LeftStanding {
  std::string number;
  std::string rectifies;
};
std::vector<LeftStanding> standing_under_annulled(utils::sqlite::Connection& conn);

}  // namespace qv::services::rectification_chains
