// Incremental updates written by hand after a signature, in every form of cross-reference, judged
// by the integrity check against what independent readers (poppler's pdftoppm and pdftotext)
// show of the signed revision and of the whole file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <podofo/podofo.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "services/signing/signature_service.h"
#include "services/signing/test_certificates.h"
#include "support/pdf_tools.h"
#include "support/seeded_steps.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using namespace PoDoFo;
using qv::testing::quoted;
using qv::testing::read_file;
using qv::testing::write_file;

// An object an update writes: its number and what lies between "obj" and "endobj".
struct Written {
  int number = 0;
  std::string body;
  bool stream = false;
};

enum class Encoding { table, xref_stream, object_streams, hybrid };
const char* const ENCODING_NAMES[] = {"table", "xref stream", "object streams", "hybrid"};

// How the update's cross-reference lists the objects it writes: each at its place; none of them
// (a table that only lists a new empty object); or none, behind a malformed entry of that empty
// object (other readers then rebuild the table from a scan).
enum class Listing { listed, unlisted, malformed };
const char* const LISTING_NAMES[] = {"listed", "unlisted", "behind a malformed entry"};

// How an update's object stream lays out its objects: where they lie (one after another, or apart
// with blanks and a comment between); where another reader reads something else (the second
// inside the first, the first two offsets going down, the last past the stream); or where the
// table is sound but not every reader reads it alike (4 blanks or a comment line before the
// first object; the newest object, which no entry then lists, numbered -1, 0 or past the
// cross-reference's size; 1,000,000 more objects no entry lists).
enum class Layout {
  as_laid,
  apart,
  inside_another,
  going_down,
  past_the_stream,
  leading_blanks,
  leading_comment,
  number_negative,
  number_zero,
  number_past_size,
  huge_count,
};
const char* const LAYOUT_NAMES[] = {"offsets as laid",
                                    "offsets of objects apart",
                                    "an offset inside another object",
                                    "offsets going down",
                                    "an offset past the stream",
                                    "4 blanks before the first object",
                                    "a comment line before the first object",
                                    "an object numbered -1",
                                    "an object numbered 0",
                                    "an object numbered past the cross-reference",
                                    "1,000,001 objects"};
constexpr int LAYOUTS = 11;

// Whether every reader reads the layout alike (the check then judges what the update changed),
// reads an object elsewhere (the check refuses the file), or reads a sound table unlike another.
bool read_alike(Layout layout) { return layout == Layout::as_laid || layout == Layout::apart; }
bool misplaced(Layout layout) {
  return layout == Layout::inside_another || layout == Layout::going_down ||
         layout == Layout::past_the_stream;
}

struct Entry {
  int number = 0;
  int type = 1;           // 1: at an offset; 2: in an object stream
  std::size_t field = 0;  // the offset, or the object stream's number
  int index = 0;
};

std::string padded(std::size_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*zu", width, value);
  return text;
}

std::string padded_hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// A cross-reference stream numbered `number` of `entries`, itself among them when it is written
// at `offset`.
std::string xref_stream(int number, std::vector<Entry> entries, std::size_t offset,
                        const std::string& keys) {
  entries.push_back({number, 1, offset});
  std::string index;
  std::string table;
  for (const Entry& entry : entries) {
    index += std::to_string(entry.number) + " 1 ";
    table += static_cast<char>(entry.type);
    for (int shift = 24; shift >= 0; shift -= 8) {
      table += static_cast<char>(entry.field >> shift & 0xFF);
    }
    table += static_cast<char>(entry.index >> 8 & 0xFF);
    table += static_cast<char>(entry.index & 0xFF);
  }
  return std::to_string(number) + " 0 obj\n<< /Type /XRef /Index [" + index + "] /W [1 4 2] " +
         keys + " /Length " + std::to_string(table.size()) + " >>\nstream\n" + table +
         "\nendstream\nendobj\n";
}

std::string classic_table(const std::vector<Entry>& entries, const std::string& malformed_last) {
  std::string table = "xref\n0 1\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    table += std::to_string(entries[i].number) + " 1\n";
    table += i + 1 == entries.size() && !malformed_last.empty()
                 ? malformed_last
                 : padded(entries[i].field, 10) + " 00000 n \n";
  }
  return table;
}

