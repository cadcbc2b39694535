// What the standard PDF tools (qpdf, poppler-utils, zbar-tools) say about a PDF file, for tests
// that check generated documents with independent readers.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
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

// A PDF of the given objects (numbered from 1) with a correct cross-reference table; `trailer`
// holds the trailer's entries besides /Size.
inline std::string pdf_of_objects(const std::vector<std::string>& objects,
                                  const std::string& trailer) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    const std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " " + trailer +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The bytes deflated as a FlateDecode stream holds them.
inline std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// `levels` dictionaries, each the only entry of the one around it.
inline std::string nested_dictionaries(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<< /A ";
  text += "1";
  for (int i = 0; i < levels; ++i) text += " >>";
  return text;
}

// The bytes as an ASCIIHexDecode stream holds them.
inline std::string hex_encoded(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out + ">";
}

// The bytes as an ASCII85Decode stream holds them.
inline std::string ascii85_encoded(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
    uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      word = word << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    char group[5];
    for (int i = 4; i >= 0; --i) {
      group[i] = static_cast<char>('!' + word % 85);
      word /= 85;
    }
    out.append(group, n + 1);
  }
  return out + "~>";
}

// The bytes as an LZWDecode stream holds them: every byte a literal code of 9 bits, the table
// cleared before it would grow to 10.
inline std::string lzw_encoded(const std::string& bytes) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  auto put = [&](uint32_t code) {
    bits = bits << 9 | code;
    held += 9;
    while (held >= 8) {
      out += static_cast<char>(bits >> (held - 8) & 0xFF);
      held -= 8;
    }
  };
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (at % 200 == 0) put(256);
    put(static_cast<unsigned char>(bytes[at]));
  }
  put(257);
  if (held > 0) out += static_cast<char>(bits << (8 - held) & 0xFF);
  return out;
}

// The bytes deflated after the PNG "none" predictor on rows of `columns` bytes, as FlateDecode
// with /DecodeParms << /Predictor 12 /Columns columns >> holds them; the last row padded with
// spaces.
inline std::string png_predicted(std::string bytes, std::size_t columns) {
  bytes.resize((bytes.size() + columns - 1) / columns * columns, ' ');
  std::string rows;
  for (std::size_t at = 0; at < bytes.size(); at += columns) {
    rows += '\0';
    rows += bytes.substr(at, columns);
  }
  return deflated(rows);
}

// An object a PDF defines beside its first five: `text`, from its header on, where the
// cross-reference lists it; `before` lies in front of it, unlisted.
struct Definition {
  std::string before;
  std::string text;
};

