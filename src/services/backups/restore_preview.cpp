#include "services/backups/restore_preview.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "services/store/storage_schema.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

std::vector<json> own_chain_heads(Connection& conn, std::string_view schema) {
  const std::string invoices = std::string(schema) + ".invoices";
  std::vector<json> heads;
  // The last place of each chain and the id of the record in it (the row MAX takes its other
  // columns from) from an index alone; then that record by its id.
  const utils::sqlite::Rows chains =
      conn.execute("SELECT issuer_nif, environment, MAX(chain_seq), id FROM " + invoices +
                   " WHERE origin_device_id = '' GROUP BY issuer_nif, environment ORDER BY 3");
  for (const json& chain : chains.rows) {
    const json row = conn.query_one(
        "SELECT issuer_name, full_invoice_number, issue_date, generation_timestamp, hash_value, "
        "invoice_type, invoice_data FROM " +
            invoices + " WHERE id = ?",
        {chain[3]});
    if (row.is_null()) continue;
    json head = {{"issuer_nif", chain[0]},  {"issuer_name", row[0]},
                 {"environment", chain[1]}, {"full_invoice_number", row[1]},
                 {"issue_date", row[2]},    {"generation_timestamp", row[3]},
                 {"hash_value", row[4]}};
    if (text_of(row[5]).starts_with("SEED")) {
      // An anchor stands for the number and date of the record it continues.
      try {
        const json data = utils::parse_json(text_of(row[6]));
        if (data.is_object()) {
          head["full_invoice_number"] = data.value("original_invoice", json(""));
          head["issue_date"] = data.value("original_date", json(""));
        }
      } catch (const std::exception& e) {
        logger()->warn("Unreadable anchor data: {}", e.what());
      }
    }
    heads.push_back(std::move(head));
  }
  return heads;
}

std::vector<json> own_series_maxima(Connection& conn) {
  // The planner would take an index of all own rows and read each one.
  const bool indexed = !conn.query_value(
                                "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
                                "'idx_invoices_next_number'")
                            .is_null();
  return conn
      .execute(
          "SELECT issuer_nif, invoice_series, MAX(CAST(invoice_number AS INTEGER)) FROM "
          "invoices" +
          std::string(indexed ? " INDEXED BY idx_invoices_next_number" : "") + " WHERE " +
          std::string(storage_schema::OWN_DIGIT_NUMBER) + " GROUP BY issuer_nif, invoice_series")
      .rows;
}

namespace {

bool holds_record(Connection& conn, const std::string& schema, const json& hash) {
  return !conn.query_value("SELECT 1 FROM " + schema +
                               ".invoices WHERE hash_value = ? AND origin_device_id = '' LIMIT 1",
                           {hash})
              .is_null();
}

}  // namespace

const std::string_view NOT_AN_ANCHOR = "invoice_type NOT LIKE 'SEED%'";

std::optional<RecordFileNumber> record_file_number(std::string_view name) {
  constexpr std::string_view PREFIX = "Factura_";
  constexpr std::string_view SUFFIX = ".xml";
  if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) ||
      !name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  RecordFileNumber found;
  if (const size_t cut = stem.find('_'); cut != std::string_view::npos) {
    found.issuer = std::string(stem.substr(0, cut));
    stem.remove_prefix(cut + 1);
  }
  std::string_view digits = stem;
  if (const size_t dash = stem.rfind('-'); dash != std::string_view::npos) {
    found.series = std::string(stem.substr(0, dash));
    digits = stem.substr(dash + 1);
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), found.number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return found;
}

namespace {

// The holdings of the store the connection has open as `schema`.
json holdings_of(Connection& conn, std::string_view schema) {
  const std::string own =
      " FROM " + std::string(schema) + ".invoices WHERE " + std::string(NOT_AN_ANCHOR);
  const json count = conn.query_value("SELECT COUNT(*)" + own);
  // Down the issue date index from its end: the first record that is no anchor.
  const json last = conn.query_value("SELECT issue_date" + own +
                                     " AND issue_date IS NOT NULL ORDER BY issue_date DESC "
                                     "LIMIT 1");
  return {{"invoice_count", count.is_number_integer() ? count : json(0)},
          {"last_invoice_date", last.is_string() ? last : json()},
          {"chain_heads", own_chain_heads(conn, schema)}};
}

// The holdings `read` gives of the store `name`; unknown holdings are told as unknown, they never
// fail the backup or restore.
template <class Read>
json holdings_or_unknown(const std::string& name, Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    logger()->warn("Cannot count the invoices of {}: {}", name, e.what());
    return {{"invoice_count", nullptr}, {"last_invoice_date", nullptr}, {"chain_heads", nullptr}};
  }
}

