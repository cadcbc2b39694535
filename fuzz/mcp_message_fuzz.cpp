// JSON-RPC messages of an agent on arbitrary bytes, through the endpoint's transport and the
// protocol of an agent server without tools: every answer is one JSON value whose id is null,
// a string or an integer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/secure_config.h"
#include "mcp_server/audit.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/registry.h"
#include "mcp_server/server.h"
#include "mcp_server/settings.h"
#include "utils/json_text.h"

namespace {

using namespace qv::mcp;

// Gives the protocol its collaborators from members it owns. Nothing here adds a tool to
// registry_, and the confirmation wait is zero seconds.
class Host : public ToolHost {
 public:
  explicit Host(const std::string& db_path)
      : settings_(config_),
        audit_([db_path] { return db_path; }),
        broker_([](const std::string&, const qv::json&) {}, [] { return false; }) {}
  McpSettings& settings() override { return settings_; }
  AuditLog& audit() override { return audit_; }
  ConfirmationBroker& broker() override { return broker_; }
  double confirm_wait_seconds() const override { return 0.0; }
  ToolRegistry& registry() override { return registry_; }

 private:
  // Declared ahead of settings_, which is constructed from it: members initialise in declaration
  // order.
  qv::config::SecureConfig config_;
  McpSettings settings_;
  AuditLog audit_;
  ToolRegistry registry_;
  ConfirmationBroker broker_;
};

struct Server {
  Server() {
    std::string folder =
        (std::filesystem::temp_directory_path() / "mcp_message_fuzz_XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so folder names the real
    // directory from here on.
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
    host = std::make_unique<Host>(folder + "/audit.db");
    token = host->settings().create_token("fuzz", "manager")["token"].get<std::string>();
    protocol = std::make_unique<McpProtocol>(*host, nullptr);
    endpoint = std::make_unique<McpEndpoint>(host->settings(), *protocol, [] { return 0.0; });
  }
  // Members are destroyed in reverse order, so the endpoint goes before the protocol it was given,
  // and the protocol before its host.
  std::unique_ptr<Host> host;
  std::string token;
  std::unique_ptr<McpProtocol> protocol;
  std::unique_ptr<McpEndpoint> endpoint;
};

// The object check comes first because value() throws on any other JSON type. A missing id reads
// as null and passes.
bool answerable_id(const qv::json& answer) {
  if (!answer.is_object()) return false;
  const qv::json id = answer.value("id", qv::json());
  return id.is_null() || is_request_id(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built on the first input and kept for later ones, so they share one token, host and audit log.
  static Server server;
  qv::utils::HttpServerRequest request;
  request.method = "POST";
  request.path = "/mcp";
  request.headers = {{"Host", "127.0.0.1:8790"},
                     {"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + server.token}};
  auto body = std::make_shared<qv::utils::HttpServerBody>();
  body->bytes.assign(reinterpret_cast<const char*>(data), size);
  // The lambda holds its own shared_ptr, so the reference it returns stays valid as long as
  // read_body exists. The size argument is ignored.
  request.read_body = [body](std::size_t) -> const qv::utils::HttpServerBody& { return *body; };
  const qv::utils::HttpServerResponse response = server.endpoint->handle(request);
  if (response.body.empty()) return 0;
  // Not wrapped in a try: a body that is not valid JSON throws out of the target and ends the run.
  const qv::json answer = qv::utils::parse_json(response.body);
  // A single answer such as {"id":7} becomes [{"id":7}], so one loop checks both shapes.
  const qv::json answers = answer.is_array() ? answer : qv::json::array({answer});
  for (const qv::json& item : answers) {
    if (!answerable_id(item)) std::abort();
  }
  return 0;
}
