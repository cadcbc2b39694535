// The quarterly report and the yearly registers of issued and received invoices: the page's
// preview of a quarter, the report files in PDF, CSV and XLSX, and the reports folder.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "utils/atomic_file.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Octal mode 0644: the owner reads and writes, everyone else only reads. It goes with every report
// file that write_report_file writes.
constexpr mode_t REPORT_FILE_MODE = 0644;

// Each filter is a label and a pattern. This one follows the filter of the report's own format in
// both save methods.
const FileFilter ALL_FILES = {"All files (*.*)", "*.*"};
const FileFilter PDF_FILES = {"PDF files (*.pdf)", "*.pdf"};
const FileFilter CSV_FILES = {"CSV files (*.csv)", "*.csv"};
const FileFilter XLSX_FILES = {"Excel files (*.xlsx)", "*.xlsx"};

// Answered when set_report_services has not supplied a service the request needs. The callers test
// this before they convert the year, so an invalid year goes unreported while the service is
// absent.
json unavailable() { return {{"ok", false}, {"reason", "service_unavailable"}}; }

// int() of a year or a quarter given as a number or as text.
int64_t whole_number(const json& value) {
  // Arrays and objects never reach to_int; they fail with the same exception as text that holds no
  // number.
  const std::optional<int64_t> number =
      value.is_array() || value.is_object() ? std::nullopt : utils::to_int(value);
  if (!number) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                utils::quoted_prefix(utils::to_str(value)));
  }
  return *number;
}

// The report NIF of a file name; "NIF" when the report names no issuer.
std::string name_nif(const std::string& nif) { return nif.empty() ? "NIF" : nif; }

}  // namespace

// Replaces the whole set at once. Members may be null: the preview needs only `reports`, a PDF
// also needs `pdf`, and CSV or XLSX also needs `exports`.
void AppApi::set_report_services(services::ReportServices services) {
  report_services_ = std::move(services);
}

