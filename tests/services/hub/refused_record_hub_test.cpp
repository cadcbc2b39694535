// A store's rectificative the hub refuses past zero under its head office's cancellation, sent to
// the agency stand-in: the agency holds it, so it stays a link of the store's chain; the hub takes
// what follows it, the store goes on issuing and sending, and the refusal stays named until the
// store annuls the rectificative at the agency.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "config/secure_config.h"
#include "services/aeat/background_service_test_support.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/store/hub_sync_service.h"
#include "support/local_hub.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using invoice_test::SPANISH_NIF;

constexpr const char* TOKEN = "refused-token-1";
const std::string NAMED = "past_zero invoices/" + std::string(SPANISH_NIF) + "|RD|000001";

// One more installation of the issuer in the test's process, with its own store and sync.
struct Office {
  Office(const fs::path& folder, const std::string& url)
      : store(std::make_shared<StorageService>((folder / "invoices.db").string())),
        invoices(store, folder / "invoices"),
        config("office_hub.json"),
        sync(store, config, nullptr, "office-pc") {
    qv::testing::point_at_hub(config, url, TOKEN, "manager", "");
  }
  std::shared_ptr<StorageService> store;
  InvoiceService invoices;
  config::SecureConfig config;
  HubSyncService sync;
};

class RefusedRecordHubTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // The agency takes every record, and asks no wait between sends.
    stand_in_->answer_lines([](const std::string&) { return qv::testing::LineVerdict{}; }, "0");
    const std::string cert =
        stand_in_->ca().client_p12(root() / "own.p12", PASSWORD, holder(SPANISH_NIF)).string();
    hub_ = std::make_unique<qv::testing::LocalHub>(root() / "hub", TOKEN);
    config_ = std::make_unique<config::SecureConfig>("shop_hub.json");
    qv::testing::point_at_hub(*config_, hub_->url(), TOKEN, "store", "S1");
    shared_ = std::make_shared<StorageService>(db_file());
    invoices_ = std::make_unique<InvoiceService>(shared_, fs::path());
    queue(cert);
    sync_ = std::make_unique<HubSyncService>(shared_, *config_, nullptr, "shop-pc");
    office_ = std::make_unique<Office>(root() / "office", hub_->url());
    ASSERT_TRUE(sync_->run_cycle());
    ASSERT_TRUE(office_->sync.run_cycle());
  }
  void TearDown() override {
    office_.reset();
    sync_.reset();
    service_.reset();
    invoices_.reset();
    shared_.reset();
    hub_.reset();
    hub_sync::clear_flags();
    QueueTest::TearDown();
  }

  // The store issues, as the program does (the sync flags are the process's).
  int64_t issue(models::Invoice invoice) {
    sync_->apply_flags(json());
    const CreateInvoiceResult result = invoices_->create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }
  int64_t issue() { return issue(invoice_test::invoice_for(SPANISH_NIF, "A")); }

  // One cycle of the store: its status after it.
  json synced() {
    EXPECT_TRUE(sync_->run_cycle());
    return sync_->get_status();
  }

  // The hub's record of the row `id` of the store: null when the hub holds none.
  json at_hub(int64_t id, const std::string& member) {
    return utils::sqlite::Connection::open((root() / "hub" / "hub.db").string())
        .query_value("SELECT json_extract(payload, '$." + member +
                         "') FROM records WHERE sync_uid = ? AND op = 'upsert'",
                     {value("SELECT sync_uid FROM invoices WHERE id = ?", {id})});
  }

  std::unique_ptr<qv::testing::LocalHub> hub_;
  std::unique_ptr<config::SecureConfig> config_;
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<InvoiceService> invoices_;
  std::unique_ptr<HubSyncService> sync_;
  std::unique_ptr<Office> office_;
};

// The refused rectificative: sent to the agency before the cycle that pushes it, followed by
// A-000002 before that cycle; withdrawn when neither.
struct Case {
  const char* name;
  bool sent_first;
  bool followed;
};

