// Issued records read back as invoice record dictionaries.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "config/stored_paths.h"
#include "services/store/invoice_record_pages.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// An ISO date (four characters before the first "-") as DD-MM-YYYY; anything else unchanged.
std::string previous_date_form(const std::string& date) {
  // "2024-03-05T10:00" has its first dash at 4, is cut at the T and becomes "05-03-2024".
  // "05-03-2024" has it at 2 and comes back as it is, so applying the function twice does no harm.
  const size_t dash = date.find('-');
  if (date.empty() || dash != 4) return date;
  // Without a T, find gives npos and substr takes the whole text.
  const auto parsed = utils::parse_iso_date(date.substr(0, date.find('T')));
  if (!parsed) return date;
  const std::string iso = utils::format_iso_date(*parsed);
  return iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
}

// The positions just after each occurrence of `tag` in `text` from `from` on.
size_t find_after(std::string_view text, std::string_view tag, size_t from) {
  // npos is passed on untouched: adding the tag length would wrap it round to a small offset that
  // looks valid.
  const size_t at = text.find(tag, from);
  return at == std::string_view::npos ? at : at + tag.size();
}

// Text of one or more characters other than '<' at `at`, followed by '<'.
std::optional<std::string> capture_before_lt(std::string_view text, size_t at) {
  // Rejects an empty text and one that runs to the end without a '<', the two cases that the [^<]+
  // of the pattern does not match either.
  const size_t end = text.find('<', at);
  if (end == std::string_view::npos || end == at) return std::nullopt;
  return std::string(text.substr(at, end - at));
}

}  // namespace

// The first match of RegistroAnterior>.*?NumSerieFactura>([^<]+)<.*?FechaExpedicionFactura>
// ([^<]+)< with '.' matching line breaks: the earliest start, then the shortest wildcards.
PreviousRecordRef registro_anterior_from_xml(std::string_view xml_text) {
  // The tag is searched without its opening bracket, so one with a namespace prefix matches too.
  // Each loop moves on from the position after its last match, which guarantees progress.
  for (size_t start = find_after(xml_text, "RegistroAnterior>", 0); start != std::string_view::npos;
       start = find_after(xml_text, "RegistroAnterior>", start)) {
    for (size_t num = find_after(xml_text, "NumSerieFactura>", start);
         num != std::string_view::npos; num = find_after(xml_text, "NumSerieFactura>", num)) {
      const auto number = capture_before_lt(xml_text, num);
      // A closing tag also ends in this text; when another tag follows it directly, nothing can be
      // captured and the search goes on.
      if (!number) continue;
      // Steps over the number and the '<' that ended it: with num at 100 and "A-7" captured, the
      // date search starts at 104.
      const size_t after_number = num + number->size() + 1;
      for (size_t date_at = find_after(xml_text, "FechaExpedicionFactura>", after_number);
           date_at != std::string_view::npos;
           date_at = find_after(xml_text, "FechaExpedicionFactura>", date_at)) {
        if (const auto date = capture_before_lt(xml_text, date_at)) return {*number, *date};
      }
    }
  }
  // Without a complete pair the result is a default PreviousRecordRef; a number found without a
  // date is not returned.
  return {};
}

// Looks among own rows only and takes the lowest id if several match. An empty issuer_nif switches
// the issuer condition off, which is why the value is bound twice: once for that test and once for
// the comparison.
json StorageService::get_invoice_by_number(const std::string& invoice_number,
                                           const std::string& invoice_series,
                                           const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) -> json {
    const json row = conn.query_one(
        "SELECT id, invoice_data, full_invoice_number FROM invoices WHERE invoice_number = ? AND "
        "invoice_series = ? AND (? = '' OR issuer_nif = ?) AND origin_device_id = '' ORDER BY id "
        "LIMIT 1",
        {invoice_number, invoice_series, issuer_nif, issuer_nif});
    // The row is tested first, since a missing row has no cells to look at. A row without invoice
    // data is answered like no row at all.
    if (row.is_null() || no_invoice_data(row[1])) return nullptr;
    json record = stored_invoice_data(row[1], text_or_empty(row[2]));
    // The row id is given under both names, replacing any "id" held in the stored JSON.
    record["id"] = row[0];
    record["db_id"] = row[0];
    return record;
  });
}

