// Writing an issued record, reading the heads of the invoice chains, and walking their links.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "services/store/billing_rule.h"
#include "services/store/chain_head.h"
#include "services/store/chain_stops.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/hub_removals.h"
#include "services/store/hub_sync_service.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/invoice_stock_schema.h"
#include "services/store/issuer_commitment.h"
#include "services/store/quarter_report_figures.h"
#include "services/store/quote_card_money.h"
#include "services/store/reference_rule.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_record_amounts.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_memory_temp_store.h"
#include "utils/sqlite_wal.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// A sync_state value as text; empty when missing or not a text.
std::string sync_state_text(Connection& conn, std::string_view key) {
  // A missing key, a NULL and a value stored as a number all come back as the empty string, so
  // callers can't tell them apart. Every mark read through here therefore counts as set only when
  // it holds a text that isn't empty.
  const json row = conn.query_one("SELECT value FROM sync_state WHERE key = ?", {std::string(key)});
  return !row.is_null() && row[0].is_string() ? row[0].get<std::string>() : std::string();
}

}  // namespace

// Throws when the retired mark holds any text, and that text becomes the content of the exception.
// It reads the mark afresh on each call and must run before anything is written, because it has
// nothing to undo.
void refuse_when_retired(Connection& conn) {
  if (const std::string retired = sync_state_text(conn, HUB_RETIRED_KEY); !retired.empty()) {
    throw DeviceRetired(retired);
  }
}

// Only the step from 'needed' to 'wanted' is made here. An empty or missing mark stays as it is,
// so calling this with no window open does not open one, and a second call finds 'wanted' and
// returns at once.
void want_chain_opened(Connection& conn) {
  if (sync_state_text(conn, HUB_CHAIN_OPENING_KEY) != "needed") return;
  utils::sqlite::in_scope(conn, [](Connection& scope) {
    scope.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, 'wanted')",
                  {std::string(HUB_CHAIN_OPENING_KEY)});
  });
}

// Sets the mark in one statement: '' when closed, 'wanted' when open and asked for, 'needed' when
// open only. A row that already holds the value is not written again. A stored 'wanted' is never
// lowered to 'needed': with open true and asked false, ?2 is 'needed', the last condition fails
// and the row stays 'wanted'. Closing is let through from either state by the ?2 = '' branch.
void note_chain_window(Connection& conn, bool open, bool asked) {
  conn.execute(
      "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value "
      "= ?2 WHERE value != ?2 AND (?2 = '' OR value != 'wanted')",
      {std::string(HUB_CHAIN_OPENING_KEY), !open   ? ""
                                           : asked ? "wanted"
                                                   : "needed"});
}

