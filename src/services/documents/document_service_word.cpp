/*
 * Turns the paragraphs, tables and pictures of a Document into the bytes of a .docx package.
 * Document::package() drives the work: BodyWriter streams the body as XML and notes the pictures
 * it meets, document_rels() links those pictures, and zip_entries() packs the parts into an
 * archive held in memory. The body has to be written first, because the relationships and the
 * media entries take their numbering from the picture list that writing fills. That shared number,
 * counted from 1, is what ties a drawing to its relationship and its media file. Errors reported
 * by libxml2 or libzip become std::runtime_error.
 */
#include "services/documents/document_service_word.h"

#include <libxml/xmlwriter.h>
#include <zip.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace qv::services::word {
namespace {

// A twip is a twentieth of a point, so an inch of 72 points holds 20 * 72 = 1440. Page, margin and
// column sizes use twips, drawings use EMU.
constexpr double TWIPS_PER_INCH = 1440;
constexpr double EMU_PER_INCH = 914400;

// Readers match elements by these exact names, so they can't be altered. write() binds the
// prefixes w, r, wp, a and pic to them once, on the root element.
constexpr std::string_view NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view NS_R =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view NS_WP =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view NS_PIC = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view NS_PKG_REL =
    "http://schemas.openxmlformats.org/package/2006/relationships";

// Parts are typed by file extension unless an Override names them. A Picture with an extension
// other than png or jpeg would have no type here, so a new picture format needs its own Default
// line.
constexpr std::string_view CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Default Extension="png" ContentType="image/png"/>)"
    R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

// A reader finds the main document through this relationship, so Target has to equal the entry
// name that package() gives the body.
constexpr std::string_view PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

// The built-in styles the layout uses: the defaults and "Table Grid", which draws every border.
constexpr std::string_view STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/><w:semiHidden/>)"
    R"(<w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/>)"
    R"(<w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)"
    R"(<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/><w:uiPriority w:val="59"/>)"
    R"(<w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/>)"
    R"(<w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/>)"
    R"(<w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/>)"
    R"(</w:tblBorders></w:tblPr></w:style>)"
    R"(</w:styles>)";

std::string twips(double inches) {
  return std::to_string(static_cast<long>(std::lround(inches * TWIPS_PER_INCH)));
}

// Same rounding for drawing sizes: 1.5 inches give "1371600". The wider integer leaves room, as a
// 32-bit long would overflow above roughly 2348 inches.
std::string emu(double inches) {
  return std::to_string(static_cast<long long>(std::llround(inches * EMU_PER_INCH)));
}

// Text that XML 1.0 can hold: the control characters other than tab, line feed and carriage
// return are dropped.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test below as control characters. The cast keeps them: 0xC3 compares as 195.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out += c;
  }
  return out;
}

// Both objects are allocated by libxml2 and have their own release functions, so the default
// delete of unique_ptr would not fit.
struct WriterFree {
  void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};
struct BufferFree {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

// Writes word/document.xml and collects the pictures it refers to.
class BodyWriter {
 public:
  // The writer prints into the buffer, so the buffer is created first. If the writer can't be
  // created, the exception still releases the buffer through its unique_ptr.
  BodyWriter() : buffer_(xmlBufferCreate()) {
    if (!buffer_) throw std::runtime_error("out of memory for the Word document");
    writer_.reset(xmlNewTextWriterMemory(buffer_.get(), 0));
    if (!writer_) throw std::runtime_error("out of memory for the Word document");
  }

