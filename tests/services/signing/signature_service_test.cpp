/*
 * Signs generated PDFs and checks what the signature service then says about them, partly against
 * pdfsig and qpdf as independent readers. Builders write the input with PoDoFo, and small change
 * functions are appended to a signed copy as incremental updates, so the signed bytes stay as they
 * were and only the later revision differs. Tables pair a change with the modification level,
 * count or message expected, and one loop drives the same steps over all rows. Other tests hand
 * damaged, deeply nested or encrypted files to the reader's jobs, which must answer with a reason
 * and leave no output.
 */
#include "services/signing/signature_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <podofo/podofo.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/signing/signature_service_pdf.h"
#include "services/signing/test_certificates.h"
#include "support/pdf_tools.h"
#include "support/test_env.h"
#include "utils/pdf_nesting.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;
using ::testing::HasSubstr;

// The defaults are A4 in points: 210 mm / 25.4 x 72 = 595.2756 and 297 mm / 25.4 x 72 = 841.8898.
// The rotation is in degrees, as in a page's /Rotate.
struct PageSpec {
  double width = 595.2756;
  double height = 841.8898;
  int rotate = 0;
};

// A PDF of empty pages written by PoDoFo.
void make_pdf(const fs::path& path, const std::vector<PageSpec>& pages) {
  PoDoFo::PdfMemDocument document;
  for (const auto& spec : pages) {
    PoDoFo::PdfPage* page = document.CreatePage(PoDoFo::PdfRect(0, 0, spec.width, spec.height));
    // The rotation is set only when asked for, so ordinary pages are left with the library's
    // default.
    if (spec.rotate != 0) page->SetRotation(spec.rotate);
    PoDoFo::PdfPainter painter;
    painter.SetPage(page);
    painter.Rectangle(50, 50, 100, 100);
    painter.Stroke();
    painter.FinishPage();
  }
  document.Write(path.c_str());
}

// A new object of the document, of `type` when given.
PoDoFo::PdfObject* new_object(PoDoFo::PdfMemDocument& document, const char* type = nullptr) {
  // The cast reaches the object list through the base class. Without a type, the new object is a
  // dictionary with no /Type entry.
  return static_cast<PoDoFo::PdfDocument&>(document).GetObjects()->CreateObject(type);
}

// Takes a width and height but writes corners, as a PDF rectangle requires: rect(45, 695, 200, 20)
// becomes [45 695 245 715].
PoDoFo::PdfObject rect(double left, double bottom, double width, double height) {
  PoDoFo::PdfVariant value;
  PoDoFo::PdfRect(left, bottom, width, height).ToVariant(value);
  return PoDoFo::PdfObject(value);
}

// A two-page contract: on page 1 its amount drawn in a font, a logo drawn as a form XObject, a
// text field with its own appearance, a square annotation and a "BORRADOR" stamp with their own,
// and a clause in an optional content group; XMP metadata in the catalog; page 2 drawn apart.
void make_form_pdf(const fs::path& path) {
  using namespace PoDoFo;
  PdfMemDocument document;
  PdfPage* page = document.CreatePage(PdfRect(0, 0, 595, 842));
  PdfFont* font = document.CreateFont("Helvetica", false, false, false,
                                      PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                      PdfFontCache::eFontCreationFlags_AutoSelectBase14, false);
  PdfXObject logo(PdfRect(0, 0, 40, 40), &document);
  // One painter serves all the canvases in turn. FinishPage has to close each canvas before
  // SetPage moves on to the next.
  PdfPainter painter;
  painter.SetPage(&logo);
  painter.Rectangle(0, 0, 40, 40);
  painter.Fill();
  painter.FinishPage();
  painter.SetPage(page);
  painter.SetFont(font);
  // The amount starts at (50, 700). Later changes aim at this spot, for example with a widget over
  // 45 to 245 across and 695 to 715 up.
  painter.DrawText(50, 700, "Importe: 100 EUR");
  painter.DrawText(50, 500, "Clausula 7: penalizacion 5000 EUR");
  painter.DrawXObject(50, 750, &logo);
  painter.FinishPage();
  PdfTextField field(page, PdfRect(50, 600, 200, 20), &document);
  field.SetFieldName("importe");
  field.SetText("100");
  // The field gets an appearance drawn separately from its value, so tests can change the value,
  // the look or both.
  PdfXObject look(PdfRect(0, 0, 200, 20), &document);
  painter.SetPage(&look);
  painter.SetFont(font);
  painter.DrawText(2, 5, "100");
  painter.FinishPage();
  field.GetWidgetAnnotation()->SetAppearanceStream(&look);
  PdfXObject mark(PdfRect(0, 0, 20, 20), &document);
  painter.SetPage(&mark);
  painter.Rectangle(0, 0, 20, 20);
  painter.Stroke();
  painter.FinishPage();
  page->CreateAnnotation(ePdfAnnotation_Square, PdfRect(300, 600, 20, 20))
      ->SetAppearanceStream(&mark);
  PdfXObject draft(PdfRect(0, 0, 200, 40), &document);
  painter.SetPage(&draft);
  painter.SetFont(font);
  painter.DrawText(5, 10, "BORRADOR");
  painter.FinishPage();
  page->CreateAnnotation(ePdfAnnotation_Stamp, PdfRect(300, 700, 200, 40))
      ->SetAppearanceStream(&draft);
  // The group stands in /OCGs and in the /ON list of the default configuration /D. hide_clause
  // later moves it from /ON to /OFF.
  PdfObject* group = new_object(document, "OCG");
  group->GetDictionary().AddKey(PdfName("Name"), PdfString("Clausula 7"));
  PdfArray groups;
  groups.push_back(group->Reference());
  PdfDictionary defaults;
  defaults.AddKey(PdfName("ON"), groups);
  PdfObject* properties = new_object(document);
  properties->GetDictionary().AddKey(PdfName("OCGs"), groups);
  properties->GetDictionary().AddKey(PdfName("D"), defaults);
  document.GetCatalog()->GetDictionary().AddKey(PdfName("OCProperties"), properties->Reference());
  PdfObject* metadata = new_object(document, "Metadata");
  metadata->GetDictionary().AddKey(PdfName("Subtype"), PdfName("XML"));
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><dc:title>Contrato</dc:title>"
      "</x:xmpmeta>";
  // The text is set through the stream's encoder, so a later change has to decode it first, as
  // rewrite_stream does.
  metadata->GetStream()->Set(xmp.data(), static_cast<PoDoFo::pdf_long>(xmp.size()));
  document.GetCatalog()->GetDictionary().AddKey(PdfName("Metadata"), metadata->Reference());
  // Page 2 has content of its own, so removing it, swapping it with page 1 or showing its content
  // on page 1 changes what a reader sees.
  PdfPage* second = document.CreatePage(PdfRect(0, 0, 595, 842));
  painter.SetPage(second);
  painter.SetFont(font);
  painter.DrawText(50, 700, "Pagina 2: firmas");
  painter.FinishPage();
  document.Write(path.c_str());
}

// Takes the value under the first key and follows it if it is a reference. The dictionary must
// hold at least one entry, since the iterator is used unchecked.
PoDoFo::PdfObject* first_value(PoDoFo::PdfMemDocument& document, PoDoFo::PdfObject* dictionary) {
  return utils::pdf::resolve(document, dictionary->GetDictionary().GetKeys().begin()->second);
}

// The page's resource of a kind (/Font, /XObject), its first one.
PoDoFo::PdfObject* page_resource(PoDoFo::PdfMemDocument& document, const char* kind) {
  // Only page 1 is looked at. make_form_pdf draws it with one font and one form, so the first
  // resource of a kind is the one meant.
  PoDoFo::PdfObject* resources =
      utils::pdf::entry(document, document.GetPage(0)->GetObject(), "Resources");
  return first_value(document, utils::pdf::entry(document, resources, kind));
}

PoDoFo::PdfObject* page_contents(PoDoFo::PdfMemDocument& document) {
  // /Contents may be a single stream or an array of streams; of an array, the first part is taken.
  PoDoFo::PdfObject* contents =
      utils::pdf::entry(document, document.GetPage(0)->GetObject(), "Contents");
  return contents->IsArray() ? utils::pdf::resolve(document, &contents->GetArray()[0]) : contents;
}

// Finds the widget by its field name. PoDoFo keeps field and widget in one dictionary here, so /V,
// /Ff and /Rect can all be set on the object returned. The result is null if page 1 has no such
// field.
PoDoFo::PdfObject* text_widget(PoDoFo::PdfMemDocument& document) {
  PoDoFo::PdfPage* page = document.GetPage(0);
  for (int i = 0; i < page->GetNumAnnots(); ++i) {
    PoDoFo::PdfObject* annot = page->GetAnnotation(i)->GetObject();
    std::string name;
    if (utils::pdf::entry_text(annot, "T", name) && name == "importe") return annot;
  }
  return nullptr;
}

// The normal appearance of the page's first annotation of `subtype`.
PoDoFo::PdfObject* appearance_of(PoDoFo::PdfMemDocument& document, const std::string& subtype) {
  PoDoFo::PdfPage* page = document.GetPage(0);
  for (int i = 0; i < page->GetNumAnnots(); ++i) {
    PoDoFo::PdfObject* annot = page->GetAnnotation(i)->GetObject();
    std::string kind;
    if (utils::pdf::entry_text(annot, "Subtype", kind) && kind == subtype) {
      // An annotation keeps its looks under /AP, and /N in it is the one shown when the annotation
      // is not being pressed or hovered over.
      return utils::pdf::entry(document, utils::pdf::entry(document, annot, "AP"), "N");
    }
  }
  return nullptr;
}

// The stream's decoded text with `from` replaced by `to`.
void rewrite_stream(PoDoFo::PdfObject* object, const std::string& from, const std::string& to) {
  char* data = nullptr;
  PoDoFo::pdf_long length = 0;
  // Gives the data with its filters undone, in a buffer from PoDoFo's allocator. That is why it is
  // released with podofo_free, after the text has been copied.
  object->GetStream()->GetFilteredCopy(&data, &length);
  std::string text(data, static_cast<std::size_t>(length));
  PoDoFo::podofo_free(data);
  const std::size_t at = text.find(from);
  // Without this check a change that found nothing to replace would pass for a change. The
  // assertion only leaves this helper, and the calling test goes on with its failure recorded.
  // Only the first occurrence is replaced.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  object->GetStream()->Set(text.data(), static_cast<PoDoFo::pdf_long>(text.size()));
}

// As built by default, with page -1 and an empty rectangle, it stands for a field that was not
// found.
struct Widget {
  int page = -1;
  std::vector<double> rect;
};

