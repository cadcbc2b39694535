#include "services/stripe/stripe_debit_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/stripe/stripe_mandate_service.h"
#include "stripe_debit_fixture.h"

namespace qv::services {
namespace {

using testing::CUSTOMER;
using testing::InvoiceShape;
using testing::ISSUER;
using testing::KEY;
using testing::StripeDebitServiceTest;
namespace stripe = stripe_service;

TEST_F(StripeDebitServiceTest, APlanComesFromLocalDataInThisOrder) {
  mandate();
  struct Case {
    std::string name;
    bool enabled;
    InvoiceShape shape;
    std::string reason;
  };
  // The first case also has a type and a payment type that would be refused, so the reason
  // "disabled" shows that the setting is checked before either. Both amount limits are inclusive:
  // 0.50 and 10000.00 give an empty reason, while 0.49 and 10000.01 are refused.
  const std::vector<Case> cases = {
      {"setting off first", false, {.type = "F2", .payment_type = "01"}, "disabled"},
      {"ticket", true, {.type = "R1", .payment_type = "04"}, "type"},
      {"transfer", true, {.payment_type = "01"}, "payment_type"},
      {"no key", true, {.issuer_nif = "B00000000", .payment_type = "04"}, "no_key"},
      {"0.49", true, {.total = 0.49, .payment_type = "04"}, "amount"},
      {"10000.01", true, {.total = 10000.01, .payment_type = "04"}, "amount"},
      {"10000.00", true, {.total = 10000.0, .payment_type = "04"}, ""},
      {"0.50", true, {.total = 0.5, .payment_type = "04"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = {{"stripe_auto_debit", c.enabled}};
    models::Invoice record = invoice_of(c.shape);
    const json plan = debits().plan_debit(record);
    EXPECT_EQ(plan["reason"], c.reason);
    // A refused plan carries no mandate and a zero amount, and preparing the invoice must then
    // leave its pay_debit unset, so nothing announces a debit that will not happen.
    if (!c.reason.empty()) {
      EXPECT_TRUE(plan["mandate"].is_null());
      EXPECT_EQ(plan["amount"], 0.0);
      EXPECT_TRUE(debits().prepare_new_invoice(record).is_null());
      EXPECT_TRUE(record.pay_debit.is_null());
    }
  }

  settings_ = {{"stripe_auto_debit", true}};
  models::Invoice pounds = invoice_of({.payment_type = "04"});
  pounds.issuer.currency = "GBP";  // the debit is in euros
  EXPECT_EQ(debits().plan_debit(pounds)["reason"], "currency");

  models::Invoice planned = invoice_of({.total = 80.0, .payment_type = "04"});
  // prepare_new_invoice both returns the notice and stores it in the invoice's pay_debit. The id
  // is 1 because the mandate inserted above is the first row of the table.
  EXPECT_EQ(
      debits().prepare_new_invoice(planned),
      json({{"mandate_id", 1}, {"last4", "3000"}, {"mandate_ref", "REF1"}, {"amount", 80.0}}));
  EXPECT_EQ(planned.pay_debit["amount"], 80.0);

  // Only the mandate of the key's mode counts.
  exec("UPDATE stripe_mandates SET livemode = 1");
  EXPECT_EQ(debits().plan_debit(planned)["reason"], "no_mandate");
}

// The answer decides what becomes of the debit row. After an ambiguous failure the charge may
// exist, so the row stays pending and is sent again under the same key; a definite refusal such as
// 402 marks it failed. Status 0 counts as definite, unlike StripeOffline.
TEST_F(StripeDebitServiceTest, OnlyAFailureThatMayHaveArrivedIsAmbiguous) {
  EXPECT_TRUE(is_ambiguous(stripe::StripeOffline("timed out")));
  for (const int status : {409, 429, 500, 503}) {
    EXPECT_TRUE(is_ambiguous(stripe::StripeError("x", status))) << status;
  }
  for (const int status : {0, 400, 401, 402, 403, 404}) {
    EXPECT_FALSE(is_ambiguous(stripe::StripeError("x", status))) << status;
  }
}

TEST_F(StripeDebitServiceTest, AChargeRefusesInOrderAndWritesNothing) {
  mandate();
  const int64_t mirrored = direct_debit({.number = "000001"});
  mirror("invoices", mirrored);
  const int64_t ticket = direct_debit({.number = "000002", .type = "F2"});
  const int64_t transfer = invoice({.number = "000003"});
  const int64_t remitted = direct_debit({.number = "000004"});
  // An item still pending in a remittance is enough to refuse the charge, since the same invoice
  // would otherwise be collected by two routes.
  exec(
      "INSERT INTO sepa_remittance_items (remittance_id, invoice_id, mandate_id, status) "
      "VALUES (1, ?, 1, 'pending')",
      {remitted});
  const int64_t open = direct_debit({.number = "000005"});
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, status) "
      "VALUES ('u1', ?, ?, 1, 100, 'processing')",
      {open, ISSUER});
  const int64_t paid = direct_debit({.number = "000006"});
  // Pays the invoice's whole total of 100, which leaves nothing to charge.
  apply(paid, 100);
  const int64_t small = direct_debit({.total = 0.49, .number = "000007"});
  const int64_t large = direct_debit({.total = 10000.01, .number = "000008"});
  const int64_t keyless = direct_debit({.number = "000009", .issuer_nif = "B00000000"});
  const int64_t unsigned_customer = direct_debit({.number = "000010"});
  // With the table emptied, every case below lacks a mandate. The earlier ones still report their
  // own reason, which shows that the mandate is looked up after all the other checks.
  exec("DELETE FROM stripe_mandates");
  const std::pair<int64_t, std::string> cases[] = {
      {999, "not_found"},
      {mirrored, "mirrored"},
      {ticket, "not_eligible"},
      {transfer, "not_direct_debit"},
      {remitted, "in_remittance"},
      {open, "debit_open"},
      {paid, "nothing_due"},
      {small, "amount_too_small"},
      {large, "amount_too_large"},
      {keyless, "stripe_not_configured"},
      {unsigned_customer, "no_mandate"},
  };
  for (const auto& [id, reason] : cases) {
    EXPECT_EQ(debits().charge(id), json({{"ok", false}, {"reason", reason}})) << reason;
  }
  // The one row is the processing debit inserted above by hand; no refused charge added another,
  // and none reached Stripe.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stripe_debits"), 1);
  EXPECT_TRUE(stand_in().requests().empty());
}

TEST_F(StripeDebitServiceTest, AChargeClosesTheOpenLinkThenSendsOneKeyedIntent) {
  mandate();
  const int64_t id = direct_debit();
  const std::string link = service().create_link(id)["stripe"]["link_id"];
  // The amount is rounded to cents before use: 80.004 becomes 80.0 in the row and 8000 in the
  // PaymentIntent. It may be less than the 100 due.
  const json charged = debits().charge(id, "manual", 80.004);
  EXPECT_EQ(charged["ok"], true);
  EXPECT_EQ(charged["status"], "processing");
  // The link has to be closed by the time the intent is sent, or the customer could pay through it
  // while the bank collects the same invoice.
  EXPECT_FALSE(stand_in().link_active(link));
  const json row = charged["debit"];
  EXPECT_EQ(row["amount"], 80.0);
  EXPECT_EQ(row["status"], "processing");
  const auto intents = stand_in().objects_of("payment_intent");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(row["payment_intent"], intents[0]["id"].get<std::string>());
  EXPECT_EQ(row["charge_id"], intents[0]["latest_charge"].get<std::string>());
  EXPECT_EQ(intents[0]["amount"], 8000);
  // The uid travels in the metadata so that an intent can be matched to its debit even when the
  // answer carrying the intent's id was lost.
  EXPECT_EQ(intents[0]["metadata"]["quorvanta_debit"], row["debit_uid"].get<std::string>());
  // The intent is the last request sent, after the one that closed the link. Its idempotency key
  // is built from the debit's uid, so sending the same row again repeats the key.
  EXPECT_EQ(stand_in().requests().back().headers.find("Idempotency-Key")->second,
            "qv-debit-" + row["debit_uid"].get<std::string>());
  EXPECT_EQ(service().links().get(id)["status"], "processing");
}

TEST_F(StripeDebitServiceTest, ALinkThatCannotBeClosedBlocksTheCharge) {
  mandate();
  const int64_t id = direct_debit();
  service().create_link(id);
  stand_in().script("/payment_links/plink_2", {.status = 500});
  EXPECT_EQ(debits().charge(id), json({{"ok", false}, {"reason", "link_open"}}));
  // The link is closed before the debit row is written, so a failure here leaves no pending row
  // for a later sweep to send.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stripe_debits"), 0);
  EXPECT_TRUE(stand_in().objects_of("payment_intent").empty());
}

TEST_F(StripeDebitServiceTest, ALostAnswerStaysPendingAndTheResendChargesOnce) {
  mandate();
  const int64_t id = direct_debit();
  stand_in().script("/payment_intents", {.drop = true, .stripe = true, .times = 1});
  // The exception reaches the caller, but the row was written before the request went out. It
  // stays pending with an empty payment_intent, which is what marks it as unconfirmed.
  EXPECT_THROW(debits().charge(id), stripe::StripeOffline);
  const json pending = debit_row(id);
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["payment_intent"], "");

