// The report PDFs read back by poppler (pdftotext -layout, pdfinfo, pdfimages) and qpdf; the
// layout rules the page text cannot show checked on the HTML; the file rules: a failed report
// keeps what stood at the path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "config/version.h"
#include "services/documents/document_service.h"
#include "services/reports/report_pdf_service.h"
#include "support/pdf_tools.h"
#include "utils/clock.h"
#include "utils/html_pdf.h"
#include "support/source_paths.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
namespace rp = report_pdf_service;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// A plain byte search, so an accented word is found only where the text carries the same UTF-8
// bytes as this source, and a wrong thousands point or decimal comma in an amount counts as
// absent.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each search resumes one byte after the last hit, so hits that overlap would be counted
// separately. The class attributes and phrases counted here cannot overlap themselves, which makes
// the result the number of blocks on the page. The part must not be empty, since an empty one is
// found at each position.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

json line(double quantity, double price, double vat, double recargo = 0) {
  return {{"quantity", quantity},
          {"unit_price", price},
          {"vat_rate", vat},
          {"recargo_rate", recargo},
          {"description", "Servicio"}};
}

// A second quarter of two invoices, one with the surcharge and the withholding, and every
// section filled.
json quarter_data() {
  // The sections are given ready-made and need not agree with the two invoices: the withholding
  // section says 7 of 10 although two invoices are listed, which shows that it is printed from its
  // own data. The second invoice has a bare invoice_number, a date that is not ISO and a tax ID
  // beginning with ~. The 10% row has an empty label and no recargo_amount, so the page has to
  // derive both.
  return {
      {"issuer",
       {{"name", "Emisora <b>& Hijos</b>"},
        {"nif", "B12345674"},
        {"address", "Calle Mayor 1"},
        {"postal_code", "28001"},
        {"town", "Madrid"},
        {"province", "Madrid"}}},
      {"period",
       {{"year", 2025}, {"quarter", 2}, {"start_date", "2025-04-01"}, {"end_date", "2025-06-30"}}},
      {"invoices",
       {{{"full_invoice_number", "A-0001"},
         {"issue_date", "2025-04-10"},
         {"recipient", {{"name", "Ana & <Co>"}, {"nif", "12345678Z"}}},
         {"irpf_rate", 15},
         {"items", {line(1, 100, 21, 5.2)}}},
        {{"invoice_number", "0002"},
         {"issue_date", "10.05.25"},
         {"recipient", {{"name", "Interno"}, {"nif", "~1A2B3C4D"}}},
         {"items", {line(2, 617.25, 10), line(1, 10, 21)}}}}},
      {"vat_breakdown",
       {{{"vat_rate", 21.0},
         {"label", "21% + R.E. 5.2%"},
         {"tax_base", 110.0},
         {"vat_amount", 23.1},
         {"recargo_amount", 5.2}},
        {{"vat_rate", 10.0}, {"label", ""}, {"tax_base", 1234.5}, {"vat_amount", 123.45}}}},
      {"self_assessed",
       {{{"label", "Adquisiciones intracomunitarias de bienes"},
         {"base", 1000.0},
         {"vat_accrued", 210.0},
         {"vat_deductible", 210.0},
         {"boxes", {{"accrued", "10/11"}, {"deductible", "36/37"}}}},
        {{"label", "Importaciones con IVA diferido"},
         {"base", 50.0},
         {"vat_accrued", 10.5},
         {"vat_deductible", 10.5},
         {"boxes", {{"accrued", "77"}, {"deductible", "32/33"}}}}}},
      {"irpf_summary",
       {{"total_base", 100.0},
        {"total_withheld", 15.0},
        {"invoice_count", 7},
        {"total_invoices", 10},
        {"pct_with_irpf", 70.0}}},
      {"client_breakdown",
       {{{"name", "Interno"},
         {"nif", "~1A2B3C4D"},
         {"count", 1},
         {"tax_base", 1244.5},
         {"vat_amount", 125.55},
         {"irpf_amount", 0.0},
         {"total", 1370.05}},
        {{"name", "Ana & <Co>"},
         {"nif", "N/A"},
         {"count", 1},
         {"tax_base", 100.0},
         {"vat_amount", 21.0},
         {"irpf_amount", 15.0},
         {"total", 111.2}}}},
      {"ytd_accumulated", {{"income", 5000.0}, {"withholdings", 750.0}}},
      {"totals", {{"count", 2}}},
  };
}

