#include "services/stripe/invoice_stripe_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "services/store/stripe_debit_storage.h"
#include "stripe_fixture.h"
#include "support/test_env.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

using qv::testing::StripeReply;
using qv::testing::StripeStandIn;
using testing::CollectionsTest;
using testing::InvoiceShape;
namespace stripe = stripe_service;

using testing::InvoiceStripeServiceTest;
using testing::ISSUER;
using testing::KEY;

TEST_F(InvoiceStripeServiceTest, TypesMetadataDatesAndAmountsDue) {
  // The comparison is exact: "R1" is refused while "r1" passes, and an empty type counts as
  // linkable.
  for (const auto& [type, linkable] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                                {"F1", true},
                                                                                {"F3", true},
                                                                                {"F2", false},
                                                                                {"R1", false},
                                                                                {"R5", false},
                                                                                {"r1", true}}) {
    EXPECT_EQ(is_linkable_type(type), linkable) << type;
  }
  EXPECT_EQ(link_metadata("F1-2025-000007", "B00000000"),
            (stripe::StripeClient::Fields{{"quorvanta_doc_type", "invoice"},
                                          {"quorvanta_doc", "F1-2025-000007"},
                                          {"quorvanta_issuer", "B00000000"}}));

  const std::string today = paid_date(json::object());
  EXPECT_EQ(today.size(), 10u);
  // Values that give no usable date fall back to today instead of failing: zero, text, null, and a
  // count of seconds millions of years ahead.
  for (const json& payment : {json{{"paid_at", 0}}, json{{"paid_at", "abc"}},
                              json{{"paid_at", 99999999999999}}, json{{"paid_at", nullptr}}}) {
    EXPECT_EQ(paid_date(payment), today) << payment.dump();
  }
  // 1767225600 is midnight UTC on 2026-01-01, which is still 2025-12-31 west of Greenwich. The
  // expected text is therefore computed in the local zone, not written out.
  const utils::DateTime local = utils::local_datetime(
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  // Ten characters of date and the closing NUL.
  char expected[11];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", local.year, local.month, local.day);
  EXPECT_EQ(paid_date({{"paid_at", 1767225600}}), expected);
  // Past 2262, where the clock's nanoseconds end, and past 9999, where dates end.
  for (const auto& [zone, date] : {std::pair{"UTC", "2530-01-04"}, {"Asia/Tokyo", "2530-01-05"}}) {
    const qv::testing::ScopedEnv tz("TZ", zone);
    // The C library keeps the zone it read last, so a changed TZ takes effect for local time only
    // after this call.
    tzset();
    EXPECT_EQ(paid_date({{"paid_at", 17672250020}}), date) << zone;
    EXPECT_EQ(paid_date({{"paid_at", 253402300800}}), paid_date(json::object())) << zone;
  }
  // The scoped TZ has ended with the loop; reading it again keeps the last zone from lingering
  // into later tests.
  tzset();

  models::Invoice deposit = invoice_of({.total = 100.0});
  EXPECT_EQ(amount_due(deposit), 100.0);
  deposit.prepaid_amount = 30.0;
  // What was prepaid is taken off the total: 100 - 30 = 70.
  EXPECT_EQ(amount_due(deposit), 70.0);
}

