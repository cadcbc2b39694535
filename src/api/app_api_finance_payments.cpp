// The payment ledger of the bridge: both sides of the business with their settlement state,
// filtered by hub store, and one payment recorded against an invoice or a spending. Also the
// entry of every finance group's members.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/collections/payment_service.h"
#include "services/received/received_files.h"
#include "services/received/spending_service.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Whether the payment's document is booked to the issuer a scoped payment is made for: an
// invoice is always one issuer's, a spending booked to no issuer is every issuer's.
bool within_issuer(const std::string& source_type, const std::string& owner,
                   const std::string& scope) {
  const std::string booked = utils::upper(utils::strip(owner));
  return booked == scope || (source_type == "spending" && booked.empty());
}

}  // namespace

json AppApi::store_filters(const json& filters) {
  json copy = utils::truthy(filters) ? filters : json::object();
  if (!copy.is_object()) return json::object();
  copy["store_id"] = utils::upper(utils::strip(text_or_empty(field(copy, "store_id"))));
  return copy;
}

json AppApi::unpicked(const std::string& path) const {
  if (!path.empty() && was_picked(path)) return nullptr;
  return refused("not_allowed");
}

json AppApi::unpicked_source(const json& spending) const {
  const std::string path = text_or_empty(field(spending, "source_path"));
  if (path.empty() || services::received_files::is_received(path)) return nullptr;
  return unpicked(path);
}

services::SpendingService& AppApi::spendings() const {
  if (!spending_service_) throw std::runtime_error("spending_service is not available");
  return *spending_service_;
}

json AppApi::record_payment(const json& payload_arg, const json& issuer_nif) const {
  const json payload = utils::truthy(payload_arg) ? payload_arg : json::object();
  // Only the two ledgers: anything else would be stored as an invoice's collection without the
  // mirror test of the write.
  const std::string source_type = text_or_empty(field(payload, "source_type"));
  if (source_type != "invoice" && source_type != "spending") return refused("invalid_source");
  const json source_id = field(payload, "source_id");
  // No id names no document: it is never read as the row another program may keep under 0.
  if (source_id.is_null()) return refused("not_found");
  const json amount = field(payload, "amount");
  const services::PaymentEntry entry{.source_type = source_type,
                                     .source_id = to_id(source_id),
                                     .amount = amount.is_null() ? json(0) : amount,
                                     .payment_date = text_or_empty(field(payload, "payment_date")),
                                     .method = text_or_empty(field(payload, "method")),
                                     .reference = text_or_empty(field(payload, "reference")),
                                     .notes = text_or_empty(field(payload, "notes")),
                                     .direction = text_or_empty(field(payload, "direction"))};
  const std::optional<std::string> scope =
      issuer_nif.is_null() ? std::nullopt
                           : std::optional(utils::upper(utils::strip(text_or_empty(issuer_nif))));
  // The document is looked up on the payment's own transaction, so none is paid once deleted,
  // once a pull made it another store's or once it is booked to another issuer.
  return worded(payment_service_->record_payment(
      entry, [&](const services::StorageService::PaymentWrite& ledger) -> json {
        const auto& document = ledger.document();
        if (!document) return refused("not_found");
        if (scope && !within_issuer(source_type, document->issuer_nif, *scope)) {
          return refused("issuer_mismatch");
        }
        if (!document->origin_device_id.empty()) return refused("mirrored");
        return nullptr;
      }));
}

void AppApi::register_finance_methods() {
  const auto rows = keep_on_failure({{"rows", json::array()}});
  methods_.add({.name = "get_payment_ledger", .failure_keys = rows}, [this](const Args& args) {
    services::PaymentService::LedgerPage page = payment_service_->get_ledger(store_filters(args[0]));
    json answer = rows_answer(std::move(page.entries));
    answer["more"] = page.more;
    return answer;
  });
  methods_.add({.name = "record_payment"},
               [this](const Args& args) { return record_payment(args[0], args[1]); });
  register_finance_spending_methods();
  register_finance_import_methods();
  register_finance_recurring_methods();
  register_finance_bank_methods();
  register_finance_report_methods();
  register_finance_stock_methods();
}

}  // namespace qv::api
