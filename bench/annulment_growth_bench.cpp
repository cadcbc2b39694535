// How an annulment grows with the books: stores of 1,000 and 100,000 invoices of one issuer,
// one in a hundred of them a rectificative of another, and twenty invoices annulled through the
// invoice service (the refusals, what the quote and the chain bill, the cancellation record),
// spread over the store. Prints the median milliseconds and SQLite VM steps of an annulment and
// the median milliseconds of its refusals alone at each size, and the ratio of the largest size to
// the smallest.
// Usage: bench_annulment_growth_bench [rows ...]
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_invoices.h"
#include "bench_timing.h"
#include "bench_vm_steps.h"
#include "issuing_bench_folder.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/store/storage_service.h"

namespace {

using qv::bench::Clock;
namespace services = qv::services;

constexpr long ANNULMENTS = 20;

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Figures {
  double annulment = 0;
  double refusals = 0;
  double steps = 0;
};

Figures measure(long rows) {
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("annulment-growth-bench");
  auto store = std::make_shared<services::StorageService>();
  qv::bench::fill_invoices(*store, {.rows = rows});
  // Every hundredth row rectifies the row fifty before it.
  store->with_connection([](qv::utils::sqlite::Connection& conn) {
    conn.execute(
        "UPDATE invoices SET invoice_type = 'R1', corrects_key = (SELECT number_key FROM invoices "
        "AS o WHERE o.id = invoices.id - 50) WHERE id % 100 = 0");
  });
  // The fill's log is copied into the database now, not by the first annulments measured.
  {
    qv::utils::sqlite::Connection conn = store->get_connection();
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  services::InvoiceService issuing(store);
  const qv::models::SystemInfo system;
  std::vector<double> annulments;
  std::vector<double> refusals;
  std::vector<double> steps;
  for (long k = 1; k <= ANNULMENTS; ++k) {
    // Spread over the store, never a rectified row nor a rectificative.
    int64_t id = 2 + k * (rows / (ANNULMENTS + 1));
    if (id % 50 == 0) ++id;
    qv::models::Invoice record;
    auto start = Clock::now();
    const qv::json draft = issuing.annulment_draft(id, &record);
    refusals.push_back(qv::bench::seconds_since(start));
    start = Clock::now();
    const int64_t steps_before = qv::bench::vm_steps().load();
    const qv::json done = issuing.annul_invoice(id, system);
    annulments.push_back(qv::bench::seconds_since(start));
    steps.push_back(static_cast<double>(qv::bench::vm_steps().load() - steps_before));
    if (draft["success"] != true || done["success"] != true) {
      fmt::print("annulment of {} failed: {} {}\n", id, draft.dump(), done.dump());
      std::exit(1);
    }
  }
  return {median(annulments), median(refusals), median(steps)};
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::count_vm_steps();
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 100000};
  std::vector<Figures> figures;
  for (const long rows : sizes) {
    figures.push_back(measure(rows));
    fmt::print(
        "{:>7} invoices: annulment {:.2f} ms, {:.0f} VM steps, its refusals {:.3f} ms (median of "
        "{})\n",
        rows, figures.back().annulment * 1000, figures.back().steps,
        figures.back().refusals * 1000, ANNULMENTS);
  }
  fmt::print("ratio {} to {}: annulment {:.2f}, VM steps {:.2f}, refusals {:.2f}\n", sizes.back(),
             sizes.front(), figures.back().annulment / figures.front().annulment,
             figures.back().steps / figures.front().steps,
             figures.back().refusals / figures.front().refusals);
  return 0;
}
