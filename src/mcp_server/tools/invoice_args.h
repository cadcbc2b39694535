// The invoice tools' arguments (the INVOICE_INPUT and CUSTOMER fragments) and their one road to
// the invoicing form's payload: the active issuer's profile, the saved customer that fills the
// recipient's blanks and the saved bank account of a transfer. Nothing here writes or numbers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp::tools {

class ToolBridge;

inline constexpr std::array<std::string_view, 3> INVOICE_TYPES = {"F1", "F2", "F3"};

// The invoice argument properties shared by preview_invoice and issue_invoice.
const json& invoice_input();
// The recipient object of an invoice.
const json& customer();

// {ok: true, payload} or the refusal an agent can fix (issuer_not_configured,
// issuer_mismatch, invalid_invoice_type, iban_required). No active issuer throws
// services::NoActiveIssuer; arguments of the wrong JSON type throw std::invalid_argument.
json build_payload(const ToolBridge& bridge, const json& args);

// The active issuer's profile; {} when none is configured.
json active_profile(const ToolBridge& bridge);
// The first saved customer whose NIF (trimmed, upper-cased) equals `nif`, else the first whose
// name (trimmed, lower-cased) equals `name`; {} when none.
json find_customer(const ToolBridge& bridge, const std::string& name, const std::string& nif);
// {bank_name, iban, swift} of the issuer's first saved account, else of the first shared one;
// {} when there is none.
json bank_for(const ToolBridge& bridge, const std::string& issuer_nif);
// "YYYY-MM-DD" as "DD/MM/YYYY"; any other text trimmed and unchanged.
std::string ddmmyyyy(std::string_view value);

// The member's text: "" when the object lacks it or it is null; other values as their text.
std::string member_text(const json& object, const char* key);

// Readers of agent arguments. text_arg: the member's text, "" when absent or null; throws
// std::invalid_argument for any other type.
std::string text_arg(const json& args, const std::string& key);
// The member as a 64-bit integer (numbers truncated, texts as whole numbers). None for a number
// beyond 64 bits, which names no record; throws std::invalid_argument for anything else that
// does not convert.
std::optional<int64_t> id_arg(const json& args, const std::string& key);
// The withholding percent `irpf_rate`: 0 when absent, null or 0; a number, or text with a
// decimal point; throws std::invalid_argument for anything else and beyond the amount bounds.
double irpf_arg(const json& args);

}  // namespace qv::mcp::tools
