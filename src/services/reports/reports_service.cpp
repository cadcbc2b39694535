/*
 * Builds the quarterly report, the registers of issued and received documents, and the profit and
 * loss, all from the rows of the store. Rows with an amount out of range are left out first, and
 * the sums over the remaining documents are rounded to cents at each step. In a quarter, invoices
 * carry rate rows under a temporary key, either their record's breakdown or rows computed from
 * their figures; the aggregates read them, and they are erased before the invoices are returned.
 * The profit and loss first asks the store for figures it keeps and adds up the rows if those
 * cannot answer.
 */
#include "services/reports/reports_service.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/issuer.h"
#include "models/spending.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/storage_service.h"
#include "services/verifactu/record_breakdown.h"
#include "utils/amount_limits.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace reports {
namespace {

using utils::round2;
using utils::round_to;

// The key a quarter's invoices carry their record's breakdown under while it is summed: its
// figures then come from the record as issued.
constexpr const char* RECORD_BREAKDOWN = "record_breakdown";
// The key an invoice without one carries the rate rows of its figures under meanwhile, in the
// same shape: {op, rate, base, vat, re_rate, re}.
constexpr const char* FIGURE_ROWS = "figure_rows";

}  // namespace

// The result refers into `inv` or to one shared empty list, so `inv` must outlive its use. A
// missing "items" means no lines, but one that is present and no list, null included, throws.
const json& invoice_items(const json& inv) {
  static const json none = json::array();
  if (!inv.is_object()) return none;
  const auto found = inv.find(std::string_view("items"));
  if (found == inv.end()) return none;
  if (!found->is_array()) throw std::invalid_argument("an invoice's items must be a list");
  return *found;
}

// A missing rate is 0, but one that does not convert throws: sum_lines then drops the line from
// the VAT, and vat_rates lets the error through.
double line_vat_rate(const json& line) {
  if (!line.is_object()) throw std::invalid_argument("an invoice line must be a map");
  const auto found = line.find(std::string_view("vat_rate"));
  if (found == line.end()) return 0.0;
  const std::optional<double> rate = utils::to_float(*found);
  if (!rate) throw std::invalid_argument("unreadable VAT rate");
  return *rate;
}

// Lists each rate once, in the order the lines bring them: 21, 10, 21 gives 21 and 10. Lines of an
// operation other than S1 enter as rate 0 whatever they store.
std::vector<double> vat_rates(const json& inv) {
  std::vector<double> rates;
  for (const json& line : invoice_items(inv)) {
    const double rate = line_operation(line) == "S1" ? line_vat_rate(line) : 0.0;
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
  }
  return rates;
}