// `signed_bytes` with an update appended that writes `objects` and a new empty object, numbered
// from `size` (the signed revision's /Size) on, in `encoding`, listing them as `listing` says.
std::string appended(const std::string& signed_bytes, const std::vector<Written>& objects, int size,
                     const std::string& root, Encoding encoding, Listing listing,
                     Layout layout = Layout::as_laid) {
  const std::string previous =
      std::to_string(std::stoul(signed_bytes.substr(signed_bytes.rfind("startxref") + 9)));
  std::string update = signed_bytes;
  if (update.back() != '\n') update += '\n';
  std::vector<Entry> written;
  std::string table_of_stream;
  std::string objects_of_stream;
  const bool compressed = encoding == Encoding::object_streams || encoding == Encoding::hybrid;
  int count = 0;
  std::vector<int> numbers;
  std::vector<std::size_t> placed;
  for (const Written& object : objects) {
    if (compressed && !object.stream) {
      numbers.push_back(object.number);
      placed.push_back(objects_of_stream.size());
      objects_of_stream += object.body + (layout == Layout::apart ? "\n% apart\n  " : "\n");
      written.push_back({object.number, 2, static_cast<std::size_t>(size), count++});
      continue;
    }
    written.push_back({object.number, 1, update.size()});
    update += std::to_string(object.number) + " 0 obj\n" + object.body + "\nendobj\n";
  }
  int next = size;
  // The cross-reference's size covers the objects no entry lists.
  int size_at_least = 0;
  if (placed.size() >= 2 && layout == Layout::inside_another) {
    placed[1] = placed[0] + (placed[1] - placed[0]) / 2;
  }
  if (placed.size() >= 2 && layout == Layout::going_down) std::swap(placed[0], placed[1]);
  if (!placed.empty() && layout == Layout::past_the_stream) {
    placed.back() = objects_of_stream.size() + 7;
  }
  if (!placed.empty() && (layout == Layout::leading_blanks || layout == Layout::leading_comment)) {
    const std::string before = layout == Layout::leading_blanks ? "    " : "%c\n";
    objects_of_stream.insert(0, before);
    for (std::size_t& at : placed) at += before.size();
  }
  if (!placed.empty() && (layout == Layout::number_negative || layout == Layout::number_zero ||
                          layout == Layout::number_past_size)) {
    // The newest object, which nothing names.
    const auto newest = std::max_element(numbers.begin(), numbers.end());
    const int index = static_cast<int>(newest - numbers.begin());
    *newest = layout == Layout::number_negative ? -1
              : layout == Layout::number_zero   ? 0
                                                : size + 1000;
    written.erase(std::find_if(written.begin(), written.end(), [&](const Entry& entry) {
      return entry.type == 2 && entry.index == index;
    }));
  }
  if (!placed.empty() && layout == Layout::huge_count) {
    constexpr int MORE = 1000000;
    for (int i = 0; i < MORE; ++i) {
      numbers.push_back(size + 10 + i);
      placed.push_back(objects_of_stream.size());
      objects_of_stream += "null\n";
    }
    count += MORE;
    size_at_least = size + 10 + MORE;
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    table_of_stream += std::to_string(numbers[i]) + " " + std::to_string(placed[i]) + " ";
  }
  if (count > 0) {
    written.push_back({next++, 1, update.size()});
    update += std::to_string(size) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(count) +
              " /First " + std::to_string(table_of_stream.size()) + " /Length " +
              std::to_string(table_of_stream.size() + objects_of_stream.size()) + " >>\nstream\n" +
              table_of_stream + objects_of_stream + "\nendstream\nendobj\n";
  }
  std::vector<Entry> listed = listing == Listing::listed ? written : std::vector<Entry>{};
  const int empty = next++;
  listed.push_back({empty, 1, update.size()});
  update += std::to_string(empty) + " 0 obj\n<< >>\nendobj\n";
  const int xref_number = next++;
  const std::string keys =
      "/Size " + std::to_string(std::max(next, size_at_least)) + " /Root " + root;
  const std::size_t xref = update.size();
  switch (encoding) {
    case Encoding::table:
      update +=
          classic_table(listed, listing == Listing::malformed ? "00000830xx 00000 x \n" : "") +
          "trailer\n<< " + keys + " /Prev " + previous + " >>\n";
      break;
    case Encoding::xref_stream:
    case Encoding::object_streams:
      update += xref_stream(xref_number, listed, xref, keys + " /Prev " + previous);
      break;
    case Encoding::hybrid: {
      std::vector<Entry> plain;
      std::vector<Entry> in_streams;
      for (const Entry& entry : listed) (entry.type == 1 ? plain : in_streams).push_back(entry);
      update += xref_stream(xref_number, in_streams, xref, keys);
      const std::size_t table = update.size();
      update += classic_table(plain, "") + "trailer\n<< " + keys + " /Prev " + previous +
                " /XRefStm " + std::to_string(xref) + " >>\nstartxref\n" + std::to_string(table) +
                "\n%%EOF\n";
      return update;
    }
  }
  return update + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

std::string hex(const std::string& text) {
  std::string digits;
  for (const char c : text) digits += padded_hex(static_cast<unsigned char>(c));
  return digits;
}

std::string text_of(const PdfObject& object) {
  std::string text;
  object.ToString(text);
  return text;
}

// The objects an update may rewrite or add, read from the signed file.
class SignedFile {
 public:
  explicit SignedFile(const std::string& bytes) : bytes_(bytes) {
    document_.LoadFromBuffer(bytes_.data(), static_cast<long>(bytes_.size()));
    const PdfDictionary& trailer = document_.GetTrailer()->GetDictionary();
    size_ = static_cast<int>(trailer.GetKey(PdfName("Size"))->GetNumber());
    root_ = text_of(*trailer.GetKey(PdfName("Root")));
  }

  const std::string& bytes() const { return bytes_; }

  // A new object number of the update.
  int allocate() { return size_++; }

  // The first page's content stream with the text `from` written as `to` (PoDoFo writes the
  // page's strings in hex).
  Written changed_content(const std::string& from, const std::string& to) {
    PdfObject* contents = document_.GetPage(0)->GetContents();
    char* data = nullptr;
    pdf_long length = 0;
    contents->GetStream()->GetFilteredCopy(&data, &length);
    std::string text(data, static_cast<std::size_t>(length));
    podofo_free(data);
    const std::size_t at = text.find(hex(from));
    EXPECT_NE(at, std::string::npos) << "no " << from << " on the page";
    if (at != std::string::npos) text.replace(at, hex(from).size(), hex(to));
    return {static_cast<int>(contents->Reference().ObjectNumber()),
            "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
            true};
  }

  // The first page with `key` set to `value` (a copy of the page as signed).
  void set_on_page(const std::string& key, const PdfObject& value) {
    if (!page_) page_ = *document_.GetPage(0)->GetObject();
    page_->GetDictionary().AddKey(PdfName(key), value);
  }

  // A red square annotation on the first page, drawn by an appearance of its own.
  std::vector<Written> red_box() {
    const int look = allocate();
    const int annotation = allocate();
    const std::string drawing = "1 0 0 rg 0 0 200 200 re f";
    if (!page_) page_ = *document_.GetPage(0)->GetObject();
    PdfObject* annots = page_->GetDictionary().GetKey(PdfName("Annots"));
    PdfArray list = annots != nullptr && annots->IsArray() ? annots->GetArray() : PdfArray();
    list.push_back(PdfReference(static_cast<uint32_t>(annotation), 0));
    page_->GetDictionary().AddKey(PdfName("Annots"), list);
    return {{look,
             "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length " +
                 std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "\nendstream",
             true},
            {annotation,
             "<< /Type /Annot /Subtype /Square /Rect [100 100 300 300] /C [1 0 0] /AP << /N " +
                 std::to_string(look) + " 0 R >> >>"}};
  }

  // The page as changed by set_on_page and red_box, when they changed it.
  std::vector<Written> page() const {
    if (!page_) return {};
    return {{static_cast<int>(page_->Reference().ObjectNumber()), text_of(*page_)}};
  }

  // The first page again, unchanged.
  Written first_page() {
    const PdfObject& page = *document_.GetPage(0)->GetObject();
    return {static_cast<int>(page.Reference().ObjectNumber()), text_of(page)};
  }

  // The catalog again, unchanged.
  Written catalog() {
    return {static_cast<int>(document_.GetCatalog()->Reference().ObjectNumber()),
            text_of(*document_.GetCatalog())};
  }

  std::string update(const std::vector<Written>& objects, Encoding encoding, Listing listing,
                     Layout layout = Layout::as_laid) {
    return appended(bytes_, objects, size_, root_, encoding, listing, layout);
  }

 private:
  std::string bytes_;
  PdfMemDocument document_;
  int size_ = 0;
  std::string root_;
  std::optional<PdfObject> page_;
};

// A new page of `document` with `lines` drawn on it in a font, one under the other.
PdfPage* drawn_page(PdfMemDocument& document, const std::vector<std::string>& lines) {
  PdfPage* page = document.CreatePage(PdfRect(0, 0, 595, 842));
  PdfFont* font = document.CreateFont("Helvetica", false, false, false,
                                      PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                      PdfFontCache::eFontCreationFlags_AutoSelectBase14, false);
  PdfPainter painter;
  painter.SetPage(page);
  painter.SetFont(font);
  double y = 760;
  for (const std::string& line : lines) {
    painter.DrawText(50, y, line);
    y -= 20;
  }
  painter.FinishPage();
  return page;
}

// A one-page invoice.
void make_invoice(const fs::path& path) {
  PdfMemDocument document;
  drawn_page(document,
             {"Factura A-2026-0001", "NIF: B12345674", "Calle Mayor 1", "Total: 121,00 EUR"});
  document.Write(path.c_str());
}

// A two-page contract with a text field on its first page.
void make_contract(const fs::path& path) {
  PdfMemDocument document;
  PdfPage* page = drawn_page(document, {"Contrato: NIF B12345674, importe 100 EUR"});
  PdfTextField field(page, PdfRect(50, 600, 200, 20), &document);
  field.SetFieldName("importe");
  field.SetText("100");
  drawn_page(document, {"Pagina 2: firmas"});
  document.Write(path.c_str());
}

class SignatureUpdatesTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    qv::testing::CertSpec spec;
    spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
    cert_path_ = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec).string();
  }

  SignatureService service() {
    return SignatureService(certificates_, [this] {
      return config::CertificatePair{cert_path_, "clave"};
    });
  }

  // The document `make` writes, signed.
  std::string signed_bytes(void (*make)(const fs::path&), const std::string& name) {
    const fs::path plain = root() / (name + ".pdf");
    const fs::path signed_pdf = root() / (name + "-signed.pdf");
    make(plain);
    EXPECT_TRUE(service().sign_pdf(plain.string(), signed_pdf.string()).ok);
    return read_file(signed_pdf);
  }

  // What the integrity check answers of the first signature of `bytes`; of a file it refuses,
  // not intact and why.
  json judged(const std::string& bytes) {
    const fs::path path = root() / "updated.pdf";
    write_file(path, bytes);
    const json answer = service().verify_integrity(path.string());
    if (answer["signatures"].empty()) {
      return json{{"intact", false}, {"modification_level", "error"}, {"details", answer["error"]}};
    }
    return answer["signatures"][0];
  }

  // What poppler shows of `bytes`: each page's pixels and the text.
  std::string shown(const std::string& bytes) {
    const fs::path path = root() / "shown.pdf";
    write_file(path, bytes);
    return qv::testing::run_command("pdftoppm -r 12 " + quoted(path) + " 2>/dev/null").output +
           qv::testing::pdf_text(path);
  }

  CertificateService certificates_;
  std::string cert_path_;
};

