// The events poller settling paid Checkout Sessions of as many invoices (100 events a page over
// HTTPS from the tests' Stripe stand-in), beside a bare loop that only fetches the same pages,
// a bare INSERT+COMMIT of as many ledger rows and bare seen+mark of as many events.
// Usage: bench_stripe_poller_bench [sessions] [base folder]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/store/storage_service.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "support/stripe_stand_in.h"
#include "utils/sqlite_db.h"

namespace {

using qv::bench::Clock;
using qv::bench::seconds_since;
namespace services = qv::services;
namespace stripe = qv::services::stripe_service;

// The seeded invoices, the poller's key list and the cursor's storage key all take this one
// issuer, and they have to agree for the poller to start from the stored cursor.
const std::string ISSUER = "B12345674";
const std::string KEY = "sk_test_51QvBenchPollerKey";

void print_ratio(const char* label, double ours, double bare) {
  // A bare rate of zero prints a ratio of 0.00 instead of dividing by it; 500 /s against a bare
  // 2000 /s prints 0.25.
  std::printf("%-34s %10.1f /s, bare %10.1f /s, ratio %.2f\n", label, ours, bare,
              bare > 0 ? ours / bare : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long sessions = argc > 1 ? std::atol(argv[1]) : 10000;
  const qv::bench::BenchFolder run_folder("qv_stripe_poller_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  // Set before the first service is built; the final 1 replaces a value inherited from the
  // caller's shell.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  auto store = std::make_shared<services::StorageService>((folder / "invoices.db").string());
  qv::bench::fill_invoices(*store, {.rows = sessions, .issuer_nif = ISSUER});
  std::vector<int64_t> ids;
  {
    qv::utils::sqlite::Connection conn = store->get_connection();
    // The invoice with the lowest id is skipped by this update. For id 7 the link becomes plink_7,
    // the value its session carries below.
    conn.execute(
        "UPDATE invoices SET stripe_link_id = 'plink_' || id WHERE id > (SELECT MIN(id) FROM "
        "invoices)");
    // Other connections to the database see the links only after this commit.
    conn.commit();
    for (const auto& row : conn.execute("SELECT id FROM invoices WHERE stripe_link_id != '' "
                                        "ORDER BY id")
                               .rows) {
      ids.push_back(row[0].get<int64_t>());
    }
  }

  qv::testing::StripeStandIn stand_in(folder);
  stand_in.accept_key(KEY);
  // This event precedes every paid session. Its id is where both the bare loop and the poller
  // start, so neither counts it.
  const std::string start = stand_in.add_event("payment_intent.processing", {{"id", "pi_0"}});
  for (const int64_t id : ids) {
    const std::string n = std::to_string(id);
    // Stripe amounts are in the smallest currency unit: 12100 is 121.00, the amount the bare
    // INSERT writes too.
    stand_in.add_event("checkout.session.completed", {{"id", "cs_" + n},
                                                      {"mode", "payment"},
                                                      {"payment_link", "plink_" + n},
                                                      {"payment_status", "paid"},
                                                      {"amount_total", 12100},
                                                      {"payment_intent", "pi_" + n}});
  }
  const std::string cursor = start + "|" + std::to_string(stand_in.now());
  std::printf("paid sessions %zu, %ld pages of 100\n", ids.size(), (sessions + 99) / 100);

  // The same pages fetched and dropped, run after run from the cursor, as the poller reads them.
  const stripe::StripeClient client(KEY, stripe::DEFAULT_TIMEOUT, stand_in.endpoint());
  long fetched = 0;
  auto begin = Clock::now();
  // Each run resumes after the last id of the run before. Only a run without events ends the loop,
  // so the time includes one final empty fetch.
  for (std::string after = start;;) {
    stripe::EventStream events = client.iter_events_since(after);
    long run = 0;
    while (std::optional<nlohmann::json> event = events.next()) {
      after = event->value("id", "");
      ++run;
    }
    fetched += run;
    if (run == 0) break;
  }
  const double bare_pages = fetched / seconds_since(begin);

  auto payments = std::make_shared<services::PaymentService>(store);
  auto collections = std::make_shared<services::CollectionService>(store, payments);
  services::InvoiceStripeService::Options link_options;
  link_options.endpoint = stand_in.endpoint();
  auto links = std::make_shared<services::InvoiceStripeService>(
      store, collections, [](const std::string&) { return KEY; }, std::move(link_options));
  services::StripeEventPoller::Options options;
  options.keys_provider = [] { return std::vector<qv::config::IssuerStripeKey>{{ISSUER, KEY}}; };
  options.online_check = [] { return true; };
  options.clock = [&] { return static_cast<double>(stand_in.now()); };
  options.endpoint = stand_in.endpoint();
  services::StripeEventPoller poller(store, links, std::move(options));
  // Must be written before the first tick, under the same issuer and key pair that keys_provider
  // returns.
  store->set_sync_state(services::stripe_event_poller::cursor_key(ISSUER, KEY), cursor);

  long handled = 0;
  long settled = 0;
  int ticks = 0;
  // The timer restarts here, leaving the building of the services out of the measured time.
  begin = Clock::now();
  for (;;) {
    const nlohmann::json result = poller.trigger_tick();
    ++ticks;
    // A failed tick ends the run with status 1 before any ratio is printed, since a partial count
    // would give a meaningless rate.
    if (!result.value("error", "").empty()) {
      std::printf("tick failed: %s\n", result.value("error", "").c_str());
      return 1;
    }
    handled += result.value("events", 0L);
    // On a const JSON object this lookup requires the key to exist, so every tick result without
    // an error must carry "settled".
    settled += static_cast<long>(result["settled"].size());
    // The closing empty tick is timed and counted in ticks, matching the bare loop's last empty
    // run.
    if (result.value("events", 0L) == 0) break;
  }
  const double polled = handled / seconds_since(begin);
  std::printf("poller: %ld events, %ld settled in %d ticks\n", handled, settled, ticks);
  print_ratio("poll+settle vs bare page loop", polled, bare_pages);

  qv::utils::sqlite::Connection conn = store->get_connection();
  begin = Clock::now();
  for (long i = 0; i < sessions; ++i) {
    // The ids are reused in turn when there are fewer of them than rows: with 9,999 ids, row 9,999
    // wraps to the first. The reference still differs on each row.
    conn.execute(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
        "reference) VALUES ('invoice', ?, 'in', 121.0, '2026-01-01', 'stripe', ?)",
        {ids[static_cast<std::size_t>(i) % ids.size()], "bare_" + std::to_string(i)});
    // One commit per row, so the rate includes the cost of a transaction for each payment.
    conn.commit();
  }
  print_ratio("poll+settle vs bare INSERT+COMMIT", polled, sessions / seconds_since(begin));

  const services::StripeEventStorage events(*store);
  begin = Clock::now();
  for (long i = 0; i < sessions; ++i) {
    // The ids differ from one another, so the loop never meets an event that it marked itself.
    const std::string id = "evt_bare_" + std::to_string(i);
    if (!events.seen(id)) events.mark(id, ISSUER, "checkout.session.completed", "settled");
  }
  print_ratio("poll+settle vs bare seen+mark", polled, sessions / seconds_since(begin));
  return 0;
}
