/*
 * Drives IssuerRepository through its public calls against a real StorageService and SecureConfig,
 * with no mocks. Input goes in as JSON through add or update, and the tests read the outcome back
 * through get, list_issuers and the active and manager getters, or from log lines caught by a sink
 * on the repository's logger. Rows and the manager flag live in the store, while the active
 * pointer lives in the config under active_issuer_nif, so some tests change one side directly to
 * reach a state the repository would not produce itself. Order matters within a test: the first
 * issuer added becomes the active one, and later steps rely on that.
 */
#include "services/issuing/issuer_repository.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

// The last digit is a real check digit: 2+4+6 = 12, the doubled odd places of 1234567 give 2+6+1+5
// = 14, and 26 needs 4 to reach 30. Changing a digit makes add refuse it, as the B12345678 case
// shows.
constexpr const char* ES_NIF = "B12345674";
constexpr const char* DE_NIF = "DE136695976";

class IssuerRepositoryTest : public testing::IsolatedTest {
 protected:
  // The base SetUp runs before storage and config are built, and the sink is attached last, so
  // lines logged while the repository is constructed are not captured.
  void SetUp() override {
    IsolatedTest::SetUp();
    storage_ = std::make_shared<StorageService>();
    config_ = std::make_shared<config::SecureConfig>();
    repo_ = std::make_unique<IssuerRepository>(storage_, config_);
    logger_ = utils::get_logger("services.issuer_repository");
    logger_->sinks().push_back(sink_);
  }
  // Takes off the last sink, which is the one SetUp pushed as long as a test adds none of its own.
  // Without this, a logger that outlives the fixture would go on feeding the sinks of finished
  // tests.
  void TearDown() override {
    logger_->sinks().pop_back();
    IsolatedTest::TearDown();
  }

  // Keys in extra replace the defaults, since update overwrites: {"address": " "} turns "Calle 1"
  // into a blank. extra must be a JSON object.
  static json issuer(const char* nif, const char* name = "Acme", const char* extra = "{}") {
    json data = {{"nif", nif}, {"name", name}, {"address", "Calle 1"}};
    data.update(json::parse(extra));
    return data;
  }

  // Comparing the message instead of ok prints the refusal reason on failure. The ASSERT leaves
  // only this helper, so the calling test carries on after a failed add.
  void add_ok(const json& data) { ASSERT_EQ(repo_->add(data).message, "") << data.dump(); }

  // Gives the captured lines of exactly this level, oldest first. The payloads are copied into
  // strings because they point into the buffers returned by last_raw, which are gone after the
  // loop.
  std::vector<std::string> lines(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      if (msg.level == level) out.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    return out;
  }

  // The number is fixed and only two columns are filled, which is enough for the repository to
  // count the invoice against its issuer.
  void insert_invoice(const std::string& issuer_nif) {
    storage_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("INSERT INTO invoices (invoice_number, issuer_nif) VALUES ('000001', ?)",
                   {issuer_nif});
    });
  }

  // Goes round the repository, for states its own methods do not reach, such as issuers without a
  // manager, and for triggers that make a write fail.
  void sql(const std::string& statement) {
    storage_->with_connection([&](utils::sqlite::Connection& conn) { conn.execute(statement); });
  }

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<config::SecureConfig> config_;
  std::unique_ptr<IssuerRepository> repo_;
  std::shared_ptr<spdlog::logger> logger_;
  // Built with the fixture, so it exists before SetUp attaches it. It holds the last 32 messages;
  // a test that logs more loses the oldest ones, and checks on the first lines would then fail.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
};

TEST_F(IssuerRepositoryTest, FirstStartIsEmpty) {
  EXPECT_EQ(repo_->list_issuers(), json::array());
  EXPECT_EQ(repo_->get_active_nif(), "");
  EXPECT_TRUE(repo_->get_active().is_null());
  EXPECT_TRUE(repo_->get_manager().is_null());
}

