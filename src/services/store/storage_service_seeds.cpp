// Chain seeds: anchors carried over from another invoicing system or from the AEAT.
#include <nlohmann/json.hpp>

#include <string>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// Both letter cases pass here; the importers fold the text to upper case afterwards, so the stored
// form is uniform.
bool is_hex_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The fingerprint checks of an imported seed; the messages are the ones callers match.
void check_fingerprint(const std::string& fingerprint) {
  // Length is tested before content so that each mistake gets its own message: a 63-character text
  // reports "got 63", while 64 characters containing a "g" reach the hexadecimal message below.
  if (fingerprint.size() != 64) {
    throw std::invalid_argument("Invalid hash format. Expected 64 hex characters, got " +
                                std::to_string(fingerprint.size()));
  }
  if (!is_hex_fingerprint(fingerprint)) {
    throw std::invalid_argument("Hash must be a valid hexadecimal string");
  }
}

// Changes the bytes a to z and leaves others alone, whatever the locale: "ab3f" becomes "AB3F".
// The by-value parameter keeps the caller's string intact.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Returns the configured mode only when it is a string listed in config::MODES. A missing setting,
// another JSON type, an unknown word or a read that throws a std::exception ends in
// "local_compliance", so a bad configuration does not stop an import.
std::string import_environment() {
  try {
    const json mode = config::SecureConfig().get("verifactu_mode", "local_compliance");
    const std::string text = mode.is_string() ? mode.get<std::string>() : std::string();
    for (const std::string_view known : config::MODES) {
      if (text == known) return text;
    }
  } catch (const std::exception&) {
  }
  return "local_compliance";
}

std::string local_now_iso() { return utils::isoformat(utils::now_local()); }

// Records where the anchor came from as JSON text. The import date is the local clock at the
// moment of the call, while the original number and date are the caller's words, unparsed.
std::string seed_data(std::string_view imported_from, const std::string& original_invoice,
                      const std::string& original_date) {
  return utils::dump_json(json{{"is_seed", true},
                               {"imported_from", imported_from},
                               {"import_date", local_now_iso()},
                               {"original_invoice", original_invoice},
                               {"original_date", original_date}});
}

// The values that differ between seeds; type, amounts and status are literals in insert_seed's
// SQL. Both callers use designated initializers, which C++ requires in declaration order, so
// moving a field here means moving it there too.
struct SeedRow {
  std::string series;
  std::string number;
  std::string full_number;
  std::string issue_date;
  std::string issuer_nif;
  std::string issuer_name;
  std::string hash_value;
  std::string generation_timestamp;
  std::string timezone_offset;
  std::string invoice_data;
  std::string environment;
};

// Writes the anchor as an invoice of type SEED with zero amounts and an empty previous_hash. That
// type is what repair_seed_nif and get_seed_records select by. There is no commit here: the caller
// decides when the row becomes permanent.
int64_t insert_seed(Connection& conn, const SeedRow& seed) {
  conn.execute(
      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
      "invoice_type, record_type, issuer_nif, issuer_name, subtotal, total_vat, total_amount, "
      "hash_value, previous_hash, generation_timestamp, timezone_offset, invoice_data, "
      "aeat_status, environment, record_cuota_total, record_importe_total) VALUES (?, ?, ?, ?, "
      "'SEED', 'S0', ?, ?, 0, 0, 0, ?, '', ?, ?, ?, 'imported', ?, '', '')",
      {seed.series, seed.number, seed.full_number, seed.issue_date, seed.issuer_nif,
       seed.issuer_name, seed.hash_value, seed.generation_timestamp, seed.timezone_offset,
       seed.invoice_data, seed.environment});
  // The id is read right after the INSERT and before fill runs on the same connection, because
  // another insert would change last_insert_rowid.
  const int64_t id = conn.last_insert_rowid();
  reference_keys::fill(conn, id);
  return id;
}

// Looks through all invoices, not just seeds, and gives null when nothing matches. Pass the
// upper-case form, the one the seed writers store. A hit is an error for import_hash_seed but the
// answer for seed_chain_head_in.
json existing_row(Connection& conn, const std::string& hash_value) {
  return conn.query_value("SELECT id FROM invoices WHERE hash_value = ?", {hash_value});
}

}  // namespace

