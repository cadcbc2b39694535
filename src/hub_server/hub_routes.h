// The hub protocol as routes of a hosted web application's cpp-httplib server: many tenants on
// one HubCore, the tenant of each request decided by the host.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace qv::hub {

class HubCore;

// The host's verdict on a request: its tenant, or the answer the host gives instead.
struct TenantDecision {
  std::optional<std::string> tenant;
  int status = 401;
  std::string body = R"({"detail": "unauthorized"})";
};
using TenantOf = std::function<TenantDecision(const httplib::Request&)>;

// Declares GET health, POST register, POST handover, POST push, GET pull and GET devices under
// `prefix` on `server`. `core` must outlive the server's use of the routes.
void build_hub_router(httplib::Server& server, TenantOf tenant_of, HubCore& core,
                      const std::string& prefix = "/v1/hub");

}  // namespace qv::hub
