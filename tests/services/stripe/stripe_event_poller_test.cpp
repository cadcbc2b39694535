#include "services/stripe/stripe_event_poller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "stripe_poller_fixture.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::KEY;
using testing::StripeEventPollerTest;
namespace poller = stripe_event_poller;
namespace stripe = stripe_service;

// The decoded query of each request to `path`, in order.
std::vector<qv::testing::StripeForm> queries(const qv::testing::StripeStandIn& stand_in,
                                             const std::string& path) {
  std::vector<qv::testing::StripeForm> out;
  for (const auto& request : stand_in.requests()) {
    if (request.path != path) continue;
    // A request without a query still adds an empty form, so the positions in the result match the
    // order of the requests.
    const std::size_t mark = request.target.find('?');
    out.push_back(mark == std::string::npos
                      ? qv::testing::StripeForm{}
                      : qv::testing::parse_stripe_form(request.target.substr(mark + 1)));
  }
  return out;
}

// Returns the first value under the name. A missing field and an empty one both give "", so a test
// that expects "" can't tell them apart.
std::string field(const qv::testing::StripeForm& form, const std::string& name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "";
}

TEST(StripeEventCursorTest, CursorTextsReadBackAsTheirPartsAndKeysHideTheKey) {
  struct Case {
    std::string value;
    std::string event_id;
    int64_t stamp;
  };
  // Text that doesn't parse gives the empty cursor, with no id and stamp 0, instead of an
  // exception. A bad stamp drops the id too: "evt_1|abc" loses evt_1, while "evt_1" and "evt_1|",
  // which have no stamp at all, keep it with stamp 0.
  const std::vector<Case> cases = {
      {"evt_1|1700000000", "evt_1", 1700000000},
      {"|1700000000", "", 1700000000},
      {"", "", 0},
      {"evt_1|abc", "", 0},
      {"evt_1|12|13", "", 0},
      {"evt_1", "evt_1", 0},
      {"evt_1|", "evt_1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const poller::Cursor cursor = poller::parse_cursor(c.value);
    EXPECT_EQ(cursor.event_id, c.event_id);
    EXPECT_EQ(cursor.stamp, c.stamp);
  }
  EXPECT_EQ(poller::cursor_value("", 5), "|5");
  EXPECT_EQ(poller::cursor_value("evt_2", 7), "evt_2|7");

  // SHA-256 of the empty text begins e3b0c44298fc.
  EXPECT_EQ(poller::cursor_key("B1", ""), "stripe_events:B1:e3b0c44298fc");
  // The key is the account prefix plus 12 hex digits of a hash of the secret key. It differs by
  // account and by secret key, so a changed secret key starts on a cursor of its own, and the
  // secret can't be read from the row's name.
  const std::string key = poller::cursor_key("B1", KEY);
  EXPECT_EQ(key.size(), std::string("stripe_events:B1:").size() + 12);
  EXPECT_EQ(key.find(KEY), std::string::npos);
  EXPECT_NE(key, poller::cursor_key("B1", KEY + "x"));
  EXPECT_NE(key, poller::cursor_key("B2", KEY));
}

TEST_F(StripeEventPollerTest, ANewPollerOnlyStoresAndShowsTheStoredLastSuccess) {
  StripeEventPoller::Options zero = options();
  // A period of 0 isn't taken as it is: the status below shows an interval of 120 seconds.
  zero.tick_seconds = 0.0;
  StripeEventPoller fresh(store_ptr(), service_, std::move(zero));
  EXPECT_EQ(fresh.status(), json({{"running", false},
                                  {"interval", 120.0},
                                  {"last_run_at", ""},
                                  {"last_ok_at", ""},
                                  {"last_error", ""},
                                  {"accounts", json::array()}}));
  // The last success is read from the store when the status is asked for, so a poller that has not
  // run yet shows the one stored there.
  store().set_sync_state(std::string(poller::STATE_LAST_OK), "2025-12-31 09:00:00");
  EXPECT_EQ(fresh.status()["last_ok_at"], "2025-12-31 09:00:00");
  // Neither building a poller nor asking its status sends a request or reads an account key.
  EXPECT_EQ(stand_in().request_count(), 0u);
  EXPECT_EQ(key_reads_, 0);
}

// Three ticks take the three ways of listing events: a first poll without a cursor, a poll that
// goes on after the cursor's event, and a resync because that event can't be found. The payment
// must reach the ledger once over all three.
TEST_F(StripeEventPollerTest, APaidLinkSettlesOnceAcrossTicksAndALostCursorResyncs) {
  const int64_t id = linked("000001");
  const int64_t now = stand_in().now();
  // 12345 cents, which the result and the ledger show as 123.45.
  const std::string paid = paid_event("000001", 12345);

  const json first = tick();
  EXPECT_EQ(first["events"], 1);
  const json number = store().get_invoice_by_id(id)["full_invoice_number"];
  EXPECT_EQ(
      first["settled"],
      json::array({{{"doc_type", "invoice"}, {"id", id}, {"number", number}, {"amount", 123.45}}}));
  EXPECT_EQ(outcome(paid), "settled");
  EXPECT_EQ(ledger(), "pi_000001 stripe 123.45");
  EXPECT_EQ(service().links().get(id)["status"], "paid");
  EXPECT_EQ(cursor(), paid + "|" + std::to_string(now));
  // A first poll is a resync: the Events permission, the open link, then 29 days of events.
  const auto listed = queries(stand_in(), "/events");
  ASSERT_EQ(listed.size(), 2u);
  // The request with limit 1 only probes whether the key may read events; the second one lists
  // them.
  EXPECT_EQ(field(listed[0], "limit"), "1");
  EXPECT_EQ(field(listed[1], "created[gte]"), std::to_string(now - poller::STALE_CURSOR_SECONDS));
  EXPECT_EQ(field(queries(stand_in(), "/checkout/sessions").at(0), "payment_link"), "plink_000001");
  ASSERT_EQ(page().size(), 1u);
  EXPECT_EQ(page()[0]["channel"], "stripe:sync");
  EXPECT_EQ(page()[0]["payload"]["settled"], first["settled"]);
  EXPECT_EQ(page()[0]["payload"]["at"], "2026-01-01 10:00:00");

  const json second = tick();  // a fresh event cursor lists after it: nothing new
  EXPECT_EQ(second["events"], 0);
  EXPECT_EQ(field(queries(stand_in(), "/events").back(), "ending_before"), paid);

  stand_in().advance(30);
  store().set_sync_state(poller::cursor_key(ISSUER, KEY), "evt_gone|" + std::to_string(now));
  const json third = tick();
  EXPECT_EQ(third["duplicates"], 1);
  EXPECT_EQ(third["events"], 0);
  EXPECT_EQ(third["error"], "");
  EXPECT_EQ(field(queries(stand_in(), "/events").back(), "created[gte]"),
            std::to_string(now + 30 - poller::STALE_CURSOR_SECONDS));
  EXPECT_EQ(ledger(), "pi_000001 stripe 123.45");
  // The duplicate moved the cursor back onto a known event.
  EXPECT_EQ(cursor(), paid + "|" + std::to_string(now));
}

// Each row of the table is one event, and the outcome beside it is what must be stored for it. The
// links are set up first, because an event finds its document through a link, a payment intent or
// the session's metadata.
TEST_F(StripeEventPollerTest, EachEventTypeGoesToItsHandlerAndIsRecordedWithItsOutcome) {
  const int64_t refunded = linked("000010");
  // Records 50.00 under pi_refund, so that the refund event further down can find this link by its
  // payment intent.
  ASSERT_TRUE(
      service()
          .record_payment(
              refunded, {{"session_id", "cs_r"}, {"amount", 50.0}, {"payment_intent", "pi_refund"}})
          .value("ok", false));
  const int64_t processing = linked("000011");
  const int64_t failed = linked("000012");
  const int64_t async = linked("000013");
  const int64_t by_metadata = invoice({.number = "000014"});
  const int64_t mirrored = linked("000015");
  // Turns this invoice into one the poller must leave alone: its paid session is expected to be
  // "foreign" and its link to stay "open".
  mirror("invoices", mirrored);
  linked("000016");
  const int64_t budget = linked_budget("7");
  fake_mandates_->completed =
      json{{"id", 4}, {"customer_nif", "X1"}, {"debtor_name", "Ana"}, {"status", "active"}};
  fake_mandates_->expired = true;
  // The debtor name is empty here, so the warning for this mandate is expected to show the tax
  // number, Y2, in its place.
  fake_mandates_->retired = json{{"id", 5}, {"customer_nif", "Y2"}, {"debtor_name", ""}};

  // A session without a payment link. Only the document type, number and issuer in its metadata
  // tie it to the invoice.
  json metadata_session = session("", "pi_meta", 2500);
  metadata_session["payment_link"] = nullptr;
  metadata_session["metadata"] = {
      {"quorvanta_doc_type", "invoice"},
      {"quorvanta_doc", store().get_invoice_by_id(by_metadata)["full_invoice_number"]},
      {"quorvanta_issuer", ISSUER}};
  json linked_object = session("", "pi_obj", 100, "no_payment_required");
  // Here the link comes as an object with an id and not as a plain id string. The expected
  // "ignored" instead of "foreign" shows that the document was found all the same.
  linked_object["payment_link"] = {{"id", "plink_000016"}};
  json setup = {{"id", "cs_setup"}, {"mode", "setup"}};
  // The order matters where rows share a link. For plink_000011 the expired session comes first
  // and must change nothing, so that the completed but unpaid one can still move it to
  // "processing". For plink_b7 the second, equal session must find the payment already recorded.
  const std::vector<EventCase> cases = {
      {"charge.refunded", {{"payment_intent", "pi_refund"}, {"amount_refunded", 2000}}, "refunded"},
      {"charge.refunded", {{"payment_intent", "pi_none"}}, "foreign"},
      {"payment_intent.succeeded", {{"id", "pi_link"}, {"status", "succeeded"}}, "ignored"},
      {"charge.dispute.closed", {{"id", "dp_0"}, {"status", "warning_closed"}}, "ignored"},
      {"mandate.updated", {{"id", "mandate_9"}, {"status", "inactive"}}, "mandate_cancelled"},
      {"checkout.session.completed", setup, "mandate_active"},
      {"checkout.session.expired", setup, "mandate_expired"},
      {"checkout.session.expired", session("plink_000011", "", 100, "unpaid"), "ignored"},
      {"checkout.session.completed", session("plink_nobody", "pi_x", 100), "foreign"},
      {"checkout.session.async_payment_failed", session("plink_000012", "pi_12", 1999), "failed"},
      {"checkout.session.completed", session("plink_000011", "pi_11", 100, "unpaid"), "processing"},
      {"checkout.session.completed", linked_object, "ignored"},
      {"checkout.session.async_payment_succeeded", session("plink_000013", "pi_13", 1999, "unpaid"),
       "settled"},
      {"checkout.session.completed", metadata_session, "settled"},
      {"checkout.session.completed", session("plink_000015", "pi_15", 100), "foreign"},
      {"checkout.session.completed", session("plink_b7", "pi_b7", 5000), "settled"},
      {"checkout.session.completed", session("plink_b7", "pi_b7", 5000), "duplicate"},
      {"checkout.session.completed", nullptr, "foreign"},
  };
  const json result = tick_expecting(cases);
  // An event with the outcome "duplicate" counts here, because the event itself was new and only
  // its payment was known. The tick's own "duplicates" counter is for events that had been handled
  // before.
  EXPECT_EQ(result["events"], static_cast<int64_t>(cases.size()));
  // The four are the refund of pi_none, the session of plink_nobody, the mirrored invoice and the
  // event whose object is null.
  EXPECT_EQ(result["foreign"], 4);
  EXPECT_EQ(result["processing"], 1);
  std::vector<std::string> kinds;
  for (const json& warning : result["warnings"]) kinds.push_back(warning["kind"]);
  // Warnings keep the order of the events that caused them, so the indexes below follow the table.
  EXPECT_EQ(kinds, (std::vector<std::string>{"refunded", "mandate_cancelled", "failed"}));
  // 2000 cents refunded of the 50.00 recorded; the link ends as "refunded" although 30.00 of it
  // remains.
  EXPECT_EQ(result["warnings"][0]["amount"], 20.0);
  EXPECT_EQ(result["warnings"][1]["number"], "Y2");
  EXPECT_EQ(result["warnings"][2]["amount"], 19.99);
  EXPECT_EQ(
      result["mandates"],
      json::array({{{"id", 4}, {"customer_nif", "X1"}, {"name", "Ana"}, {"status", "active"}}}));
  ASSERT_EQ(result["settled"].size(), 3u);
  // This session still said "unpaid". The event type, async_payment_succeeded, is what settles it.
  EXPECT_EQ(result["settled"][0]["id"], async);
  EXPECT_EQ(result["settled"][1]["id"], by_metadata);
  EXPECT_EQ(result["settled"][2],
            json({{"doc_type", "budget"}, {"id", budget}, {"number", "7"}, {"amount", 50.0}}));
  EXPECT_EQ(service().links().get(refunded)["status"], "refunded");
  EXPECT_EQ(service().links().get(processing)["status"], "processing");
  EXPECT_EQ(service().links().get(failed)["status"], "failed");
  EXPECT_EQ(service().links().get(mirrored)["status"], "open");
  EXPECT_EQ(budgets_->get_budget(budget)->stripe_payment_ref, "pi_b7");
  // The sweep of the account's mandates comes before the events; the other calls follow in table
  // order.
  EXPECT_EQ(fake_mandates_->calls,
            (std::vector<std::string>{"sweep B12345678 test", "updated mandate_9",
                                      "complete cs_setup", "expire cs_setup"}));
}

// The failing event stands between two good ones. While it is being retried nothing after it may
// be handled, or the cursor would have to pass it. The third failure is stored as "error" so that
// one bad event can't hold up the account for good.
TEST_F(StripeEventPollerTest, AFailingHandlerHoldsTheCursorTwoTicksThenIsRecordedAsError) {
  linked("000001");
  linked("000003");
  const std::string first = paid_event("000001");
  const std::string failing =
      stand_in().add_event("checkout.session.completed", {{"id", "cs_s"}, {"mode", "setup"}});
  const std::string third = paid_event("000003");
  fake_mandates_->fail = [](const std::string& call) {
    if (call.starts_with("complete")) throw std::runtime_error("mandate store down");
  };

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    tick();
    EXPECT_EQ(outcome(failing), json());
    EXPECT_EQ(outcome(third), json());
    EXPECT_EQ(cursor(), first + "|" + std::to_string(stand_in().now()));
  }
  const json last = tick();
  EXPECT_EQ(outcome(failing), "error");
  EXPECT_EQ(outcome(third), "settled");
  // The event given up as "error" and the one settled after it both count as handled.
  EXPECT_EQ(last["events"], 2);
  EXPECT_EQ(cursor(), third + "|" + std::to_string(stand_in().now()));
}

