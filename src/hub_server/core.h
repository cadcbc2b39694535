// The hub: a tenant-scoped store of replicated records over hub.db (devices, push, pull), its
// protocol error, the dispatcher that turns one request into one core call, and the shared
// bearer-token authenticator of the standalone hub.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Full JSON: the request and answer records hold values.
#include <nlohmann/json.hpp>

#include "hub_server/hub_run.h"
#include "hub_server/registration_limit.h"
#include "utils/json_fwd.h"
#include "utils/sqlite_wal.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::hub {

inline constexpr std::string_view HUB_VERSION = "1.0";
// The hub's own copy of the replicated tables; membership is exact.
inline constexpr std::array<std::string_view, 7> SYNC_TABLES = {
    "invoices", "eventos", "budgets", "spendings", "recurring_spendings", "payments", "app_users"};
inline constexpr std::array<std::string_view, 2> ROLES = {"store", "manager"};
inline constexpr int64_t MAX_PUSH_RECORDS = 200;
inline constexpr int64_t MAX_PUSH_BYTES = 20971520;
inline constexpr int64_t MAX_PULL_LIMIT = 1000;
// The shortest secret a device may offer for itself at registration.
inline constexpr size_t MIN_DEVICE_SECRET = 32;
// How long the standalone hub waits for the next bytes of a request.
inline constexpr int HUB_READ_TIMEOUT_SECONDS = 5;
inline constexpr size_t STORE_CODE_MAX = 32;
// Roster pages: the default and the largest.
inline constexpr int64_t DEVICES_PAGE = 100;
inline constexpr int64_t MAX_DEVICES_PAGE = 500;
// How long a hand-over's claim code stays good by default.
inline constexpr std::chrono::seconds CLAIM_CODE_LIFETIME{86400};
// How long a retired device's delivery of what it held waits for its next page, and how long it
// stays open at most from its first page.
inline constexpr std::chrono::seconds RETIRED_DELIVERY_WAIT{600};
inline constexpr std::chrono::seconds RETIRED_DELIVERY_SPAN{3600};
// Who hands over from the hub's own command line.
inline constexpr std::string_view COMMAND_LINE_GRANTOR = "hub command line";

// A refusal of the protocol: the HTTP status, a snake-case reason and a message (the reason
// when none is given).
class HubError : public std::runtime_error {
 public:
  HubError(int status, std::string reason, std::string message = "");
  int status;
  std::string reason;
  std::string message;
  // {ok: false, error, message}
  json to_dict() const;
};

// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SS+00:00".
std::string now();

// A request body read through the bounded JSON reader (at most MAX_PUSH_BYTES, nested no
// deeper than the reader's limit). Each record's payload object is checked but not built: it is
// an empty object in `value`, its text in `payload_texts` (slices of the text read).
struct RequestBody {
  json value;
  std::vector<std::string_view> payload_texts;
};

// None for malformed, too large or too deep text.
std::optional<RequestBody> parse_body(std::string_view text);

// A request value as bounded text: false-like values empty, other non-texts their text form,
// Unicode white space trimmed, then cut to `limit` code points.
std::string s_(const json& value, size_t limit = 200);

// A store code as the hub keeps and compares it: cut to STORE_CODE_MAX, then read by the
// program's one store-code rule (utils/store_code). Whether it is a store code is checked apart:
// codes from before the rule stay with the devices that hold them.
std::string store_code_of(const json& value);

// A claim code as typed, the form its digest is taken of: dashes and white space dropped, upper
// case, and the digits 0, 1 and 8 read as the letters O, I and B they are mistaken for.
std::string claim_code_form(std::string_view typed);

