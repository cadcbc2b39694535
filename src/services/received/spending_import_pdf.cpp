/*
 * Finds the XML files embedded in a PDF and returns them with the known e-invoice names first. The
 * work has two sides joined by the PDF reader: one submits the PDF as a job and rebuilds
 * candidates from the answer, the other opens the PDF with PoDoFo, walks its name tree and decodes
 * the files. Between them travels a flat list of fields, a name and then its data for each
 * candidate. Failures cross as the reader's own type and reach the caller as ImportFailure with
 * the same reason and detail.
 */
#include "services/received/spending_import_pdf.h"

#include <podofo/podofo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "utils/logging.h"
#include "utils/pdf_load.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"
#include "utils/unicode_text.h"
#include "utils/zlib_inflate.h"

namespace qv::services::spending_import::pdf {
namespace {

using namespace PoDoFo;

constexpr std::string_view READER_JOB = "embedded_xml";
// Entries must be lower case, as they are compared with the lowered file name.
constexpr std::array<std::string_view, 4> KNOWN_NAMES = {"factur-x.xml", "zugferd-invoice.xml",
                                                         "xrechnung.xml", "zugferd_invoice.xml"};
// Deeper name trees are not followed.
constexpr int MAX_TREE_DEPTH = 32;

bool is_xml_name(const std::string& name) { return utils::lower(name).ends_with(".xml"); }

bool is_known(const std::string& name) {
  const std::string lowered = utils::lower(name);
  return std::find(KNOWN_NAMES.begin(), KNOWN_NAMES.end(), lowered) != KNOWN_NAMES.end();
}

std::string string_of(const PdfObject& object) {
  // Any other object gives empty text, which fails the ".xml" test, so the file can then only
  // count under its own name.
  if (object.IsString() || object.IsHexString()) return object.GetString().GetStringUtf8();
  return "";
}

// PoDoFo leaves the block padding on strings it decrypts with AES; a name never ends in the
// control bytes 1 to 16.
std::string without_aes_padding(std::string text) {
  if (text.empty()) return text;
  const auto pad = static_cast<unsigned char>(text.back());
  // The last byte tells how long the padding would be, and the size test keeps the subtraction
  // below from wrapping. "a.xml" padded to 16 bytes ends in eleven bytes of value 11; all eleven
  // match and are cut, leaving 5.
  if (pad < 1 || pad > 16 || pad > text.size()) return text;
  for (std::size_t i = text.size() - pad; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != pad) return text;
  }
  text.resize(text.size() - pad);
  return text;
}

bool uses_aes(const PdfMemDocument& document) {
  const PdfEncrypt* encrypt = document.GetEncrypt();
  if (encrypt == nullptr) return false;
  const auto algorithm = encrypt->GetEncryptAlgorithm();
  // Every algorithm other than the two RC4 ones is treated as AES.
  return algorithm != PdfEncrypt::ePdfEncryptAlgorithm_RC4V1 &&
         algorithm != PdfEncrypt::ePdfEncryptAlgorithm_RC4V2;
}

// Walks the embedded-files name tree in tree order and decodes the ".xml" files.
class EmbeddedFiles {
 public:
  // The encryption is looked up once here, so the document must already be loaded and unlocked.
  explicit EmbeddedFiles(PdfMemDocument& document)
      : document_(document), aes_(uses_aes(document)) {}

  std::vector<Candidate> take(PdfObject* tree) {
    walk(tree, 0);
    // The list is moved out, so an instance serves for one walk.
    return std::move(found_);
  }

 private:
  void walk(PdfObject* node, int depth) {
    node = utils::pdf::resolve(document_, node);
    if (node == nullptr || !node->IsDictionary() || depth > MAX_TREE_DEPTH) return;
    // Checked after resolving, so a node reached through different references is recognised. This
    // ends cycles and keeps a shared node from being read twice.
    if (!visited_.insert(node).second) return;
    PdfObject* names = utils::pdf::entry(document_, node, "Names");
    if (names != nullptr && names->IsArray()) {
      PdfArray& pairs = names->GetArray();
      // Keys and file specifications alternate; an odd entry at the end has no partner and is
      // ignored, so five entries give two files.
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        add(name(string_of(pairs[i])), utils::pdf::resolve(document_, &pairs[i + 1]));
      }
    }
    PdfObject* kids = utils::pdf::entry(document_, node, "Kids");
    if (kids != nullptr && kids->IsArray()) {
      for (auto& kid : kids->GetArray()) walk(&kid, depth + 1);
    }
  }