// A SHA-256 fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error(utils::take_openssl_errors("SHA-256 unavailable"));
    }
  }
  void add(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error(utils::take_openssl_errors("SHA-256 failed"));
    }
  }
  // Each piece of a sequence ends in a byte no piece holds unescaped.
  void add_field(std::string_view bytes) {
    add(bytes);
    add(std::string_view("\0", 1));
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1) {
      throw std::runtime_error(utils::take_openssl_errors("SHA-256 failed"));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
      text += HEX[out[i] >> 4];
      text += HEX[out[i] & 15];
    }
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string file_digest(const fs::path& file) {
  const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  }
  Digest digest;
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    }
    if (got == 0) break;
    digest.add(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  return digest.hex();
}

// The schemas of a comparison's connection: the live store and the attached candidate.
constexpr std::string_view LIVE = "main";
constexpr std::string_view CANDIDATE = "candidate";
// A row's date for the latest date of a kind, the first one a row has.
constexpr auto DATE_COLUMNS = std::to_array<std::string_view>(
    {"updated_at", "sync_updated_at", "created_at", "imported_at", "generated_at", "processed_at",
     "sent_at", "ts", "timestamp", "generation_timestamp", "superseded_at", "issue_date",
     "payment_date", "date", "op_date"});

struct Column {
  std::string name;
  int64_t key = 0;  // its place in the primary key, 0 when no part of it
};

std::vector<Column> columns_of(Connection& conn, std::string_view schema, std::string_view table) {
  std::vector<Column> columns;
  for (const json& row : conn.execute("SELECT name, pk FROM pragma_table_info(?, ?)",
                                      {std::string(table), std::string(schema)})
                             .rows) {
    columns.push_back({row[0].get<std::string>(), row[1].get<int64_t>()});
  }
  return columns;
}

bool has_column(const std::vector<Column>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const Column& column) { return column.name == name; });
}

// A table the comparison covers, with what it is read by.
struct ComparedTable {
  std::string name;
  std::string quoted;
  std::string kind;
  std::vector<Column> columns;   // the live table's
  std::vector<std::string> key;  // column names; empty: the rowid
};

// The replication id, else the declared primary key; empty for the rowid.
std::vector<std::string> key_of(const std::vector<Column>& columns) {
  if (has_column(columns, "sync_uid")) return {"sync_uid"};
  std::vector<const Column*> parts;
  for (const Column& column : columns) {
    if (column.key > 0) parts.push_back(&column);
  }
  std::sort(parts.begin(), parts.end(),
            [](const Column* a, const Column* b) { return a->key < b->key; });
  std::vector<std::string> key;
  for (const Column* part : parts) key.push_back(part->name);
  return key;
}

