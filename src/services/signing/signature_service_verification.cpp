// The reading half of SignatureService: listing the signatures of a PDF and verifying them.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "services/signing/signature_service.h"
#include "services/signing/signature_service_pdf.h"
#include "utils/json_text.h"
#include "utils/pdf_load.h"
#include "utils/pdf_objects.h"
#include "utils/pkcs12.h"
#include "utils/safe_paths.h"

namespace qv::services {

using namespace PoDoFo;

namespace {

json failure(const char* flag, const std::string& error) {
  return json{{flag, false},
              {"signatures", json::array()},
              {"error", utils::pdf_reader::bounded_text(error)}};
}

// The JSON text of a job's answer; text that is not UTF-8 is answered with replacement characters.
std::string answer_text(const json& answer) {
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Room in the reader's answer for everything but the signature entries.
constexpr std::size_t ENVELOPE_BYTES = 4096;

// The signature entries of a result, as many as the reader's answer holds; the rest are counted
// as left out.
class Entries {
 public:
  void add(json entry) {
    const std::size_t size = answer_text(entry).size() + 1;  // and its separator
    if (left_out_ > 0 || bytes_ + size > utils::pdf_reader::MAX_ANSWER_BYTES - ENVELOPE_BYTES) {
      ++left_out_;
      return;
    }
    bytes_ += size;
    entries_.push_back(std::move(entry));
  }

  // The result: its flag, the entries, the number of signatures and, when some entries did not
  // fit, how many were left out.
  json result(const char* flag, bool value) && {
    const std::size_t count = entries_.size() + left_out_;
    json answer{{flag, value}, {"signatures", std::move(entries_)}, {"signature_count", count}};
    if (left_out_ > 0) answer["signatures_left_out"] = left_out_;
    return answer;
  }

 private:
  json entries_ = json::array();
  std::size_t bytes_ = 0;
  std::size_t left_out_ = 0;
};

struct OpenedPdf {
  std::string bytes;
  PdfMemDocument document;
};

// Parses the PDF's bytes; the error text for the failure form when it cannot.
std::string open_pdf(const std::string& bytes, OpenedPdf& pdf) {
  pdf.bytes = bytes;
  try {
    utils::pdf::load_document(pdf.document, pdf.bytes);
  } catch (const PdfError& e) {
    return utils::pdf::error_text(e);
  }
  return "";
}

std::string text_or(const PdfObject* dictionary, const char* key, const std::string& fallback,
                    bool empty_is_missing = false) {
  std::string text;
  if (!utils::pdf::entry_text(dictionary, key, text)) return fallback;
  return empty_is_missing && text.empty() ? fallback : utils::pdf_reader::bounded_text(text);
}

// Whether the CMS in /Contents verifies over the /ByteRange bytes, with no trust anchors and
// no key usage required of the signer. Throws when the signature cannot be examined.
bool signature_intact(PdfDocument& document, const signature_pdf::EmbeddedSignature& signature,
                      const std::string& bytes) {
  if (!signature.range) {
    throw std::runtime_error("the signature's byte range is missing or damaged");
  }
  PdfObject* contents = utils::pdf::entry(document, signature.value, "Contents");
  if (contents == nullptr || !(contents->IsString() || contents->IsHexString())) {
    throw std::runtime_error("the signature has no contents");
  }
  const signature_pdf::ByteRange& range = *signature.range;
  if (!range.within(bytes.size())) return false;
  std::string signed_data;
  for (int part = 0; part < 2; ++part) {
    signed_data.append(bytes, static_cast<std::size_t>(range.start[part]),
                       static_cast<std::size_t>(range.length[part]));
  }
  const PdfString& cms_text = contents->GetString();
  const auto* der = reinterpret_cast<const unsigned char*>(cms_text.GetString());
  CMS_ContentInfo* cms =
      d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(cms_text.GetLength()));
  if (cms == nullptr) {
    throw std::runtime_error(utils::take_openssl_errors("the signature is not a CMS structure"));
  }
  BIO* data = BIO_new_mem_buf(signed_data.data(), static_cast<int>(signed_data.size()));
  const bool ok =
      CMS_verify(cms, nullptr, nullptr, data, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  ERR_clear_error();
  BIO_free(data);
  CMS_ContentInfo_free(cms);
  return ok;
}

// Changes found in the revisions after a signed one, from least to most.
enum class Level { none, lta_updates, form_filling, annotations, other };

constexpr const char* level_name(Level level) {
  switch (level) {
    case Level::none:
      return "none";
    case Level::lta_updates:
      return "lta_updates";
    case Level::form_filling:
      return "form_filling";
    case Level::annotations:
      return "annotations";
    case Level::other:
      return "other";
  }
  return "none";
}

std::string name_of(PdfObject* dictionary, const char* key) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return "";
  const PdfObject* value = dictionary->GetDictionary().GetKey(PdfName(key));
  return value != nullptr && value->IsName() ? value->GetName().GetName() : "";
}

std::string serialised(const PdfObject* object) {
  std::string text;
  object->ToString(text);
  if (object->HasStream()) {
    char* data = nullptr;
    pdf_long length = 0;
    const_cast<PdfObject*>(object)->GetStream()->GetCopy(&data, &length);
    text.append(data, static_cast<std::size_t>(length));
    podofo_free(data);
  }
  return text;
}

// The keys whose values differ between two dictionaries.
std::vector<std::string> changed_keys(const PdfObject* before, const PdfObject* after) {
  std::vector<std::string> keys;
  const auto& old_keys = before->GetDictionary().GetKeys();
  const auto& new_keys = after->GetDictionary().GetKeys();
  for (const auto& [key, value] : new_keys) {
    auto it = old_keys.find(key);
    std::string a, b;
    value->ToString(b);
    if (it != old_keys.end()) it->second->ToString(a);
    if (it == old_keys.end() || a != b) keys.push_back(key.GetName());
  }
  for (const auto& [key, value] : old_keys) {
    if (new_keys.find(key) == new_keys.end()) keys.push_back(key.GetName());
  }
  return keys;
}

// What one dictionary added or changed after the signed revision amounts to.
Level classify(PdfObject* object, const PdfObject* before, bool dss_changed) {
  const std::string type = name_of(object, "Type");
  const std::string subtype = name_of(object, "Subtype");
  if (type == "DocTimeStamp" || type == "DSS" || type == "VRI") return Level::lta_updates;
  if (type == "Sig" || name_of(object, "FT") == "Sig") return Level::form_filling;
  if (type == "XObject" || type == "Font" || type == "FontDescriptor" || type == "Encoding" ||
      type == "XRef" || type == "ObjStm") {
    return Level::form_filling;
  }
  if (type == "Annot" || !subtype.empty()) {
    return subtype == "Widget" ? Level::form_filling : Level::annotations;
  }
  if (object->GetDictionary().HasKey(PdfName("Fields"))) return Level::form_filling;
  if (before != nullptr && before->IsDictionary() && (type == "Catalog" || type == "Page")) {
    Level level = Level::none;
    for (const std::string& key : changed_keys(before, object)) {
      if (type == "Catalog" && key == "AcroForm")
        level = std::max(level, Level::form_filling);
      else if (type == "Catalog" && key == "DSS")
        level = std::max(level, Level::lta_updates);
      else if (type == "Page" && key == "Annots")
        level = std::max(level, Level::form_filling);
      else
        return Level::other;
    }
    return level;
  }
  if (object->HasStream() && type.empty()) return dss_changed ? Level::lta_updates : Level::other;
  return Level::other;
}

// Deeper values are not searched for references.
constexpr int MAX_VALUE_DEPTH = 64;

// Adds the references an object's value holds, in the dictionaries and arrays nested in it;
// false when it nests deeper than MAX_VALUE_DEPTH, so some may be missed.
bool collect_references(const PdfObject& value, int depth, std::vector<PdfReference>& found) {
  if (depth > MAX_VALUE_DEPTH) return false;
  if (value.IsReference()) {
    found.push_back(value.GetReference());
  } else if (value.IsArray()) {
    for (const PdfObject& item : value.GetArray()) {
      if (!collect_references(item, depth + 1, found)) return false;
    }
  } else if (value.IsDictionary()) {
    for (const auto& [key, item] : value.GetDictionary().GetKeys()) {
      if (!collect_references(*item, depth + 1, found)) return false;
    }
  }
  return true;
}

// What the pages of a document show, by who draws it: the pages themselves (their /Contents
// and /Resources, their own or the nearest ancestor's) and their annotations other than widgets
// (their /AP), each with every object it references, whatever that object calls itself.
struct Drawn {
  std::set<PdfReference> by_pages;
  std::set<PdfReference> by_annotations;
};

// Adds to `found` the references pending and every object they lead to; false when a value
// nests too deep to be searched.
bool reach(PdfDocument& document, std::vector<PdfReference> pending,
           std::set<PdfReference>& found) {
  while (!pending.empty()) {
    const PdfReference reference = pending.back();
    pending.pop_back();
    if (!found.insert(reference).second) continue;
    const PdfObject* object = document.GetObjects()->GetObject(reference);
    if (object != nullptr && !collect_references(*object, 0, pending)) return false;
  }
  return true;
}

// Adds what the pages of `document` show to `drawn`; false when a value nests too deep to be
// searched.
bool collect_drawn(PdfDocument& document, Drawn& drawn) {
  std::vector<PdfReference> by_pages;
  std::vector<PdfReference> by_annotations;
  for (int index = 0; index < document.GetPageCount(); ++index) {
    PdfPage* page = document.GetPage(index);
    if (page == nullptr) continue;
    PdfObject* node = page->GetObject();
    if (const PdfObject* contents = node->GetDictionary().GetKey(PdfName("Contents"))) {
      if (!collect_references(*contents, 0, by_pages)) return false;
    }
    if (PdfObject* annotations = utils::pdf::entry(document, node, "Annots");
        annotations != nullptr && annotations->IsArray()) {
      for (PdfObject& item : annotations->GetArray()) {
        PdfObject* annotation = utils::pdf::resolve(document, &item);
        if (annotation == nullptr || !annotation->IsDictionary() ||
            name_of(annotation, "Subtype") == "Widget") {
          continue;
        }
        const PdfObject* look = annotation->GetDictionary().GetKey(PdfName("AP"));
        if (look != nullptr && !collect_references(*look, 0, by_annotations)) return false;
      }
    }
    for (std::size_t hops = 0;
         node != nullptr && node->IsDictionary() && hops < utils::pdf::MAX_REFERENCE_HOPS; ++hops) {
      if (const PdfObject* resources = node->GetDictionary().GetKey(PdfName("Resources"))) {
        if (!collect_references(*resources, 0, by_pages)) return false;
        break;
      }
      node = utils::pdf::entry(document, node, "Parent");
    }
  }
  return reach(document, std::move(by_pages), drawn.by_pages) &&
         reach(document, std::move(by_annotations), drawn.by_annotations);
}

// A changed object that is not a dictionary (a font's /Widths array, a number) is what the
// changed dictionaries that reference it are; referenced by anything else, or by nothing, it is
// another change.
Level level_by_referrers(PdfDocument& document, const std::vector<PdfReference>& plain,
                         const std::map<PdfReference, Level>& dictionaries) {
  std::map<PdfReference, Level> levels;
  for (PdfObject* object : *document.GetObjects()) {
    std::vector<PdfReference> references;
    if (!collect_references(*object, 0, references)) return Level::other;
    const auto known = dictionaries.find(object->Reference());
    const Level referrer = known == dictionaries.end() ? Level::other : known->second;
    for (const PdfReference& reference : references) {
      if (!std::binary_search(plain.begin(), plain.end(), reference)) continue;
      auto [entry, added] = levels.emplace(reference, referrer);
      if (!added) entry->second = std::max(entry->second, referrer);
    }
  }
  Level level = Level::none;
  for (const PdfReference& reference : plain) {
    const auto found = levels.find(reference);
    level = std::max(level, found == levels.end() ? Level::other : found->second);
  }
  return level;
}

// The modification level of everything after the revision that ends at `signed_end`.
Level modification_level(const OpenedPdf& pdf, long long signed_end) {
  if (signed_end <= 0 || static_cast<unsigned long long>(signed_end) > pdf.bytes.size()) {
    throw std::runtime_error("the signature's byte range runs past the end of the file");
  }
  PdfMemDocument signed_revision;
  utils::pdf::load_document(
      signed_revision, std::string_view(pdf.bytes).substr(0, static_cast<std::size_t>(signed_end)));
  PdfMemDocument& current = const_cast<PdfMemDocument&>(pdf.document);
  const PdfObject* info_ref = current.GetTrailer()->GetDictionary().GetKey(PdfName("Info"));
  const PdfObject* old_catalog = signed_revision.GetCatalog();
  PdfObject* new_catalog = current.GetCatalog();
  bool dss_changed =
      new_catalog != nullptr && new_catalog->GetDictionary().HasKey(PdfName("DSS")) &&
      (old_catalog == nullptr || !old_catalog->GetDictionary().HasKey(PdfName("DSS")));
  Level level = Level::none;
  PdfDocument& current_doc = current;
  PdfDocument& signed_doc = signed_revision;
  // What a page shows may change only by another change, and what an annotation shows by an
  // annotation: neither is form filling, whatever the object's /Type says.
  Drawn drawn;
  if (!collect_drawn(signed_doc, drawn)) return Level::other;
  for (const PdfReference& reference : drawn.by_pages) {
    if (signed_doc.GetObjects()->GetObject(reference) != nullptr &&
        current_doc.GetObjects()->GetObject(reference) == nullptr) {
      return Level::other;
    }
  }
  if (!collect_drawn(current_doc, drawn)) return Level::other;
  std::map<PdfReference, Level> dictionaries;
  std::vector<PdfReference> plain;
  for (PdfObject* object : *current_doc.GetObjects()) {
    if (info_ref != nullptr && info_ref->IsReference() &&
        object->Reference() == info_ref->GetReference()) {
      continue;  // the document information (producer, dates) is rewritten by every writer
    }
    const PdfObject* before = signed_doc.GetObjects()->GetObject(object->Reference());
    if (before != nullptr && serialised(before) == serialised(object)) continue;
    if (drawn.by_pages.contains(object->Reference())) return Level::other;
    if (drawn.by_annotations.contains(object->Reference())) {
      level = std::max(level, Level::annotations);
      continue;
    }
    if (!object->IsDictionary()) {
      plain.push_back(object->Reference());
      continue;
    }
    const Level changed = classify(object, before, dss_changed);
    dictionaries.emplace(object->Reference(), changed);
    level = std::max(level, changed);
  }
  if (!plain.empty()) {
    std::sort(plain.begin(), plain.end());
    level = std::max(level, level_by_referrers(current_doc, plain, dictionaries));
  }
  return level;
}

json listing(const std::string& bytes) {
  OpenedPdf pdf;
  if (std::string error = open_pdf(bytes, pdf); !error.empty()) return failure("valid", error);
  std::vector<signature_pdf::EmbeddedSignature> signatures;
  try {
    signatures = signature_pdf::embedded_signatures(pdf.document);
  } catch (const PdfError& e) {
    return failure("valid", utils::pdf::error_text(e));
  }
  if (signatures.empty()) return failure("valid", "No signatures found");
  Entries entries;
  bool all_valid = true;
  for (const auto& signature : signatures) {
    try {
      entries.add(json{{"signer_name", text_or(signature.value, "Name", "Unknown")},
                       {"signed_at", text_or(signature.value, "M", "Unknown", true)},
                       {"reason", text_or(signature.value, "Reason", "")},
                       {"location", text_or(signature.value, "Location", "")},
                       {"valid", true}});
    } catch (const std::exception& e) {
      all_valid = false;
      entries.add(json{{"signer_name", "Unknown"},
                       {"signed_at", "Unknown"},
                       {"valid", false},
                       {"error", utils::pdf_reader::bounded_text(e.what())}});
    } catch (const PdfError& e) {
      all_valid = false;
      entries.add(json{{"signer_name", "Unknown"},
                       {"signed_at", "Unknown"},
                       {"valid", false},
                       {"error", utils::pdf::error_text(e)}});
    }
  }
  return std::move(entries).result("valid", all_valid);
}

json integrity(const std::string& bytes) {
  OpenedPdf pdf;
  if (std::string error = open_pdf(bytes, pdf); !error.empty()) return failure("intact", error);
  std::vector<signature_pdf::EmbeddedSignature> signatures;
  try {
    signatures = signature_pdf::embedded_signatures(pdf.document);
  } catch (const PdfError& e) {
    return failure("intact", utils::pdf::error_text(e));
  }
  if (signatures.empty()) return failure("intact", "No signatures found");
  Entries entries;
  bool all_intact = true;
  for (const auto& signature : signatures) {
    const std::string field_name = utils::pdf_reader::bounded_text(signature.field_name);
    auto failed = [&](const std::string& error) {
      all_intact = false;
      entries.add(
          json{{"field_name", field_name.empty() ? "Unknown" : field_name},
               {"signer_name", "Unknown"},
               {"intact", false},
               {"covers_whole_document", false},
               {"modification_level", "error"},
               {"details", utils::pdf_reader::bounded_text("Verification error: " + error)}});
    };
    try {
      const bool intact = signature_intact(pdf.document, signature, pdf.bytes);
      const bool whole = signature.range->start[0] == 0 &&
                         signature.signed_end == static_cast<long long>(pdf.bytes.size());
      const Level level = whole ? Level::none : modification_level(pdf, signature.signed_end);
      const char* details = !intact ? "Signature INVALID - document has been tampered with"
                            : whole ? "Signature valid, document not modified"
                                    : "Signature valid, document has subsequent changes";
      if (!intact) all_intact = false;
      entries.add(json{{"field_name", field_name},
                       {"signer_name", text_or(signature.value, "Name", "Unknown")},
                       {"intact", intact},
                       {"covers_whole_document", whole},
                       {"modification_level", level_name(level)},
                       {"details", details}});
    } catch (const PdfError& e) {
      failed(utils::pdf::error_text(e));
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  return std::move(entries).result("intact", all_intact);
}

// The file's bytes, read by the reader program with `job`, whose JSON answer is the result; the
// failure form with `flag` when the file or the reader fails.
json read_by_reader(std::string_view job, const std::string& pdf_path, const char* flag) {
  std::string bytes;
  try {
    bytes = utils::read_regular_file(pdf_path, signature_pdf::MAX_PDF_BYTES);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return failure(flag, "File not found");
    return failure(flag, e.what());
  } catch (const std::exception& e) {
    return failure(flag, e.what());
  }
  try {
    const utils::pdf_reader::Fields answer = utils::pdf_reader::run(job, {bytes});
    if (answer.size() != 1) return failure(flag, "the PDF reader gave no complete answer");
    return utils::parse_json(answer[0]);
  } catch (const utils::pdf_reader::Failure& e) {
    return failure(flag, "The PDF could not be read: " + e.detail());
  } catch (const std::exception& e) {
    return failure(flag, e.what());
  }
}

}  // namespace

namespace signature_pdf {

utils::pdf_reader::Fields listing_job(const utils::pdf_reader::Fields& input) {
  return {answer_text(listing(input.at(0)))};
}

utils::pdf_reader::Fields integrity_job(const utils::pdf_reader::Fields& input) {
  return {answer_text(integrity(input.at(0)))};
}

}  // namespace signature_pdf

json SignatureService::verify_signature(const std::string& pdf_path) const {
  return read_by_reader("signature_listing", pdf_path, "valid");
}

json SignatureService::verify_integrity(const std::string& pdf_path) const {
  return read_by_reader("signature_integrity", pdf_path, "intact");
}

bool SignatureService::is_signed(const std::string& pdf_path) const {
  return get_signature_count(pdf_path) > 0;
}

int SignatureService::get_signature_count(const std::string& pdf_path) const {
  const json listing = verify_signature(pdf_path);
  auto it = listing.find("signature_count");
  return it == listing.end() ? 0 : it->get<int>();
}

bool SignatureService::is_fully_signed(const std::string& pdf_path, int required_signatures) const {
  return get_signature_count(pdf_path) >= required_signatures;
}

}  // namespace qv::services
