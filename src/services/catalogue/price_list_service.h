// Customer price lists: the rules of a list (the price a product gets under it, the checks of a
// list header and of its fixed prices) and the service that keeps lists over the store's
// connections. Every operation of the service runs on a connection of its own, as one
// transaction.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// The longest list name and notes, in characters, and the most fixed prices of one submission
// (NAME_MAX is taken by <limits.h>).
inline constexpr std::size_t LIST_NAME_MAX = 60;
inline constexpr std::size_t LIST_NOTES_MAX = 500;
inline constexpr std::size_t LIST_ITEMS_MAX = 5000;

// A refused list header or set of fixed prices; the text is the reason code, optionally
// followed by a colon and the product code ("price_invalid:A1").
class PriceListValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Null, "" and the number 0: a customer's link to no list.
bool names_no_list(const json& list_id);

// The net unit price of `product` (its `code` and `price`, null or absent counting 0) for a
// customer on `price_list` ({discount_pct, items: {code: price}}; null or {} for none): the
// list's fixed price when it has one, else the price less the discount rounded to 6 decimals,
// else the catalogue price unrounded.
double price_for(const json& price_list, const json& product);

// One number typed by the user: a number, or text with "," or "." as the decimal mark.
// Throws PriceListValidationError for a boolean, text that is no number, anything else and a
// value that is not finite.
double number(const json& raw);

// {name (trimmed), discount_pct, notes (trimmed, cut to LIST_NOTES_MAX)} of a list header; null
// counts as {}. Throws PriceListValidationError: "name_required", "name_too_long" or
// "discount_invalid" (not a number, or outside 0 <= discount < 100), and
// std::invalid_argument for a payload that is no object.
json normalize_list(const json& payload);

// {code: price} of a submission of fixed prices, a map of code to price or a list of {code,
// price}: codes trimmed, entries without a code or with a blank price left out, prices rounded
// to 6 decimals, a repeated code keeping its last price. Throws PriceListValidationError:
// "items_invalid", "too_many" (more than LIST_ITEMS_MAX entries, blank ones counted) or
// "price_invalid:<code>" for a price that is no number or is negative.
json normalize_items(const json& items);

// {ok: false, reason} of a refusal, with `code` when the text carries one after its first
// colon.
json reason(const PriceListValidationError& refusal);

class PriceListService {
 public:
  explicit PriceListService(std::shared_ptr<const StorageService> storage);

  // Every list as {id, name, discount_pct, notes, items: count, customers: count}, by name
  // ignoring ASCII letter case.
  json list_lists() const;
  // {id, name, discount_pct (0 when null), notes ("" when null), items: {code: price}}, or null
  // when no list has the id. `list_id` is an integer, a text spelling one or a number (cut
  // toward zero); another value throws std::invalid_argument.
  json get_list(const json& list_id) const;
  // {ok: true, list: {id, name, discount_pct} or null, prices: {code: price}} for the customer
  // of the stored key (ignoring ASCII letter case), or, only when the key is blank, the oldest
  // customer of the name; `prices` holds the products whose price under the list differs from
  // their catalogue price.
  json customer_prices(const std::string& customer_key, const std::string& name = "") const;
  // Creates a list (no `id`, or null, 0, "") or updates the header of list `id`: {ok: true,
  // id}, or {ok: false, reason} for a refused header, "not_found" or "name_taken".
  json save_list(const json& payload) const;
  // Unlinks the list's customers, deletes its fixed prices and the list (the first two also
  // when no list has the id): {ok: true} or {ok: false, reason: "not_found"}.
  json delete_list(const json& list_id) const;
  // Replaces the list's fixed prices with those of `items` whose codes are products: {ok:
  // true, items: stored count}, or {ok: false, reason[, code]} for a refused submission
  // (checked first) or "not_found", nothing written.
  json set_items(const json& list_id, const json& items) const;
  // Links the customer of the exact store key to the list, or unlinks it for null, "" or 0:
  // {ok: true} (also when no customer has the key), or {ok: false, reason:
  // "price_list_invalid"} for an id that does not convert or names no list, nothing written.
  json assign_customer(const std::string& customer_key, const json& list_id) const;

 private:
  std::shared_ptr<const StorageService> storage_;
};

}  // namespace qv::services
