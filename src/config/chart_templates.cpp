/*
 * Loads the two chart templates from embedded resources and derives from them what a new book
 * needs: its account rows and its default posting configuration. templates() loads both charts
 * once, and get_template hands out references to them, which build_accounts and default_config
 * read without changing. Classification rests on code prefixes: longest_prefix picks a section,
 * and classify turns that section, or failing it the first character, into an account type.
 */
#include "config/chart_templates.h"

#include <set>
#include <stdexcept>

#include "config/verifactu_mode.h"
#include "utils/embedded_resources.h"
#include "utils/json_text.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::config {

namespace {

std::string resource(std::string_view path) {
  const std::optional<std::string_view> text = utils::embedded_resource(path);
  if (!text) throw std::runtime_error("missing chart data " + std::string(path));
  return std::string(*text);
}

// The members every template file holds besides its accounts.
ChartTemplate read_template(const json& doc) {
  // at() throws when a member is missing, so an incomplete template fails while loading instead of
  // yielding a half-filled chart. The accounts are left empty for the caller to add, because the
  // two templates store them differently.
  ChartTemplate chart;
  chart.key = doc.at("key").get<std::string>();
  for (const auto& [section, list] : doc.at("section_prefixes").items()) {
    chart.section_prefixes.emplace_back(section, list.get<std::vector<std::string>>());
  }
  chart.income_prefixes = doc.at("income_prefixes").get<std::vector<std::string>>();
  for (const auto& [digit, type] : doc.at("group_types").items()) {
    // group_types is keyed by a single character, so only the first one of the member name is
    // kept; an empty name would throw.
    chart.group_types.emplace_back(digit.at(0), type.get<std::string>());
  }
  chart.posting_map = doc.at("posting_map");
  chart.category_map = doc.at("category_map");
  chart.party_subaccounts = doc.at("party_subaccounts").get<bool>();
  chart.digits = doc.at("digits").get<int>();
  return chart;
}

// The PGC list: one "code|name" line per account.
ChartTemplate load_pgc() {
  ChartTemplate chart =
      read_template(utils::parse_json(resource("config/chart_templates/pgc_pymes.json")));
  // Stripping drops blank lines at either end of the list, which would otherwise become accounts
  // with an empty code.
  const std::string block = utils::strip(resource("config/chart_templates/pgc_pymes_accounts.txt"));
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    const size_t bar = line.find('|');
    // Only the first bar splits the line, so a name may contain further bars. The name becomes a
    // JSON text, which account_name returns unchanged for every language.
    chart.accounts.push_back({line.substr(0, bar), json(line.substr(bar + 1))});
    start = end + 1;
  }
  return chart;
}

ChartTemplate load_generic() {
  const json doc = utils::parse_json(resource("config/chart_templates/generic.json"));
  ChartTemplate chart = read_template(doc);
  for (const json& row : doc.at("accounts")) {
    chart.accounts.push_back({row.at(0).get<std::string>(), row.at(1)});
  }
  return chart;
}

