// The one escaping of text inserted into an HTML page, as element content or attribute value.
#pragma once

#include <string>
#include <string_view>

namespace qv::utils {

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;"; every other
// byte unchanged.
std::string html_escape(std::string_view text);

}  // namespace qv::utils
