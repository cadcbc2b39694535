// Quotes invoiced through the budget service (no renderer): the median time of a whole
// conversion, of a deposit and of the final that follows it, beside issuing an invoice of the
// same lines directly. Prints each figure and the ratios.
// Usage: bench_budget_conversion_bench [quotes]
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "issuing_bench_folder.h"
#include "models/budget.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"

namespace {

using qv::json;
using qv::bench::Clock;
namespace models = qv::models;
namespace services = qv::services;

// Measures what converting a quote costs compared with issuing the same lines directly. Each round
// stores two fresh quotes, converts one whole and the other as a deposit followed by its final,
// then issues a direct invoice through the same issuing service and store. The four lists of times
// are reduced to medians, and each conversion is printed with its ratio to the direct one. The
// first failure ends the run with exit code 1.
constexpr int LINES = 5;
const json ISSUER = {{"nif", "B12345674"}, {"name", "Emisora S.L."}, {"address", "Calle 1"}};

// Quantities run from 1 to 5 and prices from 120.5 to 124.5, with VAT alternating 21 and 10, so
// each invoice mixes two rates: net 1110.5 at 21 % and 737 at 10 %.
std::vector<models::InvoiceItem> quote_lines() {
  std::vector<models::InvoiceItem> lines;
  for (int i = 0; i < LINES; ++i) {
    lines.push_back(
        models::InvoiceItem(models::InvoiceItemFields{.description = fmt::format("Partida {}", i),
                                                      .quantity = 1 + i,
                                                      .unit_price = 120.5 + i,
                                                      .vat_rate = i % 2 == 0 ? 21.0 : 10.0}));
  }
  return lines;
}

// Saves a quote numbered `n` padded to seven digits (3 gives "0000003") and returns its id, ending
// the process when the save is refused.
int64_t stored_quote(const services::BudgetService& budgets, int n) {
  models::Budget budget;
  budget.budget_number = fmt::format("{:07}", n);
  budget.series = "PRES-B";
  budget.issue_date = qv::utils::DateTime{2026, 3, 14, 9, 30, 0};
  budget.customer_name = "Cliente";
  budget.customer_nif = "12345678Z";
  budget.items = quote_lines();
  const services::BudgetAnswer saved = budgets.create_budget(std::move(budget));
  if (!saved.budget) {
    fmt::print("create_budget failed: {}\n", saved.message);
    std::exit(1);
  }
  return *saved.budget->id;
}

// Takes its own copy to sort, so the caller's list keeps its order. An even count gives the upper
// of the two middle values: of 40 times, the 21st smallest. The list must not be empty.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Seconds of one conversion; exits when it fails.
double timed_conversion(const services::BudgetService& budgets, int64_t id, const char* mode,
                        std::optional<double> pct) {
  const auto start = Clock::now();
  const services::InvoiceIdAnswer made =
      budgets.convert_to_invoice(id, mode, "F1", pct, std::nullopt, ISSUER);
  // Read before the result is checked, so only the conversion call is timed.
  const double seconds = qv::bench::seconds_since(start);
  if (!made.invoice_id) {
    fmt::print("convert_to_invoice {} failed: {}\n", mode, made.message);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int quotes = argc > 1 ? std::atoi(argv[1]) : 40;
  // Declared before the store and services, so it is destroyed after them and the folder is
  // removed last.
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("budget-conversion-bench");
  auto store = std::make_shared<services::StorageService>();
  auto issuing = std::make_shared<services::InvoiceService>(store);
  const services::BudgetService budgets(store, std::make_shared<services::DocumentService>(),
                                        nullptr, nullptr, issuing);
  const models::SystemInfo system;

  std::vector<double> full;
  std::vector<double> deposit;
  std::vector<double> final_;
  std::vector<double> direct;
  for (int n = 0; n < quotes; ++n) {
    // Numbers 2n+1 and 2n+2 keep every quote distinct: round 0 uses 1 and 2, round 1 uses 3 and 4.
    // The quote is stored while the arguments are evaluated, before the clock inside starts.
    full.push_back(timed_conversion(budgets, stored_quote(budgets, 2 * n + 1), "full", {}));
    const int64_t split = stored_quote(budgets, 2 * n + 2);
    // The deposit has to come first, as the final is made from the same quote.
    deposit.push_back(timed_conversion(budgets, split, "initial", 30.0));
    final_.push_back(timed_conversion(budgets, split, "final", {}));

    models::Invoice invoice(models::InvoiceFields{
        .invoice_series = "F1-D",
        .issuer = models::Issuer::from_dict(ISSUER),
        .recipient =
            models::Recipient(models::RecipientFields{.name = "Cliente", .nif = "12345678Z"}),
        .items = quote_lines()});
    // Started once the invoice is built, so only issuing is timed.
    const auto start = Clock::now();
    const services::CreateInvoiceResult issued =
        issuing->create_invoice(invoice, system, "es", false, false, false);
    direct.push_back(qv::bench::seconds_since(start));
    if (!issued.success) {
      fmt::print("create_invoice failed: {}\n", issued.message);
      return 1;
    }
  }
  const double issue = median(direct);
  fmt::print("{} quotes of {} lines, median per call\n", quotes, LINES);
  fmt::print("create_invoice of the lines: {:.2f} ms\n", issue * 1000);
  for (const auto& [name, times] :
       {std::pair{"full conversion", &full}, std::pair{"deposit conversion", &deposit},
        std::pair{"final conversion", &final_}}) {
    const double m = median(*times);
    // A ratio above 1 means slower than direct issuing: 3 ms against 2 ms prints 1.50.
    fmt::print("{:<19}: {:.2f} ms, ratio to create_invoice {:.2f}\n", name, m * 1000, m / issue);
  }
  return 0;
}
