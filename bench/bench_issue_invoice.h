// The invoice the rendering issue benches issue: eight lines for the PDF to lay out, from an
// issuer with its own key.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "models/invoice.h"

namespace qv::bench {

inline constexpr const char* ISSUER_NIF = "B12345674";

inline qv::models::Invoice sample_invoice() {
  qv::models::Issuer issuer;
  issuer.nif = ISSUER_NIF;
  issuer.name = "Emisora de Pruebas S.L.";
  issuer.address = "Calle Mayor 1, 28001 Madrid";
  std::vector<qv::models::InvoiceItem> items;
  for (int line = 0; line < 8; ++line) {
    items.push_back(qv::models::InvoiceItem(
        qv::models::InvoiceItemFields{.description = "Servicio " + std::to_string(line),
                                      .quantity = line + 1,
                                      .unit_price = 12.5 * (line + 1),
                                      .vat_rate = line % 2 == 0 ? 21.0 : 10.0}));
  }
  return qv::models::Invoice(qv::models::InvoiceFields{
      .invoice_series = "B",
      .issuer = issuer,
      .recipient = qv::models::Recipient(qv::models::RecipientFields{
          .name = "Cliente de Pruebas", .address = "Avenida del Puerto 8", .nif = "12345678Z"}),
      .items = std::move(items),
  });
}

}  // namespace qv::bench