namespace {

// The sum over the lines of what `figure` gives, a line whose figure throws left out.
template <class F>
double sum_lines(const json& inv, F&& figure) {
  // The invoice_items call stands outside the try, so items that are no list fail the whole sum,
  // while a single bad line is skipped. Only std::invalid_argument is swallowed.
  double total = 0.0;
  for (const json& line : invoice_items(inv)) {
    try {
      total += figure(line);
    } catch (const std::invalid_argument&) {
    }
  }
  return round2(total);
}

// The invoice's own stored amount under `key`, when it holds one.
std::optional<double> stored_amount(const json& inv, const char* key) {
  if (!inv.is_object()) return std::nullopt;
  // A view compares the lengths first, where a C string is measured and compared at every key.
  const auto it = inv.find(std::string_view(key));
  // An amount held as text does not count as stored, so the callers compute the figure instead.
  if (it == inv.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The sums of the record breakdown the invoice carries while a report is built, if it does.
std::optional<InvoiceFigures> breakdown_sums(const json& inv) {
  if (!inv.is_object()) return std::nullopt;
  const auto stored = inv.find(std::string_view(RECORD_BREAKDOWN));
  // No list means no breakdown, and the caller moves on to its next source. An empty list is a
  // breakdown whose sums are all zero.
  if (stored == inv.end() || !stored->is_array()) return std::nullopt;
  // The base counts for each row, the VAT and surcharge for S1 rows alone: an S1 row of 100 with
  // VAT 21 and an E1 row of 50 give a subtotal of 150 and a VAT of 21. The withholding is not in
  // the rows; invoice_figures fills it in.
  InvoiceFigures sums;
  for (const json& row : *stored) {
    // A stored row lacking a key is refused as unreadable (at), never read past its end.
    const bool s1 = row.at("op") == "S1";
    sums.subtotal = round2(sums.subtotal + row.at("base").get<double>());
    if (s1) {
      sums.vat = round2(sums.vat + row.at("vat").get<double>());
      sums.recargo = round2(sums.recargo + row.at("re").get<double>());
    }
  }
  return sums;
}

}  // namespace

// Judges just the amounts stored as numbers. A missing one, or one of another type, passes, since
// stored_amount does not report it to the sums either.
bool amounts_in_range(const json& inv, const std::array<const char*, 5>& keys) {
  for (const char* key : keys) {
    if (const auto value = stored_amount(inv, key); value && !utils::amount_in_range(*value)) {
      return false;
    }
  }
  return true;
}

// Stored amounts may be absent, in which case the figures come from the lines, so the lines need a
// range check of their own. An invoice without a list of items passes.
bool lines_in_range(const json& inv) {
  if (!inv.is_object() || !inv.contains("items") || !inv["items"].is_array()) return true;
  for (const json& line : inv["items"]) {
    // A line whose numbers cannot be read is skipped by every sum; only a readable one counts.
    try {
      // The net is tested before the rates are read, so a net out of range is refused even on a
      // line whose VAT rate cannot be read.
      const double net = line_net(line);
      if (!utils::amount_in_range(net) ||
          !utils::amount_in_range(net * line_vat_rate(line) / 100) ||
          !utils::amount_in_range(net * recargo_rate(line) / 100)) {
        return false;
      }
    } catch (const std::invalid_argument&) {
    }
  }
  return true;
}

// The first source that answers wins: the record's breakdown, then the stored amount, then the
// lines. invoice_vat and invoice_recargo follow the same order, and invoice_figures must agree
// with all three.
double invoice_subtotal(const json& inv) {
  if (const auto sums = breakdown_sums(inv)) return sums->subtotal;
  if (const auto value = stored_amount(inv, "subtotal")) return round2(*value);
  return sum_lines(inv, line_net);
}

double invoice_vat(const json& inv) {
  if (const auto sums = breakdown_sums(inv)) return sums->vat;
  if (const auto value = stored_amount(inv, "total_vat")) return round2(*value);
  return sum_lines(inv, [](const json& line) {
    // A line needs both a readable rate and a readable net to count; if either throws, sum_lines
    // leaves the line out of the VAT. A net of 100 at 21 adds 21.
    const double rate = line_vat_rate(line);
    return line_net(line) * rate / 100;
  });
}

// Differs from the other two in one step: a stored subtotal without a stored surcharge means 0,
// and the lines are not consulted.
double invoice_recargo(const json& inv) {
  if (const auto sums = breakdown_sums(inv)) return sums->recargo;
  if (const auto value = stored_amount(inv, "total_recargo")) return round2(*value);
  // A stored invoice leaves a zero surcharge out.
  if (stored_amount(inv, "subtotal")) return 0.0;
  return sum_lines(inv, [](const json& line) { return line_net(line) * recargo_rate(line) / 100; });
}

// Gives the stored value unconverted, or a shared 0 when there is none, so that callers can
// convert it and decide what an unreadable rate means.
const json& irpf_rate_of(const json& inv) {
  static const json zero = 0;
  if (!inv.is_object()) return zero;
  const auto found = inv.find(std::string_view("irpf_rate"));
  return found == inv.end() ? zero : *found;
}

namespace {

// The withholding of an invoice whose subtotal `subtotal` gives when asked.
template <class Subtotal>
double irpf_of(const json& inv, Subtotal subtotal) {
  // A stored withholding goes before the rate, even if the two disagree. Without one, a subtotal
  // of 1000 at 15 gives 150, and a rate that is unreadable or not above zero gives 0. The subtotal
  // comes as a callable so that it is worked out only when that product is needed.
  if (const auto value = stored_amount(inv, "irpf_amount")) return round2(*value);
  const std::optional<double> rate = utils::to_float(irpf_rate_of(inv));
  if (!rate || *rate <= 0) return 0.0;
  return round2(subtotal() * *rate / 100);
}

}  // namespace

double invoice_irpf(const json& inv) {
  return irpf_of(inv, [&] { return invoice_subtotal(inv); });
}

// Gives all four figures while walking the lines at most once. A change to how a line is read or
// skipped has to be made here and in the single-figure functions alike, or the totals will differ
// from the client rows.
InvoiceFigures invoice_figures(const json& inv) {
  if (auto sums = breakdown_sums(inv)) {
    // The breakdown holds no withholding, so it comes from the invoice's own amount or rate,
    // applied to the breakdown's subtotal.
    sums->irpf = irpf_of(inv, [&] { return sums->subtotal; });
    return *sums;
  }
  const std::optional<double> subtotal = stored_amount(inv, "subtotal");
  const std::optional<double> vat = stored_amount(inv, "total_vat");
  const std::optional<double> recargo = stored_amount(inv, "total_recargo");
  // The sums invoice_subtotal, invoice_vat and invoice_recargo make, in one pass: a line whose
  // net cannot be read is in none, one whose rate cannot be read is left out of that figure.
  double net_sum = 0.0;
  double vat_sum = 0.0;
  double recargo_sum = 0.0;
  // A missing surcharge is no reason to read the lines: it is 0 when a subtotal is stored, and
  // when none is, this condition already holds.
  if (!subtotal || !vat) {
    for (const json& line : invoice_items(inv)) {
      double net = 0.0;
      try {
        net = line_net(line);
      } catch (const std::invalid_argument&) {
        // With no net there is nothing to multiply, so the line leaves all three sums.
        continue;
      }
      net_sum += net;
      // The VAT and the surcharge each have a try of their own, so an unreadable VAT rate costs
      // the line its VAT but keeps its net and its surcharge.
      try {
        vat_sum += net * line_vat_rate(line) / 100;
      } catch (const std::invalid_argument&) {
      }
      try {
        recargo_sum += net * recargo_rate(line) / 100;
      } catch (const std::invalid_argument&) {
      }
    }
  }
  InvoiceFigures figures;
  figures.subtotal = round2(subtotal ? *subtotal : net_sum);
  figures.vat = round2(vat ? *vat : vat_sum);
  // A stored invoice leaves a zero surcharge out.
  figures.recargo = recargo ? round2(*recargo) : subtotal ? 0.0 : round2(recargo_sum);
  // Has to come after the subtotal is set, because the callable reads it from `figures`.
  figures.irpf = irpf_of(inv, [&] { return figures.subtotal; });
  return figures;
}

// The total is made from the rounded sums and takes the withholding off: 100 + 21 + 5.2 - 15 =
// 111.2. An invoice's stored total is not consulted, so the total always agrees with the four
// figures beside it.
json compute_totals(const json& invoices) {
  double subtotal = 0.0, vat = 0.0, irpf = 0.0, recargo = 0.0;
  for (const json& inv : invoices) {
    const InvoiceFigures figures = invoice_figures(inv);
    subtotal = round2(subtotal + figures.subtotal);
    vat = round2(vat + figures.vat);
    irpf = round2(irpf + figures.irpf);
    recargo = round2(recargo + figures.recargo);
  }
  return {{"count", invoices.size()}, {"subtotal", subtotal},
          {"total_vat", vat},         {"total_recargo", recargo},
          {"total_irpf", irpf},       {"total_amount", round2(subtotal + vat + recargo - irpf)}};
}

// Never complains of a value: one that is missing, false or unreadable counts as 0. It suits sums
// where a bad field should not stop the report, unlike number_or_zero, which throws.
double amount_or_zero(const json& map, const char* key) {
  const json value = map.is_object() ? map.value(key, json()) : json();
  if (!utils::truthy(value)) return 0.0;
  return utils::to_float(value).value_or(0.0);
}

json compute_spending_totals(const json& spendings) {
  double subtotal = 0.0, vat_total = 0.0, deductible_total = 0.0, irpf = 0.0, total = 0.0;
  double sa_vat = 0.0, sa_deductible = 0.0;
  for (const json& s : spendings) {
    subtotal = round2(subtotal + amount_or_zero(s, "base"));
    const double vat = amount_or_zero(s, "vat_amount");
    vat_total = round2(vat_total + vat);
    double deductible;
    // A stored deductible amount wins over the percentage, and a stored 0 is an answer; null is
    // treated as absent.
    if (s.is_object() && s.contains("deductible_vat_amount") &&
        !s["deductible_vat_amount"].is_null()) {
      deductible = amount_or_zero(s, "deductible_vat_amount");
    } else {
      // No percentage means fully deductible, while a stored 0 means not deductible at all. The
      // test for absence is therefore kept apart from amount_or_zero, which gives 0 for both. A
      // VAT of 21 at 50 percent gives 10.5.
      const bool no_pct =
          !s.is_object() || !s.contains("vat_deductible_pct") || s["vat_deductible_pct"].is_null();
      deductible = vat * (no_pct ? 100.0 : amount_or_zero(s, "vat_deductible_pct")) / 100.0;
    }
    deductible_total = round2(deductible_total + deductible);
    irpf = round2(irpf + amount_or_zero(s, "irpf_amount"));
    sa_vat = round2(sa_vat + amount_or_zero(s, "self_assessed_vat"));
    sa_deductible = round2(sa_deductible + amount_or_zero(s, "self_assessed_deductible"));
    // Takes the total each spending states, so it need not equal the sum of the other columns.
    total = round2(total + amount_or_zero(s, "total"));
  }
  return {{"count", spendings.size()},   {"subtotal", subtotal},
          {"total_vat", vat_total},      {"deductible_vat", deductible_total},
          {"total_irpf", irpf},          {"total_amount", total},
          {"self_assessed_vat", sa_vat}, {"self_assessed_deductible", sa_deductible}};
}

namespace {

// The rate rows of an invoice's figures, by the rule it was issued under, in the shape of a
// record's breakdown. Throws std::invalid_argument for an invoice that does not read or whose
// figures do not compute.
json figure_rows(const json& inv) {
  const models::InvoiceFigures figures = models::invoice_figures(models::Invoice::from_dict(inv));
  json rows = json::array();
  for (const models::RateRow& row : figures.rows) {
    rows.push_back({{"op", row.operation_type},
                    {"rate", row.vat_rate},
                    {"base", row.base.to_double()},
                    {"vat", row.vat.to_double()},
                    {"re_rate", row.surcharge_rate},
                    {"re", row.surcharge.to_double()}});
  }
  return rows;
}

// The rows a quarter sums for an invoice: its record's breakdown, else the rows of its figures,
// those it carries or else `computed`.
const json& rate_rows(const json& inv, json& computed) {
  // The record's breakdown is looked for first, so it wins if an invoice should carry both keys.
  for (const char* key : {RECORD_BREAKDOWN, FIGURE_ROWS}) {
    const auto found = inv.find(key);
    if (inv.is_object() && found != inv.end() && found->is_array()) return *found;
  }
  // The caller owns `computed` because the result may refer to it: it has to live as long as the
  // rows are read, and a second call with the same variable would overwrite them.
  computed = figure_rows(inv);
  return computed;
}

}  // namespace

}  // namespace reports

namespace {

using reports::Date;
using utils::round2;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.reports_service"); }

json display_map(const json& info) {
  return info.is_object() && !info.empty() ? info : json::object();
}

// The first member is matched against the regime of a spending, the label is shown, and the last
// two go out under "boxes". They are text because an entry may name a pair, as "10/11" does.
struct SelfAssessedRow {
  std::string_view regime;
  std::string_view label;
  std::string_view accrued;
  std::string_view deductible;
};
// The order here is the order of the rows in the report, and a regime missing from this table does
// not appear there at all.
constexpr std::array<SelfAssessedRow, 4> SELF_ASSESSED_ROWS = {{
    {"intra_eu_goods", "Adquisiciones intracomunitarias de bienes", "10/11", "36/37"},
    {"intra_eu_services", "Adquisiciones intracomunitarias de servicios", "10/11", "36/37"},
    {"reverse_charge", "Otras operaciones con inversión del sujeto pasivo", "12/13", "28/29"},
    {"import", "Importaciones con IVA diferido", "77", "32/33"},
}};

// The quarter of a stored issue date's month (its second "-" field); 1 when unreadable.
int quarter_of_date(const json& date) {
  const std::string text = date.is_null()     ? ""
                           : date.is_string() ? date.get<std::string>()
                                              : utils::to_str(date);
  const size_t first = text.find('-');
  if (first == std::string::npos) return 1;
  const size_t second = text.find('-', first + 1);
  // With a single dash, as in "2024-05", the field runs to the end of the text.
  const std::optional<int64_t> month = utils::parse_int(std::string_view(text).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  if (!month) return 1;
  // A month outside 1 to 12 has no quarter of its own; it joins the nearest one.
  return static_cast<int>(std::clamp<int64_t>((*month - 1) / 3 + 1, 1, 4));
}

// The four quarters of a register: each row by its issue date, with the quarter's totals.
json register_quarters(const json& rows, const char* list_key, json (*totals)(const json&)) {
  // Rows keep the order they came in. A quarter with no rows is still listed, with an empty list
  // and the totals of one, so a reader finds keys "1" to "4" each time.
  std::array<json, 4> lists = {json::array(), json::array(), json::array(), json::array()};
  for (const json& row : rows) {
    // A row that is no map, or has no issue date, lands in the first quarter instead of being
    // lost, so the quarters together hold as many rows as the year.
    const int q = quarter_of_date(row.is_object() ? row.value("issue_date", json("")) : json(""));
    lists[static_cast<size_t>(q - 1)].push_back(row);
  }
  json quarters = json::object();
  for (size_t i = 0; i < lists.size(); ++i) {
    quarters[std::to_string(i + 1)] = {{list_key, lists[i]}, {"totals", totals(lists[i])}};
  }
  return quarters;
}

// Logs a document left out of a report and names it in `warnings` as {number, code:
// "bad_amount"}.
void leave_out(const json& doc, bool spending, const std::string& why, json& warnings) {
  const char* key = spending ? "invoice_number" : "full_invoice_number";
  // The number stays a JSON value: the log dumps it whatever its type, and the warning repeats it
  // as stored. The reason goes to the log alone, while the warning has the one code.
  const json number = doc.is_object() ? doc.value(key, json("")) : json("");
  logger()->warn("{} {} left out of the report: {}", spending ? "spending" : "invoice",
                 number.dump(), why);
  warnings.push_back({{"number", number}, {"code", "bad_amount"}});
}

// Each invoice's record breakdown, read from its stored record.
void with_record_breakdowns(const StorageService& storage, json& invoices) {
  // The pointers lead into the array `invoices`, which must not grow or shrink while this map is
  // in use. Attaching a breakdown changes an invoice in place and leaves them valid.
  std::map<int64_t, json*> by_id;
  for (json& inv : invoices) {
    // An invoice without a whole-number id cannot be looked up; it goes on without a breakdown and
    // gets rows from its figures later.
    const json id = inv.is_object() ? inv.value("db_id", json()) : json();
    if (id.is_number_integer()) by_id[id.get<int64_t>()] = &inv;
  }
  // With nothing to look up, no connection is asked for.
  if (by_id.empty()) return;
  storage.with_connection([&](utils::sqlite::Connection& conn) {
    for (const auto& [id, inv] : by_id) {
      const json xml = conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {id});
      // A missing record comes back as something other than text and is passed over.
      if (xml.is_string())
        reports::attach_record_breakdown(*inv, xml.get_ref<const std::string&>());
    }
  });
}

}  // namespace

namespace reports {

// Comes before any summing, so that an amount out of range cannot spoil a total. Kept rows are
// moved over in their order; the others stay whole for leave_out to read their number. `spendings`
// picks the list of amounts to test and drops the check of the lines, which is for invoices.
json reportable(json invoices, json& warnings, bool spendings) {
  json kept = json::array();
  for (json& inv : invoices) {
    if (spendings ? amounts_in_range(inv, SPENDING_AMOUNTS)
                  : amounts_in_range(inv) && lines_in_range(inv)) {
      kept.push_back(std::move(inv));
    } else {
      leave_out(inv, spendings, "an amount is not finite or out of range", warnings);
    }
  }
  return kept;
}

// Returns the attached list, or null when no breakdown can be had from the XML, in which case the
// invoice is untouched. The pointer leads into `inv` and is dead once drop_summing_keys has run.
const json* attach_record_breakdown(json& inv, const std::string& xml) {
  const auto rows = record_breakdown::of(xml);
  if (!rows) return nullptr;
  json list = json::array();
  for (const record_breakdown::Row& row : *rows) {
    // A row without an operation is taken as S1, so that the sums count its VAT and surcharge.
    list.push_back({{"op", row.op.empty() ? "S1" : row.op},
                    {"rate", row.rate.to_double()},
                    {"base", row.base.to_double()},
                    {"vat", row.vat.to_double()},
                    {"re_rate", row.re_rate.to_double()},
                    {"re", row.re.to_double()}});
  }
  // Assigning gives back the element inside `inv`, so the address returned is that of the stored
  // list and not of the emptied local one.
  json& attached = inv[RECORD_BREAKDOWN] = std::move(list);
  return &attached;
}

// Whether a list of breakdown rows reads as the sums read it: each row a map with its operation
// as text and its base, and a taxed one (S1) its rates and amounts too, as numbers.
bool readable_breakdown(const json& rows) {
  if (!rows.is_array()) return true;  // not a list: the invoice's own figures are summed
  return std::all_of(rows.begin(), rows.end(), [](const json& row) {
    const auto number = [&](const char* key) {
      const auto found = row.find(key);
      return found != row.end() && found->is_number();
    };
    // The order of the tests matters: on a constant map, the index operator may be used only for a
    // key known to exist, and `number` looks up in what must already be a map.
    if (!row.is_object() || !row.contains("op") || !row["op"].is_string() || !number("base")) {
      return false;
    }
    // The other operations need no more than a base, because neither breakdown_sums nor
    // aggregate_vat_breakdown reads further keys from them. A key newly read there has to be
    // required here as well.
    return row["op"] != "S1" ||
           (number("rate") && number("vat") && number("re_rate") && number("re"));
  });
}

// Brings forward the work that may fail, so that a bad invoice costs a warning here and not an
// exception in the middle of the aggregates. Leaving it out of the list keeps it out of all the
// figures alike.
json with_figure_rows(json invoices, json& warnings) {
  json kept = json::array();
  for (json& inv : invoices) {
    if (inv.is_object() && inv.contains(RECORD_BREAKDOWN) &&
        !readable_breakdown(inv[RECORD_BREAKDOWN])) {
      leave_out(inv, false, "its record's breakdown cannot be read", warnings);
      continue;
    }
    // An invoice with a breakdown from its record is not computed again: its rows stand as issued.
    if (!inv.contains(RECORD_BREAKDOWN)) {
      try {
        inv[FIGURE_ROWS] = figure_rows(inv);
      } catch (const std::invalid_argument& e) {
        leave_out(inv, false, e.what(), warnings);
        continue;
      }
    }
    kept.push_back(std::move(inv));
  }
  return kept;
}

// Call it after the last sum. Erasing the breakdown sooner would send invoice_figures back to the
// stored amounts or the lines. A key that is not there is no error.
void drop_summing_keys(json& inv) {
  inv.erase(RECORD_BREAKDOWN);
  inv.erase(FIGURE_ROWS);
}

// A surcharge joins the label as in "21% + R.E. 5.2%". The amounts start as 0.0 so that callers
// can add to them as doubles.
json vat_breakdown_row(double rate, const std::string& op, double rec) {
  std::string label = vat_row_label(rate, op);
  if (rec != 0) {
    char buffer[64];
    // Six significant digits in the general form drop trailing zeros, and the point does not
    // depend on the locale. The text has no terminator, so its length comes from `written.ptr`.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, rec, std::chars_format::general, 6);
    label += " + R.E. " + std::string(buffer, written.ptr) + "%";
  }
  return {{"vat_rate", rate},  {"operation", op},     {"label", label},       {"tax_base", 0.0},
          {"vat_amount", 0.0}, {"recargo_rate", rec}, {"recargo_amount", 0.0}};
}

// Highest rate first; within a rate S1 leads, then the operations by their text, then the higher
// surcharge. So 21 S1 comes before 0 S1, which comes before 0 E1 and 0 N1. Rows that differ in
// rate, operation or surcharge never tie, which makes a stable sort unnecessary.
void sort_vat_rows(std::vector<json>& rows) {
  std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    const double ra = a["vat_rate"], rb = b["vat_rate"];
    if (ra != rb) return ra > rb;
    const bool sa = a["operation"] == "S1", sb = b["operation"] == "S1";
    if (sa != sb) return sa;
    const std::string& oa = a["operation"].get_ref<const std::string&>();
    const std::string& ob = b["operation"].get_ref<const std::string&>();
    if (oa != ob) return oa < ob;
    return a["recargo_rate"].get<double>() > b["recargo_rate"].get<double>();
  });
}

