#include "services/stripe/stripe_mandate_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/doc_locale/doc_locale.h"
#include "services/mail/smtp_stand_in.h"
#include "stripe_fixture.h"
#include "support/test_env.h"
#include "utils/pkcs12.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

using testing::InvoiceStripeServiceTest;
using testing::ISSUER;
using testing::KEY;
using testing::StripeReply;
namespace stripe = stripe_service;

const std::string CUSTOMER = "12345678Z";
const std::string LIVE_KEY = "sk_live_51QvMandateLive";
constexpr double NOW = 1767225600.0;  // the stand-in's clock

std::string form_field(const qv::testing::StripeForm& form, const std::string& name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "<none>";
}

// Subject and plain-text body of a received message, as Python's email package reads them.
json read_mail(const std::filesystem::path& eml) {
  // The script is written beside the message, so both stay in the same folder as the test's other
  // files.
  const std::filesystem::path script = eml.parent_path() / "body.py";
  qv::testing::write_file(
      script,
      "import email, email.policy, json, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
      "print(json.dumps({'subject': str(m['Subject']), 'to': str(m['To']),\n"
      "                  'body': m.get_body(('plain',)).get_content()}))\n");
  // Both paths go into the shell command inside single quotes, so spaces are fine but a path must
  // not contain a single quote itself.
  return json::parse(
      qv::testing::run_command("/usr/bin/python3 '" + script.string() + "' '" + eml.string() + "'")
          .output);
}

class StripeMandateServiceTest : public InvoiceStripeServiceTest {
 protected:
  void SetUp() override {
    InvoiceStripeServiceTest::SetUp();
    stand_in().accept_key(LIVE_KEY);
    store().save_customer({.nif = CUSTOMER, .name = "Cliente Uno", .email = "uno@example.org"});
    mandates_ = make_service(stand_in().endpoint());
  }
  void TearDown() override {
    // The service holds a non-owning pointer to the store and callbacks into this fixture, so it
    // is released before the base takes those down.
    mandates_.reset();
    InvoiceStripeServiceTest::TearDown();
  }

  // Takes the endpoint as a parameter so a test can build a second service over the same store and
  // fixture state, for example one whose Stripe cannot be reached. The no-op deleter leaves
  // ownership of the store with the base fixture.
  std::shared_ptr<StripeMandateService> make_service(stripe::StripeEndpoint endpoint) {
    StripeMandateService::Options options;
    options.settings_provider = [this] { return settings_; };
    options.sender = [this](const std::string& to, const std::string& subject,
                            const std::string& body, const std::vector<std::string>& files) {
      // A test that sets sender_ takes over delivery completely. Otherwise the message is recorded
      // before the outcome is decided, so sent_ also holds messages reported as failed and has to
      // be cleared before counting.
      if (sender_) return sender_(to, subject, body, files);
      sent_.push_back({{"to", to}, {"subject", subject}, {"body", body}});
      return std::pair<bool, std::string>{send_ok_, send_ok_ ? "" : "SMTP error: 554"};
    };
    options.smtp_ready = [this] { return smtp_ready_; };
    options.language_provider = [this] { return language_; };
    options.endpoint = std::move(endpoint);
    options.clock = [this] { return now_; };
    return std::make_shared<StripeMandateService>(
        std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
        [this](const std::string& nif) -> std::string {
          // Stands for a key store that fails, as opposed to one that has no key, which is the
          // empty string returned below.
          if (key_fails_) throw std::runtime_error("keyring locked");
          const auto it = keys_.find(nif);
          return it == keys_.end() ? std::string() : it->second;
        },
        std::move(options));
  }
  StripeMandateService& mandates() { return *mandates_; }
  // Dereferences the lookup directly, so the id must belong to an existing row.
  json row(int64_t id) { return *mandates().store().get(id); }
  // Uses EXPECT because gtest's ASSERT macros can only be used in functions returning void. When
  // start is refused, the answer is printed before the missing mandate is read.
  int64_t started() {
    const json answer = mandates().start(ISSUER, CUSTOMER);
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    return answer["mandate"]["id"].get<int64_t>();
  }
  // The path must match exactly, so counting "/checkout/sessions" leaves out the "/expire" calls
  // made on single sessions.
  std::size_t posts(const std::string& path) {
    std::size_t n = 0;
    for (const auto& request : stand_in().requests()) {
      n += request.method == "POST" && request.path == path;
    }
    return n;
  }
  // A row written directly: status, mode and session as given.
  int64_t stored(const std::string& status, bool live, const std::string& session,
                 const std::string& debtor = "Deudor", int64_t expires = 0,
                 const std::string& email = "") {
    exec(
        "INSERT INTO stripe_mandates (issuer_nif, customer_nif, debtor_name, email, livemode, "
        "status, session_id, session_url, session_expires_at, setup_intent_id, "
        "stripe_mandate_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ISSUER, CUSTOMER, debtor, email, live ? 1 : 0, status, session,
         "https://checkout.stripe.com/c/pay/" + session, expires, "seti_" + session,
         "mandate_" + session});
    // The new row is read back as the one with the highest id.
    return value("SELECT MAX(id) FROM stripe_mandates").get<int64_t>();
  }

  // Hides the base member of the same name. The mandate service reads this empty object, while the
  // invoice service keeps reading the base's settings.
  json settings_ = json::object();
  std::string language_ = "es";
  bool smtp_ready_ = true;
  bool send_ok_ = true;
  bool key_fails_ = false;
  double now_ = NOW;
  StripeMandateService::Sender sender_;
  std::vector<json> sent_;
  std::shared_ptr<StripeMandateService> mandates_;
};