// The widget of the named signature field: its page index and /Rect.
Widget widget_of(const fs::path& path, const std::string& field_name) {
  PoDoFo::PdfMemDocument document(path.c_str());
  for (int index = 0; index < document.GetPageCount(); ++index) {
    PoDoFo::PdfPage* page = document.GetPage(index);
    for (int i = 0; i < page->GetNumAnnots(); ++i) {
      PoDoFo::PdfObject* annot = page->GetAnnotation(i)->GetObject();
      const PoDoFo::PdfObject* name = annot->GetDictionary().GetKey(PoDoFo::PdfName("T"));
      // Annotations without a name, or with another one, are passed over. The name is read from
      // the widget itself, so the field and its widget must share a dictionary.
      if (name == nullptr || name->GetString().GetStringUtf8() != field_name) continue;
      Widget widget{index, {}};
      for (const auto& v : annot->GetDictionary().GetKey(PoDoFo::PdfName("Rect"))->GetArray()) {
        widget.rect.push_back(v.GetReal());
      }
      return widget;
    }
  }
  return {};
}

// Gives each test one signer's PKCS#12 with its password and an unsigned PDF of three pages, whose
// last page therefore has index 2.
class SignatureServiceTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    qv::testing::CertSpec spec;
    spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
    cert_path_ = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec).string();
    pdf_ = root() / "doc.pdf";
    make_pdf(pdf_, {{}, {}, {}});
  }
  // The credentials come from a function that reads the fixture's path when it is called. The
  // certificate service is passed by reference, so tests declare it before the signer and it
  // outlives the signer.
  SignatureService service(CertificateService& certificates) {
    return SignatureService(certificates, [this] {
      return config::CertificatePair{cert_path_, "clave"};
    });
  }
  qv::testing::CommandResult pdfsig(const fs::path& path) {
    return qv::testing::run_command("pdfsig '" + path.string() + "' 2>&1");
  }
  // qpdf ends with a status other than zero for warnings as well as errors, so a file that merely
  // draws a warning fails too.
  bool qpdf_ok(const fs::path& path) {
    return qv::testing::run_command("qpdf --check '" + path.string() + "' >/dev/null 2>&1")
               .status == 0;
  }

  // The contract of make_form_pdf, signed.
  fs::path signed_contract(SignatureService& signer) {
    const fs::path form = root() / "form.pdf";
    make_form_pdf(form);
    const fs::path signed_pdf = root() / "signed.pdf";
    // A non-fatal check, because the fatal form can only be used in functions that return nothing.
    EXPECT_TRUE(signer.sign_pdf(form.string(), signed_pdf.string()).ok);
    return signed_pdf;
  }

  // Every job of the reader refuses the PDF with "pdf_unreadable" and `detail`.
  void expect_every_job_refuses(const std::string& bytes, const std::string& detail,
                                const std::string& what) {
    namespace reader = utils::pdf_reader;
    using namespace signature_pdf;
    const std::string output = (root() / "signed.pdf").string();
    // The signing job takes its input as a list with one slot per field, and slots not filled here
    // stay empty. The slots are views, so the strings behind them have to live until the last job
    // has run.
    std::vector<std::string_view> signing(SIGN_FIELD_COUNT);
    signing[SIGN_PDF] = bytes;
    signing[SIGN_CERT_PATH] = cert_path_;
    signing[SIGN_CERT_PASSWORD] = "clave";
    signing[SIGN_OUTPUT] = output;
    signing[SIGN_VISIBLE] = "1";
    signing[SIGN_SIGNER_NAME] = "Ana";
    signing[SIGN_TIME] = "1700000000";
    const std::vector<std::string_view> pdf{bytes};
    const std::pair<std::string_view, std::vector<std::string_view>> jobs[] = {
        {"embedded_xml", pdf},   {"signature_listing", pdf}, {"signature_integrity", pdf},
        {"last_page_size", pdf}, {"sign_pdf", signing},
    };
    // The jobs are run directly and not through the service, which lets reason and detail be
    // checked apart instead of inside a finished message.
    for (const auto& [job, input] : jobs) {
      try {
        reader::run(job, input);
        // Reached only if the job accepted the file. The failure is recorded without stopping, so
        // the remaining jobs are tried too.
        ADD_FAILURE() << job << " read " << what;
      } catch (const reader::Failure& e) {
        EXPECT_EQ(e.reason(), "pdf_unreadable") << job;
        EXPECT_EQ(e.detail(), detail) << job << ": " << what;
      }
    }
    // Checked after all jobs, so it also shows that a refused signing left no file behind.
    EXPECT_FALSE(fs::exists(output)) << what;
  }

  std::string cert_path_;
  fs::path pdf_;
};

// Follows one document through the first signature, the countersignature and a third, and reads
// the result with pdfsig and qpdf as well as with the service.
TEST_F(SignatureServiceTest, FirstAndSecondPartySignByIncrementalUpdate) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  // Neither folder exists yet, so signing has to create them both.
  const fs::path first = root() / "out" / "nested" / "first.pdf";
  SignResult result = signer.sign_pdf(pdf_.string(), first.string(), "Firma de contrato");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "PDF firmado como primera parte: " + first.string());
  const std::string original = read_file(pdf_);
  // The signed file must begin with the original, byte for byte. Rewriting the file would break
  // any signature already in it, so new objects may only be appended.
  EXPECT_EQ(read_file(first).compare(0, original.size(), original), 0);
  auto check = pdfsig(first);
  EXPECT_THAT(check.output, HasSubstr("Signature Field Name: Signature1"));
  EXPECT_THAT(check.output, HasSubstr("Signature is Valid."));
  EXPECT_THAT(check.output, HasSubstr("Total document signed"));
  EXPECT_THAT(check.output, HasSubstr("adbe.pkcs7.detached"));
  EXPECT_THAT(check.output, HasSubstr("Signing Hash Algorithm: SHA-256"));
  EXPECT_TRUE(qpdf_ok(first));

  json listing = signer.verify_signature(first.string());
  EXPECT_TRUE(listing["valid"]);
  ASSERT_EQ(listing["signature_count"], 1);
  const json& entry = listing["signatures"][0];
  EXPECT_EQ(entry["signer_name"], "Ana Pérez - 12345678Z");
  EXPECT_EQ(entry["reason"], "Firma de contrato");
  EXPECT_EQ(entry["location"], "Spain");
  EXPECT_THAT(entry["signed_at"].get<std::string>(), ::testing::StartsWith("D:"));
  // Comparing the dumped text fixes the whole answer, so an added or missing key fails as well as
  // a wrong value.
  EXPECT_EQ(signer.verify_integrity(first.string()).dump(),
            json({{"intact", true},
                  {"signatures",
                   {{{"field_name", "Signature1"},
                     {"signer_name", "Ana Pérez - 12345678Z"},
                     {"intact", true},
                     {"covers_whole_document", true},
                     {"modification_level", "none"},
                     {"details", "Signature valid, document not modified"}}}},
                  {"signature_count", 1}})
                .dump());

  const fs::path second = root() / "second.pdf";
  result = signer.sign_pdf(first.string(), second.string(), "Contrafirma de contrato");
  ASSERT_TRUE(result.ok) << result.message;
  // The wording depends on whether the input already bears a signature, so the third signing below
  // is also reported as "segunda parte".
  EXPECT_EQ(result.message, "PDF firmado como segunda parte: " + second.string());
  check = pdfsig(second);
  EXPECT_THAT(check.output, HasSubstr("Signature Field Name: Signature2"));
  EXPECT_EQ(std::count(check.output.begin(), check.output.end(), '\n') > 0, true);
  std::size_t valid = 0;
  // Counts the occurrences: each search starts one character after the last hit, since starting at
  // the hit itself would find it for ever.
  for (std::size_t pos = 0;
       (pos = check.output.find("Signature is Valid.", pos)) != std::string::npos; ++pos) {
    ++valid;
  }
  EXPECT_EQ(valid, 2u) << check.output;
  EXPECT_TRUE(qpdf_ok(second));

  json integrity = signer.verify_integrity(second.string());
  EXPECT_TRUE(integrity["intact"]);
  ASSERT_EQ(integrity["signature_count"], 2);
  EXPECT_EQ(integrity["signatures"][0]["field_name"], "Signature1");
  // The second signature was appended after the bytes the first one covers. The first is still
  // valid, but it no longer covers the whole file, and the addition is classified as form filling.
  EXPECT_FALSE(integrity["signatures"][0]["covers_whole_document"]);
  EXPECT_EQ(integrity["signatures"][0]["modification_level"], "form_filling");
  EXPECT_EQ(integrity["signatures"][0]["details"],
            "Signature valid, document has subsequent changes");
  EXPECT_EQ(integrity["signatures"][1]["details"], "Signature valid, document not modified");
  // Without a number, the check asks for more than one signature: two are enough and one is not.
  EXPECT_TRUE(signer.is_fully_signed(second.string()));
  EXPECT_FALSE(signer.is_fully_signed(first.string()));

  const fs::path third = root() / "third.pdf";
  result = signer.sign_pdf(second.string(), third.string());
  EXPECT_EQ(result.message, "PDF firmado como segunda parte: " + third.string());
  EXPECT_EQ(signer.verify_integrity(third.string())["signatures"][2]["field_name"], "Signature3");

  // A field that already holds a signature is not signed again.
  result = signer.sign_pdf(first.string(), (root() / "again.pdf").string(), "x", "Spain", 1);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.message, ::testing::StartsWith("Error signing PDF: "));
  EXPECT_FALSE(fs::exists(root() / "again.pdf"));
}

TEST_F(SignatureServiceTest, AlteredSignedBytesAreDetectedOnlyByTheIntegrityCheck) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path first = root() / "first.pdf";
  const fs::path second = root() / "second.pdf";
  ASSERT_TRUE(signer.sign_pdf(pdf_.string(), first.string()).ok);
  ASSERT_TRUE(signer.sign_pdf(first.string(), second.string()).ok);
  std::string bytes = read_file(second);
  // The first occurrence lies in the original part of the file, which the byte ranges of both
  // signatures include.
  const std::size_t pos = bytes.find("/MediaBox");  // in the original, signed by both
  ASSERT_NE(pos, std::string::npos);
  // One letter is exchanged for another, so the length and all offsets stay valid. The file still
  // loads and both signatures are found, but neither digest matches.
  bytes[pos + 1] = 'm';
  write_file(root() / "tampered.pdf", bytes);
  json integrity = signer.verify_integrity((root() / "tampered.pdf").string());
  EXPECT_FALSE(integrity["intact"]);
  ASSERT_EQ(integrity["signature_count"], 2);
  for (const auto& entry : integrity["signatures"]) {
    EXPECT_FALSE(entry["intact"]);
    EXPECT_EQ(entry["details"], "Signature INVALID - document has been tampered with");
  }
  // The listing only tells that signatures are there and what they say of themselves. Code that
  // needs to know whether the bytes were altered has to call verify_integrity.
  EXPECT_TRUE(signer.verify_signature((root() / "tampered.pdf").string())["valid"]);
}