// Returns a reference into `inv` or to a shared empty map. A missing recipient is allowed, but one
// that is present and no map, null included, throws.
const json& recipient_of(const json& inv) {
  static const json none = json::object();
  if (!inv.is_object() || !inv.contains("recipient")) return none;
  const json& recipient = inv["recipient"];
  if (!recipient.is_object()) throw std::invalid_argument("an invoice's recipient must be a map");
  return recipient;
}

// The JSON text keeps types apart, so a number and a text with the same digits make two clients.
// Recipients without the field share the key of "N/A" and end up in one row.
std::string client_key(const json& recipient) { return recipient.value("nif", json("N/A")).dump(); }

json quarter_period(int64_t year, int64_t quarter) {
  const DateRange range = get_quarter_date_range(year, quarter);
  return {{"year", year},
          {"quarter", quarter},
          {"start_date", utils::format_iso_date(range.first)},
          {"end_date", utils::format_iso_date(range.last)}};
}

}  // namespace reports

namespace {}  // namespace

StoreReportsService::StoreReportsService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

// Groups the rows by rate, operation and surcharge rate together, so 21 with a surcharge and 21
// without stay apart. Two invoices with S1 rows at 21, of 100 and 50, make one row with a base of
// 150 and a VAT of 31.5.
json StoreReportsService::aggregate_vat_breakdown(const json& invoices) {
  using Key = std::tuple<double, std::string, double>;
  std::map<Key, json> rows;
  const auto add = [&](double rate, const std::string& op, double rec, double base, double vat,
                       double re) {
    // A new key first holds a null, which has to become a zeroed row before the additions read its
    // amounts.
    auto [it, created] = rows.try_emplace(Key{rate, op, rec});
    json& row = it->second;
    if (created) row = reports::vat_breakdown_row(rate, op, rec);
    row["tax_base"] = round2(row["tax_base"].get<double>() + base);
    row["vat_amount"] = round2(row["vat_amount"].get<double>() + vat);
    row["recargo_amount"] = round2(row["recargo_amount"].get<double>() + re);
  };
  for (const json& inv : invoices) {
    // Declared per invoice and outside the inner loop, since rate_rows may return a reference to
    // it that the loop goes on reading.
    json computed;
    for (const json& r : reports::rate_rows(inv, computed)) {
      const std::string op = r.at("op");
      // Rates on other operations are set to 0 before the grouping, so each such operation makes a
      // single row whatever rates its rows state.
      const bool s1 = op == "S1";
      add(s1 ? r.at("rate").get<double>() : 0.0, op, s1 ? r.at("re_rate").get<double>() : 0.0,
          r.at("base"), s1 ? r.at("vat").get<double>() : 0.0, s1 ? r.at("re").get<double>() : 0.0);
    }
  }
  // The map is ordered by ascending key, which is not the order reports show, so the rows are
  // moved out and sorted again.
  std::vector<json> ordered;
  for (auto& [key, row] : rows) ordered.push_back(std::move(row));
  reports::sort_vat_rows(ordered);
  return ordered;
}