  const json mandate_row = *mandates_->active_for(ISSUER, CUSTOMER);
  const json sent = debits().send(pending, store().get_invoice_by_id(id), mandate_row, KEY);
  EXPECT_EQ(sent["status"], "processing");
  EXPECT_EQ(stand_in().objects_of("payment_intent").size(), 1u);
  EXPECT_EQ(debit_row(id)["payment_intent"],
            stand_in().objects_of("payment_intent")[0]["id"].get<std::string>());
}

TEST_F(StripeDebitServiceTest, ARefusalFailsTheDebitWithStripesCode) {
  mandate();
  const int64_t id = direct_debit();
  stand_in().script(
      "/payment_intents",
      {.status = 402,
       .body = R"({"error": {"message": "Mandate is inactive", "code": "mandate_inactive",
                                 "type": "card_error"}})"});
  // The debit is marked failed with Stripe's code and message before the error is passed on, so
  // the reason outlives the exception.
  EXPECT_THROW(debits().charge(id), stripe::StripeError);
  const json failed = debit_row(id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["failure_code"], "mandate_inactive");
  EXPECT_EQ(failed["failure_message"], "Mandate is inactive");
  EXPECT_EQ(service().links().get(id)["status"], "failed");
  stand_in().script("/payment_intents", {.status = 400});
  EXPECT_THROW(debits().charge(id), stripe::StripeError);  // a failed debit may be charged again
  // This answer has no error code in its body, so the generic one is stored. The row read here is
  // the second debit, as debit_row returns the newest.
  EXPECT_EQ(debit_row(id)["failure_code"], "stripe_error");
}

