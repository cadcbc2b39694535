// Invoice service for coordinating invoice creation and Verifactu compliance: the one path by
// which an invoice, the correction of a rejected record, an annulment or a rectificative becomes
// a numbered, chained, stored record, under the chain lock of the store's database. The
// operations live in files named after what they hold (invoice_service_issue.cpp, ...).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/verifactu_config.h"
#include "models/banking_info.h"
#include "models/invoice.h"
#include "models/issuer.h"
#include "models/system_info.h"
#include "models/verifactu_record.h"
#include "services/store/billing_rule.h"
#include "services/store/row_link.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/carried_files_gate.h"
#include "utils/chain_lock.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class EmailService;
class QRService;
class StorageService;
struct MailResult;

// While one lives, the issues and annulments its thread runs hand `check` the record as it will
// be stored (its number not yet allocated), under the chain lock: a refusal map stops the act,
// nothing stored, and the guard keeps it. An approved act of an agent so issues only the record
// its approval was compared with, whatever changes meanwhile.
class IssueApproval {
 public:
  using Check = std::function<std::optional<json>(const models::Invoice& record)>;
  explicit IssueApproval(Check check);
  ~IssueApproval();
  IssueApproval(const IssueApproval&) = delete;
  IssueApproval& operator=(const IssueApproval&) = delete;

  // The refusal the check answered, none while it answered none.
  const std::optional<json>& refusal() const { return refusal_; }
  // The refusal of the calling thread's innermost approval for `record`, none without one.
  static std::optional<json> refusal_for(const models::Invoice& record);

 private:
  Check check_;
  std::optional<json> refusal_;
  IssueApproval* outer_;
};

// Renders the invoice's PDF at `pdf_path` and its HTML twin beside it (".pdf" replaced by
// ".html"); throws on any failure. The document service's generate_invoice_pdf.
using InvoiceRenderer = std::function<void(
    const models::Invoice& invoice, const std::filesystem::path& pdf_path, const std::string&)>;
// Builds the renderer of one issuing service around the QR service it owns (none when the
// service was built with QR codes off).
using RendererFactory = std::function<InvoiceRenderer(std::shared_ptr<const QRService>)>;

// The program's renderer: the document service built around the QR service, rendering in the
// configured template.
RendererFactory document_renderer();

// The payment-link and direct-debit collaborator of the issue path. Each operation catches and
// logs its own failures; the issue path does not guard the calls.
class CollectionHook {
 public:
  virtual ~CollectionHook() = default;
  // After the record is committed and the chain lock released, before the PDF is rendered:
  // plans a debit or makes a payment link (network calls).
  virtual void before_render(models::Invoice& invoice) = 0;
  // After the lock, once the invoice has its row id.
  virtual void after_save(models::Invoice& invoice) = 0;
  // The issue failed before a row was stored.
  virtual void on_failed(models::Invoice& invoice) = 0;
  // A rectificative cancelled the invoice of this row.
  virtual void on_rectified(int64_t invoice_id) = 0;
};

// (success, message, PDF path): the path is none on failure and empty when no PDF was made.
struct CreateInvoiceResult {
  bool success = false;
  std::string message;
  std::optional<std::string> pdf_path;
  // The billing rule's refusal (billing_rule::BillingRefused) of an issue it stopped, as the
  // rule words it.
  std::optional<std::string> rule_refusal;
  // The same, whole.
  std::optional<billing_rule::Refusal> rule;
};

struct CorrectionResult {
  bool ok = false;
  std::string message;
  // A refusal's code (`reason`), the records it names and the figures of its words; the billing
  // rule's own where the rule refused it.
  std::optional<billing_rule::Refusal> refusal = std::nullopt;
};

struct BatchResult {
  int success_count = 0;
  int error_count = 0;
  json results;  // one entry per row reached, in row order
  // A stop came between two rows: the rows after the last entry were not issued.
  bool stopped = false;
};

