#include "utils/pdf_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/pdf_tools.h"
#include "support/test_env.h"
#include "utils/pdf_nesting.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

namespace qv::utils::pdf {
namespace {

namespace fs = std::filesystem;

const std::string CATALOG = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string PAGES = "<< /Type /Pages /Kids [] /Count 0 >>";
const std::string KEY_32 = "<" + std::string(64, 'A') + ">";
const std::string KEY_48 = "<" + std::string(96, 'A') + ">";

std::string encrypted(const std::string& dictionary, const std::string& id = "/ID [(a)(a)]") {
  return qv::testing::pdf_of_objects({CATALOG, PAGES, dictionary},
                                     "/Root 1 0 R /Encrypt 3 0 R " + id);
}

// The error PoDoFo's load answers, ePdfError_ErrOk when it loads; a refusal of the strict
// second reading, before PoDoFo reads the file, as ePdfError_Unknown.
PoDoFo::EPdfError load_error(const std::string& bytes) {
  try {
    PoDoFo::PdfMemDocument document;
    load_document(document, bytes);
  } catch (const PoDoFo::PdfError& error) {
    return error.GetError();
  } catch (const pdf_reader::Failure&) {
    return PoDoFo::ePdfError_Unknown;
  }
  return PoDoFo::ePdfError_ErrOk;
}

bool refused_before_setup(const std::string& bytes) {
  const PoDoFo::EPdfError error = load_error(bytes);
  return error == PoDoFo::ePdfError_InvalidEncryptionDict || error == PoDoFo::ePdfError_Unknown;
}

// Encryption dictionaries that PoDoFo's setup would read past (a missing entry dereferenced, a
// string copied beyond its end, an RC4 key longer than its digest) are refused before it runs.
TEST(PdfLoad, EncryptionDictionariesTheLibraryWouldReadPastAreRefused) {
  const std::string sound_rc4 =
      "<< /Filter /Standard /V 2 /R 3 /Length 128 /O " + KEY_32 + " /U " + KEY_32 + " /P -4 >>";
  // The second object's offset lies past the end, so a parse of the file fails after the
  // encryption is set up.
  std::string object_past_the_end =
      encrypted("<< /Filter /Standard /V 5 /R 5 /O (x) /U (y) /P -4 >>");
  const std::size_t entry = object_past_the_end.find(" 00000 n \n") + 10;
  object_past_the_end.replace(entry, 10, "5000000058");
  const struct {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"256-bit AES without /OE, /UE and /Perms, short keys",
       encrypted("<< /Filter /Standard /V 5 /R 5 /O " + KEY_48 + " /U " + KEY_48 + " /P -4 >>")},
      {"short /O and /U", encrypted("<< /Filter /Standard /V 2 /R 3 /O (x) /U (y) /P -4 >>")},
      {"no /P", encrypted("<< /Filter /Standard /V 1 /R 2 /O " + KEY_32 + " /U " + KEY_32 + " >>")},
      {"no /O", encrypted("<< /Filter /Standard /V 4 /R 4 /U " + KEY_32 + " /P -4 >>")},
      {"RC4 key of 4096 bits", encrypted("<< /Filter /Standard /V 2 /R 3 /Length 4096 /O " +
                                         KEY_32 + " /U " + KEY_32 + " /P -4 >>")},
      {"empty document identifier", encrypted(sound_rc4, "/ID []")},
      {"an object past the end", object_past_the_end},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused_before_setup(c.pdf)) << c.name;
  // A whole dictionary whose password is not empty is refused as such.
  try {
    PoDoFo::PdfMemDocument document;
    load_document(document, encrypted(sound_rc4));
    ADD_FAILURE() << "a file under a password loaded";
  } catch (const pdf_reader::Failure& e) {
    EXPECT_EQ(e.reason(), "pdf_encrypted");
  }
}

// The library reads the encryption key however its name is spelled: escapes decoded, a comment
// after the slash skipped. The guard finds it under each spelling, in a trailer and in a
// cross-reference stream whose object stream nests past the bound.
TEST(PdfLoad, EncryptionKeysAreFoundUnderEverySpellingTheLibraryReads) {
  const std::string damaged = "<< /Filter /Standard /V 5 /R 5 /O (x) /U (y) /P -4 >>";
  for (const char* key : {"/Encr#79pt", "/#45#6E#63#72#79#70#74", "/%c\nEncrypt"}) {
    const std::string pdf = qv::testing::pdf_of_objects(
        {CATALOG, PAGES, damaged}, "/Root 1 0 R " + std::string(key) + " 3 0 R /ID [(a)(a)]");
    EXPECT_TRUE(refused_before_setup(pdf)) << key;
    for (const int levels : {3000, 20000}) {
      std::string deep = qv::testing::object_stream_pdf(
          "/Type /ObjStm /Filter /FlateDecode",
          qv::testing::deflated("4 0 " + qv::testing::nested_dictionaries(levels)));
      deep.replace(deep.find("/Type /XRef"), 11,
                   "/Type /XRef " + std::string(key) + " 3 0 R /ID [(a)(a)]");
      try {
        PoDoFo::PdfMemDocument document;
        load_document(document, deep);
        ADD_FAILURE() << key << " at " << levels << " levels loaded";
      } catch (const pdf_reader::Failure& e) {
        EXPECT_EQ(e.detail(), "an object stream of the PDF is encrypted and cannot be measured")
            << key << " at " << levels;
      } catch (const PoDoFo::PdfError& e) {
        ADD_FAILURE() << key << " at " << levels << " reached the library: " << error_text(e);
      }
    }
  }
  // A longer name that only starts as the key is another key.
  EXPECT_EQ(load_error(qv::testing::pdf_of_objects({CATALOG, PAGES, damaged},
                                                   "/Root 1 0 R /Encrypt#5F 3 0 R")),
            PoDoFo::ePdfError_ErrOk);
}

// The library reads nested values by recursion: past the bound a file is refused before it
// parses, wherever the nesting lies.
TEST(PdfLoad, NestingPastTheBoundIsRefusedBeforeTheLibraryParses) {
  for (const int levels : {MAX_NESTING + 1, 200, 800, 3000, 4000, 20000}) {
    for (const auto& c : qv::testing::nested_pdfs(levels)) {
      try {
        PoDoFo::PdfMemDocument document;
        load_document(document, c.bytes);
        ADD_FAILURE() << c.name << " of " << levels << " levels loaded";
      } catch (const pdf_reader::Failure& e) {
        EXPECT_EQ(e.reason(), "pdf_unreadable");
        EXPECT_EQ(e.detail(), "the PDF is too deeply nested (more than 64 levels)")
            << c.name << " of " << levels;
      }
    }
  }
}

// Only what the library reads as values counts: brackets in strings, comments and stream data
// are text.
TEST(PdfLoad, NestingWithinTheBoundAndBracketsInTextLoad) {
  const std::string brackets(20000, '[');
  const std::string stream =
      "<< /Length " + std::to_string(brackets.size()) + " >>\nstream\n" + brackets + "\nendstream";
  const struct {
    const char* name;
    std::string object;
  } cases[] = {
      {"nesting at the bound", qv::testing::nested_dictionaries(MAX_NESTING)},
      {"a literal string", "(" + brackets + "<<<< \\) >>)"},
      {"a hex string", "<" + std::string(20000, '5') + ">"},
      {"a comment", "null % " + brackets},
      {"stream data", stream},
  };
  for (const auto& c : cases) {
    const std::string pdf = qv::testing::pdf_of_objects(
        {CATALOG, "<< /Type /Pages /Kids [] /Count 0 /X 3 0 R >>", c.object}, "/Root 1 0 R");
    EXPECT_EQ(load_error(pdf), PoDoFo::ePdfError_ErrOk) << c.name;
  }
}

// Object streams that call themselves so load under every filter the library decodes when they
// nest within the bound; a stream read as one that does not say so, or a table whose numbers only
// the library's strtol takes, is read apart by other readers and refused before the library
// reads it.
TEST(PdfLoad, ObjectStreamsLoadUnderEveryFilterUnlessReadersReadThemApart) {
  const std::string value = qv::testing::nested_dictionaries(MAX_NESTING - 1);
  for (const auto& [name, pdf] : qv::testing::object_streams_of(value)) {
    const bool calls_itself_one = pdf.find("/Type /Obj") != std::string::npos;
    try {
      PoDoFo::PdfMemDocument document;
      load_document(document, pdf);
      EXPECT_TRUE(calls_itself_one) << name << " loaded";
    } catch (const pdf_reader::Failure& e) {
      EXPECT_FALSE(calls_itself_one) << name << ": " << e.detail();
      EXPECT_THAT(e.detail(), ::testing::HasSubstr("wrong type")) << name;
    }
  }
  for (const auto& [name, pdf] : qv::testing::spelled_object_streams(value)) {
    try {
      PoDoFo::PdfMemDocument document;
      load_document(document, pdf);
      ADD_FAILURE() << name << " loaded";
    } catch (const pdf_reader::Failure& e) {
      EXPECT_EQ(e.reason(), "pdf_unreadable") << name;
    }
  }
}

// An object stream the measure cannot decode is refused, as one too deep: the library might
// read it all the same.
TEST(PdfLoad, ObjectStreamsThatCannotBeMeasuredAreRefused) {
  const std::string packed = qv::testing::deflated("4 0 << /A 1 >>");
  const struct {
    const char* name;
    std::string pdf;
    const char* detail;
  } cases[] = {
      {"a filter named by reference",
       qv::testing::object_stream_pdf("/Type /ObjStm /Filter 9 0 R", packed),
       "an object stream of the PDF names its filter in a way that cannot be decoded here"},
      {"an unknown filter", qv::testing::object_stream_pdf("/Type /ObjStm /Filter /Nope", packed),
       "an object stream of the PDF cannot be decoded to be measured"},
      {"damaged data", qv::testing::object_stream_pdf("/Filter /FlateDecode", "not deflated"),
       "an object stream of the PDF cannot be decoded to be measured"},
  };
  for (const auto& c : cases) {
    try {
      PoDoFo::PdfMemDocument document;
      load_document(document, c.pdf);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const pdf_reader::Failure& e) {
      EXPECT_EQ(e.reason(), "pdf_unreadable") << c.name;
      EXPECT_EQ(e.detail(), c.detail) << c.name;
    }
  }
}

// Encrypted files load under every cipher; the measure cannot decrypt object streams, so a file
// that holds some is refused whatever its cipher.
TEST(PdfLoad, EncryptedFilesOfEveryCipherLoadWithoutObjectStreams) {
  qv::testing::TempDir dir;
  const fs::path plain = dir.path() / "plain.pdf";
  qv::testing::write_file(plain, qv::testing::pdf_of_objects(
                                     {CATALOG, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"},
                                     "/Root 1 0 R"));
  for (const char* cipher : {"40", "128 --use-aes=n", "128 --use-aes=y", "256"}) {
    for (const char* streams : {"disable", "generate"}) {
      const fs::path out = dir.path() / "encrypted.pdf";
      const auto made = qv::testing::run_command(
          "qpdf " + qv::testing::quoted(plain) + " --object-streams=" + streams +
          " --allow-weak-crypto --encrypt '' owner " + cipher + " -- " + qv::testing::quoted(out) +
          " 2>&1");
      ASSERT_EQ(made.status, 0) << made.output;
      const std::string bytes = qv::testing::read_file(out);
      if (std::string_view(streams) == "disable") {
        EXPECT_EQ(load_error(bytes), PoDoFo::ePdfError_ErrOk) << cipher;
        continue;
      }
      try {
        PoDoFo::PdfMemDocument document;
        load_document(document, bytes);
        ADD_FAILURE() << cipher << " with object streams loaded";
      } catch (const pdf_reader::Failure& e) {
        EXPECT_EQ(e.detail(), "an object stream of the PDF is encrypted and cannot be measured")
            << cipher;
      }
    }
  }
}

}  // namespace
}  // namespace qv::utils::pdf
