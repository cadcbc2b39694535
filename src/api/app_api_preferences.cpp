// Application information and the preferences of the page: language, theme, date style and
// invoice template; and the responsible declaration text.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/app_api.h"
#include "api/issuer_resolution.h"
#include "config/languages.h"
#include "config/secure_config.h"
#include "config/settings.h"
#include "config/version.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/resource_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Serves and changes the page's preferences, which exist in up to three places: the secure
// configuration, a copy in memory guarded by mutex_, and the page, which hears of changes through
// emit. Language has a session value that set_language changes and a saved default that
// set_default_language writes first. Values from the page are checked against the supported ones
// before they are used, and refusals come back as answers with ok false. Stored values that are
// missing or unknown are replaced by defaults when read.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// With no style saved, documents print dates the way the default issuer's country does: the
// style of that pattern, else the first style.
std::string default_date_style(const services::StorageService& store,
                               const config::SecureConfig& settings) {
  std::optional<models::Issuer> issuer;
  // An unreadable issuer leaves the optional empty, and the default locale decides below, so the
  // date style can still be answered.
  try {
    issuer = resolve_default_issuer_object(store, settings);
  } catch (const std::exception& e) {
    logger()->warn("default issuer unreadable for the date style: {}", e.what());
  }
  const services::doc_locale::DocLocale locale =
      issuer ? services::doc_locale::locale_for(*issuer) : services::doc_locale::DocLocale{};
  // Only this exact pattern selects the second style; every other pattern, day first or year
  // first, gives the first one.
  if (locale.date_format == "%m/%d/%Y") return std::string(DATE_STYLES[1]);
  return std::string(DATE_STYLES[0]);
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const json& value) {
  // Tested first because get_ref throws when the value is not text; null or a number is simply not
  // one of the values.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(values.begin(), values.end(), text) != values.end();
}

template <std::size_t N>
json as_list(const std::array<std::string_view, N>& values) {
  json list = json::array();
  for (auto value : values) list.push_back(value);
  return list;
}

// The declaration is looked up in three languages, and any other code falls back to the English
// text.
std::string declaration_suffix(const std::string& lang) {
  if (lang == "es") return "ES";
  if (lang == "ca") return "CA";
  return "EN";
}

// The file's text with CR LF and CR line ends read as LF.
std::string read_text_lines(const std::string& path) {
  // Binary mode hands over the line ends as they are in the file, so the loop below treats them
  // alike on any platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::ios_base::failure("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string raw = buffer.str();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      // Skips the LF of a CR LF pair, so that it gives one line end and not two. The text a CR LF
      // b CR c becomes a LF b LF c.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  return text;
}

}  // namespace

std::string AppApi::default_language() const {
  return config::normalize_language(secure_config_->get("language"));
}

// Turns the false of a failed write into an exception with the configuration's last error, so that
// callers handle both kinds of failure in one catch.
void AppApi::save_setting(const std::string& key, const json& value) {
  if (!secure_config_->set(key, value)) throw std::runtime_error(secure_config_->get_last_error());
}

// The language is pending only while none is saved and there is no invoice yet. An error answers
// false, so the page does not ask because of a failed read.
bool AppApi::language_pending() const {
  try {
    if (utils::truthy(secure_config_->get("language"))) return false;
    return storage_service_->with_connection([](utils::sqlite::Connection& conn) {
      // The query gives null when it finds no row, that is, when the table is empty.
      return conn.query_value("SELECT 1 FROM invoices LIMIT 1").is_null();
    });
  } catch (const std::exception& e) {
    logger()->error("language pending check failed: {}", e.what());
    return false;
  }
}

// Changes the language of this run only and saves nothing; set_default_language is the one that
// also stores it.
json AppApi::set_language(const json& lang) {
  // Checked before the conversion below, which throws on a value that is not text.
  if (!config::is_supported(lang)) {
    return {{"ok", false},
            {"error", "Unknown language: " + utils::quoted_prefix(utils::to_str(lang))}};
  }
  std::string code = lang.get<std::string>();
  {
    // The lock covers only the assignment and ends before emit, so nothing that emit sets off runs
    // while mutex_ is held.
    std::lock_guard lock(mutex_);
    current_lang_ = code;
  }
  emit("language:changed", {{"lang", code}});
  return {{"ok", true}, {"lang", code}};
}

