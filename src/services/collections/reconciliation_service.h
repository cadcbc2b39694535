// Bank reconciliation: a Norma 43 statement previewed against the invoices still owed and the
// SEPA remittances sent to the bank, its credits proposed as payments of them (by RF reference,
// number, amount and customer name, or a remittance's message id) and its debits as returns of
// collected SEPA items.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"
#include "utils/sqlite_db.h"

namespace qv::services {

class CollectionService;
class OpenInvoiceReader;
class StorageService;

inline constexpr double RECONCILIATION_EPS = 0.005;
// The shortest compact invoice number a movement text is searched for.
inline constexpr std::size_t MIN_NUMBER_CHARS = 8;
inline constexpr std::string_view KIND_REFERENCE = "reference";
inline constexpr std::string_view KIND_NUMBER = "number";
inline constexpr std::string_view KIND_AMOUNT_NAME = "amount_name";
inline constexpr std::string_view KIND_AMOUNT = "amount";
inline constexpr std::string_view KIND_MANUAL = "manual";
inline constexpr std::string_view KIND_REMITTANCE = "remittance";
inline constexpr std::string_view KIND_RETURN = "return";
inline constexpr std::array<std::string_view, 7> MATCH_KINDS = {
    KIND_REFERENCE, KIND_NUMBER,     KIND_AMOUNT_NAME, KIND_AMOUNT,
    KIND_MANUAL,    KIND_REMITTANCE, KIND_RETURN};
inline constexpr std::string_view METHOD_TRANSFER = "transfer";
// The reason code of a return found in a bank statement.
inline constexpr std::string_view RETURN_REASON = "N43";

// What reconciliation asks of the SEPA service, which sits above this folder and implements it.
// Each call may throw on a database error.
class SepaRemittances {
 public:
  virtual ~SepaRemittances() = default;
  // Remittances whose file was written and whose collection is not recorded yet, newest first.
  virtual std::vector<json> generated_remittances() const = 0;
  // Items the bank can still send back, by item id.
  virtual std::vector<json> returnable_items() const = 0;
  virtual json mark_charged(int64_t remittance_id, const std::string& value_date) const = 0;
  virtual json mark_returned(int64_t item_id, const std::string& reason_code,
                             const std::string& value_date) const = 0;
};
// Answers the SEPA service, or null while there is none.
using SepaProvider = std::function<std::shared_ptr<const SepaRemittances>()>;

// The ledger reference of a settled movement: "N43:" and the fingerprint's first 16 characters.
std::string payment_reference_for(std::string_view fingerprint);

// Upper case without accents or other marks, white space runs as one space; "" for a value
// that is not truthy, other scalars by their text.
std::string reconciliation_norm(const json& value);
// The normal form with everything but A-Z and 0-9 removed.
std::string reconciliation_compact(const json& value);

// The stretches of a movement's normal text an invoice number or RF reference is found as: the
// compact form of every run of its words, a word being what stands between two characters the
// compact form drops, so that a number is found whole, never inside a longer one ("XFAC-000001"
// gives XFAC, 000001 and XFAC000001, never FAC000001); each once, none longer than `longest`.
std::set<std::string> whole_runs(std::string_view normal, std::size_t longest);
// The words of a customer name that can single it out: four characters or more, not a
// legal-form or transfer word; in order, repeats kept.
std::vector<std::string> name_tokens(const json& name);

// What each open invoice still owes while a preview proposes, and the invoices by the cents of
// it, so that the ones of an amount are found without a pass over every invoice.
// The first amount an invoice is given is what it owes; one set after it, what the preview left.
class WorkingAmounts {
 public:
  explicit WorkingAmounts(std::map<int64_t, double> values = {});
  // The invoice's amount; 0 for one not known.
  double of(int64_t invoice_id) const;
  void set(int64_t invoice_id, double value);
  // Whether the invoice's amount is no longer its first.
  bool moved(int64_t invoice_id) const;
  // The invoices whose amount lies within RECONCILIATION_EPS of `amount`.
  std::vector<int64_t> near(double amount) const;
  // Of those, the ones whose amount is no longer their first (the invoices the preview lowered),
  // found without a pass over the others.
  std::vector<int64_t> moved_near(double amount) const;

 private:
  struct Amount {
    double first = 0;
    double now = 0;
  };
  using ByCents = std::map<int64_t, std::set<int64_t>>;
  std::vector<int64_t> near_in(const ByCents& cents, double amount) const;

