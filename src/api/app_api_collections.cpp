// The bridge's Stripe, collection, exchange-rate, reminder and SEPA members.
// Here: the rows; their bodies are in the app_api_*.cpp file of each group, given while the
// service behind them runs (a row whose service did not start answers service_unavailable).
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 40> COLLECTION_ROWS = {{
    {"create_invoice_payment_link", "invoice_id: int", "object", Guard("finance_manage")},
    {"check_invoice_payment", "invoice_id: int", "object", Guard("finance_manage")},
    {"cancel_invoice_payment_link", "invoice_id: int", "object", Guard("finance_manage")},
    {"record_invoice_stripe_refund", "invoice_id: int", "object", Guard("finance_manage")},
    {"charge_invoice_debit", "invoice_id: int", "object", Guard("finance_manage")},
    {"check_invoice_debit", "invoice_id: int", "object", Guard("finance_manage")},
    {"get_stripe_debits", R"(issuer_nif: text = "", status: text = "")", "object", Guard("finance_view")},
    {"import_stripe_fees", R"(issuer_nif: text = "")", "object", Guard("finance_manage")},
    {"get_collections_settings", "", "object", Guard("settings_admin")},
    {"save_collections_settings", "values: object", "object", Guard("settings_admin")},
    {"get_currency_settings", "", "object", Guard("finance_view")},
    {"save_currency_settings", "values: object", "object", Guard("settings_admin")},
    {"get_fx_rate", R"(currency: text, on_date: text = "", issuer_nif: text = "")", "object", Guard("finance_view")},
    {"refresh_fx_rates", "", "object", Guard("settings_admin")},
    {"set_manual_fx_rate", R"(currency: text, rate_date: text, rate: float, quote: text = "")", "object", Guard("settings_admin")},
    {"delete_manual_fx_rate", "currency: text, quote: text, rate_date: text", "object", Guard("settings_admin")},
    {"get_stripe_mandates", "customer_nif: text", "object", Guard("crm_manage")},
    {"create_stripe_mandate_link", "issuer_nif: text, customer_nif: text", "object", Guard("crm_manage")},
    {"send_stripe_mandate_link", "mandate_id: int", "object", Guard("crm_manage")},
    {"check_stripe_mandate", "mandate_id: int", "object", Guard("crm_manage")},
    {"cancel_stripe_mandate", "mandate_id: int", "object", Guard("crm_manage")},
    {"get_stripe_sync_status", "", "object", Guard("settings_admin")},
    {"stripe_sync_now", "", "object", Guard("settings_admin")},
    {"preview_payment_reminders", "", "object", Guard("settings_admin")},
    {"run_payment_reminders", "", "object", Guard("settings_admin")},
    {"send_payment_reminder", R"(invoice_id: int, to_email: text = "")", "object", Guard("finance_manage")},
    {"get_payment_reminder_log", "invoice_id: int or null = null", "object", Guard("finance_view")},
    {"get_customer_mandates", R"(customer_nif: text, issuer_nif: text = "")", "object", Guard("crm_manage")},
    {"save_customer_mandate", "payload: object", "object", Guard("crm_manage")},
    {"cancel_customer_mandate", "mandate_id: int", "object", Guard("crm_manage")},
    {"get_issuer_sepa", "issuer_nif: text", "object", Guard("settings_admin")},
    {"save_issuer_sepa", "payload: object", "object", Guard("settings_admin")},
    {"get_sepa_eligible_invoices", "issuer_nif: text", "object", Guard("finance_view")},
    {"create_sepa_remittance", "issuer_nif: text, invoice_ids: list of int, collection_date: text", "object", Guard("finance_manage")},
    {"generate_sepa_remittance_xml", R"(remittance_id: int, dest_path: text = "")", "object", Guard("finance_manage")},
    {"list_sepa_remittances", R"(issuer_nif: text = "")", "object", Guard("finance_view")},
    {"get_sepa_remittance", "remittance_id: int", "object", Guard("finance_view")},
    {"mark_sepa_remittance_charged", R"(remittance_id: int, value_date: text = "")", "object", Guard("finance_manage")},
    {"delete_sepa_remittance", "remittance_id: int", "object", Guard("finance_manage")},
    {"mark_sepa_item_returned", R"(item_id: int, reason_code: text = "", value_date: text = "")", "object", Guard("finance_manage")},
}};
// clang-format on

}  // namespace

// The span points into a constexpr array with static storage, so callers can keep it as long as
// the program runs. The array size is spelled out: the table holds 40 rows, and a 41st does not
// compile until the number is raised. A row's name has to be spelled exactly as in the
// methods_.add call that supplies its body. The handlers read arguments by position, so the
// parameter order in a row matters: mark_sepa_item_returned lists item_id, reason_code,
// value_date, and its body reads them as args[0], args[1] and args[2].
std::span<const MethodRow> collection_rows() { return COLLECTION_ROWS; }

}  // namespace qv::api
