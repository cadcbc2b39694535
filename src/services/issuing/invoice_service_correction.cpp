// Correction of a record the AEAT rejected: the same invoice, number and date with a narrow set
// of corrections, chained again at the head of its chain as a subsanación and queued again; its
// PDF and HTML twin are rendered after the chain lock from the committed row, as an issue's are.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/issuing/pending_documents.h"
#include "services/store/billing_rule.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_FOUND = "Factura no encontrada.";
constexpr std::string_view OTHER_STORE = "La factura pertenece a otra tienda.";
constexpr std::string_view NOT_REJECTED =
    "Solo se pueden corregir facturas rechazadas por la AEAT.";
constexpr std::string_view OTHER_ENVIRONMENT =
    "La factura se emitió en otro entorno VERI*FACTU; cambie a ese entorno para corregirla.";

// A refusal whose text is the answer, unchanged, carried with its code and what it names.
class CorrectionRefused : public std::invalid_argument {
 public:
  explicit CorrectionRefused(billing_rule::Refusal refusal)
      : std::invalid_argument(refusal.message), refusal_(std::move(refusal)) {}
  const billing_rule::Refusal& refusal() const { return refusal_; }

 private:
  billing_rule::Refusal refusal_;
};

// The refusal `code` of the invoice `number` (none when the store holds no such row).
billing_rule::Refusal naming(std::string code, std::string_view message, const std::string& number,
                             std::map<std::string, std::string> values = {}) {
  values.emplace("invoice", number);
  return {std::move(code),
          std::string(message),
          number.empty() ? std::vector<std::string>{} : std::vector<std::string>{number},
          {},
          std::move(values)};
}

