// Contracts: PDFs exchanged with a counterparty. Outgoing, an uploaded PDF is signed, mailed and
// closed with the countersigned copy that comes back; incoming, a PDF the counterparty signed is
// imported and countersigned. Each step adds a PDF to the contracts folder and moves the stored
// status; steps of one contract run one at a time. Answers carry English messages for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/contract.h"
#include "services/sales/budget_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class EmailService;
class SignatureService;
class StorageService;

namespace contract_service {

// The largest source PDF a contract step reads.
inline constexpr std::uintmax_t MAX_PDF_BYTES = 50u << 20;
inline constexpr size_t SAFE_TITLE_MAX = 50;

// Of the title, the letters, numbers (any script), "-", " " and "_", trimmed, at most 50
// characters.
std::string safe_title(std::string_view title);
// The machine's local time now as "%Y%m%d_%H%M%S".
std::string timestamp();
// The base name of `pdf_path` with every `from` replaced by `to`, then ".pdf"; `to` is appended
// to the base name when that leaves it unchanged, so no copy takes its source's name.
std::string derived_name(const std::string& pdf_path, std::string_view from, const std::string& to);
// The bytes of a source PDF: a regular file of at most MAX_PDF_BYTES beginning "%PDF-";
// std::invalid_argument "Not a PDF file: <path>" for anything else (a FIFO, a device, a folder,
// another kind of file).
std::string read_source_pdf(const std::string& path);

}  // namespace contract_service

// (the new record, "") or (none, the reason), for creation and import.
struct ContractAnswer {
  std::optional<models::Contract> contract;
  std::string message;
};
// A file a contract row names, as its readers find it.
struct ContractFile {
  std::optional<std::filesystem::path> path;       // the row's own file
  std::optional<std::filesystem::path> set_aside;  // where a file of other bytes was moved
  // `missing` when no file is the row's; naming the file set aside when one was.
  std::string refusal(const std::string& missing) const;
};

// (success, message) of a workflow step or a deletion.
struct ContractStep {
  bool ok = false;
  std::string message;
};

class ContractService {
 public:
  // The folder is the data folder's "contracts", or, when that cannot be had, the relative
  // "data/contracts", created with its parents (a failure there propagates).
  ContractService(std::shared_ptr<StorageService> storage,
                  std::shared_ptr<SignatureService> signature,
                  std::shared_ptr<EmailService> email = nullptr);

  const std::shared_ptr<SignatureService>& signature() const { return signature_; }
  const std::filesystem::path& contracts_dir() const { return contracts_dir_; }
  // The mail sender, replaced while sends may run: each call reads it once.
  std::shared_ptr<EmailService> email() const { return email_.get(); }
  void set_email(std::shared_ptr<EmailService> email) { email_.set(std::move(email)); }

  // Whether new signatures get a visible stamp: the setting, read at every call; false when it
  // cannot be read.
  static bool visual_signature_enabled();

  // --- creation (contract_service.cpp) ---
  ContractAnswer create_contract(const std::string& title, const std::string& counterparty_name,
                                 const std::string& counterparty_email,
                                 const std::string& pdf_source_path,
                                 const std::optional<std::string>& notes = std::nullopt) const;

  // --- the outgoing road (contract_service_workflow.cpp) ---
  ContractStep sign_contract(int64_t contract_id) const;
  ContractStep send_contract(int64_t contract_id, const std::string& email_subject = "",
                             const std::string& email_body = "") const;
  ContractStep mark_completed(int64_t contract_id, const std::string& final_pdf_path) const;
  ContractStep send_back_contract(int64_t contract_id, const std::string& email_subject = "",
                                  const std::string& email_body = "") const;

  // --- the incoming road (contract_service_workflow.cpp) ---
  ContractAnswer import_received_contract(
      const std::string& title, const std::string& counterparty_name,
      const std::string& counterparty_email, const std::string& pdf_source_path,
      const std::optional<std::string>& notes = std::nullopt) const;
  ContractStep counter_sign_contract(int64_t contract_id) const;

  // --- queries, deletion, signatures (contract_service.cpp) ---
  std::optional<models::Contract> get_contract(int64_t contract_id) const;
  std::vector<models::Contract> get_all_contracts() const;
  std::vector<models::Contract> get_contracts_by_status(models::ContractStatus status) const;
  ContractStep delete_contract(int64_t contract_id) const;
  // {signed?, final?} reports of the stored files, or {error: "Contract not found"}.
  json verify_contract_signatures(int64_t contract_id) const;

  // A stored path, when it names a file inside the contracts folder that holds the bytes whose
  // hash the row keeps (`sha256`; with none kept, a row of before, any file there); none
  // otherwise (a path elsewhere counts as missing and is never signed, mailed or deleted). A
  // regular file there of other bytes is another row's: it is set aside (invoice_files::
  // set_aside) and logged, never signed, mailed or deleted.
  ContractFile own_file(const std::optional<std::string>& path, const std::string& sha256) const;

 private:
  // The lock that keeps the steps of one contract apart.
  std::shared_ptr<std::mutex> step_lock(int64_t contract_id) const;
  // The contract read under its step lock, or the refusal: "Contract not found", or "Contract
  // cannot be <verb> in current status: <label>" when `allowed` says no.
  struct Held {
    std::shared_ptr<std::mutex> lock;
    std::unique_lock<std::mutex> hold;
    std::optional<models::Contract> contract;
    std::optional<ContractStep> refusal;
  };
  Held hold_for_step(int64_t contract_id, bool (models::Contract::*allowed)() const,
                     std::string_view verb) const;
  // A new file in the folder holding `bytes` under `name`, or "_2", "_3"... before ".pdf" when
  // that is taken; an existing file is never replaced.
  std::filesystem::path claim(const std::string& name, std::string_view bytes) const;
  // A copy of a source PDF (read_source_pdf) claimed under `name`, its file times kept.
  std::filesystem::path copy_in(const std::string& source, const std::string& name) const;
  ContractStep mail(const EmailService& sender, const models::Contract& contract,
                    const std::filesystem::path& pdf, const std::string& subject,
                    const std::string& body, bool mark_sent) const;

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<SignatureService> signature_;
  SenderSlot email_;
  std::filesystem::path contracts_dir_;
  mutable std::mutex locks_mutex_;  // guards step_locks_
  mutable std::map<int64_t, std::shared_ptr<std::mutex>> step_locks_;
};

}  // namespace qv::services
