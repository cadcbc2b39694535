/*
 * Carries the routing values of a Facturae document to and from a dictionary without checking
 * them, keeping the struct's defaults for keys that are missing.
 */
#include "models/facturae_data.h"

#include "models/record_values.h"

namespace qv::models {

json FacturaeData::to_dict() const {
  json out = json::object();
  out["shipping_channel"] = shipping_channel;
  out["oficina_contable"] = oficina_contable;
  out["organo_gestor"] = organo_gestor;
  out["unidad_tramitadora"] = unidad_tramitadora;
  return out;
}

FacturaeData FacturaeData::from_dict(const json& data) {
  require_object(data, "FacturaeData");
  FacturaeData facturae;
  // Pairs each key with a pointer to its member. A new field needs a pair here as well as a line
  // in to_dict, or its written value is ignored on reading.
  for (auto [key, field] : {std::pair{"shipping_channel", &FacturaeData::shipping_channel},
                            std::pair{"oficina_contable", &FacturaeData::oficina_contable},
                            std::pair{"organo_gestor", &FacturaeData::organo_gestor},
                            std::pair{"unidad_tramitadora", &FacturaeData::unidad_tramitadora}}) {
    if (const json* value = find_key(data, key)) facturae.*field = *value;
  }
  return facturae;
}

}  // namespace qv::models
