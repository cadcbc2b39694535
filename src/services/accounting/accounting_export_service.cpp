/*
 * Turns stored invoices into accounting records and drives the preview and the export built on
 * them. A period is resolved, its invoices and payments are read, and each invoice becomes a
 * record whose rows come from its stored XML breakdown or, failing that, from its lines. The
 * record is then settled against what the customer was billed, and the chosen writer gets the
 * finished records. Amounts are rounded to cents row by row and totals are sums of those rows, so
 * the writers can add them up without new differences. An invoice with an unusable amount is left
 * out and reported, and the rest go on.
 */
#include "services/accounting/accounting_export_service.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <unordered_set>

#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "services/accounting/a3_suenlace_writer.h"
#include "services/catalogue/purchases_storage.h"
#include "services/store/rectification_chains.h"
#include "services/verifactu/record_breakdown.h"
#include "utils/amount_limits.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

const json& accounting_default_config() {
  // Built once, on the first call, and shared from then on; callers get a const reference that
  // stays valid for the life of the program.
  static const json DEFAULT_CONFIG = {{"digits", 10},
                                      {"customers", "430"},
                                      {"sales", "700"},
                                      {"vat", "477"},
                                      {"irpf", "473"},
                                      {"cash", "570"},
                                      {"bank", "572"},
                                      {"rounding_loss", "669"},
                                      {"rounding_gain", "769"},
                                      {"sales_by_rate", json::object()},
                                      {"vat_by_rate", json::object()},
                                      {"a3_company", "00001"},
                                      {"include_collections", false},
                                      {"book_type", "E"},
                                      {"activity_code", ""},
                                      {"activity_type", ""},
                                      {"iae", ""}};
  return DEFAULT_CONFIG;
}

namespace accounting {

using utils::Decimal;

namespace {

const Decimal HUNDRED{100};
const Decimal MAX_AMOUNT = Decimal::from_double(utils::MAX_AMOUNT);

Decimal abs_of(const Decimal& value) { return value.is_negative() ? -value : value; }

// A text field of a row: absent or null give "", text as it is, anything else as str().
std::string text_of(const json& row, const char* key) {
  // A row that is not an object reads as having no fields, so no lookup here throws.
  if (!row.is_object() || !row.contains(key) || row.at(key).is_null()) return "";
  const json& value = row.at(key);
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

// Never throws: a missing key, or a map that is not an object, gives a shared null. That lets
// calls be nested, as in field(field(data, "issuer"), key). The result points into the map
// otherwise, so the map must outlive it.
const json& field(const json& map, const char* key) {
  static const json NONE;
  if (!map.is_object()) return NONE;
  const auto it = map.find(key);
  return it == map.end() ? NONE : *it;
}

// "0.03", "-1.00": a point and exactly two decimals.
std::string two_places(const Decimal& value) { return money(value).to_plain(); }

// Spreads the withholding over the rows by base and gives the leftover cents to the row with the
// largest base, so the shares add up exactly. With 10.00 over bases of 33.33, 33.33 and 33.34,
// each share rounds to 3.33, the sum is 9.99, and the third row gets the missing 0.01.
void split_irpf(std::vector<RateRow>& rows, const Decimal& irpf, const Decimal& base_total) {
  // Done before the early return, so rows without a share hold 0.00 and not a value left unset.
  // The return also keeps the division below away from a zero base total.
  for (RateRow& row : rows) row.irpf = *Decimal::parse("0.00");
  if (irpf.is_zero() || base_total.is_zero() || rows.empty()) return;
  Decimal shares = *Decimal::parse("0.00");
  size_t best = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].irpf = money(irpf * rows[i].base / base_total);
    shares += rows[i].irpf;
    // Compared without sign, so refunds with negative bases work alike; on a tie the earlier row
    // stays.
    if (abs_of(rows[i].base) > abs_of(rows[best].base)) best = i;
  }
  rows[best].irpf += irpf - shares;
}

// What the invoice billed its customer: its stored total, else its stored parts less the
// withholding.
Decimal billed_total(const json& inv, const json& data, const Decimal& irpf) {
  // Tested for null and not for zero: a stored total of 0 is a real total and is used. It is
  // compared later with the rows less the withholding, so nothing is subtracted from it here.
  if (!field(inv, "total_amount").is_null()) {
    return checked_money(field(inv, "total_amount"), "total_amount");
  }
  return checked_money(field(inv, "subtotal"), "subtotal") +
         checked_money(field(inv, "total_vat"), "total_vat") +
         checked_money(field(data, "total_recargo"), "total_recargo") - irpf;
}

// The customer owes what was billed. A billed total up to MAX_SILENT_DIFF away from the rows
// less the withholding (an invoice stored when its total was rounded from unrounded parts)
// keeps the rows as issued and carries the difference as its rounding; a larger one is
// reported and the rows are charged. No difference ever moves into a row's VAT.
void settle_billed(AccountingRecord& rec, const Decimal& billed) {
  // Start from the rows' own figure, so the agreeing and the mismatched case both leave with
  // billed equal to payable and no rounding.
  rec.billed = rec.payable;
  const Decimal diff = billed - rec.payable;
  if (diff.is_zero()) return;
  // A difference of exactly MAX_SILENT_DIFF is still accepted. Without rows even the smallest
  // difference is reported, since there is nothing the rounding could belong to.
  if (abs_of(diff) > MAX_SILENT_DIFF || rec.rates.empty()) {
    rec.warnings.push_back("total_mismatch:" + two_places(diff));
    return;
  }
  // Both are set together so that billed equals payable plus rounding, the equation the journal
  // needs to balance. Billed 120.99 against 121.00 gives a rounding of -0.01.
  rec.rounding = diff;
  rec.billed = billed;
  rec.warnings.push_back("rounding:" + two_places(diff));
}

// Highest rate first, then operation type in text order, then highest surcharge rate. Those three
// also identify a row, so the result does not depend on the order of the source once rows are
// merged.
void sort_rows(std::vector<RateRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const RateRow& a, const RateRow& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.op != b.op) return a.op < b.op;
    return a.re_rate > b.re_rate;
  });
}