json register_data() {
  // Two lines at different rates: 1234.50 + 100 gives the base of 1334.50, and 259.25 + 10 gives
  // the VAT of 269.25. The name has 31 characters, one more than the column prints whole. There is
  // no invoice_type here.
  const json one = {{"full_invoice_number", "F-1"},
                    {"issue_date", "2025-01-15"},
                    {"recipient", {{"name", std::string(31, 'N')}, {"nif", "12345678Z"}}},
                    {"items", {line(1, 1234.5, 21), line(1, 100, 10)}},
                    {"aeat_status", "accepted"}};
  // A negative invoice at 7.5%: -1234.50 gives -92.59 of VAT. It has no aeat_status, which the
  // register prints as pending, and its tax ID begins with ~, which prints as nothing.
  const json two = {{"full_invoice_number", "R-1"},
                    {"issue_date", "2025-08-02"},
                    {"recipient", {{"name", "Cliñente Ñ"}, {"nif", "~1A2B3C4D"}}},
                    {"invoice_type", "R1"},
                    {"items", {line(-1, 1234.5, 7.5)}}};
  // Quarter 2 is present but empty and quarter 4 has no key at all; both must print as quarters
  // without invoices. The annual figures are the sums of quarters 1 and 3: 1334.50 - 1234.50 =
  // 100.00 and 269.25 - 92.59 = 176.66.
  return {{"issuer", {{"name", "Emisora"}, {"nif", "~FFFF0000"}}},
          {"year", 2025},
          {"quarters",
           {{"1",
             {{"invoices", {one}},
              {"totals", {{"count", 1}, {"subtotal", 1334.5}, {"total_vat", 269.25}}}}},
            {"2", {{"invoices", json::array()}, {"totals", json::object()}}},
            {"3",
             {{"invoices", {two}},
              {"totals", {{"count", 1}, {"subtotal", -1234.5}, {"total_vat", -92.59}}}}}}},
          {"annual_totals", {{"count", 2}, {"subtotal", 100.0}, {"total_vat", 176.66}}}};
}

json received_data() {
  // The amounts come in mixed forms on purpose: a number in text, a word where the VAT should be,
  // an integer and a double. The supplier has no tax ID, and the name has 29 characters so that it
  // gets cut.
  const json spending = {{"invoice_number", "P-77"},
                         {"issue_date", "2025-05-03"},
                         {"supplier_nif", ""},
                         {"supplier_name", std::string(29, 'S')},
                         {"base", "100"},
                         {"vat_rate", 10.5},
                         {"vat_amount", "abc"},
                         {"irpf_amount", 15},
                         {"total", 95.0}};
  return {{"recipient", {{"name", "Emisora"}, {"nif", "B12345674"}}},
          {"year", 2025},
          {"quarters",
           {{"2",
             {{"spendings", {spending}},
              {"totals",
               {{"count", 1},
                {"subtotal", 100.0},
                {"total_vat", 0.0},
                {"total_irpf", 15.0},
                {"total_amount", 95.0}}}}}}},
          {"annual_totals",
           {{"count", 1}, {"subtotal", 100.0}, {"total_irpf", 15.0}, {"total_amount", 95.0}}}};
}

// One image as pdfimages -list reports it.
struct PdfImage {
  int width = 0;
  int height = 0;
  std::string encoding;
};

// The columns are read in the order pdfimages prints them: page, number, type, width, height,
// color, components, bits, encoding. The heading and the dashed rule are dropped because their
// third column is not "image"; a soft mask, listed as "smask", is dropped the same way.
std::vector<PdfImage> pdf_images(const fs::path& pdf) {
  std::istringstream lines(
      run_command("pdfimages -list " + qv::testing::quoted(pdf) + " 2>/dev/null").output);
  std::vector<PdfImage> images;
  for (std::string row; std::getline(lines, row);) {
    std::istringstream columns(row);
    std::string page, number, type, color, comp, bpc;
    PdfImage image;
    columns >> page >> number >> type >> image.width >> image.height >> color >> comp >> bpc >>
        image.encoding;
    if (type == "image") images.push_back(image);
  }
  return images;
}

