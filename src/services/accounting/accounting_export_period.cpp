// Export periods (a year, a quarter, a range of days) and the preview summary of a period's
// records.
#include <algorithm>
#include <map>

#include "services/accounting/accounting_export_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::accounting {

using utils::Decimal;

namespace {

// Tells only an absent key from a present one; a null passes and is judged by the caller. The
// reference points into the request, which must outlive it.
const json& key_or_fail(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) throw PeriodError("bad_period");
  return *it;
}

// int() of a number or a text; `what` names the value in the error.
int64_t whole_number(const json& value) {
  // Booleans are taken first, since they are neither numbers nor text to the test below: true
  // reads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number() || value.is_string()) {
    if (auto number = utils::to_int(value)) return *number;
    throw PeriodError("not a whole number: '" + utils::quoted_prefix(utils::to_str(value)) + "'");
  }
  // Null, arrays and objects end here with the general code, as there is no sensible value to
  // quote.
  throw PeriodError("bad_period");
}

// Only the first ten characters are read, so "2024-03-05T10:00" gives 2024-03-05. The date is
// formatted again so that the accepted forms all come out alike, which the comparison in
// resolve_period() relies on.
std::string day_of(const json& value) {
  const std::string text = utils::first_chars(utils::to_str(value), 10);
  const auto date = utils::parse_iso_date_forms(text);
  if (!date) throw PeriodError("not a date: '" + text + "'");
  return utils::format_iso_date(*date);
}

std::string two(int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Turns a request into first day, last day and a label for file names, both days included. Each
// refusal is a PeriodError, thrown before any data is read.
Period resolve_period(const json& request) {
  if (!request.is_object()) throw PeriodError("bad_period");
  const json kind = request.value("kind", json());
  if (kind == "range") {
    const std::string start = day_of(key_or_fail(request, "from"));
    const std::string end = day_of(key_or_fail(request, "to"));
    // ISO dates sort as text in date order, so no parsing is needed. Equal days pass and make a
    // range of one day.
    if (end < start) throw PeriodError("range_reversed");
    return {start, end, start + "_" + end};
  }
  // The year is read before the kind is known to be valid, so a bad year is reported ahead of a
  // bad quarter.
  const std::string year = std::to_string(whole_number(key_or_fail(request, "year")));
  if (kind == "year") return {year + "-01-01", year + "-12-31", year};
  if (kind == "quarter") {
    // value() returns a copy; binding it to a const reference keeps that copy alive until the
    // block ends.
    const json& given = request.value("quarter", json());
    // An absent, null or empty quarter becomes 0 and so is refused as "bad_quarter", not as
    // "bad_period".
    const int64_t quarter = utils::truthy(given) ? whole_number(given) : 0;
    if (quarter < 1 || quarter > 4) throw PeriodError("bad_quarter");
    static constexpr std::array<const char*, 4> LAST_DAY = {"03-31", "06-30", "09-30", "12-31"};
    // Quarter 2 of 2024 starts in month 3 * 1 + 1 = 4, so it runs from 2024-04-01 to 2024-06-30
    // with the label 2024-2T. The range check above keeps the array index within 0 to 3.
    return {year + "-" + two(3 * (quarter - 1) + 1) + "-01",
            year + "-" + LAST_DAY[static_cast<size_t>(quarter - 1)],
            year + "-" + std::to_string(quarter) + "T"};
  }
  throw PeriodError("bad_period");
}

// Counts and warnings cover each record, while the sums leave out those not counted, so
// "documents" can exceed what the totals are made of. The "total" is before withholding and
// rounding, so it can differ from what customers were billed.
json summarize(const std::vector<AccountingRecord>& records) {
  struct Bucket {
    Decimal rate;
    Decimal base;
    Decimal vat;
  };
  std::map<std::string, Bucket> buckets;
  Decimal base, vat, recargo, irpf, total;
  json warnings = json::array();
  int64_t invoices = 0, refunds = 0, substitutes = 0;
  bool f3 = false;
  for (const AccountingRecord& rec : records) {
    for (const std::string& code : rec.warnings) {
      warnings.push_back({{"number", rec.number}, {"code", code}});
    }
    invoices += rec.kind == "invoice";
    refunds += rec.kind == "refund";
    substitutes += rec.kind == "substitute";
    f3 = f3 || rec.type == "F3";
    if (!rec.counted) continue;
    for (const RateRow& row : rec.rates) {
      const std::string key = rate_key(row.rate);
      // The bucket's rate is parsed back from its key, so it does not depend on which record came
      // first. try_emplace leaves an existing bucket and its sums alone.
      auto [it, fresh] = buckets.try_emplace(key, Bucket{*Decimal::parse(key), {}, {}});
      it->second.base += row.base;
      it->second.vat += row.vat;
    }
    base += rec.base;
    vat += rec.vat;
    recargo += rec.recargo;
    irpf += rec.irpf;
    total += rec.total;
  }
  // One notice for the whole period, hence the empty number, however many F3 documents there are.
  if (f3) warnings.push_back({{"number", ""}, {"code", "f3_not_counted"}});
  std::vector<const Bucket*> sorted;
  // Pointers into the map stay valid because nothing is added to it or removed after this point.
  // They are sorted by value, as the map's own order is that of text.
  for (const auto& [key, bucket] : buckets) sorted.push_back(&bucket);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Bucket* a, const Bucket* b) { return a->rate > b->rate; });
  json per_rate = json::array();
  for (const Bucket* b : sorted) {
    per_rate.push_back(
        {{"rate", rate_key(b->rate)}, {"base", b->base.to_double()}, {"vat", b->vat.to_double()}});
  }
  return {{"documents", records.size()},
          {"invoices", invoices},
          {"refunds", refunds},
          {"substitutes", substitutes},
          {"per_rate", std::move(per_rate)},
          {"totals",
           {{"base", base.to_double()},
            {"vat", vat.to_double()},
            {"recargo", recargo.to_double()},
            {"irpf", irpf.to_double()},
            {"total", total.to_double()}}},
          {"warnings", std::move(warnings)}};
}

}  // namespace qv::services::accounting
