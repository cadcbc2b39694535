// The invoice form payload: the one JSON object that describes an invoice to issue, whoever
// produced it (the page, the agent tools, templates, cloning, recurring generation). Its
// readers and the two checks that run on it before an invoice is built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::api {

// The alpha-3 country of an issuer from its tax ID and the code the payload gives (null when it
// gives none); the bridge's issuer_country.
using IssuerCountryLookup = std::function<std::string(const std::string& nif, const json& given)>;

// --- readers: "empty" is absent, null, "", [], {}, 0 or false ---

// The value under `key` of an object, or null when it is empty.
json payload_value(const json& object, std::string_view key);
// `key` as an object: {} when empty; throws std::invalid_argument when it is set to anything
// else.
json payload_object(const json& object, std::string_view key);
// `key` as trimmed text: "" when empty; throws std::invalid_argument when it is set to
// anything but text.
std::string payload_text(const json& object, std::string_view key);
// The same text as it was given, untrimmed: for a rule that says itself what it drops (an IBAN).
std::string payload_given_text(const json& object, std::string_view key);
// The party keys (name, nif, address, email, phone, postal_code, town, province) an issuer or
// recipient object holds, values as given, for the party record's own reader.
json payload_party(const json& party);
// The invoice type: trimmed, upper-cased, "F1" when empty.
std::string payload_invoice_type(const json& payload);

// --- checks ---

// The reason codes of the missing or invalid fields, in check order; empty when the payload may
// be built. Throws std::invalid_argument for a payload that is not an object, and for an issuer
// (or, unless the type is "F2", a recipient) that is set but not an object.
std::vector<std::string> validate_invoice_payload(const json& payload,
                                                  const IssuerCountryLookup& issuer_country);

// Why the payload's bank account (`banking` `iban`) fails the IBAN rule
// (models::prepare_new_document_iban), or "" when it passes or there is none.
std::string payload_iban_error(const json& payload);

// The tax agency's objection to the recipient's foreign identifier, in Spanish, or "" when it
// has none (always for a recipient without an identifier type).
std::string payload_recipient_id_error(const json& payload);

}  // namespace qv::api