  // Works once per object, since the writer is released at the end. The content can be read from
  // the buffer only after that release, when nothing is held back in the writer any more.
  std::string write(const Document& document) {
    check(xmlTextWriterStartDocument(writer_.get(), "1.0", "UTF-8", "yes"));
    start("w:document");
    attribute("xmlns:w", NS_W);
    attribute("xmlns:r", NS_R);
    attribute("xmlns:wp", NS_WP);
    attribute("xmlns:a", NS_A);
    attribute("xmlns:pic", NS_PIC);
    start("w:body");
    for (const auto& block : document.body) write_block(block);
    // The section properties of the whole document have to be the last child of w:body, after all
    // blocks.
    section(document);
    end();  // w:body
    end();  // w:document
    check(xmlTextWriterEndDocument(writer_.get()));
    writer_.reset();  // flushes into the buffer
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer_.get())));
  }

  // Filled by write(), in the order the pictures appear. The pointers lead into the Document that
  // was written, so it has to stay alive and unchanged while they are used.
  const std::vector<const Picture*>& pictures() const { return pictures_; }

 private:
  // libxml2's writer functions return a negative value on failure. Each call goes through here, so
  // a failed write ends in an exception and not in a truncated document.
  static void check(int rc) {
    if (rc < 0) throw std::runtime_error("the Word document could not be written");
  }
  void start(const char* name) {
    check(xmlTextWriterStartElement(writer_.get(), reinterpret_cast<const xmlChar*>(name)));
  }
  void end() { check(xmlTextWriterEndElement(writer_.get())); }
  // A string_view need not end in a null byte, which libxml2 expects, hence the copy.
  void attribute(const char* name, std::string_view value) {
    const std::string text(value);
    check(xmlTextWriterWriteAttribute(writer_.get(), reinterpret_cast<const xmlChar*>(name),
                                      reinterpret_cast<const xmlChar*>(text.c_str())));
  }
  // libxml2 escapes characters such as & and the angle brackets, but control characters have no
  // valid escape in XML 1.0, so xml_text() removes them beforehand.
  void text(std::string_view value) {
    const std::string clean = xml_text(value);
    check(xmlTextWriterWriteString(writer_.get(), reinterpret_cast<const xmlChar*>(clean.c_str())));
  }
  // <name w:val="value"/>
  void value_element(const char* name, std::string_view value) {
    start(name);
    attribute("w:val", value);
    end();
  }

  // Serves the body and the cells alike. A table cell calls it again for its own blocks, which is
  // how nested tables of any depth get written.
  void write_block(const std::variant<Paragraph, Table>& block) {
    if (const auto* paragraph = std::get_if<Paragraph>(&block)) {
      write_paragraph(*paragraph);
    } else {
      write_table(std::get<Table>(block));
    }
  }

  void write_paragraph(const Paragraph& paragraph) {
    start("w:p");
    // w:pPr has to come before the runs, and is left out when no alignment is set.
    if (!paragraph.align.empty()) {
      start("w:pPr");
      value_element("w:jc", paragraph.align);
      end();
    }
    for (const Run& run : paragraph.runs) write_run(run);
    end();
  }

  void write_run(const Run& run) {
    start("w:r");
    // Run properties have to precede the run's content, so they are written before the picture and
    // the text.
    if (run.bold || run.size_pt) {
      start("w:rPr");
      if (run.bold) {
        start("w:b");
        end();
      }
      if (run.size_pt) {
        // Word counts font sizes in half points: 10.5 pt becomes "21". Sizes between two steps are
        // rounded, so 10.3 pt gives 20.6 and also "21".
        const std::string half_points = std::to_string(std::lround(*run.size_pt * 2));
        value_element("w:sz", half_points);
        value_element("w:szCs", half_points);
      }
      end();
    }
    // A run may hold both; the picture then stands before the text.
    if (run.picture) write_picture(*run.picture);
    std::string_view rest = run.text;
    // Each pass writes one line. "a\nb" gives the text a, a break and the text b; the second pass
    // finds no newline and leaves the loop.
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      start("w:t");
      // Without this attribute, spaces at the start and end of the text would be dropped by the
      // reader.
      attribute("xml:space", "preserve");
      text(rest.substr(0, newline));
      end();
      if (newline == std::string_view::npos) break;
      start("w:br");
      end();
      rest.remove_prefix(newline + 1);
      // Text that ends in a newline, such as "a\n", leaves nothing for another pass, so an empty
      // text element follows the break here.
      if (rest.empty()) {
        start("w:t");
        end();
      }
    }
    end();
  }

  void write_picture(const Picture& picture) {
    // The picture is added before its number is taken, so the first one gets 1. document_rels()
    // and package() reach the same number as index + 1; a change to the scheme has to be made in
    // all three places.
    pictures_.push_back(&picture);
    const std::string number = std::to_string(pictures_.size());
    const std::string id = "rIdImage" + number;
    const std::string cx = emu(picture.width_in);
    const std::string cy = emu(picture.height_in);
    start("w:drawing");
    start("wp:inline");
    start("wp:extent");
    attribute("cx", cx);
    attribute("cy", cy);
    end();
    start("wp:docPr");
    attribute("id", number);
    attribute("name", "Picture " + number);
    end();
    start("a:graphic");
    start("a:graphicData");
    attribute("uri", NS_PIC);
    start("pic:pic");
    start("pic:nvPicPr");
    start("pic:cNvPr");
    attribute("id", number);
    attribute("name", "image" + number + "." + picture.extension);
    end();
    start("pic:cNvPicPr");
    end();
    end();  // pic:nvPicPr
    start("pic:blipFill");
    start("a:blip");
    attribute("r:embed", id);
    end();
    // An empty a:fillRect has no insets, so the image is stretched over the whole shape, whatever
    // its pixel size.
    start("a:stretch");
    start("a:fillRect");
    end();
    end();
    end();  // pic:blipFill
    start("pic:spPr");
    start("a:xfrm");
    start("a:off");
    attribute("x", "0");
    attribute("y", "0");
    end();
    // Repeats the size given in wp:extent: that one reserves the room in the line, this one sizes
    // the shape.
    start("a:ext");
    attribute("cx", cx);
    attribute("cy", cy);
    end();
    end();  // a:xfrm
    start("a:prstGeom");
    attribute("prst", "rect");
    end();
    end();  // pic:spPr
    end();  // pic:pic
    end();  // a:graphicData
    end();  // a:graphic
    end();  // wp:inline
    end();  // w:drawing
  }

  void write_table(const Table& table) {
    start("w:tbl");
    // w:tblStyle refers to a style by its id and not by its display name, so "Table Grid" is
    // turned into TableGrid, the id STYLES declares. Other names are written as they are.
    start("w:tblPr");
    if (!table.style.empty())
      value_element("w:tblStyle", table.style == "Table Grid" ? "TableGrid" : table.style);
    // A table without set widths spans its container, its columns shared equally.
    start("w:tblW");
    // Percentages are counted in fiftieths of a percent, so "5000" means 100 %. With set widths,
    // "0" and "auto" leave the total to the columns.
    attribute("w:w", table.widths_in.empty() ? "5000" : "0");
    attribute("w:type", table.widths_in.empty() ? "pct" : "auto");
    end();
    if (!table.autofit) {
      start("w:tblLayout");
      attribute("w:type", "fixed");
      end();
    }
    end();  // w:tblPr
    start("w:tblGrid");
    // The grid takes its column count from the first row; a table with no rows gets an empty grid.
    const std::size_t columns = table.rows.empty() ? 0 : table.rows.front().size();
    for (std::size_t column = 0; column < columns; ++column) {
      start("w:gridCol");
      // Columns without a set width get 1 inch, 1440 twips. When no widths are set at all, these
      // equal values express equal shares of the full width.
      attribute("w:w", twips(column < table.widths_in.size() ? table.widths_in[column] : 1.0));
      end();
    }
    end();
    for (const std::vector<Cell>& row : table.rows) {
      start("w:tr");
      for (std::size_t column = 0; column < row.size(); ++column) {
        // Widths may be fewer than columns. With two widths and three cells, the third cell gets
        // no width and write_cell() marks it "auto".
        const std::optional<double> width =
            column < table.widths_in.size() ? std::optional(table.widths_in[column]) : std::nullopt;
        write_cell(row[column], width);
      }
      end();
    }
    end();  // w:tbl
  }

  void write_cell(const Cell& cell, std::optional<double> width_in) {
    start("w:tc");
    start("w:tcPr");
    start("w:tcW");
    attribute("w:w", width_in ? twips(*width_in) : "0");
    attribute("w:type", width_in ? "dxa" : "auto");
    end();
    // Borders set on the cell take precedence over those of the table style. The sides are written
    // in the order the schema asks for, all with the same look.
    if (cell.borders) {
      start("w:tcBorders");
      for (const char* side : {"w:top", "w:left", "w:bottom", "w:right"}) {
        start(side);
        attribute("w:val", cell.borders->val);
        attribute("w:sz", cell.borders->sz);
        attribute("w:color", cell.borders->color);
        end();
      }
      end();
    }
    if (cell.fill) {
      start("w:shd");
      // "clear" means no pattern, so only the fill colour shows.
      attribute("w:val", "clear");
      attribute("w:color", "auto");
      attribute("w:fill", *cell.fill);
      end();
    }
    end();  // w:tcPr
    for (const auto& block : cell.blocks) write_block(block);
    // A cell ends with a paragraph, also after a nested table.
    if (cell.blocks.empty() || std::holds_alternative<Table>(cell.blocks.back())) {
      start("w:p");
      end();
    }
    end();  // w:tc
  }

  void section(const Document& document) {
    start("w:sectPr");
    start("w:pgSz");
    // Twips again: Letter is 8.5 by 11 inches, 8.5 * 1440 = 12240 and 11 * 1440 = 15840. The other
    // pair is A4, 210 by 297 mm.
    attribute("w:w", document.letter_paper ? "12240" : "11906");
    attribute("w:h", document.letter_paper ? "15840" : "16838");
    end();
    start("w:pgMar");
    attribute("w:top", twips(document.margins.top_in));
    attribute("w:right", twips(document.margins.right_in));
    attribute("w:bottom", twips(document.margins.bottom_in));
    attribute("w:left", twips(document.margins.left_in));
    // Header and footer start 720 twips, half an inch, from the page edge, independent of the
    // document's margins.
    attribute("w:header", "720");
    attribute("w:footer", "720");
    attribute("w:gutter", "0");
    end();
    end();
  }

  std::unique_ptr<xmlBuffer, BufferFree> buffer_;
  // Declared after buffer_ and so destroyed before it: freeing the writer flushes into the buffer,
  // which has to exist still when an exception cuts write() short.
  std::unique_ptr<xmlTextWriter, WriterFree> writer_;
  std::vector<const Picture*> pictures_;
};