TEST_F(InvoiceStripeServiceTest, NoLinkAtIssuanceForTheseReasonsInOrder) {
  struct Case {
    std::string name;
    bool enabled;
    std::string type;
    std::string issuer;
    double total;
    std::string reason;
  };
  // The first case would fail on every count and still answers "disabled", so the setting is
  // looked at before the rest. The three after it each fail on one count, and 0.50 is the least
  // amount that gets a link.
  const Case cases[] = {
      {"setting off first", false, "F2", "B00000000", 0.1, "disabled"},
      {"ticket", true, "F2", ISSUER, 100, "type"},
      {"no key", true, "F1", "B00000000", 100, "no_key"},
      {"0.49 due", true, "F1", ISSUER, 0.49, "amount"},
      {"0.50 due", true, "F1", ISSUER, 0.50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = {{"stripe_auto_link", c.enabled}};
    models::Invoice record = invoice_of({.total = c.total, .type = c.type, .issuer_nif = c.issuer});
    EXPECT_EQ(service().auto_link_reason(record), c.reason);
  }
  settings_ = nullptr;  // an empty answer counts as no preferences
  EXPECT_EQ(service().auto_link_reason(invoice_of({})), "disabled");
}

TEST_F(InvoiceStripeServiceTest, ALinkAtIssuanceIsKeyedPrintedAndStoredOpen) {
  models::Invoice record = saved({.total = 121.0});
  // The link is put on the invoice object before anything is stored, so that it can be printed;
  // persist_new_link below writes it to the row.
  const json link = service().link_new_invoice(record);
  const std::string number = record.full_invoice_number();
  ASSERT_TRUE(link.is_object());
  EXPECT_EQ(record.pay_link, link);
  EXPECT_EQ(link["amount"], 121.0);
  const auto requests = stand_in().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The key is built from issuer, number and amount in cents, 121.0 giving 12100. Asking again for
  // the same invoice repeats the key, and a changed amount makes another. The price request needs
  // its own suffix because it is a separate request.
  const std::string key = "qv-inv-" + ISSUER + "-" + number + "-12100";
  EXPECT_EQ(requests[0].headers.find("Idempotency-Key")->second, key + "-price");
  EXPECT_EQ(requests[1].headers.find("Idempotency-Key")->second, key);
  EXPECT_EQ(requests[0].form.front(), (std::pair<std::string, std::string>{"currency", "eur"}));
  EXPECT_EQ(requests[1].form.at(3).second, "Factura " + number);
  EXPECT_EQ(stand_in().object(link["id"])["metadata"], json({{"quorvanta_doc_type", "invoice"},
                                                             {"quorvanta_doc", number},
                                                             {"quorvanta_issuer", ISSUER}}));

  EXPECT_TRUE(service().persist_new_link(record));
  const json state = service().state(*record.db_id);
  EXPECT_EQ(state["status"], "open");
  EXPECT_EQ(state["link_id"], link["id"]);
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["test_mode"], true);
  EXPECT_EQ(state["refund_pending"], false);

  // With no row id there is nothing to attach the link to, so the call reports false instead of
  // throwing.
  record.db_id.reset();
  EXPECT_FALSE(service().persist_new_link(record));
}

TEST_F(InvoiceStripeServiceTest, AnUnreachableStripeIsLeftAloneForAMinute) {
  service().set_endpoint({.api_base = StripeStandIn::unreachable_base()});
  models::Invoice first = saved();
  // The first failure does throw; it also starts the pause that the next calls run into.
  EXPECT_THROW(service().link_new_invoice(first), stripe::StripeOffline);
  service().set_endpoint(stand_in().endpoint());
  models::Invoice second = saved({.number = "000002"});
  clock_ += 59;
  // The pause belongs to the service, not to one invoice: after 59 seconds another invoice gets
  // null without a request, though the endpoint would answer by now. Two seconds more make 61 and
  // end it.
  EXPECT_TRUE(service().link_new_invoice(second).is_null());
  EXPECT_TRUE(stand_in().requests().empty());
  clock_ += 2;
  EXPECT_TRUE(service().link_new_invoice(second).is_object());
}

