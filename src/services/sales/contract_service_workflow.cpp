// The steps of a contract after its creation: signing, mailing and completing an outgoing one,
// importing and countersigning an incoming one, and mailing the fully signed copy back.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "services/issuing/invoice_service_files.h"
#include "services/mail/email_service.h"
#include "services/sales/contract_service.h"
#include "services/signing/signature_service.h"
#include "services/store/storage_service.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace fs = std::filesystem;

namespace {

// The two views stand in the opposite order to the text: `middle` ends the sentence that names the
// title, `closing_line` is a paragraph of its own after it. Swapped arguments would still compile
// and mail a muddled letter.
std::string default_body(const models::Contract& contract, std::string_view closing_line,
                         std::string_view middle) {
  return "Estimado/a " + contract.counterparty_name + ",\n\nAdjunto el contrato \"" +
         contract.title + "\" " + std::string(middle) + "\n\n" + std::string(closing_line) +
         "\n\nSaludos cordiales.";
}

}  // namespace

// Opens a step on a stored contract: locks it, reads it and applies the status test passed as a
// member pointer, `verb` serving only the refusal text. Callers must look at `refusal` before
// touching `contract`, which is empty when the id is unknown, and must keep the Held alive until
// their last write, since the lock goes with it.
ContractService::Held ContractService::hold_for_step(int64_t contract_id,
                                                     bool (models::Contract::*allowed)() const,
                                                     std::string_view verb) const {
  Held held;
  held.lock = step_lock(contract_id);
  held.hold = std::unique_lock<std::mutex>(*held.lock);
  // Read only once the lock is held, so a step that had to wait sees the status its predecessor
  // wrote. Read earlier, two calls could both pass the test on the same old status.
  held.contract = get_contract(contract_id);
  if (!held.contract) {
    held.refusal = ContractStep{false, "Contract not found"};
  } else if (!((*held.contract).*allowed)()) {
    held.refusal =
        ContractStep{false, "Contract cannot be " + std::string(verb) +
                                " in current status: " + held.contract->status_display()};
  }
  // The unique_lock moves out with the result, so the contract stays locked in the caller until
  // its own Held goes out of scope.
  return held;
}

// Shared by send_contract and send_back_contract, which call it with the contract's lock held.
// `mark_sent` decides both the status write and the wording of the answer; exceptions become a
// failed step instead of reaching the caller.
ContractStep ContractService::mail(const EmailService& sender, const models::Contract& contract,
                                   const fs::path& pdf, const std::string& subject,
                                   const std::string& body, bool mark_sent) const {
  try {
    const MailResult sent =
        sender.send_invoice(contract.counterparty_email, contract.counterparty_name, contract.title,
                            pdf.string(), subject, body);
    if (!sent.ok) return {false, sent.message};
    // Written only after the sender reports success: a refused mail leaves the contract in its
    // earlier status, from which the send can be tried again.
    if (mark_sent) storage_->update_contract_status(*contract.id, "sent");
    return {true, std::string(mark_sent ? "Contract sent to " : "Contract sent back to ") +
                      contract.counterparty_email};
  } catch (const std::exception& failure) {
    return {false, std::string("Error sending email: ") + failure.what()};
  }
}

// Signs the stored original into a second file and moves the row to "user_signed". The original
// stays on the row under its own path and hash; the signed copy is recorded beside it.
ContractStep ContractService::sign_contract(int64_t contract_id) const {
  Held held = hold_for_step(contract_id, &models::Contract::can_sign, "signed");
  if (held.refusal) return *held.refusal;
  const std::optional<models::Contract>& contract = held.contract;
  const ContractFile original = own_file(contract->pdf_path, contract->pdf_sha256);
  if (!original.path) {
    return {false, original.refusal("Original PDF not found: " + contract->pdf_path)};
  }
  const fs::path output =
      contracts_dir_ / contract_service::derived_name(contract->pdf_path, "_original", "_signed");
  const SignResult signed_ =
      signature_->sign_pdf(original.path->string(), output.string(), "Firma de contrato", "Spain",
                           std::nullopt, visual_signature_enabled());
  // Returning here leaves the row untouched, so a failed signature changes neither the status nor
  // the recorded paths.
  if (!signed_.ok) return {false, signed_.message};
  // The hash is taken after signing, from the finished file, and stored together with the path.
  // send_contract later hands this same pair to own_file, so one must not be updated without the
  // other.
  storage_->update_contract_status(
      contract_id, "user_signed",
      json{{"signed_pdf_path", output.string()},
           {"signed_pdf_sha256", invoice_files::document_sha256(output)}});
  return {true, "Contract signed successfully"};
}

