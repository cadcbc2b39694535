// The book of saved bank accounts that documents offer: each one an issuer's or shared.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/invoice_payload.h"
#include "services/store/storage_service.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"

namespace qv::api {

// Registers the handlers that list, save and delete saved bank accounts, all working on the one
// storage service. A refusal the user can act on comes back as ok false with a reason, while an
// argument of the wrong shape throws std::invalid_argument out of the handler.
void AppApi::register_bank_account_methods() {
  methods_.add(
      {.name = "get_all_bank_accounts", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) { return rows_answer(storage_service_->get_all_bank_accounts()); });
  methods_.add({.name = "save_bank_account"}, [this](const Args& args) -> json {
    // Null stands for an empty account and passes the object check; a list or a string throws
    // there.
    const json payload = args[0].is_null() ? json::object() : args[0];
    if (!payload.is_object()) throw std::invalid_argument("the account must be an object");
    // The IBAN goes to the rule as it was typed: the rule says what it drops around it.
    const std::string iban = payload_given_text(payload, "iban");
    // Tested before the full check, so a blank IBAN gets its own reason instead of invalid_iban.
    if (utils::iban_is_blank(iban)) return {{"ok", false}, {"reason", "iban_required"}};
    const utils::IbanCheck account = utils::check_iban(iban);
    if (!account.error.empty()) {
      return {{"ok", false}, {"reason", "invalid_iban"}, {"error", account.error}};
    }
    // Stores the IBAN as the check returned it, not as typed. An id in the payload is not read
    // here.
    const int64_t id = storage_service_->save_bank_account(
        payload_text(payload, "label"), payload_text(payload, "bank_name"), account.iban,
        payload_text(payload, "swift"), payload_text(payload, "issuer_nif"),
        payload_text(payload, "issuer_name"));
    return {{"ok", true}, {"id", id}};
  });
  methods_.add({.name = "delete_bank_account"}, [this](const Args& args) -> json {
    // Tested for presence, not truth, so an id of 0 still reaches the storage service.
    const std::optional<int64_t> id = utils::to_int(args[0]);
    if (!id) throw std::invalid_argument("invalid account id: " + utils::to_str(args[0]));
    if (!storage_service_->delete_bank_account(*id)) {
      return {{"ok", false}, {"reason", "not_found"}};
    }
    return {{"ok", true}};
  });
}

}  // namespace qv::api
