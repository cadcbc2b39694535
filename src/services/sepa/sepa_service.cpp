#include "services/sepa/sepa_service.h"

#include <nlohmann/json.hpp>

#include "services/sepa/pain008_writer.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

const utils::Regex& suffix_re() {
  static const utils::Regex re("^[0-9A-Z]{3}$");
  return re;
}

// The pain.008 schema's BICIdentifier: an 8th character O or a 7th 0/1 would fail the file.
const utils::Regex& bic_re() {
  static const utils::Regex re("^[A-Z]{6}[A-Z2-9][A-NP-Z0-9]([A-Z0-9]{3})?$");
  return re;
}

const utils::Regex& mandate_ref_re() {
  static const utils::Regex re(R"(^[A-Za-z0-9+?/\-:().,' ]{1,35}$)");
  return re;
}

const utils::Regex& day_re() {
  static const utils::Regex re("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$");
  return re;
}

std::string text_of(const json& value) {
  return utils::truthy(value) ? utils::to_str(value) : std::string();
}

// Trimmed and upper-cased; inner hyphens and spaces stay.
std::string key_form(const json& value) { return utils::upper(utils::strip(text_of(value))); }

std::string bic_form(const json& value) {
  std::string text = text_of(value);
  std::erase(text, ' ');
  return utils::upper(text);
}

