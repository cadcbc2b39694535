// The bridge's database members: the CSV export of invoices, products and customers into a
// chosen folder, the import of a whole database (or an encrypted backup) over the live one,
// their two pickers and the data folder in the file manager.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "services/backups/backup_service.h"
#include "services/event_log/event_log_service.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/invoice_record_pages.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/sqlite_db.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The largest database or backup file taken as a source.
constexpr std::uintmax_t SOURCE_MAX_BYTES = std::uintmax_t{8} << 30;

const std::vector<std::string> INVOICE_COLUMNS = {
    "db_id",       "invoice_series", "invoice_number", "invoice_type",  "issue_date",
    "issuer_name", "issuer_nif",     "recipient_name", "recipient_nif", "subtotal",
    "vat_total",   "total",          "aeat_status",    "hash_value",    "created_at"};
// The invoice columns as terms over a stored row: db_id, hash_value and aeat_status from the row,
// each other column from the stored dictionary (vat_total, total and created_at from the key
// that holds them when the dictionary lacks their own), the party columns from the nested
// issuer and recipient where those are maps; then whether each of the two is a map.
std::vector<std::string> invoice_terms() {
  using services::stored_value;
  const auto first_of = [](const std::string& key, const std::string& fallback) {
    return "COALESCE(" + stored_value(key) + ", " + stored_value(fallback) + ")";
  };
  const auto nested = [](const std::string& party) {
    return "json_type(invoice_data, '$." + party + "') = 'object'";
  };
  const auto party = [&](const std::string& party, const std::string& part) {
    return "CASE WHEN " + nested(party) + " THEN COALESCE(" + stored_value(party + "." + part) +
           ", '\"\"') ELSE " + stored_value(party + "_" + part) + " END";
  };
  return {"json_quote(id)",
          stored_value("invoice_series"),
          stored_value("invoice_number"),
          stored_value("invoice_type"),
          stored_value("issue_date"),
          party("issuer", "name"),
          party("issuer", "nif"),
          party("recipient", "name"),
          party("recipient", "nif"),
          stored_value("subtotal"),
          first_of("vat_total", "total_vat"),
          first_of("total", "total_amount"),
          "json_quote(aeat_status)",
          "json_quote(hash_value)",
          first_of("created_at", "generation_timestamp"),
          "IFNULL(" + nested("issuer") + ", 0)",
          "IFNULL(" + nested("recipient") + ", 0)"};
}
// The positions of the tax IDs among the terms, and of the flags that tell their party nested.
constexpr std::size_t ISSUER_NIF = 6;
constexpr std::size_t RECIPIENT_NIF = 8;
constexpr std::size_t ISSUER_NESTED = 15;
constexpr std::size_t RECIPIENT_NESTED = 16;
const std::vector<std::string> PRODUCT_COLUMNS = {"id",    "code",     "name", "description",
                                                  "price", "vat_rate", "unit"};
const std::vector<std::string> CUSTOMER_COLUMNS = {
    "id", "name", "nif", "address", "city", "postal_code", "country", "email", "phone"};

// A cell as Python's csv module writes the value: empty for null, else as str() gives it.
std::string cell(const json& value) { return value.is_null() ? "" : utils::to_str(value); }

// The cell appended to `out` as a field, a text made safe to open in a spreadsheet.
void append_cell(std::string& out, const json& value) {
  if (value.is_string()) {
    utils::append_safe_csv_field(out, value.get_ref<const std::string&>(), ',');
  } else if (!value.is_null()) {
    utils::append_csv_field(out, utils::to_str(value), ',');
  }
}

// A party tax ID as the export shows it: an internal party key ("~…") is no tax ID.
std::string public_nif(const json& nif) {
  const std::string text = nif.is_string() ? nif.get<std::string>() : cell(nif);
  return utils::strip(text).starts_with("~") ? "" : text;
}

// The column's value of a record; a column the record lacks under its own name is taken from
// the key that holds it.
const json& column_value(const json& record, const std::string& column,
                         const std::vector<std::pair<std::string, std::string>>& fallbacks) {
  static const json none;
  if (const auto found = record.find(column); found != record.end()) return *found;
  for (const auto& [name, key] : fallbacks) {
    if (name != column) continue;
    if (const auto found = record.find(key); found != record.end()) return *found;
  }
  return none;
}

using Fallbacks = std::vector<std::pair<std::string, std::string>>;

void append_csv_row(std::string& out, const std::vector<std::string>& columns, const json& record,
                    const Fallbacks& fallbacks) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    append_cell(out, column_value(record, columns[i], fallbacks));
  }
  out += "\r\n";
}

