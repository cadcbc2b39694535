// The invoice PDFs as independent tools read them: one fixture per template and the ticket.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "services/documents/document_service.h"
#include "services/documents/document_service_fixtures.h"
#include "services/verifactu/qr_service.h"
#include "support/pdf_tools.h"
#include "support/test_env.h"
#include "utils/html_pdf.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::pdf_image_count;
using qv::testing::pdf_page_size;
using qv::testing::pdf_qr_codes;
using qv::testing::pdf_text;
using qv::testing::qpdf_check_passes;
using qv::testing::read_file;

// A plain byte search: text that the PDF breaks across lines or spaces differently will not be
// found, so the expected parts are kept short.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Google Test builds a new fixture object for each test, so no test sees a service used by
// another. Output goes under root(), and the helper that reads QR codes is given the same folder.
class DocumentPdfTest : public qv::testing::IsolatedTest {
 protected:
  DocumentService service{std::make_shared<QRService>(), {}};
};

TEST_F(DocumentPdfTest, EveryTemplatePrintsTheInvoiceWithItsQrCodeAndTwin) {
  const models::Invoice invoice = qv::testing::spanish_invoice("production");
  for (const std::string_view template_ : INVOICE_TEMPLATES) {
    SCOPED_TRACE(template_);
    const fs::path pdf = root() / ("Factura_A-2025-000123_" + std::string(template_) + ".pdf");
    service.generate_invoice_pdf(invoice, pdf, "es", template_);

    EXPECT_TRUE(qpdf_check_passes(pdf));
    const auto size = pdf_page_size(pdf);
    // A4 in PDF points, 72 to the inch: 210 mm / 25.4 × 72 = 595.28, and 297 mm gives 841.89. The
    // half-point tolerance absorbs rounding in the page box.
    EXPECT_NEAR(size.width, 595.28, 0.5);
    EXPECT_NEAR(size.height, 841.89, 0.5);
    EXPECT_EQ(size.pages, 1);
    const std::string text = pdf_text(pdf);
    // The item name has to appear with its tags as visible characters. Had the markup been
    // interpreted, the text would read just "A&B" and this search would fail.
    for (const char* expected : {"A-2025-000123", "NIF: B12345678", "1234.50 €", "15/03/2025",
                                 "IVA", "<b>A&B</b>", "Cliente & Hijos S.A."}) {
      EXPECT_TRUE(contains(text, expected)) << expected << " missing from\n" << text;
    }
    const std::vector<std::string> codes = pdf_qr_codes(pdf, root());
    // Stops the test here unless there is exactly one code, because the next check reads the first
    // element.
    ASSERT_EQ(codes.size(), 1u);
    // The query uses its own formats, not the page's: series and number joined by a hyphen, the
    // date with hyphens, and the amount without a currency sign. Comparing the start allows
    // further parameters after these.
    EXPECT_TRUE(codes[0].starts_with(std::string(QRService::BASE_URL_PRODUCTION) +
                                     "?nif=B12345678&numserie=A-2025-000123&fecha=15-03-2025"
                                     "&importe=1234.50"))
        << codes[0];

    // The twin is the HTML beside the PDF, with the same name and another extension. It must hold
    // the escaped item name, and the raw form must be nowhere in it.
    fs::path twin = pdf;
    twin.replace_extension(".html");
    const std::string html = read_file(twin);
    EXPECT_TRUE(contains(html, "&lt;b&gt;A&amp;B&lt;/b&gt;"));
    EXPECT_FALSE(contains(html, "<b>A&B</b>"));
  }
}

// A 60-line invoice in every template: each page names the invoice with its page number at the
// foot and repeats the items header; no amount or rate wraps, which would leave its "€" or "%"
// on a line of its own.
TEST_F(DocumentPdfTest, EveryTemplateReadsWellOnEveryPageOfALongInvoice) {
  models::Invoice invoice = qv::testing::spanish_invoice("production");
  invoice.items.clear();
  // Three units at 10802.4613 come to 32407.38 before discount and tax, which gives the amount
  // columns wide figures and puts the no-wrap rule under strain.
  for (int i = 1; i <= 60; ++i) {
    invoice.items.push_back(models::InvoiceItem({.description = "Línea " + std::to_string(i),
                                                 .quantity = 3,
                                                 .unit_price = 10802.4613,
                                                 .vat_rate = 21.0,
                                                 .discount = 5.0}));
  }
  for (const std::string_view template_ : INVOICE_TEMPLATES) {
    SCOPED_TRACE(template_);
    const fs::path pdf = root() / ("long_" + std::string(template_) + ".pdf");
    service.generate_invoice_pdf(invoice, pdf, "es", template_);
    const std::vector<std::string> pages = qv::testing::pdf_layout_pages(pdf);
    // With a single page the checks for repeated headers and page numbers would prove little, so
    // the invoice has to spill over.
    ASSERT_GE(pages.size(), 2u);
    for (std::size_t p = 0; p < pages.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      // The total in the footer is compared with the pages really found: on the second of three it
      // must read "Página 2 de 3", and exactly once.
      EXPECT_EQ(
          qv::testing::lines_with(pages[p], "A-2025-000123 · Página " + std::to_string(p + 1) +
                                                " de " + std::to_string(pages.size()))
              .size(),
          1u)
          << pages[p];
      // Letter-spaced headings come out of pdftotext with spaces between their letters.
      std::size_t headers = 0;
      std::istringstream page_lines(pages[p]);
      for (std::string line; std::getline(page_lines, line);) {
        std::erase(line, ' ');
        // The search word stops before the accented "ó", so the match does not depend on how that
        // letter is lower-cased or extracted. The item names and the invoice's own description
        // must not contain it, or they would be counted as headers.
        if (utils::lower(line).find("descripci") != std::string::npos) ++headers;
      }
      EXPECT_EQ(headers, 1u) << pages[p];
      // A second stream is needed because the first has been read to its end.
      std::istringstream lines(pages[p]);
      for (std::string line; std::getline(lines, line);) {
        const std::string text = utils::strip(line);
        // A sign alone on a line, or opening a line with other text behind it, means its figure
        // stayed on the line above. The second form catches a wrapped cell that shares its line
        // with a neighbouring column.
        EXPECT_TRUE(text != "€" && text != "%" && !text.starts_with("€ ") &&
                    !text.starts_with("% "))
            << "a wrapped cell: " << line;
      }
    }
  }
}

