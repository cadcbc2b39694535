// One sync cycle of HubSyncService: registration, the push pass over the outbox, the pull pass
// after the stored cursor, reference linking, and the outcome with its back-off.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "services/hub/hub_sync_service.h"
#include "services/hub/hub_sync_service_internal.h"
#include "services/store/chain_stops.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/hub_removals.h"
#include "services/store/hub_series.h"
#include "services/store/hub_sync_service.h"
#include "services/store/rectification_chains.h"
#include "services/store/record_answers.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/store_code.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

// Outbox batches of PUSH_BATCH entries a cycle sends, each in as many pages as it takes.
constexpr int MAX_PUSH_BATCHES = 50;
// A full page answered within this time makes the next one what the line carried in it (twice
// as large at least).
constexpr std::chrono::milliseconds QUICK_PAGE{1000};
constexpr int MAX_PULL_PAGES = 200;
// How long a cycle waits for the one running before it gives up its turn.
constexpr auto CYCLE_WAIT = std::chrono::seconds(120);
constexpr size_t MAX_WARNINGS = 20;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t count_of(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  return utils::to_int(*it).value_or(0);
}

void add(json& totals, const char* key, int64_t n) { totals[key] = totals[key].get<int64_t>() + n; }

json list_of(const json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? *it : json::array();
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

thread_local std::stop_token current_stop;

// The pulled records this installation refused and has not taken since: a JSON array of them
// as they came.
constexpr std::string_view REFUSED_PULLED_KEY = "hub_refused_pulled";

std::vector<json> kept_refusals(const StorageService& storage) {
  const json kept = utils::parse_trusted_json_or_discarded(
      storage.get_sync_state(std::string(REFUSED_PULLED_KEY)));
  if (!kept.is_array()) return {};
  return std::vector<json>(kept.begin(), kept.end());
}

void keep_refusals(const StorageService& storage, const std::vector<json>& refused) {
  storage.set_sync_state(std::string(REFUSED_PULLED_KEY),
                         refused.empty() ? std::string() : utils::dump_compact_json(refused));
}

json kept_own_refusals(const StorageService& storage) {
  json kept = utils::parse_trusted_json_or_discarded(
      storage.get_sync_state(std::string(hub_detail::OWN_REFUSED_KEY)));
  return kept.is_array() ? kept : json::array();
}

// The own refusals kept after a page's answer: those of rows it took a later version of go, those
// it refused join (a row refused again keeps one entry).
void keep_own_refusals(const StorageService& storage, const std::vector<std::string>& taken,
                       const std::vector<json>& refused) {
  if (taken.empty() && refused.empty()) return;
  json kept = kept_own_refusals(storage);
  const auto drop = [&](const std::string& uid) {
    for (auto it = kept.begin(); it != kept.end();) {
      it = it->is_object() && text_of(it->value("sync_uid", json())) == uid ? kept.erase(it)
                                                                            : it + 1;
    }
  };
  for (const std::string& uid : taken) drop(uid);
  for (const json& entry : refused) {
    drop(text_of(entry.value("sync_uid", json())));
    kept.push_back(entry);
  }
  storage.set_sync_state(std::string(hub_detail::OWN_REFUSED_KEY),
                         kept.empty() ? std::string() : utils::dump_compact_json(kept));
}

// The own records the hub refused and holds as links only, which the computer in whose place
// this one issues (or the copy it was restored from) lacked, applied as own rows with `apply`:
// each is named here as it was where it was made, and leaves the chain where nothing holds it
// there.
template <class Apply>
void recover_refused_links(const StorageService& storage, const std::vector<json>& links,
                           const Apply& apply) {
  // The place of a link that one refused after it holds too was left where it was made: only
  // the last of them may still stand in the chain.
  const auto place_of = [](const json& rec) {
    const json payload = rec.value("payload", json::object());
    return payload.is_object() ? text_of(payload.value("issuer_nif", json())) + "|" +
                                     text_of(payload.value("previous_hash", json()))
                               : std::string();
  };
  for (size_t index = 0; index < links.size(); ++index) {
    const json payload = links[index].value("payload", json::object());
    if (!payload.is_object()) continue;
    const std::string place = place_of(links[index]);
    const bool left = std::any_of(links.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                  links.end(),
                                  [&](const json& later) { return place_of(later) == place; });
    withdraw_returning(storage, text_of(links[index].value("sync_uid", json())),
                       text_of(payload.value("issuer_nif", json())),
                       text_of(payload.value("previous_hash", json())), left);
  }
  apply(links);
  std::vector<json> named;
  for (const json& rec : links) {
    const std::string uid = text_of(rec.value("sync_uid", json()));
    const bool own = storage.with_connection([&](utils::sqlite::Connection& conn) {
      return !conn.query_one("SELECT 1 FROM invoices WHERE sync_uid = ? AND origin_device_id = ''",
                             {uid})
                  .is_null();
    });
    if (!own) continue;
    named.push_back(json{{"sync_uid", uid},
                         {"name", text_of(rec.value("reason", json())) + " invoices/" +
                                      text_of(rec.value("doc_key", json()))}});
    withdraw_from_chain(storage, uid);
  }
  keep_own_refusals(storage, {}, named);
}

// The hub took the own rows `taken`: the invoice a cancellation among them annuls, whose
// annulled version the hub refused (it is named) while it held no cancellation of it the agency
// holds, goes again, to be taken beside it.
void send_annulled_again(const StorageService& storage, const std::vector<std::string>& taken) {
  std::set<std::string> named;
  for (const json& entry : kept_own_refusals(storage)) {
    if (entry.is_object()) named.insert(text_of(entry.value("sync_uid", json())));
  }
  if (named.empty() || taken.empty()) return;
  storage.with_connection([&](utils::sqlite::Connection& conn) {
    for (const std::string& uid : taken) {
      const json id = conn.query_value(
          "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = '' AND "
          "invoice_type = 'ANUL'",
          {uid});
      if (!id.is_number_integer()) continue;
      const std::optional<std::string> hash = annulled_record_hash(conn, id.get<int64_t>());
      if (!hash) continue;
      const json row = conn.query_one(
          "SELECT sync_uid, COALESCE(sync_version, 1) FROM invoices WHERE hash_value = ? AND "
          "origin_device_id = '' AND annulled = 1",
          {*hash});
      if (row.is_null() || !named.contains(text_of(row[0]))) continue;
      hub_sync::enqueue(conn, "invoices", text_of(row[0]), "upsert",
                        utils::to_int(row[1]).value_or(1));
    }
    conn.commit();
  });
}

// The records a committed page refused.
std::vector<json> refusals_of(RemotePage& page) {
  const auto it = page.counters.find("refused");
  if (it == page.counters.end() || !it->is_array()) return {};
  return std::vector<json>(std::make_move_iterator(it->begin()),
                           std::make_move_iterator(it->end()));
}

// "table/number" of a refused record (its uid when it has no number).
std::string refusal_name(const json& rec) {
  if (!rec.is_object()) return "?";
  const std::string key = text_of(rec.value("doc_key", json()));
  return text_of(rec.value("table", json())) + "/" +
         (key.empty() ? text_of(rec.value("sync_uid", json())) : key);
}

// The refusals of a later page join those kept: a record refused again replaces its earlier
// version.
void join_refusals(std::vector<json>& kept, std::vector<json> later) {
  for (json& rec : later) {
    const auto same = std::find_if(kept.begin(), kept.end(), [&](const json& held) {
      return held.is_object() && rec.is_object() &&
             held.value("table", json()) == rec.value("table", json()) &&
             held.value("sync_uid", json()) == rec.value("sync_uid", json());
    });
    if (same != kept.end()) {
      *same = std::move(rec);
    } else {
      kept.push_back(std::move(rec));
    }
  }
}

// One push request: the envelope array of the entries from `first` on that fit in `bytes` (one
// at least), and the entries it carries by uid.
struct PushPage {
  std::string text = "[";
  std::map<std::string, OutboxEntry> sent;
  size_t count = 0;
};

PushPage page_of(const std::vector<std::pair<OutboxEntry, std::string>>& envelopes, size_t first,
                 size_t bytes) {
  PushPage page;
  for (size_t i = first; i < envelopes.size(); ++i) {
    const auto& [entry, text] = envelopes[i];
    if (page.count > 0 && page.text.size() + text.size() + 3 > bytes) break;
    if (page.count > 0) page.text += ", ";
    page.text += text;
    page.sent[entry.sync_uid] = entry;
    ++page.count;
  }
  page.text += "]";
  return page;
}

// Where the marks of an installation go back to once the hub is found behind.
struct HubBehind {
  int64_t cursor;
  int64_t pushed_through;
};

// Whether a hub started on an older copy of its folder answers a pull: its records end
// (`end`) before the cursor or the last taken push, or this installation's records there end
// (`own_end`) before that push, or runs of the hub this installation did not see began
// (`run_start`, the lowest) before either. Those runs tell where the numbering parted from the
// one this installation followed; where none does, or own records were lost past it, the hub's
// last own record is the nearest guess.
std::optional<HubBehind> hub_behind(int64_t since, int64_t pushed, int64_t end, int64_t own_end,
                                    std::optional<int64_t> run_start) {
  const int64_t held = run_start ? std::min(end, *run_start) : end;
  const bool own_lost = own_end < pushed;
  if (held >= std::max(since, pushed) && !own_lost) return std::nullopt;
  const int64_t parted = run_start && !own_lost ? held : std::min(held, own_end);
  return HubBehind{std::min(since, parted), std::min(parted, own_end)};
}

// The runs of the hub this installation saw, oldest first, as HUB_RUN_KEY keeps them.
std::vector<std::string> seen_runs(const std::string& kept) {
  std::vector<std::string> seen;
  for (size_t at = 0; at < kept.size();) {
    const size_t next = std::min(kept.find(' ', at), kept.size());
    if (next > at) seen.push_back(kept.substr(at, next - at));
    at = next + 1;
  }
  return seen;
}

// What the runs of the hub an answer names tell: HUB_RUN_KEY's value once it is taken (empty
// where it stays), and the lowest start of the runs this installation did not see that may have
// numbered anew what it reached (none noted yet, a hub of the last release, or no such run: no
// start).
struct AnsweringRun {
  std::string noted;
  std::optional<int64_t> start;
};

// The runs are the answer's "runs", oldest first and the answering one last, or where a hub
// names only its own run, that run. Where the run seen last is missing from them the folder
// parted before it: every run not seen may have numbered anew. Where it is there, the runs
// after it not seen may have. A hub restarted on its folder as it was begins where its records
// end, at or past this installation's cursor.
AnsweringRun answering_run(const json& answer, const std::string& kept) {
  // How many runs are noted, the latest: as many as a hub names.
  constexpr size_t KEPT_RUNS = 32;
  std::vector<std::pair<std::string, int64_t>> runs;
  const auto named = answer.find("runs");
  for (const json& run : named != answer.end() && named->is_array() ? *named : json::array()) {
    const std::string id = run.is_object() ? hub_detail::text(run, "id") : std::string();
    const json start = run.is_object() ? run.value("start_seq", json()) : json();
    if (!id.empty() && id.find(' ') == std::string::npos && start.is_number_integer()) {
      runs.emplace_back(id, start.get<int64_t>());
    }
  }
  if (runs.empty()) {
    const std::string id = hub_detail::text(answer, "run_id");
    const json start = answer.value("run_start_seq", json());
    if (id.empty() || id.find(' ') != std::string::npos || !start.is_number_integer()) return {};
    runs.emplace_back(id, start.get<int64_t>());
  }
  const std::vector<std::string> seen = seen_runs(kept);
  const auto listed = [&runs](const std::string& id) {
    return std::find_if(runs.begin(), runs.end(),
                        [&id](const auto& run) { return run.first == id; });
  };
  std::vector<std::string> noted;
  for (const std::string& id : seen) {
    if (listed(id) == runs.end()) noted.push_back(id);
  }
  for (const auto& run : runs) noted.push_back(run.first);
  if (noted.size() > KEPT_RUNS) noted.erase(noted.begin(), noted.end() - KEPT_RUNS);
  AnsweringRun answering;
  for (const std::string& id : noted) {
    answering.noted += (answering.noted.empty() ? "" : " ") + id;
  }
  if (answering.noted == kept) answering.noted.clear();
  if (seen.empty()) return answering;
  const auto last = listed(seen.back());
  for (auto run = last == runs.end() ? runs.begin() : last + 1; run != runs.end(); ++run) {
    if (std::find(seen.begin(), seen.end(), run->first) == seen.end()) {
      answering.start = std::min(answering.start.value_or(run->second), run->second);
    }
  }
  if (!answering.start && last == runs.end()) answering.start = runs.back().second;
  return answering;
}

}  // namespace

