#include "utils/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/pyconv.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Whether byte `c` is written escaped in a JSON string: the quote, the backslash and the
// control characters.
bool escaped_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The escape of a byte escaped_byte names: short where JSON has one, else \u00XX.
void append_byte_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      append_u_escape(out, c);
  }
}

void append_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (escaped_byte(c)) {
      append_byte_escape(out, c);
      ++pos;
    } else if (c < 0x7F || (c == 0x7F && !ensure_ascii)) {
      out += static_cast<char>(c);
      ++pos;
    } else {
      // An ill-formed sequence is written as U+FFFD.
      const Utf8Step step = next_code_point(text, pos);
      if (!ensure_ascii) {
        if (step.code_point < 0) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text, pos, step.length);
        }
      } else {
        uint32_t code = step.code_point < 0 ? 0xFFFD : static_cast<uint32_t>(step.code_point);
        if (code >= 0x10000) {
          code -= 0x10000;
          append_u_escape(out, 0xD800 + (code >> 10));
          append_u_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
          append_u_escape(out, code);
        }
      }
      pos += step.length;
    }
  }
  out += '"';
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  return float_repr(value);
}

class Writer {
 public:
  explicit Writer(const JsonTextOptions& options) : options_(options) {
    bool pretty = options.indent.has_value();
    item_separator_ = options.item_separator.value_or(pretty ? "," : ", ");
    key_separator_ = options.key_separator.value_or(": ");
  }

