#include "services/verifactu/xml_service_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services {
namespace {

using models::RecordTimestamp;
using utils::DateTime;

models::SystemInfo identity() {
  models::SystemInfo info;
  info.producer_name = "Productora & Cía";
  info.producer_nif = "B87654321";
  info.system_name = "Quorvanta Divuvaz";
  info.system_id = "01";
  info.version = "1.0";
  info.installation_number = "0001";
  return info;
}

models::RegistroEvento event(const std::string& previous, bool first, json detail,
                             DateTime stamp = {2025, 3, 14, 10, 22, 33, 987654, 3600}) {
  return models::RegistroEvento(
      models::RegistroEventoFields{.event_type = "SIF_APAGADO",
                                   .event_detail = std::move(detail),
                                   .issuer_nif = "B12345678",
                                   .hash_value = "FFEE",
                                   .previous_hash = previous,
                                   .previous_event_id = "7",
                                   .is_first_record = first,
                                   .generation_timestamp = RecordTimestamp(stamp),
                                   .system_info = identity()});
}

// Never signs: no credentials are found.
EventXmlBuilder unsigned_builder() { return EventXmlBuilder(RecordSigner{}); }

TEST(EventXml, TheEventDocumentLineByLine) {
  const std::string xml = unsigned_builder().generate_event_xml(
      event("", true, {{"version", "1.0"}, {"chain", "ñ€ \"q\""}}));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<sum1:RegistroEvento xmlns:sum1=\"https://www2.agenciatributaria.gob.es/static_files/"
            "common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/SuministroInformacion.xsd\">\n"
            "  <sum1:IDVersion>1.0</sum1:IDVersion>\n"
            "  <sum1:IDObligadoEmision>\n"
            "    <sum1:NIF>B12345678</sum1:NIF>\n"
            "  </sum1:IDObligadoEmision>\n"
            "  <sum1:TipoEvento>SIF_APAGADO</sum1:TipoEvento>\n"
            "  <sum1:DetalleEvento>{&quot;chain&quot;: &quot;ñ€ \\&quot;q\\&quot;&quot;, "
            "&quot;version&quot;: &quot;1.0&quot;}</sum1:DetalleEvento>\n"
            "  <sum1:Encadenamiento>\n"
            "    <sum1:PrimerRegistro>S</sum1:PrimerRegistro>\n"
            "  </sum1:Encadenamiento>\n"
            "  <sum1:SistemaInformatico>\n"
            "    <sum1:NombreRazon>Productora &amp; Cía</sum1:NombreRazon>\n"
            "    <sum1:NIF>B87654321</sum1:NIF>\n"
            "    <sum1:NombreSistemaInformatico>Quorvanta Divuvaz</sum1:NombreSistemaInformatico>\n"
            "    <sum1:IdSistemaInformatico>01</sum1:IdSistemaInformatico>\n"
            "    <sum1:Version>1.0</sum1:Version>\n"
            "    <sum1:NumeroInstalacion>0001</sum1:NumeroInstalacion>\n"
            "  </sum1:SistemaInformatico>\n"
            "  <sum1:FechaHoraHusoGenRegistro>2025-03-14T10:22:33+01:00"
            "</sum1:FechaHoraHusoGenRegistro>\n"
            "  <sum1:TipoHuella>01</sum1:TipoHuella>\n"
            "  <sum1:Huella>FFEE</sum1:Huella>\n"
            "</sum1:RegistroEvento>\n");
}

