/*
 * Follows invoice rows from a single sheet row up to a whole file. validate_invoice_row accepts or
 * refuses one row, build_invoice_from_rows turns the rows of one reference into a JSON payload,
 * and parse_invoices_csv does both for a CSV or workbook, grouping the accepted rows in between.
 * The errors list carries refusals as well as notes on invoices that are kept, so the cases check
 * it together with the returned value. The clock stands at 14 March 2025 for building and reading,
 * because the issue date is compared with today.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "support/test_env.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using json = nlohmann::ordered_json;
using qv::testing::run_command;
using qv::testing::write_file;

// 14 March 2025 at noon UTC: the same day in any zone the tests run in.
std::chrono::system_clock::time_point march_14() {
  // The same day as the issue_date in good_row, so a build from unchanged rows adds no note about
  // a moved date.
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{12};
}

// Every known column is first set to blank, then the given cells are laid over it, so a row looks
// like one read from a sheet with the full header. Cell values must be JSON strings:
// get<std::string> throws on a number.
SheetRow sheet_row(const json& cells) {
  SheetRow row;
  for (std::string_view key : CSVService::INVOICES_HEADERS) row.set(std::string(key), "");
  for (const auto& [key, value] : cells.items()) row.set(key, value.get<std::string>());
  return row;
}

// A row every check accepts; cases change one or two cells.
json good_row() {
  // The NIF letter is a checksum: 12345678 divided by 23 leaves 14, which stands for Z. The
  // columns not named here stay blank and rely on being optional.
  return {{"invoice_ref", "INV001"},    {"recipient_nif", "12345678Z"}, {"recipient_name", "ACME"},
          {"issue_date", "14/03/2025"}, {"item_description", "Hora"},   {"quantity", "2"},
          {"unit_price", "40"}};
}

// Only the first refusal is returned, so the order of the checks shows. With F4 and a blank
// reference the type is named, and with a blank description and quantity the description is. An F2
// row may go without NIF and name, but a NIF that is given is still checked.
TEST(CsvInvoiceRows, EachCheckRefusesWithItsMessage) {
  // Numbers take a decimal comma, and discount and VAT also a percent sign. "nan" and "inf" need
  // their own cases because common number parsers accept them, and nan fails every range
  // comparison. Payment "1" and "001" both mean 01, but "1.0" is not a whole number. Regime "7"
  // passes as 07, "4" is a number outside the list, and "7a" is no code. A date of 2020 passes
  // here, since moving it to today is left to the build.
  const struct {
    // Cells laid over good_row. A braced list of name and text pairs becomes a JSON object, even
    // when it holds one pair.
    json change;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{{"invoice_type", "F4"}, {"invoice_ref", ""}},
       "Invalid invoice_type: F4. Must be F1, F2, or F3"},
      {{{"invoice_type", "f2 - factura simplificada"},
        {"recipient_nif", ""},
        {"recipient_name", ""}},
       nullptr},
      {{{"recipient_nif", ""}, {"recipient_name", ""}}, "'recipient_nif' is required"},
      {{{"recipient_name", ""}}, "'recipient_name' is required"},
      {{{"item_description", ""}, {"quantity", ""}}, "'item_description' is required"},
      {{{"invoice_type", "F2"}, {"recipient_nif", "12345678A"}},
       "Invalid recipient_nif '12345678A': Invalid NIF checksum. Expected letter: Z"},
      {{{"recipient_nif", "X1234567L"}}, nullptr},
      {{{"recipient_nif", "DE123456789"}},
       "Invalid recipient_nif 'DE123456789': NIF must be 9 characters, got 11"},
      {{{"issue_date", "2025/03/14"}},
       "Invalid issue_date format: 2025/03/14. Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"},
      {{{"issue_date", "01/01/2020"}}, nullptr},
      {{{"due_date", "31/04/2025"}}, "Invalid due_date format: 31/04/2025"},
      {{{"quantity", "0"}}, "Quantity must be greater than 0"},
      {{{"quantity", "-2"}}, "Quantity must be greater than 0"},
      {{{"quantity", "abc"}}, "Invalid quantity: abc"},
      {{{"quantity", "nan"}}, "Invalid quantity: nan"},
      {{{"quantity", "inf"}}, "Invalid quantity: inf"},
      {{{"quantity", "1,5"}}, nullptr},
      {{{"unit_price", "0"}}, nullptr},
      {{{"unit_price", "-0.01"}}, "Unit price cannot be negative"},
      {{{"unit_price", "nan"}}, "Invalid unit_price: nan"},
      {{{"discount", "10%"}}, nullptr},
      {{{"discount", "12,5 %"}}, nullptr},
      {{{"discount", "%"}}, nullptr},
      {{{"discount", "150"}}, "Discount must be between 0 and 100"},
      {{{"discount", "-5"}}, "Discount must be between 0 and 100"},
      {{{"discount", "nan"}}, "Discount must be between 0 and 100"},
      {{{"discount", "diez"}}, "Invalid discount: diez"},
      {{{"operation_type", "e2 - Exenta"}}, nullptr},
      {{{"operation_type", "X9"}},
       "Invalid operation_type 'X9'. Must be one of S1, S2, E1, E2, E3, E4, E5, E6, N1, N2 or "
       "empty."},
      {{{"vat_rate", "7"}}, "Invalid VAT rate: 7.0. Must be 0, 4, 10, or 21"},
      {{{"vat_rate", "12,5"}}, "Invalid VAT rate: 12.5. Must be 0, 4, 10, or 21"},
      {{{"vat_rate", "siete"}}, "Invalid vat_rate: siete"},
      {{{"vat_rate", "21%"}}, nullptr},
      {{{"vat_rate", "21,0"}}, nullptr},
      {{{"payment_type", "1"}}, nullptr},
      {{{"payment_type", "001"}}, nullptr},
      {{{"payment_type", "01 - Transferencia bancaria"}}, nullptr},
      {{{"payment_type", "1.0"}}, "Invalid payment_type: 1.0. Must be 01-05"},
      {{{"payment_type", "6"}}, "Invalid payment_type: 6. Must be 01-05"},
      {{{"payment_type", "-1"}}, "Invalid payment_type: -1. Must be 01-05"},
      {{{"shipping_channel", "Public"}}, nullptr},
      {{{"shipping_channel", "email"}},
       "Invalid shipping_channel 'email'. Must be one of ('private', 'public') or empty."},
      {{{"recipient_type", "Empresa"}},
       "Invalid recipient_type 'empresa'. Must be one of ('company', 'individual') or empty."},
      {{{"clave_regimen", "7"}}, nullptr},
      {{{"clave_regimen", "4"}},
       "Invalid clave_regimen '4'. Must be one of 01, 02, 03, 05, 07, 09, 11, 15, 17, 18, 19, 20."},
      {{{"clave_regimen", "7a"}}, "Invalid clave_regimen '7a'. Must be a 2-digit code."},
      {{{"recipient_email", "ana.example.com"}},
       "Invalid recipient_email 'ana.example.com': missing '@'"},
      {{{"recipient_email", "@"}}, nullptr},
  };
  for (const auto& c : cases) {
    json cells = good_row();
    // update replaces the cells named in the case and keeps the rest, so each case differs from an
    // accepted row only in what it lists.
    cells.update(c.change);
    const std::optional<std::string> refusal = CSVService::validate_invoice_row(sheet_row(cells));
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << c.change << ": " << refusal.value_or("");
    } else {
      // A row accepted by mistake shows up as "accepted" beside the expected message.
      EXPECT_EQ(refusal.value_or("accepted"), c.refusal) << c.change;
    }
  }
}

TEST(CsvInvoiceRows, DatesReadInTheirThreeFormsOnly) {
  // Day and month may have one digit when the day comes first, and blanks around the text are
  // dropped.
  for (const char* text : {"5/3/2025", "05-03-2025", "5-3-2025", "2025-03-05", " 05/03/2025 "}) {
    const std::optional<utils::DateTime> date = CSVService::parse_date(text);
    EXPECT_EQ(date, (utils::DateTime{.year = 2025, .month = 3, .day = 5})) << text;
  }
  // Slashes with the year first, two-digit years, days the month lacks and any time of day are
  // refused. The form with 00:00:00 matters for workbooks, where a real date cell arrives as such
  // text.
  for (const char* text : {"", "2025/03/05", "05/03/25", "05/03/2025 10:00", "31/04/2025",
                           "2025-03-05 00:00:00", "5 March 2025"}) {
    EXPECT_FALSE(CSVService::parse_date(text)) << text;
  }
}

class CsvInvoiceBuild : public ::testing::Test {
 protected:
  // Lays each change over good_row and hands the rows straight to the builder, without
  // validate_invoice_row, so a case can hold cells the row check would refuse. The reference
  // passed is INV001 whatever the rows say.
  std::optional<json> build(const std::vector<json>& changes) {
    std::vector<SheetRow> rows;
    for (const json& change : changes) {
      json cells = good_row();
      cells.update(change);
      rows.push_back(sheet_row(cells));
    }
    return CSVService::build_invoice_from_rows("INV001", rows, errors);
  }
  utils::ScopedFakeClock clock{march_14()};
  // Receives refusals and notes alike, so it can be filled although an invoice was returned. Loops
  // that build several times clear it first.
  std::vector<std::string> errors;
};

TEST_F(CsvInvoiceBuild, OneDiscountedLineIsTotalledFromItsRoundedParts) {
  const std::optional<json> invoice = build(
      {{{"quantity", "2,0"}, {"unit_price", "37.26"}, {"discount", "15%"}, {"vat_rate", "10"}}});
  ASSERT_TRUE(invoice);
  EXPECT_TRUE(errors.empty());
  // 2 x 37.26 is 74.52; less 15 % it is 63.342, rounded to 63.34 before VAT is worked out. VAT is
  // then 10 % of 63.34, or 6.334, rounded to 6.33.
  EXPECT_EQ((*invoice)["subtotal"], 63.34);
  EXPECT_EQ((*invoice)["total_vat"], 6.33);
  EXPECT_EQ((*invoice)["total"], 69.67);  // 63.34 + 6.33, not the 69.676 of the unrounded ones
  const json expected_item = {{"description", "Hora"}, {"quantity", 2},
                              {"unit_price", 37.26},   {"vat_rate", 10.0},
                              {"discount", 15.0},      {"operation_type", "S1"}};
  EXPECT_EQ((*invoice)["items"], json::array({expected_item}));
  // The comparison above treats 2 and 2.0 as equal, so the integer type needs a check of its own:
  // "2,0" has to come out as 2.
  EXPECT_TRUE((*invoice)["items"][0]["quantity"].is_number_integer());
}

TEST_F(CsvInvoiceBuild, BlankCodedCellsTakeTheirDefaults) {
  // One row left as it is, one with an exempt operation, and one with a decimal comma and a
  // discount that is not a plain number.
  const std::optional<json> invoice = build({json::object(),
                                             {{"operation_type", "E1 - Exenta art. 20"}},
                                             {{"quantity", "2,5"}, {"discount", "5 €"}}});
  ASSERT_TRUE(invoice);
  const json& items = (*invoice)["items"];
  EXPECT_EQ(items[0]["vat_rate"], 21.0);
  // A blank VAT cell means 21 in general but 0 for the exempt E1, so the default depends on the
  // operation type.
  EXPECT_EQ(items[1]["vat_rate"], 0.0);
  EXPECT_EQ(items[1]["operation_type"], "E1");
  EXPECT_EQ(items[2]["quantity"], 2.5);
  // The builder takes "5 €" as no discount and does not drop the line.
  EXPECT_EQ(items[2]["discount"], 0.0);
  EXPECT_EQ((*invoice)["invoice_type"], "F1");
  EXPECT_EQ((*invoice)["payment_type"], "01");
  // Regime, channel and recipient type have no default code and stay empty strings, whereas a
  // missing due date is null.
  EXPECT_EQ((*invoice)["clave_regimen"], "");
  EXPECT_EQ((*invoice)["shipping_channel"], "");
  EXPECT_EQ((*invoice)["recipient_type"], "");
  EXPECT_EQ((*invoice)["due_date"], nullptr);
  EXPECT_EQ((*invoice)["issue_date"], "2025-03-14T00:00:00");
  std::vector<std::string> keys;
  for (const auto& [key, value] : invoice->items()) keys.push_back(key);
  // The order of the keys is part of the check. It can be compared because json is ordered_json
  // here, which keeps insertion order; plain nlohmann::json would sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"invoice_ref", "recipient_nif", "recipient_name",
                                            "recipient_address", "recipient_email", "issue_date",
                                            "due_date", "invoice_type", "payment_type",
                                            "shipping_channel", "recipient_type", "clave_regimen",
                                            "items", "subtotal", "total_vat", "total"}));
}

TEST_F(CsvInvoiceBuild, CodedCellsAreReducedToTheirCodes) {
  // The text after the dash is dropped, one-digit codes get a leading zero, invoice types go to
  // upper case, and channel and recipient type to lower case.
  const std::optional<json> invoice = build({{{"payment_type", "3 - Tarjeta"},
                                              {"clave_regimen", "7"},
                                              {"invoice_type", "f3"},
                                              {"shipping_channel", "Public - Administración"},
                                              {"recipient_type", "INDIVIDUAL"},
                                              {"due_date", "1-4-2025"}}});
  ASSERT_TRUE(invoice);
  EXPECT_EQ((*invoice)["payment_type"], "03");
  EXPECT_EQ((*invoice)["clave_regimen"], "07");
  EXPECT_EQ((*invoice)["invoice_type"], "F3");
  EXPECT_EQ((*invoice)["shipping_channel"], "public");
  EXPECT_EQ((*invoice)["recipient_type"], "individual");
  // Day first: 1-4-2025 is 1 April.
  EXPECT_EQ((*invoice)["due_date"], "2025-04-01T00:00:00");
}

TEST_F(CsvInvoiceBuild, RowsThatDisagreeGiveNoInvoiceAndNameTheFirstColumn) {
  // Payment types and dates are compared as typed, before they are reduced: "1" differs from "01 -
  // Transferencia bancaria" and 2025-03-01 from 01/03/2025, although each pair means the same.
  // Invoice types are reduced first, so a label or lower case makes no difference. In the last
  // case name and date both disagree, and only the name is reported.
  const struct {
    std::vector<json> rows;
    const char* field;  // nullptr: consistent
  } cases[] = {
      {{{{"payment_type", "01 - Transferencia bancaria"}}, {{"payment_type", "1"}}},
       "payment_type"},
      {{{{"invoice_type", "F1 - Factura completa"}}, {{"invoice_type", "f1"}}}, nullptr},
      {{{{"issue_date", "01/03/2025"}}, {{"issue_date", "2025-03-01"}}}, "issue_date"},
      {{{{"recipient_name", "ACME"}, {"issue_date", "01/03/2025"}},
        {{"recipient_name", "Acme"}, {"issue_date", "1/3/2025"}}},
       "recipient_name"},
  };
  for (const auto& c : cases) {
    errors.clear();
    const std::optional<json> invoice = build(c.rows);
    if (c.field == nullptr) {
      EXPECT_TRUE(invoice) << c.rows[0];
      continue;
    }
    EXPECT_FALSE(invoice) << c.field;
    // Comparing the whole list also proves that one message is given, however many columns
    // disagree.
    EXPECT_EQ(errors, (std::vector<std::string>{"Invoice INV001: Inconsistent '" +
                                                std::string(c.field) + "' values across rows"}));
  }
}

TEST_F(CsvInvoiceBuild, AnotherIssueDateIsMovedToTodayWithANote) {
  // Past and future dates are both moved. The note writes the old date as DD/MM/YYYY whatever form
  // the cell had, so 14-4-2025 appears as 14/04/2025. The middle case is today in another form and
  // gives no note.
  const struct {
    const char* sheet_date;
    const char* note;  // nullptr: none
  } cases[] = {
      {"13/03/2025",
       "Invoice INV001: Issue date 13/03/2025 changed to today (14/03/2025) - AEAT requires "
       "today's date"},
      {"2025-03-14", nullptr},
      {"14-4-2025",
       "Invoice INV001: Issue date 14/04/2025 changed to today (14/03/2025) - AEAT requires "
       "today's date"},
  };
  for (const auto& c : cases) {
    errors.clear();
    const std::optional<json> invoice = build({{{"issue_date", c.sheet_date}}});
    ASSERT_TRUE(invoice);
    EXPECT_EQ((*invoice)["issue_date"], "2025-03-14T00:00:00");
    EXPECT_EQ(errors, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{})
        << c.sheet_date;
  }
}

TEST_F(CsvInvoiceBuild, ASimplifiedInvoiceOverTheLimitIsKeptWithANote) {
  // The limit itself is allowed: 400 passes and 400.01 gets a note. F1 has no such limit, as the
  // 5000 case shows.
  const struct {
    const char* type;
    const char* price;
    const char* shown;  // nullptr: no note
  } cases[] = {
      {"F2", "400", nullptr},
      {"F2", "400.01", "400.01"},
      {"F2", "400.004", nullptr},  // its line is 400.00, the limit itself
      {"F1", "5000", nullptr},
  };
  for (const auto& c : cases) {
    errors.clear();
    // Quantity 1 and VAT 0 make the total equal to the rounded price, so each case sets the total
    // directly.
    const std::optional<json> invoice = build({{{"invoice_type", c.type},
                                                {"unit_price", c.price},
                                                {"quantity", "1"},
                                                {"vat_rate", "0"}}});
    ASSERT_TRUE(invoice);
    EXPECT_EQ((*invoice)["invoice_type"], c.type);
    if (c.shown == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.price;
    } else {
      EXPECT_EQ(errors,
                (std::vector<std::string>{
                    "Invoice INV001: F2 total " + std::string(c.shown) +
                    " EUR exceeds the 400 EUR simplified-invoice limit (art. 4 RD "
                    "1619/2012) - check your activity allows it, otherwise issue it as F1"}));
    }
  }
}

class CsvInvoiceSheet : public qv::testing::IsolatedTest {
 protected:
  // Writes the text into the test's own folder and returns the path, ready for parse_invoices_csv.
  std::string csv(const std::string& name, const std::string& text) {
    const std::string path = (root() / name).string();
    write_file(path, text);
    return path;
  }
  utils::ScopedFakeClock clock{march_14()};
};

TEST_F(CsvInvoiceSheet, RowsAreCheckedThenGroupedByReferenceInFirstSeenOrder) {
  // Columns are found by their Spanish names, and the address header shows that upper case and
  // extra blanks do not matter. Comentario matches no known column and causes no message. The
  // semicolon is recognised as the separator.
  const std::string path = csv(
      "lote.csv",
      "Nº factura;CIF;Razón social;  DIRECCIÓN   destinatario ;Fecha;Descripción;Cantidad;Precio;"
      "Comentario\n"
      "INV001;12345678Z;ACME;Calle 1;14/03/2025;Uno;1;10;x\n"
      "INV001;12345678Z;ACME;Calle 1;14/03/2025;Dos;0;10;x\n"
      "\n"
      " INV002 ;12345678Z;ACME;Calle 1;14/03/2025;Tres;1;20;x\n"
      "INV001;12345678Z;ACME;Calle 1;14/03/2025;Cuatro;2;10;x\n"
      "inv001;12345678Z;ACME;Calle 1;14/03/2025;Cinco;1;30;x\n"
      ";;;;;;;;\n"
      "INV002;12345678Z;ACME;Calle 1;14/03/2025;Seis;1;20;x\n");
  const InvoiceSheet sheet = CSVService::parse_invoices_csv(path);
  // The header is row 1. The empty line is not counted, but the line of bare semicolons is, so it
  // is row 7 although it stands on the eighth line.
  EXPECT_EQ(sheet.errors, (std::vector<std::string>{"Row 3: Quantity must be greater than 0",
                                                    "Row 7: 'invoice_ref' is required"}));
  EXPECT_EQ(sheet.refused, 2);
  ASSERT_EQ(sheet.invoices.size(), 3u);
  std::vector<std::string> refs;
  for (const json& invoice : sheet.invoices) refs.push_back(invoice["invoice_ref"]);
  // References lose the blanks around them but keep their case, so " INV002 " joins INV002 while
  // inv001 is an invoice of its own.
  EXPECT_EQ(refs, (std::vector<std::string>{"INV001", "INV002", "inv001"}));
  const json& first = sheet.invoices[0];
  // The refused row "Dos" is left out and INV001 is still built from the other two, although
  // INV002 stands between them.
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["description"], "Uno");
  EXPECT_EQ(first["items"][1]["description"], "Cuatro");
  EXPECT_EQ(first["recipient_address"], "Calle 1");
  // 1 x 10 plus 2 x 10 is 30, and 21 % VAT by default adds 6.30.
  EXPECT_EQ(first["total"], 36.3);
  EXPECT_EQ(sheet.invoices[1]["items"].size(), 2u);
}

TEST_F(CsvInvoiceSheet, AWholeFileFailureDropsThePayloadsAndKeepsTheMessages) {
  const std::string head =
      "invoice_ref,recipient_nif,recipient_name,issue_date,item_description,quantity,unit_price\n";
  // A header without rows gives neither invoices nor messages. In the last case \xE9 followed by a
  // line break is not valid UTF-8. It stands some 5000 characters after the rows, which have been
  // read by then: the refusal of row 3 is reported, yet the good row 2 yields no invoice.
  const struct {
    std::string name;
    std::string text;  // empty: no file written
    std::vector<std::string> errors;
  } cases[] = {
      {"missing.csv", "", {}},
      {"header.csv", head, {}},
      {"latin1.csv",
       head + "A,12345678Z,ACME,14/03/2025,Uno,1,10\nA,12345678Z,ACME,14/03/2025,Uno,0,10\n" +
           std::string(5000, 'x') + ",\xE9\n",
       {"Row 3: Quantity must be greater than 0"}},
  };
  for (const auto& c : cases) {
    const std::string path = c.text.empty() ? (root() / c.name).string() : csv(c.name, c.text);
    const InvoiceSheet sheet = CSVService::parse_invoices_csv(path);
    EXPECT_TRUE(sheet.invoices.empty()) << c.name;
    if (c.name == "missing.csv") {
      EXPECT_EQ(sheet.errors, (std::vector<std::string>{"File not found: " + path}));
    } else if (c.errors.empty()) {
      EXPECT_TRUE(sheet.errors.empty()) << c.name;
    } else {
      // The row messages come first, and one more that starts with "Error: " closes the list.
      ASSERT_EQ(sheet.errors.size(), c.errors.size() + 1) << c.name;
      EXPECT_EQ(sheet.errors[0], c.errors[0]);
      EXPECT_EQ(sheet.errors.back().rfind("Error: ", 0), 0u) << sheet.errors.back();
    }
  }
}

TEST_F(CsvInvoiceSheet, AWorkbookIsReadFromItsActiveSheetSkippingBlankRows) {
  const std::string path = (root() / "lote.xlsx").string();
  // Numbers are stored as numbers here, one row holds only blanks, and one issue date is a real
  // date cell instead of text.
  write_file(root() / "make.py", R"(
import sys, openpyxl, datetime
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Facturas'
ws.append(['Referencia factura', 'NIF destinatario', 'Nombre destinatario', 'Fecha emisión',
           'Concepto', 'Cantidad', 'Precio unitario', '% IVA', 'Forma de pago'])
ws.append(['INV001', '12345678Z', 'ACME', '14/03/2025', 'Uno', 2, 10.5, 21, '02 - Efectivo'])
ws.append([None, '  ', None])
ws.append(['INV001', '12345678Z', 'ACME', datetime.datetime(2025, 3, 14), 'Dos', 1, 1, 21, '02'])
ws.append(['INV001', '12345678Z', 'ACME', '14/03/2025', 'Tres', 1, 1, 10, '02 - efectivo'])
wb.save(sys.argv[1])
)");
  const auto made =
      run_command("/usr/bin/python3 '" + (root() / "make.py").string() + "' '" + path + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  const InvoiceSheet sheet = CSVService::parse_invoices_csv(path);
  // The date cell arrives with its time, a form parse_date does not take. It is sheet row 4 but is
  // reported as row 3, because the blank row before it is not counted.
  EXPECT_EQ(sheet.errors,
            (std::vector<std::string>{"Row 3: Invalid issue_date format: 2025-03-14 00:00:00. Use "
                                      "DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"}));
  ASSERT_EQ(sheet.invoices.size(), 1u);
  const json& invoice = sheet.invoices[0];
  // The two accepted rows say "02 - Efectivo" and "02 - efectivo", so a difference in case alone
  // is no disagreement in this column.
  EXPECT_EQ(invoice["payment_type"], "02");
  ASSERT_EQ(invoice["items"].size(), 2u);
  EXPECT_EQ(invoice["items"][1]["vat_rate"], 10.0);
  // 2 x 10.5 is 21 with 4.41 VAT, and the other line is 1 with 0.10 VAT, which makes 26.51.
  EXPECT_EQ(invoice["total"], 26.51);
}

}  // namespace
}  // namespace qv::services