namespace hub_detail {

std::vector<std::string> own_refused_names(const StorageService& storage) {
  std::vector<std::string> names;
  for (const json& entry : kept_own_refusals(storage)) {
    if (entry.is_object()) names.push_back(text_of(entry.value("name", json())));
  }
  return names;
}

std::vector<std::string> rectificatives_to_annul(const StorageService& storage) {
  std::vector<std::string> names;
  for (const rectification_chains::LeftStanding& standing :
       storage.with_connection([](utils::sqlite::Connection& conn) {
         return rectification_chains::standing_under_annulled(conn);
       })) {
    names.push_back("annul " + standing.number + ": it rectifies " + standing.rectifies +
                    ", which the agency holds annulled");
  }
  return names;
}

int64_t stored_cursor(const StorageService& storage) {
  return utils::parse_int(storage.get_sync_state(std::string(HUB_CURSOR_KEY), "0")).value_or(0);
}

int64_t pushed_through(const StorageService& storage) {
  return utils::parse_int(
             storage.get_sync_state(std::string(hub_detail::HUB_PUSHED_THROUGH_KEY), "0"))
      .value_or(0);
}

std::string now_seconds() {
  utils::DateTime time = utils::now_utc_datetime();
  time.microsecond = 0;
  return utils::isoformat(time);
}

bool asks_manager(const std::string& reason) {
  static constexpr std::string_view MANAGERS_ONLY[] = {
      "device_taken",          "store_code_taken",         "replace_needs_manager",
      "manager_needs_manager", "store_code_needs_manager", "claim_code_required",
      "bad_claim_code",        "claim_code_used",          "claim_code_expired",
      "device_retired"};
  return std::find(std::begin(MANAGERS_ONLY), std::end(MANAGERS_ONLY), reason) !=
         std::end(MANAGERS_ONLY);
}

CycleStop::CycleStop(std::stop_token stop)
    : previous_(std::exchange(current_stop, std::move(stop))) {}

CycleStop::~CycleStop() { current_stop = std::move(previous_); }

}  // namespace hub_detail

