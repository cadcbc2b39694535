// The AEAT inspection export: one issuer's invoicing records of one fiscal year in one ZIP
// archive, per trimester the record XML and the stored invoice data, with a CSV register and a
// manifest of counts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/loop_stop.h"

namespace qv::services {

class StorageService;

namespace aeat_export {
// 1 to 4 for months 1 to 12; 1 for anything else.
int trimester_for(int64_t month);
// The middle piece of the date part of an issue date; 1 when it cannot be read.
int64_t parse_month(const json& issue_date);
// Two decimals with a decimal comma ("1234,50"); "" for none; unreadable text unchanged.
std::string format_decimal_es(const json& value);
}  // namespace aeat_export

class AEATExportService {
 public:
  static constexpr std::array<std::string_view, 15> CSV_HEADER = {
      "Trimestre",     "Serie",        "Numero",          "Fecha",    "NIF Emisor",
      "Nombre Emisor", "NIF Receptor", "Nombre Receptor", "Subtotal", "IVA",
      "Total",         "Estado AEAT",  "CSV AEAT",        "Hash",     "Hash Anterior"};

  explicit AEATExportService(StorageService& storage_service) : storage_(storage_service) {}

  // The years in which the issuer (every issuer for "") has records, most recent first.
  std::vector<int64_t> available_years(const std::string& issuer_nif) const;

  // Writes the archive (a temporary file renamed into place) and answers {invoices,
  // per_trimester, skipped_no_xml, year, issuer_nif, path}; throws on any failure. A stop
  // asked before a record ends it with nothing written: {stopped: true}.
  json export_year(int64_t year, const std::string& issuer_nif,
                   const std::filesystem::path& dest_zip, const utils::LoopStop& between = {});

 private:
  StorageService& storage_;
};

}  // namespace qv::services
