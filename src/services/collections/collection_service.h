// Collections: the one guarded path by which money that arrived for a document becomes a row of
// the payment ledger (bank matches, SEPA, Stripe, budget deposits), and money that went back a
// second, negative row; what a document still owes and which invoices are owed; and the
// payment instructions of an invoice (RF reference, account, amount due, link or debit).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/collections/payment_service.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
}

namespace qv::services {

// The tolerance of every money comparison here: at or below it nothing is owed.
inline constexpr double COLLECTION_EPS = 0.005;
// The payment types whose documents show the bank account.
inline constexpr std::array<std::string_view, 2> BANK_PAYMENT_TYPES = {"01", "04"};
inline constexpr std::string_view COLLECTIONS_CHANNEL = "collections:updated";

// How an invoice (a stored row, or the fields of pay_fields) is to be paid: reference,
// reference_formatted, show_bank, iban, iban_formatted, bank_name, swift, amount_due, prepaid,
// link_url, link_amount, payment_type, debit. What is owed is the row's `outstanding` when it
// carries one (what it owes as a document, CollectionService::outstanding), else its total less
// `paid` (a number or numeric text; null is 0); the prepaid amount is deducted. Throws when an
// amount is not a number.
json pay_instructions(const json& invoice, const json& paid = nullptr);
// The same as plain-text lines in `language` (es, en, ca, fr, de, it, pt; any other: en); ""
// when nothing is owed or there is neither an account nor a link to offer.
std::string pay_instructions_text(const json& invoice, std::string_view language = "es",
                                  const json& paid = nullptr);
// Every "{name}" of `values`, in their order, replaced in the text the earlier ones left; other
// braces stay as they are.
std::string fill_placeholders(std::string text,
                              const std::vector<std::pair<std::string, std::string>>& values);

// The fields of an invoice record that the instructions read.
json pay_fields(const models::Invoice& invoice);

// One automatic collection.
struct Collection {
  std::string source_type;
  json source_id;  // an integer, or text that reads as one
  json amount;     // a number, or text with a decimal point
  std::string payment_date;
  std::string method;
  std::string reference;
  std::string notes;
  bool unique_reference = true;
  bool allow_overpay = false;
};

// An open invoice in brief: its texts as stored ("" for none), what it still owes.
struct OpenInvoiceBrief {
  int64_t id = 0;
  std::string number;
  std::string issue_date;
  std::string due_date;
  std::string payment_type;
  std::string recipient_name;
  std::string recipient_nif;
  double outstanding = 0.0;
};

// A page of the invoices still owed, and how many are owed in all.
struct OpenInvoiceList {
  int64_t count = 0;
  std::vector<json> invoices;
};

// Open invoices read by id for one run of a caller (a statement's preview), as
// CollectionService::open_invoices() lists them with `keys`; the rectification chains are read
// once, when it is made, after the kept list of open invoices was brought up to date.
class OpenInvoiceReader {
 public:
  OpenInvoiceReader(const StorageService& store, std::vector<std::string> keys);
  ~OpenInvoiceReader();
  OpenInvoiceReader(const OpenInvoiceReader&) = delete;
  OpenInvoiceReader& operator=(const OpenInvoiceReader&) = delete;
  // Those of `ids` still owed, by id. Database errors go to the caller.
  std::map<int64_t, json> read(const std::vector<int64_t>& ids) const;

 private:
  struct Chains;
  const StorageService& store_;
  std::vector<std::string> keys_;
  std::unique_ptr<const Chains> chains_;
};

class CollectionService {
 public:
  using EventSink = std::function<void(const std::string& channel, const json& payload)>;
  using AfterCollection = std::function<void(const std::string& source_type, int64_t source_id,
                                             const std::string& method)>;

  // Without a payment service, one over `storage` is made on first use.
  explicit CollectionService(std::shared_ptr<StorageService> storage,
                             std::shared_ptr<PaymentService> payments = nullptr,
                             EventSink on_event = nullptr);

  // Called after each written collection (not after a reversal); its errors are logged.
  AfterCollection after_collection;

  PaymentService& payments() const;
  // Hands an event to the creator's sink; a failing sink is logged.
  void emit(const std::string& channel, const json& payload) const;