// Like appearance_of, but returns the annotation itself, which is needed to compare references. It
// gives null if page 1 has none of that subtype.
PoDoFo::PdfObject* annotation_of(PoDoFo::PdfMemDocument& document, const std::string& subtype) {
  PoDoFo::PdfPage* page = document.GetPage(0);
  for (int i = 0; i < page->GetNumAnnots(); ++i) {
    PoDoFo::PdfObject* annot = page->GetAnnotation(i)->GetObject();
    std::string kind;
    if (utils::pdf::entry_text(annot, "Subtype", kind) && kind == subtype) return annot;
  }
  return nullptr;
}

// AddKey replaces an entry that is already there, so this serves both to add and to overwrite.
void set_key(PoDoFo::PdfObject* dictionary, const char* key, const PoDoFo::PdfObject& value) {
  dictionary->GetDictionary().AddKey(PoDoFo::PdfName(key), value);
}

PoDoFo::PdfObject* page_tree(PoDoFo::PdfMemDocument& document) {
  return utils::pdf::entry(document, document.GetCatalog(), "Pages");
}

using Change = std::function<void(PoDoFo::PdfMemDocument&)>;

// Updates to a signed contract, written one after another, and how the integrity check must
// classify them together.
struct Update {
  // A single change is stored as a list of one, so the loop that applies updates needs no special
  // case. With several changes, each is saved as a revision on top of the one before.
  Update(std::string name, Change change, std::string level)
      : name(std::move(name)), changes{std::move(change)}, level(std::move(level)) {}
  Update(std::string name, std::vector<Change> changes, std::string level)
      : name(std::move(name)), changes(std::move(changes)), level(std::move(level)) {}
  std::string name;
  std::vector<Change> changes;
  // The level expected for all the changes together. The widest one counts: a filled field
  // followed by a note is "annotations", and a filled field followed by a rotation is "other".
  std::string level;
};

// The arguments are a zero-based first index and a count, so (1, 1) takes out just the second
// page.
void remove_page_2(PoDoFo::PdfMemDocument& doc) { doc.DeletePages(1, 1); }

// Only two references in /Kids change places. The page objects stay as they were, so the change
// has to be noticed in the page tree.
void reorder_pages(PoDoFo::PdfMemDocument& doc) {
  PoDoFo::PdfArray& kids = utils::pdf::entry(doc, page_tree(doc), "Kids")->GetArray();
  std::swap(kids[0], kids[1]);
}

// A crop box of 300 by 300 cuts away the amount, drawn at height 700, without touching the page's
// content.
void crop_page_1(PoDoFo::PdfMemDocument& doc) {
  set_key(doc.GetPage(0)->GetObject(), "CropBox", rect(0, 0, 300, 300));
}

// The clause's optional content group turned off.
void hide_clause(PoDoFo::PdfMemDocument& doc) {
  PoDoFo::PdfObject* properties = utils::pdf::entry(doc, doc.GetCatalog(), "OCProperties");
  PoDoFo::PdfObject* defaults = utils::pdf::entry(doc, properties, "D");
  // /OFF has to be copied from /ON before /ON is emptied, or the group would be in neither list.
  set_key(defaults, "OFF", *defaults->GetDictionary().GetKey(PoDoFo::PdfName("ON")));
  set_key(defaults, "ON", PoDoFo::PdfArray());
}

// Changes the value alone; the widget's drawn look still says 100.
void fill_field(PoDoFo::PdfMemDocument& doc) {
  set_key(text_widget(doc), "V", PoDoFo::PdfString("999"));
}

void add_note(PoDoFo::PdfMemDocument& doc) {
  doc.GetPage(0)->CreateAnnotation(PoDoFo::ePdfAnnotation_Text, PoDoFo::PdfRect(100, 100, 20, 20));
}

void rotate_page_1(PoDoFo::PdfMemDocument& doc) { doc.GetPage(0)->SetRotation(90); }

// Updates that hold today and must keep holding: each changes one thing openly.
std::vector<Update> open_updates() {
  using PoDoFo::PdfMemDocument;
  using PoDoFo::PdfName;
  // Each row gives a name, the change or changes, and the level expected. Mind the pairs: a value
  // with its appearance is form filling, while an appearance without its value is "other".
  // Rewriting the document information counts as no change.
  return {
      {"a note", add_note, "annotations"},
      {"a FreeText annotation",
       [](PdfMemDocument& doc) {
         doc.GetPage(0)
             ->CreateAnnotation(PoDoFo::ePdfAnnotation_FreeText, PoDoFo::PdfRect(100, 300, 90, 20))
             ->SetContents(PoDoFo::PdfString("Revisado"));
       },
       "annotations"},
      {"an annotation's appearance",
       [](PdfMemDocument& doc) { rewrite_stream(appearance_of(doc, "Square"), "re", "re f"); },
       "annotations"},
      {"the field filled",
       [](PdfMemDocument& doc) {
         // The value and the drawn text change in the same update, so what the field holds and
         // what it shows agree again.
         set_key(text_widget(doc), "V", PoDoFo::PdfString("999"));
         rewrite_stream(appearance_of(doc, "Widget"), "100", "999");
       },
       "form_filling"},
      {"the field's value alone", fill_field, "form_filling"},
      {"the field filled, then a note", std::vector<Change>{fill_field, add_note}, "annotations"},
      {"the field filled, then a rotation", std::vector<Change>{fill_field, rotate_page_1},
       "other"},
      {"the security store added",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfObject* certificate = new_object(doc);
         certificate->GetStream()->Set("0\x82", 2);
         PoDoFo::PdfArray certificates;
         certificates.push_back(certificate->Reference());
         // The store is reached through /DSS in the catalog, so the update touches the catalog
         // too. That one added entry must not make it a change of another kind.
         PoDoFo::PdfObject* dss = new_object(doc, "DSS");
         set_key(dss, "Certs", certificates);
         set_key(doc.GetCatalog(), "DSS", dss->Reference());
       },
       "lta_updates"},
      {"a document time stamp that stamps nothing",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfAnnotation* widget = doc.GetPage(0)->CreateAnnotation(
             PoDoFo::ePdfAnnotation_Widget, PoDoFo::PdfRect(0, 0, 0, 0));
         PoDoFo::PdfSignatureField field(widget, doc.GetAcroForm(), &doc);
         field.SetFieldName(PoDoFo::PdfString("Sello"));
         field.EnsureSignatureObject();
         set_key(field.GetSignatureObject(), "Type", PdfName("DocTimeStamp"));
         set_key(field.GetSignatureObject(), "SubFilter", PdfName("ETSI.RFC3161"));
         set_key(field.GetSignatureObject(), "Contents", PoDoFo::PdfString("0"));
         // rect serves here as a short way to write an array of four numbers: [0 0 0 0], a byte
         // range that covers nothing. The field thus claims to be a time stamp but cannot vouch
         // for its revision.
         set_key(field.GetSignatureObject(), "ByteRange", rect(0, 0, 0, 0));
       },
       "other"},
      {"the document information rewritten",
       [](PdfMemDocument& doc) { doc.GetInfo()->SetTitle(PoDoFo::PdfString("Contrato revisado")); },
       "none"},
      {"the widget's appearance alone, its value as it was",
       [](PdfMemDocument& doc) { rewrite_stream(appearance_of(doc, "Widget"), "100", "999"); },
       "other"},
      {"a rotation", rotate_page_1, "other"},
      {"the page cropped", crop_page_1, "other"},
      {"the content replaced",
       [](PdfMemDocument& doc) { rewrite_stream(page_contents(doc), "100", "999"); }, "other"},
      {"the content calling itself an XObject",
       [](PdfMemDocument& doc) {
         // The stream is still what the page's /Contents points to. It must be judged by that
         // role, whatever its /Type says.
         PoDoFo::PdfObject* contents = page_contents(doc);
         rewrite_stream(contents, "100", "999");
         set_key(contents, "Type", PdfName("XObject"));
       },
       "other"},
      {"content appended",
       [](PdfMemDocument& doc) {
         // Painting on an existing page adds to its content. The filled bar from (40, 690) to
         // (240, 710) hides the amount, although the old drawing operators remain.
         PoDoFo::PdfPainter painter;
         painter.SetPage(doc.GetPage(0));
         painter.Rectangle(40, 690, 200, 20);
         painter.Fill();
         painter.FinishPage();
       },
       "other"},
      {"the font's encoding",
       [](PdfMemDocument& doc) {
         // The content stream is untouched here, but another encoding can map the same bytes to
         // other characters, so a font counts as part of what the page shows.
         set_key(page_resource(doc, "Font"), "Encoding", PdfName("MacRomanEncoding"));
       },
       "other"},
      {"the font swapped",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfFont* courier =
             doc.CreateFont("Courier", false, false, false,
                            PoDoFo::PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                            PoDoFo::PdfFontCache::eFontCreationFlags_AutoSelectBase14, false);
         PoDoFo::PdfObject* resources =
             utils::pdf::entry(doc, doc.GetPage(0)->GetObject(), "Resources");
         PoDoFo::PdfObject* fonts = utils::pdf::entry(doc, resources, "Font");
         // Replaces the value under the font's existing resource name. The page's content still
         // uses that name and is now drawn in Courier.
         fonts->GetDictionary().GetKeys().begin()->second->operator=(
             PoDoFo::PdfObject(courier->GetObject()->Reference()));
       },
       "other"},
      {"the drawn XObject",
       [](PdfMemDocument& doc) { rewrite_stream(page_resource(doc, "XObject"), "re", "re f"); },
       "other"},
      {"a page added", [](PdfMemDocument& doc) { doc.CreatePage(PoDoFo::PdfRect(0, 0, 595, 842)); },
       "other"},
      {"a page removed", remove_page_2, "other"},
      {"the pages reordered", reorder_pages, "other"},
      {"the clause's optional content turned off", hide_clause, "other"},
  };
}

// A new widget whose appearance paints over the amount on page 1.
PoDoFo::PdfAnnotation* widget_over_the_amount(PoDoFo::PdfMemDocument& doc) {
  // The painted area runs from (45, 695) to (245, 715), over the amount at (50, 700). The widget
  // is listed among the page's annotations but belongs to no field until a caller attaches one.
  PoDoFo::PdfXObject look(PoDoFo::PdfRect(0, 0, 200, 20), &doc);
  PoDoFo::PdfPainter painter;
  painter.SetPage(&look);
  painter.Rectangle(0, 0, 200, 20);
  painter.Fill();
  painter.FinishPage();
  PoDoFo::PdfAnnotation* widget = doc.GetPage(0)->CreateAnnotation(
      PoDoFo::ePdfAnnotation_Widget, PoDoFo::PdfRect(45, 695, 200, 20));
  widget->SetAppearanceStream(&look);
  return widget;
}

// The trailer of the update names `object` as the document information.
void name_as_information(PoDoFo::PdfMemDocument& doc, const PoDoFo::PdfObject* object) {
  // Rewritten document information counts as no change. The rows that use this check that an
  // object doing another job does not gain that exemption by being named in /Info. The cast is
  // needed because the trailer is handed out as const.
  set_key(const_cast<PoDoFo::PdfObject*>(doc.GetTrailer()), "Info", object->Reference());
}

