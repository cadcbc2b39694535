#include "utils/pdf_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/pdf_tools.h"
#include "utils/pdf_load.h"
#include "utils/pdf_reader.h"

namespace qv::utils::pdf {
namespace {

using ::testing::HasSubstr;

const std::string CATALOG = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string PAGES = "<< /Type /Pages /Kids [] /Count 0 /X 3 0 R >>";

// What loading the bytes answers: "" when they load, else the refusal's text.
std::string refusal(const std::string& bytes) {
  try {
    PoDoFo::PdfMemDocument document;
    load_document(document, bytes);
  } catch (const pdf_reader::Failure& e) {
    return e.reason() + ": " + e.detail();
  } catch (const PoDoFo::PdfError& e) {
    return "library: " + std::string(PoDoFo::PdfError::ErrorName(e.GetError()));
  }
  return "";
}

// The entry line of object `number` in a file's only classic table.
std::size_t entry_of(const std::string& pdf, int number) {
  return pdf.find("0000000000 65535 f \n") + 20 * static_cast<std::size_t>(number);
}

// An incremental update of `pdf` that defines object 3 again, and a table whose only entry,
// for object 4, is `entry`.
std::string updated(const std::string& pdf, const std::string& entry) {
  const std::string previous = pdf.substr(pdf.rfind("startxref") + 10);
  std::string update = pdf + "3 0 obj\n<< /Changed true >>\nendobj\n";
  const std::size_t xref = update.size();
  update += "xref\n4 1\n" + entry + "\ntrailer\n<< /Size 5 /Root 1 0 R /Prev " +
            previous.substr(0, previous.find('\n')) + " >>\nstartxref\n" + std::to_string(xref) +
            "\n%%EOF\n";
  return update;
}

// A cross-reference entry that is not well formed is refused, as other readers rebuild the table
// from a scan and may read another object there; the file's well-formed form loads.
TEST(PdfGate, CrossReferenceEntriesThatAreNotWellFormedAreRefused) {
  const std::string sound =
      qv::testing::pdf_of_objects({CATALOG, PAGES, "<< /A 1 >>"}, "/Root 1 0 R");
  ASSERT_EQ(refusal(sound), "");
  const std::string listed = sound.substr(entry_of(sound, 3), 10);
  auto with_entry = [&](const std::string& entry) {
    std::string pdf = sound;
    pdf.replace(entry_of(sound, 3), 19, entry);
    return pdf;
  };
  const struct {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"letters in the offset", with_entry(listed.substr(0, 8) + "xx 00000 n")},
      {"a type x", with_entry(listed + " 00000 x")},
      {"a type N", with_entry(listed + " 00000 N")},
      {"a blank type", with_entry(listed + " 00000  ")},
      {"an offset 0000000abc", with_entry("0000000abc 00000 n")},
      {"an update's entry", updated(sound, "00000830xx 00000 x ")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(refusal(c.pdf), HasSubstr("pdf_unreadable: the PDF is damaged")) << c.name;
  }
  // The same update with a well-formed entry (object 4 free) is read alike.
  EXPECT_EQ(refusal(updated(sound, "0000000000 00001 f ")), "");
}

// An incremental update of `pdf` that defines object `number` as `body`, listed by its table.
std::string with_object(const std::string& pdf, int number, const std::string& body) {
  const std::string previous = pdf.substr(pdf.rfind("startxref") + 10);
  std::string update = pdf;
  const std::string offset = std::to_string(update.size());
  update += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  const std::size_t xref = update.size();
  update += "xref\n" + std::to_string(number) + " 1\n" + std::string(10 - offset.size(), '0') +
            offset + " 00000 n \ntrailer\n<< /Size " + std::to_string(number + 1) +
            " /Root 1 0 R /Prev " + previous.substr(0, previous.find('\n')) + " >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
  return update;
}

// An earlier revision is read with the later file's reading at hand, which gives the objects both
// hold alike: it reads as it reads alone, also where an object that a dictionary names (object 5)
// is null in the revision only.
TEST(PdfGate, AnEarlierRevisionReadsAsItReadsAlone) {
  const std::string revision = qv::testing::pdf_of_objects(
      {CATALOG, PAGES, "<< /Y 5 0 R /Z [6 0 R] >>", "<< /Kept true >>", "null", "null"},
      "/Root 1 0 R");
  ASSERT_EQ(refusal(revision), "");
  const struct {
    const char* name;
    std::string later;
  } cases[] = {
      {"what a dictionary names given anew", with_object(revision, 5, "<< /A 1 >>")},
      {"what an array names given anew", with_object(revision, 6, "<< /B 1 >>")},
      {"the object given anew", with_object(revision, 3, "<< /Y 1 >>")},
      {"another object given anew", with_object(revision, 4, "<< /Kept false >>")},
  };
  for (const auto& c : cases) {
    PoDoFo::PdfMemDocument whole;
    const StrictReading reading = load_document(whole, c.later);
    auto read_with_whole = [&]() -> std::string {
      try {
        PoDoFo::PdfMemDocument document;
        load_document(document, revision, false, &reading);
      } catch (const pdf_reader::Failure& e) {
        return e.reason() + ": " + e.detail();
      }
      return "";
    };
    EXPECT_EQ(read_with_whole(), "") << c.name;
  }
}

// A file whose cross-reference is a stream, with an object stream (object 3) of `count` objects
// listed by `table`, their values in `values`, object 4 placed in it at `index`.
std::string object_stream_file(const std::string& table, const std::string& values, int count,
                               int index) {
  const std::string data = table + " " + values;
  // The library cannot read a file shorter than the kilobyte it looks for the end in.
  std::string pdf = "%PDF-1.5\n%" + std::string(1024, '-') + "\n";
  std::vector<std::size_t> offsets;
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R /Names 4 0 R >>",
      "<< /Type /Pages /Kids [] /Count 0 >>",
      "<< /Type /ObjStm /N " + std::to_string(count) + " /First " +
          std::to_string(table.size() + 1) + " /Length " + std::to_string(data.size()) +
          " >>\nstream\n" + data + "\nendstream",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  std::string entries;
  auto entry = [&](int kind, uint32_t field, uint16_t last) {
    entries += static_cast<char>(kind);
    for (int shift = 24; shift >= 0; shift -= 8)
      entries += static_cast<char>(field >> shift & 0xFF);
    entries += static_cast<char>(last >> 8);
    entries += static_cast<char>(last & 0xFF);
  };
  entry(0, 0, 65535);
  for (const std::size_t offset : offsets) entry(1, static_cast<uint32_t>(offset), 0);
  entry(2, 3, static_cast<uint16_t>(index));
  entry(1, static_cast<uint32_t>(xref), 0);
  pdf += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " +
         std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\n";
  return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// An object stream that names an object twice, or whose table another reader reads by the
// cross-reference's index to another object, is refused; one that agrees loads.
TEST(PdfGate, ObjectStreamsThatRepeatANumberOrDisagreeWithTheirIndexAreRefused) {
  const std::string first = "<< /Changed true >>";
  const std::string second = "<< /Signed true  >>";
  const std::string offset = std::to_string(first.size() + 1);
  const struct {
    const char* name;
    std::string pdf;
    const char* refusal;
  } cases[] = {
      {"one object", object_stream_file("4 0", first, 1, 0), ""},
      {"two objects", object_stream_file("6 0 4 " + offset, first + " " + second, 2, 1), ""},
      {"one object named twice", object_stream_file("4 0 4 " + offset, first + " " + second, 2, 0),
       "pdf_unreadable: an object stream of the PDF names one object twice"},
      {"an index at another object",
       object_stream_file("6 0 4 " + offset, first + " " + second, 2, 0),
       "pdf_unreadable: an object stream of the PDF disagrees with the cross-reference about "
       "object 4"},
      {"an index past the table", object_stream_file("4 0", first, 1, 3),
       "pdf_unreadable: an object stream of the PDF disagrees with the cross-reference about "
       "object 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.pdf), c.refusal) << c.name;
}

// An object stream whose offsets place an object where a reader that takes each object up to the
// next offset, or reads them one after another, would read another is refused: an object begun
// inside the one before, offsets going down, an offset past the data or before it, bytes that are
// no object between or after the objects. Blanks and comments between them load.
TEST(PdfGate, ObjectStreamsThatPlaceAnObjectWhereAnotherReaderReadsOtherwiseAreRefused) {
  const std::string first = "<< /Changed true >>";
  const std::string second = "<< /Signed true  >>";
  auto two = [&](const std::string& offset, const std::string& between, int index = 1,
                 const std::string& after = "") {
    return object_stream_file("6 0 4 " + offset, first + between + second + after, 2, index);
  };
  const std::string next = std::to_string(first.size() + 1);
  const struct {
    const char* name;
    std::string pdf;
    const char* refusal;
  } cases[] = {
      {"objects one after another", two(next, " "), ""},
      {"a comment between them", two(std::to_string(first.size() + 8), "\n% note\n"), ""},
      {"objects that are a number and a name", object_stream_file("6 0 4 2", "5 /N", 2, 1), ""},
      {"/First at the blank after the table",
       qv::testing::object_stream_pdf("/Type /ObjStm", "4 0 << /A 1 >>", 3), ""},
      {"an object begun inside the one before", two("12", " "),
       "an object stream of the PDF places object 4 inside object 6"},
      {"an object begun at the end of the one before", two(std::to_string(first.size() - 2), " "),
       "an object stream of the PDF places object 4 inside object 6"},
      {"offsets going down", object_stream_file("6 " + next + " 4 0", first + " " + second, 2, 1),
       "an object stream of the PDF lists its offsets out of order at object 4"},
      {"one offset twice", two("0", " "),
       "an object stream of the PDF lists its offsets out of order at object 4"},
      {"an offset past the data", two("400", " "),
       "an object stream of the PDF places object 4 past its data"},
      {"a negative offset", object_stream_file("4 -2", first, 1, 0),
       "an object stream of the PDF places object 4 past its data"},
      {"an object behind bytes that are none", two(std::to_string(first.size() + 3), " x "),
       "an object stream of the PDF holds bytes before object 4 that are no object"},
      {"an object begun inside a comment", two(std::to_string(first.size() + 2), " %"),
       "an object stream of the PDF holds bytes before object 4 that are no object"},
      {"/First inside the table",
       qv::testing::object_stream_pdf("/Type /ObjStm", "4 0 << /A 1 >>", 2),
       "an object stream of the PDF places its objects over its table"},
      {"bytes after the objects", two(next, " ", 1, " 7"),
       "an object stream of the PDF holds bytes after its objects that are no object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.pdf),
              c.refusal[0] == '\0' ? "" : "pdf_unreadable: " + std::string(c.refusal))
        << c.name;
  }
}

// The object streams qpdf writes of a file load as the file does.
TEST(PdfGate, ObjectStreamsQpdfWritesLoad) {
  const qv::testing::TempDir dir;
  const std::string content = "BT /F1 12 Tf (Hola) Tj ET";
  const std::string plain = qv::testing::pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Annots [5 0 R] >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (Nota) >>"},
      "/Root 1 0 R");
  qv::testing::write_file(dir.path() / "plain.pdf", plain);
  ASSERT_EQ(qv::testing::run_command("qpdf --object-streams=generate " +
                                     qv::testing::quoted(dir.path() / "plain.pdf") + " " +
                                     qv::testing::quoted(dir.path() / "packed.pdf"))
                .status,
            0);
  const std::string packed = qv::testing::read_file(dir.path() / "packed.pdf");
  ASSERT_THAT(packed, HasSubstr("/ObjStm"));
  EXPECT_EQ(refusal(packed), "");
}

// The encryption guard checks what the library reads at the offset the cross-reference gives the
// trailer's /Encrypt number: a table whose entry 9 points at a damaged "8 0 obj" (while entry 7
// points at a sound "9 0 obj") is refused before the library sets up the encryption; the same
// with entries that point at their own objects reaches the library.
TEST(PdfGate, TheEncryptionDictionaryIsCheckedWhereTheLibraryReadsIt) {
  const std::string key = "<" + std::string(64, 'A') + ">";
  const std::string sound =
      "<< /Filter /Standard /V 2 /R 3 /Length 128 /O " + key + " /U " + key + " /P -4 >>";
  const std::string damaged = "<< /Filter /Standard /V 5 /R 6 /O (x) /U (y) /P -4 >>";
  std::vector<std::string> objects = {CATALOG, "<< /Type /Pages /Kids [] /Count 0 >>"};
  for (int number = 3; number <= 9; ++number) objects.push_back("null");
  objects[7] = damaged;  // object 8
  objects[8] = sound;    // object 9
  const std::string own =
      qv::testing::pdf_of_objects(objects, "/Root 1 0 R /Encrypt 9 0 R /ID [(a)(a)]");
  EXPECT_THAT(refusal(own), HasSubstr("pdf_encrypted"));
  // Entry 9 given the offset of object 8: the library would read the damaged one.
  std::string swapped = own;
  swapped.replace(entry_of(own, 9), 10, own.substr(entry_of(own, 8), 10));
  const std::string answer = refusal(swapped);
  EXPECT_NE(answer, "");
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("pdf_encrypted")));
}

}  // namespace
}  // namespace qv::utils::pdf