TEST_F(IssuerRepositoryTest, AddRefusesBadInputAndWritesNothing) {
  // The expected texts also fix the order of the checks: an input with both key and name empty
  // reports the key. Blanks count as missing, so "  " is no name and " " is no address.
  const struct {
    json data;
    const char* message;
  } cases[] = {
      {issuer("", ""), "NIF is required"},  // the key is checked before the name
      {issuer("B12345678"), "Invalid NIF checksum: B12345678"},
      {issuer(DE_NIF, "Acme", R"({"country_code": "DEU", "secondary_id": "DE1"})"),
       "Invalid secondary ID"},
      {issuer(ES_NIF, "Acme", R"({"currency": "EURO"})"), "Invalid currency"},
      {issuer(ES_NIF, "  "), "Name is required"},
      {issuer(ES_NIF, "Acme", R"({"address": " "})"), "Address is required"},
  };
  for (const auto& c : cases) {
    const IssuerResult result = repo_->add(c.data);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message) << c.data.dump();
  }
  // All cases share one repository, so a single row or pointer left by any of them shows here. An
  // accepted add would have set the pointer as well.
  EXPECT_EQ(repo_->list_issuers(), json::array());
  EXPECT_EQ(repo_->get_active_nif(), "");
}

TEST_F(IssuerRepositoryTest, AddStoresNormalisedFields) {
  // The key loses its blanks and hyphen and is put in capitals: " b-1234 5674 " is stored as
  // B12345674. The unknown field "ignored" does not cause a refusal.
  add_ok(json::parse(R"({"nif": " b-1234 5674 ", "name": " Acme SL ", "address": " Calle 1 ",
      "email": " a@b.es ", "notes": null, "country_code": "es", "activity_type": "professional",
      "irpf_rate": " 15 ", "default_clave_regimen": "3", "currency": "usd",
      "vat_registered": 0, "ignored": "x"})"));
  const json row = repo_->get(ES_NIF);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["name"], "Acme SL");
  EXPECT_EQ(row["address"], "Calle 1");
  EXPECT_EQ(row["email"], "a@b.es");
  // A null text field is stored as an empty string, so readers get a string back.
  EXPECT_EQ(row["notes"], "");
  EXPECT_EQ(row["country_code"], "ESP");
  EXPECT_EQ(row["activity_type"], "professional");
  EXPECT_EQ(row["irpf_rate"], 15.0);
  EXPECT_EQ(row["default_clave_regimen"], "03");
  EXPECT_EQ(row["currency"], "USD");
  // The input was the number 0. In this JSON library 0 and false are not equal, so the row has to
  // return a real boolean.
  EXPECT_EQ(row["vat_registered"], false);
  EXPECT_EQ(row["is_manager"], false);
  EXPECT_TRUE(repo_->get("b12345674").is_null());  // keys are used exactly as stored
}

TEST_F(IssuerRepositoryTest, ActivityRateAndRegimeKey) {
  // The activity must match "professional" exactly, and any other value becomes "business" with
  // rate 0. Regime keys run from 1 to 20 and are padded to two digits: 3 gives "03", while 0, 21
  // and "3.5" fall back to "01". Digits followed by a blank and text still count, so "02
  // (exportación)" gives "02". That entry needs the j delimiter because its text contains the
  // characters that would end a plain raw string.
  const struct {
    const char* extra;
    const char* activity;
    double rate;
    const char* regime;
  } cases[] = {
      {R"({"activity_type": "Professional", "irpf_rate": 15})", "business", 0.0, "01"},
      {R"({"activity_type": "professional", "irpf_rate": "15"})", "professional", 15.0, "01"},
      {R"({"activity_type": "professional", "irpf_rate": "abc"})", "professional", 0.0, "01"},
      {R"({"activity_type": "professional", "irpf_rate": null})", "professional", 0.0, "01"},
      {R"({"activity_type": "professional"})", "professional", 0.0, "01"},
      {R"({"activity_type": "business", "irpf_rate": 15})", "business", 0.0, "01"},
      {R"({"activity_type": null, "irpf_rate": 15})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": null})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": "letters"})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": 0})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": "21"})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": "3.5"})", "business", 0.0, "01"},
      {R"({"default_clave_regimen": 3})", "business", 0.0, "03"},
      {R"({"default_clave_regimen": "20"})", "business", 0.0, "20"},
      {R"j({"default_clave_regimen": "02 (exportación)"})j", "business", 0.0, "02"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same row, so a value left from the case before would show: "abc"
    // must give 0.0 right after a case that stored 15.0.
    add_ok(issuer(ES_NIF, "Acme", c.extra));
    const json row = repo_->get(ES_NIF);
    EXPECT_EQ(row["activity_type"], c.activity) << c.extra;
    EXPECT_EQ(row["irpf_rate"], c.rate) << c.extra;
    EXPECT_EQ(row["default_clave_regimen"], c.regime) << c.extra;
  }
}