class RefusedRecordAtHub : public RefusedRecordHubTest,
                           public ::testing::WithParamInterface<Case> {};

// A-000001 (121.00) is taken at the hub and the head office cancels it in full there. The store,
// which never pulls that cancellation, rectifies it by -60.50: the hub refuses the rectificative
// past zero. Sent to the agency before the cycle, or followed by A-000002 before it, the
// rectificative stays in the store's chain and the hub takes what follows it, holding the
// refused one as a link only; the store's act is its annulment, sent to the agency, which ends
// the naming and reaches the hub as an annulled version that bills nothing. Still queued with
// nothing after it, it leaves the chain, is never sent, and is deleted.
TEST_P(RefusedRecordAtHub, TheStoreGoesOnAndTheRefusalIsNamedUntilItsAct) {
  const Case& c = GetParam();
  const bool withdrawn = !c.sent_first && !c.followed;
  const int64_t first = issue();
  service_->process_pending_invoices();
  ASSERT_EQ(synced()["last_error"], "");
  ASSERT_TRUE(office_->sync.run_cycle());
  office_->sync.apply_flags(json());
  const json original = {{"invoice_series", "A"}, {"invoice_number", "000001"}};
  models::Invoice cancellation = invoice_test::difference_of(original, -100.0, SPANISH_NIF, "RO");
  ASSERT_TRUE(office_->invoices.create_invoice(cancellation, models::SystemInfo{}).success);
  ASSERT_TRUE(office_->sync.run_cycle());

  const int64_t refused = issue(invoice_test::difference_of(original, -50.0, SPANISH_NIF, "RD"));
  int64_t next = c.followed ? issue() : 0;
  if (c.sent_first) service_->process_pending_invoices();
  json s = synced();
  EXPECT_EQ(s["refused_records"], json::array({NAMED})) << s;
  if (!c.followed) next = issue();
  service_->process_pending_invoices();
  s = synced();
  EXPECT_EQ(s["chain_stopped"], "");
  EXPECT_NE(s["last_error"].get<std::string>().find(NAMED), std::string::npos) << s["last_error"];
  EXPECT_EQ(s["refused_records"], json::array({NAMED}));
  const auto hash_of = [&](int64_t id) {
    return value("SELECT hash_value FROM invoices WHERE id = ?", {id});
  };
  EXPECT_EQ(value("SELECT previous_hash FROM invoices WHERE id = ?", {next}),
            hash_of(withdrawn ? first : refused));
  EXPECT_EQ(at_hub(next, "hash_value"), hash_of(next));
  EXPECT_TRUE(at_hub(refused, "hash_value").is_null());
  EXPECT_EQ(status_of(next), "Correcto");
  EXPECT_EQ(status_of(refused), withdrawn ? "pending" : "Correcto");
  EXPECT_TRUE(shared_->verify_hash_chain(SPANISH_NIF));

  if (withdrawn) {
    EXPECT_TRUE(invoices_->delete_invoice(refused));
  } else {
    const json done = invoices_->annul_invoice(refused, models::SystemInfo{});
    ASSERT_EQ(done.value("success", false), true) << done;
    service_->process_pending_invoices();
    EXPECT_EQ(status_of(done["annulment_id"].get<int64_t>()), "Correcto");
  }
  s = synced();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(s["refused_records"], json::array());
  EXPECT_EQ(at_hub(refused, "annulled"), withdrawn ? json() : json(1));
  const int64_t after = issue();
  service_->process_pending_invoices();
  EXPECT_EQ(synced()["last_error"], "");
  EXPECT_EQ(at_hub(after, "hash_value"), hash_of(after));
  EXPECT_EQ(status_of(after), "Correcto");
  EXPECT_TRUE(shared_->verify_hash_chain(SPANISH_NIF));
}

INSTANTIATE_TEST_SUITE_P(, RefusedRecordAtHub,
                         ::testing::Values(Case{"queued_the_head", false, false},
                                           Case{"sent_to_the_agency", true, false},
                                           Case{"followed_before_the_cycle", false, true},
                                           Case{"sent_and_followed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::services::testing