// A new signature field holding a byte copy of the first signature, its widget painting over the
// amount.
void copy_the_signature(PoDoFo::PdfMemDocument& doc) {
  PoDoFo::PdfObject* copy = new_object(doc);
  // The copy keeps the original's /ByteRange and /Contents, so it still fits the old bytes. What
  // gives it away is that the range does not cover the revision in which the copy appeared.
  copy->GetDictionary() = signature_pdf::embedded_signatures(doc).at(0).value->GetDictionary();
  PoDoFo::PdfSignatureField field(widget_over_the_amount(doc), doc.GetAcroForm(), &doc);
  field.SetFieldName(PoDoFo::PdfString("Copia"));
  set_key(field.GetFieldObject(), "V", copy->Reference());
}

// Changes beyond form filling dressed up as what the check allows: the object that hides them
// calls itself something else, or they come in a form the check allows for other objects.
std::vector<Update> disguised_updates() {
  using PoDoFo::PdfMemDocument;
  using PoDoFo::PdfName;
  // Each of these six disguises is combined with each of the six changes below, giving 36 rows.
  // All of them must come out as "other".
  const std::pair<std::string, Change> disguises[] = {
      {"the page tree calling itself a widget",
       [](PdfMemDocument& doc) { set_key(page_tree(doc), "Subtype", PdfName("Widget")); }},
      {"a page holding /Fields []",
       [](PdfMemDocument& doc) {
         set_key(doc.GetPage(0)->GetObject(), "Fields", PoDoFo::PdfArray());
       }},
      {"the catalog calling itself a signature",
       [](PdfMemDocument& doc) { set_key(doc.GetCatalog(), "Type", PdfName("Sig")); }},
      {"a page calling itself an XObject",
       [](PdfMemDocument& doc) {
         set_key(doc.GetPage(0)->GetObject(), "Type", PdfName("XObject"));
       }},
      {"the catalog calling itself the security store",
       [](PdfMemDocument& doc) { set_key(doc.GetCatalog(), "Type", PdfName("DSS")); }},
      {"a page calling itself the security store",
       [](PdfMemDocument& doc) { set_key(doc.GetPage(0)->GetObject(), "Type", PdfName("DSS")); }},
  };
  const std::pair<std::string, Change> changes[] = {
      {"page 2 removed", remove_page_2},
      {"the pages reordered", reorder_pages},
      {"page 1 rotated", [](PdfMemDocument& doc) { doc.GetPage(0)->SetRotation(180); }},
      {"page 1 cropped", crop_page_1},
      {"page 1 showing page 2's content",
       [](PdfMemDocument& doc) {
         // Copies page 2's reference, so both pages show the same content. No stream is altered,
         // and only the page dictionary gives the change away.
         set_key(doc.GetPage(0)->GetObject(), "Contents",
                 *doc.GetPage(1)->GetObject()->GetDictionary().GetKey(PdfName("Contents")));
       }},
      {"the clause hidden", hide_clause},
  };
  std::vector<Update> updates;
  for (const auto& [disguise, hide] : disguises) {
    for (const auto& [what, change] : changes) {
      // The real change comes first and the disguise second, both within one update. The lambda
      // takes copies of the two functions, because the arrays they come from are gone once this
      // function returns.
      updates.push_back({what + ", " + disguise,
                         [hide, change](PdfMemDocument& doc) {
                           change(doc);
                           hide(doc);
                         },
                         "other"});
    }
  }
  // Rows that need no combination: widgets painted over the amount, edits inside the signature, a
  // stamp taken away, and objects named as the document information.
  const Update others[] = {
      {"a new widget painting another amount",
       [](PdfMemDocument& doc) { widget_over_the_amount(doc); }, "other"},
      {"a new text field over the amount",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfTextField field(doc.GetPage(0), PoDoFo::PdfRect(45, 695, 200, 20), &doc);
         field.SetFieldName("otro");
         field.SetText("Importe: 999 EUR");
       },
       "other"},
      {"an empty signature field painting another amount",
       [](PdfMemDocument& doc) {
         // The field has no value, so nothing has been signed in it. Its painted widget is
         // therefore not excused as part of a countersignature.
         PoDoFo::PdfSignatureField field(widget_over_the_amount(doc), doc.GetAcroForm(), &doc);
         field.SetFieldName(PoDoFo::PdfString("Vacia"));
       },
       "other"},
      {"the text field moved over the amount",
       [](PdfMemDocument& doc) { set_key(text_widget(doc), "Rect", rect(45, 695, 200, 20)); },
       "other"},
      {"the signer's name rewritten",
       [](PdfMemDocument& doc) {
         // The signature dictionary of the first revision is replaced by a newer one. The signed
         // bytes still verify, but the name shown would no longer be the one signed.
         set_key(signature_pdf::embedded_signatures(doc).at(0).value, "Name",
                 PoDoFo::PdfString("Otro Firmante"));
       },
       "other"},
      {"the draft stamp removed",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfArray& annotations =
             utils::pdf::entry(doc, doc.GetPage(0)->GetObject(), "Annots")->GetArray();
         for (auto it = annotations.begin(); it != annotations.end(); ++it) {
           if (annotation_of(doc, "Stamp")->Reference() == it->GetReference()) {
             // Erasing makes the iterator invalid, so the function returns at once instead of
             // going on with the loop.
             annotations.erase(it);
             return;
           }
         }
         FAIL() << "no stamp";
       },
       "other"},
      // What the trailer calls the document information is judged as what it is.
      {"the content replaced, named as the information",
       [](PdfMemDocument& doc) {
         rewrite_stream(page_contents(doc), "100", "999");
         name_as_information(doc, page_contents(doc));
       },
       "other"},
      {"the font given differences, named as the information",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfArray differences;
         // Code 49 is the character "1". Mapped to the glyph "nine", it makes the text "100"
         // appear as "900" with no change to the page's content.
         differences.push_back(PoDoFo::PdfObject(49L));
         differences.push_back(PdfName("nine"));
         PoDoFo::PdfDictionary encoding;
         encoding.AddKey(PdfName("Differences"), differences);
         set_key(page_resource(doc, "Font"), "Encoding", encoding);
         name_as_information(doc, page_resource(doc, "Font"));
       },
       "other"},
      {"the drawn XObject rewritten, named as the information",
       [](PdfMemDocument& doc) {
         rewrite_stream(page_resource(doc, "XObject"), "re", "re f");
         name_as_information(doc, page_resource(doc, "XObject"));
       },
       "other"},
      {"the signer's name rewritten, named as the information",
       [](PdfMemDocument& doc) {
         PoDoFo::PdfObject* signature = signature_pdf::embedded_signatures(doc).at(0).value;
         set_key(signature, "Name", PoDoFo::PdfString("Otro Firmante"));
         name_as_information(doc, signature);
       },
       "other"},
      {"the pages reordered, the page tree named as the information",
       [](PdfMemDocument& doc) {
         reorder_pages(doc);
         name_as_information(doc, page_tree(doc));
       },
       "other"},
      {"the page tree rotated, named as the information",
       [](PdfMemDocument& doc) {
         // /Rotate is inherited by pages that have none of their own, so this one entry turns both
         // pages without either page object being rewritten.
         set_key(page_tree(doc), "Rotate", PoDoFo::PdfObject(180L));
         name_as_information(doc, page_tree(doc));
       },
       "other"},
      {"the form asking viewers to paint its values anew",
       [](PdfMemDocument& doc) {
         // With this flag viewers draw the fields anew from their values, so the appearances that
         // were signed may no longer be the ones shown.
         set_key(doc.GetAcroForm()->GetObject(), "NeedAppearances", PoDoFo::PdfObject(true));
       },
       "other"},
      {"a copy of the signature in a new field", copy_the_signature, "other"},
      {"the XMP metadata rewritten",
       [](PdfMemDocument& doc) {
         rewrite_stream(utils::pdf::entry(doc, doc.GetCatalog(), "Metadata"), "Contrato",
                        "Contrato anulado");
       },
       "other"},
  };
  updates.insert(updates.end(), std::begin(others), std::end(others));
  return updates;
}

// Changes appended after a signature keep it intact and are classified by what each changed
// object is in the document, never by what it calls itself: a field's value and its widget's
// appearance with it are form filling, annotations other than widgets are annotations, the
// security store is a security update, and everything else is another change.
TEST_F(SignatureServiceTest, LaterRevisionsAreClassified) {
  using PoDoFo::PdfMemDocument;
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path signed_pdf = signed_contract(signer);
  std::vector<Update> updates = open_updates();
  const std::vector<Update> disguised = disguised_updates();
  updates.insert(updates.end(), disguised.begin(), disguised.end());
  // Counts the files written and not the rows, because a row with two changes writes two files. No
  // name is used twice.
  int index = 0;
  for (const auto& c : updates) {
    // Each row starts again from the same signed file, so rows cannot influence one another.
    fs::path changed = signed_pdf;
    for (const Change& change : c.changes) {
      PdfMemDocument document;
      // The second argument loads the document for an incremental update, which WriteUpdate needs
      // in order to append to the earlier bytes and not replace them.
      document.Load(changed.c_str(), true);
      change(document);
      changed = root() / ("update" + std::to_string(index++) + ".pdf");
      document.WriteUpdate(changed.c_str());
    }
    const json integrity = signer.verify_integrity(changed.string());
    // The signature is looked up by its field name, since some updates add signature fields of
    // their own and a fixed position would rest on their order.
    const auto signed_first =
        std::find_if(integrity["signatures"].begin(), integrity["signatures"].end(),
                     [](const json& entry) { return entry["field_name"] == "Signature1"; });
    ASSERT_NE(signed_first, integrity["signatures"].end()) << c.name << integrity;
    const json& entry = *signed_first;
    // The first signature stays intact in every row, even where the level is "other". What was
    // added later is told by the level, not by this flag.
    EXPECT_TRUE(entry["intact"]) << c.name;
    EXPECT_FALSE(entry["covers_whole_document"]) << c.name;
    EXPECT_EQ(entry["modification_level"], c.level) << c.name;
  }
}