// Has no condition on the origin, so a mirrored row can be found as well. The result is the stored
// record alone, without the row id.
json StorageService::get_invoice_by_hash(const std::string& hash_value) const {
  return with_connection([&](Connection& conn) -> json {
    const json row = conn.query_one(
        "SELECT invoice_data, full_invoice_number FROM invoices WHERE hash_value = ?",
        {hash_value});
    if (row.is_null() || no_invoice_data(row[0])) return nullptr;
    return stored_invoice_data(row[0], text_or_empty(row[1]));
  });
}

json StorageService::get_invoice_by_id(int64_t invoice_id) const {
  return get_invoice_with_status(invoice_id);
}

json StorageService::get_invoice_by_pdf_path(const std::string& pdf_path) const {
  // An empty path would otherwise match rows whose stored path is empty.
  if (pdf_path.empty()) return nullptr;
  const json id = with_connection([&](Connection& conn) {
    // The column is compared with the path as given and with its stored form, so a caller may pass
    // either one.
    return conn.query_value("SELECT id FROM invoices WHERE pdf_path IN (?, ?) ORDER BY id LIMIT 1",
                            {pdf_path, storage_rows::stored_path(pdf_path)});
  });
  // No match gives a value that is not an integer, and so null.
  return id.is_number_integer() ? get_invoice_with_status(id.get<int64_t>()) : json(nullptr);
}

// Returns true only when the row was read and carries an origin device. An unknown table, a
// missing row and a failed query all give false, so false does not prove that the row exists.
bool StorageService::is_mirrored_row(std::string_view table, int64_t row_id) const {
  const auto known = std::find(SYNC_TABLES.begin(), SYNC_TABLES.end(), table);
  // The name goes into the SQL text because a table name cannot be bound; this test lets only the
  // names in SYNC_TABLES through.
  if (known == SYNC_TABLES.end()) return false;
  try {
    return with_connection([&](Connection& conn) {
      // The table name is our own constant, never the caller's text.
      const json origin = conn.query_value(
          "SELECT origin_device_id FROM " + std::string(*known) + " WHERE id = ?", {row_id});
      return !text_or_empty(origin).empty();
    });
  } catch (const std::exception&) {
    return false;
  }
}