  std::map<int64_t, Amount> values_;
  ByCents by_cents_;
  ByCents moved_by_cents_;
};

// The cent of a working amount, as WorkingAmounts files it.
int64_t reconciliation_cents(double amount);

// The matcher rows of the open invoices one credit is matched against, in their order (issue
// date, then invoice id).
class CandidatePool {
 public:
  virtual ~CandidatePool() = default;
  // The row the movement's normal text names whole (whole_runs) by RF reference, else by
  // number (the first row of each pass wins); {nullptr, ""} when none.
  virtual std::pair<const json*, std::string_view> text_hit(std::string_view normal) const = 0;
  struct AmountHits {
    // The rows of the invoices whose working amount is within RECONCILIATION_EPS of the
    // amount: at least the first `most` of them (every one when there are fewer).
    std::vector<const json*> same;
    // Of all those, the rows whose name tokens the credit's normal text holds: at least the
    // first NAMED_HITS (every one when there are fewer).
    std::vector<const json*> named;
  };
  static constexpr std::size_t NAMED_HITS = 2;
  // Whether the credit's normal text holds one of the row's name tokens.
  static bool names(std::string_view normal, const json& row);
  // The rows, in their order, of the invoices whose working amount is within
  // RECONCILIATION_EPS of `amount`, and those whose name tokens `normal` holds.
  virtual AmountHits same_amount(double amount, std::string_view normal, std::size_t most,
                                 const WorkingAmounts& working) const = 0;
};

// Matcher rows (ReconciliationService::open_rows) indexed once: the first row of each RF
// reference and of each compact number of 8 characters or more, and each invoice's rows.
// Keeps a reference to `rows`, which must outlive it unchanged.
class CandidateIndex : public CandidatePool {
 public:
  explicit CandidateIndex(const std::vector<json>& rows);
  std::pair<const json*, std::string_view> text_hit(std::string_view normal) const override;
  // Every row of the amount, and every one of them named.
  AmountHits same_amount(double amount, std::string_view normal, std::size_t most,
                         const WorkingAmounts& working) const override;

 private:
  struct Texts {
    std::unordered_map<std::string_view, std::size_t> first;  // text to its first row
    std::set<std::size_t> lengths;
  };
  static std::size_t first_in(const Texts& texts, const std::set<std::string>& runs);

  const std::vector<json>& rows_;
  Texts references_;
  Texts numbers_;
  std::unordered_map<int64_t, std::vector<std::size_t>> positions_;
};

// The open invoices a listing answers: the page from `offset` of at most `limit` (none: every
// one from `offset`).
struct OpenInvoicePage {
  int64_t offset = 0;
  std::optional<int64_t> limit;
};

// The open invoices of a statement's preview as the keys the store keeps beside its list of
// them find them (open_invoice_order, open_invoice_tokens): each lookup goes through an index
// and reads at most a few rows past the invoices this preview has lowered, whatever the number
// of open invoices. Each invoice is read once, when a lookup first finds it, and its working
// amount set then. Every lookup runs on one connection in one read transaction, held while it
// lives: one snapshot, and no connection or lock taken per lookup. Lives for one preview;
// `reader` and `working` outlive it.
class KeptCandidates {
 public:
  KeptCandidates(const StorageService& storage, const OpenInvoiceReader& reader,
                 WorkingAmounts& working);
  ~KeptCandidates();
  KeptCandidates(const KeptCandidates&) = delete;
  KeptCandidates& operator=(const KeptCandidates&) = delete;

  // Finds at once the invoices the movements' normal texts name by reference or number, and
  // reads them in one pass, so that the pools answer those texts from memory; a text not
  // named here is looked up when a pool is asked.
  void read_texts(const std::vector<std::string>& normals) const;
  // Keeps matcher rows of open invoices already read (the page the preview shows), so that a
  // lookup finding one of them takes it from here rather than reading it again.
  void hold(std::vector<json> rows) const;

  // The candidates of one issuer ("": of every issuer).
  class Pool : public CandidatePool {
   public:
    Pool(const KeptCandidates& kept, std::string issuer)
        : kept_(kept), issuer_(std::move(issuer)) {}
    std::pair<const json*, std::string_view> text_hit(std::string_view normal) const override;
    AmountHits same_amount(double amount, std::string_view normal, std::size_t most,
                           const WorkingAmounts& working) const override;

   private:
    const KeptCandidates& kept_;
    std::string issuer_;
  };

