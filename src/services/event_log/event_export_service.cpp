/*
 * Writes the stored events of a period to a ZIP archive. The events are counted first, so an
 * oversized period is refused before the archive is opened. One pass over the rows, sorted by id,
 * then adds each signed document, collects its register line and updates the counts, and the
 * register and the manifest are added after the last event.
 */
#include "services/event_log/event_export_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "services/store/storage_service.h"
#include "utils/csv.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/timezone.h"
#include "utils/utf8.h"
#include "utils/zip_archive.h"

namespace qv::services {

namespace {

// Reads a column as text: a missing or null value gives "", and a value that is not a string gives
// its JSON form, so the number 7 becomes "7".
std::string text_of(const json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string local_now_text() {
  utils::DateTime now = utils::now_local();
  now.microsecond = 0;
  return utils::isoformat(now);
}

}  // namespace

std::string inclusive_upper_bound(const std::string& date_to) {
  // Stored timestamps are compared as text, and no real hour sorts after "T99". For 2025-03-14 the
  // bound "2025-03-14T99" lies above "2025-03-14T23:59:59" and below "2025-03-15T00:00:00". A
  // bound that already carries a time is left as it is.
  if (date_to.size() == 10 && utils::parse_iso_date(date_to)) return date_to + "T99";
  return date_to;
}

// The text is cut at a "+" offset and at the fraction, then loses its dashes and colons. The cap
// of 15 characters removes what a negative offset leaves behind: "2025-03-14T10:22:33-05:00" first
// becomes "20250314T1022330500" and then "20250314T102233".
std::string short_timestamp(std::string_view raw) {
  std::string_view kept = raw.substr(0, raw.find('+'));
  kept = kept.substr(0, kept.find('.'));
  std::string out;
  for (char c : kept) {
    if (c != '-' && c != ':') out += c;
  }
  return out.substr(0, 15);
}

json EventExportService::export_events(const std::string& issuer_nif, const std::string& date_from,
                                       const std::string& date_to,
                                       const std::filesystem::path& dest_zip,
                                       const utils::LoopStop& between) {
  const EventFilter filter{
      .issuer_nif = issuer_nif, .date_from = date_from, .date_to = inclusive_upper_bound(date_to)};
  const int64_t total = storage_.count_events(filter);
  if (total > MAX_EVENTS) {
    throw ExportTooLarge(fmt::format(
        "The period holds {} events, more than the {} one archive takes; choose a shorter period",
        total, MAX_EVENTS));
  }
  std::vector<json> rows = storage_.get_events(filter, MAX_EVENTS);
  // Insertion order: the stored timestamp text repeats its hour when the clocks go back.
  std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    // A row without an id counts as 0 and sorts first.
    return a.value("id", int64_t{0}) < b.value("id", int64_t{0});
  });

  json per_type = json::object();
  int64_t skipped = 0;
  utils::ZipStream archive(dest_zip);
  // The register grows line by line while the XML members are being written, so it is collected
  // under this handle and becomes a member of the archive only at add_collected.
  const std::size_t register_member = archive.collect();
  archive.append(register_member,
                 std::string(utils::UTF8_BOM) +
                     utils::csv_line({CSV_HEADER.begin(), CSV_HEADER.end()}, ';', "\r\n"));
  int64_t position = 0;
  for (const json& row : rows) {
    // The unfinished archive leaves nothing behind.
    if (between.ends_after(position)) return {{"stopped", true}};
    // The stop test above sees the number of events already handled, starting at 0; from here on
    // the position counts from 1 for the member name.
    ++position;
    std::string type = text_of(row, "event_type");
    if (type.empty()) type = "UNKNOWN";
    per_type[type] = per_type.value(type, 0) + 1;
    const std::string stamp = text_of(row, "generation_timestamp");
    const std::string id = row.contains("id") ? text_of(row, "id") : "0";
    // The position keeps names distinct when two events share type and second, and its six digits
    // make name order equal event order, since MAX_EVENTS fits in them. The third event could be
    // "000003_SIF_APAGADO_20250314T102233".
    const std::string name = utils::safe_member_name(
        fmt::format("{:06}_{}_{}", position, type, short_timestamp(stamp)), "event_" + id);
    const std::string xml = text_of(row, "signed_xml");
    if (xml.empty()) {
      // An event without a document still counts in its type and still gets its register line;
      // only the XML member is left out.
      ++skipped;
    } else {
      archive.add("events/" + name + ".xml", utils::replace_ill_formed(xml));
    }
    // The detail may be null or another non-object value, which the register shows as an empty
    // object.
    const json detail = row.value("event_detail", json::object());
    archive.append(register_member,
                   utils::csv_line({text_of(row, "id"), text_of(row, "issuer_nif"), type, stamp,
                                    text_of(row, "timezone_offset"), text_of(row, "hash_value"),
                                    text_of(row, "previous_hash"),
                                    row.value("is_first_record", false) ? "S" : "N",
                                    utils::dump_json(detail.is_object() ? detail : json::object(),
                                                     {.ensure_ascii = false})},
                                   ';', "\r\n"));
  }
  archive.add_collected(register_member,
                        "events_" + utils::safe_member_name(issuer_nif, "all") + ".csv");

  std::string manifest = "Quorvanta event-log export\n";
  manifest += "Generated:    " + local_now_text() + "\n";
  manifest += "Issuer NIF:   " + (issuer_nif.empty() ? std::string("(all)") : issuer_nif) + "\n";
  manifest += "Date from:    " + (date_from.empty() ? std::string("(open)") : date_from) + "\n";
  manifest += "Date to:      " + (date_to.empty() ? std::string("(open)") : date_to) + "\n";
  manifest += "Total:        " + std::to_string(rows.size()) + " events\n";
  manifest += "Per type:\n";
  // The map puts the types in name order for the manifest, whatever order the JSON object keeps.
  std::map<std::string, int64_t> sorted;
  for (const auto& [type, count] : per_type.items()) sorted[type] = count.get<int64_t>();
  if (sorted.empty()) manifest += "  (none)\n";
  for (const auto& [type, count] : sorted) {
    manifest += "  " + type + ": " + std::to_string(count) + "\n";
  }
  manifest += "Skipped (no signed_xml): " + std::to_string(skipped) + "\n";
  archive.add("manifest.txt", manifest);
  archive.finish();
  return {{"events", static_cast<int64_t>(rows.size())},
          {"per_type", per_type},
          {"skipped_no_xml", skipped},
          {"issuer_nif", issuer_nif},
          {"date_from", date_from},
          {"date_to", date_to},
          {"path", dest_zip.string()}};
}

}  // namespace qv::services