// Mails our signed copy to the counterparty and marks the contract "sent". An empty subject and an
// empty body are replaced by the Spanish defaults independently, so a caller may supply just one
// of them.
ContractStep ContractService::send_contract(int64_t contract_id, const std::string& email_subject,
                                            const std::string& email_body) const {
  // Read once: a sender swapped meanwhile serves the next call.
  const std::shared_ptr<EmailService> sender = email();
  // Tested before the contract is locked or read, so without a sender this is the answer even for
  // an unknown id.
  if (!sender) return {false, "Email service not configured"};
  Held held = hold_for_step(contract_id, &models::Contract::can_send, "sent");
  if (held.refusal) return *held.refusal;
  const std::optional<models::Contract>& contract = held.contract;
  // There is no fallback to the unsigned original: without a usable signed copy nothing is mailed.
  const ContractFile pdf = own_file(contract->signed_pdf_path, contract->signed_pdf_sha256);
  if (!pdf.path) return {false, pdf.refusal("Signed PDF not found")};
  return mail(*sender, *contract, *pdf.path,
              email_subject.empty() ? "Contrato para firma: " + contract->title : email_subject,
              email_body.empty()
                  ? default_body(*contract,
                                 "Por favor, firme el documento y devuélvalo a esta dirección de "
                                 "correo.",
                                 "firmado digitalmente para su revisión y firma.")
                  : email_body,
              true);
}

// Completes a contract with a PDF the caller supplies: the file is copied in under a timestamped
// name and the row records the copy as the final document. The status is tested before the path,
// so a wrong status is reported first.
ContractStep ContractService::mark_completed(int64_t contract_id,
                                             const std::string& final_pdf_path) const {
  Held held = hold_for_step(contract_id, &models::Contract::can_complete, "completed");
  if (held.refusal) return *held.refusal;
  const std::optional<models::Contract>& contract = held.contract;
  std::error_code missing;
  // The error_code overload does not throw on a path that cannot be examined; it yields false, so
  // such a path is answered as not found too.
  if (!fs::exists(final_pdf_path, missing)) {
    return {false, "Final PDF not found: " + final_pdf_path};
  }
  try {
    const fs::path destination = copy_in(
        final_pdf_path, contract_service::derived_name(contract->pdf_path, "_original",
                                                       "_final_" + contract_service::timestamp()));
    // Path and hash both describe the copy, not the caller's file, which may be moved or deleted
    // afterwards without affecting the contract.
    storage_->update_contract_status(
        contract_id, "fully_signed",
        json{{"final_pdf_path", destination.string()},
             {"final_pdf_sha256", invoice_files::document_sha256(destination)}});
    // std::invalid_argument derives from std::exception, so its handler has to come first. Its
    // text is passed on as it is, while other failures get the "Error completing contract" prefix.
    return {true, "Contract marked as completed"};
  } catch (const std::invalid_argument& refused) {
    return {false, refused.what()};
  } catch (const std::exception& failure) {
    return {false, std::string("Error completing contract: ") + failure.what()};
  }
}

// Mails the most complete copy the row has. The status is left alone, so by itself a send does not
// stop the same contract from being mailed again.
ContractStep ContractService::send_back_contract(int64_t contract_id,
                                                 const std::string& email_subject,
                                                 const std::string& email_body) const {
  // Read once: a sender swapped meanwhile serves the next call.
  const std::shared_ptr<EmailService> sender = email();
  if (!sender) return {false, "Email service not configured"};
  Held held = hold_for_step(contract_id, &models::Contract::can_send_back, "sent back");
  if (held.refusal) return *held.refusal;
  const std::optional<models::Contract>& contract = held.contract;
  // An empty string counts as no final path. The choice also picks the matching hash, and it is
  // settled here: if the final copy is then refused, the signed one is not tried instead.
  const bool has_final = contract->final_pdf_path && !contract->final_pdf_path->empty();
  const ContractFile pdf = has_final
                               ? own_file(contract->final_pdf_path, contract->final_pdf_sha256)
                               : own_file(contract->signed_pdf_path, contract->signed_pdf_sha256);
  if (!pdf.path) return {false, pdf.refusal("Signed PDF not found")};
  return mail(
      *sender, *contract, *pdf.path,
      email_subject.empty() ? "Contrato firmado: " + contract->title : email_subject,
      email_body.empty()
          ? default_body(*contract, "Este documento está completamente firmado digitalmente.",
                         "firmado por ambas partes.")
          : email_body,
      false);
}

