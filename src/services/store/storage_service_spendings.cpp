// Spending records: the replicated spendings table written and read, the spending's issuer,
// and the lookups by supplier tax ID (duplicates and purchases suppliers).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// Each name serves both as a column of spendings and as the key looked up in the incoming mapping.
// Names and values are built from one list, so the order here also fixes the order of the bound
// parameters.
constexpr std::array<std::string_view, 21> SPENDING_BASE_SAVE = {
    "supplier_nif", "supplier_name", "invoice_number", "issue_date",         "due_date",
    "concept",      "category",      "base",           "vat_rate",           "vat_amount",
    "irpf_rate",    "irpf_amount",   "total",          "vat_deductible_pct", "currency",
    "status",       "source",        "source_format",  "source_path",        "raw_xml",
    "notes"};

// The written columns in their order, each with the mapping's value (NULL when missing).
std::pair<std::vector<std::string_view>, Params> written_values(const json& spending) {
  std::vector<std::string_view> columns(SPENDING_BASE_SAVE.begin(), SPENDING_BASE_SAVE.end());
  columns.insert(columns.end(), StorageService::SPENDING_V6100_SAVE.begin(),
                 StorageService::SPENDING_V6100_SAVE.end());
  // A file's hash is written only by the writer that placed the file: a save that names none
  // keeps the stored one (a new row gets none).
  std::erase_if(columns, [&](std::string_view column) {
    // The presence of the key decides, not its value: a hash key holding null still puts its
    // column in the statement. The removal must come before the values are collected, or names and
    // parameters would no longer line up.
    return (column == "source_sha256" || column == "attachment_sha256") &&
           !(spending.is_object() && spending.contains(std::string(column)));
  });
  utils::JsonTextOptions unescaped;
  unescaped.ensure_ascii = false;
  Params values;
  for (std::string_view column : columns) {
    if (column == "tax_breakdown") {
      values.push_back(
          utils::dump_json(rows::entry_or(spending, "tax_breakdown", json::array()), unescaped));
    } else if (column == "lines_json") {
      // The one column here whose key differs from its name: lines_json is filled from "lines",
      // the key row_to_spending also uses when reading back.
      values.push_back(
          utils::dump_json(rows::entry_or(spending, "lines", json::array()), unescaped));
    } else if (column == "doc_type" || column == "vat_regime" || column == "self_assessed_vat") {
      // These columns get a default in place of null, matching what row_to_spending reports for an
      // empty one: "invoice", "domestic" and 0.
      const json fallback = column == "doc_type"     ? json("invoice")
                            : column == "vat_regime" ? json("domestic")
                                                     : json(0);
      values.push_back(rows::null_or(rows::entry(spending, column), fallback));
    } else if (column == "corrected_number" || column == "original_currency" ||
               column == "payment_iban" || column == "order_reference" || column == "fx_source" ||
               column == "fx_date" || column == "source_sha256" || column == "attachment_sha256") {
      values.push_back(rows::entry_or(spending, column, ""));
    } else if (column == "attachment_path") {
      // Paths are converted to their stored form on writing and turned back by resolve_paths in
      // row_to_spending. names_spending_file converts its argument the same way, so that equal
      // files compare equal.
      values.push_back(rows::stored_path(rows::entry_or(spending, column, "")));
    } else if (column == "source_path") {
      values.push_back(rows::stored_path(rows::entry(spending, column)));
    } else {
      values.push_back(rows::entry(spending, column));
    }
  }
  return {columns, values};
}

// Null takes the given default, but a value that cannot be read as a number throws with the
// field's name instead of passing as zero.
double number_of(const json& value, double when_null, const char* what) {
  if (value.is_null()) return when_null;
  std::optional<double> number = utils::to_float(value);
  if (!number) throw std::invalid_argument(std::string(what) + " is not a number");
  return *number;
}

