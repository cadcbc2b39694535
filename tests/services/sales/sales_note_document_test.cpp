/*
 * Prints delivery notes through the real renderer and reads the results back, as text extracted
 * from the PDF or as the HTML it is made from. Notes are stored as drafts by the shared fixture
 * and then printed by a second service that has a document service. The tests cover language,
 * allergens, prices, escaping, page breaks and file names. One test swaps in a renderer that
 * cannot start, to see what a failed print leaves behind.
 */
#include <gtest/gtest.h>

#include "config/stored_paths.h"
#include "services/documents/document_service.h"
#include "services/sales/sales_note_test_fixture.h"
#include "support/pdf_tools.h"
#include "utils/html_pdf.h"

namespace qv::services::sales_note_test {
namespace {

class SalesNoteDocumentTest : public SalesNoteTest {
 protected:
  void SetUp() override {
    SalesNoteTest::SetUp();
    documents_ = std::make_shared<DocumentService>();
    // The printing service shares the fixture's store, so it finds the notes that draft() saves.
    printer_ = std::make_unique<SalesNoteService>(store_, documents_, invoices_);
    // The allergen list mixes case, blanks, a repeat and an unknown word on purpose; the printed
    // line below shows what is left of it.
    add_product("QS", "Queso", 5, true, "milk, GLUTEN ,foo,milk", "nuts");
  }

  // A one-line draft with a lot, a best-before date and allergens but no prices. Entries of
  // `extra` are applied last, so {"show_prices", true} replaces the default.
  int64_t cheese_note(json extra = json::object()) {
    json line = note_line("Queso curado", "1,5", 12.5, "QS");
    line["lot"] = "L-7";
    line["best_before"] = "2025-03-05";
    json payload{{"lines", json::array({line})}, {"show_prices", false}, {"show_allergens", true}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return draft(payload);
  }

  // Prints the note and answers the PDF's text, after checking that the print succeeded and that
  // qpdf accepts the file.
  std::string pdf_of(int64_t id, const std::string& language) {
    const json made = printer_->generate_pdf(id, language, spanish_issuer());
    EXPECT_TRUE(made.value("ok", false)) << made.dump();
    const fs::path pdf = made.value("path", "");
    EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));
    return qv::testing::pdf_text(pdf);
  }

