// Summaries of an issuer's event chain: the period since the previous summary, the count of
// its events by type, stored as a snapshot and chained as a RegistroResumenEventos event.
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/registro_evento.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.event_log_service"); }

}  // namespace

// Relies on the rows coming newest first: the first summary met is the latest one, and rows.back()
// is the oldest event read. The new period begins where that summary's period ended. With no
// summary among the rows it begins at the oldest event's timestamp, and with no rows at all it is
// the fallback.
utils::DateTime EventLogService::period_start_for(const std::string& issuer_nif,
                                                  const utils::DateTime& fallback) const {
  std::vector<json> rows;
  try {
    rows = storage_.get_events({.issuer_nif = issuer_nif}, 500);
  } catch (const std::exception&) {
    // The caller passes the period's end as the fallback, so a failed read here yields a period of
    // zero length instead of an error.
    return fallback;
  }
  if (rows.empty()) return fallback;
  for (const json& row : rows) {
    if (row.value("event_type", json("")) != "RegistroResumenEventos") continue;
    const json detail = row.value("event_detail", json::object());
    // A detail that is not an object, or has no period_end, is handed on as null, which leaves
    // `end` empty.
    const auto end = models::safe_parse_date(
        detail.is_object() ? detail.value("period_end", json(nullptr)) : json(nullptr));
    if (end) return *end;
    // Older summaries are not consulted when the latest one has no readable period_end; the oldest
    // event's timestamp is used instead.
    break;
  }
  return models::safe_parse_date(rows.back().value("generation_timestamp", json(nullptr)))
      .value_or(fallback);
}

json EventLogService::build_and_append_summary(const std::string& issuer_nif,
                                               const std::string& reason,
                                               const std::optional<utils::DateTime>& period_end) {
  // The end is fixed once, so the fallback start, the query's upper bound, the summary and the
  // answer all carry the same instant.
  const utils::DateTime end = period_end ? *period_end : utils::now_madrid();
  const utils::DateTime start = period_start_for(issuer_nif, end);
  std::vector<json> rows;
  try {
    rows = storage_.get_events({.issuer_nif = issuer_nif,
                                .date_from = utils::isoformat(start),
                                .date_to = utils::isoformat(end)},
                               10000);
  } catch (const std::exception& error) {
    logger()->error("get_events failed during summary build: {}", error.what());
    // Returning before the snapshot and the append keeps a summary with false zero counts out of
    // the chain.
    return {{"ok", false}, {"error", error.what()}};
  }
  json counts = json::object();
  for (const json& row : rows) {
    const json type = row.value("event_type", json(""));
    // Rows without a usable type are left out, so the counts can add up to less than the number of
    // rows.
    if (!type.is_string() || type.get<std::string>().empty()) continue;
    const std::string key = type.get<std::string>();
    // A type not seen before starts from 0: rows of types A, B, A give {"A": 2, "B": 1}.
    counts[key] = counts.value(key, 0) + 1;
  }
  // The hashes stay empty and the timestamp unset here, because only the type and detail of the
  // event derived from this object are passed to append_event.
  const models::RegistroResumenEventos summary(
      models::RegistroResumenEventosFields{.issuer_nif = issuer_nif,
                                           .period_start = start,
                                           .period_end = end,
                                           .event_counts = counts,
                                           .reason = reason,
                                           .hash_value = "",
                                           .previous_hash = "",
                                           .generation_timestamp = std::nullopt,
                                           .system_info = environment_.system_info()});
  try {
    storage_.save_summary_snapshot(summary);
  } catch (const std::exception& error) {
    // The snapshot is secondary to the chained event, so a failure to save it does not stop the
    // append below.
    logger()->error("save_summary_snapshot failed (non-fatal): {}", error.what());
  }
  const models::RegistroEvento chained = summary.to_event();
  json answer = append_event(chained.event_type, chained.event_detail);
  // A failed or skipped append is answered as it came; the period and the counts are added only
  // when the event was really appended.
  if (answer.value("ok", false) != true || answer.contains("skipped")) return answer;
  answer["reason"] = reason;
  answer["period_start"] = utils::isoformat(start);
  answer["period_end"] = utils::isoformat(end);
  answer["event_counts"] = counts;
  return answer;
}

// Both early exits answer ok with a "skipped" reason, so callers can tell nothing to do from a
// failure. No end is passed on, so the period runs up to now.
json EventLogService::generate_periodic_summary(const std::string& reason) {
  if (!local_mode_active()) return {{"ok", true}, {"skipped", "not_local_mode"}};
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return {{"ok", true}, {"skipped", "no_active_issuer"}};
  return build_and_append_summary(nif, reason);
}

json EventLogService::generate_shutdown_summary() { return generate_periodic_summary("shutdown"); }

}  // namespace qv::services