// A 403 is treated differently from other failures: the refused event is held, yet the events
// after it are handled in the same tick. Only the cursor stays behind, so that the refused event
// is listed again and can succeed once the key has the permission.
TEST_F(StripeEventPollerTest, AForbiddenHandlerCallHoldsItsEventAndNamesTheMissingPermissions) {
  const std::string restricted = "rk_test_51QvPollerRestricted";
  // The second argument lists the paths this key is refused.
  stand_in().accept_key(restricted, {"/customers"});
  accounts_ = {{ISSUER, restricted}};
  linked("000001");
  linked("000003");
  const std::string first = paid_event("000001");
  const std::string refused =
      stand_in().add_event("checkout.session.completed", {{"id", "cs_s"}, {"mode", "setup"}});
  const std::string third = paid_event("000003");
  fake_mandates_->fail = [](const std::string& call) {
    if (call.starts_with("complete")) throw stripe::StripeError("no permission", 403);
  };

  const json result = tick();
  EXPECT_EQ(outcome(first), "settled");
  EXPECT_EQ(outcome(refused), json());
  EXPECT_EQ(outcome(third), "settled");
  // The thrown error says only "no permission". The report gives the missing permission by name,
  // and the account's error stays empty because its events could be read.
  EXPECT_EQ(result["accounts"], json::array({{{"nif", ISSUER},
                                              {"events_permission", true},
                                              {"error", ""},
                                              {"missing_permissions", {"customers"}}}}));
  const std::string key = poller::cursor_key(ISSUER, restricted);
  // The third event is settled but the cursor still names the first: moving it to the third would
  // lose the refused event between them.
  EXPECT_EQ(store().get_sync_state(key), first + "|" + std::to_string(stand_in().now()));

  const json again = tick();
  // The third event is listed again because the cursor did not move. Its stored outcome makes it a
  // duplicate and keeps it from being paid twice.
  EXPECT_EQ(again["duplicates"], 1);
  EXPECT_EQ(outcome(refused), json());
  EXPECT_EQ(store().get_sync_state(key), first + "|" + std::to_string(stand_in().now()));
  EXPECT_EQ(again["error"], "");
}

