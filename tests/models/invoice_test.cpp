/*
 * Follows whole invoices from construction or from_dict, through their totals, to the dictionary
 * that to_dict writes and back again. The clock matters in several tests: an invoice without a
 * generation timestamp is stamped on creation with Madrid local time and the matching zone code,
 * while a stored timestamp is kept as its text. Reading is tolerant for some fields and strict for
 * others, and the tests fix which is which. Others cover the totals of the earlier rule,
 * references to linked invoices, and what is written to the log when a stored date cannot be read.
 */
#include "models/invoice.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace qv::models {
namespace {

using namespace std::chrono;

// Written text tells 0 from 0.0, which a comparison of JSON numbers does not, and it fixes the key
// order as well.
std::string text(const json& value) { return utils::dump_json(value); }

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The quantity is the integer 1, so the price is the gross amount. The argument order is price,
// VAT, surcharge, discount.
InvoiceItem line(double unit_price, double vat_rate = 21.0, double recargo_rate = 0.0,
                 double discount = 0.0) {
  return InvoiceItem({.description = "l",
                      .quantity = 1,
                      .unit_price = unit_price,
                      .vat_rate = vat_rate,
                      .discount = discount,
                      .recargo_rate = recargo_rate});
}

// Takes a UTC time, so tests that expect Madrid time have to allow for one hour in January and two
// in July.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

// The rule of invoices stored before rounded parts: totals at full precision, then the
// dictionary's rounding (ties to even on the binary value).
struct TotalsCase {
  std::string name;
  std::vector<InvoiceItem> items;
  double irpf_rate;
  std::string subtotal;  // JSON text of the dictionary's values
  std::string total_vat;
  // An absent key and a zero surcharge are different results: a surcharge of 0.004 still writes
  // the key, with the value 0.0.
  std::string total_recargo;  // "" when the key is left out
  std::string irpf_amount;
  std::string total_amount;
};

TEST(InvoiceTest, TotalsAndTheirRoundingInTheDictionary) {
  // Ties are judged on the stored double: 0.125 and 0.375 are exact and go to the even cent, 0.12
  // and 0.38, while 2.675 is held slightly lower and gives 2.67. The withholding follows the sign
  // of the subtotal, so -100 - 21 + 15 = -106, but a negative rate is treated as none.
  const std::vector<TotalsCase> cases = {
      {"no lines: integer sums", {}, 15, "0", "0", "", "0.0", "0.0"},
      {"ten bases of 0.1 sum to exactly 1.0", std::vector<InvoiceItem>(10, line(0.1, 0.0)), 0,
       "1.0", "0.0", "", "0.0", "1.0"},
      {"0.125 is a tie and goes to even", {line(0.125, 0.0)}, 0, "0.12", "0.0", "", "0.0", "0.12"},
      {"0.375 goes up to the even neighbour",
       {line(0.375, 0.0)},
       0,
       "0.38",
       "0.0",
       "",
       "0.0",
       "0.38"},
      {"2.675 is held below the half", {line(2.675, 0.0)}, 0, "2.67", "0.0", "", "0.0", "2.67"},
      {"1.005 is held below the half", {line(1.005, 0.0)}, 0, "1.0", "0.0", "", "0.0", "1.0"},
      {"withholding on the subtotal", {line(1000.0)}, 15, "1000.0", "210.0", "", "150.0", "1060.0"},
      {"a surcharge total of 0.004 is written as 0.0",
       {line(0.1, 0.0, 4.0)},
       0,
       "0.1",
       "0.0",
       "0.0",
       "0.0",
       "0.1"},
      {"negative lines carry a negative withholding",
       {line(-100.0)},
       15,
       "-100.0",
       "-21.0",
       "",
       "-15.0",
       "-106.0"},
      {"a negative rate withholds nothing",
       {line(100.0)},
       -15,
       "100.0",
       "21.0",
       "",
       "0.0",
       "121.0"},
  };
  for (const TotalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule has to be named here, because a new invoice takes rounded_parts and would give 0.13
    // for 0.125.
    Invoice invoice({.invoice_number = "1",
                     .items = c.items,
                     .irpf_rate = c.irpf_rate,
                     .figures_rule = FiguresRule::binary_sums});
    json dict = invoice.to_dict();
    EXPECT_EQ(text(dict["subtotal"]), c.subtotal);
    EXPECT_EQ(text(dict["total_vat"]), c.total_vat);
    // contains() is asked first because operator[] on a missing key would add it as null, and the
    // text would be "null" instead of "".
    EXPECT_EQ(dict.contains("total_recargo") ? text(dict["total_recargo"]) : "", c.total_recargo);
    EXPECT_EQ(text(dict["irpf_amount"]), c.irpf_amount);
    EXPECT_EQ(text(dict["total_amount"]), c.total_amount);
  }
}

// Traced: 1000 less 10 % is 900.00, VAT at 21 % is 189.00 and the surcharge at 5.2 % is 46.80.
// That gives a cuota_total of 235.80 and an importe_total of 1135.80. Just the amount due takes
// off the 15 %, 135.00, and ends at 1000.80.
TEST(InvoiceTest, VerifactuTotalsLeaveTheWithholdingOut) {
  Invoice invoice(
      {.invoice_number = "1", .items = {line(1000.0, 21.0, 5.2, 10.0)}, .irpf_rate = 15});
  const InvoiceFigures figures = invoice_figures(invoice);
  EXPECT_EQ(figures.subtotal.to_plain(), "900.00");
  EXPECT_EQ(figures.total_vat.to_plain(), "189.00");
  EXPECT_EQ(figures.total_recargo.to_plain(), "46.80");
  EXPECT_EQ(figures.irpf.to_plain(), "135.00");
  EXPECT_EQ(figures.importe_total.to_plain(), "1135.80");
  EXPECT_EQ(figures.cuota_total.to_plain(), "235.80");
  EXPECT_EQ(figures.total.to_plain(), "1000.80");
  EXPECT_TRUE(invoice.has_discount());
  EXPECT_EQ(figures.total_discount.to_plain(), "100.00");
  // An invoice without lines still gives a figure with two decimals, not an error.
  EXPECT_EQ(invoice_figures(Invoice()).subtotal.to_plain(), "0.00");
}

TEST(InvoiceTest, NumbersAndLinkedInvoices) {
  Invoice invoice({.invoice_number = "2026-000001", .invoice_series = "F1"});
  EXPECT_EQ(invoice.full_invoice_number(), "F1-2026-000001");
  // With an empty series the hyphen goes too, so the number stands alone.
  invoice.invoice_series = "";
  EXPECT_EQ(invoice.full_invoice_number(), "2026-000001");

  Invoice rectificative({.invoice_number = "R-1",
                         .invoice_type = "R1",
                         .original_invoice_series = "A",
                         .original_invoice_number = "7",
                         .original_invoice_date = "2024-03-05"});
  // For an R1 invoice the link is built from the three original_ fields, with series and number
  // joined as in the invoice's own full number.
  EXPECT_EQ(rectificative.linked_invoices(),
            (std::vector<InvoiceReference>{{"A-7", "2024-03-05"}}));
  // A reference needs its date: without one, linked_invoices leaves the original out altogether.
  rectificative.original_invoice_date = "";
  EXPECT_TRUE(rectificative.linked_invoices().empty());
  rectificative.original_invoice_number = "";
  // With the number empty, the series stands without a trailing hyphen.
  EXPECT_EQ(rectificative.original_full_number(), "A");

  Invoice replacing({.invoice_number = "3",
                     .invoice_type = "F3",
                     .replaced_invoices = {{"T-1", "2024-01-02"}, {"T-2", ""}}});
  // For F3 the links come from replaced_invoices, and T-2 falls out because it has no date.
  EXPECT_EQ(replacing.linked_invoices(), (std::vector<InvoiceReference>{{"T-1", "2024-01-02"}}));
  // The list is still filled, but the type decides whether it is used.
  replacing.invoice_type = "F1";
  EXPECT_TRUE(replacing.linked_invoices().empty());
}

TEST(InvoiceTest, GenerationTimestampAndZoneCodeFollowTheMadridSeason) {
  {
    // The braces end this clock before the winter one is set. 08:30 UTC in July is 10:30 in
    // Madrid, so the zone code is 02.
    utils::ScopedFakeClock clock(utc(2025, 7, 10, 8, 30));
    Invoice summer;
    ASSERT_TRUE(summer.generation_timestamp);
    EXPECT_EQ(summer.generation_timestamp->text(), "2025-07-10T10:30:00+02:00");
    EXPECT_EQ(summer.timezone_offset, "02");

    Invoice given(
        {.generation_timestamp = RecordTimestamp(utils::DateTime{2025, 7, 1, 9, 0, 0, 0, 7200})});
    EXPECT_EQ(given.timezone_offset, "01");  // a given timestamp keeps the zone code it came with
    EXPECT_EQ(given.generation_timestamp->text(), "2025-07-01T09:00:00+02:00");
  }
  {
    utils::ScopedFakeClock clock(utc(2025, 1, 15, 11, 0));
    Invoice winter;
    EXPECT_EQ(winter.generation_timestamp->text(), "2025-01-15T12:00:00+01:00");
    EXPECT_EQ(winter.timezone_offset, "01");
    // A dictionary without a readable timestamp is stamped afresh, its zone code replaced.
    Invoice fresh = Invoice::from_dict({{"timezone_offset", "02"}});
    EXPECT_EQ(fresh.generation_timestamp->text(), "2025-01-15T12:00:00+01:00");
    EXPECT_EQ(fresh.timezone_offset, "01");
  }
}

TEST(InvoiceTest, StoredTimestampIsKeptEvenWhenItCannotBeRead) {
  utils::ScopedFakeClock clock(utc(2025, 1, 15, 11, 0));
  // A form the reader does not take (day first) must not be replaced by "now":
  // the record was fingerprinted with it.
  json stored = {{"invoice_number", "1"},
                 {"generation_timestamp", "01/07/2024 10:00:00 +02:00"},
                 {"timezone_offset", "02"}};
  Invoice invoice = Invoice::from_dict(stored);
  ASSERT_TRUE(invoice.generation_timestamp);
  // The timestamp object exists but yields no date, so code that needs a date has to check
  // date_time() before using it. The text is available in both cases.
  EXPECT_FALSE(invoice.generation_timestamp->date_time());
  EXPECT_EQ(invoice.generation_timestamp->text(), "01/07/2024 10:00:00 +02:00");
  // The timestamp was kept, so its zone code is kept with it, although the clock stands in winter.
  EXPECT_EQ(invoice.timezone_offset, "02");
  EXPECT_EQ(invoice.to_dict()["generation_timestamp"], "01/07/2024 10:00:00 +02:00");

  Invoice readable = Invoice::from_dict(
      {{"generation_timestamp", "2024-07-01T10:00:00.000005+02:00"}, {"timezone_offset", "02"}});
  // Microseconds survive reading and writing; losing them would change the text of the stored
  // record.
  EXPECT_EQ(readable.generation_timestamp->date_time()->microsecond, 5);
  EXPECT_EQ(readable.to_dict()["generation_timestamp"], "2024-07-01T10:00:00.000005+02:00");
  EXPECT_EQ(readable.timezone_offset, "02");
}

TEST(InvoiceTest, MinimalDictionaryHas33KeysInOrder) {
  // The generation timestamp is not given below, so the exact text at the end depends on this
  // clock.
  utils::ScopedFakeClock clock(utc(2025, 1, 15, 11, 0));
  // The issue date has no offset and is written without one, unlike the generation timestamp.
  Invoice invoice({.invoice_number = "1",
                   .issue_date = utils::DateTime{2025, 1, 15, 12, 0, 0, 0, std::nullopt}});
  json dict = invoice.to_dict();
  EXPECT_EQ(keys_of(dict), (std::vector<std::string>{"invoice_number",
                                                     "invoice_series",
                                                     "full_invoice_number",
                                                     "issue_date",
                                                     "due_date",
                                                     "issuer",
                                                     "recipient",
                                                     "items",
                                                     "banking",
                                                     "invoice_type",
                                                     "record_type",
                                                     "description",
                                                     "generation_timestamp",
                                                     "timezone_offset",
                                                     "payment_type",
                                                     "original_invoice_series",
                                                     "original_invoice_number",
                                                     "rectification_reason",
                                                     "original_invoice_date",
                                                     "logo_path",
                                                     "irpf_rate",
                                                     "recipient_type",
                                                     "irpf_amount",
                                                     "facturae_data",
                                                     "emitter_source",
                                                     "tercero_name",
                                                     "tercero_nif",
                                                     "environment",
                                                     "clave_regimen",
                                                     "subtotal",
                                                     "total_vat",
                                                     "total_amount",
                                                     "figures_rule"}));
  // Unset optional values such as due_date and logo_path appear as null, while keys such as
  // replaced_invoices and subsanacion are left out. Without lines, subtotal and total_vat are the
  // integer 0, but total_amount is 0.0.
  EXPECT_EQ(text(dict),
            R"({"invoice_number": "1", "invoice_series": "", "full_invoice_number": "1", )"
            R"("issue_date": "2025-01-15T12:00:00", "due_date": null, )"
            R"("issuer": {"name": "", "address": "", "nif": "", "email": "", "phone": "", )"
            R"("default_clave_regimen": "01", "is_manager": false}, )"
            R"("recipient": {"name": "", "address": "", "nif": "", "email": "", "phone": ""}, )"
            R"("items": [], "banking": {"bank_name": "", "iban": "", "swift": ""}, )"
            R"("invoice_type": "F1", "record_type": "S0", "description": "", )"
            R"("generation_timestamp": "2025-01-15T12:00:00+01:00", "timezone_offset": "01", )"
            R"("payment_type": "01", "original_invoice_series": "", )"
            R"("original_invoice_number": "", "rectification_reason": "", )"
            R"("original_invoice_date": "", "logo_path": null, "irpf_rate": 0.0, )"
            R"("recipient_type": "company", "irpf_amount": 0.0, "facturae_data": null, )"
            R"("emitter_source": "normal", "tercero_name": null, "tercero_nif": null, )"
            R"("environment": "local_compliance", "clave_regimen": "", "subtotal": 0, )"
            R"("total_vat": 0, "total_amount": 0.0, "figures_rule": "rounded_parts"})");
}

// The five keys beyond the minimal 33 are replaced_invoices, subsanacion, the two previous_invoice
// keys and total_recargo. db_id, pay_link and prepaid_amount are set as well, to show that they do
// not reach the dictionary.
TEST(InvoiceTest, FullDictionaryHas38KeysAndReadsBack) {
  Invoice invoice(
      {.invoice_number = "000123",
       .invoice_series = "F3",
       .issue_date = utils::DateTime{2025, 7, 1, 9, 30, 0, 0, std::nullopt},
       .due_date = utils::DateTime{2025, 7, 31, 0, 0, 0, 0, std::nullopt},
       .issuer = Issuer{.name = "Taller", .address = "C/ Mayor 1", .nif = "B12345678"},
       .recipient = Recipient({.name = "Cliente", .address = "C/ Sol", .nif = "X"}),
       .items = {line(100.0, 21.0, 5.2), line(10.0, 10.0, 1.4, 5.0)},
       .banking = {.bank_name = "Banco", .iban = "ES91 2100", .swift = "CAIXESBB"},
       .invoice_type = "F3",
       .description = "Sustitución",
       .generation_timestamp = RecordTimestamp(utils::DateTime{2025, 7, 1, 9, 30, 1, 250000, 7200}),
       .timezone_offset = "02",
       .replaced_invoices = {{"T-1", "2025-06-30"}},
       .logo_path = "logo.png",
       .irpf_rate = 15.0,
       .facturae_data = FacturaeData{.shipping_channel = "public",
                                     .oficina_contable = "L01",
                                     .organo_gestor = "L02",
                                     .unidad_tramitadora = "L03"},
       .emitter_source = "tercero",
       .tercero_name = "Gestoría",
       .tercero_nif = "B87654321",
       .environment = "production",
       .clave_regimen = "18",
       .subsanacion = true,
       .previous_invoice_number = "F3-000122",
       .previous_invoice_date = "",
       .db_id = 9,
       .pay_link = {{"id", "plink"}, {"url", "u"}, {"amount", 1}},
       .prepaid_amount = 20.0});
  json dict = invoice.to_dict();
  EXPECT_EQ(dict.size(), 38u);
  std::vector<std::string> keys = keys_of(dict);
  // Position 29 is clave_regimen, one further than in the minimal dictionary because
  // replaced_invoices has gone in at 19.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 29, keys.end()),
            (std::vector<std::string>{"clave_regimen", "subsanacion", "previous_invoice_number",
                                      "previous_invoice_date", "subtotal", "total_vat",
                                      "total_recargo", "total_amount", "figures_rule"}));
  EXPECT_EQ(keys[19], "replaced_invoices");
  // The date is empty and still written, so an empty value here does not remove the key.
  EXPECT_EQ(dict["previous_invoice_date"], "");
  EXPECT_EQ(dict["generation_timestamp"], "2025-07-01T09:30:01.250000+02:00");
  // The surcharges are rounded by row: 100 x 5.2 % = 5.20, and 10 less 5 % is 9.50, of which 1.4 %
  // is 0.133, so 0.13.
  EXPECT_EQ(text(dict["total_recargo"]), "5.33");
  EXPECT_EQ(text(dict["subtotal"]), "109.5");