// The key's terms of the row `alias` names, quoted ("rowid" for the rowid).
std::vector<std::string> key_terms(const std::vector<std::string>& key, std::string_view alias) {
  if (key.empty()) return {std::string(alias) + ".rowid"};
  std::vector<std::string> terms;
  for (const std::string& part : key) {
    terms.push_back(std::string(alias) + "." + utils::sqlite::quote_identifier(part));
  }
  return terms;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// A table of the live store as a comparison reads it, named by its kind.
ComparedTable compared_table(Connection& conn, const std::string& name) {
  const auto owned = std::find_if(OWNED_TABLES.begin(), OWNED_TABLES.end(),
                                  [&](const OwnedTable& t) { return t.table == name; });
  ComparedTable table{name,
                      utils::sqlite::quote_identifier(name),
                      std::string(owned != OWNED_TABLES.end() ? owned->kind : name),
                      columns_of(conn, LIVE, name),
                      {}};
  table.key = key_of(table.columns);
  return table;
}

// Every table of the live store but the derived ones and the invoices, by name.
std::vector<ComparedTable> compared_tables(Connection& conn) {
  std::vector<ComparedTable> tables;
  for (const json& row : conn.execute("SELECT name FROM main.sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite%' ORDER BY name")
                             .rows) {
    const std::string name = row[0].get<std::string>();
    if (name == "invoices" ||
        std::find(DERIVED_TABLES.begin(), DERIVED_TABLES.end(), name) != DERIVED_TABLES.end()) {
      continue;
    }
    tables.push_back(compared_table(conn, name));
  }
  return tables;
}

// The rows of a table, every column quoted, in key order, each piece into the digest; `choice`
// (a condition on the row "m", with its `params`) chooses which.
void add_rows(Digest& digest, Connection& conn, const ComparedTable& table,
              const std::string& choice = "", const utils::sqlite::Params& params = {}) {
  digest.add_field(table.name);
  std::string select;
  for (const Column& column : table.columns) {
    select += (select.empty() ? "quote(m." : ", quote(m.") +
              utils::sqlite::quote_identifier(column.name) + ")";
  }
  const int width = static_cast<int>(table.columns.size());
  conn.for_each_row("SELECT " + select + " FROM main." + table.quoted + " m" + choice +
                        " ORDER BY " + joined(key_terms(table.key, "m"), ", "),
                    params, [&](const utils::sqlite::RowView& row) {
                      for (int i = 0; i < width; ++i) digest.add_field(row.text(i));
                      return true;
                    });
}

// The newest date of the rows "m" a query reads, from the first date column each one fills.
std::string latest_date_of(const std::vector<Column>& columns) {
  std::vector<std::string> dates;
  for (const std::string_view name : DATE_COLUMNS) {
    if (has_column(columns, name)) {
      dates.push_back("NULLIF(m." + utils::sqlite::quote_identifier(name) + ", '')");
    }
  }
  if (dates.empty()) return "NULL";
  // COALESCE takes two terms at least.
  dates.emplace_back("NULL");
  return "substr(MAX(COALESCE(" + joined(dates, ", ") + ")), 1, 10)";
}

std::string confirmation_of(const std::string& source_digest, const std::string& live_digest,
                            const std::string& files_digest = "") {
  return utils::sha256_hex(source_digest + ":" + live_digest +
                           (files_digest.empty() ? "" : ":" + files_digest));
}

// The files a restore would set aside, each by its name and its bytes as they stand: "" when
// there are none.
std::string files_digest(const fs::path& data_dir, const std::vector<std::string>& files) {
  if (files.empty()) return "";
  Digest digest;
  for (const std::string& name : files) {
    digest.add_field(name);
    digest.add_field(file_digest(data_dir / name));
  }
  return digest.hex();
}

// What the candidate lacks of a table, or holds with other content:
// {kind, missing_count, changed_count, latest_date}, none when nothing. Without `count_missing`
// only the changed rows count (the invoices, whose missing records are read by fingerprint).
std::optional<json> table_difference(Connection& conn, const ComparedTable& table,
                                     bool count_missing = true) {
  const std::vector<Column> theirs = columns_of(conn, CANDIDATE, table.name);
  const std::string latest = latest_date_of(table.columns);
  const std::string live = " FROM main." + table.quoted + " m";
  json missing = json::array({0, nullptr});
  json changed = json::array({0, nullptr});
  if (theirs.empty()) {
    if (count_missing) missing = conn.query_one("SELECT COUNT(*), " + latest + live);
  } else {
    // A candidate of an older layout may lack the key's columns: its rows are then matched by
    // the rowid.
    const bool shared =
        std::all_of(table.key.begin(), table.key.end(),
                    [&](const std::string& part) { return has_column(theirs, part); });
    const std::vector<std::string> key = shared ? table.key : std::vector<std::string>{};
    const std::vector<std::string> ours = key_terms(key, "m");
    const std::vector<std::string> candidates = key_terms(key, "c");
    std::vector<std::string> matches;
    for (size_t i = 0; i < ours.size(); ++i) matches.push_back(candidates[i] + " = " + ours[i]);
    const std::string match = joined(matches, " AND ");
    if (count_missing) {
      missing = conn.query_one("SELECT COUNT(*), " + latest + live +
                               " WHERE NOT EXISTS (SELECT 1 FROM candidate." + table.quoted +
                               " c WHERE " + match + ")");
    }
    // A row both hold is changed when any column both layouts have holds another value: no
    // version column is trusted to have moved with an edit, and no column's own collation (one
    // that ignores case) hides one.
    std::vector<std::string> differs;
    for (const Column& column : table.columns) {
      if (std::find(key.begin(), key.end(), column.name) != key.end() ||
          !has_column(theirs, column.name)) {
        continue;
      }
      const std::string quoted = utils::sqlite::quote_identifier(column.name);
      differs.push_back("m." + quoted + " IS NOT c." + quoted + " COLLATE BINARY");
    }
    if (!differs.empty()) {
      changed =
          conn.query_one("SELECT COUNT(*), " + latest + live + " JOIN candidate." + table.quoted +
                         " c ON " + match + " WHERE " + joined(differs, " OR "));
    }
  }
  const int64_t missing_count = missing[0].get<int64_t>();
  const int64_t changed_count = changed[0].get<int64_t>();
  if (missing_count == 0 && changed_count == 0) return std::nullopt;
  json newest = missing[1];
  if (changed[1].is_string() && (!newest.is_string() || changed[1] > newest)) newest = changed[1];
  return json{{"kind", table.kind},
              {"missing_count", missing_count},
              {"changed_count", changed_count},
              {"latest_date", newest}};
}

// The invoice records a comparison covers, into the digest: their count and highest id (ids
// are never handed out twice, so a record added or removed moves one of them) and the content
// of every row the candidate lacks or holds otherwise, matched by id. A row it holds alike is
// the candidate's, which the file's digest names, and any write to it makes it one of the
// others. Answers the records both hold whose rows changed, as table_difference counts them,
// found in the same one read of both tables. A candidate of another layout has every row read.
std::optional<json> add_invoice_rows(Digest& digest, Connection& conn,
                                     const ComparedTable& invoices) {
  digest.add_field(
      utils::dump_compact_json(conn.query_one("SELECT COUNT(*), MAX(id) FROM main.invoices")));
  const std::vector<Column> theirs = columns_of(conn, CANDIDATE, invoices.name);
  const bool same_layout =
      !theirs.empty() && std::all_of(invoices.columns.begin(), invoices.columns.end(),
                                     [&](const Column& c) { return has_column(theirs, c.name); });
  if (!same_layout) {
    std::optional<json> changed = table_difference(conn, invoices, false);
    add_rows(digest, conn, invoices);
    return changed;
  }
  std::vector<std::string> differs;
  for (const Column& column : invoices.columns) {
    if (column.name == "id") continue;
    const std::string quoted = utils::sqlite::quote_identifier(column.name);
    differs.push_back("m." + quoted + " IS NOT c." + quoted + " COLLATE BINARY");
  }
  json differing = json::array();
  json changed = json::array();
  conn.for_each_row("SELECT m.id, c.id IS NOT NULL FROM main." + invoices.quoted +
                        " m LEFT JOIN candidate." + invoices.quoted +
                        " c ON c.id = m.id WHERE c.id IS NULL OR " + joined(differs, " OR "),
                    {}, [&](const utils::sqlite::RowView& row) {
                      differing.push_back(row.integer(0));
                      if (row.integer(1) != 0) changed.push_back(row.integer(0));
                      return true;
                    });
  const std::string among = " WHERE m.id IN (SELECT value FROM json_each(?))";
  add_rows(digest, conn, invoices, among, {differing.dump()});
  if (changed.empty()) return std::nullopt;
  const json counted = conn.query_one("SELECT COUNT(*), " + latest_date_of(invoices.columns) +
                                          " FROM main." + invoices.quoted + " m" + among,
                                      {changed.dump()});
  return json{{"kind", invoices.kind},
              {"missing_count", 0},
              {"changed_count", counted[0]},
              {"latest_date", counted[1]}};
}

// The differences of the tables gathered per kind, in the order the kinds come.
void add_difference(json& differences, const json& found) {
  for (json& known : differences) {
    if (known["kind"] != found["kind"]) continue;
    known["missing_count"] =
        known["missing_count"].get<int64_t>() + found["missing_count"].get<int64_t>();
    known["changed_count"] =
        known["changed_count"].get<int64_t>() + found["changed_count"].get<int64_t>();
    if (found["latest_date"].is_string() &&
        (!known["latest_date"].is_string() || found["latest_date"] > known["latest_date"])) {
      known["latest_date"] = found["latest_date"];
    }
    return;
  }
  differences.push_back(found);
}

}  // namespace