// A second signature counts only when it signs the revision that added it: a fresh one does, a
// byte copy of the first in a new field does not, and the listing leaves the copy out.
TEST_F(SignatureServiceTest, OnlyASignatureOfItsOwnRevisionCountsAsAnother) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path signed_pdf = signed_contract(signer);
  const fs::path fresh = root() / "fresh.pdf";
  ASSERT_TRUE(signer.sign_pdf(signed_pdf.string(), fresh.string()).ok);
  const fs::path copied = root() / "copied.pdf";
  {
    PoDoFo::PdfMemDocument document;
    document.Load(signed_pdf.c_str(), true);
    copy_the_signature(document);
    document.WriteUpdate(copied.c_str());
  }
  // The copy makes the document as a whole not intact and leaves the count at 1, while the first
  // signature remains valid in both files.
  const struct {
    const fs::path& pdf;
    const char* level;
    int count;
    bool intact;
  } cases[] = {{fresh, "form_filling", 2, true}, {copied, "other", 1, false}};
  for (const auto& c : cases) {
    const json integrity = signer.verify_integrity(c.pdf.string());
    EXPECT_EQ(integrity["intact"], c.intact) << c.pdf << integrity;
    EXPECT_TRUE(integrity["signatures"][0]["intact"]) << c.pdf;
    EXPECT_EQ(integrity["signatures"][0]["modification_level"], c.level) << c.pdf;
    EXPECT_EQ(signer.get_signature_count(c.pdf.string()), c.count) << c.pdf;
  }
  // The integrity check still lists the copy as a second entry and says why it is refused,
  // although the count leaves it out.
  EXPECT_EQ(signer.verify_integrity(copied.string())["signatures"][1]["details"],
            "Signature INVALID - it does not sign the revision that added it");
}

using Dress = std::function<void(PoDoFo::PdfMemDocument&, PoDoFo::PdfSignatureField&)>;
// The DER of what seals the signed bytes.
using Seal = std::function<std::string(const std::string&)>;

// Takes over the CMS object and frees it, so callers must not use it afterwards. Starting from a
// null pointer, i2d allocates the buffer itself. A size of zero or less gives an empty string,
// which sign_by_hand rejects.
std::string der_of(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(cms, &der);
  std::string text = size > 0 ? std::string(reinterpret_cast<const char*>(der), size) : "";
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  return text;
}

// A detached CMS signature of the bytes with the test's key and certificate.
std::string cms_seal(const std::string& bytes) {
  const utils::PrivateKey key = qv::testing::test_key();
  const utils::Certificate certificate = qv::testing::make_certificate({}, key);
  BIO* data = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  // Detached leaves the signed bytes out of the result, since they are already in the PDF. Binary
  // keeps line endings from being converted, which would change the digest.
  CMS_ContentInfo* cms = CMS_sign(certificate.get(), key.get(), nullptr, data,
                                  CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP);
  BIO_free(data);
  return der_of(cms);
}

// A time-stamp token, signed with the test's key, whose imprint is the SHA-256 of `imprinted`.
std::string time_stamp_token(const std::string& imprinted) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The token vouches for this digest only. A token made for other bytes can be a sound token and
  // still say nothing about the revision it is placed in.
  SHA256(reinterpret_cast<const unsigned char*>(imprinted.data()), imprinted.size(), digest);
  TS_TST_INFO* info = TS_TST_INFO_new();
  TS_TST_INFO_set_version(info, 1);
  ASN1_OBJECT* policy = OBJ_txt2obj("1.2.3.4.1", 1);
  TS_TST_INFO_set_policy_id(info, policy);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, algorithm);
  TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
  TS_TST_INFO_set_msg_imprint(info, imprint);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, 7);
  TS_TST_INFO_set_serial(info, serial);
  ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_set(nullptr, 4102444800);  // 2100-01-01
  TS_TST_INFO_set_time(info, time);
  unsigned char* info_der = nullptr;
  const int info_size = i2d_TS_TST_INFO(info, &info_der);
  const utils::PrivateKey key = qv::testing::test_key();
  const utils::Certificate certificate = qv::testing::make_certificate({}, key);
  BIO* content = BIO_new_mem_buf(info_der, info_size);
  // CMS_PARTIAL puts off the signing until CMS_final. The content type is among the signed
  // attributes, so it has to be set to TSTInfo in between. Unlike cms_seal, this does not ask for
  // a detached result, so the token carries its content.
  CMS_ContentInfo* cms = CMS_sign(certificate.get(), key.get(), nullptr, nullptr,
                                  CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL);
  CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
  CMS_final(cms, content, nullptr, CMS_BINARY);
  BIO_free(content);
  OPENSSL_free(info_der);
  // The TS setters above store copies of what they are given, so each of these objects is still
  // the function's own to free.
  ASN1_GENERALIZEDTIME_free(time);
  ASN1_INTEGER_free(serial);
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_free(imprint);
  ASN1_OBJECT_free(policy);
  TS_TST_INFO_free(info);
  return der_of(cms);
}

// The PDF signed by hand into `out` as the signing job signs, its new signature field and
// dictionary dressed by `dress` first, the signed bytes sealed by `seal`.
void sign_by_hand(const fs::path& pdf, const fs::path& out, const Dress& dress,
                  const Seal& seal = cms_seal) {
  using namespace PoDoFo;
  PdfMemDocument document;
  // Loaded for updating, so that a signature already in the file keeps its bytes.
  document.Load(pdf.c_str(), true);
  PdfAcroForm* form = document.GetAcroForm(true, ePdfAcroFormDefaultAppearance_None);
  // The flags add up: 1 says that the document has signatures, and 2 that it may only be changed
  // by appending.
  form->GetObject()->GetDictionary().AddKey(PdfName("SigFlags"), PdfObject(pdf_int64{3}));
  // A rectangle without width or height makes the signature's widget invisible.
  PdfSignatureField field(
      document.GetPage(0)->CreateAnnotation(ePdfAnnotation_Widget, PdfRect(0, 0, 0, 0)), form,
      &document);
  field.SetFieldName(PdfString("Signature1"));
  field.EnsureSignatureObject();
  // Runs before anything is written, so whatever the dressing adds becomes part of the signed
  // bytes.
  dress(document, field);
  PdfOutputDevice device(out.c_str(), true);
  PdfSignOutputDevice sign_device(&device);
  // Reserves room for the seal before its size is known. The DER that comes back has to fit into
  // it.
  sign_device.SetSignatureSize(8192);
  field.SetSignature(*sign_device.GetSignatureBeacon());
  document.WriteUpdate(&sign_device, true);
  // The byte range lies inside the bytes to be signed, so it has to hold its final numbers before
  // they are read. Changing it later would break the digest.
  sign_device.AdjustByteRange();
  sign_device.Seek(0);
  std::string bytes;
  std::array<char, 65536> chunk{};
  // Reads in chunks of 64 KB until nothing is left, leaving out the gap reserved for the signature
  // itself.
  for (std::size_t got; (got = sign_device.ReadForSignature(chunk.data(), chunk.size())) > 0;) {
    bytes.append(chunk.data(), got);
  }
  const std::string sealed = seal(bytes);
  ASSERT_FALSE(sealed.empty());
  // Fills the reserved gap. No other byte changes, so the digest just made stays true.
  sign_device.SetSignature(PdfData(sealed.data(), sealed.size()));
  sign_device.Flush();
}

// A document time stamp's field and dictionary.
void dress_as_time_stamp(PoDoFo::PdfMemDocument&, PoDoFo::PdfSignatureField& field) {
  // Replaces the name Signature1 that sign_by_hand gave the field, since the signed contract
  // already has a field of that name.
  field.SetFieldName(PoDoFo::PdfString("Sello"));
  set_key(field.GetSignatureObject(), "Type", PoDoFo::PdfName("DocTimeStamp"));
  set_key(field.GetSignatureObject(), "SubFilter", PoDoFo::PdfName("ETSI.RFC3161"));
}

// A document time stamp counts as a later signature only when its token verifies and imprints
// the revision that added it; one imprinting other bytes is another change, and not listed.
TEST_F(SignatureServiceTest, ADocumentTimeStampCountsOnlyWhenItStampsItsRevision) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path signed_pdf = signed_contract(signer);
  // The first row's token imprints the bytes it receives. The second ignores them and stamps a
  // fixed text. The third signs the right bytes, but with an ordinary signature that carries no
  // time-stamp content.
  const struct {
    const char* name;
    Seal seal;
    const char* level;
    int count;
    bool intact;
  } cases[] = {
      {"its revision stamped", time_stamp_token, "lta_updates", 2, true},
      {"other bytes stamped", [](const std::string&) { return time_stamp_token("otra cosa"); },
       "other", 1, false},
      {"a plain signature calling itself a time stamp", cms_seal, "other", 1, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path stamped = root() / ("stamped" + std::to_string(index++) + ".pdf");
    sign_by_hand(signed_pdf, stamped, dress_as_time_stamp, c.seal);
    const json integrity = signer.verify_integrity(stamped.string());
    EXPECT_EQ(integrity["intact"], c.intact) << c.name << integrity;
    EXPECT_TRUE(integrity["signatures"][0]["intact"]) << c.name;
    EXPECT_EQ(integrity["signatures"][0]["modification_level"], c.level) << c.name;
    EXPECT_EQ(signer.get_signature_count(stamped.string()), c.count) << c.name;
  }
}

// A certification of DocMDP permission `p`.
Dress certify(long long p) {
  // The returned function holds its own copy of the permission, so it can be stored in the table
  // and called long after certify has returned.
  return [p](PoDoFo::PdfMemDocument& doc, PoDoFo::PdfSignatureField& field) {
    using PoDoFo::PdfName;
    PoDoFo::PdfDictionary params;
    params.AddKey(PdfName("Type"), PdfName("TransformParams"));
    // In DocMDP, 1 permits no changes, 2 permits form filling and signing, and 3 permits
    // annotations as well. The rows below try the same changes under different values.
    params.AddKey(PdfName("P"), PoDoFo::PdfObject(static_cast<PoDoFo::pdf_int64>(p)));
    params.AddKey(PdfName("V"), PdfName("1.2"));
    PoDoFo::PdfDictionary reference;
    reference.AddKey(PdfName("Type"), PdfName("SigRef"));
    reference.AddKey(PdfName("TransformMethod"), PdfName("DocMDP"));
    reference.AddKey(PdfName("TransformParams"), params);
    PoDoFo::PdfArray references;
    references.push_back(reference);
    set_key(field.GetSignatureObject(), "Reference", references);
    PoDoFo::PdfDictionary permissions;
    // The catalog's /Perms refers to the signature dictionary itself, so that dictionary must
    // already exist. sign_by_hand calls EnsureSignatureObject before the dressing for that reason.
    permissions.AddKey(PdfName("DocMDP"), field.GetSignatureObject()->Reference());
    set_key(doc.GetCatalog(), "Perms", permissions);
  };
}

