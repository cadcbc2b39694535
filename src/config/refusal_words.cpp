/*
 * Builds refusal answers by adding translated words to a JSON object. Both worded_refusal and
 * with_rule_words extract a code, values and records from their input and pass them to
 * with_refusal_words, which gets its text from refusal_text. A refusal that is waiting goes
 * through the same step first and then has some of those fields overwritten.
 */
#include "config/refusal_words.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "config/languages.h"
#include "config/placeholders.h"
#include "config/settings.h"

namespace qv::config {

std::string refusal_text(const std::string& code, const std::string& lang, const json& values) {
  const Translations& table = get_translations();
  const StringTable* strings = table.find(normalize_language(lang));
  // The fallback applies to a whole missing language table. A single string missing from an
  // existing table gives "", not the Spanish text.
  if (strings == nullptr) strings = table.find(DEFAULT_LANGUAGE);
  const std::string* found = strings == nullptr ? nullptr : strings->find("refusal_" + code);
  if (found == nullptr) return "";
  std::vector<Placeholder> filled;
  if (values.is_object()) {
    for (const auto& [name, value] : values.items()) {
      // Values that are not text are skipped, so their placeholders stay visible in the message.
      if (value.is_string()) filled.push_back({name, value.get_ref<const std::string&>()});
    }
  }
  return fill_placeholders(*found, filled);
}

json with_refusal_words(json answer, const std::string& code, const std::string& lang,
                        const json& values, const json& records) {
  answer["code"] = code;
  answer["text"] = refusal_text(code, lang, values);
  answer["records"] = records.is_array() ? records : json::array();
  answer["wait"] = false;
  return answer;
}

json worded_refusal(json answer, const std::string& lang) {
  // The object test comes first because `value` throws on other types. A missing `ok` counts as
  // true, so such an answer passes through unchanged.
  if (!answer.is_object() || answer.value("ok", json(true)) != false || answer.contains("code")) {
    return answer;
  }
  const json reason = answer.value("reason", json(nullptr));
  const std::string code = reason.is_string() && !reason.get_ref<const std::string&>().empty()
                               ? reason.get<std::string>()
                               : "failed";
  const json records = answer.value("records", json::array());
  // A copy is needed because `answer` is moved in the call below while its fields still fill the
  // placeholders.
  const json values = answer;
  return with_refusal_words(std::move(answer), code, lang, values, records);
}

json with_rule_words(json answer, const json& refusal, const std::string& lang,
                     const json& send_now) {
  const std::string rule = refusal.value("reason", "");
  const json values = refusal.value("values", json::object());
  const json awaiting = refusal.value("awaiting", json::array());
  answer = with_refusal_words(std::move(answer), rule, lang, values,
                              refusal.value("records", json::array()));
  if (awaiting.empty()) return answer;
  answer["code"] = "awaiting_agency";
  answer["rule"] = rule;
  const std::string held = answer["text"].get<std::string>();
  answer["text"] = held + (held.empty() ? "" : " ") + refusal_text("awaiting_agency", lang, values);
  answer["awaiting"] = awaiting;
  answer["wait"] = true;
  // The outer array call keeps this a list; each inner group of key and value pairs becomes an
  // object.
  answer["actions"] =
      json::array({{{"act", "wait"}},
                   {{"act", "send_now"},
                    {"records", send_now.is_array() ? send_now : json::array()}}});
  return answer;
}

}  // namespace qv::config
