// The logo of each invoice series: an entry per active issuer and series in the settings, else
// the default logo. A chosen image is copied into the logo folder, the only place documents read
// logos from; the preview hands a chosen image to the page as a data address.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "config/stored_paths.h"
#include "services/documents/document_service.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/uuid.h"

namespace qv::api {
namespace {

std::string logo_key(const std::string& issuer_nif, const std::string& series) {
  return config::SecureConfig::normalise_cert_nif(issuer_nif) + "|" + utils::strip(series);
}

namespace fs = std::filesystem;

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};

// The image types of the standard extension table.
constexpr MediaType IMAGE_TYPES[] = {
    {".png", "image/png"},     {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},   {".jpe", "image/jpeg"},
    {".gif", "image/gif"},     {".bmp", "image/bmp"},
    {".webp", "image/webp"},   {".tif", "image/tiff"},
    {".tiff", "image/tiff"},   {".ico", "image/vnd.microsoft.icon"},
    {".svg", "image/svg+xml"},
};

std::string lower_extension(const fs::path& path) {
  return utils::ascii_lower(path.extension().string());
}

// The chosen logo file, once it passed the checks: its size and media type.
struct LogoFile {
  json refusal;  // null when the file may be read
  std::uintmax_t size = 0;
  std::string mime;
};

// The checks of a logo path, in order: a regular file, at most LOGO_MAX_BYTES, an image type
// by its extension.
LogoFile check_logo_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {{{"ok", false}, {"reason", "not_found"}}};
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw fs::filesystem_error("cannot read the size", path, error);
  if (size > services::LOGO_MAX_BYTES) {
    return {{{"ok", false}, {"reason", "too_large"}, {"size_bytes", size}}};
  }
  const std::string extension = lower_extension(path);
  const auto* type = std::find_if(std::begin(IMAGE_TYPES), std::end(IMAGE_TYPES),
                                  [&](const MediaType& t) { return t.extension == extension; });
  if (type == std::end(IMAGE_TYPES)) return {{{"ok", false}, {"reason", "not_an_image"}}};
  return {nullptr, size, std::string(type->mime)};
}

}  // namespace

std::string AppApi::series_logo_key(const std::string& series) const {
  return logo_key(active_issuer_nif_or_none(), series);
}

std::string AppApi::logo_for_series(const std::string& series) const {
  return logo_for_series_of(active_issuer_nif_or_none(), series);
}

std::string AppApi::logo_for_series_of(const std::string& issuer_nif,
                                       const std::string& series) const {
  if (!utils::strip(series).empty()) {
    json logos = secure_config_->get(std::string(SERIES_LOGOS_KEY), json::object());
    if (!logos.is_object()) logos = json::object();
    if (auto entry = logos.find(logo_key(issuer_nif, series)); entry != logos.end()) {
      return utils::truthy(*entry) ? config::resolve_stored(utils::to_str(*entry)) : "";
    }
  }
  const json fallback = secure_config_->get(std::string(LAST_LOGO_KEY), json());
  return utils::truthy(fallback) ? config::resolve_stored(utils::to_str(fallback)) : "";
}

json AppApi::get_logo_preview(const json& path) const {
  const std::string cleaned = utils::strip(text_or_empty(path));
  if (cleaned.empty()) return {{"ok", false}, {"reason", "empty_path"}};
  // Only an image a dialog of this run answered, or one the logo folder holds.
  if (!was_picked(cleaned) && !utils::resolve_inside(cleaned, services::logo_folder())) {
    return {{"ok", false}, {"reason", "not_allowed"}};
  }
  const LogoFile file = check_logo_file(cleaned);
  if (!file.refusal.is_null()) return file.refusal;
  const std::string bytes = utils::read_regular_file(cleaned, services::LOGO_MAX_BYTES);
  return {{"ok", true},
          {"data_url", "data:" + file.mime + ";base64," + utils::base64_encode(bytes)},
          {"mime", file.mime},
          {"size_bytes", bytes.size()}};
}

json AppApi::set_saved_logo_path(const json& path, const json& series_arg) {
  std::string stored = utils::strip(text_or_empty(path));
  const std::string series = utils::strip(text_or_empty(series_arg));
  if (!stored.empty()) {
    const fs::path folder = services::logo_folder();
    if (std::optional<fs::path> inside = utils::resolve_inside(stored, folder)) {
      stored = inside->string();
    } else {
      // Documents read logos only from the logo folder: the chosen image goes there.
      if (!was_picked(stored)) return {{"ok", false}, {"reason", "not_allowed"}};
      const LogoFile file = check_logo_file(stored);
      if (!file.refusal.is_null()) return file.refusal;
      const std::string bytes = utils::read_regular_file(stored, services::LOGO_MAX_BYTES);
      const fs::path copy = folder / ("logo-" + utils::uuid4_hex() + lower_extension(stored));
      if (!utils::create_file_atomically(copy, bytes)) {
        throw std::runtime_error("the logo copy already exists: " + copy.string());
      }
      stored = copy.string();
    }
  }
  // The settings keep a place of the data folder relative to it.
  const std::string kept = config::to_stored(stored);
  if (series.empty()) {
    save_setting(std::string(LAST_LOGO_KEY), kept);
    return {{"ok", true}, {"path", stored}};
  }
  const std::string entry = series_logo_key(series);
  if (!secure_config_->update(std::string(SERIES_LOGOS_KEY), [&](const json& current) {
        json logos = current.is_object() ? current : json::object();
        logos[entry] = kept;
        return std::optional<json>(std::move(logos));
      })) {
    throw std::runtime_error(secure_config_->get_last_error());
  }
  // The first logo of any series becomes the default, so budgets and batches print one too.
  bool wanted = false;
  const bool written = stored.empty() ||
                       secure_config_->update(std::string(LAST_LOGO_KEY), [&](const json& current) {
                         if (utils::truthy(current)) return std::optional<json>();
                         wanted = true;
                         return std::optional<json>(kept);
                       });
  if (wanted && !written) throw std::runtime_error(secure_config_->get_last_error());
  return {{"ok", true}, {"path", stored}};
}

void AppApi::register_series_logo_methods() {
  methods_.add({.name = "pick_image_file"}, [this](const Args&) -> json {
    std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"error", "no window"}};
    const std::optional<std::string> chosen = pick_file(
        *window,
        {{"Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)", "*.png;*.jpg;*.jpeg;*.gif;*.bmp"}});
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add({.name = "get_saved_logo_path",
                .failure_keys = keep_on_failure({{"path", ""}, {"exists", false}})},
               [this](const Args& args) {
                 const std::string saved = logo_for_series(text_or_empty(args[0]));
                 std::error_code error;
                 const bool exists = !saved.empty() && fs::exists(saved, error);
                 return json{{"ok", true}, {"path", exists ? saved : ""}, {"exists", exists}};
               });
  methods_.add({.name = "set_saved_logo_path"},
               [this](const Args& args) { return set_saved_logo_path(args[0], args[1]); });
  methods_.add({.name = "get_logo_preview"},
               [this](const Args& args) { return get_logo_preview(args[0]); });
}

}  // namespace qv::api
