// The end of a quote's life: whether the configured mode needs the signing certificate before a
// conversion, the conversion itself (whole, as a deposit, or the final rest) through the budget
// service, and the budgets folder and a budget's PDF handed to the desktop.
#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/sales_document_values.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "models/invoice_figures.h"
#include "models/system_info.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"
#include "utils/amount_input.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The modes whose records travel to the AEAT, as the setting may spell them.
constexpr std::array<std::string_view, 4> SENDING_MODES = {"preproduction", "produccion",
                                                           "production", "preproduccion"};

// A deposit the page or an agent sent, a percent or an amount: none for null, the number for a
// number; anything else, or a number beyond the bounds or finer than its step (a deposit of
// 0.001 would be one of 0.00), fails the call.
std::optional<double> optional_number(const json& value, std::string_view name, int decimals) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
  const utils::GivenNumber read = utils::read_given_number(value, decimals);
  if (read.fault != utils::NumberFault::none) {
    throw std::invalid_argument(std::string(name) + " " + utils::fault_text(read.fault, decimals));
  }
  return read.value;
}

std::optional<double> deposit_pct(const json& value) {
  return optional_number(value, "deposit_pct", utils::RATE_DECIMALS);
}

std::optional<double> deposit_amount(const json& value) {
  return optional_number(value, "deposit_amount", utils::MONEY_DECIMALS);
}

}  // namespace

json AppApi::f2_over_limit(double total) const {
  return worded(
      {{"ok", false}, {"reason", "f2_over_limit"}, {"limit", F2_TICKET_LIMIT}, {"total", total}});
}

void AppApi::register_budget_conversion_and_note_methods() {
  methods_.add({.name = "precheck_budget_aeat"},
               [this](const Args&) { return precheck_budget_aeat(); });
  methods_.add({.name = "convert_budget_to_invoice"},
               [this](const Args& args) { return convert_budget_to_invoice(args); });
  methods_.add({.name = "open_budgets_folder"}, [this](const Args&) {
    const std::string folder = config::get_data_subdir("budgets");
    const bool opened = utils::open_folder(folder, folder, file_launcher());
    return json{{"ok", opened}, {"path", folder}};
  });
  methods_.add({.name = "open_budget_pdf"},
               [this](const Args& args) { return open_budget_pdf(args[0]); });
  register_sales_note_methods();
  register_sales_note_invoicing_methods();
}

json AppApi::precheck_budget_aeat() const {
  std::string mode;
  try {
    mode = utils::to_str(secure_config_->get("verifactu_mode", "local_compliance"));
  } catch (const std::exception&) {
    logger()->warn("precheck_budget_aeat: the mode could not be read");
    mode = "local_compliance";
  }
  json missing = json::array();
  if (std::find(SENDING_MODES.begin(), SENDING_MODES.end(), mode) != SENDING_MODES.end()) {
    std::string path;
    std::string password;
    try {
      path = secure_config_->get_certificate_path();
      password = secure_config_->get_certificate_password();
    } catch (const std::exception&) {
      logger()->warn("precheck_budget_aeat: the certificate could not be read");
    }
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error)) missing.push_back("path");
    if (password.empty()) missing.push_back("password");
  }
  return {{"ok", true}, {"ready", missing.empty()}, {"mode", mode}, {"missing", missing}};
}

// The checks of a conversion before the budget service's own: null when it may run.
json AppApi::conversion_refusal(const Args& args) const {
  const json& budget_id = args[0];
  if (json refused = mirrored_guard("budgets", budget_id); !refused.is_null()) return refused;
  if (!budget_service_) return refused("service_unavailable");
  if (!budget_service_->invoice()) return refused("convert_unavailable");
  const json row = storage_service_->get_budget(to_id(budget_id));
  if (row.is_null()) return refused("not_found");
  if (text_argument(args[2], "invoice_type") == "F2" && !utils::truthy(args[5])) {
    const double total = number_or_zero(field(row, "total_amount"));
    if (total > F2_TICKET_LIMIT) return f2_over_limit(total);
  }
  return nullptr;
}

