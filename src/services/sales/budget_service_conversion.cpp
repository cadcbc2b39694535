// A stored quote or proforma issued as an invoice through the invoice service: whole, as a
// deposit invoice, or as the final invoice that takes the deposit's base off. Each of them once:
// conversions of one store take turns, across processes too, and a budget whose invoice of the
// mode is stored refuses another.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_deposit.h"
#include "services/sales/budget_service.h"
#include "services/sales/quote_as_invoiced.h"
#include "services/store/billing_rule.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/lock_identity.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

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

// The budget's link in `column` names an invoice that is stored.
bool linked_invoice_stored(const StorageService& storage, const json& budget, const char* column) {
  const json id = budget.value(column, json());
  if (!utils::truthy(id)) return false;
  return storage.get_invoice_by_id(utils::to_int(id).value_or(0)).is_object();
}

// Why the budget can no longer be invoiced in `mode`: its final (or full) invoice is stored, or,
// for a deposit, its deposit invoice; empty when it can.
std::string already_invoiced(const StorageService& storage, const json& budget,
                             const std::string& mode) {
  if (linked_invoice_stored(storage, budget, "final_invoice_id")) return "already_converted";
  if (mode == "initial" && linked_invoice_stored(storage, budget, "initial_invoice_id")) {
    return "deposit_already_invoiced";
  }
  return "";
}

std::string status_for(const std::string& mode) {
  if (mode == "initial") return "initial_sent";
  if (mode == "final") return "final_sent";
  return "converted";
}

// The quote's lines as its invoices carry them and their figures: what a deposit and a final
// invoice share between them.
struct Quote {
  std::vector<models::InvoiceItem> lines;
  models::InvoiceFigures figures;
  double irpf_rate = 0;
};

// The lines and description of one mode, or the refusal.
struct ModeLines {
  std::vector<models::InvoiceItem> lines;
  std::string description;
  std::string refusal;
  std::string code;  // the refusal's own, where it has one
  // A final invoice's: the total of the deposit invoice it takes off.
  std::optional<utils::Decimal> deposit_total;
};

ModeLines deposit_lines(const Quote& quote, const std::string& what,
                        std::optional<double> deposit_pct, std::optional<double> deposit_amount) {
  const utils::Decimal zero(0);
  if (quote.figures.subtotal <= zero) return {{}, "", "Budget has no billable amount"};
  const utils::Decimal& quote_total = quote.figures.total;
  utils::Decimal deposit_total;
  double printed_pct = 0;
  if (deposit_pct && *deposit_pct > 0) {
    deposit_total = utils::round_cents(
        utils::percent_of(quote_total, utils::Decimal::from_double(*deposit_pct)));
    printed_pct = *deposit_pct;
  } else if (deposit_amount && *deposit_amount > 0) {
    deposit_total = utils::round_cents(utils::Decimal::from_double(*deposit_amount));
    if (quote_total <= zero) return {{}, "", "Budget total is zero"};
    printed_pct = deposit_total.to_double() / quote_total.to_double() * 100;
  } else {
    return {{}, "", "Provide deposit_pct or deposit_amount"};
  }
  if (deposit_total >= quote_total) {
    return {{}, "", "Deposit cannot be >= total; use 'full' instead"};
  }
  const std::string pct_text = utils::format_fixed(utils::round_to(printed_pct, 0), 0);
  std::vector<budget_deposit::RateBase> bases =
      budget_deposit::deposit_bases(quote.lines, quote_total, deposit_total, quote.irpf_rate);
  // A rate whose share rounds to nothing gets no line.
  std::erase_if(bases, [](const budget_deposit::RateBase& b) { return b.base.is_zero(); });
  ModeLines out;
  out.lines = budget_deposit::rate_lines("Señal " + what + " (" + pct_text + "%)", bases, 1);
  out.description = "Pago inicial " + what;
  return out;
}

// What remains billed of a deposit invoice: its rate rows and total, unless it is annulled, with
// those of every standing rectificative in its chain added (a rectificative of a rectificative
// too, however deep); nothing once its rectificatives take it all back.
struct DepositBilled {
  std::vector<budget_deposit::RateBase> rows;
  utils::Decimal total;
};

void add_billed(DepositBilled& billed, const json& invoice) {
  const models::InvoiceFigures figures =
      models::invoice_figures(models::Invoice::from_dict(invoice));
  budget_deposit::add_bases(billed.rows, budget_deposit::bases_by_rate(figures));
  billed.total += figures.total;
}

