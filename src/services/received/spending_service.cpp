/*
 * Turns JSON payloads into stored spendings and reads, lists, opens and deletes them through the
 * storage service. Creating and updating share one path: the given numbers, dates and account are
 * normalised inside a copy of the payload, the model is built from it, its amounts are converted
 * into the book currency, the result is validated, its file is archived and the row is saved.
 * Conversion comes before validation so that limits are judged on the amounts that will be stored.
 * Each step returns either a refusal, which ends the call and goes back to the caller as it is, or
 * nullopt to go on.
 */
#include "services/received/spending_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"
#include "services/fx/fx_rate_service.h"
#include "services/received/received_files.h"
#include "services/received/spending_import_sheet.h"
#include "services/store/storage_service.h"
#include "utils/amount_input.h"
#include "utils/amount_limits.h"
#include "utils/decimal.h"
#include "utils/json_values.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.spending_service"); }

// Spendings from other sources skip the duplicate check in validate.
constexpr std::string_view DEDUP_SOURCES[] = {"manual", "import"};
// The numbers a payload may give and the decimals the record keeps of each.
constexpr std::pair<const char*, int> GIVEN_NUMBERS[] = {
    {"base", utils::MONEY_DECIMALS},
    {"vat_rate", utils::RATE_DECIMALS},
    {"vat_amount", utils::MONEY_DECIMALS},
    {"irpf_rate", utils::RATE_DECIMALS},
    {"irpf_amount", utils::MONEY_DECIMALS},
    {"total", utils::MONEY_DECIMALS},
    {"self_assessed_vat", utils::MONEY_DECIMALS},
    {"original_total", utils::MONEY_DECIMALS}};
// When update_spending finds one of these changed and no new breakdown sent, it empties the stored
// tax_breakdown, which was made for the old figures.
constexpr std::string_view BREAKDOWN_KEYS[] = {"base", "vat_rate", "vat_amount"};

