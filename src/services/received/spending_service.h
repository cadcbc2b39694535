// The one write path of spendings (received invoices and other expenses): a payload converted
// once into the issuer's book currency, checked for a supplier, usable amounts and a second copy
// of the same supplier invoice, its imported file archived, then stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/spending.h"
#include "utils/json_fwd.h"
#include "utils/os_helpers.h"

namespace qv::services {

class StorageService;
class FxRateService;

// A rate lookup: document currency, book currency, ISO date → {rate, source, rate_date} or none.
using FxLookup = std::function<std::optional<json>(const std::string& src, const std::string& dst,
                                                   const std::string& on_date)>;

// The exchange-rate service's lookup (downloads allowed) as an FxLookup.
FxLookup fx_lookup_of(FxRateService& service);

class SpendingService {
 public:
  // Without a store the default one is built on first use; without a lookup a foreign-currency
  // spending that brings no rate is refused with needs_fx.
  explicit SpendingService(std::shared_ptr<StorageService> storage = nullptr,
                           FxLookup fx = nullptr);

  StorageService& storage();

  // {ok: true, id, spending} or {ok: false, reason[, duplicate_id | currency]}; a date given
  // (issue_date, due_date) is stored as "YYYY-MM-DD" or refused with reason "bad_date" and the
  // field, as a number that cannot be read is refused with "bad_amount".
  json create_spending(const json& payload);
  // Merges the payload onto the stored spending; only a sent currency or rate converts, only a
  // sent supplier, number or date validates. {ok: false, reason: "not_found"} for an unknown id.
  json update_spending(int64_t spending_id, const json& payload);
  // The currency the issuer (the active one for "") keeps its books in; "" when not known.
  std::string book_currency(const std::string& issuer_nif = "");
  json get_spending(int64_t spending_id);
  // Filters status, supplier_nif, date_from, date_to, source_format, limit (500), store_id.
  json list_spendings(const json& filters = nullptr);
  // {ok, reason: "" | "not_found"}.
  json delete_spending(int64_t spending_id);
  // Opens the spending's archived original (or its readable PDF, `attachment`) with the viewer:
  // received_files::open_file of the row's path and kept hash; {ok: false, reason: "not_found"}
  // for an unknown id.
  json open_original(int64_t spending_id, bool attachment, const utils::UriLauncher& launch);

 private:
  std::optional<json> convert(models::Spending& spending, const json& payload);
  std::optional<json> validate(const models::Spending& spending, const json& payload,
                               std::optional<int64_t> exclude_id = std::nullopt);

  std::shared_ptr<StorageService> storage_;
  FxLookup fx_;
};

}  // namespace qv::services