DepositBilled deposit_billed(const StorageService& storage, const json& deposit) {
  DepositBilled billed;
  if (!utils::truthy(deposit.value("annulled", json()))) add_billed(billed, deposit);
  const int64_t id = utils::to_int(deposit.value("db_id", json())).value_or(0);
  for (const json& found : storage.find_rectification_chain(id)) {
    const json rectificative =
        storage.get_invoice_by_id(utils::to_int(found.value("id", json())).value_or(0));
    if (rectificative.is_object()) add_billed(billed, rectificative);
  }
  if (billed.total <= utils::Decimal(0)) return {};
  return billed;
}

// Why the budget whose deposit slot names the stored invoice `deposit_id` takes no full
// conversion: the deposit still bills something, and only the final invoice finishes the quote
// then. Empty when it bills nothing (annulled, or taken back by its rectificatives).
std::string full_after_deposit(const StorageService& storage, int64_t deposit_id) {
  const json deposit = storage.get_invoice_by_id(deposit_id);
  if (!deposit.is_object()) return "";
  const DepositBilled billed = deposit_billed(storage, deposit);
  if (billed.total <= utils::Decimal(0)) return "";
  return "The deposit invoice " + text_of(deposit, "full_invoice_number") + " still bills " +
         billed.total.to_plain() + ": finish the budget with its final invoice (mode='final')";
}

std::string full_after_deposit(const StorageService& storage, const json& budget) {
  const std::optional<int64_t> deposit_id =
      utils::to_int(budget.value("initial_invoice_id", json()));
  return deposit_id ? full_after_deposit(storage, *deposit_id) : "";
}

// What the deposit invoice `deposit` (a stored row, or null) takes off a final: a deposit no
// longer stored, or one stored without a base, takes nothing off.
DepositBilled deducted_by(const StorageService& storage, const json& deposit) {
  if (!deposit.is_object() || number_of(deposit, "subtotal") <= 0) return {};
  return deposit_billed(storage, deposit);
}

// Why the final that took `deducted` off for the deposit invoice `deposit_id` is not linked:
// the deposit was rectified or annulled after the final read it. Empty when it bills the same.
std::string final_after_deposit_moved(const StorageService& storage, int64_t deposit_id,
                                      const utils::Decimal& deducted) {
  const json deposit = storage.get_invoice_by_id(deposit_id);
  const DepositBilled now = deducted_by(storage, deposit);
  if (now.total == deducted) return "";
  return "The deposit invoice " + text_of(deposit, "full_invoice_number") +
         " changed while its final invoice was issued: it bills " + now.total.to_plain() +
         " now, not the " + deducted.to_plain() + " taken off; issue the final invoice again";
}

// Same tax ID, whatever its case and white space.
bool same_tax_id(std::string_view a, std::string_view b) {
  return utils::upper(utils::remove_spaces(a)) == utils::upper(utils::remove_spaces(b));
}

// The final invoice's lines: the quote's, less what remains billed of the deposit invoice at
// each of its own rate rows, its own surcharge kept (each base moved by a cent where that makes
// the two invoices add up to the quote). Refused when nothing would remain to bill.
ModeLines final_lines(const StorageService& storage, const json& budget, const Quote& quote,
                      const std::string& what, const std::string& issuer_nif) {
  const json initial_id = budget.value("initial_invoice_id", json());
  if (!utils::truthy(initial_id)) {
    return {{},
            "",
            "No initial invoice recorded; use mode='full' or create an initial invoice first",
            "no_initial_invoice"};
  }
  ModeLines out;
  out.lines = quote.lines;
  json deposit;
  DepositBilled billed;
  try {
    deposit = storage.get_invoice_by_id(utils::to_int(initial_id).value_or(0));
    // The final belongs with the deposit: one company does not take off what another billed.
    if (deposit.is_object()) {
      const std::string deposit_nif = text_of(deposit.value("issuer", json::object()), "nif");
      if (!same_tax_id(deposit_nif, issuer_nif)) {
        return {{},
                "",
                "The deposit invoice " + text_of(deposit, "full_invoice_number") +
                    " was billed by " + deposit_nif +
                    ": issue the final invoice as that issuer, not as " + issuer_nif};
      }
    }
    billed = deducted_by(storage, deposit);
  } catch (const std::exception& error) {
    return {{}, "", std::string("The deposit invoice could not be read: ") + error.what()};
  }
  const utils::Decimal rest = quote.figures.total - billed.total;
  if (rest <= utils::Decimal(0)) {
    return {{},
            "",
            "Nothing remains for a final invoice: the deposit invoice " +
                text_of(deposit, "full_invoice_number") + " billed " + billed.total.to_plain() +
                " and " + what + " totals " + quote.figures.total.to_plain()};
  }
  if (!billed.rows.empty()) {
    const budget_deposit::FinalDeduction taken =
        budget_deposit::final_deduction(quote.lines, billed.rows, rest, quote.irpf_rate);
    for (models::InvoiceItem& line :
         budget_deposit::rate_lines("Descuento señal (factura inicial)", taken.bases, -1)) {
      line.recargo_fixed = true;
      out.lines.push_back(std::move(line));
    }
  }
  out.deposit_total = billed.total;
  out.description = "Factura final " + what;
  return out;
}