// The equivalence surcharge the supplier charged: the breakdown rows of a scheme other than
// VAT, IGIC and IPSI.
double surcharge_amount(const json& breakdown) {
  // Rows of 21.00 under VAT, 5.20 and 1.40 under another scheme give 6.60.
  double sum = 0.0;
  for (const json& entry : breakdown) {
    if (!entry.is_object()) continue;
    // A row that names no scheme counts as VAT and so adds nothing to the surcharge. Upper-casing
    // makes "igic" and "IGIC" the same.
    const std::string scheme = utils::upper(utils::to_str(rows::entry_or(entry, "scheme", "VAT")));
    if (scheme == "VAT" || scheme == "IGIC" || scheme == "IPSI") continue;
    const json amount = rows::entry(entry, "amount");
    // Null, zero and empty amounts are passed over before conversion, so number_of only meets
    // values that claim to be an amount.
    if (!utils::truthy(amount)) continue;
    sum += number_of(amount, 0.0, "surcharge amount");
  }
  // Rounding happens once on the sum, so rounding errors of single rows do not add up.
  return utils::round2(sum);
}

}  // namespace

// The mapping's own issuer_nif wins over the provider, and both are trimmed and upper-cased: "
// b12345678 " becomes "B12345678". With neither, the result is empty, which get_spendings shows
// under every issuer filter.
std::string StorageService::spending_issuer(const json& spending) {
  const json own = rows::entry_or(spending, "issuer_nif", "");
  if (utils::truthy(own)) return utils::upper(utils::strip(utils::to_str(own)));
  SpendingIssuerProvider provider = spending_issuer_provider();
  if (!provider || !*provider) return "";
  // A failing provider fails the save: a spending of no issuer is every issuer's.
  return utils::upper(utils::strip((*provider)()));
}

