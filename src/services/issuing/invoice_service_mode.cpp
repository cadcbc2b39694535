// The SIF mode an issuer's records run under, and the continuation of an empty sending chain
// from the last record the AEAT holds.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/record_rules.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/settings_mode.h"
#include "services/store/chain_head.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

std::string text_member(const json& head, const char* key) {
  const json value = head.value(key, json());
  if (value.is_null()) throw std::invalid_argument(std::string("the head has no ") + key);
  if (!value.is_string())
    throw std::invalid_argument(std::string("the head's ") + key + " is no text");
  return value.get<std::string>();
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// A head the store may keep as a chain anchor: a SHA-256 fingerprint, a number the AEAT's
// NumSerieFactura can hold, an issue date and, when given, a generation time.
void check_anchor(const std::string& number, const std::string& date, const std::string& hash,
                  const std::string& timestamp) {
  if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(),
                                        [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw std::invalid_argument("the head's fingerprint is not 64 hexadecimal digits");
  }
  if (number.empty() || number.size() > 60 || !printable_ascii(number)) {
    throw std::invalid_argument("the head's number is not a record number");
  }
  const bool day_first = utils::read_date_pattern(date, "%d-%m-%Y").has_value();
  if (!day_first && !utils::parse_iso_date(date)) {
    throw std::invalid_argument("the head's date is not a date");
  }
  if (!timestamp.empty() && !utils::parse_iso_datetime(timestamp)) {
    throw std::invalid_argument("the head's timestamp is not a date-time");
  }
}

}  // namespace

std::string InvoiceService::live_mode(models::Issuer* issuer, StoreIssuers* issuers) const {
  StoreIssuers own(*storage_);
  models::apply_stored_country(issuer, issuers != nullptr ? issuers : &own);
  // An issuer established abroad runs locally whatever the settings say.
  if (!models::is_spanish_issuer(issuer)) return std::string(config::LOCAL);
  // Settings that never loaded do not say the mode, and guessing one would start a second chain
  // beside the issuer's own. Settings that stop loading keep the mode that last loaded.
  std::string unread;
  json mode;
  try {
    const config::SecureConfig settings;
    unread = settings.never_loaded_error();
    mode = settings.get("verifactu_mode", config::LOCAL);
  } catch (const std::exception& error) {
    unread = error.what();
  }
  if (!unread.empty()) {
    throw std::runtime_error(
        "The settings could not be read (" + unread + "), so the mode of issuer " +
        (issuer != nullptr ? issuer->nif : std::string()) +
        "'s records is not known and nothing was issued: make the settings file readable for "
        "this user, or put back a good copy of it, then issue again");
  }
  const std::string effective =
      models::effective_mode(issuer, mode.is_string() ? mode.get<std::string>() : "");
  // A settings file copied in from another store asks for a change of mode that only the
  // program's own change carries out.
  if (const std::optional<ModeConflict> conflict = mode_conflict(*storage_, effective)) {
    throw std::runtime_error("Nothing was issued: " + conflict->text() +
                             ", and a settings file copied in never changes the mode of a "
                             "store's records: " +
                             MODE_CONFLICT_WAY_OUT + ", then issue again");
  }
  return effective;
}

namespace {

bool sends_records(const std::string& mode) {
  return mode == "preproduction" || mode == "production";
}

// Whether the store holds no head for the issuer's chain of `mode`; false (logged) when it cannot
// say.
bool chain_empty(StorageService& storage, const std::string& nif, const std::string& mode) {
  try {
    return last_chain_hash(storage, nif, mode).empty();
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")
        ->error("Chain head not taken from AEAT: {}", error.what());
    return false;
  }
}

}  // namespace

std::optional<InvoiceService::RecoveredHead> InvoiceService::recover_chain_head(
    models::Invoice& invoice, StoreIssuers* issuers) const {
  const std::shared_ptr<const ChainHeadProvider> provider = chain_head_hook();
  const std::string nif = invoice.issuer.nif;
  if (!provider || nif.empty()) return std::nullopt;
  const std::string mode = live_mode(&invoice.issuer, issuers);
  if (!sends_records(mode) || !chain_empty(*storage_, nif, mode)) return std::nullopt;
  return RecoveredHead{mode, (*provider)(nif, invoice.issuer.name, mode)};
}

void InvoiceService::continue_chain_from_aeat(const models::Invoice& invoice,
                                              const std::string& mode,
                                              const std::optional<RecoveredHead>& recovered) const {
  const std::string nif = invoice.issuer.nif;
  if (!chain_head_hook() || nif.empty() || !sends_records(mode)) return;
  if (!chain_empty(*storage_, nif, mode)) return;  // another issue anchored it meanwhile
  if (!recovered || recovered->mode != mode) {
    throw std::runtime_error("the chain head was not asked of the AEAT for the mode " + mode +
                             ": issue it again");
  }
  const json& head = recovered->head;
  try {
    if (head.is_null() || (head.is_object() && head.empty())) return;
    if (!head.is_object()) throw std::invalid_argument("the head is not a map");
    const std::string number = text_member(head, "number");
    const std::string date = text_member(head, "date");
    const std::string hash = text_member(head, "hash");
    const std::string timestamp = head.contains("timestamp") && !head["timestamp"].is_null()
                                      ? text_member(head, "timestamp")
                                      : std::string();
    check_anchor(number, date, hash, timestamp);
    storage_->seed_chain_head(nif, invoice.issuer.name, mode, number, date, hash, timestamp);
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")
        ->error("Chain head not taken from AEAT: {}", error.what());
  }
}

}  // namespace qv::services