// Here the same facts arrive again as new events with their own ids, so the record of handled
// events can't catch them. What must stop a second write is the state of the debit and its ledger
// rows.
TEST_F(StripeEventPollerTest, DebitIntentsAndDisputesAreWrittenOnceHoweverOftenDelivered) {
  mandate();
  const int64_t id = direct_debit();
  debits().charge(id);
  const std::string pi = debit_row(id)["payment_intent"];
  // 10000 cents collected, of which the dispute below concerns 4000.
  const json succeeded = {{"id", pi}, {"status", "succeeded"}, {"amount_received", 10000}};
  const json dispute = {{"id", "dp_1"}, {"payment_intent", pi}, {"amount", 4000}};
  json won = dispute;
  won["status"] = "won";
  // The "processing" event tells nothing new after charge(), so even its first delivery is a
  // "duplicate".
  const std::vector<EventCase> cases = {
      {"payment_intent.processing", {{"id", pi}, {"status", "processing"}}, "duplicate"},
      {"payment_intent.succeeded", succeeded, "debit_succeeded"},
      {"payment_intent.succeeded", succeeded, "duplicate"},
      {"charge.dispute.created", dispute, "disputed"},
      {"charge.dispute.created", dispute, "duplicate"},
      {"charge.dispute.closed", won, "dispute_won"},
      {"charge.dispute.closed", won, "duplicate"},
  };
  const json result = tick_expecting(cases);
  // The dispute takes back 40.00 and winning it returns 40.00, so 100 - 40 + 40 leaves 100.00.
  // Each movement has a reference of its own, made from the payment intent and a suffix.
  EXPECT_EQ(ledger(), pi + " stripe_sepa 100.00; " + pi + ":RET stripe_dispute -40.00; " + pi +
                          ":DSP-WON stripe_sepa 40.00");
  // The won dispute is reported as settled money too, next to the original debit.
  ASSERT_EQ(result["settled"].size(), 2u);
  EXPECT_EQ(result["settled"][0]["amount"], 100.0);
  EXPECT_EQ(result["settled"][1]["amount"], 40.0);
  EXPECT_EQ(result["warnings"], json::array({{{"kind", "disputed"},
                                              {"doc_type", "invoice"},
                                              {"id", id},
                                              {"number", result["settled"][0]["number"]},
                                              {"amount", 40.0}}}));
  EXPECT_EQ(debit_row(id)["status"], "succeeded");
}

