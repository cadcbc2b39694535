/*
 * Takes the controller owned by the API bridge through its whole life. The first test writes
 * settings, calls sync after each change, and compares the returned status with what a real GET on
 * /health finds at the port. The other two submit acts to the controller's broker, end them by
 * shutdown or by a decision, and read the outcome from the audit list, whose first row is the
 * newest. The sockets at the top supply a port that is surely taken or one that was just released.
 */
#include "mcp_server/mcp_controller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "utils/http_client.h"

namespace qv::mcp {
namespace {

// A loopback port held by another socket for the life of the object.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel to choose a free one, so no fixed number can
    // collide with another process.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    // bind does not write the chosen port into `address`, so it is read back here; it arrives in
    // network byte order, hence the ntohs below.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A port that was free a moment ago.
int free_port() { return HeldPort().port(); }

class McpControllerTest : public api::Bridge {
 protected:
  McpController& controller() { return api->mcp(); }
  // A nullopt leaves that setting as it was, which lets the test below change the port while the
  // server stays enabled.
  void configure(std::optional<json> enabled, std::optional<json> port) {
    controller().settings().update(enabled, port, std::nullopt);
  }
  bool answers(int port) {
    return utils::http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                                .timeout = std::chrono::seconds(5)})
               .status_code == 200;
  }
};

TEST_F(McpControllerTest, SyncStartsRestartsAndStopsTheServerToMatchTheSettings) {
  EXPECT_EQ(&api->mcp(), &controller());
  EXPECT_EQ(controller().sync(), json({{"enabled", false},
                                       {"running", false},
                                       {"url", ""},
                                       {"port", 8790},
                                       {"last_error", ""},
                                       {"pending_confirmations", 0},
                                       {"approval_mode", "confirm"}}));
  {
    // The port is held until this block ends, so sync cannot bind it: the failure shows in
    // last_error, and the status still names the configured port.
    HeldPort held;
    configure(true, held.port());
    json busy = controller().sync();
    EXPECT_EQ(busy["running"], false);
    EXPECT_EQ(busy["last_error"], "port_in_use");
    EXPECT_EQ(busy["port"], held.port());
  }
  // The temporary socket is closed before free_port returns, so the server can bind the number.
  // `enabled` is still true from the block above.
  const int first = free_port();
  configure(std::nullopt, first);
  json running = controller().sync();
  ASSERT_EQ(running["running"], true) << running.dump();
  EXPECT_EQ(running["last_error"], "");
  EXPECT_EQ(running["url"], "http://127.0.0.1:" + std::to_string(first) + "/mcp");
  EXPECT_TRUE(answers(first));
  // With nothing changed, another sync reports the very same status.
  EXPECT_EQ(controller().sync(), running);

  const int second = free_port();
  configure(std::nullopt, second);
  EXPECT_EQ(controller().sync()["port"], second);
  EXPECT_TRUE(answers(second));
  // Moving to a new port must also give up the old one.
  EXPECT_FALSE(answers(first));

  configure(false, std::nullopt);
  json off = controller().sync();
  EXPECT_EQ(off["running"], false);
  EXPECT_FALSE(answers(second));
}

TEST_F(McpControllerTest, ApprovalsNeedALoadedPageAndShutdownExpiresThePending) {
  json token = {{"id", "t"}, {"label", "L"}, {"role", "manager"}};
  auto submit = [&](const char* tool) {
    // The act's own result is of no interest here, since neither submission is ever approved.
    return controller().broker().submit(token, tool, json::object(), {}, [] { return json{}; });
  };
  ActionPtr parked = submit("a");
  ASSERT_TRUE(parked);
  EXPECT_EQ(events("mcp:confirm").size(), 1u);
  // stop leaves the parked act pending; it is shutdown, further down, that expires it.
  controller().stop();
  EXPECT_EQ(controller().status()["pending_confirmations"], 1);
  // With no page bound there is nobody to ask, so submit returns null instead of parking the act.
  api->bound_emitter()->bind(nullptr);
  EXPECT_EQ(submit("b"), nullptr);
  controller().shutdown();
  EXPECT_EQ(parked->state(), EXPIRED);
  json rows = controller().audit().list()["rows"];
  // The one row belongs to "a"; the submission turned away leaves none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["reason"], "confirmation_expired");
  EXPECT_EQ(rows[0]["confirmation"], "expired");
  EXPECT_EQ(rows[0]["kind"], "issue");
}

// An approved act is audited with its refusal's own code, else its reason, else how it ended:
// never with an empty reason.
TEST_F(McpControllerTest, AnApprovedActsAuditReasonIsNeverEmpty) {
  const json token = {{"id", "t"}, {"label", "L"}, {"role", "manager"}};
  const struct {
    const char* name;
    json result;
    bool approved;
    const char* reason;
  } cases[] = {
      {"done without a reason of its own", {{"ok", true}, {"invoice_id", 7}}, true, "approved"},
      {"refused with a reason", {{"ok", false}, {"reason", "invoice_failed"}}, true,
       "invoice_failed"},
      {"refused with a code of its own",
       {{"ok", false}, {"reason", "invoice_failed"}, {"code", "awaiting_agency"}}, true,
       "awaiting_agency"},
      {"declined", {{"ok", true}}, false, "user_declined"},
  };
  // Grows by one per case, which proves that each decision writes exactly one row.
  std::size_t audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = c.result;
    ActionPtr parked = controller().broker().submit(token, c.name, json::object(), {},
                                                    [result] { return result; });
    ASSERT_TRUE(parked);
    // This "ok" says that the decision was accepted, not that the act succeeded: it is true for
    // the declined case as well.
    EXPECT_EQ(controller().broker().resolve(parked->id, c.approved)["ok"], true);
    EXPECT_TRUE(ConfirmationBroker::wait(*parked, 60));
    const json rows = controller().audit().list()["rows"];
    ASSERT_EQ(rows.size(), ++audited);
    EXPECT_EQ(rows[0]["reason"], c.reason) << rows[0];
  }
}

}  // namespace
}  // namespace qv::mcp
