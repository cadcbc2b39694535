// The AEAT verification QR code of an invoice: the validation address chosen by the record's
// mode, with the issuer's tax ID, the full number, the issue date and the total as parameters,
// and its image as PNG bytes.
#pragma once

#include <string>
#include <string_view>

#include "models/invoice.h"
#include "utils/qr_image.h"

namespace qv::services {

class QRService {
 public:
  // The AEAT's published hosts of its QR validation service (production and test).
  static constexpr std::string_view BASE_URL_PRODUCTION =
      "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR";
  static constexpr std::string_view BASE_URL_PREPRODUCTION =
      "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR";
  static constexpr std::string_view BASE_URL_LOCAL_COMPLIANCE =
      "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQRNoVerifactu";
  static constexpr int MODULE_PIXELS = 10;
  static constexpr int QUIET_ZONE_MODULES = 4;

  explicit QRService(bool use_production = false) : use_production_(use_production) {}

  bool use_production() const { return use_production_; }
  // The address for the mode the settings name now.
  std::string base_url() const;
  // "local_compliance" and "preproduction" give their addresses, anything else production's.
  static std::string base_url_for(std::string_view mode);

  // The address of the invoice's own mode (its `environment`), else of the settings' mode,
  // with nif, numserie, fecha and importe form-encoded.
  std::string generate_qr_url(const models::Invoice& invoice) const;
  // The code of that address; `size` has no effect.
  utils::QrBitmap generate_qr_image(const models::Invoice& invoice, int size = 200) const;
  // The image encoded in `format`; only PNG is known, in any letter case (std::invalid_argument
  // otherwise).
  std::string generate_qr_bytes(const models::Invoice& invoice,
                                const std::string& format = "PNG") const;

 private:
  bool use_production_;

  // The setting `verifactu_mode` when it is one of the three modes; otherwise, and when the
  // settings cannot be read, "production" or "preproduction" by use_production.
  std::string resolve_mode() const;
};

// application/x-www-form-urlencoded: letters, digits and "_.-~" stay, a space is "+", every
// other byte "%XX" in upper-case hexadecimal.
std::string form_encode(std::string_view value);

}  // namespace qv::services
