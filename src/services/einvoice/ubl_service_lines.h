// The line level of the UBL builder: each item's tax category and exact amounts, the VAT
// breakdown per category and rate, the surcharge groups per rate, and the InvoiceLine element.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/einvoice/ubl_service_vocabulary.h"

namespace qv::models {
struct Invoice;
struct InvoiceFigures;
}  // namespace qv::models

namespace qv::services::ubl_service {

struct TaxCategory {
  std::string category;
  std::optional<Decimal> percent;  // none for "O"
  std::string reason_code;
  std::string reason;
};

// One VAT breakdown: lines of one category and percent.
struct VatGroup {
  std::string category;
  std::optional<Decimal> percent;  // as first seen
  Decimal base;
  Decimal tax;
  const models::InvoiceItem* item = nullptr;  // the group's first item
};

// One equivalence-surcharge group: "S" lines of one surcharge rate.
struct SurchargeGroup {
  Decimal rate;  // as first seen
  Decimal base;
  Decimal tax;
};

// A TaxScheme element holding `scheme` as its ID.
void tax_scheme(XmlElement& parent, std::string_view scheme = "VAT");

TaxCategory category(const models::InvoiceItem& item);

// One prepared line per item of the invoice, in order, with the amounts of its figures; the
// lines point into `invoice`.
std::vector<Line> build_lines(const models::Invoice& invoice,
                              const models::InvoiceFigures& figures);

// The figures' rate rows summed by category and percent (21 and 21.0 are one group), in
// first-seen order; `lines` are build_lines of the same figures.
std::vector<VatGroup> breakdown(const std::vector<Line>& lines,
                                const models::InvoiceFigures& figures);
std::vector<SurchargeGroup> recargo(const std::vector<Line>& lines,
                                    const models::InvoiceFigures& figures);

// Appends the InvoiceLine numbered `index`.
void invoice_line(XmlElement& root, int index, const Line& line);

}  // namespace qv::services::ubl_service
