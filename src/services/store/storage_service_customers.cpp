// Customer records: the customer key, the upsert of the base fields with its optional fields,
// keyless customers, the key rename across the tables that name a customer, and the reads.
#include <nlohmann/json.hpp>

#include "services/store/customer_corrections.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/party_keys.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"
#include "utils/uuid.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// Order is a contract: customer_row_to_dict reads these columns by position, from id at 0 to
// price_list_id at 17. A column put in the middle shifts the ones after it, so a new one goes at
// the end and gets the next index there.
constexpr std::string_view CUSTOMER_COLUMNS =
    "id, nif, name, address, email, phone, notes, default_irpf_rate, accounting_account, "
    "id_type, id_country, recargo_equivalencia, country_code, secondary_id, tax_exempt, "
    "buyer_reference, ubl_opt_out, price_list_id";

// The clause is pasted into the SQL as it stands, so callers pass fixed text and bind their values
// through its `?` marks.
std::string select_customers(std::string_view where_and_order) {
  return "SELECT " + std::string(CUSTOMER_COLUMNS) + " FROM customers " +
         std::string(where_and_order);
}

// Creates the keyless customer of `name` on the caller's open transaction.
std::string insert_keyless_customer(Connection& conn, const std::string& name) {
  // The final key holds the row id, which exists only once the row is inserted. The row therefore
  // goes in under a random key that cannot clash with another insert, and is then renamed: row id
  // 42 ends up as the internal prefix followed by "42".
  const std::string placeholder = std::string(utils::INTERNAL_PREFIX) + "new-" + utils::uuid4_hex();
  conn.execute("INSERT INTO customers (nif, name) VALUES (?, ?)", {placeholder, name});
  const std::string key =
      std::string(utils::INTERNAL_PREFIX) + std::to_string(conn.last_insert_rowid());
  // No commit here. Until the caller commits, neither the row nor its key is kept.
  conn.execute("UPDATE customers SET nif = ? WHERE nif = ?", {key, placeholder});
  return key;
}

json customer_or_null(const json& row) {
  return row.is_null() ? json(nullptr) : StorageService::customer_row_to_dict(row);
}

}  // namespace

// Inserts or updates the customer under its key and returns the row id. The base fields are
// overwritten even when they come empty; an optional field is written only when it is set, so
// leaving one out keeps what is stored.
int64_t StorageService::save_customer(const CustomerSave& customer) const {
  std::string key = utils::strip(customer.nif);
  // A blank tax ID is resolved by name first. That step commits on its own, before the transaction
  // below begins, so a keyless customer it creates stays even if the rest of the save fails.
  if (key.empty()) key = keyless_customer_key(customer.name);

  return with_connection([&](Connection& conn) {
    // Column list, value marks, update list and params grow together: a field added to one must be
    // added to all, in the same order, or values land in the wrong columns.
    std::string columns = "nif, name, address, email, phone, notes, updated_at";
    std::string values = "?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP";
    std::string updates =
        "name = excluded.name, address = excluded.address, email = excluded.email, "
        "phone = excluded.phone, notes = excluded.notes, updated_at = CURRENT_TIMESTAMP";
    Params params = {key,           customer.name, customer.address, customer.email, customer.phone,
                     customer.notes};
    // An unset rate is left out of both halves of the upsert: an existing row keeps its rate and a
    // new row takes the column's default.
    if (customer.default_irpf_rate) {
      columns += ", default_irpf_rate";
      values += ", ?";
      updates += ", default_irpf_rate = excluded.default_irpf_rate";
      params.push_back(*customer.default_irpf_rate);
    }
    conn.execute("INSERT INTO customers (" + columns + ") VALUES (" + values +
                     ") ON CONFLICT(nif) DO UPDATE SET " + updates,
                 params);

    // Runs one more UPDATE in the same transaction. The key is appended last because the WHERE
    // mark comes after those of the assignment.
    auto set = [&](std::string_view assignment, Params values) {
      values.push_back(key);
      conn.execute("UPDATE customers SET " + std::string(assignment) + " WHERE nif = ?", values);
    };
    // Type and country are written as a pair: an empty type clears the country too, and a country
    // given without a type is ignored.
    if (customer.id_type) {
      set("id_type = ?, id_country = ?",
          {*customer.id_type, customer.id_type->empty() ? "" : utils::upper(customer.id_country)});
    }
    if (customer.recargo_equivalencia) {
      set("recargo_equivalencia = ?", {*customer.recargo_equivalencia ? 1 : 0});
    }
    // Set but blank is not the same as unset: " es " is stored as "ES", while "  " stores an empty
    // code over the old one.
    if (customer.country_code) {
      set("country_code = ?", {utils::upper(utils::strip(*customer.country_code))});
    }
    if (customer.secondary_id) {
      set("secondary_id = ?", {utils::upper(utils::strip(*customer.secondary_id))});
    }
    if (customer.tax_exempt) set("tax_exempt = ?", {*customer.tax_exempt ? 1 : 0});
    if (customer.buyer_reference) {
      set("buyer_reference = ?", {utils::strip(*customer.buyer_reference)});
    }
    if (customer.ubl_opt_out) set("ubl_opt_out = ?", {*customer.ubl_opt_out ? 1 : 0});

    // Called before the commit and with the final key, which for a keyless customer is the
    // generated one and not the blank the caller sent.
    customer_corrections::record(conn, customer.corrects, key);
    // The row id of the key, also when the upsert updated an existing row.
    int64_t id = conn.query_value("SELECT id FROM customers WHERE nif = ?", {key}).get<int64_t>();
    conn.commit();
    return id;
  });
}

