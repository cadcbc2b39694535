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
#include <vector>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::rectification_chains {

struct Rectificative {
  int64_t id = 0;
  std::string number;      // its full number
  std::string number_key;  // reference_key of it
  std::string reason;      // rectification_reason ("01" cancels in full)
  bool annulled = false;
};

// The issuer's rectificatives in `environment` (every environment when empty) whose reference
// reads as `key`, in the order they were stored.
std::vector<Rectificative> naming(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                                  const std::string& environment, const std::string& key);

// Every rectificative below the invoice numbered `key`: those naming it, those naming them,
// however deep, each once, in the order they were stored.
std::vector<Rectificative> below(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                                 const std::string& environment, const std::string& key);

// The issuer's invoice in `environment` (every environment when empty) whose number reads as
// `key` (an annulment record excepted): the one written exactly as `exact` when several read
// so, else the first stored; none when no invoice does. `own_only` leaves mirrors out.
struct Named {
  int64_t id = 0;
  std::string number;
  bool annulled = false;
};
std::optional<Named> named(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                           const std::string& environment, const std::string& key,
                           const std::string& exact = "", bool own_only = false);

}  // namespace qv::services::rectification_chains