TEST_F(IssuerRepositoryTest, FirstIssuerBecomesActiveAndTheManagerFlagMoves) {
  add_ok(issuer(ES_NIF));
  EXPECT_EQ(repo_->get_active_nif(), ES_NIF);
  EXPECT_EQ(repo_->get_active()["nif"], ES_NIF);
  // Becoming active does not make an issuer the manager; that takes the flag in the input.
  EXPECT_TRUE(repo_->get_manager().is_null());

  // The flag is accepted as the number 1 as well as true.
  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU", "is_manager": 1})"));
  EXPECT_EQ(repo_->get_active_nif(), ES_NIF);  // later issuers leave the pointer alone
  EXPECT_EQ(repo_->get_manager()["nif"], DE_NIF);

  add_ok(issuer("12345678Z", "Ana", R"({"is_manager": true})"));
  EXPECT_EQ(repo_->get_manager()["nif"], "12345678Z");
  // At most one issuer is manager, so giving the flag to a new one must clear it on the old row.
  EXPECT_EQ(repo_->get(DE_NIF)["is_manager"], false);

  std::vector<std::string> order;
  for (const json& row : repo_->list_issuers()) order.push_back(row["nif"]);
  // Registration order, not key or name order: 12345678Z would sort first by key, and Ana would
  // come before GmbH by name.
  EXPECT_EQ(order, (std::vector<std::string>{ES_NIF, DE_NIF, "12345678Z"}));
  const std::vector<std::string> info = lines(spdlog::level::info);
  // The pointer is set, and logged, before the registration line is written. Only the first two
  // lines are compared, as the later adds log too.
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 2),
            (std::vector<std::string>{"Active issuer set to: B12345674",
                                      "Issuer registered: B12345674 (Acme)"}));
}

// A second add with a known key replaces the fields but keeps the row's identity. Fields that are
// not sent go back to their defaults, so town becomes empty, unlike in update, where they stay.
TEST_F(IssuerRepositoryTest, RegisteringAKeyAgainOverwritesIt) {
  add_ok(issuer(ES_NIF, "Acme", R"({"is_manager": true, "town": "Vigo"})"));
  const json first = repo_->get(ES_NIF);
  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU"})"));
  add_ok(issuer(ES_NIF, "Acme Two", R"({"is_manager": false})"));
  const json again = repo_->get(ES_NIF);
  EXPECT_EQ(again["name"], "Acme Two");
  EXPECT_EQ(again["town"], "");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["created_at"], first["created_at"]);
  EXPECT_EQ(again["is_manager"], false);  // as the new input asks
  EXPECT_EQ(repo_->get_active_nif(), ES_NIF);
  EXPECT_EQ(repo_->list_issuers().size(), 2u);
}

TEST_F(IssuerRepositoryTest, IssuerWithoutTaxIdGetsAndKeepsAnInternalKey) {
  add_ok(json::parse(R"({"name": "Ltd", "address": "1 High St", "country_code": "GBR"})"));
  // The caller never sees the generated key in its input, so the test fetches it through the
  // active pointer, which the first issuer always takes.
  const std::string key = repo_->get_active_nif();
  ASSERT_EQ(key.size(), 9u);
  EXPECT_EQ(key[0], '~');
  // Sending the key back is what makes this an overwrite; the input still has no tax ID to
  // identify the row by.
  add_ok(json::parse(R"({"name": "Ltd 2", "address": "1 High St", "country_code": "GBR",
                         "key": ")" +
                     key + R"("})"));
  EXPECT_EQ(repo_->list_issuers().size(), 1u);
  EXPECT_EQ(repo_->get(key)["name"], "Ltd 2");
}

