// Stock outside the purchases flow: the stock step of every issued invoice, manual corrections,
// a product's movement log and its low-stock test. Every change is one adjustment of the store
// (the quantity on hand and its movement row in one transaction).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
struct InvoiceItem;
}  // namespace qv::models

namespace qv::services {

class StorageService;

class StockService {
 public:
  // Without a store, the default one is built at the first use.
  explicit StockService(std::shared_ptr<StorageService> storage_service = nullptr);

  StorageService& storage() const;

  // The store's adjust_stock of the delta read as a stock quantity (0 when unreadable).
  json adjust(const std::string& code, const json& delta, const std::string& reason = "",
              const std::string& source_type = "", const std::string& source_id = "") const;
  // reason "manual:<note>" ("manual" without a note), source type "manual".
  json manual_adjust(const std::string& code, const json& delta,
                     const std::string& note = "") const;
  json get_movements(const std::string& code, int64_t limit = 200) const;
  // Stock-controlled and at or below its minimum (a product at 0 or below with no minimum).
  bool is_low(const std::string& code) const;

  // Takes the stock of each stock-controlled line out ("invoice"), or puts back that of a
  // negative line ("refund"), with `source_id`; {code, ok, ...} per moved line. The invoice's
  // step is one transaction that marks the stored invoice (its db_id) done: a store error moves
  // nothing and leaves the step pending, and a step done already moves nothing again.
  json apply_invoice(const models::Invoice& invoice, const std::string& source_id = "") const;
  // The stock step of every own stored invoice that owes it, each as apply_invoice with its full
  // number; run at a start. A failing invoice is logged and stays pending. Answers how many
  // were finished.
  int finish_pending_invoices() const;

  // A line text without the prefix the invoicing of sales delivery notes puts before it.
  static std::string strip_sales_note_prefix(const std::string& text);

 private:
  // The line's product by its code, else by its exact name (prefix removed); null when none.
  json product_for(const models::InvoiceItem& item) const;

  mutable std::once_flag default_store_once_;
  mutable std::shared_ptr<StorageService> storage_;  // set once, before any use
};

}  // namespace qv::services