TEST_F(StripeDebitServiceTest, IntentsBringTheDebitToItsStateAndSettleOnce) {
  mandate();
  const int64_t id = direct_debit();
  debits().charge(id);
  const json debit = debit_row(id);
  const std::string pi = debit["payment_intent"];
  // An intent without an id is ignored even though its metadata names a real debit.
  EXPECT_EQ(
      debits().apply_intent({{"id", ""}, {"metadata", {{"quorvanta_debit", debit["debit_uid"]}}}}),
      "ignored");
  // A status that is neither a success nor a cancellation leaves the debit where it was.
  EXPECT_EQ(debits().apply_intent({{"id", pi}, {"status", "requires_action"}}), "processing");
  // The payment is booked from the amount Stripe received, not from the debit's own: 2050 cents
  // become 20.5 although the debit was for 100.
  const json succeeded = {{"id", pi}, {"status", "succeeded"}, {"amount_received", 2050}};
  EXPECT_EQ(debits().apply_intent(succeeded, 1767225600), "succeeded");
  // A repeated delivery reports the same state but must not book a second payment; the count below
  // stays at 1.
  EXPECT_EQ(debits().apply_intent(succeeded), "succeeded");
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(value("SELECT method || ' ' || reference || ' ' || amount FROM payments"),
            "stripe_sepa " + pi + " 20.5");
  EXPECT_EQ(debit_row(id)["payment_id"], value("SELECT id FROM payments"));
  EXPECT_EQ(service().links().get(id)["status"], "paid");

  // Found by the uid of a debit whose answer was lost; a canceled one fails with its status.
  const int64_t other = direct_debit({.number = "000002"});
  // No status and no PaymentIntent are given, so this is the row a charge leaves behind when its
  // answer never arrives.
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount) "
      "VALUES ('lost', ?, ?, 1, 100)",
      {other, ISSUER});
  const json lost = {
      {"id", "pi_lost"}, {"status", "canceled"}, {"metadata", {{"quorvanta_debit", "lost"}}}};
  // No debit carries pi_lost yet, so the match is made through the uid. The intent's id is then
  // stored in the row, which is why pi_other is refused below.
  EXPECT_EQ(debits().apply_intent(lost), "failed");
  EXPECT_EQ(debit_row(other)["payment_intent"], "pi_lost");
  EXPECT_EQ(debit_row(other)["failure_code"], "canceled");
  EXPECT_EQ(
      debits().apply_intent({{"id", "pi_other"}, {"metadata", {{"quorvanta_debit", "lost"}}}}),
      "ignored");  // the uid's debit carries another PaymentIntent
}

