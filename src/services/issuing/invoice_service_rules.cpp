// The pre-issue rules: an invoice completed from the saved issuer and customer, zero-rated where
// the issuer's country requires it, given the equivalence surcharge, and refused when the AEAT
// would refuse its foreign recipient identifier; and the checks no issued record may fail.
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "config/series_names.h"
#include "config/tax_profiles.h"
#include "config/verifactu_checks.h"
#include "config/verifactu_mode.h"
#include "models/record_rules.h"
#include "services/issuing/invoice_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/record_field_limits.h"
#include "services/verifactu/xml_service.h"
#include "utils/amount_input.h"
#include "utils/amount_limits.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::services {
namespace {

// Either field is enough, so a customer known only by name still reaches the exemption lookup in
// apply_country_rules.
bool has_recipient(const models::Recipient& recipient) {
  return !recipient.name.empty() || !recipient.nif.empty();
}

// A customer that is not an object (a lookup that found none) and a missing key both read as not
// flagged, so callers may pass a lookup's result without testing it first.
bool flag_of(const json& customer, const char* key) {
  return customer.is_object() && utils::truthy(customer.value(key, json()));
}

using config::RECORD_NUMBER_LIMIT;  // NumSerieFactura

}  // namespace

// The number is stripped only to test it: one made of white space alone is refused, while one with
// spaces around it goes on unchanged to the length check.
void InvoiceService::check_record_number(const models::Invoice& invoice) {
  const std::string number = invoice.full_invoice_number();
  if (utils::strip(number).empty()) {
    throw std::invalid_argument("The invoice number (NumSerieFactura) is empty");
  }
  check_record_number_length(invoice);
}

// Each answer is remembered, a missing issuer included (as nullopt), so the store is asked once
// per NIF for as long as this object lives. A row saved after the first lookup is therefore not
// seen through the same object.
std::optional<json> InvoiceService::StoreIssuers::get_issuer(const std::string& nif) {
  if (const auto known = rows_.find(nif); known != rows_.end()) return known->second;
  json row = store_.get_issuer(nif);
  std::optional<json> found = row.is_null() ? std::nullopt : std::optional<json>(std::move(row));
  rows_.emplace(nif, found);
  return found;
}

int64_t InvoiceService::StoreIssuers::get_issuer_count() { return store_.get_issuer_count(); }

// The issuer is completed from its stored row before anything is decided, because the country code
// and the VAT registration read below are the invoice's own fields. The lines' VAT rates are
// changed in place, so the rates that were typed are gone afterwards.
void InvoiceService::apply_country_rules(models::Invoice& invoice, StoreIssuers* issuers) const {
  StoreIssuers own(*storage_);
  // A caller may pass its own StoreIssuers to share remembered rows between calls; without one,
  // the local object serves this call only.
  if (issuers == nullptr) issuers = &own;
  models::apply_stored_country(&invoice.issuer, issuers);
  models::apply_stored_extras(invoice.issuer, issuers);
  const std::string& country = invoice.issuer.country_code;
  const config::TaxProfile& profile = config::get_profile(country.empty() ? "ESP" : country);
  bool zero_tax = profile.vat_registration && !invoice.issuer.vat_registered;
  // The customer is looked up only when the issuer's own status has not already settled the
  // matter, and only for a US issuer with a named or identified recipient.
  if (!zero_tax && profile.country == "US" && has_recipient(invoice.recipient)) {
    zero_tax = customer_tax_exempt(invoice.recipient);
  }
  if (!zero_tax) return;
  // apply_recargo picks the surcharge from this rate, so zero-rating has to come before it; in the
  // other order the surcharge would follow the rate that is replaced here.
  for (models::InvoiceItem& item : invoice.items) item.vat_rate = 0.0;
}

// The NIF decides when there is one, and the name is used only without it. A lookup that fails
// counts as not exempt, so the lines keep their VAT and issuing goes on.
bool InvoiceService::customer_tax_exempt(const models::Recipient& recipient) const {
  try {
    const json customer = recipient.nif.empty() ? storage_->get_customer_by_name(recipient.name)
                                                : storage_->get_customer(recipient.nif);
    return flag_of(customer, "tax_exempt");
  } catch (const std::exception&) {
    return false;
  }
}

