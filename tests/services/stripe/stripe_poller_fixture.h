// Fixture of the events poller tests: the debit fixture with a budget service, fakes of the
// mandate and fee services, and a poller over the stand-in whose clock is the stand-in's, whose
// page events are kept and whose local date the test sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/documents/document_service.h"
#include "services/sales/budget_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "stripe_debit_fixture.h"

namespace qv::services::testing {

// Answers what the test set, or throws `fail` when set; counts the calls.
class FakeMandates : public StripeEventMandates {
 public:
  // Each fake method records its call first and then hands back the preset member, which stays set
  // and so answers later calls too.
  bool expire(const std::string& session_id) override {
    record("expire " + session_id);
    return expired;
  }
  std::optional<json> complete_from_session(const json& session,
                                            const stripe_service::StripeClient*) override {
    // A session without an id is recorded as "complete " with nothing after the space.
    record("complete " + session.value("id", std::string()));
    return completed;
  }
  std::optional<json> on_mandate_updated(const json& mandate) override {
    record("updated " + mandate.value("id", std::string()));
    return retired;
  }
  std::vector<json> sweep(const std::string& issuer_nif, const stripe_service::StripeClient&,
                          bool livemode) override {
    // The mode is part of the entry, so a test can tell the two apart: NIF B1 gives "sweep B1
    // test" or "sweep B1 live".
    record("sweep " + issuer_nif + (livemode ? " live" : " test"));
    return swept;
  }

  bool expired = false;
  std::optional<json> completed;
  std::optional<json> retired;
  std::vector<json> swept;
  std::function<void(const std::string& call)> fail;  // runs before each answer
  std::vector<std::string> calls;

 private:
  // The entry goes in before `fail` runs, so a call that throws is still counted. `fail` gets the
  // same text and can pick out a single call by it.
  void record(const std::string& call) {
    calls.push_back(call);
    if (fail) fail(call);
  }
};

// Off until a test sets `on`. run() does not look at `on`, so holding back while it is off is up
// to the caller.
class FakeFees : public StripeEventFees {
 public:
  bool enabled() const override { return on; }
  json run(const std::string& issuer_nif, const stripe_service::StripeClient&) override {
    runs.push_back(issuer_nif);
    if (fail) fail();
    // The nested braces make one object, so "spendings" is an array with a single row that names
    // the issuer passed in.
    return {{"captured", 1},
            {"spendings", json::array({{{"issuer_nif", issuer_nif}, {"period", "2025-12"}}})}};
  }
  bool on = false;
  std::function<void()> fail;
  std::vector<std::string> runs;
};

class StripeEventPollerTest : public StripeDebitServiceTest {
 protected:
  void SetUp() override {
    // The base goes first, because the budget service is built on the store the base provides.
    StripeDebitServiceTest::SetUp();
    budgets_ = std::make_shared<BudgetService>(store_ptr(), std::make_shared<DocumentService>());
    accounts_ = {{ISSUER, KEY}};
  }
  void TearDown() override {
    poller_.reset();
    budgets_.reset();
    StripeDebitServiceTest::TearDown();
  }

  StripeEventPoller::Options options() {
    StripeEventPoller::Options options;
    options.budgets = budgets_;
    options.mandates = fake_mandates_;
    options.debits = debits_;
    options.fees = fake_fees_;
    // Hands out a copy of accounts_ as it is at that moment, so a change made by a test shows at
    // the next read.
    options.keys_provider = [this] {
      ++key_reads_;
      return accounts_;
    };
    options.online_check = [this] { return online_.load(); };
    options.on_event = [this](const std::string& channel, const json& payload) {
      std::lock_guard lock(page_mutex_);
      page_.push_back({{"channel", channel}, {"payload", payload}});
      page_changed_.notify_all();
    };
    options.clock = [this] { return static_cast<double>(stand_in().now()); };
    options.stamp = [this] {
      std::lock_guard lock(page_mutex_);
      return stamp_;
    };
    options.endpoint = stand_in().endpoint();
    return options;
  }
  // Built at the first use. The service pointers are copied into the options then, so replacing
  // one later has no effect, while accounts_, online_ and stamp_ are read through `this` and can
  // change between ticks.
  StripeEventPoller& poller() {
    if (!poller_) poller_ = std::make_unique<StripeEventPoller>(store_ptr(), service_, options());
    return *poller_;
  }
  json tick() { return poller().trigger_tick(); }

