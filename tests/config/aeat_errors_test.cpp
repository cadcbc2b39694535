/*
 * Holds the table of AEAT error codes against a published list kept as a tab-separated fixture,
 * walking both in step so that order counts as well as content. REWORDED sits between the two:
 * where it has a code, its wording replaces the published one as the expected text. The later
 * tests go through describe_aeat_error with literal texts, with codes that share a text, and with
 * unknown or malformed codes, which give an empty string.
 */
#include "config/aeat_errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::config {
namespace {

// The descriptions that the table words differently from the agency's published list.
const std::map<std::string, std::string> REWORDED = {
    {"4102", "El XML no cumple con el esquema. Falta información de campo obligatorio."},
    {"4108", "Error técnico en la obtención del certificado."},
    {"4118", "Error técnico: la dirección no corresponde con el fichero de entrada."},
    {"1189",
     "Si TipoFactura es F1 o F3 o R1 o R2 o R3 o R4 el bloque Destinatarios debe ser "
     "cumplimentado."},
    {"2000", "El cálculo de la huella suministrada es incorrecto."},
    {"2004",
     "El valor del campo FechaHoraHusoGenRegistro debe ser la fecha actual del sistema de la "
     "AEAT, admitiendo un margen de error de:"},
    {"3002", "El registro de facturación no existe."},
    {"1235",
     "El valor del campo TipoImpositivo es incorrecto, el valor informado solo es permitido para "
     "FechaOperacion o FechaExpedicionFactura posterior o igual a 1 de octubre de 2024 e inferior "
     "o igual a 31 de diciembre de 2024."},
};

TEST(AeatErrorCodes, FollowThePublishedList) {
  std::istringstream tsv(
      qv::testing::read_file(qv::testing::fixture_dir() + "/aeat/error_codes.tsv"));
  std::string line;
  std::getline(tsv, line);  // header
  std::size_t row = 0;
  while (std::getline(tsv, line)) {
    const auto tab1 = line.find('\t');
    // The search restarts one past the first tab and the description is what follows the second
    // tab, so the middle column is skipped.
    const auto tab2 = line.find('\t', tab1 + 1);
    const std::string code = line.substr(0, tab1);
    const std::string published = line.substr(tab2 + 1);
    // Fatal, because the next lines index the table with row; a fixture longer than the table
    // would otherwise read past its end.
    ASSERT_LT(row, AEAT_ERROR_CODES.size());
    EXPECT_EQ(AEAT_ERROR_CODES[row].code, code) << "row " << row;
    const auto reworded = REWORDED.find(code);
    EXPECT_EQ(AEAT_ERROR_CODES[row].description,
              reworded == REWORDED.end() ? published : reworded->second)
        << code;
    ++row;
  }
  // The loop catches a table that is too short; this catches one with rows left over after the
  // last line of the fixture.
  EXPECT_EQ(row, AEAT_ERROR_CODES.size());
}

TEST(AeatErrorCodes, QuotedDescriptions) {
  const std::pair<const char*, const char*> quoted[] = {
      {"3000", "Registro de facturación duplicado."},
      {"4108", "Error técnico en la obtención del certificado."},
      {"4110", "Error técnico al comprobar los apoderamientos."},
      {"4111", "Error técnico al crear el trámite."},
      {"4118", "Error técnico: la dirección no corresponde con el fichero de entrada."},
      {"4128", "Error técnico en la recuperación del valor del Gestor de Tablas."},
      {"4134", "Servicio no activo."},
      {"4102", "El XML no cumple con el esquema. Falta información de campo obligatorio."},
      {"4107", "El NIF no está identificado en el censo de la AEAT."},
      {"1100", "Valor o tipo incorrecto del campo."},
      {"1189",
       "Si TipoFactura es F1 o F3 o R1 o R2 o R3 o R4 el bloque Destinatarios debe ser "
       "cumplimentado."},
      {"2000", "El cálculo de la huella suministrada es incorrecto."},
      {"2004",
       "El valor del campo FechaHoraHusoGenRegistro debe ser la fecha actual del sistema de la "
       "AEAT, admitiendo un margen de error de:"},
      {"3001", "El registro de facturación ya ha sido dado de baja."},
      {"3002", "El registro de facturación no existe."},
  };
  for (const auto& [code, description] : quoted) {
    EXPECT_EQ(describe_aeat_error(code), description) << code;
  }
}

TEST(AeatErrorCodes, SharedDescriptions) {
  const std::vector<std::vector<const char*>> groups = {
      {"4107", "1109", "1110"}, {"4109", "1123"}, {"1210", "2005"},
      {"1216", "2006"},         {"1235", "1236"},
  };
  for (const auto& group : groups) {
    const std::string first = describe_aeat_error(group.front());
    // An unknown code also gives an empty text, so without this a group missing from the table
    // altogether would pass the comparison.
    ASSERT_FALSE(first.empty());
    for (const char* code : group) EXPECT_EQ(describe_aeat_error(code), first) << code;
  }
}

TEST(AeatErrorCodes, TheTableHoldsTheCodeRanges) {
  std::set<std::string> codes;
  for (const AeatErrorCode& entry : AEAT_ERROR_CODES) codes.insert(std::string(entry.code));
  // A set drops duplicates, so this counts distinct codes. The ranges below span 36 + 4 + 177 + 4
  // + 7 = 228 codes, less the three gaps skipped in the loop.
  EXPECT_EQ(codes.size(), 225u);
  const std::pair<int, int> ranges[] = {
      {4102, 4137}, {3500, 3503}, {1100, 1276}, {3000, 3003}, {2000, 2006}};
  std::size_t expected = 0;
  for (const auto& [low, high] : ranges) {
    for (int code = low; code <= high; ++code) {
      if (code == 1113 || code == 1141 || code == 1204) continue;
      EXPECT_TRUE(codes.count(std::to_string(code))) << code;
      ++expected;
    }
  }
  // With 225 distinct codes in the table and 225 expected ones looked up, agreement here leaves no
  // room for a code outside the ranges.
  EXPECT_EQ(expected, 225u);
}

TEST(DescribeAeatError, Lookups) {
  // A code may be an integer or a string, and surrounding white space is dropped, including U+00A0
  // and U+3000. The rest must match exactly: a leading zero, a decimal point or a prefix finds
  // nothing, and neither does the floating-point 4102.0, though 4102 is in the table.
  const std::pair<json, std::string> cases[] = {
      {4134, "Servicio no activo."},
      {"4134", "Servicio no activo."},
      {"  4134\t", "Servicio no activo."},
      {"\u00a04134\u3000", "Servicio no activo."},
      {1113, ""},
      {"1141", ""},
      {"1204", ""},
      {"Error:4102", ""},
      {"04102", ""},
      {"4102.0", ""},
      {4102.0, ""},
      {"", ""},
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {true, ""},
      {"9999", ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(describe_aeat_error(code), want) << code.dump();
}

}  // namespace
}  // namespace qv::config
