// The bridge's hub, agent, backup, database and maintenance members.
// Here: the rows; their bodies are in the app_api_*.cpp file of each group, given while the
// service behind them runs (a row whose service did not start answers service_unavailable).
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 46> HUB_ROWS = {{
    {"get_mcp_status", "", "object", Guard::none()},
    {"get_mcp_settings", "", "object", Guard("settings_admin")},
    {"save_mcp_settings", "payload: object", "object", Guard("settings_admin")},
    {"create_mcp_token", R"(label: text = "", role: text = "manager")", "object", Guard("settings_admin")},
    {"list_mcp_tokens", "", "object", Guard("settings_admin")},
    {"revoke_mcp_token", "token_id: text", "object", Guard("settings_admin")},
    {"get_claude_divuvaz_status", "", "object", Guard("settings_admin")},
    {"connect_claude_divuvaz", "", "object", Guard("settings_admin")},
    {"disconnect_claude_divuvaz", "", "object", Guard("settings_admin")},
    {"get_mcp_audit", "limit: int = 100, offset: int = 0", "object", Guard("settings_admin")},
    {"list_mcp_pending", "", "object", Guard::none()},
    {"resolve_mcp_confirmation", "confirmation_id: text, approved: bool", "object", Guard::none()},
    {"get_hub_settings", "", "object", Guard::none()},
    {"save_hub_settings", "payload: object", "object", Guard("settings_admin")},
    {"test_hub_connection", "payload: object or null = null", "object", Guard("settings_admin")},
    {"hub_sync_now", "", "object", Guard::none()},
    {"get_hub_status", "", "object", Guard::none()},
    {"get_hub_devices", "offset: int = 0, limit: int = 500", "object", Guard::none()},
    {"hand_over_hub_store", R"(device_id: text, store_code: text, role: text = "store", replaces: text = "")", "object", Guard("settings_admin")},
    {"get_hub_stores", "", "object", Guard::none()},
    {"disable_hub", "purge: bool = false", "object", Guard("settings_admin")},
    {"get_backup_settings", "", "object", Guard::none()},
    {"save_backup_settings", "payload: object", "object", Guard("settings_admin")},
    {"set_backup_password", "password: text or null", "object", Guard("settings_admin")},
    {"force_backup", "", "object", Guard("settings_admin")},
    {"check_db_size_after_invoice", "", "object", Guard::none()},
    {"open_backup_folder", "", "object", Guard::none()},
    {"repair_seed", "", "object", Guard("settings_admin")},
    {"export_database", "target_dir: text", "object", Guard("settings_admin")},
    {"import_database", "source_path: text, confirm: any = false", "object", Guard("settings_admin")},
    {"pick_directory", R"(dialog_title: text = "")", "object", Guard::none()},
    {"pick_database_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"open_database_folder", "", "object", Guard::none()},
    {"relaunch_app", "", "object", Guard::none()},
    {"import_csv", "kind: text, path: text", "object", Guard("settings_admin")},
    {"download_csv_template", "kind: text, target_dir: text", "object", Guard::none()},
    {"generate_invoice_xml", "invoice_id: int", "object", Guard("invoices_cancel")},  // changes an issued record, guarded like cancel_invoice
    {"save_invoice_xml", R"(invoice_id: int, dest_path: text = "")", "object", Guard::none()},
    {"cancel_invoice", R"(invoice_id: int, rect_type: text = "")", "object", Guard("invoices_cancel")},
    {"import_hash_seed", "series: text, previous_hash: text, previous_number: text, previous_date: text", "object", Guard("settings_admin")},
    {"annul_invoice", "invoice_id: int", "object", Guard("invoices_cancel")},
    {"delete_invoice", "invoice_id: int", "object", Guard("invoices_cancel")},
    {"correct_rejected_invoice", "invoice_id: int, changes: object", "object", Guard("invoices_cancel")},  // changes an issued record, guarded like cancel_invoice
    {"resend_invoice", "invoice_id: int", "object", Guard("queue_control")},  // changes an issued record, guarded like trigger_queue_now
    {"get_invoice_xml_folder", "", "object", Guard::none()},
    {"reveal_path_in_os", "path: text", "object", Guard::none()},
}};
// clang-format on

}  // namespace

// Publishes the group's callable members as data: a row holds a member's name, its parameters as
// text, its result type and its guard, and the whole table is handed out as a view. The bodies
// read their arguments by position, so a row's parameter order is a contract with its body:
// get_hub_devices declares offset before limit, and its body passes args[0] and args[1] on in that
// order. Reordering parameters here without changing the body would swap values silently. The view
// owns nothing and stays valid because the table has static storage. The array length is written
// out, so adding a row means raising it too.
std::span<const MethodRow> hub_rows() { return HUB_ROWS; }

}  // namespace qv::api
