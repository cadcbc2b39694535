// The bridge's invoice record and report members: invoice lists and details, e-mail and exports,
// the event log, recurring invoices, the quarterly reports and the registers. Here: the rows and
// the invoice list; the other bodies are in the app_api_*.cpp file of each group, given while the
// service behind them runs (a row whose service did not start answers service_unavailable).
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/method_rows.h"
#include "services/collections/payment_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/decimal.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Used when the caller gives no limit, and equal to the default written in the `get_invoice_list`
// row; change both together.
constexpr int64_t DEFAULT_LIST_LIMIT = 100;
constexpr std::size_t HASH_SHORT_LENGTH = 16;

// The text of a set value; "" for one that is missing or empty.
std::string text_of(const json& record, const char* key) {
  // Values that are not text are converted: the number 7 reads as "7". A numeric 0 counts as empty
  // and reads as "".
  const json value = record.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

// The first of the values that is not zero, else 0.
double first_non_zero(std::initializer_list<double> values) {
  // The order of the list is the order of preference. Negative amounts count as set.
  for (double value : values) {
    if (value != 0.0) return value;
  }
  return 0.0;
}

// An amount of the record to the cent, as every output of the invoice shows it; one that is not
// finite stays as it is.
double listed_amount(const utils::Decimal& value) { return utils::round_cents(value).to_double(); }
double listed_amount(double value) {
  // NaN and infinity are kept out of the decimal conversion. A finite value is rounded to the
  // cent, so 10.126 becomes 10.13.
  return std::isfinite(value) ? listed_amount(utils::Decimal::from_double(value)) : value;
}

// The invoice's own total from its stored figures: its amount due (a record that carries only a
// flat `total`, that one).
double own_total(const json& record) {
  // `total_amount` wins, and a 0 there falls through to `total`. A record with neither lists 0.
  return listed_amount(first_non_zero({number_or_zero(record.value("total_amount", json())),
                                       number_or_zero(record.value("total", json()))}));
}

// Base plus VAT: without surcharge and withholding.
double base_plus_vat(const json& record) {
  // Can differ from `own_total`: a base of 100 with 21 of VAT and 15 withheld gives 121 here,
  // while the amount due is 106.
  const double base = number_or_zero(record.value("subtotal", json()));
  const double vat = number_or_zero(record.value("total_vat", json()));
  // Figures that are not finite skip the decimals, and the plain sum carries the NaN or infinity
  // on. Others are added as decimals, so binary rounding does not build up before the cent is
  // fixed.
  if (!std::isfinite(base) || !std::isfinite(vat)) return base + vat;
  return listed_amount(utils::Decimal::from_double(base) + utils::Decimal::from_double(vat));
}

// The flat names are tried first, in this order, and the nested recipient last;
// `get_invoice_detail` goes the other way round.
std::string receiver_of(const json& record) {
  for (const char* key : {"recipient_name", "customer_name"}) {
    if (std::string name = text_of(record, key); !name.empty()) return name;
  }
  const json recipient = record.value("recipient", json());
  return recipient.is_object() ? text_of(recipient, "name") : "";
}

// No id when `db_id` is missing, zero or empty, or cannot be read as a whole number. Such a row is
// still listed, but without budget label or recorded payments.
std::optional<int64_t> row_id(const json& record) {
  const json id = record.value("db_id", json());
  return utils::truthy(id) ? utils::to_int(id) : std::nullopt;
}

// clang-format off
constexpr std::array<MethodRow, 38> INVOICE_RECORD_ROWS = {{
    {"get_invoice_list", "environment: text or null = null, issuer_nif: text or null = null, store_id: text or null = null, limit: int = 100", "object", Guard::none()},
    {"get_invoice_detail", "invoice_id: int", "object", Guard::none()},
    {"send_invoice_email", "invoice_id: int, to_email: text", "object", Guard::none()},
    {"get_einvoice_settings", "", "object", Guard::none()},
    {"save_einvoice_settings", "enabled: bool", "object", Guard("settings_admin")},
    {"get_tax_profile", R"(country: text = "")", "object", Guard::none()},
    {"get_issuer_options", "", "object", Guard::none()},
    {"set_active_issuer", "nif: text", "object", Guard::none()},
    {"open_invoices_folder", "", "object", Guard::none()},
    {"open_invoice_pdf", "invoice_id: int", "object", Guard::none()},
    {"open_invoice_folder", "invoice_id: int", "object", Guard::none()},
    {"copy_to_clipboard", "text: text", "object", Guard::none()},
    {"export_aeat_records", R"(year: int, dest_zip: text = "", issuer_nif: text = "")", "object", Guard("reports_view")},
    {"export_invoice_ubl", R"(invoice_id: int, dest_path: text = "")", "object", Guard("invoices_view")},
    {"export_ubl_zip", R"(year: int, dest_zip: text = "", issuer_nif: text = "")", "object", Guard("reports_view")},
    {"get_event_log", R"(issuer_nif: text = "", event_type: text = "", date_from: text = "", date_to: text = "", limit: int = 500, include_mirrored: bool = false, store_id: text = "")", "object", Guard::none()},
    {"get_event_types", "", "object", Guard::none()},
    {"get_event_detail", "event_id: any", "object", Guard::none()},
    {"verify_event_chain_api", R"(issuer_nif: text = "")", "object", Guard::none()},
    {"export_event_log", R"(date_from: text = "", date_to: text = "", issuer_nif: text = "", dest_path: text = "")", "object", Guard("settings_admin")},
    {"get_customer_list", "", "object", Guard::none()},
    {"load_customer", "name: text", "object", Guard::none()},
    {"get_all_recurring", "", "object", Guard::none()},
    {"get_recurring", "recurring_id: int", "object", Guard::none()},
    {"save_recurring", "data: object", "object", Guard("recurring_manage")},
    {"deactivate_recurring", "recurring_id: int, whole_group: bool = false", "object", Guard("recurring_manage")},
    {"delete_recurring", "recurring_id: int, whole_group: bool = false", "object", Guard("recurring_manage")},
    {"generate_due_recurring", "", "object", Guard("recurring_manage")},
    {"preview_recurring", "data: object", "object", Guard::none()},
    {"get_quarterly_report_data", R"(year: int, quarter: int, issuer_nif: text = "", store_id: text = "")", "object", Guard("reports_view")},
    {"generate_report_pdf", R"(year: int, quarter: int, issuer_nif: text = "", dest_path: text = "", store_id: text = "")", "object", Guard("reports_view")},
    {"export_report_csv", R"(year: int, quarter: int, issuer_nif: text = "", dest_path: text = "", store_id: text = "")", "object", Guard("reports_view")},
    {"export_report_xlsx", R"(year: int, quarter: int, issuer_nif: text = "", dest_path: text = "", store_id: text = "")", "object", Guard("reports_view")},
    {"generate_register_pdf", R"(year: int, issuer_nif: text = "", dest_path: text = "")", "object", Guard("reports_view")},
    {"export_register_csv", R"(year: int, issuer_nif: text = "", dest_path: text = "")", "object", Guard("reports_view")},
    {"generate_received_register_pdf", R"(year: int, issuer_nif: text = "", dest_path: text = "")", "object", Guard("reports_view")},
    {"export_received_register_csv", R"(year: int, issuer_nif: text = "", dest_path: text = "")", "object", Guard("reports_view")},
    {"open_reports_folder", "", "object", Guard::none()},
}};
// clang-format on

}  // namespace

