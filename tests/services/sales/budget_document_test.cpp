/*
 * Checks what a customer sees of a budget: the HTML page, the online payment block, the PDF made
 * from them and the logo in its corner. Page tests look for exact fragments of HTML, while PDF
 * tests write a real file and read its text, images and QR code back with outside tools. Where the
 * PDF path has to be recorded, the budget is stored first and its id set on the object, because
 * the path is written to that row. Logos are drawn by a Python script, which also measures how far
 * the scaled JPEG is from the original scaled by PIL.
 */
#include <gtest/gtest.h>

#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service_layout.h"
#include "services/sales/budget_test_fixture.h"
#include "support/pdf_tools.h"
#include "support/source_paths.h"
#include "utils/base64.h"
#include "utils/html_pdf.h"

namespace qv::services::budget_test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class BudgetDocumentTest : public BudgetTest {
 protected:
  // The locale scope is a named local so that it lasts until render_html has returned; an unnamed
  // temporary would end with its own statement, before the page is made.
  std::string page(const models::Budget& budget, const std::string& language = "es",
                   const json& issuer = json::object()) const {
    const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
    return service_->render_html(budget, language, issuer);
  }
  // A logo PNG in the logo folder, drawn by PIL.
  fs::path logo(int width, int height, const std::string& mode = "RGBA") const {
    // Size and mode are part of the name, so logos of different cases do not overwrite each other.
    // The same arguments give the same path and draw the file again.
    const fs::path path = logo_folder() / ("logo_" + std::to_string(width) + "x" +
                                           std::to_string(height) + mode + ".png");
    qv::testing::run_command("/usr/bin/python3 " + script() + " make '" + path.string() + "' " +
                             std::to_string(width) + " " + std::to_string(height) + " " + mode);
    return path;
  }
  static std::string script() { return qv::testing::fixture_dir() + "/logo/pil_lanczos.py"; }
};

TEST_F(BudgetDocumentTest, ColumnsFiguresAndTotals) {
  // 2.5 units at 1000.00 are 2500.00; 10 % VAT adds 250.00 and 15 % withholding takes 375.00,
  // which leaves 2375.00.
  models::Budget plain = budget_of({line(1000.0, 10.0, 0.0, 2.5)});
  const std::string html = page(plain);
  // With no discount on any line, the discount column, the narrower description and the gross
  // amount row all disappear.
  EXPECT_FALSE(contains(html, "Dto."));
  EXPECT_FALSE(contains(html, "width:30%"));
  EXPECT_FALSE(contains(html, "Importe bruto"));
  EXPECT_TRUE(contains(html, "<td class=\"num\">2.5</td>"));
  EXPECT_TRUE(contains(html, "<td class=\"num\">10%</td>"));
  EXPECT_TRUE(contains(html, "IRPF (15%):</td><td class=\"num\">-375.00 €"));
  EXPECT_TRUE(contains(html, "TOTAL:</td><td class=\"num total\">2375.00 €"));
  EXPECT_TRUE(contains(html, "<strong>Válido hasta:</strong> —"));
  EXPECT_TRUE(contains(html, "<strong>Fecha:</strong> 14/03/2026"));
  EXPECT_TRUE(contains(html, "<br/>NIF: 12345678Z<br/>"));
  EXPECT_FALSE(contains(html, "class=\"logo\""));

  // 18.09 less 30 % is 12.663, shown unrounded as the net unit price, while the discount total of
  // 5.427 is rounded to 5.43. The second line has no discount, so its cell stays blank although
  // the column is there.
  models::Budget discounted = budget_of({line(18.09, 21.0, 30.0), line(18.09, 5.5, 0.0, 2)}, 0.0);
  const std::string with_dto = page(discounted);
  EXPECT_TRUE(contains(with_dto, "<th style='width:30%;'>Descripción</th>"));
  EXPECT_TRUE(contains(with_dto, "<td class=\"num\">12.663 €</td>"));
  EXPECT_TRUE(contains(with_dto, "<td class=\"num\">&nbsp;</td><td class=\"num\">18.09 €</td>"));
  EXPECT_TRUE(contains(with_dto, "<td class=\"num\">6%</td>"));  // 5.5 to even
  EXPECT_TRUE(contains(with_dto, "Descuentos:</td><td class=\"num\">-5.43 €"));
  EXPECT_FALSE(contains(with_dto, "IRPF"));

  // The unit price as entered: 1 x 10.125 is the line's 10.13, plus 2.13 of VAT.
  const std::string entered = page(budget_of({line(10.125), line(302.76, 21.0, 0.0, 5.396)}));
  EXPECT_TRUE(contains(entered,
                       "<td class=\"num\">1</td><td class=\"num\">10.125 €</td><td "
                       "class=\"num\">21%</td><td class=\"num\">12.26 €</td>"));
  // Each step is rounded on its own: 5.396 x 302.76 is 1633.69, its VAT 343.07, together 1976.76.
  // Rounding only at the end would give 1976.77.
  EXPECT_TRUE(contains(entered,
                       "<td class=\"num\">5.396</td><td class=\"num\">302.76 €</td><td "
                       "class=\"num\">21%</td><td class=\"num\">1976.76 €</td>"));

  // A surcharge rate changes no figure of the page.
  models::Budget surcharged = plain;
  surcharged.items[0].recargo_rate = 5.2;
  EXPECT_EQ(page(surcharged), html);
}