TEST_F(StripeEventPollerTest, EachAccountFailsOnItsOwnAndOnlyACleanTickIsALastSuccess) {
  const std::string no_events = "sk_test_51QvNoEvents";
  stand_in().accept_key(no_events, {"/events"});
  const std::string unknown = "sk_test_51QvUnknownKey";
  // One account may not read events, one has a key Stripe doesn't know, one has no key and the
  // last is good. The one without a key is left out, so three are reported, and the good one must
  // be polled although others before it failed.
  accounts_ = {{"B11111111", no_events}, {"B22222222", unknown}, {"B33333333", ""}, {ISSUER, KEY}};

  const json refused = tick();
  ASSERT_EQ(refused["accounts"].size(), 3u);
  // A key that may not read events is marked by this flag and isn't an error. An unknown key is an
  // error, and it becomes the error of the whole tick.
  EXPECT_EQ(refused["accounts"][0]["events_permission"], false);
  EXPECT_EQ(refused["accounts"][0]["error"], "");
  const std::string message = refused["accounts"][1]["error"];
  EXPECT_TRUE(message.starts_with("Invalid API Key provided")) << message;
  EXPECT_EQ(refused["accounts"][2]["nif"], ISSUER);
  EXPECT_EQ(refused["accounts"][2]["error"], "");
  EXPECT_EQ(refused["error"], message);
  EXPECT_EQ(poller().status()["last_error"], message);
  // One account with an error is enough to keep the tick from being stored as a success.
  EXPECT_EQ(poller().status()["last_ok_at"], "");
  EXPECT_EQ(page().back()["payload"]["error"], message);

  accounts_ = {{"B11111111", no_events}, {ISSUER, KEY}};
  set_stamp("2026-01-01 10:02:00");
  // The account without the events permission is still there, but the tick counts as a success.
  EXPECT_EQ(tick()["error"], "");
  EXPECT_EQ(poller().status()["last_ok_at"], "2026-01-01 10:02:00");

  // Offline: the account is "offline" and the accounts after it wait.
  const std::string far = "sk_test_51QvFarAway";
  StripeEventPoller::Options cut = options();
  // Only the client for the far key is pointed at an unreachable address. The endpoint is captured
  // by value, so each client gets its own copy to change.
  cut.client_factory = [far, endpoint = stand_in().endpoint()](const std::string& key) {
    stripe::StripeEndpoint where = endpoint;
    if (key == far) where.api_base = qv::testing::StripeStandIn::unreachable_base();
    return stripe::StripeClient(key, 5.0, where);
  };
  StripeEventPoller offline(store_ptr(), service_, std::move(cut));
  accounts_ = {{"B44444444", far}, {ISSUER, KEY}};
  const json lost = offline.trigger_tick();
  // Only the first account is listed. The issuer's key would have worked, but after a lost
  // connection the remaining accounts aren't tried.
  EXPECT_EQ(lost["accounts"], json::array({{{"nif", "B44444444"},
                                            {"events_permission", true},
                                            {"error", "offline"},
                                            {"missing_permissions", json::array()}}}));
  EXPECT_EQ(lost["error"], "offline");
  EXPECT_EQ(page().back()["payload"]["error"], "offline");

  const std::size_t pages = page().size();
  accounts_ = {};
  // With no accounts the tick is skipped: it publishes nothing and clears the accounts shown in
  // the status.
  EXPECT_EQ(tick(), json({{"ok", true}, {"skipped", "no_keys"}}));
  EXPECT_EQ(poller().status()["accounts"], json::array());
  EXPECT_EQ(page().size(), pages);

  accounts_ = {{ISSUER, KEY}};
  tick();
  // Being offline before the tick starts is another kind of skip. The status takes the error and
  // the time of the run but keeps the accounts of the last real tick.
  online_ = false;
  set_stamp("2026-01-01 10:06:00");
  EXPECT_EQ(tick(), json({{"ok", true}, {"skipped", "offline"}}));
  const json shown = poller().status();
  EXPECT_EQ(shown["last_error"], "offline");
  EXPECT_EQ(shown["last_run_at"], "2026-01-01 10:06:00");
  EXPECT_EQ(shown["accounts"].size(), 1u);
  // The one new message belongs to the tick made while online; neither skipped tick published any.
  EXPECT_EQ(page().size(), pages + 1);
}

