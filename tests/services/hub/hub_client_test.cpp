// HubClient against a local stand-in: every answer becomes the object, HubOffline or
// HubClientError; what it sends.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "services/hub/hub_sync_service.h"
#include "support/test_env.h"
#include "utils/http_server.h"

namespace qv::services {
namespace {

// Runs a real HTTP server on the loopback address that gives one settable answer to every request
// and keeps the last request. Tests hold the mutex while they read it, since the handler writes
// the same fields.
class HubClientTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    server_ = std::make_unique<utils::HttpServer>([this](const utils::HttpServerRequest& req) {
      std::lock_guard guard(mutex_);
      last_ = req;
      last_body_ = req.read_body(1 << 20).bytes;
      return answer_;
    });
    // Port 0 lets the system choose a free port; bind returns the chosen one, which url() needs.
    port_ = server_->bind("127.0.0.1", 0);
    server_->start("hub-stand-in");
  }
  void TearDown() override {
    server_->stop();
    IsolatedTest::TearDown();
  }
  // Ends in two slashes, which the client has to trim: the request target is still expected to be
  // /v1/hub/health.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "//"; }
  // The answer stays in force for all requests until it is replaced.
  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard guard(mutex_);
    answer_ = utils::HttpServerResponse{.status = status, .content_type = type, .body = body};
  }

  std::mutex mutex_;  // guards answer_, last_, last_body_
  utils::HttpServerResponse answer_;
  utils::HttpServerRequest last_;
  std::string last_body_;

 private:
  // Declared after the fields its handler uses, so it is destroyed before them.
  std::unique_ptr<utils::HttpServer> server_;
  int port_ = 0;
};

TEST_F(HubClientTest, AnswersBecomeOneOfThreeOutcomes) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* type;
    const char* offline;  // HubOffline's text, or null
    int error_status;     // HubClientError's, when not offline
    const char* reason;
    const char* message;
  };
  // The 5xx cases are offline, with the JSON `error` as text, or "HTTP 503" for an HTML body. The
  // others are a HubClientError whose reason comes from `error` or `detail`. A body that is no
  // JSON object gives "bad_response", even with status 200, and a false `ok` without a reason
  // gives "http_" and the status.
  const Case cases[] = {
      {"HTML 503", 503, "<html>down</html>", "text/html", "HTTP 503", 0, "", ""},
      {"HTML 404", 404, "<html>no</html>", "text/html", nullptr, 404, "bad_response", ""},
      {"500 with reason", 500, R"({"ok": false, "error": "internal_error"})", "application/json",
       "internal_error", 0, "", ""},
      {"401", 401, R"({"ok": false, "error": "unauthorized", "message": "Bearer token required"})",
       "application/json", nullptr, 401, "unauthorized", "Bearer token required"},
      {"409 detail", 409, R"({"detail": "store_code_taken"})", "application/json", nullptr, 409,
       "store_code_taken", ""},
      {"200 array", 200, "[1]", "application/json", nullptr, 200, "bad_response", ""},
      {"200 ok false", 200, R"({"ok": false})", "application/json", nullptr, 200, "http_200", ""},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body, c.type);
    HubClient client(url(), "tok", "dev");
    try {
      client.health();
      ADD_FAILURE() << c.name;
    } catch (const HubOffline& error) {
      // A null never equals a text, so this also fails when a HubClientError was expected; the
      // null check below covers the reverse.
      EXPECT_STREQ(c.offline, error.what()) << c.name;
    } catch (const HubClientError& error) {
      EXPECT_EQ(c.offline, nullptr) << c.name;
      EXPECT_EQ(error.status, c.error_status) << c.name;
      EXPECT_EQ(error.reason, c.reason) << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
  }
  answer(200, R"({"service": "x"})");
  // A 200 object without an `ok` member counts as success and comes back unchanged.
  EXPECT_EQ(HubClient(url(), "", "dev").health(), (json{{"service", "x"}}));
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(last_.target, "/v1/hub/health");
    // Sent as "Bearer " with nothing after it; the server trims the trailing blank.
    EXPECT_EQ(last_.header("Authorization"), "Bearer");
    EXPECT_EQ(last_.header("User-Agent"), "Quorvanta-Hub/6.0");
  }
  // The last argument travels as `replace` in the body. This client has no secret yet, so the
  // header for it must be absent, not empty.
  HubClient(url(), "tok", "dev").register_device("store", "A1", "", "", true);
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(json::parse(last_body_)["replace"], true);
    EXPECT_EQ(last_.header("X-Device-Id"), "dev");
    EXPECT_FALSE(last_.header("X-Device-Secret").has_value());
  }
  // The secret a registration hands out goes with every later request.
  answer(200, R"({"ok": true, "device_secret": "s3cr3t"})");
  // The client object keeps the secret, so the same one has to make both calls.
  HubClient registered(url(), "tok", "dev");
  registered.register_device("store", "A1");
  EXPECT_EQ(registered.device_secret(), "s3cr3t");
  registered.devices();
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(last_.header("X-Device-Secret"), "s3cr3t");
  }
  // An address that is empty or has the ftp scheme is reported as offline too, not as a refusal by
  // the hub.
  EXPECT_THROW(HubClient("", "t", "d").health(), HubOffline);
  EXPECT_THROW(HubClient("ftp://x", "t", "d").health(), HubOffline);
  // Nothing listens on a closed port: unreachable, not a refusal.
  EXPECT_THROW(HubClient("http://127.0.0.1:1", "t", "d").health(), HubOffline);
}

TEST_F(HubClientTest, RedirectsAreNotFollowed) {
  {
    std::lock_guard guard(mutex_);
    // Set directly because answer() takes no headers. Nothing listens at the Location: a client
    // that followed it would throw HubOffline, which the handler below doesn't catch, and the test
    // would fail.
    answer_ = utils::HttpServerResponse{.status = 302,
                                        .content_type = "text/plain",
                                        .body = "moved",
                                        .headers = {{"Location", "http://127.0.0.1:1/"}}};
  }
  try {
    HubClient(url(), "t", "d").health();
    ADD_FAILURE();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.status, 302);
    // The reason follows from the plain-text body, as for the HTML 404 in the test above.
    EXPECT_EQ(error.reason, "bad_response");
  }
}

}  // namespace
}  // namespace qv::services
