// The cloud backup client: upload, list and download under /v1/backup over HTTPS, the account's
// bearer credential on every request and never in a log line.
#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "services/backups/backup_service.h"
#include "utils/atomic_file.h"
#include "utils/http_client.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"
#include "utils/uuid.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

// Default of CloudCall::max_bytes, 1,048,576 bytes, which is ample for the JSON answers. Only the
// download replaces it with a larger ceiling.
constexpr size_t MAX_ANSWER_BYTES = 1 << 20;
// 8,589,934,592 bytes. The uint64_t is needed because 8 << 30 does not fit a 32-bit int. It bounds
// the file read for an upload as well as the body of a download.
constexpr uint64_t MAX_DOWNLOAD_BYTES = uint64_t{8} << 30;
// With "downloaded_" and ".qvb" around it, the longest identifier gives a file name of 11 + 128 +
// 4 = 143 bytes, within the 255 that common file systems allow.
constexpr size_t MAX_BACKUP_ID = 128;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

// An identifier that can stand as one file-name part and one path segment.
bool usable_backup_id(std::string_view id) {
  // The dot names need their own test because percent_encode leaves dots as they are, and as a URL
  // segment they would mean a folder step.
  if (id.empty() || id.size() > MAX_BACKUP_ID || id == "." || id == "..") return false;
  for (const char c : id) {
    // Where char is signed, a byte from 0x80 up would be negative and fall under 0x20, so without
    // the cast every non-ASCII identifier would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "é" is 0xC3 0xA9 and gives
// "%C3%A9". Letters, digits and - . _ ~ pass unchanged.
std::string percent_encode(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

// Callers fill this with designated initializers, so the fields they name must stay in this order.
// An omitted content_type sends no such header, and an omitted body stays empty.
struct CloudCall {
  std::string method;
  std::string path;
  std::chrono::seconds timeout;
  std::string content_type;
  std::string body;
  size_t max_bytes = MAX_ANSWER_BYTES;
};

// One exchange with the service, https:// only and no redirects; a request that got no answer
// throws its failure.
utils::HttpResponse send(const std::string& base, const std::string& credential,
                         const std::string& ca_bundle, const CloudCall& call) {
  if (!base.starts_with("https://")) {
    throw std::invalid_argument("The cloud backup address must be an https:// address");
  }
  utils::HttpRequest request{.method = call.method,
                             .url = base + call.path,
                             .headers = {{"Authorization", "Bearer " + credential}},
                             .body = call.body,
                             .timeout = call.timeout,
                             .ca_bundle_path = ca_bundle,
                             .max_response_bytes = call.max_bytes,
                             .connect_timeout = std::chrono::seconds(30),
                             .stall_timeout = std::chrono::seconds(30)};
  if (!call.content_type.empty()) request.headers.emplace_back("Content-Type", call.content_type);
  utils::HttpResponse response = utils::http_request(request);
  // The status code is not looked at here; each caller compares it with 200 itself.
  if (!response.answered) throw std::runtime_error(response.error);
  if (response.too_large) throw std::runtime_error("The answer is too large");
  return response;
}

}  // namespace

// The file and its multipart wrapping are held in memory as one string. Failures inside the try
// come back as success false with a text, not as exceptions.
json BackupService::upload_backup(const fs::path& file, const std::string& filename) const {
  if (!cloud_configured()) return {{"success", false}, {"error", "No cloud backup is configured"}};
  const std::string url = server_url_ + "/v1/backup/upload";
  logger()->info("Uploading backup to: {}", url);
  try {
    // The boundary must not occur in the file's bytes. The body is not searched for it; a fresh
    // random identifier per upload makes a clash practically impossible.
    const std::string boundary = "qvb-" + utils::uuid4_hex();
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += utils::read_regular_file(file, MAX_DOWNLOAD_BYTES);
    // The line break before the boundary belongs to the delimiter, not to the file, and the two
    // trailing dashes mark the last part.
    body += "\r\n--" + boundary + "--\r\n";
    const utils::HttpResponse response =
        send(server_url_, credential(), ca_bundle_path_,
             {.method = "POST",
              .path = "/v1/backup/upload",
              .timeout = std::chrono::seconds(120),
              .content_type = "multipart/form-data; boundary=" + boundary,
              .body = std::move(body)});
    logger()->info("Upload response: {}", response.status_code);
    if (response.status_code != 200) {
      const std::string error =
          "Server returned " + std::to_string(response.status_code) + ": " + response.body;
      logger()->error("Upload failed: {}", error);
      return {{"success", false}, {"error", error}};
    }
    const json answer = utils::parse_json(response.body);
    // value() throws a type error on anything but an object, so this gives a clearer message
    // first.
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
    logger()->info("Upload successful: {}", answer.dump());
    // A field absent from the answer becomes null, so a success may carry a null backup_id.
    return {{"success", true},
            {"backup_id", answer.value("backup_id", json())},
            {"message", answer.value("message", json())}};
  } catch (const std::exception& e) {
    logger()->error("Upload request failed: {}", e.what());
    return {{"success", false}, {"error", std::string("Upload failed: ") + e.what()}};
  }
}

json BackupService::list_server_backups() const {
  if (!cloud_configured()) return {{"success", false}, {"error", "No cloud backup is configured"}};
  try {
    const utils::HttpResponse response =
        send(server_url_, credential(), ca_bundle_path_,
             {.method = "GET", .path = "/v1/backup/list", .timeout = std::chrono::seconds(30)});
    if (response.status_code != 200) {
      return {{"success", false},
              {"error", "Server returned " + std::to_string(response.status_code)}};
    }
    const json answer = utils::parse_json(response.body);
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
    // An answer without "backups" counts as an empty list, not as a failure.
    return {{"success", true}, {"backups", answer.value("backups", json::array())}};
  } catch (const std::exception& e) {
    return {{"success", false}, {"error", e.what()}};
  }
}

json BackupService::download_backup(const std::string& backup_id) const {
  // Comes before the configuration test, so a bad identifier gets this error even when no cloud is
  // set up.
  if (!usable_backup_id(backup_id)) {
    return {{"success", false}, {"error", "Unusable backup identifier"}};
  }
  if (!cloud_configured()) return {{"success", false}, {"error", "No cloud backup is configured"}};
  try {
    const std::optional<fs::path> target = utils::resolve_inside(
        fs::path(backup_dir_) / ("downloaded_" + backup_id + ".qvb"), backup_dir_);
    // The target must lie directly in the backup folder, not in a subfolder. Both sides go through
    // resolve_inside, so like is compared with like.
    if (!target || target->parent_path() != utils::resolve_inside(backup_dir_, backup_dir_)) {
      return {{"success", false}, {"error", "Unusable backup identifier"}};
    }
    // The URL takes the encoded identifier and the file name the raw one: "a b" is requested as
    // "a%20b" and saved as "downloaded_a b.qvb".
    const utils::HttpResponse response =
        send(server_url_, credential(), ca_bundle_path_,
             {.method = "GET",
              .path = "/v1/backup/download/" + percent_encode(backup_id),
              .timeout = std::chrono::seconds(120),
              .max_bytes = MAX_DOWNLOAD_BYTES});
    // Returning before the write keeps an error page from being saved as a backup.
    if (response.status_code != 200) {
      return {{"success", false},
              {"error", "Download failed: " + std::to_string(response.status_code)}};
    }
    // The bytes are stored as received, still encrypted, so no password is needed here. The
    // version and the tag are checked when decrypt_file reads the file.
    utils::write_file_atomically(*target, response.body, 0600);
    return {
        {"success", true}, {"local_path", target->string()}, {"size_bytes", response.body.size()}};
  } catch (const std::exception& e) {
    return {{"success", false}, {"error", e.what()}};
  }
}

}  // namespace qv::services
