#include "config/stored_paths.h"

#include <array>
#include <cstddef>
#include <system_error>
#include <vector>

#include "config/app_data.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::config {

namespace fs = std::filesystem;

namespace {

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

std::string relative_text(const fs::path& inside, const fs::path& data) {
  return inside.lexically_relative(data).generic_string();
}

// The path itself when it lies in the data folder and exists, else the longest tail of it that
// names something there.
std::optional<fs::path> find_in_data_folder(const fs::path& stored) {
  if (stored.empty() || !stored.is_absolute()) return std::nullopt;
  const fs::path data = get_data_subdir();
  const auto existing = [&](const fs::path& path) -> std::optional<fs::path> {
    std::optional<fs::path> inside = utils::resolve_inside(path, data);
    std::error_code error;
    if (!inside || !fs::exists(*inside, error)) return std::nullopt;
    return inside;
  };
  if (utils::resolve_inside(stored, data)) return existing(stored);
  // Another data folder wrote it: the longest tail of its path that is a file of this one.
  const std::vector<fs::path> parts = parts_of(stored);
  for (std::size_t first = 0; first < parts.size(); ++first) {
    if (std::optional<fs::path> found = existing(data / tail_from(parts, first))) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> relative_form(std::string_view text) {
  const fs::path stored(utils::strip(text));
  if (stored.empty() || !stored.is_absolute()) return std::nullopt;
  const fs::path data = get_data_subdir();
  const std::optional<fs::path> data_root = utils::resolve_inside(data, data.parent_path());
  if (!data_root) return std::nullopt;
  if (std::optional<fs::path> inside = utils::resolve_inside(stored, *data_root)) {
    return relative_text(*inside, *data_root);
  }
  if (std::optional<fs::path> found = find_in_data_folder(stored)) {
    return relative_text(*found, *data_root);
  }
  // A file still where it was is the user's own, wherever it lies.
  std::error_code error;
  if (fs::exists(fs::symlink_status(stored, error))) return std::nullopt;
  const std::vector<fs::path> parts = parts_of(stored);
  // The last own folder's name with something below it: a document of another data folder.
  for (std::size_t first = parts.size(); first-- > 1;) {
    if (first + 1 < parts.size() && own_folder(parts[first])) {
      const fs::path tail = tail_from(parts, first);
      if (!utils::resolve_inside(*data_root / tail, *data_root)) return std::nullopt;
      return tail.generic_string();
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
