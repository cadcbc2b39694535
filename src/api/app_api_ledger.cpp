// The bridge's accounting export and ledger members: the ledger, its reports and its fiscal years.
// Here: the rows; their bodies are in the app_api_*.cpp file of each group, given while the
// service behind them runs (a row whose service did not start answers service_unavailable).
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 23> LEDGER_ROWS = {{
    {"preview_accounting_export", "period: object", "object", Guard("reports_view")},
    {"export_accounting", R"(fmt: text, period: object, dest_path: text = "")", "object", Guard("reports_view")},
    {"get_ledger_status", "", "object", Guard("reports_view")},
    {"activate_ledger", R"(payload: object, password: text = "")", "object", Guard("settings_admin")},
    {"list_ledger_accounts", "", "object", Guard("reports_view")},
    {"save_ledger_account", R"(account: object, password: text = "")", "object", Guard("settings_admin")},
    {"delete_ledger_account", R"(code: text, password: text = "")", "object", Guard("settings_admin")},
    {"get_ledger_config", "", "object", Guard("reports_view")},
    {"save_ledger_config", R"(cfg: object, password: text = "")", "object", Guard("settings_admin")},
    {"save_ledger_opening_balances", R"(lines: list of object, plug: bool = false, password: text = "")", "object", Guard("settings_admin")},
    {"set_ledger_lock_date", R"(lock_date: text, password: text = "")", "object", Guard("settings_admin")},
    {"get_ledger_journal", "filters: object or null = null", "object", Guard("reports_view")},
    {"get_ledger_account", "filters: object or null = null", "object", Guard("reports_view")},
    {"get_ledger_trial_balance", "filters: object or null = null", "object", Guard("reports_view")},
    {"get_ledger_profit_loss", "filters: object or null = null", "object", Guard("reports_view")},
    {"get_ledger_balance_sheet", R"(as_of: text = "")", "object", Guard("reports_view")},
    {"get_ledger_unposted", "", "object", Guard("reports_view")},
    {"ledger_integrity_check", "", "object", Guard("reports_view")},
    {"create_ledger_entry", "payload: object", "object", Guard("finance_manage")},
    {"reverse_ledger_entry", R"(entry_id: int, entry_date: text = "")", "object", Guard("finance_manage")},
    {"close_fiscal_year", "year: int", "object", Guard("finance_manage")},
    {"reopen_fiscal_year", R"(year: int, password: text = "")", "object", Guard("settings_admin")},
    {"export_ledger_report", R"(report: text, fmt: text, params: object or null = null, dest_path: text = "")", "object", Guard("reports_view")},
}};
// clang-format on

}  // namespace

std::span<const MethodRow> ledger_rows() { return LEDGER_ROWS; }

}  // namespace qv::api
