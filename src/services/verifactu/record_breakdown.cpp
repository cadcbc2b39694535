#include "services/verifactu/record_breakdown.h"

#include <libxml/tree.h>

#include "utils/xml_parse.h"

namespace qv::services::record_breakdown {
namespace {

using utils::Decimal;

std::string_view local(const xmlNode* node) {
  return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

const xmlNode* first_named(const xmlNode* node, std::string_view name) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (local(node) == name) return node;
    if (const xmlNode* hit = first_named(node->children, name)) return hit;
  }
  return nullptr;
}

const xmlNode* child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && local(node) == name) return node;
  }
  return nullptr;
}

std::string text(const xmlNode* parent, std::string_view name) {
  const xmlNode* node = child(parent, name);
  return node ? utils::own_text(node) : "";
}

// An absent element reads as zero; a present one must be a decimal number.
std::optional<Decimal> amount(const xmlNode* parent, std::string_view name) {
  const std::string value = text(parent, name);
  if (value.empty()) return Decimal{0};
  return Decimal::parse(value);
}

}  // namespace

std::optional<std::vector<Row>> of(std::string_view record_xml) {
  if (record_xml.empty()) return std::nullopt;
  utils::XmlDocument doc;
  try {
    doc = utils::parse_xml(record_xml, {.read_only = true});
  } catch (const utils::XmlParseError&) {
    return std::nullopt;
  }
  const xmlNode* alta = first_named(doc.root(), "RegistroAlta");
  const xmlNode* desglose = alta ? child(alta, "Desglose") : nullptr;
  if (desglose == nullptr) return std::nullopt;
  std::vector<Row> rows;
  for (const xmlNode* node = desglose->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || local(node) != "DetalleDesglose") continue;
    Row row;
    row.op = text(node, "CalificacionOperacion");
    if (row.op.empty()) row.op = text(node, "OperacionExenta");
    const auto rate = amount(node, "TipoImpositivo");
    const auto base = amount(node, "BaseImponibleOimporteNoSujeto");
    const auto vat = amount(node, "CuotaRepercutida");
    const auto re_rate = amount(node, "TipoRecargoEquivalencia");
    const auto re = amount(node, "CuotaRecargoEquivalencia");
    if (!rate || !base || !vat || !re_rate || !re) return std::nullopt;
    row.rate = *rate;
    row.base = *base;
    row.vat = *vat;
    row.re_rate = *re_rate;
    row.re = *re;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace qv::services::record_breakdown