TEST_F(BudgetDocumentTest, TextsFromRecordsAreEscapedOnce) {
  // Holds each character that HTML treats specially, plus an apostrophe, which is expected to stay
  // as it is. An ampersand escaped twice would read &amp;lt; and fail the match.
  models::Budget budget = budget_of({line(10.0, 21.0, 0.0, 1, "Tornillos <&\"> d'acero")}, 0.0);
  budget.customer_name = "Ana & <b>";
  budget.notes = "uno\ndos";
  budget.payment_terms = "30 días\n60 días";
  budget.banking = models::BankingInfo{nullptr, "ES9121000418450200051332", ""};
  const std::string html =
      page(budget, "en", {{"name", "Emisora <S.L.>"}, {"nif", "B12345674"}, {"address", "C/ 1"}});
  EXPECT_TRUE(contains(html, "Tornillos &lt;&amp;&quot;&gt; d'acero"));
  EXPECT_TRUE(contains(html, "<strong>Ana &amp; &lt;b&gt;</strong>"));
  EXPECT_TRUE(contains(html, "<strong>Emisora &lt;S.L.&gt;</strong><br/>NIF: B12345674<br/>C/ 1"));
  // Notes keep their line break as a plain newline, whereas payment terms turn theirs into a br
  // tag.
  EXPECT_TRUE(contains(html, "<strong>Notes:</strong> uno\ndos</p>"));
  EXPECT_TRUE(contains(html, "<strong>Payment terms:</strong><br/>30 días<br/>60 días</p>"));
  EXPECT_TRUE(
      contains(html, "<strong>Bank details:</strong><br/>IBAN: ES9121000418450200051332</p>"));
  // Null and empty bank fields count alike as absent. Above, the IBAN alone gives a block of one
  // line; with nothing filled in, the heading goes too.
  budget.banking = models::BankingInfo{"", "", nullptr};
  EXPECT_FALSE(contains(page(budget), "Datos bancarios"));
}

// Walks one budget through the states of its payment link: none, valid, out of date and paid. Each
// step changes the same object, so the order of the steps matters.
TEST_F(BudgetDocumentTest, PayOnlineBlock) {
  models::Budget budget = budget_of();
  const BudgetLabels es = budget_labels("es", false);
  EXPECT_EQ(service_->stripe_block(budget, es), "");
  budget.stripe_link_id = "plink_1";
  budget.stripe_link_url = "https://buy.stripe.com/t?a=1&b=2";
  // 30 % of the budget's 1060.00 is 318.00, so the link still fits the total and the block is
  // shown.
  budget.stripe_link_percent = 30;
  budget.stripe_link_amount = 318.0;
  const std::string block = service_->stripe_block(budget, es);
  EXPECT_TRUE(
      block.starts_with("<p><strong>Pago online — Anticipo 30%: 318.00 €</strong><br/>"
                        "<img src=\"data:image/png;base64,"));
  EXPECT_TRUE(
      block.ends_with("width=\"90\" height=\"90\"/><br/>Pague con tarjeta en el enlace o "
                      "escaneando el código:<br/><a href=\"https://buy.stripe.com/"
                      "t?a=1&amp;b=2\">https://buy.stripe.com/t?a=1&amp;b=2</a></p>"));
  // A fractional percentage keeps its decimals where 30 was printed bare; 12.5 % of 1060.00 is
  // 132.50.
  budget.stripe_link_percent = 12.5;
  budget.stripe_link_amount = 132.5;
  EXPECT_TRUE(contains(service_->stripe_block(budget, es), "Anticipo 12.5%: 132.50 €"));
  budget.stripe_link_amount = 100.0;  // the total moved away from the link: stale
  EXPECT_EQ(service_->stripe_block(budget, es), "");
  // Payment is looked at before the link: the link amount is still the outdated 100.00, yet the
  // paid text appears, with the amount paid and not the link's.
  budget.stripe_paid_at = "2026-03-15T10:20:00";
  budget.stripe_paid_amount = 318.0;
  EXPECT_EQ(service_->stripe_block(budget, es),
            "<p><strong>Pagado online:</strong> 318.00 € (15/03/2026)</p>");
  // A date that cannot be read is shown as it was stored, and is escaped like other text from
  // records.
  budget.stripe_paid_at = "<mañana>";
  EXPECT_EQ(service_->stripe_block(budget, es),
            "<p><strong>Pagado online:</strong> 318.00 € (&lt;mañana&gt;)</p>");
}