// Adds an anchor from another program and refuses a fingerprint that is already stored. The full
// number is plain concatenation, so any separator must be part of the series: "A-" with "12" gives
// "A-12", and "A" with "12" gives "A12".
int64_t StorageService::import_hash_seed(const std::string& series,
                                         const std::string& previous_hash,
                                         const std::string& previous_invoice_number,
                                         const std::string& previous_invoice_date,
                                         const std::string& issuer_nif,
                                         const std::string& issuer_name) const {
  check_fingerprint(previous_hash);
  const std::string fingerprint = ascii_upper(previous_hash);
  const std::string environment = import_environment();
  return with_connection([&](Connection& conn) {
    if (!existing_row(conn, fingerprint).is_null()) {
      throw std::invalid_argument("This hash already exists in the database");
    }
    const int64_t id =
        insert_seed(conn, {.series = series,
                           .number = previous_invoice_number,
                           .full_number = series + previous_invoice_number,
                           .issue_date = previous_invoice_date,
                           .issuer_nif = issuer_nif,
                           .issuer_name = issuer_name,
                           .hash_value = fingerprint,
                           .generation_timestamp = local_now_iso(),
                           .timezone_offset = "01",
                           .invoice_data = seed_data("external_software", previous_invoice_number,
                                                     previous_invoice_date),
                           .environment = environment});
    conn.commit();
    return id;
  });
}

// Runs seed_chain_head_in on a connection of its own and commits; code that already holds a
// connection calls the other one.
int64_t StorageService::seed_chain_head(
    const std::string& issuer_nif, const std::string& issuer_name, const std::string& environment,
    const std::string& full_number, const std::string& issue_date, const std::string& hash_value,
    const std::string& generated_at) const {
  return with_connection([&](Connection& conn) {
    const int64_t id = seed_chain_head_in(conn, issuer_nif, issuer_name, environment, full_number,
                                          issue_date, hash_value, generated_at);
    conn.commit();
    return id;
  });
}

// Leaves the commit to the caller, so the seed can share a transaction with other writes.
// Repeating a call with the same fingerprint returns the same id and adds no row.
int64_t StorageService::seed_chain_head_in(
    Connection& conn, const std::string& issuer_nif, const std::string& issuer_name,
    const std::string& environment, const std::string& full_number, const std::string& issue_date,
    const std::string& hash_value, const std::string& generated_at) {
  // The anchor is the AEAT's answer: only a fingerprint of the form the chain uses is taken.
  check_fingerprint(hash_value);
  const std::string fingerprint = ascii_upper(hash_value);
  std::string series;
  std::string number = full_number;
  const size_t dash = full_number.rfind('-');
  // Splits at the last dash only when text precedes it and nothing but digits follow:
  // "2024-A-0015" gives series "2024-A" and number "0015". "A15", "-15", "A-" and "A-15B" stay
  // whole as the number with an empty series. The dash is dropped from both parts, so full_number
  // is stored separately.
  if (dash != std::string::npos && dash > 0 && dash + 1 < full_number.size() &&
      full_number.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
    series = full_number.substr(0, dash);
    number = full_number.substr(dash + 1);
  }
  const json existing = existing_row(conn, fingerprint);
  // The row found is returned as it stands; the issuer, environment and dates passed in this call
  // are not written to it.
  if (!existing.is_null()) return existing.get<int64_t>();
  // The caller's generation time is kept when there is one, and the local clock fills in only for
  // an empty value.
  return insert_seed(conn,
                     {.series = series,
                      .number = number,
                      .full_number = full_number,
                      .issue_date = issue_date,
                      .issuer_nif = issuer_nif,
                      .issuer_name = issuer_name,
                      .hash_value = fingerprint,
                      .generation_timestamp = generated_at.empty() ? local_now_iso() : generated_at,
                      .timezone_offset = "",
                      .invoice_data = seed_data("aeat", full_number, issue_date),
                      .environment = environment});
}

// Gives the target's NIF to seeds whose issuer is NULL or empty and returns how many rows changed.
// Only the target's non-seed invoices with an empty origin_device_id block a seed, and only within
// the same environment. The NIF is bound twice, as the new value and inside the subquery.
int64_t StorageService::repair_seed_nif(const std::string& target_nif) const {
  return with_connection([&](Connection& conn) {
    // A seed of another issuer anchors that issuer's chain, and one whose environment already
    // holds the target's records would head a second chain beside theirs: both stay as they are.
    conn.execute(
        "UPDATE invoices SET issuer_nif = ? WHERE invoice_type = 'SEED' AND COALESCE(issuer_nif, "
        "'') = '' AND NOT EXISTS (SELECT 1 FROM invoices own WHERE own.issuer_nif = ? AND "
        "own.invoice_type != 'SEED' AND own.environment = invoices.environment AND "
        "own.origin_device_id = '')",
        {target_nif, target_nif});
    const int64_t changed = conn.rowcount();
    conn.commit();
    return changed;
  });
}

// Lists seeds of every issuer and environment, newest id first, under the short names given by the
// SQL aliases.
std::vector<json> StorageService::get_seed_records() const {
  return with_connection([&](Connection& conn) {
    return conn
        .execute(
            "SELECT id, invoice_series AS series, full_invoice_number AS full_number, "
            "issuer_nif, hash_value AS hash, issue_date AS date FROM invoices "
            "WHERE invoice_type = 'SEED' ORDER BY id DESC")
        .objects();
  });
}

}  // namespace qv::services
