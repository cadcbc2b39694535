// The bridge's spending, payment, bank statement, stock and purchasing members.
// Here: the rows; their bodies are in the app_api_*.cpp file of each group, given while the
// service behind them runs (a row whose service did not start answers service_unavailable).
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 49> SPENDING_ROWS = {{
    {"get_spendings", "filters: object or null = null", "object", Guard("finance_view")},
    {"save_spending", "payload: object", "object", Guard("finance_manage")},
    {"delete_spending", "spending_id: int", "object", Guard("finance_manage")},
    {"import_spending_xml", "path: text, fx_rate: float or null = null", "object", Guard("finance_manage")},
    {"pick_xml_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"pick_import_files", R"(dialog_title: text = "")", "object", Guard::none()},
    {"pick_import_folder", R"(dialog_title: text = "")", "object", Guard::none()},
    {"preview_spending_import", "paths: list of text, fx_rates: object of float or null = null", "object", Guard("finance_manage")},
    {"confirm_spending_import", R"(rows: list of object, move_sources: bool = false, staging: text = "")", "object", Guard("finance_manage")},
    {"discard_spending_import", R"(staging: text = "")", "object", Guard::none()},
    {"open_spending_original", R"(spending_id: int, which: text = "original")", "object", Guard("finance_view")},
    {"save_spending_import_template", R"(dest_path: text = "")", "object", Guard::none()},
    {"get_recurring_spendings", "", "object", Guard("finance_view")},
    {"save_recurring_spending", "payload: object", "object", Guard("finance_manage")},
    {"delete_recurring_spending", "recurring_id: int", "object", Guard("finance_manage")},
    {"generate_due_recurring_spendings", "", "object", Guard("finance_manage")},
    {"get_payment_ledger", "filters: object or null = null", "object", Guard("finance_view")},
    {"record_payment", "payload: object, issuer_nif: text or null = null", "object", Guard("finance_manage")},
    {"pick_norma43_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"preview_norma43", "path: text, invoice_page: object or null = null", "object", Guard("finance_view")},
    {"commit_norma43", "path: text, decisions: list of object or null = null", "object", Guard("finance_manage")},
    {"get_bank_movements", R"(status: text = "unmatched", invoice_page: object or null = null)", "object", Guard("finance_view")},
    {"match_bank_movement", "movement_id: int, invoice_id: int, amount: float or null = null", "object", Guard("finance_manage")},
    {"unmatch_bank_movement", "movement_id: int", "object", Guard("finance_manage")},
    {"ignore_bank_movement", "movement_id: int, restore: bool = false", "object", Guard("finance_manage")},
    {"get_recurring_forecast", "", "object", Guard("finance_view")},
    {"get_profit_and_loss", "year: int or null = null, month: int or null = null, include_projection: bool = false", "object", Guard("finance_view")},
    {"get_stock_movements", "code: text", "object", Guard::none()},
    {"adjust_stock", R"(code: text, delta: any, reason: text = "")", "object", Guard("crm_manage")},
    {"get_purchases_admin_mode", "", "object", Guard::none()},
    {"list_suppliers", R"(include_inactive: bool = false, query: text = "")", "object", Guard::none()},
    {"save_supplier", "payload: object", "object", Guard("crm_manage")},
    {"delete_supplier", "supplier_id: int", "object", Guard("crm_delete")},
    {"list_delivery_notes", "filters: object or null = null", "object", Guard::none()},
    {"get_delivery_note", "note_id: int", "object", Guard::none()},
    {"save_delivery_note", "payload: object", "object", Guard("crm_manage")},
    {"delete_delivery_note", "note_id: int", "object", Guard("crm_delete")},
    {"post_delivery_note", "note_id: int", "object", Guard("crm_manage")},
    {"void_delivery_note", R"(note_id: int, password: text = "")", "object", Guard("settings_admin")},
    {"pick_purchase_lines_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"import_delivery_note_lines", "path: text", "object", Guard("crm_manage")},
    {"download_delivery_note_template", R"(dest_path: text = "")", "object", Guard::none()},
    {"list_stock_rows", R"(query: text = "", state: text = "")", "object", Guard::none()},
    {"export_stock_xlsx", R"(dest_path: text = "")", "object", Guard::none()},
    {"apply_stock_count", R"(counts: list of object, password: text = "")", "object", Guard("settings_admin")},
    {"trace_lot", "lot: text", "object", Guard::none()},
    {"list_expiring_lines", "days: int or null = null", "object", Guard::none()},
    {"get_accounting_config", "", "object", Guard("reports_view")},
    {"save_accounting_config", R"(cfg: object, password: text = "")", "object", Guard("settings_admin")},
}};
// clang-format on

}  // namespace

// The span only points at SPENDING_ROWS, which has static storage, so it stays valid for the whole
// run and may be kept. The 49 in the array's type must change with the rows: a fiftieth row does
// not compile without it. A row's guard names the permission to ask for, and Guard::none() asks
// for none: get_stock_movements is open, while adjust_stock needs crm_manage. The rows under
// settings_admin also take a password that defaults to "". Argument order in the parameter text
// matters, as bodies read arguments by position.
std::span<const MethodRow> spending_rows() { return SPENDING_ROWS; }

}  // namespace qv::api
