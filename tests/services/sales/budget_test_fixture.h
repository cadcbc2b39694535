// What the budget tests share: a store and settings of their own, a budget service over the
// real invoice service (its PDFs written by a stand-in renderer that records each invoice it
// renders), budgets to store, and a stand-in collection service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/budget.h"
#include "models/invoice.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::services::budget_test {

namespace fs = std::filesystem;

inline constexpr const char* ISSUER_NIF = "B12345674";
inline constexpr const char* CUSTOMER_NIF = "12345678Z";

inline const json& spanish_issuer() {
  static const json issuer = {
      {"nif", ISSUER_NIF}, {"name", "Emisora Ñandú S.L."}, {"address", "Calle Mayor 1"}};
  return issuer;
}

// A conversion refused by the billing rule as the rule words it: another quote, numbered
// `label` "-B", set to total 0.01 while its invoices already bill more, and what this one would bill.
inline void expect_rule_words(const InvoiceIdAnswer& made, const std::string& label,
                              const std::string& would) {
  EXPECT_FALSE(made.invoice_id);
  const std::string opening =
      "The budget PRES-2026-" + label + "-B totals 0.01 and its invoices already bill ";
  EXPECT_EQ(made.message.rfind(opening, 0), 0u) << made.message;
  EXPECT_TRUE(made.message.ends_with(": this would bill " + would)) << made.message;
}

inline models::InvoiceItem line(double price, double vat = 21.0, double discount = 0.0,
                                models::Number quantity = 1, std::string description = "Servicio") {
  return models::InvoiceItem(models::InvoiceItemFields{.description = std::move(description),
                                                       .quantity = quantity,
                                                       .unit_price = price,
                                                       .vat_rate = vat,
                                                       .discount = discount});
}

// An invoice of the Spanish issuer to the customer in `series`, of one line of `hundreds`
// hundred euros at 21 %, dated 14 March 2026.
inline models::Invoice plain_invoice(int64_t hundreds, const std::string& series = "A") {
  models::InvoiceFields fields;
  fields.invoice_series = series;
  fields.issue_date = utils::DateTime{2026, 3, 14, 10, 0, 0};
  fields.issuer = models::Issuer::from_dict(spanish_issuer());
  fields.recipient = models::Recipient(
      models::RecipientFields{.name = "Cliente", .address = "Calle Sol 2", .nif = CUSTOMER_NIF});
  fields.items = {line(100.0 * static_cast<double>(hundreds))};
  return models::Invoice(fields);
}

// Base 1000.00 at 21 % with 15 % withholding: total 1060.00.
inline models::Budget budget_of(std::vector<models::InvoiceItem> items = {line(1000.0)},
                                double irpf = 15.0, std::string number = "0000012") {
  models::Budget budget;
  budget.budget_number = std::move(number);
  budget.series = "PRES-2026";
  budget.issue_date = utils::DateTime{2026, 3, 14, 9, 30, 0};
  budget.customer_name = "Cliente Peñalara";
  budget.customer_nif = CUSTOMER_NIF;
  budget.customer_address = "Calle Sol 2";
  budget.items = std::move(items);
  budget.irpf_rate = irpf;
  return budget;
}

// The collection service as far as budgets use it: one card payment per budget, credited whole
// by the first apply.
class FakeCollections : public BudgetCollections {
 public:
  void paid(int64_t budget_id, double amount) {
    std::lock_guard lock(mutex_);
    remaining_[budget_id] = amount;
  }
  void apply_budget_deposit(const models::Budget& budget) override {
    std::lock_guard lock(mutex_);
    ++applied_;
    if (fail_) throw std::runtime_error("ledger down");
    remaining_[budget.id.value_or(0)] = 0.0;
  }
  double budget_deposit_remaining(const models::Budget& budget) override {
    std::lock_guard lock(mutex_);
    if (fail_) throw std::runtime_error("ledger down");
    return remaining_[budget.id.value_or(0)];
  }
  int applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, double> remaining_;
  int applied_ = 0;
  bool fail_ = false;
};

class BudgetTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    InvoiceService::Options options;
    options.make_renderer = [rendered = rendered_, mutex = rendered_mutex_](
                                std::shared_ptr<const QRService>) -> InvoiceRenderer {
      return [rendered, mutex](const models::Invoice& invoice, const fs::path& pdf,
                               const std::string&) {
        {
          std::lock_guard lock(*mutex);
          rendered->push_back(invoice);
        }
        fs::path html = pdf;
        html.replace_extension(".html");
        qv::testing::write_file(html, "<html></html>");
        fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", pdf,
                      fs::copy_options::overwrite_existing);
      };
    };
    invoices_ = std::make_shared<InvoiceService>(store_, fs::path(), std::move(options));
    documents_ = std::make_shared<DocumentService>();
    service_ = std::make_unique<BudgetService>(store_, documents_, nullptr, nullptr, invoices_);
    collections_ = std::make_shared<FakeCollections>();
  }

  int64_t store_budget(models::Budget budget) {
    const BudgetAnswer saved = service_->create_budget(std::move(budget));
    EXPECT_TRUE(saved.budget) << saved.message;
    return saved.budget ? *saved.budget->id : 0;
  }

  // The invoice the stand-in renderer saw last.
  models::Invoice last_rendered() const {
    std::lock_guard lock(*rendered_mutex_);
    return rendered_->back();
  }

  json invoice_row(int64_t id) const { return store_->get_invoice_by_id(id); }

  std::shared_ptr<StorageService> store_;
  std::shared_ptr<std::vector<models::Invoice>> rendered_ =
      std::make_shared<std::vector<models::Invoice>>();
  std::shared_ptr<std::mutex> rendered_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<InvoiceService> invoices_;
  std::shared_ptr<DocumentService> documents_;
  std::unique_ptr<BudgetService> service_;
  std::shared_ptr<FakeCollections> collections_;
};

}  // namespace qv::services::budget_test
