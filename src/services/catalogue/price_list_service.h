// Customer price lists over the store's connections: one list with its fixed prices, and the
// link of a customer to a list. Every operation runs on a connection of its own, as one
// transaction.
#pragma once

#include <memory>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// Null, "" and the number 0: a customer's link to no list.
bool names_no_list(const json& list_id);

class PriceListService {
 public:
  explicit PriceListService(std::shared_ptr<const StorageService> storage);

  // {id, name, discount_pct (0 when null), notes ("" when null), items: {code: price}}, or null
  // when no list has the id. `list_id` is an integer, a text spelling one or a number (cut
  // toward zero); another value throws std::invalid_argument.
  json get_list(const json& list_id) const;
  // Links the customer of the exact store key to the list, or unlinks it for null, "" or 0:
  // {ok: true} (also when no customer has the key), or {ok: false, reason:
  // "price_list_invalid"} for an id that does not convert or names no list, nothing written.
  json assign_customer(const std::string& customer_key, const json& list_id) const;

 private:
  std::shared_ptr<const StorageService> storage_;
};

}  // namespace qv::services