// A usable id in the mapping means an update; a missing, null or zero id means a new row. The
// issuer is resolved for new rows only, so an update leaves issuer_nif as it was.
int64_t StorageService::save_spending(const json& spending) const {
  // Named references, not a structured binding: the lambdas below capture them.
  auto written = written_values(spending);
  const std::vector<std::string_view>& columns = written.first;
  Params& values = written.second;
  const json given_id = rows::entry(spending, "id");
  if (utils::truthy(given_id)) {
    // A boolean is refused before conversion, so true cannot pass for a row id.
    std::optional<int64_t> id = given_id.is_boolean() ? std::nullopt : utils::to_int(given_id);
    if (!id) throw std::invalid_argument("spending id is not an integer");
    std::string assignments;
    for (std::string_view column : columns) assignments += std::string(column) + " = ?, ";
    // The id goes last because its placeholder, in the WHERE clause, follows all the assignments.
    // The clause limits the update to rows with an empty origin_device_id.
    values.push_back(*id);
    return with_connection([&](Connection& conn) {
      conn.execute("UPDATE spendings SET " + assignments +
                       "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND origin_device_id = ''",
                   values);
      conn.commit();
      return *id;
    });
  }

  // A new row gets its own sync identity; the update branch above does not replace the one a row
  // already has.
  const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
  std::string names;
  std::string marks;
  for (std::string_view column : columns) {
    names += std::string(column) + ", ";
    marks += "?, ";
  }
  // These four values must keep the order of the four names that close the INSERT's column list.
  // The issuer is resolved here, before the connection is opened for the insert, so a provider
  // that throws leaves the table untouched.
  values.insert(values.end(), {identity.sync_uid, sync_store_code(), identity.sync_updated_at,
                               spending_issuer(spending)});
  return with_connection([&](Connection& conn) {
    conn.execute("INSERT INTO spendings (" + names +
                     "sync_uid, store_id, sync_updated_at, issuer_nif) VALUES (" + marks +
                     "?, ?, ?, ?)",
                 values);
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

// Always yields an array, so callers can loop without checks: null, empty text, text that does not
// parse and valid JSON of another kind, such as "{}", all become [].
json StorageService::json_rows(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return json::array();
  json parsed = utils::parse_trusted_json_or_discarded(value.get_ref<const std::string&>());
  return parsed.is_array() ? parsed : json::array();
}

// Reads the row by position, so the indexes here and the order of SPENDING_COLS must change
// together. A value that should be a number but is not makes number_of throw: get_spending passes
// that on, while get_spendings maps rows through a helper that skips unreadable ones.
json StorageService::row_to_spending(const json& row) {
  const double vat_amount = number_of(row[10], 0.0, "vat_amount");
  const double deductible_pct = number_of(row[14], 100.0, "vat_deductible_pct");
  const double self_assessed = number_of(row[32], 0.0, "self_assessed_vat");
  const json breakdown = json_rows(row[29]);
  auto text = [&](size_t i) { return rows::or_fallback(row[i], ""); };

  json record = json::object();
  record["id"] = row[0];
  static constexpr std::array<std::string_view, 7> LEADING_TEXTS = {
      "supplier_nif", "supplier_name", "invoice_number", "issue_date",
      "due_date",     "concept",       "category"};
  // Columns 1 to 7, right after the id.
  for (size_t i = 0; i < LEADING_TEXTS.size(); ++i)
    record[std::string(LEADING_TEXTS[i])] = text(1 + i);
  record["base"] = rows::null_or(row[8], 0.0);
  record["vat_rate"] = rows::null_or(row[9], 0.0);
  record["vat_amount"] = rows::null_or(row[10], 0.0);
  record["irpf_rate"] = rows::null_or(row[11], 0.0);
  record["irpf_amount"] = rows::null_or(row[12], 0.0);
  record["total"] = rows::null_or(row[13], 0.0);
  record["vat_deductible_pct"] = rows::null_or(row[14], 100.0);
  // Computed on reading and not taken from a column: 21.00 of VAT at 50 percent gives 10.50. A
  // null percentage counts as 100, so the whole VAT is deductible.
  record["deductible_vat_amount"] = utils::round2(vat_amount * deductible_pct / 100);
  record["currency"] = rows::or_fallback(row[15], "EUR");
  record["status"] = rows::or_fallback(row[16], "pending");
  record["source"] = rows::or_fallback(row[17], "manual");
  record["source_format"] = text(18);
  record["source_path"] = text(19);
  record["raw_xml"] = text(20);
  record["notes"] = text(21);
  record["created_at"] = row[22];
  record["updated_at"] = row[23];
  record["store_id"] = text(25);
  record["mirrored"] = rows::flag(row[24]);
  record["issuer_nif"] = text(26);
  record["doc_type"] = rows::or_fallback(row[27], "invoice");
  record["corrected_number"] = text(28);
  record["tax_breakdown"] = breakdown;
  record["lines"] = json_rows(row[30]);
  record["surcharge_amount"] = surcharge_amount(breakdown);
  record["vat_regime"] = rows::or_fallback(row[31], "domestic");
  record["self_assessed_vat"] = rows::null_or(row[32], 0.0);
  // The same percentage applies to self-assessed VAT: 42.00 at 50 percent gives 21.00.
  record["self_assessed_deductible"] = utils::round2(self_assessed * deductible_pct / 100);
  record["original_currency"] = text(33);
  // The foreign total and the rate are passed on unchanged, so null still tells "not given" apart
  // from zero.
  record["original_total"] = row[34];
  record["fx_rate"] = row[35];
  static constexpr std::array<std::string_view, 7> TRAILING_TEXTS = {
      "payment_iban", "order_reference", "attachment_path",  "fx_source",
      "fx_date",      "source_sha256",   "attachment_sha256"};
  // Columns 36 to 42; a name added to the list reads the next position, so SPENDING_COLS needs it
  // in the same place.
  for (size_t i = 0; i < TRAILING_TEXTS.size(); ++i)
    record[std::string(TRAILING_TEXTS[i])] = text(36 + i);
  // Comes after the loop because it works on the record's keys, and attachment_path is set only
  // there.
  rows::resolve_paths(record, {"source_path", "attachment_path"});
  return record;
}

// Tells whether a spending other than except_id refers to this file, as its source or its
// attachment. A stored hash that is empty matches on the path alone, while a filled one must be
// equal: with "abc" stored, asking for the same path with "def" finds nothing.
bool StorageService::names_spending_file(const std::string& path, const std::string& sha256,
                                         int64_t except_id) const {
  const json stored = rows::stored_path(path);
  return with_connection([&](Connection& conn) {
    return !conn.query_one(
                    "SELECT 1 FROM spendings WHERE id != ? AND ((source_path = ? AND "
                    "source_sha256 IN ('', ?)) OR (attachment_path = ? AND "
                    "attachment_sha256 IN ('', ?))) LIMIT 1",
                    {except_id, stored, sha256, stored, sha256})
                .is_null();
  });
}

// Gives null for an unknown id.
json StorageService::get_spending(int64_t spending_id) const {
  return with_connection([&](Connection& conn) {
    json row = conn.query_one(
        "SELECT " + std::string(SPENDING_COLS) + " FROM spendings WHERE id = ?", {spending_id});
    return row.is_null() ? json(nullptr) : row_to_spending(row);
  });
}

// Adds the conditions of the filter and returns the newest issue dates first, with the id settling
// ties so the order is stable.
json StorageService::get_spendings(const SpendingFilter& filter) const {
  rows::OptionalConditions conditions;
  conditions.add(filter.status, "status = ?");
  conditions.add(filter.supplier_nif, "supplier_nif = ?");
  conditions.add(filter.date_from, "issue_date >= ?");
  conditions.add(filter.date_to, "issue_date <= ?");
  conditions.add(filter.source_format, "source_format = ?");
  conditions.add(filter.store_id, "store_id = ?");
  // Rows without an issuer belong to every issuer, so they stay in the list whichever one is asked
  // for.
  conditions.add(filter.issuer_nif,
                 "(COALESCE(issuer_nif, '') = ? OR COALESCE(issuer_nif, '') = '')");
  // A limit of 0 means 500 rows, not none. It is pushed after the conditions because LIMIT holds
  // the last placeholder.
  conditions.params.push_back(filter.limit == 0 ? 500 : filter.limit);
  return with_connection([&](Connection& conn) {
    return rows::map_rows_skipping_unreadable(
        conn.execute("SELECT " + std::string(SPENDING_COLS) + " FROM spendings" + conditions.where +
                         " ORDER BY issue_date DESC, id DESC LIMIT ?",
                     conditions.params)
            .rows,
        row_to_spending, "spendings");
  });
}

// Runs the PaymentWrite version on a connection of its own and commits.
bool StorageService::update_spending_status(int64_t spending_id, const std::string& status) const {
  return with_connection([&](Connection& conn) {
    const bool changed = PaymentWrite(conn).update_spending_status(spending_id, status);
    conn.commit();
    return changed;
  });
}

// Works on the connection the object holds and does not commit, so the status can change in one
// transaction with other writes. SQLite counts a matched row even if its status stays the same, so
// false means that no row with this id and an empty origin_device_id exists.
bool StorageService::PaymentWrite::update_spending_status(int64_t spending_id,
                                                          const std::string& status) const {
  conn_.execute(
      "UPDATE spendings SET status = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND origin_device_id = ''",
      {status, spending_id});
  return conn_.rowcount() > 0;
}

bool StorageService::delete_spending(int64_t spending_id) const {
  return with_connection([&](Connection& conn) {
    // Marking comes first, while the row still exists; if it reports false, nothing is deleted.
    if (!hub_sync::mark_deleted(conn, "spendings", spending_id)) return false;
    // One shared tail for the SELECT and the DELETE, so the payments marked as deleted are exactly
    // those removed.
    static constexpr std::string_view OWN_PAYMENTS =
        " FROM payments WHERE source_type = 'spending' AND source_id = ? "
        "AND origin_device_id = ''";
    for (const json& row :
         conn.execute("SELECT id" + std::string(OWN_PAYMENTS), {spending_id}).rows) {
      // Each payment is marked under its own id before the single DELETE below removes them
      // together.
      hub_sync::mark_deleted(conn, "payments", row[0].get<int64_t>());
    }
    conn.execute("DELETE" + std::string(OWN_PAYMENTS), {spending_id});
    conn.execute("DELETE FROM spendings WHERE id = ? AND origin_device_id = ''", {spending_id});
    // Read right after the last DELETE, so it speaks for the spending and not for its payments.
    // The one commit that follows covers the marks and both deletions.
    const bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

// --- lookups by supplier tax ID ---

std::vector<std::string> StorageService::nif_variants(const std::string& nif) {
  // Returns the spellings one tax ID may be stored under, the cleaned input first. "es
  // b-12.345.678" loses its space, dash and dots and gives "ESB12345678" and "B12345678".
  std::string cleaned;
  for (char c : utils::remove_spaces(nif)) {
    if (c != '.' && c != '-') cleaned += c;
  }
  cleaned = utils::upper(cleaned);
  if (cleaned.empty()) return {};
  // Lengths are counted in characters, not bytes, so an accented letter does not pass for two.
  const std::u32string chars = utils::decode_utf8(cleaned);
  if (cleaned.starts_with("ES") && chars.size() == 11) return {cleaned, cleaned.substr(2)};
  // Nine characters also get a form with ES in front, unless they open with two letters:
  // "B12345678" adds "ESB12345678", while "FR1234567" stays alone. So does an ID of any other
  // length.
  if (chars.size() == 9 && utils::is_alnum(chars[0]) &&
      !(utils::is_alpha(chars[0]) && utils::is_alpha(chars[1]))) {
    return {cleaned, "ES" + cleaned};
  }
  return {cleaned};
}

// Returns the lowest id of a spending with the same supplier and invoice number, or null. Pass
// exclude_id when checking a spending that is already saved, or it will find itself.
json StorageService::find_spending_duplicate(const std::string& supplier_nif,
                                             const std::string& invoice_number,
                                             const std::string& issue_date,
                                             std::optional<int64_t> exclude_id) const {
  const std::vector<std::string> variants = nif_variants(supplier_nif);
  // The number loses only spaces and case, unlike the tax ID: "a-12" is compared as "A-12", with
  // its dash.
  const std::string number = utils::upper(utils::remove_spaces(invoice_number));
  // Without both a supplier and a number there is nothing to tell two invoices apart, so no search
  // is made.
  if (variants.empty() || number.empty()) return nullptr;
  const std::string marks = rows::placeholders(variants.size());
  Params params(variants.begin(), variants.end());
  std::string sql = "SELECT id FROM spendings WHERE " +
                    std::string(storage_schema::SPENDING_NIF_KEY) + " IN (" + marks + ") AND " +
                    std::string(storage_schema::SPENDING_NUMBER_KEY) + " = ? AND id != ?";
  params.push_back(number);
  // 0 excludes nothing in practice, because the row ids SQLite assigns start at 1.
  params.push_back(exclude_id.value_or(0));
  const std::string year = issue_date.substr(0, 4);
  // Suppliers may restart their numbering each year, so the year narrows the match when the date
  // opens with four digits. "2024-03-15" searches 2024; "15/03/2024" starts with "15/0", so every
  // year is searched.
  if (year.size() == 4 &&
      std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    sql += " AND substr(issue_date, 1, 4) = ?";
    params.push_back(year);
  }
  return with_connection(
      [&](Connection& conn) { return conn.query_value(sql + " ORDER BY id ASC LIMIT 1", params); });
}

// Looks for the tax ID with and without its ES prefix and returns the id and name of the lowest
// matching row. Null covers an empty tax ID, no match and a database error alike.
json StorageService::find_supplier_by_nif(const std::string& nif) const {
  const std::vector<std::string> variants = nif_variants(nif);
  if (variants.empty()) return nullptr;
  const std::string marks = rows::placeholders(variants.size());
  Params params(variants.begin(), variants.end());
  // Only database errors become null; other exceptions reach the caller.
  try {
    return with_connection([&](Connection& conn) {
      json row =
          conn.query_one("SELECT id, name FROM suppliers WHERE UPPER(REPLACE(nif, ' ', '')) IN (" +
                             marks + ") ORDER BY id ASC LIMIT 1",
                         params);
      if (row.is_null()) return json(nullptr);
      return json{{"id", row[0]}, {"name", rows::or_fallback(row[1], "")}};
    });
  } catch (const utils::sqlite::DatabaseError&) {
    return nullptr;  // no purchases tables in this database, or another database failure
  }
}

}  // namespace qv::services