// Stops a new record of this issuer while the hub may still deliver records that belong before it.
// The checks go from the widest reason to the narrowest: a recovery that touches every issuer, a
// restore that touches the listed ones, an open chain window, and last a removal that awaits its
// answer. Passing them all returns silently.
void refuse_while_coming_back(Connection& conn, const std::string& issuer_nif) {
  // Without a hub to wait for, what it would bring back is judged as without it.
  if (!SYNC_OUTBOX_ENABLED.load()) return;
  static constexpr std::string_view GONE =
      "; should the hub be gone for good, switch it off in the hub settings (or leave it) and the "
      "store goes on without it";
  // The mark is written before the throw, as nothing after the throw would run. Inside a caller's
  // transaction it is left out, so a refusal adds no write of its own to work the caller may roll
  // back.
  const auto refuse = [&conn](const std::string& why) {
    // The user means to change the chain: the next sync opens it.
    if (!conn.in_transaction()) want_chain_opened(conn);
    throw ChainStopped(why + std::string(GONE));
  };
  if (sync_state_text(conn, HUB_RECOVERY_PENDING_KEY) == "1") {
    // A pending recovery without the restored mark refuses every issuer, since no list narrows
    // down whose records are still due.
    if (sync_state_text(conn, HUB_RESTORED_KEY) != "1") {
      refuse(
          "this installation took another one's place at the hub and its records are still "
          "coming back: sync with the hub, then issue, so the next number follows them");
    }
    // An issuer whose records the hub never answered has none to bring back (marks of before
    // the issuers were kept hold every issuer).
    const json issuers =
        utils::parse_trusted_json_or_discarded(sync_state_text(conn, HUB_RESTORED_ISSUERS_KEY));
    // A list that is missing or can't be read counts as holding every issuer, which errs on the
    // side of waiting. With ["A"] stored, issuer A is refused and issuer B goes on to the checks
    // below; with an empty list nobody is refused here.
    if (!issuers.is_array() ||
        std::find(issuers.begin(), issuers.end(), json(issuer_nif)) != issuers.end()) {
      refuse(
          "this store was restored from an older copy and what it sent to the hub since is "
          "still coming back: sync with the hub, then issue, so the next number follows it");
    }
  }
  // Both 'needed' and 'wanted' refuse, as either means the window is still open. Only the empty
  // value that note_chain_window writes on closing, or no row at all, lets the issuer pass.
  if (!sync_state_text(conn, HUB_CHAIN_OPENING_KEY).empty()) {
    refuse(
        "this installation took another one's place at the hub, which may still deliver "
        "invoices it issued: sync with the hub, then issue, so the next number follows them");
  }
  if (const std::string removed = awaited_removal(conn, issuer_nif); !removed.empty()) {
    // Thrown directly and not through refuse, so this case leaves the chain window mark alone.
    throw ChainStopped("the hub has not answered yet the removal of invoice " + removed +
                       ", which it gives back should it keep it: sync with the hub, then go on, "
                       "so nothing follows a record the hub holds" +
                       std::string(GONE));
  }
}

