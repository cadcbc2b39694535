/*
 * Checks the XML that EventXmlBuilder writes for events and event summaries, unsigned and signed.
 * The record supplies its own data and the previous fingerprint, while EventDocumentContext adds
 * the issuer's name and the previous event's type and time. One test pins a whole document; the
 * others look for parts by their position, or run the signed text through a schema and a signature
 * check. The signing tests use a certificate made in SetUp, and show that failed signing still
 * yields the unsigned document with a flag set.
 */
#include "services/verifactu/xml_service_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <string>
#include <string_view>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services {
namespace {

using models::RecordTimestamp;
using utils::DateTime;

// The ampersand must come out escaped and the accented letter as it is.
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

// hash_value is a fixed text, not a real fingerprint: the builder prints what the record holds.
// The 987654 microseconds in the default time must not appear in the XML.
models::RegistroEvento event(const std::string& previous, bool first, json detail,
                             DateTime stamp = {2025, 3, 14, 10, 22, 33, 987654, 3600},
                             const std::string& type = "SIF_APAGADO") {
  return models::RegistroEvento(
      models::RegistroEventoFields{.event_type = type,
                                   .event_detail = std::move(detail),
                                   .issuer_nif = "B12345678",
                                   .hash_value = "FFEE",
                                   .previous_hash = previous,
                                   .previous_event_id = "7",
                                   .is_first_record = first,
                                   .generation_timestamp = RecordTimestamp(stamp),
                                   .system_info = identity()});
}

// The previous event's type is given by name and comes out as its code, 01; its fingerprint is not
// here but in the record's previous_hash.
const EventDocumentContext CONTEXT{
    .issuer_name = "Tienda <Sol> & Mar",
    .previous_event_type = "SIF_ARRANQUE_NO_VERIFACTU",
    .previous_timestamp = RecordTimestamp(DateTime{2025, 3, 14, 9, 0, 5, 120000, 3600})};

// Never signs: no credentials are found.
EventXmlBuilder unsigned_builder() { return EventXmlBuilder(RecordSigner{}); }

TEST(EventXml, TheEventDocumentLineByLine) {
  const std::string xml = unsigned_builder().generate_event_xml(
      event("AB12", false, {{"version", "1.0"}}), CONTEXT, false);
  // Compared byte for byte, so indentation, line ends and element order count. The first
  // TipoEvento, 02, is this event's and the 01 under EventoAnterior the previous one's. The detail
  // adds no element for this type.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<sf:RegistroEvento xmlns:sf=\"https://www2.agenciatributaria.gob.es/static_files/"
            "common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/EventosSIF.xsd\">\n"
            "  <sf:IDVersion>1.0</sf:IDVersion>\n"
            "  <sf:Evento>\n"
            "    <sf:SistemaInformatico>\n"
            "      <sf:NombreRazon>Productora &amp; Cía</sf:NombreRazon>\n"
            "      <sf:NIF>B87654321</sf:NIF>\n"
            "      <sf:NombreSistemaInformatico>Quorvanta Divuvaz</sf:NombreSistemaInformatico>\n"
            "      <sf:IdSistemaInformatico>01</sf:IdSistemaInformatico>\n"
            "      <sf:Version>1.0</sf:Version>\n"
            "      <sf:NumeroInstalacion>0001</sf:NumeroInstalacion>\n"
            "    </sf:SistemaInformatico>\n"
            "    <sf:ObligadoEmision>\n"
            "      <sf:NombreRazon>Tienda &lt;Sol&gt; &amp; Mar</sf:NombreRazon>\n"
            "      <sf:NIF>B12345678</sf:NIF>\n"
            "    </sf:ObligadoEmision>\n"
            "    <sf:FechaHoraHusoGenEvento>2025-03-14T10:22:33+01:00</sf:FechaHoraHusoGenEvento>\n"
            "    <sf:TipoEvento>02</sf:TipoEvento>\n"
            "    <sf:Encadenamiento>\n"
            "      <sf:EventoAnterior>\n"
            "        <sf:TipoEvento>01</sf:TipoEvento>\n"
            "        <sf:FechaHoraHusoGenEvento>2025-03-14T09:00:05+01:00"
            "</sf:FechaHoraHusoGenEvento>\n"
            "        <sf:HuellaEvento>AB12</sf:HuellaEvento>\n"
            "      </sf:EventoAnterior>\n"
            "    </sf:Encadenamiento>\n"
            "    <sf:TipoHuella>01</sf:TipoHuella>\n"
            "    <sf:HuellaEvento>FFEE</sf:HuellaEvento>\n"
            "  </sf:Evento>\n"
            "</sf:RegistroEvento>\n");
}

