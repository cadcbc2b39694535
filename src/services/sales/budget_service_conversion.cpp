// A stored quote or proforma issued as an invoice through the invoice service: whole, as a
// deposit invoice, or as the final invoice that takes the deposit's base off.
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// The deduction's VAT rate when the budget has no lines.
constexpr double DEFAULT_DEDUCTION_VAT = 21.0;

std::string text_of(const json& map, const char* key) {
  const json value = map.is_object() ? map.value(key, json()) : json();
  return utils::truthy(value) ? utils::to_str(value) : "";
}

std::optional<std::string> optional_text(const json& map, const char* key) {
  std::string text = text_of(map, key);
  if (text.empty()) return std::nullopt;
  return text;
}

double number_of(const json& map, const char* key) {
  const json value = map.value(key, json());
  if (value.is_null()) return 0.0;
  return utils::to_float(value).value_or(0.0);
}

std::string status_for(const std::string& mode) {
  if (mode == "initial") return "initial_sent";
  if (mode == "final") return "final_sent";
  return "converted";
}

models::InvoiceItem simple_line(std::string description, double unit_price, double vat_rate) {
  return models::InvoiceItem(models::InvoiceItemFields{.description = std::move(description),
                                                       .quantity = 1,
                                                       .unit_price = unit_price,
                                                       .vat_rate = vat_rate});
}

std::vector<models::InvoiceItem> budget_lines(const json& budget) {
  std::vector<models::InvoiceItem> lines;
  const json items = budget.value("items", json::array());
  if (items.is_array()) {
    for (const json& item : items) lines.push_back(models::InvoiceItem::from_dict(item));
  }
  return lines;
}

// The lines and description of one mode, or the refusal.
struct ModeLines {
  std::vector<models::InvoiceItem> lines;
  std::string description;
  std::string refusal;
};

ModeLines deposit_lines(const json& budget, const std::string& what,
                        std::optional<double> deposit_pct, std::optional<double> deposit_amount) {
  const double total = number_of(budget, "total_amount");
  const double subtotal = number_of(budget, "subtotal");
  if (subtotal <= 0) return {{}, "", "Budget has no billable amount"};
  double deposit_total = 0;
  double printed_pct = 0;
  if (deposit_pct && *deposit_pct > 0) {
    deposit_total = utils::round2(total * *deposit_pct / 100);
    printed_pct = *deposit_pct;
  } else if (deposit_amount && *deposit_amount > 0) {
    deposit_total = utils::round2(*deposit_amount);
    if (total <= 0) return {{}, "", "Budget total is zero"};
    printed_pct = deposit_total / total * 100;
  } else {
    return {{}, "", "Provide deposit_pct or deposit_amount"};
  }
  if (deposit_total >= total) return {{}, "", "Deposit cannot be >= total; use 'full' instead"};
  const double deposit_base = utils::round2(subtotal * (deposit_total / total));
  const double average_vat = number_of(budget, "iva_total") / subtotal * 100;
  const std::string pct_text = utils::format_fixed(utils::round_to(printed_pct, 0), 0);
  ModeLines out;
  out.lines.push_back(simple_line("Señal " + what + " (" + pct_text + "%)", deposit_base,
                                  utils::round2(average_vat)));
  out.description = "Pago inicial " + what;
  return out;
}

ModeLines final_lines(const StorageService& storage, const json& budget, const std::string& what) {
  const json initial_id = budget.value("initial_invoice_id", json());
  if (!utils::truthy(initial_id)) {
    return {
        {}, "", "No initial invoice recorded; use mode='full' or create an initial invoice first"};
  }
  ModeLines out;
  out.lines = budget_lines(budget);
  try {
    const json initial = storage.get_invoice_by_id(utils::to_int(initial_id).value_or(0));
    const double base = initial.is_object() ? number_of(initial, "subtotal") : 0.0;
    const double vat = out.lines.empty() ? DEFAULT_DEDUCTION_VAT : out.lines.front().vat_rate;
    if (base > 0) out.lines.push_back(simple_line("Descuento señal (factura inicial)", -base, vat));
  } catch (const std::exception&) {
    // Without the deposit invoice's base the final invoice carries the budget's lines alone.
  }
  out.description = "Factura final " + what;
  return out;
}

}  // namespace

