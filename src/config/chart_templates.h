// Chart-of-accounts templates: the read-only data a new ledger book starts from (its accounts,
// the report section of each code prefix, its default posting configuration), the registry of
// the two templates, and the shared vocabulary of account types, sections and posting roles.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::config {

struct TemplateAccount {
  std::string code;
  json names;  // one text for every language, or a map from language code to text
};

struct ChartTemplate {
  std::string key;
  std::vector<TemplateAccount> accounts;
  std::vector<std::pair<std::string, std::vector<std::string>>> section_prefixes;
  std::vector<std::string> income_prefixes;
  std::vector<std::pair<char, std::string>> group_types;
  json posting_map;   // role to account code, in POSTING_ROLES order
  json category_map;  // folded spending category to account code
  bool party_subaccounts = false;
  int digits = 0;
};

inline constexpr std::array<std::string_view, 5> ACCOUNT_TYPES = {"asset", "liability", "equity",
                                                                  "income", "expense"};
inline constexpr std::array<std::string_view, 2> DEBIT_NORMAL = {"asset", "expense"};

struct SectionType {
  std::string_view section;
  std::string_view type;
};
// Balance-sheet sections in report order with the type each implies.
inline constexpr std::array<SectionType, 15> BS_SECTIONS = {{{"bs_intangible", "asset"},
                                                             {"bs_tangible", "asset"},
                                                             {"bs_lt_investments", "asset"},
                                                             {"bs_inventories", "asset"},
                                                             {"bs_receivables", "asset"},
                                                             {"bs_st_investments", "asset"},
                                                             {"bs_prepayments", "asset"},
                                                             {"bs_cash", "asset"},
                                                             {"bs_own_funds", "equity"},
                                                             {"bs_grants", "equity"},
                                                             {"bs_lt_provisions", "liability"},
                                                             {"bs_lt_debt", "liability"},
                                                             {"bs_st_debt", "liability"},
                                                             {"bs_payables", "liability"},
                                                             {"bs_accruals", "liability"}}};
inline constexpr std::array<std::string_view, 3> NONCURRENT_ASSETS = {
    "bs_intangible", "bs_tangible", "bs_lt_investments"};
inline constexpr std::array<std::string_view, 2> NONCURRENT_LIABILITIES = {"bs_lt_provisions",
                                                                           "bs_lt_debt"};
inline constexpr std::array<std::string_view, 11> PL_SECTIONS = {
    "pl_revenue",          "pl_inventory_change",  "pl_supplies",     "pl_other_income",
    "pl_personnel",        "pl_other_opex",        "pl_depreciation", "pl_disposals",
    "pl_financial_income", "pl_financial_expense", "pl_income_tax"};
inline constexpr std::array<std::string_view, 19> POSTING_ROLES = {
    "customers",     "sales",           "output_vat",       "output_vat_self_assessed",
    "recargo",       "irpf_receivable", "suppliers",        "purchases",
    "expenses",      "input_vat",       "irpf_payable",     "cash",
    "bank",          "stripe_clearing", "result",           "opening_plug",
    "rounding_loss", "rounding_gain",   "customer_advances"};

// The roles added after books were first stored: a stored map without one posts it to the
// account the book's chart gives the role.
inline constexpr std::array<std::string_view, 3> ADDED_ROLES = {"rounding_loss", "rounding_gain",
                                                                 "customer_advances"};

struct RoleFallback {
  std::string_view role;
  std::string_view fallback;
};
inline constexpr std::array<RoleFallback, 1> ROLE_FALLBACKS = {
    {{"output_vat_self_assessed", "output_vat"}}};

struct MethodRole {
  std::string_view method;
  std::string_view role;
};
inline constexpr std::array<MethodRole, 8> METHOD_ROLES = {{{"efectivo", "cash"},
                                                            {"cash", "cash"},
                                                            {"metalico", "cash"},
                                                            {"stripe", "stripe_clearing"},
                                                            {"stripe_sepa", "stripe_clearing"},
                                                            {"stripe_card", "stripe_clearing"},
                                                            {"stripe_refund", "stripe_clearing"},
                                                            {"stripe_dispute", "stripe_clearing"}}};

inline constexpr std::string_view DEFAULT_TEMPLATE = "generic";

// The registry: "pgc_pymes", then "generic".
const std::vector<const ChartTemplate*>& templates();
bool is_template(std::string_view key);
// Throws std::out_of_range naming the key when it is not registered.
const ChartTemplate& get_template(std::string_view key);

// "pgc_pymes" for a Spanish country (blank or missing included), else "generic".
std::string default_template_for(const std::optional<std::string>& country_code);

// NFKD without combining marks, lower case, white-space runs as one blank, trimmed.
std::string normalise_key(std::string_view text);

// The section whose list holds the longest prefix of `code`; empty when none matches.
std::string longest_prefix(
    std::string_view code,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& prefixes);

struct Classification {
  std::string type;
  std::string section;
};
Classification classify(const ChartTemplate& chart, std::string_view code);

// The name in `lang`, else in "en", else the first one; a plain text as it is.
std::string account_name(const json& names, std::string_view lang);

// The seed rows {code, name, type, section, postable, system} of a new book, in template order.
json build_accounts(std::string_view key, std::string_view lang = "es");

// A new default posting configuration of the template.
json default_config(std::string_view key);

}  // namespace qv::config
