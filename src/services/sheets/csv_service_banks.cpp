// The bank-account sheet: its import under one owner and its template.
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "services/sheets/csv_service.h"
#include "services/sheets/sheet_io.h"
#include "services/store/storage_service.h"
#include "utils/payment_references.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

const std::vector<std::vector<json>>& banks_example_rows() {
  static const std::vector<std::vector<json>> rows = {
      {"Main account", "Banco Santander", "ES9121000418450200051332", "BSCHESMM"},
      {"Backup account", "CaixaBank", "ES7921000813610123456789", "CAIXESBB"}};
  return rows;
}

}  // namespace

// The IBAN goes to the rule as the file gives it: the rule says what it drops around it.
RowCheck CSVService::validate_bank_row(const SheetRow& row) {
  const std::string& label = row.get("label");
  const std::string& iban = row.given("iban");
  if (label.empty()) return {false, "Label is required"};
  if (utils::iban_is_blank(iban)) return {false, "IBAN is required"};
  const utils::IbanCheck check = utils::check_iban(iban);
  if (!check.error.empty()) return {false, "Invalid IBAN " + iban + ": " + check.error};
  return {true, ""};
}

ImportResult CSVService::import_banks(const std::string& file_path, const StorageService& store,
                                      const std::string& issuer_nif, const std::string& issuer_name,
                                      const utils::LoopStop& between) const {
  std::unordered_set<std::string> seen;
  return import_sheet_rows(
      file_path, BANKS_HEADERS, &validate_bank_row,
      [&](const SheetRow& row) -> std::optional<std::string> {
        const std::string iban = utils::check_iban(row.given("iban")).iban;
        // Marked before the save, so a repeat of an IBAN whose save failed is still a repeat.
        if (!seen.insert(iban).second) return "Duplicate IBAN in file: " + iban;
        store.save_bank_account(row.get("label"), row.get("bank_name"), iban,
                                utils::upper(row.get("swift")), issuer_nif, issuer_name);
        return std::nullopt;
      },
      between);
}

bool CSVService::export_bank_template(const std::string& output_path) {
  return create_simple_template(output_path, "Bancos", BANKS_HEADERS, banks_example_rows());
}

}  // namespace qv::services