  // A local invoice whose link "plink_<number>" is in `status`.
  int64_t linked(const std::string& number, const std::string& status = "open") {
    const int64_t id = invoice({.number = number});
    exec("UPDATE invoices SET stripe_link_id = ?, stripe_status = ? WHERE id = ?",
         {"plink_" + number, status, id});
    return id;
  }
  // A stored budget whose link is "plink_b<number>".
  int64_t linked_budget(const std::string& number) {
    models::Budget budget;
    budget.budget_number = number;
    budget.customer_name = "Cliente";
    budget.items.push_back(models::InvoiceItem(
        {.description = "Obra", .quantity = 1, .unit_price = 50.0, .vat_rate = 0.0}));
    const int64_t id = *budgets_->create_budget(budget).budget->id;
    // The extra "b" keeps the two kinds of link apart: budget "7" has "plink_b7" and invoice "7"
    // has "plink_7".
    store().update_budget_stripe(id, {{"stripe_link_id", "plink_b" + number}});
    return id;
  }
  static json session(const std::string& link, const std::string& intent, int64_t cents,
                      const std::string& payment_status = "paid") {
    // The session id comes from the link, so two sessions built for one link share an id:
    // "plink_7" gives "cs_plink_7".
    return {{"id", "cs_" + link},
            {"object", "checkout.session"},
            {"mode", "payment"},
            {"payment_link", link},
            {"payment_status", payment_status},
            {"amount_total", cents},
            {"payment_intent", intent},
            {"created", 1767225000}};
  }
  // For "7" this pays "plink_7" through intent "pi_7"; the default 10000 cents are 100.00. Answers
  // the event's id, which outcome() takes.
  std::string paid_event(const std::string& number, int64_t cents = 10000) {
    return stand_in().add_event("checkout.session.completed",
                                session("plink_" + number, "pi_" + number, cents));
  }
  json outcome(const std::string& event_id) const {
    return value("SELECT outcome FROM stripe_events_processed WHERE event_id = ?", {event_id});
  }
  // One delivered event and the outcome it must be recorded with.
  struct EventCase {
    std::string type;
    json object;
    std::string outcome;
  };
  // Delivers the events in order, runs one tick, checks each event's outcome and answers the
  // tick's result.
  json tick_expecting(const std::vector<EventCase>& cases) {
    std::vector<std::string> ids;
    // The ids are kept in the order of the cases, so index i below pairs a case with its own
    // event.
    for (const EventCase& c : cases) ids.push_back(stand_in().add_event(c.type, c.object));
    const json result = tick();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].type + " -> " + cases[i].outcome);
      EXPECT_EQ(outcome(ids[i]), cases[i].outcome);
    }
    return result;
  }
  std::string cursor() {
    // The key is made from issuer and Stripe key together; "" means that no cursor is stored for
    // that pair.
    return store().get_sync_state(stripe_event_poller::cursor_key(ISSUER, KEY), "");
  }
  std::vector<json> page() {
    std::lock_guard lock(page_mutex_);
    return page_;
  }
  void set_stamp(const std::string& stamp) {
    std::lock_guard lock(page_mutex_);
    stamp_ = stamp;
  }
  // The stored ledger rows as "reference method amount", oldest first.
  std::string ledger() const {
    // The subquery fixes the order before the rows are joined. With no payments GROUP_CONCAT
    // yields NULL, which becomes "" below, and a row with a NULL part is left out of the text.
    const json text = value(
        "SELECT GROUP_CONCAT(reference || ' ' || method || ' ' || printf('%.2f', amount), '; ') "
        "FROM (SELECT * FROM payments ORDER BY id)");
    return text.is_string() ? text.get<std::string>() : "";
  }

  std::shared_ptr<BudgetService> budgets_;
  std::shared_ptr<FakeMandates> fake_mandates_ = std::make_shared<FakeMandates>();
  std::shared_ptr<FakeFees> fake_fees_ = std::make_shared<FakeFees>();
  std::vector<config::IssuerStripeKey> accounts_;
  std::atomic<int> key_reads_ = 0;
  std::atomic<bool> online_ = true;
  std::mutex page_mutex_;  // guards page_ and stamp_, which the loop's thread touches
  // Notified after each event added to page_; wait on it with page_mutex_ held and a condition on
  // page_.
  std::condition_variable page_changed_;
  std::vector<json> page_;
  std::string stamp_ = "2026-01-01 10:00:00";
  // Declared last, so it is also destroyed first among these members.
  std::unique_ptr<StripeEventPoller> poller_;
};

}  // namespace qv::services::testing
