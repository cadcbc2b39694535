#include "services/stripe/stripe_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/stripe_stand_in.h"
#include "support/test_env.h"

namespace qv::services::stripe_service {
namespace {

using testing::StripeReply;

const std::string TEST_SECRET = "sk_test_51Qv" + std::string(20, 'a') + "Zq9";
const std::string RESTRICTED = "rk_test_51Qv" + std::string(20, 'b') + "Rr7";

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
    SCOPED_TRACE("[" + c.key + "]");
    EXPECT_EQ(is_valid_key_format(c.key), c.valid);
    EXPECT_EQ(is_test_key(c.key), c.test);
  }
}

TEST(StripeKeyTest, CentsAreHalfUpFromTheShortestDecimal) {
  const std::pair<double, int64_t> cases[] = {{19.99, 1999}, {1.005, 101},   {0.5, 50},
                                              {2.345, 235},  {-2.345, -235}, {7.0, 700}};
  for (const auto& [amount, cents] : cases) EXPECT_EQ(to_cents(amount), cents) << amount;
  EXPECT_THROW(to_cents(std::nan("")), std::invalid_argument);
  EXPECT_THROW(to_cents(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

class StripeClientTest : public ::testing::Test {
 protected:
  StripeClient client(const std::string& key, double timeout = DEFAULT_TIMEOUT) {
    return StripeClient(key, timeout, stand_in.endpoint());
  }

  qv::testing::TempDir dir;
  qv::testing::StripeStandIn stand_in{dir.path()};
};

TEST_F(StripeClientTest, AMalformedKeyIsRefusedBeforeAnyRequest) {
  for (const char* key : {"", "pk_test_abc", "sk-test-abc"}) {
    try {
      StripeClient made(key, DEFAULT_TIMEOUT, stand_in.endpoint());
      ADD_FAILURE() << key;
    } catch (const StripeError& e) {
      EXPECT_STREQ(e.message(), "invalid_key_format");
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.code(), "");
    }
  }
  EXPECT_TRUE(stand_in.requests().empty());
  EXPECT_EQ(client("  " + TEST_SECRET + " ").api_key(), TEST_SECRET);
}

TEST_F(StripeClientTest, VerifyKeyReadsOnePaymentLinkWithTheBearerKeyAlone) {
  stand_in.accept_key(TEST_SECRET);
  EXPECT_TRUE(client(" " + TEST_SECRET + "\n").verify_key());
  const auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/payment_links?limit=1");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer " + TEST_SECRET);
  EXPECT_EQ(requests[0].headers.count("Idempotency-Key"), 0u);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) stand_in.script("/payment_links", *c.reply);
    try {
      client(c.key).verify_key();
      ADD_FAILURE() << "no error";
    } catch (const StripeOffline&) {
      ADD_FAILURE() << "an answer is never offline";
    } catch (const StripeError& e) {
      EXPECT_STREQ(e.message(), c.message.c_str());
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST_F(StripeClientTest, ASuccessThatIsNotJsonStillSucceeds) {
  stand_in.accept_key(TEST_SECRET);
  stand_in.script("/payment_links", {.body = "<html>ok</html>", .content_type = "text/html"});
  EXPECT_TRUE(client(TEST_SECRET).verify_key());
}

TEST_F(StripeClientTest, AnUnreachableStripeIsOfflineWithoutStatus) {
  stand_in.accept_key(TEST_SECRET);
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
         StripeClient(TEST_SECRET, DEFAULT_TIMEOUT, {.api_base = stand_in.api_base()}).verify_key();
       }},
      {"time-out", [&] { client(TEST_SECRET, 0.3).check_events_permission(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const StripeError& e) {  // a handler for refusals receives it too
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
  json expected = all_true;
  expected["customers"] = false;
  expected["mandates"] = false;
  EXPECT_EQ(client(partial).check_permissions().dump(), expected.dump());
}

TEST_F(StripeClientTest, AnUnreachableProbeEndsThePermissionCheck) {
  stand_in.accept_key(RESTRICTED);
  stand_in.script("/payment_intents", {.hold = true});
  EXPECT_THROW(client(RESTRICTED, 0.3).check_permissions(), StripeOffline);
  EXPECT_EQ(stand_in.paths(),
            (std::vector<std::string>{"/customers", "/checkout/sessions", "/payment_intents"}));
}

// The form fields of a request body, decoded, in their order.
std::vector<std::pair<std::string, std::string>> form_of(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(start, end - start);
    const std::size_t eq = field.find('=');
    fields.emplace_back(httplib::detail::decode_url(field.substr(0, eq), true),
                        httplib::detail::decode_url(field.substr(eq + 1), true));
    start = end + 1;
  }
  return fields;
}

using Form = std::vector<std::pair<std::string, std::string>>;

TEST_F(StripeClientTest, APaymentLinkIsAPriceThenALinkForOnePayment) {
  stand_in.accept_key(TEST_SECRET);
  const std::string long_text(300, 'x');
  const json link =
      client(TEST_SECRET)
          .create_payment_link(12.34, long_text, {{"quorvanta_doc", "A-1"}, {"count", "12"}},
                               "qv-inv-1", "Presupuesto", "GBP");
  const auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/prices");
  EXPECT_EQ(form_of(requests[0].body), (Form{{"currency", "gbp"},
                                             {"unit_amount", "1234"},
                                             {"product_data[name]", std::string(250, 'x')}}));
  EXPECT_EQ(requests[0].headers.find("Idempotency-Key")->second, "qv-inv-1-price");
  EXPECT_EQ(requests[1].target, "/v1/payment_links");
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
  EXPECT_EQ(
      link,
      json({{"id", "plink_2"}, {"url", "https://buy.stripe.com/test_plink_2"}, {"amount", 12.34}}));
  EXPECT_TRUE(stand_in.link_active("plink_2"));
}

TEST_F(StripeClientTest, LinkAmountsCurrenciesAndFallbacks) {
  stand_in.accept_key(TEST_SECRET);
  try {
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
    const auto& price = requests[requests.size() - 2];
    EXPECT_EQ(form_of(price.body), (Form{{"currency", c.sent_currency},
                                         {"unit_amount", c.cents},
                                         {"product_data[name]", "Presupuesto"}}));
    EXPECT_EQ(price.headers.count("Idempotency-Key"), 0u);
    EXPECT_EQ(requests.back().headers.count("Idempotency-Key"), 0u);
    EXPECT_EQ(form_of(requests.back().body).size(), 3u);  // no description, no metadata
  }
}

TEST_F(StripeClientTest, DeactivationAndThePaymentOfALink) {
  stand_in.accept_key(TEST_SECRET);
  const StripeClient stripe = client(TEST_SECRET);
  const std::string link = stripe.create_payment_link(10, "d")["id"].get<std::string>();
  EXPECT_TRUE(stripe.get_payment(link).is_null());

  stand_in.add_session(link, {{"id", "cs_unpaid"}, {"payment_status", "unpaid"}});
  EXPECT_TRUE(stripe.get_payment(link).is_null());
  stand_in.add_session(link, {{"id", "cs_b"}, {"payment_status", "paid"}, {"amount_total", 500}});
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

  stand_in.add_session("plink_bare", {{"id", "cs_bare"}, {"payment_status", "paid"}});
  EXPECT_EQ(
      stripe.get_payment("plink_bare"),
      json({{"session_id", "cs_bare"}, {"amount", 0.0}, {"paid_at", 0}, {"payment_intent", ""}}));

  stripe.deactivate_payment_link(link);
  EXPECT_FALSE(stand_in.link_active(link));
  EXPECT_EQ(form_of(stand_in.requests().back().body), (Form{{"active", "false"}}));
  try {
    stripe.deactivate_payment_link("plink_unknown");
    ADD_FAILURE() << "an unknown link was deactivated";
  } catch (const StripeError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

}  // namespace
}  // namespace qv::services::stripe_service
