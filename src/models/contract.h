// A contract of the signed-PDF workflow and its signing state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {

enum class ContractStatus { DRAFT, USER_SIGNED, SENT, RECEIVED, FULLY_SIGNED };

// The text value held by the store and the dictionary form: "draft", "user_signed", "sent",
// "received", "fully_signed".
std::string_view contract_status_value(ContractStatus status);
// The member whose value equals `text` exactly, or none.
std::optional<ContractStatus> contract_status_from_value(std::string_view text);

struct Contract {
  std::optional<int64_t> id;
  std::string title;
  std::string counterparty_name;
  std::string counterparty_email;
  // The uploaded (outgoing) or received (incoming) PDF.
  std::string pdf_path;
  // The PDF carrying the user's signature.
  std::optional<std::string> signed_pdf_path;
  // The PDF signed by both parties.
  std::optional<std::string> final_pdf_path;
  ContractStatus status = ContractStatus::DRAFT;
  utils::DateTime created_at;
  std::optional<utils::DateTime> signed_at;
  std::optional<utils::DateTime> sent_at;
  std::optional<utils::DateTime> completed_at;
  std::optional<std::string> notes;
  // The SHA-256 (hex) the row keeps of the file at each path; empty for a row of before. They
  // stay with the row: the dictionary form has none.
  std::string pdf_sha256;
  std::string signed_pdf_sha256;
  std::string final_pdf_sha256;

  // "Borrador", "Firmado", "Enviado", "Recibido", "Completado".
  std::string status_display() const;
  bool can_sign() const;          // DRAFT
  bool can_counter_sign() const;  // RECEIVED
  bool can_send() const;          // USER_SIGNED
  bool can_complete() const;      // SENT
  bool can_send_back() const;     // FULLY_SIGNED
  bool is_incoming() const;       // RECEIVED

  json to_dict() const;
  // Never fails on the content of an object: an unknown state gives DRAFT, an unreadable
  // created_at the local time now, other unreadable date-times none. Fails
  // (std::invalid_argument) when `data` is not an object.
  static Contract from_dict(const json& data);

  bool operator==(const Contract&) const = default;
};

}  // namespace qv::models
