// Annulment: a cancellation record (RegistroAnulacion) chained for an issued invoice, which is
// marked annulled in the same transaction. The refusals are checked again once the chain lock is
// held, so two annulments of one invoice at the same moment cannot both pass; a local one is
// signed by the issuer's key as an invoice is, or refused.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "config/verifactu_mode.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/billing_rule.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::string text_at(const json& row, const char* key) {
  const json value = row.value(key, json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The refusal `reason` of an annulment of `row`; the rule's own, with the rectificatives it names,
// for an invoice whose rectificatives stand.
json annulment_refused(const StorageService& storage, const json& row, const std::string& reason) {
  json refused = {{"success", false}, {"reason", reason}};
  if (reason != "already_rectified") {
    // Its code and the invoice it names, for the page's and the agent's words.
    const std::string number = row.is_object() ? text_at(row, "full_invoice_number") : "";
    refused["refusal"] = billing_rule::to_json(
        {reason,
         reason,
         number.empty() ? std::vector<std::string>{} : std::vector<std::string>{number},
         {},
         {{"invoice", number}}});
    return refused;
  }
  const std::optional<billing_rule::Refusal> rule =
      storage.with_connection([&](utils::sqlite::Connection& conn) {
        return billing_rule::standing_rectificatives(
            conn, utils::to_int(row.value("db_id", json())).value_or(0));
      });
  if (!rule) return refused;
  refused["error"] = rule->message;
  refused["refusal"] = billing_rule::to_json(*rule);
  return refused;
}

}  // namespace

std::optional<std::string> InvoiceService::annulment_refusal(const json& row,
                                                             std::string* mode) const {
  if (!row.is_object()) return "not_found";
  const std::string type = text_at(row, "invoice_type");
  if (utils::truthy(row.value("mirrored", json())) || type == models::ANNULMENT_TYPE ||
      type.starts_with("SEED") || utils::truthy(row.value("is_seed", json()))) {
    return "not_annullable";
  }
  if (utils::truthy(row.value("annulled", json()))) return "already_annulled";
  // Its rectificatives, of either sign, are not annulled with it: they are annulled first.
  if (storage_->with_connection([&](utils::sqlite::Connection& conn) {
        return billing_rule::standing_rectificatives(
                   conn, utils::to_int(row.value("db_id", json())).value_or(0))
            .has_value();
      })) {
    return "already_rectified";
  }
  // The agency holds nothing of a record it refused, nor of one withdrawn from the chain after
  // the hub refused it, to annul.
  if (is_rejected_status(text_at(row, "aeat_status"))) return "not_registered";
  if (storage_->with_connection([&](utils::sqlite::Connection& conn) {
        return is_withdrawn(conn, utils::to_int(row.value("db_id", json())).value_or(0));
      })) {
    return "not_registered";
  }
  models::Issuer issuer = models::issuer_of(row);
  *mode = live_mode(&issuer);
  std::string environment = text_at(row, "environment");
  if (environment.empty()) environment = config::LOCAL;
  if (environment != *mode) return "other_environment";
  return std::nullopt;
}

models::Invoice InvoiceService::annulment_record(const json& row, const std::string& mode) {
  models::Invoice record = models::Invoice::from_dict(row);
  const std::string annulled_number = record.full_invoice_number();
  // The record names the invoice the agency holds: data without its issuer, number or date would
  // make them up.
  const json issued_on = row.value("issue_date", json());
  if (record.issuer.nif.empty() || record.invoice_number.empty() || !issued_on.is_string() ||
      issued_on.get_ref<const std::string&>().empty()) {
    const std::string number = text_at(row, "full_invoice_number");
    throw StoredInvoiceUnreadable(
        !number.empty() ? number : "#" + utils::to_str(row.value("db_id", json())));
  }
  record.items.clear();
  record.invoice_type = std::string(models::ANNULMENT_TYPE);
  record.description = "Anulación de " + annulled_number;
  record.environment = mode;
  return record;
}