// The arguments of batch_create_invoices after the rows, the system identification and the
// issuer, with their defaults.
struct BatchOptions {
  std::optional<models::BankingInfo> banking;
  std::string language = "es";
  std::optional<std::string> logo_path;
  // Called before each row with (position from 1, row count, invoice_ref).
  std::function<void(int current, int total, const std::string& invoice_ref)> progress_callback;
  bool send_email = false;
  std::string series_override;
  // The withholding of rows that give none; none counts as 0.
  std::optional<double> irpf_rate = 0.0;
  // When given, each invoice's logo is its answer for the invoice's series.
  std::function<std::optional<std::string>(const std::string& series)> logo_for_series;
  // Asked before each row: once it is requested, no further row is issued.
  std::stop_token stop;
};

// A date-time from a dynamic value: ISO 8601 text (a date alone is midnight), then d/m/yyyy,
// d-m-yyyy and yyyy-m-d; null, "" and anything unreadable give `fallback`.
std::optional<utils::DateTime> as_datetime(const json& value,
                                           std::optional<utils::DateTime> fallback = std::nullopt);

// A stored date as the "DD-MM-YYYY" of AEAT references: an ISO date or date-time converted, a
// text whose first "-" follows two characters kept, anything unreadable unchanged.
std::string parse_date_to_ddmmyyyy(const std::string& date_str);

class InvoiceService {
 public:
  // The record just stored (its db_id set); run after the chain lock is released.
  using EmittedHook = std::function<void(const models::Invoice& record)>;
  // (tax ID, issuer name, environment) to the last record the AEAT holds: null or an empty map
  // when there is none, else {"number", "date", "hash", optionally "timestamp"}.
  using ChainHeadProvider = std::function<json(const std::string& nif, const std::string& name,
                                               const std::string& environment)>;
  // The event log's record_signing_failure(context, error).
  using SigningFailureRecorder =
      std::function<void(const std::string& context, const std::string& error)>;
  // The stock service's apply_invoice(invoice, source_id); its errors are caught by the caller.
  // An invoice issued with it set is stored owing its stock step, which a start finishes
  // (StockService::finish_pending_invoices) when the process ends before it.
  using StockApplier =
      std::function<void(const models::Invoice& invoice, const std::string& source_id)>;
  // The payment lines of a mail body (the payment ledger's pay_instructions_text).
  using PayTextSource =
      std::function<std::string(const models::Invoice& invoice, const std::string& language)>;
  // (step, its time) at the end of each step an issue runs, in order.
  using StepObserver = std::function<void(std::string_view step, std::chrono::nanoseconds time)>;

  // The recipient fields a correction of a rejected record may change.
  static constexpr std::array<std::string_view, 8> CORRECTABLE_RECIPIENT_FIELDS = {
      "name", "nif", "address", "postal_code", "town", "province", "id_type", "id_country"};
  // The invoice types batch issuing recognises as the first part of a series picked for a run.
  static constexpr std::array<std::string_view, 8> TYPE_PREFIXES = {"F1", "F2", "F3", "R1",
                                                                    "R2", "R3", "R4", "R5"};

  struct Options {
    // None: no PDF is rendered and every issue runs as one that asks for none. The program
    // passes document_renderer().
    RendererFactory make_renderer;
    // Trusted roots of the mail server's certificate; empty: the system's.
    std::string mail_ca_bundle;
    // Runs under the chain lock once a record is stored, before its files take their final
    // names; must not throw. Tests stop the process there.
    std::function<void(const models::Invoice& record)> on_stored;
    // Sees each step an issue runs, in this order, timed on the steady clock from the end of
    // the one before (the first from taking the lock): under the chain lock "settle", "mode",
    // "number", "head", "fingerprint", "record_xml", "xades" (local mode), "record_file",
    // "pending" (with a PDF), "insert", "place"; then, timed from the release of the lock,
    // "collection" (with a collection hook), "render" (with a PDF) and "pades" (local mode, a
    // rendered PDF). A step that throws is not reported. Must not throw.
    StepObserver on_step;
  };

  // Without a store, the default StorageService; without a folder, the data folder's
  // "invoices", created with its parents (a failure propagates), with "local_xml" and
  // "aeat_xml" below it (failures ignored). The QR service exists unless the setting
  // verifactu_mode reads "disabled"; it routes production unless it reads "preproduction".
  // Files that issues killed after their store left staged are settled (settle_staged_files),
  // and the documents such issues left unrendered are rendered (render_pending_documents).
  explicit InvoiceService(std::shared_ptr<StorageService> storage_service = nullptr,
                          std::filesystem::path output_dir = {}, Options options = {});