// Lists the targets of the ids used in the body. Target paths are relative to the word folder, so
// media/image1.png means the entry word/media/image1.png.
std::string document_rels(const std::vector<const Picture*>& pictures) {
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns=")" +
      std::string(NS_PKG_REL) +
      R"("><Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    rels +=
        R"(<Relationship Id="rIdImage)" + number +
        R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image)" +
        number + "." + pictures[i]->extension + R"("/>)";
  }
  return rels + "</Relationships>";
}

// Drops an archive without writing it, which is the right end for one that an exception leaves
// half built.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// A ZIP archive of the named entries, built in memory.
std::string zip_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts as an empty source that grows as libzip writes, taking the place of a file on disk.
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw std::runtime_error("the Word package could not be created");
  zip_source_keep(buffer.get());  // the archive's reference; ours stays for reading back
  // Declared after the buffer, so on an exception the archive is discarded first and gives up its
  // reference, then the buffer gives up ours.
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    // A failed open doesn't take over the reference kept for the archive, so it is dropped by
    // hand; the unique_ptr drops the other one.
    zip_source_free(buffer.get());
    throw std::runtime_error("the Word package could not be created");
  }
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to free the data. It doesn't copy it either and reads it only
    // in zip_close(), so the entries have to outlive that call.
    zip_source_t* source = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
    if (source == nullptr ||
        zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // zip_file_add() takes over the source only on success; after a failure it still belongs to
      // this function.
      if (source != nullptr) zip_source_free(source);
      throw std::runtime_error("the Word package could not be written: " + name);
    }
  }
  // The archive is actually built here. On failure libzip keeps the archive object, and the
  // unique_ptr then discards it.
  if (zip_close(archive.get()) != 0)
    throw std::runtime_error("the Word package could not be written");
  // A successful close has freed the archive, so discarding it as well would free it twice.
  archive.release();  // closed
  zip_stat_t stat;
  if (zip_source_open(buffer.get()) != 0 || zip_source_stat(buffer.get(), &stat) != 0) {
    throw std::runtime_error("the Word package could not be read back");
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  // A read of fewer bytes than the reported size counts as a failure, so no partly filled package
  // is returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw std::runtime_error("the Word package could not be read back");
  }
  return bytes;
}

}  // namespace

