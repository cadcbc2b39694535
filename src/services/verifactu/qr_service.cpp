/*
 * Turns an invoice into a validation address, that address into a QR bitmap and the bitmap into
 * PNG bytes, each step calling the one before. The mode that picks the host comes from the
 * invoice's environment or, failing that, from the settings, read anew on each such call. Date and
 * total use HashService's formatters, so they read as they do in the fingerprint, and amounts that
 * cannot be computed throw RecordRefused here too.
 */
#include "services/verifactu/qr_service.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/verifactu/hash_service.h"
#include "utils/logging.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

bool is_mode(std::string_view value) {
  for (std::string_view mode : config::MODES) {
    if (value == mode) return true;
  }
  return false;
}

}  // namespace

std::string form_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // Works byte by byte, so a UTF-8 "ñ" (C3 B1) becomes "%C3%B1"; the unsigned value keeps both
    // HEX indexes within 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    if (utils::is_ascii_letter(ch) || utils::is_ascii_digit(ch) || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string QRService::resolve_mode() const {
  try {
    const json value = config::SecureConfig().get("verifactu_mode");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (value.is_string() && is_mode(value.get_ref<const std::string&>())) {
      return value.get<std::string>();
    }
  } catch (const std::exception& e) {
    // An unreadable settings store counts as no setting.
    utils::get_logger("services.qr_service")->debug("Could not read verifactu_mode: {}", e.what());
  }
  // Reached for a missing, non-string or unknown setting as well as after an exception.
  return use_production_ ? "production" : "preproduction";
}

std::string QRService::base_url_for(std::string_view mode) {
  if (mode == "local_compliance") return std::string(BASE_URL_LOCAL_COMPLIANCE);
  if (mode == "preproduction") return std::string(BASE_URL_PREPRODUCTION);
  return std::string(BASE_URL_PRODUCTION);
}

std::string QRService::base_url() const { return base_url_for(resolve_mode()); }

std::string QRService::generate_qr_url(const models::Invoice& invoice) const {
  const std::string mode = is_mode(invoice.environment) ? invoice.environment : resolve_mode();
  return base_url_for(mode) + "?nif=" + form_encode(invoice.issuer.nif) +
         "&numserie=" + form_encode(invoice.full_invoice_number()) +
         "&fecha=" + form_encode(HashService::format_date(invoice.issue_date)) + "&importe=" +
         form_encode(HashService::format_amount(
             HashService::figures_of(invoice).importe_total.to_double()));
}

utils::QrBitmap QRService::generate_qr_image(const models::Invoice& invoice, int /*size*/) const {
  return utils::qr_bitmap(generate_qr_url(invoice), MODULE_PIXELS, QUIET_ZONE_MODULES);
}

std::string QRService::generate_qr_bytes(const models::Invoice& invoice,
                                         const std::string& format) const {
  // Tested before the image is made, so an unknown format costs no drawing.
  if (utils::upper(format) != "PNG") throw std::invalid_argument("unknown image format: " + format);
  return utils::png_bytes(generate_qr_image(invoice));
}

}  // namespace qv::services