// Creates a new customer at each call, even when the name is already in use; keyless_customer_key
// is the one that looks for an existing customer first.
std::string StorageService::new_customer_key(const std::string& name) const {
  return with_connection([&](Connection& conn) {
    std::string key = insert_keyless_customer(conn, name);
    conn.commit();
    return key;
  });
}

// Tells whether the number in an internal key has been handed out, not whether the customer still
// exists. With the counter at 57, prefix plus "12" is true even after that row is deleted, and
// prefix plus "58" is false.
bool StorageService::customer_key_assigned(const std::string& key) const {
  // A key without the internal prefix is cut at its own end, which leaves no digits and so answers
  // false below.
  const std::string_view digits = std::string_view(key).substr(
      key.starts_with(utils::INTERNAL_PREFIX) ? utils::INTERNAL_PREFIX.size() : key.size());
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so stoll cannot overflow. A
  // leading zero is refused because std::to_string never writes one: "012" is no key made here.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const int64_t id = std::stoll(std::string(digits));
  return with_connection([&](Connection& conn) {
    // The table's AUTOINCREMENT counter: ids are never handed out twice.
    const json assigned =
        conn.query_value("SELECT seq FROM sqlite_sequence WHERE name = 'customers'");
    // Before the first insert the counter has no row; the value is then no integer and no key
    // counts as assigned.
    return assigned.is_number_integer() && id <= assigned.get<int64_t>();
  });
}

// Finds the keyless customer of this name or creates one, and returns its key.
std::string StorageService::keyless_customer_key(const std::string& name) const {
  return with_connection([&](Connection& conn) {
    // Taken before the look-up, so two saves of one new name land on one customer.
    conn.begin_immediate();
    json found = conn.query_value(
        "SELECT nif FROM customers WHERE name = ? ORDER BY id ASC LIMIT 1", {name});
    // The oldest customer of the name is taken only if its key is internal. One that has a real
    // tax ID is not reused for a save that came without any.
    if (found.is_string() && utils::is_internal_key(found.get_ref<const std::string&>())) {
      return found.get<std::string>();
    }
    std::string key = insert_keyless_customer(conn, name);
    conn.commit();
    return key;
  });
}

// Moves a customer to another key along with the rows that name it. Returns false, with nothing
// changed, when the new key is taken or no customer has the old one; two customers are never
// merged. Passing the same existing key twice also gives false, since it counts as taken.
bool StorageService::rename_customer_key(const std::string& old_key,
                                         const std::string& new_key) const {
  return with_connection([&](Connection& conn) {
    // The write lock comes before the check, so no other connection can take new_key between the
    // look-up and the update.
    conn.begin_immediate();
    if (!conn.query_one("SELECT 1 FROM customers WHERE nif = ?", {new_key}).is_null()) {
      return false;
    }
    conn.execute("UPDATE customers SET nif = ?, updated_at = CURRENT_TIMESTAMP WHERE nif = ?",
                 {new_key, old_key});
    // Checked before the other tables are touched: without a customer under old_key, their rows
    // stay as they are.
    if (conn.rowcount() == 0) return false;
    // Table names cannot be bound as parameters, so they come from this constant list. A table
    // that names customers through customer_nif must be in it, or its rows keep the old key.
    for (std::string_view table : CUSTOMER_KEY_REFS) {
      // Only a table this database lacks is skipped; any other failure undoes the rename.
      if (!conn.has_table(table)) continue;
      conn.execute("UPDATE " + std::string(table) + " SET customer_nif = ? WHERE customer_nif = ?",
                   {new_key, old_key});
    }
    conn.commit();
    return true;
  });
}