// Tries the issuer's own logo first, then the one from logo_for_series. A blank path, a file that
// is not there or an exception gives no value, so a logo problem does not stop the report from
// being written.
std::optional<std::string> AppApi::report_logo_path(const json& issuer_info) const {
  const auto existing = [](const std::string& candidate) -> std::optional<std::string> {
    std::string path = utils::strip(candidate);
    // With an error_code, fs::exists reports a path it cannot examine as false instead of
    // throwing, so an unreadable own logo still falls through to the second choice.
    std::error_code error;
    if (path.empty() || !fs::exists(path, error)) return std::nullopt;
    return path;
  };
  try {
    if (auto own = existing(text_or_empty(field(issuer_info, "logo_path")))) return own;
    return existing(logo_for_series(""));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json AppApi::write_report_file(bool has_data, const json& dest_path,
                               const std::string& default_name,
                               const std::vector<FileFilter>& file_types,
                               const std::function<void(const fs::path&)>& write) const {
  // Tested before the destination is resolved, so an empty report never opens a save dialog.
  if (!has_data) return {{"ok", false}, {"reason", "no_data"}};
  const SaveTarget target = resolve_save_path(text_or_empty(dest_path), default_name, file_types);
  // No path means either a given destination that resolve_save_path did not allow, or a dialog
  // that was cancelled, failed or had no window; refusal() tells the first from the rest.
  if (!target.path) return target.refusal();
  // `write` must write to the path it receives as its argument, not assume it is the final target.
  // An exception thrown here is not turned into an answer; it passes to the caller.
  utils::write_through_temporary(*target.path, write, REPORT_FILE_MODE);
  return {{"ok", true}, {"path", *target.path}};
}

// Unlike the saved files, a quarter without invoices is not refused: the page gets ok with its
// zero counts.
json AppApi::get_quarterly_report_data(const json& year, const json& quarter,
                                       const json& issuer_nif, const json& store_id) const {
  if (!report_services_.reports) return unavailable();
  const json issuer = resolve_report_issuer(text_or_empty(issuer_nif));
  // The store id is trimmed and put in capitals, so " s1 " asks for "S1"; save_quarterly_report
  // does the same, which keeps preview and file on the same store.
  const json data = report_services_.reports->get_quarterly_summary(
      whole_number(year), whole_number(quarter), issuer, text_or_empty(field(issuer, "nif")),
      utils::upper(utils::strip(text_or_empty(store_id))));
  const json totals = field(data, "totals");
  const json irpf = field(data, "irpf_summary");
  const json period = field(data, "period");
  const json vat_breakdown = field(data, "vat_breakdown");
  // The answer is rebuilt key by key, so of the issuer's record only the NIF and name reach the
  // page. A period or VAT breakdown without content becomes {} or [], keeping the type the page
  // receives.
  return {{"ok", true},
          {"period", utils::truthy(period) ? period : json::object()},
          {"issuer",
           {{"nif", text_or_empty(field(issuer, "nif"))},
            {"name", text_or_empty(field(issuer, "name"))}}},
          {"totals",
           {{"count", count_of(totals, "count")},
            {"subtotal", number_or_zero(field(totals, "subtotal"))},
            {"total_vat", number_or_zero(field(totals, "total_vat"))},
            {"total_recargo", number_or_zero(field(totals, "total_recargo"))},
            {"total_irpf", number_or_zero(field(totals, "total_irpf"))},
            {"total_amount", number_or_zero(field(totals, "total_amount"))}}},
          {"vat_breakdown", utils::truthy(vat_breakdown) ? vat_breakdown : json::array()},
          {"irpf_summary",
           {{"total_invoices", count_of(irpf, "total_invoices")},
            {"invoice_count", count_of(irpf, "invoice_count")},
            {"pct_with_irpf", number_or_zero(field(irpf, "pct_with_irpf"))},
            {"total_withheld", number_or_zero(field(irpf, "total_withheld"))}}},
          {"client_count", count_of(data, "client_count")}};
}

json AppApi::save_quarterly_report(const json& year, const json& quarter, const json& issuer_nif,
                                   const json& dest_path, const json& store_id,
                                   const std::string& fmt) const {
  // Any format other than "pdf" and "xlsx" is handled as CSV.
  const bool pdf = fmt == "pdf";
  const bool xlsx = fmt == "xlsx";
  const services::ReportServices& services = report_services_;
  if (!services.reports || (pdf ? !services.pdf : !services.exports)) return unavailable();
  // Both numbers are converted before the issuer and the data are read, so a bad year or quarter
  // throws before any of that work.
  const int64_t the_year = whole_number(year);
  const int64_t the_quarter = whole_number(quarter);
  const json issuer = resolve_report_issuer(text_or_empty(issuer_nif));
  const std::string nif = text_or_empty(field(issuer, "nif"));
  const json data = services.reports->get_quarterly_report_data(
      the_year, the_quarter, issuer, nif, utils::upper(utils::strip(text_or_empty(store_id))));

  // Quarter 2 of 2024 for a report without issuer gives "_Q2_2024_NIF", to which the prefix and
  // extension are added.
  const std::string period =
      "_Q" + std::to_string(the_quarter) + "_" + std::to_string(the_year) + "_" + name_nif(nif);
  const std::string name = pdf    ? "Quorvanta_Report" + period + ".pdf"
                           : xlsx ? "Quorvanta_Export" + period + ".xlsx"
                                  : "Quorvanta_Export" + period + ".csv";
  const FileFilter& kind = pdf ? PDF_FILES : xlsx ? XLSX_FILES : CSV_FILES;
  // The lambda holds references to this method's locals, so it may run only during this call. The
  // logo is looked up only for a PDF, once a destination is known.
  return write_report_file(count_of(field(data, "totals"), "count") != 0, dest_path, name,
                           {kind, ALL_FILES}, [&](const fs::path& path) {
                             if (pdf) {
                               services.pdf->generate_quarterly_pdf(data, path,
                                                                    report_logo_path(issuer));
                             } else if (xlsx) {
                               services.exports->export_xlsx(data, path);
                             } else {
                               services.exports->export_csv(data, path);
                             }
                           });
}

// The two flags choose among four outputs: issued or received invoices, as PDF or CSV.
json AppApi::save_register(const json& year, const json& issuer_nif, const json& dest_path,
                           bool received, bool pdf) const {
  const services::ReportServices& services = report_services_;
  if (!services.reports || (pdf ? !services.pdf : !services.exports)) return unavailable();
  const int64_t the_year = whole_number(year);
  // For the received register the issuer heads it as the recipient and keeps its spendings.
  const json issuer = resolve_report_issuer(text_or_empty(issuer_nif));
  const std::string nif = text_or_empty(field(issuer, "nif"));
  const json data = received ? services.reports->get_received_register_data(the_year, issuer, nif)
                             : services.reports->get_register_data(the_year, issuer, nif);
  // The two registers count their rows under different keys; reading the wrong one could make a
  // filled register look empty.
  const int64_t count = count_of(data, received ? "total_spendings" : "total_invoices");

  // The std::string is needed because two character pointers cannot be added. A received register
  // of 2024 as PDF, without issuer, ends in "LibroRecibidas_2024_NIF.pdf".
  const std::string name = std::string("Quorvanta_") +
                           (received ? "LibroRecibidas_" : "LibroRegistro_") +
                           std::to_string(the_year) + "_" + name_nif(nif) + (pdf ? ".pdf" : ".csv");
  return write_report_file(
      count != 0, dest_path, name, {pdf ? PDF_FILES : CSV_FILES, ALL_FILES},
      [&](const fs::path& path) {
        // The combined test comes first, so the plain `pdf` branch below means issued invoices
        // only.
        if (pdf && received) {
          services.pdf->generate_received_register_pdf(data, path, report_logo_path(issuer));
        } else if (pdf) {
          services.pdf->generate_register_pdf(data, path, report_logo_path(issuer));
        } else if (received) {
          services.exports->export_received_register_csv(data, path);
        } else {
          services.exports->export_register_csv(data, path);
        }
      });
}

json AppApi::open_reports_folder() const {
  const std::string path = config::get_data_subdir("reports");
  // A launcher set in url_launcher_ takes precedence over the desktop's default one. The path is
  // returned even when opening fails.
  const bool opened =
      utils::open_folder(path, config::get_data_subdir(),
                         url_launcher_ ? url_launcher_ : utils::launch_default_for_uri);
  return {{"ok", opened}, {"path", path}};
}

void AppApi::register_report_methods() {
  methods_.add({.name = "get_quarterly_report_data"}, [this](const Args& args) {
    return get_quarterly_report_data(args[0], args[1], args[2], args[3]);
  });
  for (const auto& [name, fmt] :
       {std::pair{"generate_report_pdf", "pdf"}, std::pair{"export_report_csv", "csv"},
        std::pair{"export_report_xlsx", "xlsx"}}) {
    // `fmt = fmt` copies the pointer to a string literal into the handler, which outlives this
    // loop. The arguments are positional: year, quarter, issuer NIF, destination, store.
    methods_.add({.name = name}, [this, fmt = fmt](const Args& args) {
      return save_quarterly_report(args[0], args[1], args[2], args[3], args[4], fmt);
    });
  }
  struct Register {
    const char* name;
    bool received;
    bool pdf;
  };
  for (const Register& row : {Register{"generate_register_pdf", false, true},
                              Register{"export_register_csv", false, false},
                              Register{"generate_received_register_pdf", true, true},
                              Register{"export_received_register_csv", true, false}}) {
    // `row` is captured by value because the list it comes from is gone when the loop ends, while
    // the handler stays registered.
    methods_.add({.name = row.name}, [this, row](const Args& args) {
      return save_register(args[0], args[1], args[2], row.received, row.pdf);
    });
  }
  methods_.add({.name = "open_reports_folder"},
               [this](const Args&) { return open_reports_folder(); });
}

}  // namespace qv::api