// The hand-overs' claim codes: how long one stays good, and the wall clock that says when it
// was issued, used or runs out.
struct HandOverRules {
  std::chrono::seconds claim_lifetime = CLAIM_CODE_LIFETIME;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// Who a request comes from: the X-Device-Id and X-Device-Secret headers.
struct DeviceCredentials {
  std::string device_id;
  std::string secret;
};

// Whether a HubCore answers installations (a run of the hub, appended to the folder's runs) or
// only does one command on the folder beside a hub that may be running (no run of it).
enum class HubUse { serving, command };

class HubCore {
 public:
  // Builds the schema on `db_path` (its folder must exist). `mode` is only reported by health.
  explicit HubCore(std::string db_path, std::string mode = "standalone",
                   RegistrationLimits limits = {}, HandOverRules hand_overs = {},
                   HubUse use = HubUse::serving);

  const std::string& db_path() const { return db_path_; }
  const std::string& mode() const { return mode_; }

  void ensure_tenant(const std::string& tenant_id);
  // Binds the device to a secret of its own, answered as "device_secret" (the hub keeps only
  // its digest): the one the device offers in X-Device-Secret (MIN_DEVICE_SECRET characters
  // or more), else a new one. A device registered with a secret registers again only with it.
  // The first manager is the device that registers as one while the tenant has none; after
  // that a manager, a change of role, a store code held by another device, a device whose
  // secret is lost and a device registered before devices had secrets come only with the
  // body's "claim_code" of a hand-over (hand_over) for exactly that device, role and store code,
  // once and before it runs out; the device that claimed it asks again with the same secret and
  // code as a device registered. A claim retires the device it replaces (the holder of its store
  // code, else the one the hand-over names) and brings that device's records, which the
  // device's pulls then carry once; a device once retired is named by no later claim (409
  // bad_replaces), and is answered 403 device_retired. No registration, claim or hand-over
  // leaves a hub that has a manager without one (409 last_manager). A device's own request keeps
  // its store code, and a new one takes no code whose records are at the hub. A store code must fit
  // the store-code rule, unless the device holds it already or it was handed over. Answers the
  // device's own entry. New devices are limited per tenant and per `source` address, refusals per
  // address (429 too_many_registrations); a device that registers again with its own secret, or
  // with a claim code, is not, but an address that brought too many refused claim codes is refused
  // the next before it is compared. The answer's "series_owners" says whose each series is (as
  // pull's).
  json register_device(const std::string& tenant_id, const json& body,
                       const DeviceCredentials& caller = {}, const std::string& source = "");
  // A manager's device names the device that may register next with {role, store_code,
  // replaces}: it takes the store code over from its holder, or the place of the device
  // `replaces` names (which holds that role and store code), with that device's records; or it
  // registers again with a new secret after it lost its own. Answers the one-time "claim_code" the
  // registration must bring (the hub keeps only its digest); a new hand-over for the same
  // device voids the one before. The secret stays the named device's own: nothing of it
  // passes through the manager.
  json hand_over(const std::string& tenant_id, const DeviceCredentials& manager, const json& body);
  // The same, by the hub's operator at its command line (COMMAND_LINE_GRANTOR): the recovery of
  // last resort, when no manager's device can hand over any more.
  json hand_over_locally(const std::string& tenant_id, const json& body);
  // One page of the roster, stores first; answers only the device the secret belongs to. A
  // manager's device also gets the tenant's latest hand-overs: open, expired or used (when and
  // from which address).
  json list_devices(const std::string& tenant_id, const DeviceCredentials& device,
                    const json& offset = 0, const json& limit = DEVICES_PAGE);
  // A store's device pushes only rows of its own store code and no user rows; every row is
  // recorded as the pushing device's. An invoice is known by its record's own issuer, series,
  // number and previous fingerprint, never by its envelope's doc_key. Numbers are the issuer's
  // and series' over every installation; a chain is an installation's own, per issuer and
  // environment, whatever the series (the device in a retired one's place goes on with it). A
  // series is the installation's that the hub first took an invoice in (series whose reference
  // keys fold alike are one): a new invoice in another's, in its place, is rejected
  // "series_taken", named with "series_owner" and a "message" of the act that lets the device go
  // on, and stays a link of its chain. One whose number another invoice at the hub holds is
  // rejected "number_taken"; one that follows a
  // record another invoice follows already, a record its chain does not hold at the hub (while
  // the hub holds any of its chain or its series), or nothing while its chain has a first record
  // already "chain_continued". The cancellation record of an invoice, a version marking it
  // annulled, or its removal, while rectificatives of any installation that stand at the hub name
  // it "already_rectified", but a cancellation the agency holds (and the version after it): that
  // one is taken, with a warning "annul_rectificative" for each rectificative, naming in
  // "other_device_id" and "message" the installation that annuls it. A
  // retired device still sends, once, what it held: the pages of one push
  // pass, each but the last with "more": true and each within RETIRED_DELIVERY_WAIT of the one
  // before, all within RETIRED_DELIVERY_SPAN of the first (after that it is answered 403
  // device_retired). Its new records of the code it held
  // become the device's in its place, which pulls them as its own; a quote number that device's
  // records hold is rejected "number_taken", an invoice once that device opened the chain
  // (it continues the chain from there, and never issues that invoice's number) "chain_continued",
  // a change of a record at the hub
  // "record_taken_over", a user row "users_retired", another store's row "foreign_store"; and the
  // answer says "retired". The records of one push are judged as a whole where they follow one
  // another: those refused for their place, and an invoice's annulled version refused before
  // its cancellation record, are stored together and judged again, and those that then pass are
  // taken. `payload_texts` are the records' payload texts parse_body kept, stored
  // as they stand; a record without one has its payload written from `body`. The answer's
  // "cursor" is the hub's highest seq after the push, "run_id", "run_start_seq" and "runs" as
  // pull's.
  json push(const std::string& tenant_id, const DeviceCredentials& device, const json& body,
            int64_t body_size = 0, const std::vector<std::string_view>& payload_texts = {});
  // since, scope and limit as the transport read them (the dispatcher's defaults: 0, "all",
  // MAX_PULL_LIMIT). "moves": the devices retired since `since` ({from, to}), whose records
  // the puller holds as the device in their place's from now on; "refused_deliveries": the
  // invoices a device the puller replaced delivered and the hub refused since then ({from,
  // table, sync_uid, doc_key, reason}). A store's device pulls only its
  // own store's scope, whose user records are those a manager's device wrote; "all" and other
  // stores' scopes are the managers'. "end": the hub's highest seq (a device whose cursor or last
  // push is past it talks to a hub started on an older copy); "own_end": the highest seq of the
  // puller's own records (one whose last push is past it talks to such a hub, though others
  // pushed past its cursor since); "run_id" and "run_start_seq": this run's identity and the
  // tenant's highest seq when it began (a device that last pulled from another run and whose
  // cursor or last push is past that start talks to such a hub, though it pushed nothing since
  // and others pushed past its cursor); "runs": the runs of the hub's folder, oldest first and
  // this one last, [{id, start_seq}] (a device whose last run is missing there, or that did not
  // see a later one begun before where it reached, talks to such a hub, though the hub was
  // restarted since); on the last page "series_owners":
  // [{issuer_nif, series, device_id, role, store_code}]. With `own` "all" the puller's own
  // records come back
  // whatever its last claim left (a store restored from an older copy takes back what it sent
  // since); otherwise only up to that claim. A retired device's late invoices are taken until
  // the device in its place opens its chain: its last page with `opening` "1" (or with none, as
  // installations before the opening pulled) closes the window, "0" leaves it open; while it is
  // open, and the retired device has not ended its delivery, the last page says
  // "retired_window_open": true, and the puller issues nothing before it opens.
  json pull(const std::string& tenant_id, const DeviceCredentials& device, const json& since,
            const json& scope, const json& limit, const json& own = json(),
            const json& opening = json());
  // The same answer as its JSON text, each stored payload written into it as it is stored
  // (pull reads this text).
  std::string pull_text(const std::string& tenant_id, const DeviceCredentials& device,
                        const json& since, const json& scope, const json& limit,
                        const json& own = json(), const json& opening = json());
  // HubError unless `device` is registered (or, with `retired_ok`, retired) and its secret
  // matches: what a push or a hand-over of that device would be refused for before its body
  // counts.
  void check_device(const std::string& tenant_id, const DeviceCredentials& device,
                    bool retired_ok = false);
  // Takes no lock and reads no database.
  json health() const;
  json stats(const std::string& tenant_id);

