/*
 * Validates and stores sales delivery notes on top of the notes storage. A save passes through
 * save_note, which checks the customer and date, has clean_lines normalise the lines, settles
 * series and number, and only then writes. Expected refusals come back as JSON with `ok` false and
 * a `reason`. Deleting a note that was copied from a budget also hands that budget back through
 * release_source. Customer names, tax IDs and dates go through the free helpers in
 * sales_note_service.
 */
#include "services/sales/sales_note_service.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "config/tax_profiles.h"
#include "models/budget.h"
#include "models/invoice_item.h"
#include "services/doc_locale/doc_locale.h"
#include "services/sales/budget_service.h"
#include "services/sales/sales_note_values.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "utils/amount_limits.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {
namespace fs = std::filesystem;
namespace notes = sales_notes_storage;
using namespace sales_note_values;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.sales_note_service");
}

constexpr std::string_view FALLBACK_NOTES_DIR = "data/sales_notes";

// A number as the line rules read it: a comma is the decimal point.
std::optional<double> decimal_of(const std::string& text) {
  // "12,50" is read as 12.5. No thousands separator is recognised, so "1,234" means 1.234.
  std::string point = text;
  std::replace(point.begin(), point.end(), ',', '.');
  return utils::parse_float(point);
}

// `line` is the zero-based position in the list the caller sent, not a printed line number.
json invalid_line(size_t index) {
  return json{{"ok", false}, {"reason", "invalid_line"}, {"line", index}};
}

// An all-digit number padded as text to seven digits; an empty one stays empty; other text as
// typed.
std::string padded_number(const std::string& number) {
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return number;
  }
  // Leading zeros go first, so "0000000042" ends as "0000042". For "000" nothing but zeros is
  // found, and the min turns npos into the length: substr then gives an empty text, padded to
  // "0000000", where npos itself would throw.
  std::string digits = number.substr(std::min(number.find_first_not_of('0'), number.size()));
  // Numbers already longer than seven digits are kept whole.
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  return digits;
}

}  // namespace

namespace sales_note_service {

std::string default_series(int year) {
  if (year == 0) year = utils::now_local().year;
  return "ALB-" + std::to_string(year);
}

std::string norm_nif(const json& nif) {
  // "b-12.345 678" becomes "B12345678", so different ways of typing one tax ID compare equal.
  std::string kept = utils::remove_spaces(text_form(nif));
  std::erase_if(kept, [](char c) { return c == '.' || c == '-'; });
  return utils::upper(kept);
}

// The prefixes keep the two kinds of key apart, so a name that looks like a tax ID cannot match
// one. With no tax ID, "  Ana   López " gives "name:ana lópez".
std::string customer_key(const json& note) {
  const std::string nif = norm_nif(note.value("customer_nif", json()));
  if (!nif.empty()) return "nif:" + nif;
  const std::string lowered = utils::lower(text_of(note, "customer_name"));
  std::string name;
  bool space = false;
  utils::for_each_code_point(lowered, [&](size_t begin, size_t end, int32_t code_point) {
    if (code_point >= 0 && utils::is_space(static_cast<char32_t>(code_point))) {
      space = true;
      return true;
    }
    // The space is written only when another character follows, and not at the start, which drops
    // leading and trailing blanks and shrinks inner runs to one.
    if (space && !name.empty()) name += ' ';
    space = false;
    name.append(lowered, begin, end - begin);
    return true;
  });
  return "name:" + name;
}

std::optional<std::string> parse_date(const json& value, std::chrono::year_month_day today) {
  // Cutting to ten characters lets a timestamp through: "2024-03-05T10:00" is read as
  // "2024-03-05".
  const std::string text = utils::first_chars(utils::strip(text_form(value)), 10);
  if (text.empty()) return utils::format_iso_date(today);
  // ISO is tried first, then day before month: "05/03/2024" is 5 March and comes back as
  // "2024-03-05".
  for (const std::string_view pattern : {"%Y-%m-%d", "%d/%m/%Y"}) {
    if (const auto read = utils::read_date_pattern(text, pattern)) {
      return utils::format_iso_date(utils::date_of(*read));
    }
  }
  return std::nullopt;
}

std::string day(const json& iso) {
  const std::string text = text_form(iso);
  // Just the first ten characters are parsed, but when they are no date the whole text is
  // returned, not the cut one.
  if (const auto date = utils::parse_iso_date(utils::first_chars(text, 10))) {
    return doc_locale::fmt_date(*date);
  }
  return text;
}

}  // namespace sales_note_service

// Members are initialised in the order the class declares them, so db_ must stay declared after
// storage_. It is built from the member because the parameter of the same purpose has already been
// moved from.
SalesNoteService::SalesNoteService(std::shared_ptr<StorageService> storage,
                                   std::shared_ptr<DocumentService> document,
                                   std::shared_ptr<InvoiceService> invoice)
    : storage_(std::move(storage)),
      document_(std::move(document)),
      invoice_(std::move(invoice)),
      db_(storage_),
      notes_dir_(
          document_folder("sales_notes", FALLBACK_NOTES_DIR, "services.sales_note_service")) {}