  // --- class-level hooks: shared by every instance, installed once by the bridge ---
  static void set_on_emitted(EmittedHook hook);
  static void set_chain_head_provider(ChainHeadProvider provider);
  // Runs on_emitted with the stored record; a failure is logged as "on_emitted hook failed".
  static void notify_emitted(const models::Invoice& record);

  // --- instance collaborators: installed by the bridge before the first issue; none skips ---
  void set_event_log_service(SigningFailureRecorder recorder) {
    signing_failures_ = std::move(recorder);
  }
  void set_stock_service(StockApplier applier) { apply_stock_ = std::move(applier); }
  void set_collection_hook(std::shared_ptr<CollectionHook> hook) {
    collection_hook_ = std::move(hook);
  }
  void set_pay_text_source(PayTextSource source) { pay_text_source_ = std::move(source); }

  StorageService& storage_service() const { return *storage_; }
  const std::shared_ptr<const QRService>& qr_service() const { return qr_service_; }
  // The PDF renderer of the issues; empty when the service renders none.
  const InvoiceRenderer& renderer() const { return renderer_; }
  // The documents of a stored invoice row whose PDF is not where this installation keeps it
  // (a store restored on another installation: its backup carries no documents), rendered
  // again from the committed row as its first render made them: a mirrored row's PDF and HTML
  // twin in its store's mirror folder, unsigned; an own row's, when its issue rendered any (it
  // has a pdf_path), in the invoices folder, signed in the local mode when the key can be read
  // and unsigned otherwise. Written aside and renamed into place, one render at a time. The
  // PDF's path; none for a row this store does not hold under its fingerprint, one whose
  // issue is still rendering it, or a failed render (logged). Never throws.
  std::optional<std::filesystem::path> render_again(const json& row,
                                                    const std::string& language) const;
  // The row's PDF as it is opened: one that is its own (invoice_files::find_invoice_pdf) with
  // its own HTML twin beside it (a mirrored row's twin is rendered once, with its PDF), else
  // both rendered again (render_again: missing, or another record's files under its names);
  // else the PDF found; none when there is none. Never throws.
  std::optional<std::filesystem::path> documents_of(const json& row,
                                                    const std::string& language) const;
  // What a start does for every own record whose issue rendered documents, with or without a
  // rendering note: a record file under its name that is another store's is set aside
  // (invoice_files::set_aside_foreign_records), and each missing or foreign document is
  // rendered again (documents_of); the number of records rendered again. Asks `stop` before each
  // record and leaves the rest to the next start once it is requested. Never throws, failures
  // are logged.
  int render_missing_documents(const std::string& language, std::stop_token stop = {}) const;
  const std::filesystem::path& output_dir() const { return output_dir_; }
  const std::filesystem::path& local_xml_dir() const { return local_xml_dir_; }
  const std::filesystem::path& aeat_xml_dir() const { return aeat_xml_dir_; }

