// One account per poll: its cursor in sync_state decides between the events after the last one
// handled, a time-only listing, or a resync (permission check, both sweeps, 29 days of events);
// the listed events are handled oldest first and the cursor is written once, never past an
// event that waits for a permission or a retry.
#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fields.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace stripe = stripe_service;
using namespace stripe_event_poller;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_event_poller");
}

// Drops the fraction. consume treats a result of 0 as an event without a usable time.
int64_t whole_seconds(const json& event, const char* key) {
  return static_cast<int64_t>(stripe_fields::number_of(event, key));
}

}  // namespace

namespace stripe_event_poller {

std::string cursor_key(const std::string& nif, const std::string& api_key) {
  return "stripe_events:" + nif + ":" + utils::sha256_hex(api_key).substr(0, 12);
}

// "evt_1|500" gives id evt_1 and stamp 500, and "|500" a time-only cursor. "evt_1" and "evt_1|"
// keep the id with stamp 0, which poll_account treats like no cursor at all; "evt_1|x" gives an
// empty cursor.
Cursor parse_cursor(const std::string& value) {
  const std::size_t bar = value.find('|');
  if (bar == std::string::npos) return {value, 0};
  const std::string time = value.substr(bar + 1);
  if (time.empty()) return {value.substr(0, bar), 0};
  const std::optional<int64_t> stamp = utils::parse_int(time);
  if (!stamp) return {};
  return {value.substr(0, bar), *stamp};
}

std::string cursor_value(const std::string& event_id, int64_t stamp) {
  return event_id + "|" + std::to_string(stamp);
}

}  // namespace stripe_event_poller

Cursor StripeEventPoller::load_cursor(const std::string& key) const {
  return parse_cursor(storage_->get_sync_state(key, ""));
}

void StripeEventPoller::save_cursor(const std::string& key, const std::string& event_id,
                                    int64_t stamp) const {
  storage_->set_sync_state(key, cursor_value(event_id, stamp));
}

void StripeEventPoller::poll_account(const std::string& nif, const std::string& api_key, json& out,
                                     json* account) {
  const stripe::StripeClient stripe_client = client(api_key);
  const std::string ckey = cursor_key(nif, api_key);
  const Cursor cursor = load_cursor(ckey);
  // Taken before the sweeps and the listing. If it becomes the next cursor, events created while
  // those run still lie after it.
  const int64_t now = static_cast<int64_t>(options_.clock());
  // A cursor exactly 2505600 seconds old is still used; one second more leads to a resync, as does
  // stamp 0.
  const bool fresh = cursor.stamp != 0 && now - cursor.stamp <= STALE_CURSOR_SECONDS;

  if (fresh) {
    sweep_debits(stripe_client, nif, api_key, out, account, false);
    // The listing starts 60 seconds before the saved time, so events near the boundary can come up
    // again and handle has to cope with repeats.
    if (cursor.event_id.empty()) {
      stripe::EventStream events =
          stripe_client.iter_events_since("", cursor.stamp - CURSOR_OVERLAP_SECONDS);
      consume(events, nif, ckey, out, now, &stripe_client, account);
      return;
    }
    try {
      stripe::EventStream events = stripe_client.iter_events_since(cursor.event_id);
      // An idle stamp of 0 tells consume to leave the stored cursor alone when nothing was
      // handled; a time-only cursor would throw away the event id.
      consume(events, nif, ckey, out, 0, &stripe_client, account);
      return;
    } catch (const stripe::StripeOffline&) {
      throw;
    } catch (const stripe::StripeError& e) {
      // 400 and 404 are taken as Stripe no longer accepting the cursor's event, and control falls
      // through to the resync below. Other statuses go to the caller with the cursor kept.
      if (e.status() != 400 && e.status() != 404) throw;
      logger()->warn("stripe poller: cursor of {} lost, resyncing", nif);
    }
  }

  // Checked before the sweeps, so a key that cannot read events fails at once as a 403 and no
  // cursor is written for it.
  if (!stripe_client.check_events_permission()) {
    throw stripe::StripeError("events_permission", FORBIDDEN);
  }
  sweep(stripe_client, nif, out);
  sweep_debits(stripe_client, nif, api_key, out, account, true);
  stripe::EventStream events = stripe_client.iter_events_since("", now - STALE_CURSOR_SECONDS);
  consume(events, nif, ckey, out, now, &stripe_client, account);
}

// last is the newest event handled before any was held, and held is the first one refused for a
// permission. If A succeeds, B is refused and C succeeds, the cursor stays at A, and the next poll
// lists B and C again.
void StripeEventPoller::consume(stripe::EventStream& events, const std::string& nif,
                                const std::string& ckey, json& out, int64_t idle_stamp,
                                const stripe::StripeClient* stripe_client, json* account) {
  std::optional<json> last;
  std::optional<json> held;
  bool blocked = false;
  const auto save_last = [&] {
    if (!last) return;
    int64_t stamp = whole_seconds(*last, "created");
    // A stamp of 0 would read back as no cursor and force a resync, so the clock stands in.
    if (stamp == 0) stamp = static_cast<int64_t>(options_.clock());
    save_cursor(ckey, stripe_fields::text_of(*last, "id"), stamp);
  };
  try {
    while (std::optional<json> event = events.next()) {
      check_stop();
      try {
        if (!handle(*event, nif, out)) {
          // Stops instead of skipping, so later events wait behind the one to be retried and the
          // order is kept.
          blocked = true;
          break;
        }
      } catch (const MissingPermission& refused) {
        if (!held) held = *event;
        missing_permission(stripe_client, account, refused.error());
        continue;
      }
      if (!held) last = *event;
    }
  } catch (...) {
    // Progress is saved even when a stop or a lost connection ends the loop. The idle cursor is
    // not written on this path, because the listing was not read to its end.
    save_last();
    throw;
  }
  if (last) {
    save_last();
  } else if (!blocked && idle_stamp != 0) {
    // Reached when no event came before the held one, or the list was empty. A held event sets the
    // time to its own creation, and the overlap of the next poll lists it again; without one the
    // cursor moves up to the idle stamp. A blocked first event writes nothing.
    int64_t stamp = held ? whole_seconds(*held, "created") : idle_stamp;
    if (stamp == 0) stamp = idle_stamp;
    save_cursor(ckey, "", stamp);
  }
}

}  // namespace qv::services
