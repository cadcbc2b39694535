#include "services/stripe/stripe_fee_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/received/spending_service.h"
#include "stripe_fixture.h"
#include "support/test_env.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

using std::chrono::year_month_day;
using testing::InvoiceStripeServiceTest;
using testing::ISSUER;
using testing::KEY;
using testing::StripeReply;
namespace stripe = stripe_service;

// These times lie at noon in the middle part of a month, so the month is the same whatever the
// local time zone.
constexpr int64_t MAY_15 = 1715774400;  // 2024-05-15 12:00 UTC
constexpr int64_t MAY_20 = 1716206400;
constexpr int64_t FEB_15 = 1707998400;
constexpr int64_t JUN_10 = 1718020800;
const std::string NUMBER = "STRIPE-B12345678-2024-05";

// The parsed date is taken without a check, so only valid ISO dates may be passed.
year_month_day day(const std::string& iso) { return *utils::parse_iso_date(iso); }

// Adds to the invoice fixture a fee service with settings, date and spending hooks that a test can
// change at any time. The service reads them through lambdas at each call, so it needn't be built
// again after a change.
class StripeFeeServiceTest : public InvoiceStripeServiceTest {
 protected:
  void SetUp() override {
    InvoiceStripeServiceTest::SetUp();
    // The deleter does nothing because the base fixture owns the store; the pointer only lends it.
    // The same holds for the other pointers made this way below.
    spendings_ = std::make_unique<SpendingService>(
        std::shared_ptr<StorageService>(&store(), [](StorageService*) {}));
    // Large enough to take the many collections of 10.00 that collected() books on it.
    owed_ = invoice({.total = 100000.0});
    fees_ = make_service();
  }
  void TearDown() override {
    // The fee service goes first because its callback uses spendings_, and both go before the base
    // fixture takes down the store they borrow.
    fees_.reset();
    spendings_.reset();
    InvoiceStripeServiceTest::TearDown();
  }

  std::shared_ptr<StripeFeeService> make_service() {
    StripeFeeService::Options options;
    options.keys_provider = [this] {
      std::vector<config::IssuerStripeKey> accounts;
      for (const auto& [nif, key] : keys_) accounts.push_back({nif, key});
      return accounts;
    };
    options.settings_provider = [this] { return settings_; };
    options.endpoint = stand_in().endpoint();
    options.clock = [this] { return today_; };
    return std::make_shared<StripeFeeService>(
        std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
        std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}),
        [this](const json& payload) {
          // The hooks sit right before and right after the spending is written, which lets a test
          // end the process at either point. spendings_ is looked up at each call, so a test can
          // replace it while the service stays.
          if (before_create_) before_create_();
          json answer = spendings_->create_spending(payload);
          if (after_create_) after_create_();
          return answer;
        },
        std::move(options));
  }
  StripeFeeService& fees() { return *fees_; }
  stripe::StripeClient client() const {
    return stripe::StripeClient(KEY, 5.0, stand_in_->endpoint());
  }

  // A Stripe collection of the issuer in the ledger and, at the stand-in, its PaymentIntent
  // with a booked charge bearing `cents` of fee (no balance transaction when `cents` < 0).
  std::string collected(int cents, json created = nullptr, bool live = true,
                        const std::string& currency = "eur") {
    // Numbers start at 1 in each test, so the first call makes pi_fee1, ch_fee1 and txn_fee1; one
    // test relies on that to reach a charge by name.
    const std::string n = std::to_string(++serial_);
    const std::string intent = "pi_fee" + n;
    apply(owed_, 10.0, intent);
    // The service looks for collections made through Stripe, so the plain payment written by
    // apply() is relabelled.
    exec("UPDATE payments SET method = 'stripe' WHERE reference = ?", {intent});
    json charge = {{"object", "charge"}, {"balance_transaction", nullptr}};
    if (cents >= 0) {
      json txn = {{"object", "balance_transaction"}, {"fee", cents}, {"currency", currency}};
      // Left out when no date is given, which makes the fee an undated one.
      if (!created.is_null()) txn["created"] = created;
      stand_in().patch("txn_fee" + n, txn);
      charge["balance_transaction"] = "txn_fee" + n;
    }
    stand_in().patch("ch_fee" + n, charge);
    // Ties the chain together: the intent points to its charge, the charge to its balance
    // transaction, and that one holds the fee.
    stand_in().patch(
        intent,
        {{"object", "payment_intent"}, {"latest_charge", "ch_fee" + n}, {"livemode", live}});
    return intent;
  }
  // Gives null when no fee is stored for the intent, which is how tests check that nothing was
  // captured.
  json fee_row(const std::string& intent) {
    for (const json& row : fees().store().list(ISSUER)) {
      if (row["payment_intent"] == intent) return row;
    }
    return nullptr;
  }
  int64_t count(const std::string& sql, const utils::sqlite::Params& params = {}) {
    return value(sql, params).get<int64_t>();
  }

  json settings_ = json::object();
  // Early June, so May is the last month that is over and June is the current one.
  year_month_day today_ = day("2024-06-03");
  std::function<void()> before_create_;
  std::function<void()> after_create_;
  std::unique_ptr<SpendingService> spendings_;
  std::shared_ptr<StripeFeeService> fees_;
  int64_t owed_ = 0;
  int serial_ = 0;
};