  // --- the operations ---
  // Never throws for an ordinary failure; an error raised by the collection hook's on_failed
  // reaches the caller. With `link`, the document the invoice bills is marked in the
  // transaction that stores the row (StorageService::save_invoice): a kill leaves both or
  // neither, and an error `link` raises fails the issue with nothing stored.
  CreateInvoiceResult create_invoice(models::Invoice& invoice,
                                     const models::SystemInfo& system_info,
                                     const std::string& language = "es", bool generate_pdf = true,
                                     bool auto_email = true, bool apply_stock = true,
                                     const RowLink& link = nullptr);
  // Spanish messages; never throws.
  CorrectionResult correct_rejected_invoice(int64_t invoice_id, const json& changes,
                                            const models::SystemInfo& system_info,
                                            const std::string& language = "es",
                                            const json& render_extras = nullptr);
  // {success, annulment_id, invoice_number}, {success: false, reason} or {success: false,
  // error}; never throws.
  json annul_invoice(int64_t invoice_id, const models::SystemInfo& system_info);
  // StorageService::delete_invoice_by_id under carried_files_write, then the files the record's
  // issue wrote removed (remove_deleted_record_files), so that its number can be issued again.
  // False when no row has the id; the store's and the gate's refusals reach the caller.
  bool delete_invoice(int64_t invoice_id) const;
  // {success, invoice_number, invoice_id, message, pdf_path} or {success: false, error[,
  // reason]}; never throws.
  json create_rectificative(int64_t original_invoice_id, const std::string& rect_type,
                            const models::SystemInfo& system_info,
                            const std::string& language = "es");
  // The rectificative create_rectificative would issue, written into `rectificative` (number
  // unassigned): {success: true, stored: the original's row, full_number: its number}, or the
  // refusal create_rectificative answers. Writes nothing; store errors propagate.
  json rectificative_draft(int64_t original_invoice_id, const std::string& rect_type,
                           const std::string& language, models::Invoice* rectificative) const;
  // The cancellation record annul_invoice would chain, written into `record` (without its
  // fingerprint and timestamp): {success: true}, or {success: false, reason}. Writes nothing.
  json annulment_draft(int64_t invoice_id, models::Invoice* record) const;
  // Issues the rows one after another; one row's failure never stops the others.
  BatchResult batch_create_invoices(const json& invoices_data,
                                    const models::SystemInfo& system_info,
                                    const models::Issuer& issuer, const BatchOptions& options = {});

  // --- chain queries: no lock, store errors propagate ---
  std::string get_last_invoice_hash(const std::string& issuer_nif = "") const;
  // Every link of the chains and every own record's fingerprint recomputed from its stored
  // fields (an anchor imported from the agency keeps the fingerprint it came with); false at
  // the first record that fails, which is logged with the reason, and false where two invoices
  // of an issuer held here, own or mirrored, share a number or follow one record
  // (first_double_record).
  bool verify_chain_integrity(const std::string& issuer_nif = "") const;

  // The store's issuers table as the VERI*FACTU rules read it, each row read once for the life
  // of the object (one emission).
  class StoreIssuers final : public config::IssuerDirectory {
   public:
    explicit StoreIssuers(const StorageService& store) : store_(store) {}
    std::optional<json> get_issuer(const std::string& nif) override;
    int64_t get_issuer_count() override;

   private:
    const StorageService& store_;
    std::map<std::string, std::optional<json>> rows_;
  };

  // --- steps of the operations, public for their callers and tests ---
  // The chain lock of the store's database, held by the calling thread until it goes away.
  utils::ChainLock chain_lock() const;
  // The chain lock taken by a writer of the record files a backup carries, refused (the lock
  // released) while a restore keeps the store's writes closed (utils::CarriedFilesWrite).
  utils::CarriedFilesWrite carried_files_write() const;
  // The definitive series and number from the store; only under chain_lock().
  void allocate_invoice_number(models::Invoice& invoice) const;

  // Completes the issuer from its saved data; zero tax for an issuer not registered for VAT in a
  // country that has the switch, or for a tax-exempt customer of a United States issuer.
  void apply_country_rules(models::Invoice& invoice, StoreIssuers* issuers = nullptr) const;
  bool customer_tax_exempt(const models::Recipient& recipient) const;
  // The equivalence surcharge on the ordinary lines of a customer subject to it (a line whose
  // surcharge is fixed keeps its own).
  void apply_recargo(models::Invoice& invoice) const;
  // A saved foreign customer's identifier type and country, when the caller gave none.
  void fill_recipient_id_from_customer(models::Recipient& recipient) const;
  // Normalises a foreign recipient identifier; throws std::invalid_argument with the AEAT
  // rule's Spanish message when the AEAT would refuse it.
  static void check_recipient_id(models::Invoice& invoice);
  // Both of the above, for an invoice whose record names its recipient, as the issue does.
  void complete_recipient_id(models::Invoice& invoice) const;
  // The recipient's tax ID passes the check of the issuer's country.
  bool recipient_id_ok(models::Invoice& invoice) const;

