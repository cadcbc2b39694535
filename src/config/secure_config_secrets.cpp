#include "config/secure_config_secrets.h"

#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/secret_protection.h"
#include "config/secure_config.h"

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

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Standard alphabet with padding, nothing else accepted.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(3 * text.size() / 4, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

bool is_protected_object(const json& value) {
  return value.is_object() && value.size() == 1 && value.contains(PROTECTED_MEMBER);
}

std::optional<std::string> read_protected(const json& value) {
  const json& encoded = value.at(PROTECTED_MEMBER);
  if (!encoded.is_string()) return std::nullopt;
  std::optional<std::string> bytes = base64_decode(encoded.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  std::string plain;
  try {
    plain = unprotect_secret(*bytes);
  } catch (const SecretProtectionError&) {
    return std::nullopt;
  }
  try {
    // Checks that the text is UTF-8 without writing it anywhere.
    (void)json(plain).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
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
    value = json::object({{PROTECTED_MEMBER, base64_encode(protect_secret(text))}});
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
