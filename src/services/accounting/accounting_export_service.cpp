#include "services/accounting/accounting_export_service.h"

#include <nlohmann/json.hpp>

namespace qv::services {

const json& accounting_default_config() {
  static const json DEFAULT_CONFIG = {{"digits", 10},
                                      {"customers", "430"},
                                      {"sales", "700"},
                                      {"vat", "477"},
                                      {"irpf", "473"},
                                      {"cash", "570"},
                                      {"bank", "572"},
                                      {"sales_by_rate", json::object()},
                                      {"vat_by_rate", json::object()},
                                      {"a3_company", "00001"},
                                      {"include_collections", false},
                                      {"book_type", "E"},
                                      {"activity_code", ""},
                                      {"activity_type", ""},
                                      {"iae", ""}};
  return DEFAULT_CONFIG;
}

}  // namespace qv::services