// This lets first_paragraph() work on a new cell. It also means that add_paragraph() on a new cell
// adds a second paragraph below the empty one.
Cell::Cell() { blocks.emplace_back(Paragraph{}); }

// Looks at the cell's own blocks only, not inside nested tables. If there are just tables, a new
// paragraph is appended after them.
Paragraph& Cell::first_paragraph() {
  for (auto& block : blocks) {
    if (auto* paragraph = std::get_if<Paragraph>(&block)) return *paragraph;
  }
  return std::get<Paragraph>(blocks.emplace_back(Paragraph{}));
}

// Empty text gives a paragraph without runs. The returned reference holds until blocks changes
// again, as growth can move the elements.
Paragraph& Cell::add_paragraph(std::string text) {
  Paragraph paragraph;
  if (!text.empty()) paragraph.runs.push_back({.text = std::move(text)});
  return std::get<Paragraph>(blocks.emplace_back(std::move(paragraph)));
}

Table& Cell::add_table(std::size_t rows, std::size_t columns) {
  return std::get<Table>(blocks.emplace_back(Table(rows, columns)));
}

// Only the blocks are replaced; borders and fill stay. References obtained earlier into the cell's
// blocks become invalid.
void Cell::set_text(std::string text) {
  blocks.clear();
  add_paragraph(std::move(text));
}

