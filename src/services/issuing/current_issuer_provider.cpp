/*
 * Answers which issuer the program acts for by asking the registry again on each call, so a change
 * of active issuer shows at the next question. The lenient readings go through get_profile: the
 * active tax ID, which get_last_series_info uses to query the invoices table, and the withholding
 * rate. acting_nif is the strict one: it reads the key and its row itself and turns a lack of
 * either into a NoActiveIssuer, whose cause selects both the message and the way out.
 */
#include "services/issuing/current_issuer_provider.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.current_issuer_provider");
}

constexpr double UNREADABLE_RATE = 15.0;

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

constexpr std::string_view CHOOSE = "Choose the issuer to act for in Settings > Issuers.";
constexpr std::string_view RETRY =
    "Try again once the store can be read (a restore may be under way).";

// `detail` is worked into the text for deleted and unreadable only; none_chosen ignores it. The
// unreadable case leaves the switch, so the last return also ends the function for the compiler.
std::string no_issuer_text(NoActiveIssuer::Cause cause, const std::string& detail) {
  switch (cause) {
    case NoActiveIssuer::Cause::none_chosen:
      return "No issuer is active. " + std::string(CHOOSE);
    case NoActiveIssuer::Cause::deleted:
      return "The active issuer " + detail + " no longer exists. " + std::string(CHOOSE);
    case NoActiveIssuer::Cause::unreadable:
      break;
  }
  return "The active issuer cannot be read: " + detail + ". " + std::string(RETRY);
}

}  // namespace

NoActiveIssuer::NoActiveIssuer(Cause cause, const std::string& detail)
    : std::runtime_error(no_issuer_text(cause, detail)), cause_(cause) {}

std::string_view NoActiveIssuer::cause_code() const {
  switch (cause_) {
    case Cause::none_chosen:
      return "none_chosen";
    case Cause::deleted:
      return "deleted";
    case Cause::unreadable:
      break;
  }
  return "unreadable";
}

std::string_view NoActiveIssuer::way_out() const {
  return cause_ == Cause::unreadable ? RETRY : CHOOSE;
}

CurrentIssuerProvider::CurrentIssuerProvider(IssuerRepository& repository) : repo_(&repository) {}

IssuerRepository& CurrentIssuerProvider::repo() const {
  IssuerRepository* repository = repo_.load();
  if (!repository) {
    repository = &get_issuer_repository();
    repo_.store(repository);
  }
  return *repository;
}

json CurrentIssuerProvider::list_issuers() const { return repo().list_issuers(); }

json CurrentIssuerProvider::get_profile() const { return repo().get_active(); }

std::string CurrentIssuerProvider::get_active_nif() const {
  // The map must be an object before value() is called, as nlohmann's value() throws on null and
  // other kinds.
  const json profile = get_profile();
  if (!profile.is_object()) return "";
  return text_or_empty(profile.value("nif", json()));
}

std::string CurrentIssuerProvider::acting_nif() const {
  std::string key;
  json profile;
  try {
    key = repo().get_active_nif();
    if (!key.empty()) profile = repo().get(key);
  } catch (const std::exception& error) {
    throw NoActiveIssuer(NoActiveIssuer::Cause::unreadable, error.what());
  }
  // Thrown outside the try on purpose: NoActiveIssuer is itself a std::exception, so inside it the
  // catch above would turn this cause into unreadable.
  if (key.empty()) throw NoActiveIssuer(NoActiveIssuer::Cause::none_chosen, "");
  // The key may name a row deleted since it was chosen, by this process or another.
  const std::string nif = profile.is_object() ? text_or_empty(profile.value("nif", json())) : "";
  // A row that is there but whose "nif" is empty or not text also ends here, and the message then
  // names the stored key.
  if (nif.empty()) throw NoActiveIssuer(NoActiveIssuer::Cause::deleted, key);
  return nif;
}

double issuer_withholding_rate(const json& profile) {
  if (!profile.is_object() || profile.empty()) return 0.0;
  // A missing activity gives null, which differs from "professional", so the rate is 0.0.
  if (profile.value("activity_type", json()) != "professional") return 0.0;
  // The default covers a missing key only. A stored null passes through both type checks to the
  // last return, which gives 15.0 too; a numeric 7 gives 7.0, and text that does not parse gives
  // 15.0.
  const json rate = profile.value("irpf_rate", json(UNREADABLE_RATE));
  if (rate.is_number()) return rate.get<double>();
  if (rate.is_string()) {
    return utils::parse_float(rate.get_ref<const std::string&>()).value_or(UNREADABLE_RATE);
  }
  return UNREADABLE_RATE;
}

double CurrentIssuerProvider::get_irpf_rate() const {
  return issuer_withholding_rate(get_profile());
}

json CurrentIssuerProvider::get_last_series_info() const {
  const std::string nif = get_active_nif();
  // Without this the query would run for the issuer ''.
  if (nif.empty()) return json::object();
  try {
    const std::string path = StorageService::resolve_db_path();
    // A reading for display: it never creates the database.
    if (!std::filesystem::exists(path)) throw std::runtime_error("no database at " + path);
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(path);
    // The higher id decides between records of the same timestamp. The columns are read below by
    // their position in the SELECT, so the two must change together.
    const json row = conn.query_one(
        "SELECT invoice_series, full_invoice_number FROM invoices "
        "WHERE issuer_nif = ? AND origin_device_id = '' "
        "ORDER BY generation_timestamp DESC, id DESC LIMIT 1",
        {nif});
    if (row.is_null()) return json::object();
    return json{{"series", text_or_empty(row[0])}, {"last_number", text_or_empty(row[1])}};
  } catch (const std::exception& error) {
    logger()->debug("Could not read last series info: {}", error.what());
    return json::object();
  }
}

bool CurrentIssuerProvider::set_active(const std::string& nif) { return repo().set_active(nif); }

CurrentIssuerProvider& get_current_issuer_provider() {
  // The static is initialised once even when threads race for it, and its default constructor
  // leaves the registry to be found by repo().
  static CurrentIssuerProvider provider;
  return provider;
}

}  // namespace qv::services