// Invoices whose rate is unreadable or not above zero stay out of the base, the withholding and
// the count, but they still count in "total_invoices" and so in the percentage.
json StoreReportsService::aggregate_irpf_summary(const json& invoices) {
  double total_base = 0.0, total_withheld = 0.0;
  int64_t count = 0;
  for (const json& inv : invoices) {
    const std::optional<double> rate = utils::to_float(reports::irpf_rate_of(inv));
    if (!rate || *rate <= 0) continue;
    total_base = round2(total_base + reports::invoice_subtotal(inv));
    // The withholding the invoice states, as the totals sum it, not its base × rate again.
    total_withheld = round2(total_withheld + reports::invoice_irpf(inv));
    ++count;
  }
  // The percentage has one decimal: 1 of 3 gives 33.3. An empty list gives 0 and avoids the
  // division by zero.
  const size_t total = invoices.size();
  return {{"total_base", total_base},
          {"total_withheld", total_withheld},
          {"invoice_count", count},
          {"total_invoices", total},
          {"pct_with_irpf",
           total > 0 ? utils::round_to(static_cast<double>(count) / total * 100, 1) : 0.0}};
}

json StoreReportsService::aggregate_client_breakdown(const json& invoices) {
  std::vector<json> rows;
  // Holds positions and not pointers, because the vector may move its rows as it grows.
  std::map<std::string, size_t> index;
  for (const json& inv : invoices) {
    const json& recipient = reports::recipient_of(inv);
    // The size before the push is the position the new row will take, so the push has to follow at
    // once for the index to stay true.
    auto [it, created] = index.try_emplace(reports::client_key(recipient), rows.size());
    // The name shown is that of the client's first invoice; later ones with another name add to
    // the same row.
    if (created) {
      rows.push_back({{"nif", recipient.value("nif", json("N/A"))},
                      {"name", recipient.value("name", json("Desconocido"))},
                      {"count", 0},
                      {"tax_base", 0.0},
                      {"vat_amount", 0.0},
                      {"irpf_amount", 0.0},
                      {"total", 0.0}});
    }
    json& row = rows[it->second];
    const double base = reports::invoice_subtotal(inv);
    const double vat = reports::invoice_vat(inv);
    const double irpf = reports::invoice_irpf(inv);
    // The surcharge has no column of its own but is part of the total, which can therefore exceed
    // base plus VAT less withholding. The total is worked out like that of compute_totals.
    const double total = round2(base + vat + reports::invoice_recargo(inv) - irpf);
    row["count"] = row["count"].get<int64_t>() + 1;
    row["tax_base"] = round2(row["tax_base"].get<double>() + base);
    row["vat_amount"] = round2(row["vat_amount"].get<double>() + vat);
    row["irpf_amount"] = round2(row["irpf_amount"].get<double>() + irpf);
    row["total"] = round2(row["total"].get<double>() + total);
  }
  // Largest total first. The sort is stable, so clients with equal totals keep the order in which
  // they first appeared.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["total"].get<double>() > b["total"].get<double>();
  });
  return rows;
}