json store_holdings(const fs::path& db) {
  std::error_code missing;
  if (!fs::exists(db, missing)) {
    return {{"invoice_count", 0}, {"last_invoice_date", nullptr}, {"chain_heads", json::array()}};
  }
  return holdings_or_unknown(db.string(), [&] {
    Connection conn = Connection::open_read_only(db.string());
    return holdings_of(conn, LIVE);
  });
}

bool restore_confirmed(const json& preview, std::string_view confirmation) {
  const json own = preview.value("confirmation", json());
  if (!confirmation.empty()) return own.is_string() && own.get<std::string>() == confirmation;
  return preview.value("needs_confirmation", json()) != true;
}

json compare_for_restore(const fs::path& candidate, const fs::path& live, const fs::path& source,
                         const std::vector<std::string>& files_aside,
                         const std::vector<std::string>& files_missing,
                         const std::vector<MissingDocument>& documents_missing) {
  json answer;
  json missing = json::array();
  json differences = json::array();
  int64_t missing_count = 0;
  bool other = false;
  std::string live_digest;
  std::error_code absent;
  if (!fs::exists(live, absent)) {
    answer["backup"] = store_holdings(candidate);
    answer["live"] = store_holdings(live);
  } else {
    Connection conn = Connection::open_read_only(live.string());
    conn.execute("ATTACH DATABASE ? AS candidate", {candidate.string()});
    answer["backup"] =
        holdings_or_unknown(candidate.string(), [&] { return holdings_of(conn, CANDIDATE); });
    // One snapshot of the live store for what is shown and what the confirmation names.
    conn.begin();
    answer["live"] = holdings_of(conn, LIVE);
    const json& backup_heads = answer["backup"]["chain_heads"];
    const json& live_heads = answer["live"]["chain_heads"];
    // A verified chain that holds a record holds every record before it: when the candidate
    // holds each live head, it lacks none of the live records.
    bool heads_held = true;
    for (const json& ours : live_heads) {
      heads_held = heads_held && holds_record(conn, "candidate", ours["hash_value"]);
    }
    if (!heads_held) {
      const std::string lacked =
          " FROM main.invoices WHERE origin_device_id = '' AND " + std::string(NOT_AN_ANCHOR) +
          " AND hash_value NOT IN (SELECT hash_value FROM candidate.invoices WHERE hash_value "
          "IS NOT NULL)";
      const json counted = conn.query_one("SELECT COUNT(*), MAX(issue_date)" + lacked);
      missing_count = counted[0].get<int64_t>();
      missing = json(conn.execute("SELECT issuer_nif, environment, full_invoice_number, "
                                  "issue_date, hash_value" +
                                      lacked + " ORDER BY chain_seq LIMIT ?",
                                  {MAX_LISTED_MISSING})
                         .objects());
      if (missing_count > 0) {
        differences.push_back({{"kind", "invoices"},
                               {"missing_count", missing_count},
                               {"changed_count", 0},
                               {"latest_date", counted[1]}});
      }
    }
    // A chain both stores hold is one store's history when either head is a record of the
    // other; otherwise the candidate comes from another installation.
    if (backup_heads.is_array()) {
      for (const json& theirs : backup_heads) {
        for (const json& ours : live_heads) {
          if (theirs["issuer_nif"] != ours["issuer_nif"] ||
              theirs["environment"] != ours["environment"]) {
            continue;
          }
          if (!holds_record(conn, "main", theirs["hash_value"]) &&
              !holds_record(conn, "candidate", ours["hash_value"])) {
            other = true;
          }
        }
      }
    }
    // The records both hold whose rows changed since (their state at the agency, say), matched
    // by their id: a restore's backup comes from this store, and the lookup by rowid is what
    // keeps a comparison of every record's row cheap.
    ComparedTable invoices = compared_table(conn, "invoices");
    invoices.key = {"id"};
    // What is shown is what is confirmed, and so is every row it was worked out from: any write
    // to a row it compares (one it already counts as changed included) gives another digest.
    Digest live_state;
    if (const std::optional<json> found = add_invoice_rows(live_state, conn, invoices)) {
      add_difference(differences, *found);
    }
    const std::vector<ComparedTable> tables = compared_tables(conn);
    for (const ComparedTable& table : tables) {
      if (const std::optional<json> found = table_difference(conn, table)) {
        add_difference(differences, *found);
      }
    }
    for (const ComparedTable& table : tables) add_rows(live_state, conn, table);
    live_digest = live_state.hex() + ":" + utils::dump_compact_json(differences);
  }
  answer["missing_count"] = missing_count;
  answer["missing_records"] = std::move(missing);
  answer["differences"] = differences;
  answer["other_installation"] = other;
  json listed = json::array();
  for (size_t i = 0; i < files_aside.size() && i < MAX_LISTED_MISSING; ++i) {
    listed.push_back(files_aside[i]);
  }
  answer["files_aside_count"] = files_aside.size();
  answer["files_aside"] = std::move(listed);
  json absent_files = files_missing;
  for (const MissingDocument& document : documents_missing) {
    absent_files.push_back(
        {{"file", document.file}, {"kind", document.kind}, {"row", document.row}});
  }
  answer["files_missing_count"] = absent_files.size();
  answer["files_missing"] = absent_files;
  answer["needs_confirmation"] =
      !differences.empty() || other || !files_aside.empty() || !absent_files.empty();
  std::string files = files_digest(live.parent_path(), files_aside);
  if (!absent_files.empty()) files += ":" + utils::dump_compact_json(absent_files);
  answer["confirmation"] = confirmation_of(file_digest(source), live_digest, files);
  return answer;
}

