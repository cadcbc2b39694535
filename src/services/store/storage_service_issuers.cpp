// Issuer records: the upsert of the main fields, the later fields, the manager flag, the reads,
// the counts and the delete.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// issuer_record reads these columns by position, id at row[0] up to vat_registered at row[18]. A
// column added anywhere but at the end shifts the indexes after it.
constexpr std::string_view ISSUER_COLUMNS =
    "id, nif, name, address, email, phone, postal_code, town, province, notes, activity_type, "
    "irpf_rate, default_clave_regimen, is_manager, created_at, country_code, secondary_id, "
    "currency, vat_registered";

// The tail is pasted into the SQL as it stands, so values belong in ? parameters and not in this
// text.
std::string select_issuers(std::string_view where_and_order) {
  return "SELECT " + std::string(ISSUER_COLUMNS) + " FROM issuers " + std::string(where_and_order);
}

// A null row gives a null record, which is how get_issuer and get_manager_issuer report that
// nothing matched.
json issuer_record(const json& row) {
  if (row.is_null()) return nullptr;
  json record = json::object();
  record["id"] = row[0];
  record["nif"] = row[1];
  record["name"] = row[2];
  static constexpr const char* TEXTS[] = {"address", "email",    "phone", "postal_code",
                                          "town",    "province", "notes"};
  // TEXTS keeps the column order from index 3 on: i = 0 reads address from row[3] and i = 6 reads
  // notes from row[9].
  for (size_t i = 0; i < std::size(TEXTS); ++i)
    record[TEXTS[i]] = rows::or_fallback(row[3 + i], "");
  record["activity_type"] = rows::or_fallback(row[10], "business");
  // Null reads as 15.0, but a stored rate of 0 is kept. A value that does not parse throws, and in
  // get_all_issuers that ends the whole list, not just this record.
  if (row[11].is_null()) {
    record["irpf_rate"] = 15.0;
  } else {
    std::optional<double> rate = utils::to_float(row[11]);
    if (!rate) throw std::invalid_argument("stored irpf_rate is not a number");
    record["irpf_rate"] = *rate;
  }
  record["default_clave_regimen"] = rows::or_fallback(row[12], "01");
  record["is_manager"] = rows::flag(row[13]);
  record["created_at"] = rows::or_fallback(row[14], "");
  record["country_code"] = rows::or_fallback(row[15], "ESP");
  record["secondary_id"] = rows::or_fallback(row[16], "");
  record["currency"] = rows::or_fallback(row[17], "");
  // Null counts as registered here, so an issuer whose flag was not set reads as true.
  record["vat_registered"] = row[18].is_null() || rows::flag(row[18]);
  return record;
}

// One digit gains a leading zero (7 gives 07); empty gives 01; anything else stays as trimmed.
std::string regime_code(const std::string& given) {
  std::string code = utils::strip(given.empty() ? std::string("01") : given);
  if (code.size() == 1 && code[0] >= '0' && code[0] <= '9') return "0" + code;
  // Blank input such as two spaces is what arrives empty here, since an empty string was replaced
  // before the trim.
  return code.empty() ? "01" : code;
}

}  // namespace

// Inserts the issuer, or updates the one with the same nif, and returns its row id. The rate is
// converted before a connection is asked for, so a bad one throws with nothing written.
// secondary_id, currency and vat_registered are not in the statement: an update leaves them as
// they were, and set_issuer_extras writes them.
int64_t StorageService::save_issuer(const IssuerSave& issuer) const {
  const std::string clave = regime_code(issuer.default_clave_regimen);
  std::optional<double> irpf_rate = utils::to_float(issuer.irpf_rate);
  if (!irpf_rate) throw std::invalid_argument("irpf_rate is not a number");
  const std::string country =
      utils::upper(issuer.country_code.empty() ? "ESP" : issuer.country_code);

  return with_connection([&](Connection& conn) {
    // An update also leaves created_at alone. is_manager is written for this row and no other;
    // clearing the flag on the rest is the work of set_issuer_manager.
    conn.execute(
        "INSERT INTO issuers (nif, name, address, email, phone, postal_code, town, province, "
        "notes, activity_type, irpf_rate, default_clave_regimen, is_manager, country_code, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(nif) DO UPDATE SET name = excluded.name, address = excluded.address, "
        "email = excluded.email, phone = excluded.phone, postal_code = excluded.postal_code, "
        "town = excluded.town, province = excluded.province, notes = excluded.notes, "
        "activity_type = excluded.activity_type, irpf_rate = excluded.irpf_rate, "
        "default_clave_regimen = excluded.default_clave_regimen, "
        "is_manager = excluded.is_manager, country_code = excluded.country_code, "
        "updated_at = CURRENT_TIMESTAMP",
        {issuer.nif, issuer.name, issuer.address, issuer.email, issuer.phone, issuer.postal_code,
         issuer.town, issuer.province, issuer.notes, issuer.activity_type, *irpf_rate, clave,
         issuer.is_manager ? 1 : 0, country});
    // The row id of the key, also when the upsert updated an existing row.
    int64_t id =
        conn.query_value("SELECT id FROM issuers WHERE nif = ?", {issuer.nif}).get<int64_t>();
    conn.commit();
    return id;
  });
}