TEST_F(DocumentPdfTest, TicketAndForeignPaperAndHiddenLocalQr) {
  models::InvoiceFields simplified = qv::testing::spanish_invoice("production");
  simplified.invoice_type = "F2";
  const fs::path ticket = root() / "Factura_T-1.pdf";
  // The ticket whatever template is asked for.
  service.generate_invoice_pdf(models::Invoice(simplified), ticket, "es", "modern");
  EXPECT_TRUE(qpdf_check_passes(ticket));
  // Ticket paper is 80 mm wide: 80 / 25.4 × 72 = 226.77 points. The height is left unchecked.
  EXPECT_NEAR(pdf_page_size(ticket).width, 226.77, 0.5);
  const std::string ticket_text = pdf_text(ticket);
  EXPECT_TRUE(contains(ticket_text, "TICKET SIMPLIFICADO"));
  EXPECT_TRUE(contains(ticket_text, "1234.50 €"));
  EXPECT_TRUE(contains(ticket_text, "15/03/2025 10:30"));
  EXPECT_EQ(pdf_qr_codes(ticket, root()).size(), 1u);

  const fs::path letter = root() / "Factura_US-1.pdf";
  service.generate_invoice_pdf(qv::testing::us_invoice(), letter, "en", "default");
  const auto size = pdf_page_size(letter);
  // US Letter is 8.5 by 11 inches, hence 612 by 792 points. The paper follows the issuer's
  // country, not the English language passed in.
  EXPECT_NEAR(size.width, 612, 0.5);
  EXPECT_NEAR(size.height, 792, 0.5);
  const std::string us_text = pdf_text(letter);
  EXPECT_TRUE(contains(us_text, "$1,234.50"));
  EXPECT_TRUE(contains(us_text, "03/15/2025"));
  EXPECT_TRUE(contains(us_text, "EIN: 12-3456789"));
  EXPECT_EQ(pdf_image_count(letter), 0);  // a foreign issuer never carries the QR code

  // A local record of 2025 hides its QR code while local_hide_qr is unset.
  const fs::path local = root() / "Factura_L-1.pdf";
  service.generate_invoice_pdf(qv::testing::spanish_invoice("local_compliance"), local, "es",
                               "compact");
  EXPECT_EQ(pdf_image_count(local), 0);
  // Finding the total shows that the page was really rendered, so the missing image is not just a
  // blank document.
  EXPECT_TRUE(contains(pdf_text(local), "1234.50 €"));
}

TEST_F(DocumentPdfTest, FailedRenderKeepsTheEarlierPdfAndLeavesTheTwin) {
  const fs::path pdf = root() / "Factura_A-1.pdf";
  // These bytes stand in for an earlier result. They need not form a readable PDF, since they are
  // compared as plain content afterwards.
  qv::testing::write_file(pdf, "%PDF-1.4 earlier good file");
  // The browser path points at a file that does not exist, so rendering fails at that step. The
  // service below keeps using this object through a pointer, so it must be declared first and
  // outlive the call.
  utils::HtmlPdfRenderer broken({.chromium = root() / "no-chromium"});
  DocumentService failing({.renderer = &broken});
  EXPECT_THROW(failing.generate_invoice_pdf(qv::testing::spanish_invoice(), pdf, "es", "default"),
               utils::HtmlPdfError);
  EXPECT_EQ(read_file(pdf), "%PDF-1.4 earlier good file");
  // The HTML twin is there with the invoice number even though the PDF step threw, so it must be
  // written before that step and not removed on failure.
  EXPECT_TRUE(contains(read_file(root() / "Factura_A-1.html"), "A-2025-000123"));
  // A name starting with a dot would be a leftover working file; the failed run may leave the old
  // PDF and the twin, but none of those.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace qv::services