// A payload value as text: "" for none or absent.
std::string text_at(const json& map, const char* key) {
  // The key is tested before map[key] because operator[] on a const json with a missing key is
  // undefined behaviour.
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
  const json& value = map[key];
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

// A key holding null counts as given here, though text_at reads it as "". Callers that treat null
// as absent test for it themselves.
bool has(const json& map, const char* key) { return map.is_object() && map.contains(key); }

// The refusal of a number the payload gives and the record could only turn into its default
// (NaN, "0x10", 1e-30 all became 0); an absent, null or blank value takes the default. A zero
// is written back as 0, so "-0" is stored as 0.
std::optional<json> read_given_numbers(json& payload) {
  for (const auto& [key, decimals] : GIVEN_NUMBERS) {
    if (!has(payload, key)) continue;
    json& value = payload[key];
    if (value.is_null() || (value.is_string() && utils::strip(value.get<std::string>()).empty())) {
      continue;
    }
    const utils::GivenNumber read = utils::read_given_number(value, decimals);
    if (read.fault != utils::NumberFault::none) {
      // The first unreadable number ends the reading. Values before it may already be rewritten,
      // which does no harm as callers pass their own copy of the payload.
      return json{{"ok", false},
                  {"reason", "bad_amount"},
                  {"field", key},
                  {"error", std::string(key) + " " + utils::fault_text(read.fault, decimals)}};
    }
    if (read.value == 0) value = 0.0;
  }
  return std::nullopt;
}

// Writes the supplier's account the payload gives in the one IBAN rule's canonical form (a
// blank one as none); the refusal naming the rule's reason when it is no IBAN. An imported
// document's account is the document's own text, which may be another kind of account number:
// it is kept as read when it is no IBAN.
std::optional<json> read_given_iban(json& payload, const std::string& source) {
  if (!has(payload, "payment_iban") || payload["payment_iban"].is_null()) return std::nullopt;
  json& value = payload["payment_iban"];
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  if (utils::iban_is_blank(text)) {
    value = "";
    return std::nullopt;
  }
  utils::IbanCheck account = utils::check_iban(text);
  // The value is left untouched here, so an imported account number keeps its own spelling.
  if (!account.error.empty() && source == "import") return std::nullopt;
  if (!account.error.empty()) {
    return json{{"ok", false},
                {"reason", "invalid_iban"},
                {"field", "payment_iban"},
                {"error", account.error}};
  }
  value = std::move(account.iban);
  return std::nullopt;
}

// The dates a payload may give.
constexpr const char* GIVEN_DATES[] = {"issue_date", "due_date"};

// Writes each date the payload gives as the store keeps it, "YYYY-MM-DD" (a blank one as no
// date); the refusal naming the first that is not a calendar day, which no period would hold.
std::optional<json> read_given_dates(json& payload) {
  for (const char* key : GIVEN_DATES) {
    if (!has(payload, key) || payload[key].is_null()) continue;
    json& value = payload[key];
    if (value.is_string() && utils::strip(value.get_ref<const std::string&>()).empty()) {
      value = "";
      continue;
    }
    const std::optional<std::string> day = utils::calendar_day(value);
    if (!day) {
      return json{{"ok", false},
                  {"reason", "bad_date"},
                  {"field", key},
                  {"error", std::string(key) + " is not a calendar day written YYYY-MM-DD"}};
    }
    // The normalised day replaces the given value in the payload, so the model and the duplicate
    // lookup work with one spelling of a date.
    value = *day;
  }
  return std::nullopt;
}

utils::Decimal exact(double value) { return utils::Decimal::from_double(value); }

// amount × factor to the cent, halves away from zero; the product exact, so it is rounded once.
double convert_amount(double value, const utils::Decimal& factor) {
  // The -2 keeps two decimals: 19.99 at 0.9 is 17.991 and gives 17.99.
  return utils::Decimal::exact_product(exact(value), factor)
      .quantize(-2, utils::Rounding::half_up)
      .to_double();
}

// The line's money value converted where it is a number.
void convert_line_value(json& line, const char* key, const utils::Decimal& factor) {
  if (!line.is_object() || !line.contains(key)) return;
  const std::optional<double> value = utils::to_float(line[key]);
  // A null or unreadable value stays in the line as it is.
  if (value && !line[key].is_null()) line[key] = convert_amount(*value, factor);
}

// Whether the spending's file is one the archive keeps: an import's, unless a sheet's (one sheet
// holds many invoices).
bool archived_source(const models::Spending& spending) {
  return spending.source == "import" && !spending.source_path.empty() &&
         spending.source_format != spending_import::sheet::FORMAT;
}

// Copies the spending's file into the archive and points `data` at the kept copies, with the
// hashes of their bytes; the error's text when that fails, `data` left as it was.
std::optional<std::string> archive_source(const models::Spending& spending, json& data) {
  try {
    // The archiving finishes before the first write to data, so a throw cannot leave the four keys
    // half changed.
    const received_files::ArchiveResult kept = received_files::archive(
        spending.source_path, spending.issue_date, spending.supplier_nif, spending.invoice_number);
    data["source_path"] = kept.original;
    data["attachment_path"] = kept.attachment;
    data["source_sha256"] = kept.original_sha256;
    data["attachment_sha256"] = kept.attachment_sha256;
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace

FxLookup fx_lookup_of(FxRateService& service) {
  // The lambda holds the service by reference, so the service must outlive every copy of the
  // returned lookup.
  return [&service](const std::string& src, const std::string& dst,
                    const std::string& on_date) -> std::optional<json> {
    const std::optional<FxQuote> quote = service.rate(src, dst, on_date);
    if (!quote) return std::nullopt;
    return quote->to_dict();
  };
}

SpendingService::SpendingService(std::shared_ptr<StorageService> storage, FxLookup fx)
    : storage_(std::move(storage)), fx_(std::move(fx)) {}

StorageService& SpendingService::storage() {
  if (!storage_) storage_ = std::make_shared<StorageService>();
  return *storage_;
}

// StorageService::spending_issuer settles which issuer is meant, and that issuer's locale gives
// the currency. No key, no such issuer and a failing store all end as "", which convert takes as a
// reason to leave the amounts alone.
std::string SpendingService::book_currency(const std::string& issuer_nif) {
  try {
    const std::string key = StorageService::spending_issuer(json{{"issuer_nif", issuer_nif}});
    if (key.empty()) return "";
    const json issuer = storage().get_issuer(key);
    if (issuer.is_null()) return "";
    return doc_locale::locale_for(issuer).currency;
  } catch (const std::exception& e) {
    logger()->warn("issuer lookup failed: {}", e.what());
    return "";
  }
}

// Brings all money of the spending into the book currency and records the original currency, total
// and rate. Returns a refusal only when a conversion is needed and no positive rate is found; up
// to that point the amounts are untouched.
std::optional<json> SpendingService::convert(models::Spending& spending, const json& payload) {
  // A row with an original currency already holds book amounts; a second pass, for instance on an
  // edit that sends a currency, would apply the rate twice.
  if (!spending.original_currency.empty()) return std::nullopt;
  const std::string book = book_currency(text_at(payload, "issuer_nif"));
  // The payload is asked, not the model: when it names no currency, the amounts are taken to be in
  // book currency already and only the code is set.
  if (utils::strip(text_at(payload, "currency")).empty()) {
    if (!book.empty()) spending.currency = book;
    return std::nullopt;
  }
  const std::string document = utils::upper(utils::strip(spending.currency));
  if (book.empty() || book == document) return std::nullopt;

  // A rate the spending brings is used first and is marked "typed" unless it names its source. The
  // lookup runs only for a missing or zero rate, for the issue date, and replaces rate, source and
  // date together so that they describe the same quote.
  std::optional<double> rate = spending.fx_rate;
  std::string source = spending.fx_source.empty() ? "typed" : spending.fx_source;
  std::string rate_date = spending.fx_date;
  if ((!rate || *rate == 0) && fx_) {
    if (const std::optional<json> found = fx_(document, book, spending.issue_date)) {
      rate = utils::to_float(found->value("rate", json()));
      source = text_at(*found, "source");
      rate_date = text_at(*found, "rate_date");
    }
  }
  // This also catches a negative rate and a quote whose rate could not be read as a number.
  if (!rate || *rate <= 0)
    return json{{"ok", false}, {"reason", "needs_fx"}, {"currency", document}};

  const utils::Decimal factor = exact(*rate);
  // The document's currency and total are kept before the fields below are overwritten; afterwards
  // they could not be recovered exactly from rounded amounts.
  spending.original_currency = document;
  spending.original_total = spending.total.value_or(0.0);
  spending.base = convert_amount(spending.base, factor);
  spending.vat_amount =
      models::Number(convert_amount(spending.vat_amount.value_or(0).as_double(), factor));
  spending.irpf_amount = convert_amount(spending.irpf_amount.value_or(0.0), factor);
  spending.self_assessed_vat = convert_amount(spending.self_assessed_vat, factor);
  for (auto& row : spending.tax_breakdown) {
    row.base = convert_amount(row.base, factor);
    row.amount = convert_amount(row.amount, factor);
  }
  // Only the money keys of a line are converted; a quantity or a percentage does not depend on the
  // currency.
  for (json& line : spending.lines) {
    convert_line_value(line, "net", factor);
    convert_line_value(line, "unit_price", factor);
  }
  // The total is summed from the rounded parts instead of being converted itself, so that it
  // always agrees with them. Base 10.00 and VAT 2.10 at 0.9254 become 9.25 and 1.94, total 11.19,
  // while 12.10 converted directly would give 11.20.
  spending.total =
      utils::round2(spending.base + spending.vat_amount->as_double() +
                    spending.surcharge_amount().as_double() - spending.irpf_amount.value_or(0.0));
  spending.currency = book;
  spending.fx_rate = *rate;
  spending.fx_source = source;
  spending.fx_date = rate_date;
  return std::nullopt;
}

// Returns the first refusal, in the order supplier, range, missing amount, duplicate. exclude_id
// is the row being edited, which would otherwise be found as its own duplicate. payload is
// consulted only for allow_duplicate.
std::optional<json> SpendingService::validate(const models::Spending& spending, const json& payload,
                                              std::optional<int64_t> exclude_id) {
  if (utils::strip(spending.supplier_name).empty() && utils::strip(spending.supplier_nif).empty()) {
    return json{{"ok", false}, {"reason", "supplier_required"}};
  }
  // A non-finite or absurd amount would poison the books, reports and exports.
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
           {"base", spending.base},
           {"vat_amount", spending.vat_amount ? spending.vat_amount->as_double() : 0.0},
           {"irpf_amount", spending.irpf_amount.value_or(0.0)},
           {"total", spending.total.value_or(0.0)},
           {"self_assessed_vat", spending.self_assessed_vat},
           {"original_total", spending.original_total.value_or(0.0)}}) {
    // The refusal names the field as the record has it, after conversion, so it may be one the
    // payload did not give, such as original_total.
    if (!utils::amount_in_range(value)) {
      return json{{"ok", false}, {"reason", "bad_amount"}, {"field", name}};
    }
  }
  const double total = spending.total.value_or(0.0);
  // An "invoice" needs a base or a total above zero. Other document types may be negative and are
  // refused only when both are zero: base -50 with total -60.50 fails as an invoice but passes as
  // another type.
  const bool no_amount = spending.doc_type == "invoice" ? spending.base <= 0 && total <= 0
                                                        : spending.base == 0 && total == 0;
  if (no_amount) return json{{"ok", false}, {"reason", "amount_required"}};
  const bool checked = std::find(std::begin(DEDUP_SOURCES), std::end(DEDUP_SOURCES),
                                 spending.source) != std::end(DEDUP_SOURCES);
  // Only a JSON true lifts the check; the text "true" or the number 1 does not.
  const bool allowed = has(payload, "allow_duplicate") && payload["allow_duplicate"] == true;
  // Without both a supplier tax id and an invoice number there is nothing to match on, so the
  // check is skipped.
  if (!checked || allowed || utils::strip(spending.supplier_nif).empty() ||
      utils::strip(spending.invoice_number).empty()) {
    return std::nullopt;
  }
  try {
    const json found = storage().find_spending_duplicate(
        spending.supplier_nif, spending.invoice_number, spending.issue_date, exclude_id);
    if (!found.is_null()) {
      return json{{"ok", false}, {"reason", "duplicate"}, {"duplicate_id", found}};
    }
  } catch (const std::exception& e) {
    // A failing lookup is only logged and the spending goes on to be saved, so a duplicate may be
    // stored in that case.
    logger()->warn("duplicate check failed: {}", e.what());
  }
  return std::nullopt;
}

json SpendingService::create_spending(const json& given) {
  // The readers below rewrite values in place, so they work on a copy and run before from_dict,
  // which then sees only normalised values.
  json payload = given;
  if (std::optional<json> error = read_given_numbers(payload)) return *error;
  if (std::optional<json> error = read_given_dates(payload)) return *error;
  if (std::optional<json> error = read_given_iban(payload, text_at(payload, "source"))) {
    return *error;
  }
  models::Spending spending = models::Spending::from_dict(payload);
  if (std::optional<json> error = convert(spending, payload)) return *error;
  if (std::optional<json> error = validate(spending, payload)) return *error;
  json data = spending.to_dict();
  // save_spending also serves edits, which set an id; a new spending must not carry one from the
  // payload.
  data.erase("id");
  if (const std::string issuer = text_at(payload, "issuer_nif"); !issuer.empty()) {
    data["issuer_nif"] = issuer;
  }
  // A missing file or a failed archiving does not stop a create: the spending is stored with the
  // path it was given. update_spending is stricter and refuses the edit.
  if (archived_source(spending) && std::filesystem::exists(spending.source_path)) {
    if (const std::optional<std::string> error = archive_source(spending, data)) {
      logger()->warn("archive of {} failed: {}", spending.source_path, *error);
    }
  }
  int64_t id = 0;
  try {
    id = storage().save_spending(data);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", std::string("save_failed: ") + e.what()}};
  }
  // The row is read back, so the reply shows what the store holds and not what was sent.
  return {{"ok", true}, {"id", id}, {"spending", storage().get_spending(id)}};
}

// Lays the sent keys over the stored row, rebuilds the model from the result and saves it under
// the same id. Figures that depend on a changed one are dropped or rescaled first unless they were
// sent too. A payload that is not an object counts as empty.
json SpendingService::update_spending(int64_t spending_id, const json& payload_in) {
  const json existing = storage().get_spending(spending_id);
  if (existing.is_null()) return {{"ok", false}, {"reason", "not_found"}};
  json payload = payload_in.is_object() ? payload_in : json::object();
  if (std::optional<json> error = read_given_numbers(payload)) return *error;
  if (std::optional<json> error = read_given_dates(payload)) return *error;
  // An edit seldom repeats the source, so the stored one decides whether an account that is no
  // IBAN is accepted.
  const std::string source = text_at(has(payload, "source") ? payload : existing, "source");
  if (std::optional<json> error = read_given_iban(payload, source)) return *error;
  json merged = existing;
  for (const auto& [key, value] : payload.items()) merged[key] = value;
  // These three follow from other figures. Unless sent, the stored values are taken out of the
  // merge so that from_dict does not pick up amounts belonging to the old base or rate.
  for (const char* key : {"vat_amount", "irpf_amount", "total"}) {
    if (!has(payload, key)) merged.erase(key);
  }
  if (!has(payload, "tax_breakdown")) {
    for (const std::string_view key : BREAKDOWN_KEYS) {
      const std::string name(key);
      // Sending a figure unchanged keeps the breakdown: with a stored base of 100, a sent 100
      // leaves the rows and a sent 120 empties them.
      if (has(payload, name.c_str()) && payload[name] != existing.value(name, json())) {
        merged["tax_breakdown"] = json::array();
        break;
      }
    }
  }
  // The self-assessed VAT follows the base in proportion: 21 on a base of 100 becomes 21 × 150 /
  // 100 = 31.50 when the base changes to 150.
  if (has(payload, "base") && !has(payload, "self_assessed_vat")) {
    const std::optional<double> old_base = utils::to_float(existing.value("base", json()));
    const json old_value = existing.value("self_assessed_vat", json());
    // A null or empty stored value counts as zero, which then leaves nothing to rescale.
    const std::optional<double> old_self = old_value.is_null() || old_value == ""
                                               ? std::optional<double>(0.0)
                                               : utils::to_float(old_value);
    std::string new_text = text_at(merged, "base");
    // A base sent as text may have a decimal comma: "150,50" is read as 150.50.
    std::replace(new_text.begin(), new_text.end(), ',', '.');
    const std::optional<double> new_base = utils::to_float(json(new_text));
    // A zero old base would divide by zero, and gives no proportion to keep.
    if (old_base && old_self && new_base && *old_base != 0 && *old_self != 0) {
      merged["self_assessed_vat"] = utils::round2(*old_self * *new_base / *old_base);
    }
  }
  // Set after the merge, so an id inside the payload cannot send the save to another row.
  merged["id"] = spending_id;
  models::Spending spending = models::Spending::from_dict(merged);
  if (has(payload, "currency") || has(payload, "fx_rate")) {
    // convert gets the merged map because the issuer and the currency may stand only in the stored
    // row.
    if (std::optional<json> error = convert(spending, merged)) return *error;
  }
  if (has(payload, "supplier_nif") || has(payload, "invoice_number") ||
      has(payload, "issue_date")) {
    // validate gets the sent payload, so allow_duplicate has to come with this very edit.
    if (std::optional<json> error = validate(spending, payload, spending_id)) return *error;
  }
  json data = spending.to_dict();
  // A file given anew is kept as a create keeps it, or the edit is refused: the row never names a
  // file the archive does not hold with the hash of another.
  if (has(payload, "source_path") &&
      spending.source_path != text_at(existing, "source_path")) {
    // The stored hash belongs to the old file. It is cleared first, so a source that is not
    // archived ends with no hash instead of a wrong one; archiving fills it in again.
    data["source_sha256"] = "";
    if (archived_source(spending)) {
      std::optional<std::string> error =
          std::filesystem::exists(spending.source_path)
              ? archive_source(spending, data)
              : std::optional<std::string>("no file at " + spending.source_path);
      if (error) {
        logger()->warn("archive of {} failed: {}", spending.source_path, *error);
        return {{"ok", false}, {"reason", "original_not_kept"}, {"message", *error}};
      }
    }
  }
  try {
    storage().save_spending(data);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", std::string("save_failed: ") + e.what()}};
  }
  return {{"ok", true}, {"id", spending_id}, {"spending", storage().get_spending(spending_id)}};
}

json SpendingService::get_spending(int64_t spending_id) {
  return storage().get_spending(spending_id);
}

json SpendingService::open_original(int64_t spending_id, bool attachment,
                                    const utils::UriLauncher& launch) {
  const json spending = storage().get_spending(spending_id);
  if (!spending.is_object()) return {{"ok", false}, {"reason", "not_found"}};
  const std::string path = text_at(spending, attachment ? "attachment_path" : "source_path");
  // Path and hash are taken from the same pair of keys. The callback lets open_file ask the store
  // about this path and a hash on behalf of this spending.
  return received_files::open_file(
      path, text_at(spending, attachment ? "attachment_sha256" : "source_sha256"),
      [&](const std::string& sha256) {
        return storage().names_spending_file(path, sha256, spending_id);
      },
      launch);
}

json SpendingService::list_spendings(const json& filters_in) {
  const json filters = filters_in.is_object() ? filters_in : json::object();
  StorageService::SpendingFilter filter;
  filter.status = text_at(filters, "status");
  filter.supplier_nif = text_at(filters, "supplier_nif");
  filter.date_from = text_at(filters, "date_from");
  filter.date_to = text_at(filters, "date_to");
  filter.source_format = text_at(filters, "source_format");
  filter.store_id = text_at(filters, "store_id");
  // The 500 here covers a limit that cannot be read as a number; when no limit is given, the
  // filter keeps its own default.
  if (has(filters, "limit")) filter.limit = utils::to_int(filters["limit"]).value_or(500);
  return storage().get_spendings(filter);
}

json SpendingService::delete_spending(int64_t spending_id) {
  const bool removed = storage().delete_spending(spending_id);
  return {{"ok", removed}, {"reason", removed ? "" : "not_found"}};
}

}  // namespace qv::services