TEST_F(StripeDebitServiceTest, ADisputeAndItsWinAreWrittenOnceHoweverOftenDelivered) {
  mandate();
  const int64_t id = direct_debit();
  debits().charge(id);
  const std::string pi = debit_row(id)["payment_intent"];
  debits().apply_intent({{"id", pi}, {"status", "succeeded"}, {"amount_received", 10000}});
  const json dispute = {{"id", "dp_1"}, {"payment_intent", pi}, {"amount", 4000}};
  // The dispute covers part of the debit: 4000 cents out of 10000 are taken back, so the outcome
  // reports 40.0 and not 100.
  EXPECT_EQ(debits().on_dispute(dispute, 1767225600),
            json({{"outcome", "disputed"}, {"invoice_id", id}, {"amount", 40.0}}));
  // Stripe may deliver an event more than once, so a second call must be recognised and change
  // nothing.
  EXPECT_EQ(debits().on_dispute(dispute)["outcome"], "duplicate");
  EXPECT_EQ(debit_row(id)["status"], "disputed");
  EXPECT_EQ(debit_row(id)["dispute_id"], "dp_1");
  EXPECT_EQ(service().links().get(id)["status"], "disputed");

  EXPECT_EQ(debits().on_dispute_won(dispute),
            json({{"outcome", "settled"}, {"invoice_id", id}, {"amount", 40.0}}));
  EXPECT_EQ(debits().on_dispute_won(dispute)["outcome"], "duplicate");
  // The ledger keeps every movement instead of editing the first payment: 100.00, then -40.00,
  // then 40.00, which adds up to 100.00 again. The suffixes on the PaymentIntent's id tell the
  // return and the won dispute apart from the original payment.
  EXPECT_EQ(value("SELECT GROUP_CONCAT(reference || ' ' || method || ' ' || printf('%.2f', "
                  "amount), '; ') FROM "
                  "(SELECT * FROM payments ORDER BY id)"),
            pi + " stripe_sepa 100.00; " + pi + ":RET stripe_dispute -40.00; " + pi +
                ":DSP-WON stripe_sepa 40.00");
  EXPECT_EQ(debit_row(id)["status"], "succeeded");
  EXPECT_EQ(service().links().get(id)["status"], "paid");

  // A dispute over a PaymentIntent that no debit carries, or an empty object, is reported as
  // foreign instead of raising an error.
  EXPECT_EQ(debits().on_dispute({{"id", "dp_2"}, {"payment_intent", "pi_elsewhere"}})["outcome"],
            "foreign");
  EXPECT_EQ(debits().on_dispute_won({})["outcome"], "foreign");
}

TEST_F(StripeDebitServiceTest, ARectifiedInvoiceDropsAnUnsentDebitAndWarnsOfOneAtTheBank) {
  mandate();
  const int64_t unsent = direct_debit();
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount) "
      "VALUES ('u1', ?, ?, 1, 100)",
      {unsent, ISSUER});
  // The result tells whether money is still on its way. A debit that was never sent can simply be
  // failed, so the answer is false and no warning is pushed.
  EXPECT_FALSE(debits().on_rectified(unsent));
  EXPECT_EQ(debit_row(unsent)["failure_code"], "rectified");
  EXPECT_TRUE(pushed_.empty());

  const int64_t at_bank = direct_debit({.number = "000002"});
  debits().charge(at_bank);
  // A debit already processing cannot be dropped locally, so the call returns true and pushes one
  // warning that names the invoice.
  EXPECT_TRUE(debits().on_rectified(at_bank));
  ASSERT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(pushed_[0]["channel"], "stripe:sync");
  EXPECT_EQ(pushed_[0]["payload"]["warnings"][0]["kind"], "debit_rectified");
  EXPECT_EQ(pushed_[0]["payload"]["warnings"][0]["id"], at_bank);
  EXPECT_FALSE(debits().on_rectified(999));
}