// An absent optional leaves its column untouched, while a present empty string overwrites it with
// empty text. False means that no issuer has this nif.
bool StorageService::set_issuer_extras(const std::string& nif,
                                       std::optional<std::string> secondary_id,
                                       std::optional<std::string> currency,
                                       std::optional<bool> vat_registered) const {
  std::string assignments;
  Params params;
  auto assign = [&](std::string_view column, json value) {
    // The trailing comma is needed because updated_at follows in the statement: currency alone
    // gives "currency = ?, updated_at = CURRENT_TIMESTAMP". The column names are literals from the
    // three calls below; the values travel as parameters in the same order.
    assignments += std::string(column) + " = ?, ";
    params.push_back(std::move(value));
  };
  if (secondary_id) assign("secondary_id", utils::upper(utils::strip(*secondary_id)));
  if (currency) assign("currency", utils::upper(utils::strip(*currency)));
  if (vat_registered) assign("vat_registered", *vat_registered ? 1 : 0);
  // With nothing to set the answer is true without looking the issuer up, so here true does not
  // prove that it exists.
  if (params.empty()) return true;
  // The nif goes in last because its ? stands after those of the assignments.
  params.push_back(nif);
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE issuers SET " + assignments + "updated_at = CURRENT_TIMESTAMP WHERE nif = ?",
        params);
    // SQLite counts a row that the WHERE matches even if its values stay the same, so repeating a
    // call still gives true.
    bool matched = conn.rowcount() > 0;
    conn.commit();
    return matched;
  });
}

json StorageService::get_all_issuers() const {
  return with_connection([&](Connection& conn) {
    json list = json::array();
    // The id settles the order of issuers with equal created_at.
    for (const json& row : conn.execute(select_issuers("ORDER BY created_at ASC, id ASC")).rows) {
      list.push_back(issuer_record(row));
    }
    return list;
  });
}

json StorageService::get_issuer(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    return issuer_record(conn.query_one(select_issuers("WHERE nif = ?"), {nif}));
  });
}

bool StorageService::set_issuer_manager(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    // Without this check an unknown nif would clear the flag on all issuers and set it on none.
    if (conn.query_one("SELECT 1 FROM issuers WHERE nif = ?", {nif}).is_null()) return false;
    // The flag moves in two updates under one commit, so the old manager is not dropped without
    // the new one being set.
    conn.execute("UPDATE issuers SET is_manager = 0 WHERE nif != ?", {nif});
    conn.execute("UPDATE issuers SET is_manager = 1 WHERE nif = ?", {nif});
    conn.commit();
    return true;
  });
}

json StorageService::get_manager_issuer() const {
  return with_connection([&](Connection& conn) {
    return issuer_record(conn.query_one(select_issuers("WHERE is_manager = 1 LIMIT 1")));
  });
}

int64_t StorageService::get_issuer_count() const {
  return with_connection([&](Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM issuers").get<int64_t>();
  });
}

int64_t StorageService::count_invoices_by_issuer(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    // Goes by the issuer_nif column, not by the issuer named inside invoice_data, and counts rows
    // of any origin.
    return conn.query_value("SELECT COUNT(*) FROM invoices WHERE issuer_nif = ?", {nif})
        .get<int64_t>();
  });
}

// Does not ask count_invoices_by_issuer first; a caller that wants to keep issuers with invoices
// has to check before calling. False means that no row had this nif.
bool StorageService::delete_issuer(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM issuers WHERE nif = ?", {nif});
    bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