CheckAnswer BudgetService::validate_for_conversion(const json& data, std::string_view invoice_type,
                                                   std::string_view country) const {
  return validate_customer_for_invoice(text_of(data, "customer_nif"),
                                       text_of(data, "customer_email"), invoice_type, country);
}

InvoiceIdAnswer BudgetService::convert_to_invoice(int64_t budget_id, const std::string& mode,
                                                  const std::string& invoice_type,
                                                  std::optional<double> deposit_pct,
                                                  std::optional<double> deposit_amount,
                                                  const json& issuer_data,
                                                  const models::SystemInfo* system_info,
                                                  const std::string& language) const {
  if (!invoice_) return {std::nullopt, "Invoice service not configured"};
  const json budget = storage_->get_budget(budget_id);
  if (budget.is_null()) return {std::nullopt, "Budget not found"};

  const std::string country = customer_country_for(*storage_, issuer_data);
  if (const CheckAnswer check = validate_for_conversion(budget, invoice_type, country); !check.ok) {
    return {std::nullopt, check.message};
  }
  const json issuer_map = resolve_issuer_data(*storage_, issuer_data);
  if (utils::strip(text_of(issuer_map, "nif")).empty()) return {std::nullopt, "issuer_required"};

  const models::Issuer issuer = issuer_from_block(issuer_map);
  models::Recipient recipient(
      models::RecipientFields{.name = text_of(budget, "customer_name"),
                              .address = text_of(budget, "customer_address"),
                              .nif = text_of(budget, "customer_nif")});

  const std::string number = text_of(budget, "budget_number");
  std::string kind = text_of(budget, "doc_kind");
  if (kind.empty()) kind = "budget";
  const std::string what = utils::lower(kind_word(kind, "es")) + " " + number;

  ModeLines mode_lines;
  if (mode == "full") {
    mode_lines = {budget_lines(budget), "Factura de " + what, ""};
  } else if (mode == "initial") {
    mode_lines = deposit_lines(budget, what, deposit_pct, deposit_amount);
  } else if (mode == "final") {
    mode_lines = final_lines(*storage_, budget, what);
  } else {
    return {std::nullopt, "Unknown mode: " + mode};
  }
  if (!mode_lines.refusal.empty()) return {std::nullopt, mode_lines.refusal};

  const StorageService::NextNumber next =
      storage_->get_next_invoice_number(std::nullopt, invoice_type);
  const std::string method = utils::strip(text_of(budget, "payment_method"));
  const json banking = budget.value("banking", json::object());

  models::Invoice invoice(models::InvoiceFields{
      .invoice_number = next.number,
      .invoice_series = next.series,
      .issuer = issuer,
      .recipient = recipient,
      .items = std::move(mode_lines.lines),
      .banking = models::BankingInfo::from_dict(utils::truthy(banking) ? banking : json::object()),
      .invoice_type = invoice_type,
      .description = mode_lines.description,
      .payment_type = method.empty() ? "01" : utils::first_chars(method, 2),
      .logo_path = optional_text(issuer_map, "logo_path"),
      .irpf_rate = number_of(budget, "irpf_rate"),
  });
  invoice.prepaid_amount = unbilled_deposit(budget_id, invoice.total_amount());

  const models::SystemInfo default_system;
  const CreateInvoiceResult issued = invoice_->create_invoice(
      invoice, system_info ? *system_info : default_system, language, true);
  if (!issued.success) return {std::nullopt, issued.message};

  std::optional<int64_t> invoice_id = invoice.db_id;
  if (!invoice_id) {
    const json row =
        storage_->get_invoice_by_number(invoice.invoice_number, invoice.invoice_series);
    if (row.is_object()) invoice_id = utils::to_int(row.value("id", json()));
  }
  if (!invoice_id) return {std::nullopt, ""};
  storage_->link_budget_to_invoice(budget_id, *invoice_id, mode);
  storage_->update_budget_status(budget_id, status_for(mode));
  apply_deposit(get_budget(budget_id));
  return {invoice_id, ""};
}

}  // namespace qv::services
