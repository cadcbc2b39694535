// The bridge's master data members: customers, products, bank accounts, logos, series, price lists,
// issuers and fiscal settings. Here: the rows and their registration; the bodies are in one
// app_api_*.cpp file per group.
#include <array>

#include "api/app_api.h"
#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 43> MASTER_DATA_ROWS = {{
    {"get_all_customers", "", "object", Guard::none()},
    {"save_customer", "payload: object", "object", Guard("crm_manage")},
    {"get_all_products", "", "object", Guard::none()},
    {"get_all_bank_accounts", "", "object", Guard::none()},
    {"save_bank_account", "payload: object", "object", Guard("crm_manage")},
    {"delete_bank_account", "account_id: int", "object", Guard("crm_delete")},
    {"pick_image_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"get_saved_logo_path", R"(series: text = "")", "object", Guard::none()},
    {"set_saved_logo_path", R"(path: text, series: text = "")", "object", Guard("settings_admin")},
    {"get_logo_preview", "path: text", "object", Guard::none()},
    {"get_next_invoice_number", R"(invoice_type: text = "F1", year: int = 0, series: text = "", issuer_nif: text = "")", "object", Guard::none()},
    {"get_numbering_integrity", "", "object", Guard::none()},
    {"get_invoice_series", "", "object", Guard::none()},
    {"register_invoice_series", "name: text", "object", Guard("invoices_create")},
    {"get_allowed_invoice_types", "", "object", Guard::none()},
    {"get_clave_regimen_options", "", "object", Guard::none()},
    {"get_shipping_channel_options", "", "object", Guard::none()},
    {"get_emitter_source_options", "", "object", Guard::none()},
    {"get_last_invoice_issuer", "", "object", Guard::none()},
    {"delete_customer", "nif: text", "object", Guard("crm_delete")},
    {"save_product", "payload: object", "object", Guard("crm_manage")},
    {"get_product_categories", "", "object", Guard::none()},
    {"bulk_update_products", "codes: list of text, change: object, preview: bool = false", "object", Guard("crm_manage")},
    {"export_products_csv", R"(dest_path: text = "")", "object", Guard::none()},
    {"export_allergen_sheet", R"(dest_path: text = "")", "object", Guard::none()},
    {"list_price_lists", "", "object", Guard::none()},
    {"get_price_list", "list_id: int", "object", Guard::none()},
    {"save_price_list", "payload: object", "object", Guard("crm_manage")},
    {"delete_price_list", "list_id: int", "object", Guard("crm_manage")},
    {"set_price_list_items", "list_id: int, items: any", "object", Guard("crm_manage")},
    {"get_customer_prices", R"(customer_key: text, name: text = "")", "object", Guard::none()},
    {"delete_product", "code: text", "object", Guard("crm_delete")},
    {"get_all_issuers", "", "object", Guard::none()},
    {"get_issuers_from_invoices", "", "object", Guard::none()},
    {"save_issuer", "payload: object", "object", Guard("settings_admin")},
    {"delete_issuer", "nif: text", "object", Guard("settings_admin")},
    {"get_manager_for_tercero", "", "object", Guard::none()},
    {"get_issuer_profile", "", "object", Guard::none()},
    {"save_issuer_profile", "payload: object", "object", Guard("settings_admin")},
    {"get_fiscal_settings", "", "object", Guard::none()},
    {"save_fiscal_settings", "payload: object", "object", Guard("settings_admin")},
    {"get_active_irpf_rate", "", "object", Guard::none()},
    {"should_prompt_issuer_registration", "", "object", Guard::none()},
}};
// clang-format on

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run
// and nothing is copied. The array is local to this file, which makes this function the way in for
// others. Its declared size must follow the number of rows: one row too many does not compile. The
// guard stands in the row and not in the body; register_invoice_series, for example, checks no
// permission itself, so dropping "invoices_create" from its row removes the permission stated for
// it.
std::span<const MethodRow> master_data_rows() { return MASTER_DATA_ROWS; }

// The table gives a member's name, parameters and guard, while these calls supply the bodies, so a
// new member needs both under exactly the same name. The bodies read their arguments by position:
// get_next_invoice_number takes type, year, series and issuer from args[0] to args[3], in the
// order of its row. Reordering the parameters in a row therefore means changing the indexes in the
// body too.
void AppApi::register_master_data_methods() {
  register_customer_methods();
  register_bank_account_methods();
  register_series_logo_methods();
  // Supplies the bodies for the run of rows from get_next_invoice_number to
  // get_emitter_source_options. The row after them, get_last_invoice_issuer, is not registered
  // there although it stands next to them.
  register_numbering_methods();
  register_product_methods();
  register_price_list_methods();
  register_issuer_methods();
  register_fiscal_settings_methods();
}

}  // namespace qv::api