void raise_number_floor(Connection& conn, const json& issuer_nif, const json& series,
                        const json& floor) {
  conn.execute(
      "INSERT INTO invoice_series_catalog (series, issuer_nif, number_floor) VALUES (?, ?, ?) "
      "ON CONFLICT (series, issuer_nif) DO UPDATE SET number_floor = "
      "MAX(number_floor, excluded.number_floor)",
      {series, issuer_nif.is_null() ? json("") : issuer_nif, floor});
}

void carry_number_floors(const fs::path& candidate, const fs::path& live,
                         const std::vector<fs::path>& record_folders) {
  // (issuer, series) -> the highest number seen.
  std::map<std::pair<std::string, std::string>, int64_t> floors;
  const auto raise = [&](const std::string& issuer, const std::string& series, int64_t number) {
    int64_t& floor = floors[{issuer, series}];
    floor = std::max(floor, number);
  };
  std::error_code absent;
  if (fs::exists(live, absent)) {
    Connection conn = Connection::open_read_only(live.string());
    for (const json& row : own_series_maxima(conn)) {
      if (row[2].is_number_integer())
        raise(text_of(row[0]), text_of(row[1]), row[2].get<int64_t>());
    }
    if (conn.has_table("invoice_series_catalog")) {
      for (const json& row : conn.execute("SELECT issuer_nif, series, number_floor FROM "
                                          "invoice_series_catalog WHERE number_floor > 0")
                                 .rows) {
        raise(text_of(row[0]), text_of(row[1]), row[2].get<int64_t>());
      }
    }
  }
  for (const fs::path& folder : record_folders) {
    if (!fs::is_directory(folder, absent)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (const std::optional<RecordFileNumber> file =
              record_file_number(entry.path().filename().string())) {
        raise(file->issuer, file->series, file->number);
      }
    }
  }
  if (floors.empty()) return;
  Connection conn = Connection::open(candidate.string());
  conn.begin();
  for (const auto& [key, floor] : floors) raise_number_floor(conn, key.first, key.second, floor);
  conn.commit();
}

}  // namespace qv::services