void AppApi::register_preference_methods() {
  methods_.add({.name = "get_app_info"}, [this](const Args&) {
    json info = json::object();
    info["version"] = config::APP_VERSION;
    info["language"] = current_lang();
    info["default_language"] = default_language();
    info["language_pending"] = language_pending();
    info["theme"] = secure_config_->get("theme", "dark");
    info["platform"] = "linux";
    info["hub_role"] = hub_role();
    info["hub_store_code"] = hub_store_code();
    return info;
  });

  methods_.add({.name = "get_translations"}, [this](const Args& args) {
    const json& lang = args[0];
    // A language given by the page wins; without one the session's language is used.
    std::string code =
        config::normalize_language(utils::truthy(lang) ? lang : json(current_lang()));
    const config::Translations& table = config::get_translations();
    const config::StringTable* strings = table.find(code);
    // A language without a table gets the default language's texts, and if that is missing too, an
    // empty object.
    if (strings == nullptr) strings = table.find(config::DEFAULT_LANGUAGE);
    return strings != nullptr ? strings->to_json() : json::object();
  });

  methods_.add({.name = "get_responsible_declaration"}, [this](const Args& args) {
    const json& lang = args[0];
    std::string code =
        config::normalize_language(utils::truthy(lang) ? lang : json(current_lang()));
    std::string suffix = declaration_suffix(code);
    try {
      std::string path =
          utils::resource_path("src_react/Declaracion_Responsable_Quorvanta_" + suffix + ".txt");
      // A missing file gets its own reason and a warning, apart from the read errors caught below.
      if (!std::filesystem::exists(path)) {
        logger()->warn("Responsible declaration file not found: {}", suffix);
        return json{{"ok", false}, {"reason", "not_found"}, {"lang", code}};
      }
      // The lang field is the language asked for, which can differ from that of the text: a code
      // other than es or ca comes with the English one.
      return json{{"ok", true}, {"lang", code}, {"text", read_text_lines(path)}};
    } catch (const std::exception& e) {
      logger()->error("get_responsible_declaration failed: {}", e.what());
      return json{{"ok", false}, {"reason", "exception"}, {"message", e.what()}, {"lang", code}};
    }
  });

  methods_.add({.name = "set_language"},
               [this](const Args& args) { return set_language(args[0]); });

  methods_.add({.name = "set_default_language"}, [this](const Args& args) {
    const json& lang = args[0];
    // An unsupported language goes through set_language for the same refusal; nothing is saved or
    // changed.
    if (!config::is_supported(lang)) return set_language(lang);
    try {
      // Saved before the session changes, so a failed write leaves the current language as it was.
      if (!secure_config_->set("language", lang)) {
        return json{{"ok", false}, {"error", "Could not save the language"}};
      }
    } catch (const std::exception& e) {
      logger()->error("Persisting language failed: {}", e.what());
      return json{{"ok", false}, {"error", e.what()}};
    }
    json answer = set_language(lang);
    answer["default_language"] = lang;
    return answer;
  });

  methods_.add({.name = "set_theme"}, [this](const Args& args) {
    const json& theme = args[0];
    // Comparing as JSON also refuses values that are not text, without a type test.
    if (theme != "light" && theme != "dark") {
      return json{{"ok", false},
                  {"error", "Unknown theme: " + utils::quoted_prefix(utils::to_str(theme))}};
    }
    // A theme that could not be saved still applies until the program ends.
    std::optional<std::string> failure;
    try {
      save_setting("theme", theme);
    } catch (const std::exception& e) {
      logger()->error("Persisting theme failed: {}", e.what());
      failure = e.what();
    }
    // Sent whether or not the save succeeded; the failure is reported afterwards in the answer.
    emit("theme:changed", {{"theme", theme}});
    if (failure) return json{{"ok", false}, {"error", *failure}};
    return json{{"ok", true}, {"theme", theme}};
  });

  methods_.add({.name = "get_date_style"}, [this](const Args&) {
    std::string style = date_style();
    // The derived style is only answered, not saved, so it keeps following the default issuer
    // until the user chooses one.
    if (style.empty()) style = default_date_style(*storage_service_, *secure_config_);
    return json{{"ok", true}, {"style", style}, {"styles", as_list(DATE_STYLES)}};
  });

  methods_.add({.name = "set_date_style"}, [this](const Args& args) {
    const json& style = args[0];
    if (!one_of(DATE_STYLES, style)) {
      return json{{"ok", false}, {"reason", "invalid"}, {"field", "style"}};
    }
    try {
      // Saved first, then copied to memory, then announced. If the write fails, date_style_ and
      // the page keep the earlier style.
      if (!secure_config_->set(std::string(DATE_STYLE_KEY), style)) {
        return json{{"ok", false}, {"error", "Could not save the date format"}};
      }
      {
        std::lock_guard lock(mutex_);
        date_style_ = style.get<std::string>();
      }
      emit(std::string(DATE_CHANNEL), {{"style", style}});
      return json{{"ok", true}, {"style", style}};
    } catch (const std::exception& e) {
      logger()->error("set_date_style failed: {}", e.what());
      return json{{"ok", false}, {"error", e.what()}};
    }
  });

  methods_.add({.name = "get_invoice_template"}, [this](const Args&) {
    json value = "default";
    try {
      value = secure_config_->get("invoice_template", "default");
    } catch (const std::exception& e) {
      logger()->error("Reading invoice_template failed: {}", e.what());
    }
    // A stored name that is not among the templates is answered as "default", and the setting
    // itself is not rewritten. A failed read ends the same way, with ok still true.
    if (!one_of(INVOICE_TEMPLATES, value)) value = "default";
    return json{{"ok", true}, {"template", value}, {"options", as_list(INVOICE_TEMPLATES)}};
  });

  methods_.add({.name = "set_invoice_template"}, [this](const Args& args) {
    const json& chosen = args[0];
    if (!one_of(INVOICE_TEMPLATES, chosen)) {
      return json{{"ok", false},
                  {"error", "Unknown template: " + utils::quoted_prefix(utils::to_str(chosen))}};
    }
    try {
      save_setting("invoice_template", chosen);
    } catch (const std::exception& e) {
      logger()->error("Persisting invoice_template failed: {}", e.what());
      // The page gets a fixed code here; the exception's text goes only to the log.
      return json{{"ok", false}, {"error", "save_failed"}};
    }
    return json{{"ok", true}, {"template", chosen}};
  });
}

}  // namespace qv::api