TEST_F(IssuerRepositoryTest, Update) {
  add_ok(issuer(ES_NIF, "Acme",
                R"({"activity_type": "professional", "irpf_rate": 15, "currency": "usd",
                    "secondary_id": "X-1", "vat_registered": false, "is_manager": true})"));
  add_ok(json::parse(R"({"name": "Ltd", "address": "1 High St", "country_code": "GBR"})"));
  // The second row in registration order; its key is generated, so it has to be looked up.
  const std::string uk_key = repo_->list_issuers()[1]["nif"];

  EXPECT_EQ(repo_->update("B00000000", json::object()).message, "Issuer not found");
  // A name that is sent must not be empty, while one that is left out is not checked and keeps its
  // stored value.
  EXPECT_EQ(repo_->update(ES_NIF, json::parse(R"({"name": ""})")).message, "Name is required");
  EXPECT_EQ(repo_->update(ES_NIF, json::parse(R"({"address": null})")).message,
            "Address is required");

  // Without a rate the stored one stays; another nif in the input is ignored; the later
  // fields that are not sent stay as stored.
  ASSERT_TRUE(repo_->update(ES_NIF, json::parse(R"({"town": " Lugo ", "nif": "12345678Z"})")).ok);
  json row = repo_->get(ES_NIF);
  EXPECT_EQ(row["town"], "Lugo");
  EXPECT_EQ(row["irpf_rate"], 15.0);
  EXPECT_EQ(row["currency"], "USD");
  EXPECT_EQ(row["secondary_id"], "X-1");
  EXPECT_EQ(row["vat_registered"], false);
  EXPECT_TRUE(repo_->get("12345678Z").is_null());

  ASSERT_TRUE(repo_->update(ES_NIF, json::parse(R"({"activity_type": "business"})")).ok);
  // Leaving "professional" resets the rate although the input did not mention it.
  EXPECT_EQ(repo_->get(ES_NIF)["irpf_rate"], 0.0);
  // An empty currency is accepted and clears the field; only a non-empty one has to look like a
  // code.
  ASSERT_TRUE(repo_->update(ES_NIF, json::parse(R"({"currency": ""})")).ok);
  EXPECT_EQ(repo_->get(ES_NIF)["currency"], "");
  EXPECT_EQ(repo_->update(ES_NIF, json::parse(R"({"currency": "EURO"})")).message,
            "Invalid currency");

  // An internal key cannot move to a country that requires a tax ID.
  EXPECT_EQ(repo_->update(uk_key, json::parse(R"({"country_code": "ESP"})")).message,
            "Invalid NIF checksum: " + uk_key);
  EXPECT_EQ(repo_->get(uk_key)["country_code"], "GBR");
  // GB is read as GBR, so the country does not change and the internal key remains valid.
  EXPECT_TRUE(repo_->update(uk_key, json::parse(R"({"country_code": "GB", "town": "Leeds"})")).ok);
  EXPECT_EQ(repo_->get(uk_key)["town"], "Leeds");

  // The manager flag is never cleared by an update; it moves when another is made manager.
  ASSERT_TRUE(repo_->update(ES_NIF, json::parse(R"({"is_manager": false})")).ok);
  EXPECT_EQ(repo_->get_manager()["nif"], ES_NIF);
  ASSERT_TRUE(repo_->update(uk_key, json::parse(R"({"is_manager": true})")).ok);
  EXPECT_EQ(repo_->get_manager()["nif"], uk_key);
  EXPECT_EQ(repo_->get(ES_NIF)["is_manager"], false);
  // Refused input is reported through the result alone; the error level is kept for failures of
  // the store.
  EXPECT_TRUE(lines(spdlog::level::err).empty());
}

TEST_F(IssuerRepositoryTest, StoreFailuresInTheGuardedStep) {
  // The trigger makes SQLite abort the insert, and its text must arrive unchanged in both the
  // result and the log.
  sql("CREATE TRIGGER refuse_issuers BEFORE INSERT ON issuers BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  IssuerResult result = repo_->add(issuer(ES_NIF));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "disk says no");
  EXPECT_EQ(lines(spdlog::level::err),
            std::vector<std::string>{"Failed to save issuer B12345674: disk says no"});
  sql("DROP TRIGGER refuse_issuers");

  // The row stays when the later fields fail, but it is neither made manager nor active.
  sql("CREATE TRIGGER refuse_currency BEFORE UPDATE OF currency ON issuers BEGIN "
      "SELECT RAISE(ABORT, 'no currency'); END");
  // The currency is written by an UPDATE after the insert, so this trigger lets the row in and
  // stops the step that follows.
  result = repo_->add(issuer(ES_NIF, "Acme", R"({"currency": "usd", "is_manager": true})"));
  EXPECT_EQ(result.message, "no currency");
  EXPECT_FALSE(repo_->get(ES_NIF).is_null());
  EXPECT_EQ(repo_->get_active_nif(), "");
  EXPECT_TRUE(repo_->get_manager().is_null());

  // Works with the trigger still in place, because no currency is sent and that column is then not
  // updated.
  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU"})"));
  result = repo_->update(DE_NIF, json::parse(R"({"currency": "chf"})"));
  EXPECT_EQ(result.message, "no currency");
  EXPECT_EQ(lines(spdlog::level::err).back(), "Failed to update issuer DE136695976: no currency");
}

