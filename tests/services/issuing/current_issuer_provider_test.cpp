/*
 * Checks what CurrentIssuerProvider says about the active issuer: its profile, NIF, withholding
 * rate and last invoice series. The fixture builds a storage service, a config and an
 * IssuerRepository on them, and the provider works on that repository. Tests register issuers
 * through the repository, put invoice rows straight into the table with SQL, and compare the
 * provider's answers. The last test uses the process-wide provider and registry instead of the
 * fixture's.
 */
#include "services/issuing/current_issuer_provider.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

// The issuer that add() registers and that invoice() uses by default, so rows belong to the active
// issuer unless a test passes another NIF.
constexpr const char* ES_NIF = "B12345674";

class CurrentIssuerProviderTest : public testing::IsolatedTest {
 protected:
  // The order follows the constructors: the repository takes the storage and the config, and the
  // provider is built on the repository, which must already exist.
  void SetUp() override {
    IsolatedTest::SetUp();
    storage_ = std::make_shared<StorageService>();
    config_ = std::make_shared<config::SecureConfig>();
    repo_ = std::make_unique<IssuerRepository>(storage_, config_);
    provider_ = std::make_unique<CurrentIssuerProvider>(*repo_);
  }

  // The keys of `extra` replace or join the defaults, so {"irpf_rate": 7} keeps the NIF, name and
  // address. A failed ASSERT_TRUE returns from this helper only; the calling test goes on.
  void add(const char* extra = "{}") {
    json data = {{"nif", ES_NIF}, {"name", "Acme"}, {"address", "Calle 1"}};
    data.update(json::parse(extra));
    ASSERT_TRUE(repo_->add(data).ok);
  }

  // An invoice row of the issuer: series (none: NULL), number, timestamp, origin device.
  void invoice(const json& series, const char* full_number, const char* timestamp,
               const char* origin = "", const char* issuer_nif = ES_NIF) {
    // Bypasses the issuing code, so a test can choose timestamps, devices and a null series that
    // normal issuing would set for itself.
    storage_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "INSERT INTO invoices (invoice_series, full_invoice_number, generation_timestamp, "
          "issuer_nif, origin_device_id) VALUES (?, ?, ?, ?, ?)",
          {series, full_number, timestamp, issuer_nif, origin});
    });
  }

  // Members are destroyed in reverse order, so the provider goes before the repository it was
  // built on. Keep this order.
  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<config::SecureConfig> config_;
  std::unique_ptr<IssuerRepository> repo_;
  std::unique_ptr<CurrentIssuerProvider> provider_;
};

TEST_F(CurrentIssuerProviderTest, NothingRegistered) {
  EXPECT_EQ(provider_->list_issuers(), json::array());
  EXPECT_TRUE(provider_->get_profile().is_null());
  EXPECT_EQ(provider_->get_active_nif(), "");
  EXPECT_EQ(provider_->get_irpf_rate(), 0.0);
  EXPECT_EQ(provider_->get_last_series_info(), json::object());
  EXPECT_FALSE(provider_->set_active(ES_NIF));
}

// The rate of 7 and the invoice are stored first, so that the zero and the empty object below
// can't come from data that was never there.
TEST_F(CurrentIssuerProviderTest, ActiveIssuerGoneFromTheTable) {
  add(R"({"activity_type": "professional", "irpf_rate": 7})");
  invoice("F", "F-000001", "2024-03-15T10:00:00");
  storage_->with_connection(
      [](utils::sqlite::Connection& conn) { conn.execute("DELETE FROM issuers"); });
  // The setting outlives the deleted row, yet the provider must answer as if no issuer were active
  // and not hand out this NIF.
  EXPECT_EQ(config_->get("active_issuer_nif"), ES_NIF);
  EXPECT_TRUE(provider_->get_profile().is_null());
  EXPECT_EQ(provider_->get_active_nif(), "");
  EXPECT_EQ(provider_->get_irpf_rate(), 0.0);
  EXPECT_EQ(provider_->get_last_series_info(), json::object());
}

// A business gets 0 even with 15 stored, and a professional gets the stored rate, whether number
// or numeric text. A NULL rate gives 15, but a stored 0 stays 0 and does not turn into that
// default.
TEST_F(CurrentIssuerProviderTest, WithholdingRateOfTheActiveIssuer) {
  const struct {
    const char* issuer;
    const char* stored_rate;  // SQL written into the row afterwards, or null
    double expected;
  } cases[] = {
      {R"({"activity_type": "business", "irpf_rate": 15})", nullptr, 0.0},
      {R"({"activity_type": "professional", "irpf_rate": 7})", nullptr, 7.0},
      {R"({"activity_type": "professional", "irpf_rate": "7.5"})", nullptr, 7.5},
      {R"({"activity_type": "professional", "irpf_rate": 0})", nullptr, 0.0},
      {R"({"activity_type": "professional"})", "NULL", 15.0},  // no rate stored
      {R"({"activity_type": "professional"})", "'7.25'", 7.25},
  };
  for (const auto& c : cases) {
    // The same NIF is added on each pass, so adding a registered issuer again must succeed and its
    // new activity and rate must take effect.
    add(c.issuer);
    if (c.stored_rate) {
      storage_->with_connection([&](utils::sqlite::Connection& conn) {
        // The value is spliced in as an SQL literal, which keeps NULL (no rate) apart from '7.25'
        // (a rate stored as text).
        conn.execute(std::string("UPDATE issuers SET irpf_rate = ") + c.stored_rate);
      });
    }
    EXPECT_EQ(provider_->get_irpf_rate(), c.expected) << c.issuer;
  }
  storage_->with_connection([](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE issuers SET activity_type = 'Professional', irpf_rate = 9");
  });
  EXPECT_EQ(provider_->get_irpf_rate(), 0.0);  // compared exactly
}

