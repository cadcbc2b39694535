// The routing data of a Facturae document addressed to a public administration.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::models {

// Each field holds the value it was given (normally text), unchecked and unchanged.
struct FacturaeData {
  // "private", or "public" to write the three administrative centres.
  json shipping_channel = "private";
  // DIR3 codes: accounting office (role 01), managing body (02), processing unit (03).
  json oficina_contable = "";
  json organo_gestor = "";
  json unidad_tramitadora = "";

  // The four keys in field order, values as held.
  json to_dict() const;
  // A missing key gives the default; a present key is taken as it stands. Fails only when
  // `data` is not an object.
  static FacturaeData from_dict(const json& data);

  bool operator==(const FacturaeData&) const = default;
};

}  // namespace qv::models