 private:
  // An open invoice as the kept list holds it: its id and the issue date it is kept at.
  struct Kept {
    int64_t id = 0;
    std::string issue_date;
  };
  // The distinct pieces of `text` as long as some kept text of `kind` and at least `shortest`
  // bytes: of a reference or number, the whole runs of the normal text (whole_runs); of a
  // token, every piece cut at character boundaries.
  std::set<std::string> pieces(std::string_view kind, std::string_view text,
                               std::size_t shortest = 1) const;
  // An invoice a text can name, with its issuer.
  struct Named {
    std::string issuer;
    Kept kept;
  };
  // The rows `sql` selects (invoice_id, issue_date), in its order.
  std::vector<Kept> kept(const std::string& sql, const utils::sqlite::Params& params) const;
  // The rows of `found`, in that order, that are still owed; each invoice read once, its
  // working amount set then.
  std::vector<const json*> rows(const std::vector<Kept>& found) const;

  // The connection of every lookup, in its read transaction.
  mutable utils::sqlite::PooledConnection lease_;
  const OpenInvoiceReader& reader_;
  WorkingAmounts& working_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> lengths_;
  std::vector<std::string> issuers_;  // of the open invoices
  // The normal texts read_texts looked up, and what each piece of them names of each kind
  // ("reference", "number"), oldest first.
  mutable std::set<std::string, std::less<>> texts_read_;
  mutable std::map<std::string, std::map<std::string, std::vector<Named>>, std::less<>> named_;
  // Every invoice read, null when it turned out owed no more.
  mutable std::map<int64_t, json> rows_;
  // The matcher rows hold() was given, by invoice id.
  mutable std::map<int64_t, json> held_;
};

class ReconciliationService {
 public:
  // Without a bank store, one over `storage` is made. Without a SEPA provider there are no
  // remittance proposals and no return rows, and such decisions cannot be applied.
  ReconciliationService(const StorageService& storage, const CollectionService& collection,
                        std::shared_ptr<const BankStorage> bank = nullptr,
                        SepaProvider sepa_provider = {});

  // Attaches the SEPA service once it exists; read at each use.
  void set_sepa_provider(SepaProvider provider);

  // {ok, path, file_name, warnings, accounts, credits, returns, invoices, new_count,
  // known_count, auto_count}; a file that does not parse: {ok: false, reason: "parse_failed",
  // errors, warnings}; any later failure: {ok: false, reason: "preview_failed", errors: [its
  // message], warnings: []}. Writes nothing.
  // With `page`, `invoices` holds that page of the open invoices and `invoice_count` says how
  // many there are; the credits are matched against every open invoice either way.
  json preview(const std::string& path, const std::optional<OpenInvoicePage>& page = {}) const;

  // Decisions applied in one write transaction (each one a savepoint in it), so that a batch is
  // made durable in one commit and a process stopped during it leaves none of its matches.
  static constexpr std::size_t DECISIONS_PER_TRANSACTION = 500;

  // Stores each account's statement and the movements not stored yet, then applies each
  // decision ({fingerprint, action: match|ignore|remittance|return, invoice_id, amount, kind,
  // remittance_id, item_id}) to its stored movement, once: {ok, statement_ids, new_movements,
  // matched, ignored, duplicates, remittances, returned, errors, warnings}, plus reason
  // "commit_failed" when something failed past the parse (what was committed stays). The
  // statements and their movements are stored in one transaction; the decisions then run in
  // batches of DECISIONS_PER_TRANSACTION, one transaction each, a decision that fails (its
  // text in errors) undoing only its own writes. Every store the services reach must name the
  // file by the same path text, which shares the transaction's connection. A file that does
  // not parse: {ok: false, reason: "parse_failed", errors}, nothing stored.
  json commit(const std::string& path, const json& decisions = nullptr) const;

  // {ok, rows, invoices, invoice_count, counts}: stored credits of the status (every status
  // when empty), newest first, and the page of the open invoices to match them with, of
  // invoice_count in all; no invoices and an invoice_count of 0 when no credit is listed, as
  // there is nothing to match. {ok: false, rows: [], invoices: [], error} on failure.
  json pending(const std::string& status = std::string(MOV_UNMATCHED), int64_t limit = 500,
               const OpenInvoicePage& page = {}) const;
  // Settles a stored credit by hand (the whole credit when `amount` is null): the ledger's
  // answer plus movement_id, or {ok: false, reason: not_found | not_a_credit | already_matched
  // | invalid_amount}.
  json match(int64_t movement_id, int64_t invoice_id, const json& amount = nullptr) const;
  // Deletes the ledger row of an invoice match and reopens the movement: {ok, movement_id}, or
  // reason not_found | not_matched | not_undoable | storage_error (with error).
  json unmatch(int64_t movement_id) const;
  // Hides a credit from the pending list, or with `restore` brings it back:
  // {ok, movement_id, status}, or reason not_found | already_matched.
  json ignore(int64_t movement_id, bool restore = false) const;