  // A file under its key in the tree, and under its own name when that differs.
  void add(const std::string& key, PdfObject* spec) {
    if (spec == nullptr || !spec->IsDictionary()) return;
    std::string own;
    // The Unicode name is preferred, and the plain one is read when it is missing or empty.
    if (!utils::pdf::entry_text(spec, "UF", own) || own.empty()) {
      if (!utils::pdf::entry_text(spec, "F", own)) own.clear();
    }
    own = name(std::move(own));
    std::vector<std::string> names{key};
    if (!own.empty() && own != key) names.push_back(own);
    // Filtering before the stream is touched means other attachments are not decoded at all.
    std::erase_if(names, [](const std::string& name) { return !is_xml_name(name); });
    if (names.empty()) return;
    PdfObject* files = utils::pdf::entry(document_, spec, "EF");
    PdfObject* stream = utils::pdf::entry(document_, files, "F");
    if (stream == nullptr) stream = utils::pdf::entry(document_, files, "UF");
    if (stream == nullptr || !stream->HasStream() || budget_ == 0) return;
    // Decoded once even when the file goes out under two names.
    const std::string bytes = decode(*stream);
    for (const auto& name : names) {
      // A candidate takes its name, its bytes and their lengths from the answer's budget.
      const std::size_t cost =
          name.size() + bytes.size() + 2 * utils::pdf_reader::FIELD_HEADER_BYTES;
      // Each name is charged for the full bytes again, so a 5000-byte file under two names costs
      // over 10000. One that does not fit is dropped, but the walk goes on and a smaller file may
      // still fit.
      if (cost > budget_) return;
      budget_ -= cost;
      found_.push_back({name, bytes});
    }
  }

  // The stream's bytes, inflated into no more than the remaining budget and never past one byte
  // more than an XML document may hold.
  std::string decode(PdfObject& object) {
    // The extra byte keeps an oversized file recognisable: a plain stream cut at 20971521 bytes is
    // still over the XML limit.
    const std::size_t limit = std::min(MAX_XML_BYTES + 1, budget_);
    PdfObject* filter = utils::pdf::entry(document_, &object, "Filter");
    // A list holding a single filter means the same as the bare name, so it is unwrapped to
    // qualify for the bounded inflation.
    if (filter != nullptr && filter->IsArray() && filter->GetArray().size() == 1) {
      filter = utils::pdf::resolve(document_, &filter->GetArray()[0]);
    }
    const bool plain = filter == nullptr;
    // Decode parameters can call for a further step after inflation, such as a predictor, so those
    // streams are left to PoDoFo.
    const bool flate = filter != nullptr && filter->IsName() &&
                       filter->GetName() == PdfName("FlateDecode") &&
                       utils::pdf::entry(document_, &object, "DecodeParms") == nullptr;
    char* buffer = nullptr;
    pdf_long length = 0;
    if (plain || flate) {
      // The copy holds the bytes as stored, still compressed for a Flate stream, so that inflating
      // happens below under the limit.
      object.GetStream()->GetCopy(&buffer, &length);
    } else {
      object.GetStream()->GetFilteredCopy(&buffer, &length);
    }
    const std::string_view raw(buffer, static_cast<std::size_t>(length));
    std::string bytes;
    // The buffer belongs to this method and inflating can throw, so it is freed on both ways out.
    try {
      bytes = flate ? utils::inflate_bounded(raw, limit) : std::string(raw.substr(0, limit));
    } catch (...) {
      podofo_free(buffer);
      throw;
    }
    podofo_free(buffer);
    return bytes;
  }