std::string csv_text(const std::vector<std::string>& columns, const std::vector<json>& records,
                     const Fallbacks& fallbacks) {
  std::string text = utils::csv_line(columns, ',', "\r\n");
  for (const json& record : records) append_csv_row(text, columns, record, fallbacks);
  return text;
}

// The invoice file's line of a row's terms: a tax ID of a nested party as the export shows it.
void append_invoice_row(std::string& out, std::span<const json> values) {
  for (std::size_t i = 0; i < INVOICE_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    const bool nested_nif = (i == ISSUER_NIF && utils::truthy(values[ISSUER_NESTED])) ||
                            (i == RECIPIENT_NIF && utils::truthy(values[RECIPIENT_NESTED]));
    if (nested_nif) {
      append_cell(out, public_nif(values[i]));
    } else if (!values[i].is_discarded()) {
      append_cell(out, values[i]);
    }
  }
  out += "\r\n";
}

std::vector<json> as_list(const json& listing) {
  if (!listing.is_array()) return {};
  return {listing.begin(), listing.end()};
}

// The first free name of the copy of the replaced database: the name, then "_2", "_3"…
fs::path aside_copy_path(const fs::path& folder, const std::string& stem) {
  fs::path path = folder / (stem + ".db");
  for (int n = 2; fs::exists(path); ++n) path = folder / (stem + "_" + std::to_string(n) + ".db");
  return path;
}

// Why a candidate may not replace the live database, or "" when it may: it must read as an
// intact database of this program and bring no trigger or view the live schema lacks.
std::string refusal_of_candidate(const std::string& candidate, const std::string& live) {
  try {
    utils::sqlite::Connection source = utils::sqlite::Connection::open_read_only(candidate);
    if (source.query_value("PRAGMA integrity_check") != "ok") return "invalid_source";
    if (utils::sqlite::table_columns(source, "invoices").empty()) return "invalid_source";
    utils::sqlite::Connection current = utils::sqlite::Connection::open_read_only(live);
    const std::string extras =
        "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name";
    const utils::sqlite::Rows known = current.execute(extras);
    for (const json& row : source.execute(extras).rows) {
      const bool listed = std::any_of(known.rows.begin(), known.rows.end(),
                                      [&](const json& k) { return k[0] == row[0]; });
      if (!listed) return "invalid_source";
    }
    return "";
  } catch (const utils::sqlite::DatabaseError&) {
    return "invalid_source";
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

}  // namespace

json AppApi::export_database(const json& target_arg) const {
  const std::string target = utils::strip(text_or_empty(target_arg));
  if (target.empty()) return {{"ok", false}, {"reason", "no_target"}};
  // A folder the user picked in this run, or one inside the reports folder.
  if (!picked_folder_holds(target) &&
      !utils::resolve_inside(target, config::get_data_subdir("reports"))) {
    return {{"ok", false}, {"reason", "not_allowed"}};
  }
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return {{"ok", false}, {"error", "mkdir failed: " + error.message()}};

  const utils::DateTime now = local_now();
  const std::string stamp = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", now.year, now.month,
                                        now.day, now.hour, now.minute, now.second);
  json files = json::array();
  const auto write = [&](const std::string& prefix, const std::string& text) {
    const std::string name = prefix + stamp + ".csv";
    utils::write_file_atomically(fs::path(target) / name, text, 0644);
    files.push_back(name);
  };
  // Every invoice, newest first, each row's columns read by SQLite straight into the text.
  std::string invoice_text = utils::csv_line(INVOICE_COLUMNS, ',', "\r\n");
  size_t exported = 0;
  services::for_each_invoice_terms(*storage_service_, invoice_terms(),
                                   [&](std::span<const json> values) {
                                     append_invoice_row(invoice_text, values);
                                     ++exported;
                                   });
  if (exported > 0) write("invoices_", invoice_text);
  const std::vector<json> products = as_list(storage_service_->get_all_products());
  if (!products.empty()) {
    write("products_", csv_text(PRODUCT_COLUMNS, products, {{"description", "notes"}}));
  }
  const std::vector<json> customers = as_list(storage_service_->get_all_customers());
  if (!customers.empty()) {
    write("customers_", csv_text(CUSTOMER_COLUMNS, customers, {{"country", "country_code"}}));
  }
  return {{"ok", true}, {"files", files}, {"target_dir", target}};
}

