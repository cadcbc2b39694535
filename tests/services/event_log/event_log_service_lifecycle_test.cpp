#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/event_log/event_log_service.h"
#include "services/store/storage_test_support.h"
#include "services/verifactu/hash_service.h"

namespace qv::services::testing {
namespace {

class LifecycleTest : public StoreTest {
 protected:
  std::unique_ptr<EventLogService> make_log() {
    EventLogEnvironment environment = default_event_log_environment();
    environment.system_info = [] { return models::configured_system_info(); };
    environment.active_nif = [this] { return active_; };
    environment.app_version = [this] {
      if (version_fails_) throw std::runtime_error("no version");
      return std::string("7.2.0");
    };
    return std::make_unique<EventLogService>(
        store(), hash_, nullptr,
        [this](const std::string& channel, const json& payload) {
          alarms_.push_back({channel, payload});
        },
        environment);
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    const auto rows = store().get_events({.issuer_nif = "B12345678"}, 1000);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      out.push_back((*it)["event_type"].get<std::string>());
    }
    return out;
  }
  std::vector<json> alarms_of(const std::string& channel) {
    std::vector<json> out;
    for (const auto& [name, payload] : alarms_) {
      if (name == channel) out.push_back(payload);
    }
    return out;
  }

  HashService hash_;
  std::string active_ = "B12345678";
  bool version_fails_ = false;
  std::vector<std::pair<std::string, json>> alarms_;
};

// What the desktop shell runs at start.
void start_run(EventLogService& log) {
  log.on_app_startup();
  log.run_facturacion_anomaly_check();
  log.run_eventos_anomaly_check();
}

TEST_F(LifecycleTest, AStartAndACleanExitLeaveLinkedEventsAndTheNextStartIsClean) {
  auto log = make_log();
  start_run(*log);
  log->record_event("CAMBIO_CONFIG_OT", {{"path", "save_issuer"}});
  EXPECT_EQ(log->on_app_shutdown()["ok"], true);
  const std::vector<std::string> run = {
      "SIF_ARRANQUE_NO_VERIFACTU",        "LANZA_DETECCION_ANOMALIA_FACTURACION",
      "LANZA_DETECCION_ANOMALIA_EVENTOS", "CAMBIO_CONFIG_OT",
      "RegistroResumenEventos",           "SIF_APAGADO"};
  EXPECT_EQ(types(), run);
  EXPECT_TRUE(store().verify_event_chain("B12345678"));
  const auto rows = store().get_events({.issuer_nif = "B12345678"}, 10);
  EXPECT_EQ(rows.back()["event_detail"], json({{"version", "7.2.0"}}));
  const json summary = rows[1]["event_detail"];
  EXPECT_EQ(summary["reason"], "shutdown");
  EXPECT_EQ(summary["event_counts"]["SIF_ARRANQUE_NO_VERIFACTU"], 1);
  EXPECT_EQ(summary["event_counts"]["CAMBIO_CONFIG_OT"], 1);

  auto again = make_log();
  EXPECT_EQ(again->reconcile_shutdown()["skipped"], "clean_shutdown");
  EXPECT_TRUE(alarms_of("alarm:integrity").empty());
}

TEST_F(LifecycleTest, AKilledRunIsClosedByASummaryAtTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    {
      StorageService store(db_file());
      HashService hash;
      EventLogEnvironment environment = default_event_log_environment();
      environment.active_nif = [] { return std::string("B12345678"); };
      EventLogService log(store, hash, nullptr, {}, environment);
      start_run(log);
      log.record_event("CAMBIO_CONFIG_OT", {{"path", "save_fiscal_settings"}});
    }
    const char done = 'x';
    if (::write(ready[1], &done, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto log = make_log();
  const json reconciled = log->reconcile_shutdown();
  ASSERT_EQ(reconciled["ok"], true) << reconciled;
  EXPECT_EQ(reconciled["reason"], "cierre_no_registrado");
  EXPECT_EQ(reconciled["event_counts"]["CAMBIO_CONFIG_OT"], 1);
  log->record_event("SIF_ARRANQUE_NO_VERIFACTU", {{"version", "7.2.0"}});
  const auto all = types();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "RegistroResumenEventos");
  EXPECT_EQ(all[5], "SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_TRUE(store().verify_event_chain("B12345678"));
}

TEST_F(LifecycleTest, ATamperedHashRaisesTheAnomalyAndTheAlarmAtEveryCheck) {
  auto log = make_log();
  start_run(*log);
  exec("UPDATE eventos SET hash_value = 'F00D' WHERE id = (SELECT MIN(id) FROM eventos)");
  for (int check = 0; check < 2; ++check) {
    const json answer = log->run_eventos_anomaly_check();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["valid"], false);
  }
  const auto all = types();
  EXPECT_EQ(std::count(all.begin(), all.end(), "DETECCION_ANOMALIA_EVENTOS"), 2);
  const auto alarms = alarms_of("alarm:integrity");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0]["chain"], "eventos");
  EXPECT_EQ(alarms[0]["issuer_nif"], "B12345678");
  EXPECT_TRUE(utils::parse_iso_datetime(alarms[0]["detected_at"].get<std::string>()));
  EXPECT_EQ(log->verify_chain("B12345678"),
            json({{"ok", true}, {"valid", false}, {"issuer_nif", "B12345678"}}));
}

TEST_F(LifecycleTest, GatesAndSmallFailures) {
  auto log = make_log();
  set_mode("production");
  for (const json& answer : {log->run_facturacion_anomaly_check(), log->reconcile_shutdown(),
                             log->on_app_startup(), log->on_app_shutdown()}) {
    EXPECT_EQ(answer["skipped"], "not_local_mode");
  }
  EXPECT_EQ(log->verify_chain("B12345678")["valid"], true);
  set_mode("local_compliance");
  active_ = "";
  EXPECT_EQ(log->run_eventos_anomaly_check()["skipped"], "no_active_issuer");
  EXPECT_EQ(log->reconcile_shutdown()["skipped"], "no_active_issuer");
  EXPECT_EQ(log->on_app_startup(), json({{"ok", false}, {"error", "no_active_issuer"}}));
  active_ = "B12345678";
  EXPECT_EQ(log->reconcile_shutdown()["skipped"], "no_prior_events");
  version_fails_ = true;
  log->on_app_startup();
  EXPECT_EQ(store().get_last_event_row("B12345678")["event_detail"], json({{"version", ""}}));
  // A shutdown record stored with blanks around its type still ends the run.
  log->record_event(" SIF_APAGADO ");
  EXPECT_EQ(log->reconcile_shutdown()["skipped"], "clean_shutdown");
}

}  // namespace
}  // namespace qv::services::testing
