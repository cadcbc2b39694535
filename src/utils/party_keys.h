// Internal party keys: the "~" keys that stand in the tax-ID field of a customer or an issuer
// without a tax ID. An internal key is never printed, exported or sent to a tax agency.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::utils {

// The only mark of an internal key; nothing after it is interpreted.
inline constexpr std::string_view INTERNAL_PREFIX = "~";

// True when the value, without surrounding white space, begins with "~" ("~" alone included).
bool is_internal_key(std::string_view value);

// True when the value, trimmed, has the form of a key new_issuer_key makes: "~" and 8
// upper-case hexadecimal digits. Only such a key may name settings entries and key files.
bool is_issuer_key(std::string_view value);

// The tax ID to show or export: empty for an internal key, else the value exactly as given.
std::string public_tax_id(std::string_view value);

// Raised when no free issuer key turns up (only a broken `exists` answer causes that) or the
// random source fails.
class IssuerKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers whether a key is already taken by a local issuer.
using IssuerKeyExists = std::function<bool(const std::string& key)>;

// A fresh issuer key: "~" and 8 random upper-case hexadecimal digits (32 random bits). A key
// that `exists` reports as taken is drawn again.
std::string new_issuer_key(const IssuerKeyExists& exists);

}  // namespace qv::utils
