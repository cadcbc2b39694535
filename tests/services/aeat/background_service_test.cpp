#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/aeat/background_service_test_support.h"

namespace qv::services::testing {
namespace {

using qv::testing::StandInAnswer;

TEST_F(QueueTest, StartAndStopReportOnceAndStopWakesTheLoopAtOnce) {
  BackgroundService& service = queue();
  // Stopping a service that was never started must report nothing, or the exact list compared
  // below would gain an extra "stopped".
  service.stop();
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(service.start());
  EXPECT_FALSE(service.start());
  EXPECT_TRUE(service.is_running());
  // The fake clock stands still: the first run is one whole interval away.
  EXPECT_EQ(service.get_status()["time_until_next"], 300);
  // Moving the fake clock 100 seconds into the 300-second interval leaves 200.
  clock_->advance(std::chrono::seconds(100));
  EXPECT_EQ(service.get_status()["time_until_next"], 200);
  const auto before = std::chrono::steady_clock::now();
  service.stop();
  // Measured on the real steady clock, since the fake one stands still: a stop that had to sit out
  // its wait would reach STOP_WAIT.
  EXPECT_LT(std::chrono::steady_clock::now() - before, BackgroundService::STOP_WAIT);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "stopped"}));
  const json status = service.get_status();
  EXPECT_EQ(status["is_running"], false);
  EXPECT_EQ(status["time_until_next"], 0);
  EXPECT_TRUE(status["next_run_time"].is_string());
  EXPECT_TRUE(service.start());
  service.stop();
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(QueueTest, NothingStartsOrRunsWithoutAnyCertificate) {
  BackgroundService& service = queue("", "");
  EXPECT_FALSE(service.has_any_certificate());
  EXPECT_FALSE(service.start());
  EXPECT_FALSE(service.trigger_now());
  EXPECT_FALSE(service.last_error().has_value());
  EXPECT_TRUE(statuses().empty());
  // Issuer certificates alone are enough.
  ASSERT_TRUE(config::SecureConfig().set_issuer_certificate("B12345678", cert_, PASSWORD));
  EXPECT_TRUE(service.has_any_certificate());
  // The callback reads this flag at every report, so it affects the service already built: it
  // records the status and then throws, and start() must still succeed.
  throw_from_status_ = true;
  EXPECT_TRUE(service.start());
  service.stop();
}

TEST_F(QueueTest, TriggerWithoutConnectivityReportsOfflineAndRunsNothing) {
  append({}, std::string(64, 'A'));
  online_ = false;
  BackgroundService& service = queue();
  EXPECT_FALSE(service.trigger_now());
  EXPECT_EQ(service.last_error(), "No internet connection");
  // The whole list is compared, so a run that had begun would show up here as a further word.
  EXPECT_EQ(statuses(), std::vector<std::string>{"offline"});
  online_ = true;
  EXPECT_TRUE(service.trigger_now());
  wait_for_status("completed");
  EXPECT_EQ(stand_in_->requests().size(), 1u);
}

TEST_F(QueueTest, RequestsDuringARunMergeIntoExactlyOneMoreRun) {
  append({}, std::string(64, 'A'));
  // The held answer keeps the first run inside its exchange until release(), so the requests below
  // arrive while it is busy.
  stand_in_->script({{.status = 200,
                      .body = qv::testing::soap_wrapped(qv::testing::aeat_fixture("accepted.xml")),
                      .hold = true}});
  BackgroundService& service = queue();
  service.request_run();
  // Without this wait the later requests could come before the first run has begun and merge into
  // it, making the count below smaller.
  stand_in_->wait_for_requests(1);
  // The run is now inside its exchange with the agency, holding the run lock.
  service.request_run();
  service.request_run();
  service.request_run();
  stand_in_->release();
  wait_for_status("completed");
  wait_for_status("idle");
  // A run of our own waits for anything still queued, then adds one.
  EXPECT_TRUE(service.process_pending_invoices());
  const auto words = statuses();
  // Three runs: the first, one for the three merged requests, and the direct call. Only the first
  // had a record to send, hence the single request.
  EXPECT_EQ(std::count(words.begin(), words.end(), "processing"), 3);
  EXPECT_EQ(stand_in_->requests().size(), 1u);
  EXPECT_EQ(service.get_status()["pending_count"], 0);
}

