#include "config/stored_paths.h"

#include <array>
#include <cstddef>
#include <vector>

#include "config/app_data.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::config {

namespace fs = std::filesystem;

namespace {

// The data folder's name in every application data folder (config::get_data_subdir).
constexpr std::string_view DATA_FOLDER = "data";
// The folders of a data folder where the program writes the files its rows name.
constexpr std::array<std::string_view, 11> OWN_FOLDERS = {
    "invoices", "keys",        "contracts", "budgets", "facturae", "received",
    "remesas",  "sales_notes", "reports",   "logos",   "hub"};

bool own_folder(const fs::path& name) {
  for (std::string_view folder : OWN_FOLDERS) {
    if (name == folder) return true;
  }
  return false;
}

std::vector<fs::path> parts_of(const fs::path& stored) {
  const fs::path normal = stored.lexically_normal().relative_path();
  return {normal.begin(), normal.end()};
}

fs::path tail_from(const std::vector<fs::path>& parts, std::size_t first) {
  fs::path tail;
  for (std::size_t i = first; i < parts.size(); ++i) tail /= parts[i];
  return tail;
}

}  // namespace

std::optional<std::string> relative_form(std::string_view text) {
  const fs::path stored(utils::strip(text));
  if (stored.empty() || !stored.is_absolute()) return std::nullopt;
  const fs::path data = get_data_subdir();
  const std::optional<fs::path> data_root = utils::resolve_inside(data, data.parent_path());
  if (!data_root) return std::nullopt;
  if (std::optional<fs::path> inside = utils::resolve_inside(stored, *data_root)) {
    return inside->lexically_relative(*data_root).generic_string();
  }
  // Another data folder's: "data", one of its own folders and what lies below it.
  const std::vector<fs::path> parts = parts_of(stored);
  for (std::size_t first = parts.size(); first-- > 1;) {
    if (parts[first - 1] == DATA_FOLDER && first + 1 < parts.size() && own_folder(parts[first])) {
      return tail_from(parts, first).generic_string();
    }
  }
  return std::nullopt;
}

std::string to_stored(std::string_view path) {
  const std::string text = utils::strip(path);
  return relative_form(text).value_or(text);
}

std::string resolve_stored(std::string_view text) {
  const std::string stored = utils::strip(text);
  if (stored.empty()) return stored;
  std::optional<std::string> relative = stored;
  if (fs::path(stored).is_absolute()) {
    relative = relative_form(stored);
    if (!relative) return stored;
  }
  const fs::path normal = fs::path(*relative).lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return std::string();
  return (fs::path(get_data_subdir()) / normal).string();
}

}  // namespace qv::config
