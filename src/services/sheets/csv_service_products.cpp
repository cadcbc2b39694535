// The product sheet: its import (an upsert by code), its export and its template.
#include <cmath>
#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "services/sheets/csv_service.h"
#include "services/sheets/sheet_io.h"
#include "services/store/product_prices.h"
#include "services/store/storage_service.h"
#include "utils/money.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// Applies when the vat_rate cell is blank; a written 0 stays 0.
constexpr double DEFAULT_VAT_RATE = 21.0;
// Enough decimals for the gross price to come back after the tax is added again: 10.00 at 21 % is
// stored as 8.264463, which gives 10.00 again, while 8.26 would give 9.99.
constexpr int NET_PRICE_DECIMALS = 6;
constexpr std::string_view CSV_STOCK_REASON = "manual:csv";

// The cells follow the column order of PRODUCTS_HEADERS. They are all strings, so a workbook
// template shows them as text, exactly as typed here.
const std::vector<std::vector<json>>& products_example_rows() {
  static const std::vector<std::vector<json>> rows = {
      {"PROD001", "Example Product", "100.00", "21", "no", "yes", "25", "5", "Sample product",
       "62.00", "General", "kg", "yes"},
      {"PROD002", "Service Fee", "60.50", "21", "yes", "no", "", "",
       "Monthly service, price is VAT-included (net 50.00)", "", "", "", ""}};
  return rows;
}

// The cell as a finite number (`default_value` when blank); none for text that is no number,
// and for "inf" and "nan", which no price, rate or cost may be.
std::optional<double> finite_number(const std::string& cell, double default_value) {
  // Text that is no number arrives as an exception and "inf" or "nan" as a value that fails
  // isfinite; both end in the same empty answer.
  try {
    const double number = CSVService::to_float(cell, default_value);
    if (std::isfinite(number)) return number;
  } catch (const NumberFormatError&) {
  }
  return std::nullopt;
}

// A stock cell through stock_qty; a cell that is no finite number fails the row.
json stock_number(const SheetRow& row, const std::string& key) {
  // Stock cells are not looked at by validate_product_row. A bad one throws here, while the row is
  // being taken, and import_sheet_rows turns the exception into that row's error before anything
  // is saved.
  const double number = CSVService::to_float(row.get(key), 0.0);
  if (!std::isfinite(number)) throw NumberFormatError(key + " must be a finite number");
  return models::stock_qty(number).to_json();
}

// A blank cell leaves its field of save unset, which differs from a written 0: "0" sets the
// quantity to zero, a blank says nothing about it.
void add_stock_fields(const SheetRow& row, StorageService::ProductSave& save) {
  if (!row.get("stock_enabled").empty()) {
    save.stock_enabled = CSVService::to_bool(row.get("stock_enabled")) ? 1 : 0;
  }
  if (!row.get("stock_quantity").empty()) {
    save.stock_quantity = stock_number(row, "stock_quantity");
    // The reason accompanies a quantity only, so a row that changes just the threshold carries
    // none.
    save.stock_reason = CSV_STOCK_REASON;
  }
  if (!row.get("low_stock_threshold").empty()) {
    save.low_stock_threshold = stock_number(row, "low_stock_threshold");
  }
}

// Text that is too long is cut to its limit, not refused. As with the stock fields, a blank cell
// sets nothing.
void add_catalog_fields(const SheetRow& row, StorageService::ProductSave& save) {
  if (!row.get("category").empty())
    save.category = utils::first_chars(row.get("category"), CATEGORY_MAX);
  if (!row.get("unit").empty()) save.unit = utils::first_chars(row.get("unit"), UNIT_MAX);
  if (!row.get("active").empty()) save.active = CSVService::to_bool(row.get("active")) ? 1 : 0;
}

}  // namespace

// Reports the first failure only, in the order of the checks. import_products relies on these
// checks when it unwraps the same cells without testing them again.
RowCheck CSVService::validate_product_row(const SheetRow& row) {
  if (row.get("code").empty()) return {false, "Code is required"};
  if (row.get("name").empty()) return {false, "Name is required"};
  // A blank price counts as 0.0 and passes.
  const std::optional<double> price = finite_number(row.get("price"), 0.0);
  if (!price) return {false, "Invalid price format"};
  if (*price < 0) return {false, "Price cannot be negative"};
  // A blank rate is accepted here because the import puts DEFAULT_VAT_RATE in its place.
  if (!row.get("vat_rate").empty()) {
    const std::optional<double> rate = finite_number(row.get("vat_rate"), 0.0);
    if (!rate) return {false, "Invalid VAT rate format"};
    if (*rate < 0 || *rate > 100) return {false, "VAT rate must be between 0 and 100"};
  }
  if (!row.get("cost_price").empty()) {
    const std::optional<double> cost = finite_number(row.get("cost_price"), 0.0);
    if (!cost) return {false, "Invalid cost price format"};
    if (*cost < 0) return {false, "Cost price cannot be negative"};
  }
  return {true, ""};
}

// The callback runs only for rows that validate_product_row accepted, so the value() calls on
// price, rate and cost find a number.
ImportResult CSVService::import_products(const std::string& csv_path, const StorageService& store,
                                         const utils::LoopStop& between) const {
  return import_sheet_rows(
      csv_path, PRODUCTS_HEADERS, &validate_product_row,
      [&](const SheetRow& row) -> std::optional<std::string> {
        StorageService::ProductSave save;
        save.code = row.get("code");
        save.name = row.get("name");
        double price = finite_number(row.get("price"), 0.0).value();
        const double rate = finite_number(row.get("vat_rate"), DEFAULT_VAT_RATE).value();
        if (to_bool(row.get("vat_included"))) {
          // Takes the tax out of a gross price: 60.50 at 21 % is 60.50 / 1.21 = 50. The rate was
          // checked to lie between 0 and 100, so the divisor lies between 1 and 2.
          price = utils::round_to(price / (1 + rate / 100), NET_PRICE_DECIMALS);
        }
        save.price = price;
        save.vat_rate = rate;
        save.notes = row.get("notes");
        if (!row.get("cost_price").empty()) {
          save.cost_price = finite_number(row.get("cost_price"), 0.0).value();
        }
        add_stock_fields(row, save);
        add_catalog_fields(row, save);
        // An exception from the save becomes this row's error; the empty answer below is what
        // makes the row count as imported.
        store.save_product(save);
        return std::nullopt;
      },
      between);
}

WriteResult CSVService::export_products(const std::string& output_path,
                                        const StorageService& store) const {
  return export_sheet_csv(
      output_path, PRODUCTS_HEADERS, [&] { return store.get_all_products(); },
      [](const json& product) -> std::vector<std::string> {
        // Only a stored 0 exports as "no"; a record without the field reads as active.
        const bool inactive = product.value("active", json(1)) == 0;
        // The order must match PRODUCTS_HEADERS. The four blanks are vat_included and the three
        // stock columns: on a later import the price is then taken as net, which it is, and the
        // stock is left alone. The const operator[] has no fallback, so each record must carry the
        // keys named here.
        return {stored_text(product["code"]),
                stored_text(product["name"]),
                stored_text(product["price"]),
                stored_text(product["vat_rate"]),
                "",
                "",
                "",
                "",
                stored_text(product["notes"]),
                stored_text(product["cost_price"]),
                stored_text(product["category"]),
                stored_text(product["unit"]),
                inactive ? "no" : "yes"};
      },
      "products");
}

bool CSVService::create_products_template(const std::string& output_path) {
  return create_simple_template(output_path, "Productos", PRODUCTS_HEADERS,
                                products_example_rows());
}

}  // namespace qv::services