  // Written: {ok, duplicate: false, payment_id, paid, outstanding, status}; a reference already
  // on this document: {ok, duplicate: true, payment_id of that row, paid, outstanding, status};
  // refused: {ok: false, reason[, outstanding]}. The reference lookup, the paid total and the
  // insert are one transaction, so concurrent calls (threads or processes) neither write a
  // reference twice nor overpay together.
  json apply_collection(const Collection& collection) const;
  // A negative row of the ledger row `payment_id` (whole when `amount` is null), once per row.
  json reverse_collection(const json& payment_id, const std::string& reason = "",
                          const std::string& value_date = "",
                          const std::string& method = "reversal",
                          const json& amount = nullptr) const;
  // The document's rows, oldest first, each with is_reversal and reversed; [] when unreadable.
  json document_payments(const std::string& source_type, const json& source_id) const;

  // {ok, total, paid, outstanding, status} or {ok: false, reason: "not_found"}.
  json outstanding(const std::string& source_type, const json& source_id) const;
  // The outstanding of each stored invoice of `invoice_ids`, read in one pass.
  std::map<int64_t, double> outstanding_amounts(const std::vector<int64_t>& invoice_ids) const;
  // The invoices still owed (local, not annulled, not F2/ANUL/R*, more than half a cent),
  // oldest first, each with paid, outstanding, payment_status and payment_reference; [] when
  // the store cannot be read. `today` (YYYY-MM-DD) judges the status; empty: the local date.
  // With `keys`, each holds of its stored dictionary only the values under them and under the
  // keys this list reads itself (with db_id, mirrored and annulled), read from the stored rows
  // without loading each whole record.
  json open_invoices(const std::string& issuer_nif = "", const std::string& today = "",
                     std::span<const std::string> keys = {}) const;
  // The open_invoices() of every issuer from `offset` (none before 0), at most `limit` of them
  // (every one from `offset` without a limit), with `keys` as open_invoices() reads them, and
  // their count, from the order of the open invoices the store keeps: the invoices changed
  // since the last read (their records or their payments) are decided again first, which
  // writes. Database errors go to the caller.
  OpenInvoiceList open_invoice_page(int64_t offset, std::optional<int64_t> limit,
                                    std::span<const std::string> keys,
                                    const std::string& today = "") const;
  // A reader of open invoices by id, the kept list of them brought up to date first (which
  // writes). Database errors go to the caller.
  std::unique_ptr<const OpenInvoiceReader> open_invoice_reader(
      std::span<const std::string> keys) const;
  // The same invoices of one issuer in the few fields a list of debits shows, read from the
  // stored rows without loading each record; [] when the store cannot be read.
  std::vector<OpenInvoiceBrief> open_invoice_briefs(const std::string& issuer_nif) const;

  // A budget's card payment (as the stored budget the map names by its id holds it, else as the
  // map says: id, stripe_paid_amount, stripe_payment_ref, stripe_paid_at, initial_invoice_id,
  // final_invoice_id, full_budget_number) placed on its
  // invoices while they bill it, the deposit invoice first, and what none of them takes held on
  // the budget as the customer's credit (payment rows of source "budget"); a share an invoice no
  // longer bills (annulled, rectified) moves back and on: {ok: true, applied: [{invoice_id,
  // amount}] (each change, negative where a share was taken back), unapplied: what the budget
  // holds}. One placement at a time across processes; repeating it writes nothing twice.
  json apply_budget_deposit(const json& budget) const;
  // The part of that payment none of its invoices takes.
  double budget_deposit_remaining(const json& budget) const;

  json pay_instructions(const json& invoice, const json& paid = nullptr) const {
    return services::pay_instructions(invoice, paid);
  }
  std::string pay_instructions_text(const json& invoice, std::string_view language = "es",
                                    const json& paid = nullptr) const {
    return services::pay_instructions_text(invoice, language, paid);
  }

 private:
  json load(const std::string& source_type, const json& source_id) const;
  bool is_mirrored(const std::string& source_type, const json& document, int64_t id) const;
  json figures(const std::string& source_type, int64_t id) const;

  std::shared_ptr<StorageService> storage_;
  mutable std::shared_ptr<PaymentService> payments_;
  mutable std::once_flag payments_once_;
  EventSink on_event_;
};

}  // namespace qv::services