bool starts_with_any(std::string_view code, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (code.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The statics are built on the first call, in this order, and live until the program ends, so the
// pointers and the references from get_template stay valid. If loading throws, the next call tries
// again.
const std::vector<const ChartTemplate*>& templates() {
  static const ChartTemplate pgc = load_pgc();
  static const ChartTemplate generic = load_generic();
  static const std::vector<const ChartTemplate*> registry = {&pgc, &generic};
  return registry;
}

bool is_template(std::string_view key) {
  for (const ChartTemplate* chart : templates()) {
    if (chart->key == key) return true;
  }
  return false;
}

const ChartTemplate& get_template(std::string_view key) {
  for (const ChartTemplate* chart : templates()) {
    if (chart->key == key) return *chart;
  }
  throw std::out_of_range("unknown chart template " + std::string(key));
}

std::string default_template_for(const std::optional<std::string>& country_code) {
  return is_spanish_country(country_code.value_or("")) ? "pgc_pymes" : "generic";
}

// Collects the bytes of one word in piece and moves them to out at each white-space character. The
// blank is written only before a later word, so runs collapse and the ends stay bare: " Café  Bar
// " becomes "cafe bar".
std::string normalise_key(std::string_view text) {
  const std::string folded = utils::lower(utils::decompose_without_marks(text));
  std::string out;
  std::string piece;
  size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < folded.size()) {
    const utils::Utf8Step step = utils::next_code_point(folded, pos);
    // A negative code point is not tested as white space; its bytes are kept as they are.
    if (step.code_point >= 0 && utils::is_space(static_cast<char32_t>(step.code_point))) {
      flush();
    } else {
      piece.append(folded, pos, step.length);
    }
    pos += step.length;
  }
  // The last word has no white space after it, so it is still in piece here.
  flush();
  return out;
}

std::string longest_prefix(
    std::string_view code,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& prefixes) {
  std::string best;
  size_t best_length = 0;
  for (const auto& [section, list] : prefixes) {
    for (const std::string& prefix : list) {
      // The strict comparison lets the earlier section win a tie and keeps an empty prefix from
      // matching. With "4" listed under one section and "47" under another, "472" goes to the
      // second.
      if (prefix.size() > best_length && code.starts_with(prefix)) {
        best = section;
        best_length = prefix.size();
      }
    }
  }
  return best;
}

// Tries three sources in turn: a balance-sheet section fixes the type, any other section means
// income or expense by income_prefixes, and a code without a section takes the type of its first
// character. A blank code, or one nothing matches, ends as an asset with no section.
Classification classify(const ChartTemplate& chart, std::string_view code) {
  const std::string trimmed = utils::strip(code);
  const std::string section = longest_prefix(trimmed, chart.section_prefixes);
  for (const SectionType& bs : BS_SECTIONS) {
    if (bs.section == section) return {std::string(bs.type), section};
  }
  if (!section.empty()) {
    return {starts_with_any(trimmed, chart.income_prefixes) ? "income" : "expense", section};
  }
  for (const auto& [digit, type] : chart.group_types) {
    if (!trimmed.empty() && trimmed.front() == digit) return {type, ""};
  }
  return {"asset", ""};
}

std::string account_name(const json& names, std::string_view lang) {
  if (names.is_object()) {
    const std::string key(lang);
    for (const std::string& pick : {key, std::string("en")}) {
      // contains must come first, because reading a missing key of a const JSON object is
      // undefined. An empty or non-text name is passed over, so the English one gets its turn.
      if (names.contains(pick) && names[pick].is_string() &&
          !names[pick].get<std::string>().empty()) {
        return names[pick].get<std::string>();
      }
    }
    if (names.empty()) return "";
    const json& first = names.begin().value();
    return first.is_string() ? first.get<std::string>() : "";
  }
  if (names.is_null()) return "";
  return names.is_string() ? names.get<std::string>() : names.dump();
}

json build_accounts(std::string_view key, std::string_view lang) {
  const ChartTemplate& chart = get_template(key);
  std::set<std::string> system;
  // The accounts that the default posting map points at are the ones marked as system rows below.
  for (const auto& [role, code] : chart.posting_map.items()) system.insert(code.get<std::string>());
  json rows = json::array();
  for (const TemplateAccount& account : chart.accounts) {
    bool has_child = false;
    for (const TemplateAccount& other : chart.accounts) {
      // The hierarchy lies in the codes alone: an account is a parent when another code begins
      // with its own. With 57, 570 and 5700 in a chart, 57 is too short to be postable, 570 has a
      // child, and only 5700 is postable.
      if (other.code != account.code && other.code.starts_with(account.code)) {
        has_child = true;
        break;
      }
    }
    const Classification kind = classify(chart, account.code);
    rows.push_back({{"code", account.code},
                    {"name", account_name(account.names, lang)},
                    {"type", kind.type},
                    {"section", kind.section},
                    {"postable", account.code.size() >= 3 && !has_child},
                    {"system", system.contains(account.code)}});
  }
  return rows;
}

json default_config(std::string_view key) {
  const ChartTemplate& chart = get_template(key);
  json methods = json::object();
  for (const MethodRole& entry : METHOD_ROLES) methods[entry.method] = entry.role;
  // The result holds copies, so a book can change its configuration without touching the shared
  // template. The three rate maps start empty.
  return {{"posting", chart.posting_map},
          {"sales_by_rate", json::object()},
          {"vat_by_rate", json::object()},
          {"recargo_by_rate", json::object()},
          {"categories", chart.category_map},
          {"methods", methods},
          {"party_subaccounts", chart.party_subaccounts},
          {"digits", chart.digits}};
}

}  // namespace qv::config
