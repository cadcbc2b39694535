#include "config/secure_config_secrets.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/secret_protection.h"
#include "config/secure_config.h"
#include "utils/base64.h"
#include "utils/utf8.h"

namespace qv::config::settings_secrets {
namespace {

constexpr std::string_view PROTECTED_MEMBER = "protected";

std::vector<std::string> pattern_segments(std::string_view pattern) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = pattern.find('/', start);
    segments.emplace_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

using Visitor = std::function<void(const SecretPath&, json&)>;

void visit(json& node, const std::vector<std::string>& segments, std::size_t index,
           SecretPath& path, const Visitor& visitor) {
  if (index == segments.size()) {
    visitor(path, node);
    return;
  }
  if (!node.is_object()) return;
  const std::string& segment = segments[index];
  if (segment == "*") {
    for (auto& item : node.items()) {
      path.push_back(item.key());
      visit(item.value(), segments, index + 1, path, visitor);
      path.pop_back();
    }
  } else if (auto it = node.find(segment); it != node.end()) {
    path.push_back(segment);
    visit(*it, segments, index + 1, path, visitor);
    path.pop_back();
  }
}

// Calls `visitor` for every value that stands at a secret place of `root`.
void for_each_secret(json& root, const Visitor& visitor) {
  for (std::string_view pattern : SECRET_PATHS) {
    SecretPath path;
    visit(root, pattern_segments(pattern), 0, path, visitor);
  }
}

const json* value_at(const json& root, const SecretPath& path) {
  const json* node = &root;
  for (const std::string& segment : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(segment);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

bool is_protected_object(const json& value) {
  return value.is_object() && value.size() == 1 && value.contains(PROTECTED_MEMBER);
}

std::optional<std::string> read_protected(const json& value) {
  const json& encoded = value.at(PROTECTED_MEMBER);
  if (!encoded.is_string()) return std::nullopt;
  std::optional<std::string> bytes = utils::base64_decode(encoded.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  std::string plain;
  try {
    plain = unprotect_secret(*bytes);
  } catch (const SecretProtectionError&) {
    return std::nullopt;
  }
  if (!utils::is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

}  // namespace

std::string describe(const SecretPath& path) {
  std::string out;
  for (const std::string& segment : path) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

std::vector<SecretPath> unprotect_loaded(json& root, PreservedSecrets& preserved) {
  std::vector<SecretPath> unreadable;
  for_each_secret(root, [&](const SecretPath& path, json& value) {
    if (!is_protected_object(value)) return;
    if (std::optional<std::string> plain = read_protected(value)) {
      value = std::move(*plain);
      return;
    }
    preserved[path] = value;
    unreadable.push_back(path);
    value = "";
  });
  return unreadable;
}

json file_form(const json& root, const PreservedSecrets& preserved) {
  json out = root;
  for_each_secret(out, [&](const SecretPath& path, json& value) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      if (auto it = preserved.find(path); it != preserved.end()) value = it->second;
      return;
    }
    value = json::object({{PROTECTED_MEMBER, utils::base64_encode(protect_secret(text))}});
  });
  return out;
}

void prune(PreservedSecrets& preserved, const json& root) {
  std::erase_if(preserved, [&](const auto& entry) {
    const json* value = value_at(root, entry.first);
    return value == nullptr || !value->is_string() || !value->get_ref<const std::string&>().empty();
  });
}

}  // namespace qv::config::settings_secrets
