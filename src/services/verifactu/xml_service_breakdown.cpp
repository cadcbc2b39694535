// The tax breakdown of a registration record (Desglose, CuotaTotal): the invoice figures' rate
// rows.
#include <cmath>
#include <string>
#include <vector>

#include "models/invoice_figures.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"

namespace qv::services {

using utils::XmlElement;

// The digit count takes three characters off for the point and two decimals and one more for a
// minus sign, so "-1234.50" has 8 - 3 - 1 = 4 digits. The finite check is needed besides the
// count, because a text such as "nan" would count 0 digits and pass.
std::string XMLService::amount_text(double value) {
  const std::string text = HashService::format_amount(value);
  const std::size_t digits = text.size() - 3 - (text.starts_with('-') ? 1 : 0);
  if (!std::isfinite(value) || digits > 12) {
    throw RecordRefused("The amount " + text +
                        " does not fit the AEAT schema's amounts of at most 12 digits before the "
                        "point");
  }
  return text;
}

void XMLService::append_desglose(XmlElement& registro_alta, const models::Invoice& invoice,
                                 const models::InvoiceFigures& figures) {
  if (invoice.items.empty()) {
    throw RecordRefused(
        "The invoice has no lines: its record would carry an empty Desglose, which the AEAT "
        "schema refuses");
  }
  // The rows come ready grouped from the invoice figures; nothing is merged here, so 13 rows are
  // refused, not folded together.
  const std::vector<models::RateRow>& groups = figures.rows;
  if (groups.size() > MAX_BREAKDOWN_GROUPS) {
    throw RecordRefused("The invoice's lines give " + std::to_string(groups.size()) +
                        " breakdown groups (rate, regime key, operation type and surcharge); the "
                        "AEAT schema allows at most 12 DetalleDesglose per record");
  }

  XmlElement& desglose = registro_alta.add(sum1("Desglose"));
  for (const models::RateRow& group : groups) {
    XmlElement& detail = desglose.add(sum1("DetalleDesglose"));
    const std::string& type = group.operation_type;
    // An operation type is written under one of two element names: "E1" goes into OperacionExenta,
    // while "S1" and any type not starting with E go into CalificacionOperacion.
    const bool exempt = type.starts_with('E');
    // Rate and quota are written just for S1 and S2. Other types keep the base alone, even if
    // their row holds a VAT rate.
    const bool taxed = type == "S1" || type == "S2";
    detail.add(sum1("Impuesto"), "01");
    detail.add(sum1("ClaveRegimen"), group.regime_key);
    detail.add(sum1(exempt ? "OperacionExenta" : "CalificacionOperacion"), type);
    if (taxed) detail.add(sum1("TipoImpositivo"), amount_text(group.vat_rate));
    detail.add(sum1("BaseImponibleOimporteNoSujeto"), amount_text(group.base.to_double()));
    if (taxed) detail.add(sum1("CuotaRepercutida"), amount_text(group.vat.to_double()));
    // The rate decides, not the amount: a row with a surcharge rate whose surcharge rounds to zero
    // still writes both elements.
    if (group.surcharge_rate != 0) {
      detail.add(sum1("TipoRecargoEquivalencia"), amount_text(group.surcharge_rate));
      detail.add(sum1("CuotaRecargoEquivalencia"), amount_text(group.surcharge.to_double()));
    }
  }
  // The total is taken from the figures, not summed from the rows above, and stands beside
  // Desglose, not inside it.
  registro_alta.add(sum1("CuotaTotal"), amount_text(figures.cuota_total.to_double()));
}

}  // namespace qv::services