// The -layout option keeps the cells of a table row on one text line and in their columns, and
// UTF-8 output lets accents, dashes and the euro sign be compared with the literals of the tests.
std::string layout_text(const fs::path& pdf) {
  return run_command("pdftotext -layout -enc UTF-8 " + qv::testing::quoted(pdf) + " - 2>/dev/null")
      .output;
}

class ReportPdfTest : public qv::testing::IsolatedTest {
 protected:
  // A PNG in the logo folder, drawn by PIL.
  fs::path logo(int width, int height, const std::string& mode = "RGBA") const {
    // Size and mode are part of the file name, so several logos made in one test do not overwrite
    // each other. The mode is PIL's name for the pixel format: RGBA and LA carry transparency, P
    // uses a palette.
    const fs::path path = logo_folder() / ("logo_" + std::to_string(width) + "x" +
                                           std::to_string(height) + mode + ".png");
    fs::create_directories(path.parent_path());
    run_command("/usr/bin/python3 " + qv::testing::fixture_dir() + "/logo/pil_lanczos.py make '" +
                path.string() + "' " + std::to_string(width) + " " + std::to_string(height) + " " +
                mode);
    return path;
  }
  // Noon UTC is the 15th of July on every local clock.
  utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2025} / 7 / 15} +
                               std::chrono::hours{12}};
  // Declared after the clock, so it is built and destroyed while the fake time is in force. It is
  // built without a renderer of the test's own; the failure test builds a second service around a
  // broken one.
  HtmlReportPDFService writer;
};

TEST_F(ReportPdfTest, TheQuarterlyReportReadsBackFromItsPdf) {
  const fs::path pdf = root() / "quarter.pdf";
  writer.generate_quarterly_pdf(quarter_data(), pdf, logo(800, 200).string());
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
  const qv::testing::PdfPageSize size = qv::testing::pdf_page_size(pdf);
  // A4 upright in points: 210 mm / 25.4 * 72 = 595.28 and 297 mm / 25.4 * 72 = 841.89. The half
  // point of tolerance allows for the renderer's rounding of the page box.
  EXPECT_NEAR(size.width, 595.28, 0.5);
  EXPECT_NEAR(size.height, 841.89, 0.5);
  const std::vector<PdfImage> images = pdf_images(pdf);
  ASSERT_EQ(images.size(), 1u);
  // pdfimages reports the pixels stored in the PDF, so this proves that the logo was scaled before
  // it was embedded and not merely displayed smaller: 800x200 times 160/800 is 160x40.
  EXPECT_EQ(images[0].width, 160);
  EXPECT_EQ(images[0].height, 40);
  EXPECT_EQ(images[0].encoding, "jpeg");

  const std::string text = layout_text(pdf);
  // The amounts that no section states must be worked out from the lines: 2 * 617.25 + 10 =
  // 1244.50 for the second invoice, 1344.50 for both bases, and 111.20 + 1370.05 = 1481.25 for the
  // grand total. "Interno ()" shows the tax ID beginning with ~ left blank, and "10%" comes from
  // the rate because that row's label is empty.
  for (const char* expected : {
           "Informe Trimestral de Facturación",
           "Emisora <b>& Hijos</b> — NIF: B12345674",
           "Calle Mayor 1, 28001 Madrid, Madrid",
           "Periodo: Trimestre 2 — 2025 (01/04/2025 – 30/06/2025)",
           "Total facturas emitidas: 2",
           "Fecha de generación: 15/07/2025",
           // base 100, VAT 21, surcharge 5.20, withholding 15: the total holds the surcharge
           "Ana & <Co> (12345678Z)",
           "111,20",
           "10.05.25",
           "Interno ()",
           "1.244,50",
           "TOTALES",
           "1.344,50",
           "1.481,25",
           "Cuota R.E.",
           "0,00 €",
           "10%",
           "IVA autorrepercutido (inversión del sujeto pasivo)",
           "10/11",
           "36/37",
           "32/33",
           "Facturas con retención:",
           "7 de 10 (70,0%)",
           "Más del 70% de sus facturas incluyen retención IRPF",
           "Ana & <Co> (N/A)",
           "Ingresos acumulados T1..T2 (2025):",
           "5.000,00 €",
       }) {
    EXPECT_TRUE(contains(text, expected)) << expected << "\n" << text;
  }
  EXPECT_TRUE(contains(text, "Generado por Quorvanta v" + std::string(config::APP_VERSION)));
  EXPECT_FALSE(contains(text, "4.1.1"));
}

