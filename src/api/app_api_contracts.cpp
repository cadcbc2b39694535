// The contracts screen: contracts listed and shown, counterparties offered, PDFs picked and
// brought in, and each workflow step (sign, counter-sign, delete, send, send back, complete)
// answered with the contract row read again. The contract service decides and writes; a PDF the
// page names must be one this bridge's picker answered.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/sales_document_values.h"
#include "config/app_data.h"
#include "services/sales/contract_service.h"
#include "services/signing/signature_service.h"
#include "services/store/storage_service.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using services::ContractService;
using services::ContractStep;

const json SERVICE_UNAVAILABLE = {{"ok", false}, {"reason", "service_unavailable"}};

// Answered when was_picked rejects the PDF path, before the contract service is given that path.
json not_allowed() { return {{"ok", false}, {"reason", "not_allowed"}}; }

// A step's answer: the refusal's message, or the message with the contract read again (null
// once it is gone).
json step_answer(const ContractService& service, const ContractStep& step, int64_t contract_id) {
  // A refused step returns without reading the contract, so the page gets no "contract" key and
  // keeps the row it has.
  if (!step.ok) return {{"ok", false}, {"message", step.message}};
  const auto contract = service.get_contract(contract_id);
  return {{"ok", true},
          {"message", step.message},
          {"contract", contract ? serialize_contract(contract) : json(nullptr)}};
}

// The state-change frame of sign, counter-sign and delete.
json run_contract_state_change(const ContractService* service,
                               ContractStep (ContractService::*operation)(int64_t) const,
                               int64_t contract_id) {
  // The service pointer is tested on each call, not at registration, so these members exist and
  // give a proper answer even when no contract service was started.
  if (service == nullptr) return SERVICE_UNAVAILABLE;
  // The operation is an argument of step_answer, so it has finished before step_answer reads the
  // contract; the row in the answer therefore shows the state after the step. After a successful
  // delete that read finds nothing, and the answer is ok with a null contract.
  return step_answer(*service, (service->*operation)(contract_id), contract_id);
}

// The e-mail frame of send and send back: an empty subject or body gives the service's own.
json run_contract_email(const ContractService* service,
                        ContractStep (ContractService::*operation)(int64_t, const std::string&,
                                                                   const std::string&) const,
                        int64_t contract_id, const json& email_subject, const json& email_body) {
  if (service == nullptr) return SERVICE_UNAVAILABLE;
  // text_or_empty turns a missing subject or body into "", the value the service takes as a
  // request for its own text.
  return step_answer(
      *service,
      (service->*operation)(contract_id, text_or_empty(email_subject), text_or_empty(email_body)),
      contract_id);
}

// Carries the "intact" and "signatures" keys of a completed check, so the page can read both
// without first testing which kind of answer it got.
json verification_failure(const char* reason) {
  return {{"ok", false}, {"reason", reason}, {"intact", false}, {"signatures", json::array()}};
}

}  // namespace