// The content of the page defined again after the signature with a digit changed, behind a
// well-formed table that does not list it: PoDoFo and qpdf read the page as signed, a reader
// that rebuilds the table reads the change, so the signature is not intact and the check says
// why; listed, the same change is judged another change.
TEST_F(SignatureUpdatesTest, AnObjectNoEntryListsAfterTheSignatureIsAChangeNothingPermits) {
  SignedFile invoice(signed_bytes(make_invoice, "invoice"));
  const std::vector<Written> changed = {invoice.changed_content("B12345674", "B92345674")};
  const json unlisted = judged(invoice.update(changed, Encoding::table, Listing::unlisted));
  EXPECT_FALSE(unlisted["intact"]) << unlisted;
  EXPECT_EQ(unlisted["modification_level"], "other");
  EXPECT_THAT(unlisted["details"].get<std::string>(),
              ::testing::HasSubstr("where no cross-reference entry lists it"));
  const json listed = judged(invoice.update(changed, Encoding::table, Listing::listed));
  EXPECT_TRUE(listed["intact"]) << listed;
  EXPECT_EQ(listed["modification_level"], "other");
  // A later revision that lists what it defines again keeps its earlier definitions unlisted.
  const std::string twice = invoice.update(changed, Encoding::table, Listing::listed);
  SignedFile again(twice);
  const json relisted = judged(again.update({again.changed_content("B92345674", "B12345674")},
                                            Encoding::table, Listing::listed));
  EXPECT_TRUE(relisted["intact"]) << relisted;
}

