// Connectivity probe: whether a TCP connection to a well-known public address can be opened.
#pragma once

#include <string>
#include <vector>

namespace qv::utils {

// An IPv4 address literal and a TCP port; names are never resolved.
struct ProbeTarget {
  std::string host;
  int port = 0;
};

// Two well-known public DNS resolvers that accept TCP connections on port 53.
inline const std::vector<ProbeTarget> DEFAULT_PROBE_TARGETS = {{"1.1.1.1", 53}, {"8.8.8.8", 53}};

// One TCP connection attempt within `timeout` seconds; the connection is closed at once and
// nothing is sent. Any failure, a time-out or a host that is not an IPv4 literal answer false.
bool can_connect(const std::string& host, int port, double timeout);

// True as soon as one of `targets`, tried in order with `timeout` seconds each, accepts a
// connection; so the probe blocks at most `timeout` times the number of targets.
bool is_online(double timeout = 3.0,
               const std::vector<ProbeTarget>& targets = DEFAULT_PROBE_TARGETS);

}  // namespace qv::utils