TEST_F(InvoiceStripeServiceTest, ASilentStripeHoldsAnIssueNoLongerThanTwoRequestTimeOuts) {
  InvoiceStripeService::Options options;
  options.settings_provider = [this] { return settings_; };
  options.endpoint = stand_in().endpoint();  // the real issue time-out of 8 s
  // The fixture owns the store and the collections, so the shared pointers get deleters that do
  // nothing; a plain one would destroy them a second time.
  auto real = std::make_shared<InvoiceStripeService>(
      std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
      std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}),
      [](const std::string&) { return KEY; }, std::move(options));
  StripeIssueHook hook(real);
  stand_in().script("/prices", {.hold = true});
  models::Invoice record = saved();
  const auto started = std::chrono::steady_clock::now();
  hook.before_render(record);
  // Sixteen seconds is two time-outs of 8. Making a link takes two requests, price and link, so
  // this is the most an issue may wait even if both go unanswered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(16));
  EXPECT_TRUE(record.pay_link.is_null());
  // Within the minute after, the next issue sends nothing.
  const std::size_t sent = stand_in().request_count();
  models::Invoice next = saved({.number = "000002"});
  hook.before_render(next);
  EXPECT_EQ(stand_in().request_count(), sent);
}

TEST_F(InvoiceStripeServiceTest, AReplayedLinkThatWasWithdrawnIsMadeAgain) {
  models::Invoice record = saved();
  const std::string first = service().link_new_invoice(record)["id"];
  // Withdrawing switches the link off at Stripe and takes it off the invoice, but the key that
  // made it can still be replayed.
  service().discard_new_link(record);  // the issue failed
  EXPECT_TRUE(record.pay_link.is_null());
  EXPECT_FALSE(stand_in().link_active(first));

  // The same invoice gives the same key, so Stripe answers with the first link, now switched off.
  // The service has to notice that and ask once more.
  const std::string second = service().link_new_invoice(record)["id"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(stand_in().link_active(second));
  const auto forms = link_forms();
  ASSERT_EQ(forms.size(), 3u);  // the first, its replay, the new one
  // The last request goes without a key, since the old one would bring back the dead link again.
  EXPECT_EQ(stand_in().requests().back().headers.count("Idempotency-Key"), 0u);
}

TEST_F(InvoiceStripeServiceTest, CreateLinkRefusesInOrderAndWritesNothing) {
  const int64_t plain = invoice();
  const int64_t mirrored = invoice({.number = "000002"});
  mirror("invoices", mirrored);
  const int64_t ticket = invoice({.number = "000003", .type = "F2"});
  const int64_t processing = invoice({.number = "000004"});
  service().links().update(processing, {.status = "processing"});
  const int64_t debited = invoice({.number = "000005"});
  // The debit is still pending, so its money may yet arrive; a link beside it could collect the
  // invoice twice.
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, status) "
      "VALUES ('d1', ?, ?, 1, 100, 'pending')",
      {debited, ISSUER});
  // Nothing is due on this invoice either, yet the answer is "already_paid": the link's status is
  // looked at before the amount.
  const int64_t paid = invoice({.number = "000006"});
  apply(paid, 100);
  service().links().update(paid, {.status = "paid"});
  const int64_t settled = invoice({.number = "000007"});
  // Leaves 0.004 of 100, which is less than half a cent. That counts as nothing due, not as an
  // amount too small to charge.
  apply(settled, 99.996);
  const int64_t small = invoice({.total = 0.49, .number = "000008"});
  const int64_t keyless = invoice({.number = "000009", .issuer_nif = "B00000000"});
  const std::pair<int64_t, std::string> cases[] = {
      {999, "not_found"},         {mirrored, "mirrored"},      {ticket, "not_eligible"},
      {processing, "processing"}, {debited, "debit_open"},     {paid, "already_paid"},
      {settled, "nothing_due"},   {small, "amount_too_small"}, {keyless, "stripe_not_configured"}};
  for (const auto& [id, reason] : cases) {
    EXPECT_EQ(service().create_link(id), json({{"ok", false}, {"reason", reason}})) << reason;
  }
  // Every refusal above is decided from stored data and settings, before Stripe is asked.
  EXPECT_TRUE(stand_in().requests().empty());
  // An ordinary invoice succeeds with the same set-up, so the refusals come from what was changed
  // on the others.
  EXPECT_EQ(service().create_link(plain)["status"], "open");
}

