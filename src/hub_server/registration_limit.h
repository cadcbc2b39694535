// How often a tenant and one source address may register devices: registrations that make a
// new device or are refused count, over a sliding window.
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
  explicit RegistrationLimiter(RegistrationLimits limits = {});
  // Seconds until the tenant, and the address within it, may register again; 0: now. An empty
  // address (a transport that has none) is limited by its tenant alone.
  int64_t wait_seconds(const std::string& tenant, const std::string& address);
  void note(const std::string& tenant, const std::string& address);

 private:
  using Stamps = std::deque<std::chrono::steady_clock::time_point>;
  // The stamps of `key` still inside the window.
  Stamps& live(const std::string& key, std::chrono::steady_clock::time_point now);
  int64_t wait_for(const std::string& key, std::size_t limit,
                   std::chrono::steady_clock::time_point now);

  RegistrationLimits limits_;
  std::mutex mutex_;  // guards seen_
  std::map<std::string, Stamps> seen_;
};

}  // namespace qv::hub
