/*
 * Checks what starting, stopping and verifying leave behind in the logs, the event records and the
 * scripts pushed to the page. The services write through separate loggers, so one sink attached to
 * all of them turns their start and stop lines into a single sequence whose order can be compared.
 * The event records are counted in the store under one issuer, which must be active for them to be
 * found there. The last test needs no bridge and passes two plain functions to the verdict.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/event_log/event_log_service.h"
#include "services/event_log/event_summary_scheduler.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

constexpr const char* ISSUER = "B12345674";

// The lines of the bridge, the summary scheduler, the ledger and the queue, in the order they
// were logged.
class OrderedLog {
 public:
  // One sink is shared by all the loggers, which keeps the order between them; a sink for each
  // would lose it. It holds the newest 512 lines and drops older ones. The pattern "%v" leaves
  // only the message, so a search can match from the start of a line.
  OrderedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    sink_->set_pattern("%v");
    for (const char* name : NAMES) utils::get_logger(name)->sinks().push_back(sink_);
  }
  // The loggers are found by name and outlive this object, so its sink has to be taken out again.
  // Only its own sink is removed and the others stay.
  ~OrderedLog() {
    for (const char* name : NAMES) {
      auto& sinks = utils::get_logger(name)->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  // The position of the first line that begins with `text`; -1 when none does.
  long position(const std::string& text) const {
    auto lines = sink_->last_formatted();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 tries the start of the line alone, so it tests for a prefix.
      if (lines[i].rfind(text, 0) == 0) return static_cast<long>(i);
    }
    return -1;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.rfind(text, 0) == 0;
    return n;
  }

 private:
  static constexpr const char* NAMES[] = {"api.app_api",
                                          "services.event_summary_scheduler",
                                          "services.background_service",
                                          "services.stripe_event_poller",
                                          "services.fx_rate_service",
                                          "services.reminder_service",
                                          "services.ledger_service"};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class LifecycleBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    services::get_issuer_repository().add(
        {{"nif", ISSUER}, {"name", "Emisora Ñandú"}, {"address", "Calle Mayor 1"}});
  }
  std::size_t events(const char* type) {
    return api->storage_service().get_events({.issuer_nif = ISSUER, .event_type = type}).size();
  }
  // Looks for the emit call in the scripts the window received. The closing quote is part of the
  // search, so a channel is not confused with a longer name that begins the same. The window's
  // mutex is held while the list is read.
  bool pushed(const std::string& channel) {
    std::lock_guard lock(window->mutex);
    for (const auto& script : window->scripts) {
      if (script.find("emit(\"" + channel + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(LifecycleBridge, BindingStartsEverySchedulerInItsOrderAndOnlyOnce) {
  // Made before the binding, so the start lines cannot be missed.
  OrderedLog log;
  AppApi fresh(nullptr, &host);
  fresh.bind_emitter(std::make_shared<EventEmitter>(window));
  EXPECT_TRUE(fresh.event_summary_scheduler()->is_running());
  const char* steps[] = {"StripeEventPoller started", "ReminderScheduler started",
                         "FxRateScheduler started", "ledger worker started"};
  long previous = log.position("EventSummaryScheduler started");
  // position answers -1 for a line that was never logged, so the order can only be compared from a
  // first line that exists. A later step that is missing fails as well, because -1 is not greater
  // than the position before it.
  ASSERT_GE(previous, 0);
  for (const char* step : steps) {
    long at = log.position(step);
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  // A second binding replaces the emitter and starts nothing twice.
  fresh.bind_emitter(std::make_shared<EventEmitter>(window));
  EXPECT_EQ(log.count("EventSummaryScheduler started"), 1u);
  EXPECT_EQ(log.count("StripeEventPoller started"), 1u);
  EXPECT_EQ(log.count("FxRateScheduler started"), 1u);

  // The event log pushes through the bound emitter.
  fresh.event_log_service()->record_event("SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_TRUE(pushed("events:appended"));
}

TEST_F(LifecycleBridge, ShutdownStopsInOrderOnceAndWritesOneShutdownRecord) {
  config::SecureConfig settings;
  // The service needs a certificate path to be switched on, but starting it does not open the
  // file, so any content will do.
  qv::testing::write_file(root() / "global.p12", "not read until a run");
  settings.set_certificate_path((root() / "global.p12").string());
  settings.set_certificate_password("clave");
  open(nullptr);
  ASSERT_EQ(call("toggle_background_service"), json({{"ok", true}, {"running", true}}));
  EXPECT_TRUE(pushed("queue:status"));

  // Attached after the service was started, so it holds what is logged from the shutdown on.
  OrderedLog log;
  // Called twice on purpose: the second call must add no event record and no stop line, hence the
  // counts of 1 below.
  api->shutdown();
  api->shutdown();
  EXPECT_EQ(events("SIF_APAGADO"), 1u);
  EXPECT_EQ(events("RegistroResumenEventos"), 1u);
  EXPECT_FALSE(api->event_summary_scheduler()->is_running());
  EXPECT_FALSE(api->background_service()->is_running());

  // Each step stops its service once; the queue stops last.
  long poller = log.position("StripeEventPoller stopped");
  long ledger = log.position("ledger worker stopped");
  long scheduler = log.position("EventSummaryScheduler stopped");
  long queue = log.position("Background service stopped");
  // The first position must exist; each later one must be greater, so a stop line that is missing
  // (-1) breaks the chain too.
  EXPECT_GE(poller, 0);
  EXPECT_LT(poller, ledger);
  EXPECT_LT(ledger, scheduler);
  EXPECT_LT(scheduler, queue);
  EXPECT_EQ(log.count("StripeEventPoller stopped"), 1u);
}

TEST_F(LifecycleBridge, OutsideTheLocalModeShutdownWritesNothing) {
  // Written through a separate SecureConfig object and still seen by the bridge, so the two read
  // the same stored settings.
  config::SecureConfig().set("verifactu_mode", "preproduction");
  api->shutdown();
  EXPECT_EQ(events("SIF_APAGADO"), 0u);
  // Outside the local mode a skipped chain counts as ok, and so does the whole answer. With no
  // active issuer the chains are skipped too, but there the answer as a whole is not ok.
  EXPECT_EQ(call("verify_integrity_chains"),
            json({{"ok", true},
                  {"facturacion", {{"ok", true}, {"skipped", "not_local_mode"}}},
                  {"eventos", {{"ok", true}, {"skipped", "not_local_mode"}}}}));
}

TEST_F(LifecycleBridge, BothChainsAreVerifiedOverTheRealEventLog) {
  json chains = call("verify_integrity_chains");
  EXPECT_EQ(chains["facturacion"]["valid"], true);
  EXPECT_EQ(chains["eventos"]["valid"], true);
  EXPECT_EQ(chains["eventos"]["chain"], "eventos");
  // Running the check is itself recorded as an event, so each verification lengthens the event
  // chain.
  EXPECT_EQ(events("LANZA_DETECCION_ANOMALIA_EVENTOS"), 1u);

  // A broken event chain is recorded and announced to the page.
  api->storage_service().with_connection([](utils::sqlite::Connection& conn) {
    // The row changed here was written by the first verification, which therefore has to run
    // before it. Its hash no longer fits its content, and the second verification must notice.
    conn.execute("UPDATE eventos SET hash_value = 'F00D' WHERE event_type = ?",
                 {"LANZA_DETECCION_ANOMALIA_FACTURACION"});
  });
  chains = call("verify_integrity_chains");
  EXPECT_EQ(chains["eventos"]["valid"], false);
  EXPECT_TRUE(pushed("alarm:integrity"));
}

// After a restore on a new installation no issuer is active: the check verified no chain, and
// says so instead of answering ok.
TEST_F(LifecycleBridge, WithNoActiveIssuerTheChainCheckIsNotOk) {
  // Clears the choice of active issuer; the issuer itself stays in the repository.
  config::SecureConfig().set(std::string(services::IssuerRepository::ACTIVE_KEY), nullptr);
  const json chains = call("verify_integrity_chains");
  EXPECT_EQ(chains, json({{"ok", false},
                          {"facturacion", {{"ok", true}, {"skipped", "no_active_issuer"}}},
                          {"eventos", {{"ok", true}, {"skipped", "no_active_issuer"}}},
                          {"reason", "no_active_issuer"}}));
  // A check that verified nothing must not leave a record saying that it was started.
  EXPECT_EQ(events("LANZA_DETECCION_ANOMALIA_FACTURACION"), 0u);
}

// An exception from one check becomes that chain's own entry, with its message and the chain's
// name, and the other check still runs. The "ok" at the top stays true, so a caller has to look at
// each chain to learn whether it is valid.
TEST(IntegrityVerdict, OneCheckRaisingNeverHidesTheOther) {
  auto raising = []() -> json { throw std::runtime_error("database is locked"); };
  auto valid = [](const char* chain) {
    // Captures the pointer by value, since the returned function outlives the parameter; the names
    // passed in are literals and last as long as the program.
    return [chain] { return json{{"ok", true}, {"valid", true}, {"chain", chain}}; };
  };
  EXPECT_EQ(integrity_verdict(raising, valid("eventos")),
            json({{"ok", true},
                  {"facturacion",
                   {{"ok", false}, {"error", "database is locked"}, {"chain", "facturacion"}}},
                  {"eventos", {{"ok", true}, {"valid", true}, {"chain", "eventos"}}}}));
  // The same with the failure in second place, so neither position depends on the other.
  json second = integrity_verdict(valid("facturacion"), raising);
  EXPECT_EQ(second["facturacion"]["valid"], true);
  EXPECT_EQ(second["eventos"],
            json({{"ok", false}, {"error", "database is locked"}, {"chain", "eventos"}}));
}

}  // namespace
}  // namespace qv::api
