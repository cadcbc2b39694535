/*
 * Checks invoice data against VERI*FACTU rules and answers with the message of the first rule
 * broken, or an empty text. The breakdown check normalises its lines, runs the regime-key check
 * once per distinct key, then tests each line by itself. The recipient check stands apart and
 * works on the identifier alone. Since the first failure ends a check, the order of the tests
 * decides which message the user sees.
 */
#include "config/verifactu_checks.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <unicode/uchar.h>

#include "config/verifactu_config.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/validators.h"

namespace qv::config {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view code) {
  return std::find(table.begin(), table.end(), code) != table.end();
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// str.isalpha(): not empty, and every code point a letter.
bool is_alpha(std::string_view text) {
  // An empty text never enters the callback and leaves this true, hence the separate empty() test
  // at the end.
  bool letters = true;
  utils::for_each_code_point(
      text, [&](std::size_t, std::size_t, int32_t c) { return letters = c >= 0 && u_isalpha(c); });
  return letters && !text.empty();
}

std::string joined_clave_regimen() {
  std::string out;
  for (std::string_view code : SUPPORTED_CLAVE_REGIMEN) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

// The rate as a finite number, or none when it does not read as one.
std::optional<double> read_rate(const VatRate& rate) {
  if (const auto* number = std::get_if<double>(&rate)) {
    if (!std::isfinite(*number)) return std::nullopt;
    return *number;
  }
  if (const auto* text = std::get_if<std::string>(&rate)) return utils::parse_float(*text);
  return std::nullopt;
}

// Used only to quote the rate in a message; an unset rate is quoted as an empty text.
std::string rate_text(const VatRate& rate) {
  if (const auto* number = std::get_if<double>(&rate)) return utils::float_repr(*number);
  if (const auto* text = std::get_if<std::string>(&rate)) return *text;
  return {};
}

std::string not_a_number_message(const VatRate& rate) {
  return "El tipo de IVA «" + rate_text(rate) + "» no es un número.";
}

bool is_blank(const VatRate& rate) {
  if (std::holds_alternative<std::monostate>(rate)) return true;
  const auto* text = std::get_if<std::string>(&rate);
  return text != nullptr && text->empty();
}

// A line after normalising: the operation type is filled in and the rate is a number. The views
// point into the caller's DesgloseLine strings, so a Line must not outlive them.
struct Line {
  std::string_view clave_regimen;
  std::string_view operation_type;
  double vat_rate;
};

std::string line_error(std::string_view invoice_type, const Line& line) {
  const std::string_view op = line.operation_type;
  const std::string_view key = line.clave_regimen;
  if (!contains(OPERATION_TYPES, op)) return "Tipo de operación " + std::string(op) + " no válido.";
  // From here on, a line other than S1 is known to have rate 0. An E1 line at 21 stops here.
  if (op != "S1" && line.vat_rate != 0.0) {
    return "Las líneas exentas, no sujetas o con inversión del sujeto pasivo van sin IVA (0 %).";
  }
  if (op == "S2" && is_one_of(invoice_type, {"F2", "R5"})) {
    return "La inversión del sujeto pasivo (S2) no cabe en una factura simplificada.";
  }
  const bool export_line = is_one_of(op, {"E2", "E3"});
  // Together with the next test this ties both sides: E2 and E3 need key 02, and key 02 takes
  // nothing but E2 and E3.
  if (export_line && key != "02") {
    return "Las exportaciones exentas (E2, E3) se declaran con la clave de régimen 02.";
  }
  if (key == "02" && !export_line) {
    return "La clave de régimen 02 (exportación) solo admite líneas exentas E2 o E3.";
  }
  if (key == "03" && op != "S1") {
    return "Con la clave de régimen 03 todas las líneas deben llevar IVA (S1).";
  }
  // Of the ten operation types, this leaves S1, E1 and E6 for key 07.
  if (key == "07" && is_one_of(op, {"E2", "E3", "E4", "E5", "S2", "N1", "N2"})) {
    return "Con la clave de régimen 07 (criterio de caja) solo caben líneas con IVA (S1) o "
           "exentas E1/E6.";
  }
  return {};
}

}  // namespace

std::string clave_regimen_error(std::string_view code, const std::vector<VatRate>& vat_rates) {
  if (!contains(SUPPORTED_CLAVE_REGIMEN, code)) {
    return "La clave de régimen " + std::string(code) +
           " no se puede declarar en VERI*FACTU desde la aplicación. Claves admitidas: " +
           joined_clave_regimen() + ".";
  }
  // An empty list of rates passes. The text "21" and the number 21.0 count alike, since both are
  // compared as numbers; an unset rate is refused as not a number.
  if (code == "11") {
    for (const VatRate& rate : vat_rates) {
      const std::optional<double> value = read_rate(rate);
      if (!value) return not_a_number_message(rate);
      if (*value != 21.0) {
        return "La clave de régimen 11 (arrendamiento de local de negocio) exige IVA al 21 %.";
      }
    }
  }
  return {};
}

std::string desglose_error(std::string_view invoice_type, const std::vector<DesgloseLine>& lines) {
  std::vector<Line> normalised;
  normalised.reserve(lines.size());
  for (const DesgloseLine& line : lines) {
    double rate = 0.0;
    // A blank rate becomes 0 here, before clave_regimen_error could refuse it as unreadable. An S1
    // line under key 11 with a blank rate therefore fails the 21 % rule instead.
    if (!is_blank(line.vat_rate)) {
      const std::optional<double> value = read_rate(line.vat_rate);
      if (!value) return not_a_number_message(line.vat_rate);
      rate = *value;
    }
    const std::string_view op = line.operation_type.empty() ? std::string_view("S1")
                                                            : std::string_view(line.operation_type);
    normalised.push_back({line.clave_regimen, op, rate});
  }

  // Distinct keys in order of first appearance, so the message concerns the earliest key at fault.
  std::vector<std::string_view> keys;
  for (const Line& line : normalised) {
    if (std::find(keys.begin(), keys.end(), line.clave_regimen) == keys.end()) {
      keys.push_back(line.clave_regimen);
    }
  }
  for (std::string_view key : keys) {
    // Only S1 rates are gathered: an exempt line under key 11 has rate 0 and would otherwise break
    // the 21 % rule.
    std::vector<VatRate> s1_rates;
    for (const Line& line : normalised) {
      if (line.clave_regimen == key && line.operation_type == "S1") {
        s1_rates.emplace_back(line.vat_rate);
      }
    }
    std::string message = clave_regimen_error(key, s1_rates);
    if (!message.empty()) return message;
  }

  // Runs after the key checks, so an unsupported key is reported before any fault in a single
  // line.
  for (const Line& line : normalised) {
    std::string message = line_error(invoice_type, line);
    if (!message.empty()) return message;
  }
  return {};
}

std::string recipient_id_error(std::string_view invoice_type, std::string_view id_type,
                               std::string_view country, std::string_view identifier) {
  // An empty type means a Spanish tax ID, which has no rules here; the other arguments are not
  // looked at.
  if (id_type.empty()) return {};
  // Upper case lets "es" match "ES" below. The country is not trimmed, so " ES" counts three
  // characters and is refused.
  const std::string country_code = utils::upper(country);
  const std::string id = utils::upper(utils::strip(identifier));

  if (!contains(RECIPIENT_ID_TYPES, id_type)) {
    return "Tipo de identificación " + std::string(id_type) + " no válido.";
  }
  if (id.empty()) return "Falta el número de identificación del destinatario.";
  if (utils::char_count(country_code) != 2 || !is_alpha(country_code)) {
    return "Indique el país (código de 2 letras) del documento del destinatario.";
  }
  // Both sides are in upper case by now: "de123456789" passes with country "de" and is refused
  // with "fr".
  if (id_type == "02" && utils::first_chars(id, 2) != country_code) {
    return "Un NIF-IVA empieza por el código de su país: " + id + " no empieza por " +
           country_code + ".";
  }
  // Also stops type 02 with an ES prefix, which passes the test above.
  if (country_code == "ES" && !is_one_of(id_type, {"03", "07"})) {
    return "Con país ES solo se admite pasaporte (03) o NIF no censado (07).";
  }
  if (id_type == "07" && country_code != "ES") return "Un NIF no censado (07) exige el país ES.";
  // front() needs a non-empty id, which the earlier test ensures. The first character must be a
  // digit or one of K, L, M, X, Y, Z, so a NIF that starts with B is refused even if validate_nif
  // accepts it.
  if (id_type == "07" &&
      (!utils::validate_nif(id) ||
       std::string_view("0123456789KLMXYZ").find(id.front()) == std::string_view::npos)) {
    return "Un NIF no censado (07) debe ser el NIF válido de una persona física.";
  }
  // Type 07 has already been tied to country ES, so an R3 that gets past this line has a Spanish
  // recipient.
  if (invoice_type == "R3" && id_type != "07") {
    return "Una rectificativa R3 solo admite NIF o NIF no censado (07).";
  }
  if (invoice_type == "R2" && !is_one_of(id_type, {"02", "07"})) {
    return "Una rectificativa R2 solo admite NIF, NIF-IVA (02) o NIF no censado (07).";
  }
  return {};
}

}  // namespace qv::config