  std::shared_ptr<DocumentService> documents_;
  std::unique_ptr<SalesNoteService> printer_;
};

TEST_F(SalesNoteDocumentTest, TheRealRendererPrintsTheNoteInItsLanguage) {
  const int64_t id = cheese_note();
  const std::string es = pdf_of(id, "es");
  EXPECT_NE(es.find("ALBARÁN"), std::string::npos) << es;
  EXPECT_NE(es.find("NO ES FACTURA"), std::string::npos);
  // The date is stored as 2025-03-05 and printed day first.
  EXPECT_NE(es.find("Lote: L-7 · Cons. pref.: 05/03/2025"), std::string::npos) << es;
  // "milk, GLUTEN ,foo,milk" comes out as two names: blanks and case are ignored, the repeated
  // milk is printed once, and the unknown "foo" is dropped.
  EXPECT_NE(es.find("Contiene: Gluten, Leche"), std::string::npos) << es;
  EXPECT_EQ(es.find("€"), std::string::npos);  // no prices, no amounts

  const std::string ca = pdf_of(id, "ca");
  EXPECT_NE(ca.find("ALBARÀ"), std::string::npos) << ca;
  EXPECT_NE(ca.find("NO ÉS FACTURA"), std::string::npos);
  // Galician has no texts of its own here, so the note falls back to English, allergen names
  // included.
  const std::string gl = pdf_of(id, "gl");
  EXPECT_NE(gl.find("DELIVERY NOTE"), std::string::npos) << gl;
  EXPECT_NE(gl.find("NOT AN INVOICE"), std::string::npos);
  EXPECT_NE(gl.find("Contains: Gluten, Milk"), std::string::npos) << gl;

  // The note was printed three times, and its file name still has no suffix: a note does not clash
  // with its own earlier print.
  const json stored = query("SELECT pdf_path FROM sales_notes WHERE id = ?", {id})[0][0];
  EXPECT_EQ(fs::path(stored.get<std::string>()).filename(), "albaran_ALB-2026-0000001.pdf");
  // A service without a document service answers a reason instead of throwing, as does an unknown
  // note.
  EXPECT_EQ(SalesNoteService(store_).generate_pdf(id),
            (json{{"ok", false}, {"reason", "document_service_missing"}}));
  EXPECT_EQ(printer_->generate_pdf(999), (json{{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(SalesNoteDocumentTest, ThePageHasItsColumnsAndEscapesWhatItQuotes) {
  const int64_t id = cheese_note(
      {{"show_prices", true}, {"customer_name", "A<b>&\"'z"}, {"notes", "x<y\n<br/>z"}});
  const json note = printer_->get_note(id)["note"];
  const std::string html = printer_->render_html(note, "es", spanish_issuer());
  const fs::path page = root() / "page.html";
  qv::testing::write_file(page, html);
  // Python's parser turns entities back into characters, so `text` holds what a reader would see,
  // and `widths` holds the width of each header cell.
  const std::string script =
      "import html.parser, json, sys\n"
      "class P(html.parser.HTMLParser):\n"
      "    def __init__(s):\n"
      "        super().__init__(); s.widths=[]; s.text=[]\n"
      "    def handle_starttag(s, tag, attrs):\n"
      "        if tag == 'th': s.widths.append(dict(attrs).get('width'))\n"
      "    def handle_data(s, d): s.text.append(d)\n"
      "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
      "print(json.dumps({'widths': p.widths, 'text': p.text}))\n";
  qv::testing::write_file(root() / "parse.py", script);
  const json parsed =
      json::parse(qv::testing::run_command("/usr/bin/python3 '" + (root() / "parse.py").string() +
                                           "' '" + page.string() + "'")
                      .output);
  // The six widths add up to 100%.
  EXPECT_EQ(parsed["widths"], json::parse(R"(["12%", "42%", "10%", "14%", "8%", "14%"])"));
  const std::vector<std::string> text = parsed["text"];
  // Compares whole pieces of text, so a tag that had not been escaped would split the piece and
  // the match would fail.
  const auto has = [&](const std::string& piece) {
    return std::find(text.begin(), text.end(), piece) != text.end();
  };
  EXPECT_TRUE(has("A<b>&\"'z"));  // the name comes back as typed
  EXPECT_TRUE(has("<br/>z"));     // a typed tag stays text
  // The line break in the notes becomes a real <br/> while the typed one is escaped. Escaping
  // therefore has to come before the breaks are put in.
  EXPECT_NE(html.find("x&lt;y<br/>&lt;br/&gt;z"), std::string::npos);
  EXPECT_NE(html.find("12.50 €"), std::string::npos);
  EXPECT_NE(html.find("1.5</td>"), std::string::npos);
  EXPECT_NE(html.find(">21%</td>"), std::string::npos);

  // A note with hardly any fields and an empty issuer must still render. Without prices a column
  // widens to 70% and the totals block is gone.
  const json bare = json{{"full_number", "1"}, {"show_prices", false}};
  const std::string plain = printer_->render_html(bare, "es", json::object());
  EXPECT_NE(plain.find("width=\"70%\""), std::string::npos);
  EXPECT_EQ(plain.find("class=\"totals\""), std::string::npos);
}

TEST_F(SalesNoteDocumentTest, LinesPrintQuantityAndUnitPriceAsEntered) {
  // Quantities and prices with three decimals, one typed with a comma, show that nothing is
  // rounded to two places and no thousands separator is added.
  const json lines = json::array(
      {note_line("Tornillos", "5,396", 10.125), note_line("Arena", 1234.567, "302.76")});
  const json note = printer_->get_note(draft({{"lines", lines}}))["note"];
  const std::string html = printer_->render_html(note, "es", spanish_issuer());
  // Both cells are searched as one string, so the quantity and its price must stand side by side
  // in the same row.
  for (const char* cells : {"<td class=\"num\">5.396</td><td class=\"num\">10.125 €</td>",
                            "<td class=\"num\">1234.567</td><td class=\"num\">302.76 €</td>"}) {
    EXPECT_NE(html.find(cells), std::string::npos) << cells;
  }
}

// A 60-line note runs over several pages: each repeats the items header, on a line of its own
// below the parties, and names the note with its page number at the bottom.
TEST_F(SalesNoteDocumentTest, ALongNoteReadsWellOnEveryPage) {
  json lines = json::array();
  // The long unit price makes the number columns tight, which is when a price could wrap onto a
  // second line.
  for (int i = 1; i <= 60; ++i) {
    lines.push_back(note_line("Línea " + std::to_string(i), 2, "10802.4613"));
  }
  const int64_t id = draft({{"lines", lines}});
  const json made = printer_->generate_pdf(id, "es", spanish_issuer());
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::vector<std::string> pages = qv::testing::pdf_layout_pages(made.value("path", ""));
  // With a single page the repeated header and the page numbers would not be tested at all.
  ASSERT_GE(pages.size(), 2u);
  int rows = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const std::vector<std::string> header = qv::testing::lines_with(pages[p], "Precio unidad");
    ASSERT_EQ(header.size(), 1u) << pages[p];
    EXPECT_NE(header[0].find("Descripción"), std::string::npos) << header[0];
    // "Para" heads the recipient's block; finding it in this line would mean the table header
    // overlaps the parties.
    EXPECT_EQ(header[0].find("Para"), std::string::npos) << header[0];
    EXPECT_EQ(
        qv::testing::lines_with(pages[p], "ALB-2026-0000001 · Página " + std::to_string(p + 1) +
                                              " de " + std::to_string(pages.size()))
            .size(),
        1u)
        << pages[p];
    for (const std::string& row : qv::testing::lines_with(pages[p], "Línea ")) {
      ++rows;
      std::size_t euros = 0;
      // The sign takes several bytes in UTF-8, but resuming one byte on cannot match inside it, so
      // each is counted once.
      for (std::size_t at = row.find("€"); at != std::string::npos; at = row.find("€", at + 1)) {
        ++euros;
      }
      // A price that wrapped would leave its sign on another line, and this row would count fewer
      // than two.
      EXPECT_EQ(euros, 2u) << row;  // unit price and total
    }
  }
  // The rows of all pages add up to the 60 entered, so none is lost or repeated at a page break.
  EXPECT_EQ(rows, 60);
}

TEST_F(SalesNoteDocumentTest, FileNamesNeverClashAndAFailedConversionKeepsTheOldFile) {
  // Slash and colon both become an underscore, so the two series give the same file name. The
  // second note gets its row id as a suffix, and the first keeps the plain name.
  const int64_t slash = cheese_note({{"series", "ALB/2025"}, {"note_number", "7"}});
  const int64_t colon = cheese_note({{"series", "ALB:2025"}, {"note_number", "7"}});
  const json first = printer_->generate_pdf(slash);
  const json second = printer_->generate_pdf(colon);
  ASSERT_TRUE(first["ok"]) << first.dump();
  ASSERT_TRUE(second["ok"]) << second.dump();
  EXPECT_EQ(fs::path(first["path"].get<std::string>()).filename(), "albaran_ALB_2025-0000007.pdf");
  EXPECT_EQ(fs::path(second["path"].get<std::string>()).filename(),
            "albaran_ALB_2025-0000007_" + std::to_string(colon) + ".pdf");

  const std::string before = qv::testing::read_file(first["path"].get<std::string>());
  // The browser path does not exist, so the conversion fails. The renderer is passed by address
  // and must outlive the service that uses it.
  utils::HtmlPdfRenderer broken({.chromium = root() / "no-such-browser"});
  SalesNoteService failing(
      store_, std::make_shared<DocumentService>(DocumentService::Options{.renderer = &broken}));
  EXPECT_ANY_THROW(failing.generate_pdf(slash));
  EXPECT_EQ(qv::testing::read_file(first["path"].get<std::string>()), before);
  // The row must still lead to the old file too. The stored path goes through resolve_stored
  // before it is compared with the full path answered.
  const json kept = query("SELECT pdf_path FROM sales_notes WHERE id = ?", {slash})[0][0];
  EXPECT_EQ(config::resolve_stored(kept.get<std::string>()), first["path"]);
}

}  // namespace
}  // namespace qv::services::sales_note_test