// What a certification's permission, a signature's lock on a field and a field's read-only flag
// permit later revisions: a change they forbid leaves the signature valid but the document not
// intact, saying what forbids it; what they permit stays intact. A widget no field holds
// follows no value: its appearance changed is another change.
TEST_F(SignatureServiceTest, ChangesTheSignaturesForbidAreNotAllowed) {
  using PoDoFo::PdfMemDocument;
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path form = root() / "form.pdf";
  make_form_pdf(form);
  const Dress as_is = [](PdfMemDocument&, PoDoFo::PdfSignatureField&) {};
  // The lock sits on the signature's field and names the fields it covers. "Include" limits it to
  // those listed, here only "importe".
  const Dress lock_amount = [](PdfMemDocument&, PoDoFo::PdfSignatureField& field) {
    PoDoFo::PdfArray fields;
    fields.push_back(PoDoFo::PdfString("importe"));
    PoDoFo::PdfDictionary lock;
    lock.AddKey(PoDoFo::PdfName("Type"), PoDoFo::PdfName("SigFieldLock"));
    lock.AddKey(PoDoFo::PdfName("Action"), PoDoFo::PdfName("Include"));
    lock.AddKey(PoDoFo::PdfName("Fields"), fields);
    set_key(field.GetFieldObject(), "Lock", lock);
  };
  // The lowest bit of /Ff means read-only. It is set before signing, so the flag belongs to the
  // signed revision.
  const Change read_only = [](PdfMemDocument& doc) {
    set_key(text_widget(doc), "Ff", PoDoFo::PdfObject(1L));
  };
  const Change orphan_widget = [](PdfMemDocument& doc) { widget_over_the_amount(doc); };
  const Change no_change = [](PdfMemDocument&) {};
  const Change orphan_look = [](PdfMemDocument& doc) {
    PoDoFo::PdfPage* page = doc.GetPage(0);
    for (int i = 0; i < page->GetNumAnnots(); ++i) {
      PoDoFo::PdfObject* annot = page->GetAnnotation(i)->GetObject();
      std::string kind;
      // Passes over whatever is not a widget, and widgets with a name. The text field and the
      // signature both have a /T, so what remains is the widget that belongs to no field.
      if (!utils::pdf::entry_text(annot, "Subtype", kind) || kind != "Widget" ||
          annot->GetDictionary().HasKey(PoDoFo::PdfName("T"))) {
        continue;
      }
      return rewrite_stream(utils::pdf::entry(doc, utils::pdf::entry(doc, annot, "AP"), "N"), "re",
                            "re S");
    }
    FAIL() << "no widget without a field";
  };
  const Change free_text = [](PdfMemDocument& doc) {
    doc.GetPage(0)
        ->CreateAnnotation(PoDoFo::ePdfAnnotation_FreeText, PoDoFo::PdfRect(100, 300, 90, 20))
        ->SetContents(PoDoFo::PdfString("Revisado"));
  };
  // An empty store is enough here: under a certification that permits no changes, adding security
  // data is still allowed.
  const Change security_store = [](PdfMemDocument& doc) {
    PoDoFo::PdfObject* dss = new_object(doc, "DSS");
    set_key(dss, "Certs", PoDoFo::PdfArray());
    set_key(doc.GetCatalog(), "DSS", dss->Reference());
  };
  // The level tells what was changed and the last column whether it was permitted. Filling the
  // field is "form_filling" under both P=1 and P=2, but only P=1 forbids it. A change can also be
  // "other" without being forbidden by any of these rules.
  const struct {
    const char* name;
    Change before_signing;
    Dress dress;
    Change change;
    const char* level;
    const char* forbidden;  // empty: allowed
  } cases[] = {
      {"certified P=1, the field filled", no_change, certify(1), fill_field, "form_filling",
       "the certification permits no changes"},
      {"certified P=1, a FreeText annotation", no_change, certify(1), free_text, "annotations",
       "the certification permits no changes"},
      {"certified P=1, the security store added", no_change, certify(1), security_store,
       "lta_updates", ""},
      {"certified P=2, the field filled", no_change, certify(2), fill_field, "form_filling", ""},
      {"certified P=2, a FreeText annotation", no_change, certify(2), free_text, "annotations",
       "the certification permits only form filling and signing"},
      {"certified P=3, a FreeText annotation", no_change, certify(3), free_text, "annotations", ""},
      {"the locked field filled", no_change, lock_amount, fill_field, "form_filling",
       "the field importe is locked"},
      {"a note beside the locked field", no_change, lock_amount, add_note, "annotations", ""},
      {"the read-only field filled", read_only, as_is, fill_field, "form_filling",
       "the field importe is read-only"},
      {"a widget of no field given another look", orphan_widget, as_is, orphan_look, "other", ""},
      {"the field filled beside a widget of no field", orphan_widget, as_is, fill_field,
       "form_filling", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(index++);
    const fs::path prepared = root() / ("prepared" + n + ".pdf");
    {
      // This first step writes the file anew and not as an update, so what it adds is part of the
      // document that gets signed.
      PdfMemDocument document(form.c_str());
      c.before_signing(document);
      document.Write(prepared.c_str());
    }
    const fs::path signed_pdf = root() / ("signed" + n + ".pdf");
    sign_by_hand(prepared, signed_pdf, c.dress);
    const fs::path changed = root() / ("changed" + n + ".pdf");
    {
      PdfMemDocument document;
      document.Load(signed_pdf.c_str(), true);
      c.change(document);
      // The change is appended to the signed file, so the signature itself still verifies. Any
      // loss of "intact" then comes from the permissions.
      document.WriteUpdate(changed.c_str());
    }
    const json integrity = signer.verify_integrity(changed.string());
    ASSERT_EQ(integrity["signature_count"], 1) << c.name << integrity;
    const json& entry = integrity["signatures"][0];
    EXPECT_EQ(entry["modification_level"], c.level) << c.name;
    const bool allowed = std::string_view(c.forbidden).empty();
    // Both the signature's entry and the document as a whole must give the same verdict, since
    // there is only one signature.
    EXPECT_EQ(entry["intact"], allowed) << c.name << entry;
    EXPECT_EQ(integrity["intact"], allowed) << c.name;
    EXPECT_EQ(entry["details"],
              allowed ? std::string("Signature valid, document has subsequent changes")
                      : "Signature valid, but the document has subsequent changes that are not "
                        "permitted: " +
                            std::string(c.forbidden))
        << c.name;
  }
}

// The signed file with an incremental update appended by hand that rewrites the objects of
// `replaced` (each changed by its function), its cross-reference a stream.
std::string with_stream_update(
    const std::string& signed_bytes,
    const std::vector<std::pair<PoDoFo::PdfObject* (*)(PoDoFo::PdfMemDocument&),
                                void (*)(PoDoFo::PdfObject*)>>& replaced) {
  // Loaded only to find the objects and print them anew. The output is built by hand from the
  // signed bytes, which remain its beginning unchanged.
  PoDoFo::PdfMemDocument document;
  document.LoadFromBuffer(signed_bytes.data(), static_cast<long>(signed_bytes.size()));
  std::string update = signed_bytes;
  std::string table;
  std::string index;
  // Adds one object to the cross-reference in seven bytes: type 1, a four-byte offset with its
  // highest byte first, and a two-byte generation of zero. Offset 4660, hex 1234, gives 01 00 00
  // 12 34 00 00. In the index each object forms a section of its own, "number 1".
  auto entry = [&](int number, std::size_t offset) {
    index += std::to_string(number) + " 1 ";
    table += '\1';
    for (int shift = 24; shift >= 0; shift -= 8) {
      table += static_cast<char>(offset >> shift & 0xFF);
    }
    table += std::string(2, '\0');
  };
  for (const auto& [find, change] : replaced) {
    PoDoFo::PdfObject* object = find(document);
    change(object);
    std::string body;
    object->ToString(body);
    const int number = static_cast<int>(object->Reference().ObjectNumber());
    // The offset has to be taken before the object is appended, as the present length is where it
    // will begin.
    entry(number, update.size());
    update += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const PoDoFo::PdfObject* trailer = document.GetTrailer();
  // /Size is one more than the highest object number in use, so the old value is a free number.
  // The cross-reference stream takes it, and the new /Size is one larger.
  const int size =
      static_cast<int>(trailer->GetDictionary().GetKey(PoDoFo::PdfName("Size"))->GetNumber());
  std::string root;
  trailer->GetDictionary().GetKey(PoDoFo::PdfName("Root"))->ToString(root);
  // The last "startxref" belongs to the newest revision. Nine characters skip the word, and stoul
  // passes over the line break before the number.
  const std::size_t previous = std::stoul(signed_bytes.substr(signed_bytes.rfind("startxref") + 9));
  const std::size_t xref = update.size();
  // The stream lists itself too. This must happen before the dictionary is put together, because
  // /Index and /Length are taken from the finished strings: with one replaced object there are two
  // entries, so /Length is 14.
  entry(size, xref);
  update += std::to_string(size) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size + 1) +
            " /Index [" + index + "] /W [1 4 2] /Root " + root + " /Prev " +
            std::to_string(previous) + " /Length " + std::to_string(table.size()) +
            " >>\nstream\n" + table + "\nendstream\nendobj\n";
  return update + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// An update whose cross-reference is a stream is judged as one with a table.
TEST_F(SignatureServiceTest, UpdatesWithCrossReferenceStreamsAreClassifiedAlike) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path signed_pdf = signed_contract(signer);
  using Find = PoDoFo::PdfObject* (*)(PoDoFo::PdfMemDocument&);
  using Edit = void (*)(PoDoFo::PdfObject*);
  // These lambdas capture nothing and so convert to plain function pointers, the type
  // with_stream_update takes.
  const Find widget = [](PoDoFo::PdfMemDocument& doc) { return text_widget(doc); };
  const Find page = [](PoDoFo::PdfMemDocument& doc) { return doc.GetPage(0)->GetObject(); };
  const Edit fill = [](PoDoFo::PdfObject* o) { set_key(o, "V", PoDoFo::PdfString("999")); };
  const Edit rotate = [](PoDoFo::PdfObject* o) { set_key(o, "Rotate", PoDoFo::PdfObject(180L)); };
  const struct {
    const char* name;
    std::vector<std::pair<Find, Edit>> replaced;
    const char* level;
  } cases[] = {
      {"the field filled", {{widget, fill}}, "form_filling"},
      {"a page rotated", {{page, rotate}}, "other"},
      {"the field filled and a page rotated", {{widget, fill}, {page, rotate}}, "other"},
  };
  // The rows repeat the pattern of the table-based updates: filling alone is form filling, and a
  // page change in the same update makes the whole "other".
  for (const auto& c : cases) {
    const fs::path changed = root() / "changed.pdf";
    write_file(changed, with_stream_update(read_file(signed_pdf), c.replaced));
    const json entry = signer.verify_integrity(changed.string())["signatures"][0];
    EXPECT_TRUE(entry["intact"]) << c.name;
    EXPECT_EQ(entry["modification_level"], c.level) << c.name << entry;
  }
}

// Every job of the PDF reader refuses a file nested past the bound before the library recurses
// into it, wherever the nesting lies.
TEST_F(SignatureServiceTest, EveryReaderJobRefusesDeepNesting) {
  // All counts lie beyond the 64 levels allowed, from 200 to 20,000. The answer must be the same
  // at every depth.
  for (const int levels : {200, 800, 3000, 4000, 20000}) {
    for (const auto& c : qv::testing::nested_pdfs(levels)) {
      expect_every_job_refuses(c.bytes, "the PDF is too deeply nested (more than 64 levels)",
                               c.name + " of " + std::to_string(levels) + " levels");
    }
  }
  EXPECT_FALSE(fs::exists(root() / "signed.pdf"));
}

// The shapes of object stream the measure once read apart from the library, 20,000 levels deep:
// every job refuses each without the reader ending by a signal, the header the library would
// cut as a length it cannot find; each well-formed twin is refused as too deep, and loads
// nested to the bound.
TEST_F(SignatureServiceTest, EveryReaderJobRefusesObjectStreamsTheMeasureOnceReadApart) {
  const std::string too_deep = "the PDF is too deeply nested (more than 64 levels)";
  for (const auto& c :
       qv::testing::misread_object_streams(qv::testing::nested_dictionaries(20000))) {
    // Only this shape is refused for a length that cannot be found; the others are recognised as
    // too deep. The distinction rests on the text of the case's name, so renaming the case would
    // change what is expected.
    const bool cut_header = c.name.find("4,096-digit header") != std::string::npos;
    expect_every_job_refuses(
        c.shaped,
        cut_header ? "an object stream of the PDF has a length that cannot be found to measure it"
                   : too_deep,
        c.name);
    expect_every_job_refuses(c.well_formed, too_deep, c.name + ", well formed");
  }
  // The same structures at exactly the permitted depth must load, which shows that the bound
  // itself is still allowed and that the refusals above are due to depth alone.
  for (const auto& c : qv::testing::misread_object_streams(
           qv::testing::nested_dictionaries(utils::pdf::MAX_NESTING))) {
    EXPECT_NO_THROW(utils::pdf_reader::run("signature_listing", {c.well_formed})) << c.name;
  }
}

// The nesting in an encrypted object stream cannot be measured before the library decrypts it:
// every job refuses such a file, whatever its cipher, and none ends the reader by a signal.
TEST_F(SignatureServiceTest, EveryReaderJobRefusesEncryptedObjectStreams) {
  const fs::path plain = root() / "deep.pdf";
  // The nested dictionary is object 3, reached from the catalog through /Names. The page tree is
  // empty, so nothing else in the file is out of the ordinary.
  write_file(plain, qv::testing::pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R /Names 3 0 R >>",
                                                 "<< /Type /Pages /Kids [] /Count 0 >>",
                                                 qv::testing::nested_dictionaries(200)},
                                                "/Root 1 0 R"));
  // Each text is passed to qpdf as a key length, with the AES choice where 128 bits allows both.
  // "40" and "128 --use-aes=n" are RC4, the other two AES.
  for (const char* cipher : {"40", "128 --use-aes=n", "128 --use-aes=y", "256"}) {
    const fs::path encrypted = root() / "encrypted.pdf";
    // Generating object streams moves the nested dictionary into a compressed and encrypted
    // stream, which is the situation under test. qpdf demands the weak-crypto switch before it
    // will write RC4.
    const auto made = qv::testing::run_command(
        "qpdf " + qv::testing::quoted(plain) +
        " --object-streams=generate --allow-weak-crypto --encrypt '' owner " + cipher + " -- " +
        qv::testing::quoted(encrypted) + " 2>&1");
    // Stops the test if qpdf could not make the file, since the check below would otherwise judge
    // a missing file or the previous round's.
    ASSERT_EQ(made.status, 0) << made.output;
    expect_every_job_refuses(read_file(encrypted),
                             "an object stream of the PDF is encrypted and cannot be measured",
                             cipher);
  }
}

