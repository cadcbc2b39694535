// The bridge's invoice issuing and compliance settings members: signing keys, invoices,
// rectificatives and CSV batches, invoice templates, certificates, issuer Stripe keys, the
// VERI*FACTU mode, SMTP and alerts. The certificate status and the mode's read have their bodies in
// app_api_signing.cpp and app_api_verifactu_mode.cpp; the others come with the services behind
// them, and until then their rows answer service_unavailable.
#include <array>

#include "api/method_rows.h"

namespace qv::api {
namespace {

// clang-format off
constexpr std::array<MethodRow, 40> ISSUING_ROWS = {{
    {"get_signing_setup_status", "", "object", Guard::none()},
    {"create_own_key", "", "object", Guard("settings_admin")},
    {"export_own_public_key", R"(dest_path: text = "")", "object", Guard("settings_admin")},
    {"export_own_key_backup", R"(passphrase: text, dest_path: text = "")", "object", Guard("settings_admin")},
    {"import_own_key_backup", R"(passphrase: text, src_path: text = "")", "object", Guard("settings_admin")},
    {"delete_own_key", "", "object", Guard("settings_admin")},
    {"dismiss_signing_prompt", "", "object", Guard("settings_admin")},
    {"set_local_signing_source", "source: text", "object", Guard("settings_admin")},
    {"precheck_invoice_cert", "", "object", Guard::none()},
    {"create_invoice", "payload: object", "object", Guard("invoices_create")},
    {"generate_and_send_invoice", "payload: object", "object", Guard("invoices_create")},
    {"create_rectificative", R"(original_invoice_id: int, rect_type: text = "R1")", "object", Guard("invoices_cancel")},
    {"parse_invoice_csv", "path: text", "object", Guard::none()},
    {"batch_create_invoices", R"(rows: list of object, send_email: bool = false, invoice_series: text = "")", "object", Guard("invoices_create")},
    {"import_invoice_csv", R"(path: text, send_email: bool = false, invoice_series: text = "")", "object", Guard::none()},
    {"pick_invoice_csv_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"list_invoice_templates", "", "object", Guard::none()},
    {"save_invoice_template", "name: text, payload: object", "object", Guard("invoices_create")},
    {"load_invoice_template", "template_id: int", "object", Guard::none()},
    {"clone_invoice", "invoice_id: int", "object", Guard("invoices_create")},
    {"delete_invoice_template", "template_id: int", "object", Guard("invoices_create")},
    {"pick_certificate_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"get_certificate_status", "", "object", Guard::none()},
    {"save_certificate_config", "path: text, password: text", "object", Guard("settings_admin")},
    {"get_issuer_certificates", "", "object", Guard("settings_admin")},
    {"save_issuer_certificate", "nif: text, path: text, password: text", "object", Guard("settings_admin")},
    {"delete_issuer_certificate", "nif: text", "object", Guard("settings_admin")},
    {"get_issuer_stripe_keys", "", "object", Guard("settings_admin")},
    {"save_issuer_stripe_key", "nif: text, key: text", "object", Guard("settings_admin")},
    {"test_certificate", "path: text, password: text", "object", Guard("settings_admin")},
    {"set_visual_signature", "enabled: bool", "object", Guard("settings_admin")},
    {"get_verifactu_mode", "", "object", Guard::none()},
    {"set_local_hide_qr", "hide: bool", "object", Guard("settings_admin")},
    {"set_verifactu_mode", "mode: text", "object", Guard("settings_admin")},
    {"confirm_verifactu_production_commitment", "", "object", Guard("settings_admin")},
    {"get_smtp_config", "", "object", Guard::none()},
    {"save_smtp_config", "payload: object", "object", Guard("settings_admin")},
    {"test_smtp", "payload: object", "object", Guard("settings_admin")},
    {"get_alert_settings", "", "object", Guard::none()},
    {"set_alert_setting", "kind: text, enabled: bool", "object", Guard("settings_admin")},
}};
// clang-format on

}  // namespace

std::span<const MethodRow> issuing_rows() { return ISSUING_ROWS; }

}  // namespace qv::api