TEST_F(InvoiceStripeServiceTest, ANewLinkFirstClearsTheOldOne) {
  const int64_t id = invoice();
  const std::string old_link = service().create_link(id)["stripe"]["link_id"];
  // Fails one creation, after the old link has been switched off, which leaves the invoice between
  // two links.
  stand_in().script("/payment_links", {.status = 500, .times = 1});
  EXPECT_THROW(service().create_link(id), stripe::StripeError);
  EXPECT_FALSE(stand_in().link_active(old_link));
  const json state = service().links().get(id);
  EXPECT_EQ(state["link_id"], "");  // no dead address left for mails and reminders
  EXPECT_EQ(state["status"], "closed");

  const json made = service().create_link(id);
  EXPECT_EQ(made["ok"], true);
  EXPECT_TRUE(stand_in().link_active(made["stripe"]["link_id"]));
  EXPECT_EQ(link_forms().back().front().first, "line_items[0][price]");
  // A link made on request carries no idempotency key: the same invoice and amount would otherwise
  // replay the link that was just closed.
  EXPECT_EQ(stand_in().requests().back().headers.count("Idempotency-Key"), 0u);
}

TEST_F(InvoiceStripeServiceTest, APaidLinkIsRecordedOnceUnderItsPaymentIntent) {
  const int64_t id = invoice();
  EXPECT_EQ(service().check_payment(id), json({{"ok", false}, {"reason", "no_link"}}));
  const std::string link = service().create_link(id)["stripe"]["link_id"];
  EXPECT_EQ(service().check_payment(id)["status"], "unpaid");
  // Stripe counts in cents, so 10000 is the full 100.00 of the invoice. The next check finds this
  // session through its link.
  stand_in().add_session(link, {{"id", "cs_1"},
                                {"payment_status", "paid"},
                                {"amount_total", 10000},
                                {"created", 1767225600},
                                {"payment_intent", "pi_1"}});
  const json paid = service().check_payment(id);
  EXPECT_EQ(paid["status"], "paid");
  EXPECT_EQ(paid["duplicate"], false);
  EXPECT_EQ(paid["stripe"]["status"], "paid");
  // Reports the same payment again, as a second check or event might. The shared PaymentIntent
  // makes it a duplicate, which is an answer and not an error, and no second row is written.
  const json again = service().record_payment(
      id, {{"session_id", "cs_1"}, {"amount", 100.0}, {"payment_intent", "pi_1"}});
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(payment_rows(), 1);
  EXPECT_EQ(value("SELECT method || ' ' || reference FROM payments"), "stripe pi_1");

  // Without a PaymentIntent the session is the reference; without both nothing is written.
  const int64_t other = invoice({.number = "000002"});
  EXPECT_EQ(service().record_payment(other, {{"session_id", "cs_2"}, {"amount", 5.0}})["ok"], true);
  // A payment without any reference could not be recognised when it comes again, so it is refused.
  EXPECT_EQ(service().record_payment(other, {{"amount", 5.0}}),
            json({{"ok", false}, {"reason", "no_reference"}}));
  EXPECT_EQ(value("SELECT reference FROM payments WHERE source_id = ?", {other}), "cs_2");
}