// An update that writes the first page again unchanged and a new object nothing names in one
// object stream, whose table places the new object inside the page: qpdf and PoDoFo read the page
// whole, poppler only up to the new object, and shows the page otherwise. The check refuses it;
// with the table's own offsets, the same update is intact.
TEST_F(SignatureUpdatesTest, AnObjectStreamThatCutsThePageShortIsRefused) {
  for (const auto& [name, make] :
       {std::pair{"invoice", &make_invoice}, std::pair{"contract", &make_contract}}) {
    SCOPED_TRACE(name);
    const std::string signed_file = signed_bytes(make, name);
    SignedFile file(signed_file);
    const Written page = file.first_page();
    const int unnamed = file.allocate();
    const std::string sound = file.update({page, {unnamed, "<< /Unnamed true >>"}},
                                          Encoding::object_streams, Listing::listed);
    // The table lists the page at 0, then the new object; its offset, the same width, at 10.
    const std::string listed = std::to_string(page.number) + " 0 " + std::to_string(unnamed) + " ";
    const std::size_t at = sound.find(listed) + listed.size();
    ASSERT_NE(sound.find(listed), std::string::npos);
    const std::size_t width = sound.find(' ', at) - at;
    std::string cut = sound;
    cut.replace(at, width, padded(10, static_cast<int>(width)));
    ASSERT_NE(shown(cut), shown(signed_file));
    const json refused = judged(cut);
    EXPECT_FALSE(refused["intact"] == true && refused["modification_level"] == "none") << refused;
    EXPECT_THAT(refused.dump(), ::testing::HasSubstr("inside object")) << refused;
    const json kept = judged(sound);
    EXPECT_TRUE(kept["intact"]) << kept;
  }
}