TEST_F(BudgetDocumentTest, ThePdfCarriesTextLogoAndPayableQrCode) {
  models::Budget budget = budget_of({line(1000.0, 21.0, 0.0, 1, "Mesa <&\"> roble")});
  budget.doc_kind = "proforma";
  budget.series = "PF-2026";
  budget.budget_number = "0000003";
  // The link fields are set only after storing, so the QR code found below shows that the page is
  // drawn from the budget passed in, not from its row. The row serves to record the path.
  const int64_t id = store_budget(budget);
  budget.id = id;
  budget.stripe_link_id = "plink_1";
  budget.stripe_link_url = "https://buy.stripe.com/test_budget";
  budget.stripe_link_amount = 1060.0;
  // The logo is drawn inside the logo folder, as one from elsewhere would be left out and the
  // image count below would drop to one.
  const json issuer = {{"name", "Emisora"},
                       {"nif", "B12345674"},
                       {"address", "Calle Mayor 1"},
                       {"logo_path", logo(320, 120).string()}};

  const PathAnswer made = service_->generate_pdf(budget, "en", issuer);
  // Stops here on failure, because the lines below dereference the path.
  ASSERT_TRUE(made.path) << made.message;
  EXPECT_EQ(fs::path(*made.path), service_->budgets_dir() / "proforma_PF-2026-0000003.pdf");
  EXPECT_EQ(store_->get_budget(id)["pdf_path"], *made.path);
  EXPECT_TRUE(qv::testing::qpdf_check_passes(*made.path));
  const std::string text = qv::testing::pdf_text(*made.path);
  // The item text must read back as it was typed, which shows that the escaping of the page is
  // undone when the PDF is drawn.
  for (const char* expected : {"PROFORMA INVOICE", "NO TAX VALIDITY", "Mesa <&\"> roble",
                               "Valid until", "This document has no tax or accounting validity"}) {
    EXPECT_TRUE(contains(text, expected)) << expected;
  }
  EXPECT_EQ(qv::testing::pdf_image_count(*made.path), 2);  // the logo and the QR code
  EXPECT_EQ(qv::testing::pdf_qr_codes(*made.path, root()),
            std::vector<std::string>{"https://buy.stripe.com/test_budget"});

  // A budget never saved gets its file and records nothing.
  models::Budget unsaved = budget_of({line(1.0)}, 0.0, "0000777");
  EXPECT_TRUE(service_->generate_pdf(unsaved).path);
  EXPECT_TRUE(fs::exists(service_->budgets_dir() / "presupuesto_PRES-2026-0000777.pdf"));
}