  // Compacted IBAN of each saved bank account to its issuer's tax ID (the first issuer by tax
  // ID wins); what was read so far when the listing fails.
  std::map<std::string, std::string> iban_issuers() const;
  struct OpenRows {
    std::vector<json> rows;
    int64_t count = 0;
  };
  // The page of the open invoices as matcher rows, oldest first, and how many are open.
  OpenRows open_rows(const OpenInvoicePage& page = {}) const;
  // The matcher row of an open invoice as CollectionService lists it.
  static json matcher_row(const json& invoice);
  // A matcher row without its matching fields (number_compact, name_tokens).
  static json public_row(const json& row);
  // A Stripe payout: the marker anywhere in the movement's normal text.
  static bool is_payout(const json& mov);
  // {proposal, kind, checked, warning, candidates} of one credit against the rows of `pool`;
  // a ticked proposal lowers the invoice's working amount.
  static json propose(const json& mov, const CandidatePool& pool, WorkingAmounts& working);
  // The remittance proposal of one credit ({kind, checked, warning, remittance}), or null: the
  // first free remittance of the issuer whose message id the text carries (ticked unless the
  // amount differs), else, when the text names no invoice, the only one of that total
  // (unticked). The proposed remittance joins `taken`.
  static json propose_remittance(const json& mov, const std::string& issuer,
                                 const std::vector<json>& remittances, std::set<int64_t>& taken,
                                 bool names_invoice);
  // The candidates of the credits of one issuer's account ("": an account of no issuer).
  using PoolOf = std::function<const CandidatePool&(const std::string& issuer)>;
  // One preview row per credit (split_movements' first), in their order, each matched against
  // its account's pool, the working amounts lowered by each ticked proposal.
  std::vector<json> preview_rows(const std::vector<json>& credits,
                                 const std::map<std::string, std::string>& issuers,
                                 const PoolOf& pool_of, WorkingAmounts& working,
                                 const std::map<std::string, json>& known,
                                 const std::vector<json>& remittances = {}) const;
  // One return row per debit (split_movements' second) that names a returnable item by its
  // end-to-end id, in their order; ticked when the amounts agree, the item is collected (or its
  // remittance is in `charging`) and the concept is a return's.
  std::vector<json> preview_returns(const std::vector<json>& debits,
                                    const std::map<std::string, std::string>& issuers,
                                    const std::vector<json>& items,
                                    const std::map<std::string, json>& known,
                                    const std::set<int64_t>& charging = {}) const;

  // The attached SEPA service, or null (also when the provider throws, which is logged).
  std::shared_ptr<const SepaRemittances> sepa() const;
  struct SepaState {
    std::vector<json> remittances;
    std::vector<json> items;
  };
  // The generated remittances and returnable items; both empty without SEPA or when either
  // read fails (logged).
  SepaState sepa_state() const;

 private:
  // One movement settled against one invoice through the ledger, the match recorded; the
  // ledger's answer, or already_matched when another invoice carries the movement's reference.
  json settle(const json& mov_row, int64_t invoice_id, double amount, std::string_view kind) const;
  // A stored credit charges a generated remittance; a stored debit sends a collected item back.
  // Both count into `result` and append their texts to its errors; true when applied.
  bool commit_remittance(const json& row, const json& dec, json& result) const;
  bool commit_return(const json& row, const json& dec, json& result) const;
  // One decision on its stored movement (from `rows`, by fingerprint), unless a decision before
  // it in `settled` dealt with the movement; counts and error texts go to `tally`.
  void apply_decision(const json& dec, const std::map<std::string, json>& rows,
                      std::set<int64_t>& settled, json& tally) const;

  const StorageService& storage_;
  const CollectionService& collection_;
  std::shared_ptr<const BankStorage> bank_;
  SepaProvider sepa_provider_;  // guarded by provider_mutex_: attached after construction
  mutable std::mutex provider_mutex_;
  // Decisions run one at a time, so two of them never both pass a movement's status test.
  mutable std::mutex decisions_;
};

}  // namespace qv::services
