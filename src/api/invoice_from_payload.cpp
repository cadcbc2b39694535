#include "api/invoice_from_payload.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/app_api.h"
#include "models/record_values.h"
#include "utils/amount_input.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

constexpr std::size_t DESCRIPTION_LIMIT = 500;

// A form date: the first pattern that reads the whole trimmed text, at midnight.
std::optional<utils::DateTime> form_date(const std::string& text) {
  for (std::string_view pattern : models::FORM_DATE_PATTERNS) {
    if (auto date = utils::read_date_pattern(text, pattern)) return date;
  }
  return std::nullopt;
}

// A text value taken as it stands; "" when empty.
std::string text_or_empty(const json& object, std::string_view key) {
  json value = payload_value(object, key);
  return value.is_null() ? "" : models::text_value(value);
}

[[noreturn]] void not_a_number(std::string_view key, const json& value) {
  throw std::invalid_argument("could not convert " + utils::to_str(value) + " to a number for " +
                              std::string(key));
}

// A line's quantity, price or rate as the outside reader reads it, a decimal comma as a point
// and -0 as 0 (printed, it would show as "-0.00"); `absent` when the key is missing. A number
// out of bounds or finer than the records hold goes on to the issuing checks, which name the
// line.
double line_number(const json& line, std::string_view key, int decimals, double absent) {
  const json* value = models::find_key(line, key);
  if (value == nullptr) return absent;
  const utils::GivenNumber read = utils::read_given_number(*value, decimals);
  if (read.fault == utils::NumberFault::unreadable) not_a_number(key, *value);
  return read.value;
}

// A line's discount percent, "%" signs read; one that is no number is no discount, and the
// line holds it within 0 to 100.
double line_discount(const json& line) {
  const json* value = models::find_key(line, "discount");
  if (value == nullptr) return 0.0;
  const utils::GivenNumber read = utils::read_given_percent(*value);
  return read.fault == utils::NumberFault::unreadable ? 0.0 : read.value;
}

models::InvoiceItem line_of(const json& line) {
  if (!line.is_object()) throw std::invalid_argument("every line must be an object");
  return models::InvoiceItem(models::InvoiceItemFields{
      .description = models::text_at(line, "description", ""),
      .quantity =
          models::whole_as_integer(line_number(line, "quantity", utils::QUANTITY_DECIMALS, 1)),
      .unit_price = line_number(line, "unit_price", utils::PRICE_DECIMALS, 0.0),
      .vat_rate = line_number(line, "vat_rate", utils::RATE_DECIMALS, 21.0),
      .operation_type = operation_type(line),
      .discount = line_discount(line),
      .product_code = text_or_empty(line, "product_code"),
  });
}

// The regime key: of a code followed by a blank and a label, the code.
std::string regime_key(const json& payload) {
  json value = payload_value(payload, "clave_regimen");
  if (value.is_null()) return "";
  std::string text = utils::strip(models::text_form(value));
  if (text.find(' ') != std::string::npos) {
    text = text.substr(0, text.find_first_of(" \t\n\r\f\v"));
  }
  const json code(text);
  return models::read_clave_regimen(&code);
}

models::InvoiceReference rectified_reference(const json& payload) {
  const json* given = models::find_key(payload, "rectified_invoice");
  const json rectified = given != nullptr && given->is_object() ? *given : json::object();
  const json number = payload_value(rectified, "number");
  const json* date = models::find_key(rectified, "date");
  return {number.is_null() ? "" : utils::strip(models::text_form(number)),
          models::parse_ref_date(date ? *date : json(""))};
}