TEST(EventXml, TheFirstEventOfAChainNamesNoPrevious) {
  const EventXmlBuilder builder = unsigned_builder();
  // Either sign is enough for a first event: an empty previous fingerprint, or the flag even
  // though a fingerprint is held. CONTEXT names a previous event in both cases and must be
  // ignored.
  for (const auto& [previous, first] : {std::pair{"", false}, std::pair{"AB12", true}}) {
    const std::string xml =
        builder.generate_event_xml(event(previous, first, json::object()), CONTEXT, false);
    EXPECT_NE(xml.find("<sf:Encadenamiento>\n      <sf:PrimerEvento>S</sf:PrimerEvento>\n"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("EventoAnterior"), std::string::npos);
  }
  // After 2037 the Madrid summer offset still applies.
  EXPECT_EQ(EventXmlBuilder::timestamp_form(RecordTimestamp(DateTime{2041, 7, 1, 9, 5, 1})),
            "2041-07-01T09:05:01+02:00");
}

class EventXmlSigning : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    qv::testing::IsolatedTest::SetUp();
    // Writes the two files at the paths below: the PKCS#12 file signs under the password "pw", the
    // PEM file checks the result.
    qv::testing::write_test_signer(p12_, pem_, "pw");
  }
  // These initialisers run before SetUp, so root() must already answer once the base class is
  // constructed.
  const std::string p12_ = (root() / "sign.p12").string();
  const std::string pem_ = (root() / "sign.pem").string();
};

// Every kind of event the program records, signed, against the agency's event schema; the
// code and own data each kind carries.
TEST_F(EventXmlSigning, EveryEventTypeValidatesAgainstTheAgencySchemaAndVerifies) {
  const struct {
    std::string_view type;
    const char* code;
    const char* own_data;  // an excerpt of what follows TipoEvento, or "" for nothing
  } cases[] = {
      {"SIF_ARRANQUE_NO_VERIFACTU", "01", ""},
      {"SIF_APAGADO", "02", ""},
      {"LANZA_DETECCION_ANOMALIA_FACTURACION", "03",
       "<sf:RealizadoProcesoSobreTrazabilidadCadenaRegFacturacion>S<"},
      {"DETECCION_ANOMALIA_FACTURACION", "04",
       "<sf:DeteccionAnomaliasRegFacturacion>\n        <sf:TipoAnomalia>08<"},
      {"LANZA_DETECCION_ANOMALIA_EVENTOS", "05",
       "<sf:RealizadoProcesoSobreIntegridadHuellasRegEvento>N<"},
      {"DETECCION_ANOMALIA_EVENTOS", "06",
       "<sf:DeteccionAnomaliasRegEvento>\n        <sf:TipoAnomalia>08<"},
      {"RESTAURACION_COPIA", "07", ""},
      {"EXPORTACION_REGISTROS_FACTURACION", "08", ""},
      {"EXPORTACION_REGISTROS_EVENTOS", "09", ""},
      {"FALLO_GENERACION_HUELLA_FIRMA", "90",
       "<sf:OtrosDatosEvento>FALLO_GENERACION_HUELLA_FIRMA<"},
      {"CAMBIO_CONFIG_OT", "90", "<sf:OtrosDatosEvento>CAMBIO_CONFIG_OT<"},
      {"RegistroResumenEventos", "10", ""},
  };
  // The table must have as many rows as there are event types, so a type added to the model fails
  // here until it gets a row.
  ASSERT_EQ(std::size(cases), models::EVENT_TYPES.size());
  const EventXmlBuilder builder;
  const std::string schema = qv::testing::reference_dir() + "/aeat/EventosSIF.xsd";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(models::event_type_code(c.type), c.code);
    const models::RegistroEvento record =
        event("AB12", false, {{"chain", "eventos"}}, {2025, 7, 1, 12, 0, 0, 0, 7200},
              std::string(c.type));
    const EventDocument document =
        builder.event_document(record, CONTEXT, true, config::CertificatePair{p12_, "pw"});
    // Fatal, because the checks below mean nothing for an unsigned document.
    ASSERT_FALSE(document.signing_failed);
    // Both helpers return the errors as text, so an empty string means the check passed.
    EXPECT_EQ(qv::testing::schema_errors(document.xml, schema), "");
    EXPECT_EQ(qv::testing::signature_errors(document.xml, pem_), "");
    const std::string type_line = "<sf:TipoEvento>" + std::string(c.code) + "</sf:TipoEvento>";
    // find gives the first match, which is the event's own type; the previous event's TipoEvento
    // comes later, inside Encadenamiento.
    const std::size_t type_at = document.xml.find(type_line);
    ASSERT_NE(type_at, std::string::npos);
    const std::size_t chain_at = document.xml.find("<sf:Encadenamiento>");
    const std::size_t own_at = document.xml.find("DatosPropiosEvento");
    const std::size_t other_at = document.xml.find("OtrosDatosEvento");
    // A first character of zero marks an empty text: this kind has no data of its own, and neither
    // wrapper may appear.
    if (*c.own_data == 0) {
      EXPECT_EQ(own_at, std::string::npos);
      EXPECT_EQ(other_at, std::string::npos);
    } else {
      // The data must stand between the type and the chaining. A missing excerpt gives npos, the
      // largest size_t, and so fails the second comparison.
      const std::size_t at = document.xml.find(c.own_data);
      EXPECT_GT(at, type_at);
      EXPECT_LT(at, chain_at);
    }
  }
  EXPECT_EQ(models::event_type_code("no such event"), "90");
}