// The newest timestamp among the issuer's own rows wins, not the largest id or number: Z-000009 is
// inserted after F-000002 but is a day older. M-000050 and X-000001 are newer than both and are
// still passed over.
TEST_F(CurrentIssuerProviderTest, LastSeriesInfoOfTheActiveIssuer) {
  add();
  EXPECT_EQ(provider_->get_last_series_info(), json::object());

  invoice("F", "F-000001", "2024-03-15T10:00:00");
  invoice("F", "F-000002", "2024-03-15T10:00:00");  // same instant: the larger id wins
  invoice("Z", "Z-000009", "2024-03-14T10:00:00");
  invoice("M", "M-000050", "2024-03-16T10:00:00", "other-device");   // mirrored rows never count
  invoice("X", "X-000001", "2099-01-01T00:00:00", "", "12345678Z");  // another issuer
  EXPECT_EQ(provider_->get_last_series_info(),
            json::parse(R"({"series": "F", "last_number": "F-000002"})"));

  // The 2041 timestamp makes this the newest row, and its missing series must come back as "" and
  // not as null.
  invoice(nullptr, "000003", "2041-01-01T00:00:00");
  EXPECT_EQ(provider_->get_last_series_info(),
            json::parse(R"({"series": "", "last_number": "000003"})"));
}

TEST_F(CurrentIssuerProviderTest, OnlyMirroredInvoices) {
  add();
  invoice("F", "F-000001", "2024-03-15T10:00:00", "other-device");
  EXPECT_EQ(provider_->get_last_series_info(), json::object());
}

TEST_F(CurrentIssuerProviderTest, UnreadableDatabaseGivesAnEmptyMapAndOneDebugLine) {
  // The registry works on a store of its own; the installation's database is damaged.
  auto storage = std::make_shared<StorageService>((root() / "registry.db").string());
  IssuerRepository repo(storage, config_);
  ASSERT_TRUE(repo.add({{"nif", ES_NIF}, {"name", "Acme"}, {"address", "Calle 1"}}).ok);
  CurrentIssuerProvider provider(repo);
  {
    // The provider reads the last series from this path although its repository works on
    // registry.db. The issuer is therefore still found, and the invoice query is what fails.
    std::ofstream damaged(StorageService::resolve_db_path(), std::ios::trunc);
    damaged << "this is not a database, only text that is long enough to be read as a header";
  }
  auto logger = utils::get_logger("services.current_issuer_provider");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  // The message is logged at debug level, so a higher level would leave the sink empty. Level and
  // sink are put back before the assertions, as an ASSERT that fails leaves the test at once.
  logger->set_level(spdlog::level::debug);
  const json info = provider.get_last_series_info();
  logger->set_level(level);
  logger->sinks().pop_back();
  EXPECT_EQ(info, json::object());
  const auto lines = sink->last_raw();
  // Has to be an ASSERT: with no line captured, lines[0] below would read past the end of an empty
  // vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(std::string(lines[0].payload.begin(), lines[0].payload.end()),
            "Could not read last series info: file is not a database");
}

TEST_F(CurrentIssuerProviderTest, ProcessWideProviderSharesTheProcessWideRegistry) {
  CurrentIssuerProvider& provider = get_current_issuer_provider();
  EXPECT_EQ(&provider, &get_current_issuer_provider());
  IssuerRepository& repo = get_issuer_repository();
  ASSERT_TRUE(repo.add({{"nif", ES_NIF}, {"name", "Acme"}, {"address", "Calle 1"}}).ok);
  ASSERT_TRUE(repo.add({{"nif", "12345678Z"}, {"name", "Ana"}, {"address", "Calle 2"}}).ok);
  // The first issuer added became active without a set_active call, and adding the second did not
  // change that.
  EXPECT_EQ(provider.get_active_nif(), ES_NIF);
  // The switch is made once through each side and read through the other, which fails if either
  // keeps its own copy of the active NIF.
  ASSERT_TRUE(provider.set_active("12345678Z"));
  EXPECT_EQ(repo.get_active_nif(), "12345678Z");
  ASSERT_TRUE(repo.set_active(ES_NIF));
  EXPECT_EQ(provider.get_active_nif(), ES_NIF);
  EXPECT_EQ(provider.list_issuers().size(), 2u);
}

}  // namespace
}  // namespace qv::services