// A 60-line quote runs over several pages: each repeats the items header and names the quote
// with its page number at the bottom; no amount or rate wraps onto a line of its own.
TEST_F(BudgetDocumentTest, ALongQuoteReadsWellOnEveryPage) {
  std::vector<models::InvoiceItem> items;
  for (int i = 1; i <= 60; ++i) {
    // Prices with four decimals and a discount column make the row wide. Were a column too narrow,
    // part of a figure would wrap and its line would lose a euro sign or the rate. Odd lines carry
    // 21 % and even ones 4 %.
    items.push_back(line(10802.4613, i % 2 ? 21.0 : 4.0, 5.0, 3, "Línea " + std::to_string(i)));
  }
  const PathAnswer made = service_->generate_pdf(budget_of(items, 0.0, "0000060"), "es");
  ASSERT_TRUE(made.path) << made.message;
  const std::vector<std::string> pages = qv::testing::pdf_layout_pages(*made.path);
  ASSERT_GE(pages.size(), 2u);
  int rows = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const std::vector<std::string> header = qv::testing::lines_with(pages[p], "Precio unidad");
    ASSERT_EQ(header.size(), 1u) << pages[p];
    EXPECT_TRUE(contains(header[0], "Descripción") && contains(header[0], "Total")) << header[0];
    // The footer gives the total number of pages, so the expected text can only be built once the
    // whole PDF has been split.
    EXPECT_EQ(
        qv::testing::lines_with(pages[p], "PRES-2026-0000060 · Página " + std::to_string(p + 1) +
                                              " de " + std::to_string(pages.size()))
            .size(),
        1u)
        << pages[p];
    for (const std::string& row : qv::testing::lines_with(pages[p], "Línea ")) {
      ++rows;
      // Unit price, net price and total, each with its euro sign, and the rate.
      std::size_t euros = 0;
      // The euro sign takes several bytes in UTF-8. Going on one byte later is fine, since its
      // first byte cannot occur inside the same character.
      for (std::size_t at = row.find("€"); at != std::string::npos; at = row.find("€", at + 1)) {
        ++euros;
      }
      EXPECT_EQ(euros, 3u) << row;
      EXPECT_TRUE(contains(row, "21%") || contains(row, "4%")) << row;
    }
  }
  // Counted over all pages, so a row lost or repeated at a page break changes the sum.
  EXPECT_EQ(rows, 60);
}

TEST_F(BudgetDocumentTest, FileNamesNeverLeaveTheFolderNorReplaceAnotherRowsFile) {
  // With an empty series the file name holds just the kind and the number. The slash becomes an
  // underscore, which makes A/1 and A_1 want the same file.
  models::Budget slash = budget_of({line(1.0)}, 0.0, "A/1");
  slash.series = "";
  slash.id = store_budget(slash);
  // The copy carries the first budget's id until store_budget returns one of its own; without that
  // step both would count as the same row.
  models::Budget twin = slash;
  twin.budget_number = "A_1";
  twin.id = store_budget(twin);
  models::Budget odd = slash;
  // Backslash, tab and line break each turn into an underscore, while the dots stay: harmless once
  // no separator is left.
  odd.budget_number = "..\\x\ty\n";
  odd.id = store_budget(odd);

  // Each call renders the PDF and records its path, so the order of the checks below matters: the
  // first budget must take the plain name before the twin asks for it.
  const auto name_of = [&](const models::Budget& b) {
    return fs::path(*service_->generate_pdf(b).path).filename().string();
  };
  EXPECT_EQ(name_of(slash), "presupuesto_A_1.pdf");
  EXPECT_EQ(name_of(twin), "presupuesto_A_1_" + std::to_string(*twin.id) + ".pdf");
  EXPECT_EQ(name_of(slash), "presupuesto_A_1.pdf");  // its own file again
  EXPECT_EQ(name_of(odd), "presupuesto_.._x_y_.pdf");
  EXPECT_EQ(store_->get_budget(*slash.id)["pdf_path"],
            (service_->budgets_dir() / "presupuesto_A_1.pdf").string());

  models::Budget unsaved = twin;
  // Without an id there is nothing to add to the name to tell the two apart, so the call is
  // refused and the other budget's file stays.
  unsaved.id.reset();
  EXPECT_EQ(service_->generate_pdf(unsaved).message,
            "The PDF file presupuesto_A_1.pdf belongs to another budget");
}

TEST_F(BudgetDocumentTest, AFailedConversionKeepsTheRecordedPath) {
  models::Budget budget = budget_of();
  budget.id = store_budget(budget);
  ASSERT_TRUE(service_->generate_pdf(budget).path);
  const json recorded = store_->get_budget(*budget.id)["pdf_path"];

  // Declared before the service that is given its address, so it is destroyed after it.
  utils::HtmlPdfRenderer broken({.chromium = root() / "no-such-browser"});
  BudgetService failing(
      store_, std::make_shared<DocumentService>(DocumentService::Options{.renderer = &broken}));
  // A new number would lead to a new file name, so a path recorded in spite of the failure would
  // differ from the old one. With the same number the last check could not tell.
  budget.budget_number = "0000013";
  const PathAnswer answer = failing.generate_pdf(budget);
  EXPECT_FALSE(answer.path);
  EXPECT_FALSE(answer.message.empty());
  EXPECT_EQ(store_->get_budget(*budget.id)["pdf_path"], recorded);
}