// Rate, operation type and surcharge rate together identify a row. The pointer is good only until
// the vector grows; both callers use it at once and push only when it is null.
RateRow* row_for(std::vector<RateRow>& rows, const Decimal& rate, const std::string& op,
                 const Decimal& re_rate) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const RateRow& r) {
    return r.rate == rate && r.op == op && r.re_rate == re_rate;
  });
  return it == rows.end() ? nullptr : &*it;
}

// The rows of the stored record's own breakdown, its amounts as issued; details that differ
// only in their regime key share a row. None when the record states no breakdown.
std::optional<std::vector<RateRow>> record_rows(std::string_view xml) {
  const auto details = record_breakdown::of(xml);
  if (!details) return std::nullopt;
  std::vector<RateRow> rows;
  for (const record_breakdown::Row& d : *details) {
    // A detail that names no operation type is treated as S1.
    const std::string op = d.op.empty() ? "S1" : d.op;
    const bool s1 = op == "S1";
    // Only S1 rows keep a rate, VAT and surcharge. The others are brought to zero whatever the
    // detail says, so they merge by operation type alone, while their base still counts.
    const Decimal rate = s1 ? d.rate : Decimal{0};
    const Decimal re_rate = s1 ? d.re_rate : Decimal{0};
    const Decimal base = checked_money(d.base, "base");
    const Decimal vat = s1 ? checked_money(d.vat, "vat") : money(Decimal{0});
    const Decimal re = s1 ? checked_money(d.re, "surcharge") : money(Decimal{0});
    if (RateRow* row = row_for(rows, rate, op, re_rate)) {
      row->base += base;
      row->vat += vat;
      row->re += re;
    } else {
      // The last member is the withholding share, which split_irpf() fills once the rows are
      // complete.
      rows.push_back({rate, op, base, vat, re_rate, re, {}});
    }
  }
  sort_rows(rows);
  return rows;
}