TEST(StripeFeeMonths, NamesAndCalendar) {
  struct Case {
    std::string month, next, end;
  };
  // Covers the turn of the year, the leap rule for centuries (2000 has a 29 February, 1900 has
  // none) and the zero that keeps the year at four digits, as in 0999.
  const std::vector<Case> cases = {
      {"2024-03", "2024-04", "2024-03-31"}, {"2024-12", "2025-01", "2024-12-31"},
      {"2024-02", "2024-03", "2024-02-29"}, {"2023-02", "2023-03", "2023-02-28"},
      {"2000-02", "2000-03", "2000-02-29"}, {"1900-02", "1900-03", "1900-02-28"},
      {"0999-12", "1000-01", "0999-12-31"}, {"2024-04", "2024-05", "2024-04-30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_period(c.month), c.next) << c.month;
    EXPECT_EQ(period_end(c.month), c.end) << c.month;
  }
  EXPECT_EQ(fee_period(MAY_15), "2024-05");
  {
    // The expected month depends on the local zone, so it is fixed to UTC. The C library picks up
    // a changed TZ only through tzset(), hence the call here and the one after the variable is
    // restored.
    const qv::testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    // 17672250020 seconds are about 1.77e19 nanoseconds, above the 64-bit limit of about 9.22e18,
    // so a conversion through nanoseconds would overflow.
    EXPECT_EQ(fee_period(17672250020), "2530-01");  // past the clock's nanoseconds
  }
  tzset();
  EXPECT_EQ(spending_number("B1", "2024-05"), "STRIPE-B1-2024-05");
  EXPECT_EQ(payment_reference("B1", "2024-05"), "STRIPE-FEES:B1:2024-05");
}

TEST_F(StripeFeeServiceTest, TheOptInIsTrueOnlyWhenSet) {
  EXPECT_FALSE(fees().enabled());
  settings_ = {{"stripe_fees_spending", true}};
  EXPECT_TRUE(fees().enabled());
  // Only the boolean true switches it on; a text such as "yes" does not. A missing settings
  // provider, or one that throws, also counts as off.
  settings_ = {{"stripe_fees_spending", "yes"}};
  EXPECT_FALSE(fees().enabled());
  StripeFeeService no_settings(
      std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
      std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}), nullptr);
  EXPECT_FALSE(no_settings.enabled());
  StripeFeeService::Options failing;
  failing.settings_provider = []() -> json { throw std::runtime_error("settings unreadable"); };
  StripeFeeService broken(
      std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
      std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}), nullptr,
      std::move(failing));
  EXPECT_FALSE(broken.enabled());
}