// Stores one issued record with all that depends on it in a single transaction. The row goes in
// first, then the link callback, the rules, the quotes' card money and the issuer commitment work
// on it, and one commit ends it. Whatever throws on the way rolls the whole back, so a returned id
// stands for a complete record. The hashes come from the caller and are stored as given.
int64_t StorageService::save_invoice(const models::Invoice& invoice, const std::string& hash_value,
                                     const std::string& previous_hash,
                                     const std::string& xml_content, const std::string& docx_path,
                                     const std::string& pdf_path, const std::string& signed_xml,
                                     bool stock_pending, const RowLink& link) const {
  // Checked before a connection is taken: the environment separates the chains, so a record under
  // an unknown one would start a chain of its own.
  if (std::find(config::MODES.begin(), config::MODES.end(), invoice.environment) ==
      config::MODES.end()) {
    throw std::invalid_argument("no record is stored in the environment '" + invoice.environment +
                                "'");
  }
  // The lease comes first and the two settings after it, because locals are destroyed in reverse
  // order: both settings must end while the connection is still held, before the lease gives it
  // back.
  utils::sqlite::PooledConnection lease(db_path());
  Connection& conn = lease.get();
  // A stored record is on the disk before its number is answered.
  const utils::sqlite::DurableCommits durable(conn);
  // Its row's triggers journal a few hundred KB, kept in memory.
  const utils::sqlite::MemoryTempStore journal(conn);
  int64_t row_id = 0;
  // Another installation holds this one's place at the hub: a number issued here would be
  // issued twice; and a chain stopped by a record that would break it takes nothing more.
  refuse_when_retired(conn);
  // The stored text is the reason the chain was stopped, and it is passed on to the user as it
  // stands.
  if (const std::string stopped = sync_state_text(conn, HUB_CHAIN_STOPPED_KEY); !stopped.empty()) {
    throw ChainStopped(stopped);
  }
  refuse_while_coming_back(conn, invoice.issuer.nif);
  try {
    // The dates and totals of the columns are taken from the same dict that is dumped into
    // invoice_data, so the columns and the stored document can't differ in how they write a value.
    const json dict = invoice.to_dict();
    const std::string invoice_data = utils::dump_json(dict);
    const storage_rows::WrittenData written(invoice_data, dict);
    const bool local = invoice.environment == config::LOCAL;
    const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
    const record_amounts::Amounts amounts = record_amounts::of(invoice);
    const reference_keys::Keys keys = reference_keys::of(invoice);
    // The values follow the column list by position, so a column added to one must be added at the
    // same place in the other. A local record starts with the status 'Local' and any other with
    // 'pending'. An empty signed_xml is stored as NULL, and stock_step is NULL unless the caller
    // says the stock is still to be moved.
    conn.execute(
        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
        "due_date, invoice_type, record_type, issuer_nif, issuer_name, recipient_nif, "
        "recipient_name, subtotal, total_vat, total_amount, hash_value, previous_hash, "
        "generation_timestamp, timezone_offset, invoice_data, xml_content, docx_path, pdf_path, "
        "environment, aeat_status, signed_xml, sync_uid, store_id, sync_updated_at, "
        "record_cuota_total, record_importe_total, stock_step, number_key, corrects_key) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?)",
        {invoice.invoice_series,
         invoice.invoice_number,
         invoice.full_invoice_number(),
         dict.at("issue_date"),
         dict.at("due_date"),
         invoice.invoice_type,
         invoice.record_type,
         invoice.issuer.nif,
         invoice.issuer.name,
         invoice.recipient.nif,
         invoice.recipient.name,
         dict.at("subtotal"),
         dict.at("total_vat"),
         dict.at("total_amount"),
         hash_value,
         previous_hash,
         dict.at("generation_timestamp"),
         invoice.timezone_offset,
         invoice_data,
         xml_content,
         storage_rows::stored_path(docx_path),
         storage_rows::stored_path(pdf_path),
         invoice.environment,
         local ? "Local" : "pending",
         signed_xml.empty() ? json(nullptr) : json(signed_xml),
         identity.sync_uid,
         sync_store_code(),
         identity.sync_updated_at,
         amounts.cuota_total,
         amounts.importe_total,
         stock_pending ? json(STOCK_STEP_PENDING) : json(nullptr),
         keys.number_key,
         keys.corrects_key});
    // Read right after the insert: the link may insert rows of its own on this connection, and the
    // last row id would then be one of theirs.
    row_id = conn.last_insert_rowid();
    // The callback runs inside the open transaction, so what it writes is kept or dropped together
    // with the invoice. It must not commit, or a rule that fails below could no longer undo the
    // row.
    if (link) link(conn, row_id);
    // Its references and what it bills are held to the rules with whatever the link wrote
    // beside it.
    if (invoice.invoice_type != models::ANNULMENT_TYPE) {
      reference_rule::enforce(conn, row_id);
      // The invoice already in memory is handed over with its row id, next to the id of the stored
      // row to be judged.
      billing_rule::enforce(conn, {.stored = {row_id}, .held = {{row_id, &invoice}}});
    }
    // An annulment or a rectificative may take back what a quote's invoice bills, and an
    // invoice the link gave a quote bills it: the quotes' card money goes where it bills now.
    if (link || invoice.invoice_type == models::ANNULMENT_TYPE ||
        invoice.invoice_type.starts_with("R")) {
      // A plain invoice such as type F1 without a link skips this step; an R1, an annulment or
      // anything with a link goes through it. It comes after the rules, so money is placed only
      // for a record they accepted.
      quote_card_money::place_every(conn);
    }
    // Last step before the commit, so a commitment made here never outlives a record that was
    // rolled back.
    issuer_commitment::bind_first_production(conn, row_id);
    conn.commit();
  } catch (const IntegrityError& error) {
    conn.rollback();
    // SQLite names the columns of a broken unique constraint in its message, which is the only
    // sign that the number was taken. Any other integrity error, such as one raised by a table the
    // link writes to, is passed on unchanged.
    if (std::string_view(error.what()).find("invoices.invoice_number") != std::string_view::npos) {
      throw DuplicateInvoiceNumber(invoice.issuer.nif, invoice.invoice_series,
                                   invoice.invoice_number);
    }
    throw;
  } catch (...) {
    conn.rollback();
    throw;
  }
  return row_id;
}