TEST_F(QueueTest, ThePeriodicLoopRunsAfterEachInterval) {
  append({}, std::string(64, 'A'));
  // An interval of one second, and the fake clock is not advanced: the loop has to wake by real
  // time.
  BackgroundService& service = queue(cert_, PASSWORD, 1);
  ASSERT_TRUE(service.start());
  wait_for_status("completed");
  service.stop();
  EXPECT_EQ(stand_in_->requests().size(), 1u);
  EXPECT_TRUE(service.get_status()["last_run_time"].is_string());
}

TEST_F(QueueTest, CertificateResolutionPrefersTheIssuersOwnEntry) {
  const std::string own =
      stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder("B12345678", "OWN")).string();
  const std::string stored_global =
      stand_in_->ca().client_p12(root() / "stored.p12", PASSWORD, holder("", "STORED")).string();
  const std::string service_global =
      stand_in_->ca().client_p12(root() / "service.p12", PASSWORD, holder("", "SERVICE")).string();
  struct Case {
    const char* name;
    std::function<void(config::SecureConfig&)> settings;
    const char* used;
  };
  // The order matters: stored settings carry over from case to case. The third still has the
  // stored global certificate of the first, yet expects SERVICE, so an own entry lacking its
  // password does not fall back to the stored one.
  const Case cases[] = {
      {"own entry",
       [&](config::SecureConfig& s) {
         // Written in lower case with a hyphen and a space, the tax ID must still match the issuer
         // B12345678.
         s.set_issuer_certificate("b-1234 5678", own, PASSWORD);
         s.set_certificate_path(stored_global);
         s.set_certificate_password(PASSWORD);
       },
       "OWN"},
      {"stored global", [&](config::SecureConfig& s) { s.delete_issuer_certificate("B12345678"); },
       "STORED"},
      {"own entry without password",
       [&](config::SecureConfig& s) { s.set_issuer_certificate("B12345678", own, ""); }, "SERVICE"},
      {"nothing stored",
       [&](config::SecureConfig& s) {
         s.delete_issuer_certificate("B12345678");
         s.set_certificate_path("");
       },
       "SERVICE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::SecureConfig settings;
    c.settings(settings);
    const int64_t id = append({.series = "R" + std::to_string(++n)}, std::string(64, 'A' + n));
    BackgroundService& service = queue(service_global);
    EXPECT_TRUE(service.process_pending_invoices());
    // Requests pile up over the cases, so the last one belongs to the run just made.
    EXPECT_NE(stand_in_->requests().back().client_subject.find(c.used), std::string::npos)
        << stand_in_->requests().back().client_subject;
    exec("UPDATE invoices SET aeat_status = 'done' WHERE id = ?", {id});
  }
}

TEST_F(QueueTest, BlockReasonsAndTheCertificateCache) {
  BackgroundService& service = queue();
  // With no tax ID given there is no holder to compare, so a usable certificate is enough.
  EXPECT_EQ(service.certificate_block_reason(""), "");
  EXPECT_EQ(service.certificate_block_reason("B12345678"), "");
  EXPECT_EQ(service.certificate_block_reason("A58818501"), "mismatch");
  // Replaced at the same path: the cached facts answer until the cache is emptied.
  stand_in_->ca().client_p12(cert_, PASSWORD, holder("A58818501"));
  EXPECT_EQ(service.certificate_block_reason("A58818501"), "mismatch");
  service.invalidate_cert_cache();
  EXPECT_EQ(service.certificate_block_reason("A58818501"), "");
  std::filesystem::remove(cert_);
  // A removed file is noticed without emptying the cache, unlike a replaced one.
  EXPECT_EQ(service.certificate_block_reason("A58818501"), "missing");
  // Still true with the file gone: this asks whether a certificate is configured, not whether it
  // can be read.
  EXPECT_TRUE(service.has_any_certificate());

  online_ = false;
  EXPECT_FALSE(service.trigger_now());
  ASSERT_TRUE(service.last_error().has_value());
  // New certificate settings clear the error left by the offline trigger, and the empty path then
  // reads as "missing".
  service.update_certificate("", "");
  EXPECT_FALSE(service.last_error().has_value());
  EXPECT_EQ(service.certificate_block_reason(""), "missing");
}

}  // namespace
}  // namespace qv::services::testing