// An update that writes the first page again unchanged beside a new object in one object stream
// whose table is sound, but laid out where not every reader reads it alike: 4 blanks or a comment
// line before the first object, the new object numbered -1, 0 or past the cross-reference's size
// (and listed by no entry), or 1,000,000 more objects beside them. qpdf and PoDoFo read the page
// as signed; poppler shows it otherwise (the page blank), but for the numbers 0 and past the
// size. The check judges each a change nothing permits; laid out from /First, its numbers within
// the cross-reference, the same update is intact and unchanged.
TEST_F(SignatureUpdatesTest, AnObjectStreamNotEveryReaderReadsAlikeIsAChangeNothingPermits) {
  for (const auto& [name, make] :
       {std::pair{"invoice", &make_invoice}, std::pair{"contract", &make_contract}}) {
    const std::string signed_file = signed_bytes(make, name);
    const std::string signed_shown = shown(signed_file);
    for (const Layout layout :
         {Layout::as_laid, Layout::leading_blanks, Layout::leading_comment, Layout::number_negative,
          Layout::number_zero, Layout::number_past_size, Layout::huge_count}) {
      SCOPED_TRACE(std::string(name) + ", " + LAYOUT_NAMES[static_cast<int>(layout)]);
      SignedFile file(signed_file);
      const Written unnamed{file.allocate(), "<< /Unnamed true >>"};
      const std::string bytes = file.update({unnamed, file.first_page()}, Encoding::object_streams,
                                            Listing::listed, layout);
      const json entry = judged(bytes);
      const std::string seen = shown(bytes);
      if (layout == Layout::as_laid) {
        EXPECT_TRUE(seen == signed_shown) << "poppler shows the page otherwise";
        EXPECT_TRUE(entry["intact"]) << entry;
        EXPECT_EQ(entry["modification_level"], "none") << entry;
        continue;
      }
      // Poppler reads the object numbered 0 or past the size beside the page; the check holds
      // to the one layout every reader reads alike all the same.
      if (layout != Layout::number_zero && layout != Layout::number_past_size) {
        EXPECT_TRUE(seen != signed_shown) << "poppler shows the page as signed";
      }
      EXPECT_FALSE(entry["intact"]) << entry;
      EXPECT_EQ(entry["modification_level"], "other") << entry;
      EXPECT_THAT(entry["details"].get<std::string>(),
                  ::testing::HasSubstr("which not every reader reads alike"));
    }
  }
}

