#include "services/event_log/event_log_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "services/signing/test_certificates.h"
#include "services/store/storage_test_support.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service_events.h"
#include "services/verifactu/xml_service_signing.h"
#include "support/xml_checks.h"

namespace qv::services::testing {
namespace {

models::SystemInfo identity() {
  models::SystemInfo info;
  info.producer_name = "Productora";
  info.producer_nif = "B87654321";
  info.system_name = "Quorvanta Divuvaz";
  info.system_id = "01";
  info.version = "1.0";
  info.installation_number = "0001";
  return info;
}

class EventLogTest : public StoreTest {
 protected:
  EventLogService& log(std::shared_ptr<const EventXmlBuilder> xml = nullptr) {
    EventLogEnvironment environment{
        .system_info = identity,
        .active_nif = [this] { return active_; },
        .fallback_path = default_event_log_environment().fallback_path,
        .app_version = {},
        .issuer_name = [](const std::string& nif) { return "Comercio " + nif; }};
    service_ = std::make_unique<EventLogService>(
        store(), hash_, std::move(xml),
        [this](const std::string& channel, const json& payload) {
          std::lock_guard lock(mutex_);
          emitted_.push_back({channel, payload});
          if (emitter_throws_) throw std::runtime_error("page gone");
        },
        environment);
    return *service_;
  }
  std::filesystem::path fallback() const { return data_dir() / "data" / "aeat_communication.log"; }
  std::vector<json> events(const std::string& nif = "") {
    std::vector<json> rows = store().get_events({.issuer_nif = nif});
    std::reverse(rows.begin(), rows.end());
    return rows;
  }

