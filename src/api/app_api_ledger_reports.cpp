// The ledger screens' report and writing members: the journal, an account's ledger, the trial
// balance, profit and loss, the balance sheet, the unposted items and the integrity check; the
// manual entries and their reversal, the year close and its reopening, and the report files.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// A filter given as text: the value when truthy, else "" (for a date, the open end).
json given_or_open(const json& filters, const char* key) {
  json value = field(filters, key);
  return utils::truthy(value) ? value : json("");
}

// A paging or level filter: 0 when falsy, else int() of the value, which must convert.
int64_t whole_filter(const json& value) {
  // For example, null and "" give 0, 25 gives 25, and "abc" throws. Call it inside the ledger_call
  // work, as the members do, so that the exception is raised within that frame.
  if (!utils::truthy(value)) return 0;
  std::optional<int64_t> whole = utils::to_int(value);
  if (!whole) {
    throw std::invalid_argument("invalid literal for int(): " +
                                utils::quoted_prefix(utils::to_str(value)));
  }
  return *whole;
}

// The lists are static because a reference to them is returned. Anything other than pdf and xlsx
// gets the CSV filter, so the caller has to check the format first.
const std::vector<FileFilter>& format_filter(const std::string& fmt) {
  static const std::vector<FileFilter> pdf = {{"PDF (*.pdf)", "*.pdf"}};
  static const std::vector<FileFilter> xlsx = {{"Excel (*.xlsx)", "*.xlsx"}};
  static const std::vector<FileFilter> csv = {{"CSV (*.csv)", "*.csv"}};
  if (fmt == "pdf") return pdf;
  return fmt == "xlsx" ? xlsx : csv;
}

// The size is a template parameter so that one helper serves both the report list and the format
// list.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Checks the names, settles the target path, then has the report service write the file. Nothing
// is generated until a path is known.
json AppApi::export_ledger_report(const json& report_arg, const json& fmt_arg, const json& params,
                                  const json& dest_path) {
  const std::string report = text_or_empty(report_arg);
  const std::string fmt = text_or_empty(fmt_arg);
  // Both names become part of the file name below, so only listed values may get past these two
  // checks.
  if (!listed(services::REPORTS, report)) return {{"ok", false}, {"reason", "bad_report"}};
  if (!listed(services::FORMATS, fmt)) return {{"ok", false}, {"reason", "bad_format"}};
  const std::string nif = ledger_nif();
  // For a report x, NIF B1 and format pdf on 5 March 2024 the proposed name is
  // x_B1_2024-03-05.pdf.
  const std::string name =
      report + "_" + nif + "_" + utils::format_iso_date(utils::date_of(local_now())) + "." + fmt;
  const SaveTarget target = resolve_save_path(text_or_empty(dest_path), name, format_filter(fmt));
  // No path means the target could not be settled; the target itself supplies the answer that
  // explains why.
  if (!target.path) return target.refusal();
  return ledger_report_service_->export_(nif, report, fmt, *target.path, object_or_empty(params),
                                         current_lang());
}