TEST(EventXml, SummaryDocumentCountsInCodePointOrder) {
  // Capitals sort before small letters, so "RES" precedes "Reg", and "SIF" follows both, whatever
  // order the counts were given in. The count 2.0 is a floating-point value and must print as 2.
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
  // A period without a start leaves the element out rather than empty.
  EXPECT_EQ(at("PeriodoInicio"), std::string::npos);
  EXPECT_NE(at("<sum1:PeriodoFin>2025-03-14T16:00:00+01:00</sum1:PeriodoFin>"), std::string::npos);
  // The closing tag in the search text makes it match a listed event type, not another place where
  // that name occurs.
  EXPECT_LT(at("RESTAURACION_COPIA"), at("RegistroResumenEventos</sum1:TipoEvento>"));
  EXPECT_LT(at("RegistroResumenEventos</sum1:TipoEvento>"), at("SIF_APAGADO"));
  EXPECT_NE(at("<sum1:Cantidad>2</sum1:Cantidad>"), std::string::npos);
  EXPECT_NE(at("<sum1:Huella>P</sum1:Huella>"), std::string::npos);
  summary.event_counts = json::object();
  EXPECT_NE(unsigned_builder().generate_summary_xml(summary).find("<sum1:ResumenEventos/>"),
            std::string::npos);
}

TEST_F(EventXmlSigning, SignedInsideEventoWhenCredentialsWorkAndFlaggedWhenTheyDoNot) {
  const EventXmlBuilder builder;
  const models::RegistroEvento record = event("", true, json::object());
  const std::string plain = builder.generate_event_xml(record, CONTEXT, false);

  const EventDocument signed_doc =
      builder.event_document(record, CONTEXT, true, config::CertificatePair{p12_, "pw"});
  EXPECT_FALSE(signed_doc.signing_failed);
  // The signature is the last child of Evento, after the fingerprint.
  EXPECT_NE(signed_doc.xml.find("<sf:HuellaEvento>FFEE</sf:HuellaEvento>\n  <ds:Signature"),
            std::string::npos)
      << signed_doc.xml;
  EXPECT_NE(signed_doc.xml.find("</ds:Signature></sf:Evento>\n</sf:RegistroEvento>"),
            std::string::npos);
  EXPECT_EQ(qv::testing::signature_errors(signed_doc.xml, pem_), "");

  // A wrong password does not throw: the builder hands back the unsigned document and sets
  // signing_failed, so a caller learns of the failure only from the flag.
  const EventDocument broken =
      builder.event_document(record, CONTEXT, true, config::CertificatePair{p12_, "wrong"});
  EXPECT_TRUE(broken.signing_failed);
  EXPECT_EQ(broken.xml, plain);
  // Nothing configured: unsigned, and that is no failure.
  const EventDocument none = builder.event_document(record, CONTEXT);
  EXPECT_FALSE(none.signing_failed);
  EXPECT_EQ(none.xml, plain);
}

}  // namespace
}  // namespace qv::services