TEST_F(ReportPdfTest, BothRegistersReadBackFromTheirLandscapePdfs) {
  const fs::path issued = root() / "issued.pdf";
  const fs::path received = root() / "received.pdf";
  // No logo is given in two ways, nullopt here and an empty path in the next call; neither PDF may
  // then contain an image.
  writer.generate_register_pdf(register_data(), issued, std::nullopt);
  writer.generate_received_register_pdf(received_data(), received, "");
  for (const fs::path& pdf : {issued, received}) {
    EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf)) << pdf;
    const qv::testing::PdfPageSize size = qv::testing::pdf_page_size(pdf);
    // The same A4 sheet turned on its side, so the two measures change places.
    EXPECT_NEAR(size.width, 841.89, 0.5) << pdf;
    EXPECT_NEAR(size.height, 595.28, 0.5) << pdf;
    EXPECT_TRUE(pdf_images(pdf).empty()) << pdf;
  }
  const std::string issued_text = layout_text(issued);
  // Dates, amounts and labels are looked for separately because the text layer does not say which
  // cell they came from; their order within a row is checked on the HTML. The base of the first
  // invoice is the sum of its two lines, and its rates are joined in the order of the lines.
  for (const char* expected : {
           "Libro Registro de Facturas Emitidas — 2025",
           "Emisora — NIF:",
           "Generado: 15/07/2025 ·",
           "Art. 68 del Reglamento del IVA",
           "Trimestre 1",
           "Trimestre 2 — Sin facturas",
           "Trimestre 4 — Sin facturas",
           "1.334,50",  // the base of every line, every rate
           "21% / 10%",
           "269,25",
           "Subtotal T1 (1 facturas)",
           "-1.234,50",
           "8%",  // 7.5 to the even digit
           "R1",
           "accepted",
           "pending",
           "TOTAL ANUAL 2025 (2 facturas)",
           "176,66",
       }) {
    EXPECT_TRUE(contains(issued_text, expected)) << expected << "\n" << issued_text;
  }
  EXPECT_TRUE(contains(issued_text, "Generado por Quorvanta v" + std::string(config::APP_VERSION)));
  // Tax IDs beginning with ~ are internal keys and must not reach the printed page, whether they
  // belong to the issuer or to a recipient.
  EXPECT_FALSE(contains(issued_text, "FFFF0000"));
  EXPECT_FALSE(contains(issued_text, "1A2B3C4D"));
  // A quarter without invoices gets its heading and no subtotal row.
  EXPECT_FALSE(contains(issued_text, "Subtotal T2"));

  const std::string received_text = layout_text(received);
  // 10.5 prints as 10% while 7.5 prints as 8% in the other register: halves go to the even digit.
  // Rounding halves up would give 11% here, so the two cases together pin the rule.
  for (const char* expected : {
           "Libro Registro de Facturas Recibidas — 2025",
           "Emisora — NIF: B12345674",
           "Art. 64 del Reglamento del IVA",
           "Trimestre 1 — Sin facturas recibidas",
           "P-77",
           "03/05/2025",
           "10%",  // 10.5 to the even digit
           "Subtotal T2 (1 facturas)",
           "TOTAL ANUAL 2025 (1 facturas)",
           "95,00",
       }) {
    EXPECT_TRUE(contains(received_text, expected)) << expected << "\n" << received_text;
  }
  EXPECT_TRUE(contains(received_text, "Generado por Quorvanta"));
  // The footer of the received register names the program without its version, unlike the footers
  // of the issued register and the quarterly report.
  EXPECT_FALSE(contains(received_text, "Quorvanta v"));
}

