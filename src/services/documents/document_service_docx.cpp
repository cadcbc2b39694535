// The invoice as a Word document: one fixed layout with Spanish captions.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <memory>

#include "config/settings.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "services/documents/document_service_word.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

using doc_locale::money;
using document_layout::general_number;

// Writes an invoice as a Word file by filling a document model in memory, from the top of the page
// to the bottom, and saving it in one step at the end. generate_docx builds each section as a
// fixed-width table, mostly parted by empty paragraphs, with small helpers for shading, borders,
// pictures and bold text. Captions are Spanish whatever the language asked for; the language
// reaches only the recipient's identification and the signature note. A QR code that cannot be
// made is logged and left out, so the document is still produced.
constexpr std::string_view GREY = "D9D9D9";
// Sum of the column widths in each full-width table: 1.8 + 5.5, 3.7 + 3.6, 3.5 + 3.8, and 3.0 +
// 1.0 + 1.0 + 1.15 + 1.15 all give 7.3. It is close to the text width of A4 with half-inch side
// margins, 8.27 - 1.0 = 7.27, so a changed column has to be made up for in another.
constexpr double FULL_WIDTH_IN = 7.3;
// Must stay below the 1.8 inches of the column that holds the QR code.
constexpr double QR_WIDTH_IN = 1.5;
constexpr double LOGO_WIDTH_IN = 2.0;

// The notice is cut where the issuer's name, tax number and address go in. The spaces and commas
// at the ends of the three pieces are part of the sentence, so trimming them would run words
// together.
constexpr std::string_view GDPR_OPENING =
    "De conformidad con lo dispuesto en el Reglamento (UE) 2016/679 (RGPD) y la Ley Orgánica "
    "3/2018 (LOPDGDD), le informamos de que los datos personales incluidos en esta factura serán "
    "tratados por el responsable del tratamiento, ";
constexpr std::string_view GDPR_PURPOSE =
    ", con la finalidad de gestionar la relación comercial y las obligaciones fiscales "
    "derivadas. Los datos se conservarán durante los plazos legalmente establecidos y no se "
    "cederán a terceros salvo obligación legal. Puede ejercer sus derechos de acceso, "
    "rectificación, supresión, limitación del tratamiento, portabilidad y oposición dirigiéndose "
    "por escrito a ";
constexpr std::string_view GDPR_CLOSING = " del contacto delegado de protección de datos.";

// Four single borders around a box cell.
void set_cell_border(word::Cell& cell, std::string color = "000000", std::string sz = "12",
                     std::string val = "single") {
  cell.borders = word::CellBorders{std::move(color), std::move(sz), std::move(val)};
}

// Takes six hex digits without a leading number sign, as in GREY.
void set_cell_background(word::Cell& cell, std::string_view color_hex) {
  cell.fill = std::string(color_hex);
}

// Callback for the PNG writer of stb. It appends, and does not assign, because the encoded file
// may arrive in several pieces. The context must point to a std::string that lives until the
// writer returns.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// A picture of the given width, its height in proportion; PNG and JPEG files go in as they
// are, any other image the image library reads as PNG.
std::optional<word::Picture> picture_of(const std::string& bytes, double width_in) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // Reads the size from the image header without decoding the pixels. Data the library does not
  // recognise ends here, and so does a zero width, which the height calculation would divide by.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0) {
    return std::nullopt;
  }
  // The height follows the proportions of the image: 400 by 100 pixels at 2.0 inches wide gives
  // 2.0 * 100 / 400 = 0.5 inches. The sum starts from a double, so no whole-number division cuts
  // it short.
  word::Picture picture{.width_in = width_in, .height_in = width_in * height / width};
  // The opening bytes decide the format, not a file name, which this function does not receive.
  if (bytes.starts_with("\x89PNG")) {
    picture.bytes = bytes;
    picture.extension = "png";
  } else if (bytes.starts_with("\xFF\xD8")) {
    picture.bytes = bytes;
    picture.extension = "jpeg";
  } else {
    // Asking for 0 channels keeps the number stored in the image and reports it in channels, the
    // same value the PNG writer needs below. The smart pointer frees the pixels on each way out.
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(data, length, &width, &height, &channels, 0), &stbi_image_free);
    // The final 0 tells the writer that rows follow each other without padding. If encoding fails,
    // the picture is dropped together with any bytes already appended.
    if (!pixels || !stbi_write_png_to_func(append_bytes, &picture.bytes, width, height, channels,
                                           pixels.get(), 0)) {
      return std::nullopt;
    }
    picture.extension = "png";
  }
  return picture;
}

// Without a size the run carries none, and the size is left to the document's defaults.
word::Run bold_run(std::string text, std::optional<double> size_pt = std::nullopt) {
  return {.text = std::move(text), .bold = true, .size_pt = size_pt};
}

