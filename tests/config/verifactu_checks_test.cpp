/*
 * Checks the Spanish messages that refuse an invoice before it is declared: the regime key with
 * its rates, the breakdown lines, and the recipient's identification. An empty string means that
 * the input is accepted. Since each check returns a single message, many cases contain more than
 * one problem and so fix the order in which the rules are applied. The shared messages are
 * constants here, compared in full, so a change of wording has to be repeated in them.
 */
#include "config/verifactu_checks.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

// Starts with a space because the rejected key is put in front of it. With an empty key the
// expected message therefore has two spaces in a row.
const std::string KEY_LIST_MESSAGE_END =
    " no se puede declarar en VERI*FACTU desde la aplicación. Claves admitidas: 01, 02, 03, 05, "
    "07, 09, 11, 15, 17, 18, 19, 20.";
const std::string KEY_11 =
    "La clave de régimen 11 (arrendamiento de local de negocio) exige IVA al 21 %.";
const std::string ZERO_RATE =
    "Las líneas exentas, no sujetas o con inversión del sujeto pasivo van sin IVA (0 %).";
const std::string S2_SIMPLIFIED =
    "La inversión del sujeto pasivo (S2) no cabe en una factura simplificada.";
const std::string EXPORT_KEY =
    "Las exportaciones exentas (E2, E3) se declaran con la clave de régimen 02.";
const std::string KEY_02 =
    "La clave de régimen 02 (exportación) solo admite líneas exentas E2 o E3.";
const std::string KEY_03 = "Con la clave de régimen 03 todas las líneas deben llevar IVA (S1).";
const std::string KEY_07 =
    "Con la clave de régimen 07 (criterio de caja) solo caben líneas con IVA (S1) o exentas "
    "E1/E6.";

TEST(ClaveRegimenError, Cases) {
  struct Case {
    std::string code;
    std::vector<VatRate> rates;
    std::string want;
  };
  // Keys must match exactly: 1 is not read as 01. Rates matter only for key 11, so "abc" passes
  // under 01. Text rates may have outer spaces but need a decimal point, so "21,0" is not a
  // number. 20.999 is refused, which means that rates are not rounded to two decimals first. A
  // missing rate is quoted as empty.
  const Case cases[] = {
      {"04", {}, "La clave de régimen 04" + KEY_LIST_MESSAGE_END},
      {"1", {}, "La clave de régimen 1" + KEY_LIST_MESSAGE_END},
      {"", {}, "La clave de régimen " + KEY_LIST_MESSAGE_END},
      {"01", {10.0, 4.0}, ""},
      {"01", {std::string("abc")}, ""},
      {"11", {}, ""},
      {"11", {21.0, std::string("21"), std::string(" 21.0 ")}, ""},
      {"11", {21.5}, KEY_11},
      {"11", {10.0}, KEY_11},
      {"11", {20.999}, KEY_11},
      {"11", {21.0, std::string("20")}, KEY_11},
      {"11", {std::string("21,0")}, "El tipo de IVA «21,0» no es un número."},
      {"11", {std::string("veintiuno")}, "El tipo de IVA «veintiuno» no es un número."},
      {"11", {std::monostate{}}, "El tipo de IVA «» no es un número."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clave_regimen_error(c.code, c.rates), c.want) << c.code;
  }
}