TEST_F(StripeEventPollerTest, AFailingKeyProviderFailsTheTickAndTheNextOneRuns) {
  bool broken = true;
  StripeEventPoller::Options flaky = options();
  // Captures by reference, so that changing "broken" below repairs the provider of the poller
  // already built.
  flaky.keys_provider = [&] {
    if (broken) throw std::runtime_error("settings unreadable");
    return accounts_;
  };
  StripeEventPoller subject(store_ptr(), service_, std::move(flaky));
  // A provider that throws is caught inside the tick and turned into its result. The next good
  // tick clears the error.
  EXPECT_EQ(subject.trigger_tick(), json({{"ok", false}, {"error", "settings unreadable"}}));
  EXPECT_EQ(subject.status()["last_error"], "settings unreadable");
  broken = false;
  EXPECT_EQ(subject.trigger_tick()["ok"], true);
  EXPECT_EQ(subject.status()["last_error"], "");
}

TEST_F(StripeEventPollerTest, TheOpenLinkSweepAsksTheNewest200AndSettlesThePaidOnes) {
  std::vector<int64_t> open;
  // One more than the sweep's limit of 200 invoices, so the oldest link, plink_000001, must be
  // left out.
  for (int n = 1; n <= 201; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", n);
    open.push_back(linked(number));
  }
  linked("000900", "paid");
  const int64_t budget = linked_budget("8");
  // These sessions have no events, so whatever is settled below was found by the sweep. The
  // session of plink_000002 is unpaid and must settle nothing.
  stand_in().add_session("plink_000201", session("plink_000201", "pi_201", 7000));
  stand_in().add_session("plink_000002", session("plink_000002", "", 100, "unpaid"));
  stand_in().add_session("plink_b8", session("plink_b8", "pi_b8", 5000));

  const json result = tick();
  std::vector<std::string> asked;
  for (const auto& query : queries(stand_in(), "/checkout/sessions")) {
    asked.push_back(field(query, "payment_link"));
  }
  // 200 invoice links from the newest, 000201, down to 000002, and then the budget's link. The
  // link already paid, 000900, isn't asked.
  ASSERT_EQ(asked.size(), 201u);
  EXPECT_EQ(asked.front(), "plink_000201");
  EXPECT_EQ(asked[199], "plink_000002");
  EXPECT_EQ(asked.back(), "plink_b8");
  ASSERT_EQ(result["settled"].size(), 2u);
  EXPECT_EQ(result["settled"][0]["id"], open.back());
  EXPECT_EQ(result["settled"][1]["id"], budget);
  // The quote's card money is placed with its payment: on the quote, which no invoice bills yet.
  EXPECT_EQ(ledger(), "pi_201 stripe 70.00; pi_b8 stripe 50.00");
  // The sweep finds sessions and not events, so it leaves no rows here.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stripe_events_processed"), 0);
}