models::Invoice build(const json& payload, const IssuerCountryLookup& issuer_country,
                      const utils::DateTime& now) {
  models::InvoiceFields fields;
  fields.issue_date = form_date(payload_text(payload, "invoice_date")).value_or(now);
  const std::string due = payload_text(payload, "due_date");
  if (!due.empty()) fields.due_date = form_date(due);

  const json issuer = payload_object(payload, "issuer");
  fields.issuer = models::Issuer::from_dict(payload_party(issuer));
  const json* country = models::find_key(issuer, "country_code");
  fields.issuer.country_code = issuer_country(fields.issuer.nif, country ? *country : json());

  const json recipient = payload_object(payload, "recipient");
  fields.recipient = models::Recipient::from_dict(payload_party(recipient));
  fields.recipient.id_type = payload_text(recipient, "id_type");
  fields.recipient.id_country = utils::upper(payload_text(recipient, "id_country"));

  const json items = payload_value(payload, "items");
  if (!items.is_null() && !items.is_array()) throw std::invalid_argument("items must be a list");
  for (const json& line : items.is_null() ? json::array() : items) {
    fields.items.push_back(line_of(line));
  }

  fields.banking = models::BankingInfo::from_dict(payload_object(payload, "banking"));
  // The account is stored, printed and mailed in the one form the IBAN rule gives.
  if (const std::string error = models::prepare_new_document_iban(fields.banking); !error.empty()) {
    throw std::invalid_argument("invalid IBAN: " + error);
  }
  const std::string payment = payload_text(payload, "payment_type");
  fields.payment_type = payment.empty() ? "01" : utils::first_chars(payment, 2);

  const json facturae = payload_value(payload, "facturae_data");
  if (!facturae.is_null()) {
    try {
      fields.facturae_data = models::FacturaeData::from_dict(facturae);
    } catch (const std::exception&) {
      // Routing that cannot be read leaves the invoice without Facturae data.
    }
  }

  fields.emitter_source =
      models::read_code(payload, "emitter_source", "normal", {"normal", "tercero", "destinatario"});
  const std::string tercero_name = payload_text(payload, "tercero_name");
  if (!tercero_name.empty()) fields.tercero_name = tercero_name;
  const std::string tercero_nif = utils::upper(payload_text(payload, "tercero_nif"));
  if (!tercero_nif.empty()) fields.tercero_nif = tercero_nif;
  fields.clave_regimen = regime_key(payload);

  fields.invoice_type = payload_invoice_type(payload);
  if (fields.invoice_type.starts_with('R')) {
    models::InvoiceReference rectified = rectified_reference(payload);
    fields.original_invoice_number = rectified.number;
    fields.original_invoice_date = rectified.date;
  }
  if (fields.invoice_type == "F3") {
    fields.replaced_invoices = models::parse_refs(payload_value(payload, "replaced_invoices"));
  }

  fields.invoice_number = text_or_empty(payload, "invoice_number");
  fields.invoice_series = text_or_empty(payload, "invoice_series");
  fields.description = utils::first_chars(payload_text(payload, "description"), DESCRIPTION_LIMIT);
  fields.logo_path = text_or_empty(payload, "logo_path");
  const json irpf = payload_value(payload, "irpf_rate");
  if (!irpf.is_null()) {
    const utils::GivenNumber rate =
        utils::read_given_number(irpf, utils::RATE_DECIMALS, utils::DecimalMark::point);
    if (rate.fault == utils::NumberFault::unreadable) not_a_number("irpf_rate", irpf);
    fields.irpf_rate = rate.value;
  }
  fields.recipient_type = fields.kept.text_at(payload, "recipient_type", models::RECIPIENT_COMPANY);

  models::Invoice invoice(std::move(fields));
  // Finite lines can still multiply past what an amount holds (the figures refuse them too).
  if (!std::isfinite(models::invoice_figures(invoice).total.to_double())) {
    throw std::invalid_argument("the invoice totals are not finite numbers");
  }
  return invoice;
}

}  // namespace

std::optional<models::Invoice> build_invoice_from_payload(const json& payload,
                                                          const IssuerCountryLookup& issuer_country,
                                                          const utils::DateTime& now) {
  try {
    if (!payload.is_object()) throw std::invalid_argument("the payload must be an object");
    return build(payload, issuer_country, now);
  } catch (const std::exception& e) {
    logger()->error("_build_invoice_from_payload failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace qv::api