// With a row_count of 0 the column count is not kept anywhere; add_row() then relies on widths_in.
Table::Table(std::size_t row_count, std::size_t columns)
    : rows(row_count, std::vector<Cell>(columns)) {}

// The new row is as wide as the first one. In a table without rows the number of set widths
// decides, so three widths give three cells, and no widths give a row without cells.
std::vector<Cell>& Table::add_row() {
  const std::size_t columns = rows.empty() ? widths_in.size() : rows.front().size();
  return rows.emplace_back(columns);
}

// The reference points into body and is valid until the next block is added, so finish a paragraph
// or table before adding another.
Paragraph& Document::add_paragraph(std::string text) {
  Paragraph paragraph;
  if (!text.empty()) paragraph.runs.push_back({.text = std::move(text)});
  return std::get<Paragraph>(body.emplace_back(std::move(paragraph)));
}

Table& Document::add_table(std::size_t rows, std::size_t columns) {
  return std::get<Table>(body.emplace_back(Table(rows, columns)));
}

std::string Document::package() const {
  BodyWriter writer;
  // Has to run before the entries are built: writer.pictures() is empty until then, and the
  // relationships would list no images.
  const std::string body_xml = writer.write(*this);
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", std::string(CONTENT_TYPES)},
      {"_rels/.rels", std::string(PACKAGE_RELS)},
      {"word/document.xml", body_xml},
      {"word/styles.xml", std::string(STYLES)},
      {"word/_rels/document.xml.rels", document_rels(writer.pictures())},
  };
  // Names and extensions repeat what document_rels() wrote as targets; a mismatch would leave a
  // picture without its file.
  for (std::size_t i = 0; i < writer.pictures().size(); ++i) {
    entries.emplace_back(
        "word/media/image" + std::to_string(i + 1) + "." + writer.pictures()[i]->extension,
        writer.pictures()[i]->bytes);
  }
  return zip_entries(entries);
}

}  // namespace qv::services::word