// Takes in a PDF the other party has already signed. Each check comes before the copy and the
// save, so a refused request leaves neither a file nor a row. No step lock is taken because the
// contract has no id until it is saved.
ContractAnswer ContractService::import_received_contract(
    const std::string& title, const std::string& counterparty_name,
    const std::string& counterparty_email, const std::string& pdf_source_path,
    const std::optional<std::string>& notes) const {
  std::error_code error;
  if (!fs::exists(pdf_source_path, error)) {
    return {std::nullopt, "PDF file not found: " + pdf_source_path};
  }
  // Stripped before the test, so a title of blanks alone is refused; the row below stores the
  // stripped form as well.
  if (utils::strip(title).empty()) return {std::nullopt, "Contract title is required"};
  if (utils::strip(counterparty_name).empty()) {
    return {std::nullopt, "Counterparty name is required"};
  }
  try {
    // The result is dropped: the call is made for the std::invalid_argument it throws on a source
    // it refuses, whose text becomes the answer.
    contract_service::read_source_pdf(pdf_source_path);
  } catch (const std::invalid_argument& refused) {
    return {std::nullopt, refused.what()};
  }
  const json listing = signature_->verify_signature(pdf_source_path);
  const int count = listing.value("signature_count", 0);
  if (count == 0) {
    const std::string error = listing.value("error", std::string());
    // A count of 0 covers two cases, a file that could not be read and one that carries no
    // signature. They are told apart by this exact text, so rewording it in the signature service
    // would report unsigned files as unreadable.
    if (!error.empty() && error != "No signatures found") {
      return {std::nullopt, "The received PDF cannot be read: " + error};
    }
    return {std::nullopt,
            "The received PDF has no digital signatures. Use 'New Contract' instead."};
  }
  try {
    // The "_received" ending matters later: counter_sign_contract passes that marker to
    // derived_name when it names the countersigned file.
    const fs::path destination =
        copy_in(pdf_source_path, contract_service::timestamp() + "_" +
                                     contract_service::safe_title(title) + "_received.pdf");
    const std::string sha256 = invoice_files::document_sha256(destination);
    // One file fills both the original and the signed columns, with the same hash. That gives
    // counter_sign_contract a signed copy to work on and send_back_contract something to mail
    // while there is no final one.
    const json row{{"title", utils::strip(title)},
                   {"counterparty_name", utils::strip(counterparty_name)},
                   {"counterparty_email", utils::strip(counterparty_email)},
                   {"pdf_path", destination.string()},
                   {"signed_pdf_path", destination.string()},
                   {"pdf_sha256", sha256},
                   {"signed_pdf_sha256", sha256},
                   {"status", "received"},
                   {"notes", notes ? json(*notes) : json(nullptr)}};
    const int64_t id = storage_->save_contract(row);
    // Read back from the store, so the answer carries the new id and the row as saved.
    return {models::Contract::from_dict(storage_->get_contract(id)),
            "Contract imported with " + std::to_string(count) + " existing signature(s)"};
  } catch (const std::invalid_argument& refused) {
    return {std::nullopt, refused.what()};
  } catch (const std::exception& failure) {
    return {std::nullopt, std::string("Error importing contract: ") + failure.what()};
  }
}

// Adds our signature to a received contract. The result goes to a new file recorded as the final
// copy, and the received PDF keeps its path and hash on the row.
ContractStep ContractService::counter_sign_contract(int64_t contract_id) const {
  Held held = hold_for_step(contract_id, &models::Contract::can_counter_sign, "counter-signed");
  if (held.refusal) return *held.refusal;
  const std::optional<models::Contract>& contract = held.contract;
  // Signing starts from the signed copy when there is one, so the other party's signatures are
  // carried along; otherwise from the original. Path and hash are switched by the same flag and
  // must stay paired.
  const bool has_signed = contract->signed_pdf_path && !contract->signed_pdf_path->empty();
  const std::string source = has_signed ? *contract->signed_pdf_path : contract->pdf_path;
  const ContractFile pdf =
      own_file(source, has_signed ? contract->signed_pdf_sha256 : contract->pdf_sha256);
  if (!pdf.path) return {false, pdf.refusal("Contract PDF not found: " + source)};
  // The name is claimed first, so the signed copy never replaces another file.
  const fs::path output =
      claim(contract_service::derived_name(contract->pdf_path, "_received",
                                           "_countersigned_" + contract_service::timestamp()),
            "");
  const SignResult signed_ =
      signature_->sign_pdf(pdf.path->string(), output.string(), "Contrafirma de contrato", "Spain",
                           std::nullopt, visual_signature_enabled());
  // The claimed name already occupies the folder, so a failed signing has to remove it, or a
  // leftover would remain that no row refers to.
  if (!signed_.ok) {
    ::unlink(output.c_str());
    return {false, signed_.message};
  }
  // The same status and columns as mark_completed writes, so send_back_contract finds the final
  // copy whichever way the contract was finished.
  storage_->update_contract_status(
      contract_id, "fully_signed",
      json{{"final_pdf_path", output.string()},
           {"final_pdf_sha256", invoice_files::document_sha256(output)}});
  return {true, "Contract counter-signed successfully"};
}

}  // namespace qv::services
