// The card provider's event list: whatever a page of events holds, each paid session settles the
// invoice through the one guarded collection path, and the invoice's paid total never leaves
// the amount bounds (an amount_total of 1e20 cents once booked 1e18 on a 100 euro invoice).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <stdlib.h>

#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/store/storage_service.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "utils/amount_limits.h"
#include "utils/json_text.h"

namespace {

using qv::json;
namespace services = qv::services;

// A store of its own for each run, so a run never meets the invoice of an earlier one.
std::string fresh_store() {
  std::string folder = (std::filesystem::temp_directory_path() / "stripe-events-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  return folder + "/invoices.db";
}

struct Ledger {
  std::shared_ptr<services::StorageService> store =
      std::make_shared<services::StorageService>(fresh_store());
  std::shared_ptr<services::CollectionService> collections =
      std::make_shared<services::CollectionService>(
          store, std::make_shared<services::PaymentService>(store));
  services::InvoiceStripeService links{
      store, collections, [](const std::string&) { return std::string(); }, {}};
  int64_t invoice_id = 0;

  Ledger() {
    qv::models::InvoiceFields fields;
    fields.invoice_series = "S";
    fields.invoice_number = "000001";
    fields.issuer.nif = "B12345678";
    fields.issuer.name = "Emisor";
    fields.recipient.nif = "12345678Z";
    fields.recipient.name = "Cliente";
    fields.issue_date = qv::utils::DateTime{2026, 3, 5};
    fields.generation_timestamp =
        qv::models::RecordTimestamp(qv::utils::DateTime{2026, 3, 5, 10, 0, 0, 0, 3600});
    fields.items.push_back(qv::models::InvoiceItem(
        {.description = "Servicio", .quantity = 1, .unit_price = 100.0, .vat_rate = 0.0}));
    invoice_id = store->save_invoice(qv::models::Invoice(fields), "H-FUZZ");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Ledger ledger;
  json page;
  try {
    page = qv::utils::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!page.is_object() || !page.contains("data") || !page["data"].is_array()) return 0;
  for (const json& event : page["data"]) {
    if (!event.is_object()) continue;
    const json event_data = event.value("data", json::object());
    const json session =
        event_data.is_object() ? event_data.value("object", json::object()) : json::object();
    if (!session.is_object()) continue;
    ledger.links.record_payment(ledger.invoice_id,
                                services::stripe_event_poller::payment_of(event, session));
  }
  const json owed = ledger.collections->outstanding("invoice", ledger.invoice_id);
  const json paid = owed.value("paid", json(0.0));
  if (!paid.is_number() || !qv::utils::amount_in_range(paid.get<double>())) std::abort();
  return 0;
}