TEST_F(ReportPdfTest, RegisterRowsCutLongNamesAndReadAmountsLoosely) {
  const std::string issued = rp::build_register_html(register_data(), std::nullopt);
  // A cut name keeps 27 characters and gets three dots, 30 in total. The limit counts characters
  // and not bytes, otherwise an accented name could be cut in the middle of a letter.
  EXPECT_TRUE(contains(issued, "<td>" + std::string(27, 'N') + "...</td>"));
  EXPECT_TRUE(contains(issued, "<td>Cliñente Ñ</td>"));  // 10 characters, more bytes
  // An internal key prints as nothing, which the renderer gets as one non-breaking space.
  EXPECT_TRUE(contains(issued, "<td></td><td>Cliñente Ñ</td>"));
  EXPECT_TRUE(contains(issued, "<strong>Emisora</strong> &mdash; NIF: </div>"));
  // Four headings although the data has only three quarter keys, and two subtotal rows, for
  // quarters 1 and 3, the ones with invoices.
  EXPECT_EQ(occurrences(issued, "class=\"quarter-header\""), 4u);
  EXPECT_EQ(occurrences(issued, "class=\"subtotals\""), 2u);
  EXPECT_TRUE(contains(issued, "<td colspan=\"2\">&nbsp;</td></tr>"));

  json names = register_data();
  // The edge of the limit: exactly 30 characters are printed whole, without dots.
  names["quarters"]["1"]["invoices"][0]["recipient"]["name"] = std::string(30, 'M');
  EXPECT_TRUE(contains(rp::build_register_html(names, std::nullopt),
                       "<td>" + std::string(30, 'M') + "</td>"));

  const std::string received = rp::build_received_register_html(received_data(), std::nullopt);
  // This column is narrower than the one for issued invoices: 29 characters become 25 plus three
  // dots, 28 in total.
  EXPECT_TRUE(contains(received, "<td>" + std::string(25, 'S') + "...</td>"));
  // base "100" reads as 100, the VAT "abc" as 0; a supplier without a tax ID has an empty cell
  EXPECT_TRUE(contains(received, "<td>03/05/2025</td><td></td>"));
  EXPECT_TRUE(contains(received,
                       "<td class=\"num\">100,00</td><td class=\"num\">10%</td>"
                       "<td class=\"num\">0,00</td><td class=\"num\">15,00</td>"));
  EXPECT_TRUE(contains(received, ">Generado por Quorvanta</div>"));

  // The keys year, quarters and annual_totals are present but the last two are empty, and there is
  // no recipient. Missing quarters print as empty ones and missing annual figures as 0,00, which
  // differs from a missing annual_totals key: the issued register refuses that.
  json no_data = {{"year", 2025}, {"quarters", json::object()}, {"annual_totals", json::object()}};
  const std::string empty = rp::build_received_register_html(no_data, std::nullopt);
  EXPECT_EQ(occurrences(empty, "Sin facturas recibidas"), 4u);
  EXPECT_TRUE(contains(empty,
                       "TOTAL ANUAL 2025</strong> (0 facturas)</td>"
                       "<td class=\"num\">0,00</td><td>&nbsp;</td><td class=\"num\">0,00</td>"
                       "<td class=\"num\">0,00</td><td class=\"num\">0,00</td>"));
}

