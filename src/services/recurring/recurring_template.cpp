/*
 * Converts the fields common to recurring templates to and from store maps, works out their dates
 * and guards the move to the next date while a document is being made. Reading normalises dates to
 * ISO text or calendar dates, and writing yields the same keys with null for what is unset.
 * TemplateAdvance builds on the two date maps: its constructor writes the advanced pair and its
 * destructor writes the previous pair back unless the move was kept or never claimed.
 */
#include "services/recurring/recurring_template.h"

#include <stdexcept>

#include "services/issuing/recurring_schedule.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

using std::chrono::year_month_day;

namespace {

year_month_day parse_day(const std::string& text) {
  const std::optional<year_month_day> date = utils::parse_iso_date(text);
  if (!date) {
    throw std::invalid_argument("time data '" + text + "' does not match format '%Y-%m-%d'");
  }
  return *date;
}

std::string text_of(const json& value) { return value.is_null() ? "" : utils::to_str(value); }

json optional_int(const std::optional<int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// Null means no value, but a value that cannot be converted throws, with the key named in the
// message so the bad field can be found.
std::optional<int64_t> whole_number(const json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  const std::optional<int64_t> number = utils::to_int(value);
  if (!number) throw std::invalid_argument(std::string(key) + " is not a whole number");
  return number;
}

}  // namespace

// Each key is tested with contains first because operator[] on a const json must not be used with
// an absent key. Absent and null differ for some fields: an absent name keeps what `out` holds, a
// null one empties it. Fields are assigned as they are read, so a throw leaves `out` partly
// filled.
void read_template_fields(const json& map, RecurringTemplate& out, bool empty_next_date) {
  if (!map.is_object()) return;
  if (map.contains("id")) out.id = whole_number(map["id"], "id");
  if (map.contains("name")) out.name = text_of(map["name"]);
  if (map.contains("schedule_type")) out.schedule_type = text_of(map["schedule_type"]);
  if (map.contains("custom_days"))
    out.custom_days = whole_number(map["custom_days"], "custom_days");
  if (map.contains("day_of_month")) {
    // Null falls back to day 1, while any number, 0 included, is taken as given with no range
    // check here.
    out.day_of_month = whole_number(map["day_of_month"], "day_of_month").value_or(1);
  }
  // A next date that is not a string, such as null, is skipped and leaves the field as it was.
  if (map.contains("next_generation_date") && map["next_generation_date"].is_string()) {
    const std::string text = map["next_generation_date"].get<std::string>();
    // Parsing the empty text is done only for its exception, so that a caller which does not allow
    // it gets the same error as for a malformed date.
    if (text.empty() && !empty_next_date) parse_day(text);
    out.next_generation_date = text.empty() ? text : utils::format_iso_date(parse_day(text));
  }
  if (map.contains("last_generated_date") && map["last_generated_date"].is_string()) {
    const std::string text = map["last_generated_date"].get<std::string>();
    // An empty last date simply means none, whatever empty_next_date says.
    if (!text.empty()) out.last_generated_date = parse_day(text);
  }
  if (map.contains("is_active")) out.is_active = utils::truthy(map["is_active"]);
  if (map.contains("template_data")) out.template_data = map["template_data"];
  if (map.contains("created_at") && map["created_at"].is_string())
    out.created_at = map["created_at"];
  if (map.contains("updated_at") && map["updated_at"].is_string())
    out.updated_at = map["updated_at"];
}

// One layout serves both kinds of template; only the party's key differs, "supplier_nif" for
// spendings for instance. The timestamps that reading accepts are not written out.
json template_map(const RecurringTemplate& recurring, const char* party_key,
                  const std::string& party) {
  json out = json::object();
  out["id"] = optional_int(recurring.id);
  out["name"] = recurring.name;
  out[party_key] = party;
  out["schedule_type"] = recurring.schedule_type;
  out["custom_days"] = optional_int(recurring.custom_days);
  out["day_of_month"] = recurring.day_of_month;
  out["next_generation_date"] =
      recurring.next_generation_date ? json(*recurring.next_generation_date) : json(nullptr);
  out["last_generated_date"] = recurring.last_generated_date
                                   ? json(utils::format_iso_date(*recurring.last_generated_date))
                                   : json(nullptr);
  // Written as 1 or 0; reading turns it back into a bool by truthiness.
  out["is_active"] = recurring.is_active ? 1 : 0;
  out["template_data"] = recurring.template_data;
  return out;
}

// An unset custom_days counts as 0 here and passes, as does an explicit 0.
void check_before_save(const RecurringTemplate& recurring) {
  if (recurring.custom_days.value_or(0) < 0) {
    throw std::invalid_argument("custom_days must not be negative");
  }
}

year_month_day next_template_date(const RecurringTemplate& recurring, year_month_day from) {
  return calculate_next_date(recurring.schedule_type, recurring.custom_days, recurring.day_of_month,
                             from);
}

// Holds the same two keys as dates_generated_on, so either map can serve as the expected or the
// new dates in an update.
json template_dates(const RecurringTemplate& recurring) {
  return json{
      {"last_generated_date", recurring.last_generated_date
                                  ? json(utils::format_iso_date(*recurring.last_generated_date))
                                  : json(nullptr)},
      {"next_generation_date",
       recurring.next_generation_date ? json(*recurring.next_generation_date) : json(nullptr)}};
}

// The next date is counted from the generation day, not from the date that was due: a template due
// on 3 March but generated on 10 March stores 10 March as last date and counts on from there.
json dates_generated_on(const RecurringTemplate& recurring, year_month_day day) {
  return json{{"last_generated_date", utils::format_iso_date(day)},
              {"next_generation_date", utils::format_iso_date(next_template_date(recurring, day))}};
}

StorageService& TemplateStore::get() {
  // call_once lets threads that arrive together share one store. If building it throws, the flag
  // stays unset and the next call tries again. The reference returned is to a store this object
  // shares in owning, so it should not be kept beyond it.
  std::call_once(once_, [this] {
    if (!storage_) storage_ = std::make_shared<StorageService>();
  });
  return *storage_;
}

TemplateAdvance::TemplateAdvance(const RecurringTemplate& recurring, year_month_day day,
                                 Update update, std::string logger_name)
    : update_(std::move(update)),
      logger_name_(std::move(logger_name)),
      id_(recurring.id.value_or(0)) {
  // Both maps are ready before the write, so a schedule rule that throws leaves the store
  // untouched. If update_ itself throws, the object was never constructed and its destructor does
  // not run, hence no put-back. The calls sit in the body because claimed_ is declared before
  // update_ and would be initialised too early in the list.
  previous_ = template_dates(recurring);
  advanced_ = dates_generated_on(recurring, day);
  claimed_ = update_(previous_, advanced_);
}

TemplateAdvance::~TemplateAdvance() {
  if (kept_ || !claimed_) return;
  try {
    // The arguments are swapped, so an updater that compares the expected dates restores them only
    // while the template still holds this advance. Its answer is not looked at.
    update_(advanced_, previous_);
  } catch (const std::exception& e) {
    utils::get_logger(logger_name_)
        ->error("Could not put back the dates of recurring template {}: {}", id_, e.what());
  }
}

// Reads the clock on each call, so two calls around midnight can differ; code that needs one day
// throughout should call it once and pass the result on.
year_month_day local_today() { return utils::date_of(utils::now_local()); }

}  // namespace qv::services