  Invoice back = Invoice::from_dict(dict);
  EXPECT_EQ(back, invoice);  // the run-time fields are not part of the comparison
  // These three come back at their defaults, so a caller that needs them has to set them again
  // after from_dict.
  EXPECT_FALSE(back.db_id);
  EXPECT_TRUE(back.pay_link.is_null());
  EXPECT_EQ(back.prepaid_amount, 0.0);
  // Equality ignores some fields, so the text is compared too: a second writing has to repeat the
  // first exactly.
  EXPECT_EQ(text(back.to_dict()), text(dict));
}

TEST(InvoiceTest, FromDictOfAnEmptyDictionaryGivesTheDefaults) {
  // Both the issue date and the zone code come from this clock; the July date is what makes the
  // code 02 below.
  utils::ScopedFakeClock clock(utc(2025, 7, 10, 8, 30));
  Invoice invoice = Invoice::from_dict(json::object());
  EXPECT_EQ(invoice.invoice_number, "");
  EXPECT_EQ(invoice.issue_date, utils::now_local());
  EXPECT_FALSE(invoice.due_date);
  EXPECT_EQ(invoice.issuer, Issuer{});
  EXPECT_EQ(invoice.recipient, Recipient{});
  EXPECT_TRUE(invoice.items.empty());
  EXPECT_EQ(invoice.invoice_type, "F1");
  EXPECT_EQ(invoice.record_type, "S0");
  EXPECT_EQ(invoice.timezone_offset, "02");
  EXPECT_EQ(invoice.environment, "local_compliance");
  EXPECT_EQ(invoice.emitter_source, "normal");
  EXPECT_EQ(invoice.recipient_type, "company");
  EXPECT_FALSE(invoice.facturae_data);
  EXPECT_FALSE(invoice.subsanacion);
}

