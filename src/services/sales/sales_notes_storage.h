// Persistence of sales delivery notes: the paged listing and its search, one note with its lines
// and their products, numbering within a series, drafts saved and deleted, and the status moves
// (delivery and voiding, which move stock in the same transaction, and the invoice link). Each
// operation opens a connection of its own and commits once; a test that a write depends on is
// made under the write lock, and any error rolls the call's writes back and reaches the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/number.h"
#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;
struct DocumentHashes;

class SalesNotesStorage {
 public:
  explicit SalesNotesStorage(std::shared_ptr<StorageService> storage)
      : storage_(std::move(storage)) {}

  // {total, rows}: notes newest first (issue date, then id), each with line_count and
  // full_number. `query` is a LIKE pattern between two "%", used as given.
  json list_notes(const std::string& status = "", const std::string& query = "",
                  const std::string& customer_nif = "", int64_t limit = 50,
                  int64_t offset = 0) const;
  // The header with full_number and lines (each with its product's name, stock flag, allergens
  // and traces), or null.
  json get_note(int64_t note_id) const;
  // The series' highest leading integer plus one, at least 7 digits; std::overflow_error past
  // the 64-bit limit.
  std::string get_next_number(const std::string& series) const;
  // The non-empty series in use, descending text order.
  std::vector<std::string> list_series() const;

  // Inserts a draft (no id) or replaces a draft's header and lines: {ok, id, subtotal,
  // iva_total, total_amount} or {ok: false, reason: not_found | not_draft | duplicate_number}.
  json save_note(const json& header, const json& lines) const;
  // {ok, source_type, source_id, source_ref, full_number} or {ok: false, not_found | not_draft}.
  json delete_note(int64_t note_id) const;
  // Records the note's PDF with the hashes that bind it to the row (bound_document).
  void set_pdf_path(int64_t note_id, const std::string& path, const DocumentHashes& hashes) const;
  // The hashes the note keeps of its PDF; empty ones for a note without.
  DocumentHashes pdf_hashes(int64_t note_id) const;
  // Whether another note than `note_id` records `path` as its PDF.
  bool pdf_path_taken(const std::string& path, int64_t note_id) const;

  // The (code, quantity) of the note's lines whose product is stock-controlled, in line order.
  struct StockLine {
    std::string code;
    models::Number quantity;
  };
  static std::vector<StockLine> stock_lines(utils::sqlite::Connection& conn, int64_t note_id);

  // {ok, moved, short} or {ok: false, not_found | not_draft | empty}.
  json deliver_note(int64_t note_id) const;
  // {ok, moved} or {ok: false, not_found | invoiced | not_delivered}.
  json void_note(int64_t note_id) const;
  // Links the delivered, unlinked notes among `note_ids` to the invoice; how many it linked.
  int64_t mark_invoiced(const json& note_ids, int64_t invoice_id,
                        const std::string& invoice_ref) const;
  // The same on `conn`, inside the caller's transaction.
  static int64_t mark_invoiced(utils::sqlite::Connection& conn, const json& note_ids,
                               int64_t invoice_id, const std::string& invoice_ref);

 private:
  std::shared_ptr<StorageService> storage_;
};

}  // namespace qv::services