TEST_F(SignatureServiceTest, VisibleStampOnTheLastPage) {
  struct Case {
    std::vector<PageSpec> pages;
    int page;
    int x1;
    int x2;
  };
  // The box is 180 wide and 60 high, 20 from the right and bottom edges. A page 595.2756 wide
  // gives 575 as its right side and 575 - 180 = 395 as its left; one 612 wide gives 592 and 412.
  // The last row shows that a rotation of 90 leaves the numbers unchanged.
  const Case cases[] = {
      {{{}, {}, {}}, 2, 395, 575},
      {{{612, 792}}, 0, 412, 592},
      {{{842, 595}}, 0, 642, 822},
      {{{595.2756, 841.8898, 90}}, 0, 395, 575},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path input = root() / ("pages" + std::to_string(++n) + ".pdf");
    make_pdf(input, c.pages);
    VisibleSignature visible =
        SignatureService::build_visible_signature(input.string(), "Signature1", "50% SL", "");
    EXPECT_EQ(visible.page, c.page);
    EXPECT_EQ(std::vector<int>({visible.x1, visible.y1, visible.x2, visible.y2}),
              std::vector<int>({c.x1, 20, c.x2, 80}));
    // The template is filled in later by % formatting, so a percent sign in the signer's name is
    // doubled. "%(ts)s" stays as the place for the time.
    EXPECT_EQ(visible.stamp_template, "Firmado digitalmente\n50%% SL\n%(ts)s\n");
  }

  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path first = root() / "stamped1.pdf";
  const fs::path second = root() / "stamped2.pdf";
  // The reason contains a percent sign, so signing with a stamp also tests that free text does not
  // upset the template.
  ASSERT_TRUE(signer
                  .sign_pdf(pdf_.string(), first.string(), "Firma de 100% del precio", "Spain",
                            std::nullopt, true)
                  .ok);
  ASSERT_TRUE(signer
                  .sign_pdf(first.string(), second.string(), "Firma de contrato", "Spain",
                            std::nullopt, true)
                  .ok);
  // Both signatures are stamped on the last page, index 2, in the same rectangle. A signature
  // already there does not shift the next one.
  for (const char* field : {"Signature1", "Signature2"}) {
    Widget widget = widget_of(second, field);
    EXPECT_EQ(widget.page, 2) << field;
    EXPECT_EQ(widget.rect, std::vector<double>({395, 20, 575, 80})) << field;
  }
  auto check = pdfsig(second);
  EXPECT_THAT(check.output, HasSubstr("Signature Field Name: Signature2"));
  EXPECT_EQ(check.output.find("Signature is Invalid"), std::string::npos) << check.output;
  EXPECT_TRUE(qpdf_ok(second));
  // The countersignature's stamp (its field, appearance and font) is form filling to the first.
  const json integrity = signer.verify_integrity(second.string());
  ASSERT_EQ(integrity["signature_count"], 2);
  EXPECT_EQ(integrity["signatures"][0]["modification_level"], "form_filling");
  EXPECT_EQ(integrity["signatures"][1]["modification_level"], "none");
  EXPECT_TRUE(integrity["intact"]);
}

// An unreadable file gives the A4 size and page index 0, and no exception. A caller cannot tell
// this answer from that of a real one-page A4 document.
TEST_F(SignatureServiceTest, PageSizeFallsBackToA4) {
  write_file(root() / "broken.pdf", "%PDF-1.4 nothing here");
  LastPageSize size = SignatureService::get_last_page_size((root() / "broken.pdf").string());
  EXPECT_EQ(size.index, 0);
  EXPECT_DOUBLE_EQ(size.width, 595.2756);
  EXPECT_DOUBLE_EQ(size.height, 841.8898);
}

TEST_F(SignatureServiceTest, CredentialFailuresWriteNothing) {
  CertificateService certificates;
  const fs::path output = root() / "never" / "out.pdf";
  struct Case {
    SignatureService::CredentialsProvider provider;
    std::string message;
  };
  const std::string missing = (root() / "missing.p12").string();
  // Each row fails one step later than the one before: no provider, a provider that throws, an
  // empty path, a path without a file, an empty password. The provider's own error text is passed
  // on inside the message.
  const Case cases[] = {
      {nullptr, "No certificate credentials configured."},
      {[]() -> config::CertificatePair { throw std::runtime_error("store broken"); },
       "Failed to get certificate credentials: store broken"},
      {[] {
         return config::CertificatePair{"", "x"};
       },
       "No certificate configured. Please configure certificate in Settings."},
      {[missing] {
         return config::CertificatePair{missing, "x"};
       },
       "Certificate file not found: " + missing},
      {[this] {
         return config::CertificatePair{cert_path_, ""};
       },
       "Certificate password not configured. Please enter password in Settings."},
  };
  for (const auto& c : cases) {
    SignatureService signer(certificates, c.provider);
    SignResult result = signer.sign_pdf(pdf_.string(), output.string());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
  }
  // These failures come before any work on the output, so not even its folder has been made.
  EXPECT_FALSE(fs::exists(root() / "never"));
  // The output folder is made before the certificate is opened; no output file appears.
  SignatureService wrong(certificates, [this] {
    return config::CertificatePair{cert_path_, "wrong"};
  });
  SignResult result = wrong.sign_pdf(pdf_.string(), output.string());
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.message, ::testing::StartsWith("Error signing PDF: "));
  EXPECT_FALSE(fs::exists(output));

  SignatureService signer = service(certificates);
  const std::string missing_pdf = (root() / "none.pdf").string();
  EXPECT_EQ(signer.sign_pdf(missing_pdf, output.string()).message,
            "PDF file not found: " + missing_pdf);
  // The folder was made by the attempt with the wrong password. It must be empty, so failed
  // attempts leave no partial or temporary file in it.
  EXPECT_TRUE(fs::is_empty(root() / "never"));
}

TEST_F(SignatureServiceTest, NeverWritesOverItsInput) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const std::string original = read_file(pdf_);
  // The output is the input's path spelt differently, with a "." step in it. Comparing the two
  // texts would not show that they name the same file.
  SignResult result = signer.sign_pdf(pdf_.string(), (root() / "." / "doc.pdf").string());
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.message, ::testing::StartsWith("Error signing PDF: "));
  EXPECT_EQ(read_file(pdf_), original);
}

TEST_F(SignatureServiceTest, SignerNameComesFromTheCertificateServicesCertificate) {
  qv::testing::CertSpec other;
  other.subject = {{"CN", "Otra Persona"}};
  const fs::path other_p12 = qv::testing::write_test_p12(root() / "other.p12", "pw", other);
  CertificateService certificates;
  // With a certificate loaded here, the name comes from it, while the signing still uses the
  // credentials of the fixture. In the first test nothing is loaded, and the name is that of the
  // signing certificate.
  certificates.load_certificate(other_p12.string(), "pw");
  SignatureService signer = service(certificates);
  ASSERT_TRUE(signer.sign_pdf(pdf_.string(), (root() / "out.pdf").string()).ok);
  EXPECT_EQ(signer.verify_signature((root() / "out.pdf").string())["signatures"][0]["signer_name"],
            "Otra Persona");
}

