// The seven languages of the interface and the documents, and how a language code that a caller
// passes or that the settings hold is read.
#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::config {

// Spanish, Catalan, English, French, German, Italian, Portuguese (European).
inline constexpr std::array<std::string_view, 7> SUPPORTED_LANGUAGES = {"es", "ca", "en", "fr",
                                                                        "de", "it", "pt"};
inline constexpr std::string_view DEFAULT_LANGUAGE = "es";

// The code with surrounding white space removed and lower-cased when that is one of the seven,
// else `fallback` unchanged. Region forms and aliases ("es-ES", "pt_PT", "cat") give `fallback`.
std::string normalize_language(std::string_view code, std::string_view fallback = DEFAULT_LANGUAGE);

// The same for a dynamic value (a setting, a bridge argument): anything but text gives
// `fallback`.
template <std::same_as<json> Value>
std::string normalize_language(const Value& code, std::string_view fallback = DEFAULT_LANGUAGE);

// True only when `code` is exactly one of the seven codes: no trimming, no case folding.
bool is_supported(std::string_view code);

// The same for a dynamic value: anything but text is not supported.
template <std::same_as<json> Value>
bool is_supported(const Value& code);

}  // namespace qv::config
