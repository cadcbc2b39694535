// The report export: one report of a book written as a PDF, XLSX or CSV file.
#include <algorithm>
#include <system_error>

#include "services/ledger/ledger_report_files.h"
#include "services/ledger/ledger_report_service.h"
#include "utils/html_pdf.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/xlsx_writer.h"

namespace qv::services {

namespace {

// The static is set up on the first call and reused after that, so no logger is requested while
// the program is still loading.
std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = utils::get_logger("services.ledger_report_service");
  return instance;
}

template <size_t N>
bool member(const std::array<std::string_view, N>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The report's arguments by name: `defaults` gives each accepted name its default; a name it
// lacks is an argument error.
json arguments(const json& params, json defaults, const char* report) {
  // Null stands for "no parameters" and yields the defaults untouched; any other value that is not
  // an object is refused before its items are read.
  if (!params.is_null() && !params.is_object()) {
    throw std::invalid_argument("report parameters are not a record");
  }
  if (params.is_null()) return defaults;
  for (const auto& [key, value] : params.items()) {
    if (!defaults.contains(key)) {
      throw std::invalid_argument(std::string(report) + " takes no parameter " + key);
    }
    // A given value replaces the default as it is, including an explicit null. For the journal,
    // {"limit": 50} changes the limit and leaves the other four defaults in place.
    defaults[key] = value;
  }
  return defaults;
}

bool flag(const json& value) { return utils::truthy(value); }
// A value that cannot be read as a number becomes 0, the same as the journal's default limit and
// offset.
int64_t whole(const json& value) { return utils::to_int(value).value_or(0); }

// Works on the caller's raw parameters, where a name may be absent or null; both give an empty
// string, so subtitle() can treat them as an open end of the period.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || params[key].is_null()) return "";
  return params[key].is_string() ? params[key].get<std::string>() : ledger_text(params[key]);
}

}  // namespace

// Describes what was reported on, mixing two sources: the period comes from the parameters as
// requested, while the balance sheet's date and the ledger's account come from the finished data.
// A balance sheet asked for without a date therefore prints the day it was drawn up for.
std::string LedgerReportService::subtitle(const std::string& nif, const std::string& report,
                                          const json& params, const json& data,
                                          std::string_view lang) {
  if (report == "balance_sheet") {
    return nif + " · " + ledger_label("as_of", lang) + " " + dmy(data["as_of"]);
  }
  const std::string from = dmy(json(text_param(params, "date_from")));
  const std::string to = dmy(json(text_param(params, "date_to")));
  const bool dated =
      !text_param(params, "date_from").empty() || !text_param(params, "date_to").empty();
  // An open end prints as an ellipsis: with just a start date the span is that date, a dash and
  // "…". The label for all dates appears when neither end was given.
  const std::string span = dated ? (from.empty() ? "…" : from) + " – " + (to.empty() ? "…" : to)
                                 : ledger_label("all_dates", lang);
  std::string account;
  if (report == "ledger") {
    account =
        " · " + ledger_text(data["account"]["code"]) + " " + ledger_text(data["account"]["name"]);
  }
  return nif + account + " · " + ledger_label("period", lang) + " " + span;
}

// Validates the request, runs the chosen report through the same method that serves it on its own,
// lays the data out as a table and hands that to the writer for the format. The name, format and
// path are checked first, so a bad request costs no ledger read.
json LedgerReportService::export_(const std::string& issuer_nif, const std::string& report,
                                  const std::string& fmt, const std::string& path,
                                  const json& params, const std::string& lang) {
  return reported([&]() -> json {
    if (!member(REPORTS, report)) throw LedgerError("bad_report");
    if (!member(FORMATS, fmt)) throw LedgerError("bad_format");
    if (path.empty()) throw LedgerError("no_path");
    const json copy = params.is_null() ? json::object() : params;
    json data;
    ReportTable table;
    // Each branch states the parameters its report accepts, and an unlisted name is refused. The
    // last branch takes whatever name is left, so a name added to REPORTS needs its own branch or
    // it will be exported as a balance sheet.
    if (report == "journal") {
      const json a = arguments(copy,
                               {{"date_from", ""},
                                {"date_to", ""},
                                {"hide_reversed", false},
                                {"limit", 0},
                                {"offset", 0}},
                               "journal");
      data = journal(issuer_nif, a["date_from"], a["date_to"], flag(a["hide_reversed"]),
                     whole(a["limit"]), whole(a["offset"]));
      // The table functions read keys that a successful report carries, so a table is built just
      // for an "ok" answer here and in the other branches.
      if (data["ok"] == true) table = table_journal(data, lang);
    } else if (report == "ledger") {
      const json a = arguments(copy,
                               {{"account", nullptr},
                                {"date_from", ""},
                                {"date_to", ""},
                                {"party_nif", ""},
                                {"include_children", true}},
                               "ledger");
      // The null default marks the account as required: it lets arguments() accept the name, and
      // this line catches both a missing and an explicitly null account.
      if (a["account"].is_null()) throw std::invalid_argument("ledger needs an account");
      data = account_ledger(issuer_nif, a["account"], a["date_from"], a["date_to"],
                            ledger_text(a["party_nif"]), flag(a["include_children"]));
      if (data["ok"] == true) table = table_ledger(data, lang);
    } else if (report == "trial_balance") {
      const json a = arguments(copy,
                               {{"date_from", ""},
                                {"date_to", ""},
                                {"level", 0},
                                {"by_type", false},
                                {"exclude_closing", false}},
                               "trial_balance");
      data = trial_balance(issuer_nif, a["date_from"], a["date_to"], a["level"], flag(a["by_type"]),
                           flag(a["exclude_closing"]));
      if (data["ok"] == true) table = table_trial_balance(data, lang);
    } else if (report == "profit_loss") {
      const json a = arguments(copy, {{"date_from", ""}, {"date_to", ""}}, "profit_loss");
      data = profit_and_loss(issuer_nif, a["date_from"], a["date_to"]);
      if (data["ok"] == true) table = table_profit_loss(data, lang);
    } else {
      const json a = arguments(copy, {{"as_of", ""}}, "balance_sheet");
      data = balance_sheet(issuer_nif, a["as_of"]);
      if (data["ok"] == true) table = table_balance_sheet(data, lang);
    }
    // A report that failed is passed back unchanged, before any file is written.
    if (data["ok"] != true) return data;
    table.title = ledger_label(report, lang);
    table.subtitle = subtitle(issuer_nif, report, copy, data, lang);
    // The try block covers the writers alone, so an error raised while reading the report is not
    // passed off as a write failure. File stream and filesystem exceptions derive from
    // std::system_error; the XLSX writer has a type of its own, hence two handlers with the same
    // answer.
    try {
      if (fmt == "pdf") {
        ledger_report_files::write_pdf(path, table, lang);
      } else if (fmt == "xlsx") {
        ledger_report_files::write_xlsx(path, table, lang);
      } else {
        ledger_report_files::write_csv(path, table, lang);
      }
    } catch (const std::system_error& error) {
      logger()->error("ledger export to {} failed: {}", path, error.what());
      throw LedgerError("write_failed", {{"error", error.what()}});
    } catch (const utils::XlsxWriteError& error) {
      logger()->error("ledger export to {} failed: {}", path, error.what());
      throw LedgerError("write_failed", {{"error", error.what()}});
    }
    // The count is of table rows, so section and total lines of a statement are included, not just
    // its accounts.
    return json{{"ok", true}, {"path", path}, {"rows", table.rows.size()}};
  });
}

}  // namespace qv::services