TEST_F(StripeFeeServiceTest, MayFeesBecomeOnePaidSpendingOnTheFirstRunInJune) {
  collected(35, MAY_15);
  collected(120, MAY_20);
  const std::string june = collected(50, JUN_10);

  // The tax number is given in lower case with spaces around it and must still match the issuer's
  // rows.
  const json result = fees().run(" b12345678 ", client());
  EXPECT_EQ(result["captured"], 3);
  // Three fees are captured but only May is over: 35 + 120 = 155 cents, booked as 1.55 from two
  // fees. The 50 cents of June wait.
  ASSERT_EQ(result["spendings"].size(), 1u) << result.dump();
  const json& booked = result["spendings"][0];
  EXPECT_EQ(booked["issuer_nif"], ISSUER);
  EXPECT_EQ(booked["period"], "2024-05");
  EXPECT_EQ(booked["total"], 1.55);
  EXPECT_EQ(booked["fees"], 2);
  const int64_t id = booked["spending_id"].get<int64_t>();

  const json spending = store().get_spending(id);
  EXPECT_EQ(spending["invoice_number"], NUMBER);
  EXPECT_EQ(spending["supplier_nif"], "IE3206488LH");
  EXPECT_EQ(spending["supplier_name"], "Stripe Payments Europe, Limited");
  EXPECT_EQ(spending["issue_date"], "2024-05-31");
  EXPECT_EQ(spending["due_date"], "2024-05-31");
  EXPECT_EQ(spending["concept"], "Comisiones Stripe 2024-05");
  EXPECT_EQ(spending["category"], "Comisiones bancarias");
  EXPECT_EQ(spending["total"], 1.55);
  EXPECT_EQ(spending["vat_rate"], 0);
  EXPECT_EQ(spending["source"], "stripe");
  EXPECT_EQ(spending["currency"], "EUR");
  EXPECT_EQ(spending["status"], "paid");
  EXPECT_EQ(spending["notes"], "Comisiones de 2 cobros por Stripe del emisor B12345678.");
  // The spending is paid by a ledger row of its own, dated on the last day of the month. Its fixed
  // reference is made from issuer and month.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending' AND "
                  "source_id = ? AND amount = 1.55 AND payment_date = '2024-05-31' AND "
                  "method = 'stripe' AND reference = 'STRIPE-FEES:B12345678:2024-05'",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stripe_fees WHERE spending_id = ?", {id}), 2);
  EXPECT_EQ(fee_row(june)["spending_id"], 0);  // the current month waits

  // A rerun changes nothing; a May fee that turns up now rolls into June.
  EXPECT_EQ(fees().run(ISSUER, client()), json({{"captured", 0}, {"spendings", json::array()}}));
  const std::string late = collected(10, MAY_20);
  EXPECT_EQ(fees().run(ISSUER, client())["captured"], 1);
  // May is already booked, so its spending can't take another fee. The fee is put in the open
  // month even though Stripe dates it 20 May.
  EXPECT_EQ(fee_row(late)["period"], "2024-06");
  EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending'"), 1);

  // In July June is booked with both of its fees.
  today_ = day("2024-07-01");
  const json july = fees().run(ISSUER, client());
  ASSERT_EQ(july["spendings"].size(), 1u);
  // 50 cents of June plus the 10 that rolled forward from May.
  EXPECT_EQ(july["spendings"][0]["total"], 0.6);
  EXPECT_EQ(july["spendings"][0]["fees"], 2);
}

TEST_F(StripeFeeServiceTest, LeapFebruaryIsBookedOnThe29th) {
  collected(99, FEB_15);
  // The two steps are called on their own so that the date can be handed to close_periods()
  // directly; this date stands in for the fixture's, which is in June.
  const std::vector<json> booked = [&] {
    fees().capture_missing(ISSUER, client());
    return fees().close_periods(ISSUER, day("2024-03-01"));
  }();
  ASSERT_EQ(booked.size(), 1u);
  const json spending = store().get_spending(booked[0]["spending_id"].get<int64_t>());
  EXPECT_EQ(spending["invoice_number"], "STRIPE-B12345678-2024-02");
  EXPECT_EQ(spending["issue_date"], "2024-02-29");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE payment_date = '2024-02-29'"), 1);
}

TEST_F(StripeFeeServiceTest, TestForeignAndUndatedFeesAreStoredButNotBooked) {
  const std::string test_mode = collected(40, MAY_15, false);
  const std::string dollars = collected(30, MAY_15, true, "usd");
  const std::string undated = collected(20);
  const std::string no_amount = collected(0, MAY_15);
  // All four are stored but none is booked: one is from test mode, one is in dollars, one falls in
  // the current month for lack of a date, and one is a fee of 0.
  EXPECT_EQ(fees().run(ISSUER, client()), json({{"captured", 4}, {"spendings", json::array()}}));
  EXPECT_EQ(fee_row(test_mode)["livemode"], false);
  EXPECT_EQ(fee_row(dollars)["currency"], "usd");
  EXPECT_EQ(fee_row(undated)["period"], "2024-06");  // the capture's month, not 1970-01
  EXPECT_EQ(fee_row(no_amount)["fee"], 0.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 0);
  // A month whose fees add up to 0 stays open, unclaimed.
  EXPECT_EQ(fee_row(no_amount)["spending_id"], 0);
}