json StoreReportsService::get_ytd_accumulated(int64_t year, int64_t quarter,
                                              const std::string& issuer_nif,
                                              const std::string& store_id) const {
  // Just the end of the quarter is needed, as the sum starts on 1 January: quarter 3 covers
  // January to September.
  const Date last = reports::get_quarter_date_range(year, quarter).last;
  json invoices = storage_->get_invoices_for_date_range(
      std::to_string(year) + "-01-01", utils::format_iso_date(last), issuer_nif, store_id);
  // What the year's quarter reports sum: one they leave out is named in its own quarter's.
  json left_out = json::array();
  // The same two filters as in quarter_invoices, in the same order: amounts out of range go first,
  // then invoices whose figures do not compute.
  invoices = reports::with_figure_rows(
      reports::reportable(invoices.is_array() ? std::move(invoices) : json::array(), left_out),
      left_out);
  double income = 0.0, withholdings = 0.0;
  for (const json& inv : invoices) {
    income = round2(income + reports::invoice_subtotal(inv));
    withholdings = round2(withholdings + reports::invoice_irpf(inv));
  }
  return {{"income", income}, {"withholdings", withholdings}};
}

json StoreReportsService::aggregate_self_assessed(Date start_date, Date end_date,
                                                  const json& issuer_info,
                                                  const std::string& issuer_nif,
                                                  const std::string& store_id) const {
  json spendings;
  try {
    // The upper bound names the last second of the end day and not its start.
    spendings = storage_->get_spendings({.date_from = utils::format_iso_date(start_date),
                                         .date_to = utils::format_iso_date(end_date) + "T23:59:59",
                                         .limit = 100000,
                                         .store_id = store_id,
                                         .issuer_nif = issuer_nif});
  } catch (const std::exception& e) {
    // A failed read costs the report this table and nothing else. The try covers the read alone,
    // so an error while a spending is parsed further down still reaches the caller.
    logger()->warn("self-assessed VAT summary failed: {}", e.what());
    return json::array();
  }
  // Box numbers are given for a Spanish issuer; for others "boxes" is null.
  const bool spanish = doc_locale::locale_for(display_map(issuer_info)).spanish();
  struct Sums {
    int64_t count = 0;
    double base = 0.0, accrued = 0.0, deductible = 0.0;
  };
  std::map<std::string, Sums> by_regime;
  for (const json& map : spendings.is_array() ? spendings : json::array()) {
    // Such a spending is passed over without a warning, as this method has no list to name it in.
    if (!reports::amounts_in_range(map, reports::SPENDING_AMOUNTS)) continue;
    const models::Spending spending = models::Spending::from_dict(map);
    // Ordinary spendings, with no self-assessed VAT, have no place in this table.
    if (spending.self_assessed_vat == 0) continue;
    // The first spending of a regime creates its sums, all starting at zero.
    Sums& sums = by_regime[spending.vat_regime];
    ++sums.count;
    sums.base = round2(sums.base + spending.self_assessed_base());
    sums.accrued = round2(sums.accrued + spending.self_assessed_vat);
    sums.deductible = round2(sums.deductible + spending.self_assessed_deductible());
  }
  json rows = json::array();
  // Goes through the table and not the map, which fixes the order of the rows; regimes without
  // spendings are skipped.
  for (const SelfAssessedRow& entry : SELF_ASSESSED_ROWS) {
    const auto found = by_regime.find(std::string(entry.regime));
    if (found == by_regime.end()) continue;
    const Sums& sums = found->second;
    rows.push_back(
        {{"regime", entry.regime},
         {"label", entry.label},
         {"count", sums.count},
         {"base", sums.base},
         {"vat_accrued", sums.accrued},
         {"vat_deductible", sums.deductible},
         {"boxes",
          spanish ? json{{"accrued", entry.accrued}, {"deductible", entry.deductible}} : json()}});
  }
  return rows;
}