  void write(const json& value, int level) {
    switch (value.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        out_ += "null";
        break;
      case json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out_ += std::to_string(value.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        out_ += std::to_string(value.get<uint64_t>());
        break;
      case json::value_t::number_float:
        out_ += float_text(value.get<double>());
        break;
      case json::value_t::string:
        append_string(out_, value.get_ref<const std::string&>(), options_.ensure_ascii);
        break;
      case json::value_t::array:
        write_array(value, level);
        break;
      case json::value_t::object:
        write_object(value, level);
        break;
      case json::value_t::binary: {
        // The bytes as an array of their values: a json made of the bytes is binary again.
        json bytes = json::array();
        for (const std::uint8_t byte : value.get_binary()) bytes.push_back(byte);
        write_array(bytes, level);
        break;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(int level) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*options_.indent * level), ' ');
  }

  // A container at `level` is that many levels inside the outermost one.
  static void check_depth(int level) {
    if (level >= JSON_MAX_DEPTH) {
      throw JsonLimitError("JSON value nests deeper than " + std::to_string(JSON_MAX_DEPTH) +
                           " levels");
    }
  }

  void write_array(const json& value, int level) {
    check_depth(level);
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(level + 1);
      write(item, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void write_object(const json& value, int level) {
    check_depth(level);
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      members.emplace_back(&it.key(), &it.value());
    }
    if (options_.sort_keys) {
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(level + 1);
      append_string(out_, *key, options_.ensure_ascii);
      out_ += key_separator_;
      write(*item, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  const JsonTextOptions& options_;
  std::string item_separator_;
  std::string key_separator_;
  std::string out_;
};

// The non-finite float a bare word stands for at `pos` (NaN, Infinity, -Infinity), with its
// length; none for anything else.
std::optional<std::pair<double, std::size_t>> non_finite_at(std::string_view text,
                                                            std::size_t pos) {
  static constexpr std::pair<std::string_view, double> WORDS[] = {
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()}};
  for (const auto& [word, value] : WORDS) {
    if (text.substr(pos, word.size()) == word) return std::pair{value, word.size()};
  }
  return std::nullopt;
}

// The UTF-16 unit of the escape "\uXXXX" at `pos`, none when there is no such escape.
std::optional<uint32_t> u_escape_at(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "\\u" || pos + 6 > text.size()) return std::nullopt;
  uint32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

// The first position from `pos` on that holds no JSON white space.
std::size_t skip_json_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text the parser reads: the given text itself until a part of it must change, then a copy
// with each change made.
class StandardText {
 public:
  explicit StandardText(std::string_view text) : text_(text) {}

  // `replacement` in place of the `length` bytes at `pos`, a position after every earlier one.
  void replace(std::size_t pos, std::size_t length, std::string_view replacement) {
    if (!copy_) {
      copy_.emplace();
      copy_->reserve(text_.size());
    }
    copy_->append(text_.substr(copied_, pos - copied_));
    copy_->append(replacement);
    copied_ = pos + length;
  }

  bool changed() const { return copy_.has_value(); }

  std::string_view view() {
    if (!copy_) return text_;
    copy_->append(text_.substr(copied_));
    copied_ = text_.size();
    return *copy_;
  }

 private:
  std::string_view text_;
  std::optional<std::string> copy_;
  std::size_t copied_ = 0;
};

// Walks the string that opens at `pos`, each escaped lone surrogate (which the grammar allows
// and no UTF-8 text can hold) replaced by \ufffd; returns where the string ends.
std::size_t mend_string(std::string_view text, std::size_t pos, StandardText& out) {
  ++pos;
  while (pos < text.size() && text[pos] != '"') {
    if (text[pos] != '\\') {
      while (pos < text.size() && text[pos] != '"' && text[pos] != '\\') ++pos;
      continue;
    }
    const std::optional<uint32_t> unit = u_escape_at(text, pos);
    if (unit && is_high_surrogate(*unit)) {
      const std::optional<uint32_t> next = u_escape_at(text, pos + 6);
      if (next && is_low_surrogate(*next)) {
        pos += 12;
        continue;
      }
    }
    if (unit && (is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
      out.replace(pos, 6, "\\ufffd");
      pos += 6;
      continue;
    }
    pos += std::min<std::size_t>(2, text.size() - pos);
  }
  return pos < text.size() ? pos + 1 : pos;
}

// Checks JSON text as the parser reads it (grammar, escapes, UTF-8, numbers within the range of
// a double) without building anything. Refuses nesting past JSON_MAX_DEPTH rather than recurse
// deeper; lone surrogate escapes, which the reader mends, are refused too.
class StrictWalk {
 public:
  explicit StrictWalk(std::string_view text) : text_(text) {}

  std::size_t pos = 0;

  void skip_space() { pos = skip_json_space(text_, pos); }
  bool at(char c) const { return pos < text_.size() && text_[pos] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  }
  bool at_end() const { return pos == text_.size(); }

  // The string at `pos`; `inner` gets what stands between its quotes, `escaped` whether that
  // holds a backslash.
  bool string(std::string_view* inner = nullptr, bool* escaped = nullptr) {
    if (!eat('"')) return false;
    const std::size_t start = pos;
    bool any_escape = false;
    for (;;) {
      while (pos < text_.size() && plain_byte(text_[pos])) ++pos;
      if (pos >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (c == '"') break;
      if (c == '\\') {
        any_escape = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const Utf8Step step = next_code_point(text_, pos);
        if (step.code_point < 0) return false;
        pos += step.length;
      }
    }
    if (inner) *inner = text_.substr(start, pos - start);
    if (escaped) *escaped = any_escape;
    ++pos;
    return true;
  }

  // The value at `pos`, inside `depth` arrays and objects.
  bool value(int depth) {
    if (pos >= text_.size()) return false;
    switch (text_[pos]) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

 private:
  static bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  }

  bool escape() {
    if (pos + 1 >= text_.size()) return false;
    const char e = text_[pos + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      pos += 2;
      return true;
    }
    const std::optional<uint32_t> unit = u_escape_at(text_, pos);
    if (!unit || is_low_surrogate(*unit)) return false;
    if (!is_high_surrogate(*unit)) {
      pos += 6;
      return true;
    }
    const std::optional<uint32_t> low = u_escape_at(text_, pos + 6);
    if (!low || !is_low_surrogate(*low)) return false;
    pos += 12;
    return true;
  }

  bool word(std::string_view w) {
    if (text_.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }

  bool number() {
    const std::size_t start = pos;
    while (pos < text_.size() &&
           std::string_view("0123456789+-.eE").find(text_[pos]) != std::string_view::npos) {
      ++pos;
    }
    return pos > start && plain_json_number(text_.substr(start, pos - start)).has_value();
  }

  bool container(int depth, char close, bool object) {
    if (depth + 1 > JSON_MAX_DEPTH) return false;
    ++pos;
    skip_space();
    if (eat(close)) return true;
    for (;;) {
      if (object) {
        if (!string()) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  std::string_view text_;
};

// The names of one object's members as they are placed, each found in constant time: an object
// of n members costs time linear in n, never n squared.
class NamePlaces {
 public:
  // The place of `name` among those added; none when it is new.
  std::optional<std::size_t> find(std::string_view name) const {
    if (index_.empty()) {
      const auto it = std::find(few_.begin(), few_.end(), name);
      if (it == few_.end()) return std::nullopt;
      return static_cast<std::size_t>(it - few_.begin());
    }
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  // Adds `name`, which must outlive this, at the next place.
  void add(std::string_view name) {
    if (index_.empty() && few_.size() < FEW) {
      few_.push_back(name);
      return;
    }
    if (index_.empty()) {
      for (std::size_t i = 0; i < few_.size(); ++i) index_.emplace(few_[i], i);
    }
    index_.emplace(name, index_.size());
  }

 private:
  // Up to this many names are searched one by one, which costs less than a hash table.
  static constexpr std::size_t FEW = 16;
  std::vector<std::string_view> few_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Builds a json tree from the reader's events, each object's members gathered first and put in
// their map once, in one allocation: the map, a vector of pairs with constant keys, would
// otherwise copy every member already read (nested values and all) each time it grows.
class TreeBuilder {
 public:
  // With `nulls`, each null read takes the next of them (a float where one is given), in
  // document order; with `throws`, a malformed text throws the library's own exception.
  explicit TreeBuilder(const std::vector<std::optional<double>>* nulls = nullptr,
                       bool throws = false)
      : nulls_(nulls), throws_(throws) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() {
    if (nulls_ && next_null_ < nulls_->size()) {
      if (const std::optional<double>& number = (*nulls_)[next_null_++]) return add(json(*number));
    }
    return add(json(nullptr));
  }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(number_integer_t value) { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(json(value)); }
  bool string(string_t& value) { return add(json(std::move(value))); }
  bool binary(binary_t& value) { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    open_.push_back(Open{.object = true});
    return true;
  }
  bool key(string_t& name) {
    open_.back().members.emplace_back(std::move(name), json());
    return true;
  }
  bool end_object() {
    Open done = std::move(open_.back());
    open_.pop_back();
    json object(json::value_t::object);
    json::object_t& map = *object.get_ptr<json::object_t*>();
    // Reserved, so the names placed stay where `places` sees them.
    map.reserve(done.members.size());
    NamePlaces places;
    for (auto& read : done.members) {
      // A repeated name keeps its first place and takes its last value, as the library's own
      // tree does.
      if (const std::optional<std::size_t> place = places.find(read.first)) {
        (map.begin() + static_cast<std::ptrdiff_t>(*place))->second = std::move(read.second);
      } else {
        map.emplace_back(std::move(read.first), std::move(read.second));
        places.add(map.back().first);
      }
    }
    return add(std::move(object));
  }
  bool start_array(std::size_t) {
    open_.push_back(Open{.object = false, .array = json::array()});
    return true;
  }
  bool end_array() {
    json array = std::move(open_.back().array);
    open_.pop_back();
    return add(std::move(array));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if (throws_) throw error;
    return false;
  }

  json take() { return std::move(root_); }

 private:
  struct Open {
    bool object = false;
    std::vector<std::pair<std::string, json>> members;  // an object's, its last one pending
    json array;
  };
  bool add(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Open& top = open_.back(); top.object) {
      top.members.back().second = std::move(value);
    } else {
      top.array.get_ptr<json::array_t*>()->push_back(std::move(value));
    }
    return true;
  }

  const std::vector<std::optional<double>>* nulls_;
  std::size_t next_null_ = 0;
  bool throws_;
  std::vector<Open> open_;
  json root_;
};

// Finds the spared members of text the pre-scan passed, checking all that it walks: each
// element of the outermost object's array `spared.array` gets the span of its member
// `spared.member` when that holds an object, else none. False when the text cannot be taken
// apart so (malformed, an escaped key, a key written twice, no such array).
bool find_spared(std::string_view text, const SparedMembers& spared,
                 std::vector<std::optional<std::pair<std::size_t, std::size_t>>>& spans) {
  StrictWalk walk(text);
  // The members of the object at `pos`, each key handed to `visit` at its value; a visit that
  // leaves the value to the walk answers without moving.
  const auto members = [&](auto&& visit) {
    NamePlaces keys;
    ++walk.pos;
    walk.skip_space();
    if (walk.eat('}')) return true;
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!walk.string(&key, &escaped) || escaped) return false;
      if (keys.find(key)) return false;
      keys.add(key);
      walk.skip_space();
      if (!walk.eat(':')) return false;
      walk.skip_space();
      if (!visit(key)) return false;
      walk.skip_space();
      if (walk.eat('}')) return true;
      if (!walk.eat(',')) return false;
      walk.skip_space();
    }
  };
  const auto element = [&] {
    std::optional<std::pair<std::size_t, std::size_t>> span;
    const bool read = !walk.at('{') ? walk.value(2) : members([&](std::string_view key) {
      if (key != spared.member || !walk.at('{')) return walk.value(3);
      const std::size_t start = walk.pos;
      if (!walk.value(3)) return false;
      span.emplace(start, walk.pos - start);
      return true;
    });
    spans.push_back(span);
    return read;
  };
  bool found = false;
  walk.skip_space();
  if (!walk.at('{')) return false;
  const bool read = members([&](std::string_view key) {
    if (key != spared.array || !walk.at('[')) return walk.value(1);
    found = true;
    ++walk.pos;
    walk.skip_space();
    if (walk.eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      walk.skip_space();
      if (walk.eat(']')) return true;
      if (!walk.eat(',')) return false;
      walk.skip_space();
    }
  });
  walk.skip_space();
  return read && found && walk.at_end();
}

// Walks text that the reader accepted, so its grammar is taken as given.
class MemberWalk {
 public:
  explicit MemberWalk(std::string_view text) : text_(text) {}

  std::size_t pos = 0;

  void skip_space() { pos = skip_json_space(text_, pos); }
  char peek() const { return pos < text_.size() ? text_[pos] : '\0'; }

  // The string at `pos` as written between its quotes; `escaped` when it holds a backslash.
  std::string_view string(bool& escaped) {
    const std::size_t start = ++pos;
    escaped = false;
    while (pos < text_.size() && text_[pos] != '"') {
      if (text_[pos] == '\\') {
        escaped = true;
        ++pos;
      }
      ++pos;
    }
    return text_.substr(start, pos++ - start);
  }

  // The whole value at `pos`.
  std::string_view value() {
    const std::size_t start = pos;
    bool escaped = false;
    if (peek() == '"') {
      string(escaped);
    } else if (peek() == '{' || peek() == '[') {
      int depth = 0;
      do {
        const char c = text_[pos];
        if (c == '"') {
          string(escaped);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++pos;
      } while (depth > 0 && pos < text_.size());
    } else {
      while (pos < text_.size() && text_[pos] != ',' && text_[pos] != '}' && text_[pos] != ']' &&
             text_[pos] != ' ' && text_[pos] != '\t' && text_[pos] != '\n' && text_[pos] != '\r') {
        ++pos;
      }
    }
    return text_.substr(start, pos - start);
  }

 private:
  std::string_view text_;
};

}  // namespace

namespace {

// The checks of parse_json before anything is built: size, nesting, and the one pass that mends
// lone surrogates. Where non-finite words are read, each becomes null and every null met
// (written or replaced) is listed in `nulls` in document order, so the parser's value events can
// put them back.
void prescan(std::string_view text, const JsonLimits& limits, StandardText& standard,
             std::vector<std::optional<double>>& nulls) {
  if (text.size() > limits.max_bytes) {
    throw JsonLimitError("JSON text of " + std::to_string(text.size()) +
                         " bytes is over the limit of " + std::to_string(limits.max_bytes));
  }
  int depth = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == '"') {
      pos = mend_string(text, pos, standard);
      continue;
    }
    if (limits.non_finite) {
      if (auto word = non_finite_at(text, pos)) {
        standard.replace(pos, word->second, "null");
        nulls.push_back(word->first);
        pos += word->second;
        continue;
      }
      if (text.substr(pos, 4) == "null") nulls.push_back(std::nullopt);
    }
    if (c == '[' || c == '{') {
      if (++depth > limits.max_depth) {
        throw JsonLimitError("JSON text nests deeper than " + std::to_string(limits.max_depth) +
                             " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++pos;
  }
}

json parse_standard(StandardText& standard, const std::vector<std::optional<double>>& nulls,
                    bool non_finite) {
  const std::string_view parsed = standard.view();
  TreeBuilder builder(non_finite ? &nulls : nullptr, true);
  json::sax_parse(parsed.begin(), parsed.end(), &builder);
  return builder.take();
}

}  // namespace

json parse_json(std::string_view text, const JsonLimits& limits) {
  StandardText standard(text);
  std::vector<std::optional<double>> nulls;
  prescan(text, limits, standard, nulls);
  return parse_standard(standard, nulls, limits.non_finite);
}

json parse_json_sparing(std::string_view text, const JsonLimits& limits,
                        const SparedMembers& spared, std::vector<std::string_view>& texts) {
  texts.clear();
  StandardText standard(text);
  std::vector<std::optional<double>> nulls;
  prescan(text, limits, standard, nulls);
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans;
  if (limits.non_finite || standard.changed() || !find_spared(text, spared, spans)) {
    return parse_standard(standard, nulls, limits.non_finite);
  }
  // The rest is read by the parser, each spared member an empty object in it.
  std::string rest;
  std::size_t copied = 0;
  for (const auto& span : spans) {
    if (!span) continue;
    rest.append(text.substr(copied, span->first - copied));
    rest += "{}";
    copied = span->first + span->second;
  }
  rest.append(text.substr(copied));
  TreeBuilder builder;
  if (!json::sax_parse(rest.begin(), rest.end(), &builder)) {
    return parse_standard(standard, nulls, false);
  }
  json value = builder.take();
  texts.reserve(spans.size());
  for (const auto& span : spans) {
    texts.push_back(span ? text.substr(span->first, span->second) : std::string_view());
  }
  return value;
}

bool json_depth_within(const json& value, int max_depth) {
  std::vector<std::pair<const json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [item, level] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (level >= max_depth) return false;
    for (const json& child : *item) pending.emplace_back(&child, level + 1);
  }
  return true;
}

namespace {

// A string as dump_compact_json writes it; false, with nothing written, for ill-formed UTF-8.
bool append_compact_string(std::string& out, const std::string& text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;
  std::size_t pos = 0;
  const auto flush = [&] { out.append(text, run, pos - run); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!escaped_byte(c) && c < 0x80) {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = next_code_point(text, pos);
      if (step.code_point < 0) {
        out.resize(start);
        return false;
      }
      pos += step.length;
      continue;
    }
    flush();
    append_byte_escape(out, c);
    run = ++pos;
  }
  flush();
  out += '"';
  return true;
}

void append_compact(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      if (!append_compact_string(out, value.get_ref<const std::string&>())) {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      return;
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_compact(out, json(it.key()));
        out += ':';
        append_compact(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_compact_json(const json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string dump_json(const json& value, const JsonTextOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  return writer.take();
}

std::string dump_settings_json(const json& value) {
  return dump_json(value, JsonTextOptions{.indent = 4, .ensure_ascii = true});
}

json parse_trusted_json(std::string_view text) {
  json value = parse_trusted_json_or_discarded(text);
  // Read again by the library's own tree for its error.
  if (value.is_discarded()) return json::parse(text);
  return value;
}

json parse_trusted_json_or_discarded(std::string_view text) {
  TreeBuilder builder;
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return json(json::value_t::discarded);
  }
  return builder.take();
}

json parse_trusted_json_member_or_discarded(std::string_view text, std::string_view key) {
  const json::parser_callback_t only_key = [key](int depth, json::parse_event_t event,
                                                 json& parsed) {
    return depth != 1 || event != json::parse_event_t::key ||
           parsed.get_ref<const std::string&>() == key;
  };
  return json::parse(text, only_key, false);
}

bool trusted_array_elements(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  MemberWalk walk(text);
  walk.skip_space();
  if (walk.peek() != '[') return false;
  ++walk.pos;
  walk.skip_space();
  if (walk.peek() == ']') {
    ++walk.pos;
  } else {
    for (;;) {
      const std::string_view element = walk.value();
      // An unclosed string or bracket runs the walk to or past the end.
      if (element.empty() || walk.pos > text.size()) return false;
      out.push_back(element);
      walk.skip_space();
      if (walk.peek() == ']') {
        ++walk.pos;
        break;
      }
      if (walk.peek() != ',') return false;
      ++walk.pos;
      walk.skip_space();
    }
  }
  walk.skip_space();
  return walk.pos == text.size();
}

std::optional<std::string_view> plain_json_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const std::string_view inner = token.substr(1, token.size() - 2);
  for (const char c : inner) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (!is_valid_utf8(inner)) return std::nullopt;
  return inner;
}

std::optional<double> plain_json_number(std::string_view token) {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && token[i] >= '0' && token[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return std::nullopt;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + n, value);
  if (error != std::errc() || end != token.data() + n) return std::nullopt;
  return value;
}

}  // namespace qv::utils
