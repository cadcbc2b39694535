/*
 * Keeps a deque of steady-clock stamps per string key, oldest first, and derives waiting times
 * from them. The public calls lock the mutex themselves, and the private helpers rely on it being
 * held. take() reads its waits before adding any stamp, and the time it returns is what
 * give_back() later searches for. note_refusal() writes the claim stamps that claim_wait() reads.
 */
#include "hub_server/registration_limit.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qv::hub {

namespace {

// Past this many keys the expired ones are swept out, so many addresses do not grow the map.
constexpr std::size_t SWEEP_AT = 10000;

// The leading letter keeps tenant, address and claim entries apart in the one map they share.
std::string tenant_key(const std::string& tenant) { return "t\n" + tenant; }

std::string address_key(const std::string& tenant, const std::string& address) {
  return "a\n" + tenant + "\n" + address;
}

std::string claim_key(const std::string& tenant, const std::string& address) {
  return "c\n" + tenant + "\n" + address;
}

}  // namespace

RegistrationLimiter::RegistrationLimiter(RegistrationLimits limits) : limits_(std::move(limits)) {}

RegistrationLimiter::Stamps& RegistrationLimiter::live(const std::string& key,
                                                       std::chrono::steady_clock::time_point now) {
  // Indexing creates an empty entry for an unknown key, so even a mere check can grow the map
  // until sweep() erases it.
  Stamps& stamps = seen_[key];
  while (!stamps.empty() && now - stamps.front() >= limits_.window) stamps.pop_front();
  return stamps;
}

int64_t RegistrationLimiter::wait_for(const std::string& key, std::size_t limit,
                                      std::chrono::steady_clock::time_point now) {
  const Stamps& stamps = live(key, now);
  if (stamps.size() < limit) return 0;
  // This stamp's expiry brings the count below the limit. With 20 stamps, a limit of 20 and a 3600
  // s window, it is stamp 0; at 3590.5 s old it leaves 9.5 s, rounded up to 10.
  const auto left = limits_.window - (now - stamps[stamps.size() - limit]);
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

void RegistrationLimiter::add(const std::string& key, std::size_t limit,
                              std::chrono::steady_clock::time_point now) {
  Stamps& stamps = live(key, now);
  stamps.push_back(now);
  // Only the newest `limit` stamps decide when the next registration may come.
  while (stamps.size() > limit) stamps.pop_front();
}

void RegistrationLimiter::sweep(std::chrono::steady_clock::time_point now) {
  if (seen_.size() <= SWEEP_AT) return;
  for (auto it = seen_.begin(); it != seen_.end();) {
    Stamps& stamps = it->second;
    while (!stamps.empty() && now - stamps.front() >= limits_.window) stamps.pop_front();
    it = stamps.empty() ? seen_.erase(it) : std::next(it);
  }
}

RegistrationLimiter::Admission RegistrationLimiter::take(const std::string& tenant,
                                                         const std::string& address) {
  std::lock_guard guard(mutex_);
  const auto now = limits_.clock();
  // Runs before any stamps are looked up, since erasing an entry would invalidate references into
  // it.
  sweep(now);
  int64_t wait = wait_for(tenant_key(tenant), limits_.per_tenant, now);
  if (!address.empty()) {
    wait = std::max(wait, wait_for(address_key(tenant, address), limits_.per_address, now));
  }
  if (wait > 0) return {wait, now};
  add(tenant_key(tenant), limits_.per_tenant, now);
  if (!address.empty()) add(address_key(tenant, address), limits_.per_address, now);
  return {0, now};
}

void RegistrationLimiter::give_back(const std::string& tenant,
                                    std::chrono::steady_clock::time_point at) {
  std::lock_guard guard(mutex_);
  Stamps& stamps = live(tenant_key(tenant), limits_.clock());
  const auto it = std::find(stamps.rbegin(), stamps.rend(), at);
  // A reverse iterator's base() lies one element further on, hence the step before converting. A
  // stamp already expired or trimmed is not found, and nothing changes.
  if (it != stamps.rend()) stamps.erase(std::next(it).base());
}

void RegistrationLimiter::note_refusal(const std::string& tenant, const std::string& address,
                                       bool claimed) {
  if (address.empty()) return;
  std::lock_guard guard(mutex_);
  const auto now = limits_.clock();
  sweep(now);
  add(address_key(tenant, address), limits_.per_address, now);
  if (claimed) add(claim_key(tenant, address), limits_.per_address, now);
}

int64_t RegistrationLimiter::claim_wait(const std::string& tenant, const std::string& address) {
  if (address.empty()) return 0;
  std::lock_guard guard(mutex_);
  // Looked up without adding: a valid claim leaves nothing behind.
  const std::string key = claim_key(tenant, address);
  // Without this check, wait_for() would create an entry for each address that asks.
  if (seen_.find(key) == seen_.end()) return 0;
  return wait_for(key, limits_.per_address, limits_.clock());
}

}  // namespace qv::hub
