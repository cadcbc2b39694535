// The customer sheet: its import (an upsert by the tax ID as written), its export and its
// template.
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "services/sheets/sheet_io.h"
#include "services/store/storage_service.h"

namespace qv::services {
namespace {

// Moves customers between sheets and the store. The import hands validate_customer_row and a
// saving callback to import_sheet_rows, and the export reads the customers back and lays out their
// fields in CUSTOMERS_HEADERS order. Import, export and template share that header list, so a
// change to it has to be matched in the save call and in the example rows.
const std::vector<std::vector<json>>& customers_example_rows() {
  static const std::vector<std::vector<json>> rows = {
      {"12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", "info@example.com",
       "+34 912345678", "VIP client"},
      {"B12345674", "Another Client S.L.", "Av. Principal 10, Barcelona", "contact@example.org",
       "+34 933456789", ""}};
  return rows;
}

}  // namespace

RowCheck CSVService::validate_customer_row(const SheetRow& row) {
  const std::string& nif = row.get("nif");
  // The first failed check decides the message: a row with neither NIF nor name reports just the
  // NIF.
  if (nif.empty()) return {false, "NIF is required"};
  if (row.get("name").empty()) return {false, "Name is required"};
  const NifCheck check = validate_spanish_nif(nif);
  if (!check.valid) return {false, "Invalid NIF '" + nif + "': " + check.message};
  const std::string& email = row.get("email");
  // An empty address passes. A filled one is tested for an '@' and nothing more, so "a@" is
  // accepted and "info.example.com" is not.
  if (!email.empty() && email.find('@') == std::string::npos) {
    return {false, "Invalid email format"};
  }
  return {true, ""};
}

ImportResult CSVService::import_customers(const std::string& csv_path, const StorageService& store,
                                          const utils::LoopStop& between) const {
  return import_sheet_rows(
      csv_path, CUSTOMERS_HEADERS, &validate_customer_row,
      [&](const SheetRow& row) -> std::optional<std::string> {
        store.save_customer({.nif = row.get("nif"),
                             .name = row.get("name"),
                             .address = row.get("address"),
                             .email = row.get("email"),
                             .phone = row.get("phone"),
                             .notes = row.get("notes")});
        // No error for the row. Unlike the bank import, no set of seen keys is kept, so a NIF
        // repeated in the file reaches the save again.
        return std::nullopt;
      },
      between);
}

WriteResult CSVService::export_customers(const std::string& output_path,
                                         const StorageService& store) const {
  return export_sheet_csv(
      output_path, CUSTOMERS_HEADERS, [&] { return store.get_all_customers(); },
      [](const json& customer) {
        std::vector<std::string> fields;
        for (const std::string& key : CUSTOMERS_HEADERS) {
          // A key the customer lacks still yields one field, from a null, so the later values stay
          // under their own headers.
          fields.push_back(stored_text(customer.value(key, json())));
        }
        return fields;
      },
      "customers");
}

bool CSVService::create_customers_template(const std::string& output_path) {
  return create_simple_template(output_path, "Clientes", CUSTOMERS_HEADERS,
                                customers_example_rows());
}

}  // namespace qv::services