std::chrono::year_month_day SalesNoteService::today() const {
  return utils::date_of(utils::now_local());
}

json SalesNoteService::list_notes(const json& status, const json& query, const json& customer_nif,
                                  const json& page) const {
  int64_t number = 1;
  // A missing, null, empty or zero page means the first one, and negative numbers are raised to 1
  // below. Page 3 therefore skips 100 rows, two pages of 50.
  if (utils::truthy(page)) number = required_int(page, "page");
  number = std::max<int64_t>(number, 1);
  const json found =
      db_.list_notes(utils::strip(text_form(status)), utils::strip(text_form(query)),
                     utils::strip(text_form(customer_nif)), sales_note_service::PAGE_SIZE,
                     (number - 1) * sales_note_service::PAGE_SIZE);
  return json{{"ok", true},
              {"page", number},
              {"page_size", sales_note_service::PAGE_SIZE},
              {"rows", found["rows"]},
              {"total", found["total"]}};
}

json SalesNoteService::get_note(const json& note_id) const {
  json note = db_.get_note(required_int(note_id, "note_id"));
  if (note.is_null()) return json{{"ok", false}, {"reason", "not_found"}};
  return json{{"ok", true}, {"note", std::move(note)}};
}

json SalesNoteService::get_series() const {
  const std::vector<std::string> series = db_.list_series();
  // The first series the storage lists is the default; the current year's "ALB-" series serves
  // only while there is none.
  const std::string fallback =
      series.empty() ? sales_note_service::default_series() : series.front();
  return json{{"ok", true}, {"series", series}, {"default", fallback}};
}

json SalesNoteService::next_number(const json& series) const {
  std::string used = utils::strip(text_form(series));
  if (used.empty()) used = get_series()["default"].get<std::string>();
  return json{{"ok", true}, {"series", used}, {"number", db_.get_next_number(used)}};
}

// Success is an array and refusal an object, and save_note tells them apart by that type alone.
// The first bad line ends the work, so no partly cleaned list is ever returned.
json SalesNoteService::clean_lines(const json& raw_lines) const {
  if (!raw_lines.is_array() || raw_lines.empty()) {
    return json{{"ok", false}, {"reason", "no_lines"}};
  }
  json cleaned = json::array();
  for (size_t index = 0; index < raw_lines.size(); ++index) {
    const json& line = raw_lines[index];
    if (!line.is_object()) return invalid_line(index);
    const std::string code = utils::strip(text_of(line, "product_code"));
    std::string description = utils::strip(text_of(line, "description"));
    // The catalogue is asked only when a line has a code but no description. If that gives no name
    // either, the description stays empty and the line is refused below.
    if (description.empty() && !code.empty()) {
      const json product = storage_->get_product(code);
      if (product.is_object()) description = text_of(product, "name");
    }
    const models::Number quantity =
        models::stock_qty(line.contains("quantity") ? line.at("quantity") : json(0), -1);
    // A price left out is 0, which is allowed; one that was given but cannot be read refuses the
    // line.
    const std::optional<double> price =
        given(line, "unit_price") ? decimal_of(text_of(line, "unit_price")) : 0.0;
    if (!price) return invalid_line(index);
    // A rate that is absent, null or an empty string becomes 21. An explicit 0 is kept as 0.
    std::optional<double> rate = 21.0;
    if (line.contains("vat_rate") && !line.at("vat_rate").is_null() &&
        line.at("vat_rate") != json("")) {
      rate = decimal_of(utils::to_str(line.at("vat_rate")));
    }
    if (!rate) return invalid_line(index);
    // A line's amount holds in cents, as an invoice's does.
    if (description.empty() || quantity.as_double() <= 0 || *price < 0 || *rate < 0 ||
        *rate > 100 || !utils::amount_in_range(quantity.as_double() * *price)) {
      return invalid_line(index);
    }
    json best_before = nullptr;
    // Emptiness is tested here because parse_date reads an empty text as today: without the test,
    // each line lacking a date would be stored as expiring on the day of the note's saving.
    if (const std::string text = utils::strip(text_of(line, "best_before")); !text.empty()) {
      const auto date = sales_note_service::parse_date(text, today());
      if (!date) return invalid_line(index);
      best_before = *date;
    }
    // The line is rebuilt from these keys alone, so anything else the caller sent with it is
    // dropped.
    cleaned.push_back(json{
        {"product_code", code},
        {"description", description},
        {"quantity", quantity.to_json()},
        {"unit_price", utils::round_to(*price, 6)},
        {"vat_rate", *rate},
        {"regime_code", given(line, "regime_code") ? line.at("regime_code") : json("01")},
        {"operation_type", given(line, "operation_type") ? line.at("operation_type") : json("S1")},
        {"lot",
         utils::first_chars(utils::strip(text_of(line, "lot")), sales_note_service::LOT_MAX)},
        {"best_before", best_before}});
  }
  return cleaned;
}