TEST_F(ReportPdfTest, TheQuarterlySectionsFollowTheirData) {
  // Each call starts from a fresh copy of the full quarter, so one change cannot leak into the
  // next case, and a case needs to state only what it alters. No logo is passed, which keeps the
  // markup short.
  const auto page = [](const std::function<void(json&)>& change) {
    json data = quarter_data();
    change(data);
    return rp::build_quarterly_html(data, std::nullopt);
  };
  // No surcharge: three columns; a surcharge on one row gives every row the column.
  const std::string plain = page([](json& d) { d["vat_breakdown"][0].erase("recargo_amount"); });
  EXPECT_FALSE(contains(plain, "Cuota R.E."));
  const std::string surcharged = page([](json&) {});
  // The 10% row has no recargo_amount. Once another row brings in the column it must still get a
  // cell, printed as 0,00 €, or its cells would no longer line up with the heading.
  EXPECT_TRUE(contains(surcharged,
                       "<td>10%</td><td class=\"num\">1.234,50 €</td>"
                       "<td class=\"num\">123,45 €</td><td class=\"num\">0,00 €</td>"));
  EXPECT_TRUE(contains(surcharged, "<td class=\"num\">5,20 €</td></tr></tbody>"));
  // The invoice list shows every rate of an invoice and, while one carries a surcharge, its
  // column: each row and the totals add up to their total.
  EXPECT_TRUE(contains(surcharged,
                       "<td class=\"num\">100,00</td><td class=\"num\">21%</td>"
                       "<td class=\"num\">21,00</td><td class=\"num\">5,20</td>"
                       "<td class=\"num\">15,00</td><td class=\"num\">111,20</td>"));
  EXPECT_TRUE(contains(surcharged, "<td class=\"num\">10% / 21%</td>"));
  EXPECT_TRUE(contains(surcharged,
                       "<td class=\"num\">1.344,50</td><td>&nbsp;</td>"
                       "<td class=\"num\">146,55</td><td class=\"num\">5,20</td>"
                       "<td class=\"num\">15,00</td><td class=\"num\">1.481,25</td>"));
  // The leading > matters: it matches the surcharge heading of the invoice list and not "Cuota
  // R.E." of the VAT table. That one is still on this page, because vat_breakdown keeps its
  // amount; the two tables decide on their column independently.
  EXPECT_FALSE(contains(page([](json& d) { d["invoices"][0]["items"][0]["recargo_rate"] = 0; }),
                        ">R.E.</th>"));
  // The row at index 1 has an empty label, so its text comes from the rate, and a rate of 0 reads
  // as exempt.
  const std::string exempt = page([](json& d) { d["vat_breakdown"][1]["vat_rate"] = 0; });
  EXPECT_TRUE(contains(exempt, "<td>Exento</td>"));

  // Without self-assessed rows the VAT table is followed by section 3.
  for (const json& none : {json(nullptr), json::array()}) {
    const std::string html = page([&](json& d) { d["self_assessed"] = none; });
    EXPECT_FALSE(contains(html, "autorrepercutido"));
  }
  EXPECT_FALSE(contains(page([](json& d) { d.erase("self_assessed"); }), "autorrepercutido"));
  // An issuer outside Spain has no boxes and so no box columns.
  const std::string german = page([](json& d) {
    for (json& row : d["self_assessed"]) row["boxes"] = nullptr;
  });
  EXPECT_TRUE(contains(german, "autorrepercutido"));
  EXPECT_FALSE(contains(german, "Casillas 303"));
  // When one row still has boxes the two columns stay, and the row without them shows a dash in
  // each.
  const std::string mixed = page([](json& d) { d["self_assessed"][1]["boxes"] = nullptr; });
  EXPECT_TRUE(contains(mixed, "<td>-</td><td>-</td></tr>"));

  struct Alert {
    double pct;
    int total;
    bool shown;
  };
  // The notice needs a share of at least 70 and at least one invoice. 70.0 is the edge that shows
  // it, 69.9 falls just short, and 100% of no invoices says nothing.
  for (const Alert& a : {Alert{70.0, 10, true}, Alert{69.9, 10, false}, Alert{100.0, 0, false}}) {
    const std::string html = page([&](json& d) {
      d["irpf_summary"]["pct_with_irpf"] = a.pct;
      d["irpf_summary"]["total_invoices"] = a.total;
    });
    EXPECT_EQ(contains(html, "class=\"alert\""), a.shown) << a.pct << " " << a.total;
  }

  // In the first quarter the range would be T1..T1, so the label is shortened to T1.
  EXPECT_TRUE(contains(page([](json& d) { d["period"]["quarter"] = 1; }),
                       "Ingresos acumulados T1 (2025):"));
  EXPECT_TRUE(contains(page([](json& d) { d["period"]["quarter"] = 4; }),
                       "Retenciones acumuladas T1..T4 (2025):"));

  struct Address {
    json issuer;
    std::string line;
  };
  // The whole issuer is replaced, so the name and tax ID are missing too. The parts that exist are
  // joined without stray commas: a postal code without a town stands alone, a town without a
  // postal code gets no leading space. With no part at all the line break remains, followed by
  // nothing.
  const Address addresses[] = {
      {{{"address", "Calle 1"}}, "<br>Calle 1</div>"},
      {{{"address", "Calle 1"}, {"postal_code", "28001"}}, "<br>Calle 1, 28001</div>"},
      {{{"town", "Vigo"}, {"province", "Pontevedra"}}, "<br>Vigo, Pontevedra</div>"},
      {json::object(), "NIF: <br></div>"},
  };
  for (const Address& a : addresses) {
    EXPECT_TRUE(contains(page([&](json& d) { d["issuer"] = a.issuer; }), a.line)) << a.line;
  }

  // The lists are present but empty, so each table gives way to its own sentence, while the
  // withholding section keeps its place and number.
  const std::string empty = page([](json& d) {
    d["invoices"] = json::array();
    d["vat_breakdown"] = json::array();
    d["client_breakdown"] = json::array();
  });
  EXPECT_TRUE(contains(empty, "No hay facturas en este periodo."));
  EXPECT_TRUE(contains(empty, "Sin datos de IVA."));
  EXPECT_TRUE(contains(empty, "Sin datos de clientes."));
  EXPECT_TRUE(contains(empty, "3. Resumen de Retenciones IRPF"));

  // Text from the data never becomes markup; the logo block is the only raw insert.
  const std::string escaped = page([](json& d) {
    d["invoices"][0]["recipient"]["name"] = "<script>x</script>";
    d["issuer"]["name"] = "\"quoted\" & <b>";
  });
  EXPECT_FALSE(contains(escaped, "<script>"));
  EXPECT_TRUE(contains(escaped, "&lt;script&gt;x&lt;/script&gt; (12345678Z)"));
  EXPECT_TRUE(contains(escaped, "<strong>&quot;quoted&quot; &amp; &lt;b&gt;</strong>"));
}

