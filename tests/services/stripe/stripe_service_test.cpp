#include "services/stripe/stripe_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/stripe_stand_in.h"
#include "support/test_env.h"

namespace qv::services::stripe_service {
namespace {

using testing::StripeReply;
using testing::StripeRequest;
using testing::StripeStandIn;

const std::string TEST_SECRET = "sk_test_51Qv" + std::string(20, 'a') + "Zq9";
// The prefix matters beyond the format: check_permissions answers for an sk_ key without a request
// but probes Stripe for an rk_ key.
const std::string RESTRICTED = "rk_test_51Qv" + std::string(20, 'b') + "Rr7";

// The two checks are independent of each other. "pk_test_abc" is no valid key and still counts as
// a test key, and "sk_live_has_test_inside" counts as one because the marker is found anywhere in
// the text, not just in the prefix.
TEST(StripeKeyTest, FormatAndTestModeOfKeys) {
  struct Case {
    std::string key;
    bool valid;
    bool test;
  };
  const Case cases[] = {
      {"", false, false},
      {"   ", false, false},
      {"sk_live_", true, false},  // a prefix alone passes
      {"sk_test_", true, true},
      {"rk_live_abc", true, false},
      {"rk_test_abc", true, true},
      {"  sk_test_abc\t\n", true, true},
      {"SK_TEST_abc", false, false},  // prefixes and the marker are case-sensitive
      {"pk_test_abc", false, true},   // a publishable key
      {"pk_live_abc", false, false},
      {"sk_livex", false, false},
      {"xsk_live_abc", false, false},
      {"sk_live_has_test_inside", true, true},
  };
  for (const Case& c : cases) {
    // The brackets make blank and padded keys visible in a failure message.
    SCOPED_TRACE("[" + c.key + "]");
    EXPECT_EQ(is_valid_key_format(c.key), c.valid);
    EXPECT_EQ(is_test_key(c.key), c.test);
  }
}

// The double nearest to 1.005 lies slightly below it, so rounding its exact value would give 100
// cents; working from the shortest decimal "1.005" gives 100.5 and so 101. Halves of negative
// amounts move away from zero: -2.345 is -234.5 cents and becomes -235.
TEST(StripeKeyTest, CentsAreHalfUpFromTheShortestDecimal) {
  const std::pair<double, int64_t> cases[] = {{19.99, 1999}, {1.005, 101},   {0.5, 50},
                                              {2.345, 235},  {-2.345, -235}, {7.0, 700}};
  for (const auto& [amount, cents] : cases) EXPECT_EQ(to_cents(amount), cents) << amount;
  // Values without an amount in cents raise std::invalid_argument, not StripeError, so a handler
  // for Stripe's refusals does not catch them.
  EXPECT_THROW(to_cents(std::nan("")), std::invalid_argument);
  EXPECT_THROW(to_cents(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

class StripeClientTest : public ::testing::Test {
 protected:
  StripeClient client(const std::string& key, double timeout = DEFAULT_TIMEOUT) {
    return StripeClient(key, timeout, stand_in.endpoint());
  }

  qv::testing::TempDir dir;
  // Needs dir to exist already, so it has to stay declared after it; it is then also destroyed
  // before the directory.
  qv::testing::StripeStandIn stand_in{dir.path()};
};

TEST_F(StripeClientTest, AMalformedKeyIsRefusedBeforeAnyRequest) {
  for (const char* key : {"", "pk_test_abc", "sk-test-abc"}) {
    try {
      // The constructor itself throws, so a client with a malformed key never comes to exist.
      StripeClient made(key, DEFAULT_TIMEOUT, stand_in.endpoint());
      ADD_FAILURE() << key;
    } catch (const StripeError& e) {
      EXPECT_STREQ(e.message(), "invalid_key_format");
      // Status 0 marks a refusal made on this side, before any HTTP answer could exist.
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.code(), "");
    }
  }
  EXPECT_TRUE(stand_in.requests().empty());
  // Blanks around a key are cut off, and api_key() returns the cut form.
  EXPECT_EQ(client("  " + TEST_SECRET + " ").api_key(), TEST_SECRET);

  // Plain http only to this machine; a time-out must be a positive number of seconds.
  for (const char* base :
       {"http://api.stripe.com/v1", "ftp://127.0.0.1/v1", "http://127.0.0.10/v1"}) {
    try {
      StripeClient made(TEST_SECRET, DEFAULT_TIMEOUT, {.api_base = base});
      ADD_FAILURE() << base;
    } catch (const StripeError& e) {
      EXPECT_STREQ(e.message(), "invalid_api_base");
    }
  }
  // Building a client opens no connection, so nothing has to listen on that port.
  EXPECT_NO_THROW(
      StripeClient(TEST_SECRET, DEFAULT_TIMEOUT, {.api_base = "http://127.0.0.1:9/v1"}));
  EXPECT_THROW(client(TEST_SECRET, 0), std::invalid_argument);
}

TEST_F(StripeClientTest, AnAbortStopsARequestInFlight) {
  stand_in.accept_key(TEST_SECRET);
  // The held reply leaves the request without an answer, so that something other than the server
  // has to end the call.
  stand_in.script("/events", {.hold = true});
  StripeClient stripe = client(TEST_SECRET);
  std::atomic<bool> stop = false;
  stripe.set_abort([&] { return stop.load(); });
  std::jthread stopper([&] {
    while (stand_in.request_count() == 0) std::this_thread::yield();
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(stripe.list_events(), StripeOffline);
  // Shows that the abort ends the wait soon, and that the call does not sit on the held reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(StripeClientTest, IdsFromOutsideNeverShapeAPath) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  // Each entry would change the URL if pasted into a path: an empty segment, a climb to another
  // resource, an added query, a blank, a further segment. The last is one character over the limit
  // of 255 checked at the end.
  const std::string bad_ids[] = {"",     "../customers", "pi_1?expand[0]=x",
                                 "pi 1", "pi_1/expire",  std::string(256, 'a')};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    // Six calls with six ids make 36 attempts. The lambdas hold `id` by reference, so they are
    // rebuilt for each id.
    const std::function<void()> calls[] = {
        [&] { stripe.deactivate_payment_link(id); }, [&] { stripe.get_checkout_session(id); },
        [&] { stripe.expire_checkout_session(id); }, [&] { stripe.get_setup_intent(id); },
        [&] { stripe.get_payment_intent(id); },      [&] { stripe.get_charge_fee(id); }};
    for (const auto& call : calls) {
      try {
        call();
        // Reached when a call returns without throwing, which means that the id was let through.
        ADD_FAILURE() << "sent";
      } catch (const StripeError& e) {
        EXPECT_STREQ(e.message(), "invalid_id");
        EXPECT_EQ(e.status(), 0);
      }
    }
  }
  EXPECT_TRUE(stand_in.requests().empty());
  EXPECT_TRUE(is_safe_id(std::string(255, 'a')));
  EXPECT_TRUE(is_safe_id("pi_3QvAbc09"));
}

TEST_F(StripeClientTest, VerifyKeyReadsOnePaymentLinkWithTheBearerKeyAlone) {
  stand_in.accept_key(TEST_SECRET);
  // The newline has to go as well as the blank, since the key ends up in a header line; the
  // Authorization check below expects the bare key.
  EXPECT_TRUE(client(" " + TEST_SECRET + "\n").verify_key());
  const auto requests = stand_in.requests();
  // Has to stop the test on failure, because the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/payment_links?limit=1");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer " + TEST_SECRET);
  EXPECT_EQ(requests[0].headers.count("Idempotency-Key"), 0u);
  // Without this header Stripe applies the default API version of the account.
  EXPECT_EQ(requests[0].headers.count("Stripe-Version"), 0u);
  EXPECT_EQ(requests[0].headers.count("Content-Type"), 0u);
}

TEST_F(StripeClientTest, RefusalsCarryStripesMessageStatusAndCode) {
  stand_in.accept_key(RESTRICTED, {"/payment_links"});
  struct Case {
    std::string name;
    std::string key;
    std::optional<StripeReply> reply;
    std::string message;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"unknown key", TEST_SECRET, std::nullopt, "Invalid API Key provided: sk_test_****", 401,
       "invalid_request_error"},
      {"no read access", RESTRICTED, std::nullopt,
       "The provided key does not have the required permissions for this endpoint.", 403,
       "invalid_request_error"},
      {"code before type", RESTRICTED,
       StripeReply{.status = 404,
                   .body = R"({"error": {"message": "No such link", "code": "resource_missing",
                               "type": "invalid_request_error"}})"},
       "No such link", 404, "resource_missing"},
      {"HTML from a proxy", RESTRICTED,
       StripeReply{.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
       "HTTP 502", 502, ""},
      {"empty error object", RESTRICTED, StripeReply{.status = 400, .body = R"({"error": {}})"},
       "HTTP 400", 400, ""},
      {"JSON that is not an object", RESTRICTED, StripeReply{.status = 429, .body = "[1, 2]"},
       "HTTP 429", 429, ""},
      {"no body", RESTRICTED, StripeReply{.status = 500}, "HTTP 500", 500, ""},
      {"rate limited", RESTRICTED,
       StripeReply{.status = 429,
                   .body = R"({"error": {"message": "Too many requests", "type": "rate_limit"}})",
                   .retry_after = "2"},
       "Too many requests", 429, "rate_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) stand_in.script("/payment_links", *c.reply);
    // The handler for StripeOffline has to come before the one for StripeError: it is the derived
    // class, and the general handler would otherwise take it and hide the difference.
    try {
      client(c.key).verify_key();
      ADD_FAILURE() << "no error";
    } catch (const StripeOffline&) {
      ADD_FAILURE() << "an answer is never offline";
    } catch (const StripeError& e) {
      // Without a usable error message in the body the text is made from the status: a 502 with an
      // HTML page gives "HTTP 502", and so does a JSON array or an empty error object with its own
      // status.
      EXPECT_STREQ(e.message(), c.message.c_str());
      EXPECT_EQ(e.status(), c.status);
      // The code is the error's `code` if it has one and its `type` otherwise: the 404 body has
      // both and gives "resource_missing", the rate limit has only a type and gives "rate_limit".
      // With neither it is empty.
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// The status alone decides whether the key works, so a body that cannot be parsed does not turn a
// success into an error.
TEST_F(StripeClientTest, ASuccessThatIsNotJsonStillSucceeds) {
  stand_in.accept_key(TEST_SECRET);
  stand_in.script("/payment_links", {.body = "<html>ok</html>", .content_type = "text/html"});
  EXPECT_TRUE(client(TEST_SECRET).verify_key());
}

TEST_F(StripeClientTest, AnUnreachableStripeIsOfflineWithoutStatus) {
  stand_in.accept_key(TEST_SECRET);
  // Set for the time-out case, whose check_events_permission call reads this path.
  stand_in.script("/events", {.hold = true});
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"closed port",
       [&] {
         StripeClient(TEST_SECRET, DEFAULT_TIMEOUT,
                      {.api_base = testing::StripeStandIn::unreachable_base()})
             .verify_key();
       }},
      {"untrusted certificate",
       [&] {
         // Passes only the address, without the trust roots that endpoint() carries, so the TLS
         // handshake fails.
         StripeClient(TEST_SECRET, DEFAULT_TIMEOUT, {.api_base = stand_in.api_base()}).verify_key();
       }},
      {"another CA's roots",
       [&] {
         // Here roots are given, but those of a different authority, so giving roots is not enough
         // by itself.
         StripeClient(TEST_SECRET, DEFAULT_TIMEOUT, stand_in.wrong_ca_endpoint()).verify_key();
       }},
      {"time-out", [&] { client(TEST_SECRET, 0.3).check_events_permission(); }},
      {"answer dropped after it took effect",
       [&] {
         stand_in.script("/customers", {.drop = true, .stripe = true});
         client(TEST_SECRET).create_customer("Ana");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const StripeError& e) {  // a handler for refusals receives it too
      // Caught as the base class and then checked for the derived one, which covers both what a
      // general handler sees and what a caller needs to tell the cases apart.
      EXPECT_NE(dynamic_cast<const StripeOffline*>(&e), nullptr);
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.code(), "");
      EXPECT_STRNE(e.message(), "");
    }
  }
}

TEST_F(StripeClientTest, EventsPermissionIsFalseOnlyFor403) {
  stand_in.accept_key(TEST_SECRET);
  stand_in.accept_key(RESTRICTED, {"/events"});
  EXPECT_TRUE(client(TEST_SECRET).check_events_permission());
  EXPECT_FALSE(client(RESTRICTED).check_events_permission());
  EXPECT_EQ(stand_in.requests()[0].target, "/v1/events?limit=1");
  try {
    // A 401 has to come out as an error: answered as false, it would tell the user to add a
    // permission when the key itself is not accepted.
    client("sk_live_unknown").check_events_permission();
    ADD_FAILURE() << "a refused key is not a missing permission";
  } catch (const StripeError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

TEST_F(StripeClientTest, PermissionsOfRestrictedKeysAreProbedAreaByArea) {
  const json all_true = {{"customers", true},       {"checkout_sessions", true},
                         {"payment_intents", true}, {"setup_intents", true},
                         {"charges", true},         {"balance_transactions", true},
                         {"mandates", true}};
  // A secret key may do everything: nothing is sent.
  for (const char* key : {"sk_live_x", "sk_test_x"}) {
    EXPECT_EQ(client(key).check_permissions().dump(), all_true.dump()) << key;
  }
  EXPECT_TRUE(stand_in.requests().empty());

  stand_in.accept_key(RESTRICTED);
  EXPECT_EQ(client(RESTRICTED).check_permissions().dump(), all_true.dump());
  std::vector<std::string> targets;
  for (const auto& request : stand_in.requests()) targets.push_back(request.target);
  // One probe for each area, in a fixed order. Six of them list a single object; Stripe has no
  // list of mandates, so the last asks for one by a made-up id, and an answer that it does not
  // exist still shows that the key may read mandates.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/v1/customers?limit=1", "/v1/checkout/sessions?limit=1",
                                      "/v1/payment_intents?limit=1", "/v1/setup_intents?limit=1",
                                      "/v1/charges?limit=1", "/v1/balance_transactions?limit=1",
                                      "/v1/mandates/mandate_quorvanta_probe"}));

  // Only 403 counts as missing: a rate limit or a failure on a probe still grants the area.
  const std::string partial = "rk_live_partial";
  stand_in.accept_key(partial, {"/mandates/mandate_quorvanta_probe", "/customers"});
  stand_in.script("/charges", {.status = 429});
  stand_in.script("/setup_intents", {.status = 500, .body = "oops"});
  // /charges answers 429 and /setup_intents 500, yet both areas stay true; only the two paths
  // refused with 403 change.
  json expected = all_true;
  expected["customers"] = false;
  expected["mandates"] = false;
  EXPECT_EQ(client(partial).check_permissions().dump(), expected.dump());
}

TEST_F(StripeClientTest, AnUnreachableProbeEndsThePermissionCheck) {
  stand_in.accept_key(RESTRICTED);
  // Holds the third probe, so that two areas have already been answered when the time-out strikes.
  stand_in.script("/payment_intents", {.hold = true});
  EXPECT_THROW(client(RESTRICTED, 0.3).check_permissions(), StripeOffline);
  // The probes for setup intents, charges, balance transactions and mandates are not sent. An area
  // that answers 500 counts as granted, but one that gives no answer ends the check, and the
  // caller gets no partial result.
  EXPECT_EQ(stand_in.paths(),
            (std::vector<std::string>{"/customers", "/checkout/sessions", "/payment_intents"}));
}

// Gives the decoded fields as a list of pairs and not as a map, so comparing with a Form also
// checks their order and would show a field sent twice.
std::vector<std::pair<std::string, std::string>> form_of(const std::string& body) {
  return testing::parse_stripe_form(body);
}

using Form = std::vector<std::pair<std::string, std::string>>;

TEST_F(StripeClientTest, APaymentLinkIsAPriceThenALinkForOnePayment) {
  stand_in.accept_key(TEST_SECRET);
  // Longer than the 250 characters that are sent, so both the product name and the description
  // show the cut.
  const std::string long_text(300, 'x');
  const json link =
      client(TEST_SECRET)
          .create_payment_link(12.34, long_text, {{"quorvanta_doc", "A-1"}, {"count", "12"}},
                               "qv-inv-1", "Presupuesto", "GBP");
  const auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The link refers to a price by id, so the price has to be created first. 12.34 becomes 1234
  // minor units, and "GBP" is sent in lower case.
  EXPECT_EQ(requests[0].target, "/v1/prices");
  EXPECT_EQ(form_of(requests[0].body), (Form{{"currency", "gbp"},
                                             {"unit_amount", "1234"},
                                             {"product_data[name]", std::string(250, 'x')}}));
  // The price gets a key derived from the caller's. Both requests under one key would clash, since
  // a key repeated with a different form is refused.
  EXPECT_EQ(requests[0].headers.find("Idempotency-Key")->second, "qv-inv-1-price");
  EXPECT_EQ(requests[1].target, "/v1/payment_links");
  // Each metadata pair is sent twice, once for the link and once for the payment it leads to, so
  // the payment can be traced by itself. Pairs keep the order in which they were given: "count" is
  // not sorted ahead of "quorvanta_doc". The limit of one completed session keeps the link from
  // being paid twice.
  EXPECT_EQ(form_of(requests[1].body),
            (Form{{"line_items[0][price]", "price_1"},
                  {"line_items[0][quantity]", "1"},
                  {"restrictions[completed_sessions][limit]", "1"},
                  {"payment_intent_data[description]", std::string(250, 'x')},
                  {"metadata[quorvanta_doc]", "A-1"},
                  {"payment_intent_data[metadata][quorvanta_doc]", "A-1"},
                  {"metadata[count]", "12"},
                  {"payment_intent_data[metadata][count]", "12"}}));
  EXPECT_EQ(requests[1].headers.find("Idempotency-Key")->second, "qv-inv-1");
  // The amount comes back in whole units as passed in, not in cents. The ids run on one counter:
  // the price took 1, so the link is "plink_2".
  EXPECT_EQ(link, json({{"id", "plink_2"},
                        {"url", "https://buy.stripe.com/test_plink_2"},
                        {"amount", 12.34},
                        {"replayed", false}}));
  EXPECT_TRUE(stand_in.link_active("plink_2"));
}

TEST_F(StripeClientTest, LinkAmountsCurrenciesAndFallbacks) {
  stand_in.accept_key(TEST_SECRET);
  try {
    // 0.49 makes 49 cents, one below the minimum. The limit applies after rounding: 0.495 in the
    // table below is 49.5 cents, becomes 50 and is accepted.
    client(TEST_SECRET).create_payment_link(0.49, "x");
    ADD_FAILURE() << "accepted 0.49";
  } catch (const StripeError& e) {
    EXPECT_STREQ(e.message(), "amount_too_small");
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_TRUE(stand_in.requests().empty());

  const struct {
    double amount;
    std::string currency;
    std::string cents;
    std::string sent_currency;
  } cases[] = {{0.5, "", "50", "eur"}, {0.495, "EUR", "50", "eur"}, {7.0, "usd", "700", "usd"}};
  for (const auto& c : cases) {
    client(TEST_SECRET).create_payment_link(c.amount, "", {}, "", "Presupuesto", c.currency);
    const auto requests = stand_in.requests();
    // The list keeps growing from case to case, so the current pair is taken from its end: the
    // price is next to last and the link last.
    const auto& price = requests[requests.size() - 2];
    EXPECT_EQ(form_of(price.body), (Form{{"currency", c.sent_currency},
                                         {"unit_amount", c.cents},
                                         {"product_data[name]", "Presupuesto"}}));
    // An empty key means no header at all on either request; an empty header value is not sent.
    EXPECT_EQ(price.headers.count("Idempotency-Key"), 0u);
    EXPECT_EQ(requests.back().headers.count("Idempotency-Key"), 0u);
    EXPECT_EQ(form_of(requests.back().body).size(), 3u);  // no description, no metadata
  }
}

TEST_F(StripeClientTest, LinkTextIsEncodedAndWholeUnitCurrenciesAreRefused) {
  stand_in.accept_key(TEST_SECRET);
  // Unencoded, the "&" would end the description and add a field "amount" of its own. Encoded, the
  // text comes back as one value in the description and in both metadata fields.
  client(TEST_SECRET).create_payment_link(5, "A&amount=1", {{"quorvanta_doc", "A&amount=1"}});
  const StripeRequest link = stand_in.requests().back();
  EXPECT_EQ(form_of(link.body),
            (Form{{"line_items[0][price]", "price_1"},
                  {"line_items[0][quantity]", "1"},
                  {"restrictions[completed_sessions][limit]", "1"},
                  {"payment_intent_data[description]", "A&amount=1"},
                  {"metadata[quorvanta_doc]", "A&amount=1"},
                  {"payment_intent_data[metadata][quorvanta_doc]", "A&amount=1"}}));

  const std::size_t sent = stand_in.request_count();
  // These currencies have no minor unit, so multiplying by 100 would ask for 50000 yen where 500
  // were meant. They are refused in either letter case before the price is created, which the
  // unchanged request count confirms.
  for (const char* currency : {"JPY", "krw", "xof"}) {
    try {
      client(TEST_SECRET).create_payment_link(500, "x", {}, "", "Factura", currency);
      ADD_FAILURE() << currency;
    } catch (const StripeError& e) {
      EXPECT_STREQ(e.message(), "currency_not_supported");
    }
  }
  EXPECT_EQ(stand_in.request_count(), sent);
}

TEST_F(StripeClientTest, AnIdempotencyKeyReplaysItsFirstAnswerForADay) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  const json first = stripe.create_payment_link(10, "Factura A-1", {}, "qv-inv-A-1-1000");
  const json again = stripe.create_payment_link(10, "Factura A-1", {}, "qv-inv-A-1-1000");
  EXPECT_FALSE(first["replayed"].get<bool>());
  EXPECT_TRUE(again["replayed"].get<bool>());
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(stand_in.objects_of("payment_link").size(), 1u);

  // The same key with another form is refused; another account has keys of its own.
  try {
    // The amount goes into the price, so the price request, which is sent first, is already
    // refused and no link is attempted.
    stripe.create_payment_link(11, "Factura A-1", {}, "qv-inv-A-1-1000");
    ADD_FAILURE() << "accepted";
  } catch (const StripeError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.code(), "idempotency_error");
  }
  // Keys are kept apart by account, so the same text is new here and creates a link of its own.
  stand_in.accept_key("sk_test_other", {}, "acct_other");
  EXPECT_FALSE(client("sk_test_other")
                   .create_payment_link(10, "Factura A-1", {}, "qv-inv-A-1-1000")["replayed"]
                   .get<bool>());

  // One second past the window the key is forgotten, so the same call creates a second link with a
  // new id. A caller that repeats a call later than this cannot rely on the key to avoid a
  // duplicate.
  stand_in.advance(StripeStandIn::IDEMPOTENCY_SECONDS + 1);
  const json later = stripe.create_payment_link(10, "Factura A-1", {}, "qv-inv-A-1-1000");
  EXPECT_FALSE(later["replayed"].get<bool>());
  EXPECT_NE(later["id"], first["id"]);
}

TEST_F(StripeClientTest, AKeyInFlightIsRefusedWith409) {
  stand_in.accept_key(TEST_SECRET);
  stand_in.script("/customers", {.hold = true, .stripe = true, .times = 1});
  std::jthread first([&] { client(TEST_SECRET).create_customer("Ana", "", {}, "qv-cus-1"); });
  while (stand_in.request_count() == 0) std::this_thread::yield();
  // The wait above makes sure that the first request has arrived, so this one meets a key still in
  // use and gets 409 where a finished request would have been replayed.
  try {
    client(TEST_SECRET).create_customer("Ana", "", {}, "qv-cus-1");
    ADD_FAILURE() << "accepted";
  } catch (const StripeError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  // Has to come before the join, since the first thread waits for the reply that is being held.
  stand_in.release();
  first.join();
  // Only the held request created a customer; the refused one left nothing behind.
  EXPECT_EQ(stand_in.objects_of("customer").size(), 1u);
}

TEST_F(StripeClientTest, DeactivationAndThePaymentOfALink) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  const std::string link = stripe.create_payment_link(10, "d")["id"].get<std::string>();
  // No session yet means no payment: the answer is null and not an error.
  EXPECT_TRUE(stripe.get_payment(link).is_null());

  // A session can be completed without being paid, for instance while a slow payment method
  // settles, so payment_status decides as well.
  stand_in.add_session(link, {{"id", "cs_unpaid"}, {"payment_status", "unpaid"}});
  EXPECT_TRUE(stripe.get_payment(link).is_null());
  stand_in.add_session(link, {{"id", "cs_b"}, {"payment_status", "paid"}, {"amount_total", 500}});
  // With two paid sessions the answer is cs_a, the one added last, and not a sum of both: 1000
  // cents come back as 10.0.
  stand_in.add_session(link, {{"id", "cs_a"},
                              {"payment_status", "paid"},
                              {"amount_total", 1000},
                              {"created", 1767225600},
                              {"payment_intent", "pi_a"}});
  EXPECT_EQ(stripe.get_payment(link), json({{"session_id", "cs_a"},
                                            {"amount", 10.0},
                                            {"paid_at", 1767225600},
                                            {"payment_intent", "pi_a"}}));
  EXPECT_EQ(stand_in.requests().back().target,
            "/v1/checkout/sessions?payment_link=" + link + "&status=complete&limit=10");

  // Fields that the session lacks get empty values of the right type, so a caller can read all
  // four without testing for them.
  stand_in.add_session("plink_bare", {{"id", "cs_bare"}, {"payment_status", "paid"}});
  EXPECT_EQ(
      stripe.get_payment("plink_bare"),
      json({{"session_id", "cs_bare"}, {"amount", 0.0}, {"paid_at", 0}, {"payment_intent", ""}}));

  stripe.deactivate_payment_link(link);
  EXPECT_FALSE(stand_in.link_active(link));
  // Deactivating is an update that sets `active` to false; the link itself is not deleted.
  EXPECT_EQ(form_of(stand_in.requests().back().body), (Form{{"active", "false"}}));
  try {
    // The id is well formed, so it passes the check on ids and is sent; the refusal comes from the
    // server as 404.
    stripe.deactivate_payment_link("plink_unknown");
    ADD_FAILURE() << "an unknown link was deactivated";
  } catch (const StripeError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

// --- events ---

class StripeEventsTest : public StripeClientTest {
 protected:
  // Each test of this class can build a client at once, without registering the key itself.
  void SetUp() override { stand_in.accept_key(TEST_SECRET); }
  // `count` events of one type, oldest first; answers their ids.
  std::vector<std::string> add_events(int count, const std::string& type = "charge.refunded") {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(stand_in.add_event(type, {{"n", i}}));
    return ids;
  }
  // Reads until next() has nothing more, which may send several requests. The stream comes by
  // value, so the caller's own one cannot be read on by mistake.
  std::vector<std::string> drain(EventStream stream) {
    std::vector<std::string> ids;
    while (const auto event = stream.next()) ids.push_back((*event)["id"].get<std::string>());
    return ids;
  }
  std::vector<Form> queries() {
    std::vector<Form> out;
    for (const auto& request : stand_in.requests()) {
      // Reads the part after "?" like a form, which keeps the order of the query's fields.
      out.push_back(form_of(request.target.substr(request.target.find('?') + 1)));
    }
    return out;
  }
};

TEST_F(StripeEventsTest, AListingSendsItsQueryInOrder) {
  const StripeClient stripe = client(TEST_SECRET);
  // A limit of 0 is raised to 1, and the 500 of the next call is cut to 100, while 50 passes
  // unchanged. An empty list of types stands for the whole of EVENT_TYPES, and empty cursors or a
  // zero time are left out of the query.
  stripe.list_events({}, "", "", 0, 0);
  // Cursors the feed does not hold: refused, and the query was sent all the same.
  EXPECT_THROW(stripe.list_events({"a.b", "c.d"}, "evt_x", "evt_y", 1767225600, 500), StripeError);
  stripe.list_events({}, "", "", 0, 50);
  const std::vector<Form> sent = queries();
  ASSERT_EQ(sent.size(), 3u);
  Form all = {{"limit", "1"}};
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) {
    all.emplace_back("types[" + std::to_string(i) + "]", std::string(EVENT_TYPES[i]));
  }
  EXPECT_EQ(sent[0], all);
  EXPECT_EQ(sent[1], (Form{{"limit", "100"},
                           {"types[0]", "a.b"},
                           {"types[1]", "c.d"},
                           {"ending_before", "evt_x"},
                           {"starting_after", "evt_y"},
                           {"created[gte]", "1767225600"}}));
  EXPECT_EQ(sent[2][0], (std::pair<std::string, std::string>{"limit", "50"}));
}

TEST_F(StripeEventsTest, ForwardReadingHandsOutEachPageBeforeAskingForTheNext) {
  // The first id serves as the cursor and is not handed out again, which leaves 150 events: one
  // page of 100 and one of 50.
  const std::vector<std::string> ids = add_events(151);
  const StripeClient stripe = client(TEST_SECRET);
  EventStream stream = stripe.iter_events_since(ids[0]);
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.push_back((*stream.next())["id"].get<std::string>());
  // Taking 100 events costs a single request, so a caller that stops there has not fetched events
  // it does not handle.
  EXPECT_EQ(stand_in.request_count(), 1u);  // the first page only
  while (const auto event = stream.next()) seen.push_back((*event)["id"].get<std::string>());
  EXPECT_EQ(seen, std::vector<std::string>(ids.begin() + 1, ids.end()));
  const std::vector<Form> sent = queries();
  ASSERT_EQ(sent.size(), 2u);
  // Position 12 follows the limit and the default types. The first page handed out ids[1] to
  // ids[100], so the next one continues from ids[100].
  EXPECT_EQ(sent[1].at(12), (std::pair<std::string, std::string>{"ending_before", ids[100]}));

  // Nothing newer: one request, nothing handed out; one page at most when asked.
  EXPECT_TRUE(drain(stripe.iter_events_since(ids.back())).empty());
  const std::size_t before = stand_in.request_count();
  // The last argument limits the pages: 100 of the 150 events come out, and the others are left
  // for a later call with a newer cursor.
  EXPECT_EQ(drain(stripe.iter_events_since(ids[0], 0, {}, 1)).size(), 100u);
  EXPECT_EQ(stand_in.request_count(), before + 1);
}

TEST_F(StripeEventsTest, ABacklogIsReadWholeThenHandedOutOldestFirst) {
  // These two events must not appear below: one lies before the start time, the other has a type
  // outside the default list.
  stand_in.add_event("charge.refunded", {}, StripeStandIn::DEFAULT_ACCOUNT, 1000);  // too old
  stand_in.add_event("customer.created", {});  // a type nobody asked for
  const std::vector<std::string> ids = add_events(250);
  // Without a cursor the start is a time, and events from that very second count. Stripe lists the
  // newest first, so the oldest is known only after the last page; the 250 events take pages of
  // 100, 100 and 50.
  EXPECT_EQ(drain(client(TEST_SECRET).iter_events_since("", stand_in.now())), ids);
  EXPECT_EQ(stand_in.request_count(), 3u);
  const std::vector<StripeRequest> requests = stand_in.requests();
  // The pages run backwards: the first ends at ids[150] and the second at ids[50], which is where
  // the third one starts.
  EXPECT_EQ(requests[2].target.find("starting_after=" + ids[50]) != std::string::npos, true);
}

TEST_F(StripeEventsTest, ALostCursorRefusesTheFirstPage) {
  add_events(3);
  const StripeClient stripe = client(TEST_SECRET);
  // Either status reaches the caller unchanged, so code that recovers from a lost cursor has to
  // expect both.
  for (const int status : {404, 400}) {
    stand_in.set_cursor_miss_status(status);
    EventStream stream = stripe.iter_events_since("evt_gone");
    try {
      // The request is sent here and not when the stream is made, so handling a lost cursor
      // belongs around next(). The refusal also keeps this case apart from "nothing newer", which
      // simply ends the stream.
      stream.next();
      ADD_FAILURE() << "no refusal";
    } catch (const StripeError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
}

// --- customers, mandate sessions, SEPA intents and fees ---

TEST_F(StripeClientTest, MandateAndDebitFormsAreSentAsStripeReadsThem) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  const std::string customer =
      stripe.create_customer(std::string(300, 'n'), "", {{"quorvanta_customer", "B1"}}, "qv-cus-1");
  // A customer without a name is still created, and the empty name is sent as a field, not left
  // out.
  stripe.create_customer("");
  const json session = stripe.create_setup_session(customer, "https://example.test/ok",
                                                   {{"quorvanta_doc_type", "mandate"}, {"n", "5"}});
  stripe.create_setup_session(customer, "https://example.test/ok", {}, "es");
  // 20000 is an amount in euros and is sent as 2000000 cents. The empty description is left out of
  // the form.
  const json intent = stripe.create_sepa_payment_intent(20000, customer, "pm_1", "mandate_1", "",
                                                        {{"quorvanta_debit", "d1"}}, "qv-debit-d1");
  const std::vector<StripeRequest> r = stand_in.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].form,
            (Form{{"name", std::string(250, 'n')}, {"metadata[quorvanta_customer]", "B1"}}));
  EXPECT_EQ(r[0].headers.find("Idempotency-Key")->second, "qv-cus-1");
  EXPECT_EQ(r[1].form, (Form{{"name", ""}}));
  EXPECT_EQ(r[1].headers.count("Idempotency-Key"), 0u);
  // As with payment links, each metadata pair goes out twice: once on the session and once on the
  // setup intent that results from it.
  EXPECT_EQ(r[2].form, (Form{{"mode", "setup"},
                             {"customer", customer},
                             {"success_url", "https://example.test/ok"},
                             {"payment_method_types[0]", "sepa_debit"},
                             {"metadata[quorvanta_doc_type]", "mandate"},
                             {"setup_intent_data[metadata][quorvanta_doc_type]", "mandate"},
                             {"metadata[n]", "5"},
                             {"setup_intent_data[metadata][n]", "5"}}));
  // No key can be given for these sessions, so each call opens a new one.
  EXPECT_EQ(r[2].headers.count("Idempotency-Key"), 0u);
  // With no metadata the locale comes right after the four fixed fields, at position 4; the
  // session before it was sent without one.
  EXPECT_EQ(r[3].form.at(4), (std::pair<std::string, std::string>{"locale", "es"}));
  // `confirm` and `off_session` make the debit start with this one request, without the customer
  // being present, under the mandate signed earlier.
  EXPECT_EQ(r[4].form, (Form{{"amount", "2000000"},
                             {"currency", "eur"},
                             {"customer", customer},
                             {"payment_method", "pm_1"},
                             {"mandate", "mandate_1"},
                             {"payment_method_types[0]", "sepa_debit"},
                             {"confirm", "true"},
                             {"off_session", "true"},
                             {"metadata[quorvanta_debit]", "d1"}}));
  EXPECT_EQ(r[4].headers.find("Idempotency-Key")->second, "qv-debit-d1");
  EXPECT_EQ(intent["status"], "processing");

  // Debits have the same minimum as links, and the count below shows that the refusal comes before
  // anything is sent.
  try {
    stripe.create_sepa_payment_intent(0.49, customer, "pm_1", "mandate_1");
    ADD_FAILURE() << "accepted 0.49";
  } catch (const StripeError& e) {
    EXPECT_STREQ(e.message(), "amount_too_small");
  }
  EXPECT_EQ(stand_in.request_count(), 5u);

  // The signed mandate comes back expanded; an open session expires once.
  const std::string id = session["id"].get<std::string>();
  // Plays the customer's part: it completes the session with an account ending in 4321 and answers
  // the id of the setup intent.
  const std::string setup = stand_in.sign_setup_session(id, "4321");
  const json signed_intent = stripe.get_setup_intent(setup);
  // Without the two expansions the mandate and the payment method would come back as bare ids, and
  // the fields read below would not be there. The brackets are percent-encoded in the query.
  EXPECT_EQ(stand_in.requests().back().target,
            "/v1/setup_intents/" + setup + "?expand%5B0%5D=mandate&expand%5B1%5D=payment_method");
  EXPECT_EQ(signed_intent["payment_method"]["sepa_debit"]["last4"], "4321");
  EXPECT_EQ(signed_intent["mandate"]["status"], "active");
  EXPECT_EQ(stripe.get_checkout_session(id)["status"], "complete");
  // The first session is complete by now, so expiry needs another one that is still open.
  const std::string other = stripe.create_setup_session(customer, "https://x.test")["id"];
  stripe.expire_checkout_session(other);
  EXPECT_EQ(stand_in.requests().back().target, "/v1/checkout/sessions/" + other + "/expire");
  EXPECT_EQ(stripe.get_checkout_session(other)["status"], "expired");
  EXPECT_THROW(stripe.get_payment_intent("pi_unknown"), StripeError);
}

TEST_F(StripeClientTest, TheFeeIsReadOnceTheChargeIsBooked) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  const json intent = stripe.create_sepa_payment_intent(12, "cus_1", "pm_1", "mandate_1");
  const std::string pi = intent["id"];
  const std::string charge = intent["latest_charge"];
  // The charge exists already but is not booked, so the fee is unknown. Null says so, where a fee
  // of 0 would look like a real one.
  EXPECT_TRUE(stripe.get_charge_fee(pi).is_null());  // no balance transaction yet
  // One request reaches through two levels, from the intent to its latest charge and on to that
  // charge's balance transaction.
  EXPECT_EQ(stand_in.requests().back().target,
            "/v1/payment_intents/" + pi + "?expand%5B0%5D=latest_charge.balance_transaction");

  stand_in.patch("txn_1", {{"object", "balance_transaction"},
                           {"fee", 35},
                           {"currency", "EUR"},
                           {"created", 1767300000}});
  // Booking the charge makes the fee readable: 35 cents become 0.35, and "EUR" is turned into
  // lower case.
  stand_in.patch(charge, {{"balance_transaction", "txn_1"}});
  EXPECT_EQ(stripe.get_charge_fee(pi), json({{"balance_txn", "txn_1"},
                                             {"fee", 0.35},
                                             {"currency", "eur"},
                                             {"created", 1767300000},
                                             {"livemode", false}}));
  // A booked transaction without details gives a result with a fee of 0.0, "eur" and time 0, not
  // null; only an unbooked or unexpanded charge gives null.
  stand_in.patch("txn_2", {{"object", "balance_transaction"}});
  stand_in.patch(charge, {{"balance_transaction", "txn_2"}});
  EXPECT_EQ(stripe.get_charge_fee(pi), json({{"balance_txn", "txn_2"},
                                             {"fee", 0.0},
                                             {"currency", "eur"},
                                             {"created", 0},
                                             {"livemode", false}}));
  // A latest charge that is only an id (the stand-in cannot expand an unknown one).
  stand_in.patch(pi, {{"latest_charge", "ch_unknown"}});
  EXPECT_TRUE(stripe.get_charge_fee(pi).is_null());

  stand_in.patch(charge, {{"amount_refunded", 400}});
  // Points the intent back to the real charge, which the step before had replaced with an unknown
  // id; otherwise there would be nothing to expand.
  stand_in.patch(pi, {{"latest_charge", charge}});
  // With `true` the charge comes back as an object whose refunds can be read; by default it is
  // just its id, so callers have to ask for the form they use.
  EXPECT_EQ(stripe.get_payment_intent(pi, true)["latest_charge"]["amount_refunded"], 400);
  EXPECT_TRUE(stripe.get_payment_intent(pi)["latest_charge"].is_string());
}

}  // namespace
}  // namespace qv::services::stripe_service