// A recipient already marked on the invoice is taken at its word; otherwise the stored customer
// decides, and the answer is written back to the recipient. A failed lookup counts as no
// surcharge.
void InvoiceService::apply_recargo(models::Invoice& invoice) const {
  const std::string& type = invoice.invoice_type;
  models::Recipient& recipient = invoice.recipient;
  if (type == "F2" || type == "R5" || recipient.nif.empty()) return;
  if (!recipient.recargo_equivalencia) {
    json customer;
    try {
      customer = storage_->get_customer(recipient.nif);
    } catch (const std::exception&) {
      customer = nullptr;
    }
    recipient.recargo_equivalencia = flag_of(customer, "recargo_equivalencia");
  }
  if (!recipient.recargo_equivalencia) return;
  for (models::InvoiceItem& item : invoice.items) {
    const bool ordinary = item.operation_type.empty() || item.operation_type == "S1";
    // A rate already on the line is kept, and recargo_fixed also protects a rate of 0.0, which
    // would otherwise look like one not filled in yet.
    if (!ordinary || item.recargo_rate != 0.0 || item.recargo_fixed) continue;
    // A VAT rate with no surcharge of its own gives 0.0, which leaves the line as it was.
    item.recargo_rate = config::recargo_rate_for(item.vat_rate).value_or(0.0);
  }
}

// Fills in only what the invoice left open: an identifier type already given wins, and a NIF that
// passes validate_nif needs none. When the customer cannot be read or has no type stored, the
// recipient stays untouched.
void InvoiceService::fill_recipient_id_from_customer(models::Recipient& recipient) const {
  if (!recipient.id_type.empty() || recipient.nif.empty() || utils::validate_nif(recipient.nif)) {
    return;
  }
  json customer;
  try {
    customer = storage_->get_customer(recipient.nif);
  } catch (const std::exception&) {
    return;
  }
  if (!customer.is_object()) return;
  const json id_type = customer.value("id_type", json());
  if (!id_type.is_string() || id_type.get_ref<const std::string&>().empty()) return;
  const json country = customer.value("id_country", json());
  recipient.id_type = id_type.get<std::string>();
  // Type and country are taken as a pair, so a stored country that is not text empties the
  // recipient's own rather than leaving it beside a type it was not given for.
  recipient.id_country = country.is_string() ? country.get<std::string>() : std::string();
}

// Tidies the identifier in place before judging it, so the record carries the same upper-case,
// trimmed text that passed the check. Without an identifier type there is nothing to judge and the
// recipient is left as typed.
void InvoiceService::check_recipient_id(models::Invoice& invoice) {
  models::Recipient& recipient = invoice.recipient;
  if (recipient.id_type.empty()) return;
  recipient.nif = utils::upper(utils::strip(recipient.nif));
  recipient.id_country = utils::upper(utils::strip(recipient.id_country));
  // For type 02 the number itself starts with its country: "de123456789" has become "DE123456789"
  // above, and its first two characters give "DE". This must follow the trimming, or a leading
  // space would end up in the country.
  if (recipient.id_type == "02" && recipient.id_country.empty()) {
    recipient.id_country = utils::first_chars(recipient.nif, 2);
  }
  const std::string error = config::recipient_id_error(invoice.invoice_type, recipient.id_type,
                                                       recipient.id_country, recipient.nif);
  if (!error.empty()) throw std::invalid_argument(error);
}

// Filling comes before checking, so a type taken from the saved customer passes the same test as a
// typed one. Invoices that need no recipient block are skipped altogether.
void InvoiceService::complete_recipient_id(models::Invoice& invoice) const {
  if (!XMLService::needs_destinatarios(invoice)) return;
  fill_recipient_id_from_customer(invoice.recipient);
  check_recipient_id(invoice);
}

// Not a pure question: the issuer's stored country is written into the invoice on the way, because
// it decides which country's tax ID rules apply to the recipient.
bool InvoiceService::recipient_id_ok(models::Invoice& invoice) const {
  StoreIssuers issuers(*storage_);
  models::apply_stored_country(&invoice.issuer, &issuers);
  const std::string country = config::customer_id_country(invoice.issuer.country_code);
  return config::validate_tax_id(invoice.recipient.nif, country);
}