bool HubSyncService::stop_requested() const { return current_stop.stop_requested(); }

HubSyncService::CycleTurn::CycleTurn(HubSyncService& sync) : sync_(sync) {
  std::unique_lock lock(sync_.cycle_mutex_);
  had_ = sync_.cycle_free_.wait_for(lock, current_stop, CYCLE_WAIT,
                                    [this] { return !sync_.cycle_running_; });
  if (had_) sync_.cycle_running_ = true;
}

HubSyncService::CycleTurn::~CycleTurn() {
  if (!had_) return;
  {
    std::lock_guard lock(sync_.cycle_mutex_);
    sync_.cycle_running_ = false;
  }
  sync_.cycle_free_.notify_one();
}

HubSyncService::RegistrationTurn::RegistrationTurn(HubSyncService& sync) : sync_(sync) {
  std::unique_lock lock(sync_.register_mutex_);
  if (!sync_.register_free_.wait(lock, current_stop, [this] { return !sync_.registering_; })) {
    throw HubOffline("stopped while another registration waited on the hub");
  }
  sync_.registering_ = true;
}

HubSyncService::RegistrationTurn::~RegistrationTurn() {
  {
    std::lock_guard lock(sync_.register_mutex_);
    sync_.registering_ = false;
  }
  sync_.register_free_.notify_one();
}

bool HubSyncService::stopped_cycle() {
  hub_detail::logger()->info("hub: the cycle stopped at its stop signal");
  return false;
}