TEST_F(IssuerRepositoryTest, Delete) {
  add_ok(issuer(ES_NIF));
  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU", "is_manager": true})"));
  insert_invoice(ES_NIF);
  EXPECT_EQ(repo_->count_invoices(ES_NIF), 1);
  // This issuer is both active and invoiced, and the invoice check answers first. Once the
  // invoices are gone, the active check blocks the same call.
  EXPECT_EQ(repo_->delete_(ES_NIF).message, "issuers_delete_has_invoices");
  sql("DELETE FROM invoices");
  EXPECT_EQ(repo_->delete_(ES_NIF).message, "issuers_delete_active_blocked");
  EXPECT_EQ(repo_->delete_("B00000000").message, "Issuer not found");
  EXPECT_TRUE(repo_->delete_(DE_NIF).ok);
  // The manager may be deleted, and no other issuer is given the flag in its place.
  EXPECT_TRUE(repo_->get_manager().is_null());
  EXPECT_EQ(lines(spdlog::level::info).back(), "Issuer deleted: DE136695976");
}

TEST_F(IssuerRepositoryTest, ActivePointerAcceptsOnlyRegisteredIssuers) {
  add_ok(issuer(ES_NIF));
  EXPECT_FALSE(repo_->set_active("B00000000"));
  EXPECT_EQ(lines(spdlog::level::warn),
            std::vector<std::string>{"Refusing to set active: unknown NIF B00000000"});
  EXPECT_EQ(repo_->get_active_nif(), ES_NIF);
  EXPECT_FALSE(repo_->set_manager("B00000000"));
  EXPECT_TRUE(repo_->get_manager().is_null());

  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU"})"));
  EXPECT_TRUE(repo_->set_active(DE_NIF));
  // A separate SecureConfig object reads the value, which shows that it is stored and not just
  // held in config_.
  EXPECT_EQ(config::SecureConfig().get("active_issuer_nif"), DE_NIF);  // seen by every reader

  // A pointer to a row that is gone: no active issuer, and add does not take it over.
  config_->set("active_issuer_nif", "ZZ999");
  EXPECT_TRUE(repo_->get_active().is_null());
  add_ok(issuer("12345678Z", "Ana"));
  // add sets the pointer only when it is empty; one that names a missing issuer counts as set.
  EXPECT_EQ(repo_->get_active_nif(), "ZZ999");
}

TEST_F(IssuerRepositoryTest, DefaultElectManagerIfNone) {
  EXPECT_EQ(repo_->default_elect_manager_if_none(" b12345674 "), std::nullopt);
  add_ok(issuer(ES_NIF));
  add_ok(issuer(DE_NIF, "GmbH", R"({"country_code": "DEU"})"));

  // With no manager yet, this call elects the active issuer and stores the flag, so the next call
  // finds a manager and ignores its argument.
  EXPECT_EQ(repo_->default_elect_manager_if_none("X9"), ES_NIF);  // no match: the active one
  EXPECT_EQ(repo_->default_elect_manager_if_none(" de136695976 "), ES_NIF);  // one exists
  // Cleared with SQL because update never takes the flag away.
  sql("UPDATE issuers SET is_manager = 0");
  // The argument is trimmed and put in capitals before the lookup, and a match wins over the
  // active issuer.
  EXPECT_EQ(repo_->default_elect_manager_if_none(" de136695976 "), DE_NIF);
  EXPECT_EQ(repo_->get_manager()["nif"], DE_NIF);

  sql("UPDATE issuers SET is_manager = 0");
  config_->set("active_issuer_nif", "");
  // Without an argument or an active issuer nothing is elected, even though two issuers are
  // stored.
  EXPECT_EQ(repo_->default_elect_manager_if_none(), std::nullopt);
  EXPECT_TRUE(repo_->get_manager().is_null());
}

}  // namespace
}  // namespace qv::services
