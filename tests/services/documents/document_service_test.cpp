// The renderer's decisions, fragments and layouts, read from the HTML it builds.
#include "services/documents/document_service.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service_fixtures.h"
#include "services/documents/document_service_layout.h"
#include "services/verifactu/qr_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::spanish_invoice;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character past each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Base for the tests that need their own data folder. The shared service gets a QR source that
// returns the three bytes "PNG"; in base64 they are "UE5H", which lets a test recognise the image
// in the HTML without drawing a real code.
class DocumentServiceTest : public qv::testing::IsolatedTest {
 protected:
  DocumentService service{{.qr_png = [](const models::Invoice&) { return std::string("PNG"); }}};
};

// Template names match by exact case, so "Compact" is not "compact". A stored null or number must
// lead to the default without throwing, since a settings file may hold any JSON type.
TEST_F(DocumentServiceTest, TemplateSettingResolvesToAKnownName) {
  struct Case {
    json stored;
    std::string expected;
  };
  const Case cases[] = {{"compact", "compact"}, {"elegant", "elegant"}, {"Compact", "default"},
                        {"", "default"},        {nullptr, "default"},   {7, "default"}};
  // Has to run before the loop: once a case has stored the setting, the absent state can no longer
  // be tested in this data folder.
  EXPECT_EQ(DocumentService::resolve_template(), "default");  // absent
  for (const Case& c : cases) {
    config::SecureConfig().set("invoice_template", c.stored);
    EXPECT_EQ(DocumentService::resolve_template(), c.expected) << c.stored.dump();
  }
  // An unreadable settings file gives the default too.
  qv::testing::write_file(data_dir() / "secure_config.json", "{not json");
  EXPECT_EQ(DocumentService::resolve_template(), "default");
}

// The QR and the label are decided apart. The label follows the environment: preproduction and
// production have it, local_compliance does not. The QR also depends on the country, the date and
// the hide setting, and the HTML prints the label only together with a QR.
TEST_F(DocumentServiceTest, QrAndLabelDecisions) {
  struct Case {
    std::string country, environment, date;
    json hide;  // null: setting absent
    bool qr, label;
  };
  // The cases without the setting come first, before any case stores it.
  const Case cases[] = {
      {"ESP", "local_compliance", "2025-03-15", nullptr, false, false},
      {"ESP", "preproduction", "2025-03-15", nullptr, true, true},
      {"", "local_compliance", "2041-06-01", nullptr, true, false},
      {"DEU", "production", "2025-03-15", false, false, true},
      {"ESP", "production", "2025-03-15", true, true, true},
      {"ESP", "local_compliance", "2028-10-01", true, true, false},
      {"ESP", "local_compliance", "2028-09-30", true, false, false},
      {"ESP", "local_compliance", "2028-09-30", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country + " " + c.environment + " " + c.date + " " + c.hide.dump());
    // The setting stays stored from one pass to the next, so a null row added further down would
    // run with the value of the row before it instead of with no setting.
    if (!c.hide.is_null()) config::SecureConfig().set("local_hide_qr", c.hide);
    models::InvoiceFields fields = spanish_invoice(c.environment);
    fields.issuer.country_code = c.country;
    // The parsed date is dereferenced unchecked, so each date in the table must be valid ISO.
    fields.issue_date = *utils::parse_iso_datetime(c.date);
    const models::Invoice invoice(fields);
    EXPECT_EQ(document_layout::show_qr(invoice), c.qr);
    EXPECT_EQ(document_layout::show_verifactu_label(invoice), c.label);
    const std::string html = service.generate_html(invoice, "es", "default");
    EXPECT_EQ(contains(html, "data:image/png;base64,UE5H"), c.qr);
    // The German row tells the two decisions apart: its label decision is true but it has no QR,
    // so the HTML must not carry the label.
    EXPECT_EQ(contains(html, "VERI*FACTU"), c.qr && c.label);
  }
}

TEST_F(DocumentServiceTest, QrThatCannotBeMadeLeavesTheDocumentWithoutIt) {
  // The lambda names its return type because a body that only throws would deduce void. The
  // exception must end inside generate_html; the document is still built, without the image and
  // without the label that belongs to it.
  DocumentService failing(
      {.qr_png = [](const models::Invoice&) -> std::string { throw std::runtime_error("no"); }});
  for (const std::string_view template_ : INVOICE_TEMPLATES) {
    const std::string html = failing.generate_html(spanish_invoice(), "es", template_);
    EXPECT_FALSE(contains(html, "data:image/png")) << template_;
    EXPECT_FALSE(contains(html, "VERI*FACTU")) << template_;
  }
}

