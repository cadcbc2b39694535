// Results as agents see them: stripped of what they must not or need not read, compacted into
// tables, and paged.
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp_server/registry.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

// Compared with the whole lowercased key, so "XML" and "Logo_Base64" go while "xml_note" stays.
constexpr std::array<std::string_view, 14> STRIP_KEYS = {
    "signed_xml",       "soap_xml",       "xml",          "xml_content",
    "hash_value",       "previous_hash",  "invoice_data", "logo_base64",
    "qr_data_uri",      "qr_image",       "qr_png",       "signature_image",
    "visual_signature", "password_record"};
// Looked for anywhere in the lowercased key, so "smtp_password_hint" is dropped as well. A new
// result field whose name contains one of these disappears from what agents see.
constexpr std::array<std::string_view, 5> SECRET_MARKERS = {"password", "secret", "api_key",
                                                            "private_key", "p12"};
constexpr std::size_t MAX_STRING = 4000;

bool stripped_key(const std::string& key) {
  const std::string folded = utils::lower(key);
  for (std::string_view exact : STRIP_KEYS) {
    if (folded == exact) return true;
  }
  if (folded.ends_with("_xml")) return true;
  for (std::string_view marker : SECRET_MARKERS) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Rebuilds the value from the leaves up. A stripped key takes its whole subtree with it, unread,
// while arrays keep their length and order because the key test applies to object members alone.
json strip(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
      if (!stripped_key(key)) out[key] = strip(item);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(strip(item));
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The byte size can't be below the character count, so the cheap test spares most strings the
    // counting. 3,000 two-byte characters are 6,000 bytes, pass the first test, fail the second
    // and stay whole.
    if (text.size() > MAX_STRING && utils::char_count(text) > MAX_STRING) {
      return utils::first_chars(text, MAX_STRING) + "…[truncated]";
    }
  }
  return value;
}

// Decides which columns compact drops. Numbers fall through to false, so a column of zeros is
// kept: a total of 0 is information, a false flag is not.
bool empty_value(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

json midnight(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // "2025-03-01T00:00:00" has 19 characters and becomes "2025-03-01". A value with a zone or
    // fractions is longer and stays as it is.
    if (text.size() == 19 && text.ends_with("T00:00:00")) return text.substr(0, 10);
  }
  return value;
}

bool all_objects(const json& list) {
  for (const json& item : list) {
    if (!item.is_object()) return false;
  }
  return true;
}

// The integer value of a paging argument, or none when it has none.
std::optional<int64_t> whole(const json& value) {
  // Text that is no integer gives none, which lets paginate fall back to its default instead of
  // failing the call.
  if (value.is_string()) return utils::parse_int(value.get<std::string>());
  if (value.is_number() || value.is_boolean()) return utils::to_int(value);
  return std::nullopt;
}

}  // namespace

json shape(const json& value) { return strip(value); }

// Turns an array of objects into one table, so keys are written once instead of per row.
// [{"a":1,"b":false},{"a":2,"c":[]}] becomes columns ["a"] with rows [[1],[2]]. Cells are
// compacted in turn, so a list inside a row becomes a table of its own.
json compact(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) out[key] = compact(item);
    return out;
  }
  if (value.is_array()) {
    // all_objects is true for an empty array, hence the separate test: an empty list stays []
    // rather than a table without columns. Mixed arrays are compacted item by item.
    if (value.empty() || !all_objects(value)) {
      json out = json::array();
      for (const json& item : value) out.push_back(compact(item));
      return out;
    }
    // Gathered over all rows in the order first met, since rows may have different keys.
    std::vector<std::string> columns;
    for (const json& row : value) {
      for (const auto& [key, item] : row.items()) {
        if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
      }
    }
    // A column goes only when each row lacks it or holds an empty value there. One filled cell
    // keeps it for the whole table.
    std::erase_if(columns, [&value](const std::string& column) {
      for (const json& row : value) {
        auto it = row.find(column);
        if (it != row.end() && !empty_value(*it)) return false;
      }
      return true;
    });
    json rows = json::array();
    for (const json& row : value) {
      json cells = json::array();
      for (const std::string& column : columns) {
        auto it = row.find(column);
        // A missing key becomes null, so the cells of a row keep lining up with the columns.
        cells.push_back(it == row.end() ? json(nullptr) : compact(*it));
      }
      rows.push_back(cells);
    }
    return {{"columns", columns}, {"rows", rows}};
  }
  return midnight(value);
}

json paginate(const json& rows, const json& args, int default_limit, int maximum) {
  auto arg = [&args](const char* key) {
    return args.is_object() ? args.value(key, json(nullptr)) : json(nullptr);
  };
  json limit_value = arg("limit");
  int64_t limit = default_limit;
  // The limit is not tested for truthiness as the offset is: 0 has to survive, because it asks for
  // the total without rows. Text such as "abc" gets the default.
  if (!limit_value.is_null() && limit_value != "")
    limit = whole(limit_value).value_or(default_limit);
  // With a maximum of 100, a limit of 500 becomes 100 and -5 becomes 0.
  limit = std::max<int64_t>(std::min<int64_t>(limit, maximum), 0);
  json offset_value = arg("offset");
  int64_t offset = utils::truthy(offset_value) ? whole(offset_value).value_or(0) : 0;
  offset = std::max<int64_t>(offset, 0);
  const int64_t total = rows.is_array() ? static_cast<int64_t>(rows.size()) : 0;
  // Compared as what is left after the offset, so an offset near 2^63 cannot wrap.
  const int64_t left = offset < total ? total - offset : 0;
  json items = json::array();
  // With 25 rows, offset 20 and limit 10, left is 5: rows 20 to 24 are sent and has_more is false.
  // With limit 0 nothing is sent, and has_more is true while rows are left.
  for (int64_t i = 0; i < std::min(left, limit); ++i) items.push_back(rows[offset + i]);
  return {{"ok", true},       {"items", items}, {"total", total},
          {"offset", offset}, {"limit", limit}, {"has_more", limit < left}};
}

}  // namespace qv::mcp
