// The event-log export: one issuer's event records of a period in one ZIP archive (each stored
// document as it was stored, a CSV register and a manifest with the counts per event type).
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"
#include "utils/loop_stop.h"

namespace qv::services {

class StorageService;

// The period holds more events than one archive takes: nothing is written.
class ExportTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An upper bound given as a bare date (YYYY-MM-DD) covering that whole day, compared as text
// with stored ISO timestamps; any other bound unchanged.
std::string inclusive_upper_bound(const std::string& date_to);

// "2025-03-14T10:22:33.123456+01:00" -> "20250314T102233".
std::string short_timestamp(std::string_view raw);

class EventExportService {
 public:
  static constexpr std::array<std::string_view, 9> CSV_HEADER = {
      "ID",   "NIF Emisor",    "Tipo Evento",     "Fecha Generacion", "Offset",
      "Hash", "Hash Anterior", "Primer Registro", "Detalle (JSON)"};
  static constexpr int64_t MAX_EVENTS = 100000;

  explicit EventExportService(StorageService& storage_service) : storage_(storage_service) {}

  // Writes the archive member by member (a temporary file renamed into place) and answers
  // {events, per_type, skipped_no_xml, issuer_nif, date_from, date_to, path}. Events in the
  // order they were stored; an empty tax ID exports every issuer, an empty bound is open.
  // Throws on any failure (ExportTooLarge when the period holds more than MAX_EVENTS). A stop
  // asked before an event ends it with nothing written: {stopped: true}.
  json export_events(const std::string& issuer_nif, const std::string& date_from,
                     const std::string& date_to, const std::filesystem::path& dest_zip,
                     const utils::LoopStop& between = {});

 private:
  StorageService& storage_;
};

}  // namespace qv::services
