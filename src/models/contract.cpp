/*
 * Maps contract states to their stored and displayed texts, tells which signing step a state
 * allows, and converts contracts to and from their dictionary form. One table serves both texts
 * and the reverse lookup. The step tests only look at the current status; no method here advances
 * it, so that is left to whoever holds the contract. Reading falls back to defaults for unknown
 * states and unreadable dates.
 */
#include "models/contract.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "models/record_values.h"
#include "utils/timezone.h"

namespace qv::models {
namespace {

struct StatusEntry {
  ContractStatus status;
  std::string_view value;
  std::string_view display;
};

// Rows must stay in the order of the enum's members, because entry_of uses the member's number as
// the index: USER_SIGNED is 1 and takes the second row. A new state needs its row at the same
// position and a larger array size.
constexpr std::array<StatusEntry, 5> STATUSES = {{
    {ContractStatus::DRAFT, "draft", "Borrador"},
    {ContractStatus::USER_SIGNED, "user_signed", "Firmado"},
    {ContractStatus::SENT, "sent", "Enviado"},
    {ContractStatus::RECEIVED, "received", "Recibido"},
    {ContractStatus::FULLY_SIGNED, "fully_signed", "Completado"},
}};

// Takes declared members only, as the index is not checked against the table's size.
const StatusEntry& entry_of(ContractStatus status) {
  return STATUSES[static_cast<std::size_t>(status)];
}

// The contract's own reading of a date-time: ISO text, else none; nothing is logged.
std::optional<utils::DateTime> parse_datetime(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  // Tested before get_ref, which throws on a value that is not text; a number or null is read as
  // no date.
  if (!value || !value->is_string()) return std::nullopt;
  return utils::parse_iso_datetime(value->get_ref<const std::string&>());
}

}  // namespace

std::string_view contract_status_value(ContractStatus status) { return entry_of(status).value; }

std::optional<ContractStatus> contract_status_from_value(std::string_view text) {
  for (const StatusEntry& entry : STATUSES) {
    // The comparison is exact, so "Draft" or "sent " matches nothing, and from_dict then takes
    // DRAFT.
    if (entry.value == text) return entry.status;
  }
  return std::nullopt;
}

std::string Contract::status_display() const { return std::string(entry_of(status).display); }

// Each state passes exactly one of the can_ tests. An outgoing contract goes from signing to
// sending to completing, a received one is counter-signed, and a fully signed one can be sent
// back.
bool Contract::can_sign() const { return status == ContractStatus::DRAFT; }
bool Contract::can_counter_sign() const { return status == ContractStatus::RECEIVED; }
bool Contract::can_send() const { return status == ContractStatus::USER_SIGNED; }
bool Contract::can_complete() const { return status == ContractStatus::SENT; }
bool Contract::can_send_back() const { return status == ContractStatus::FULLY_SIGNED; }
// Tells the present state, not the origin: it turns false as soon as the status moves on from
// RECEIVED.
bool Contract::is_incoming() const { return status == ContractStatus::RECEIVED; }

json Contract::to_dict() const {
  json out = json::object();
  out["id"] = json_or_null(id);
  out["title"] = title;
  out["counterparty_name"] = counterparty_name;
  out["counterparty_email"] = counterparty_email;
  out["pdf_path"] = pdf_path;
  out["signed_pdf_path"] = json_or_null(signed_pdf_path);
  out["final_pdf_path"] = json_or_null(final_pdf_path);
  out["status"] = contract_status_value(status);
  out["created_at"] = utils::isoformat(created_at);
  out["signed_at"] = json_or_null(signed_at);
  out["sent_at"] = json_or_null(sent_at);
  out["completed_at"] = json_or_null(completed_at);
  out["notes"] = json_or_null(notes);
  return out;
}

Contract Contract::from_dict(const json& data) {
  require_object(data, "Contract");
  ContractStatus state = ContractStatus::DRAFT;
  if (const json* status = find_key(data, "status"); status && status->is_string()) {
    state = contract_status_from_value(status->get_ref<const std::string&>())
                .value_or(ContractStatus::DRAFT);
  }
  // Designated initializers must follow the order in which the struct declares its fields. The
  // three digests are read here but not written by to_dict, so a contract passed through its
  // dictionary form loses them.
  return Contract{.id = optional_int_at(data, "id"),
                  .title = text_at(data, "title", ""),
                  .counterparty_name = text_at(data, "counterparty_name", ""),
                  .counterparty_email = text_at(data, "counterparty_email", ""),
                  .pdf_path = text_at(data, "pdf_path", ""),
                  .signed_pdf_path = optional_text_at(data, "signed_pdf_path"),
                  .final_pdf_path = optional_text_at(data, "final_pdf_path"),
                  .status = state,
                  .created_at = parse_datetime(data, "created_at").value_or(utils::now_local()),
                  .signed_at = parse_datetime(data, "signed_at"),
                  .sent_at = parse_datetime(data, "sent_at"),
                  .completed_at = parse_datetime(data, "completed_at"),
                  .notes = optional_text_at(data, "notes"),
                  .pdf_sha256 = text_at(data, "pdf_sha256", ""),
                  .signed_pdf_sha256 = text_at(data, "signed_pdf_sha256", ""),
                  .final_pdf_sha256 = text_at(data, "final_pdf_sha256", "")};
}

}  // namespace qv::models