  HashService hash_;
  std::string active_ = "B12345678";
  std::unique_ptr<EventLogService> service_;
  bool emitter_throws_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> emitted_;
};

TEST_F(EventLogTest, EventsChainPerIssuerAndAreAnnounced) {
  EventLogService& service = log(std::make_shared<EventXmlBuilder>(RecordSigner{}));
  json detail = {{"version", "1.0"}};
  const json first = service.record_event("SIF_ARRANQUE_NO_VERIFACTU", detail);
  detail["version"] = "changed";
  ASSERT_EQ(first["ok"], true) << first;
  const json second = service.record_event("SIF_APAGADO");
  active_ = "A58818501";
  service.record_event("SIF_APAGADO", json::object());
  active_ = "B12345678";
  const json third = service.record_event("CAMBIO_CONFIG_OT", {{"path", "save_issuer"}});

  const auto rows = events("B12345678");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["previous_hash"], "");
  EXPECT_EQ(rows[0]["is_first_record"], true);
  EXPECT_EQ(rows[0]["event_detail"], json({{"version", "1.0"}}));
  EXPECT_EQ(rows[1]["previous_hash"], first["hash_value"]);
  EXPECT_EQ(rows[1]["previous_event_id"], std::to_string(first["id"].get<int64_t>()));
  EXPECT_EQ(rows[1]["event_detail"], json::object());
  EXPECT_EQ(rows[2]["previous_hash"], second["hash_value"]);
  EXPECT_EQ(events("A58818501").at(0)["is_first_record"], true);
  EXPECT_TRUE(store().verify_event_chain("B12345678"));
  EXPECT_EQ(rows[2]["system_info"]["producer_nif"], "B87654321");
  EXPECT_NE(rows[2]["signed_xml"].get<std::string>().find(
                "<sf:OtrosDatosEvento>CAMBIO_CONFIG_OT</sf:OtrosDatosEvento>"),
            std::string::npos);
  // The stored fingerprint is the event fingerprint of the stored record.
  const models::RegistroEvento stored = models::RegistroEvento::from_dict(rows[2]);
  EXPECT_EQ(hash_.generate_event_hash(stored, second["hash_value"]), third["hash_value"]);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(emitted_.size(), 4u);
  EXPECT_EQ(emitted_[0].first, "events:appended");
  EXPECT_EQ(emitted_[0].second["is_first_record"], true);
  EXPECT_EQ(emitted_[3].second["id"], third["id"]);
}

TEST_F(EventLogTest, OutsideTheLocalModeOrWithoutIssuerNothingIsStored) {
  EventLogService& service = log();
  set_mode("preproduction");
  EXPECT_EQ(service.record_event("SIF_APAGADO"),
            json({{"ok", true}, {"skipped", "not_local_mode"}}));
  EXPECT_EQ(service.record_signing_failure("c", "e")["skipped"], "not_local_mode");
  set_mode("local_compliance");
  active_ = "";
  EXPECT_EQ(service.record_event("SIF_APAGADO"),
            json({{"ok", false}, {"error", "no_active_issuer"}}));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(std::filesystem::exists(fallback()));
  emitter_throws_ = true;
  active_ = "B12345678";
  EXPECT_EQ(service.record_event("SIF_APAGADO")["ok"], true);
}

TEST_F(EventLogTest, AFailedAppendIsRecordedOnTheChainAndADoubleFaultInTheFallback) {
  EventLogService& service = log();
  service.record_event("SIF_ARRANQUE_NO_VERIFACTU");
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON eventos WHEN NEW.event_type = 'RESTAURACION_COPIA' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const json failed = service.record_event("RESTAURACION_COPIA", {{"source_path", "x"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("disk says no"), std::string::npos);
  auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["event_type"], "FALLO_GENERACION_HUELLA_FIRMA");
  EXPECT_EQ(rows[1]["event_detail"]["context"], "append:RESTAURACION_COPIA");
  EXPECT_EQ(rows[1]["previous_hash"], rows[0]["hash_value"]);

  exec("DROP TRIGGER refuse");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON eventos BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(service.record_event("SIF_APAGADO")["ok"], false);
  EXPECT_EQ(service.record_signing_failure("invoice_xml:A-1", "no key")["ok"], false);
  const std::string lines = qv::testing::read_file(fallback());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(
      lines.find("] EventLogService fallback: double-fault on FALLO_GENERACION_HUELLA_FIRMA: "),
      std::string::npos);
  EXPECT_EQ(events().size(), 2u);
  // The guard is down again: the next event goes through.
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(service.record_event("SIF_APAGADO")["ok"], true);
}

TEST_F(EventLogTest, AnUnsignedDocumentIsRecordedAsASigningFailure) {
  const RecordSigner broken{
      .resolve_credentials =
          [](const std::string&, bool) {
            return std::optional<config::CertificatePair>(config::CertificatePair{"k.p12", "pw"});
          },
      .sign_root = {},
      .sign_registro_alta = {},
      .sign_event = [](const std::string& xml, const std::string&,
                       const std::string&) { return xml; }};
  EventLogService& service = log(std::make_shared<EventXmlBuilder>(broken));
  EXPECT_EQ(service.record_event("SIF_APAGADO")["ok"], true);
  const auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event_type"], "SIF_APAGADO");
  EXPECT_EQ(rows[1]["event_type"], "FALLO_GENERACION_HUELLA_FIRMA");
  EXPECT_EQ(rows[1]["event_detail"]["context"], "event_xml:SIF_APAGADO");
}

// The stored document of each event names its issuer and the previous event of the chain as
// the agency's schema wants them, signed, and it validates.
TEST_F(EventLogTest, StoredDocumentsNameThePreviousEventAndValidate) {
  const std::string p12 = (root() / "sign.p12").string();
  const std::string pem = (root() / "sign.pem").string();
  qv::testing::write_test_signer(p12, pem, "pw");
  EventLogService& service = log(std::make_shared<EventXmlBuilder>(RecordSigner{
      .resolve_credentials =
          [&](const std::string&, bool) {
            return std::optional<config::CertificatePair>(config::CertificatePair{p12, "pw"});
          },
      .sign_root = {},
      .sign_registro_alta = {},
      .sign_event =
          [](const std::string& xml, const std::string& path, const std::string& password) {
            return sign_xades_standalone_in(xml, path, password, "Evento");
          }}));
  ASSERT_EQ(service.record_event("SIF_ARRANQUE_NO_VERIFACTU", {{"version", "1.0"}})["ok"], true);
  ASSERT_EQ(service.run_eventos_anomaly_check()["valid"], true);
  const auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  const std::string schema = qv::testing::reference_dir() + "/aeat/EventosSIF.xsd";
  for (const json& row : rows) {
    const std::string xml = row["signed_xml"].get<std::string>();
    EXPECT_EQ(qv::testing::schema_errors(xml, schema), "") << xml;
    EXPECT_EQ(qv::testing::signature_errors(xml, pem), "");
    EXPECT_NE(xml.find("<sf:NombreRazon>Comercio B12345678</sf:NombreRazon>"), std::string::npos);
  }
  EXPECT_NE(rows[0]["signed_xml"].get<std::string>().find("<sf:PrimerEvento>S<"),
            std::string::npos);
  const std::string first_stamp = EventXmlBuilder::timestamp_form(
      models::read_generation_timestamp(&rows[0]["generation_timestamp"]));
  ASSERT_FALSE(first_stamp.empty());
  EXPECT_NE(rows[1]["signed_xml"].get<std::string>().find(
                "<sf:EventoAnterior>\n        <sf:TipoEvento>01</sf:TipoEvento>\n"
                "        <sf:FechaHoraHusoGenEvento>" +
                first_stamp +
                "</sf:FechaHoraHusoGenEvento>\n"
                "        <sf:HuellaEvento>" +
                rows[0]["hash_value"].get<std::string>() + "</sf:HuellaEvento>"),
            std::string::npos)
      << rows[1]["signed_xml"];
}

TEST_F(EventLogTest, TheFallbackFileIsPrivateAndNeverFollowsALink) {
  EventLogService& service = log();
  std::filesystem::create_directories(fallback().parent_path());
  const auto target = root() / "target.txt";
  qv::testing::write_file(target, "");
  std::filesystem::create_symlink(target, fallback());
  service.fallback_log("x");
  EXPECT_EQ(qv::testing::read_file(target), "");
  std::filesystem::remove(fallback());
  service.fallback_log("y");
  EXPECT_EQ((std::filesystem::status(fallback()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(EventLogTest, ConcurrentAppendsChainOneAfterTheOther) {
  EventLogService& service = log();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) service.record_event("SIF_APAGADO");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(events().size(), 20u);
  EXPECT_TRUE(store().verify_event_chain("B12345678"));
}

}  // namespace
}  // namespace qv::services::testing