bool HubSyncService::run_cycle() {
  const CycleTurn turn(*this);
  if (!turn.had()) return false;
  const json s = settings();
  if (!is_active(s)) return false;
  apply_flags(s);
  const std::unique_ptr<HubClient> hub = client(s);
  json pushed;
  json pulled;
  int64_t resolved = 0;
  try {
    ensure_registered(*hub, s, false);
    // Records a claim brings back come in before any own row goes out: a number held on both
    // sides stops the cycle before it reaches the hub twice.
    const bool recovering = storage_->get_sync_state(std::string(HUB_RECOVERY_PENDING_KEY)) == "1";
    if (recovering) pulled = pull_all(*hub, s);
    pushed = drain_outbox(*hub);
    if (const auto retired = pushed.find("retired"); retired != pushed.end()) {
      retire("device " + device_id() + " was replaced by device " +
                 hub_detail::text(*retired, "replaced_by") + " at " +
                 hub_detail::text(*retired, "retired_at") + ": it issues nothing more under " +
                 (hub_detail::text(*retired, "store_code").empty()
                      ? std::string("the manager role")
                      : "store code " + hub_detail::text(*retired, "store_code")),
             pushed);
      return false;
    }
    if (!recovering) pulled = pull_all(*hub, s);
    if (stop_requested()) return stopped_cycle();
    try {
      resolved = storage_->resolve_pending_refs();
    } catch (const std::exception& error) {
      hub_detail::logger()->error("hub: resolve_pending_refs failed: {}", error.what());
    }
  } catch (const HubBusy& error) {
    on_failure(std::string("busy: ") + error.what(), true);
    return false;
  } catch (const HubOffline& error) {
    // The stop ends the request in flight: the cycle stopped, the hub is not at fault.
    if (stop_requested()) return stopped_cycle();
    on_failure(std::string("offline: ") + error.what());
    return false;
  } catch (const hub_detail::PullStopped& error) {
    hub_detail::logger()->error("hub: pull stopped: {}", error.what());
    storage_->set_sync_state(std::string(HUB_CHAIN_STOPPED_KEY), error.what());
    std::string failure = error.what();
    if (const std::string refused = refusals(pushed); !refused.empty()) failure += "; " + refused;
    on_failure(failure);
    return false;
  } catch (const HubClientError& error) {
    if (error.reason == "device_retired") {
      // What this installation still holds goes to the hub once, when it learns it was
      // retired; a number its successor used too comes back refused by name. Nothing written
      // after that goes out.
      json sent;
      try {
        if (storage_->get_sync_state(std::string(HUB_RETIRED_KEY)).empty()) {
          sent = drain_outbox(*hub);
        }
      } catch (const std::exception& failure) {
        hub_detail::logger()->error("hub: the retired device's records not sent: {}",
                                    failure.what());
      }
      retire(error.message.empty() ? std::string(error.what()) : error.message, sent);
      return false;
    }
    // Unknown to the hub, or known from before devices had secrets: register again.
    if (error.reason == "device_not_registered" || error.reason == "bad_device_secret") {
      registered_.store(false);
    }
    // A registration only a manager's hand-over lets through: the hub's words name that act (a
    // hub started on a copy from before this device's move knows another device in its place).
    on_failure(hub_detail::asks_manager(error.reason) && !error.message.empty()
                   ? error.reason + ": " + error.message
                   : error.reason);
    return false;
  } catch (const std::exception& error) {
    hub_detail::logger()->error("hub: cycle failed: {}", error.what());
    on_failure(std::string("error: ") + error.what());
    return false;
  }
  backoff_.store(0);
  backoff_until_ms_.store(0);
  {
    std::lock_guard guard(result_mutex_);
    *last_result_ = json{{"pushed", pushed},
                         {"pulled", pulled},
                         {"resolved", resolved},
                         {"at", hub_detail::now_seconds()}};
  }
  // The chain goes on once nothing that would break it is refused any more.
  const std::string stopped(HUB_CHAIN_STOPPED_KEY);
  if (count_of(pushed, "chain_refused") > 0) {
    storage_->set_sync_state(stopped, "the hub " + refusals(pushed));
  } else if (!storage_->get_sync_state(stopped).empty()) {
    storage_->set_sync_state(stopped, "");
  }
  std::string problems = refusals(pushed);
  const auto also = [&](const std::string& problem) {
    problems += (problems.empty() ? "" : "; ") + problem;
  };
  if (pulled["rejected"].get<int64_t>() > 0) {
    std::string named = "pulled rejected " + std::to_string(pulled["rejected"].get<int64_t>());
    const json& which = pulled["refused"];
    for (size_t i = 0; i < which.size(); ++i) named += (i == 0 ? ": " : ", ") + text_of(which[i]);
    also(named);
  }
  if (pulled["roster_rejected"].get<int64_t>() > 0) also("roster_rejected");
  // The own records refused at an earlier cycle stay named until the hub takes them.
  std::string still;
  const json& now_refused = pushed["refused"];
  for (const std::string& name : hub_detail::own_refused_names(*storage_)) {
    if (std::find(now_refused.begin(), now_refused.end(), json(name)) != now_refused.end())
      continue;
    still += (still.empty() ? "refused by the hub: " : ", ") + name;
  }
  if (!still.empty()) also(still);
  for (const std::string& name : hub_detail::rectificatives_to_annul(*storage_)) also(name);
  if (const json& delivered = pulled["delivery_refused"]; !delivered.empty()) {
    std::string named = "refused from the device this one replaced";
    for (size_t i = 0; i < delivered.size(); ++i) {
      named += (i == 0 ? ": " : ", ") + text_of(delivered[i]);
    }
    also(named);
  }
  json changes = {{"last_error", problems}};
  if (pushed["sent"].get<int64_t>() > 0) changes["last_push_at"] = hub_detail::now_seconds();
  if (pulled["batches"].get<int64_t>() > 0) changes["last_pull_at"] = hub_detail::now_seconds();
  save_settings(changes);
  emit();
  return true;
}

std::string HubSyncService::refusals(const json& pushed) {
  const int64_t rejected = count_of(pushed, "rejected");
  const int64_t moved = count_of(pushed, "moved");
  std::string out;
  if (rejected > 0) {
    out = "rejected " + std::to_string(rejected);
    const json named = pushed.value("refused", json::array());
    for (size_t i = 0; i < named.size(); ++i) out += (i == 0 ? ": " : ", ") + text_of(named[i]);
  }
  if (moved > 0) {
    out += (out.empty() ? "" : "; ") + std::string("foreign_store ") + std::to_string(moved) +
           ": queued again under store " +
           utils::normalise_store_code(hub_detail::text(settings(), "store_code"));
  }
  return out;
}

void HubSyncService::retire(const std::string& message, const json& pushed) {
  registered_.store(false);
  storage_->set_sync_state(std::string(HUB_RETIRED_KEY), message);
  std::string failure = "device_retired: " + message;
  if (pushed.is_object()) {
    {
      std::lock_guard guard(result_mutex_);
      *last_result_ = json{{"pushed", pushed}, {"at", hub_detail::now_seconds()}};
    }
    if (const std::string refused = refusals(pushed); !refused.empty()) {
      failure += "; " + refused;
    }
  }
  on_failure(failure);
}

void HubSyncService::on_failure(const std::string& error, bool busy) {
  const int next = busy ? std::clamp(2 * backoff_.load(), BUSY_BACKOFF_MIN, BUSY_BACKOFF_MAX)
                        : std::min(BACKOFF_MAX, std::max(BACKOFF_MIN, 2 * backoff_.load()));
  backoff_.store(next);
  backoff_until_ms_.store(steady_ms() + int64_t{next} * 1000);
  hub_detail::logger()->warn("hub: {} (retry in {}s)", error, next);
  save_settings(json{{"last_error", error}});
  emit();
}

json HubSyncService::ensure_registered(HubClient& hub, const json& s, bool replace,
                                       const std::string& claim_code) {
  if (registered_.load() && !replace) return json::object();
  json answer = register_with(hub, s, replace, claim_code);
  registered_.store(true);
  save_settings(json{{"device_secret", hub.device_secret()}});
  if (const auto owners = answer.find("series_owners"); owners != answer.end()) {
    keep_foreign_series(*storage_, *owners, device_id());
  }
  try {
    keep_stores(roster(hub));
  } catch (const HubOffline& error) {
    // The stores are learnt again at the next registration or roster.
    hub_detail::logger()->warn("hub: roster not read: {}", error.what());
  } catch (const HubClientError& error) {
    hub_detail::logger()->warn("hub: roster not read: {}", error.what());
  }
  return answer;
}

void HubSyncService::keep_stores(const json& devices) {
  save_settings(json{{"stores", stores_from(devices)}});
}

json HubSyncService::roster(HubClient& hub) {
  constexpr int MAX_ROSTER_PAGES = 20;
  json devices = json::array();
  for (int page = 0; page < MAX_ROSTER_PAGES; ++page) {
    const json answer = hub.devices(static_cast<int64_t>(devices.size()), ROSTER_PAGE);
    const json listed = list_of(answer, "devices");
    for (const json& device : listed) devices.push_back(device);
    if (answer.value("more", json(false)) != true || listed.empty()) break;
  }
  return devices;
}