// Covers the small text lines around the totals. Each helper is called directly, so the expected
// strings are whole lines and not parts of a page.
TEST_F(DocumentServiceTest, LegalMentionsSignatureAndReferences) {
  models::InvoiceFields fields = spanish_invoice();
  // E1 comes twice but may yield one mention only. S1 and the empty code add none, so the six
  // items end in two mentions, E1 ahead of N2.
  for (const char* code : {"E1", "S1", "E1", "N2", "", "e1"}) {
    fields.items.push_back(models::InvoiceItem({.description = "x", .operation_type = code}));
  }
  // Drops the three items the fixture brought, whose own operation types would otherwise mix with
  // the codes under test.
  fields.items.erase(fields.items.begin(), fields.items.begin() + 3);
  {
    // The locale holds as long as this variable lives, which is why it has a name and a block of
    // its own: the German issuer below needs a different one.
    const auto scope = doc_locale::using_(fields.issuer);
    EXPECT_EQ(operation_mentions(models::Invoice(fields), "es"),
              (std::vector<std::string>{
                  "Operación exenta (art. 20 LIVA)",
                  "Operación no sujeta a IVA por reglas de localización (arts. 68 a 70 LIVA)"}));
    models::InvoiceFields reverse = fields;
    reverse.items = {models::InvoiceItem({.operation_type = "S2"})};
    // French from the document-text table, a language outside the seven in English.
    const std::vector<std::string> french = operation_mentions(models::Invoice(reverse), "fr");
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(french.size(), 1u);
    EXPECT_TRUE(french[0].starts_with("Autoliquidation")) << french[0];
    EXPECT_EQ(operation_mentions(models::Invoice(reverse), "nl"),
              std::vector<std::string>{"Reverse charge (art. 84.One.2 Spanish VAT Act)"});
  }
  models::InvoiceFields german = fields;
  german.issuer.country_code = "DEU";
  {
    const auto scope = doc_locale::using_(german.issuer);
    // The same items under a German issuer must not cite the Spanish act, even when the text is
    // asked for in Spanish.
    for (const std::string& mention : operation_mentions(models::Invoice(german), "es")) {
      EXPECT_FALSE(contains(mention, "LIVA")) << mention;
    }
  }

  struct Signature {
    json note;
    std::string expected;
  };
  // A note without a key prints nothing, even if it has a hash. A key without a hash still prints
  // the line, with nothing after "Huella ". Hashes come out in upper case: the eight characters of
  // "abcdef12" stay whole, while the 64 of the last row shrink to the first four, an ellipsis and
  // the last four, AAAA…BEEF.
  const Signature signatures[] = {
      {nullptr, ""},
      {{{"key", ""}, {"hash", "abc"}}, ""},
      {{{"key", "AB12 CD34 EF56 7890"}}, "Registro firmado · Clave AB12 CD34 EF56 7890 · Huella "},
      {{{"key", "K"}, {"hash", "abcdef12"}}, "Registro firmado · Clave K · Huella ABCDEF12"},
      {{{"key", "K"}, {"hash", std::string(60, 'a') + "beef"}},
       "Registro firmado · Clave K · Huella AAAA\u2026BEEF"},
  };
  for (const Signature& s : signatures) {
    models::InvoiceFields signed_fields = fields;
    signed_fields.signature_note = s.note;
    EXPECT_EQ(signature_note(models::Invoice(signed_fields), "es"), s.expected) << s.note.dump();
  }

  models::InvoiceFields f3 = spanish_invoice();
  f3.invoice_type = "F3";
  // Three kinds of entry: a complete one; one without a number, which is left out together with
  // its date; and one without a date, which prints without brackets. The last number also holds
  // markup characters that must come out escaped.
  f3.replaced_invoices = {{"T-000001", "2025-01-02"}, {"", "2025-01-03"}, {"T-<3>", ""}};
  models::InvoiceFields r1 = spanish_invoice();
  r1.invoice_type = "R1";
  r1.original_invoice_series = "A";
  r1.original_invoice_number = "000012";
  r1.original_invoice_date = "2025-01-15T10:00:00";
  const auto scope = doc_locale::using_(f3.issuer);
  // The text is English but the date stays day first: 2025-01-02 becomes 02/01/2025.
  EXPECT_EQ(reference_line(models::Invoice(f3), "en"),
            "Replaces simplified invoices T-000001 (02/01/2025), T-&lt;3&gt;");
  // Series and number are joined with a hyphen. The original date is set but not printed, and once
  // series and number are cleared the date alone does not produce a line.
  EXPECT_EQ(reference_line(models::Invoice(r1), "es"), "Rectifica a la factura A-000012");
  r1.original_invoice_number.clear();
  r1.original_invoice_series.clear();
  EXPECT_EQ(reference_line(models::Invoice(r1), "es"), "");
}

