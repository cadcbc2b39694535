/*
 * Turns invoice lines and manual corrections into signed quantity changes and leaves the writing
 * to the store; no balance is kept here. Quantities go through quantity_of before they are
 * compared or sent, so sales, corrections and the low-stock test read them alike. apply_invoice
 * matches lines to products, gathers the changes and hands them over in one call;
 * finish_pending_invoices rebuilds stored invoices and sends them down the same path. The store is
 * reached through storage(), which may have to build it first.
 */
#include "services/catalogue/stock_service.h"

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/invoice_item.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// Case-sensitive; "[aá]" needs code points, not bytes.
const utils::Regex& sales_note_prefix_re() {
  // The part before the colon cannot hold one itself, so the match ends at the first: "Albarán 7:
  // Cable: rojo" keeps "Cable: rojo".
  static const utils::Regex re("^Albar[aá]n [^:]+: ", {.utf = true});
  return re;
}

models::Number quantity_of(const json& value) { return models::stock_qty(value, 0); }

}  // namespace

StockService::StockService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

StorageService& StockService::storage() const {
  // Concurrent first callers share one store; if building it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(default_store_once_, [this] {
    if (!storage_) storage_ = std::make_shared<StorageService>();
  });
  return *storage_;
}

json StockService::adjust(const std::string& code, const json& delta, const std::string& reason,
                          const std::string& source_type, const std::string& source_id) const {
  return storage().adjust_stock(code, quantity_of(delta).to_json(), reason, source_type, source_id);
}

json StockService::manual_adjust(const std::string& code, const json& delta,
                                 const std::string& note) const {
  return adjust(code, delta, note.empty() ? "manual" : "manual:" + note, "manual", "");
}

json StockService::get_movements(const std::string& code, int64_t limit) const {
  return storage().get_stock_movements(code, limit);
}

bool StockService::is_low(const std::string& code) const {
  const json product = storage().get_product(code);
  if (product.is_null() || !utils::truthy(product.value("stock_enabled", json(0)))) return false;
  // Equality counts as low: 5 on hand with a minimum of 5 is low, 6 is not.
  return quantity_of(product.value("stock_quantity", json(0))).as_double() <=
         quantity_of(product.value("low_stock_threshold", json(0))).as_double();
}

std::string StockService::strip_sales_note_prefix(const std::string& text) {
  const auto match = sales_note_prefix_re().search(text);
  return utils::strip(match ? std::string_view(text).substr(match->end) : text);
}

json StockService::product_for(const models::InvoiceItem& item) const {
  const std::string code = utils::strip(item.product_code);
  if (!code.empty()) {
    json product = storage().get_product(code);
    if (!product.is_null()) return product;
  }
  // Trimmed before the prefix is removed because the pattern is anchored at the start, where a
  // leading blank would hide the prefix.
  const std::string name = strip_sales_note_prefix(utils::strip(item.description));
  if (name.empty()) return nullptr;
  return storage().get_product_by_name(name);
}

json StockService::apply_invoice(const models::Invoice& invoice,
                                 const std::string& source_id) const {
  std::vector<StorageService::StockChange> changes;
  for (const models::InvoiceItem& item : invoice.items) {
    const json product = product_for(item);
    if (product.is_null() || !utils::truthy(product.value("stock_enabled", json(0)))) continue;
    const models::Number quantity = quantity_of(item.quantity.to_json());
    if (quantity == models::Number(0)) continue;
    // The product's own code is sent, since the line may have matched by name. The sign is
    // reversed: 3 sold gives -3 as "invoice", -2 gives +2 as "refund".
    changes.push_back({product.at("code").get<std::string>(),
                       (models::Number(0) - quantity).to_json(),
                       quantity.as_double() < 0 ? "refund" : "invoice"});
  }
  // Called even without changes, so an invoice with no stock lines is marked done too.
  const json answers = storage().apply_invoice_stock(invoice.db_id, changes, source_id);
  json results = json::array();
  if (answers.is_null()) return results;
  // Answers pair with changes by position, so skipped lines must stay out of both.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    json entry = {{"code", changes[i].product_code}};
    entry.update(answers[i]);
    results.push_back(std::move(entry));
  }
  return results;
}

int StockService::finish_pending_invoices() const {
  std::vector<int64_t> pending;
  try {
    pending = storage().pending_stock_invoices();
  } catch (const std::exception& error) {
    utils::get_logger("services.stock_service")
        ->error("Pending stock steps not read: {}", error.what());
  }
  int finished = 0;
  for (const int64_t id : pending) {
    // One try per invoice, so a failure does not stop those after it.
    try {
      const json row = storage().get_invoice_by_id(id);
      if (!row.is_object()) continue;
      models::Invoice invoice = models::Invoice::from_dict(row);
      // apply_invoice passes db_id to the store to say whose step is done, so it is set from the
      // listed id.
      invoice.db_id = id;
      apply_invoice(invoice, invoice.full_invoice_number());
      ++finished;
    } catch (const std::exception& error) {
      utils::get_logger("services.stock_service")
          ->error("Stock step of invoice {} not finished: {}", id, error.what());
    }
  }
  return finished;
}

}  // namespace qv::services