// Pairs a raw JSON value with its normalised text. The value is JSON, not a string, so that
// numbers and null can be tried as well.
struct CodeCase {
  json value;
  std::string expected;
};

TEST(InvoiceTest, FromDictNormalisesItsCodes) {
  // Codes are trimmed and put in lower case before they are matched. A text that matches none
  // gives the default, here "normal", and below "local_compliance" for the environment.
  const std::vector<CodeCase> emitter = {{" Tercero ", "tercero"},
                                         {"third", "normal"},
                                         {"", "normal"},
                                         {nullptr, "normal"},
                                         {"DESTINATARIO", "destinatario"}};
  for (const CodeCase& c : emitter) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Invoice::from_dict({{"emitter_source", c.value}}).emitter_source, c.expected);
  }
  const std::vector<CodeCase> environment = {{"PRODUCTION", "production"},
                                             {"test", "local_compliance"},
                                             {" preproduction", "preproduction"}};
  for (const CodeCase& c : environment) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Invoice::from_dict({{"environment", c.value}}).environment, c.expected);
  }
  // The key is a whole number from 1 to 20, written with two digits. Extra leading zeros are
  // accepted, so "0000000000012" gives 12, but 3.0 is refused both as text and as a float.
  // Anything outside the range becomes empty and not an error.
  const std::vector<CodeCase> regime = {{3, "03"},
                                        {"3", "03"},
                                        {" 03 ", "03"},
                                        {"007", "07"},
                                        {"20", "20"},
                                        {"21", ""},
                                        {"0", ""},
                                        {"-1", ""},
                                        {"3.0", ""},
                                        {3.0, ""},
                                        {nullptr, ""},
                                        {"03a", ""},
                                        {"0000000000012", "12"}};
  for (const CodeCase& c : regime) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Invoice::from_dict({{"clave_regimen", c.value}}).clave_regimen, c.expected);
  }
}

