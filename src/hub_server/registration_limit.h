// How often a tenant and one source address may register devices, over a sliding window: a
// registration that makes a device spends both allowances, a refused one only its address's. A
// refused claim code also spends the address's claim attempts, which are checked before a code
// is compared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qv::hub {

struct RegistrationLimits {
  std::size_t per_address = 20;
  std::size_t per_tenant = 200;
  std::chrono::seconds window{3600};
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

class RegistrationLimiter {
 public:
  // A registration take() let through: `wait` 0 and when it was recorded; else the seconds
  // until the tenant, and the address within it, may register again, and nothing recorded.
  struct Admission {
    int64_t wait = 0;
    std::chrono::steady_clock::time_point at{};
  };

  explicit RegistrationLimiter(RegistrationLimits limits = {});
  // Checks both allowances and records the registration against both in the same step, so two
  // requests at once never both pass the last place. An empty address (a transport that has
  // none) is limited by its tenant alone.
  Admission take(const std::string& tenant, const std::string& address);
  // The registration take() admitted at `at` was refused: the tenant's allowance gets its
  // place back (the address keeps it spent, so one address cannot probe on without end).
  void give_back(const std::string& tenant, std::chrono::steady_clock::time_point at);
  // A refused registration take() never saw: it spends the address's allowance alone, and its
  // claim attempts too when it brought a claim code.
  void note_refusal(const std::string& tenant, const std::string& address, bool claimed = false);
  // The seconds until `address` may bring a claim code again; 0 when it may now. Records
  // nothing: only a refused claim spends an attempt, so valid claims are never limited.
  int64_t claim_wait(const std::string& tenant, const std::string& address);

 private:
  using Stamps = std::deque<std::chrono::steady_clock::time_point>;
  // The stamps of `key` still inside the window.
  Stamps& live(const std::string& key, std::chrono::steady_clock::time_point now);
  int64_t wait_for(const std::string& key, std::size_t limit,
                   std::chrono::steady_clock::time_point now);
  void add(const std::string& key, std::size_t limit, std::chrono::steady_clock::time_point now);
  void sweep(std::chrono::steady_clock::time_point now);

  RegistrationLimits limits_;
  std::mutex mutex_;  // guards seen_
  std::map<std::string, Stamps> seen_;
};

}  // namespace qv::hub