// The rows of an invoice's figures, computed from its stored lines by the rule it was issued
// under, for rows whose record states no breakdown; details of one rate that differ only in
// their regime key share a row. A line whose numbers do not read is left out as "bad_line".
std::vector<RateRow> line_rows(const json& data, std::vector<std::string>& warnings) {
  std::vector<models::InvoiceItem> lines;
  const json& items = field(data, "items");
  if (items.is_array()) {
    for (const json& item : items) {
      try {
        // The parsed values are thrown away; what matters is the exception, which drops a line
        // with unreadable numbers before an item is made of it. An absent or null field passes as
        // 0.
        for (const char* key : {"quantity", "unit_price", "vat_rate", "recargo_rate"}) {
          decimal_of(field(item, key));
        }
        lines.push_back(models::InvoiceItem::from_dict(item));
      } catch (const std::invalid_argument&) {
        // The catch sits inside the loop, so one bad line costs only itself. A warning is added
        // for each line dropped.
        warnings.push_back("bad_line");
      }
    }
  }
  models::FiguresTerms terms;
  terms.rule = models::figures_rule_of(data);
  terms.invoice_regime = text_of(data, "clave_regimen");
  terms.issuer_regime = text_of(field(data, "issuer"), "default_clave_regimen");
  models::InvoiceFigures figures;
  try {
    figures = models::compute_figures(lines, terms);
  } catch (const std::invalid_argument& error) {
    // Changed to BadAmount because that is what build_records() catches: the invoice is then
    // skipped and reported instead of ending the whole export.
    throw BadAmount("items", error.what());
  }
  std::vector<RateRow> rows;
  for (const models::RateRow& figure : figures.rows) {
    const bool s1 = figure.operation_type == "S1";
    // As in the stored breakdown, rows other than S1 go under rate 0, so both sources give the
    // same row identity.
    const Decimal rate = s1 ? Decimal::from_double(figure.vat_rate) : Decimal{0};
    const Decimal re_rate = s1 ? Decimal::from_double(figure.surcharge_rate) : Decimal{0};
    const Decimal base = checked_money(figure.base, "base");
    const Decimal vat = checked_money(figure.vat, "vat");
    const Decimal re = checked_money(figure.surcharge, "surcharge");
    if (RateRow* row = row_for(rows, rate, figure.operation_type, re_rate)) {
      row->base += base;
      row->vat += vat;
      row->re += re;
    } else {
      rows.push_back({rate, figure.operation_type, base, vat, re_rate, re, {}});
    }
  }
  sort_rows(rows);
  return rows;
}

}  // namespace

// Null, false and empty text are 0, so fields left blank need no check by the caller. The value
// true, arrays, objects and text that does not parse throw std::invalid_argument.
Decimal decimal_of(const json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return Decimal{0};
  if (value.is_number_integer()) {
    // Unsigned values go through their text because those above 9223372036854775807 do not fit
    // int64_t.
    return value.is_number_unsigned() ? *Decimal::parse(value.dump())
                                      : Decimal{value.get<int64_t>()};
  }
  if (value.is_number_float()) return Decimal::from_double(value.get<double>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return Decimal{0};
    if (auto parsed = Decimal::parse(text)) return *parsed;
  }
  throw std::invalid_argument("not a number: " + utils::to_str(value));
}

Decimal money(const Decimal& value) { return utils::round_cents(value); }
Decimal money(const json& value) { return money(decimal_of(value)); }

Decimal checked_money(const Decimal& value, std::string_view what) {
  // The limit itself is refused too, and the test is on the size without sign, before rounding.
  // Callers thus get an amount in cents or a BadAmount carrying the name of the field.
  if (abs_of(value) >= MAX_AMOUNT) {
    throw BadAmount(std::string(what), value.to_string());
  }
  return money(value);
}

Decimal checked_money(const json& value, std::string_view what) {
  // Judged on the float itself, before any decimal is made of it.
  if (value.is_number_float() && !utils::amount_in_range(value.get<double>())) {
    throw BadAmount(std::string(what), utils::to_str(value));
  }
  return checked_money(decimal_of(value), what);
}

// Drops trailing zeros and avoids exponents, so 21.00 gives "21", 5.20 gives "5.2" and 10 stays
// "10". Tables and summaries group by this text, so equal rates must give equal keys.
std::string rate_key(const Decimal& rate) { return rate.normalize().to_plain(); }
std::string rate_key(const json& rate) { return rate_key(decimal_of(rate)); }

