/*
 * Streams one issuer's records of one year from storage into a ZIP, filed by the trimester of
 * their issue date. Each row yields its stored invoice data, its XML when there is one, and a line
 * of a CSV register that is collected on the side. Only after the last row is the register named
 * and added, followed by the manifest, and then the archive is finished. The counters grow inside
 * the row visit, so manifest and returned summary rest on the same figures. A requested stop
 * leaves the visit through an exception that becomes an ordinary answer, while other failures
 * reach the caller.
 */
#include "services/aeat/aeat_export_service.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/csv.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/utf8.h"
#include "utils/zip_archive.h"

namespace qv::services {

namespace {

// A missing key and a null both read as "", so callers need not tell them apart; numbers and other
// values are turned into text.
std::string text_of(const json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : utils::to_str(*found);
}

std::string local_now_text() {
  utils::DateTime now = utils::now_local();
  // Microseconds are cleared so that the manifest shows whole seconds.
  now.microsecond = 0;
  return utils::isoformat(now);
}

// The signed XML is chosen only for the "local_compliance" environment, compared without regard to
// ASCII case, and only when it is not empty. Otherwise the plain content is used, which may be
// empty; export_year counts an empty result as skipped.
std::string record_xml(const json& row) {
  const std::string environment = text_of(row, "environment");
  std::string lower;
  for (char c : environment) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string signed_xml = text_of(row, "signed_xml");
  return lower == "local_compliance" && !signed_xml.empty() ? signed_xml
                                                            : text_of(row, "xml_content");
}

std::string invoice_data_text(const json& row) {
  const json data = row.value("invoice_data", json(nullptr));
  // Stored text is passed on as it is, without parsing, so its layout and key order survive. Empty
  // text, null and an empty object all become "{}", which keeps the data member valid JSON for a
  // record without data.
  if (data.is_string()) return data.get<std::string>().empty() ? "{}" : data.get<std::string>();
  if (data.is_null() || (data.is_object() && data.empty())) return "{}";
  return utils::dump_json(data, {.ensure_ascii = false});
}

}  // namespace

namespace aeat_export {

int trimester_for(int64_t month) {
  // Integer division groups the months: 3 gives 2 / 3 + 1 = 1, 4 gives 3 / 3 + 1 = 2, and 12 gives
  // 11 / 3 + 1 = 4. The result stays within 1 to 4, which export_year relies on when it indexes
  // its counters.
  return month >= 1 && month <= 12 ? static_cast<int>((month - 1) / 3 + 1) : 1;
}

int64_t parse_month(const json& issue_date) {
  // Wrapping the value in a one-key object lets text_of deal with null and non-text dates.
  const std::string text = text_of(json{{"v", issue_date}}, "v");
  if (text.empty()) return 1;
  const std::string date = text.substr(0, text.find('T'));
  const std::size_t dash = date.find('-');
  if (dash == std::string::npos) return 1;
  const std::size_t next = date.find('-', dash + 1);
  // For "2025-11-03T10:00" the time is cut off first, the dashes are at 4 and 7, and the piece is
  // the two characters "11". For "2025-11" there is no second dash and the rest of the text is
  // taken.
  const std::string piece =
      date.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  return utils::parse_int(piece).value_or(1);
}

std::string format_decimal_es(const json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return "";
  const std::optional<double> number = utils::to_float(value);
  // Text that is no number is kept as written, so the register shows what was stored instead of a
  // blank or a zero.
  if (!number) return value.is_string() ? value.get<std::string>() : value.dump();
  std::string text = utils::format_2dp(*number);
  const std::size_t point = text.find('.');
  if (point != std::string::npos) text[point] = ',';
  return text;
}

}  // namespace aeat_export

std::vector<int64_t> AEATExportService::available_years(const std::string& issuer_nif) const {
  return storage_.get_years_with_invoices(issuer_nif);
}

json AEATExportService::export_year(int64_t year, const std::string& issuer_nif,
                                    const std::filesystem::path& dest_zip,
                                    const utils::LoopStop& between) {
  // The columns the archive writes; rows come one at a time and their members go to disk.
  static const std::vector<std::string_view> COLUMNS = {
      "id",          "invoice_series", "invoice_number", "full_invoice_number", "issue_date",
      "issuer_nif",  "issuer_name",    "recipient_nif",  "recipient_name",      "subtotal",
      "total_vat",   "total_amount",   "hash_value",     "previous_hash",       "invoice_data",
      "xml_content", "signed_xml",     "environment",    "aeat_status",         "aeat_csv"};
  std::array<int64_t, 4> per_trimester{};
  int64_t count = 0;
  int64_t skipped = 0;
  utils::ZipStream archive(dest_zip);
  // The register's lines are gathered under this handle while other members are being written,
  // because each row adds to the register and to its own members in the same visit.
  const std::size_t register_member = archive.collect();
  // The byte order mark comes first so that spreadsheet programs read the accented names as UTF-8.
  archive.append(register_member,
                 std::string(utils::UTF8_BOM) +
                     utils::csv_line({CSV_HEADER.begin(), CSV_HEADER.end()}, ';', "\r\n"));
  // Thrown out of the rows' visit when the stop comes; the unfinished archive leaves nothing.
  struct Stopped {};
  try {
    storage_.for_each_invoice_for_export(year, issuer_nif, COLUMNS, [&](const json& row) {
      // The stop is asked before the row is counted, so the number passed is that of the records
      // already done.
      if (between.ends_after(count)) throw Stopped{};
      ++count;
      const int trim = aeat_export::trimester_for(
          aeat_export::parse_month(row.value("issue_date", json(nullptr))));
      ++per_trimester[static_cast<std::size_t>(trim - 1)];
      const std::string id = row.contains("id") ? text_of(row, "id") : "0";
      // A record without a usable number is named after its id instead, for example "invoice_7".
      std::string fname =
          utils::safe_member_name(text_of(row, "full_invoice_number"), "invoice_" + id);
      const std::string folder = "trimester_" + std::to_string(trim);
      // An annulment carries its invoice's number: a second member of a name would overwrite
      // the first on extraction. Every record has its data member.
      if (archive.has(folder + "/internal/" + fname + ".json")) fname += "_" + id;
      // Testing the data member is enough, since it exists even for a record whose XML was
      // skipped. With id 8, a second "F-1" in the same trimester becomes "F-1_8", and its XML
      // takes the same name, so the pair stays matched.
      const std::string xml = record_xml(row);
      if (xml.empty()) {
        // The record still gets its data member and register line below; skipped is therefore a
        // part of count and not an addition to it.
        ++skipped;
      } else {
        archive.add(folder + "/aeat/" + fname + ".xml", utils::replace_ill_formed(xml));
      }
      archive.add(folder + "/internal/" + fname + ".json", invoice_data_text(row));
      // Text cells a spreadsheet would run as formulas (a customer named "=HYPERLINK(...)") stay
      // text; the amounts are numbers.
      const auto text = [&row](const char* key) {
        return utils::spreadsheet_safe(text_of(row, key));
      };
      archive.append(
          register_member,
          utils::csv_line(
              {"T" + std::to_string(trim), text("invoice_series"), text("invoice_number"),
               text("issue_date"), text("issuer_nif"), text("issuer_name"), text("recipient_nif"),
               text("recipient_name"),
               aeat_export::format_decimal_es(row.value("subtotal", json(nullptr))),
               aeat_export::format_decimal_es(row.value("total_vat", json(nullptr))),
               aeat_export::format_decimal_es(row.value("total_amount", json(nullptr))),
               text("aeat_status"), text("aeat_csv"), text("hash_value"), text("previous_hash")},
              ';', "\r\n"));
    });
  } catch (const Stopped&) {
    return {{"stopped", true}};
  }
  // The collected lines become a member only here, after the last row.
  archive.add_collected(register_member, "registers_" + std::to_string(year) + ".csv");
  std::string manifest = "Quorvanta AEAT export\n";
  manifest += "Generated:    " + local_now_text() + "\n";
  manifest += "Fiscal year:  " + std::to_string(year) + "\n";
  manifest += "Issuer NIF:   " + issuer_nif + "\n";
  manifest += "Total:        " + std::to_string(count) + " invoices\n";
  const char* labels[] = {
      "  T1 (Jan-Mar): ", "  T2 (Apr-Jun): ", "  T3 (Jul-Sep): ", "  T4 (Oct-Dec): "};
  for (std::size_t i = 0; i < 4; ++i) {
    manifest += labels[i] + std::to_string(per_trimester[i]) + "\n";
  }
  manifest += "Skipped (no xml_content, never submitted): " + std::to_string(skipped) + "\n";
  archive.add("manifest.txt", manifest);

  // Register and manifest must both be in before this call. An exception earlier on skips it, and
  // the archive is then left unfinished.
  archive.finish();
  json trimesters = json::object();
  // The answer's keys are the trimester numbers as text, "1" to "4", and a trimester without
  // records is present with 0.
  for (std::size_t i = 0; i < 4; ++i) trimesters[std::to_string(i + 1)] = per_trimester[i];
  return {{"invoices", count}, {"per_trimester", trimesters}, {"skipped_no_xml", skipped},
          {"year", year},      {"issuer_nif", issuer_nif},    {"path", dest_zip.string()}};
}

}  // namespace qv::services