TEST_F(ReportPdfTest, AMissingKeyFailsNamingIt) {
  struct Case {
    const char* what;
    std::function<void(json&)> remove;
    const char* key;
  };
  // Each case removes one required key; the message must hold it in single quotes, so that a
  // failure points to the gap in the data. Some keys are removed from the second row of a list,
  // which shows that later rows are checked as well as the first.
  const Case quarterly[] = {
      {"period", [](json& d) { d.erase("period"); }, "'period'"},
      {"totals", [](json& d) { d.erase("totals"); }, "'totals'"},
      {"count", [](json& d) { d["totals"].erase("count"); }, "'count'"},
      {"quarter", [](json& d) { d["period"].erase("quarter"); }, "'quarter'"},
      {"tax_base", [](json& d) { d["vat_breakdown"][1].erase("tax_base"); }, "'tax_base'"},
      {"vat_rate", [](json& d) { d["vat_breakdown"][1].erase("vat_rate"); }, "'vat_rate'"},
      {"boxes row", [](json& d) { d["self_assessed"][0].erase("vat_accrued"); }, "'vat_accrued'"},
      {"irpf", [](json& d) { d["irpf_summary"].erase("pct_with_irpf"); }, "'pct_with_irpf'"},
      {"client", [](json& d) { d["client_breakdown"][1].erase("nif"); }, "'nif'"},
      {"ytd", [](json& d) { d["ytd_accumulated"].erase("withholdings"); }, "'withholdings'"},
  };
  for (const Case& c : quarterly) {
    json data = quarter_data();
    c.remove(data);
    // Written with try and catch because the text of the exception is checked too. ADD_FAILURE
    // lets the remaining cases run when one is accepted.
    try {
      rp::build_quarterly_html(data, std::nullopt);
      ADD_FAILURE() << c.what << " was not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(contains(e.what(), c.key)) << c.what << ": " << e.what();
    }
  }
  // The totals are removed from quarter 2, which has no invoices: a quarter that is present must
  // have them even so, although a quarter that is missing altogether is accepted.
  const Case registers[] = {
      {"year", [](json& d) { d.erase("year"); }, "'year'"},
      {"annual", [](json& d) { d.erase("annual_totals"); }, "'annual_totals'"},
      {"quarter totals", [](json& d) { d["quarters"]["2"].erase("totals"); }, "'totals'"},
  };
  for (const Case& c : registers) {
    json data = register_data();
    c.remove(data);
    EXPECT_THROW(rp::build_register_html(data, std::nullopt), std::invalid_argument) << c.what;
  }
  json unreadable_rate = register_data();
  // A rate that is no number is refused here, because the register works with the rates of the
  // lines; in the received register an unreadable VAT amount is read as 0.
  unreadable_rate["quarters"]["1"]["invoices"][0]["items"][0]["vat_rate"] = "veintiuno";
  EXPECT_THROW(rp::build_register_html(unreadable_rate, std::nullopt), std::invalid_argument);
}