json HubSyncService::build_envelope(const OutboxEntry& entry, json& rows) {
  json envelope = {{"table", entry.table},
                   {"sync_uid", entry.sync_uid},
                   {"op", entry.op.empty() ? "upsert" : entry.op},
                   {"version", entry.version == 0 ? 1 : entry.version},
                   {"origin_device_id", device_id()},
                   {"store_id", ""},
                   {"doc_key", ""},
                   {"updated_at", hub_detail::now_seconds()},
                   {"payload", json::object()}};
  if (envelope["op"] == "delete") return envelope;
  const auto table = rows.find(entry.table);
  if (table == rows.end() || !table->contains(entry.sync_uid)) return nullptr;
  json& record = (*table)[entry.sync_uid];
  envelope["store_id"] = record["store_id"];
  envelope["doc_key"] = record["doc_key"];
  envelope["updated_at"] = record["updated_at"];
  envelope["payload"] = std::move(record["payload"]);
  envelope["version"] = std::max(envelope["version"].get<int64_t>(),
                                 std::max<int64_t>(1, count_of(record, "version")));
  return envelope;
}

json HubSyncService::outbox_rows(const std::vector<OutboxEntry>& batch) const {
  std::map<std::string, std::vector<std::string>> uids;
  for (const OutboxEntry& entry : batch) {
    if (entry.op != "delete") uids[entry.table].push_back(entry.sync_uid);
  }
  json rows = json::object();
  for (auto& [table, list] : uids) {
    // An entry of a table that is not replicated has no row and is dropped.
    if (std::find(SYNC_TABLES.begin(), SYNC_TABLES.end(), table) == SYNC_TABLES.end()) continue;
    std::optional<json> page = storage_->get_sync_payloads(table, list);
    // A failed read drops nothing: the batch stays queued for the next cycle.
    if (!page) throw std::runtime_error("the queued " + table + " rows could not be read");
    rows[table] = std::move(*page);
  }
  return rows;
}

HubSyncService::PushBatch HubSyncService::next_push_batch(int64_t after_id, json& totals) {
  PushBatch out;
  out.last_id = after_id;
  // The entries of the batch still in flight come first in the outbox: skipped here.
  std::vector<OutboxEntry> batch = storage_->get_outbox_batch(2 * PUSH_BATCH);
  std::erase_if(batch, [&](const OutboxEntry& entry) { return entry.id <= after_id; });
  if (static_cast<int64_t>(batch.size()) > PUSH_BATCH) batch.resize(PUSH_BATCH);
  out.more = static_cast<int64_t>(batch.size()) == PUSH_BATCH;
  std::vector<OutboxEntry> dropped;
  std::vector<OutboxEntry> refused;
  json rows = outbox_rows(batch);
  // A record withdrawn from the chain never goes out again; its removal does.
  const std::vector<std::string> withdrawn = withdrawn_records(*storage_);
  for (const OutboxEntry& entry : batch) {
    out.last_id = entry.id;
    if (entry.table == "invoices" && entry.op != "delete" &&
        std::find(withdrawn.begin(), withdrawn.end(), entry.sync_uid) != withdrawn.end()) {
      dropped.push_back(entry);
      continue;
    }
    const json envelope = build_envelope(entry, rows);
    if (envelope.is_null()) {
      dropped.push_back(entry);
      continue;
    }
    std::string text = utils::dump_compact_json(envelope);
    if (text.size() + 2 > PUSH_MAX_BYTES) {
      // Alone over the hub's body limit: it can never be taken.
      hub_detail::logger()->warn("hub: record {} rejected: too_large", entry.sync_uid);
      refused.push_back(entry);
      continue;
    }
    out.envelopes.emplace_back(entry, std::move(text));
  }
  if (!dropped.empty()) {
    storage_->clear_outbox(dropped);
    add(totals, "dropped", static_cast<int64_t>(dropped.size()));
  }
  if (!refused.empty()) {
    storage_->clear_outbox(refused);
    add(totals, "rejected", static_cast<int64_t>(refused.size()));
  }
  return out;
}

