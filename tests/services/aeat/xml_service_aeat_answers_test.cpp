/*
 * Feeds whole AEAT reply documents, from fixture files or written inline, to parse_response and
 * parse_batch_response and pins the JSON they return. The first yields one map per document; the
 * second yields a list with one map per invoice line. Later tests cover repeated elements, input
 * that cannot be read, and the batch fallback. The last test checks the canned answers themselves
 * against XSD schemas, so that the parser is not exercised on replies of the wrong shape.
 */
#include "services/aeat/xml_service_answers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "support/aeat_stand_in.h"

namespace qv::services {
namespace {

using qv::testing::aeat_fixture;
using qv::testing::soap_wrapped;

// Whole maps are compared, so an extra or missing key fails as surely as a wrong value. The basic
// keys are present with null when the reply lacks them, whereas error_description, the duplicate
// keys and the fault keys appear only when there is something to report.
TEST(AeatAnswers, FixtureDocumentsReadAsTheAgencyMeansThem) {
  struct Case {
    const char* fixture;
    json expected;
  };
  // nlohmann::json turns a braced list of string-led pairs into an object. The empty list has to
  // be spelled json::array(), because a bare {} would become null.
  const Case cases[] = {
      {"accepted.xml",
       {{"estado", "Correcto"},
        {"estado_registro", "Correcto"},
        {"codigo_error", nullptr},
        {"csv", "A-Y2MK3TBPQ7ZLAH"},
        {"errores", json::array()},
        {"tiempo_espera_envio", "60"}}},
      {"accepted_with_errors.xml",
       {{"estado", "ParcialmenteCorrecto"},
        {"estado_registro", "AceptadoConErrores"},
        {"codigo_error", "2000"},
        {"csv", "A-Y2MK3TBPQ7ZLAH"},
        {"errores", json::array()},
        {"tiempo_espera_envio", "60"},
        {"error_description", "El cálculo de la huella suministrada es incorrecta."}}},
      {"duplicate_aceptadaconerrores.xml",
       {{"estado", "Incorrecto"},
        {"estado_registro", "Incorrecto"},
        {"codigo_error", "3000"},
        {"csv", nullptr},
        {"errores", json::array()},
        {"estado_duplicado", "AceptadaConErrores"},
        {"codigo_error_duplicado", "2000"},
        {"tiempo_espera_envio", "60"},
        {"error_description", "Registro de facturación duplicado."}}},
      {"fault_4102.xml",
       {{"estado", nullptr},
        {"estado_registro", nullptr},
        {"codigo_error", nullptr},
        {"csv", nullptr},
        {"errores", json::array()},
        {"fault",
         "Codigo[4102].El XML no cumple el esquema. Falta informar campo obligatorio.: Huella"},
        {"fault_code", "4102"}}},
  };
  for (const Case& c : cases) {
    // The initial letter decides the wrapping: fault_4102.xml is passed as it stands, and the
    // other fixtures get a SOAP envelope first. A new fixture whose name starts with 'f' would go
    // in unwrapped.
    const std::string text =
        c.fixture[0] == 'f' ? aeat_fixture(c.fixture) : soap_wrapped(aeat_fixture(c.fixture));
    const json parsed = parse_response(text);
    EXPECT_EQ(parsed, c.expected) << c.fixture << "\n" << parsed.dump(1);
  }
}

TEST(AeatAnswers, NamespacesAndPrefixesPlayNoPart) {
  const json with_prefixes = parse_response(soap_wrapped(aeat_fixture("rejected.xml")));
  const json bare = parse_response(
      "<Respuesta><TiempoEsperaEnvio>60</TiempoEsperaEnvio><EstadoEnvio>Incorrecto</"
      "EstadoEnvio><RespuestaLinea><EstadoRegistro>"
      "Incorrecto</EstadoRegistro><CodigoErrorRegistro>1189</CodigoErrorRegistro>"
      "<DescripcionErrorRegistro>Si TipoFactura es F1 o F3 o R1 o R2 o R3 o R4 el bloque "
      "Destinatarios tiene que estar cumplimentado.</DescripcionErrorRegistro></RespuestaLinea>"
      "</Respuesta>");
  EXPECT_EQ(with_prefixes, bare);
}

// Repeats do not follow a single rule: across the two lines the last state and code win (Correcto,
// 2), but the first description stays. Inside one Error the last Codigo wins, so 7 gives way to 8,
// and an empty Error still adds an empty object.
TEST(AeatAnswers, PrecedenceOfRepeatedElementsAndTextRules) {
  const json parsed = parse_response(
      "<r><RespuestaLinea><EstadoRegistro> Incorrecto </EstadoRegistro><CodigoErrorRegistro>1"
      "</CodigoErrorRegistro><DescripcionErrorRegistro>first</DescripcionErrorRegistro>"
      "</RespuestaLinea><RespuestaLinea><EstadoRegistro>Correcto</EstadoRegistro>"
      "<CodigoErrorRegistro>2</CodigoErrorRegistro><DescripcionErrorRegistro>second"
      "</DescripcionErrorRegistro></RespuestaLinea>"
      "<Error><Codigo>7</Codigo><Descripcion>d</Descripcion><Codigo>8</Codigo></Error><Error/>"
      "<faultstring>\n  no code here \n</faultstring></r>");
  EXPECT_EQ(parsed["estado_registro"], "Correcto");
  EXPECT_EQ(parsed["codigo_error"], "2");
  EXPECT_EQ(parsed["error_description"], "first");
  EXPECT_EQ(parsed["errores"], json::parse(R"([{"Codigo":"8","Descripcion":"d"},{}])"));
  EXPECT_EQ(parsed["fault"], "no code here");
  // A fault without a bracketed code gives an empty string here, not null.
  EXPECT_EQ(parsed["fault_code"], "");

  // Surrounding spaces survive in ordinary fields, unlike in faultstring, which is trimmed above.
  const json spaced = parse_response("<r><EstadoRegistro> Correcto </EstadoRegistro></r>");
  EXPECT_EQ(spaced["estado_registro"], " Correcto ");
  const json empty_fault = parse_response("<r><faultstring/></r>");
  EXPECT_EQ(empty_fault["fault"], "");
  EXPECT_EQ(empty_fault["fault_code"], "");
}

TEST(AeatAnswers, UnreadableAnswersGiveTheErrorMapAlone) {
  // Every attribute name is distinct, so this is well-formed XML and its refusal has to come from
  // a limit, not from syntax.
  std::string crowded = "<EstadoEnvio";
  for (int i = 0; i < 100'000; ++i) crowded += " a" + std::to_string(i) + "=\"\"";
  crowded += ">Correcto</EstadoEnvio>";
  // The entity document is refused although it is well formed. The last entry exceeds
  // MAX_AEAT_ANSWER_BYTES by the seven bytes of its tags.
  const std::string cases[] = {
      crowded,
      "",
      "<html><body>Service Unavailable<br></body></html>",
      "Servicio no disponible",
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"boom\">]><r>&x;</r>",
      "<r>" + std::string(MAX_AEAT_ANSWER_BYTES, ' ') + "</r>",
  };
  for (const std::string& text : cases) {
    const json parsed = parse_response(text);
    // A size of one proves that no null basic keys accompany the error.
    ASSERT_EQ(parsed.size(), 1u) << text.substr(0, 60);
    EXPECT_TRUE(parsed.contains("error"));
    const auto lines = parse_batch_response(text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].contains("error"));
  }
}

TEST(AeatAnswers, BatchLinesAndTheirFallback) {
  const auto lines = parse_batch_response(
      "<r><CSV>outside</CSV><RespuestaLinea><NumSerieFactura>A1</NumSerieFactura><EstadoRegistro>"
      "Correcto</EstadoRegistro></RespuestaLinea><RespuestaLinea><NumSerieFactura>A2"
      "</NumSerieFactura><EstadoRegistro>Incorrecto</EstadoRegistro><CodigoErrorRegistro>3000"
      "</CodigoErrorRegistro><RegistroDuplicado><CodigoErrorRegistro>2000</CodigoErrorRegistro>"
      "</RegistroDuplicado></RespuestaLinea><RespuestaLinea><NumSerieFactura>A3"
      "</NumSerieFactura></RespuestaLinea></r>");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["invoice_number"], "A1");
  // A CSV outside the lines is not copied into them.
  EXPECT_EQ(lines[0]["csv"], nullptr);
  // The code nested in RegistroDuplicado replaces the line's own 3000, while parse_response
  // reports the two under separate keys for the duplicate fixture.
  EXPECT_EQ(lines[1]["codigo_error"], "2000");
  EXPECT_EQ(lines[2]["estado_registro"], nullptr);

