// The one escaping of text inserted into an HTML page, as element content or attribute value.
#pragma once

#include <string>
#include <string_view>

namespace qv::utils {

// Whether "'" is escaped too: pages whose attributes are all double-quoted may keep it.
enum class Apostrophe { escape, keep };

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;" (the last only
// with Apostrophe::escape); every other byte unchanged.
std::string html_escape(std::string_view text, Apostrophe apostrophe = Apostrophe::escape);

}  // namespace qv::utils