// The steps build on each other: amounts out of range go first, then the records' breakdowns are
// attached, and last come the computed rows, which are made just for invoices still without a
// breakdown. Swapping the last two would compute rows for invoices that have a record.
json StoreReportsService::quarter_invoices(int64_t year, int64_t quarter,
                                           const std::string& issuer_nif,
                                           const std::string& store_id, json& warnings) const {
  // A quarter outside 1 to 4 is read as the first, in line with get_quarter_date_range, so the
  // invoices and the dates of a report agree.
  json invoices = storage_->get_invoices_for_quarter(
      static_cast<int>(year), static_cast<int>(quarter >= 1 && quarter <= 4 ? quarter : 1),
      issuer_nif, store_id);
  if (!invoices.is_array()) invoices = json::array();
  invoices = reports::reportable(std::move(invoices), warnings);
  with_record_breakdowns(*storage_, invoices);
  return reports::with_figure_rows(std::move(invoices), warnings);
}

json StoreReportsService::get_quarterly_report_data(int64_t year, int64_t quarter,
                                                    const json& issuer_info,
                                                    const std::string& issuer_nif,
                                                    const std::string& store_id) const {
  // Comes first so that a year out of range throws before the store is read.
  const reports::DateRange range = reports::get_quarter_date_range(year, quarter);
  json warnings = json::array();
  json invoices = quarter_invoices(year, quarter, issuer_nif, store_id, warnings);
  // Every figure of the report from the same rows: the totals are the breakdown's sums.
  json vat_breakdown = aggregate_vat_breakdown(invoices);
  json irpf_summary = aggregate_irpf_summary(invoices);
  json client_breakdown = aggregate_client_breakdown(invoices);
  json totals = reports::compute_totals(invoices);
  // The aggregates above have all run by now, so the temporary keys can go; the invoices leave in
  // the result without them.
  for (json& inv : invoices) reports::drop_summing_keys(inv);
  // Reads the store again for the longer period, so it does not depend on the invoices already
  // held here.
  json ytd = get_ytd_accumulated(year, quarter, issuer_nif, store_id);
  json self_assessed =
      aggregate_self_assessed(range.first, range.last, issuer_info, issuer_nif, store_id);
  return {{"issuer", display_map(issuer_info)},
          {"period", reports::quarter_period(year, quarter)},
          {"invoices", std::move(invoices)},
          {"vat_breakdown", std::move(vat_breakdown)},
          {"irpf_summary", std::move(irpf_summary)},
          {"client_breakdown", std::move(client_breakdown)},
          {"ytd_accumulated", std::move(ytd)},
          {"totals", std::move(totals)},
          {"self_assessed", std::move(self_assessed)},
          {"warnings", std::move(warnings)}};
}

