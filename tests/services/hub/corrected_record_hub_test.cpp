// A record the agency refused, corrected and synced: the hub takes the corrected version in the
// place of the refused one, keeps the links of the records that follow the refused version, and
// the installation goes on issuing and syncing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "config/secure_config.h"
#include "services/aeat/background_service_test_support.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "support/local_hub.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using invoice_test::SPANISH_NIF;

constexpr const char* TOKEN = "corrected-token-1";

// The refused record's place in a chain of three, and whether the hub held its refused version
// before the correction. Without a correction nothing is refused either.
struct Case {
  const char* name;
  int refused;
  bool correct;
  bool synced_before;
};

class CorrectedRecordHubTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    stand_in_->answer_records(
        [this](const qv::testing::StandInRecord& record) -> qv::testing::LineVerdict {
          // The agency refuses the first version of a chosen number and takes its correction.
          if (!record.correction && refused_.contains(record.number)) {
            return {"Incorrecto", "1100", "Valor no permitido"};
          }
          return {};
        },
        "0");
    const std::string cert =
        stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder(SPANISH_NIF)).string();
    hub_ = std::make_unique<qv::testing::LocalHub>(root() / "hub", TOKEN);
    config_ = std::make_unique<config::SecureConfig>("own_hub.json");
    qv::testing::point_at_hub(*config_, hub_->url(), TOKEN, "manager", "");
    shared_ = std::make_shared<StorageService>(db_file());
    invoices_ = std::make_unique<InvoiceService>(shared_, fs::path());
    queue(cert);
    sync_ = std::make_unique<HubSyncService>(shared_, *config_, nullptr, "own-pc");
    // Registered before it issues: every record it issues from then on is the hub's to hold.
    ASSERT_EQ(synced(), "");
  }
  void TearDown() override {
    sync_.reset();
    service_.reset();
    invoices_.reset();
    shared_.reset();
    hub_.reset();
    QueueTest::TearDown();
  }

  int64_t issue() {
    models::Invoice invoice =
        invoice_test::invoice_for(SPANISH_NIF, "A", {invoice_test::line(100.0)});
    const CreateInvoiceResult result = invoices_->create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }

  // One cycle; what it or the hub refused, empty when nothing.
  std::string synced() {
    const bool ran = sync_->run_cycle();
    const json status = sync_->get_status();
    const std::string error = status.value("last_error", std::string());
    return ran && error.empty() ? "" : "cycle: " + error;
  }

  // Number -> (fingerprint, previous fingerprint) of each invoice record, at the hub and here.
  using Links = std::map<std::string, std::pair<std::string, std::string>>;
  Links at_hub() const {
    return links(utils::sqlite::Connection::open((root() / "hub" / "hub.db").string()),
                 "SELECT json_extract(payload, '$.full_invoice_number'), json_extract(payload, "
                 "'$.hash_value'), COALESCE(json_extract(payload, '$.previous_hash'), '') FROM "
                 "records WHERE table_name = 'invoices' AND op = 'upsert'");
  }
  Links in_store() const {
    return links(conn(),
                 "SELECT full_invoice_number, hash_value, COALESCE(previous_hash, '') FROM "
                 "invoices WHERE invoice_type NOT LIKE 'SEED%'");
  }
  static Links links(utils::sqlite::Connection db, const std::string& sql) {
    Links out;
    for (const json& row : db.execute(sql).rows) {
      out[row[0].get<std::string>()] = {row[1].get<std::string>(), row[2].get<std::string>()};
    }
    return out;
  }

  std::set<std::string> refused_;
  std::unique_ptr<qv::testing::LocalHub> hub_;
  std::unique_ptr<config::SecureConfig> config_;
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<InvoiceService> invoices_;
  std::unique_ptr<HubSyncService> sync_;
};

class CorrectedRecordAtHub : public CorrectedRecordHubTest,
                             public ::testing::WithParamInterface<Case> {};

TEST_P(CorrectedRecordAtHub, TheHubTakesTheCorrectionInTheRefusedVersionsPlace) {
  const Case& c = GetParam();
  const std::string number = "A-00000" + std::to_string(c.refused);
  refused_ = {number};
  // The agency answers the records up to the refused one; the others are still to be sent.
  std::map<std::string, int64_t> ids;
  for (int i = 1; i <= 3; ++i) {
    ids["A-00000" + std::to_string(i)] = issue();
    if (i == c.refused) service_->process_pending_invoices();
  }
  ASSERT_TRUE(status_of(ids[number]).starts_with("Incorrecto")) << status_of(ids[number]);
  if (c.synced_before) {
    EXPECT_EQ(synced(), "");
  }
  if (c.correct) {
    const CorrectionResult corrected =
        invoices_->correct_rejected_invoice(ids[number], json::object(), {});
    ASSERT_TRUE(corrected.ok) << corrected.message;
  }
  EXPECT_EQ(synced(), "");
  // The answers change the records that follow the refused version: they reach the hub again.
  service_->process_pending_invoices();
  EXPECT_EQ(synced(), "");
  EXPECT_EQ(at_hub(), in_store());
  // The installation goes on issuing, and the hub takes what it issues.
  issue();
  EXPECT_EQ(synced(), "");
  EXPECT_EQ(at_hub(), in_store());
  EXPECT_TRUE(shared_->verify_hash_chain());
}

// The replaced version keeps its place at the hub: a record of another invoice that follows
// what it followed is a second record after it, refused as any other.
TEST_F(CorrectedRecordHubTest, AReplacedVersionsPlaceIsTakenOnce) {
  refused_ = {"A-000002"};
  std::map<std::string, int64_t> ids;
  for (int i = 1; i <= 3; ++i) {
    ids["A-00000" + std::to_string(i)] = issue();
    if (i == 2) service_->process_pending_invoices();
  }
  ASSERT_TRUE(invoices_->correct_rejected_invoice(ids["A-000002"], json::object(), {}).ok);
  ASSERT_EQ(synced(), "");
  const std::string uid =
      value("SELECT sync_uid FROM invoices WHERE id = ?", {ids["A-000003"]}).get<std::string>();
  const std::string first_hash =
      value("SELECT hash_value FROM invoices WHERE id = ?", {ids["A-000001"]}).get<std::string>();
  const hub::DeviceCredentials own{"own-pc", sync_->settings()["device_secret"].get<std::string>()};
  const struct {
    const char* name;
    std::string previous;
    const char* reason;
  } pushes[] = {
      {"after the record the replaced version followed", first_hash, "chain_continued"},
      {"after the corrected record", in_store()["A-000002"].first, ""},
  };
  for (const auto& push : pushes) {
    SCOPED_TRACE(push.name);
    json record = shared_->get_sync_payload("invoices", uid);
    record["sync_uid"] = std::string("raw-") + push.name;
    record["payload"]["invoice_number"] = "000009";
    record["payload"]["full_invoice_number"] = "A-000009";
    record["payload"]["previous_hash"] = push.previous;
    record["payload"]["hash_value"] = std::string(64, 'F');
    const json answer = hub_->core.push("default", own, json{{"records", json::array({record})}});
    const json& rejected = answer["rejected"];
    EXPECT_EQ(rejected.empty() ? "" : rejected[0].value("reason", std::string()), push.reason)
        << answer.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    , CorrectedRecordAtHub,
    ::testing::Values(Case{"no_correction", 1, false, true},
                      Case{"first_record_followed_by_two", 1, true, true},
                      Case{"middle_record", 2, true, true}, Case{"chain_head", 3, true, true},
                      Case{"first_record_corrected_before_the_hub_held_it", 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::services::testing