TEST(DesgloseError, Cases) {
  struct Case {
    std::string invoice_type;
    std::vector<DesgloseLine> lines;
    std::string want;
  };
  // Three stages show in the results: unreadable rates on any line, then regime keys, then the
  // rules for each line in turn. Under key 07, an E2 line gives the export message, so that rule
  // comes before the one for key 07. An exempt line at 0 does not break the 21 % rule of key 11. A
  // rate of 0.001 is not rounded to zero, and operation types are case-sensitive.
  const Case cases[] = {
      {"F1", {}, ""},
      {"F1", {{"01", "", 21.0}}, ""},
      {"F1", {{"01", "", {}}}, ""},
      {"F1", {{"01", "E1", std::string("")}}, ""},
      {"F1", {{"01", "E1", 21.0}}, ZERO_RATE},
      {"F1", {{"01", "E1", 0.0}}, ""},
      {"F1", {{"01", "E1", 0.001}}, ZERO_RATE},
      {"F1", {{"01", "E1", std::string("0.0")}}, ""},
      {"F1", {{"01", "S3", 0.0}}, "Tipo de operación S3 no válido."},
      {"F1", {{"01", "s1", 21.0}}, "Tipo de operación s1 no válido."},
      {"F2", {{"01", "S2", 0.0}}, S2_SIMPLIFIED},
      {"R5", {{"01", "S2", 0.0}}, S2_SIMPLIFIED},
      {"F1", {{"01", "S2", 0.0}}, ""},
      {"F1", {{"01", "E2", 0.0}}, EXPORT_KEY},
      {"F1", {{"01", "E3", 0.0}}, EXPORT_KEY},
      {"F1", {{"02", "E2", 0.0}}, ""},
      {"F1", {{"02", "S1", 21.0}}, KEY_02},
      {"F1", {{"03", "S1", 21.0}, {"03", "E1", 0.0}}, KEY_03},
      {"F1", {{"07", "E1", 0.0}, {"07", "E6", 0.0}, {"07", "S1", 10.0}}, ""},
      {"F1", {{"07", "N1", 0.0}}, KEY_07},
      {"F1", {{"07", "S2", 0.0}}, KEY_07},
      {"F1", {{"07", "E2", 0.0}}, EXPORT_KEY},
      // The regime keys are checked before any line rule.
      {"F1", {{"01", "S3", 0.0}, {"11", "S1", 10.0}}, KEY_11},
      {"F1", {{"11", "S1", 21.0}, {"11", "E1", 0.0}}, ""},
      {"F1",
       {{"01", "S1", 21.0}, {"04", "S1", 21.0}},
       "La clave de régimen 04" + KEY_LIST_MESSAGE_END},
      // Lines are examined in order: the first failing line decides.
      {"F1", {{"01", "S1", 21.0}, {"01", "E1", 10.0}, {"01", "S3", 0.0}}, ZERO_RATE},
      // A rate that does not read as a number is refused before anything else.
      {"F1",
       {{"04", "S1", 21.0}, {"01", "S1", std::string("21 %")}},
       "El tipo de IVA «21 %» no es un número."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index identifies the row, because most rows share the same invoice type.
    EXPECT_EQ(desglose_error(cases[i].invoice_type, cases[i].lines), cases[i].want) << "case " << i;
  }
}

TEST(RecipientIdError, Cases) {
  struct Case {
    std::string invoice_type, id_type, country, identifier, want;
  };
  const std::string ES_TYPES = "Con país ES solo se admite pasaporte (03) o NIF no censado (07).";
  const std::string COUNTRY =
      "Indique el país (código de 2 letras) del documento del destinatario.";
  const std::string NOT_PERSON =
      "Un NIF no censado (07) debe ser el NIF válido de una persona física.";
  const std::string R3 = "Una rectificativa R3 solo admite NIF o NIF no censado (07).";
  const std::string R2 =
      "Una rectificativa R2 solo admite NIF, NIF-IVA (02) o NIF no censado (07).";
  // Without an identification type nothing else is checked, not even the country "zz". The country
  // is not trimmed, so " FR" fails, but the identifier is, and it is upper-cased in the message.
  // ÅL passes although it takes three bytes, so letters are counted rather than bytes. B12345674
  // is a valid company number and is still refused for type 07, which needs a person; X1234567L, a
  // foreign resident's number, is accepted.
  const Case cases[] = {
      {"R3", "", "", "", ""},
      {"F1", "", "zz", "anything", ""},
      {"F1", "08", "FR", "X1", "Tipo de identificación 08 no válido."},
      {"F1", "01", "FR", "X1", "Tipo de identificación 01 no válido."},
      {"F1", "03", "FR", "   ", "Falta el número de identificación del destinatario."},
      {"F1", "03", "FRA", "P123", COUNTRY},
      {"F1", "03", "F", "P123", COUNTRY},
      {"F1", "03", "F1", "P123", COUNTRY},
      {"F1", "03", " FR", "P123", COUNTRY},
      {"F1", "03", "", "P123", COUNTRY},
      {"F1", "03", "fr", "P123", ""},
      {"F1", "03", "ÅL", "P123", ""},
      {"F1", "02", "FR", "fr12345678901", ""},
      {"F1", "02", "DE", "fr12345678901",
       "Un NIF-IVA empieza por el código de su país: FR12345678901 no empieza por DE."},
      {"F1", "02", "ES", "ESB12345674", ES_TYPES},
      {"F1", "06", "ES", "DOC1", ES_TYPES},
      {"F1", "04", "ES", "DOC1", ES_TYPES},
      {"F1", "03", "ES", "P123", ""},
      {"F1", "07", "PT", "12345678Z", "Un NIF no censado (07) exige el país ES."},
      {"F1", "07", "ES", "12345678Z", ""},
      {"F1", "07", "es", " 12345678z ", ""},
      {"F1", "07", "ES", "X1234567L", ""},
      {"F1", "07", "ES", "12345678A", NOT_PERSON},
      {"F1", "07", "ES", "B12345674", NOT_PERSON},
      {"R3", "03", "FR", "P123", R3},
      {"R3", "07", "ES", "12345678Z", ""},
      {"R2", "02", "FR", "FR12345678901", ""},
      {"R2", "07", "ES", "12345678Z", ""},
      {"R2", "03", "FR", "P123", R2},
      {"R2", "05", "FR", "C1", R2},
      {"R1", "05", "FR", "C1", ""},
  };
  for (const Case& c : cases) {
    // The brackets make empty values and outer spaces visible in a failure message.
    EXPECT_EQ(recipient_id_error(c.invoice_type, c.id_type, c.country, c.identifier), c.want)
        << c.invoice_type << " " << c.id_type << " [" << c.country << "] [" << c.identifier << "]";
  }
}

}  // namespace
}  // namespace qv::config