// Unlike the quarterly report, the register attaches no breakdown: compute_totals works from the
// stored amounts or the lines. The annual totals are summed from the invoices themselves, and
// "total_invoices" counts those kept, without the ones named in the warnings.
json StoreReportsService::get_register_data(int64_t year, const json& issuer_info,
                                            const std::string& issuer_nif) const {
  const std::string y = std::to_string(year);
  json invoices = storage_->get_invoices_for_date_range(y + "-01-01", y + "-12-31", issuer_nif);
  if (!invoices.is_array()) invoices = json::array();
  json warnings = json::array();
  invoices = reports::reportable(std::move(invoices), warnings);
  return {{"issuer", display_map(issuer_info)},
          {"year", year},
          {"quarters", register_quarters(invoices, "invoices", reports::compute_totals)},
          {"annual_totals", reports::compute_totals(invoices)},
          {"total_invoices", invoices.size()},
          {"warnings", std::move(warnings)}};
}

json StoreReportsService::get_received_register_data(int64_t year, const json& recipient_info,
                                                     const std::string& issuer_nif) const {
  const std::string y = std::to_string(year);
  json spendings = storage_->get_spendings({.date_from = y + "-01-01",
                                            .date_to = y + "-12-31",
                                            .limit = 100000,
                                            .issuer_nif = issuer_nif});
  if (!spendings.is_array()) spendings = json::array();
  json warnings = json::array();
  // The `true` makes reportable test the spendings' own amounts and name those left out by their
  // "invoice_number".
  spendings = reports::reportable(std::move(spendings), warnings, true);
  return {{"recipient", display_map(recipient_info)},
          {"year", year},
          {"quarters", register_quarters(spendings, "spendings", reports::compute_spending_totals)},
          {"annual_totals", reports::compute_spending_totals(spendings)},
          {"total_spendings", spendings.size()},
          {"warnings", std::move(warnings)}};
}

json StoreReportsService::get_profit_and_loss(int64_t year, int64_t month) const {
  // A shorthand with an income tax rate of 20 percent; the projection flag takes its declared
  // default.
  return get_profit_and_loss(year, month, 20.0);
}