namespace {

// The `columns` of the head of the own chain of `issuer_nif` in `environment` (either empty:
// any); null without one.
json chain_head_row(Connection& conn, std::string_view columns, const std::string& issuer_nif,
                    const std::optional<std::string>& environment) {
  // The column list and the order are pasted into the statement, so they must be constants of the
  // code; the issuer and the environment are bound as parameters. Rows with an origin_device_id
  // belong to other installations' chains and never become the head.
  std::string sql =
      "SELECT " + std::string(columns) + " FROM invoices WHERE origin_device_id = ''" +
      not_withdrawn_sql();
  utils::sqlite::Params params;
  // Each condition is appended together with its parameter, which keeps the placeholders and the
  // values in the same order whichever of the two filters is used.
  if (!issuer_nif.empty()) {
    sql += " AND issuer_nif = ?";
    params.emplace_back(issuer_nif);
  }
  if (environment && !environment->empty()) {
    sql += " AND environment = ?";
    params.emplace_back(*environment);
  }
  // The head is the row with the highest chain position, not the highest id: a corrected record
  // keeps its id but moves to the end of the chain.
  sql += " ORDER BY " + std::string(CHAIN_ORDER) + " DESC LIMIT 1";
  return conn.query_one(sql, params);
}

}  // namespace

std::string last_chain_hash(const StorageService& store, const std::string& issuer_nif,
                            const std::optional<std::string>& environment) {
  return store.with_connection([&](Connection& conn) {
    // Without a head, or with a head whose hash is NULL, the answer is the empty string, which is
    // also the previous hash that ChainLinks expects of the first record of a chain.
    const json row = chain_head_row(conn, "hash_value", issuer_nif, environment);
    return row.is_null() ? std::string() : text_or_empty(row[0]);
  });
}

// Returns the head's hash with its stored document, whose number and issue date are made sure of,
// since the next record names its predecessor by them. Without a head the hash is empty and the
// document null.
StorageService::ChainHead StorageService::get_last_invoice_hash(
    const std::string& issuer_nif, const std::optional<std::string>& environment) const {
  return with_connection([&](Connection& conn) -> ChainHead {
    const json row = chain_head_row(
        conn, "hash_value, invoice_data, full_invoice_number, issue_date", issuer_nif, environment);
    if (row.is_null()) return {"", nullptr};
    const std::string hash = text_or_empty(row[0]);
    // Data another program left empty or as no object: the head's number and date are its
    // columns'.
    json record = utils::parse_trusted_json_or_discarded(text_or_empty(row[1]));
    if (!record.is_object()) record = json::object();
    const std::string column_number = text_or_empty(row[2]);
    const std::string column_date = text_or_empty(row[3]);
    // A seed stands for an invoice issued elsewhere, so the head is named by that invoice and not
    // by the seed's own row. With original_invoice "A-7" and no original_date, the record answers
    // number "A-7" and the date of the row's column. Both entries must be truthy, or the seed is
    // treated as an ordinary record.
    if (utils::truthy(record.value("is_seed", json())) &&
        utils::truthy(record.value("original_invoice", json()))) {
      record["full_invoice_number"] = record["original_invoice"];
      const std::string original_date = text_or_empty(record.value("original_date", json()));
      record["issue_date"] = !original_date.empty() ? original_date : column_date;
    }
    // Fills only what is missing or empty, and runs after the seed step so that it doesn't replace
    // the number taken from original_invoice.
    if (text_or_empty(record.value("full_invoice_number", json())).empty()) {
      record["full_invoice_number"] = column_number;
    }
    if (text_or_empty(record.value("issue_date", json())).empty()) {
      record["issue_date"] = column_date;
    }
    return {hash, std::move(record)};
  });
}

bool StorageService::is_top_of_chain(int64_t invoice_id, const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    // The environment is looked up from the invoice itself, so it competes only with records of
    // its own chain. An unknown id gives a NULL environment, which equals nothing in SQL, so no
    // head is found and the answer is false. An invoice of another issuer also gives false, as the
    // ids differ.
    const json head = conn.query_value(
        "SELECT id FROM invoices WHERE issuer_nif = ? AND origin_device_id = '' AND "
        "environment = (SELECT environment FROM invoices WHERE id = ?)" +
            not_withdrawn_sql() + " ORDER BY " + std::string(CHAIN_ORDER) + " DESC LIMIT 1",
        {issuer_nif, invoice_id});
    return head.is_number_integer() && head.get<int64_t>() == invoice_id;
  });
}