  // The SIF mode the issuer's records run under now; gives the issuer its saved country. Read
  // once per operation: the record carries it to the store. Throws, naming the settings' error
  // and the way out, when the settings never loaded and the issuer is established in Spain: its
  // mode is not known then.
  std::string live_mode(models::Issuer* issuer, StoreIssuers* issuers = nullptr) const;
  // The last record the AEAT holds, for an empty sending chain of the issuer's mode: asked for
  // before the chain lock is taken, as it is a network call. None when the chain has a head, the
  // mode sends nothing or no provider is set; a provider that fails raises (the issue is refused:
  // a first record sent while the agency holds earlier ones would break the chain there).
  struct RecoveredHead {
    std::string mode;
    json head;
  };
  std::optional<RecoveredHead> recover_chain_head(models::Invoice& invoice,
                                                  StoreIssuers* issuers) const;
  // Under the chain lock: anchors the sending chain of `mode` on the recovered head when it is
  // still empty; a store or anchor failure is logged. Raises when the chain is empty and the head
  // was asked for another mode (the settings changed meanwhile).
  void continue_chain_from_aeat(const models::Invoice& invoice, const std::string& mode,
                                const std::optional<RecoveredHead>& recovered) const;

  // Whether a stored row holds the record of `fingerprint`, its data readable or not.
  bool holds_record(const std::string& fingerprint) const;

  // Finishes what issues that never ended left staged in the three folders: the files of a
  // stored record take their final names, the others are removed (invoice_files::settle_staged).
  // Only under the chain lock; never throws, failures are logged.
  void settle_staged_files() const;

  // The PDF and HTML twin of a stored record, rendered from its committed row with the
  // run-time values of `extras` and signed in the local mode, then put in place; the render's
  // error (the PDF given up, its HTML twin kept) and the files not put in place. A record not
  // stored and a store error raise.
  struct Documents {
    std::string render_error;
    std::vector<std::string> failures;
  };
  Documents render_documents(const std::string& fingerprint, const json& extras) const;
  // The PDF and HTML twin of `invoice` as "Factura_" + file_stem in `folder`, staged under
  // `fingerprint` and put in place, PAdES-signed when `sign`; as render_documents answers.
  Documents render_into(const models::Invoice& invoice, const std::string& fingerprint,
                        const std::filesystem::path& folder, const std::string& language,
                        bool sign) const;
  // Renders the documents of stored records whose issue died before they were in place
  // (invoice_files::PendingDocument); drops the notes of records never stored. Never throws,
  // failures are logged.
  void render_pending_documents() const;

  // A record that should be signed is never issued unsigned without a word: whether a local
  // record of the issuer is signed, a credential that signs having been found. A credential the
  // settings name that cannot sign (a key replaced by another, as a restore of an earlier backup
  // leaves it; a file gone, as in a data folder copied without its keys), a key that came back
  // with a restore without its password, and settings that cannot be read refuse the record with
  // the reason and the way out. Without any credential the record is issued unsigned.
  static bool check_signing_key(const std::string& nif);
  // Refuses a record (`record` names its kind) whose signed XML carries no signature although
  // check_signing_key found a key that signs (`signs`).
  static void require_signature(const std::string& nif, bool signs, const std::string& signed_xml,
                                std::string_view record);
  // The footer note of a locally signed record: {key, hash} when the XML carries a signature
  // and the issuer's credential is readable. Never throws.
  static void set_signature_note(models::Invoice& invoice, const std::optional<std::string>& xml,
                                 const std::string& hash);
  // Replaces the PDF by its PAdES-signed copy; false, with the PDF untouched, on every other
  // outcome. Never throws.
  bool pades_sign_pdf_in_place(const std::filesystem::path& pdf_path,
                               const std::string& issuer_nif) const;
  static void cleanup_pades_temp(const std::filesystem::path& path);

  // The mail of a local-mode invoice: empty without a mail server, else a note beginning with a
  // line break. Never throws.
  std::string email_local_invoice_if_smtp(const models::Invoice& invoice,
                                          const std::string& pdf_path, const std::string& xml_path,
                                          const std::string& language) const;
  // The payment lines of the invoice's mail; empty text when there are none or they fail.
  std::string pay_text(const models::Invoice& invoice, const std::string& language) const;

  struct BatchSeries {
    std::string invoice_type;
    std::string series;  // empty: the type's default series
  };
  static BatchSeries resolve_batch_series(const std::optional<std::string>& row_type,
                                          const std::string& series_override);

 private:
  static std::shared_ptr<const ChainHeadProvider> chain_head_hook();