// An update in a cross-reference stream short enough that PoDoFo takes the signed revision's
// trailer (it looks for one in the last 512 bytes) and so lists no object numbered past that
// trailer's /Size: a new object nothing names is shown by no reader, and the update is intact and
// unchanged, as it is when the update is long enough for PoDoFo to read its own trailer; a new
// object the catalog names, which PoDoFo then reads as missing, is refused as a disagreement of
// the readers, and judged a change when the update is long; and a trailer naming another
// catalog, which PoDoFo would not read, is refused by name (long, PoDoFo reads it too).
TEST_F(SignatureUpdatesTest, AShortUpdatesNewObjectsAreJudgedAsEveryReaderReadsThem) {
  const std::string signed_file = signed_bytes(make_contract, "contract");
  const std::string signed_shown = shown(signed_file);
  const struct {
    const char* name;
    bool padded;  // a long update, whose own trailer PoDoFo reads
    bool named;
    bool other_root = false;  // the update's trailer names the first page as its catalog
  } cases[] = {
      {"one new object nothing names", false, false},
      {"one new object nothing names, in a long update", true, false},
      {"a new object the catalog names", false, true},
      {"a new object the catalog names, in a long update", true, true},
      {"another catalog", false, false, true},
      {"another catalog, in a long update", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedFile file(signed_file);
    std::vector<Written> objects;
    if (c.named) {
      const int added = file.allocate();
      Written catalog = file.catalog();
      catalog.body.insert(catalog.body.rfind(">>"), "/Added " + std::to_string(added) + " 0 R\n");
      objects = {catalog, {added, "<< /Kind /Added >>"}};
    }
    if (c.padded) objects.push_back({file.allocate(), "(" + std::string(600, 'x') + ")"});
    std::string bytes = file.update(objects, Encoding::xref_stream, Listing::listed);
    const std::string page = std::to_string(file.first_page().number) + " 0 R";
    const std::string root = std::string("/Root ") + (c.other_root ? page : "1 0 R");
    bytes.replace(bytes.rfind("/Root "), root.size(), root);
    ASSERT_EQ(SignedFile(bytes).allocate() != SignedFile(signed_file).allocate(), c.padded)
        << "PoDoFo reads the trailer of the update only when it is long";
    if (!c.other_root) {
      EXPECT_EQ(shown(bytes), signed_shown);
    }
    const json entry = judged(bytes);
    if (c.other_root) {
      EXPECT_EQ(entry["details"].get<std::string>().find("disagree about its catalog") !=
                    std::string::npos,
                !c.padded)
          << entry;
      continue;
    }
    if (!c.named) {
      EXPECT_TRUE(entry["intact"]) << entry;
      EXPECT_EQ(entry["modification_level"], "none") << entry;
    } else if (c.padded) {
      EXPECT_TRUE(entry["intact"]) << entry;
      EXPECT_EQ(entry["modification_level"], "other") << entry;
    } else {
      EXPECT_EQ(entry["modification_level"], "error") << entry;
      EXPECT_THAT(entry["details"].get<std::string>(),
                  ::testing::HasSubstr("the PDF's readers disagree about object"));
    }
  }
}

// Seeded random updates of a signed invoice and a signed contract in every encoding, listed or
// hidden, their object streams laid out where every reader reads them alike, where another
// reader reads something else, or where not every reader reads a sound table alike: a change
// poppler shows is never judged intact and unchanged, a table that places an object elsewhere is
// refused, one not every reader reads alike is a change nothing permits, and one that places
// each where it lies is neither (nor an update that changes nothing shown judged other than
// intact).
TEST_F(SignatureUpdatesTest, VisibleUpdatesInEveryEncodingAreNeverJudgedUnchanged) {
  struct Document {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  std::vector<Document> documents = {{"invoice", signed_bytes(make_invoice, "invoice"), ""},
                                     {"contract", signed_bytes(make_contract, "contract"), ""}};
  for (Document& document : documents) document.shown = shown(document.bytes);
  qv::testing::SeededSteps steps;
  int visible = 0;
  int refused = 0;
  int uneven = 0;
  // 67 and 105 write updates short enough that PoDoFo reads the signed revision's trailer.
  std::vector<int> seeds;
  for (int seed = 1; seed <= 64; ++seed) seeds.push_back(seed);
  seeds.insert(seeds.end(), {67, 105});
  for (const int seed : seeds) {
    steps.seed(seed);
    const Document& document = documents[steps.pick(documents.size())];
    const auto encoding = static_cast<Encoding>(steps.pick(4));
    const auto listing = static_cast<Listing>(steps.pick(encoding == Encoding::table ? 3 : 2));
    steps.step(std::string(document.name) + ", " + ENCODING_NAMES[static_cast<int>(encoding)] +
               ", " + LISTING_NAMES[static_cast<int>(listing)]);
    SignedFile file(document.bytes);
    std::vector<Written> objects;
    if (steps.pick(2) == 0) {
      steps.step("the NIF's digit changed");
      objects.push_back(file.changed_content("B12345674", "B92345674"));
    }
    if (steps.pick(3) == 0) {
      steps.step("the page rotated");
      file.set_on_page("Rotate", PdfObject(static_cast<pdf_int64>(90)));
    }
    if (steps.pick(3) == 0) {
      steps.step("a red box annotated");
      for (Written& box : file.red_box()) objects.push_back(std::move(box));
    }
    for (Written& page : file.page()) objects.push_back(std::move(page));
    if (steps.pick(2) == 0) {
      steps.step("the catalog written again");
      objects.push_back(file.catalog());
    }
    const bool compressed = encoding == Encoding::object_streams || encoding == Encoding::hybrid;
    const auto layout = compressed ? static_cast<Layout>(steps.pick(LAYOUTS)) : Layout::as_laid;
    if (compressed) {
      steps.step(LAYOUT_NAMES[static_cast<int>(layout)]);
      // The first page, unchanged, and a new object nothing names, before or after what the
      // update writes: two objects to place.
      if (file.page().empty()) objects.push_back(file.first_page());
      const Written unnamed{file.allocate(), "<< /Unnamed true >>"};
      if (steps.pick(2) == 0) {
        steps.step("the new object first");
        objects.insert(objects.begin(), unnamed);
      } else {
        objects.push_back(unnamed);
      }
    }
    const std::string bytes = file.update(objects, encoding, listing, layout);
    const json entry = judged(bytes);
    const bool unchanged = entry["intact"] == true && entry["modification_level"] == "none";
    const bool refused_table =
        entry.dump().find("an object stream of the PDF") != std::string::npos;
    const bool seen_otherwise = shown(bytes) != document.shown;
    if (seen_otherwise) {
      ++visible;
      EXPECT_FALSE(unchanged) << steps.history() << "\n" << entry;
    }
    // An object stream no entry lists is read by no one.
    if (listing != Listing::listed) continue;
    if (read_alike(layout)) {
      EXPECT_FALSE(refused_table) << steps.history() << "\n" << entry;
      if (!seen_otherwise) {
        EXPECT_TRUE(entry["intact"]) << steps.history() << "\n" << entry;
      }
    } else if (misplaced(layout)) {
      ++refused;
      EXPECT_TRUE(refused_table && !unchanged) << steps.history() << "\n" << entry;
    } else {
      ++uneven;
      EXPECT_FALSE(refused_table) << steps.history() << "\n" << entry;
      EXPECT_FALSE(entry["intact"]) << steps.history() << "\n" << entry;
      EXPECT_EQ(entry["modification_level"], "other") << steps.history() << "\n" << entry;
    }
  }
  EXPECT_GT(visible, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(uneven, 0);
}

}  // namespace
}  // namespace qv::services
