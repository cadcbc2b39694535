// Web links, text files saved through the native dialog, and document files read for the page.

#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/app_data.h"
#include "config/stored_paths.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The document folders of the data folder; the data folder itself (the database, keys, logs)
// and the database archives are never served.
constexpr std::array<std::string_view, 5> DOCUMENT_FOLDERS = {"contracts", "reports", "invoices",
                                                              "budgets", "sales_notes"};

// Extensions are kept in lower case with their dot, the form document_type compares against. A new
// entry in another form would never match.
struct MediaType {
  std::string_view extension;
  std::string_view mime;
};
// The document files the page may read, by extension.
constexpr std::array<MediaType, 13> DOCUMENT_TYPES = {{
    {".pdf", "application/pdf"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".xml", "application/xml"},
    {".xsig", "application/xml"},
    {".p7s", "application/pkcs7-signature"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
}};

// Only the last extension counts, whatever its case: "A1.PDF" gives application/pdf, while
// "A1.pdf.exe" is looked up as ".exe" and gives null, which read_file_base64 answers as not
// allowed. The pointer refers to the constant table and stays valid.
const MediaType* document_type(const fs::path& path) {
  std::string extension = path.extension().string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of accented letters can be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& type : DOCUMENT_TYPES) {
    if (type.extension == extension) return &type;
  }
  return nullptr;
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Line feeds, carriage returns and CR LF pairs all become CR LF.
std::string windows_lines(const std::string& text) {
  std::string out;
  // Room for one extra byte in every 16: 1600 bytes reserve 1700, enough for 100 lone line feeds.
  // A text with more breaks only makes the string grow again.
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
      // Skips the line feed of a CR LF pair, which would otherwise count as a second break. In
      // "a", CR, LF, "b", LF, CR, "c" the first pair gives one break, while LF followed by CR
      // gives two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

json not_allowed() { return {{"ok", false}, {"reason", "not_allowed"}}; }

}  // namespace

// An empty function restores the default: open_external_url then uses the system launcher.
void AppApi::set_url_launcher(std::function<bool(const std::string& uri)> launcher) {
  url_launcher_ = std::move(launcher);
}

// Hands only http and https addresses with a host to the launcher, and passes the text on
// unchanged. A null url is treated as empty text, so it ends as an unsupported scheme ''.
json AppApi::open_external_url(const json& url) const {
  if (!url.is_null() && !url.is_string()) return {{"ok", false}, {"error", "invalid url"}};
  std::string text = url.is_string() ? url.get<std::string>() : "";
  std::string scheme;
  std::size_t colon = text.find(':');
  // The order of these tests matters: text[0] and begin() + colon are valid only once a colon has
  // been found past the first position. If any test fails, the scheme stays empty and is refused
  // below.
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + colon, scheme_char)) {
    scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") {
    return {{"ok", false}, {"error", "unsupported scheme: '" + scheme + "'"}};
  }
  // An accepted scheme means the colon was found, so colon + 1 is a valid start here.
  std::string rest = text.substr(colon + 1);
  std::string authority;
  if (rest.rfind("//", 0) == 0) authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.empty()) return {{"ok", false}, {"error", "missing host"}};
  try {
    auto launch = url_launcher_ ? url_launcher_ : utils::launch_default_for_uri;
    launch(text);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger()->error("Could not hand the address to the browser: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::save_text_file(const json& content, const json& default_filename) {
  try {
    std::vector<std::shared_ptr<BrowserWindow>> windows;
    // No window host and a host with no windows both leave the list empty and get the same answer.
    if (window_host_ != nullptr) windows = window_host_->windows();
    if (windows.empty()) return {{"ok", false}, {"error", "no window"}};
    if (!content.is_string()) throw std::invalid_argument("content is not text");
    std::string name = utils::truthy(default_filename) ? utils::to_str(default_filename) : "";
    auto chosen =
        windows.front()->save_dialog(name.empty() ? "export.txt" : name,
                                     {{"Text files (*.txt)", "*.txt"}, {"All files (*.*)", "*.*"}});
    // An empty path from the dialog counts as a cancel, so nothing is written.
    if (!chosen || chosen->empty()) return {{"ok", false}, {"cancelled", true}};
    // Line ends are converted before the write, and the atomic write keeps a failure from leaving
    // a half-written file under the chosen name.
    utils::write_file_atomically(*chosen, windows_lines(content.get<std::string>()), 0644);
    return {{"ok", true}, {"path", *chosen}};
  } catch (const std::exception& e) {
    logger()->error("save_text_file failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// A folder without a path is left out, so no empty root reaches resolve_inside. The list is built
// again for each read.
std::vector<fs::path> AppApi::read_file_allowlist_roots() const {
  std::vector<fs::path> roots;
  for (auto folder : DOCUMENT_FOLDERS) {
    std::string path = config::get_data_subdir(folder);
    if (!path.empty()) roots.emplace_back(path);
  }
  return roots;
}

bool AppApi::render_invoice_documents_of(const fs::path& asked) const {
  // The HTML twin is the PDF's path with its own extension; a row stores the PDF's.
  fs::path pdf = asked;
  // For "A1.html" the row is looked up under "A1.pdf"; a path that ends up with any other
  // extension has no invoice to look for.
  if (pdf.extension() == ".html") pdf.replace_extension(".pdf");
  if (pdf.extension() != ".pdf") return false;
  const json row = storage_service_->get_invoice_by_pdf_path(pdf.string());
  // True only when a row has this path and its PDF could be resolved. That step may write the
  // files, so read_file_base64 locates the path again afterwards.
  return !row.is_null() && !resolve_invoice_pdf_path(row).empty();
}

json AppApi::read_file_base64(const json& path) const {
  try {
    // The type is tested first because get_ref throws on a value that is not a string.
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) return not_allowed();
    const std::vector<fs::path> roots = read_file_allowlist_roots();
    // Answers the resolved path under the first root that contains it, or nothing when no root
    // does. Later steps use this resolved path, not the text the page sent.
    const auto allowed = [&](const fs::path& candidate) {
      std::optional<fs::path> inside;
      for (const auto& root : roots) {
        inside = utils::resolve_inside(candidate, root);
        if (inside) break;
      }
      return inside;
    };
    const std::string& asked = path.get_ref<const std::string&>();
    const auto locate = [&] {
      std::optional<fs::path> inside = allowed(asked);
      // A path of the data folder that wrote it (before a move or a restore) is read where it
      // is in this one.
      if (!inside && fs::path(asked).is_absolute()) {
        // The translated path goes through the same folder test, so an old location gains no
        // access beyond the document folders. When the translation changes nothing, the second
        // lookup is skipped.
        const std::string today = config::resolve_stored(asked);
        if (today != asked) inside = allowed(today);
      }
      return inside;
    };
    std::error_code error;
    // symlink_status looks at the entry itself, so a link is not taken for a regular file. With
    // the error code, a missing file gives false instead of an exception.
    const auto present = [&](const std::optional<fs::path>& inside) {
      return inside && fs::is_regular_file(fs::symlink_status(*inside, error));
    };
    std::optional<fs::path> inside = locate();
    // An invoice's documents are read only as its own: missing here (a store restored from its
    // backup) or another record's, they are rendered again first.
    if (render_invoice_documents_of(asked)) inside = locate();
    // Comes before the test for existence, so a path outside the folders gets the same answer
    // whether or not a file is there.
    if (!inside) return not_allowed();
    const json not_found = {{"ok", false}, {"reason", "not_found"}};
    if (!present(inside)) return not_found;
    const MediaType* type = document_type(*inside);
    if (type == nullptr) return not_allowed();
    // The size is tested before anything is loaded. The same limit goes to the read, because the
    // file can grow in between; a file of exactly the limit is accepted.
    const std::uintmax_t size = fs::file_size(*inside, error);
    if (error) return not_found;
    if (size > READ_FILE_LIMIT) return {{"ok", false}, {"reason", "too_large"}, {"size", size}};
    // The resolved path has no links left; one put in its place since is refused, not followed.
    std::string bytes;
    try {
      bytes = utils::read_regular_file(*inside, READ_FILE_LIMIT);
    } catch (const utils::FileRefused&) {
      return not_found;
    }
    // "size" counts the bytes read, not the length of "data": base64 turns every 3 bytes into 4
    // characters.
    return {{"ok", true},
            {"mime", type->mime},
            {"data", utils::base64_encode(bytes)},
            {"size", bytes.size()}};
  } catch (const std::exception& e) {
    logger()->error("read_file_base64 failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

void AppApi::register_file_methods() {
  methods_.add({.name = "open_external_url"},
               [this](const Args& args) { return open_external_url(args[0]); });
  // Only the web schemes have a handler here; "ms-windows-store" addresses are refused.
  methods_.add({.name = "open_app_update_url"},
               [this](const Args& args) { return open_external_url(args[0]); });
  methods_.add({.name = "save_text_file"},
               [this](const Args& args) { return save_text_file(args[0], args[1]); });
  methods_.add({.name = "read_file_base64"},
               [this](const Args& args) { return read_file_base64(args[0]); });
}

}  // namespace qv::api
