// The accounting settings of an issuer: the merge over the defaults, the check of an edited
// map, and the account codes they give.
#include <algorithm>
#include <stdexcept>

#include "services/accounting/accounting_export_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::accounting {

namespace {

// These accounts have to be filled in for settings to pass validate; the per-rate overrides are
// checked apart from them because an override may be left blank.
constexpr std::array<const char*, 8> ACCOUNT_KEYS = {
    "customers", "sales", "vat", "irpf", "cash", "bank", "rounding_loss", "rounding_gain"};

// str(value or "").strip(): null, false, 0 and "" give "".
std::string text_form(const json& value) {
  // Truthiness is tested before the text is made, so a stored 0 reads as a blank account and not
  // as "0".
  if (!utils::truthy(value)) return "";
  return utils::strip(value.is_string() ? value.get<std::string>() : utils::to_str(value));
}

// An empty text passes too, so a caller that needs a value has to test the length itself.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json override_map(const json& value) {
  if (!utils::truthy(value)) return json::object();
  if (!value.is_object()) throw std::invalid_argument("a rate override is not a map");
  return value;
}

// A text that is no number, a null, a list or a map gives 0. That lies outside the 6 to 12 that
// validate accepts, so the user gets a "digits_range" error instead of an exception.
int64_t digits_of(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number() || value.is_string()) return utils::to_int(value).value_or(0);
  return 0;
}

// Throws when "digits" is absent or still a text, so the account functions below need settings in
// which it is already a number, as validate leaves it.
int cfg_digits(const json& cfg) { return static_cast<int>(cfg.at("digits").get<int64_t>()); }

}  // namespace

json effective(const json& stored) {
  json cfg = accounting_default_config();
  if (utils::truthy(stored)) {
    if (!stored.is_object()) throw std::invalid_argument("the accounting settings are not a map");
    // The merge is one level deep: a stored "vat_by_rate" replaces the default map whole instead
    // of adding to it. Keys without a default are carried along.
    for (const auto& [key, value] : stored.items()) cfg[key] = value;
  }
  cfg["sales_by_rate"] = override_map(cfg["sales_by_rate"]);
  cfg["vat_by_rate"] = override_map(cfg["vat_by_rate"]);
  return cfg;
}

// Checks the merged settings, so a field the edit leaves out is judged by its default. Values are
// normalized in place as the checks go on after an error, and the result is handed out only if no
// check failed.
ValidatedConfig validate(const json& raw) {
  json cfg = effective(raw.is_null() ? json::object() : raw);
  json errors = json::object();
  const auto fail = [&](const std::string& field, const char* code) {
    // The first code recorded for a field stands.
    if (!errors.contains(field)) errors[field] = code;
  };
  const int64_t digits = digits_of(cfg["digits"]);
  if (digits < 6 || digits > 12) fail("digits", "digits_range");
  cfg["digits"] = digits;

  const auto check_account = [&](const std::string& field, const json& value, bool required) {
    std::string text = text_form(value);
    if (text.empty() && !required) return text;
    // With 8 digits, "4300" passes, "43" is too short and "430000001" is too long. The upper limit
    // is skipped when digits reads as 0, since that has its own error and would otherwise mark
    // each filled account as bad too.
    if (!all_digits(text) || text.size() < 3 ||
        (digits != 0 && static_cast<int64_t>(text.size()) > digits)) {
      fail(field, "bad_account");
    }
    return text;
  };
  for (const char* key : ACCOUNT_KEYS) cfg[key] = check_account(key, cfg[key], true);
  for (const char* key : {"sales_by_rate", "vat_by_rate"}) {
    json clean = json::object();
    for (const auto& [rate, account] : cfg[key].items()) {
      const std::string text = check_account(std::string(key) + "." + rate, account, false);
      // Keys are stored in the form account_for looks up: "21.0" becomes "21", and two spellings
      // of one rate end as one entry. Blank overrides are dropped, which leaves that rate on the
      // general account.
      if (!text.empty()) clean[rate_key(json(rate))] = text;
    }
    cfg[key] = std::move(clean);
  }

  std::string company = text_form(cfg["a3_company"]);
  if (company.empty() || !all_digits(company) || company.size() > 5) {
    fail("a3_company", "bad_company");
  }
  // Company "12" becomes "00012"; the check above runs first, on the text as entered.
  if (company.size() < 5) company.insert(0, 5 - company.size(), '0');
  cfg["a3_company"] = company;

  const json& book_type = cfg["book_type"];
  if (!book_type.is_string() || (book_type != "E" && book_type != "U")) {
    fail("book_type", "bad_book_type");
  }
  // The limits count characters, not bytes, after trimming and upper-casing. Unlike text_form,
  // only null turns blank here, so a numeric 0 keeps its text.
  for (const auto& [key, limit] :
       {std::pair<const char*, size_t>{"activity_code", 1}, {"activity_type", 2}, {"iae", 8}}) {
    const json& value = cfg[key];
    const std::string text =
        utils::upper(utils::strip(value.is_null()     ? ""
                                  : value.is_string() ? value.get<std::string>()
                                                      : utils::to_str(value)));
    if (utils::char_count(text) > limit) fail(key, "too_long");
    cfg[key] = text;
  }
  cfg["include_collections"] = utils::truthy(cfg["include_collections"]);
  if (!errors.empty()) return {json(nullptr), std::move(errors)};
  return {std::move(cfg), std::move(errors)};
}

