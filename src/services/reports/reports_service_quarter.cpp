// The quarter's summary from the sums the store keeps: each invoice listed in the quarter is
// computed as the report computes it and kept in whole cents, once; the answer then reads only
// the quarter's sums.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "services/reports/reports_service.h"
#include "services/store/quarter_report_figures.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

using storage_rows::InvoiceReportCents;
using storage_rows::QuarterReportCents;
using storage_rows::ReportRateCents;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.reports_service"); }

// The whole cents of a figure the report rounded to the cent; none for one whose running sums
// the cents would not follow (not finite, ten million or more, off the cent).
std::optional<int64_t> cents_of(double amount) {
  if (!std::isfinite(amount) || std::fabs(amount) >= 1e7) return std::nullopt;
  const double hundred = amount * 100.0;
  const double whole = std::round(hundred);
  if (std::fabs(hundred - whole) > 1e-6) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// Reads a figure into `out`; false when its cents cannot be kept.
bool keep(const json& amount, int64_t& out) {
  const std::optional<int64_t> cents = cents_of(amount.get<double>());
  if (cents) out = *cents;
  return cents.has_value();
}

// A rate the kept sums answer as the rows do: finite and, at zero, no negative zero (which the
// database keeps as zero, where the rows answer the first rate of its row as it was).
bool plain_rate(double rate) { return std::isfinite(rate) && !(rate == 0 && std::signbit(rate)); }

// Whether every amount of a record's breakdown rows lies on the cent: the rows add each as it is
// to their running sums, which then follow its cents only so.
bool record_on_the_cent(const json& rows) {
  for (const json& row : rows) {
    for (const char* amount : {"base", "vat", "re"}) {
      if (!cents_of(row[amount].get<double>())) return false;
    }
  }
  return true;
}

// What the report counts of one stored invoice, computed by the report's own functions over a
// list of that invoice alone; none when the report leaves it out.
std::optional<InvoiceReportCents> figures_of(const storage_rows::ListedInvoice& listed) {
  // Data stored as no text (a number, a blob) the rows leave out, as text that does not parse.
  if (!listed.invoice_data.is_string() || !utils::truthy(listed.invoice_data)) return std::nullopt;
  // The row this thread's writer just stored reads as the data it wrote.
  const json* written = storage_rows::WrittenData::of(listed.invoice_data);
  json inv = written != nullptr ? *written
                                : utils::parse_trusted_json_or_discarded(
                                      listed.invoice_data.get_ref<const std::string&>());
  if (inv.is_discarded() || !inv.is_object()) return std::nullopt;
  inv["db_id"] = listed.id;
  json warnings = json::array();
  json invoices = reports::reportable(json::array({std::move(inv)}), warnings);
  if (invoices.empty()) return std::nullopt;
  if (listed.xml_content.is_string()) {
    const json* rows = reports::attach_record_breakdown(
        invoices[0], listed.xml_content.get_ref<const std::string&>());
    if (rows && !record_on_the_cent(*rows)) return InvoiceReportCents{.odd = true};
  }
  invoices = reports::with_figure_rows(std::move(invoices), warnings);
  if (invoices.empty()) return std::nullopt;

  InvoiceReportCents figures;
  try {
    const json totals = reports::compute_totals(invoices);
    const json irpf = StoreReportsService::aggregate_irpf_summary(invoices);
    figures.client_key = reports::client_key(reports::recipient_of(invoices[0]));
    figures.with_irpf = irpf["invoice_count"] != 0;
    bool exact =
        keep(totals["subtotal"], figures.subtotal) && keep(totals["total_vat"], figures.vat) &&
        keep(totals["total_recargo"], figures.recargo) &&
        keep(totals["total_irpf"], figures.irpf) && keep(irpf["total_base"], figures.irpf_base) &&
        keep(irpf["total_withheld"], figures.withheld);
    for (const json& row : StoreReportsService::aggregate_vat_breakdown(invoices)) {
      ReportRateCents rate{.vat_rate = row["vat_rate"].get<double>(),
                           .operation = row["operation"].get<std::string>(),
                           .recargo_rate = row["recargo_rate"].get<double>()};
      exact = exact && plain_rate(rate.vat_rate) && plain_rate(rate.recargo_rate) &&
              keep(row["tax_base"], rate.tax_base) && keep(row["vat_amount"], rate.vat_amount) &&
              keep(row["recargo_amount"], rate.recargo_amount);
      figures.rates.push_back(std::move(rate));
    }
    if (!exact) return InvoiceReportCents{.odd = true};
  } catch (const std::exception& error) {
    // The report reads this invoice's quarter from its rows, where the same error shows.
    logger()->warn("invoice {} kept out of the quarter's sums: {}", listed.id, error.what());
    return InvoiceReportCents{.odd = true};
  }
  return figures;
}

// The figures of each listed invoice.
std::vector<storage_rows::ReportFiguresOf> computed(
    const std::vector<storage_rows::ListedInvoice>& listed) {
  std::vector<storage_rows::ReportFiguresOf> out;
  out.reserve(listed.size());
  for (const storage_rows::ListedInvoice& one : listed) out.push_back({one.id, figures_of(one)});
  return out;
}

// Keeps, before the writer commits, the figures of the invoices its writes listed: the report
// then finds none of them to compute.
void keep_listed_figures(utils::sqlite::Connection& conn, const std::vector<int64_t>& ids) {
  storage_rows::keep_report_figures(conn,
                                    computed(storage_rows::listed_report_invoices(conn, ids)));
}

[[maybe_unused]] const bool LISTED_FIGURES_KEPT =
    (utils::sqlite::set_listed_rows_keeper(keep_listed_figures), true);

double amount(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// The summary's figures from the kept sums, in the forms the rows give them.
json summary_of(const QuarterReportCents& kept) {
  const double subtotal = amount(kept.subtotal);
  const double vat = amount(kept.vat);
  const double recargo = amount(kept.recargo);
  const double irpf = amount(kept.irpf);
  std::vector<json> rows;
  for (const ReportRateCents& rate : kept.rates) {
    json row = reports::vat_breakdown_row(rate.vat_rate, rate.operation, rate.recargo_rate);
    row["tax_base"] = amount(rate.tax_base);
    row["vat_amount"] = amount(rate.vat_amount);
    row["recargo_amount"] = amount(rate.recargo_amount);
    rows.push_back(std::move(row));
  }
  reports::sort_vat_rows(rows);
  const int64_t total = kept.invoice_count;
  return {
      {"totals",
       {{"count", total},
        {"subtotal", subtotal},
        {"total_vat", vat},
        {"total_recargo", recargo},
        {"total_irpf", irpf},
        {"total_amount", utils::round2(subtotal + vat + recargo - irpf)}}},
      {"vat_breakdown", rows},
      {"irpf_summary",
       {{"total_base", amount(kept.irpf_base)},
        {"total_withheld", amount(kept.withheld)},
        {"invoice_count", kept.with_irpf},
        {"total_invoices", total},
        {"pct_with_irpf",
         total > 0 ? utils::round_to(static_cast<double>(kept.with_irpf) / total * 100, 1) : 0.0}}},
      {"client_count", kept.client_count}};
}

}  // namespace

json StoreReportsService::get_quarterly_summary(int64_t year, int64_t quarter, const json&,
                                                const std::string& issuer_nif,
                                                const std::string& store_id) const {
  // A year the report has no quarter of throws here, as the rows' report does.
  reports::get_quarter_date_range(year, quarter);
  const std::string the_year = std::to_string(year);
  const int the_quarter = quarter >= 1 && quarter <= 4 ? static_cast<int>(quarter) : 1;
  std::optional<QuarterReportCents> kept;
  try {
    storage_->with_connection([&](utils::sqlite::Connection& conn) {
      // The sums are read in the snapshot that found nothing of the quarter listed, or in the
      // transaction that computed what was: a write between two reads would tear the answer.
      const bool own = !conn.in_transaction();
      if (own) conn.begin();
      if (storage_rows::report_invoices_listed(conn, the_year, the_quarter)) {
        // One reader computes the listed invoices at a time.
        if (own) {
          conn.commit();
          conn.begin_immediate();
        }
        storage_rows::keep_report_figures(
            conn, computed(storage_rows::listed_report_invoices(conn, the_year, the_quarter)));
      }
      kept = storage_rows::kept_quarter_report(conn, the_year, the_quarter, issuer_nif, store_id);
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->warn("kept quarter figures unread, the quarter's rows read instead: {}",
                   error.what());
    kept.reset();
  }
  json summary = {{"period", reports::quarter_period(year, quarter)}};
  if (kept) {
    summary.update(summary_of(*kept));
    return summary;
  }
  // From the quarter's rows, as the report sums them.
  json warnings = json::array();
  const json invoices = quarter_invoices(year, quarter, issuer_nif, store_id, warnings);
  summary["totals"] = reports::compute_totals(invoices);
  summary["vat_breakdown"] = aggregate_vat_breakdown(invoices);
  summary["irpf_summary"] = aggregate_irpf_summary(invoices);
  summary["client_count"] = aggregate_client_breakdown(invoices).size();
  return summary;
}

}  // namespace qv::services
