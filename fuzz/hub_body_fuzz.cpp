// Request bodies a hub peer sends, on arbitrary bytes: read within the hub's bounds and
// answered by the dispatcher of a hub over its own database, as a registration and as a push.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "hub_server/core.h"
#include "hub_server/standalone.h"

namespace {

constexpr const char* TOKEN = "fuzz-hub-token";

struct Hub {
  Hub() {
    std::string folder = (std::filesystem::temp_directory_path() / "hub_body_fuzz_XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    core = std::make_unique<qv::hub::HubCore>(folder + "/hub.db");
    dispatcher =
        std::make_unique<qv::hub::HubDispatcher>(*core, qv::hub::token_authenticator(TOKEN));
  }
  std::unique_ptr<qv::hub::HubCore> core;
  std::unique_ptr<qv::hub::HubDispatcher> dispatcher;
};

void post(const Hub& hub, const std::string& path, const uint8_t* data, std::size_t size) {
  qv::utils::HttpServerRequest request;
  request.method = "POST";
  request.path = path;
  request.headers = {{"Authorization", std::string("Bearer ") + TOKEN},
                     {"X-Device-Id", "fuzz-device"},
                     {"Content-Type", "application/json"}};
  request.content_length = size;
  auto body = std::make_shared<qv::utils::HttpServerBody>();
  body->bytes.assign(reinterpret_cast<const char*>(data), size);
  request.read_body = [body](std::size_t) -> const qv::utils::HttpServerBody& { return *body; };
  qv::hub::handle_http(*hub.dispatcher, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Hub hub;
  post(hub, "/v1/hub/register", data, size);
  post(hub, "/v1/hub/push", data, size);
  return 0;
}
