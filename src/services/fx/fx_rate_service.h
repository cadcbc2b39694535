// Exchange rates: a local cache of the ECB's euro reference rates beside the rates the user
// types, the ECB files and their download, the refresh after each publication and the fetch a
// lookup asks for, and the rate between two currencies on a day.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/datetime.h"
#include "utils/http_client.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// Date (ISO text as the file gives it) -> upper-case currency code -> units per euro.
using RateTable = std::map<std::string, std::map<std::string, double>>;

// An ECB file that could not be downloaded or read; never leaves the exchange-rate service.
class FxOffline : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace fx_rate_service {

inline constexpr std::string_view ECB_URL = "https://www.ecb.europa.eu/stats/eurofxref/";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ECB_FILES = {{
    {"daily", "eurofxref-daily.xml"},
    {"90d", "eurofxref-hist-90d.xml"},
    {"hist", "eurofxref-hist.zip"},
}};
inline constexpr std::string_view HIST_CSV = "eurofxref-hist.csv";
inline constexpr std::chrono::seconds TIMEOUT{10};
inline constexpr std::size_t MAX_BYTES = 8'388'608;
inline constexpr std::string_view USER_AGENT = "Quorvanta-FX/6.11";

inline constexpr std::string_view SOURCE_MANUAL = "manual";
inline constexpr std::string_view SOURCE_ECB = "ecb";
inline constexpr int MAX_GAP_DAYS = 5;
inline constexpr int RECENT_DAYS = 85;
inline constexpr double RETRY_SECONDS = 300;
inline constexpr std::string_view STATE_LAST_REFRESH = "fx_last_refresh";
// The gap days_between answers for a text that is not an ISO date.
inline constexpr int64_t FAR_APART = 1'000'000;

// The calendar date as "YYYY-MM-DD"; of a text its first 10 characters ("" stays "").
std::string iso(std::string_view text);
std::string iso(std::chrono::year_month_day date);
std::string iso(const utils::DateTime& value);

// Days from `older` to `newer` (negative when `newer` is earlier); FAR_APART when either is
// not an ISO date.
int64_t days_between(std::string_view older, std::string_view newer);

// "EUR" or one of the currencies the ECB publishes; exact and case-sensitive.
bool known(std::string_view code);

// A rate cell: a decimal number (white space around it ignored) that is finite and above 0.
std::optional<double> rate(const json& value);

// The daily or 90-day file. Throws FxOffline: "doctype_not_allowed" for a DOCTYPE or ENTITY
// declaration, "malformed_xml: ..." for text that is not well-formed XML.
RateTable parse_ecb_xml(std::string_view data);

// The history CSV; with currencies (not empty) only those columns, codes compared upper-case.
RateTable parse_ecb_csv(std::string_view text,
                        const std::optional<std::vector<std::string>>& currencies = std::nullopt);

// The history archive: its first ".csv" member (any case), read in memory. Throws FxOffline:
// "too_large" for a member declaring more than MAX_BYTES, "bad_zip: ..." for anything that is
// not a readable archive holding a sound member.
RateTable parse_ecb_zip(std::string_view data,
                        const std::optional<std::vector<std::string>>& currencies = std::nullopt);

}  // namespace fx_rate_service

// The rate between two currencies: units of dst per 1 src.
struct FxQuote {
  double rate = 0;
  std::string rate_date;
  std::string source;  // "same", "manual" or "ecb"
  json to_dict() const;
};

struct FxLatestRate {
  std::string currency;
  std::optional<double> rate;
  std::string rate_date;  // "" without a rate
  std::string source;     // "" without a rate
  json to_dict() const;
};

struct FxManualRate {
  std::string rate_date;
  std::string currency;
  std::string quote;
  double rate = 0;
  json to_dict() const;
};

class FxRateService {
 public:
  using HttpFetch = std::function<utils::HttpResponse(const utils::HttpRequest&)>;

  struct Options {
    // The currency settings ({enabled, auto_update}); none stands for an empty map.
    std::function<json()> settings_provider;
    // The HTTP exchange of every download; utils::http_request when empty.
    HttpFetch http;
    std::string ecb_url = std::string(fx_rate_service::ECB_URL);
    std::string ca_bundle_path;  // empty: the system's roots
    // Bounds establishing the connection and each wait for data.
    std::chrono::seconds timeout = fx_rate_service::TIMEOUT;
    // Today's local date; monotonic seconds for the fetch throttle; the local wall clock for
    // the stamps of the last refresh and of manual rates. The system's when empty.
    std::function<std::chrono::year_month_day()> today;
    std::function<double()> clock;
    std::function<utils::DateTime()> now;
  };

