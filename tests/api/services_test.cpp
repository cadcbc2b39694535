/*
 * Checks how an AppApi wires the services it builds and hands control of shared state from one
 * bridge to another. The tests construct further bridges on the fixture's host, beside the
 * fixture's own api or in its place, and look at what exists, runs or is logged right after
 * construction. The issuer repository and the spending issuer hook are reached through free
 * functions rather than through a bridge, so the order in which bridges start and shut down
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "api/bridge_log.h"
#include "config/app_data.h"
#include "services/aeat/background_service.h"
#include "services/event_log/event_log_service.h"
#include "services/event_log/event_summary_scheduler.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "utils/xml_parse.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

using testing::BridgeLog;

using ServiceWiring = Bridge;

TEST_F(ServiceWiring, EveryBuiltServiceIsWiredAndNothingRunsBeforeBinding) {
  AppApi fresh(nullptr, &host);
  ASSERT_NE(fresh.invoice_service(), nullptr);
  ASSERT_NE(fresh.background_service(), nullptr);
  ASSERT_NE(fresh.event_log_service(), nullptr);
  ASSERT_NE(fresh.event_summary_scheduler(), nullptr);
  EXPECT_FALSE(fresh.background_service()->is_running());
  EXPECT_FALSE(fresh.event_summary_scheduler()->is_running());
  // The issuing service works on the bridge's one store.
  EXPECT_EQ(&fresh.invoice_service()->storage_service(), &fresh.storage_service());
}

TEST_F(ServiceWiring, AnIssuingServiceThatCannotStartLeavesTheRestRunning) {
  // Drops the fixture's bridge before its invoice folder is taken away beneath it.
  api.reset();
  // A file where the invoice folder must be: the issuing service cannot create it.
  fs::path invoices = fs::path(config::get_data_subdir("")) / "invoices";
  fs::remove_all(invoices);
  qv::testing::write_file(invoices, "not a folder");
  // Made before the bridge, because both errors are expected while its constructor runs.
  BridgeLog log;
  AppApi degraded(nullptr, &host);
  EXPECT_EQ(degraded.invoice_service(), nullptr);
  EXPECT_TRUE(log.has("error - invoice_service could not be started"));
  EXPECT_TRUE(log.has("error - invoice_service.event_log_service wiring failed"));
  EXPECT_NE(degraded.background_service(), nullptr);
  EXPECT_NE(degraded.event_log_service(), nullptr);
  EXPECT_EQ(degraded.call("get_queue_status", json::array())["service_running"], false);
}

TEST_F(ServiceWiring, TheSpendingIssuerHookBelongsToTheBridgeUntilItsShutdown) {
  ASSERT_TRUE(services::spending_issuer_provider());
  services::get_issuer_repository().add(
      {{"nif", "B12345674"}, {"name", "Emisora"}, {"address", "Calle Mayor 1"}});
  // The outer call fetches the hook, the dereferenced one runs it. The issuer was added after the
  // bridge installed the hook, so its answer cannot date from installation.
  EXPECT_EQ((*services::spending_issuer_provider())(), "B12345674");

  // A later bridge installs its own; shutting down the first leaves it.
  auto later = std::make_unique<AppApi>(nullptr, &host);
  auto installed = services::spending_issuer_provider();
  api->shutdown();
  // Compares identity, not mere presence: the first shutdown must neither clear nor replace the
  // later bridge's hook.
  EXPECT_EQ(services::spending_issuer_provider(), installed);
  later->shutdown();
  EXPECT_FALSE(services::spending_issuer_provider());
}

// IndicadorMultiplesOT of the record XML the issuing service stored for a row.
std::string multiple_issuers_flag(services::StorageService& store, int64_t id) {
  std::string xml = store.with_connection([id](utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {id})
        .get<std::string>();
  });
  // Matching from the element's name skips any namespace prefix. The name has 20 characters and
  // ">" one, so at + 21 is the first character of the content: "IndicadorMultiplesOT>N" gives "N".
  // A missing element gives "", which equals neither expected flag.
  auto at = xml.find("IndicadorMultiplesOT>");
  return at == std::string::npos ? "" : xml.substr(at + 21, 1);
}

TEST_F(ServiceWiring, TheMultipleIssuersFlagFollowsTheIssuerCountOfEachIssue) {
  services::IssuerRepository& issuers = services::get_issuer_repository();
  issuers.add({{"nif", "B12345674"}, {"name", "Emisora"}, {"address", "Calle Mayor 1"}});
  auto issue = [&]() {
    models::Invoice invoice = services::testing::make_invoice({.issuer_nif = "B12345674"});
    // Emptied so that both issues do not ask for one number.
    invoice.invoice_number = "";
    auto result = api->invoice_service()->create_invoice(invoice, api->system_info(), "es",
                                                         /*generate_pdf=*/false,
                                                         /*auto_email=*/false);
    // EXPECT because gtest's ASSERT macros need a void function, and this lambda returns an id.
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  };
  int64_t single = issue();
  issuers.add({{"nif", "A58818501"}, {"name", "Otra"}, {"address", "Calle Sol 2"}});
  int64_t multiple = issue();
  // Read only after the second issuer exists, so "N" also shows that the earlier record was not
  // rewritten.
  EXPECT_EQ(multiple_issuers_flag(api->storage_service(), single), "N");
  EXPECT_EQ(multiple_issuers_flag(api->storage_service(), multiple), "S");
}

}  // namespace
}  // namespace qv::api
