/*
 * Checks and stores budgets, reads them back as models, and lends out a database connection of its
 * own. Rows travel as JSON: to_dict on the way into the store, from_dict on the way out. Saving
 * turns exceptions from the store into answers with a message, while the other calls let them
 * through.
 */
#include "services/sales/budget_service.h"

#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

// The documents folder when the data folder's cannot be had, relative to the working folder.
constexpr const char* FALLBACK_BUDGETS_DIR = "data/budgets";
// The busy wait of the service's own connection.
constexpr std::chrono::milliseconds CONNECT_BUSY_TIMEOUT{5000};

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

}  // namespace

// The folder is settled here once, and a failure to create the fallback makes construction throw.
// The collection service and the Stripe client factory stay empty until their setters run.
BudgetService::BudgetService(std::shared_ptr<StorageService> storage,
                             std::shared_ptr<DocumentService> document,
                             std::shared_ptr<SignatureService> signature,
                             std::shared_ptr<EmailService> email,
                             std::shared_ptr<InvoiceService> invoice)
    : storage_(std::move(storage)),
      document_(std::move(document)),
      signature_(std::move(signature)),
      email_(std::move(email)),
      invoice_(std::move(invoice)),
      budgets_dir_(document_folder("budgets", FALLBACK_BUDGETS_DIR, "services.budget_service")) {}

BudgetAnswer BudgetService::create_budget(models::Budget budget,
                                          std::optional<int64_t> updates) const {
  if (budget.budget_number.empty()) return {std::nullopt, "Budget number is required"};
  if (budget.customer_name.empty()) return {std::nullopt, "Customer name is required"};
  if (budget.items.empty()) return {std::nullopt, "At least one item is required"};
  try {
    // A new record is answered as the caller gave it, plus the id from the store; only an edit is
    // read back.
    if (!updates) {
      budget.id = storage_->save_budget(budget.to_dict());
      return {std::move(budget), ""};
    }
    storage_->replace_budget(*updates, budget.to_dict());
  } catch (const billing_rule::BillingRefused& refused) {
    // Caught ahead of the general handler so that the refusal reaches the caller whole, not just
    // as text, and isn't logged as an error.
    return {std::nullopt, refused.what(), refused.refusal()};
  } catch (const std::exception& e) {
    logger()->error("save_budget failed: {}", e.what());
    return {std::nullopt, e.what()};
  }
  // The row as stored: an edit keeps the state the row held.
  std::optional<models::Budget> stored = get_budget(*updates);
  // The row can be gone between the write and this read.
  if (!stored) return {std::nullopt, "Budget not found"};
  return {std::move(stored), ""};
}

std::optional<models::Budget> BudgetService::get_budget(int64_t budget_id) const {
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return std::nullopt;
  return models::Budget::from_dict(row);
}

json BudgetService::list_budgets(const std::optional<std::string>& status,
                                 const std::optional<std::string>& store_id,
                                 const std::string& kind) const {
  // No store_id and an empty one reach the store as the same empty text.
  return storage_->list_budgets(status, store_id.value_or(""), kind);
}

bool BudgetService::delete_budget(int64_t budget_id) const {
  return storage_->delete_budget(budget_id);
}

// The present status isn't looked at here, so a caller that cares about the transition checks it
// first.
bool BudgetService::mark_approved(int64_t budget_id) const {
  return storage_->update_budget_status(budget_id, "approved");
}

void BudgetService::connect(const std::function<void(utils::sqlite::Connection&)>& body) const {
  utils::sqlite::Connection conn =
      utils::sqlite::Connection::open(storage_->db_path(), CONNECT_BUSY_TIMEOUT);
  try {
    body(conn);
  } catch (...) {
    // What the body wrote before it threw is kept, so a body that needs all or nothing rolls back
    // itself before throwing. If this commit throws, its error replaces the body's.
    conn.commit();
    throw;
  }
  conn.commit();
}

json BudgetService::resolve_issuer(const json& issuer_data) const {
  return resolve_issuer_data(*storage_, issuer_data);
}

}  // namespace qv::services