// A blank account is stored as NULL, which clears it. SQLite also counts a row set to the value it
// already had, so the result tells that the customer exists, not that the account differs.
bool StorageService::set_customer_accounting_account(const std::string& nif,
                                                     const std::string& account) const {
  std::string value = utils::strip(account);
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE customers SET accounting_account = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE nif = ?",
        {value.empty() ? json(nullptr) : json(value), nif});
    bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

// Turns a row selected with CUSTOMER_COLUMNS into the record callers get.
json StorageService::customer_row_to_dict(const json& row) {
  // Positions past the end of a shorter row read as null. Only those from 8 on go through this;
  // the first eight must be present.
  auto at = [&](size_t i) { return i < row.size() ? row[i] : json(nullptr); };
  const std::string key = row[1].get<std::string>();
  json record = json::object();
  record["id"] = row[0];
  // "key" is the stored value that look-ups, renames and deletes match on; "nif" is what
  // public_tax_id makes of it and need not find the row again.
  record["key"] = key;
  record["nif"] = utils::public_tax_id(key);
  record["name"] = row[2];
  record["address"] = rows::or_fallback(row[3], "");
  record["email"] = rows::or_fallback(row[4], "");
  record["phone"] = rows::or_fallback(row[5], "");
  record["notes"] = rows::or_fallback(row[6], "");
  // Passed on as stored, so a caller can tell a rate never set (null) from a rate of 0.
  record["default_irpf_rate"] = row[7];
  record["accounting_account"] = rows::or_fallback(at(8), "");
  record["id_type"] = rows::or_fallback(at(9), "");
  record["id_country"] = rows::or_fallback(at(10), "");
  record["recargo_equivalencia"] = rows::flag(at(11));
  record["country_code"] = rows::or_fallback(at(12), "");
  record["secondary_id"] = rows::or_fallback(at(13), "");
  record["tax_exempt"] = rows::flag(at(14));
  record["buyer_reference"] = rows::or_fallback(at(15), "");
  record["ubl_opt_out"] = rows::flag(at(16));
  record["price_list_id"] = at(17);
  return record;
}

// Matches the stored key exactly, without the stripping that save_customer does; no match gives
// null.
json StorageService::get_customer(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    return customer_or_null(conn.query_one(select_customers("WHERE nif = ?"), {nif}));
  });
}

// Names are not unique: the customer with the lowest id wins, as in keyless_customer_key.
json StorageService::get_customer_by_name(const std::string& name) const {
  return with_connection([&](Connection& conn) {
    return customer_or_null(
        conn.query_one(select_customers("WHERE name = ? ORDER BY id ASC LIMIT 1"), {name}));
  });
}

json StorageService::get_all_customers() const {
  return with_connection([&](Connection& conn) {
    json list = json::array();
    for (const json& row : conn.execute(select_customers("ORDER BY name ASC")).rows) {
      list.push_back(customer_row_to_dict(row));
    }
    return list;
  });
}

bool StorageService::delete_customer(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM customers WHERE nif = ?", {nif});
    bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

json StorageService::get_customer_invoice_stats(const std::string& nif) const {
  return with_connection([&](Connection& conn) {
    // SUM over no rows is NULL in SQL, so COALESCE turns it into 0: a customer without matching
    // invoices gets a count of 0 and a total of 0.
    json row = conn.query_one(
        "SELECT COUNT(*), COALESCE(SUM(total_amount), 0) FROM invoices WHERE recipient_nif = ? "
        "AND " +
            std::string(REPORTABLE_SQL),
        {nif});
    return json{{"invoice_count", row[0]}, {"total_amount", row[1]}};
  });
}

}  // namespace qv::services
