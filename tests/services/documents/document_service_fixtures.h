// Fixture invoices for the renderer's tests: a Spanish multi-rate invoice whose total is
// 1234.50 €, and its variants.
#pragma once

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "utils/datetime.h"

namespace qv::testing {

// The name "Cliente & Hijos S.A." and the item "<b>A&B</b>" carry markup characters on purpose: a
// renderer that forgot to escape them would change the printed text. The environment is the one
// variable part, since it affects whether the QR code is printed.
inline models::Invoice spanish_invoice(std::string environment = "production") {
  models::InvoiceFields f;
  f.invoice_series = "A-2025";
  f.invoice_number = "000123";
  // The result is dereferenced without a check, so the literal must stay a valid date and time.
  // The ticket test expects 10:30 from it.
  f.issue_date = *utils::parse_iso_datetime("2025-03-15T10:30:00");
  f.issuer.name = "Taller Quorvanta S.L.";
  f.issuer.nif = "B12345678";
  f.issuer.address = "Calle Mayor 1, 28001 Madrid";
  f.issuer.email = "hola@quorvanta.example";
  f.recipient =
      models::Recipient(models::RecipientFields{.name = "Cliente & Hijos S.A.",
                                                .address = "Avenida del Puerto 8, Valencia",
                                                .nif = "A87654321"});
  // 1000 at 21 %, 20 at 10 %, 2.50 exempt: 1210 + 22 + 2.50 = 1234.50.
  f.items = {
      models::InvoiceItem(
          {.description = "<b>A&B</b>", .quantity = 1, .unit_price = 1000.0, .vat_rate = 21.0}),
      models::InvoiceItem(
          {.description = "Libros técnicos", .quantity = 2, .unit_price = 10.0, .vat_rate = 10.0}),
      models::InvoiceItem({.description = "Curso",
                           .quantity = 0.125,
                           .unit_price = 20.0,
                           .vat_rate = 0.0,
                           .operation_type = "E1"}),
  };
  f.environment = std::move(environment);
  f.description = "Proyecto web 2025";
  f.banking.iban = "ES9121000418450200051332";
  f.banking.bank_name = "Banco Ejemplo";
  f.banking.swift = "CAIXESBBXXX";
  return models::Invoice(f);
}

inline models::Invoice us_invoice() {
  // Takes the fields back out of a finished invoice so that two of them can be changed before a
  // new one is built. No currency is set, so the country supplies dollars and the same total
  // prints as $1,234.50.
  models::InvoiceFields f = spanish_invoice("local_compliance");
  f.issuer.country_code = "USA";
  f.issuer.nif = "12-3456789";
  return models::Invoice(f);
}

}  // namespace qv::testing
