// An issued invoice's record XML from the invoice screens: built again for a row that holds none
// and written to the record folder, exported to a file the user picks, and the local mode's
// folder of signed records named and shown in the file manager.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "models/verifactu_record.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/invoice_record_xml.h"
#include "services/store/storage_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/atomic_file.h"
#include "utils/carried_files_gate.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Record files are readable like the ones the issue path writes.
constexpr mode_t RECORD_FILE_MODE = 0644;

// The folder of the local mode's signed records, where the issue path writes them.
fs::path local_record_folder() {
  const std::string invoices = config::get_data_subdir("invoices");
  if (invoices.empty()) return {};
  return fs::path(invoices) / "local_xml";
}

// The record of a stored row as it was issued: its fingerprint, its link to the previous
// record and its generation time (now, for a row that records none).
models::VerifactuRecord stored_record(const json& row, const models::SystemInfo& system_info) {
  const models::Invoice invoice = models::Invoice::from_dict(row);
  return models::VerifactuRecord(models::VerifactuRecordFields{
      .invoice = invoice,
      .hash_value = text_or_empty(field(row, "hash_value")),
      .previous_hash = text_or_empty(field(row, "previous_hash")),
      .previous_invoice_number = text_or_empty(field(row, "previous_invoice_number")),
      .previous_invoice_date = text_or_empty(field(row, "previous_invoice_date")),
      .generation_timestamp = invoice.generation_timestamp,
      .system_info = system_info,
  });
}

// The SOAP-shaped record XML of a row in the sending modes: the copy it holds (the one the queue
// sent), else one built from the row and stored in it.
std::string sending_xml(const services::StorageService& store, int64_t id, const json& row,
                        const models::SystemInfo& system_info) {
  std::string xml = services::get_invoice_xml(store, id);
  if (xml.empty()) {
    xml = services::XMLService().generate_invoice_xml(stored_record(row, system_info));
    services::fill_invoice_xml(store, id, xml);
  }
  return xml;
}

// The name the issue path gives the row's record file.
std::string record_file_name(const json& row) {
  const models::Invoice invoice = models::Invoice::from_dict(row);
  const char* prefix = invoice.invoice_type == models::ANNULMENT_TYPE ? "Anulacion_" : "Factura_";
  return prefix + services::invoice_files::file_stem(invoice) + ".xml";
}

}  // namespace

std::string AppApi::record_xml_mode() const {
  const std::string mode = saved_mode();
  return mode == "disabled" ? std::string(config::LOCAL) : mode;
}

json AppApi::generate_invoice_xml(const json& invoice_id) {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  // The local mode's legal record is the signed file written at issue.
  if (record_xml_mode() == config::LOCAL) return refused("no_xml_in_local_mode");
  const int64_t id = to_id(invoice_id);
  const json row = storage_service_->get_invoice_by_id(id);
  if (row.is_null()) return refused("not_found");
  const std::string xml = sending_xml(*storage_service_, id, row, system_info());
  std::string path;
  try {
    const services::InvoiceService* service = invoice_service();
    const fs::path folder = service != nullptr ? service->aeat_xml_dir() : fs::path();
    if (!folder.empty()) {
      // A record file a backup carries: written as the issue writes them, under the store's gate.
      const utils::CarriedFilesWrite gate(storage_service_->db_path());
      fs::create_directories(folder);
      const fs::path target = folder / record_file_name(row);
      utils::write_file_atomically(target, xml, RECORD_FILE_MODE);
      path = target.string();
    }
  } catch (const std::exception& e) {
    logger()->warn("generate_invoice_xml: disk write failed: {}", e.what());
    path.clear();
  }
  return {{"ok", true}, {"path", path}};
}

json AppApi::save_invoice_xml(const json& invoice_id, const json& dest_path) {
  const int64_t id = to_id(invoice_id);
  const json row = storage_service_->get_invoice_by_id(id);
  if (row.is_null()) return refused("not_found");
  std::string xml;
  if (record_xml_mode() == config::LOCAL) {
    // The standalone signed document; unsigned when no credential is configured.
    xml = services::XMLService().generate_invoice_xml(stored_record(row, system_info()), false,
                                                      true, std::nullopt, true);
  } else {
    xml = sending_xml(*storage_service_, id, row, system_info());
  }
  const std::string target = utils::strip(text_or_empty(dest_path));
  if (target.empty() && !main_window()) {
    return worded({{"ok", false}, {"error", "no window"}, {"reason", "no_window"}});
  }
  const std::string series = text_or_empty(field(row, "invoice_series"));
  const std::string number = text_or_empty(field(row, "invoice_number"));
  const std::string name = !series.empty() && !number.empty()
                               ? services::invoice_files::safe_name(series + "-" + number) + ".xml"
                               : "invoice.xml";
  const SaveTarget chosen =
      resolve_save_path(target, name, {{"XML files (*.xml)", "*.xml"}, {"All files (*.*)", "*.*"}});
  if (!chosen.path) return worded_file(chosen.refusal(), target);
  utils::write_file_atomically(*chosen.path, xml, RECORD_FILE_MODE);
  return {{"ok", true}, {"path", *chosen.path}};
}

json AppApi::get_invoice_xml_folder() const {
  if (record_xml_mode() != config::LOCAL) return refused("not_local_mode");
  fs::path folder;
  try {
    folder = local_record_folder();
    if (folder.empty()) return refused("no_data_dir");
    fs::create_directories(folder);
  } catch (const std::exception& e) {
    return worded({{"ok", false}, {"reason", "no_data_dir"}, {"error", e.what()}});
  }
  return {{"ok", true}, {"path", folder.string()}};
}

json AppApi::reveal_path_in_os(const json& path) const {
  const std::string text = utils::strip(text_or_empty(path));
  if (text.empty()) return refused("no_path");
  // Only the record folder the page is given, and what lies in it.
  const fs::path root = local_record_folder();
  const std::optional<fs::path> inside = utils::resolve_inside(text, root);
  if (!inside) return worded_file({{"ok", false}, {"reason", "outside_data_dir"}}, text);
  fs::create_directories(root);
  if (!utils::reveal_path(inside->string(), root, file_launcher())) {
    return worded_file({{"ok", false}, {"error", "open_failed"}, {"reason", "open_failed"}},
                       inside->string());
  }
  return {{"ok", true}, {"path", inside->string()}};
}

void AppApi::register_invoice_xml_methods() {
  methods_.add({.name = "generate_invoice_xml"},
               [this](const Args& args) { return generate_invoice_xml(args[0]); });
  methods_.add({.name = "save_invoice_xml"},
               [this](const Args& args) { return save_invoice_xml(args[0], args[1]); });
  methods_.add({.name = "get_invoice_xml_folder"},
               [this](const Args&) { return get_invoice_xml_folder(); });
  methods_.add({.name = "reveal_path_in_os"},
               [this](const Args& args) { return reveal_path_in_os(args[0]); });
}

}  // namespace qv::api
