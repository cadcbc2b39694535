#include "services/aeat/xml_service_query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"
#include "utils/xml_parse.h"

namespace qv::services::testing {
namespace {

using qv::testing::consulta_answer;
using qv::testing::StandInAnswer;

QueriedRecord record(const std::string& number,
                     const std::string& timestamp = "2026-03-05T10:00:00+01:00") {
  // The fields are filled by position. Only the number and the timestamp vary, so two calls with
  // the same arguments compare equal and a record can be checked as a whole.
  return {number, "05-03-2026", std::string(64, 'A'), timestamp, "B87654321", "01", "0001", "",
          "Correcta"};
}

TEST(ConsultaRequest, OneLineEnvelopeWithTheMonthAndThePageKey) {
  const std::string ns =
      "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/"
      "aplicaciones/es/aeat/tike/cont/ws/";
  // The full text is compared, so order, prefixes and escaping are all fixed. January must become
  // the two-digit "01", and & and < in the name must be escaped.
  EXPECT_EQ(build_consulta_xml("B12345678", "A & B <S.L.>", 2025, 1),
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:con=\"" +
                ns + "ConsultaLR.xsd\" xmlns:sum=\"" + ns +
                "SuministroInformacion.xsd\"><soapenv:Header/><soapenv:Body>"
                "<con:ConsultaFactuSistemaFacturacion><con:Cabecera><sum:IDVersion>1.0"
                "</sum:IDVersion><sum:ObligadoEmision><sum:NombreRazon>A &amp; B &lt;S.L.&gt;"
                "</sum:NombreRazon><sum:NIF>B12345678</sum:NIF></sum:ObligadoEmision>"
                "</con:Cabecera><con:FiltroConsulta><con:PeriodoImputacion><sum:Ejercicio>2025"
                "</sum:Ejercicio><sum:Periodo>01</sum:Periodo></con:PeriodoImputacion>"
                "</con:FiltroConsulta><con:DatosAdicionalesRespuesta><con:MostrarNombreRazonEmisor>"
                "N</con:MostrarNombreRazonEmisor><con:MostrarSistemaInformatico>S"
                "</con:MostrarSistemaInformatico></con:DatosAdicionalesRespuesta>"
                "</con:ConsultaFactuSistemaFacturacion></soapenv:Body></soapenv:Envelope>");
  const std::string paged =
      build_consulta_xml("B12345678", "O'Brien \"Ñ\"", 2026, 12, PageKey{"A-7", "05-12-2026"});
  // The page key follows the period inside the filter and repeats the issuer's own NIF, which
  // comes from the first argument and not from the key.
  EXPECT_NE(paged.find("</con:PeriodoImputacion><con:ClavePaginacion><sum:IDEmisorFactura>"
                       "B12345678</sum:IDEmisorFactura><sum:NumSerieFactura>A-7"
                       "</sum:NumSerieFactura><sum:FechaExpedicionFactura>05-12-2026"
                       "</sum:FechaExpedicionFactura></con:ClavePaginacion></con:FiltroConsulta>"),
            std::string::npos);
  EXPECT_NE(paged.find("O'Brien \"Ñ\""), std::string::npos);
  // An empty string means that the schema found no error; a failure prints the schema's own
  // messages.
  EXPECT_EQ(
      schema_errors(request_document(paged, "ConsultaFactuSistemaFacturacion"), "ConsultaLR.xsd"),
      "");
}

TEST(ConsultaAnswer, RecordsAndThePageKey) {
  const ConsultaPage page = parse_consulta_response(
      qv::testing::soap_wrapped(qv::testing::consulta_page({record("A-1"), record("A-2")}, true)));
  EXPECT_EQ(page.records, (std::vector<QueriedRecord>{record("A-1"), record("A-2")}));
  ASSERT_TRUE(page.next.has_value());
  EXPECT_EQ(page.next->number, "A-2");
  EXPECT_EQ(page.next->date, "05-03-2026");

  const ConsultaPage bare = parse_consulta_response(
      "<RespuestaConsultaFactuSistemaFacturacion><IndicadorPaginacion> S </IndicadorPaginacion>"
      "<RegistroRespuestaConsultaFactuSistemaFacturacion><IDFactura><NumSerieFactura> X-1 "
      "</NumSerieFactura></IDFactura></RegistroRespuestaConsultaFactuSistemaFacturacion><Otro>"
      "<RegistroRespuestaConsultaFactuSistemaFacturacion/></Otro>"
      "</RespuestaConsultaFactuSistemaFacturacion>");
  ASSERT_EQ(bare.records.size(), 1u);
  // The parser trims the values, leaves missing elements empty and takes only records that are
  // direct children of the answer. The one under Otro is not counted.
  EXPECT_EQ(bare.records[0], (QueriedRecord{.number = "X-1"}));
  EXPECT_EQ(bare.next->number, "X-1");

  const ConsultaPage empty_more = parse_consulta_response(qv::testing::consulta_page({}, true));
  EXPECT_TRUE(empty_more.records.empty());
  // The page says that more follow but holds no record to continue from. Without a key the loop
  // ends here instead of asking for the first page again.
  EXPECT_FALSE(empty_more.next.has_value());
}

TEST(ConsultaAnswer, FaultsAndStrangeAnswersFail) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A fault's text is passed on exactly as it stands, line breaks included. An empty faultstring
  // and an unknown root element both fall back to "unexpected answer".
  const Case cases[] = {
      {qv::testing::aeat_fixture("fault_4102.xml"),
       "AEAT consulta failed: \n        Codigo[4102].El XML no cumple el esquema. Falta informar "
       "campo obligatorio.: Huella\n      "},
      {"<Envelope><faultstring></faultstring></Envelope>",
       "AEAT consulta failed: unexpected answer"},
      {"<Other/>", "AEAT consulta failed: unexpected answer"},
  };
  for (const Case& c : cases) {
    try {
      parse_consulta_response(c.text);
      ADD_FAILURE() << c.text;
    } catch (const AeatAnswerError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Text that is not well-formed XML raises the reader's own error type, distinct from
  // AeatAnswerError.
  EXPECT_THROW(parse_consulta_response("<html><br></html>"), utils::XmlParseError);
}

TEST_F(QueueTest, AQueryFollowsThePagesToTheLast) {
  stand_in_->script({consulta_answer({record("A-1")}, true), consulta_answer({record("A-2")}, true),
                     consulta_answer({record("A-3")}, false)});
  const AEATService client(false, false, stand_in_->endpoints());
  const auto records = client.query_records("B12345678", "Emisor", 2026, 3, cert_, PASSWORD);
  EXPECT_EQ(records, (std::vector<QueriedRecord>{record("A-1"), record("A-2"), record("A-3")}));
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The first request carries no key, and each later one names the last record of the page before
  // it: A-1 in the second, A-2 in the third.
  EXPECT_EQ(seen[0].body.find("ClavePaginacion"), std::string::npos);
  EXPECT_NE(seen[1].body.find("<sum:NumSerieFactura>A-1</sum:NumSerieFactura>"), std::string::npos);
  EXPECT_NE(seen[2].body.find("<sum:NumSerieFactura>A-2</sum:NumSerieFactura>"), std::string::npos);
}

TEST_F(QueueTest, AQueryFailsAsAWhole) {
  const AEATService client(false, false, stand_in_->endpoints());
  struct Case {
    std::vector<StandInAnswer> answers;
    std::string message;
  };
  // In the last case the first page is good and the second is a fault. The query still throws, so
  // a caller never takes a partial list for the whole month.
  const Case cases[] = {
      {{{.status = 200}}, "no answer from AEAT"},
      {{{.status = 503}}, "HTTP 503: Service Unavailable"},
      {{{.status = 200, .drop = true}}, "Transferred a partial file"},
      {{consulta_answer({record("A-1")}, true), StandInAnswer::fault("fault_4102.xml")},
       "AEAT consulta failed: \n        Codigo[4102]"},
  };
  for (const Case& c : cases) {
    stand_in_->script(c.answers);
    try {
      client.query_records("B12345678", "Emisor", 2026, 3, cert_, PASSWORD);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
  const std::size_t before = stand_in_->requests().size();
  // From here each answer claims that another page follows. The client has to stop by itself: 20
  // requests, then an error.
  stand_in_->set_fallback(consulta_answer({record("A-1")}, true));
  // The inner catch checks the message and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          client.query_records("B12345678", "Emisor", 2026, 3, cert_, PASSWORD);
        } catch (const AeatAnswerError& error) {
          EXPECT_STREQ(error.what(), "AEAT consulta: too many pages");
          throw;
        }
      },
      AeatAnswerError);
  EXPECT_EQ(stand_in_->requests().size() - before, 20u);
}

}  // namespace
}  // namespace qv::services::testing