json HubSyncService::drain_outbox(HubClient& hub) {
  json totals = {{"sent", 0},    {"accepted", 0}, {"stale", 0},         {"rejected", 0},
                 {"dropped", 0}, {"moved", 0},    {"chain_refused", 0}, {"refused", json::array()}};
  if (stop_requested()) return totals;
  const std::string own_store =
      hub_detail::text(settings(), "role") == "store"
          ? utils::normalise_store_code(hub_detail::text(settings(), "store_code"))
          : std::string();
  // Each batch goes out page by page, and the next batch is made while its first page is on its
  // way; an entry the hub does not answer for stays queued for the next cycle.
  const std::stop_token stop = current_stop;
  json retired_by_push;
  PushBatch batch = next_push_batch(0, totals);
  std::optional<PushBatch> following;
  int batches = 1;
  size_t first = 0;
  // Whether the hub holds an own row of this installation is noted once a drain.
  bool own_sent = false;
  while (true) {
    const PushPage page = page_of(batch.envelopes, first, push_page_bytes_);
    std::future<json> pushed;
    const auto sent_at = std::chrono::steady_clock::now();
    const bool last_page = first + page.count == batch.envelopes.size();
    // Every page says more follow: a retired device's one delivery is ended by an empty page of
    // its own once each page's answer is kept, so a page taken whose answer was lost goes again
    // (and is answered as taken) in the same delivery.
    if (page.count > 0) {
      pushed = std::async(std::launch::async, [&hub, &page, stop] {
        const hub_detail::CycleStop watched(stop);
        return hub.push(page.text, true);
      });
    }
    if (!following && batch.more && batches < MAX_PUSH_BATCHES && !stop_requested()) {
      following = next_push_batch(batch.last_id, totals);
      ++batches;
    }
    if (pushed.valid()) {
      json answer;
      try {
        answer = pushed.get();
      } catch (const HubClientError& error) {
        // The page arrived too slowly for the hub: the same entries go again in smaller pages.
        if (error.status != 408 || push_page_bytes_ <= PUSH_PAGE_MIN_BYTES) throw;
        push_page_bytes_ = std::max(PUSH_PAGE_MIN_BYTES, push_page_bytes_ / 2);
        push_pages_shrunk_ = true;
        hub_detail::logger()->warn("hub: push timed out, pages of {} bytes from now on",
                                   push_page_bytes_);
        continue;
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - sent_at);
      if (!push_pages_shrunk_ && 2 * page.text.size() >= push_page_bytes_ && took < QUICK_PAGE) {
        const double carried = static_cast<double>(page.text.size()) *
                               std::chrono::duration<double>(QUICK_PAGE).count() /
                               std::max(1e-6, std::chrono::duration<double>(took).count());
        push_page_bytes_ = static_cast<size_t>(std::min<double>(
            PUSH_PAGE_MAX_BYTES, std::max<double>(carried, 2.0 * push_page_bytes_)));
      }
      std::vector<OutboxEntry> done;
      std::vector<std::string> taken;
      std::vector<json> refused_here;
      for (const json& uid : list_of(answer, "accepted")) {
        const auto it = page.sent.find(text_of(uid));
        if (it == page.sent.end()) continue;
        done.push_back(it->second);
        taken.push_back(it->first);
        if (it->second.table == "invoices" && it->second.op == "delete") {
          end_removal(*storage_, it->first);
        }
      }
      int64_t rejected = 0;
      // A removal the hub refuses leaves the record where it is: it comes back here as the hub
      // holds it, named once, and the chain goes on from it.
      const auto given_back = [&](const OutboxEntry& entry, const std::string& name) {
        if (entry.table != "invoices" || entry.op != "delete") return false;
        done.push_back(entry);
        const std::string number = give_back(*storage_, entry.sync_uid, device_id());
        const std::string named =
            name + (number.empty() ? ": the hub keeps it, and it is not here"
                                   : ": the hub keeps it, so " + number + " is back here");
        if (totals["refused"].size() < MAX_WARNINGS) totals["refused"].push_back(named);
        ++rejected;
        return true;
      };
      // The hub holds a later version of the row than the one sent: the change made here is
      // not taken, and stays named until the hub takes a later version of it.
      for (const json& uid : list_of(answer, "stale")) {
        const auto it = page.sent.find(text_of(uid));
        if (it == page.sent.end()) continue;
        const std::string name = "stale " + it->second.table + "/" + it->first;
        if (given_back(it->second, name)) continue;
        done.push_back(it->second);
        refused_here.push_back(json{{"sync_uid", it->first}, {"name", name}});
        ++rejected;
        if (totals["refused"].size() < MAX_WARNINGS) totals["refused"].push_back(name);
      }
      const bool retired_page = answer.contains("retired");
      for (const json& item : list_of(answer, "rejected")) {
        const std::string uid = item.is_object() ? text_of(item.value("sync_uid", json())) : "";
        const auto it = page.sent.find(uid);
        if (it == page.sent.end()) continue;
        const std::string reason = text_of(item.value("reason", json()));
        hub_detail::logger()->warn("hub: record {} rejected: {}", uid, reason);
        // A row of a store code this device held before its move follows it, and stays queued.
        if (reason == "foreign_store" && !own_store.empty() &&
            storage_->move_own_row_store(it->second.table, uid, own_store)) {
          add(totals, "moved", 1);
          continue;
        }
        const std::string key = text_of(item.value("doc_key", json()));
        // The hub's own words for the act that ends the refusal, where it gives them.
        const std::string said = text_of(item.value("message", json()));
        const std::string name = reason + " " + it->second.table + "/" + (key.empty() ? uid : key) +
                                 (said.empty() ? "" : " (" + said + ")");
        if (!retired_page && given_back(it->second, name)) continue;
        // A cancellation of an invoice rectificatives stand on at the hub, which no agency holds:
        // it goes here too, so the invoice stands on both sides, named once.
        if (reason == "already_rectified" && it->second.table == "invoices" &&
            it->second.op != "delete" && !retired_page && item.value("held", json(true)) == false &&
            remove_refused_cancellation(*storage_, uid)) {
          done.push_back(it->second);
          ++rejected;
          if (totals["refused"].size() < MAX_WARNINGS) {
            totals["refused"].push_back(name +
                                        ": the hub keeps the invoice standing, so its "
                                        "cancellation is undone here");
          }
          continue;
        }
        // An own invoice whose number or place another record holds at the hub stops the chain
        // here, and is offered again until that is resolved.
        const bool breaks_chain = it->second.table == "invoices" && !retired_page &&
                                  (reason == "number_taken" || reason == "chain_continued");
        if (breaks_chain) {
          add(totals, "chain_refused", 1);
        } else {
          // It leaves the outbox, and stays named until the hub takes a later version of it. An
          // invoice the hub never held leaves this installation's chain too, where nothing else
          // holds it there: the next record follows the last one the hub holds.
          done.push_back(it->second);
          refused_here.push_back(json{{"sync_uid", uid}, {"name", name}});
          if (it->second.table == "invoices" && it->second.op != "delete" && !retired_page &&
              item.value("held", json(true)) == false && !withdraw_from_chain(*storage_, uid)) {
            hub_detail::logger()->warn(
                "hub: refused record {} stays in the chain: a record follows it, or an agency "
                "may hold it",
                uid);
          }
        }
        ++rejected;
        if (totals["refused"].size() < MAX_WARNINGS) totals["refused"].push_back(name);
      }
      if (const auto retired = answer.find("retired");
          retired != answer.end() && retired->is_object()) {
        retired_by_push = *retired;
      }
      keep_own_refusals(*storage_, taken, refused_here);
      send_annulled_again(*storage_, taken);
      if (!taken.empty() && !own_sent) {
        const std::string sent_key(HUB_OWN_SENT_KEY);
        if (storage_->get_sync_state(sent_key) != "1") storage_->set_sync_state(sent_key, "1");
        own_sent = true;
      }
      // The hub's end after a page it took a row of is kept before the entries leave the outbox:
      // a hub that ends before it later lost what it took. The runs of the hub it names are
      // noted with it, unless the hub is behind by the marks as they were (a run not seen begun
      // before what this installation reached): the pull judges it from them.
      if (const int64_t end = count_of(answer, "cursor");
          !taken.empty() && end > hub_detail::pushed_through(*storage_)) {
        const std::string run_key(hub_detail::HUB_RUN_KEY);
        const AnsweringRun run = answering_run(answer, storage_->get_sync_state(run_key));
        if (!hub_behind(hub_detail::stored_cursor(*storage_), hub_detail::pushed_through(*storage_),
                        end, end, run.start)) {
          StorageService::SyncStates marks = {
              {std::string(hub_detail::HUB_PUSHED_THROUGH_KEY), std::to_string(end)}};
          if (!run.noted.empty()) marks.emplace_back(run_key, run.noted);
          storage_->set_sync_states(marks);
        }
      }
      if (!done.empty()) storage_->clear_outbox(done);
      json warnings = list_of(answer, "warnings");
      if (warnings.size() > MAX_WARNINGS)
        warnings.erase(warnings.begin() + MAX_WARNINGS, warnings.end());
      {
        std::lock_guard guard(result_mutex_);
        *last_warnings_ = std::move(warnings);
      }
      add(totals, "sent", static_cast<int64_t>(page.sent.size()));
      add(totals, "accepted", static_cast<int64_t>(list_of(answer, "accepted").size()));
      add(totals, "stale", static_cast<int64_t>(list_of(answer, "stale").size()));
      add(totals, "rejected", rejected);
    }
    first += page.count;
    if (stop_requested()) break;
    if (!last_page) continue;
    if (!following) break;
    batch = std::move(*following);
    following.reset();
    first = 0;
  }
  if (retired_by_push.is_object()) {
    if (!stop_requested()) hub.push("[]", false);
    totals["retired"] = std::move(retired_by_push);
  }
  return totals;
}

