// What a poller leaves behind: a child killed in the middle of its events and a rerun that acts
// on each event once, and a secret key that reaches no log, row or file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/secret_scan.h"
#include "services/stripe/stripe_event_poller.h"
#include "stripe_poller_fixture.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::KEY;
using testing::StripeEventPollerTest;
namespace poller = stripe_event_poller;

// Runs the sqlite3 shell as a separate process, so it sees what has reached the database file and
// not what a connection of this process holds. The SQL stands inside double quotes on the command
// line: single quotes in it are fine, a double quote would end it early. Columns come back joined
// by "|" and each row ends in a newline, as in "500|500\n".
std::string sqlite(const std::string& db, const std::string& sql) {
  const qv::testing::CommandResult result =
      qv::testing::run_command("sqlite3 '" + db + "' \"" + sql + "\"");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

TEST_F(StripeEventPollerTest, AKilledPollerLeavesAConsistentCursorAndTheRerunActsOnceEach) {
  constexpr int PAID = 500;
  for (int n = 1; n <= PAID; ++n) {
    const std::string number = std::to_string(100000 + n);
    linked(number, "");
    paid_event(number, 1000 + n);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Every collection the child records is announced on the pipe.
    auto ledger = std::make_shared<CollectionService>(
        store_ptr(), std::shared_ptr<PaymentService>(&payments(), [](PaymentService*) {}),
        [&](const std::string&, const json&) {
          const char byte = 1;
          [[maybe_unused]] const auto written = ::write(pipe_fds[1], &byte, 1);
        });
    InvoiceStripeService::Options link_options;
    link_options.endpoint = stand_in().endpoint();
    auto links = std::make_shared<InvoiceStripeService>(
        store_ptr(), ledger, [](const std::string&) { return KEY; }, std::move(link_options));
    StripeEventPoller::Options child_options = options();
    // Without a callback the child's tick publishes nothing; its progress is told by the pipe
    // alone.
    child_options.on_event = nullptr;
    StripeEventPoller victim(store_ptr(), links, std::move(child_options));
    victim.trigger_tick();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char byte;
  // Up to 200 of the 500 collections are awaited before the kill, which leaves the child in
  // mid-run. The parent has closed its own write end, so a child that ends early gives end of file
  // here instead of a read that blocks for good.
  for (int seen = 0; seen < 200 && ::read(pipe_fds[0], &byte, 1) == 1; ++seen) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_fds[0]);

  // A cursor may lag behind the recorded events but may not run ahead of them: an event it names
  // without an outcome row would be skipped by the rerun.
  const poller::Cursor left = poller::parse_cursor(cursor());
  if (!left.event_id.empty()) {
    EXPECT_FALSE(outcome(left.event_id).is_null());
  }

  const json rerun = tick();
  EXPECT_EQ(rerun["error"], "");
  // Events handled before the kill come back as duplicates and the rest as new, so the split
  // varies from run to run while the sum stays 500.
  EXPECT_EQ(rerun["events"].get<int64_t>() + rerun["duplicates"].get<int64_t>(), PAID);
  const std::string db = db_file();
  EXPECT_EQ(sqlite(db,
                   "SELECT COUNT(*), COUNT(DISTINCT reference) FROM payments WHERE method = "
                   "'stripe'"),
            "500|500\n");
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM stripe_events_processed"), "500\n");
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM invoices WHERE stripe_status = 'paid'"), "500\n");
  EXPECT_EQ(tick()["events"], 0);
}

TEST_F(StripeEventPollerTest, TheSecretKeyReachesNoLogRowOrFile) {
  api::testing::LogTrail trail(root() / "poller.log");
  const std::string unknown = "sk_test_51QvSecretNobodyKnows";
  accounts_ = {{"B22222222", unknown}, {ISSUER, KEY}};
  linked("000001");
  paid_event("000001");
  stand_in().add_event("checkout.session.completed", {{"id", "cs_s"}, {"mode", "setup"}});
  // The mandate handler throws so that the failure path, with whatever it logs, is part of the
  // searched text as well.
  fake_mandates_->fail = [](const std::string& call) {
    if (call.starts_with("complete")) throw std::runtime_error("mandate store down");
  };
  const json result = tick();
  EXPECT_EQ(result["events"], 1);

  std::vector<std::string> texts = {trail.text(), result.dump(), poller().status().dump(),
                                    sqlite(db_file(), ".dump")};
  // The walk takes in the log and the database as raw files, beside the text dump above.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
    if (entry.is_regular_file()) texts.push_back(qv::testing::read_file(entry.path()));
  }
  api::testing::expect_no_secrets(texts, {KEY, unknown});
}

}  // namespace
}  // namespace qv::services
