// The tax breakdown of a registration record (Desglose, CuotaTotal) and the regime key of a
// line.
#include <cmath>
#include <string>
#include <vector>

#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using utils::XmlElement;

// One DetalleDesglose: the key of the first four fields and the sums of its lines.
struct BreakdownGroup {
  double tax_rate = 0.0;
  std::string regime_key;
  std::string operation_type;
  double surcharge_rate = 0.0;
  double base = 0.0;
  double vat = 0.0;
  double surcharge = 0.0;

  bool same_key(const BreakdownGroup& other) const {
    return tax_rate == other.tax_rate && regime_key == other.regime_key &&
           operation_type == other.operation_type && surcharge_rate == other.surcharge_rate;
  }
};

// A usable candidate key: trimmed, a single digit with a "0" before it; none when blank.
std::optional<std::string> regime_candidate(const std::string& value) {
  std::string key = utils::strip(value);
  if (key.empty()) return std::nullopt;
  if (key.size() == 1 && utils::is_ascii_digit(key[0])) key.insert(key.begin(), '0');
  return key;
}

}  // namespace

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

std::string XMLService::resolve_clave_regimen(const models::Invoice& invoice,
                                              const models::InvoiceItem* item) {
  if (auto key = regime_candidate(invoice.clave_regimen)) return *key;
  if (auto key = regime_candidate(invoice.issuer.default_clave_regimen)) return *key;
  if (item) {
    if (auto key = regime_candidate(item->regime_code)) return *key;
  }
  return "01";
}

void XMLService::append_desglose(XmlElement& registro_alta, const models::Invoice& invoice) {
  if (invoice.items.empty()) {
    throw RecordRefused(
        "The invoice has no lines: its record would carry an empty Desglose, which the AEAT "
        "schema refuses");
  }
  std::vector<BreakdownGroup> groups;
  for (const models::InvoiceItem& item : invoice.items) {
    BreakdownGroup key;
    key.operation_type = item.operation_type.empty() ? "S1" : item.operation_type;
    const bool s1 = key.operation_type == "S1";
    if (s1) {
      key.tax_rate = item.vat_rate;
      key.surcharge_rate = item.recargo_rate;
    }
    key.regime_key = resolve_clave_regimen(invoice, &item);
    BreakdownGroup* group = nullptr;
    for (BreakdownGroup& existing : groups) {
      if (existing.same_key(key)) {
        group = &existing;
        break;
      }
    }
    if (!group) group = &groups.emplace_back(std::move(key));
    group->base += item.sum_no_vat();
    if (s1) {
      group->vat += item.vat_amount();
      group->surcharge += item.recargo_amount();
    }
  }
  if (groups.size() > MAX_BREAKDOWN_GROUPS) {
    throw RecordRefused("The invoice's lines give " + std::to_string(groups.size()) +
                        " breakdown groups (rate, regime key, operation type and surcharge); the "
                        "AEAT schema allows at most 12 DetalleDesglose per record");
  }

  XmlElement& desglose = registro_alta.add(sum1("Desglose"));
  for (const BreakdownGroup& group : groups) {
    XmlElement& detail = desglose.add(sum1("DetalleDesglose"));
    const std::string& type = group.operation_type;
    const bool exempt = type.starts_with('E');
    const bool taxed = type == "S1" || type == "S2";
    detail.add(sum1("Impuesto"), "01");
    detail.add(sum1("ClaveRegimen"), group.regime_key);
    detail.add(sum1(exempt ? "OperacionExenta" : "CalificacionOperacion"), type);
    if (taxed) detail.add(sum1("TipoImpositivo"), amount_text(group.tax_rate));
    detail.add(sum1("BaseImponibleOimporteNoSujeto"), amount_text(group.base));
    if (taxed) detail.add(sum1("CuotaRepercutida"), amount_text(group.vat));
    if (group.surcharge_rate != 0) {
      detail.add(sum1("TipoRecargoEquivalencia"), amount_text(group.surcharge_rate));
      detail.add(sum1("CuotaRecargoEquivalencia"), amount_text(group.surcharge));
    }
  }
  registro_alta.add(sum1("CuotaTotal"), amount_text(invoice.cuota_total().as_double()));
}

}  // namespace qv::services