TEST_F(StripeDebitServiceTest, ACheckReadsTheIntentBackOrSendsAnUnconfirmedDebitAgain) {
  mandate();
  const int64_t id = direct_debit();
  EXPECT_EQ(debits().refresh(999), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(debits().refresh(id), json({{"ok", false}, {"reason", "no_debit"}}));
  // One 503 is ambiguous, so the charge throws but leaves the debit pending, the state the next
  // refresh needs.
  stand_in().script("/payment_intents", {.status = 503, .times = 1});
  EXPECT_THROW(debits().charge(id), stripe::StripeError);
  ASSERT_EQ(debit_row(id)["status"], "pending");

  // Sent again under its key; then read back from its PaymentIntent.
  EXPECT_EQ(debits().refresh(id)["status"], "processing");
  const std::string pi = debit_row(id)["payment_intent"];
  stand_in().patch(pi, {{"status", "succeeded"}, {"amount_received", 10000}});
  EXPECT_EQ(debits().refresh(id)["status"], "succeeded");
  const std::size_t sent = stand_in().request_count();
  EXPECT_EQ(debits().refresh(id)["status"], "succeeded");  // final: Stripe is not asked
  EXPECT_EQ(stand_in().request_count(), sent);

  // A live debit under a test key; an unconfirmed debit past a day is given up, as the sweep
  // would, since its key no longer protects against a second charge.
  const int64_t live = direct_debit({.number = "000002"});
  // The fixture's key is a test key. Asking Stripe about a live debit with it would look in the
  // wrong mode, so refresh stops at the mismatch.
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, "
      "livemode) VALUES ('live', ?, ?, 1, 100, 1)",
      {live, ISSUER});
  EXPECT_EQ(debits().refresh(live), json({{"ok", false}, {"reason", "mode_mismatch"}}));
  const int64_t old = direct_debit({.number = "000003"});
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, "
      "livemode, created_at) VALUES ('old', ?, ?, 1, 100, 0, '2000-01-01 00:00:00')",
      {old, ISSUER});
  EXPECT_EQ(debits().refresh(old)["status"], "failed");
  EXPECT_EQ(debit_row(old)["failure_code"], "not_sent");
}

TEST_F(StripeDebitServiceTest, TheSweepSendsAgainGivesUpAndReadsBack) {
  mandate();
  // Stamps the row with the current time, because a pending debit that is too old is given up
  // instead of sent again.
  const auto unconfirmed = [&](const std::string& number) {
    const int64_t id = direct_debit({.number = number});
    exec(
        "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, "
        "livemode, created_at) VALUES (?, ?, ?, 1, 100, 0, ?)",
        {"uid" + number, id, ISSUER, stripe_storage::now()});
    return id;
  };
  // Flattens each reported change to "uid before>after". Debits the sweep leaves in the same state
  // do not appear, so the expected lists also prove what did not change.
  const auto sweep = [&](bool full) {
    std::vector<std::string> seen;
    for (const json& change : debits().sweep(ISSUER, full)) {
      seen.push_back(change["debit"]["debit_uid"].get<std::string>() + " " +
                     change["before"].get<std::string>() + ">" +
                     change["after"].get<std::string>());
    }
    return seen;
  };
  const int64_t resent = unconfirmed("000001");
  const int64_t owes_less = unconfirmed("000002");
  // The debit no longer matches what is owed, so sending it would collect 0.02 too much. The sweep
  // fails it as amount_changed without asking Stripe.
  apply(owes_less, 0.02);  // 99.98 left of a debit of 100
  unconfirmed("000003");
  const int64_t live = direct_debit({.number = "000005"});
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, "
      "livemode) VALUES ('live', ?, ?, 1, 100, 1)",
      {live, ISSUER});
  EXPECT_TRUE(debits().sweep("B00000000").empty());  // no key: nothing is read
  EXPECT_TRUE(stand_in().requests().empty());

  // Newest first: a rate limit leaves the third pending (no change); the live debit is skipped.
  stand_in().script("/payment_intents", {.status = 429, .times = 1});
  EXPECT_EQ(sweep(false),
            (std::vector<std::string>{"uid000002 pending>failed", "uid000001 pending>processing"}));
  EXPECT_EQ(debit_row(owes_less)["failure_code"], "amount_changed");
  EXPECT_EQ(debit_row(live)["status"], "pending");

  unconfirmed("000004");
  // Now uid000004 is the newest and takes the 400. That is a definite refusal, so it fails at
  // once, while uid000003, left pending by the first sweep, is sent.
  stand_in().script("/payment_intents", {.status = 400, .times = 1});
  EXPECT_EQ(sweep(false),
            (std::vector<std::string>{"uid000004 pending>failed", "uid000003 pending>processing"}));

  // Only a full sweep reads the debits at the bank back.
  stand_in().patch(debit_row(resent)["payment_intent"].get<std::string>(),
                   {{"status", "succeeded"}});
  EXPECT_TRUE(sweep(false).empty());
  // uid000003 is processing too, but its intent has not moved at Stripe, so it is not among the
  // changes.
  EXPECT_EQ(sweep(true), (std::vector<std::string>{"uid000001 processing>succeeded"}));
}

