// The business rules of sales delivery notes: series and numbers, the listing, line validation,
// drafts saved and deleted (handing a copied budget back), delivery and voiding, notes copied
// from budgets and proformas, up to 100 delivered notes billed on one chained invoice, and the
// note's PDF. Answers are maps with `ok` and, on refusal, a `reason`. The operations live in
// files named after what they hold (sales_note_service_invoicing.cpp, ...).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/sales/sales_notes_storage.h"

namespace qv::models {
struct SystemInfo;
}  // namespace qv::models

namespace qv::services {

class DocumentService;
class InvoiceService;
class StorageService;

namespace sales_note_service {

inline constexpr int64_t PAGE_SIZE = 50;
inline constexpr size_t LOT_MAX = 40;
inline constexpr size_t MAX_NOTES_PER_INVOICE = 100;
inline constexpr size_t DESCRIPTION_MAX = 500;
inline constexpr std::array<std::string_view, 1> BUDGET_SOURCE_STATUSES = {"approved"};
inline constexpr std::array<std::string_view, 3> PROFORMA_SOURCE_STATUSES = {"draft", "approved",
                                                                             "sent"};

// "ALB-" and the year, the current one (machine's local time) for 0.
std::string default_series(int year = 0);
// Without white space, full stops and hyphens, upper-cased.
std::string norm_nif(const json& nif);
// "nif:" and norm_nif of the note's tax ID, else "name:" and its name lower-cased with white
// space collapsed.
std::string customer_key(const json& note);
// An ISO date from the first 10 characters of a value: YYYY-M-D, else D/M/YYYY; not given
// means `today`; none for anything else.
std::optional<std::string> parse_date(const json& value, std::chrono::year_month_day today);
// A stored ISO date as the current document locale prints a day; other text unchanged.
std::string day(const json& iso);

// The note ids of an invoicing request as whole numbers, duplicates dropped (first occurrence
// kept, order kept); `valid` is false for a value that is no list or holds an id that is no
// whole number, which are left out. Nothing given is an empty, valid list.
struct NoteIds {
  std::vector<int64_t> ids;
  bool valid = true;
};
NoteIds unique_note_ids(const json& note_ids);

// The printed texts of a note in one of the seven languages; English for any other code.
const std::map<std::string, std::string, std::less<>>& pdf_labels(std::string_view language);

}  // namespace sales_note_service

class SalesNoteService {
 public:
  // The notes' PDFs go to the data folder's "sales_notes", or, when that cannot be had, the
  // relative "data/sales_notes", created with its parents.
  SalesNoteService(std::shared_ptr<StorageService> storage,
                   std::shared_ptr<DocumentService> document = nullptr,
                   std::shared_ptr<InvoiceService> invoice = nullptr);

  const std::filesystem::path& notes_dir() const { return notes_dir_; }
  const SalesNotesStorage& db() const { return db_; }

  // --- reading (sales_note_service.cpp) ---
  // Reasons: none; a page that is no number raises.
  json list_notes(const json& status = "", const json& query = "", const json& customer_nif = "",
                  const json& page = 1) const;
  json get_note(const json& note_id) const;
  json get_series() const;
  json next_number(const json& series = "") const;
  // The cleaned lines, or {ok: false, reason: no_lines | invalid_line[, line]}.
  json clean_lines(const json& raw_lines) const;

  // --- writing (sales_note_service.cpp) ---
  json save_note(const json& payload) const;
  json delete_note(const json& note_id) const;
  json deliver_note(const json& note_id) const;
  json void_note(const json& note_id) const;

  // --- from a budget or proforma (sales_note_service_budgets.cpp) ---
  // The save's answer, or {ok: false, reason: not_found | source_status}. Copies of one source
  // run one at a time, from the status test to the mark.
  json create_from_budget(const json& budget_id) const;

  // --- invoicing (sales_note_service_invoicing.cpp) ---
  // {ok, invoice_id, invoice_ref, pdf_path, linked[, warning[, message]]} or a refusal.
  json invoice_notes(const json& note_ids, const std::string& invoice_type = "F1",
                     const json& issuer_data = nullptr,
                     const models::SystemInfo* system_info = nullptr,
                     const std::string& language = "es", const json& irpf_rate = 0.0,
                     const json& payment_method = "01") const;

  // The invoice invoice_notes would issue now, with its checks and refusals, numbered as the next
  // of its series: {ok: true, invoice: its dictionary} or the refusal; writes nothing.
  json notes_invoice(const json& note_ids, const std::string& invoice_type, const json& issuer_data,
                     const json& irpf_rate, const json& payment_method) const;

  // --- the document (sales_note_service_document.cpp) ---
  // {ok, path} or {ok: false, reason: document_service_missing | not_found}; a failed
  // conversion raises and keeps the earlier file and path.
  json generate_pdf(const json& note_id, const std::string& language = "es",
                    const json& issuer_data = nullptr) const;
  // The note's own PDF (bound_document::bound_pdf): {ok, path} with the file its row keeps
  // while it is the row's, else set aside as need be and rendered again as generate_pdf does.
  json own_pdf(const json& note_id, const std::string& language = "es",
               const json& issuer_data = nullptr) const;
  // The note's page in the current document locale.
  std::string render_html(const json& note, std::string_view language, const json& issuer) const;

 private:
  // The notes an invoice may bill, sorted, with the customer and issuer it is made out with;
  // or the refusal (null when there is none).
  struct Billable {
    json refusal;
    std::vector<json> notes;
    json customer;
    json issuer;
  };
  Billable billable_notes(const json& note_ids, const std::string& invoice_type,
                          const json& issuer_data) const;
  std::chrono::year_month_day today() const;
  void release_source(const json& source_id, const std::string& source_ref,
                      const std::string& note_ref) const;
  std::filesystem::path pdf_path_for(const json& note) const;
  // The note's page in the document locale of the issuer `issuer_data` resolves to.
  std::string page_of(const json& note, const std::string& language, const json& issuer_data) const;
  // Prints `page` into the note's file and records its path and hashes on the row.
  json place_pdf(const json& note, const std::string& page) const;

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<DocumentService> document_;
  std::shared_ptr<InvoiceService> invoice_;
  SalesNotesStorage db_;
  std::filesystem::path notes_dir_;
  // One copy of a budget at a time, from its status test to its mark.
  mutable std::mutex copy_mutex_;
};

}  // namespace qv::services
