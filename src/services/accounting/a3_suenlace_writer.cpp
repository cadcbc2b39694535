/*
 * Turns accounting records and payments into fixed-width lines and writes them as one file.
 * write_suenlace calls build_lines, which formats values with amount, rate_field and
 * squeeze_document and passes them by name to record, where LAYOUT decides their place and width.
 * Each counted record gives its invoice line, its rate lines and, for a refund that names one, the
 * rectified document; the collections follow after all records. The lines are complete before the
 * file is written, so an amount that does not fit leaves the file at that path as it was.
 */
#include "services/accounting/a3_suenlace_writer.h"

#include <algorithm>

#include "utils/atomic_file.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services::a3_suenlace_writer {

using accounting::AccountingRecord;
using utils::Decimal;

namespace {

// Ten integer digits, the point and two decimals fill the 13 places after the sign, so
// 9999999999.99 is the largest magnitude that fits.
const Decimal LIMIT = *Decimal::parse("10000000000");

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, and so below
// 0x20, or not below 0x7F.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The text rule in Windows-1252 bytes, one byte per character.
std::string field_bytes(std::string_view value) {
  // Printable ASCII has the same bytes in UTF-8 and Windows-1252, so it needs no conversion.
  if (plain_ascii(value)) return std::string(value);
  std::string spaced;
  spaced.reserve(value.size());
  utils::for_each_code_point(value, [&](std::size_t begin, std::size_t end, int32_t c) {
    // A control such as a line break would split the record.
    const bool control = (c >= 0 && c < 0x20) || (c >= 0x80 && c < 0xA0);
    if (control) {
      spaced += ' ';
    } else {
      spaced.append(value.substr(begin, end - begin));
    }
    return true;
  });
  // Marks go before the encoding, so "ñ" is written as "n", while "€" has nothing to decompose and
  // keeps its Windows-1252 byte.
  return utils::encode_cp1252(utils::decompose_without_marks(spaced), '?');
}

std::string ascii_alnum(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The last `count` code points of a text.
std::string last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = utils::char_count(text);
  if (total <= count) return std::string(text);
  // Skips the bytes of the leading characters, so the cut falls between characters and not inside
  // a multi-byte one.
  return std::string(text.substr(utils::first_chars(text, total - count).size()));
}

std::string without_dashes(std::string text) {
  std::erase(text, '-');
  return text;
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

}  // namespace

// Encodes and decodes again, which shows the caller in UTF-8 what a field would hold before it is
// cut to its width.
std::string ascii_text(std::string_view value) { return utils::decode_cp1252(field_bytes(value)); }

std::string amount(const Decimal& value) {
  const Decimal cents = accounting::money(value);
  const bool negative = cents < Decimal{0};
  const Decimal magnitude = negative ? -cents : cents;
  if (magnitude >= LIMIT) {
    throw std::out_of_range("the amount " + cents.to_plain() + " does not fit an A3 field");
  }
  std::string digits = magnitude.to_plain();
  if (digits.starts_with("-")) digits.erase(0, 1);  // a negative zero
  // "1000.00" has 7 characters and gets 6 zeros. The min keeps the unsigned subtraction from
  // wrapping around on a longer text.
  digits.insert(0, 13 - std::min<std::size_t>(13, digits.size()), '0');
  return (negative ? "-" : "+") + digits;
}

// A rate of 5.2 becomes 520 and then "00520". Five digits hold rates up to 999.99.
std::string rate_field(const Decimal& rate) {
  std::string digits =
      (accounting::money(rate) * Decimal{100}).quantize(0, utils::Rounding::half_up).to_plain();
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return digits;
}

// The number has priority and the series takes the places it leaves, with at least four reserved
// for the number. Series "FAC-2024" with number "0012" gives "FAC202" and "0012"; series "A" with
// "12" gives "A000000012". A number of 12 digits leaves no room for the series and keeps its last
// ten.
std::string squeeze_document(std::string_view series, std::string_view number,
                             std::string_view full) {
  std::string num(number.substr(std::min(number.find_first_not_of('0'), number.size())));
  // A number made only of zeros lost them all in the line above and comes back as a single 0; an
  // empty one stays empty and is handled below.
  if (num.empty() && !number.empty()) num = "0";
  const std::string clean_series = ascii_alnum(series);
  if (num.empty()) return last_chars(ascii_alnum(full.empty() ? series : full), 10);
  const std::size_t num_len = utils::char_count(num);
  const std::size_t keep = 10 - std::min<std::size_t>(10, std::max<std::size_t>(num_len, 4));
  const std::string prefix = clean_series.substr(0, keep);
  const std::size_t width = 10 - prefix.size();
  std::string tail = last_chars(num, width);
  const std::size_t tail_len = utils::char_count(tail);
  if (tail_len < width) tail.insert(0, width - tail_len, '0');
  return prefix + tail;
}

std::string record(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string line(RECORD_WIDTH, ' ');
  for (const auto& [name, value] : fields) {
    const auto field =
        std::find_if(LAYOUT.begin(), LAYOUT.end(),
                     [&name = name](const LayoutField& f) { return f.name == name; });
    if (field == LAYOUT.end()) throw std::invalid_argument("no A3 field " + std::string(name));
    // Encoding comes before measuring, so that the length and the cut count the bytes of the file.
    const std::string bytes = field_bytes(value);
    // Replaces exactly as many spaces as it puts bytes in, which keeps the line at its full width
    // and the other fields at their offsets.
    line.replace(field->offset, std::min(bytes.size(), field->width), bytes, 0, field->width);
  }
  return line;
}

std::vector<std::string> build_lines(const std::vector<AccountingRecord>& records, const json& cfg,
                                     const json& payments,
                                     const std::vector<AccountingRecord>& settled) {
  // The code is padded on the left and cut on the right to five characters: "7" gives "00007" and
  // "1234567" gives "12345".
  std::string company = text_of(cfg.value("a3_company", json("")));
  if (company.size() < 5) company.insert(0, 5 - company.size(), '0');
  company.resize(5);
  // An amount that does not fit fails the export, naming the document.
  const auto fitted = [](const AccountingRecord& rec, const Decimal& value) {
    try {
      return amount(value);
    } catch (const std::out_of_range& e) {
      throw A3Error("invoice " + rec.number + ": " + e.what());
    }
  };
  std::vector<std::string> lines;
  for (const AccountingRecord& rec : records) {
    if (!rec.counted) continue;
    const bool refund = rec.kind == "refund";
    // Every amount of an invoice and its details is written as an absolute value; only a
    // record that goes against its type (a rectification that raises the invoice) is written
    // negative as a whole, never one stray detail.
    const bool against = refund ? rec.payable > Decimal{0} : rec.payable < Decimal{0};
    // Drops the value's own sign and applies the record's. A refund with payable -121 writes its
    // base of -100 as +100; with payable +121 it writes the base as -100.
    const auto relative = [&](const Decimal& value) {
      const Decimal magnitude = value.is_negative() ? -value : value;
      return against ? -magnitude : magnitude;
    };
    const std::string type = refund ? "2" : "1";
    const std::string date = without_dashes(rec.date);
    const std::string document = squeeze_document(rec.series, text_of(rec.num), rec.number);
    const std::string customer = accounting::customer_account(cfg, rec);
    lines.push_back(record({{"company", company},
                            {"date", date},
                            {"type", type},
                            {"account", customer},
                            {"text", rec.name.empty() ? rec.nif : rec.name},
                            {"document", document},
                            {"amount1", fitted(rec, relative(rec.billed))},
                            {"amount2", fitted(rec, relative(rec.irpf))},
                            {"nif", rec.nif}}));
    // These lines repeat the date and document of the invoice line. A row without surcharge passes
    // empty texts, which leave spaces in the re_rate and re_amount columns instead of zeros.
    for (const accounting::RateRow& row : rec.rates) {
      lines.push_back(
          record({{"company", company},
                  {"date", date},
                  {"type", "9"},
                  {"account", accounting::account_for(cfg, "sales", row.rate)},
                  {"text", "Base " + accounting::rate_key(row.rate) + "%"},
                  {"document", document},
                  {"amount1", fitted(rec, relative(row.base))},
                  {"amount2", fitted(rec, relative(row.vat))},
                  {"rate", rate_field(row.rate)},
                  {"account2", accounting::account_for(cfg, "vat", row.rate)},
                  {"re_rate", row.re.is_zero() ? "" : rate_field(row.re_rate)},
                  {"re_amount", row.re.is_zero() ? "" : fitted(rec, relative(row.re))}}));
    }
    if (refund && !rec.rectified.empty()) {
      // The last dash separates series and number: "F-2024-0012" gives "F-2024" and "0012",
      // squeezed to "F202400012". Without a dash the whole text counts as the number.
      const std::size_t dash = rec.rectified.rfind('-');
      const std::string series = dash == std::string::npos ? "" : rec.rectified.substr(0, dash);
      const std::string number =
          dash == std::string::npos ? rec.rectified : rec.rectified.substr(dash + 1);
      lines.push_back(record({{"company", company},
                              {"date", date},
                              {"type", "4"},
                              {"account", customer},
                              {"text", "Rectifica " + rec.rectified},
                              {"document", document},
                              {"account2", squeeze_document(series, number, rec.rectified)}}));
    }
  }
  if (!payments.is_array()) return lines;
  // Searches the settled records too, so that a collection of an earlier invoice finds its
  // customer and document. A payment for which no counted record is found gives no line.
  const accounting::RecordsById known(records, settled);
  for (const json& payment : payments) {
    const AccountingRecord* settles = known.counted_for(payment);
    if (settles == nullptr) continue;
    const AccountingRecord& rec = *settles;
    // The document is squeezed from the same three values as on the invoice line, so both carry
    // the same text. The amount keeps its own sign here: `relative` is not applied.
    lines.push_back(
        record({{"company", company},
                {"date", without_dashes(text_of(payment.value("payment_date", json(""))))},
                {"type", "0"},
                {"account", accounting::customer_account(cfg, rec)},
                {"text", "Cobro " + rec.number},
                {"document", squeeze_document(rec.series, text_of(rec.num), rec.number)},
                {"amount1", fitted(rec, accounting::money(payment.value("amount", json())))},
                {"account2", accounting::treasury_account(cfg, rec)}}));
  }
  return lines;
}

std::vector<std::string> write_suenlace(const std::filesystem::path& path,
                                        const std::vector<AccountingRecord>& records,
                                        const json& cfg, const json& payments,
                                        const std::vector<AccountingRecord>& settled) {
  std::string bytes;
  // The lines are already in Windows-1252, so they are joined as they are; each takes 256 bytes
  // with its line end.
  for (const std::string& line : build_lines(records, cfg, payments, settled)) {
    bytes += line;
    bytes += "\r\n";
  }
  utils::write_file_atomically(path, bytes, 0644);
  return {"a3_beta"};
}

}  // namespace qv::services::a3_suenlace_writer