json refusal(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

std::string name_of(const json& record) {
  return record.is_object() && record.value("name", json()).is_string()
             ? record["name"].get<std::string>()
             : std::string();
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_sepa_day(const json& value) {
  const auto match = day_re().search(utils::first_chars(text_of(value), 10));
  if (!match) return std::nullopt;
  const std::chrono::year_month_day day{
      std::chrono::year{std::stoi(std::string(*match->groups[1]))},
      std::chrono::month{static_cast<unsigned>(std::stoi(std::string(*match->groups[2])))},
      std::chrono::day{static_cast<unsigned>(std::stoi(std::string(*match->groups[3])))}};
  if (!day.ok()) return std::nullopt;
  return day;
}

std::string clean_iban(const json& value) {
  std::string text = text_of(value);
  std::erase(text, ' ');
  std::erase(text, '-');
  return utils::upper(text);
}

bool iban_ok(const std::string& cleaned) {
  // The check alone skips other characters ("DE89.3704..."), which the file would then carry.
  for (const char c : cleaned) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  if (cleaned.rfind("ES", 0) == 0 && cleaned.size() != 24) return false;
  return utils::is_valid_iban(cleaned);
}

SepaService::SepaService(std::shared_ptr<const StorageService> storage, Today today)
    : storage_(std::move(storage)),
      store_(*storage_),
      today_(today ? std::move(today) : Today([] { return utils::date_of(utils::now_local()); })) {}

bool SepaService::usable(const json& mandate) {
  if (mandate.value("status", "") != MANDATE_ACTIVE) return false;
  return !(mandate.value("sequence_type", "") == SEQ_ONE_OFF &&
           !mandate.value("last_collection_date", "").empty());
}

json SepaService::with_usable(json mandate) const {
  mandate["usable"] = usable(mandate);
  return mandate;
}

json SepaService::get_creditor(const std::string& issuer_nif) const {
  const std::string nif = key_form(issuer_nif);
  const json stored = nif.empty() ? json(nullptr) : store_.get_creditor(nif);
  const auto field = [&](const char* key) {
    return stored.is_object() ? stored.value(key, std::string()) : std::string();
  };
  std::string suffix = field("suffix");
  if (suffix.empty()) suffix = "000";
  std::string name = field("name");
  if (name.empty() && !nif.empty()) name = name_of(storage_->get_issuer(nif));
  const std::string iban = field("iban");
  json creditor = json::object();
  creditor["issuer_nif"] = nif;
  creditor["suffix"] = suffix;
  creditor["creditor_id"] = nif.empty() ? "" : utils::creditor_identifier(nif, suffix);
  creditor["name"] = name;
  creditor["iban"] = iban;
  creditor["bic"] = field("bic");
  creditor["configured"] = !nif.empty() && !name.empty() && !iban.empty();
  return creditor;
}

json SepaService::save_creditor(const std::string& issuer_nif, const std::string& suffix,
                                const std::string& iban, const std::string& bic,
                                const std::string& name) const {
  const std::string nif = key_form(issuer_nif);
  if (nif.empty()) return refusal("issuer_required");
  std::string code = utils::normalize(suffix);
  if (code.empty()) code = "000";
  if (code.size() < 3) code.insert(0, 3 - code.size(), '0');
  if (!suffix_re().full_match(code)) return refusal("invalid_suffix");
  const std::string account = clean_iban(iban);
  if (!iban_ok(account)) return refusal("invalid_iban");
  const std::string bank = bic_form(bic);
  if (!bank.empty() && !bic_re().full_match(bank)) return refusal("invalid_bic");
  std::string creditor_name = utils::strip(name);
  if (creditor_name.empty()) creditor_name = name_of(storage_->get_issuer(nif));
  // A name in another script cleans to nothing in the file, which the bank refuses.
  if (sepa_text(creditor_name).empty()) return refusal("name_required");
  store_.save_creditor(nif, code, creditor_name, account, bank);
  return {{"ok", true}, {"creditor", get_creditor(nif)}};
}

json SepaService::save_mandate(const json& payload) const {
  const json data = payload.is_object() ? payload : json::object();
  const auto get = [&](const char* key) { return data.value(key, json()); };
  const std::string issuer = key_form(get("issuer_nif"));
  const std::string customer = key_form(get("customer_nif"));
  if (issuer.empty()) return refusal("issuer_required");
  if (customer.empty()) return refusal("customer_required");
  std::string debtor = utils::strip(text_of(get("debtor_name")));
  if (debtor.empty()) debtor = name_of(storage_->get_customer(customer));
  if (sepa_text(debtor).empty()) return refusal("debtor_name_required");
  const std::string account = clean_iban(get("iban"));
  if (!iban_ok(account)) return refusal("invalid_iban");
  const std::string bank = bic_form(get("bic"));
  if (!bank.empty() && !bic_re().full_match(bank)) return refusal("invalid_bic");
  const auto signed_on = parse_sepa_day(get("signature_date"));
  if (!signed_on || std::chrono::sys_days{*signed_on} > std::chrono::sys_days{today_()}) {
    return refusal("invalid_signature_date");
  }
  std::string sequence = text_of(get("sequence_type"));
  if (sequence.empty()) sequence = std::string(SEQ_RECURRENT);
  sequence = utils::upper(sequence);
  if (sequence != SEQ_RECURRENT && sequence != SEQ_ONE_OFF) {
    return refusal("invalid_sequence_type");
  }
  std::string reference = utils::strip(text_of(get("mandate_ref")));
  if (reference.empty()) {
    reference = default_mandate_ref(issuer, customer);
  } else if (!mandate_ref_re().full_match(reference) || reference.find("//") != std::string::npos ||
             reference.front() == '/' || reference.back() == '/') {
    return refusal("invalid_mandate_ref");
  }
  const auto id = store_.add_mandate({.issuer_nif = issuer,
                                      .customer_nif = customer,
                                      .mandate_ref = reference,
                                      .debtor_name = debtor,
                                      .iban = account,
                                      .bic = bank,
                                      .signature_date = utils::format_iso_date(*signed_on),
                                      .sequence_type = sequence});
  if (!id) return refusal("duplicate_mandate_ref");
  return {{"ok", true}, {"mandate", with_usable(store_.get_mandate(*id))}};
}

std::vector<json> SepaService::list_mandates(const std::string& customer_nif,
                                             const std::string& issuer_nif) const {
  const std::string customer = key_form(customer_nif);
  std::vector<json> rows;
  if (customer.empty()) return rows;
  for (json& row : store_.list_mandates(customer, key_form(issuer_nif))) {
    rows.push_back(with_usable(std::move(row)));
  }
  return rows;
}

json SepaService::cancel_mandate(int64_t mandate_id) const {
  if (store_.get_mandate(mandate_id).is_null()) return refusal("not_found");
  if (store_.mandate_in_open_remittance(mandate_id)) return refusal("in_open_remittance");
  if (!store_.cancel_mandate(mandate_id)) return refusal("not_active");
  return {{"ok", true}};
}

std::string SepaService::default_mandate_ref(const std::string& issuer_nif,
                                             const std::string& customer_nif) const {
  const std::string base = "MND-" + utils::first_chars(utils::normalize(customer_nif), 20);
  std::size_t counter = store_.list_mandates(customer_nif, issuer_nif).size() + 1;
  for (;; ++counter) {
    std::string number = std::to_string(counter);
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    const std::string candidate = base + "-" + number;
    if (!store_.mandate_ref_exists(issuer_nif, candidate)) return candidate;
  }
}

std::map<std::string, json> SepaService::mandate_by_customer(const std::string& issuer_nif) const {
  std::map<std::string, json> chosen;
  for (json& mandate : store_.list_mandates("", issuer_nif, true)) {
    if (!usable(mandate)) continue;
    if (mandate.value("sequence_type", "") == SEQ_ONE_OFF &&
        store_.mandate_in_open_remittance(mandate["id"].get<int64_t>())) {
      continue;
    }
    chosen.try_emplace(utils::normalize(mandate.value("customer_nif", "")), std::move(mandate));
  }
  return chosen;
}

}  // namespace qv::services
