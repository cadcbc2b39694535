// The entry of the received-invoice readers: a supplier's document (XML e-invoice or hybrid
// PDF) recognised by its content and read into its invoices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import {

// "pdf", "ubl", "cii", "facturae", "verifactu" or "unknown"; never throws on a document.
std::string detect_format(std::string_view data);

// The invoices the document holds, never none, each with the XML it came from in `raw_xml`; a
// CII invoice found in a PDF has the format "facturx". ImportFailure with the reason otherwise.
std::vector<ParsedInvoice> parse_document(std::string_view data);

}  // namespace qv::services::spending_import