std::string text_at(const json& row, const char* key) {
  const json value = row.value(key, json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A corrected value: its text, trimmed; null and false are the empty text.
std::string corrected_text(const json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
  return utils::strip(value.is_string() ? value.get<std::string>() : utils::to_str(value));
}

void apply_recipient_change(models::RecipientFields& fields, std::string_view name,
                            const std::string& value) {
  if (name == "name") fields.name = value;
  if (name == "nif") fields.nif = value;
  if (name == "address") fields.address = value;
  if (name == "postal_code") fields.postal_code = value;
  if (name == "town") fields.town = value;
  if (name == "province") fields.province = value;
  if (name == "id_type") fields.id_type = value;
  if (name == "id_country") fields.id_country = value;
}

}  // namespace

std::optional<billing_rule::Refusal> InvoiceService::act_refusal(
    const models::Invoice& record) const {
  const bool annulment = record.invoice_type == models::ANNULMENT_TYPE;
  const bool cancellation =
      record.invoice_type.starts_with('R') && record.rectification_reason == "01";
  if (!annulment && !cancellation) return std::nullopt;
  const std::string reference =
      annulment ? record.full_invoice_number() : record.original_full_number();
  const json found =
      storage_->find_invoice_by_reference(record.issuer.nif, reference, record.environment);
  if (!found.is_object()) return std::nullopt;
  const json original =
      storage_->get_invoice_with_status(utils::to_int(found.value("id", json())).value_or(0));
  if (annulment) {
    std::string mode;
    const std::optional<std::string> reason = annulment_refusal(original, &mode);
    if (!reason) return std::nullopt;
    if (*reason == "already_rectified") {
      if (auto rule = storage_->with_connection([&](utils::sqlite::Connection& conn) {
            return billing_rule::standing_rectificatives(
                conn, utils::to_int(original.value("db_id", json())).value_or(0));
          })) {
        rule->message = *reason;
        return rule;
      }
    }
    return naming(*reason, *reason, reference);
  }
  if (!original.is_object()) return std::nullopt;
  const std::optional<json> refused = rectification_refusal(
      original, text_at(original, "full_invoice_number"), record.invoice_type);
  if (!refused) return std::nullopt;
  return billing_rule::from_json(refused->value("refusal", json()));
}

CorrectionResult InvoiceService::correct_rejected_invoice(int64_t invoice_id, const json& changes,
                                                          const models::SystemInfo& system_info,
                                                          const std::string& language,
                                                          const json& render_extras) {
  const auto log = utils::get_logger("services.invoice_service");
  std::optional<invoice_files::PendingDocument> pending;
  bool stored = false;
  // Without a stored correction its note goes: nothing is left to render.
  const auto drop_note = [&] {
    if (pending && !stored) pending->finish();
  };
  std::string number;  // the record's, once read: what a failure's words name
  try {
    // The refusals, checked once before and again under the chain lock: two corrections of one
    // record at the same moment cannot both replace it.
    std::string mode;
    const auto check = [&](const json& row) -> models::Invoice {
      if (!row.is_object()) throw CorrectionRefused(naming("not_found", NOT_FOUND, ""));
      const std::string held = text_at(row, "full_invoice_number");
      if (utils::truthy(row.value("mirrored", json()))) {
        throw CorrectionRefused(naming("mirrored", OTHER_STORE, held));
      }
      const std::string status = text_at(row, "aeat_status");
      if (!status.starts_with("Rechazado") && !status.starts_with("Incorrecto")) {
        throw CorrectionRefused(naming("not_rejected", NOT_REJECTED, held));
      }
      models::Invoice stored = models::Invoice::from_dict(row);
      mode = live_mode(&stored.issuer);
      if ((mode != "preproduction" && mode != "production") ||
          text_at(row, "environment") != mode) {
        throw CorrectionRefused(naming("other_environment", OTHER_ENVIRONMENT, held));
      }
      // A rejected rectificative took nothing back: corrected, it would stand beside the
      // annulment of an invoice annulled since.
      if (std::optional<json> annulled = annulled_original_refusal(stored)) {
        billing_rule::Refusal refusal = billing_rule::from_json(annulled->value("refusal", json()));
        refusal.records.push_back(held);
        refusal.values.emplace("rectificative", held);
        throw CorrectionRefused(std::move(refusal));
      }
      // The corrected record is the act it corrects, refused where that act would be now.
      if (std::optional<billing_rule::Refusal> refusal = act_refusal(stored)) {
        if (std::find(refusal->records.begin(), refusal->records.end(), held) ==
            refusal->records.end()) {
          refusal->records.push_back(held);
        }
        throw CorrectionRefused(std::move(*refusal));
      }
      return stored;
    };
    models::Invoice invoice = check(storage_->get_invoice_with_status(invoice_id));
    number = invoice.full_invoice_number();

    const json empty = json::object();
    const json& recipient_changes =
        changes.is_object() && changes.contains("recipient") && changes["recipient"].is_object()
            ? changes["recipient"]
            : empty;
    models::RecipientFields fields = invoice.recipient;
    for (const std::string_view name : CORRECTABLE_RECIPIENT_FIELDS) {
      const std::string key(name);
      if (recipient_changes.contains(key)) {
        apply_recipient_change(fields, name, corrected_text(recipient_changes[key]));
      }
    }
    invoice.recipient = models::Recipient(std::move(fields));
    if (changes.is_object() && changes.contains("description")) {
      invoice.description = corrected_text(changes["description"]);
    }
    invoice.subsanacion = true;
    // The reference as the store keys it: another program may have written its text otherwise.
    spell_rectified_as_stored(invoice);
    if (!invoice.recipient.id_type.empty()) {
      check_recipient_id(invoice);
    } else if (!invoice.recipient.nif.empty() && !recipient_id_ok(invoice)) {
      const std::string message = "NIF del destinatario no válido: " + invoice.recipient.nif;
      return {false, message,
              naming("invalid_nif", message, invoice.full_invoice_number(),
                     {{"nif", invoice.recipient.nif}})};
    }

    std::string hash;
    json extras;
    {
      const utils::CarriedFilesWrite gate = carried_files_write();
      settle_staged_files();
      check(storage_->get_invoice_with_status(invoice_id));
      const std::string file_name = "Factura_" + invoice_files::file_stem(invoice);
      const fs::path xml_path = aeat_xml_dir_ / (file_name + ".xml");
      invoice_files::check_names_own({xml_path}, invoice, *storage_);
      stamp_generation_time(invoice);
      const StorageService::ChainHead head =
          storage_->get_last_invoice_hash(invoice.issuer.nif, mode);
      link_to_head(invoice, head.hash_value, head.record);
      hash = hash_service_.generate_invoice_hash(invoice, head.hash_value);
      const std::string xml = xml_service_.generate_invoice_xml(
          chained_record(invoice, hash, head.hash_value, system_info));

      invoice_files::StagedFiles staged(hash);
      try {
        invoice_files::write_text(staged.stage(xml_path), xml);
      } catch (const std::exception& error) {
        log->warn("Could not save AEAT XML to disk: {}", error.what());
      }
      if (render_extras.is_object()) {
        if (render_extras.contains("pay_link")) invoice.pay_link = render_extras["pay_link"];
        if (render_extras.contains("pay_debit")) invoice.pay_debit = render_extras["pay_debit"];
      }
      // Always the invoice folder: a path read from the row is never written to.
      std::optional<std::string> pdf_path;
      if (renderer_) {
        pdf_path = (output_dir_ / (file_name + ".pdf")).string();
        extras = invoice_files::render_extras(invoice, language);
        // Without its note the documents are still rendered below; only a crash loses them.
        try {
          pending.emplace(invoice_files::PendingDocument::create(output_dir_, hash, extras));
        } catch (const std::exception& error) {
          log->error("Documents of corrected invoice {} not noted as pending: {}",
                     invoice.full_invoice_number(), error.what());
        }
      }
      storage_->replace_rejected_record(invoice_id, invoice, hash, head.hash_value, xml, pdf_path);
      stored = true;
      if (on_stored_) on_stored_(invoice);
      for (const std::string& failure : staged.place()) {
        log->warn("Corrected file not put in place: {}", failure);
      }
    }
    if (renderer_) {
      try {
        const Documents documents = render_documents(hash, extras);
        if (pending) pending->finish();
        if (!documents.render_error.empty()) {
          log->warn("Corrected PDF not rendered: {}", documents.render_error);
        }
        for (const std::string& failure : documents.failures) {
          log->warn("Corrected file not put in place: {}", failure);
        }
      } catch (const std::exception& error) {
        // The note stays: the next start renders them again.
        log->error("Documents of corrected invoice {} not rendered: {}",
                   invoice.full_invoice_number(), error.what());
      }
    }
    invoice.db_id = invoice_id;
    notify_emitted(invoice);
    return {true, "Factura corregida; se reenviará a la AEAT."};
  } catch (const billing_rule::BillingRefused& refused) {
    // Standing again, the record would bill past what its quote or its chain may.
    drop_note();
    return {false, refused.what(), refused.refusal()};
  } catch (const CorrectionRefused& refused) {
    drop_note();
    return {false, refused.what(), refused.refusal()};
  } catch (const std::invalid_argument& refusal) {
    // The record's own data refused (its recipient's identifier, its files' names).
    drop_note();
    return {false, refusal.what(),
            naming("not_corrected", refusal.what(), number, {{"error", refusal.what()}})};
  } catch (const std::exception& error) {
    drop_note();
    log->error("correct_rejected_invoice failed: {}", error.what());
    const std::string message = std::string("Error al corregir la factura: ") + error.what();
    return {false, message, naming("not_corrected", message, number, {{"error", error.what()}})};
  }
}

}  // namespace qv::services
