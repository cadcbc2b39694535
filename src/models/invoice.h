// The invoice record: numbering, dates, parties, lines, bank details and the fields of its
// VERI*FACTU record, with its full number, linked invoices and totals; and the readers of
// stored dates and invoice references that the dictionary forms share.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/banking_info.h"
#include "models/facturae_data.h"
#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "models/issuer.h"
#include "models/kept_values.h"
#include "models/number.h"
#include "models/record_timestamp.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"
#include "utils/timezone.h"

namespace qv::models {

inline constexpr std::string_view ANNULMENT_TYPE = "ANUL";
inline constexpr std::string_view RECIPIENT_COMPANY = "company";
inline constexpr std::string_view RECIPIENT_INDIVIDUAL = "individual";

// A referenced invoice: a simplified invoice that an F3 replaces, or the invoice a
// rectificative corrects. `date` is "YYYY-MM-DD" or empty once read by parse_refs.
struct InvoiceReference {
  std::string number;
  std::string date;

  bool operator==(const InvoiceReference&) const = default;
};

struct InvoiceFields {
  std::string invoice_number;
  std::string invoice_series;
  // The machine's local time, without an offset.
  utils::DateTime issue_date = utils::now_local();
  std::optional<utils::DateTime> due_date;
  Issuer issuer;
  Recipient recipient;
  std::vector<InvoiceItem> items;
  BankingInfo banking;
  // "F1", "F2", "F3", "R1".."R5", or ANNULMENT_TYPE.
  std::string invoice_type = "F1";
  std::string record_type = "S0";
  // DescripcionOperacion.
  std::string description;
  // FechaHoraHusoGenRegistro; stamped with the Madrid time when the record is built without one.
  std::optional<RecordTimestamp> generation_timestamp;
  // "01" Madrid winter time, "02" summer time.
  std::string timezone_offset = "01";
  // Code of the settings' payment-type table ("01" bank transfer).
  std::string payment_type = "01";
  std::string original_invoice_series;
  std::string original_invoice_number;
  std::string rectification_reason;
  std::string original_invoice_date;
  // The simplified invoices an F3 replaces.
  std::vector<InvoiceReference> replaced_invoices;
  std::optional<std::string> logo_path;
  // IRPF withholding percent.
  double irpf_rate = 0.0;
  std::string recipient_type = std::string(RECIPIENT_COMPANY);
  std::optional<FacturaeData> facturae_data;
  // "normal", "tercero" or "destinatario".
  std::string emitter_source = "normal";
  std::optional<std::string> tercero_name;
  std::optional<std::string> tercero_nif;
  // "local_compliance", "preproduction" or "production".
  std::string environment = "local_compliance";
  // Two digits "01".."20", or empty.
  std::string clave_regimen;
  bool subsanacion = false;
  // How the invoice's figures are computed (invoice_figures); an invoice stored before
  // rounded parts keeps binary_sums.
  FiguresRule figures_rule = CURRENT_FIGURES_RULE;
  // Full number and issue date of the previous record of the chain.
  std::string previous_invoice_number;
  std::string previous_invoice_date;
  // Run-time values, not part of the invoice's identity nor of its dictionary form.
  std::optional<int64_t> db_id;
  // Payment link attached before rendering ({id, url, amount}); null when none.
  json pay_link;
  // Direct-debit notice attached before rendering; null when none.
  json pay_debit;
  // {key, hash} of a locally signed record, set while it is issued for its document's
  // signature line; null otherwise.
  json signature_note;
  // Deposit already collected that the amount due leaves out.
  double prepaid_amount = 0.0;
  // The values from_dict read into text fields that were not text, for to_dict.
  KeptValues kept;
};

struct Invoice : InvoiceFields {
  // Without a generation timestamp: stamps now_madrid() and sets timezone_offset from it.
  Invoice() : Invoice(InvoiceFields{}) {}
  Invoice(InvoiceFields fields);  // NOLINT

  // Series, "-" and number; the number alone without a series.
  std::string full_invoice_number() const;
  std::string original_full_number() const;
  // The invoices this one rectifies (R*) or replaces (F3) whose number and date are both set.
  std::vector<InvoiceReference> linked_invoices() const;

  bool has_discount() const;
  bool irpf_applies() const;

  json to_dict() const;
  // Fails (std::invalid_argument) on a non-object `data`, an unreadable irpf_rate, items that
  // are not a list, a non-text emitter_source or environment, and nested values that the
  // nested readers refuse.
  static Invoice from_dict(const json& data);

  // Compares the first 32 fields: db_id, pay_link, pay_debit, signature_note and prepaid_amount
  // are left out.
  bool operator==(const Invoice& other) const;
};

// The issuer of the invoice `data`, as from_dict reads it (none for a `data` that is no object),
// without reading the rest of the invoice.
Issuer issuer_of(const json& data);

// A stored date-time: an empty value (null, "", 0, false) gives `fallback` silently; an ISO
// text its date-time (a date alone is midnight); anything else logs "Invalid date in
// database: ..., using fallback" on "models.invoice" and gives `fallback`.
std::optional<utils::DateTime> safe_parse_date(
    const json& value, const std::optional<utils::DateTime>& fallback = std::nullopt);

// The written forms of a date that the invoice form and invoice references accept, tried in
// this order.
inline constexpr std::array<std::string_view, 3> FORM_DATE_PATTERNS = {"%d/%m/%Y", "%d-%m-%Y",
                                                                       "%Y-%m-%d"};

// The date of a referenced invoice as "YYYY-MM-DD" from the first ten characters of the
// trimmed text (d/m/yyyy, d-m-yyyy or yyyy-m-d); empty text when none reads.
std::string parse_ref_date(const json& value);

// A code such as "normal" or "local_compliance": empty gives `fallback`; else the text trimmed
// and lower-cased, kept when it is one of `accepted`, else `fallback`. Throws
// std::invalid_argument for a set value that is not text.
std::string read_code(const json& data, std::string_view key, std::string_view fallback,
                      std::initializer_list<std::string_view> accepted);

// The AEAT regime key of a number or text: two digits "01".."20" for a whole number from 1 to
// 20 written in digits alone, else empty text (also for none).
std::string read_clave_regimen(const json* value);

// The cleaned references of a list: dictionaries with a non-empty number, as {number, date}.
std::vector<InvoiceReference> parse_refs(const json& value);

}  // namespace qv::models