// The words a final invoice adds to its description when it and the deposit invoice miss the
// quote's total because no bases in cents reach it, naming the gap: " (señal + factura final =
// total - 0.01 por redondeo)"; empty when they add up.
std::string named_gap(const utils::Decimal& quote_total, const utils::Decimal& billed) {
  if (billed == quote_total) return "";
  const bool short_of = billed < quote_total;
  const utils::Decimal gap = short_of ? quote_total - billed : billed - quote_total;
  return std::string(" (señal + factura final = total ") + (short_of ? "- " : "+ ") +
         gap.to_plain() + " por redondeo)";
}

// Whether a quote may be issued as `invoice_type`: as an invoice, never as an annulment's record
// or a chain's seed, which the store reads by these types.
bool issuable_from_quote(const std::string& invoice_type) {
  const std::string upper = utils::ascii_upper(invoice_type);
  return invoice_type != models::ANNULMENT_TYPE && !upper.starts_with("SEED");
}

}  // namespace

std::filesystem::path conversion_lock_path(const std::string& db_path) {
  if (!utils::chain_lock_file(db_path)) return db_path;  // not a file: the process-wide lock
  return utils::lock_file(db_path, ".conversions");
}

CheckAnswer BudgetService::validate_for_conversion(const json& data, std::string_view invoice_type,
                                                   std::string_view country) const {
  return validate_customer_for_invoice(text_of(data, "customer_nif"),
                                       text_of(data, "customer_email"), invoice_type, country);
}

InvoiceDraft BudgetService::conversion_invoice(int64_t budget_id, const std::string& mode,
                                               const std::string& invoice_type,
                                               std::optional<double> deposit_pct,
                                               std::optional<double> deposit_amount,
                                               const json& issuer_data) const {
  const json budget = storage_->get_budget(budget_id);
  if (budget.is_null()) return {std::nullopt, "Budget not found"};
  if (std::string done = already_invoiced(*storage_, budget, mode); !done.empty()) {
    InvoiceDraft refused{std::nullopt, done};
    refused.code = std::move(done);
    return refused;
  }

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

  // The whole quote as one invoice, as issued: the figures a deposit and a final share.
  Quote quote;
  quote.irpf_rate = number_of(budget, "irpf_rate");
  models::Invoice quoted = quote_as_invoiced(invoice_.get(), budget, issuer, invoice_type);
  quote.figures = models::invoice_figures(quoted);
  quote.lines = std::move(quoted.items);

  ModeLines mode_lines;
  if (mode == "full") {
    mode_lines = {quote.lines, "Factura de " + what, full_after_deposit(*storage_, budget)};
  } else if (mode == "initial") {
    mode_lines = deposit_lines(quote, what, deposit_pct, deposit_amount);
  } else if (mode == "final") {
    mode_lines = final_lines(*storage_, budget, quote, what, issuer.nif);
  } else {
    return {std::nullopt, "Unknown mode: " + mode};
  }
  if (!mode_lines.refusal.empty()) {
    InvoiceDraft refused{std::nullopt, mode_lines.refusal};
    refused.code = mode_lines.code;
    return refused;
  }

  const StorageService::NextNumber next =
      storage_->get_next_invoice_number(std::nullopt, invoice_type);
  const std::string method = utils::strip(text_of(budget, "payment_method"));
  const json banking = budget.value("banking", json::object());
  models::BankingInfo bank =
      models::BankingInfo::from_dict(utils::truthy(banking) ? banking : json::object());
  // The budget keeps its account as saved; the invoice made from it carries only an IBAN that
  // passes the rule, in its canonical form.
  if (const std::string error = models::prepare_new_document_iban(bank); !error.empty()) {
    return {std::nullopt, "Invalid IBAN: " + error};
  }

  models::Invoice invoice = as_issued(
      invoice_.get(), models::Invoice(models::InvoiceFields{
                          .invoice_number = next.number,
                          .invoice_series = next.series,
                          .issuer = issuer,
                          .recipient = recipient,
                          .items = std::move(mode_lines.lines),
                          .banking = std::move(bank),
                          .invoice_type = invoice_type,
                          .description = mode_lines.description,
                          .payment_type = method.empty() ? "01" : utils::first_chars(method, 2),
                          .logo_path = optional_text(issuer_map, "logo_path"),
                          .irpf_rate = quote.irpf_rate,
                      }));
  const utils::Decimal total = models::invoice_figures(invoice).total;
  if (mode_lines.deposit_total) {
    invoice.description += named_gap(quote.figures.total, *mode_lines.deposit_total + total);
  }
  invoice.prepaid_amount = unbilled_deposit(budget_id, total.to_double());
  return {std::move(invoice), "", mode_lines.deposit_total, quote.figures.total};
}