// Covers the grouping of the surcharge and the rounding of prices, where a figure may need more
// than two decimals or has to agree with another printed figure.
TEST_F(DocumentServiceTest, SurchargeGroupsAndPriceCells) {
  models::InvoiceFields fields = spanish_invoice();
  // Items are grouped by surcharge rate: 100 and 10 share 5.2, so that base is 110 and the amount
  // 110 x 5.2% = 5.72. The 50 forms the 1.4 group, and the item without a surcharge joins no
  // group.
  fields.items = {
      models::InvoiceItem({.unit_price = 100, .recargo_rate = 5.2}),
      models::InvoiceItem({.unit_price = 50, .recargo_rate = 1.4}),
      models::InvoiceItem({.unit_price = 10, .recargo_rate = 5.2}),
      models::InvoiceItem({.unit_price = 10}),
  };
  const auto scope = doc_locale::using_(fields.issuer);
  const std::vector<RecargoGroup> groups = recargo_groups(models::Invoice(fields));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].rate, 5.2);
  EXPECT_DOUBLE_EQ(groups[0].base, 110);
  EXPECT_DOUBLE_EQ(groups[0].cuota, 5.72);
  EXPECT_EQ(groups[1].rate, 1.4);
  EXPECT_EQ(recargo_lines(models::Invoice(fields), "en")[0].label, "Equivalence surcharge 5.2%");
  EXPECT_EQ(recargo_lines(models::Invoice(fields), "en")[0].amount, "5.72 €");

  // Unit prices keep a third decimal when they have one, unlike the totals, which print two.
  EXPECT_EQ(money_unit(12.663), "12.663 €");
  EXPECT_EQ(money_unit(-10.125), "-10.125 €");
  // A zero percentage prints as a non-breaking space, so the cell is not empty. Other rates are
  // cut to four decimals, and a whole one shows none, as the 30% below.
  EXPECT_EQ(fmt_pct(0), "&nbsp;");
  EXPECT_EQ(fmt_pct(33.333333), "33.3333%");

  models::InvoiceFields discounted = fields;
  discounted.items = {models::InvoiceItem({.unit_price = 18.09, .discount = 30})};
  // The second cell is the unit price after the discount: 18.09 x 0.70 = 12.663, again with three
  // decimals.
  EXPECT_EQ(dto_cells(models::Invoice(discounted).items[0], false),
            "<td class=\"num\">30%</td><td class=\"num\">12.663</td>");
  // Gross less discount is the printed base, to the cent: subtotal 100.004, discount 0.004.
  models::InvoiceFields cents = fields;
  // Rounding each figure by itself would not add up: the gross 100.008 gives 100.01, the discount
  // 0.004 gives 0.00, but the base 100.004 prints as 100.00. The discount is therefore the
  // difference of the two printed amounts, 100.01 - 100.00 = 0.01.
  cents.items = {models::InvoiceItem({.unit_price = 100.008, .discount = 0.004 / 100.008 * 100})};
  const DiscountSummary summary = discount_summary(models::Invoice(cents));
  EXPECT_DOUBLE_EQ(summary.gross, 100.01);
  EXPECT_DOUBLE_EQ(summary.discount, 0.01);
}

