// The identity of this program as a VERI*FACTU invoicing system (the SistemaInformatico block of
// every record), its usage flags, and the AEAT code tables that the program declares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::config {

// The issuers known to the local store, as far as the VERI*FACTU rules need them.
class IssuerDirectory {
 public:
  virtual ~IssuerDirectory() = default;
  // The issuers-table row whose nif equals `nif` exactly, or none; throws on a store failure.
  virtual std::optional<json> get_issuer(const std::string& nif) = 0;
  // The number of issuers; throws on a store failure.
  virtual int64_t get_issuer_count() = 0;
};

// Producer identity used when the settings name none.
inline constexpr std::string_view DEFAULT_PRODUCER_NAME = "Quorvanta Software S.L.";
inline constexpr std::string_view DEFAULT_PRODUCER_NIF = "B00000000";
inline constexpr std::string_view FALLBACK_INSTALLATION_NUMBER = "9999999999999999";

// VERIFACTU_CONFIG: read-only after it is built.
struct VerifactuConfig {
  std::string producer_name;
  std::string producer_nif;
  std::string system_name;
  std::string system_id;
  std::string version;
  std::string installation_number;
  // Starting value of the submission service's production flag.
  bool use_production = false;
  // Last-resort certificate path, relative to the working folder.
  std::string customer_certificate_path;

  // The mapping form, keys in the order above.
  json to_dict() const;
};

// Builds the configuration from the settings `verifactu_producer_name`,
// `verifactu_producer_nif` and `verifactu_installation_number` as the settings store holds them
// now; absent or empty settings, or a store that cannot be opened, give the defaults. Never
// throws.
VerifactuConfig build_verifactu_config();

// VERIFACTU_CONFIG of this process: built from the settings store on first use, never changed
// afterwards (a changed setting takes effect at the next start).
const VerifactuConfig& get_verifactu_config();

// The usage flags that go with the system identification.
struct SystemUsageFlags {
  bool verifactu_only = false;  // the system also runs in the local (No VERI*FACTU) mode
  bool other_use = false;
  bool multi_ot = true;                 // the system can invoice for several issuers
  bool indicador_multiples_ot = false;  // more than one issuer is registered
};

SystemUsageFlags system_usage_flags(int64_t issuer_count = 1);

// The flags for the store's issuer count; a count that cannot be read is logged and taken as 1.
SystemUsageFlags system_usage_flags(IssuerDirectory& issuers);

// VAT regime keys (ClaveRegimen) the program can declare; "01" is the default.
inline constexpr std::array<std::string_view, 12> SUPPORTED_CLAVE_REGIMEN = {
    "01", "02", "03", "05", "07", "09", "11", "15", "17", "18", "19", "20"};

// Operation types of an invoice line: CalificacionOperacion S1, S2, N1, N2 and OperacionExenta
// E1 to E6. Only S1 lines carry VAT.
inline constexpr std::array<std::string_view, 10> OPERATION_TYPES = {"S1", "S2", "E1", "E2", "E3",
                                                                     "E4", "E5", "E6", "N1", "N2"};

// IDType of a recipient without a Spanish tax ID (IDOtro).
inline constexpr std::array<std::string_view, 6> RECIPIENT_ID_TYPES = {"02", "03", "04",
                                                                       "05", "06", "07"};

// Equivalence-surcharge rate (percent) for a VAT rate (percent).
struct RecargoRate {
  double vat_rate;
  double recargo_rate;
};
inline constexpr std::array<RecargoRate, 3> RECARGO_RATES = {
    {{21.0, 5.2}, {10.0, 1.4}, {4.0, 0.5}}};

// The surcharge rate for exactly this VAT rate, or none when the table has no entry for it.
std::optional<double> recargo_rate_for(double vat_rate);

}  // namespace qv::config