InvoiceIdAnswer BudgetService::convert_to_invoice(int64_t budget_id, const std::string& mode,
                                                  const std::string& invoice_type,
                                                  std::optional<double> deposit_pct,
                                                  std::optional<double> deposit_amount,
                                                  const json& issuer_data,
                                                  const models::SystemInfo* system_info,
                                                  const std::string& language) const {
  if (!invoice_) return {std::nullopt, "Invoice service not configured"};
  if (!issuable_from_quote(invoice_type)) {
    return {std::nullopt, "A quote cannot become a record of type " + invoice_type};
  }
  // Held until the budget is linked, so a second conversion reads the first one's link.
  const utils::ChainLock turn(conversion_lock_path(storage_->db_path()));
  InvoiceDraft draft;
  try {
    draft =
        conversion_invoice(budget_id, mode, invoice_type, deposit_pct, deposit_amount, issuer_data);
  } catch (const StoredInvoiceUnreadable& unreadable) {
    return {std::nullopt, unreadable.what()};
  }
  if (!draft.invoice) return {std::nullopt, std::move(draft.message), std::move(draft.code)};
  models::Invoice& invoice = *draft.invoice;

  // The budget is linked in the transaction that stores the invoice: a kill leaves both or
  // neither, and a link found taken there stores nothing.
  std::string refused;
  const RowLink link = [&](utils::sqlite::Connection& conn, int64_t row_id) {
    // The deposit is looked at again here, under the lock that takes the slot: a full
    // conversion is refused while it bills, a final when it bills other than it took off.
    refused = StorageService::record_budget_invoice(
        conn, budget_id, row_id, mode, status_for(mode), [&](int64_t deposit_id) {
          return draft.deposit_deducted
                     ? final_after_deposit_moved(*storage_, deposit_id, *draft.deposit_deducted)
                     : full_after_deposit(*storage_, deposit_id);
        });
    if (refused.empty()) {
      // What the quote's invoices bill, this one with them, is held to the quote as issued now;
      // the store holds the invoice to the rule once this is written (its refusal is answered
      // below as the rule words it).
      billing_rule::keep_ceiling(conn, budget_id, draft.quote_total);
    }
    if (!refused.empty()) throw std::runtime_error(refused);
  };
  const models::SystemInfo default_system;
  const CreateInvoiceResult issued = invoice_->create_invoice(
      invoice, system_info ? *system_info : default_system, language, true, true, true, link);
  if (!refused.empty()) {
    if (refused == "not_found") return {std::nullopt, "Budget not found"};
    const bool coded = refused == "already_converted" || refused == "deposit_already_invoiced";
    return {std::nullopt, refused, coded ? refused : ""};
  }
  if (issued.rule_refusal) return {std::nullopt, *issued.rule_refusal, "", issued.rule};
  if (!issued.success || !invoice.db_id) return {std::nullopt, issued.message};
  const int64_t invoice_id = *invoice.db_id;
  // Only a collection service applies the deposit; without one the budget is not read again.
  if (collection_service_) apply_deposit(get_budget(budget_id));
  return {invoice_id, ""};
}

}  // namespace qv::services