// The array lives as long as the program, so the span may be kept. The rows only declare name,
// parameters, result and guard; the handlers are added under the same names by the register
// functions, and they take their arguments by position, so a changed parameter order must be
// changed there too.
std::span<const MethodRow> invoice_record_rows() { return INVOICE_RECORD_ROWS; }

// Reads one window of invoices, then gathers budgets, payments and chains for the whole window
// before building the rows, so the loop needs no query per invoice. Failures in those extra
// lookups are logged and leave their columns at defaults; a failure of the main query answers `ok:
// false`.
json AppApi::get_invoice_list(const json& environment, const json& issuer_nif, const json& store_id,
                              const json& limit_arg) const {
  try {
    // Stays unset for a null or empty environment, and the store is then asked without that
    // filter.
    std::optional<std::string> filter;
    if (utils::truthy(environment)) filter = utils::to_str(environment);
    int64_t limit = DEFAULT_LIST_LIMIT;
    // Null and 0 both mean the default of 100. A value such as "abc" throws and ends as an error
    // answer, and a negative one is raised to 1, so -5 lists one invoice.
    if (utils::truthy(limit_arg)) {
      const std::optional<int64_t> given = utils::to_int(limit_arg);
      if (!given) {
        throw std::invalid_argument("invalid literal for int() with base 10: " +
                                    utils::to_str(limit_arg));
      }
      limit = *given == DEFAULT_LIST_LIMIT ? DEFAULT_LIST_LIMIT : std::max<int64_t>(1, *given);
    }
    // Trimmed and put in capitals before the query: " t1 " asks for "T1". Empty means no store was
    // chosen.
    const std::string store =
        utils::truthy(store_id) ? utils::upper(utils::strip(utils::to_str(store_id))) : "";
    // The limit applies before the issuer filter below. With a limit of 100 and 30 of those rows
    // from the wanted issuer, 30 rows are returned, though older ones may exist; `more` tells the
    // caller so.
    std::vector<json> records = storage_service_->get_all_invoices(limit, 0, filter, store);
    // Whether the window left out older rows, which a caller that filters must read too.
    const bool more = storage_service_->count_invoices(filter, store) > limit;
    if (utils::truthy(issuer_nif)) {
      const std::string wanted = utils::to_str(issuer_nif);
      std::erase_if(records,
                    [&](const json& r) { return services::record_issuer_nif(r) != wanted; });
    }

    // An empty map stands for "no links known", so after a failed read the list still appears,
    // with blank budget labels.
    std::map<int64_t, services::StorageService::BudgetLink> budgets;
    try {
      budgets = storage_service_->get_invoice_budget_map();
    } catch (const std::exception& e) {
      logger()->error("get_invoice_budget_map failed: {}", e.what());
    }
    std::map<int64_t, double> paid_totals;
    services::amounts_owed::Chains chains;
    try {
      // Collected after the issuer filter, so payments are read only for rows that will be shown,
      // and rows without an id are left out.
      std::vector<int64_t> listed;
      for (const json& record : records) {
        if (const std::optional<int64_t> id = row_id(record)) listed.push_back(*id);
      }
      paid_totals = storage_service_->get_paid_totals("invoice", listed);
      // The chains are read once for the whole list. If this fails, the payments read just before
      // are kept and `chains` stays in its initial state.
      chains = storage_service_->with_connection([](utils::sqlite::Connection& conn) {
        return services::amounts_owed::Chains::every(conn);
      });
    } catch (const std::exception& e) {
      logger()->error("get_paid_totals failed: {}", e.what());
    }
    // Taken once, so all rows are measured against the same day even if midnight passes while the
    // list is built.
    const std::string today = utils::format_iso_date(utils::date_of(utils::now_local()));

    json rows = json::array();
    for (const json& record : records) {
      std::string issue_date = text_of(record, "issue_date");
      // Cuts a timestamp to its date: "2024-03-05T10:20:00" becomes "2024-03-05". Without a "T",
      // `find` gives `npos` and the whole text stays.
      issue_date = issue_date.substr(0, issue_date.find('T'));
      const double total = own_total(record);
      const double taxed_base = base_plus_vat(record);
      const std::optional<int64_t> id = row_id(record);

      std::string budget_label;
      if (id) {
        if (auto link = budgets.find(*id); link != budgets.end()) {
          budget_label = link->second.label + " (" + link->second.slot + ")";
        }
      }
      const bool annulled = utils::truthy(record.value("annulled", json()));
      std::string payment_status;
      // An annulled invoice and an annulment record keep a blank payment status, since no payment
      // is expected on either.
      if (!annulled && text_of(record, "invoice_type") != "ANUL") {
        try {
          // A row without an id gets the end iterator, the same as an id with no payments found,
          // so both are counted as 0 paid below.
          auto paid = id ? paid_totals.find(*id) : paid_totals.end();
          // The status comes from what the chains leave owed on the total, the due date and today.
          // The total falls back to base plus VAT when the stored one is 0.
          payment_status =
              services::PaymentService::shown(
                  chains.owed({.id = id.value_or(0),
                               .total = first_non_zero({total, taxed_base}),
                               .paid = paid == paid_totals.end() ? 0.0 : paid->second}),
                  text_of(record, "due_date"), today)
                  .status;
        } catch (const std::invalid_argument&) {
          // Figures that cannot be used blank this one cell. Other exception types are not caught
          // here and make the whole list fail.
          payment_status.clear();
        }
      }
      // Shown as its first 16 characters with an ellipsis; an empty hash stays empty, so no lone
      // ellipsis appears.
      const std::string hash = text_of(record, "hash_value");
      const std::string status = text_of(record, "aeat_status");
      // `db_id` is an empty text when the row has no usable id, so callers must not take it for a
      // number unchecked. An empty AEAT status is listed as "pending". `pdf_path` is the stored
      // text, not looked up on disk as the detail does.
      rows.push_back(
          {{"db_id", id ? json(*id) : json("")},
           {"series", text_of(record, "invoice_series")},
           {"number", text_of(record, "invoice_number")},
           {"invoice_type", text_of(record, "invoice_type")},
           {"issue_date", issue_date},
           {"receiver", receiver_of(record)},
           {"total", total},
           {"base_plus_vat", taxed_base},
           {"budget_label", budget_label},
           {"status", status.empty() ? "pending" : status},
           {"hash_short", hash.empty() ? "" : utils::first_chars(hash, HASH_SHORT_LENGTH) + "…"},
           {"issuer_nif", services::record_issuer_nif(record)},
           {"pdf_path", text_of(record, "pdf_path")},
           {"store_id", text_of(record, "store_id")},
           {"mirrored", utils::truthy(record.value("mirrored", json()))},
           {"annulled", annulled},
           {"payment_status", payment_status}});
    }
    return {{"ok", true}, {"rows", rows}, {"more", more}};
  } catch (const std::exception& e) {
    logger()->error("get_invoice_list failed: {}", e.what());
    // `rows` is present and empty on failure too, so a page that walks the rows needs no special
    // case; `more` is missing.
    return {{"ok", false}, {"rows", json::array()}, {"error", e.what()}};
  }
}

// Adds only the list. The arguments arrive as environment, issuer, store and limit, the order of
// the method's row.
void AppApi::register_invoice_record_methods() {
  methods_.add({.name = "get_invoice_list"}, [this](const Args& args) {
    return get_invoice_list(args[0], args[1], args[2], args[3]);
  });
}

}  // namespace qv::api
