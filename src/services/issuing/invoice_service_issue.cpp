// Issuing an invoice: the pre-issue rules and the agency's head of an empty chain, then under the
// chain lock the number, the chain link, the fingerprint, the record XML and its signature, the
// record file and the stored row; after the lock the payment link, the PDF, its HTML twin and the
// PDF's signature rendered from the committed row, the hooks, the local-mode mail and the stock
// movement.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "config/verifactu_mode.h"
#include "models/record_rules.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/issuing/pending_documents.h"
#include "services/store/billing_rule.h"
#include "services/store/hub_series.h"
#include "services/store/storage_service.h"
#include "utils/json_values.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.invoice_service"); }

// A missing key, a null and a value of another type all read as "". `record` has to be a JSON
// object, since json::value throws on anything else; link_to_head checks that before it calls.
std::string text_of(const json& record, const char* key) {
  const json value = record.value(key, json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

constexpr std::string_view FIRST_RECORD_NOTICE =
    "\n\n⚠️ IMPORTANT: This is marked as the FIRST invoice (PrimerRegistro=S). If you have "
    "previously submitted invoices to AEAT with this system, use 'Import Hash' in the Database "
    "tab to import the last hash and continue the chain.";

// Hands the observer the time since the end of the previous step; nothing at all without one.
class StepTimer {
 public:
  // Keeps a reference to the observer, not a copy, so the observer has to outlive the timer. The
  // clock is read only when there is an observer to tell.
  explicit StepTimer(const InvoiceService::StepObserver& observer) : observer_(observer) {
    if (observer_) last_ = std::chrono::steady_clock::now();
  }
  void done(std::string_view step) {
    if (!observer_) return;
    observer_(step, std::chrono::steady_clock::now() - last_);
    // Read again after the call, so the time the observer itself takes is not charged to the next
    // step.
    last_ = std::chrono::steady_clock::now();
  }

 private:
  const InvoiceService::StepObserver& observer_;
  std::chrono::steady_clock::time_point last_;
};

// Said of an invoice that is stored when a later step failed: a retry would issue it twice.
std::string issued_warning(const std::string& failure) {
  return "\n\n⚠️ The invoice was issued and stored, but a later step failed: " + failure;
}

// The calling thread's innermost approval; each thread runs its own acts.
thread_local IssueApproval* current_approval = nullptr;

}  // namespace

// Approvals form a stack per thread: each one remembers the approval it covers and the destructor
// puts that one back. They must therefore end in the reverse order of their making and on the
// thread that made them. `outer_` takes the old pointer before the body replaces it.
IssueApproval::IssueApproval(Check check) : check_(std::move(check)), outer_(current_approval) {
  current_approval = this;
}

IssueApproval::~IssueApproval() { current_approval = outer_; }

// Asks the innermost approval of the calling thread and no outer one. With no approval, or one
// holding an empty check, nothing is refused. The answer is kept in the approval as well as
// returned, and each asking replaces the one before, a nullopt included.
std::optional<json> IssueApproval::refusal_for(const models::Invoice& record) {
  IssueApproval* approval = current_approval;
  if (approval == nullptr || !approval->check_) return std::nullopt;
  approval->refusal_ = approval->check_(record);
  return approval->refusal_;
}

// Turns an ISO date, with or without a time, into day-month-year and hands back unchanged what it
// cannot read. "2024-03-05T10:20:30" has its first dash at 4 and is cut at the "T" to
// "2024-03-05", giving "05-03-2024". "05-03-2024" has its first dash at 2 and returns at once.
// "20240305" has neither dash nor "T" and comes back as it is.
std::string parse_date_to_ddmmyyyy(const std::string& date_str) {
  if (date_str.empty()) return {};
  const std::size_t dash = date_str.find('-');
  if (dash == 2) return date_str;
  std::optional<std::string> day_part;
  if (const std::size_t t = date_str.find('T'); t != std::string::npos) {
    day_part = date_str.substr(0, t);
  } else if (dash == 4) {
    day_part = date_str;
  }
  if (!day_part) return date_str;
  const std::optional<utils::DateTime> day = utils::read_date_pattern(*day_part, "%Y-%m-%d");
  if (!day) return date_str;
  const std::string iso = utils::isoformat(*day);
  // Picks the parts by position from the ISO text: the day at 8, the month at 5, the year at 0.
  return iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
}

// Both fields come from one reading of the clock, so the offset belongs to the very moment
// stamped, even around a change to or from summer time. It has to run before chained_record, which
// copies the timestamp into the record.
void InvoiceService::stamp_generation_time(models::Invoice& invoice) {
  const utils::DateTime now = utils::now_madrid();
  invoice.generation_timestamp = models::RecordTimestamp(now);
  invoice.timezone_offset = utils::madrid_offset_string(now);
}

void InvoiceService::link_to_head(models::Invoice& invoice, const std::string& previous_hash,
                                  const json& head_record) {
  // Cleared before the early return, so an invoice that already carried a link does not keep it
  // when the chain turns out to be empty.
  invoice.previous_invoice_number.clear();
  invoice.previous_invoice_date.clear();
  if (previous_hash.empty() || !head_record.is_object() || head_record.empty()) return;
  invoice.previous_invoice_number = text_of(head_record, "full_invoice_number");
  invoice.previous_invoice_date = parse_date_to_ddmmyyyy(text_of(head_record, "issue_date"));
}

// The predecessor's number and date are taken from the invoice, while its fingerprint is passed
// in. link_to_head must have run with the same `previous_hash`, or the record would name one
// predecessor and carry the fingerprint of another.
models::VerifactuRecord InvoiceService::chained_record(const models::Invoice& invoice,
                                                       const std::string& hash,
                                                       const std::string& previous_hash,
                                                       const models::SystemInfo& system_info) {
  return models::VerifactuRecord(models::VerifactuRecordFields{
      .invoice = invoice,
      .hash_value = hash,
      .previous_hash = previous_hash,
      .previous_invoice_number = invoice.previous_invoice_number,
      .previous_invoice_date = invoice.previous_invoice_date,
      .generation_timestamp = invoice.generation_timestamp,
      .system_info = system_info,
  });
}

// Issues with no check under the lock and nowhere to put a structured refusal: the caller learns
// of a refusal from the result alone.
CreateInvoiceResult InvoiceService::create_invoice(models::Invoice& invoice,
                                                   const models::SystemInfo& system_info,
                                                   const std::string& language, bool generate_pdf,
                                                   bool auto_email, bool apply_stock,
                                                   const RowLink& link) {
  return issue(invoice, system_info, language, generate_pdf, auto_email, apply_stock, nullptr,
               nullptr, link);
}

// Runs in three stretches: the rules and network calls before the lock, everything from the number
// to the stored row under it, and the rendering and hooks after it. An exception is a failure
// until the row is stored and a warning from then on. The invoice is changed in place, receiving
// among others its number, timestamp, environment, chain link and row id.
CreateInvoiceResult InvoiceService::issue(models::Invoice& invoice,
                                          const models::SystemInfo& system_info,
                                          const std::string& language, bool generate_pdf,
                                          bool auto_email, bool apply_stock,
                                          const LockedCheck& locked_check,
                                          std::optional<json>* refusal, const RowLink& link) {
  // Without a renderer no PDF can be made: the issue runs as one that asks for none.
  const bool render = generate_pdf && static_cast<bool>(renderer_);
  std::string html_path;
  std::string pdf_path;
  std::string record_path;
  std::string render_error;
  std::string hash;
  std::string previous_hash;
  bool local = false;
  bool signs = false;
  std::vector<std::string> warnings;
  // Stays 0 until save_invoice returns; the catch below tells by it whether a record exists.
  int64_t row_id = 0;
  // Declared outside the try so that the catch can still remove the note of an issue that stored
  // nothing.
  std::optional<invoice_files::PendingDocument> pending;
  try {
    check_issuable(invoice);
    // A series another installation issues in at the hub would number twice.
    if (std::optional<std::string> taken =
            foreign_series_refusal(*storage_, invoice.issuer.nif, invoice.invoice_series)) {
      // The caller's `refusal` gets a reason code a program can act on, while the exception brings
      // the same text to the result's message.
      if (refusal != nullptr) *refusal = json{{"error", *taken}, {"reason", "series_taken"}};
      throw std::invalid_argument(*taken);
    }
    StoreIssuers issuers(*storage_);
    apply_country_rules(invoice, &issuers);
    apply_recargo(invoice);
    check_breakdown(invoice);
    complete_recipient_id(invoice);

    // Network calls wait for no lock: the agency's head of an empty chain is asked for first.
    const std::optional<RecoveredHead> recovered = recover_chain_head(invoice, &issuers);
    // Outlives the locked block because the documents are rendered from it after the lock is let
    // go.
    json extras;
    {
      // Held until the staged files are placed. Were it let go between reading the head and
      // storing the row, another issue could link to the same head and the chain would fork.
      const utils::CarriedFilesWrite gate = carried_files_write();
      StepTimer steps(on_step_);
      // Has to come before this issue stages anything: settling removes staged files whose
      // fingerprint no row has, and this issue's row does not exist yet. Files it puts in place
      // are also there in time for the check of taken names.
      settle_staged_files();
      // The caller's check goes first, and the thread's approval is asked only if that check let
      // the invoice pass. Both run before a number is allocated, so a refused invoice takes none.
      std::optional<json> refused = locked_check ? locked_check() : std::nullopt;
      if (!refused) refused = IssueApproval::refusal_for(invoice);
      if (refused) {
        // Copied out before the refusal is moved to the caller, as the exception still needs the
        // text.
        const std::string error = text_of(*refused, "error");
        if (refusal != nullptr) *refusal = std::move(refused);
        throw std::invalid_argument(error);
      }
      steps.done("settle");
      // The one reading of the mode for this issue: the record carries it to the store.
      const std::string mode = live_mode(&invoice.issuer, &issuers);
      local = mode == config::LOCAL;
      // Checked before the number is allocated. The answer is kept for require_signature, which is
      // called once the signing has been tried.
      if (local) signs = check_signing_key(invoice.issuer.nif);
      // Stored with the row: render_documents reads it back to decide whether the PDF is signed,
      // so a later rendering follows the mode of the issue and not the one in force by then.
      invoice.environment = mode;
      spell_rectified_as_stored(invoice);
      if (std::optional<json> annulled = annulled_original_refusal(invoice)) {
        const std::string error = text_of(*annulled, "error");
        if (refusal != nullptr) *refusal = std::move(annulled);
        throw std::invalid_argument(error);
      }
      continue_chain_from_aeat(invoice, mode, recovered);
      steps.done("mode");
      allocate_invoice_number(invoice);
      // The names contain the full number, so they can be made only after it is allocated.
      const std::vector<fs::path> names =
          invoice_files::issue_file_names(invoice, output_dir_, local_xml_dir_, aeat_xml_dir_);
      // Must precede the check below, which refuses the emission for anything standing under these
      // names, including what a deleted record of this store left behind. Both come before the
      // first file is staged.
      invoice_files::set_aside_deleted_record_files(names, *storage_);
      invoice_files::check_names_free(names, invoice.full_invoice_number());
      stamp_generation_time(invoice);
      steps.done("number");
      // The head is looked up by issuer and mode together, so the records of one mode do not link
      // to those of another. An empty fingerprint means that this record opens its chain.
      const StorageService::ChainHead head =
          storage_->get_last_invoice_hash(invoice.issuer.nif, mode);
      previous_hash = head.hash_value;
      link_to_head(invoice, previous_hash, head.record);
      steps.done("head");
      // Number, timestamp and link must be final by now: changing one of them afterwards would
      // leave the stored fingerprint at odds with the invoice it was made from.
      hash = hash_service_.generate_invoice_hash(invoice, previous_hash);
      steps.done("fingerprint");
      const models::VerifactuRecord record =
          chained_record(invoice, hash, previous_hash, system_info);
      // The unsigned text is stored with the row in either mode. It is also the record file
      // outside local mode, where local mode writes the signed text instead.
      const std::string xml_content = xml_service_.generate_invoice_xml(record);
      steps.done("record_xml");
      // Must give the names that issue_file_names checked above. For the issuer B12345678 and the
      // number "F/12" the stem is "B12345678_F_12", and the files are "Factura_B12345678_F_12"
      // with .xml, .pdf and .html.
      const std::string file_name = "Factura_" + invoice_files::file_stem(invoice);

      // Lives inside the locked block: when a later step throws, its destructor removes the staged
      // files while the gate, declared earlier, is still held. A record that was not stored
      // therefore leaves no file under a final name.
      invoice_files::StagedFiles staged(hash);
      std::string signed_xml;
      if (local) {
        const fs::path path = local_xml_dir_ / (file_name + ".xml");
        try {
          signed_xml = xml_service_.generate_invoice_xml(record, false, true, std::nullopt, true);
          // Set before render_extras reads the invoice below, because the note reaches the printed
          // documents through those extras and not through the row.
          set_signature_note(invoice, signed_xml, hash);
          steps.done("xades");
          invoice_files::write_text(staged.stage(path), signed_xml);
          record_path = path.string();
          steps.done("record_file");
        } catch (const std::exception& error) {
          logger()->warn("Could not auto-save signed XML to disk: {}", error.what());
          if (signing_failures_) {
            // A recorder that throws is logged and passed over, so that reporting a problem does
            // not itself end the issue.
            try {
              signing_failures_("invoice_xml:" + invoice.full_invoice_number(), error.what());
            } catch (const std::exception& failure) {
              logger()->error("record_signing_failure failed: {}", failure.what());
            }
          }
          record_path.clear();
        }
        // Stands outside the try, so what it throws ends the issue instead of being logged. It
        // judges by the text: a failed signing leaves `signed_xml` empty, while a failure to write
        // the file leaves it filled, and the row can still store it.
        require_signature(invoice.issuer.nif, signs, signed_xml, "invoice");
      } else {
        const fs::path path = aeat_xml_dir_ / (file_name + ".xml");
        try {
          invoice_files::write_text(staged.stage(path), xml_content);
          record_path = path.string();
          steps.done("record_file");
        } catch (const std::exception& error) {
          // Losing the file does not stop the issue, since save_invoice stores the same XML in the
          // row.
          logger()->warn("Could not save AEAT XML to disk: {}", error.what());
          record_path.clear();
        }
      }

      if (render) {
        // These are the final paths, stored with the row before the files exist. Without rendering
        // both stay empty, and render_again later takes an empty pdf_path as a record that was
        // issued without documents.
        pdf_path = (output_dir_ / (file_name + ".pdf")).string();
        html_path = (output_dir_ / (file_name + ".html")).string();
        extras = invoice_files::render_extras(invoice, language);
        // Without its note the documents are still rendered below; only a crash loses them.
        try {
          // Written before the row. A crash between the two leaves a note without a record, which
          // render_pending_documents removes; a crash after the row leaves a note from which the
          // documents can be made. In the opposite order a crash between them would leave a record
          // whose documents nothing announces.
          pending.emplace(invoice_files::PendingDocument::create(output_dir_, hash, extras));
        } catch (const std::exception& error) {
          logger()->error("Documents of invoice {} not noted as pending: {}",
                          invoice.full_invoice_number(), error.what());
        }
        steps.done("pending");
      }

      // The turning point of the issue. If this throws, `row_id` stays 0, the staged files are
      // removed on the way out and a failure is returned; once it returns, the record stands
      // whatever happens next.
      row_id = storage_->save_invoice(invoice, hash, previous_hash, xml_content, html_path,
                                      pdf_path, local ? signed_xml : std::string(),
                                      apply_stock && apply_stock_ != nullptr, link);
      steps.done("insert");
      if (on_stored_) on_stored_(invoice);
      // Comes after the row is stored, and a file that cannot be renamed is reported as a warning,
      // since the record can no longer be taken back.
      for (const std::string& failure : staged.place()) {
        logger()->error("Issued invoice file not put in place: {}", failure);
        warnings.push_back("file not put in place: " + failure);
      }
      steps.done("place");
    }
    // The payment link is made once the record is committed: a slow card provider holds up this
    // issue alone, and a link that fails is noted on the invoice, never on the record.
    if (collection_hook_) {
      StepTimer steps(on_step_);
      collection_hook_->before_render(invoice);
      steps.done("collection");
      if (render) {
        // Built a second time because the first extras were taken before the hook could put a
        // payment link on the invoice. The note is updated too, so documents rendered after a
        // crash carry the same link.
        extras = invoice_files::render_extras(invoice, language);
        if (pending) pending->update_extras(extras);
      }
    }
    if (render) {
      try {
        const Documents documents = render_documents(hash, extras);
        // Reached also when the renderer failed, because render_into returns that failure as text.
        // Such a PDF is reported in the message and not tried again from the note; the note
        // outlives only an exception.
        if (pending) pending->finish();
        render_error = documents.render_error;
        for (const std::string& failure : documents.failures) {
          logger()->error("Issued invoice file not put in place: {}", failure);
          warnings.push_back("file not put in place: " + failure);
        }
      } catch (const std::exception& error) {
        // The note stays: the next start renders them again.
        render_error = error.what();
      }
    }
  } catch (const std::exception& error) {
    if (row_id == 0) {
      // A billing refusal carries its own structure, which goes both to `refusal` and into the
      // result. The other structured refusals were filled in where they were thrown.
      const auto* broken = dynamic_cast<const billing_rule::BillingRefused*>(&error);
      if (broken != nullptr && refusal != nullptr) {
        *refusal = json{{"success", false},
                        {"error", broken->what()},
                        {"reason", broken->reason()},
                        {"refusal", billing_rule::to_json(broken->refusal())}};
      }
      // No record came of this issue, so there is nothing the note could be rendered from.
      if (pending) pending->finish();
      // The hook is told of the failure only for an invoice that has no row id; one that came in
      // with an id is left alone.
      if (collection_hook_ && invoice.db_id.value_or(0) == 0) collection_hook_->on_failed(invoice);
      logger()->warn("Error creating invoice: {}", error.what());
      return {false, std::string("Error creating invoice: ") + error.what(), std::nullopt,
              broken != nullptr ? std::optional<std::string>(broken->what()) : std::nullopt,
              broken != nullptr ? std::optional<billing_rule::Refusal>(broken->refusal())
                                : std::nullopt};
    }
    logger()->error("Invoice {} stored, then: {}", invoice.full_invoice_number(), error.what());
    warnings.push_back(error.what());
  }

  // Set before the hooks below run, so that they can refer to the stored row.
  invoice.db_id = row_id;
  std::string email_note;
  try {
    if (collection_hook_) collection_hook_->after_save(invoice);
    notify_emitted(invoice);
    // Mailed only when the PDF was made without an error, as its path is handed to the mail.
    // `record_path` may be empty here if the record file could not be written.
    if (local && render && render_error.empty() && auto_email) {
      email_note = email_local_invoice_if_smtp(invoice, pdf_path, record_path, language);
    }
    if (apply_stock && apply_stock_) {
      // Has a try of its own: a failed stock movement is logged and adds no warning to the
      // message.
      try {
        apply_stock_(invoice, invoice.full_invoice_number());
      } catch (const std::exception& error) {
        logger()->warn("Stock decrement skipped (invoice still saved): {}", error.what());
      }
    }
  } catch (const std::exception& error) {
    logger()->error("Invoice {} stored, then: {}", invoice.full_invoice_number(), error.what());
    warnings.push_back(error.what());
  }

  std::string message;
  std::string answered_pdf;
  if (!render_error.empty()) {
    message = "Invoice created but PDF conversion failed:\n" + render_error +
              "\n\nHTML saved to: " + html_path;
  } else {
    message = "Invoice generated successfully!\nHTML: " + html_path + "\nPDF: " + pdf_path +
              "\nHash: " + hash.substr(0, 16) + "..." + email_note;
    // Only a Spanish issuer's records ever go to the agency.
    if (previous_hash.empty() && models::is_spanish_issuer(&invoice.issuer)) {
      message += FIRST_RECORD_NOTICE;
    }
    // Left empty when the conversion failed, so the caller gets no path to a PDF that was not
    // made, although the result still reports success.
    answered_pdf = pdf_path;
  }
  for (const std::string& warning : warnings) message += issued_warning(warning);
  return {true, message, answered_pdf};
}

// Renders from the stored row, so the documents show what was committed and not what the caller's
// object holds. The payment link, debit, signature note and prepaid amount are laid over it from
// `extras`; keys missing there give null, 0 and Spanish. Throws when no row has the fingerprint.
InvoiceService::Documents InvoiceService::render_documents(const std::string& fingerprint,
                                                           const json& extras) const {
  const json row = storage_->get_invoice_by_hash(fingerprint);
  if (row.is_null())
    throw std::runtime_error("no stored record has the fingerprint " + fingerprint);
  models::Invoice invoice = models::Invoice::from_dict(row);
  invoice.pay_link = extras.value("pay_link", json());
  invoice.pay_debit = extras.value("pay_debit", json());
  invoice.signature_note = extras.value("signature_note", json());
  invoice.prepaid_amount = extras.value("prepaid_amount", 0.0);
  return render_into(invoice, fingerprint, output_dir_, extras.value("language", std::string("es")),
                     invoice.environment == config::LOCAL);
}

// Renders under temporary names, signs, and only then renames, so an unsigned or half-written PDF
// does not appear under the final name. A rendering error and failed renames come back in the
// result; an exception from the signing goes to the caller and nothing is placed.
InvoiceService::Documents InvoiceService::render_into(const models::Invoice& invoice,
                                                      const std::string& fingerprint,
                                                      const fs::path& folder,
                                                      const std::string& language,
                                                      bool sign) const {
  StepTimer steps(on_step_);
  Documents documents;
  const std::string file_name = "Factura_" + invoice_files::file_stem(invoice);
  const fs::path pdf = folder / (file_name + ".pdf");
  // Kept apart from the default staging folder because rendering runs outside the chain lock:
  // another issue settling that folder meanwhile could place or remove a file still being written.
  invoice_files::StagedFiles files(fingerprint, invoice_files::RENDERING_FOLDER);
  const fs::path staged_pdf = files.stage(pdf);
  // The path is not needed here: the renderer is given the PDF's name, and the HTML goes beside it
  // under the same name with the other extension. Staging it is what makes place() move it.
  files.stage(folder / (file_name + ".html"));
  try {
    if (renderer_) {
      renderer_(invoice, staged_pdf, language);
    } else {
      // Reached from render_again when no renderer is set; an issue without one does not render at
      // all.
      DocumentService().generate_invoice_pdf(invoice, staged_pdf, language);
    }
  } catch (const std::exception& error) {
    documents.render_error = error.what();
  }
  steps.done("render");
  if (!documents.render_error.empty()) {
    // Discards whatever the failed conversion left of the PDF. The HTML twin stays staged and is
    // still placed if it was written.
    files.drop(pdf);
  } else if (sign) {
    pades_sign_pdf_in_place(staged_pdf, invoice.issuer.nif);
    steps.done("pades");
  }
  documents.failures = files.place();
  // What now stands under the record's names is its own: the hashes tell it from any other
  // file that comes there (another store's, restored or copied in).
  if (folder == output_dir_) {
    // Taken after signing and placing, so they cover the final bytes. A file that is not there
    // gives an empty hash. Copies of mirrored rows go to another folder and get no hashes.
    const DocumentHashes hashes{invoice_files::document_sha256(pdf),
                                invoice_files::document_sha256(folder / (file_name + ".html"))};
    try {
      storage_->set_document_hashes(fingerprint, hashes);
    } catch (const std::exception& error) {
      logger()->error("Document hashes of {} not kept: {}", invoice.full_invoice_number(),
                      error.what());
    }
  }
  return documents;
}

// Makes a stored record's documents anew when they are gone or are not its own. Returns the PDF
// now in place, or nullopt when nothing may or could be rendered; exceptions are logged and end as
// nullopt too.
std::optional<fs::path> InvoiceService::render_again(const json& row,
                                                     const std::string& language) const {
  try {
    const bool mirrored = utils::truthy(row.value("mirrored", json()));
    const std::string fingerprint = utils::text_or_empty(row.value("hash_value", json()));
    // A record's fingerprint is hex; it names the staged files, so nothing else is used (a
    // mirrored row's is another store's).
    const bool hex =
        !fingerprint.empty() && std::all_of(fingerprint.begin(), fingerprint.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex || invoice_files::row_file_number(row).empty()) return std::nullopt;
    // An own record whose issue rendered nothing gets nothing now either.
    if (!mirrored && utils::strip(utils::text_or_empty(row.value("pdf_path", json()))).empty()) {
      return std::nullopt;
    }
    // Rendered from what the store holds under the fingerprint, never from the caller's row.
    const json stored = storage_->get_invoice_by_hash(fingerprint);
    if (stored.is_null()) return std::nullopt;
    models::Invoice invoice = models::Invoice::from_dict(stored);
    // An own record prints the key that signed it, as at its issue.
    if (!mirrored) {
      const json signed_xml = storage_->with_connection([&](utils::sqlite::Connection& conn) {
        return conn.query_value(
            "SELECT signed_xml FROM invoices WHERE hash_value = ? AND origin_device_id = ''",
            {fingerprint});
      });
      if (signed_xml.is_string()) {
        set_signature_note(invoice, signed_xml.get<std::string>(), fingerprint);
      }
    }
    const fs::path folder =
        mirrored ? invoice_files::mirrored_pdf_path(row).parent_path() : output_dir_;
    const fs::path pdf = folder / ("Factura_" + invoice_files::file_stem(invoice) + ".pdf");
    const fs::path html = fs::path(pdf).replace_extension(".html");
    // Callers in this process render one at a time. One that waited here for the same record then
    // finds both files in place and returns them without rendering again.
    std::lock_guard lock(render_again_mutex_);
    std::error_code error;
    // Something other than a file stands there: a link is never followed, nor replaced.
    for (const fs::path& file : {pdf, html}) {
      // A missing file is no obstacle: its status says that it does not exist, and the loop goes
      // on.
      const fs::file_status there = fs::symlink_status(file, error);
      if (fs::exists(there) && !fs::is_regular_file(there)) return std::nullopt;
    }
    // Both in place and the record's own (rendered meanwhile, or never gone); a mirrored row's
    // are its own once rendered here.
    const DocumentHashes kept =
        mirrored ? DocumentHashes{} : storage_->get_document_hashes(fingerprint);
    const bool own_pdf = invoice_files::is_rows_document(pdf, kept.pdf);
    const bool own_html = invoice_files::is_rows_document(html, kept.html);
    // Comes before the look at the notes, so documents already in place are returned even while a
    // note for them remains.
    if (own_pdf && (own_html || mirrored)) return pdf;
    // An issue still rendering it (or one that died: the next start renders it) holds its note.
    for (const fs::path& note : invoice_files::pending_notes(folder)) {
      if (note.stem() == fingerprint) return std::nullopt;
    }
    // A file of another record under the record's names is kept aside, never opened for it.
    if (!own_pdf) invoice_files::set_aside(pdf);
    if (!own_html) invoice_files::set_aside(html);
    fs::create_directories(folder);
    const Documents documents = render_into(invoice, fingerprint, folder, language,
                                            !mirrored && invoice.environment == config::LOCAL);
    for (const std::string& failure : documents.failures) {
      logger()->error("Rendered file not put in place: {}", failure);
    }
    if (!documents.render_error.empty()) {
      logger()->error("Invoice {} not rendered again: {}", invoice.full_invoice_number(),
                      documents.render_error);
      return std::nullopt;
    }
    // A failed rename is reported only as text, so the final path is checked before it is given
    // out.
    if (!fs::is_regular_file(fs::symlink_status(pdf, error))) return std::nullopt;
    logger()->info("Documents of invoice {} rendered again from its row",
                   invoice.full_invoice_number());
    return pdf;
  } catch (const std::exception& error) {
    logger()->error("Invoice documents not rendered again: {}", error.what());
    return std::nullopt;
  }
}

namespace {

// Whether the PDF found for a row stands with the row's own HTML twin; a mirrored row's twin is
// rendered here once, with its PDF, and never looked for again.
bool with_own_twin(const json& row, const fs::path& pdf) {
  return utils::truthy(row.value("mirrored", json())) ||
         invoice_files::is_rows_document(fs::path(pdf).replace_extension(".html"),
                                         utils::text_or_empty(row.value("html_sha256", json())));
}

}  // namespace

// Prefers a PDF that has its own twin, then a fresh rendering, and last the PDF found without its
// twin: a missing HTML does not keep the caller from a PDF that exists.
std::optional<fs::path> InvoiceService::documents_of(const json& row,
                                                     const std::string& language) const {
  const std::optional<fs::path> found = invoice_files::find_invoice_pdf(row);
  if (found && with_own_twin(row, *found)) return found;
  if (std::optional<fs::path> rendered = render_again(row, language)) return rendered;
  return found;
}

// Goes through the stored records one by one and returns how many were rendered. A stop is
// honoured between records, so a rendering under way is finished. An exception that reaches this
// loop ends the search, and the count so far is still returned.
int InvoiceService::render_missing_documents(const std::string& language,
                                             std::stop_token stop) const {
  int rendered = 0;
  try {
    for (const int64_t id : storage_->get_documented_invoice_ids()) {
      if (stop.stop_requested()) {
        logger()->info("Looking for missing documents stopped; the next start goes on");
        break;
      }
      const json row = storage_->get_invoice_by_id(id);
      // The ids were listed beforehand, and a row may have been deleted since.
      if (row.is_null()) continue;
      {
        // An issue writes record files under the same gate.
        const utils::CarriedFilesWrite gate = carried_files_write();
        invoice_files::set_aside_foreign_records(models::Invoice::from_dict(row), local_xml_dir_,
                                                 aeat_xml_dir_, *storage_);
      }
      const std::optional<fs::path> found = invoice_files::find_invoice_pdf(row);
      if (found && with_own_twin(row, *found)) continue;
      if (render_again(row, language)) ++rendered;
    }
  } catch (const std::exception& error) {
    logger()->error("Missing documents not looked for at start: {}", error.what());
  }
  if (rendered > 0) logger()->warn("Documents of {} records rendered again at start", rendered);
  return rendered;
}

// Works in two passes: the notes are claimed and sorted under the chain lock, then the documents
// are rendered without it, so new issues are not held up. With no renderer the notes stay for a
// later start.
void InvoiceService::render_pending_documents() const {
  const std::vector<fs::path> notes = invoice_files::pending_notes(output_dir_);
  if (notes.empty() || !renderer_) return;
  std::vector<invoice_files::PendingDocument> stored;
  try {
    // Under the lock no issue is between writing its note and holding it.
    const utils::ChainLock lock = chain_lock();
    for (const fs::path& note : notes) {
      std::optional<invoice_files::PendingDocument> claimed =
          invoice_files::PendingDocument::claim(note);
      // A note that cannot be claimed is passed over, as an issue still at work may be holding it.
      if (!claimed) continue;
      if (!holds_record(claimed->fingerprint())) {
        logger()->info("Note of an unstored record removed: {}", note.string());
        claimed->finish();
      } else {
        // Moved, not dropped, so that the claim is kept until the second pass has rendered the
        // document.
        stored.push_back(std::move(*claimed));
      }
    }
  } catch (const std::exception& error) {
    logger()->error("Documents of interrupted issues not looked for: {}", error.what());
  }
  for (invoice_files::PendingDocument& document : stored) {
    try {
      const Documents documents = render_documents(document.fingerprint(), document.extras());
      // Follows the rendering, so an exception leaves the note for the next start. A PDF failure
      // that comes back as text does remove it, as in issue.
      document.finish();
      logger()->warn(
          "Documents of an interrupted issue rendered: {}{}", document.fingerprint(),
          documents.render_error.empty() ? "" : ", the PDF failed: " + documents.render_error);
      for (const std::string& failure : documents.failures) {
        logger()->error("Rendered file not put in place: {}", failure);
      }
    } catch (const std::exception& error) {
      logger()->error("Documents of record {} not rendered: {}", document.fingerprint(),
                      error.what());
    }
  }
}

}  // namespace qv::services
