// The data of the tax reports: the quarterly VAT and withholding report, the yearly registers of
// issued and received invoices, the profit and loss with its recurring projection, and the
// Spanish money, number and date forms the report writers print them with.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/reports/report_services.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

namespace reports {

using Date = std::chrono::year_month_day;

inline constexpr std::array<std::array<unsigned, 3>, 4> QUARTER_MONTHS = {
    {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}};

// "1.234,56 €": the cents from the double (value - whole part) * 100 rounded half to even, so
// 0.995 gives "1,00 €". Throws std::invalid_argument for NaN and infinities.
std::string format_es_currency(double value);
// "1.234.567,89": the value correctly rounded to `decimals` places, points between thousands.
// Throws std::invalid_argument for NaN, infinities and negative decimals.
std::string format_es_number(double value, int decimals = 2);
// An ISO date or date-time text in the date form of the document locale in force; any other
// text unchanged, any other value as its str() text.
std::string format_es_date(const json& dt);
std::string format_es_date(Date date);

// quantity * unit_price less the line's discount percent, unrounded. An empty, null or zero
// quantity or price counts 0; an unreadable one throws std::invalid_argument.
double line_net(const json& item);
// The operation of a line: its operation_type, "S1" when absent or empty; throws
// std::invalid_argument for a line that is no map.
std::string line_operation(const json& item);
// The surcharge percent of a line: 0 unless its operation is "S1" (the default); throws
// std::invalid_argument for an unreadable rate.
double recargo_rate(const json& item);
// "Inversión sujeto pasivo", "Exento (E1)", "No sujeto (N2)", "Exento" or "21%".
std::string vat_row_label(double rate, std::string_view op = "S1");

// Reading the report data maps as the writers do. `where` names the map in the error:
// "a VAT row has no 'tax_base'".
// The entry `key` of `map`; throws std::invalid_argument naming the key when the map lacks it or
// is no map.
const json& required(const json& map, std::string_view key, std::string_view where);
// The required entry, which must be a number; throws std::invalid_argument otherwise.
double required_number(const json& map, std::string_view key, std::string_view where);
// The entry `key` as printed: a text as it is, null as "", another value as its str() text;
// `fallback` when the map lacks it.
std::string text_field(const json& map, std::string_view key, std::string_view fallback = "");

struct DateRange {
  Date first;
  Date last;
  bool operator==(const DateRange&) const = default;
};
// The quarter's first and last day; a quarter other than 1 to 4 reads as the first. Throws
// std::out_of_range for a year outside 1 to 9999.
DateRange get_quarter_date_range(int64_t year, int64_t quarter);
// The quarter of the local clock's month.
int get_current_quarter();

// The four figures of a stored invoice: the sums of the record breakdown it carries while a
// quarter is summed, else its own stored amounts (subtotal, total_vat, total_recargo,
// irpf_amount) rounded to cents; recomputed from its lines only for a map that stores none, a line
// skipped in the figure where one of its numbers cannot be read. An `items` that is not a list
// throws std::invalid_argument.
double invoice_subtotal(const json& inv);
double invoice_vat(const json& inv);
double invoice_recargo(const json& inv);
double invoice_irpf(const json& inv);
// The four at once, each line's net amount read once.
struct InvoiceFigures {
  double subtotal = 0.0;
  double vat = 0.0;
  double recargo = 0.0;
  double irpf = 0.0;
};
InvoiceFigures invoice_figures(const json& inv);
// The invoice's `irpf_rate` entry as stored (0 when it has none), unread.
const json& irpf_rate_of(const json& inv);
// The stored amounts a report sums, of an invoice and of a spending.
inline constexpr std::array<const char*, 5> STORED_AMOUNTS = {
    "subtotal", "total_vat", "total_recargo", "irpf_amount", "total_amount"};
inline constexpr std::array<const char*, 5> SPENDING_AMOUNTS = {"base", "vat_amount", "irpf_amount",
                                                                "total", "self_assessed_vat"};
// False when one of the map's stored amounts under `keys` is not finite or absurd
// (utils::MAX_AMOUNT): such a document is left out of the reports, with a warning.
bool amounts_in_range(const json& map, const std::array<const char*, 5>& keys = STORED_AMOUNTS);
// False when a readable line of the invoice gives a net, VAT or surcharge that is not finite or
// absurd: the document is left out of the reports as amounts_in_range's are.
bool lines_in_range(const json& inv);
// An invoice's lines: none when it has no `items`; throws std::invalid_argument when that is no
// list.
const json& invoice_items(const json& inv);
// float(line.get('vat_rate', 0)) of a line: absent is 0; null or unreadable throws
// std::invalid_argument.
double line_vat_rate(const json& line);
// The VAT rates of an invoice's lines, each once, in line order: a line's rate under S1, 0 under
// another operation; none without lines. Throws std::invalid_argument for a line that is no map
// or whose rate does not read.
std::vector<double> vat_rates(const json& inv);
// An amount of a data map (a stored spending, a report row): absent, false values (null, "",
// 0) and unreadable ones are 0.0.
double amount_or_zero(const json& map, const char* key);
// {count, subtotal, total_vat, total_recargo, total_irpf, total_amount}, running sums rounded.
json compute_totals(const json& invoices);
// {count, subtotal, total_vat, deductible_vat, total_irpf, total_amount, self_assessed_vat,
// self_assessed_deductible} of spending maps; an unreadable amount counts 0.
json compute_spending_totals(const json& spendings);

// The documents whose stored amounts a report can sum (invoices, or spendings); each one left
// out is logged and named in `warnings` as {number, code: "bad_amount"}.
json reportable(json docs, json& warnings, bool spendings = false);
// Gives the invoice the breakdown of its stored record `xml`, when the record has one: its
// figures are then summed from the record as issued. Returns the rows given ({op, rate, base,
// vat, re_rate, re}), none without a breakdown.
const json* attach_record_breakdown(json& inv, const std::string& xml);
// Each invoice without a record breakdown with the rate rows of its figures; one whose figures
// do not compute is left out, named in `warnings`.
json with_figure_rows(json invoices, json& warnings);
// Takes away what those two gave an invoice.
void drop_summing_keys(json& inv);
// A row of the VAT breakdown of that rate, operation and surcharge rate, labelled, its sums 0.
json vat_breakdown_row(double rate, const std::string& op, double rec);
// The breakdown's order: rate down, S1 first, then by operation, surcharge rate down.
void sort_vat_rows(std::vector<json>& rows);
// An invoice's recipient map (an empty one when it names none); throws std::invalid_argument
// for a recipient that is no map.
const json& recipient_of(const json& inv);
// The key a recipient counts under among a quarter's clients: its tax ID, "N/A" without one.
std::string client_key(const json& recipient);
// {year, quarter, start_date, end_date} of a report's quarter (get_quarter_date_range).
json quarter_period(int64_t year, int64_t quarter);

// The first and last ISO day of a year (no month: 0) or of one of its months; throws
// std::invalid_argument for a month outside 0 to 12.
struct PeriodBounds {
  std::string start_iso;
  std::string end_iso;
};
PeriodBounds period_bounds(int64_t year, int64_t month);

}  // namespace reports

