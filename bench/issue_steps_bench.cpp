// What one issue holds the chain lock for, step by step, in the local signed mode with the
// program's renderer: the median and 95th percentile of each step and its share of the hold,
// then the documents' steps that run after the lock is released. The first issue (which starts
// the renderer) is not counted. Usage: bench_issue_steps_bench [N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_issue_invoice.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace {

using namespace qv;
using qv::bench::ISSUER_NIF;
using qv::bench::sample_invoice;
using std::chrono::nanoseconds;

double ms(nanoseconds time) { return std::chrono::duration<double, std::milli>(time).count(); }

// The value at fraction `q` of the sorted samples (nearest rank).
nanoseconds quantile(std::vector<nanoseconds> samples, double q) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

nanoseconds sum(const std::vector<nanoseconds>& samples) {
  nanoseconds total{0};
  for (const nanoseconds time : samples) total += time;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("qv-issue-steps-bench");
  config::SecureConfig().set("verifactu_mode", "local_compliance");
  services::own_key_service::create(ISSUER_NIF, "Emisora de Pruebas S.L.");

  std::vector<std::string> order;  // the steps as the first counted issue ran them
  std::map<std::string, std::vector<nanoseconds>, std::less<>> steps;
  std::vector<nanoseconds> holds;
  std::vector<nanoseconds> afters;
  bool counting = false;
  bool locked = true;  // until the step that ends the hold
  nanoseconds hold{0};
  nanoseconds after{0};
  services::InvoiceService::Options options;
  options.make_renderer = services::document_renderer();
  options.on_step = [&](std::string_view step, nanoseconds time) {
    if (!counting) return;
    if (!steps.contains(step)) order.emplace_back(step);
    steps[std::string(step)].push_back(time);
    (locked ? hold : after) += time;
    if (step == "place") locked = false;
  };
  services::InvoiceService service(std::make_shared<services::StorageService>(), {},
                                   std::move(options));

  int failures = 0;
  std::string first_problem;
  for (int i = 0; i <= count; ++i) {
    counting = i > 0;
    hold = after = nanoseconds{0};
    locked = true;
    models::Invoice invoice = sample_invoice();
    const services::CreateInvoiceResult result =
        service.create_invoice(invoice, models::SystemInfo{}, "es", true, false, false);
    const bool unrendered = result.message.find("PDF conversion failed") != std::string::npos;
    if (!result.success) ++failures;
    if ((!result.success || unrendered) && first_problem.empty()) first_problem = result.message;
    if (counting) {
      holds.push_back(hold);
      afters.push_back(after);
    }
  }
  if (!first_problem.empty()) std::printf("First problem: %s\n", first_problem.c_str());

  std::printf("Chain lock hold per issue, local signed mode, %d issues (%d failed)\n", count,
              failures);
  std::printf("%-12s %10s %10s %8s\n", "step", "median ms", "p95 ms", "share");
  const nanoseconds total = sum(holds);
  const nanoseconds total_after = sum(afters);
  bool in_hold = true;
  for (const std::string& step : order) {
    const std::vector<nanoseconds>& samples = steps.at(step);
    std::printf("%-12s %10.3f %10.3f %7.1f%%\n", step.c_str(), ms(quantile(samples, 0.5)),
                ms(quantile(samples, 0.95)),
                100.0 * ms(sum(samples)) / ms(in_hold ? total : total_after));
    if (step == "place") {
      in_hold = false;
      std::printf("%-12s %10.3f %10.3f %7.1f%%\n", "hold", ms(quantile(holds, 0.5)),
                  ms(quantile(holds, 0.95)), 100.0);
      std::printf("After the lock is released:\n");
    }
  }
  std::printf("%-12s %10.3f %10.3f %7.1f%%\n", "documents", ms(quantile(afters, 0.5)),
              ms(quantile(afters, 0.95)), 100.0);
  if (!steps.contains("pades")) {
    std::printf("No PDF was rendered and signed: the PDF steps were not measured.\n");
  }
  return failures == 0 ? 0 : 1;
}
