// The tax breakdown a stored record states: one row per DetalleDesglose of its RegistroAlta,
// with the base and quotas exactly as the record carries them, so the books and reports post
// what the agency received instead of recomputing it from the lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/decimal.h"

namespace qv::services::record_breakdown {

struct Row {
  std::string op;          // CalificacionOperacion or OperacionExenta ("S1", "E1", ...)
  utils::Decimal rate;     // TipoImpositivo, 0 when absent
  utils::Decimal base;     // BaseImponibleOimporteNoSujeto
  utils::Decimal vat;      // CuotaRepercutida, 0 when absent
  utils::Decimal re_rate;  // TipoRecargoEquivalencia, 0 when absent
  utils::Decimal re;       // CuotaRecargoEquivalencia, 0 when absent
};

// The rows of the record's breakdown in file order; none when the text is empty, does not
// parse, holds no breakdown or carries an amount that is no decimal number.
std::optional<std::vector<Row>> of(std::string_view record_xml);

}  // namespace qv::services::record_breakdown
