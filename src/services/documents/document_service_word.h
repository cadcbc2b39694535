// A small Word (.docx) document model for the invoice's Word rendering: paragraphs of runs,
// pictures, and tables whose cells hold paragraphs and nested tables, with the cell borders and
// shading the layout sets; written as an OOXML package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::services::word {

struct Picture {
  std::string bytes;      // PNG or JPEG
  std::string extension;  // "png" or "jpeg"
  double width_in = 0;
  double height_in = 0;
};

struct Run {
  // A newline in the text is a line break.
  std::string text;
  bool bold = false;
  std::optional<double> size_pt;
  std::optional<Picture> picture;
};

struct Paragraph {
  std::vector<Run> runs;
  std::string align;  // "", "center" or "right"
};

struct Table;

struct CellBorders {
  std::string color;
  std::string sz;
  std::string val;
};

struct Cell {
  // Paragraphs and nested tables in order; a new cell holds one empty paragraph.
  std::vector<std::variant<Paragraph, Table>> blocks;
  std::optional<CellBorders> borders;
  std::optional<std::string> fill;

  Cell();
  Paragraph& first_paragraph();
  Paragraph& add_paragraph(std::string text = "");
  Table& add_table(std::size_t rows, std::size_t columns);
  // Replaces the content with one paragraph holding the text.
  void set_text(std::string text);
};

struct Table {
  std::vector<std::vector<Cell>> rows;
  std::vector<double> widths_in;  // empty: not set
  std::string style;              // "" or "Table Grid"
  bool autofit = true;

  Table(std::size_t row_count, std::size_t columns);
  Cell& cell(std::size_t row, std::size_t column) { return rows.at(row).at(column); }
  std::vector<Cell>& add_row();
};

struct Margins {
  double top_in = 1;
  double bottom_in = 1;
  double left_in = 1;
  double right_in = 1;
};

class Document {
 public:
  std::vector<std::variant<Paragraph, Table>> body;
  Margins margins;
  bool letter_paper = false;

  Paragraph& add_paragraph(std::string text = "");
  Table& add_table(std::size_t rows, std::size_t columns);

  // The .docx package as bytes. Throws std::runtime_error.
  std::string package() const;
};

}  // namespace qv::services::word