TEST(InvoiceTest, FromDictToleratesWhatThePartySaysAndRefusesTheRest) {
  EXPECT_EQ(Invoice::from_dict({{"irpf_rate", "15"}}).irpf_rate, 15.0);
  EXPECT_EQ(Invoice::from_dict({{"irpf_rate", 15}}).irpf_rate, 15.0);
  // Empty text and an empty object both count as no lines, while null and non-empty values of the
  // wrong type are refused further down.
  EXPECT_EQ(Invoice::from_dict({{"items", ""}}).items.size(), 0u);
  EXPECT_EQ(Invoice::from_dict({{"items", json::object()}}).items.size(), 0u);
  EXPECT_FALSE(Invoice::from_dict({{"tercero_name", ""}}).tercero_name);
  EXPECT_EQ(Invoice::from_dict({{"previous_invoice_number", nullptr}}).previous_invoice_number, "");
  EXPECT_FALSE(Invoice::from_dict({{"facturae_data", json::object()}}).facturae_data);
  // Any text that is not empty would be true in this sense; the word itself is not looked up in
  // the assertion's favour by a bool value.
  EXPECT_TRUE(Invoice::from_dict({{"subsanacion", "yes"}}).subsanacion);
  EXPECT_EQ(Invoice::from_dict({{"original_invoice_date", "05/03/2024"}}).original_invoice_date,
            "2024-03-05");
  // due_date is read as ISO text, so the day-first form that original_invoice_date accepts leaves
  // it unset.
  EXPECT_FALSE(Invoice::from_dict({{"due_date", "31/12/2024"}}).due_date);
  // The value here is one object and not a list of them, so no reference is read from it.
  EXPECT_TRUE(
      Invoice::from_dict({{"replaced_invoices", {{"number", "x"}}}}).replaced_invoices.empty());

  // These throw because a silent default could change the invoice: a lost rate alters the amount
  // due and lost lines alter the totals. The rate takes no decimal comma, unlike a line's
  // discount, and an issuer is refused for one wrong field inside it.
  const std::vector<json> refused = {
      json::array(),
      {{"irpf_rate", nullptr}},
      {{"irpf_rate", "15,5"}},
      {{"irpf_rate", "inf"}},
      {{"irpf_rate", json::array()}},
      {{"items", nullptr}},
      {{"items", 3}},
      {{"items", "ab"}},
      {{"items", {{"description", "x"}}}},
      {{"items", json::array({"text"})}},
      {{"issuer", nullptr}},
      {{"recipient", "x"}},
      {{"banking", json::array({1})}},
      {{"facturae_data", "public"}},
      {{"emitter_source", 5}},
      {{"environment", json::array({"production"})}},
      {{"issuer", {{"currency", 978}}}},
  };
  for (const json& data : refused) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(Invoice::from_dict(data), std::invalid_argument);
  }
}

