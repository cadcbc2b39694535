// The budgets' road to the real collection service, as the bridge wires it.
#pragma once

#include "services/collections/collection_service.h"
#include "services/sales/budget_service.h"

namespace qv::services::testing {

class QuoteDeposits final : public BudgetCollections {
 public:
  explicit QuoteDeposits(const CollectionService& collections) : collections_(collections) {}
  void apply_budget_deposit(const models::Budget& budget) override {
    collections_.apply_budget_deposit(budget.to_dict());
  }
  double budget_deposit_remaining(const models::Budget& budget) override {
    return collections_.budget_deposit_remaining(budget.to_dict());
  }

 private:
  const CollectionService& collections_;
};

}  // namespace qv::services::testing
