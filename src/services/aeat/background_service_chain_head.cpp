// Recovery of an empty live chain's head from the records the AEAT holds of this system.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "services/aeat/background_service.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/text_case.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.background_service"); }

bool below(YearMonth a, YearMonth b) {
  return a.year < b.year || (a.year == b.year && a.month < b.month);
}

}  // namespace

json ChainHead::to_dict() const {
  return {{"hash", hash}, {"number", number}, {"date", date}, {"timestamp", timestamp}};
}

// From March 2025 with the default floor this gives 2025-03, 2025-02 and 2025-01; the next step,
// 2024-12, is below the floor and ends the loop. A start below the floor gives an empty list.
std::vector<YearMonth> months_back(int year, int month, YearMonth floor) {
  std::vector<YearMonth> months;
  for (YearMonth at{year, month}; !below(at, floor);) {
    months.push_back(at);
    at = at.month > 1 ? YearMonth{at.year, at.month - 1} : YearMonth{at.year - 1, 12};
  }
  return months;
}

std::optional<std::chrono::system_clock::time_point> generated_at(const QueriedRecord& record) {
  const std::optional<utils::DateTime> value = utils::parse_iso_datetime(record.timestamp);
  // Without an offset the text does not fix an instant, so the record cannot be ordered against
  // others and is left out of the choice.
  if (!value || !value->utc_offset_seconds) return std::nullopt;
  try {
    return utils::instant_of(*value);
  } catch (const std::out_of_range&) {
    // A time no clock of ours can hold names no head.
    return std::nullopt;
  }
}

std::optional<QueriedRecord> pick_chain_head(const std::vector<QueriedRecord>& records,
                                             const std::string& producer_nif,
                                             const std::string& system_id,
                                             const std::string& installation) {
  // These pointers refer into `records`, so the result is copied out on return.
  std::vector<const QueriedRecord*> ours;
  for (const QueriedRecord& record : records) {
    if (!record.huella.empty() && generated_at(record) && record.producer_nif == producer_nif &&
        record.system_id == system_id) {
      ours.push_back(&record);
    }
  }
  std::vector<const QueriedRecord*> here;
  for (const QueriedRecord* record : ours) {
    if (record->installation == installation) here.push_back(record);
  }
  // With no record under this installation number, the system's records from other installations
  // are used, so the chain can still be continued.
  const std::vector<const QueriedRecord*>& candidates = here.empty() ? ours : here;
  const QueriedRecord* latest = nullptr;
  for (const QueriedRecord* record : candidates) {
    // Dereferencing is safe because records without an instant were filtered out above. The strict
    // comparison keeps the first met among equal instants.
    if (latest == nullptr || *generated_at(*record) > *generated_at(*latest)) latest = record;
  }
  if (latest == nullptr) return std::nullopt;
  // Whole-second timestamps tie for records issued within one second; the chain's links tell
  // which of them came last.
  std::set<std::string> named;
  // Links are gathered from all records, not just the candidates, so a successor under another
  // installation also rules a record out. Both sides are upper-cased, so letter case cannot hide a
  // link.
  for (const QueriedRecord& record : records) {
    if (!record.previous_huella.empty()) named.insert(utils::ascii_upper(record.previous_huella));
  }
  const auto instant = *generated_at(*latest);
  // If A and B were both generated at 10:00:05 and B names A's fingerprint as its previous, A is
  // in `named` and skipped, and B is returned even if A was met first. When every tied record is
  // named, the loop finds none and `latest` stands.
  for (const QueriedRecord* record : candidates) {
    if (*generated_at(*record) == instant && !named.contains(utils::ascii_upper(record->huella))) {
      return *record;
    }
  }
  return *latest;
}

std::optional<ChainHead> BackgroundService::recover_chain_head(
    const std::string& issuer_nif, const std::string& issuer_name,
    const std::string& environment) const {
  if (environment != "preproduction" && environment != "production") return std::nullopt;
  const config::CertificatePair cert = resolve_cert(issuer_nif);
  std::error_code missing;
  if (cert.path.empty() || cert.password.empty() || !std::filesystem::exists(cert.path, missing)) {
    return std::nullopt;
  }
  const AEATService client(environment == "production", false, environment_.endpoints);
  const config::VerifactuConfig identity = environment_.verifactu_config();
  const utils::DateTime today = utils::now_madrid();
  const auto deadline = utils::now_utc() + environment_.chain_recovery_time_limit;
  // Handed to query_records to be checked during the paging. Its exception lands in the catch
  // below, so running out of time ends like any other failed query.
  const auto within_limit = [&] {
    if (utils::now_utc() >= deadline) {
      throw AeatConnectionError("the AEAT did not answer within " +
                                std::to_string(environment_.chain_recovery_time_limit.count()) +
                                " s");
    }
  };

  std::vector<QueriedRecord> found;
  try {
    for (const YearMonth month : months_back(today.year, today.month)) {
      // Read before this month's query, so one more month is asked after the first with a hit.
      // With June empty and May holding records, April is still asked and March is not.
      const bool hit_before = !found.empty();
      for (QueriedRecord& record :
           client.query_records(issuer_nif, issuer_name, month.year, month.month, cert.path,
                                cert.password, within_limit)) {
        if (record.producer_nif == identity.producer_nif &&
            record.system_id == identity.system_id) {
          found.push_back(std::move(record));
        }
      }
      if (hit_before) break;
    }
  } catch (const std::exception& error) {
    const std::string message =
        "Chain head not recovered from AEAT for " + issuer_nif + ": " + error.what();
    logger()->warn("{}", message);
    // Records found so far are dropped: in a month read only in part the latest one may be
    // missing, and continuing from an earlier record would fork the chain. An empty optional, by
    // contrast, would tell the caller there is nothing to continue.
    throw ChainHeadRecoveryFailed(message);
  }
  const std::optional<QueriedRecord> head = pick_chain_head(
      found, identity.producer_nif, identity.system_id, identity.installation_number);
  if (!head) {
    logger()->info("AEAT holds no records of this system for {}", issuer_nif);
    return std::nullopt;
  }
  logger()->info("Chain head recovered from AEAT for {}: {}", issuer_nif, head->number);
  return ChainHead{utils::ascii_upper(head->huella), head->number, head->date, head->timestamp};
}

}  // namespace qv::services