json HubSyncService::pull_all(HubClient& hub, const json& s) {
  const std::string role = hub_detail::text(s, "role");
  const std::string code = utils::normalise_store_code(hub_detail::text(s, "store_code"));
  const std::string scope = role == "manager" ? "all" : "store:" + code;
  const std::string taken_under = hub.base_url() + "\n" + role + "\n" + code;
  if (storage_->get_sync_state(std::string(HUB_CURSOR_SCOPE_KEY)) != taken_under) {
    // Another hub, role or store: its records start from the beginning.
    storage_->set_sync_state(std::string(HUB_CURSOR_KEY), "0");
    storage_->set_sync_state(std::string(REFUSED_PULLED_KEY), "");
    storage_->set_sync_state(std::string(hub_detail::DELIVERY_REFUSED_KEY), "");
    storage_->set_sync_state(std::string(hub_detail::HUB_PUSHED_THROUGH_KEY), "0");
    storage_->set_sync_state(std::string(HUB_CURSOR_SCOPE_KEY), taken_under);
  }
  int64_t since = hub_detail::stored_cursor(*storage_);
  json totals = {{"batches", 0},  {"records", 0},         {"applied", 0},
                 {"deleted", 0},  {"stale", 0},           {"skipped", 0},
                 {"rejected", 0}, {"roster_rejected", 0}, {"hub_behind", 0}};
  // A page applied, or the stop it meets.
  const auto apply = [&](const std::vector<json>& rows) {
    if (!page_folds_) {
      page_folds_ = std::make_unique<utils::sqlite::BackgroundCheckpoints>(storage_->db_path());
    }
    RemotePage applied =
        storage_->apply_remote_page(rows, role == "store", page_folds_.get(), device_id());
    if (applied.state == RemotePage::State::database_error) {
      // The page is not applied: keep the cursor before it and fail the cycle.
      throw std::runtime_error("a pulled page could not be applied");
    }
    if (applied.state == RemotePage::State::number_collision) {
      throw hub_detail::PullStopped("number_collision", applied.collision);
    }
    if (applied.state == RemotePage::State::chain_fork) {
      throw hub_detail::PullStopped("chain_fork", applied.collision);
    }
    // An own record the hub removed is named refused no more: it is gone here too.
    if (applied.state == RemotePage::State::committed) {
      std::vector<std::string> removed;
      for (const json& rec : rows) {
        if (rec.is_object() && rec.value("table", json()) == "invoices" &&
            rec.value("op", json()) == "delete") {
          removed.push_back(text_of(rec.value("sync_uid", json())));
        }
      }
      keep_own_refusals(*storage_, removed, {});
    }
    return applied;
  };
  // The rows refused at earlier pulls are offered again first; what is still refused stays
  // named, and the rows refused now join it before the cursor passes them.
  std::vector<json> refused = kept_refusals(*storage_);
  if (!refused.empty()) {
    RemotePage again = apply(refused);
    if (again.state == RemotePage::State::committed) {
      refused = refusals_of(again);
      keep_refusals(*storage_, refused);
    }
  }
  // The next page is fetched while this one is applied; the client is used by one thread at a
  // time, and the fetch watches the same stop signal.
  const std::stop_token stop = current_stop;
  // A store restored from an older copy takes back every own record it sent since.
  const bool every_own = storage_->get_sync_state(std::string(HUB_RESTORED_KEY)) == "1";
  // A chain taken over stays open to the retired device's late invoices until an act on it is
  // refused for them; every other pull opens it (a hub restarted on a copy from before the
  // opening is told again).
  const std::string opening_key(HUB_CHAIN_OPENING_KEY);
  const bool opening = storage_->get_sync_state(opening_key) != "needed";
  const auto fetch = [&hub, &scope, stop, every_own, opening](int64_t after) {
    return std::async(std::launch::async, [&hub, &scope, stop, after, every_own, opening] {
      const hub_detail::CycleStop watched(stop);
      return hub.pull(after, scope, PULL_LIMIT, every_own, opening);
    });
  };
  std::future<json> next;
  std::vector<std::string> delivered;
  for (int page = 0; page < MAX_PULL_PAGES && !stop_requested(); ++page) {
    json answer =
        next.valid() ? next.get() : hub.pull(since, scope, PULL_LIMIT, every_own, opening);
    // A hub started on an older copy of its folder ends before this cursor, or before a page of
    // this installation's it took, or holds no record of this installation's that far though
    // others pushed past it since, or names a run of the hub not seen here that began before
    // them (a hub of the last release says only where it ends): what it lacks of this
    // installation's goes again, and its records from where it lost them on are pulled. The
    // runs it names are noted with the marks it moves.
    if (const auto end = answer.find("end"); page == 0 && end != answer.end() &&
                                             end->is_number_integer()) {
      const auto own = answer.find("own_end");
      const int64_t own_end = own != answer.end() && own->is_number_integer()
                                  ? own->get<int64_t>()
                                  : end->get<int64_t>();
      const std::string run_key(hub_detail::HUB_RUN_KEY);
      const AnsweringRun run = answering_run(answer, storage_->get_sync_state(run_key));
      StorageService::SyncStates marks;
      if (!run.noted.empty()) marks.emplace_back(run_key, run.noted);
      const int64_t pushed = hub_detail::pushed_through(*storage_);
      if (const std::optional<HubBehind> behind =
              hub_behind(since, pushed, end->get<int64_t>(), own_end, run.start)) {
        hub_detail::logger()->warn(
            "hub: the hub's records part at {} from those this installation reached through {}: "
            "it was started on an older copy; every own row goes to it again and its records "
            "are pulled from there",
            behind->cursor, std::max(since, pushed));
        marks.emplace_back(std::string(HUB_CURSOR_KEY), std::to_string(behind->cursor));
        marks.emplace_back(std::string(hub_detail::HUB_PUSHED_THROUGH_KEY),
                           std::to_string(behind->pushed_through));
        if (storage_->enqueue_all_local_rows(code, marks).empty()) {
          throw std::runtime_error("the own rows a hub behind lacks could not be queued");
        }
        since = behind->cursor;
        add(totals, "hub_behind", 1);
        continue;
      }
      if (!marks.empty() && !storage_->set_sync_states(marks)) {
        throw std::runtime_error("the hub's run could not be noted");
      }
    }
    int64_t cursor = count_of(answer, "cursor");
    if (cursor == 0) cursor = since;
    const bool more = answer.value("more", json(false)) == true;
    if (more && page + 1 < MAX_PULL_PAGES && !stop_requested())
      next = fetch(std::max(cursor, since));
    // Devices the hub retired since the cursor: their rows here are their successors' now, so
    // the successors' later versions replace them.
    if (const auto moves = answer.find("moves"); moves != answer.end() && moves->is_array()) {
      for (const json& move : *moves) {
        try {
          storage_->move_mirrors(hub_detail::text(move, "from"), hub_detail::text(move, "to"),
                                 device_id());
        } catch (const MirrorsRefused& refused) {
          throw hub_detail::PullStopped(
              refused.state == RemotePage::State::chain_fork ? "chain_fork" : "number_collision",
              refused.what());
        }
      }
    }
    // What the device this one replaced delivered and the hub refused: named here too.
    if (const auto named = answer.find("refused_deliveries");
        named != answer.end() && named->is_array()) {
      for (const json& item : *named) {
        const std::string key = hub_detail::text(item, "doc_key");
        const std::string name = hub_detail::text(item, "reason") + " " +
                                 hub_detail::text(item, "table") + "/" +
                                 (key.empty() ? hub_detail::text(item, "sync_uid") : key) +
                                 " of device " + hub_detail::text(item, "from");
        if (std::find(delivered.begin(), delivered.end(), name) == delivered.end()) {
          delivered.push_back(name);
        }
        // That computer issued the number: it is never issued here again.
        if (const size_t first = key.find('|'), last = key.rfind('|');
            hub_detail::text(item, "table") == "invoices" && first != last) {
          storage_->hold_invoice_number(
              key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1));
        }
      }
    }
    // The page's records move out of the answer: a page may hold many megabytes.
    std::vector<json> records;
    if (const auto it = answer.find("records"); it != answer.end() && it->is_array()) {
      records.assign(std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
    }
    bool held = false;
    if (!records.empty()) {
      RemotePage applied = apply(records);
      for (const char* key :
           {"applied", "deleted", "stale", "skipped", "rejected", "roster_rejected"}) {
        add(totals, key, count_of(applied.counters, key));
      }
      add(totals, "records", static_cast<int64_t>(records.size()));
      held = applied.state == RemotePage::State::roster_rejected;
      if (std::vector<json> later = refusals_of(applied); !later.empty()) {
        join_refusals(refused, std::move(later));
        keep_refusals(*storage_, refused);
      }
    }
    add(totals, "batches", 1);
    // A page refused whole under the roster rule is fetched again once the roster changes.
    if (held) break;
    if (const auto links = answer.find("refused_links");
        links != answer.end() && links->is_array() && !links->empty()) {
      recover_refused_links(*storage_, std::vector<json>(links->begin(), links->end()), apply);
    }
    if (cursor > since) {
      storage_->set_sync_state(std::string(HUB_CURSOR_KEY), std::to_string(cursor));
      since = cursor;
    }
    if (!more) {
      if (const auto owners = answer.find("series_owners"); owners != answer.end()) {
        keep_foreign_series(*storage_, *owners, device_id());
      }
      // A retired device's late invoices stay the hub's to take until an act here asks for the
      // chain; once opened, or delivered whole, nothing holds the act back.
      const bool open = answer.value("retired_window_open", json(false)) == true;
      storage_->with_connection(
          [&](utils::sqlite::Connection& conn) { note_chain_window(conn, open, opening); });
      const std::string recovery(HUB_RECOVERY_PENDING_KEY);
      if (storage_->get_sync_state(recovery) == "1") {
        // A claim of an installation whose rows a hub took before (a hub started on a copy from
        // before its move never knew it): every own row goes again, queued before the recovery
        // ends, and the hub takes back what it lacks.
        // The recovery's end is written with the queueing it asks for.
        const StorageService::SyncStates ended = {{recovery, ""}};
        if (!every_own && hub_detail::pushed_through(*storage_) > 0) {
          storage_->enqueue_all_local_rows(code, ended);
        } else {
          storage_->set_sync_states(ended);
        }
      }
      if (every_own) {
        storage_->set_sync_state(std::string(HUB_RESTORED_KEY), "");
        storage_->set_sync_state(std::string(HUB_RESTORED_QUEUE_KEY), "");
        storage_->set_sync_state(std::string(HUB_RESTORED_ISSUERS_KEY), "");
      }
      break;
    }
  }
  if (!delivered.empty()) {
    // Kept beside those named before, for the status.
    json known = utils::parse_trusted_json_or_discarded(
        storage_->get_sync_state(std::string(hub_detail::DELIVERY_REFUSED_KEY)));
    if (!known.is_array()) known = json::array();
    for (const std::string& name : delivered) {
      if (std::find(known.begin(), known.end(), json(name)) == known.end()) known.push_back(name);
    }
    storage_->set_sync_state(std::string(hub_detail::DELIVERY_REFUSED_KEY),
                             utils::dump_compact_json(known));
  }
  totals["delivery_refused"] = delivered;
  totals["rejected"] = static_cast<int64_t>(refused.size());
  totals["refused"] = json::array();
  for (const json& rec : refused) {
    if (totals["refused"].size() == MAX_WARNINGS) break;
    totals["refused"].push_back(refusal_name(rec));
  }
  return totals;
}

}  // namespace qv::services