void AppApi::register_contract_methods() {
  // Shared by the two list members, whose pages expect a "rows" list; the answer of list_contracts
  // without a service writes the same empty list by hand.
  const auto rows_kept = keep_on_failure({{"rows", json::array()}});

  methods_.add({.name = "list_contracts", .failure_keys = rows_kept}, [this](const Args&) {
    if (!contract_service_) {
      return json{{"ok", false}, {"reason", "service_unavailable"}, {"rows", json::array()}};
    }
    json rows = json::array();
    for (const models::Contract& contract : contract_service_->get_all_contracts()) {
      rows.push_back(serialize_contract(contract));
    }
    // Newest first, by comparing created_at as text: "2024-05-02" comes before "2024-04-30". This
    // is date order only while the text runs from year to day in fixed width. Empty dates go last,
    // and equal ones keep the service's order because the sort is stable. The rows are const here,
    // so serialize_contract must always write the created_at key: operator[] on a const object has
    // no fallback for a missing one.
    std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
      return text_or_empty(a["created_at"]) > text_or_empty(b["created_at"]);
    });
    return json{{"ok", true}, {"rows", std::move(rows)}};
  });

  methods_.add({.name = "get_contract"}, [this](const Args& args) {
    if (!contract_service_) return SERVICE_UNAVAILABLE;
    const auto contract = contract_service_->get_contract(to_id(args[0]));
    if (!contract) return json{{"ok", false}, {"reason", "not_found"}};
    return json{{"ok", true}, {"contract", serialize_contract(contract)}};
  });

  // Reads the customer store and not the contract service, so counterparties can be offered even
  // while contract_service_ is null.
  methods_.add({.name = "get_contracts_customers", .failure_keys = rows_kept}, [this](const Args&) {
    json rows = json::array();
    for (const json& customer : storage_service_->get_all_customers()) {
      const json name = field(customer, "name");
      // A customer without a name cannot be offered as a counterparty; one without an e-mail still
      // can.
      if (!utils::truthy(name)) continue;
      rows.push_back({{"name", name}, {"email", field(customer, "email")}});
    }
    return json{{"ok", true}, {"rows", std::move(rows)}};
  });

  // Two different refusals: "error" when there is no window to hang the dialog on, and "cancelled"
  // when the dialog gave no path, which the page need not show as a failure.
  methods_.add({.name = "pick_pdf_file"}, [this](const Args&) {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return json{{"ok", false}, {"error", "no window"}};
    const std::optional<std::string> path = pick_file(*window, {{"PDF files (*.pdf)", "*.pdf"}});
    if (!path) return json{{"ok", false}, {"cancelled", true}};
    return json{{"ok", true}, {"path", *path}};
  });

  // Both members take the same four arguments and differ only in the service call. The flag is
  // captured by value because the loop variable is gone when the method runs.
  for (const bool received : {false, true}) {
    methods_.add({.name = received ? "import_received_contract" : "create_contract"},
                 [this, received](const Args& args) {
                   if (!contract_service_) return SERVICE_UNAVAILABLE;
                   const std::string title = text_argument(args[0], "title");
                   const std::string name = text_argument(args[1], "counterparty_name");
                   const std::string email = text_argument(args[2], "counterparty_email");
                   const std::string pdf = text_argument(args[3], "pdf_path");
                   if (!was_picked(pdf)) return not_allowed();
                   const services::ContractAnswer made =
                       received
                           ? contract_service_->import_received_contract(title, name, email, pdf)
                           : contract_service_->create_contract(title, name, email, pdf);
                   // Success is judged by whether a contract came back; the service's message is
                   // passed on either way.
                   if (!made.contract) return json{{"ok", false}, {"message", made.message}};
                   return json{{"ok", true},
                               {"message", made.message},
                               {"contract", serialize_contract(made.contract)}};
                 });
  }

  // Each entry needs a const member function that takes just the contract id and returns a
  // ContractStep; another step of that shape needs only one more line here.
  const std::pair<const char*, ContractStep (ContractService::*)(int64_t) const> changes[] = {
      {"sign_contract", &ContractService::sign_contract},
      {"counter_sign_contract", &ContractService::counter_sign_contract},
      {"delete_contract", &ContractService::delete_contract},
  };
  for (const auto& [name, operation] : changes) {
    // The member pointer is copied into the lambda, since the table is local to this function and
    // the method is called long after it returns.
    methods_.add({.name = name}, [this, operation = operation](const Args& args) {
      return run_contract_state_change(contract_service_.get(), operation, to_id(args[0]));
    });
  }
  const std::pair<const char*, ContractStep (ContractService::*)(int64_t, const std::string&,
                                                                 const std::string&) const>
      mails[] = {
          {"send_contract", &ContractService::send_contract},
          {"send_back_contract", &ContractService::send_back_contract},
      };
  // Same pattern as the state changes, with args[1] as the subject and args[2] as the body.
  for (const auto& [name, operation] : mails) {
    methods_.add({.name = name}, [this, operation = operation](const Args& args) {
      return run_contract_email(contract_service_.get(), operation, to_id(args[0]), args[1],
                                args[2]);
    });
  }

  methods_.add({.name = "complete_contract"}, [this](const Args& args) {
    if (!contract_service_) return SERVICE_UNAVAILABLE;
    const int64_t id = to_id(args[0]);
    const std::string pdf = text_argument(args[1], "pdf_path");
    if (!was_picked(pdf)) return not_allowed();
    // mark_completed runs before the contract is read again, so the answer holds the completed
    // row.
    return step_answer(*contract_service_, contract_service_->mark_completed(id, pdf), id);
  });

  methods_.add(
      {.name = "verify_contract_integrity",
       .failure_keys = keep_on_failure({{"intact", false}, {"signatures", json::array()}})},
      [this](const Args& args) {
        if (!contract_service_) return verification_failure("service_unavailable");
        const auto contract = contract_service_->get_contract(to_id(args[0]));
        if (!contract) return verification_failure("not_found");
        // A null path and an empty one count the same. The latest stored stage wins, each with its
        // own hash: with no final path but a signed one, the signed PDF is checked against
        // signed_pdf_sha256. The choice looks only at the stored path, so a final PDF that has
        // vanished from disk ends in "pdf_missing" and does not fall back to the signed copy.
        const std::string final_pdf = contract->final_pdf_path.value_or("");
        const std::string signed_pdf = contract->signed_pdf_path.value_or("");
        // A stored path outside the contracts folder counts as missing.
        const services::ContractFile own =
            !final_pdf.empty() ? contract_service_->own_file(final_pdf, contract->final_pdf_sha256)
            : !signed_pdf.empty()
                ? contract_service_->own_file(signed_pdf, contract->signed_pdf_sha256)
                : contract_service_->own_file(contract->pdf_path, contract->pdf_sha256);
        // Tested before the path, so that a file the service set aside is answered with its own
        // reason and message and not as a missing one.
        if (own.set_aside) {
          json refused = verification_failure("not_own");
          refused["message"] = own.refusal("");
          return refused;
        }
        // The error_code overload keeps a file system error from throwing; such an error reads as
        // "not a regular file". The test of own.path must stay first, because the second half
        // dereferences it.
        std::error_code error;
        if (!own.path || !fs::is_regular_file(*own.path, error)) {
          return verification_failure("pdf_missing");
        }
        const json check = contract_service_->signature()->verify_integrity(own.path->string());
        const json signatures = field(check, "signatures");
        // Here "ok" says that the check ran, not that the PDF passed: a changed file answers ok
        // true with intact false. Signatures that are not a list become [], so the page can always
        // loop over them.
        return json{{"ok", true},
                    {"intact", utils::truthy(field(check, "intact"))},
                    {"signatures", signatures.is_array() ? signatures : json::array()},
                    {"error", field(check, "error")}};
      });

  methods_.add({.name = "open_contracts_folder"}, [this](const Args&) {
    const std::string folder = config::get_data_subdir("contracts");
    // The path is answered even when the folder could not be opened, so the page can still show
    // where it is.
    const bool opened = utils::open_folder(folder, folder, file_launcher());
    return json{{"ok", opened}, {"path", folder}};
  });
}

}  // namespace qv::api
