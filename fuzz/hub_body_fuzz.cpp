// Request bodies a hub peer sends, on arbitrary bytes: read within the hub's bounds (the
// payloads kept as text read as the reader reads them) and answered by the dispatcher of a hub
// over its own database, as a registration and as a push.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub_server/core.h"
#include "hub_server/standalone.h"
#include "utils/json_text.h"

namespace {

constexpr const char* TOKEN = "fuzz-hub-token";
constexpr const char* DEVICE = "fuzz-device";
// A push is read only from a registered device that gives its own secret.
constexpr const char* SECRET = "fuzz-device-secret-of-32-characters";

struct Hub {
  Hub() {
    std::string folder = (std::filesystem::temp_directory_path() / "hub_body_fuzz_XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    core = std::make_unique<qv::hub::HubCore>(folder + "/hub.db");
    core->register_device("default",
                          {{"device_id", DEVICE}, {"role", "store"}, {"store_code", "FUZZ"}},
                          {DEVICE, SECRET});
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
                     {"X-Device-Id", DEVICE},
                     {"X-Device-Secret", SECRET},
                     {"Content-Type", "application/json"}};
  request.content_length = size;
  auto body = std::make_shared<qv::utils::HttpServerBody>();
  body->bytes.assign(reinterpret_cast<const char*>(data), size);
  request.read_body = [body](std::size_t) -> const qv::utils::HttpServerBody& { return *body; };
  qv::hub::handle_http(*hub.dispatcher, request, "127.0.0.1");
}

// The value read with the payloads spared, each put back as parse_json reads its text, is the
// value parse_json reads; both refuse the same texts.
void check_spared(std::string_view text) {
  std::optional<qv::json> whole;
  try {
    whole = qv::utils::parse_json(text);
  } catch (const qv::json::exception&) {
  } catch (const qv::utils::JsonLimitError&) {
  }
  const std::optional<qv::hub::RequestBody> body = qv::hub::parse_body(text);
  if (whole.has_value() != body.has_value()) std::abort();
  if (!body) return;
  qv::json value = body->value;
  for (std::size_t i = 0; i < body->payload_texts.size(); ++i) {
    if (!body->payload_texts[i].empty()) {
      value["records"][i]["payload"] = qv::utils::parse_json(body->payload_texts[i]);
    }
  }
  if (value != *whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Hub hub;
  check_spared(std::string_view(reinterpret_cast<const char*>(data), size));
  post(hub, "/v1/hub/register", data, size);
  post(hub, "/v1/hub/push", data, size);
  return 0;
}
