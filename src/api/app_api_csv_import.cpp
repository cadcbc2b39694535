// The bridge's spreadsheet import: products, customers, bank accounts and invoices read from a
// file a dialog answered, and the empty template of each written into a chosen folder.
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/long_work.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/sheets/csv_service.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// One importable kind: the name the page sends, the file name of its empty template, and the
// function that writes that template and returns false when it could not.
struct SheetKind {
  std::string_view name;
  std::string_view template_file;
  bool (*write_template)(const std::string& output_path);
};

constexpr std::array<SheetKind, 4> KINDS = {{
    {"products", "products_template.xlsx", &services::CSVService::create_products_template},
    {"customers", "customers_template.xlsx", &services::CSVService::create_customers_template},
    {"banks", "banks_template.xlsx", &services::CSVService::export_bank_template},
    {"invoices", "invoices_template.xlsx", &services::CSVService::create_invoices_template},
}};

// The kind trimmed and in lower case; none outside the four.
const SheetKind* kind_of(const json& kind) {
  const std::string name = utils::lower(utils::strip(text_or_empty(kind)));
  // The result points into the static KINDS table, so it stays valid and nobody frees it. "
  // Products " finds "products"; an unknown name gives nullptr, which both callers must test
  // before use.
  for (const SheetKind& known : KINDS) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// `stopped`: the shutdown ended the import before a row; the rows from there on were not read.
json import_answer(std::string_view kind, int64_t imported, int64_t skipped,
                   std::vector<std::string> errors, bool stopped) {
  json answer = {{"ok", true},
                 {"kind", std::string(kind)},
                 {"imported", imported},
                 {"skipped", skipped},
                 {"errors", std::move(errors)}};
  // The key is present only after a stop, so a reader has to treat its absence as false.
  if (stopped) answer["stopped"] = true;
  return answer;
}

}  // namespace

json AppApi::import_csv(const json& kind_arg, const json& path_arg) {
  // The checks run from cheap to costly: kind, then path text, then whether the path was picked.
  // The disk is looked at only after all three.
  const SheetKind* kind = kind_of(kind_arg);
  if (kind == nullptr) return refused("unknown_kind");
  const std::string path = utils::strip(text_or_empty(path_arg));
  if (path.empty()) return refused("no_path");
  // Only a file a dialog of this run answered, or one in a folder it answered.
  if (!was_picked(path)) return worded_file({{"ok", false}, {"reason", "not_allowed"}}, path);
  // With the error_code overload, a path that cannot be examined answers "file_not_found" and does
  // not throw.
  std::error_code error;
  if (!fs::exists(path, error)) {
    return worded_file({{"ok", false}, {"reason", "file_not_found"}}, path);
  }
  // Invoices leave here because they are parsed and issued in two steps and never fill an
  // ImportResult.
  if (kind->name == "invoices") return import_invoice_sheet(path);

  const services::CSVService sheets;
  services::ImportResult result;
  // The last branch takes whatever is not products or customers, which today can only be banks. A
  // fifth entry in KINDS would be imported as banks until it gets a branch of its own.
  if (kind->name == "products") {
    result = sheets.import_products(path, *storage_service_, long_work_stop(stopping_));
  } else if (kind->name == "customers") {
    result = sheets.import_customers(path, *storage_service_, long_work_stop(stopping_));
  } else {
    std::string issuer_name;
    try {
      const json profile = secure_config_->get("issuer_profile");
      if (profile.is_object()) issuer_name = text_or_empty(profile.value("name", json()));
    } catch (const std::exception&) {
      // A profile that cannot be read names no issuer.
    }
    result = sheets.import_banks(path, *storage_service_, active_issuer_nif(), issuer_name,
                                 long_work_stop(stopping_));
  }
  // One skipped row is counted per error message, so 3 messages give skipped 3. The size has to be
  // read before the list is moved into the answer.
  const auto skipped = static_cast<int64_t>(result.errors.size());
  return import_answer(kind->name, result.count, skipped, std::move(result.errors), result.stopped);
}

json AppApi::import_invoice_sheet(const std::string& path) {
  json preview = parse_invoice_csv(path);
  // The default is a null json, so a preview without an "ok" key counts as failed too. The
  // parser's own answer is passed on, with only the kind added.
  if (preview.value("ok", json()) != true) {
    preview["kind"] = "invoices";
    return preview;
  }
  // Issuing goes through the registered batch member, so an import follows the same path as a
  // batch call by name. The array holds that member's arguments in order.
  json issued = methods_.call("batch_create_invoices",
                              json::array({preview.value("rows", json::array()), false, ""}));
  if (issued.value("ok", json()) != true) {
    issued["kind"] = "invoices";
    return worded_file(std::move(issued), path);
  }
  // Rows and invoices the sheet refused are skipped as much as invoices that failed to issue.
  std::vector<std::string> errors;
  for (const json& message : preview.value("errors", json::array())) {
    errors.push_back(text_or_empty(message));
  }
  // A result without success exactly true is reported, for example as "Invoice 7: " followed by
  // its error text.
  for (const json& row : issued.value("results", json::array())) {
    if (row.value("success", json()) == true) continue;
    errors.push_back("Invoice " + text_or_empty(row.value("invoice_ref", json())) + ": " +
                     text_or_empty(row.value("error", json())));
  }
  // Both counts fall back to 0 when missing or not numeric. With 2 refused by the sheet and 1
  // failed at issue, the answer says skipped 3.
  const int64_t refused = utils::to_int(preview.value("refused", json(0))).value_or(0);
  const int64_t failed = utils::to_int(issued.value("failed", json(0))).value_or(0);
  return import_answer("invoices", utils::to_int(issued.value("generated", json(0))).value_or(0),
                       failed + refused, std::move(errors), issued.value("stopped", false));
}

json AppApi::download_csv_template(const json& kind_arg, const json& target_arg) const {
  const SheetKind* kind = kind_of(kind_arg);
  if (kind == nullptr) return refused("unknown_kind");
  const std::string target = utils::strip(text_or_empty(target_arg));
  if (target.empty()) return refused("no_target");
  // A folder the user picked in this run, or one inside the reports folder.
  if (!picked_folder_holds(target) &&
      !utils::resolve_inside(target, config::get_data_subdir("reports"))) {
    return worded_file({{"ok", false}, {"reason", "not_allowed"}}, target);
  }
  std::error_code error;
  // create_directories returns false for a folder that already exists, so success is read from the
  // error code and not from the return value.
  fs::create_directories(target, error);
  if (error) {
    return worded_file(
        {{"ok", false}, {"error", "mkdir failed: " + error.message()}, {"reason", "mkdir_failed"}},
        target);
  }
  const std::string file = (fs::path(target) / kind->template_file).string();
  // The folder exists by now, so a false result means that the writer itself failed; the answer
  // then names the file and not the folder.
  if (!kind->write_template(file)) {
    return worded_file(
        {{"ok", false}, {"error", "template_write_failed"}, {"reason", "template_write_failed"}},
        file);
  }
  return {{"ok", true}, {"path", file}, {"kind", std::string(kind->name)}};
}

void AppApi::register_csv_import_methods() {
  methods_.add({.name = "import_csv"},
               [this](const Args& args) { return import_csv(args[0], args[1]); });
  methods_.add({.name = "download_csv_template"},
               [this](const Args& args) { return download_csv_template(args[0], args[1]); });
}

}  // namespace qv::api