TEST_F(BudgetDocumentTest, LogosFitTheirBoxAsPilsLanczosDoes) {
  struct Case {
    int width, height;
    const char* mode;
    document_layout::LogoBox box;
    int fitted_width, fitted_height;
  };
  // The tighter side sets the scale and the other follows: 400x100 is held by its width and
  // becomes 160x40, 90x300 by its height and becomes 18x60. Fractions are rounded, as 500x300 at a
  // height of 80 gives 133.33 and so 133. A logo that already fits, such as 100x50, is not
  // enlarged.
  const Case cases[] = {
      {320, 120, "RGBA", document_layout::SALES_LOGO_BOX, 160, 60},
      {400, 100, "LA", document_layout::SALES_LOGO_BOX, 160, 40},
      {90, 300, "P", document_layout::SALES_LOGO_BOX, 18, 60},
      {333, 100, "RGBA", document_layout::SALES_LOGO_BOX, 160, 48},
      {1000, 1000, "RGBA", document_layout::SALES_LOGO_BOX, 60, 60},
      {100, 50, "RGBA", document_layout::SALES_LOGO_BOX, 100, 50},
      {160, 60, "RGBA", document_layout::SALES_LOGO_BOX, 160, 60},
      {360, 80, "RGBA", document_layout::INVOICE_LOGO_BOX, 180, 40},
      {500, 300, "P", document_layout::INVOICE_LOGO_BOX, 133, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + c.mode);
    const fs::path original = logo(c.width, c.height, c.mode);
    const document_layout::PreparedLogo fitted =
        document_layout::prepare_logo(original.string(), c.box);
    // Needed before the prefix is cut off below, since substr throws when it starts past the end
    // of the text.
    ASSERT_FALSE(fitted.data_uri.empty());
    EXPECT_EQ(fitted.width, c.fitted_width);
    EXPECT_EQ(fitted.height, c.fitted_height);
    const std::string prefix = "data:image/jpeg;base64,";
    const fs::path jpeg = root() / "fitted.jpg";
    qv::testing::write_file(jpeg, *utils::base64_decode(fitted.data_uri.substr(prefix.size())));
    const json seen =
        json::parse(qv::testing::run_command("/usr/bin/python3 " + script() + " compare '" +
                                             original.string() + "' '" + jpeg.string() + "'")
                        .output);
    EXPECT_EQ(seen["width"], c.fitted_width);
    EXPECT_EQ(seen["height"], c.fitted_height);
    // JPEG loses detail, so the pixels cannot match exactly; the mean keeps the whole picture
    // close and the maximum catches a single spot that is far off.
    EXPECT_LT(seen["mean"].get<double>(), 4.0) << seen;
    EXPECT_LT(seen["max"].get<int>(), 64) << seen;
  }
}

TEST_F(BudgetDocumentTest, TheLogoBlockOfSalesPages) {
  EXPECT_EQ(embed_logo_html(""), "");
  EXPECT_EQ(embed_logo_html((logo_folder() / "missing.png").string()), "");
  // The name ends in .png but the content is no image; such a file must leave the page without a
  // logo instead of failing it.
  qv::testing::write_file(logo_folder() / "text.png", "not an image");
  EXPECT_EQ(embed_logo_html((logo_folder() / "text.png").string()), "");
  const std::string block = embed_logo_html(logo(320, 120).string());
  EXPECT_TRUE(block.starts_with("<div class=\"logo\"><img src=\"data:image/jpeg;base64,"));
  EXPECT_TRUE(block.ends_with("\" width=\"160\" height=\"60\"/></div>"));
  // A logo outside the logo folder is never read.
  const fs::path outside = root() / "logo.png";
  // The copy is a readable logo, so its place outside the folder is the only reason left for the
  // empty answer.
  fs::copy_file(logo(320, 120), outside);
  EXPECT_EQ(embed_logo_html(outside.string()), "");
}

}  // namespace
}  // namespace qv::services::budget_test