TEST_F(ReportPdfTest, TheLogoIsFittedIntoItsBoxOrLeftOut) {
  struct Case {
    int width, height;
    const char* mode;
    int fitted_width, fitted_height;
  };
  // The box is 160 by 60, the proportions are kept, the shorter side is truncated and nothing is
  // enlarged. 161x60 is scaled by 160/161 and 59.6 becomes 59; 160x61 is scaled by 60/61 and 157.4
  // becomes 157; 300x100 gives 53.3 and so 53; 100x40 fits and stays as it is.
  const Case cases[] = {
      {800, 200, "RGBA", 160, 40}, {161, 60, "RGBA", 160, 59}, {160, 61, "RGBA", 157, 60},
      {300, 100, "P", 160, 53},    {100, 40, "LA", 100, 40},
  };
  for (const Case& c : cases) {
    const std::string block = rp::embed_logo(logo(c.width, c.height, c.mode).string());
    // Whatever the pixel format of the PNG, the logo is embedded as a JPEG in the page itself, so
    // the renderer has no file to load.
    EXPECT_TRUE(block.starts_with("<div class=\"logo\"><img src=\"data:image/jpeg;base64,"));
    EXPECT_TRUE(block.ends_with("\" width=\"" + std::to_string(c.fitted_width) + "\" height=\"" +
                                std::to_string(c.fitted_height) + "\"/></div>"))
        << c.width << "x" << c.height << ": " << block.substr(block.size() - 40);
  }
  const fs::path text = logo_folder() / "text.png";
  write_file(text, "not an image");
  // No path, an empty path, a path to nothing and a file that is no image are treated alike: the
  // block is empty and the heading follows the opening of the header directly. A broken logo must
  // not cost the user the report.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>((logo_folder() / "missing.png").string()),
        std::optional<std::string>(text.string())}) {
    EXPECT_EQ(rp::embed_logo(unusable), "");
    const std::string html = rp::build_register_html(register_data(), unusable);
    EXPECT_TRUE(contains(html, "<div class=\"header\"><h1>"));
  }
}

TEST_F(ReportPdfTest, AFailedReportKeepsTheEarlierFileAndLeavesNoTemporary) {
  const fs::path folder = root() / "out";
  fs::create_directories(folder);
  const fs::path pdf = folder / "report.pdf";
  write_file(pdf, "earlier report");
  // The data is good and the browser does not exist, so this failure comes from the rendering
  // step, after the HTML was built. The next one, with a missing key, comes from building the
  // HTML.
  utils::HtmlPdfRenderer broken({.chromium = root() / "no-such-browser"});
  EXPECT_THROW(HtmlReportPDFService(&broken).generate_register_pdf(register_data(), pdf, ""),
               utils::HtmlPdfError);
  json missing = register_data();
  missing.erase("year");
  EXPECT_THROW(writer.generate_register_pdf(missing, pdf, ""), std::invalid_argument);
  EXPECT_EQ(read_file(pdf), "earlier report");
  // One entry in the folder means that only the earlier report is there: neither failure left a
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);

  // A folder that is no folder: nothing is made.
  const fs::path blocked = root() / "file.txt";
  write_file(blocked, "x");
  EXPECT_THROW(writer.generate_received_register_pdf(received_data(), blocked / "r.pdf", ""),
               std::system_error);
  EXPECT_THROW(
      writer.generate_received_register_pdf(received_data(), root() / "missing" / "r.pdf", ""),
      std::system_error);
  EXPECT_FALSE(fs::exists(root() / "missing"));

  // A link at the destination is replaced, its target left alone.
  const fs::path target = root() / "target.txt";
  write_file(target, "keep me");
  const fs::path link = folder / "linked.pdf";
  fs::create_symlink(target, link);
  // The finished PDF takes the place of the name itself, as a rename does. Writing through the
  // link would have overwritten target.txt and left the link standing.
  writer.generate_received_register_pdf(received_data(), link, "");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(read_file(link).starts_with("%PDF"));
  EXPECT_EQ(read_file(target), "keep me");
}

}  // namespace
}  // namespace qv::services