namespace {

bool same_text(const std::optional<std::string>& kept,
               const std::optional<std::string_view>& text) {
  // Two absent texts are equal, but an absent text and an empty one are not: a NULL issuer or
  // environment forms a chain apart from the empty one.
  return kept.has_value() == text.has_value() && (!kept || *kept == *text);
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  // Makes a copy of its own, so a map key outlives the record it was taken from.
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

template <class Entry>
bool links_to(const Entry& entry, std::string_view previous) {
  // The first record of a chain must carry an empty previous hash. Later ones must carry the hash
  // of the last record, and if that one had no hash, nothing can follow it, not even an empty
  // previous hash.
  return entry.seen ? entry.hash && *entry.hash == previous : previous.empty();
}

template <class Entry>
void make_last(Entry& entry, const std::optional<std::string_view>& hash) {
  // Marked as seen even without a hash, or the next record would pass for the first of its chain.
  // An existing string is assigned to and not replaced, which lets a long walk reuse its memory.
  entry.seen = true;
  if (!hash) {
    entry.hash.reset();
  } else if (entry.hash) {
    entry.hash->assign(*hash);
  } else {
    entry.hash.emplace(*hash);
  }
}

std::optional<double> amount_column(const utils::sqlite::RowView& row, int column) {
  // Keeps a NULL amount apart from a real zero.
  return row.is_null(column) ? std::nullopt : std::optional<double>(row.real(column));
}

}  // namespace

bool ChainLinks::accept(const ChainRecord& record) {
  // The entries of the last record are remembered, so a run of records of one chain needs no map
  // lookup. The pointers depend on a map whose entries stay in place when others are added, as
  // those of std::map do.
  if (chain_ == nullptr || !same_text(chain_->first.first, record.issuer_nif) ||
      !same_text(chain_->first.second, record.environment)) {
    chain_ =
        &*last_by_chain_.try_emplace({owned(record.issuer_nif), owned(record.environment)}).first;
  }
  if (issuer_ == nullptr || !same_text(issuer_->first, record.issuer_nif)) {
    issuer_ = &*last_by_issuer_.try_emplace(owned(record.issuer_nif)).first;
  }
  // A record may follow either the last one of its issuer and environment or the last one of its
  // issuer in any environment. If environment X ends in hash a1 and the first record of
  // environment Y carries a1, Y's own entry wants an empty hash but the issuer's entry matches, so
  // it is accepted. An empty previous hash would be accepted there too.
  if (!links_to(chain_->second, record.previous_hash) &&
      !links_to(issuer_->second, record.previous_hash)) {
    // A refused record leaves both entries as they were, so it does not become the one that later
    // records are compared with.
    return false;
  }
  // Both entries move on whichever of them matched, so the next record may link through either.
  make_last(chain_->second, record.hash_value);
  make_last(issuer_->second, record.hash_value);
  return true;
}

// Joins the current records and the archived versions in one list, ordered by issuer and chain
// position, which the link check needs to see each predecessor first. The reader takes the columns
// by index, so both halves must keep the same order; the second column tells them apart, 0 for an
// invoice and 1 for an archived version. The left join keeps a version whose invoice row is gone,
// and WHERE 1 = 1 lets the issuer condition be appended.
std::string StorageService::chain_records_sql(bool one_issuer) {
  const std::string issuer = one_issuer ? " AND issuer_nif = ?" : "";
  return "SELECT id, 0, issuer_nif, environment, hash_value, previous_hash, full_invoice_number, "
         "issue_date, invoice_type, invoice_type LIKE 'SEED%', generation_timestamp, "
         "timezone_offset, record_cuota_total, record_importe_total, total_vat, total_amount, " +
         std::string(CHAIN_ORDER) + " AS seq FROM invoices WHERE origin_device_id = ''" + issuer +
         " UNION ALL SELECT s.id, 1, s.issuer_nif, s.environment, s.hash_value, s.previous_hash, "
         "s.full_invoice_number, s.issue_date, i.invoice_type, i.invoice_type LIKE 'SEED%', "
         "s.generation_timestamp, s.timezone_offset, s.record_cuota_total, "
         "s.record_importe_total, NULL, NULL, s.chain_seq "
         "FROM superseded_records s LEFT JOIN invoices i ON i.id = s.invoice_id WHERE 1 = 1" +
         (one_issuer ? " AND s.issuer_nif = ?" : "") + " ORDER BY issuer_nif, seq";
}

void StorageService::for_each_chain_record(const std::string& issuer_nif,
                                           const ChainVisit& visit) const {
  with_connection([&](Connection& conn) {
    utils::sqlite::Params params;
    // The issuer is bound twice, once for each half of the union.
    if (!issuer_nif.empty()) params = {issuer_nif, issuer_nif};
    // One record is refilled for every row, so a visitor must copy what it wants to keep after it
    // returns.
    ChainRecord record;
    // Reads the large document only when a visitor asks for it. It looks up the id the shared
    // record holds at that moment, so it answers for the right row only while the visit is
    // running. Archived versions have no amount columns and give NULL for them.
    const StoredRecordReader stored = [&]() -> StoredRecordData {
      const json row = record.superseded
                           ? conn.query_one(
                                 "SELECT invoice_data, NULL, NULL, NULL FROM superseded_records "
                                 "WHERE id = ?",
                                 {record.id})
                           : conn.query_one(
                                 "SELECT invoice_data, subtotal, total_vat, total_amount FROM "
                                 "invoices WHERE id = ?",
                                 {record.id});
      if (row.is_null()) return {};
      return {text_or_empty(row[0]), row[1], row[2], row[3]};
    };
    // Withdrawn records are passed over here, the index the walk reads being left whole.
    const std::set<int64_t> withdrawn = withdrawn_invoice_ids(conn);
    conn.for_each_row(chain_records_sql(!issuer_nif.empty()), params,
                      [&](const utils::sqlite::RowView& row) {
                        record.id = row.integer(0);
                        record.superseded = row.integer(1) != 0;
                        // The ids of the two tables are counted separately: archived version 7
                        // must not be skipped because invoice 7 was withdrawn. Returning true goes
                        // on to the next row.
                        if (!record.superseded && withdrawn.contains(record.id)) return true;
                        record.issuer_nif = row.optional_text(2);
                        record.environment = row.optional_text(3);
                        record.hash_value = row.optional_text(4);
                        record.previous_hash = row.text(5);
                        record.full_invoice_number = row.text(6);
                        record.issue_date = row.text(7);
                        record.invoice_type = row.text(8);
                        record.seed = row.integer(9) != 0;
                        record.generation_timestamp = row.text(10);
                        record.timezone_offset = row.text(11);
                        record.record_cuota_total = row.optional_text(12);
                        record.record_importe_total = row.optional_text(13);
                        record.total_vat = amount_column(row, 14);
                        record.total_amount = amount_column(row, 15);
                        // The visitor's answer decides whether the walk goes on; false ends it.
                        return visit(record, stored);
                      });
  });
}

// Checks only that each stored previous hash matches the record before it; no hash is computed
// again. An empty issuer walks all issuers, the first break ends the walk, and a store without
// records counts as linked.
bool StorageService::verify_hash_chain(const std::string& issuer_nif) const {
  ChainLinks links;
  bool linked = true;
  for_each_chain_record(issuer_nif, [&](const ChainRecord& record, const StoredRecordReader&) {
    linked = links.accept(record);
    return linked;
  });
  return linked;
}

StorageService::ChainHead StorageService::get_last_hash_for_series(
    const std::string& series) const {
  return with_connection([&](Connection& conn) -> ChainHead {
    // The number is cast for the ordering because it would sort as text otherwise, with "9" after
    // "10"; the id settles equal numbers. The result holds the number as it is stored.
    const json row = conn.query_one(
        "SELECT hash_value, full_invoice_number, issue_date, invoice_number FROM invoices "
        "WHERE invoice_series = ? AND origin_device_id = '' "
        "ORDER BY CAST(invoice_number AS INTEGER) DESC, id DESC LIMIT 1",
        {series});
    if (row.is_null()) return {"", nullptr};
    return {text_or_empty(row[0]),
            {{"full_invoice_number", row[1]}, {"issue_date", row[2]}, {"invoice_number", row[3]}}};
  });
}

}  // namespace qv::services