// Nothing is written before the single db_.save_note call at the end, so a refusal on the way
// leaves the stored note as it was. The checks run customer, tax ID, date, lines, and the first to
// fail is the one reported.
json SalesNoteService::save_note(const json& payload_in) const {
  const json payload = payload_in.is_object() ? payload_in : json::object();
  const std::string name = utils::strip(text_of(payload, "customer_name"));
  if (name.empty()) return json{{"ok", false}, {"reason", "customer_required"}};
  const std::string nif = utils::upper(utils::strip(text_of(payload, "customer_nif")));
  // The tax ID is optional: an empty one skips the check, a given one must be valid for the
  // customer country.
  if (!nif.empty() && !config::validate_tax_id(nif, customer_country_for(*storage_, nullptr))) {
    return json{{"ok", false}, {"reason", "invalid_nif"}};
  }
  const auto issue_date =
      sales_note_service::parse_date(payload.value("issue_date", json()), today());
  if (!issue_date) return json{{"ok", false}, {"reason", "invalid_date"}};
  json lines = clean_lines(payload.value("lines", json()));
  // An object here is clean_lines' refusal, passed on with its reason and line index.
  if (lines.is_object()) return lines;

  std::string series = utils::strip(text_of(payload, "series"));
  // The series is settled before the number, since an automatic number is the next one of that
  // series.
  if (series.empty()) series = get_series()["default"].get<std::string>();
  std::string number = padded_number(utils::strip(text_of(payload, "note_number")));
  if (number.empty()) number = db_.get_next_number(series);

  // The two switches default differently when absent: prices are shown, allergens are not.
  const json header{
      {"id", given(payload, "id") ? payload.at("id") : json(nullptr)},
      {"series", series},
      {"note_number", number},
      {"issue_date", *issue_date},
      {"customer_id", given(payload, "customer_id") ? payload.at("customer_id") : json(nullptr)},
      {"customer_nif", nif},
      {"customer_name", name},
      {"customer_address", utils::strip(text_of(payload, "customer_address"))},
      {"customer_email", utils::strip(text_of(payload, "customer_email"))},
      {"delivery_address", utils::strip(text_of(payload, "delivery_address"))},
      {"show_prices", !payload.contains("show_prices") || utils::truthy(payload["show_prices"])},
      {"show_allergens",
       payload.contains("show_allergens") && utils::truthy(payload["show_allergens"])},
      {"notes", utils::strip(text_of(payload, "notes"))},
      {"source_type", given(payload, "source_type") ? payload.at("source_type") : json("")},
      {"source_id", payload.contains("source_id") ? payload.at("source_id") : json(nullptr)},
      {"source_ref", given(payload, "source_ref") ? payload.at("source_ref") : json("")}};
  json answer = db_.save_note(header, lines);
  if (answer.value("ok", false)) answer["full_number"] = notes::note_label(series, number);
  return answer;
}

json SalesNoteService::delete_note(const json& note_id) const {
  json answer = db_.delete_note(required_int(note_id, "note_id"));
  // The source is released only after the note has really been deleted, so a refused deletion
  // leaves the budget converted.
  if (answer.value("ok", false) && utils::truthy(answer["source_id"])) {
    release_source(answer["source_id"], text_of(answer, "source_ref"),
                   text_of(answer, "full_number"));
  }
  return answer;
}

// Makes a budget available again after its note is deleted. Failures are logged and not raised,
// because the note is already gone by then and the deletion's answer must still reach the caller.
void SalesNoteService::release_source(const json& source_id, const std::string& source_ref,
                                      const std::string& note_ref) const {
  try {
    const int64_t id = required_int(source_id, "source_id");
    const json row = storage_->get_budget(id);
    // The budget is changed only if it is still converted, still points to this very note and
    // still bears the number the note recorded. Otherwise it has moved on, or the id belongs to
    // another budget, and it is left alone.
    if (!row.is_object() || text_of(row, "status") != "converted") return;
    if (text_of(row, "derived_ref") != note_ref) return;
    if (models::Budget::from_dict(row).full_budget_number() != source_ref) return;
    // The empty reference cuts the link to the deleted note, and "approved" is the status listed
    // in BUDGET_SOURCE_STATUSES.
    storage_->set_budget_derived(id, "", "approved");
  } catch (const std::exception& error) {
    logger()->warn("could not release albarán source {}: {}", utils::to_str(source_id),
                   error.what());
  }
}

json SalesNoteService::deliver_note(const json& note_id) const {
  return db_.deliver_note(required_int(note_id, "note_id"));
}

json SalesNoteService::void_note(const json& note_id) const {
  return db_.void_note(required_int(note_id, "note_id"));
}

}  // namespace qv::services