TEST_F(StripeDebitServiceTest, ViewsShowTheDebitsTheirMandateAndTheNoticeOnTheWay) {
  mandate();
  const int64_t id = direct_debit();
  const int64_t transfer = invoice({.number = "000002"});
  // The order of insertion matters: u1 and u3 belong to the direct-debit invoice and u2 to the
  // transfer, so u3 is the newest of its invoice and u1 is superseded.
  exec(
      "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, amount, status) "
      "VALUES ('u1', ?, ?, 1, 100, 'failed'), ('u2', ?, ?, 1, 100, 'failed'), "
      "('u3', ?, ?, 1, 100, 'failed')",
      {id, ISSUER, transfer, ISSUER, id, ISSUER});
  EXPECT_TRUE(debits().pay_debit_for(id).is_null());  // nothing on its way
  // The NIF is trimmed before it is compared, and the rows come newest first.
  const std::vector<json> rows = debits().list_debits("  " + ISSUER + " ", "failed");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["debit_uid"], "u3");
  EXPECT_EQ(rows[0]["retryable"], true);
  EXPECT_EQ(rows[1]["retryable"], true);   // the transfer invoice's only debit
  EXPECT_EQ(rows[2]["retryable"], false);  // a newer debit of its invoice exists
  EXPECT_EQ(rows[0]["customer"], "Cliente");
  EXPECT_TRUE(debits().list_debits("", "succeeded").empty());

  EXPECT_EQ(debits().debit_state(id)["mandate"],
            json({{"id", 1}, {"last4", "3000"}, {"mandate_ref", "REF1"}, {"test_mode", true}}));
  // A transfer invoice gets no mandate in its view, yet its past debit is still shown.
  EXPECT_TRUE(debits().debit_state(transfer)["mandate"].is_null());
  EXPECT_EQ(debits().debit_state(transfer)["debit"]["debit_uid"], "u2");

  // The failed debits gave no notice; a new charge puts one on its way, and the notice then
  // combines its amount with the mandate's details.
  debits().charge(id);
  EXPECT_EQ(
      debits().pay_debit_for(id),
      json({{"mandate_id", 1}, {"amount", 100.0}, {"last4", "3000"}, {"mandate_ref", "REF1"}}));
}

TEST_F(StripeDebitServiceTest, AnIssuedInvoiceIsChargedForItsPlanWithinTheIssueTimeOut) {
  mandate();
  StripeIssueHook hook(service_, debits_);
  models::Invoice record = invoice_of({.total = 50.0, .payment_type = "04"});
  // The plan has to be in the record before rendering, so that the document can announce the
  // debit. A planned debit takes the place of a payment link, hence the null pay_link.
  hook.before_render(record);
  ASSERT_TRUE(record.pay_debit.is_object());
  EXPECT_TRUE(record.pay_link.is_null());
  // Stands in for the save between the two hook calls: after_save needs the database id to write
  // the debit against.
  record.db_id = invoice({.total = 50.0, .payment_type = "04"});
  hook.after_save(record);
  // The origin separates a debit started by issuing the invoice from one asked for by hand.
  EXPECT_EQ(debit_row(*record.db_id)["origin"], "issue");
  EXPECT_EQ(debit_row(*record.db_id)["status"], "processing");

  models::Invoice unsaved = invoice_of({.number = "000002", .payment_type = "04"});
  unsaved.pay_debit = {{"amount", 10}};
  // The invoice has a planned debit but no database id, so there is no row to charge and the
  // result is null instead of an error.
  EXPECT_TRUE(debits().charge_new_invoice(unsaved).is_null());
}

}  // namespace
}  // namespace qv::services
