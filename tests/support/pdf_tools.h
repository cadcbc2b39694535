// What the standard PDF tools (qpdf, poppler-utils, zbar-tools) say about a PDF file, for tests
// that check generated documents with independent readers.
#pragma once

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::testing {

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// qpdf --check finds no error (warnings pass).
inline bool qpdf_check_passes(const std::filesystem::path& pdf) {
  const int status = run_command("qpdf --check " + quoted(pdf) + " >/dev/null 2>&1").status;
  return status == 0 || status == 3;
}

struct PdfPageSize {
  double width = 0;
  double height = 0;
  int pages = 0;
};

// Size of the first page in points, and the page count, as pdfinfo reports them.
inline PdfPageSize pdf_page_size(const std::filesystem::path& pdf) {
  PdfPageSize size;
  std::istringstream lines(run_command("pdfinfo " + quoted(pdf) + " 2>/dev/null").output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Page size:")) {
      std::sscanf(line.c_str(), "Page size: %lf x %lf", &size.width, &size.height);
    } else if (line.starts_with("Pages:")) {
      std::sscanf(line.c_str(), "Pages: %d", &size.pages);
    }
  }
  return size;
}

// The text of every page, in reading order, lines kept apart.
inline std::string pdf_text(const std::filesystem::path& pdf) {
  return run_command("pdftotext -enc UTF-8 " + quoted(pdf) + " - 2>/dev/null").output;
}

// The text of each page, laid out as on the page (pdftotext -layout): a table row whose cells
// do not wrap is one line.
inline std::vector<std::string> pdf_layout_pages(const std::filesystem::path& pdf) {
  std::vector<std::string> pages;
  for (int page = 1, count = pdf_page_size(pdf).pages; page <= count; ++page) {
    const std::string n = std::to_string(page);
    pages.push_back(run_command("pdftotext -layout -enc UTF-8 -f " + n + " -l " + n + " " +
                                quoted(pdf) + " - 2>/dev/null")
                        .output);
  }
  return pages;
}

// The lines of a text that hold `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// How many images pdfimages -list reports, not counting their transparency masks.
inline int pdf_image_count(const std::filesystem::path& pdf) {
  std::istringstream lines(run_command("pdfimages -list " + quoted(pdf) + " 2>/dev/null").output);
  int images = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream columns(line);
    std::string page, number, type;
    columns >> page >> number >> type;
    if (type == "image") ++images;
  }
  return images;
}

// The texts of every QR code that zbarimg finds on the pages rasterised at 200 dpi.
inline std::vector<std::string> pdf_qr_codes(const std::filesystem::path& pdf,
                                             const std::filesystem::path& work_dir) {
  const std::filesystem::path prefix = work_dir / (pdf.stem().string() + "-page");
  run_command("pdftoppm -r 200 -png " + quoted(pdf) + " " + quoted(prefix) + " 2>/dev/null");
  std::vector<std::string> codes;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix.filename().string()) || entry.path().extension() != ".png") {
      continue;
    }
    std::istringstream found(
        run_command("zbarimg --quiet --raw " + quoted(entry.path()) + " 2>/dev/null").output);
    for (std::string line; std::getline(found, line);) {
      if (!line.empty()) codes.push_back(line);
    }
  }
  return codes;
}

}  // namespace qv::testing