  std::string name(std::string text) const {
    // Other documents keep their names untouched, as there a trailing control byte is not padding.
    return aes_ ? without_aes_padding(std::move(text)) : text;
  }

  PdfMemDocument& document_;
  bool aes_;
  std::set<const PdfObject*> visited_;
  std::vector<Candidate> found_;
  // Shared by all files of the walk, so earlier ones in the tree leave less for later ones.
  std::size_t budget_ = MAX_DECODED_BYTES;
};

// The embedded files as PoDoFo reads them, in this process.
std::vector<Candidate> read_embedded(std::string_view data) {
  std::vector<Candidate> candidates;
  try {
    PdfMemDocument document;
    try {
      utils::pdf::load_document(document, data);
    } catch (const PdfError& e) {
      // A PDF may be encrypted and yet open for anyone with an empty user password, so that is
      // tried before giving up.
      if (e.GetError() != ePdfError_InvalidPassword) throw;
      try {
        document.SetPassword("");
      } catch (const PdfError& again) {
        // This is not a PdfError, so it passes the outer handlers and keeps its own reason instead
        // of becoming "pdf_unreadable".
        if (again.GetError() == ePdfError_InvalidPassword) throw ImportFailure("pdf_encrypted");
        throw;
      }
    }
    PdfObject* names = utils::pdf::entry(document, document.GetCatalog(), "Names");
    candidates = EmbeddedFiles(document).take(utils::pdf::entry(document, names, "EmbeddedFiles"));
  } catch (const PdfError& e) {
    throw ImportFailure("pdf_unreadable", utils::pdf::error_text(e));
  } catch (const utils::InflateError& e) {
    throw ImportFailure("pdf_unreadable", e.what());
  }
  return candidates;
}

}  // namespace

std::vector<Candidate> embedded_xml(std::string_view data) {
  // Checked first, so an oversized PDF is not handed to the reader.
  if (data.size() > MAX_PDF_BYTES) throw ImportFailure("too_large");
  utils::pdf::quiet_podofo();
  std::vector<Candidate> candidates;
  try {
    // The candidates within their budget, and the room every answer has for the rest.
    const utils::pdf_reader::Fields fields = utils::pdf_reader::run(
        READER_JOB, {data},
        {.answer_bytes = MAX_DECODED_BYTES + utils::pdf_reader::MAX_ANSWER_BYTES});
    // Fields come in pairs; an odd count means the answer was cut short, and reading on would go
    // past its end.
    if (fields.size() % 2 != 0) {
      throw ImportFailure("pdf_unreadable", "the PDF reader gave no complete answer");
    }
    for (std::size_t i = 0; i < fields.size(); i += 2) {
      candidates.push_back({fields[i], fields[i + 1]});
    }
  } catch (const utils::pdf_reader::Failure& failure) {
    throw ImportFailure(failure.reason(), failure.detail());
  }
  if (candidates.empty()) throw ImportFailure("pdf_without_einvoice");
  // Names are compared without case, so "b.xml", "Factur-X.xml", "a.xml" become "Factur-X.xml",
  // "a.xml", "b.xml". The stable sort leaves names that compare equal in tree order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const bool a_known = is_known(a.name);
    const bool b_known = is_known(b.name);
    if (a_known != b_known) return a_known;
    return utils::lower(a.name) < utils::lower(b.name);
  });
  return candidates;
}

// The reader's side of the job: takes the PDF as its single field and answers two fields per file,
// in the order the submitting side pairs them.
utils::pdf_reader::Fields read_embedded_job(const utils::pdf_reader::Fields& input) {
  if (input.size() != 1) throw std::invalid_argument("one PDF expected");
  utils::pdf_reader::Fields fields;
  try {
    for (Candidate& candidate : read_embedded(input[0])) {
      fields.push_back(std::move(candidate.name));
      fields.push_back(std::move(candidate.data));
    }
  } catch (const ImportFailure& failure) {
    // Translated to the type that the submitting side catches and turns back into an
    // ImportFailure.
    throw utils::pdf_reader::Failure(failure.reason(), failure.detail());
  }
  return fields;
}

}  // namespace qv::services::spending_import::pdf