TEST(EventXml, ChainBlockAndTimestampForms) {
  const EventXmlBuilder builder = unsigned_builder();
  const std::string later =
      builder.generate_event_xml(event("AB12", false, nullptr, {2025, 7, 1, 12, 0, 0, 0, 7200}));
  EXPECT_NE(later.find("<sum1:RegistroAnterior>\n      <sum1:Huella>AB12</sum1:Huella>"),
            std::string::npos);
  EXPECT_NE(later.find("<sum1:DetalleEvento>{}</sum1:DetalleEvento>"), std::string::npos);
  EXPECT_NE(later.find(">2025-07-01T12:00:00+02:00<"), std::string::npos);
  for (const auto& [previous, first] : {std::pair{"", false}, std::pair{"AB12", true}}) {
    const std::string xml = builder.generate_event_xml(event(previous, first, json::object()));
    EXPECT_NE(xml.find("<sum1:PrimerRegistro>S</sum1:PrimerRegistro>"), std::string::npos);
    EXPECT_EQ(xml.find("AB12"), std::string::npos);
  }
  // After 2037 the Madrid summer offset still applies.
  EXPECT_EQ(EventXmlBuilder::timestamp_form(RecordTimestamp(DateTime{2041, 7, 1, 9, 5, 1})),
            "2041-07-01T09:05:01+02:00");
}

TEST(EventXml, SummaryDocumentCountsInCodePointOrder) {
  models::RegistroResumenEventos summary(models::RegistroResumenEventosFields{
      .issuer_nif = "B12345678",
      .period_start = std::nullopt,
      .period_end = DateTime{2025, 3, 14, 16, 0, 0, 0, 3600},
      .event_counts = {{"SIF_APAGADO", 1},
                       {"RegistroResumenEventos", 2.0},
                       {"RESTAURACION_COPIA", 3}},
      .reason = "periodic_6h",
      .hash_value = "H",
      .previous_hash = "P",
      .generation_timestamp = RecordTimestamp(DateTime{2025, 3, 14, 16, 0, 0, 0, 3600}),
      .system_info = identity()});
  const std::string xml = unsigned_builder().generate_summary_xml(summary);
  const auto at = [&](const char* part) { return xml.find(part); };
  EXPECT_EQ(at("PeriodoInicio"), std::string::npos);
  EXPECT_NE(at("<sum1:PeriodoFin>2025-03-14T16:00:00+01:00</sum1:PeriodoFin>"), std::string::npos);
  EXPECT_LT(at("RESTAURACION_COPIA"), at("RegistroResumenEventos</sum1:TipoEvento>"));
  EXPECT_LT(at("RegistroResumenEventos</sum1:TipoEvento>"), at("SIF_APAGADO"));
  EXPECT_NE(at("<sum1:Cantidad>2</sum1:Cantidad>"), std::string::npos);
  EXPECT_NE(at("<sum1:Huella>P</sum1:Huella>"), std::string::npos);
  summary.event_counts = json::object();
  EXPECT_NE(unsigned_builder().generate_summary_xml(summary).find("<sum1:ResumenEventos/>"),
            std::string::npos);
}

class EventXmlSigning : public qv::testing::IsolatedTest {};

TEST_F(EventXmlSigning, SignedWhenCredentialsWorkAndFlaggedWhenTheyDoNot) {
  const std::string p12 = (root() / "sign.p12").string();
  const std::string pem = (root() / "sign.pem").string();
  qv::testing::write_test_signer(p12, pem, "pw");
  const EventXmlBuilder builder;
  const models::RegistroEvento record = event("", true, json::object());
  const std::string plain = builder.generate_event_xml(record, false);

  const EventDocument signed_doc =
      builder.event_document(record, true, config::CertificatePair{p12, "pw"});
  EXPECT_FALSE(signed_doc.signing_failed);
  EXPECT_NE(signed_doc.xml.find("SignatureValue"), std::string::npos);
  EXPECT_EQ(qv::testing::signature_errors(signed_doc.xml, pem), "");

  const EventDocument broken =
      builder.event_document(record, true, config::CertificatePair{p12, "wrong"});
  EXPECT_TRUE(broken.signing_failed);
  EXPECT_EQ(broken.xml, plain);
  // Nothing configured: unsigned, and that is no failure.
  const EventDocument none = builder.event_document(record);
  EXPECT_FALSE(none.signing_failed);
  EXPECT_EQ(none.xml, plain);
}

}  // namespace
}  // namespace qv::services