  // What an issue checks again once it holds the chain lock: a refusal map stops it.
  using LockedCheck = std::function<std::optional<json>()>;

  CreateInvoiceResult issue(models::Invoice& invoice, const models::SystemInfo& system_info,
                            const std::string& language, bool generate_pdf, bool auto_email,
                            bool apply_stock, const LockedCheck& locked_check,
                            std::optional<json>* refusal, const RowLink& link = nullptr);
  // Stamps the record's generation time: one Madrid instant, and the offset of that instant.
  static void stamp_generation_time(models::Invoice& invoice);
  // Links the invoice to the head of its chain (fingerprint and stored data): the previous
  // number and date, empty for the first record.
  static void link_to_head(models::Invoice& invoice, const std::string& previous_hash,
                           const json& head_record);
  static models::VerifactuRecord chained_record(const models::Invoice& invoice,
                                                const std::string& hash,
                                                const std::string& previous_hash,
                                                const models::SystemInfo& system_info);
  // Refuses what no issue may carry before anything is numbered: among it, text longer than
  // the record's schema lets its field hold, named with the field and its limit.
  static void check_issuable(const models::Invoice& invoice);
  // Refuses an empty record number (NumSerieFactura) or one longer than the schema allows.
  static void check_record_number(const models::Invoice& invoice);
  // The AEAT tax-breakdown rules of the invoice's lines.
  static void check_breakdown(const models::Invoice& invoice);

  std::optional<std::string> annulment_refusal(const json& row, std::string* mode) const;
  // The cancellation record of a stored invoice row, in the mode its chain runs under. Throws
  // StoredInvoiceUnreadable when the row's data lacks the invoice's issuer, number or date.
  static models::Invoice annulment_record(const json& row, const std::string& mode);
  std::optional<json> rectification_refusal(const json& stored, const std::string& full_number,
                                            const std::string& rect_type) const;
  std::optional<json> cancelled_refusal(const json& stored, const std::string& full_number) const;
  // A rectificative (type R...) of an invoice of its issuer and mode that is annulled is
  // refused, issued or corrected after a rejection: the annulment already took all of it back.
  // So is one of an invoice the AEAT refused and that was not corrected since: the agency
  // holds nothing of it to rectify. The invoice may be another installation's of the issuer.
  // Decisive only under the chain lock.
  std::optional<json> annulled_original_refusal(const models::Invoice& invoice) const;
  // A rectificative's reference to an invoice of its issuer and mode, written otherwise than the
  // stored number (another case, spaces, invisible characters, compatibility forms), takes the
  // stored number, so that its record names what the agency holds.
  void spell_rectified_as_stored(models::Invoice& invoice) const;
  // The refusal the act a rejected record carried would meet now: an annulment's (its reason
  // code as its message) or a full cancellation's (its text), by its code and naming the
  // invoice; none for any other record or an invoice that is not stored. Decisive only under the
  // chain lock.
  std::optional<billing_rule::Refusal> act_refusal(const models::Invoice& record) const;

  // Sends the invoice's mail with the PDF, the record XML when that file exists, and the
  // e-invoice files; throws on a failure outside the sender.
  MailResult send_invoice_mail(const EmailService& sender, const models::Invoice& invoice,
                               const std::string& to_email, const std::string& pdf_path,
                               const std::string& xml_path, const std::string& language) const;
  std::unique_ptr<EmailService> mail_sender() const;

  std::shared_ptr<StorageService> storage_;
  HashService hash_service_;
  XMLService xml_service_;
  std::shared_ptr<const QRService> qr_service_;
  InvoiceRenderer renderer_;
  // Serialises render_again: two openings of one missing document render it once.
  mutable std::mutex render_again_mutex_;
  std::string mail_ca_bundle_;
  std::function<void(const models::Invoice&)> on_stored_;
  StepObserver on_step_;
  std::filesystem::path output_dir_;
  std::filesystem::path local_xml_dir_;
  std::filesystem::path aeat_xml_dir_;

  SigningFailureRecorder signing_failures_;
  StockApplier apply_stock_;
  std::shared_ptr<CollectionHook> collection_hook_;
  PayTextSource pay_text_source_;
};

}  // namespace qv::services