TEST_F(DocumentServiceTest, PaymentBlock) {
  const CaptionChooser en("en");
  // The starting point for the variants below, each a changed copy. Zero amounts, an empty link
  // and an empty debit object add no line, so only the reference shows.
  json bank = {{"reference_formatted", "RF18 5390 0754 7034"},
               {"show_bank", true},
               {"prepaid", 0.0},
               {"amount_due", 100.0},
               {"link_url", ""},
               {"link_amount", 0.0},
               {"debit", json::object()}};
  const auto scope = doc_locale::using_(spanish_invoice().issuer);
  EXPECT_EQ(document_layout::pay_extra_html(json::object(), en, "pay-line"), "");
  // The third argument becomes the class of the block; left out, the div carries no class
  // attribute.
  EXPECT_EQ(
      document_layout::pay_extra_html(bank, en, "pay-line"),
      "<div class=\"pay-line\"><strong>Payment reference:</strong> RF18 5390 0754 7034</div>");
  EXPECT_EQ(document_layout::pay_extra_html(bank, en),
            "<div><strong>Payment reference:</strong> RF18 5390 0754 7034</div>");

  json cash = bank;
  // The reference is still in the data, but without a bank, debit or link part to print there is
  // no reason to show it.
  cash["show_bank"] = false;
  EXPECT_EQ(document_layout::pay_extra_html(cash, en), "");

  json debit = cash;
  // The mandate reference is escaped like other text, and the account shows as four bullets plus
  // the last digits. The payment reference stays out because show_bank is false.
  debit["debit"] = {{"last4", "1234"}, {"mandate_ref", "M&1<"}};
  EXPECT_EQ(document_layout::pay_extra_html(debit, en),
            "<div>The amount will be charged to your account \u2022\u2022\u2022\u20221234, "
            "mandate M&amp;1&lt;.</div>");

  json link = cash;
  // A link brings the payment reference back although show_bank is still false. The ampersand of
  // the query has to be escaped inside the href attribute.
  link["link_url"] = "https://pay.example/x?a=1&b=2";
  link["link_amount"] = 100.0;
  link["prepaid"] = 100.0;
  link["amount_due"] = 0.0;
  // The last argument is a size in pixels: 56 sets both width and height, and the column around it
  // becomes 62 pixels wide, six more.
  const std::string html = document_layout::pay_extra_html(link, en, "", 56);
  EXPECT_TRUE(contains(html, "<strong>Payment reference:</strong>"));
  EXPECT_TRUE(contains(html, "Deposit received: 100.00 € &#8212; Amount due: <strong>0.00 €"));
  EXPECT_TRUE(contains(html, "href=\"https://pay.example/x?a=1&amp;b=2\""));
  EXPECT_TRUE(contains(html, "width=\"56\" height=\"56\""));
  EXPECT_TRUE(contains(html, "width:62px;"));

  // Only a secure address is printed as a payment link.
  for (const char* unsafe : {"http://pay.example/x", "javascript:alert(1)", "https://"}) {
    link["link_url"] = unsafe;
    const std::string refused = document_layout::pay_extra_html(link, en);
    EXPECT_FALSE(contains(refused, "<a ")) << unsafe;
    EXPECT_FALSE(contains(refused, "Payment reference")) << unsafe;
  }
}