// Files that the PDF library would read past, that nest too deeply for it or that send a walk
// round a cycle fail alone, each with its reason, and the next file still reads.
TEST_F(SignatureServiceTest, DamagedPdfsFailWithTheirReason) {
  CertificateService certificates;
  SignatureService signer = service(certificates);
  const fs::path good = root() / "good.pdf";
  ASSERT_TRUE(signer.sign_pdf(pdf_.string(), good.string()).ok);
  const std::string too_deep = "the PDF is too deeply nested";
  struct Expected {
    std::string listing;
    std::string signing;
  };
  // Matched by position with the files from damaged_pdfs, so the order of both lists must agree.
  const Expected expected[] = {
      {"The PDF could not be read: the PDF is damaged", "Error signing PDF: the PDF is damaged"},
      {"The PDF could not be read: " + too_deep, "Error signing PDF: " + too_deep},
      {"The PDF could not be read: the PDF is damaged", "Error signing PDF: the PDF is damaged"}};
  const std::vector<qv::testing::DamagedPdf> damaged = qv::testing::damaged_pdfs();
  // Guards the indexing below: a further damaged file without a row here would otherwise read past
  // the array.
  ASSERT_EQ(damaged.size(), std::size(expected));
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const fs::path path = root() / ("damaged" + std::to_string(i) + ".pdf");
    write_file(path, damaged[i].bytes);
    const std::string& name = damaged[i].name;
    for (const json& result :
         {signer.verify_signature(path.string()), signer.verify_integrity(path.string())}) {
      // Only the beginning is compared, so more detail may follow the reason.
      EXPECT_THAT(result["error"].get<std::string>(), ::testing::StartsWith(expected[i].listing))
          << name;
      EXPECT_EQ(result["signatures"], json::array()) << name;
    }
    const fs::path output = root() / ("signed" + std::to_string(i) + ".pdf");
    const SignResult result = signer.sign_pdf(path.string(), output.string());
    EXPECT_THAT(result.message, ::testing::StartsWith(expected[i].signing)) << name;
    // An output file may exist only if signing says it succeeded, whichever way the damaged file
    // was handled.
    EXPECT_EQ(fs::exists(output), result.ok) << name;
    // Repeated after each damaged file to show that one failure does not spoil the reader for the
    // next file.
    EXPECT_EQ(signer.get_signature_count(good.string()), 1) << name;
  }
}

// Signatures and pages that cannot be what they claim are answered as such by the reader, never
// by its end on a signal.
TEST_F(SignatureServiceTest, DamagedSignaturesAndUnstampablePagesAnswerWhatTheyAre) {
  using qv::testing::pdf_of_objects;
  const std::string catalog =
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [3 0 R] /SigFlags 3 >> >>";
  const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  // Builds a minimal file with one signature field in which only the byte range varies, so a
  // different answer can only come from the range.
  auto signed_with = [&](const std::string& byte_range) {
    return pdf_of_objects({catalog, pages,
                           "<< /FT /Sig /T (Signature1) /V << /Type /Sig /ByteRange " + byte_range +
                               " /Contents <3000> >> >>"},
                          "/Root 1 0 R");
  };
  CertificateService certificates;
  SignatureService signer = service(certificates);
  // In the first row the second stretch would end at 20 + 5000 = 5020, far beyond a file of a few
  // hundred bytes. In the second it starts at the largest signed 64-bit number, so adding its
  // length of 1 does not fit. The two get different messages.
  const struct {
    const char* name;
    std::string byte_range;
    std::string details;
  } ranges[] = {
      {"past the end", "[0 10 20 5000]",
       "the signature's byte range runs past the end of the file"},
      {"overflowing", "[0 10 9223372036854775807 1]",
       "the signature's byte range is missing or damaged"},
  };
  for (const auto& c : ranges) {
    const fs::path path = root() / (std::string(c.name) + ".pdf");
    write_file(path, signed_with(c.byte_range));
    const json integrity = signer.verify_integrity(path.string());
    ASSERT_EQ(integrity["signature_count"], 1) << c.name << integrity.dump();
    EXPECT_FALSE(integrity["intact"]) << c.name;
    EXPECT_EQ(integrity["signatures"][0]["modification_level"], "error") << c.name;
    EXPECT_EQ(integrity["signatures"][0]["details"], "Verification error: " + c.details) << c.name;
    // A signature whose range is unusable is still counted, as the listing does not verify it.
    EXPECT_EQ(signer.get_signature_count(path.string()), 1) << c.name;
  }

  const std::string page_tree = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  // Each row supplies object 3, the only kid of the page tree. The first is a font in a page's
  // place, which stops even an invisible signature. The second is a page too wide for the stamp's
  // whole-number coordinates, which matters only when a stamp is asked for, hence the true.
  const struct {
    const char* name;
    std::string last_kid;
    bool visible;
    std::string message;
  } pages_cases[] = {
      {"kid that is not a page", "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>", false,
       "Error signing PDF: the page to sign on is not a page of the page tree"},
      {"page 9.2e18 wide",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9223372036854775807 842] >>", true,
       "Error signing PDF: the last page cannot be stamped: it is 9.223372036854776e+18 points "
       "wide"},
  };
  for (const auto& c : pages_cases) {
    const fs::path path = root() / (std::string(c.name) + ".pdf");
    write_file(path, pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>", page_tree, c.last_kid},
                                    "/Root 1 0 R"));
    const fs::path output = root() / (std::string(c.name) + " signed.pdf");
    const SignResult result =
        signer.sign_pdf(path.string(), output.string(), "", "", std::nullopt, c.visible);
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_FALSE(fs::exists(output)) << c.name;
  }
  // Uses the file written by the second row above. Called directly, the function throws; sign_pdf
  // turns the same condition into a message.
  EXPECT_THROW(SignatureService::build_visible_signature((root() / "page 9.2e18 wide.pdf").string(),
                                                         "Signature1", "", ""),
               std::range_error);
}

// 1,024 fields sharing one signature whose /Reason is 200 KB: every text is cut to its bound and
// the listing holds what fits in the reader's answer, saying how many it left out.
TEST_F(SignatureServiceTest, AFieldTreeOfLongTextsIsAnsweredWithinTheBound) {
  constexpr int FIELDS = 1024;
  // Element i is object i + 1: the page tree is object 2, the shared signature is object 3 and the
  // fields begin at 4. The first element is held free for the catalog, which can only be written
  // when all the field numbers are known.
  std::vector<std::string> objects = {"", "<< /Type /Pages /Kids [] /Count 0 >>",
                                      "<< /Type /Sig /Name (Firmante) /Reason (" +
                                          std::string(200'000, 'r') +
                                          ") /ByteRange [0 10 20 10] /Contents <3000> >>"};
  std::string fields;
  for (int i = 0; i < FIELDS; ++i) {
    // The number must be taken before the field is added: with three objects in the list, the next
    // one is "4 0 R".
    fields += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /FT /Sig /T (f" + std::to_string(i) + ") /V 3 0 R >>");
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fields + "] >> >>";
  const fs::path path = root() / "fields.pdf";
  write_file(path, qv::testing::pdf_of_objects(objects, "/Root 1 0 R"));

  CertificateService certificates;
  // Reading needs no credentials, so the service is built without a provider.
  SignatureService reader(certificates);
  const json listing = reader.verify_signature(path.string());
  ASSERT_EQ(listing["signature_count"], FIELDS) << listing.dump().substr(0, 300);
  EXPECT_LE(listing.dump().size(), utils::pdf_reader::MAX_ANSWER_BYTES);
  const std::size_t listed = listing["signatures"].size();
  EXPECT_GT(listed, 0u);
  // What is listed and what is left out must add up to all 1,024, so the reader of the answer can
  // tell that it is not complete.
  EXPECT_EQ(listed + listing["signatures_left_out"].get<std::size_t>(), std::size_t(FIELDS));
  for (const json& entry : listing["signatures"]) {
    const std::string reason = entry["reason"];
    // The bound includes the closing note, so a text is cut short enough to leave room for it.
    EXPECT_LE(reason.size(), utils::pdf_reader::MAX_TEXT_BYTES);
    EXPECT_THAT(reason, ::testing::EndsWith(" bytes left out]"));
    EXPECT_EQ(entry["signer_name"], "Firmante");
  }
  const json integrity = reader.verify_integrity(path.string());
  // The integrity answer lists all 1,024 fields without leaving any out. It is not intact, as the
  // shared signature holds no real seal.
  EXPECT_EQ(integrity["signature_count"], FIELDS);
  EXPECT_EQ(integrity["signatures"].size(), std::size_t(FIELDS));
  EXPECT_FALSE(integrity.contains("signatures_left_out"));
  EXPECT_FALSE(integrity["intact"]);
}

TEST_F(SignatureServiceTest, ReadingFailuresComeBackInTheResult) {
  CertificateService certificates;
  SignatureService reader(certificates);
  const std::string missing = (root() / "missing.pdf").string();
  // The two calls answer alike except for the name of their flag, so one comparison serves both.
  for (const auto& [flag, result] : {std::pair{"valid", reader.verify_signature(missing)},
                                     std::pair{"intact", reader.verify_integrity(missing)}}) {
    EXPECT_EQ(
        result.dump(),
        json({{flag, false}, {"signatures", json::array()}, {"error", "File not found"}}).dump());
  }
  EXPECT_FALSE(reader.is_signed(missing));
  EXPECT_EQ(reader.get_signature_count(missing), 0);
  // With zero signatures required, a count of zero is enough, even for a file that is not there.
  EXPECT_TRUE(reader.is_fully_signed(missing, 0));

  // A folder exists but cannot be read as a PDF. The answer carries an error and no count, so
  // callers should look for the error before they use the count.
  json folder = reader.verify_signature(root().string());
  EXPECT_FALSE(folder["valid"]);
  EXPECT_FALSE(folder["error"].get<std::string>().empty());
  EXPECT_FALSE(folder.contains("signature_count"));

  EXPECT_EQ(reader.verify_signature(pdf_.string())["error"], "No signatures found");
  EXPECT_EQ(reader.verify_integrity(pdf_.string())["error"], "No signatures found");
  write_file(root() / "junk.pdf", "not a pdf");
  EXPECT_FALSE(reader.verify_integrity((root() / "junk.pdf").string())["error"].empty());

  // Only a regular file is read: never one through a link, nor a pipe that would block.
  SignatureService signer = service(certificates);
  const fs::path signed_pdf = root() / "signed.pdf";
  ASSERT_TRUE(signer.sign_pdf(pdf_.string(), signed_pdf.string()).ok);
  fs::create_symlink(signed_pdf, root() / "link.pdf");
  // Opening a pipe that nobody writes to would wait without end. If the reader did that, the test
  // would hang here rather than fail.
  ASSERT_EQ(::mkfifo((root() / "pipe.pdf").c_str(), 0600), 0);
  for (const char* name : {"link.pdf", "pipe.pdf"}) {
    const std::string path = (root() / name).string();
    EXPECT_FALSE(reader.verify_signature(path)["error"].empty()) << name;
    EXPECT_FALSE(reader.verify_integrity(path)["error"].empty()) << name;
    EXPECT_THAT(signer.sign_pdf(path, (root() / "out.pdf").string()).message,
                ::testing::StartsWith("Error signing PDF: "))
        << name;
  }
  // The link's target reads normally under its own name, so the refusal above was due to the link
  // and not to the file.
  EXPECT_EQ(reader.get_signature_count(signed_pdf.string()), 1);
}

}  // namespace
}  // namespace qv::services