// The report data over the store; it keeps nothing between calls.
class StoreReportsService : public ReportsService {
 public:
  explicit StoreReportsService(std::shared_ptr<StorageService> storage_service);

  json get_quarterly_report_data(int64_t year, int64_t quarter, const json& issuer_info,
                                 const std::string& issuer_nif,
                                 const std::string& store_id) const override;
  // From the kept sums of the quarter, which the invoices listed in it are first computed into;
  // from its rows where those cannot answer.
  json get_quarterly_summary(int64_t year, int64_t quarter, const json& issuer_info,
                             const std::string& issuer_nif,
                             const std::string& store_id) const override;
  json get_register_data(int64_t year, const json& issuer_info,
                         const std::string& issuer_nif) const override;
  json get_received_register_data(int64_t year, const json& recipient_info,
                                  const std::string& issuer_nif) const override;
  // The profit and loss of a year (month 0) or a month over every issuer and store; with the
  // projection of the recurring templates still to generate when asked.
  json get_profit_and_loss(int64_t year, int64_t month, const json& income_tax_rate,
                           bool include_projection = false) const;
  // At the default rate of 20 %, without the projection.
  json get_profit_and_loss(int64_t year, int64_t month = 0) const;

  // The parts of the quarterly report, each over the given invoices or its own read. The VAT
  // breakdown sums each invoice's record breakdown as issued, else the rate rows of its figures
  // (models/invoice_figures); throws std::invalid_argument for an invoice without a breakdown
  // whose figures do not compute.
  static json aggregate_vat_breakdown(const json& invoices);
  static json aggregate_irpf_summary(const json& invoices);
  static json aggregate_client_breakdown(const json& invoices);
  json get_ytd_accumulated(int64_t year, int64_t quarter, const std::string& issuer_nif = "",
                           const std::string& store_id = "") const;
  // The self-assessed VAT rows by regime, with the form-303 boxes for a Spanish issuer; a
  // failed read is logged and gives no rows.
  json aggregate_self_assessed(reports::Date start_date, reports::Date end_date,
                               const json& issuer_info, const std::string& issuer_nif = "",
                               const std::string& store_id = "") const;
  // {income_base, spending_base, income_count, spending_count} of the active templates'
  // occurrences from their next generation date, inside both inclusive ISO bounds.
  json project_recurring(const std::string& start_iso, const std::string& end_iso) const;
  // The taxable base of one occurrence of a recurring invoice's template data.
  static double recurring_invoice_base(const json& template_data);

 private:
  // The quarter's invoices a report sums, each with the rate rows it is summed by
  // (reports::with_figure_rows); those left out named in `warnings`.
  json quarter_invoices(int64_t year, int64_t quarter, const std::string& issuer_nif,
                        const std::string& store_id, json& warnings) const;

  std::shared_ptr<StorageService> storage_;
};

}  // namespace qv::services
