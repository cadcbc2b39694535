/*
 * Applies configuration and saved issuer data to the records. The Spanish-issuer test steers the
 * mode, the QR code and the saved-country rule, so a change to an issuer's country changes what
 * the other functions answer. The two apply_stored functions modify the issuer in place and look
 * it up by its `nif`, which must therefore be filled in first.
 */
#include "models/record_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "config/doc_translations.h"
#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/issuer.h"
#include "utils/datetime.h"
#include "utils/json_values.h"
#include "utils/unicode_text.h"

namespace qv::models {

bool is_spanish_issuer(const Issuer* issuer) {
  return issuer == nullptr || config::is_spanish_country(issuer->country_code);
}

std::string effective_mode(const Issuer* issuer, std::string_view configured) {
  if (!is_spanish_issuer(issuer)) return std::string(config::LOCAL);
  // The match is exact, so a mode in other letter case or with extra spaces ends as LOCAL.
  if (std::find(config::MODES.begin(), config::MODES.end(), configured) != config::MODES.end()) {
    return std::string(configured);
  }
  return std::string(config::LOCAL);
}

bool show_qr(const Invoice& invoice, bool hide_local_qr) {
  if (!is_spanish_issuer(&invoice.issuer)) return false;
  // A record that names no environment is treated as a local one.
  const std::string_view environment =
      invoice.environment.empty() ? config::LOCAL : invoice.environment;
  if (environment != config::LOCAL) return true;
  const std::chrono::year_month_day issued = utils::date_of(invoice.issue_date);
  // ok() is tested first because comparing an invalid date means nothing. A date that is not valid
  // leaves the decision to `hide_local_qr`.
  if (issued.ok() && issued >= config::SIF_MANDATORY_FROM) return true;
  return !hide_local_qr;
}

bool show_aeat_captions(const Invoice& invoice, bool hide_local_qr) {
  return show_qr(invoice, hide_local_qr);
}

void apply_stored_extras(Issuer& issuer, config::IssuerDirectory* storage) {
  const json saved = config::stored_issuer(issuer.nif, storage);
  // With nothing saved for this tax ID the issuer stays as it was.
  if (saved.empty()) return;
  if (issuer.secondary_id.empty()) {
    issuer.secondary_id = utils::text_or_empty(utils::field(saved, "secondary_id"));
  }
  if (issuer.currency.empty()) {
    issuer.currency = utils::upper(utils::text_or_empty(utils::field(saved, "currency")));
  }
  const json vat_registered = utils::field(saved, "vat_registered");
  // Can only switch registration off: a false from the caller stays, and a saved value that is not
  // a boolean is ignored.
  if (issuer.vat_registered && vat_registered.is_boolean() && !vat_registered.get<bool>()) {
    issuer.vat_registered = false;
  }
}

void apply_stored_country(Issuer* issuer, config::IssuerDirectory* storage) {
  // The null test has to come first, since is_spanish_issuer counts a null issuer as Spanish and
  // the pointer is dereferenced below.
  if (issuer == nullptr || !is_spanish_issuer(issuer)) return;
  const std::string country = config::stored_issuer_country(issuer->nif, storage);
  // A saved Spanish country is not copied, so a blank country code stays blank.
  if (!country.empty() && !config::is_spanish_country(country)) issuer->country_code = country;
}

std::string gdpr_notice(std::string_view language, const Invoice& invoice) {
  return config::gdpr_notice(language, invoice.invoice_type,
                             {.name = invoice.issuer.name,
                              .nif = invoice.issuer.nif,
                              .address = invoice.issuer.address});
}

}  // namespace qv::models
