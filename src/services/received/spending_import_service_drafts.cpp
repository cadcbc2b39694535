// The drafts of one parsed invoice: rate, sign, conversion, tax rows, display lines, regime.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "services/received/spending_import_service.h"
#include "utils/countries.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services::spending_drafts {
namespace {

using spending_import::ParsedInvoice;
using utils::Decimal;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.spending_import_service");
}

// The largest gap, in units of the book currency, that is put down to rounding and corrected in
// breakdown().
const Decimal RESIDUAL_MAX = *Decimal::parse("0.05");

// Rounds to cents, halves away from the lower digit: 2.345 becomes 2.35. Sums are made on these
// decimals, and doubles appear only when a value goes into the JSON.
Decimal to_money(const Decimal& value) { return value.quantize(-2, utils::Rounding::half_up); }
double money(const Decimal& value) { return to_money(value).to_double(); }
Decimal abs_of(const Decimal& value) { return value.is_negative() ? -value : value; }

// A number of a rate map as an exact decimal through its text; none when it does not read.
std::optional<Decimal> decimal_of(const json& value) {
  try {
    if (value.is_number()) return Decimal::from_double(value.get<double>());
    if (value.is_string()) return Decimal::parse(value.get<std::string>());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Needs an object; a missing or non-string field gives "".
std::string text_of(const json& map, const char* key) {
  const json value = map.value(key, json());
  return value.is_string() ? value.get<std::string>() : "";
}

// Converts and rounds each tax row by itself, which can leave the sum some cents off the total the
// document states in the book currency. With source "document" that gap goes to the largest row.
// Three taxes of 10.00 at a stated total of 27.70 convert at 0.92333 to 9.23 each, 27.69 in all,
// so the first becomes 9.24.
json breakdown(const ParsedInvoice& inv, const Decimal& factor, const std::string& source) {
  std::vector<Decimal> amounts;
  json rows = json::array();
  for (const auto& row : inv.tax_breakdown) {
    json dict = row.to_dict();
    dict["base"] = money(row.base * factor);
    amounts.push_back(to_money(row.amount * factor));
    rows.push_back(std::move(dict));
  }
  if (source == "document" && !amounts.empty() && inv.tax_total_in_tax_currency) {
    // The stated total takes the sign of the factor, so for a negated credit note 27.70 is
    // compared as -27.70 with the negative rows.
    const Decimal s = factor.is_negative() && !factor.is_zero() ? Decimal(-1) : Decimal(1);
    Decimal sum = spending_import::ZERO;
    for (const auto& a : amounts) sum += a;
    const Decimal residual = to_money(*inv.tax_total_in_tax_currency * s) - sum;
    // A larger gap is not rounding, so the rows are then left as converted.
    if (!residual.is_zero() && abs_of(residual) <= RESIDUAL_MAX) {
      std::size_t largest = 0;
      for (std::size_t i = 1; i < amounts.size(); ++i) {
        // The strict comparison keeps the first of equal rows.
        if (abs_of(amounts[i]) > abs_of(amounts[largest])) largest = i;
      }
      amounts[largest] = to_money(amounts[largest] + residual);
    }
  }
  for (std::size_t i = 0; i < amounts.size(); ++i) rows[i]["amount"] = amounts[i].to_double();
  return rows;
}

// The net carries the sign and the unit price does not. With a factor of -0.9, a line of net 100
// at 50 a piece shows -90 at 45. Lines past LINES_MAX are dropped from the display, while the
// draft's totals come from the invoice and not from these lines.
json display_lines(const ParsedInvoice& inv, const Decimal& factor) {
  const Decimal magnitude = abs_of(factor);
  json lines = json::array();
  const std::size_t count = std::min(inv.lines.size(), LINES_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    json dict = inv.lines[i].to_dict();
    dict["net"] = money(inv.lines[i].net * factor);
    dict["unit_price"] = money(inv.lines[i].unit_price * magnitude);
    lines.push_back(std::move(dict));
  }
  return lines;
}

// Expects a two-letter code in upper case, as the comparison is exact.
bool is_eu(const std::string& country) {
  if (country == "GR" || country == "ES") return true;
  return std::any_of(utils::EU_VAT_PREFIX.begin(), utils::EU_VAT_PREFIX.end(),
                     [&](const utils::CountryCodePair& pair) { return pair.code == country; });
}

}  // namespace

FxResult fx_for(const ParsedInvoice& inv, const std::string& currency,
                std::optional<double> fx_rate, const FxLookup& lookup) {
  const std::string target = utils::upper(currency);
  std::string document = utils::upper(inv.currency);
  if (document.empty()) document = "EUR";
  // Rate 1 with an empty source marks that nothing is converted; to_spending relies on the empty
  // source to tell this from a real conversion.
  if (target.empty() || target == document) return {Decimal(1), "", ""};
  // The same tax stated in both currencies gives the rate: 19.32 EUR for 21.00 USD is 0.92. The
  // document's tax must not be zero as it is the divisor, and only the size of the ratio matters,
  // since the sign is handled in to_spending.
  if (inv.tax_currency == target && inv.tax_total_in_tax_currency && !inv.tax_total.is_zero()) {
    return {abs_of(*inv.tax_total_in_tax_currency / inv.tax_total), "document", inv.issue_date};
  }
  // Zero counts as not typed, and a negative rate is passed over too, so the lookup gets its turn.
  if (fx_rate && *fx_rate != 0) {
    const std::optional<Decimal> typed = decimal_of(json(*fx_rate));
    if (typed && !typed->is_negative() && !typed->is_zero()) return {*typed, "typed", ""};
  }
  if (lookup) {
    std::optional<json> answer;
    try {
      answer = lookup(document, target, inv.issue_date);
    } catch (const std::exception& e) {
      logger()->warn("fx lookup failed: {}", e.what());
    }
    // An answer without a readable rate other than zero is no answer and ends as "missing".
    if (answer && answer->is_object()) {
      const std::optional<Decimal> rate = decimal_of(answer->value("rate", json()));
      if (rate && !rate->is_zero()) {
        return {*rate, text_of(*answer, "source"), text_of(*answer, "rate_date")};
      }
    }
  }
  return {std::nullopt, "missing", ""};
}

models::Spending to_spending(const ParsedInvoice& inv, const std::string& currency,
                             std::optional<double> fx_rate, const std::optional<FxResult>& fx) {
  // A credit note may state its total as positive or already negative. Only a positive one is
  // turned round: 121 becomes -121, while -121 stays and is not negated twice.
  const Decimal sign = inv.doc_type == spending_import::DOC_CREDIT_NOTE &&
                               !inv.grand_total.is_negative() && !inv.grand_total.is_zero()
                           ? Decimal(-1)
                           : Decimal(1);
  // A given fx result wins; currency then serves only as the name of the draft's currency, and
  // fx_rate is not used.
  const FxResult result = fx ? *fx : fx_for(inv, currency, fx_rate);
  // False both for the same currency, where the source is empty, and for "missing", where there is
  // no rate. The amounts then keep the document's currency and only the sign is applied.
  const bool converted = result.rate.has_value() && !result.source.empty();
  const Decimal factor = converted ? sign * *result.rate : sign;

  double irpf_rate = 0;
  if (inv.withholding_rate) {
    irpf_rate = inv.withholding_rate->to_double();
  } else if (!inv.withholding.is_zero() && !inv.net_total.is_zero()) {
    // Derived when no rate is stated: 15 withheld on a net of 100 is 15.00 percent. Both figures
    // are in the document's currency, so no conversion is needed.
    irpf_rate = (inv.withholding * 100 / inv.net_total)
                    .quantize(-2, utils::Rounding::half_even)
                    .to_double();
  }
  const json rows = breakdown(inv, factor, converted ? result.source : "");
  double vat_amount = 0;
  // Summed from the rounded rows, so the VAT amount agrees with the rows shown. Taxes of other
  // schemes stay in the breakdown but out of this sum. Without rows the invoice's own VAT total is
  // converted.
  if (!rows.empty()) {
    Decimal sum = spending_import::ZERO;
    for (const auto& row : rows) {
      if (spending_import::is_vat_scheme(row["scheme"].get<std::string>())) {
        sum += Decimal::from_double(row["amount"].get<double>());
      }
    }
    vat_amount = to_money(sum).to_double();
  } else {
    vat_amount = money(inv.vat_total() * factor);
  }
  std::string concept_ = inv.note;
  if (concept_.empty() && !inv.lines.empty()) concept_ = inv.lines.front().description;
  // What the document asks to be paid, less the withholding, signed but in the document's
  // currency.
  const Decimal stated = (inv.grand_total - inv.withholding) * sign;
  const std::optional<Decimal> main = inv.main_rate();

  json draft = {
      {"supplier_nif", inv.supplier.tax_id},
      {"supplier_name", inv.supplier.name},
      {"invoice_number", inv.number},
      {"issue_date", inv.issue_date},
      {"due_date", inv.due_date},
      {"concept", utils::first_chars(concept_, CONCEPT_MAX)},
      {"category", inv.category},
      {"base", money(inv.net_total * factor)},
      {"vat_rate", main ? main->to_double() : 0.0},
      {"vat_amount", vat_amount},
      {"irpf_rate", irpf_rate},
      {"irpf_amount", money(inv.withholding * factor)},
  };
  // Only an unconverted draft can take the stated total as it is; a converted one keeps it in
  // original_total below.
  if (!converted) draft["total"] = stated.to_double();
  std::string draft_currency = converted ? utils::upper(currency) : inv.currency;
  if (draft_currency.empty()) draft_currency = "EUR";
  draft["currency"] = draft_currency;
  draft["status"] = "pending";
  draft["source"] = "import";
  draft["source_format"] = inv.format;
  draft["raw_xml"] = inv.raw_xml;
  draft["doc_type"] = inv.doc_type;
  draft["corrected_number"] = inv.corrected_number;
  draft["tax_breakdown"] = rows;
  draft["lines"] = display_lines(inv, factor);
  draft["payment_iban"] = inv.iban;
  draft["order_reference"] = inv.order_reference;
  models::Spending spending = models::Spending::from_dict(draft);
  if (converted) {
    spending.original_currency = inv.currency;
    spending.original_total = stated.to_double();
    spending.fx_rate = result.rate->to_double();
    spending.fx_source = result.source;
    spending.fx_date = result.rate_date;
  }
  return spending;
}

// The stated country wins, cut to two characters. Otherwise the first two letters of the tax id
// are used if they are a known country code, with EL, the VAT prefix of Greece, turned into GR. An
// id like B12345678 has a digit in second place and gives the default.
std::string supplier_country(const ParsedInvoice& inv, const std::string& default_) {
  if (!inv.supplier.country.empty())
    return utils::upper(utils::first_chars(inv.supplier.country, 2));
  const std::string& id = inv.supplier.tax_id;
  if (id.size() >= 2 && utils::is_ascii_letter(id[0]) && utils::is_ascii_letter(id[1])) {
    const std::string prefix = utils::ascii_upper(id.substr(0, 2));
    if (prefix == "EL") return "GR";
    if (std::any_of(utils::ISO3_TO_ISO2.begin(), utils::ISO3_TO_ISO2.end(),
                    [&](const utils::CountryCodePair& pair) { return pair.code == prefix; })) {
      return prefix;
    }
  }
  return default_;
}

// Tests the VAT category codes from the most telling to the least, and the first hit wins, so the
// order is part of the result. issuer_country must be a two-letter code to compare equal with the
// supplier's.
std::string propose_regime(const ParsedInvoice& inv, const std::string& issuer_country) {
  std::string home = utils::upper(issuer_country);
  if (home.empty()) home = "ES";
  // With home as the default, a supplier of unknown country counts as domestic.
  const std::string country = supplier_country(inv, home);
  const bool foreign = country != home;
  const bool eu = foreign && is_eu(country) && is_eu(home);
  std::vector<std::string> categories;
  for (const auto& row : inv.tax_breakdown) {
    if (spending_import::is_vat_scheme(row.scheme))
      categories.push_back(utils::upper(row.category));
  }
  for (const auto& line : inv.lines) {
    if (!line.vat_category.empty()) categories.push_back(utils::upper(line.vat_category));
  }
  const auto holds = [&](std::string_view code) {
    return std::find(categories.begin(), categories.end(), code) != categories.end();
  };
  const auto all_are = [&](std::string_view code) {
    // all_of is true for an empty list, so without this check an invoice with no categories would
    // be called exempt.
    return !categories.empty() && std::all_of(categories.begin(), categories.end(),
                                              [&](const std::string& c) { return c == code; });
  };
  if (holds("K")) return "intra_eu_goods";
  if (holds("AE")) return eu ? "intra_eu_services" : "reverse_charge";
  if (holds("G")) return "import";
  // Stands before the exempt test: for a home of ES, a German supplier charging no VAT with
  // category E gives "intra_eu_services", while a Spanish one gives "exempt".
  if (foreign && inv.vat_total().is_zero()) return eu ? "intra_eu_services" : "reverse_charge";
  if (all_are("E")) return "exempt";
  if (all_are("O")) return "not_subject";
  return "domestic";
}

// The rate is in percent: a base of 200 at 21 gives 42. Any other regime, "import" included, sets
// the amount to 0, so changing the regime leaves no old value behind.
void apply_regime(models::Spending& spending, const std::string& regime, double rate) {
  spending.vat_regime = regime;
  if (regime == "intra_eu_goods" || regime == "intra_eu_services" || regime == "reverse_charge") {
    spending.self_assessed_vat = utils::round2(spending.self_assessed_base() * rate / 100);
  } else {
    spending.self_assessed_vat = 0;
  }
}

}  // namespace qv::services::spending_drafts