TEST_F(StripeFeeServiceTest, CaptureKeepsToItsLimitAndSkipsWhatHadNoFee) {
  const std::string unbooked = collected(-1);  // Stripe has not booked the charge yet
  std::vector<std::string> intents;
  for (int i = 0; i < 3; ++i) intents.push_back(collected(10, MAY_15));

  // The limit counts the intents asked about and not the fees stored. Two are asked, the one
  // without a fee gives nothing, and so one is stored.
  EXPECT_EQ(fees().capture_missing(ISSUER, client(), 2), 1);  // asked: unbooked and one more
  // The intent without a fee is remembered and takes up no place, so both of the remaining ones
  // fit within the limit of 2.
  EXPECT_EQ(fees().capture_missing(ISSUER, client(), 2), 2);  // unbooked skipped, not counted
  const std::size_t asked = stand_in().request_count();
  EXPECT_EQ(fees().capture_missing(ISSUER, client(), 2), 0);
  // With nothing left but the remembered intent, the capture sends no request at all.
  EXPECT_EQ(stand_in().request_count(), asked);
  fees().forget_unresolved();
  EXPECT_EQ(fees().capture_missing(ISSUER, client(), 2), 0);
  // Once forgotten, the intent is asked about again, in a single request. It still has no fee, so
  // the count stays 0.
  EXPECT_EQ(stand_in().request_count(), asked + 1);
  EXPECT_TRUE(fee_row(unbooked).is_null());

  // A refusal of one intent makes it unresolved; a 403 ends the capture, keeping what it stored.
  const std::string refused = collected(10, MAY_15);
  const std::string kept = collected(10, MAY_15);
  const std::string forbidden = collected(10, MAY_15);
  // The 400 concerns this intent alone, so the capture goes on to the next. The 403 below means
  // the key lacks the permission, so going on would be pointless and the error reaches the caller.
  stand_in().script("/payment_intents/" + refused,
                    {.status = 400, .body = R"({"error":{"message":"bad"}})"});
  stand_in().script("/payment_intents/" + forbidden,
                    {.status = 403, .body = R"({"error":{"message":"no permission"}})"});
  try {
    fees().capture_missing(ISSUER, client());
    FAIL() << "a 403 passes";
  } catch (const stripe::StripeError& error) {
    EXPECT_EQ(error.status(), 403);
  }
  // This one was asked about before the 403, and its fee stays stored although the call ended in
  // an exception.
  EXPECT_FALSE(fee_row(kept).is_null());
  EXPECT_TRUE(fee_row(refused).is_null());
}

TEST_F(StripeFeeServiceTest, ANonEuroBookConvertsOrTheMonthWaits) {
  store().save_issuer({.nif = ISSUER, .name = "Emisor"});
  store().set_issuer_extras(ISSUER, std::nullopt, std::string("GBP"));
  const std::string fee = collected(155, MAY_15);
  // Without an exchange rate the spending can't be written in the book's currency. The claim on
  // the fee is given back, so the month stays open and a later run can book it.
  EXPECT_TRUE(fees().run(ISSUER, client())["spendings"].empty());  // no rate: needs_fx
  EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 0);
  EXPECT_EQ(fee_row(fee)["spending_id"], 0);
  EXPECT_TRUE(fees().store().closed_periods(ISSUER).empty());

  // With a rate the fees are booked converted, and paid in the book's amount.
  spendings_ = std::make_unique<SpendingService>(
      std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
      [](const std::string&, const std::string&, const std::string&) -> std::optional<json> {
        return json{{"rate", 0.5}, {"source", "ecb"}, {"rate_date", "2024-05-31"}};
      });
  const json booked = fees().run(ISSUER, client());
  ASSERT_EQ(booked["spendings"].size(), 1u);
  const json spending = store().get_spending(booked["spendings"][0]["spending_id"].get<int64_t>());
  EXPECT_EQ(spending["currency"], "GBP");
  EXPECT_EQ(spending["status"], "paid");
  // The payment is compared with the stored total of the spending and not with 1.55, because the
  // amount is now in the book's currency.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending' AND "
                  "amount = ?",
                  {spending["total"]}),
            1);
}