TEST_F(StripeEventPollerTest, HandledEventsArePrunedOncePerLocalDay) {
  // Puts back a row far older than any limit, so that whether it survives a tick shows whether
  // that tick pruned.
  const auto old_row = [&] {
    exec(
        "INSERT OR REPLACE INTO stripe_events_processed (event_id, processed_at) "
        "VALUES ('evt_old', '2000-01-01 00:00:00')");
  };
  const auto kept = [&] {
    return value("SELECT COUNT(*) FROM stripe_events_processed").get<int64_t>();
  };
  old_row();
  tick();
  EXPECT_EQ(kept(), 0);
  old_row();
  // Still the same day as the first tick, so the old row stays. Two minutes later by the clock it
  // is the next day, and the first tick of that day removes it.
  set_stamp("2026-01-01 23:59:00");
  tick();
  EXPECT_EQ(kept(), 1);
  set_stamp("2026-01-02 00:01:00");
  tick();
  EXPECT_EQ(kept(), 0);
}

TEST_F(StripeEventPollerTest, FeesAreImportedWhenSwitchedOnAndA403MarksTheAccountOnly) {
  linked("000001");
  const std::string paid = paid_event("000001");
  EXPECT_EQ(tick()["fees"], json::array());
  EXPECT_TRUE(fake_fees_->runs.empty());

  fake_fees_->on = true;
  EXPECT_EQ(tick()["fees"], json::array({{{"issuer_nif", ISSUER}, {"period", "2025-12"}}}));

  // A refusal while importing fees is written on the account but is not an error of the tick, and
  // the events of that tick are handled all the same.
  fake_fees_->fail = [] { throw stripe::StripeError("fees forbidden", 403); };
  const std::string later = paid_event("000001", 10000);
  const json result = tick();
  EXPECT_EQ(result["accounts"][0]["error"], "fees forbidden");
  EXPECT_EQ(result["accounts"][0]["events_permission"], true);
  EXPECT_EQ(result["error"], "");
  // The second event is for the same invoice and finds its payment already recorded, so it is
  // stored as a duplicate and the first one keeps its outcome.
  EXPECT_EQ(outcome(later), "duplicate");
  EXPECT_EQ(outcome(paid), "settled");
}

}  // namespace
}  // namespace qv::services