// Throws at the first rule broken and changes nothing in the invoice. It runs before a number is
// allocated, so only the series is measured here; check_record_number looks at the finished
// number.
void InvoiceService::check_issuable(const models::Invoice& invoice) {
  if (config::has_control_character(invoice.invoice_series)) {
    throw std::invalid_argument("The invoice series holds a control character");
  }
  check_record_texts(invoice);
  // The series with the shortest number it can be given; the number itself is checked once
  // it is allocated.
  const std::size_t series = utils::char_count(utils::strip(invoice.invoice_series));
  if (series > config::SERIES_NAME_LIMIT) {
    throw std::invalid_argument(
        "The invoice series is longer than " + std::to_string(config::SERIES_NAME_LIMIT) +
        " characters: with its number it would not fit the invoice number (NumSerieFactura), " +
        "which holds at most " + std::to_string(RECORD_NUMBER_LIMIT) + " characters");
  }
  // The finite test is needed beside the range: NaN is neither below 0 nor above 100, so the two
  // comparisons alone would let it through.
  if (!std::isfinite(invoice.irpf_rate) || invoice.irpf_rate < 0.0 || invoice.irpf_rate > 100.0) {
    throw std::invalid_argument("The withholding rate must be between 0 and 100");
  }
  // A value finer than the records and documents print (1e-30) would issue a 0.00 invoice
  // whose documents show what no format holds.
  const auto check_step = [](const std::string& what, double value, int decimals) {
    if (utils::below_precision(value, decimals)) {
      throw std::invalid_argument(what + " " +
                                  utils::fault_text(utils::NumberFault::too_small, decimals));
    }
  };
  check_step("The withholding rate", invoice.irpf_rate, utils::RATE_DECIMALS);
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    const models::InvoiceItem& item = invoice.items[i];
    const std::string line = " of line " + std::to_string(i + 1);
    check_step("The quantity" + line, item.quantity.as_double(), utils::QUANTITY_DECIMALS);
    check_step("The unit price" + line, item.unit_price, utils::PRICE_DECIMALS);
    check_step("The VAT rate" + line, item.vat_rate, utils::RATE_DECIMALS);
    check_step("The discount" + line, item.discount, utils::RATE_DECIMALS);
    check_step("The surcharge rate" + line, item.recargo_rate, utils::RATE_DECIMALS);
  }
  // A non-finite or absurd amount fits no record, book or export field.
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    // Lines are tested one by one because two huge lines of opposite sign could cancel out in the
    // totals checked below.
    if (!utils::amount_in_range(invoice.items[i].sum_no_vat())) {
      throw std::invalid_argument("The amount of line " + std::to_string(i + 1) +
                                  " is not a finite amount below 10^12");
    }
  }
  // Lines in range can still add up to too much: ten lines of 2×10^11 each pass above, yet make a
  // subtotal of 2×10^12, which is refused here.
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  if (!utils::amount_in_range(figures.subtotal.to_double()) ||
      !utils::amount_in_range(figures.total_vat.to_double()) ||
      !utils::amount_in_range(figures.importe_total.to_double()) ||
      !utils::amount_in_range(figures.total.to_double())) {
    throw std::invalid_argument("The invoice total is not a finite amount below 10^12");
  }
}

// Judges the lines together with the invoice type, since the rules may depend on how they combine;
// the reason returned becomes the exception's text.
void InvoiceService::check_breakdown(const models::Invoice& invoice) {
  std::vector<config::DesgloseLine> lines;
  for (const models::InvoiceItem& item : invoice.items) {
    lines.push_back({models::regime_key_of(invoice, &item), item.operation_type, item.vat_rate});
  }
  // An invoice without lines is judged as one ordinary line of regime 01, operation S1 at 21 %, so
  // the rules for the invoice type are still applied.
  if (lines.empty()) lines.push_back({"01", "S1", 21.0});
  const std::string reason = config::desglose_error(invoice.invoice_type, lines);
  if (!reason.empty()) throw std::invalid_argument(reason);
}

}  // namespace qv::services