// Reads any row, own or mirrored, and lays its columns over the stored record. The reference to
// the previous record is then sought in order: in the record itself, by hash in invoices, by hash
// in superseded_records, and last in the row's own XML. The XML is used for that only and is not
// added to the result.
json StorageService::get_invoice_with_status(int64_t invoice_id) const {
  return with_connection([&](Connection& conn) -> json {
    const json row = conn.query_one(
        "SELECT invoice_data, hash_value, previous_hash, aeat_status, aeat_csv, aeat_response, "
        "aeat_submitted_at, pdf_path, origin_device_id, store_id, xml_content, annulled, "
        "pdf_sha256, html_sha256, full_invoice_number FROM invoices WHERE id = ?",
        {invoice_id});
    if (row.is_null()) return nullptr;
    json record = stored_invoice_data(row[0], text_or_empty(row[14]));
    const std::string previous_hash = text_or_empty(row[2]);
    const std::string origin = text_or_empty(row[8]);
    record["db_id"] = invoice_id;
    record["hash_value"] = row[1];
    record["previous_hash"] = previous_hash;
    record["aeat_status"] = row[3];
    record["aeat_csv"] = row[4];
    record["aeat_response"] = row[5];
    record["aeat_submitted_at"] = row[6];
    // A mirrored row's path is another store's: it names nothing here.
    record["pdf_path"] =
        origin.empty() ? config::resolve_stored(text_or_empty(row[7])) : text_or_empty(row[7]);
    record["origin_device_id"] = origin;
    record["store_id"] = text_or_empty(row[9]);
    record["mirrored"] = !origin.empty();
    record["annulled"] = utils::truthy(row[11]);
    record["pdf_sha256"] = text_or_empty(row[12]);
    record["html_sha256"] = text_or_empty(row[13]);

    std::string number;
    std::string date;
    // Without a previous hash there is nothing to refer to, and both fields are returned empty.
    if (!previous_hash.empty()) {
      const std::string stored_number =
          text_or_empty(record.value("previous_invoice_number", json()));
      if (!stored_number.empty()) {
        number = stored_number;
        // Number and date come from the same source. A stored number without a date leaves the
        // date empty and does not start the search by hash.
        date = text_or_empty(record.value("previous_invoice_date", json()));
      } else {
        json found = nullptr;
        // superseded_records is asked only if no invoice has the hash. Both names are literals, so
        // joining them into the SQL brings in no outside text.
        for (const char* table : {"invoices", "superseded_records"}) {
          found = conn.query_one(std::string("SELECT full_invoice_number, issue_date FROM ") +
                                     table + " WHERE hash_value = ? LIMIT 1",
                                 {previous_hash});
          if (!found.is_null()) break;
        }
        if (!found.is_null()) {
          number = text_or_empty(found[0]);
          date = text_or_empty(found[1]);
        } else {
          const PreviousRecordRef ref = registro_anterior_from_xml(text_or_empty(row[10]));
          number = ref.number;
          date = ref.date;
        }
      }
    }
    record["previous_invoice_number"] = number;
    // The sources may differ in form: a date such as "2024-03-05" is turned round to "05-03-2024",
    // while one with the day first passes unchanged.
    record["previous_invoice_date"] = previous_date_form(date);
    return record;
  });
}

namespace {

// The rows of the invoice listing: of one environment and one store, each when given.
storage_rows::OptionalConditions listed_invoices(const std::optional<std::string>& environment,
                                                 const std::string& store_id) {
  // Shared by the count and the listing so that both select the same rows. An absent environment
  // is passed as an empty text, the same as an empty one.
  storage_rows::OptionalConditions conditions;
  conditions.add(environment.value_or(""), "environment = ?");
  conditions.add(store_id, "store_id = ?");
  return conditions;
}

}  // namespace

int64_t StorageService::count_invoices(const std::optional<std::string>& environment,
                                       const std::string& store_id) const {
  return with_connection([&](Connection& conn) {
    const storage_rows::OptionalConditions conditions = listed_invoices(environment, store_id);
    // Counts each matching row, including the unreadable ones that get_all_invoices leaves out, so
    // the total can be higher than the number of records listed.
    return conn.query_value("SELECT COUNT(*) FROM invoices" + conditions.where, conditions.params)
        .get<int64_t>();
  });
}

std::vector<json> StorageService::get_all_invoices(int64_t limit, int64_t offset,
                                                   const std::optional<std::string>& environment,
                                                   const std::string& store_id) const {
  return with_connection([&](Connection& conn) {
    const storage_rows::OptionalConditions conditions = listed_invoices(environment, store_id);
    // The values must follow the order of the marks: first those of the conditions, then limit and
    // offset.
    utils::sqlite::Params params = conditions.params;
    std::string sql =
        std::string("SELECT ") + INVOICE_RECORD_COLUMNS + " FROM invoices" + conditions.where;
    // The id settles equal timestamps; without it, rows could change places between two pages.
    sql += " ORDER BY generation_timestamp DESC, id DESC LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset);
    std::vector<json> out;
    storage_rows::visit_rows_skipping_unreadable(
        conn.execute(sql, params).rows,
        [&](const json& row) {
          json record = invoice_record_of_row(row);
          // Rows without a record are dropped after LIMIT was applied, so a page shorter than the
          // limit is not necessarily the last one.
          if (!record.is_null()) out.push_back(std::move(record));
        },
        "invoice");
    return out;
  });
}

}  // namespace qv::services