// A PDF with a cross-reference stream that puts object 4 in the object stream 3, whose value (its
// dictionary and stream) is `stream`, and lists `more` as objects 6 and on.
inline std::string pdf_with_object_stream(const std::string& stream,
                                          const std::vector<Definition>& more = {}) {
  // The library looks for the end of a file in its last kilobyte, and cannot read a shorter one.
  std::string pdf = "%PDF-1.5\n%" + std::string(1024, '-') + "\n";
  std::vector<std::size_t> offsets;
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R /Names 4 0 R >>",
      "<< /Type /Pages /Kids [] /Count 0 >>",
      stream,
  };
  for (std::size_t i = 0; i < 3; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::vector<std::size_t> more_offsets;
  for (const Definition& definition : more) {
    pdf += definition.before;
    more_offsets.push_back(pdf.size());
    pdf += definition.text;
  }
  // Entries of /W [1 4 2]: the kind, the offset (or the object stream), the generation (or the
  // index in it).
  std::string table;
  auto entry = [&](int kind, std::size_t field, uint16_t last) {
    table += static_cast<char>(kind);
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>(field >> shift & 0xFF);
    table += static_cast<char>(last >> 8);
    table += static_cast<char>(last & 0xFF);
  };
  const std::size_t xref = pdf.size();
  entry(0, 0, 65535);
  for (const std::size_t offset : offsets) entry(1, offset, 0);
  entry(2, 3, 0);
  entry(1, xref, 0);
  for (const std::size_t offset : more_offsets) entry(1, offset, 0);
  pdf += "5 0 obj\n<< /Type /XRef /Size " + std::to_string(6 + more.size()) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(table.size()) + " >>\nstream\n" +
         table + "\nendstream\nendobj\n";
  return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The object stream 3 of pdf_with_object_stream, whose dictionary holds `entries` (beside /N,
// /First and /Length) and whose data is `data`, the encoding of "4 0 " and the object's value
// (which starts at `first`).
inline std::string object_stream_pdf(const std::string& entries, const std::string& data,
                                     long long first = 4) {
  return pdf_with_object_stream("<< " + entries + " /N 1 /First " + std::to_string(first) +
                                " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                                "\nendstream");
}

// Object streams the PDF library reads, whatever they call themselves and under every filter it
// decodes, each holding `value` as object 4.
inline std::vector<std::pair<std::string, std::string>> object_streams_of(
    const std::string& value) {
  const std::string raw = "4 0 " + value;
  const std::string packed = deflated(raw);
  const std::string flate = "/Type /ObjStm /Filter /FlateDecode";
  return {
      {"an object stream by the book", object_stream_pdf(flate, packed)},
      {"a name escape in its /Type",
       object_stream_pdf("/Type /Obj#53tm /Filter /FlateDecode", packed)},
      {"no /Type", object_stream_pdf("/Filter /FlateDecode", packed)},
      {"another /Type", object_stream_pdf("/Type /XObject /Filter /FlateDecode", packed)},
      {"an abbreviated filter", object_stream_pdf("/Type /ObjStm /Filter /Fl", packed)},
      {"empty /DecodeParms", object_stream_pdf(flate + " /DecodeParms << >>", packed)},
      {"null /DecodeParms", object_stream_pdf(flate + " /DecodeParms null", packed)},
      {"no filter", object_stream_pdf("", raw)},
      {"ASCIIHexDecode", object_stream_pdf("/Filter /ASCIIHexDecode", hex_encoded(raw))},
      {"ASCII85Decode", object_stream_pdf("/Filter /A85", ascii85_encoded(raw))},
      {"LZWDecode", object_stream_pdf("/Filter [/LZWDecode]", lzw_encoded(raw))},
      {"FlateDecode with a predictor",
       object_stream_pdf(flate + " /DecodeParms << /Predictor 12 /Columns 4 >>",
                         png_predicted(raw, 4))},
      {"two filters", object_stream_pdf("/Filter [/AHx /Fl]", hex_encoded(packed))},
  };
}

// Object streams holding `value` as object 4 whose table spells its numbers as only strtol, which
// the PDF library reads them with, takes them: a sign, a fraction, bytes after the digits; and
// one whose /First is negative. None calls itself an object stream, so only its table leads to
// the value.
inline std::vector<std::pair<std::string, std::string>> spelled_object_streams(
    const std::string& value) {
  const struct {
    const char* name;
    std::string table;
    long long offset;  // as strtol reads it
  } tables[] = {
      {"an offset +0", "4 +0", 0},        {"an offset +3", "4 +3", 3},
      {"an offset 0.0", "4 0.0", 0},      {"an offset 0x", "4 0x", 0},
      {"an offset 0abc", "4 0abc", 0},    {"an offset 00-6", "4 00-6", 0},
      {"an object number +4", "+4 0", 0}, {"a negative /First", "4 20", 20},
  };
  std::vector<std::pair<std::string, std::string>> pdfs;
  for (const auto& t : tables) {
    const long long first = static_cast<long long>(t.table.size()) + 1 - t.offset;
    pdfs.emplace_back(
        std::string("a table with ") + t.name,
        object_stream_pdf("/Filter /FlateDecode", deflated(t.table + " " + value), first));
  }
  return pdfs;
}

// Object streams (none calling itself one) holding `value` as object 4 in shapes that the nesting
// measure once read apart from the PDF library, each beside its well-formed twin: a table offset
// of 4,099 digits (the library keeps 4,095 and reads the rest as the next token); a /Length by
// reference to an object whose header is a 4,096-digit token, or holds a comment, behind a decoy
// definition in a comment; /First by reference; the keyword "stream" followed by a space or a tab.
// The twins call themselves object streams, as a strict reader wants; the shapes do not, so that
// only their table leads to the value.
struct MisreadShape {
  std::string name;
  std::string shaped;
  std::string well_formed;
};
inline std::vector<MisreadShape> misread_object_streams(const std::string& value) {
  const std::string listed = "4 0 " + value;
  const std::string length = std::to_string(listed.size());
  const std::string type = "/Type /ObjStm ";
  auto stream = [&](const std::string& first, const std::string& length_entry,
                    const std::string& keyword, const std::string& entries = "") {
    return "<< " + entries + "/N 1 /First " + first + " /Length " + length_entry + " >>\n" +
           keyword + listed + "\nendstream";
  };
  // Read whole, the offset is 10,000 times the library's, past the data.
  const std::size_t offset = value.size() / 9999 + 1;
  auto table_pdf = [&](const std::string& spelled_offset, const std::string& entries) {
    const std::string table = "4 " + spelled_offset;
    return object_stream_pdf(entries, table + " " + std::string(offset, ' ') + value,
                             static_cast<long long>(table.size()) + 1);
  };
  const std::string cut_offset =
      std::string(4095 - std::to_string(offset).size(), '0') + std::to_string(offset) + "0000";
  auto length_pdf = [&](const std::string& header, const std::string& entries) {
    return pdf_with_object_stream(stream("4", "6 0 R", "stream\n", entries),
                                  {{"% 6 0 obj 1\n", header + length + "\nendobj\n"}});
  };
  const std::string plain = stream("4", length, "stream\n", type);
  const std::vector<Definition> first_object{{"", "6 0 obj\n4\nendobj\n"}};
  return {
      {"a table offset of 4,099 digits", table_pdf(cut_offset, ""),
       table_pdf(std::to_string(offset), type)},
      {"a length object under a 4,096-digit header",
       length_pdf(std::string(4094, '0') + "60 obj\n", ""), length_pdf("6 0 obj\n", type)},
      {"a length object with a comment in its header", length_pdf("6 0 %c\nobj\n", ""),
       length_pdf("6 0 obj\n", type)},
      {"/First by reference",
       pdf_with_object_stream(stream("6 0 R", length, "stream\n"), first_object),
       pdf_with_object_stream(plain, first_object)},
      {"a space after stream", pdf_with_object_stream(stream("4", length, "stream \n")),
       pdf_with_object_stream(plain)},
      {"a tab after stream", pdf_with_object_stream(stream("4", length, "stream\t\n")),
       pdf_with_object_stream(plain)},
  };
}

// PDFs whose values nest `levels` deep, in every place the PDF library may start to read one.
struct NestedPdf {
  std::string name;
  std::string bytes;
};
inline std::vector<NestedPdf> nested_pdfs(int levels) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  const std::string dictionaries = nested_dictionaries(levels);
  const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
  std::string mixed;
  for (int i = 0; i < levels; ++i) mixed += i % 2 == 0 ? "<< /K [ (]) " : "[ <3E3E> ";
  // Within a comment for a reading from the start; object 4's offset points into it.
  std::string hidden = pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R /Names 4 0 R >>", pages, "null % 4 0 obj " + arrays},
      "/Root 1 0 R");
  const std::size_t object = hidden.find("4 0 obj");
  const std::size_t table = hidden.find("xref\n0 4\n");
  const std::string offset = std::to_string(object);
  hidden.replace(table, 9, "xref\n0 5\n");
  hidden.insert(hidden.find("trailer"),
                std::string(10 - offset.size(), '0') + offset + " 00000 n \n");
  hidden.replace(hidden.find("/Size 4"), 7, "/Size 5");
  const std::string stream_objects = "4 0 " + dictionaries;
  const std::string packed = deflated(stream_objects);
  const std::string object_stream = "<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " +
                                    std::to_string(packed.size()) + " >>\nstream\n" + packed +
                                    "\nendstream";
  std::vector<NestedPdf> cases{
      {"dictionaries", pdf_of_objects({catalog, pages, dictionaries}, "/Root 1 0 R")},
      {"arrays", pdf_of_objects({catalog, pages, arrays}, "/Root 1 0 R")},
      {"unclosed", pdf_of_objects({catalog, pages, std::string(levels, '[')}, "/Root 1 0 R")},
      {"mixed, with closers in strings", pdf_of_objects({catalog, pages, mixed}, "/Root 1 0 R")},
      {"in the trailer", pdf_of_objects({catalog, pages}, "/Root 1 0 R /X " + dictionaries)},
      {"behind a comment", hidden},
      {"in an object stream", pdf_of_objects({catalog, pages, object_stream}, "/Root 1 0 R")},
  };
  for (auto& [name, bytes] : object_streams_of(dictionaries)) {
    cases.push_back({"in an object stream with " + name, std::move(bytes)});
  }
  for (auto& [name, bytes] : spelled_object_streams(dictionaries)) {
    cases.push_back({"in an object stream with " + name, std::move(bytes)});
  }
  return cases;
}

// PDFs that make the PDF library or a walk of its objects fail: each must fail only itself.
struct DamagedPdf {
  std::string name;
  std::string bytes;
};
inline std::vector<DamagedPdf> damaged_pdfs() {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  // Revision 5 with owner and user keys far too short and no /OE, /UE or /Perms: the library
  // would read what is not there.
  const std::string encryption = "<< /Filter /Standard /V 5 /R 5 /O (x) /U (y) /P -4 >>";
  const std::string deep = nested_dictionaries(17000);
  return {
      {"damaged encryption dictionary",
       pdf_of_objects({catalog, pages, encryption}, "/Root 1 0 R /Encrypt 3 0 R /ID [(a)(a)]")},
      {"17,000-deep dictionary",
       pdf_of_objects(
           {"<< /Type /Catalog /Pages 2 0 R /Names 3 0 R /AcroForm 3 0 R >>", pages, deep},
           "/Root 1 0 R /Info 3 0 R")},
      // Every entry the readers look up names an object that is a reference to itself.
      {"self-reference",
       pdf_of_objects({"<< /Type /Catalog /Pages 3 0 R /Names 2 0 R /AcroForm 2 0 R >>", "2 0 R",
                       "<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox 2 0 R >>",
                       "<< /Type /Page /Parent 3 0 R /MediaBox 2 0 R >>"},
                      "/Root 1 0 R")},
  };
}

}  // namespace qv::testing