json AppApi::conversion_preview(const Args& args) const {
  if (json refused = conversion_refusal(args); !refused.is_null()) return refused;
  services::InvoiceDraft draft = budget_service_->conversion_invoice(
      to_id(args[0]), text_argument(args[1], "mode"), text_argument(args[2], "invoice_type"),
      deposit_pct(args[3]), deposit_amount(args[4]), budget_issuer_data());
  if (!draft.invoice) {
    return conversion_failure(to_id(args[0]), {std::nullopt, draft.message, draft.code});
  }
  // Refused as the billing rule would refuse it once stored, so that no card is shown for it.
  const utils::Decimal total = models::invoice_figures(*draft.invoice).total;
  if (const auto refused = storage_service_->with_connection([&](utils::sqlite::Connection& conn) {
        return services::billing_rule::addition_refusal(conn, to_id(args[0]), total);
      })) {
    return conversion_failure(to_id(args[0]), {std::nullopt, refused->message, "", *refused});
  }
  return prepared_for_issue(std::move(*draft.invoice));
}

json AppApi::conversion_failure(int64_t budget_id, const services::InvoiceIdAnswer& made) const {
  if (made.rule) {
    return refused_by_rule({{"ok", false}, {"message", made.message}},
                           services::billing_rule::to_json(*made.rule));
  }
  const auto budget = budget_service_->get_budget(budget_id);
  const std::string number = budget ? budget->full_budget_number() : "";
  return refused_as({{"ok", false}, {"message", made.message}},
                    made.code.empty() ? "not_converted" : made.code,
                    {{"quote", number}, {"message", made.message}}, json::array({number}));
}

json AppApi::convert_budget_to_invoice(const Args& args) const {
  if (json refused = conversion_refusal(args); !refused.is_null()) return refused;
  const int64_t id = to_id(args[0]);
  const std::string mode = text_argument(args[1], "mode");
  const std::string invoice_type = text_argument(args[2], "invoice_type");
  const models::SystemInfo system = system_info();
  const services::InvoiceIdAnswer made = budget_service_->convert_to_invoice(
      id, mode, invoice_type, deposit_pct(args[3]), deposit_amount(args[4]), budget_issuer_data(),
      &system, current_lang());
  if (!made.invoice_id) return conversion_failure(id, made);
  // No store is named here: on a hub the loop is only woken to push the new invoice.
  apply_hub_store(*made.invoice_id, nullptr);
  const auto budget = budget_service_->get_budget(id);
  return {{"ok", true},
          {"invoice_id", *made.invoice_id},
          {"message", made.message},
          {"budget", budget ? serialize_budget(budget) : json(nullptr)}};
}

json AppApi::open_budget_pdf(const json& budget_id) const {
  if (!budget_service_) return refused("service_unavailable");
  const json row = storage_service_->get_budget(to_id(budget_id));
  if (row.is_null()) return refused("not_found");
  const std::string signed_pdf = utils::strip(text_or_empty(field(row, "signed_pdf_path")));
  const std::string pdf = utils::strip(text_or_empty(field(row, "pdf_path")));
  if (signed_pdf.empty() && pdf.empty()) return refused("no_pdf");
  // The quote's own document: its signed file while it is the row's, else its PDF, rendered
  // again from the row when missing (a store restored from a backup, which carries no
  // documents) or not its row's (another version, another quote's file).
  const services::PathAnswer own =
      budget_service_->handed_pdf(to_id(budget_id), current_lang(), budget_issuer_data());
  if (!own.path) {
    return worded({{"ok", false},
                   {"reason", "missing_or_failed"},
                   {"path", signed_pdf.empty() ? pdf : signed_pdf}});
  }
  // Only a file inside the budgets folder is handed to the desktop.
  return opened_file(*own.path, budget_service_->budgets_dir());
}

}  // namespace qv::api
