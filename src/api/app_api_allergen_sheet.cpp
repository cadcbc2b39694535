// The allergen chart of the active products, written as a workbook in the session language.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/catalogue/product_service.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {

// Registers the export that resolves a save path, gathers the active products from storage and
// writes them to a workbook, answering with the path and the number of products passed to the
// writer.
void AppApi::register_allergen_sheet_methods() {
  methods_.add({.name = "export_allergen_sheet"}, [this](const Args& args) -> json {
    const utils::DateTime today = local_now();
    // Zero padding keeps the date at eight digits: 5 March 2025 gives alergenos_20250305.xlsx.
    const std::string suggested =
        fmt::format("alergenos_{:04d}{:02d}{:02d}.xlsx", today.year, today.month, today.day);
    const SaveTarget target = resolve_save_path(utils::strip(text_or_empty(args[0])), suggested,
                                                {{"Excel (*.xlsx)", "*.xlsx"}});
    if (!target.path) return target.refusal();
    json active = json::array();
    for (json& product : storage_service_->get_all_products()) {
      const json flag = product.value("active", json());
      // A product whose flag is missing or null counts as active; only a stored falsy value such
      // as false or 0 leaves it out.
      if (flag.is_null() || utils::truthy(flag)) active.push_back(std::move(product));
    }
    if (!services::write_allergen_sheet(*target.path, active, current_lang())) {
      return {{"ok", false}, {"reason", "write_failed"}};
    }
    return {{"ok", true}, {"path", *target.path}, {"count", active.size()}};
  });
}

}  // namespace qv::api
