// Whether an invoice e-mail carries the invoice's UBL e-invoice (one switch per issuer, on by
// default for German issuers; customers may opt out), and its files, written once beside the
// invoice PDF and reused for every later e-mail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}  // namespace qv::config

namespace qv::models {
struct Invoice;
}  // namespace qv::models

namespace qv::services {
class StorageService;
}  // namespace qv::services

namespace qv::services::einvoice_email {

// The settings key is KEY followed by the issuer's tax ID, trimmed and upper-cased.
inline constexpr std::string_view KEY = "einvoice_email:";

struct Settings {
  bool enabled = false;
  std::string last_profile;  // level of the last e-invoice written for an e-mail; "" when none

  json to_dict() const;
};

// The switch when nothing is stored: true for an issuer whose saved data place it in Germany
// (always false without a store). Never throws.
bool default_enabled(std::string_view nif, const StorageService* storage = nullptr);

// The stored switch, the country default where none is stored. A new settings object is used
// when `config` is null. Never throws.
Settings get_settings(std::string_view nif, const StorageService* storage = nullptr,
                      config::SecureConfig* config = nullptr);

// Stores the switch, keeping the stored level when `last_profile` is none; true when the
// settings file was saved. Never throws.
bool save_settings(std::string_view nif, bool enabled, config::SecureConfig* config = nullptr,
                   const std::optional<std::string>& last_profile = std::nullopt,
                   const StorageService* storage = nullptr);

// The e-invoice XML of the invoice beside its PDF: the PDF's folder, the invoice's stem and,
// so that invoices of equal number from two issuers never share a file, the issuer's tax ID.
std::string xml_path_for(const models::Invoice& invoice, const std::string& pdf_path);
// The file name xml_path_for gives the record numbered `full_number` of the issuer `issuer_nif`.
std::string xml_file_name(std::string_view issuer_nif, std::string_view full_number);

// The e-invoice files to attach to the invoice's e-mail: the XML (written on the first call,
// reused unchanged afterwards while it names this invoice's number, date, parties and amounts
// due; a file under its name made for another invoice is moved aside, with its signature, as
// "<name>.not_own" and the XML made again), then its ".p7s" when that file exists; empty when
// the switch is off, the customer opted out, there is no PDF path or the e-invoice cannot be
// made (logged). Never throws.
std::vector<std::string> attachments(const models::Invoice& invoice, const std::string& pdf_path,
                                     const StorageService* storage = nullptr,
                                     config::SecureConfig* config = nullptr);

// `extras` followed by the paths of `more` not among them; none when the result is empty.
std::optional<std::vector<std::string>> merge(const std::optional<std::vector<std::string>>& extras,
                                              const std::vector<std::string>& more);

}  // namespace qv::services::einvoice_email