json AppApi::import_database(const json& source_arg, const json& confirm_arg) {
  const std::string source = utils::strip(text_or_empty(source_arg));
  // Only the confirmation a comparison answered confirms, sent back as it came.
  const std::string confirmation = confirm_arg.is_string() ? confirm_arg.get<std::string>() : "";
  if (source.empty()) return {{"ok", false}, {"reason", "no_source"}};
  if (!was_picked(source)) return {{"ok", false}, {"reason", "not_allowed"}};
  std::error_code error;
  if (!fs::exists(source, error)) return {{"ok", false}, {"reason", "source_not_found"}};
  // SQLite and the backup reader would wait on a FIFO or read a device without end.
  try {
    utils::check_regular_file(source, SOURCE_MAX_BYTES);
  } catch (const utils::FileRefused& e) {
    return {{"ok", false}, {"reason", "invalid_source"}, {"error", e.what()}};
  }
  const std::string live = storage_service_->db_path();
  if (live.empty() || !fs::exists(live, error)) {
    return {{"ok", false}, {"reason", "no_current_db"}};
  }
  if (same_file(source, live)) {
    return {{"ok", false}, {"error", "the chosen file is the live database"}};
  }
  const bool encrypted = utils::ascii_lower(fs::path(source).extension().string()) == ".qvb";
  std::string password;
  if (encrypted) {
    password = stored_backup_password();
    if (password.empty()) {
      return {{"ok", false},
              {"reason", "no_backup_password"},
              {"error", "No backup password is set; set the one the backup was made with"}};
    }
  } else if (const std::string refused = refusal_of_candidate(source, live); !refused.empty()) {
    return {{"ok", false}, {"reason", refused}};
  }
  // The page is first told what the file holds beside the live store, and asked; the restore
  // checks the confirmation against its own comparison, made with the store's writes closed.
  if (confirmation.empty()) {
    return encrypted ? preview_encrypted_backup(source, password)
                     : preview_answer(services::describe_database_file(live, source));
  }

  const utils::DateTime now = local_now();
  const fs::path aside = aside_copy_path(
      fs::path(live).parent_path(), fmt::format("invoices_{:02}_{:02}_{:02}_{:02}_{:02}", now.day,
                                                now.month, now.hour, now.minute, now.second));
  const json restored = encrypted
                            ? restore_encrypted_backup(source, password, confirmation, aside)
                            : services::restore_database_file(live, source, confirmation, aside);
  if (restored.value("success", json()) != true) {
    // A confirmation of another file or of a live store changed since: asked again.
    if (restored.value("needs_confirmation", json()) == true) {
      return confirmation_answer(restored);
    }
    json refused = {{"ok", false},
                    {"reason", "backup_not_restored"},
                    {"error", restored.value("error", json("the file could not be restored"))}};
    if (restored.contains("files_error")) refused["files_error"] = restored["files_error"];
    return refused;
  }
  const std::string backup_name = aside.filename().string();
  try {
    services::EventLogService* events = event_log_service();
    if (events == nullptr) throw std::runtime_error("no event log");
    events->record_event("RESTAURACION_COPIA",
                         {{"source_path", source}, {"backup_of_previous", backup_name}});
  } catch (const std::exception& e) {
    logger()->error("RESTAURACION_COPIA log failed: {}", e.what());
  }
  if (hub_sync_service_) {
    try {
      hub_sync_service_->register_now(true, "", stopping_.get_token());
    } catch (const std::exception& e) {
      logger()->error("hub re-register failed: {}", e.what());
    }
  }
  json answer = {{"ok", true}, {"backup_name", backup_name}, {"requires_restart", true}};
  answer.update(restore_report(restored));
  return answer;
}

void AppApi::register_database_methods() {
  methods_.add({.name = "export_database"},
               [this](const Args& args) { return export_database(args[0]); });
  methods_.add({.name = "import_database"},
               [this](const Args& args) { return import_database(args[0], args[1]); });
  methods_.add({.name = "pick_directory"}, [this](const Args&) -> json {
    std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"reason", "no_window"}};
    const std::optional<std::string> chosen = pick_folder(*window);
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add({.name = "pick_database_file"}, [this](const Args&) -> json {
    std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"reason", "no_window"}};
    const std::optional<std::string> chosen =
        pick_file(*window, {{"SQLite Database (*.db)", "*.db"},
                            {"Encrypted backup (*.qvb)", "*.qvb"},
                            {"All files (*.*)", "*.*"}});
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add({.name = "open_database_folder"}, [this](const Args&) -> json {
    const std::string folder = config::get_data_subdir("");
    return {{"ok", utils::open_folder(folder, folder, file_launcher())}, {"path", folder}};
  });
}

}  // namespace qv::api