TEST(InvoiceTest, SafeParseDateReadsIsoTextAndFallsBack) {
  // A date far from the present makes it plain that the result is the fallback and not the current
  // time.
  const utils::DateTime fallback{2000, 1, 1, 0, 0, 0, 0, std::nullopt};
  EXPECT_EQ(safe_parse_date("", fallback), fallback);
  EXPECT_EQ(safe_parse_date(0, fallback), fallback);
  EXPECT_EQ(safe_parse_date("2024-13-45", fallback), fallback);
  // The digits would form a date, but a number is not read as text.
  EXPECT_EQ(safe_parse_date(20240305, fallback), fallback);
  EXPECT_EQ(safe_parse_date("2024-03-05"), (utils::DateTime{2024, 3, 5, 0, 0, 0, 0, std::nullopt}));
  // A space may stand in place of the T, and Z is kept as an offset of 0, which differs from
  // having no offset.
  EXPECT_EQ(safe_parse_date("2024-03-05 10:20:30Z"),
            (utils::DateTime{2024, 3, 5, 10, 20, 30, 0, 0}));
  // Without a fallback argument the result is empty, so callers have to check it before use.
  EXPECT_FALSE(safe_parse_date("not a date"));
}

// Every message of the records' one logger while it lives.
class LogCapture {
 public:
  // The sink goes onto the shared logger that the code under test writes to. sink_ is declared
  // after logger_, but both are initialised before this body runs.
  LogCapture() : logger_(utils::get_logger("models.invoice")) { logger_->sinks().push_back(sink_); }
  // This takes off the last sink, whichever it is, so captures must end in the reverse order of
  // their start and no other sink may be added in between.
  ~LogCapture() { logger_->sinks().pop_back(); }
  // A copy would run the destructor a second time and remove a sink that it had not added.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      // The level name is a view with a length, so the string is built from both instead of
      // relying on a terminating zero.
      std::string level(spdlog::level::to_string_view(msg.level).data(),
                        spdlog::level::to_string_view(msg.level).size());
      out.push_back(level + ": " + std::string(msg.payload.begin(), msg.payload.end()));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // The buffer holds 16 messages and drops the oldest beyond that, which is enough for the few
  // that a test expects.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

TEST(InvoiceTest, OnlyAnUnreadableStoredDateIsLogged) {
  struct LogCase {
    json value;
    std::vector<std::string> messages;
  };
  // Empty text, null and false mean that no date was stored, so they pass silently. Otherwise the
  // message quotes the value: text in single quotes, text with an apostrophe in double quotes, and
  // a number without quotes.
  const std::vector<LogCase> cases = {
      {"", {}},
      {nullptr, {}},
      {false, {}},
      {"2024-03-05T10:20:30+01:00", {}},
      {"2024-13-45", {"warning: Invalid date in database: '2024-13-45', using fallback"}},
      {"it's", {R"(warning: Invalid date in database: "it's", using fallback)"}},
      {20240305, {"warning: Invalid date in database: 20240305, using fallback"}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // A new capture for each case starts with an empty buffer, so messages of an earlier case
    // cannot be counted again.
    LogCapture capture;
    safe_parse_date(c.value);
    EXPECT_EQ(capture.messages(), c.messages);
  }
  LogCapture capture;
  // The quantity, discount, regime key and reference date are all unusable, yet nothing is logged:
  // their readers fall back quietly. The issue date is readable, so it gives no warning either.
  Invoice::from_dict({{"issue_date", "2024-03-05"},
                      {"items", {{{"quantity", "x"}, {"discount", "y"}}}},
                      {"irpf_rate", "15"},
                      {"clave_regimen", "99"},
                      {"replaced_invoices", {{{"number", "1"}, {"date", "bad"}}}}})
      .to_dict();
  EXPECT_TRUE(capture.messages().empty());
}

TEST(InvoiceTest, ReferenceDatesAndReferences) {
  // Day-first dates may use slashes or hyphens but carry no time, while the ISO order takes
  // hyphens and may carry one. The day must exist, so 31/02/2024 gives empty text. Single digits
  // are padded, and 5-3-2024 becomes 2024-03-05.
  const std::vector<CodeCase> dates = {{"05/03/2024", "2024-03-05"},
                                       {"  05/03/2024 ", "2024-03-05"},
                                       {"5-3-2024", "2024-03-05"},
                                       {"2024-03-05T10:20:30", "2024-03-05"},
                                       {"2024-3-5", "2024-03-05"},
                                       {"5/3/2024 10:00", ""},
                                       {"5/3/2024  10", ""},
                                       {"2024-03- 5", ""},
                                       {"2024/03/05", ""},
                                       {"31/02/2024", ""},
                                       {"05.03.2024", ""},
                                       {nullptr, ""},
                                       {0, ""}};
  for (const CodeCase& c : dates) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_ref_date(c.value), c.expected);
  }
  // A single object is not taken as a list of one.
  EXPECT_TRUE(parse_refs({{"number", "1"}}).empty());
  // Entries that are not objects or have no usable number are skipped, and 0 counts as none.
  // Numbers become trimmed text and unknown keys are ignored. T-9 stays although it has no date;
  // it is linked_invoices that later leaves such entries out.
  json refs = json::array({"text",
                           {{"date", "05/03/2024"}},
                           {{"number", 0}},
                           {{"number", 123}, {"date", "05/03/2024"}, {"extra", 1}},
                           {{"number", " T-9 "}}});
  EXPECT_EQ(parse_refs(refs), (std::vector<InvoiceReference>{{"123", "2024-03-05"}, {"T-9", ""}}));
}

}  // namespace
}  // namespace qv::models
