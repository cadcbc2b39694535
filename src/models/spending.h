// A received invoice or other expense, with its tax breakdown, its derived surcharge,
// deductible VAT and self-assessed tax, and the code tables of spendings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/number.h"
#include "utils/json_fwd.h"

namespace qv::models {

inline constexpr std::array<std::string_view, 4> SPENDING_STATUS = {"pending", "partial", "paid",
                                                                    "overdue"};
inline constexpr std::array<std::string_view, 4> SPENDING_SOURCES = {"manual", "recurring",
                                                                     "import", "stripe"};
inline constexpr std::array<std::string_view, 8> SPENDING_FORMATS = {
    "", "manual", "facturae", "verifactu", "ubl", "cii", "facturx", "csv"};
inline constexpr std::array<std::string_view, 3> DOC_TYPES = {"invoice", "credit_note",
                                                              "corrective"};
inline constexpr std::array<std::string_view, 7> VAT_REGIMES = {
    "domestic", "intra_eu_goods", "intra_eu_services", "reverse_charge",
    "import",   "exempt",         "not_subject"};
// The regimes under which the buyer accrues the VAT itself.
inline constexpr std::array<std::string_view, 4> SELF_ASSESSED_REGIMES = {
    "intra_eu_goods", "intra_eu_services", "reverse_charge", "import"};
// The tax schemes that count as VAT; a row of any other scheme is a surcharge row.
inline constexpr std::array<std::string_view, 3> VAT_SCHEMES = {"VAT", "IGIC", "IPSI"};

// One tax subtotal of a received document.
struct SpendingTaxRow {
  // EN 16931 VAT category ("S", "AE", "K", "E", "Z", "O"), in the case given.
  std::string category = "S";
  // Percent, not rounded.
  double rate = 0.0;
  double base = 0.0;
  double amount = 0.0;
  // Upper case: "VAT", "IGIC", "IPSI", or a surcharge scheme ("RE").
  std::string scheme = "VAT";
  std::string exemption_reason;

  // The six keys in field order.
  json to_dict() const;

  bool operator==(const SpendingTaxRow&) const = default;
};

struct SpendingFields {
  std::string supplier_nif;
  std::string supplier_name;
  std::string invoice_number;
  // "YYYY-MM-DD".
  std::string issue_date;
  std::string due_date;
  std::string concept_;
  std::string category;
  double base = 0.0;
  double vat_rate = 21.0;
  // Derived after construction when absent; an integer 0 only when derived from a breakdown
  // without VAT rows.
  std::optional<Number> vat_amount;
  double irpf_rate = 0.0;
  // Derived after construction when absent.
  std::optional<double> irpf_amount;
  // Base plus VAT plus surcharge less withholding; derived after construction when absent.
  std::optional<double> total;
  // Share of the input VAT that may be deducted, 0 to 100.
  double vat_deductible_pct = 100.0;
  std::string currency = "EUR";
  std::string status = "pending";
  std::string source = "manual";
  std::string source_format;
  std::string source_path;
  std::string raw_xml;
  std::string notes;
  std::string doc_type = "invoice";
  std::string corrected_number;
  std::vector<SpendingTaxRow> tax_breakdown;
  // The document's lines as the import read them (objects), not interpreted.
  json lines = json::array();
  std::string vat_regime = "domestic";
  double self_assessed_vat = 0.0;
  std::string original_currency;
  std::optional<double> original_total;
  std::optional<double> fx_rate;
  // "", "document", "typed", "manual" or "ecb".
  std::string fx_source;
  std::string fx_date;
  std::string payment_iban;
  std::string order_reference;
  std::string attachment_path;
  std::optional<int64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const SpendingFields&) const = default;
};

struct Spending : SpendingFields {
  // Normalises the fields once: the breakdown rows, the lines (objects only), codes outside
  // their tables, the rounded amounts, the deductible share within 0 to 100, and the derived
  // VAT, withholding and total where they are absent.
  Spending() : Spending(SpendingFields{}) {}
  Spending(SpendingFields fields);  // NOLINT

  // The equivalence surcharge: the rounded sum of the surcharge rows' amounts (0 without).
  Number surcharge_amount() const;
  // vat_amount * vat_deductible_pct / 100, rounded.
  double deductible_vat_amount() const;
  // The rounded sum of the bases of the "AE" and "K" rows when there are any, else base.
  double self_assessed_base() const;
  // self_assessed_vat * vat_deductible_pct / 100, rounded.
  double self_assessed_deductible() const;

  // The 41 keys: the 38 fields and three derived amounts.
  json to_dict() const;
  // Never fails on a value inside the dictionary; null or an empty object gives the default
  // spending. Fails (std::invalid_argument) on a non-empty `data` that is not an object.
  static Spending from_dict(const json& data);

  bool operator==(const Spending&) const = default;
};

}  // namespace qv::models