  // The rejection reason of one pushed envelope, or none when it is valid.
  static std::optional<std::string> validate_envelope(const json& rec);

 private:
  // One unit of work: the core's lock, a pooled connection, one BEGIN IMMEDIATE transaction
  // committed on return and rolled back on any error.
  template <class F>
  auto unit_of_work(F&& work);
  // register_device's work; `admitted`: what the limiter recorded for it, if anything.
  json register_once(const std::string& tenant_id, const json& body,
                     const DeviceCredentials& caller, const std::string& source,
                     std::optional<RegistrationLimiter::Admission>& admitted);
  // Records the hand-over granted by `grantor` (replacing the device's earlier one) and answers
  // it with its claim code.
  json grant(utils::sqlite::Connection& conn, const std::string& tenant_id,
             const std::string& grantor, const std::string& device_id, const std::string& role,
             const std::string& store_code, const std::string& replaces);

  std::string db_path_;
  std::string mode_;
  // Serialises every database operation of this core (not re-entrant).
  std::mutex lock_;
  RegistrationLimiter registrations_;
  HandOverRules hand_overs_;
  // The log is folded back off the request path.
  utils::sqlite::BackgroundCheckpoints checkpoints_;
  // Set once by the constructor of a serving core, read only after.
  std::optional<HubRun> run_;
};

// Request headers with lower-case names.
using HeaderMap = std::map<std::string, std::string>;
// Headers to the tenant id, or HubError 401.
using Authenticator = std::function<std::string(const HeaderMap&)>;

// One shared secret for one tenant; compared as SHA-256 digests in constant time. An empty
// secret matches nothing.
Authenticator token_authenticator(std::string secret, std::string tenant_id = "default");

struct HubRequest {
  std::string method;
  std::string path;
  // Decoded query parameters, one value per name.
  std::map<std::string, std::string> query;
  // Header names as sent; the dispatcher compares them without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded body; none when the request had none.
  std::optional<json> body;
  int64_t body_size = 0;
  // The payload texts parse_body kept for the body.
  std::vector<std::string_view> payload_texts;
  // The peer's address, for the registration limit; empty when the transport has none.
  std::string remote_addr;
};

struct HubAnswer {
  int status = 200;
  json body;
  // The answer as JSON text already written (a pull), sent in place of `body` when not empty.
  std::string text;
};

class HubDispatcher {
 public:
  HubDispatcher(HubCore& core, Authenticator authenticate);
  // Never throws.
  HubAnswer handle(const HubRequest& request) const;
  // The answer a request gets from its headers alone, before its body is read: the token, a
  // POST to a path no road takes a body on (404), and for a push or a hand-over the device's
  // secret; none when they pass. Never throws.
  std::optional<HubAnswer> refuse_by_headers(const HubRequest& request) const;

 private:
  // A request's path without trailing slashes, its tenant (none for health) and device; throws
  // the HubError of a path outside the hub or a refused token.
  struct Caller {
    std::string path;
    std::optional<std::string> tenant;
    DeviceCredentials device;
  };
  Caller admit(const HubRequest& request) const;
  HubAnswer route(const HubRequest& request) const;

  HubCore& core_;
  Authenticator authenticate_;
};

}  // namespace qv::hub