TEST_F(InvoiceStripeServiceTest, ARefundReversesWhatStripeRefundedOnEachRow) {
  const int64_t id = invoice();
  for (const auto& [intent, charge, refunded] :
       std::vector<std::tuple<std::string, std::string, int>>{{"pi_link", "ch_link", 3000},
                                                              {"pi_debit", "ch_debit", 9000},
                                                              {"pi_none", "ch_none", 0}}) {
    // The refunded amount is reached in two steps: the intent names its latest charge, and the
    // charge holds the refunded cents.
    stand_in().patch(intent, {{"object", "payment_intent"}, {"latest_charge", charge}});
    stand_in().patch(charge, {{"object", "charge"}, {"amount_refunded", refunded}});
  }
  // The four collections add up to 115 on an invoice of 100, which is why overpaying has to be
  // allowed.
  const auto collect = [&](double amount, const std::string& method, const std::string& ref) {
    return collections().apply_collection({.source_type = "invoice",
                                           .source_id = id,
                                           .amount = amount,
                                           .method = method,
                                           .reference = ref,
                                           .allow_overpay = true});
  };
  collect(60, "stripe", "pi_link");
  collect(40, "stripe_sepa", "pi_debit");  // Stripe reports more than the row: the row at most
  collect(10, "stripe", "pi_none");
  collect(5, "transfer", "N43:x");
  // The charges already show refunds, but the link's status decides whether one may be recorded,
  // so this is refused until it says "refunded".
  EXPECT_EQ(service().record_refund(id), json({{"ok", false}, {"reason", "not_refunded"}}));
  service().links().update(id, {.status = "refunded"});
  EXPECT_TRUE(service().state(id)["refund_pending"].get<bool>());

  const json refund = service().record_refund(id);
  EXPECT_EQ(refund["ok"], true);
  // Each row gives back the lesser of its amount and its refund: 30 of 60 for the link, 40 of 40
  // for the debit although Stripe reports 90, and nothing for pi_none. The bank transfer is not
  // counted, so the sum is 70.
  EXPECT_EQ(refund["amount"], 70.0);
  EXPECT_EQ(value("SELECT SUM(amount) FROM payments WHERE method = 'stripe_refund'"), -70.0);
  // Earlier reversals are taken into account, so a repeated call finds nothing left and the books
  // are not reversed twice.
  EXPECT_EQ(service().record_refund(id), json({{"ok", false}, {"reason", "nothing_to_reverse"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments WHERE method = 'stripe_refund'"), 2);
}

TEST_F(InvoiceStripeServiceTest, CancellingAndClosingLinks) {
  const int64_t gone = invoice();
  service().links().update(gone, {.link_id = "plink_gone", .status = "open"});
  EXPECT_EQ(service().cancel_link(gone)["status"], "closed");  // Stripe answered 404

  const int64_t id = invoice({.number = "000002"});
  const std::string link = service().create_link(id)["stripe"]["link_id"];
  // Neither call may close the link: the first is money that came through Stripe, the second a
  // spending that only shares the invoice's id.
  service().on_collection("invoice", id, "stripe");
  service().on_collection("spending", id, "transfer");
  EXPECT_TRUE(stand_in().link_active(link));
  service().on_collection("invoice", id, "transfer");  // money from outside Stripe
  EXPECT_FALSE(stand_in().link_active(link));
  EXPECT_EQ(service().links().get(id)["status"], "closed");

  // Offline: the link stays open and Stripe is left alone for a minute.
  const std::string second = service().create_link(id)["stripe"]["link_id"];
  service().set_endpoint({.api_base = StripeStandIn::unreachable_base()});
  EXPECT_FALSE(service().close_open_link(id));
  service().set_endpoint(stand_in().endpoint());
  // The endpoint works again, but the pause from the failed attempt still holds, so no request
  // goes out until 61 seconds have passed.
  const std::size_t sent = stand_in().request_count();
  EXPECT_FALSE(service().close_open_link(id));
  EXPECT_EQ(stand_in().request_count(), sent);
  clock_ += 61;
  EXPECT_TRUE(service().close_open_link(id));
  EXPECT_FALSE(stand_in().link_active(second));
}

// A debit service that records what the hook asked.
class FakeDebits : public NewInvoiceDebits {
 public:
  // A null answer means no debit is planned, and the hook then makes a link. With a plan it fills
  // pay_debit as well as returning it. The call is noted before the throw, so failed attempts show
  // in the list too.
  json prepare_new_invoice(models::Invoice& invoice) override {
    calls.push_back("prepare");
    if (fail_prepare) throw std::runtime_error("mandate store down");
    if (!plan) return nullptr;
    invoice.pay_debit = {{"mandate_id", 1}, {"last4", "3000"}};
    return invoice.pay_debit;
  }
  json charge_new_invoice(models::Invoice&) override {
    calls.push_back("charge");
    if (fail_charge) throw std::runtime_error("no answer");
    return {{"ok", true}};
  }
  bool on_rectified(int64_t invoice_id) override {
    calls.push_back("rectified " + std::to_string(invoice_id));
    return false;
  }

  // Switched between invoices within one test; calls is not cleared, so it grows over all of them.
  bool plan = false;
  bool fail_prepare = false;
  bool fail_charge = false;
  std::vector<std::string> calls;
};

TEST_F(InvoiceStripeServiceTest, TheHookPlansADebitOrMakesALink) {
  auto debits = std::make_shared<FakeDebits>();
  StripeIssueHook hook(service_, debits);

  debits->plan = true;
  models::Invoice debited = saved();
  hook.before_render(debited);
  hook.after_save(debited);
  EXPECT_EQ(debits->calls, (std::vector<std::string>{"prepare", "charge"}));
  // A planned debit takes the place of the link: nothing is asked of Stripe here, and the row's
  // link status stays empty.
  EXPECT_TRUE(stand_in().requests().empty());
  EXPECT_EQ(service().links().get(*debited.db_id)["status"], "");

  debits->plan = false;
  // A debit that cannot be prepared must not leave the invoice without a way to pay, so the hook
  // falls back to a link.
  debits->fail_prepare = true;
  models::Invoice linked = saved({.number = "000002"});
  hook.before_render(linked);
  EXPECT_TRUE(linked.pay_debit.is_null());
  EXPECT_TRUE(linked.pay_link.is_object());
  hook.after_save(linked);
  EXPECT_EQ(service().links().get(*linked.db_id)["status"], "open");

  // A failed charge is only logged.
  debits->fail_prepare = false;
  debits->plan = true;
  debits->fail_charge = true;
  models::Invoice unconfirmed = saved({.number = "000003"});
  EXPECT_NO_THROW(hook.before_render(unconfirmed));
  EXPECT_NO_THROW(hook.after_save(unconfirmed));
  // The fallback applies only to preparing. Once the invoice was rendered with a debit, a failed
  // charge does not bring a link.
  EXPECT_EQ(service().links().get(*unconfirmed.db_id)["status"], "");

  // Rectifying an invoice does both: it switches off the open link and passes the row id on to the
  // debits.
  hook.on_rectified(*linked.db_id);
  EXPECT_FALSE(stand_in().link_active(linked.pay_link["id"]));
  EXPECT_EQ(debits->calls.back(), "rectified " + std::to_string(*linked.db_id));
}

TEST_F(InvoiceStripeServiceTest, TheHookWithdrawsLinksOfUnsavedInvoicesAndNeverThrows) {
  // Without a debit service the hook goes straight to making a link.
  StripeIssueHook hook(service_);
  // Unlike saved, invoice_of gives an invoice without a row id, which is what after_save meets
  // when the save stored nothing.
  models::Invoice no_row = invoice_of({});
  hook.before_render(no_row);
  const std::string link = no_row.pay_link["id"];
  hook.after_save(no_row);  // the save produced no row
  EXPECT_TRUE(no_row.pay_link.is_null());
  EXPECT_FALSE(stand_in().link_active(link));

  models::Invoice failed = invoice_of({.number = "000002"});
  hook.before_render(failed);
  const std::string orphan = failed.pay_link["id"];
  hook.on_failed(failed);
  EXPECT_FALSE(stand_in().link_active(orphan));

  // Stripe unreachable: no link, the issue goes on, and the withdrawal is only logged.
  models::Invoice offline = invoice_of({.number = "000003"});
  hook.before_render(offline);
  // Switched after the link was made, so the failure hits only its withdrawal. The invoice after
  // it meets the same dead endpoint and is issued without a link.
  service().set_endpoint({.api_base = StripeStandIn::unreachable_base()});
  EXPECT_NO_THROW(hook.on_failed(offline));
  models::Invoice next = invoice_of({.number = "000004"});
  EXPECT_NO_THROW(hook.before_render(next));
  EXPECT_TRUE(next.pay_link.is_null());
}

}  // namespace
}  // namespace qv::services