namespace {

// The sums the profit and loss is made of, with the warnings of the rows left out.
struct ProfitAndLossSums {
  // Filled by sums_from_rows or sums_from_kept, and the profit and loss does not ask which, so
  // both must give each figure the same meaning.
  int64_t income_count = 0;
  double income_base = 0.0;
  double output_vat = 0.0;
  double output_recargo = 0.0;
  double income_total = 0.0;
  json spending;  // compute_spending_totals' figures
  json warnings = json::array();
};

// 12345 cents become 123.45.
double from_cents(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// The newest spendings of a period the profit and loss reads.
constexpr int64_t PL_SPENDING_LIMIT = 100000;

// The period's invoices the reports can sum and its spendings, each read and added in turn;
// those left out named in the warnings. The equivalence surcharge the seller collects is paid
// with form 303 like the output VAT.
ProfitAndLossSums sums_from_rows(const StorageService& storage,
                                 const reports::PeriodBounds& bounds) {
  ProfitAndLossSums sums;
  // The store is asked by plain day, so at most the ten characters of the date are passed on.
  json period_invoices =
      storage.get_invoices_for_date_range(bounds.start_iso, bounds.end_iso.substr(0, 10));
  if (!period_invoices.is_array()) period_invoices = json::array();
  period_invoices = reports::reportable(std::move(period_invoices), sums.warnings);
  // Counted after the filter, so that the count matches the invoices in the sums.
  sums.income_count = static_cast<int64_t>(period_invoices.size());
  for (const json& inv : period_invoices) {
    const reports::InvoiceFigures figures = reports::invoice_figures(inv);
    sums.income_base = round2(sums.income_base + figures.subtotal);
    sums.output_vat = round2(sums.output_vat + figures.vat);
    sums.output_recargo = round2(sums.output_recargo + figures.recargo);
    // The total is the one stored on the invoice, and an invoice without it adds 0; the other
    // three figures come from invoice_figures.
    sums.income_total = round2(sums.income_total + reports::amount_or_zero(inv, "total_amount"));
  }
  json spendings = storage.get_spendings(
      {.date_from = bounds.start_iso, .date_to = bounds.end_iso, .limit = PL_SPENDING_LIMIT});
  if (!spendings.is_array()) spendings = json::array();
  // Adds to the same warnings as the invoices, so the result has one list for both kinds, invoices
  // first.
  spendings = reports::reportable(std::move(spendings), sums.warnings, true);
  sums.spending = reports::compute_spending_totals(spendings);
  return sums;
}

// The same sums from the kept figures: every figure is a sum of whole cents, which the running
// sums rounded at each step give exactly. None where the kept figures cannot answer, or the
// period holds a row they leave out (an issue date that is no plain calendar day).
std::optional<ProfitAndLossSums> sums_from_kept(const StorageService& storage,
                                                const reports::PeriodBounds& bounds, int64_t year,
                                                int64_t month) {
  std::optional<storage_rows::ProfitAndLossCents> kept;
  storage.with_connection([&](utils::sqlite::Connection& conn) {
    // Leaving the callback here keeps `kept` empty, which the test below turns into "no answer".
    // Check and read share one connection.
    if (storage_rows::rows_of_no_plain_day(conn, bounds.start_iso, bounds.end_iso)) return;
    kept =
        storage_rows::kept_profit_and_loss(conn, static_cast<int>(year), static_cast<int>(month));
  });
  // Above the limit, the reading by rows would sum only part of the spendings. The kept figures
  // would cover more than that, so the case is left to the rows and both ways give the same
  // result.
  if (!kept || kept->spending_count > PL_SPENDING_LIMIT) return std::nullopt;
  ProfitAndLossSums sums;
  sums.income_count = kept->income_count;
  sums.income_base = from_cents(kept->income_base);
  sums.output_vat = from_cents(kept->output_vat);
  sums.output_recargo = from_cents(kept->output_recargo);
  sums.income_total = from_cents(kept->income_total);
  // These are the keys of compute_spending_totals except "total_irpf", which the profit and loss
  // does not read. A key it newly reads from the spending sums has to be set here too.
  sums.spending = {{"count", kept->spending_count},
                   {"subtotal", from_cents(kept->spending_base)},
                   {"total_vat", from_cents(kept->input_vat)},
                   {"deductible_vat", from_cents(kept->deductible_vat)},
                   {"total_amount", from_cents(kept->spending_total)},
                   {"self_assessed_vat", from_cents(kept->self_assessed_vat)},
                   {"self_assessed_deductible", from_cents(kept->self_assessed_deductible)}};
  return sums;
}

}  // namespace

json StoreReportsService::get_profit_and_loss(int64_t year, int64_t month,
                                              const json& income_tax_rate,
                                              bool include_projection) const {
  // Refuses a bad month or year before the store is touched; the casts to int in sums_from_kept
  // rely on it.
  const reports::PeriodBounds bounds = reports::period_bounds(year, month);
  std::optional<ProfitAndLossSums> kept;
  try {
    kept = sums_from_kept(*storage_, bounds, year, month);
  } catch (const utils::sqlite::DatabaseError& error) {
    // A database error on the quick way is logged, and the rows are read instead. An error while
    // reading the rows is not caught and reaches the caller.
    logger()->warn("Profit and loss read from the rows: {}", error.what());
  }
  ProfitAndLossSums sums = kept ? std::move(*kept) : sums_from_rows(*storage_, bounds);
  // A reference into `sums`, still valid when the warnings are moved out below. It is constant, so
  // the index operator must not be used with a key that may be missing.
  const json& st = sums.spending;
  const double spending_base = st["subtotal"];
  const double benefit = round2(sums.income_base - spending_base);
  // VAT collected and self-assessed, less what may be deducted: 210 output, no surcharge, 42
  // self-assessed, 100 deductible and 42 self-assessed deductible give 110. Self-assessed VAT that
  // is fully deductible thus cancels out. A negative result means more was deductible than due.
  const double net_vat =
      round2(sums.output_vat + sums.output_recargo + st["self_assessed_vat"].get<double>() -
             st["deductible_vat"].get<double>() - st["self_assessed_deductible"].get<double>());
  // A rate that does not convert counts as 0, and so does a negative one, so the estimate cannot
  // add to the benefit.
  double rate = utils::to_float(income_tax_rate).value_or(0.0);
  if (rate < 0) rate = 0;
  // A loss is taxed as 0: a benefit of 1000 at 20 gives 200, one of -500 gives 0 and stays -500
  // after tax.
  const auto estimate_of = [rate](double before) {
    return round2(std::max(before, 0.0) * rate / 100);
  };
  const double estimate = estimate_of(benefit);
  // Month 0, the whole year, goes out as null.
  json result = {{"year", year},
                 {"month", month == 0 ? json() : json(month)},
                 {"income",
                  {{"count", sums.income_count},
                   {"base", sums.income_base},
                   {"output_vat", sums.output_vat},
                   {"output_recargo", sums.output_recargo},
                   {"total", sums.income_total}}},
                 {"spending",
                  {{"count", st["count"]},
                   {"base", spending_base},
                   {"input_vat", st["total_vat"]},
                   {"input_vat_deductible", st["deductible_vat"]},
                   {"self_assessed_vat", st["self_assessed_vat"]},
                   {"self_assessed_deductible", st["self_assessed_deductible"]},
                   {"total", st["total_amount"]}}},
                 {"benefit_before_tax", benefit},
                 {"net_vat", net_vat},
                 {"income_tax_rate", round2(rate)},
                 {"income_tax_estimate", estimate},
                 {"benefit_after_tax", round2(benefit - estimate)},
                 {"warnings", std::move(sums.warnings)}};
  if (include_projection) {
    json projection = project_recurring(bounds.start_iso, bounds.end_iso);
    // The expected amounts are added to the real benefit: 1000 with 300 of income and 100 of
    // spending to come makes 1200.
    const double projected = round2(benefit + projection["income_base"].get<double>() -
                                    projection["spending_base"].get<double>());
    projection["benefit_before_tax"] = projected;
    // The tax is estimated afresh on the projected benefit and not added to the first estimate,
    // because of the floor at zero: a present loss may turn into a taxed benefit. At 20 percent,
    // 1200 leaves 960.
    projection["benefit_after_tax"] = round2(projected - estimate_of(projected));
    result["projection"] = std::move(projection);
  }
  return result;
}

}  // namespace qv::services