  // With no RespuestaLinea, the document as a whole counts as one line, so here the outer CSV is
  // picked up.
  const auto fallback =
      parse_batch_response("<r><CSV>C</CSV><EstadoRegistro>Correcto</EstadoRegistro></r>");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0], json::parse(R"({"invoice_number":null,"estado_registro":"Correcto",
      "csv":"C","codigo_error":null,"error_description":null})"));
  // A fault gives an empty list, unlike unreadable text, which gives one error entry.
  EXPECT_TRUE(parse_batch_response(aeat_fixture("fault_4102.xml")).empty());
}

TEST(AeatAnswers, TheStandInsAnswersFollowTheAgencysSchemas) {
  for (const char* name :
       {"accepted.xml", "accepted_with_errors.xml", "accepted_wait_120.xml", "rejected.xml",
        "duplicate_correcta.xml", "duplicate_aceptadaconerrores.xml", "duplicate_anulada.xml"}) {
    EXPECT_EQ(testing::schema_errors(aeat_fixture(name), "RespuestaSuministro.xsd"), "") << name;
  }
  const QueriedRecord record{
      "A-1", "05-03-2026", std::string(64, 'A'), "2026-03-05T10:00:00+01:00", "B87654321",
      "01",  "0001"};
  EXPECT_EQ(
      testing::schema_errors(qv::testing::consulta_page({record}, true), "RespuestaConsultaLR.xsd"),
      "");
}

}  // namespace
}  // namespace qv::services