// Widens a code by putting zeros after its first three characters, so the group stays in front and
// the customer's part at the end: "4301234" at 10 digits becomes "430", three zeros and "1234",
// that is 4300001234. With digits at zero or below, the code is only stripped.
std::string pad_account(std::string_view account, int digits) {
  const std::string code = utils::strip(account);
  if (digits <= 0) return code;
  const size_t want = static_cast<size_t>(digits);
  // A code that is too long loses its end, so two codes that differ only past that width become
  // the same account.
  if (code.size() >= want) return code.substr(0, want);
  const std::string head = code.substr(0, std::min<size_t>(3, code.size()));
  const std::string rest = code.size() > 3 ? code.substr(3) : "";
  // Compared before subtracting because the sizes are unsigned: a width of 2 minus 3 would wrap to
  // a huge count of zeros.
  const size_t fill = want > 3 + rest.size() ? want - 3 - rest.size() : 0;
  return head + std::string(fill, '0') + rest;
}

// The order of the steps matters: the rows give the base, the base can give the withholding, and
// only with both is there a payable amount to set against the billed one. An amount out of range
// throws BadAmount and no partial record comes back.
AccountingRecord build_record(const json& inv) {
  const json empty = json::object();
  const json& data = field(inv, "data").is_object() ? field(inv, "data") : empty;
  AccountingRecord rec;
  const json& xml = field(inv, "xml_content");
  // The breakdown in the stored record wins because it holds the amounts as issued. Lines are
  // computed only when it states none, and an xml_content that is not text is read as empty.
  if (auto stored = record_rows(xml.is_string() ? xml.get<std::string>() : "")) {
    rec.rates = std::move(*stored);
  } else {
    rec.rates = line_rows(data, rec.warnings);
  }

  rec.irpf_rate = decimal_of(field(data, "irpf_rate"));
  Decimal base_total = *Decimal::parse("0.00");
  for (const RateRow& row : rec.rates) base_total += row.base;
  // A stored withholding is used even when it is 0. Only a missing one is worked out from the
  // rate: a base of 200.00 at 15 gives 200.00 * 15 / 100 = 30.00.
  rec.irpf = !field(data, "irpf_amount").is_null()
                 ? checked_money(field(data, "irpf_amount"), "irpf_amount")
                 : checked_money(base_total * rec.irpf_rate / HUNDRED, "irpf_amount");
  split_irpf(rec.rates, rec.irpf, base_total);

  // An invoice without a whole-number id gets 0.
  rec.id = field(inv, "id").is_number_integer() ? field(inv, "id").get<int64_t>() : 0;
  rec.number = text_of(inv, "full_invoice_number");
  rec.series = text_of(inv, "invoice_series");
  rec.num = field(inv, "invoice_number").is_null() ? json("") : field(inv, "invoice_number");
  rec.date = text_of(inv, "issue_date");
  const std::string stored_type = text_of(inv, "invoice_type");
  // A rectificative's type is read as the chains read it; another case is none.
  const bool rectificative = rectification_chains::is_rectificative_type(stored_type);
  rec.type = utils::upper(stored_type);
  // F3 is tested on the upper-cased type, so "f3" is a substitute as well, while the rectificative
  // test used the text as stored. Substitutes are not counted, which keeps them out of the journal
  // and the summed totals.
  rec.kind = rec.type == "F3" ? "substitute" : rectificative ? "refund" : "invoice";
  rec.counted = rec.type != "F3";
  rec.nif = text_of(inv, "recipient_nif");
  rec.name = text_of(inv, "recipient_name");
  rec.country = utils::upper(text_of(field(data, "recipient"), "country_code"));
  rec.customer_id = field(inv, "customer_id");
  rec.customer_account = text_of(inv, "customer_account");
  const std::string original = text_of(data, "original_invoice_number");
  if (rectificative && !original.empty()) {
    std::string text = text_of(data, "original_invoice_series") + "-" + original;
    // Leading hyphens go, so number 15 gives "15" without a series and "A-15" with series A. If
    // the text is nothing but hyphens the search finds no position, and std::min turns that into
    // the text's length, so substr() gives "" and does not throw.
    rec.rectified = text.substr(std::min(text.find_first_not_of('-'), text.size()));
  }
  rec.clave = text_of(data, "clave_regimen");
  if (rec.clave.empty()) rec.clave = "01";
  rec.base = base_total;
  rec.vat = *Decimal::parse("0.00");
  rec.recargo = *Decimal::parse("0.00");
  // Summed from the rounded rows, never recomputed from the base, so the totals match the rows to
  // the cent.
  for (const RateRow& row : rec.rates) {
    rec.vat += row.vat;
    rec.recargo += row.re;
  }
  rec.total = rec.base + rec.vat + rec.recargo;
  rec.payable = rec.total - rec.irpf;
  // Needs payable and the rows to be final. It may add a warning after those from the lines.
  settle_billed(rec, billed_total(inv, data, rec.irpf));
  rec.payment_type = text_of(data, "payment_type");
  return rec;
}