TEST_F(DocumentServiceTest, TicketAndWordPrintEachRateAndTheWithholding) {
  models::InvoiceFields fields = spanish_invoice();
  fields.invoice_type = "F2";
  fields.irpf_rate = 15;
  // One character over the 30 the ticket keeps, so the text is cut and gets three dots.
  fields.items[0].description = std::string(31, 'x');
  const models::Invoice invoice(fields);
  const std::string ticket = service.generate_thermal_html(invoice, "es");
  EXPECT_TRUE(contains(ticket, std::string(30, 'x') + "..."));
  EXPECT_FALSE(contains(ticket, std::string(31, 'x')));
  // With several rates each has its own base and tax line, followed by the sum of the taxes: 20.00
  // at 10% gives 2.00, 1000.00 at 21% gives 210.00, together 212.00.
  EXPECT_TRUE(contains(ticket, "Base imponible 10%:</td><td class=\"value\">20.00 €"));
  EXPECT_TRUE(contains(ticket, "IVA 10%:</td><td class=\"value\">2.00 €"));
  EXPECT_TRUE(contains(ticket, "IVA 21%:</td><td class=\"value\">210.00 €"));
  EXPECT_TRUE(contains(ticket, "IVA:</td><td class=\"value\">212.00 €"));
  // 1022.50 + 212.00 - 153.38 = 1081.12
  EXPECT_TRUE(contains(ticket, "Retención IRPF: (15%)</td><td class=\"value\">-153.38 €"));
  EXPECT_TRUE(contains(ticket, "1081.12 €"));
  EXPECT_TRUE(contains(ticket, "<td class=\"qty\">0.125</td>"));

  // Keeps only the first item, at 21%. With a single rate the rate moves onto the total line and
  // the base lines disappear.
  fields.items.resize(1);
  const std::string one_rate = service.generate_thermal_html(models::Invoice(fields), "es");
  EXPECT_TRUE(contains(one_rate, "IVA: (21%)"));
  EXPECT_FALSE(contains(one_rate, "Base imponible"));

  const fs::path docx = root() / "Factura.docx";
  DocumentService(std::make_shared<QRService>(), {}).generate_docx(spanish_invoice(), docx, "es");
  // A docx is a zip archive with its text in word/document.xml. The search runs on raw XML, so
  // markup is expected in escaped form, and each string has to lie unbroken within one text
  // element to be found.
  const std::string xml =
      qv::testing::run_command("unzip -p '" + docx.string() + "' word/document.xml").output;
  for (const char* row : {"IVA (0 %)", "IVA (10 %)", "IVA (21 %)", "0.125", "2.00", "1.00",
                          "Factura Ordinaria", "Nº Serie - Factura: A-2025-000123",
                          "&lt;b&gt;A&amp;B&lt;/b&gt;", "VERI*FACTU", "con NIF B12345678"}) {
    EXPECT_TRUE(contains(xml, row)) << row;
  }
  // Lets unzip check the checksums of all entries, because a readable document.xml does not prove
  // that the whole archive is intact.
  EXPECT_EQ(qv::testing::run_command("unzip -tq '" + docx.string() + "' >/dev/null").status, 0);
}

TEST_F(DocumentServiceTest, TemplatesEscapeAndKeepInternalKeysAndRatesRight) {
  models::InvoiceFields fields = spanish_invoice();
  // A tax id of this form is an internal key for a customer without one and must not be printed by
  // any template.
  fields.recipient.nif = "~42";  // as a hand-built record may carry it
  fields.description = "  Obra <nueva> & más  ";
  const models::Invoice invoice(fields);
  for (const std::string_view template_ : INVOICE_TEMPLATES) {
    SCOPED_TRACE(template_);
    const std::string html = service.generate_html(invoice, "es", template_);
    EXPECT_FALSE(contains(html, "~42"));
    EXPECT_TRUE(contains(html, "Obra &lt;nueva&gt; &amp; más"));
    EXPECT_TRUE(contains(html, "Cliente &amp; Hijos S.A."));
    EXPECT_FALSE(contains(html, "<b>A&B</b>"));
    EXPECT_TRUE(contains(html, "0.125"));  // a quantity keeps its decimals
    EXPECT_TRUE(contains(html, "Operación exenta (art. 20 LIVA)"));
  }
  const std::string elegant = service.generate_html(invoice, "es", "elegant");
  EXPECT_TRUE(contains(elegant, "IVA 10% &#183; Base imponible 20.00 €"));
  EXPECT_TRUE(contains(elegant, "IVA 21% &#183; Base imponible 1000.00 €"));
  // One breakdown line for each of the three rates on the invoice, the 0% one included.
  EXPECT_EQ(count(elegant, "&#183; Base imponible"), 3u);
  // An unknown name does not fail. The cells show how quantities print: a whole one with two
  // decimals, 0.125 with all three.
  const std::string default_html = service.generate_html(invoice, "es", "no-such-template");
  EXPECT_TRUE(contains(default_html, "<td class=\"num\">2.00</td>"));
  EXPECT_TRUE(contains(default_html, "<td class=\"num\">0.125</td>"));
}