// Where a run dies: before the spending, after it, after its ledger row.
TEST_F(StripeFeeServiceTest, ARunKilledBetweenClaimAndTieIsCompletedNeverDoubled) {
  collected(35, MAY_15);
  collected(120, MAY_20);
  fees().capture_missing(ISSUER, client());
  const std::vector<std::string> points = {"claim", "spending", "ledger"};
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    // Each round starts with the captured fees free again and nothing booked, so the fees needn't
    // be fetched anew.
    exec("DELETE FROM payments WHERE source_type = 'spending'");
    exec("DELETE FROM spendings");
    exec("UPDATE stripe_fees SET spending_id = 0");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // SIGKILL can't be caught and runs no cleanup, so only what is already in the database
      // survives. The hooks are set in the child only, and the parent's later run isn't touched by
      // them.
      const auto die = [] { ::kill(::getpid(), SIGKILL); };
      if (point == "claim") before_create_ = die;
      if (point == "spending") after_create_ = die;
      if (point == "ledger") {
        collections().after_collection = [die](const std::string&, int64_t, const std::string&) {
          die();
        };
      }
      fees().close_periods(ISSUER);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves that the child died at the chosen point; had the hook not been reached, it would have
    // ended normally with 0.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // At all three points both fees still bear the claim mark, since tying them to the spending is
    // the last step. That mark tells the next run that the month was begun.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stripe_fees WHERE spending_id = ?", {FEE_CLAIMED}), 2);
    // A fee of May that arrives meanwhile rolls forward instead of joining the claimed month.
    EXPECT_EQ(fees().store().closed_periods(ISSUER), std::set<std::string>{"2024-05"});

    const std::vector<json> booked = fees().close_periods(ISSUER);
    ASSERT_EQ(booked.size(), 1u);
    // The full amount is booked whatever had been written before: a spending or ledger row that
    // already exists is taken up and not made again.
    EXPECT_EQ(booked[0]["total"], 1.55);
    const int64_t id = booked[0]["spending_id"].get<int64_t>();
    EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stripe_fees WHERE spending_id = ?", {id}), 2);
    EXPECT_EQ(store().get_spending(id)["status"], "paid");
    // With the fees tied to the spending, a further run finds nothing to do.
    EXPECT_TRUE(fees().close_periods(ISSUER).empty());
  }
}

TEST_F(StripeFeeServiceTest, RunsOfOneIssuerTakeTurns) {
  collected(35, MAY_15);
  collected(120, MAY_20);
  fees().capture_missing(ISSUER, client());
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    // Four threads close the same month on one service. One books it, and the others must find it
    // done instead of adding a second spending or payment.
    runs.emplace_back([this] { fees().close_periods(ISSUER); });
  }
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM spendings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE source_type = 'spending'"), 1);
}

TEST_F(StripeFeeServiceTest, ImportNowRunsTheIssuersWithAKeyWhateverTheSetting) {
  keys_.clear();
  EXPECT_EQ(fees().import_now(), json({{"ok", false}, {"reason", "stripe_not_configured"}}));
  keys_[ISSUER] = KEY;
  // An issuer with an empty key is treated as one without a key.
  keys_["B00000000"] = "";
  EXPECT_EQ(fees().import_now("B00000000"),
            json({{"ok", false}, {"reason", "stripe_not_configured"}}));

  // This must be the first collection of the test, because the charge patched further down is
  // ch_fee1.
  const std::string unbooked = collected(-1);
  collected(35, MAY_15);
  EXPECT_EQ(fees().capture_missing(ISSUER, client()), 1);  // the unbooked one is unresolved
  stand_in().patch("txn_late",
                   {{"object", "balance_transaction"}, {"fee", 5}, {"created", MAY_15}});
  // Gives the charge the balance transaction it lacked, as when Stripe books it some time later.
  stand_in().patch("ch_fee1", {{"balance_transaction", "txn_late"}});
  // The settings are empty, so the opt-in is off, and the import runs all the same. It also asks
  // again about intents remembered as having no fee, so the late fee of 5 cents is found and joins
  // the 35 captured before: 0.40 in total.
  const json imported = fees().import_now("b12345678");  // asked again
  EXPECT_EQ(imported["ok"], true);
  EXPECT_EQ(imported["captured"], 1);
  ASSERT_EQ(imported["spendings"].size(), 1u);
  EXPECT_EQ(imported["spendings"][0]["total"], 0.4);
  EXPECT_FALSE(fee_row(unbooked).is_null());
}

}  // namespace
}  // namespace qv::services