// Keeps the order of the input and leaves out invoices that raise BadAmount, so the result can be
// shorter than the rows. Pass null for skipped when only the log entry is wanted.
std::vector<AccountingRecord> build_records(const json& rows, std::vector<std::string>* skipped) {
  std::vector<AccountingRecord> records;
  records.reserve(rows.size());
  for (const json& row : rows) {
    try {
      records.push_back(build_record(row));
    } catch (const BadAmount& error) {
      const std::string number = text_of(row, "full_invoice_number");
      utils::get_logger("services.accounting_export_service")
          ->warn("invoice {} left out of the export: {}", number, error.what());
      // The number follows the first colon; preview() splits the text there, so the prefix must
      // not gain another one.
      if (skipped != nullptr) skipped->push_back("bad_amount:" + number);
    }
  }
  return records;
}

}  // namespace accounting

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.accounting_export_service");
}

json failure(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace

AccountingExportService::AccountingExportService(const PurchasesStorage& db) : db_(db) {}

// The period is resolved first, so a bad request throws PeriodError before the database is asked.
// Payments are fetched for the same days on their own, so one may belong to an invoice that is not
// among the records.
AccountingExportService::LoadedPeriod AccountingExportService::load(const std::string& issuer_nif,
                                                                    const json& period) const {
  accounting::Period resolved = accounting::resolve_period(period);
  const json rows =
      db_.get_invoices_for_accounting(issuer_nif, resolved.date_from, resolved.date_to);
  json payments = db_.get_payments_for_accounting(issuer_nif, resolved.date_from, resolved.date_to);
  std::vector<std::string> skipped;
  std::vector<accounting::AccountingRecord> records = accounting::build_records(rows, &skipped);
  return {std::move(records),          std::move(payments),       std::move(resolved.date_from),
          std::move(resolved.date_to), std::move(resolved.label), std::move(skipped)};
}

// Shows what an export would hold without writing a file. It uses the same load() as export_(), so
// both see the same invoices for the same data.
json AccountingExportService::preview(const std::string& issuer_nif, const json& period) const {
  const LoadedPeriod loaded = load(issuer_nif, period);
  json out = {{"ok", true},
              {"from", loaded.date_from},
              {"to", loaded.date_to},
              {"collections", loaded.payments.size()}};
  json summary = accounting::summarize(loaded.records);
  // Moves the summary's keys to the top level beside the period. This has to precede the loop
  // below, which appends to the "warnings" array that comes from the summary.
  for (auto& [key, value] : summary.items()) out[key] = std::move(value);
  for (const std::string& skipped : loaded.warnings) {
    // Cut at the first colon only, so an invoice number that contains a colon stays whole.
    out["warnings"].push_back(
        {{"number", skipped.substr(skipped.find(':') + 1)}, {"code", "bad_amount"}});
  }
  return out;
}

std::string AccountingExportService::default_filename(std::string_view fmt, const json& cfg,
                                                      const std::string& issuer_nif,
                                                      const std::string& issuer_name,
                                                      const json& period) const {
  const accounting::Period resolved = accounting::resolve_period(period);
  // The year is that of the first day: a range from 2023-12-15 to 2024-01-15 is named for 2023.
  const std::string year = utils::first_chars(resolved.date_from, 4);
  if (fmt == "aeat_xlsx")
    return accounting::aeat_filename(year, issuer_nif, cfg, issuer_name, "xlsx");
  if (fmt == "aeat_csv")
    return accounting::aeat_filename(year, issuer_nif, cfg, issuer_name, "csv");
  // This name is the same for every period, so exports saved to one folder under it share a path.
  if (fmt == "a3") return "SUENLACE.DAT";
  // Any format not named above gets the .csv ending; nothing is refused here, as export_() checks
  // the format.
  return "facturas_" + resolved.label + (fmt == "flat_xlsx" ? ".xlsx" : ".csv");
}

// Finds the invoices that the period's payments settle but that are not among its own records, so
// the journal can post those collections too.
std::vector<accounting::AccountingRecord> AccountingExportService::settled_earlier(
    const std::string& issuer_nif, const LoadedPeriod& loaded) const {
  std::unordered_set<int64_t> known;
  for (const accounting::AccountingRecord& rec : loaded.records) known.insert(rec.id);
  std::vector<accounting::AccountingRecord> out;
  for (const json& payment : loaded.payments) {
    const json& id = payment.at("invoice_id");
    // The set serves two ends: insert() fails both for an invoice of the period and for one
    // already fetched. Two payments of invoice 7 thus cause one lookup and one record.
    if (!id.is_number_integer() || !known.insert(id.get<int64_t>()).second) continue;
    const json row = db_.get_invoice_for_accounting(id.get<int64_t>());
    // The lookup goes by id alone, so the issuer is compared here to keep another issuer's invoice
    // out of the books.
    if (row.is_object() && row.value("issuer_nif", "") == issuer_nif) {
      std::vector<accounting::AccountingRecord> built =
          accounting::build_records(json::array({row}));
      for (accounting::AccountingRecord& rec : built) out.push_back(std::move(rec));
    }
  }
  return out;
}

// Bad formats and empty periods come back as a failure with a reason, before a writer is called. A
// period that cannot be resolved throws PeriodError instead, which the caller must handle.
json AccountingExportService::export_(std::string_view fmt, const std::filesystem::path& path,
                                      const json& cfg, const std::string& issuer_nif,
                                      const std::string& issuer_name, const json& period) const {
  // Checked before loading, and needed for the chain below, whose last two branches take whatever
  // format is left.
  if (std::find(FORMATS.begin(), FORMATS.end(), fmt) == FORMATS.end()) return failure("bad_format");
  const LoadedPeriod loaded = load(issuer_nif, period);
  // Invoices skipped for a bad amount are not records, so a period made up only of those also
  // gives "no_data".
  if (loaded.records.empty()) return failure("no_data");
  std::vector<std::string> warnings;
  if (fmt == "aeat_xlsx") {
    warnings = accounting::write_aeat_xlsx(path, loaded.records, cfg, issuer_nif, issuer_name,
                                           utils::first_chars(loaded.date_from, 4));
  } else if (fmt == "aeat_csv") {
    warnings = accounting::write_aeat_csv(path, loaded.records, cfg);
  } else if (fmt == "flat_xlsx") {
    warnings = accounting::write_flat_xlsx(path, loaded.records);
  } else if (fmt == "flat_csv") {
    warnings = accounting::write_flat_csv(path, loaded.records);
  } else if (cfg.value("include_collections", json(false)) == json(true)) {
    // Earlier invoices are looked up only when collections are wanted. The other branch passes an
    // empty array, so payments already loaded stay out of the file.
    warnings = a3_suenlace_writer::write_suenlace(path, loaded.records, cfg, loaded.payments,
                                                  settled_earlier(issuer_nif, loaded));
  } else {
    warnings = a3_suenlace_writer::write_suenlace(path, loaded.records, cfg, json::array());
  }
  // Skipped invoices are listed ahead of the writer's own warnings.
  warnings.insert(warnings.begin(), loaded.warnings.begin(), loaded.warnings.end());
  logger()->info("EXPORTACION_CONTABLE format={} documents={} path={}", fmt, loaded.records.size(),
                 path.string());
  return {{"ok", true},
          {"path", path.string()},
          {"documents", loaded.records.size()},
          {"warnings", warnings}};
}

}  // namespace qv::services