std::string account_for(const json& cfg, std::string_view kind,
                        const std::optional<utils::Decimal>& rate) {
  const std::string name(kind);
  const auto overrides = cfg.find(name + "_by_rate");
  if (overrides != cfg.end() && overrides->is_object()) {
    // The key must match the one validate stored, so 21.00 is looked up as "21". A missing or
    // blank override falls through to the general account below.
    const auto found = overrides->find(rate_key(rate.value_or(utils::Decimal{0})));
    if (found != overrides->end() && !text_form(*found).empty()) {
      return pad_account(text_form(*found), cfg_digits(cfg));
    }
  }
  return pad_account(text_form(cfg.at(name)), cfg_digits(cfg));
}

std::string customer_account(const json& cfg, const AccountingRecord& record) {
  if (!record.customer_account.empty()) {
    return pad_account(record.customer_account, cfg_digits(cfg));
  }
  const std::string root = text_form(cfg.at("customers"));
  // With root "430", id 7 and 10 digits, "4307" is padded after its third character to
  // "4300000007". A null or zero id leaves the root alone.
  if (utils::truthy(record.customer_id)) {
    return pad_account(root + utils::to_str(record.customer_id), cfg_digits(cfg));
  }
  return pad_account(root, cfg_digits(cfg));
}

std::string treasury_account(const json& cfg, const AccountingRecord& record) {
  return pad_account(text_form(cfg.at(record.payment_type == "02" ? "cash" : "bank")),
                     cfg_digits(cfg));
}

RecordsById::RecordsById(const std::vector<AccountingRecord>& records,
                         const std::vector<AccountingRecord>& settled) {
  // The map points into the caller's vectors, so both must outlive this object and must not grow
  // or be reordered while it is in use.
  for (const AccountingRecord& rec : records) by_id_[rec.id] = &rec;
  // try_emplace keeps an entry that is already there, so a record of the period wins over a
  // settled one with the same id.
  for (const AccountingRecord& rec : settled) by_id_.try_emplace(rec.id, &rec);
}

const AccountingRecord* RecordsById::counted_for(const json& payment) const {
  // The "invoice_id" key must be present, since at throws without it; a null or non-integer value
  // just means no invoice.
  const json& invoice_id = payment.at("invoice_id");
  if (!invoice_id.is_number_integer()) return nullptr;
  const auto found = by_id_.find(invoice_id.get<int64_t>());
  if (found == by_id_.end() || !found->second->counted) return nullptr;
  return found->second;
}

}  // namespace qv::services::accounting
