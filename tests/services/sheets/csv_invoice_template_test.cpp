/*
 * Writes the example invoice sheet through create_invoices_template, once as CSV and once as a
 * workbook, then reads each back with parse_invoices_csv. The CSV bytes are checked directly,
 * while the workbook goes through a Python script that prints what openpyxl finds as one JSON
 * object. Reading back matters as much as the layout: the four example rows have to give three
 * invoices and no messages. The fake clock ties the two halves together, since the example dates
 * are compared with fixed text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "support/test_env.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using json = nlohmann::json;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// What the common Python library sees in the batch-invoice workbook.
constexpr const char* PYTHON_WORKBOOK_CHECK = R"(
import json, sys, zipfile
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
sheet_xml = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()
ws = wb['Facturas']
lists = wb['Listas']
guide = wb['Instrucciones']
dvs = [{'sqref': str(dv.sqref), 'type': dv.type, 'operator': dv.operator, 'formula': dv.formula1,
        'blank': dv.allow_blank, 'error': dv.showErrorMessage,
        'error_title': dv.errorTitle, 'prompt_title': dv.promptTitle}
       for dv in ws.data_validations.dataValidation]
print(json.dumps({
  'sheets': wb.sheetnames,
  'active': wb.active.title,
  'states': [s.sheet_state for s in wb.worksheets],
  'freeze': ws.freeze_panes,
  'filter': ws.auto_filter.ref,
  'height': ws.row_dimensions[1].height,
  'header_fill': ws['A1'].fill.fgColor.rgb,
  'header_font': [ws['R1'].font.b, ws['R1'].font.color.rgb],
  'widths': [ws.column_dimensions[openpyxl.utils.get_column_letter(i)].width for i in range(1, 19)],
  'formats_1000': [ws.cell(row=1000, column=i).number_format for i in range(1, 19)],
  'examples': [[c.value for c in row] for row in ws.iter_rows(min_row=2, max_row=5)],
  'validations': dvs,
  # The schema's default is off; this reader takes a missing flag as on, so look at the file.
  'prompts_on': sheet_xml.count('showInputMessage="1"'),
  'lists': [[c.value for c in row] for row in lists.iter_rows()],
  'guide_widths': [guide.column_dimensions['A'].width, guide.column_dimensions['B'].width],
  'guide': [[c.value for c in row] for row in guide.iter_rows()],
  'guide_bold': [guide['A1'].font.b, guide['B1'].font.b, guide['A21'].font.b],
}, ensure_ascii=False))
)";

// 31 December 2025 at noon UTC: the same day in any zone the tests run in.
class CsvInvoiceTemplate : public qv::testing::IsolatedTest {
 protected:
  // The read back depends on this date too: an issue date other than today would put a note in
  // sheet.errors, which has to be empty. The last day of the year makes the due date, 15/01/2026,
  // fall in another month and year than the issue date.
  utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} +
                               std::chrono::hours{12}};
};

TEST_F(CsvInvoiceTemplate, TheCsvFormHasABomSpanishHeadersAndReadsBackAsThreeInvoices) {
  const std::string path = (root() / "plantilla.csv").string();
  ASSERT_TRUE(CSVService::create_invoices_template(path));
  const std::string text = read_file(path);
  // rfind with position 0 can match only at the very start, so the three BOM bytes have to come
  // before the first header.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBFReferencia factura,NIF destinatario,", 0), 0u);
  // The leading line break ties the match to the start of a row. The address holds a comma and
  // therefore has to be quoted, or it would shift the cells after it.
  EXPECT_NE(text.find("\r\nINV001,12345678Z,Example Company S.L.,\"Calle Mayor 1, Madrid\","
                      "31/12/2025,15/01/2026,F1,01,Consulting services,5,100.00,21,"),
            std::string::npos);
  // An F2 row may leave NIF, name and address empty. The four commas after "individual" are the
  // last four of the 18 columns, written even when blank.
  EXPECT_NE(text.find("\r\nINV003,,,,31/12/2025,,F2,02,Venta en mostrador,1,45.00,21,private,"
                      "individual,,,,\r\n"),
            std::string::npos);

  const InvoiceSheet sheet = CSVService::parse_invoices_csv(path);
  // The streamed part runs only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(sheet.errors.empty()) << sheet.errors.front();
  // Four rows make three invoices because INV001 takes two of them, one per item.
  ASSERT_EQ(sheet.invoices.size(), 3u);
  EXPECT_EQ(sheet.invoices[0]["items"].size(), 2u);
  EXPECT_EQ(sheet.invoices[0]["due_date"], "2026-01-15T00:00:00");
  EXPECT_EQ(sheet.invoices[0]["clave_regimen"], "07");
  EXPECT_EQ(sheet.invoices[2]["invoice_type"], "F2");
}

TEST_F(CsvInvoiceTemplate, TheWorkbookCarriesItsListsChecksAndInstructions) {
  // The upper-case extension still has to choose the workbook form.
  const std::string path = (root() / "plantilla.XLSM").string();
  ASSERT_TRUE(CSVService::create_invoices_template(path));
  write_file(root() / "check.py", PYTHON_WORKBOOK_CHECK);
  const auto result =
      run_command("/usr/bin/python3 '" + (root() / "check.py").string() + "' '" + path + "'");
  // Stops here if the script failed, since a Python traceback would not parse as JSON; the output
  // then shows the cause.
  ASSERT_EQ(result.status, 0) << result.output;
  const json seen = json::parse(result.output);

  EXPECT_EQ(seen["sheets"], json({"Facturas", "Listas", "Instrucciones"}));
  EXPECT_EQ(seen["active"], "Facturas");
  EXPECT_EQ(seen["states"], json({"visible", "hidden", "visible"}));
  EXPECT_EQ(seen["freeze"], "A2");
  EXPECT_EQ(seen["filter"], "A1:R1");
  EXPECT_EQ(seen["height"], 30.0);
  EXPECT_EQ(seen["header_fill"], "FF1F4E78");
  EXPECT_EQ(seen["header_font"], json::parse(R"([true, "FFFFFFFF"])"));
  // Widths as the file stores them: the typed width plus the cell padding.
  const std::vector<double> typed = {16, 15, 28, 34, 14, 14, 22, 24, 32,
                                     10, 14, 8,  24, 20, 22, 28, 12, 30};
  ASSERT_EQ(seen["widths"].size(), typed.size());
  // 0.7109375 is 91/128, exact in binary, so these doubles can be compared for equality.
  for (std::size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(seen["widths"][i], typed[i] + 0.7109375) << i;
  }
  // Row 1000 is the last one the checks below cover. The text format "@" keeps a typed 01 or
  // 15/01/2026 as it is, where a general cell would turn it into a number or a date.
  EXPECT_EQ(seen["formats_1000"],
            json({"@", "@", "General", "General", "@", "@", "@", "@", "General", "General", "0.00",
                  "General", "@", "@", "@", "@", "General", "@"}));
  // The second example row, with its numbers stored as text: "1", "250.00" and "21". The blank
  // operation type comes back as null.
  EXPECT_EQ(seen["examples"][1],
            json({"INV001", "12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid",
                  "31/12/2025", "15/01/2026", "F1", "01", "Travel expenses", "1", "250.00", "21",
                  "private", "company", "07", "facturas@example.com", "10", nullptr}));

  const json& dvs = seen["validations"];
  // The loop below is bounded by dvs.size() and indexes expected, so a tenth check would read past
  // the array if this did not stop the test.
  ASSERT_EQ(dvs.size(), 9u);
  // Short lists stand inline as one quoted, comma-joined string. Columns R and O point at the
  // hidden Listas sheet instead: $B$2:$B$11 holds ten operation types and $A$2:$A$13 twelve regime
  // codes.
  const struct {
    const char* sqref;
    const char* type;
    const char* formula_start;
  } expected[] = {
      {"G2:G1000", "list", "\"F1 - Factura completa,F2 - Factura simplificada,"},
      {"H2:H1000", "list", "\"01 - Transferencia bancaria,02 - Efectivo,"},
      {"L2:L1000", "list", "\"21,10,4,0\""},
      {"M2:M1000", "list", "\"private - Cliente particular,public - Administración pública\""},
      {"N2:N1000", "list", "\"company - Empresa,individual - Particular\""},
      {"R2:R1000", "list", "Listas!$B$2:$B$11"},
      {"O2:O1000", "list", "Listas!$A$2:$A$13"},
      {"J2:J1000", "decimal", "0"},
      {"K2:K1000", "decimal", "0"},
  };
  for (std::size_t i = 0; i < dvs.size(); ++i) {
    const json& dv = dvs[i];
    EXPECT_EQ(dv["sqref"], expected[i].sqref);
    EXPECT_EQ(dv["type"], expected[i].type) << expected[i].sqref;
    EXPECT_EQ(dv["formula"].get<std::string>().rfind(expected[i].formula_start, 0), 0u) << dv;
    EXPECT_EQ(dv["blank"], true) << dv;
    EXPECT_EQ(dv["error"], true) << dv;
  }
  // The prompt titles are stored, as the next line shows, but no check turns on their display.
  EXPECT_EQ(seen["prompts_on"], 0);
  EXPECT_EQ(dvs[0]["prompt_title"], "invoice_type");
  EXPECT_EQ(dvs[0]["error_title"], "Valor no válido");
  // The same bounds as the row checks: a quantity of 0 is refused, a unit price of 0 is accepted.
  EXPECT_EQ(dvs[7]["operator"], "greaterThan");
  EXPECT_EQ(dvs[8]["operator"], "greaterThanOrEqual");
  EXPECT_EQ(dvs[8]["error_title"], "Precio no válido");

  const json& lists = seen["lists"];
  // One header and twelve codes. Column B has only ten, so its cell in the last row is null.
  ASSERT_EQ(lists.size(), 13u);
  EXPECT_EQ(lists[0], json({"ClaveRegimen", "operation_type"}));
  EXPECT_EQ(lists[5], json({"07 - Criterio de caja", "E3 - Exenta art. 22"}));
  EXPECT_EQ(lists[12], json({"20 - Régimen simplificado", nullptr}));

  EXPECT_EQ(seen["guide_widths"], json({24.7109375, 95.7109375}));
  const json& guide = seen["guide"];
  ASSERT_EQ(guide.size(), 25u);
  // The header and one row for each of the 18 columns fill indexes 0 to 18, so index 12 describes
  // column L. Index 19 is the blank row before the tips, which start at sheet row 21.
  EXPECT_EQ(guide[0], json({"Columna", "Qué poner / valores admitidos"}));
  EXPECT_EQ(guide[12][0], "% IVA");
  EXPECT_EQ(guide[12][1], "21, 10, 4 o 0 (porcentaje). Por defecto 21.");
  EXPECT_EQ(guide[19], json({nullptr, nullptr}));
  EXPECT_EQ(guide[20][0], "Consejos");
  EXPECT_EQ(guide[24][0], nullptr);
  EXPECT_EQ(guide[24][1].get<std::string>().rfind("Factura con varias líneas", 0), 0u);
  EXPECT_EQ(seen["guide_bold"], json({true, true, true}));

  // Formatted empty rows down to 1000 are blank rows: only the examples are read.
  const InvoiceSheet sheet = CSVService::parse_invoices_csv(path);
  EXPECT_TRUE(sheet.errors.empty()) << sheet.errors.front();
  ASSERT_EQ(sheet.invoices.size(), 3u);
  EXPECT_EQ(sheet.invoices[0]["invoice_ref"], "INV001");
  EXPECT_EQ(sheet.invoices[0]["items"][1]["discount"], 10.0);
  EXPECT_EQ(sheet.invoices[1]["recipient_type"], "individual");
}

// Neither writer creates the missing folders, and both report the failure as false instead of
// throwing.
TEST_F(CsvInvoiceTemplate, AFolderThatIsNotThereAnswersFalse) {
  for (const char* name : {"no/such/t.csv", "no/such/t.xlsx"}) {
    EXPECT_FALSE(CSVService::create_invoices_template((root() / name).string())) << name;
  }
}

}  // namespace
}  // namespace qv::services
