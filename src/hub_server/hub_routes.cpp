/*
 * Declares the hub's HTTP routes on a cpp-httplib server and turns each request into one HubCore
 * call. Apart from health, a route first passes the host's tenant decision, then reads its input
 * and calls the core inside run, which writes the value returned or the HubError thrown. A body
 * that is not JSON or a number that does not parse is answered with a `detail` object before the
 * core is reached. The handlers share the one core by reference.
 */
#include "hub_server/hub_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include "hub_server/core.h"
#include "utils/pyconv.h"

namespace qv::hub {

namespace {

// Text that is not valid UTF-8 gets replacement characters here; with nlohmann's default strict
// handler dump would throw, and run catches only HubError.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The framework's own error form.
void framework_error(httplib::Response& res, int status, const json& detail) {
  reply(res, status, json{{"detail", detail}});
}

// A missing header is read as an empty string, and no route refuses the request for it: judging
// the credentials is left to the core.
DeviceCredentials device_of(const httplib::Request& req) {
  const auto header = [&](const char* name) {
    return s_(req.has_header(name) ? req.get_header_value(name) : "", 128);
  };
  return {header("X-Device-Id"), header("X-Device-Secret")};
}

// The body as a JSON object (any other JSON value an empty object); none when it is not JSON.
std::optional<RequestBody> json_body(const httplib::Request& req) {
  // An empty body gives none, hence a 400, whereas `[]` is accepted and goes on as {}.
  if (req.body.empty()) return std::nullopt;
  std::optional<RequestBody> parsed = parse_body(req.body);
  if (parsed && !parsed->value.is_object()) parsed->value = json::object();
  return parsed;
}

// A typed whole-number query parameter with its default; none when it is not one.
std::optional<int64_t> int_param(const httplib::Request& req, const char* name, int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return utils::parse_int(req.get_param_value(name));
}

// The call's answer: a value, or JSON text already written (a pull).
template <class Call>
void run(httplib::Response& res, Call&& call) {
  try {
    // Nothing is written to `res` until the call has returned, so a HubError never finds a
    // half-made answer. Other exceptions pass on to httplib.
    auto answer = call();
    // Going through reply would turn finished text into a JSON string: {"a":1} would be sent as
    // "{\"a\":1}".
    if constexpr (std::is_same_v<decltype(answer), std::string>) {
      res.status = 200;
      res.set_content(std::move(answer), "application/json");
    } else {
      reply(res, 200, answer);
    }
  } catch (const HubError& error) {
    reply(res, error.status, error.to_dict());
  }
}

}  // namespace

void build_hub_router(httplib::Server& server, TenantOf tenant_of, HubCore& core,
                      const std::string& prefix) {
  // Runs the route once the host has accepted the request.
  const auto authenticated = [tenant_of](auto route) {
    // Captured by value, because the handler stays in the server after build_hub_router has
    // returned. httplib runs handlers on several threads, so `tenant_of` can be called
    // concurrently.
    return [tenant_of, route](const httplib::Request& req, httplib::Response& res) {
      const TenantDecision decision = tenant_of(req);
      if (!decision.tenant) {
        // The host's body goes out unchanged but labelled JSON, so a host that sets its own has to
        // write JSON text.
        res.status = decision.status;
        res.set_content(decision.body, "application/json");
        return;
      }
      route(*decision.tenant, req, res);
    };
  };
  // Not wrapped in authenticated: health answers without asking `tenant_of` and has no tenant to
  // pass on.
  server.Get(prefix + "/health", [&core](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, core.health());
  });
  server.Post(prefix + "/register",
              authenticated([&core](const std::string& tenant, const httplib::Request& req,
                                    httplib::Response& res) {
                const auto body = json_body(req);
                if (!body) return framework_error(res, 400, "bad_json");
                run(res, [&] {
                  return core.register_device(tenant, body->value, device_of(req), req.remote_addr);
                });
              }));
  server.Post(prefix + "/handover",
              authenticated([&core](const std::string& tenant, const httplib::Request& req,
                                    httplib::Response& res) {
                const auto body = json_body(req);
                if (!body) return framework_error(res, 400, "bad_json");
                run(res, [&] { return core.hand_over(tenant, device_of(req), body->value); });
              }));
  server.Post(
      prefix + "/push", authenticated([&core](const std::string& tenant,
                                              const httplib::Request& req, httplib::Response& res) {
        const DeviceCredentials device = device_of(req);
        // The length the request declares, not the size of req.body; a value that is no whole
        // number counts as 0.
        const int64_t size = utils::parse_int(req.get_header_value("Content-Length")).value_or(0);
        const auto body = json_body(req);
        if (!body) return framework_error(res, 400, "bad_json");
        run(res, [&] { return core.push(tenant, device, body->value, size, body->payload_texts); });
      }));
  server.Get(prefix + "/pull",
             authenticated([&core](const std::string& tenant, const httplib::Request& req,
                                   httplib::Response& res) {
               const DeviceCredentials device = device_of(req);
               const auto since = int_param(req, "since", 0);
               const auto limit = int_param(req, "limit", MAX_PULL_LIMIT);
               // Tests only that both parsed, which the dereferences below rely on; no range is
               // checked here.
               if (!since || !limit) {
                 return framework_error(res, 422, "since and limit must be whole numbers");
               }
               const json scope =
                   req.has_param("scope") ? json(req.get_param_value("scope")) : json("all");
               // Null tells the core that the parameter was absent, as distinct from `own=`, an
               // empty string. `opening` works the same way, while an absent scope reads as "all".
               const json own = req.has_param("own") ? json(req.get_param_value("own")) : json();
               const json opening =
                   req.has_param("opening") ? json(req.get_param_value("opening")) : json();
               run(res, [&] {
                 return core.pull_text(tenant, device, *since, scope, *limit, own, opening);
               });
             }));
  server.Get(prefix + "/devices",
             authenticated([&core](const std::string& tenant, const httplib::Request& req,
                                   httplib::Response& res) {
               const DeviceCredentials device = device_of(req);
               const auto offset = int_param(req, "offset", 0);
               const auto limit = int_param(req, "limit", DEVICES_PAGE);
               if (!offset || !limit) {
                 return framework_error(res, 422, "offset and limit must be whole numbers");
               }
               run(res, [&] { return core.list_devices(tenant, device, *offset, *limit); });
             }));
}

}  // namespace qv::hub