json InvoiceService::annulment_draft(int64_t invoice_id, models::Invoice* record) const {
  std::string mode;
  const json row = storage_->get_invoice_with_status(invoice_id);
  if (auto reason = annulment_refusal(row, &mode)) return annulment_refused(*storage_, row, *reason);
  *record = annulment_record(row, mode);
  return {{"success", true}};
}

json InvoiceService::annul_invoice(int64_t invoice_id, const models::SystemInfo& system_info) {
  const auto log = utils::get_logger("services.invoice_service");
  try {
    std::string mode;
    if (const json row = storage_->get_invoice_with_status(invoice_id);
        auto reason = annulment_refusal(row, &mode)) {
      return annulment_refused(*storage_, row, *reason);
    }
    models::Invoice record;
    int64_t annulment_id = 0;
    {
      const utils::CarriedFilesWrite gate = carried_files_write();
      settle_staged_files();
      const json row = storage_->get_invoice_with_status(invoice_id);
      if (auto reason = annulment_refusal(row, &mode)) {
        return annulment_refused(*storage_, row, *reason);
      }
      record = annulment_record(row, mode);
      if (std::optional<json> refused = IssueApproval::refusal_for(record)) {
        return {{"success", false}, {"reason", text_at(*refused, "reason")}};
      }
      const bool local = mode == config::LOCAL;
      const bool signs = local && check_signing_key(record.issuer.nif);
      const std::string file_name = invoice_files::annulment_file_name(record);
      const std::vector<std::filesystem::path> names = {local_xml_dir_ / file_name,
                                                        aeat_xml_dir_ / file_name};
      // A cancellation this store dropped (a restore left it out, or it was deleted) left its
      // file: it is set aside, as an issue does; another store's is refused below.
      invoice_files::set_aside_dropped_record_files(names, *storage_);
      invoice_files::check_names_own(names, record, *storage_);
      stamp_generation_time(record);
      const StorageService::ChainHead head =
          storage_->get_last_invoice_hash(record.issuer.nif, mode);
      link_to_head(record, head.hash_value, head.record);
      const std::string hash = hash_service_.generate_invoice_hash(record, head.hash_value);
      const models::VerifactuRecord chained =
          chained_record(record, hash, head.hash_value, system_info);
      const std::string xml = xml_service_.generate_invoice_xml(chained);
      std::string signed_xml;
      if (local) {
        try {
          signed_xml = xml_service_.generate_invoice_xml(chained, false, true, std::nullopt, true);
        } catch (const std::exception& error) {
          log->warn("Cancellation record not signed: {}", error.what());
        }
        require_signature(record.issuer.nif, signs, signed_xml, "cancellation record");
      }
      const fs::path path = (local ? local_xml_dir_ : aeat_xml_dir_) / file_name;
      invoice_files::StagedFiles staged(hash);
      try {
        invoice_files::write_text(staged.stage(path), signed_xml.empty() ? xml : signed_xml);
      } catch (const std::exception& error) {
        log->warn("Could not save cancellation XML to disk: {}", error.what());
      }
      // The invoice is marked annulled in the transaction that stores its cancellation record:
      // a kill leaves both or neither.
      annulment_id =
          storage_->save_invoice(record, hash, head.hash_value, xml, "", "", signed_xml, false,
                                 [invoice_id](utils::sqlite::Connection& conn, int64_t) {
                                   StorageService::mark_annulled(conn, invoice_id);
                                   billing_rule::enforce(conn, {.annulled = {invoice_id}});
                                 });
      if (on_stored_) on_stored_(record);
      for (const std::string& failure : staged.place()) {
        log->warn("Could not save cancellation XML to disk: {}", failure);
      }
    }
    record.db_id = annulment_id;
    notify_emitted(record);
    return {{"success", true},
            {"annulment_id", annulment_id},
            {"invoice_number", record.full_invoice_number()}};
  } catch (const billing_rule::BillingRefused& refused) {
    return {{"success", false},
            {"reason", refused.reason()},
            {"error", refused.what()},
            {"refusal", billing_rule::to_json(refused.refusal())}};
  } catch (const std::exception& error) {
    log->error("annul_invoice failed: {}", error.what());
    return {{"success", false}, {"error", error.what()}};
  }
}

}  // namespace qv::services
