/*
 * Packs two callbacks into one value: the first yields a language code, the second turns a code
 * into the notice's title and body. Nothing is read until a callback runs, so building the source
 * itself touches neither settings nor tables.
 */
#include "config/instance_notice.h"

#include <nlohmann/json.hpp>

#include "config/languages.h"
#include "config/secure_config.h"
#include "config/settings.h"

namespace qv::config {

utils::single_instance::NoticeSource already_running_notice_source() {
  return {
      [] { return normalize_language(SecureConfig().get("language")); },
      [](const std::string& language) {
        const Translations& table = get_translations();
        const StringTable* strings = table.find(language);
        if (strings == nullptr) strings = &table.at(DEFAULT_LANGUAGE);
        return utils::single_instance::Notice{strings->at("already_running_title"),
                                              strings->at("already_running_body")};
      },
  };
}

}  // namespace qv::config