TEST_F(DocumentServiceTest, LogoIsReadOnlyFromTheLogoFolder) {
  std::vector<unsigned char> pixels(360 * 80 * 4, 0);  // transparent
  const fs::path inside = logo_folder() / "logo.png";
  ASSERT_TRUE(stbi_write_png(inside.c_str(), 360, 80, 4, pixels.data(), 0));
  const fs::path outside = root() / "logo.png";
  // The copy outside the folder is the same valid image, so its refusal below can come only from
  // where it lies.
  fs::copy_file(inside, outside);

  models::InvoiceFields fields = spanish_invoice();
  fields.logo_path = inside.string();
  const document_layout::PreparedLogo logo =
      document_layout::prepare_logo(fields.logo_path, document_layout::INVOICE_LOGO_BOX);
  // The 360 x 80 image is halved to 180 x 40, keeping its proportions. It is embedded as JPEG, a
  // format without transparency, although the source is a transparent PNG.
  EXPECT_EQ(logo.width, 180);
  EXPECT_EQ(logo.height, 40);
  EXPECT_TRUE(logo.data_uri.starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(contains(service.generate_html(models::Invoice(fields), "es", "modern"),
                       "width=\"180\" height=\"40\""));

  const fs::path link = logo_folder() / "link.png";
  // The link lies in the logo folder but its target does not, so checking the path as written
  // would not be enough: links have to be resolved first.
  fs::create_symlink(outside, link);
  qv::testing::write_file(logo_folder() / "notes.png", "not an image");
  for (const fs::path& refused :
       {outside, link, logo_folder() / "notes.png", logo_folder() / "missing.png"}) {
    EXPECT_TRUE(document_layout::prepare_logo(refused.string(), document_layout::INVOICE_LOGO_BOX)
                    .data_uri.empty())
        << refused;
  }
  fields.logo_path = outside.string();
  // The page is still built, without the logo. Looking for image/jpeg is enough because the QR is
  // embedded as image/png.
  EXPECT_FALSE(
      contains(service.generate_html(models::Invoice(fields), "es", "default"), "image/jpeg"));
}

// Both threads use the same service object, so rendering may keep neither the locale nor other
// per-document state where the other thread would see it. A leak would show as a dollar sign in
// the Spanish page or a wrong amount format in the American one.
TEST_F(DocumentServiceTest, DocumentsOfDifferentIssuersRenderAtTheSameTime) {
  const models::Invoice spanish = spanish_invoice();
  const models::Invoice american = qv::testing::us_invoice();
  // Each flag is written by one thread and read only after both joins, so no lock is needed.
  bool spanish_ok = true, american_ok = true;
  std::thread first([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string html = service.generate_html(spanish, "es", "compact");
      spanish_ok = spanish_ok && contains(html, "1234.50 €") && !contains(html, "$");
    }
  });
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string html = service.generate_html(american, "en", "compact");
      american_ok = american_ok && contains(html, "$1,234.50") && contains(html, "size:letter");
    }
  });
  first.join();
  second.join();
  EXPECT_TRUE(spanish_ok);
  EXPECT_TRUE(american_ok);
  EXPECT_EQ(doc_locale::current(), doc_locale::DocLocale{});  // the caller's locale is untouched
}

TEST(DocumentLayout, EmptyTableCellsGetANonBreakingSpace) {
  struct Case {
    std::string html, expected;
  };
  // Only lower-case td cells with nothing but white space are filled, whatever their attributes.
  // Header cells, upper-case tags and a cell holding 0 stay as they are. A non-breaking space
  // given as its two UTF-8 bytes also becomes the entity.
  const Case cases[] = {
      {"<td> </td>", "<td>&nbsp;</td>"},
      {"<td class=\"num\" style=\"x\">\n  \n</td>", "<td class=\"num\" style=\"x\">&nbsp;</td>"},
      {"<td></td><td>0</td><th></th><TD></TD>", "<td>&nbsp;</td><td>0</td><th></th><TD></TD>"},
      {"<td>\xC2\xA0</td><td>a</td>", "<td>&nbsp;</td><td>a</td>"},
  };
  for (const Case& c : cases) EXPECT_EQ(document_layout::fill_empty_cells(c.html), c.expected);
}