TEST_F(StripeMandateServiceTest, StartRefusesInOrderBeforeAnyRequest) {
  keys_["B00000001"] = "   ";
  struct Case {
    std::string name, issuer, customer, debtor;
    bool key_fails;
    std::string reason;
  };
  // The early rows break several rules at once to pin the order: the first lacks issuer and
  // customer and must name the issuer, the second lacks customer and debtor name and must name the
  // customer. The third uses a customer that was never saved, so the blank name has nothing to
  // fall back on.
  const std::vector<Case> cases = {
      {"blank issuer first", "   ", "", "", false, "issuer_required"},
      {"no customer", ISSUER, " ", "", false, "customer_required"},
      {"no debtor name anywhere", ISSUER, "X9999999X", "  ", false, "debtor_name_required"},
      {"no key", "B00000000", CUSTOMER, "", false, "stripe_not_configured"},
      {"key of spaces", "B00000001", CUSTOMER, "", false, "stripe_not_configured"},
      {"failing key lookup", ISSUER, CUSTOMER, "", true, "stripe_not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key_fails_ = c.key_fails;
    EXPECT_EQ(mandates().start(c.issuer, c.customer, c.debtor),
              json({{"ok", false}, {"reason", c.reason}}));
  }
  // A refusal must leave no trace, neither a call to Stripe nor a half-made row.
  EXPECT_EQ(stand_in().request_count(), 0u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stripe_mandates"), 0);
}

TEST_F(StripeMandateServiceTest, ALinkIsMadeAndAnOpenOneIsReplacedWithTheSameCustomer) {
  language_ = "ca";
  // Lower case and padding are deliberate: both numbers must be normalised before they are stored,
  // looked up or put into request fields.
  const json first = mandates().start("b12345678", " 12345678z ");
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  const json& mandate = first["mandate"];
  EXPECT_EQ(mandate["issuer_nif"], ISSUER);
  EXPECT_EQ(mandate["customer_nif"], CUSTOMER);
  EXPECT_EQ(mandate["debtor_name"], "Cliente Uno");
  EXPECT_EQ(mandate["email"], "uno@example.org");
  EXPECT_EQ(mandate["status"], "pending");
  EXPECT_EQ(mandate["test_mode"], true);
  EXPECT_EQ(mandate["link_expired"], false);
  EXPECT_EQ(mandate["session_expires_at"], stand_in().now() + 86400);
  EXPECT_EQ(mandate["session_url"].get<std::string>().rfind("https://checkout.stripe.com/", 0), 0u);

  const auto requests = stand_in().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/customers");
  // The idempotency key carries the first eight hex digits of a hash over name and email. Stripe
  // rejects a reused key whose parameters differ, so changed details need a different key, while a
  // plain retry gets the same one.
  const std::string digest = utils::sha256_hex("Cliente Uno|uno@example.org").substr(0, 8);
  EXPECT_EQ(requests[0].headers.find("Idempotency-Key")->second,
            "qv-cus-" + ISSUER + "-" + CUSTOMER + "-" + digest);
  const auto field = [&](const std::string& name) { return form_field(requests[1].form, name); };
  EXPECT_EQ(field("mode"), "setup");
  EXPECT_EQ(field("locale"), "es");  // Catalan has no Checkout locale
  EXPECT_EQ(field("success_url"), std::string(config::MANDATE_RETURN_URL_DEFAULT));
  EXPECT_EQ(field("metadata[quorvanta_doc_type]"), "mandate");
  EXPECT_EQ(field("setup_intent_data[metadata][quorvanta_customer]"), CUSTOMER);
  // With a repeated idempotency key Stripe would replay the earlier answer, and a replacement link
  // would be the old session again.
  EXPECT_FALSE(requests[1].headers.contains("Idempotency-Key"));

  // The open link is closed at Stripe and replaced; the pair's customer is reused.
  language_ = "de";
  settings_ = {{"stripe_mandate_return_url", "  https://example.org/ok  "}};
  // Name and email differ from the first call, yet the count of customer posts must stay at one:
  // reuse goes by the issuer and customer pair, not by the details.
  const json second = mandates().start(ISSUER, CUSTOMER, "Otro Nombre", "otro@example.org");
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(posts("/customers"), 1u);
  EXPECT_EQ(posts("/checkout/sessions/" + mandate["session_id"].get<std::string>() + "/expire"),
            1u);
  const json old = row(mandate["id"].get<int64_t>());
  EXPECT_EQ(old["status"], "expired");
  EXPECT_EQ(old["status_reason"], "replaced");
  EXPECT_EQ(second["mandate"]["stripe_customer_id"], mandate["stripe_customer_id"]);
  EXPECT_EQ(second["mandate"]["debtor_name"], "Otro Nombre");
  const auto last = stand_in().requests().back();
  EXPECT_EQ(form_field(last.form, "locale"), "de");
  EXPECT_EQ(form_field(last.form, "success_url"), "https://example.org/ok");

  // A live key makes a customer of its own.
  keys_[ISSUER] = LIVE_KEY;
  // Stripe keeps test and live objects apart, so the customer id made with the test key cannot be
  // used here.
  const json live = mandates().start(ISSUER, CUSTOMER);
  EXPECT_EQ(live["mandate"]["test_mode"], false);
  EXPECT_EQ(posts("/customers"), 2u);
}

TEST_F(StripeMandateServiceTest, ASignedWaitingLinkIsActivatedOnceWhateverRoadFindsIt) {
  const int64_t id = started();
  const std::string session_id = row(id)["session_id"].get<std::string>();
  stand_in().sign_setup_session(session_id, "4321");
  const std::size_t before = stand_in().request_count();

  const json again = mandates().start(ISSUER, CUSTOMER);
  ASSERT_EQ(again.value("already_signed", false), true) << again.dump();
  const json& active = again["mandate"];
  EXPECT_EQ(active["id"], id);
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(active["last4"], "4321");
  EXPECT_EQ(active["country"], "DE");
  EXPECT_EQ(active["mandate_ref"].get<std::string>().rfind("STANDIN", 0), 0u);
  EXPECT_EQ(active["accepted_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(posts("/customers"), 1u);
  EXPECT_EQ(posts("/checkout/sessions"), 1u);
  EXPECT_EQ(stand_in().request_count(), before + 2);  // the session and its SetupIntent

  // The poller's road: a second completion changes nothing and asks nothing.
  const json session = stand_in().object(session_id);
  // The row is already active, so the stored record is returned unchanged and the request count
  // stays where it was.
  EXPECT_EQ(mandates().complete_from_session(session), active);
  EXPECT_EQ(stand_in().request_count(), before + 2);
  EXPECT_EQ(mandates().active_for(ISSUER, CUSTOMER)->at("id"), id);

  // Switched to a live key the test-mode mandate is not the one to charge.
  keys_[ISSUER] = LIVE_KEY;
  EXPECT_FALSE(mandates().active_for(ISSUER, CUSTOMER));
}

TEST_F(StripeMandateServiceTest, AWaitingLinkStripeDoesNotKnowExpiresAndANewOneIsMade) {
  const int64_t id = started();
  const std::string session_id = row(id)["session_id"].get<std::string>();
  stand_in().script("/checkout/sessions/" + session_id,
                    {.status = 404, .body = R"({"error":{"message":"No such session"}})"});
  const json next = mandates().start(ISSUER, CUSTOMER);
  ASSERT_TRUE(next["ok"].get<bool>());
  EXPECT_NE(next["mandate"]["id"], id);
  EXPECT_EQ(row(id)["status"], "expired");
  // The reason stays empty because Stripe no longer had the session. "replaced" is kept for links
  // the service closed itself.
  EXPECT_EQ(row(id)["status_reason"], "");
}

TEST_F(StripeMandateServiceTest, ASignedLinkWithAnInactiveMandateIsRevokedAndReplaced) {
  const int64_t id = started();
  const std::string session_id = row(id)["session_id"].get<std::string>();
  const std::string intent = stand_in().sign_setup_session(session_id);
  // The session stays complete and only the mandate behind it goes inactive, so a completed
  // session alone must not be enough to activate the row.
  stand_in().patch(stand_in().object(intent)["mandate"].get<std::string>(),
                   {{"status", "inactive"}});
  const json next = mandates().start(ISSUER, CUSTOMER);
  ASSERT_TRUE(next["ok"].get<bool>());
  EXPECT_FALSE(next.contains("already_signed"));
  EXPECT_EQ(row(id)["status"], "cancelled");
  EXPECT_EQ(row(id)["status_reason"], "revoked");
}

TEST_F(StripeMandateServiceTest, CompletionAsksOnlyAboutItsOwnRowsInTheirOwnMode) {
  const json foreign = {{"id", "cs_other"}, {"status", "complete"}, {"setup_intent", "seti_x"}};
  EXPECT_FALSE(mandates().complete_from_session(foreign));
  const int64_t cancelled = stored("cancelled", false, "cs_c");
  EXPECT_FALSE(mandates().complete_from_session(
      {{"id", "cs_c"}, {"status", "complete"}, {"setup_intent", "seti_cs_c"}}));
  // A live row is not asked about with the test key.
  stored("pending", true, "cs_live");
  EXPECT_FALSE(mandates().complete_from_session(
      {{"id", "cs_live"}, {"status", "complete"}, {"setup_intent", "seti_cs_live"}}));
  // All three calls were settled from the table: an unknown session, a row no longer pending, and
  // a row whose mode differs from the key's.
  EXPECT_EQ(stand_in().request_count(), 0u);
  EXPECT_EQ(row(cancelled)["status"], "cancelled");
  // Without a key the poller hears of it.
  keys_.erase(ISSUER);
  // A missing key is raised rather than returned as an empty result, which would look the same as
  // a session with nothing to do.
  EXPECT_THROW(mandates().complete_from_session(
                   {{"id", "cs_live"}, {"status", "complete"}, {"setup_intent", "seti_cs_live"}}),
               stripe::StripeError);
}

TEST_F(StripeMandateServiceTest, RefreshChecksOnlyInTheRowsMode) {
  const int64_t live_cancelled = stored("cancelled", true, "cs_lc");
  const int64_t cancelled = stored("cancelled", false, "cs_tc");
  EXPECT_EQ(mandates().refresh(999), json({{"ok", false}, {"reason", "not_found"}}));
  // Mode and key are checked before the status, so even a cancelled row, which needs no request,
  // answers with the mismatch or the missing key.
  EXPECT_EQ(mandates().refresh(live_cancelled), json({{"ok", false}, {"reason", "mode_mismatch"}}));
  const json unchanged = mandates().refresh(std::to_string(cancelled));
  EXPECT_EQ(unchanged["mandate"]["status"], "cancelled");
  EXPECT_EQ(stand_in().request_count(), 0u);
  keys_.erase(ISSUER);
  EXPECT_EQ(mandates().refresh(cancelled)["reason"], "stripe_not_configured");
  keys_[ISSUER] = KEY;

  // An active mandate Stripe shows inactive is revoked; active at Stripe it stays.
  const int64_t id = started();
  const std::string intent =
      stand_in().sign_setup_session(row(id)["session_id"].get<std::string>());
  EXPECT_EQ(mandates().refresh(id)["mandate"]["status"], "active");  // pending → active
  EXPECT_EQ(mandates().refresh(id)["mandate"]["status"], "active");
  stand_in().patch(stand_in().object(intent)["mandate"].get<std::string>(),
                   {{"status", "inactive"}});
  const json revoked = mandates().refresh(id)["mandate"];
  EXPECT_EQ(revoked["status"], "cancelled");
  EXPECT_EQ(revoked["status_reason"], "revoked");
}

// Both handlers return something only when they change a row. Hence the same event delivered twice
// has an effect the first time only, and an unknown id, a missing id or a null object is ignored.
TEST_F(StripeMandateServiceTest, PollerHandlersChangeOnlyWhatTheyMayLeave) {
  const int64_t active = stored("active", false, "cs_a");
  EXPECT_FALSE(mandates().on_mandate_updated({{"id", "mandate_cs_a"}, {"status", "active"}}));
  EXPECT_FALSE(mandates().on_mandate_updated({{"status", "inactive"}}));
  EXPECT_FALSE(mandates().on_mandate_updated({{"id", "mandate_nobody"}, {"status", "inactive"}}));
  EXPECT_FALSE(mandates().on_mandate_updated(nullptr));
  const auto retired =
      mandates().on_mandate_updated({{"id", "mandate_cs_a"}, {"status", "inactive"}});
  ASSERT_TRUE(retired);
  EXPECT_EQ((*retired)["id"], active);
  EXPECT_EQ((*retired)["status_reason"], "revoked");
  EXPECT_FALSE(mandates().on_mandate_updated({{"id", "mandate_cs_a"}, {"status", "inactive"}}));

  const int64_t pending = stored("pending", false, "cs_p");
  EXPECT_FALSE(mandates().expire(""));
  EXPECT_FALSE(mandates().expire("cs_nobody"));
  EXPECT_FALSE(mandates().expire("cs_a"));  // cancelled
  EXPECT_TRUE(mandates().expire("cs_p"));
  EXPECT_FALSE(mandates().expire("cs_p"));
  EXPECT_EQ(row(pending)["status"], "expired");
}

TEST_F(StripeMandateServiceTest, SweepLooksUpThePendingLinksOfItsModeOnly) {
  const stripe::StripeClient client(KEY, 5.0, stand_in().endpoint());
  EXPECT_TRUE(mandates().sweep(ISSUER, client, false).empty());
  EXPECT_EQ(stand_in().request_count(), 0u);

  const int64_t signed_link = started();
  stand_in().sign_setup_session(row(signed_link)["session_id"].get<std::string>());
  // Moves the signed link to another customer. Otherwise the next started() would find it for the
  // same pair, activate it and return it as already signed, leaving only one link to sweep.
  exec("UPDATE stripe_mandates SET customer_nif = 'OTRO' WHERE id = ?", {signed_link});
  const int64_t open = started();
  stored("pending", true, "cs_live_never_asked");
  const std::size_t before = stand_in().request_count();
  const std::vector<json> found = mandates().sweep(ISSUER, client, false);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], signed_link);
  EXPECT_EQ(row(open)["status"], "pending");
  for (const auto& request : stand_in().requests()) {
    EXPECT_EQ(request.path.find("cs_live_never_asked"), std::string::npos);
  }
  // The open session is not complete, so it costs one request; the signed one needs its
  // SetupIntent as well, which makes three.
  EXPECT_EQ(stand_in().request_count(), before + 3);  // two sessions, one SetupIntent
}

TEST_F(StripeMandateServiceTest, CancelClosesAWaitingLinkOnlyWithAKeyOfItsMode) {
  const int64_t pending = started();
  const std::string session_id = row(pending)["session_id"].get<std::string>();
  const json cancelled = mandates().cancel(pending);
  EXPECT_EQ(cancelled["mandate"]["status"], "cancelled");
  EXPECT_EQ(cancelled["mandate"]["status_reason"], "user");
  EXPECT_EQ(stand_in().object(session_id)["status"], "expired");
  EXPECT_EQ(mandates().cancel(pending), json({{"ok", false}, {"reason", "not_active"}}));
  EXPECT_EQ(mandates().cancel(12345), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(mandates().cancel(stored("expired", false, "cs_e"))["reason"], "not_active");

  // A live link while the key is a test key: cancelled here, nothing sent.
  const std::size_t before = stand_in().request_count();
  // Neither row leads to a request: the first has a link of the other mode, the second is already
  // signed and has no open link to close.
  EXPECT_EQ(mandates().cancel(stored("pending", true, "cs_l"))["mandate"]["status"], "cancelled");
  EXPECT_EQ(mandates().cancel(stored("active", false, "cs_a"))["mandate"]["status"], "cancelled");
  EXPECT_EQ(stand_in().request_count(), before);

  // Stripe out of reach: the link stays pending for another try.
  const int64_t waiting = stored("pending", false, "cs_w");
  const auto offline = make_service({.api_base = qv::testing::StripeStandIn::unreachable_base(),
                                     .ca_bundle_path = stand_in().ca_bundle().string()});
  // The session must be closed at Stripe before the row changes. Were the row cancelled first, a
  // failed call would leave a link the customer could still sign.
  EXPECT_THROW(offline->cancel(waiting), stripe::StripeOffline);
  EXPECT_EQ(row(waiting)["status"], "pending");
}

TEST_F(StripeMandateServiceTest, SendLinkRefusesInOrderAndFillsTheTextsOnce) {
  const int64_t expires = static_cast<int64_t>(NOW) + 3600;
  EXPECT_EQ(mandates().send_link(999)["reason"], "not_found");
  EXPECT_EQ(mandates().send_link(stored("active", false, "cs_a"))["reason"], "not_pending");
  exec("UPDATE stripe_mandates SET status = 'pending', session_url = '' WHERE session_id = 'cs_a'");
  // Id 1 is the "cs_a" row, the first inserted in this test. It is pending now but has no address
  // to send, which counts as not pending.
  EXPECT_EQ(mandates().send_link(1)["reason"], "not_pending");
  exec("UPDATE stripe_mandates SET status = 'cancelled'");
  // The expiry works out as NOW + 3600 - 3600, exactly the service's clock, so a link already
  // counts as expired in the second it runs out.
  EXPECT_EQ(mandates().send_link(stored("pending", false, "cs_x", "D", expires - 3600))["reason"],
            "link_expired");
  exec("UPDATE stripe_mandates SET status = 'cancelled'");
  const int64_t link = stored("pending", false, "cs_s", "{url}", expires);
  exec("UPDATE customers SET email = '' WHERE nif = ?", {CUSTOMER});
  smtp_ready_ = false;
  // Neither the row nor the customer has an address here. The next step fills in only the
  // customer's, which shows that it is read when sending and trimmed.
  EXPECT_EQ(mandates().send_link(link)["reason"], "no_email");  // before the SMTP check
  exec("UPDATE customers SET email = '  cliente@example.org ' WHERE nif = ?", {CUSTOMER});
  EXPECT_EQ(mandates().send_link(link)["reason"], "smtp_not_configured");
  smtp_ready_ = true;
  send_ok_ = false;
  EXPECT_EQ(mandates().send_link(link),
            json({{"ok", false}, {"reason", "send_failed"}, {"error", "SMTP error: 554"}}));
  send_ok_ = true;

  struct Case {
    std::string language, debtor, start;
  };
  // An empty language gives the Spanish text and one without a text of its own, such as "nl", the
  // English one. The "{url}" debtor shows that placeholders are filled in a single pass: a second
  // pass would put the link into the greeting.
  const std::vector<Case> cases = {
      {"", "", "Estimado/a cliente,\n\n" + ISSUER + " le solicita"},
      {"nl", "", "Dear customer,\n\n" + ISSUER + " asks you"},
      {"de", "", "Guten Tag werte Kundschaft,\n\n"},
      {"es", "{url}", "Estimado/a {url},\n\n"},  // a debtor's braces stay as typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + "/" + c.debtor);
    language_ = c.language;
    exec("UPDATE stripe_mandates SET debtor_name = ? WHERE id = ?", {c.debtor, link});
    sent_.clear();
    EXPECT_EQ(mandates().send_link(link),
              json({{"ok", true}, {"to_email", "cliente@example.org"}}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]["body"].get<std::string>().rfind(c.start, 0), 0u) << sent_[0]["body"];
  }
  // No expiry: the sentence keeps an empty date.
  exec("UPDATE stripe_mandates SET session_expires_at = 0 WHERE id = ?", {link});
  language_ = "en";
  sent_.clear();
  mandates().send_link(link);
  // An expiry of 0 means none is known, so the link is not treated as expired and the mail still
  // goes out.
  EXPECT_NE(sent_[0]["body"].get<std::string>().find("The link expires on .\n\n"),
            std::string::npos);
}

TEST_F(StripeMandateServiceTest, TheGermanLinkMailReachesTheServer) {
  namespace mail = smtp_testing;
  mail::SmtpStandIn server("starttls");
  const auto email = mail::sender_for(server);
  // The lambda borrows the local server and sender, so it may only be called while this test body
  // runs.
  sender_ = [&](const std::string& to, const std::string& subject, const std::string& body,
                const std::vector<std::string>& files) {
    const MailResult result = email->send_text(to, subject, body, files);
    return std::pair<bool, std::string>{result.ok, result.message};
  };
  store().save_issuer({.nif = ISSUER, .name = "Müller & Söhne SL"});
  language_ = "de";
  const int64_t expires = static_cast<int64_t>(NOW) + 86400;
  const int64_t link = stored("pending", false, "cs_de", "Jörg Weiß", expires, "jorg@example.de");
  ASSERT_EQ(mandates().send_link(link), json({{"ok", true}, {"to_email", "jorg@example.de"}}));
  ASSERT_EQ(server.received(), 1);
  const json parsed = read_mail(server.spool() / "1.eml");
  EXPECT_EQ(parsed["subject"], "Müller & Söhne SL: Erteilung eines SEPA-Lastschriftmandats");
  EXPECT_EQ(parsed["to"], "jorg@example.de");
  // The expected date is built with the same helpers because its text depends on the machine's
  // time zone.
  const std::string when = doc_locale::fmt_date(
      utils::local_datetime(std::chrono::system_clock::time_point(std::chrono::seconds(expires))),
      true);
  // Line ends at the close of the body are cut off, since mail transport may add them and they are
  // not part of the text.
  EXPECT_EQ(parsed["body"].get<std::string>().substr(
                0, parsed["body"].get<std::string>().find_last_not_of("\r\n") + 1),
            "Guten Tag Jörg Weiß,\n\nMüller & Söhne SL bittet Sie, den Einzug Ihrer Rechnungen "
            "per SEPA-Lastschrift zu genehmigen. Sie können das Mandat auf dieser sicheren "
            "Stripe-Seite unterzeichnen:\n\nhttps://checkout.stripe.com/c/pay/cs_de\n\nDer Link "
            "läuft am " +
                when + " ab.\n\nMit freundlichen Grüßen");
}

TEST_F(StripeMandateServiceTest, ListingKeepsTheNewestUnsignedLinkOfEachIssuerAndMode) {
  EXPECT_TRUE(mandates().list_for_customer("  ").empty());
  stored("expired", false, "cs_1");
  const int64_t active = stored("active", false, "cs_2");
  stored("expired", false, "cs_3");
  const int64_t cancelled = stored("cancelled", false, "cs_4");
  const int64_t live_expired = stored("expired", true, "cs_5");
  std::vector<int64_t> ids;
  for (const json& record : mandates().list_for_customer(" 12345678z")) {
    // Only ids are collected, so the comparison below checks order, newest first, as well as
    // selection. "cs_3" drops out because the cancelled "cs_4" is newer in test mode, while "cs_5"
    // stays as the newest live row.
    ids.push_back(record["id"].get<int64_t>());
  }
  // Of the test-mode links nobody signed, cs_1 and cs_3, neither is the pair's newest row.
  EXPECT_EQ(ids, (std::vector<int64_t>{live_expired, cancelled, active}));
  // The filter applies to the listing alone; the store still returns all five rows.
  EXPECT_EQ(mandates().store().list(CUSTOMER).size(), 5u);

  // The public record: expiry at the clock counts; only a pending row's link expires.
  const json pending = row(stored("pending", false, "cs_6", "D", static_cast<int64_t>(NOW)));
  EXPECT_TRUE(mandates().public_record(pending)["link_expired"].get<bool>());
  now_ = NOW - 1;
  EXPECT_FALSE(mandates().public_record(pending)["link_expired"].get<bool>());
  // This row has no expiry and is already signed, so its link is not reported as expired.
  EXPECT_FALSE(mandates().public_record(row(active))["link_expired"].get<bool>());
}

TEST(StripeMandateHelpers, LocalTimesLocalesAndKeys) {
  EXPECT_EQ(checkout_locale("ca"), "es");
  EXPECT_EQ(checkout_locale(""), "es");
  EXPECT_EQ(checkout_locale("xx"), "es");
  EXPECT_EQ(checkout_locale("pt"), "pt");
  const std::string now = mandate_local_time(nullptr);
  // Zero, null, text that is not a number and values out of range all fall back to the current
  // time. Only the first ten characters, the date, are compared, because seconds may pass between
  // the calls.
  for (const json& unusable : {json(0), json(), json("12a"), json(1e30), json("99999999999999")}) {
    EXPECT_EQ(mandate_local_time(unusable).substr(0, 10), now.substr(0, 10)) << unusable;
  }
  const std::string dated = mandate_local_time("1700000000");
  EXPECT_EQ(dated.size(), 19u);
  // The value lies in the middle of the month, so year and month come out the same in every time
  // zone.
  EXPECT_EQ(dated.substr(0, 7), "2023-11");
  {
    const qv::testing::ScopedEnv tz("TZ", "UTC");
    // The C library reads TZ again on this call. It is repeated after the scope ends so that later
    // tests get the restored zone.
    tzset();
    // A value beyond 32 bits is still converted as long as it is in range, unlike the
    // fourteen-digit one above.
    EXPECT_EQ(mandate_local_time(17672250020), "2530-01-04 22:20:20");
  }
  tzset();
  EXPECT_EQ(mandate_nif(json(" ab12 ")), "AB12");
  // Stripe gives a reference either as an expanded object or as a bare id. Both forms yield the
  // id, and an object without one yields an empty string.
  EXPECT_EQ(stripe_object_id(json({{"id", "pm_1"}})), "pm_1");
  EXPECT_EQ(stripe_object_id(json::object()), "");
  EXPECT_EQ(stripe_object_id("pm_2"), "pm_2");
}

}  // namespace
}  // namespace qv::services