void AppApi::register_ledger_report_methods() {
  // The bodies below keep references to both services, so each must be running before this call
  // and stay alive as long as the method table.
  services::LedgerService& ledger = *ledger_service_;
  services::LedgerReportService& reports = *ledger_report_service_;
  const auto add = [this](const char* name, MethodTable::Body body) {
    methods_.add({.name = name}, std::move(body));
  };

  add("get_ledger_journal", [this, &reports](const Args& args) {
    // The filters may be null, and an empty object then makes every filter below take its default.
    // They are copied before the frame starts, but their values are converted inside it.
    const json filters = object_or_empty(args[0]);
    return ledger_call([&] {
      // A limit or offset that was not given is passed as 0, and hide_reversed is off unless it is
      // truthy.
      return reports.journal(
          ledger_nif(), given_or_open(filters, "date_from"), given_or_open(filters, "date_to"),
          utils::truthy(field(filters, "hide_reversed")), whole_filter(field(filters, "limit")),
          whole_filter(field(filters, "offset")));
    });
  });
  add("get_ledger_account", [this, &reports](const Args& args) {
    const json filters = object_or_empty(args[0]);
    return ledger_call([&] {
      const json children = field(filters, "include_children");
      // Child accounts are included unless the filter is exactly false. Null, 0 or an absent key
      // leave them in, the reverse of the other flags here, which are off by default.
      return reports.account_ledger(
          ledger_nif(), given_or_open(filters, "account"), given_or_open(filters, "date_from"),
          given_or_open(filters, "date_to"), text_or_empty(field(filters, "party_nif")),
          !(children.is_boolean() && !children.get<bool>()));
    });
  });
  add("get_ledger_trial_balance", [this, &reports](const Args& args) {
    const json filters = object_or_empty(args[0]);
    return ledger_call([&] {
      // With no filters this asks for open dates, level 0 and both flags off.
      return reports.trial_balance(
          ledger_nif(), given_or_open(filters, "date_from"), given_or_open(filters, "date_to"),
          whole_filter(field(filters, "level")), utils::truthy(field(filters, "by_type")),
          utils::truthy(field(filters, "exclude_closing")));
    });
  });
  add("get_ledger_profit_loss", [this, &reports](const Args& args) {
    const json filters = object_or_empty(args[0]);
    return ledger_call([&] {
      return reports.profit_and_loss(ledger_nif(), given_or_open(filters, "date_from"),
                                     given_or_open(filters, "date_to"));
    });
  });
  add("get_ledger_balance_sheet", [this, &reports](const Args& args) {
    // A missing date becomes "", so the report service sees one form for no date whether null or
    // empty text was sent.
    const json as_of = utils::truthy(args[0]) ? args[0] : json("");
    return ledger_call([&] { return reports.balance_sheet(ledger_nif(), as_of); });
  });
  add("get_ledger_unposted", [this, &reports](const Args&) {
    return ledger_call([&] { return reports.unposted_items(ledger_nif()); });
  });
  add("ledger_integrity_check", [this, &reports](const Args&) {
    return ledger_call([&] { return reports.integrity_check(ledger_nif()); });
  });

  // The author comes from the session and not from the payload, so a caller cannot name someone
  // else as the writer of the entry.
  add("create_ledger_entry", [this, &ledger](const Args& args) {
    const json payload = object_or_empty(args[0]);
    return ledger_call([&] {
      return ledger.create_manual_entry(ledger_nif(), text_or_empty(field(payload, "entry_date")),
                                        text_or_empty(field(payload, "description")),
                                        list_or_empty(field(payload, "lines")), ledger_user());
    });
  });
  add("reverse_ledger_entry", [this, &ledger](const Args& args) {
    return ledger_call([&] {
      // The id uses the same conversion as the paging filters: null becomes 0, and text that is
      // not a number throws before the service is called.
      return ledger.reverse_entry(ledger_nif(), whole_filter(args[0]), text_or_empty(args[1]),
                                  ledger_user());
    });
  });
  // The year is handed on as it came, without conversion here. Closing asks for no admin password,
  // while reopening below does.
  add("close_fiscal_year", [this, &reports](const Args& args) {
    return ledger_call(
        [&] { return reports.close_year(ledger_nif(), args[0], current_lang(), ledger_user()); });
  });
  add("reopen_fiscal_year", [this, &reports](const Args& args) {
    // The password is the second argument, and a missing one is sent as empty text, so the
    // confirmation still takes place.
    return ledger_call([&] { return reports.reopen_year(ledger_nif(), args[0], ledger_user()); },
                       json(text_or_empty(args[1])));
  });
  // The arguments follow the row's order: report, format, parameters, destination path. The whole
  // export, including the choice of the path, runs inside the ledger frame.
  add("export_ledger_report", [this](const Args& args) {
    return ledger_call([&] { return export_ledger_report(args[0], args[1], args[2], args[3]); });
  });
}

}  // namespace qv::api