TEST_F(DocumentServiceTest, FileNamesNeverLeaveTheirFolder) {
  EXPECT_EQ(invoice_pdf_file_name("A/2025\\7"), "Factura_A_2025_7.pdf");
  struct Case {
    std::string store, folder;
  };
  // Letters, digits, hyphen and underscore stay; other bytes each become an underscore.
  // "../../etc" thus gives six underscores and "etc", and "tienda ñ" gives three, one for the
  // space and two for the UTF-8 bytes of ñ. Long ids are cut to 64 characters and an empty one
  // becomes "unknown".
  const Case cases[] = {{"STORE-01_b", "STORE-01_b"},
                        {"", "unknown"},
                        {"..", "__"},
                        {"../../etc", "______etc"},
                        {"tienda ñ", "tienda___"},
                        {std::string(80, 'x'), std::string(64, 'x')}};
  const fs::path hub = fs::path(config::get_data_subdir("invoices")) / "hub";
  for (const Case& c : cases) {
    EXPECT_EQ(mirrored_pdf_folder(c.store), hub / c.folder) << c.store;
  }
}

// A stand-in for LibreOffice: a script that behaves as the test asks.
fs::path fake_soffice(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "soffice";
  qv::testing::write_file(script, "#!/bin/sh\n" + body + "\n");
  // The file has to be executable, or the converter could not start it.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(DocumentServiceTest, ConversionOutcomes) {
  const fs::path docx = root() / "a.docx";
  qv::testing::write_file(docx, "word");
  // The arguments after the profile: --headless --convert-to pdf --outdir DIR FILE.
  const std::string writes_pdf = "printf '%%PDF-fake' > \"$6/a.pdf\"";
  struct Case {
    std::string script;
    bool ok;
    std::string message;
  };
  // An exit status of 0 is not enough: the PDF must exist as well. In the timeout row, exec
  // replaces the shell with sleep, so stopping the process does not leave a child running for 30
  // seconds.
  const Case cases[] = {
      {writes_pdf, true, ""},
      {"echo 'bad input' >&2; exit 1", false,
       "LibreOffice conversion failed.\n\nError: bad input\n"},
      {"exit 0", false, "LibreOffice did not create the expected PDF file.\n\nExpected: "},
      {"exec sleep 30", false, "LibreOffice conversion timed out (0.3 seconds)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each pass overwrites the same script, so a conversion has to be over before the next begins.
    const fs::path program = fake_soffice(root(), c.script);
    DocumentService converter({.libreoffice = [program] { return program.string(); },
                               .conversion_timeout = std::chrono::milliseconds(300)});
    const ConversionResult result = converter.convert_docx_to_pdf(docx, root() / "b.pdf");
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok) {
      ASSERT_TRUE(result.error);
      // Compares only the start, because the message may go on, for instance with the path that
      // was expected.
      EXPECT_TRUE(result.error->starts_with(c.message)) << *result.error;
    }
  }
  // Only the first case writes b.pdf, and the failures after it must leave that file alone. The
  // PDF ends up under the requested name, with no a.pdf beside it.
  EXPECT_EQ(read_file(root() / "b.pdf"), "%PDF-fake");
  EXPECT_FALSE(fs::exists(root() / "a.pdf"));

  // An empty optional stands for a machine without LibreOffice. It is reported in the result with
  // instructions, not thrown.
  DocumentService missing({.libreoffice = [] { return std::optional<std::string>(); }});
  const ConversionResult none = missing.convert_docx_to_pdf(docx, root() / "c.pdf");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(*none.error,
            "LibreOffice not found.\n\nPlease install LibreOffice:\n"
            "  Ubuntu/Debian: sudo apt-get install libreoffice\n"
            "  Fedora: sudo dnf install libreoffice\n  macOS: brew install libreoffice");
}

TEST_F(DocumentServiceTest, RealLibreOfficeConvertsTheWordInvoice) {
  // Needs LibreOffice, and pdftotext further down; a machine without LibreOffice fails here
  // instead of skipping the test.
  ASSERT_TRUE(find_libreoffice());
  const fs::path docx = root() / "Factura_A-2025-000123.docx";
  service.generate_docx(spanish_invoice(), docx, "es");
  const fs::path pdf = root() / "out.pdf";
  const ConversionResult result = DocumentService().convert_docx_to_pdf(docx, pdf);
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  // UTF-8 output is asked for explicitly, since the euro sign is compared byte for byte.
  const std::string text =
      qv::testing::run_command("pdftotext -enc UTF-8 '" + pdf.string() + "' -").output;
  EXPECT_TRUE(contains(text, "Factura Ordinaria")) << text;
  EXPECT_TRUE(contains(text, "1234.50 €"));
  EXPECT_TRUE(contains(text, "IVA (10 %)")) << text;
}

}  // namespace
}  // namespace qv::services