// Returns a reference to the table inside the document, not a copy, so the caller fills it in
// place. The widths are in inches, one for each column. Callers keep the reference within a block
// and finish with it before the document gets its next element.
word::Table& fixed_table(word::Document& document, std::size_t rows, std::size_t columns,
                         std::vector<double> widths) {
  word::Table& table = document.add_table(rows, columns);
  table.autofit = false;
  table.widths_in = std::move(widths);
  return table;
}

// An invoice type with no entry in the Spanish table gets the plain title "Factura".
std::string spanish_title(std::string_view type) {
  const auto* titles = config::find_code(config::INVOICE_TYPES_PDF, "es");
  const auto* title = config::find_code(titles->types, type);
  return title != nullptr ? std::string(title->label) : "Factura";
}

}  // namespace

void DocumentService::generate_docx(const models::Invoice& invoice,
                                    const std::filesystem::path& output_path,
                                    std::string_view language) const {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  // The result is kept in a named variable so that it lasts until the function returns; as an
  // unnamed temporary it would be gone before the first amount or date is formatted.
  const auto scope = doc_locale::using_(invoice.issuer);
  const auto logger = utils::get_logger("services.document_service");
  word::Document document;
  document.margins = {.top_in = 0.4, .bottom_in = 0.4, .left_in = 0.5, .right_in = 0.5};
  document.letter_paper = doc_locale::page_size() == "letter";

  {
    word::Table& top = fixed_table(document, 1, 2, {1.8, 5.5});
    // Needs both a QR maker in the options and an invoice that should show a code; otherwise the
    // left cell stays empty and the logo keeps its place.
    if (options_.qr_png && document_layout::show_qr(invoice)) {
      // Covers making and placing the QR code, so an exception there costs the picture and not the
      // whole document.
      try {
        const std::optional<word::Picture> qr = picture_of(options_.qr_png(invoice), QR_WIDTH_IN);
        if (qr) {
          word::Paragraph& paragraph = top.cell(0, 0).first_paragraph();
          paragraph.runs.push_back({.picture = qr});
          paragraph.align = "center";
          if (document_layout::show_verifactu_label(invoice)) {
            top.cell(0, 0).add_paragraph().runs.push_back(bold_run("VERI*FACTU", 12));
            // The label's paragraph was just added, so it is the last block of the cell. Adding
            // anything between the two statements would centre the wrong block, or throw if that
            // block were not a paragraph.
            std::get<word::Paragraph>(top.cell(0, 0).blocks.back()).align = "center";
          }
        }
      } catch (const std::exception& e) {
        logger->warn("QR code left out of the Word document: {}", e.what());
      }
    }
    if (const std::optional<std::string> logo =
            document_layout::read_logo_file(invoice.logo_path)) {
      if (const std::optional<word::Picture> picture = picture_of(*logo, LOGO_WIDTH_IN)) {
        word::Paragraph& paragraph = top.cell(0, 1).first_paragraph();
        paragraph.runs.push_back({.picture = picture});
        paragraph.align = "right";
      }
    }
  }
  // Word joins two tables that follow each other directly, so an empty paragraph keeps the
  // sections apart. The same holds for the empty paragraphs further down.
  document.add_paragraph();

  {
    word::Table& box = fixed_table(document, 1, 1, {FULL_WIDTH_IN});
    word::Cell& cell = box.cell(0, 0);
    set_cell_border(cell);
    cell.first_paragraph().runs.push_back(bold_run("EMISOR", 11));
    cell.add_paragraph(doc_locale::issuer_ids(invoice.issuer));
    cell.add_paragraph("Nombre y apellidos: " + invoice.issuer.name);
    cell.add_paragraph("Dirección: " + invoice.issuer.address);
  }
  document.add_paragraph();

  {
    word::Table& grid = fixed_table(document, 2, 2, {3.7, 3.6});
    const std::string date = doc_locale::fmt_date(invoice.issue_date);
    grid.cell(0, 0).set_text(spanish_title(invoice.invoice_type));
    grid.cell(0, 1).set_text("Fecha de operación: " + date);
    grid.cell(1, 0).set_text("Nº Serie - Factura: " + invoice.full_invoice_number());
    grid.cell(1, 1).set_text("Fecha de emisión: " + date);
    for (auto& row : grid.rows) {
      for (word::Cell& cell : row) set_cell_background(cell, GREY);
    }
  }
  document.add_paragraph();

  document.add_paragraph().runs.push_back(bold_run("DESTINATARIO", 11));
  {
    word::Table& box = fixed_table(document, 1, 1, {FULL_WIDTH_IN});
    word::Cell& cell = box.cell(0, 0);
    set_cell_border(cell);
    cell.set_text(doc_locale::recipient_ids(invoice.recipient.nif, "NIF:", language));
    cell.add_paragraph("Nombre y apellidos: " + invoice.recipient.name);
    cell.add_paragraph("Dirección: " + invoice.recipient.address);
  }
  document.add_paragraph();

  {
    word::Table& box = fixed_table(document, 1, 1, {FULL_WIDTH_IN});
    set_cell_border(box.cell(0, 0));
    box.cell(0, 0).set_text("Régimen de aplicación: Operación de régimen general.");
  }
  document.add_paragraph();

  {
    // Starts with the heading row alone; each item then adds a row of five cells, matching the
    // five widths and captions.
    word::Table& lines = fixed_table(document, 1, 5, {3.0, 1.0, 1.0, 1.15, 1.15});
    lines.style = "Table Grid";
    const char* captions[] = {"Descripción", "Tipo", "Uds.", "Precio\nunitario",
                              "Importe con\ndescuentos"};
    for (std::size_t column = 0; column < 5; ++column) {
      lines.cell(0, column).set_text(captions[column]);
      set_cell_background(lines.cell(0, column), GREY);
    }
    // Item and calculated net are paired by position, so both lists must be in the same order.
    for (std::size_t line = 0; line < invoice.items.size(); ++line) {
      const models::InvoiceItem& item = invoice.items[line];
      std::vector<word::Cell>& row = lines.add_row();
      row[0].set_text(item.description);
      row[1].set_text(general_number(item.vat_rate) + " %");
      row[2].set_text(document_layout::quantity_text(item.quantity, 2));
      row[3].set_text(money_unit(item.unit_price));
      row[4].set_text(money(figures.lines[line].net.to_double()));
    }
  }
  document.add_paragraph();

  {
    word::Table& totals = fixed_table(document, 1, 2, {3.5, 3.8});
    word::Cell& taxes_cell = totals.cell(0, 0);
    taxes_cell.first_paragraph().runs.push_back(bold_run("IMPUESTOS"));
    taxes_cell.first_paragraph().align = "center";
    set_cell_background(taxes_cell, GREY);
    // One row per VAT rate with its own base and tax; no lines print the usual rate.
    std::vector<document_layout::VatGroup> groups = document_layout::vat_groups(invoice);
    // Lowest rate first, as in the HTML invoice, whatever the order of the items.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.rate < b.rate; });
    if (groups.empty()) groups.push_back({21.0, 0.0, 0.0});
    // Nested inside the left cell, below its heading, so taxes and amounts stand side by side.
    word::Table& taxes = taxes_cell.add_table(1, 3);
    taxes.style = "Table Grid";
    taxes.cell(0, 0).set_text("Base Imponible");
    taxes.cell(0, 1).set_text("Tipo Impositivo");
    taxes.cell(0, 2).set_text("Cuota Repercutida");
    for (const document_layout::VatGroup& group : groups) {
      std::vector<word::Cell>& row = taxes.add_row();
      row[0].set_text(money(group.base));
      row[1].set_text("IVA (" + general_number(group.rate) + " %)");
      row[2].set_text(money(group.quota));
    }

    word::Cell& amounts = totals.cell(0, 1);
    amounts.first_paragraph().runs.push_back(bold_run("IMPORTES"));
    amounts.first_paragraph().align = "center";
    set_cell_background(amounts, GREY);
    // The invoice total holds the surcharge; the amount to pay is that less the withholding.
    amounts.add_paragraph("Base Imponible" + std::string(30, ' ') +
                          money(figures.subtotal.to_double()));
    // Amounts are set off with runs of spaces, shorter after longer captions: 17 characters and 26
    // spaces here, 23 and 20 for the surcharge, 43 in both cases. A reworded caption needs its
    // count adjusted.
    amounts.add_paragraph("Cuota repercutida" + std::string(26, ' ') +
                          money(figures.total_vat.to_double()));
    // Left out when zero, as is the withholding below, so an ordinary invoice shows no empty lines
    // for them.
    if (!figures.total_recargo.is_zero()) {
      amounts.add_paragraph("Recargo de equivalencia" + std::string(20, ' ') +
                            money(figures.total_recargo.to_double()));
    }
    // With a base of 100, VAT of 21 and a surcharge of 5.20 this line shows 126.20; 15 of
    // withholding then leaves 111.20 to pay.
    amounts.add_paragraph("Total factura" + std::string(32, ' ') +
                          money(figures.importe_total.to_double()));
    if (!figures.irpf.is_zero()) {
      amounts.add_paragraph("Retención IRPF" + std::string(29, ' ') +
                            document_layout::taken_off(figures.irpf.to_double()));
    }
    amounts.add_paragraph("Total a pagar" + std::string(30, ' ') +
                          money(figures.total.to_double()));
  }
  document.add_paragraph();

  const std::string signature = signature_note(invoice, language);
  if (!signature.empty())
    document.add_paragraph().runs.push_back({.text = signature, .size_pt = 7});
  document.add_paragraph().runs.push_back(
      {.text = std::string(GDPR_OPENING) + invoice.issuer.name + ", con NIF " +
               doc_locale::shown_id(invoice.issuer.nif) + std::string(GDPR_PURPOSE) +
               invoice.issuer.address + std::string(GDPR_CLOSING),
       .size_pt = 7});

  // The package is built in full before the output is touched, so an exception in any earlier step
  // leaves a file already at that path as it was.
  utils::write_file_atomically(output_path, document.package());
}

}  // namespace qv::services
