// The bridge's invoice record and report members: invoice lists and details, e-mail and exports,
// the event log, recurring invoices, the quarterly reports and the registers. Their bodies come
// with the services behind them; until then the rows answer service_unavailable.
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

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

std::span<const MethodRow> invoice_record_rows() { return INVOICE_RECORD_ROWS; }

}  // namespace qv::api