  explicit FxRateService(const StorageService& storage);
  FxRateService(const StorageService& storage, Options options);

  const StorageService& storage() const { return storage_; }
  // Where the ECB files are fetched and the roots that verify the server; set before the first
  // download.
  void set_source(std::string ecb_url, std::string ca_bundle_path) {
    options_.ecb_url = std::move(ecb_url);
    options_.ca_bundle_path = std::move(ca_bundle_path);
  }

  // --- the cache ---

  // Upserts the table's rates and answers how many were written. A rate is written only with
  // a valid ISO date no later than tomorrow, a code of three capital letters and a finite
  // value above 0; nothing is opened when none qualifies. Database errors reach the caller.
  int64_t store(const RateTable& table);
  // The newest cached day, "" for an empty cache.
  std::string latest_date() const;

  // --- lookups ---

  // Units of dst per 1 src on `on_date` (ISO text, "" for today; a later date is today):
  // manual rates first as their precedence says, else the ECB rates of one day at most
  // MAX_GAP_DAYS before the date, fetched once when `fetch` allows. None when no rate applies
  // or the lookup failed (logged).
  std::optional<FxQuote> rate(const std::string& src, const std::string& dst,
                              const std::string& on_date = "", bool fetch = true);
  // Today's rate of each currency into `book`, from what is cached, in the given order.
  std::vector<FxLatestRate> latest(const std::vector<std::string>& currencies,
                                   const std::string& book);

  // --- manual rates ---

  // One `currency` is worth `rate` (a number or numeric text) `quote` from `rate_date` on.
  // {ok: true}, or {ok: false, error: "invalid"} for a bad date, code, or a rate that is not a
  // finite number above 0. Database errors reach the caller.
  json set_manual(const std::string& currency, const std::string& quote,
                  const std::string& rate_date, const json& rate);
  bool delete_manual(const std::string& currency, const std::string& quote,
                     const std::string& rate_date);
  // Newest day first, then by currency.
  std::vector<FxManualRate> list_manual(int64_t limit = 500) const;

  // --- ECB files ---

  // Downloads and reads one file ("daily", "90d", "hist"; currencies filter "hist" only).
  // Throws FxOffline for every failed download or read, std::out_of_range for another kind.
  RateTable download(const std::string& kind,
                     const std::optional<std::vector<std::string>>& currencies = std::nullopt);

  // Fetches the newest rates: the given kind, or, when empty, the daily file while the newest
  // cached day is today or the weekday before, else the 90-day file. Records the time of a
  // success under "fx_last_refresh". Answers {ok, kind, stored, latest} or {ok: false, kind,
  // error} ("offline" for a failed download); database errors outside the download reach the
  // caller.
  json refresh(const std::string& kind = "");

  // Fetches the file covering `on_date` (the 90-day file within RECENT_DAYS of today, else the
  // history for the enabled and the given currencies), at most once per kind every
  // RETRY_SECONDS. True when it stored at least one rate; never throws for a download.
  bool ensure(const std::string& on_date, const std::vector<std::string>& currencies = {});

 private:
  struct Found {
    double value;
    std::string date;
  };
  std::optional<Found> manual(const std::string& src, const std::string& dst,
                              const std::string& on) const;
  std::optional<Found> ecb(const std::string& src, const std::string& dst,
                           const std::string& on) const;
  std::optional<Found> fresh_ecb(const std::string& src, const std::string& dst,
                                 const std::string& on, bool fetch);
  std::vector<std::string> hist_currencies() const;
  std::string today_iso() const;
  std::string daily_or_90d() const;

  // The lookups' own connection and prepared statements (fx_rate_service_lookup.cpp).
  struct Lookups;
  // Closes them; a copy inherited from the parent process is left untouched.
  struct LookupsDeleter {
    void operator()(Lookups* lookups) const;
  };
  // Runs `read` on the lookups' connection, opened (again) when none is open for this file in
  // this process.
  template <class Read>
  auto with_lookups(Read&& read) const;

  const StorageService& storage_;
  Options options_;
  mutable std::mutex lookups_mutex_;        // guards lookups_
  mutable std::unique_ptr<Lookups, LookupsDeleter> lookups_;
  std::mutex attempts_mutex_;               // guards attempts_
  std::map<std::string, double> attempts_;  // file kind -> clock at its last ensure
  std::mutex lock_;                         // held around every download and its store
};

}  // namespace qv::services
