// The reading half of SignatureService: listing the signatures of a PDF and verifying them.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ts.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "services/signing/signature_service.h"
#include "services/signing/signature_service_changes.h"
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
  std::optional<utils::pdf::StrictReading> reading;
};

// Parses the PDF's bytes; the error text for the failure form when it cannot.
std::string open_pdf(const std::string& bytes, OpenedPdf& pdf) {
  pdf.bytes = bytes;
  try {
    pdf.reading = utils::pdf::load_document(pdf.document, pdf.bytes);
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

// Whether a detached CMS signature verifies over `signed_data`.
bool cms_intact(CMS_ContentInfo* cms, const std::string& signed_data) {
  BIO* data = BIO_new_mem_buf(signed_data.data(), static_cast<int>(signed_data.size()));
  const bool ok =
      CMS_verify(cms, nullptr, nullptr, data, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  BIO_free(data);
  return ok;
}

// Whether a time-stamp token verifies over its own time-stamp information and that information's
// message imprint is the digest of `signed_data`.
bool time_stamp_intact(CMS_ContentInfo* cms, const std::string& signed_data) {
  if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_id_smime_ct_TSTInfo) return false;
  BIO* content = BIO_new(BIO_s_mem());
  const bool verifies = CMS_verify(cms, nullptr, nullptr, nullptr, content,
                                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  char* info_der = nullptr;
  const long info_size = BIO_get_mem_data(content, &info_der);
  const auto* cursor = reinterpret_cast<const unsigned char*>(info_der);
  TS_TST_INFO* info = verifies ? d2i_TS_TST_INFO(nullptr, &cursor, info_size) : nullptr;
  BIO_free(content);
  if (info == nullptr) return false;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  const EVP_MD* digest = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_size = 0;
  const bool ok = digest != nullptr &&
                  EVP_Digest(signed_data.data(), signed_data.size(), computed, &computed_size,
                             digest, nullptr) == 1 &&
                  ASN1_STRING_length(expected) == static_cast<int>(computed_size) &&
                  CRYPTO_memcmp(ASN1_STRING_get0_data(expected), computed, computed_size) == 0;
  TS_TST_INFO_free(info);
  return ok;
}

// Whether the CMS in /Contents verifies over the /ByteRange bytes, with no trust anchors and
// no key usage required of the signer; a document time stamp (/SubFilter /ETSI.RFC3161) is a
// time-stamp token over their digest. Throws when the signature cannot be examined.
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
  PdfObject* sub_filter = utils::pdf::entry(document, signature.value, "SubFilter");
  const bool time_stamp = sub_filter != nullptr && sub_filter->IsName() &&
                          sub_filter->GetName() == PdfName("ETSI.RFC3161");
  const bool ok = time_stamp ? time_stamp_intact(cms, signed_data) : cms_intact(cms, signed_data);
  ERR_clear_error();
  CMS_ContentInfo_free(cms);
  return ok;
}

// The revisions of the file that signatures sign: the document as the bytes up to a revision's
// end read it, each loaded once; the whole file is the document itself.
class Revisions {
 public:
  explicit Revisions(OpenedPdf& pdf) : pdf_(pdf) {}

  // Throws where the bytes up to `end` are no document.
  PdfMemDocument& at(long long end) {
    if (end <= 0 || static_cast<unsigned long long>(end) > pdf_.bytes.size()) {
      throw std::runtime_error("the signature's byte range runs past the end of the file");
    }
    if (static_cast<std::size_t>(end) == pdf_.bytes.size()) return pdf_.document;
    std::unique_ptr<PdfMemDocument>& revision = loaded_[end];
    if (revision == nullptr) {
      auto document = std::make_unique<PdfMemDocument>();
      // The revision's bytes begin the file's: what both list at one place is read once.
      utils::pdf::load_document(
          *document, std::string_view(pdf_.bytes).substr(0, static_cast<std::size_t>(end)), false,
          pdf_.reading ? &*pdf_.reading : nullptr);
      revision = std::move(document);
    }
    return *revision;
  }

  // The fields, with their names, of the signatures the revision that ends at `end` holds;
  // throws as at() does.
  using Held = std::set<std::pair<PdfReference, std::string>>;
  const Held& held(long long end) {
    const auto found = held_.find(end);
    if (found != held_.end()) return found->second;
    Held signatures;
    for (const auto& signature : signature_pdf::embedded_signatures(at(end))) {
      signatures.emplace(signature.field, signature.field_name);
    }
    return held_.emplace(end, std::move(signatures)).first->second;
  }

 private:
  OpenedPdf& pdf_;
  std::map<long long, std::unique_ptr<PdfMemDocument>> loaded_;
  std::map<long long, Held> held_;
};

// How a signature stands to the revision its byte range ends at: that revision holds its field
// (it signs the revision that added it; a dictionary rewritten later is a later change), holds no
// such field (a signature copied into another), or cannot be read (a damaged range, which the
// integrity check reports as such).
enum class Standing { own, copied, unreadable };

Standing standing_of(const OpenedPdf& pdf, Revisions& revisions,
                     const signature_pdf::EmbeddedSignature& signature) {
  if (!signature.range) return Standing::unreadable;
  if (signature.signed_end == static_cast<long long>(pdf.bytes.size())) return Standing::own;
  try {
    return revisions.held(signature.signed_end).contains({signature.field, signature.field_name})
               ? Standing::own
               : Standing::copied;
  } catch (const PdfError&) {
    return Standing::unreadable;
  } catch (const std::exception&) {
    return Standing::unreadable;
  }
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
  Revisions revisions(pdf);
  Entries entries;
  bool all_valid = true;
  bool first_signed = true;
  for (const auto& signature : signatures) {
    // One that signs its own revision counts after the first only when it verifies over it.
    const Standing standing = standing_of(pdf, revisions, signature);
    if (standing == Standing::copied) continue;
    if (standing == Standing::own && !std::exchange(first_signed, false)) {
      try {
        if (!signature_intact(pdf.document, signature, pdf.bytes)) continue;
      } catch (const PdfError&) {
        continue;
      } catch (const std::exception&) {
        continue;
      }
    }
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

// What the revisions after the one `signature` signs changed, judged on the objects PoDoFo read;
// an object defined there that no cross-reference entry lists, which a reader that rebuilds the
// table from a scan reads instead, and an object stream there that not every reader reads alike
// are changes nothing permits.
signature_pdf::Changes changes_after(OpenedPdf& pdf, Revisions& revisions,
                                     const signature_pdf::EmbeddedSignature& signature,
                                     const std::set<PdfReference>& signed_fields) {
  if (const std::optional<std::string> unlisted = pdf.reading->unlisted_definition(
          pdf.bytes, static_cast<std::size_t>(signature.signed_end))) {
    return {signature_pdf::Level::other,
            "object " + *unlisted +
                " is defined after the signed revision where no cross-reference entry lists it"};
  }
  if (const std::optional<std::string> uneven =
          pdf.reading->uneven_object_stream(static_cast<std::size_t>(signature.signed_end))) {
    return {signature_pdf::Level::other,
            *uneven + " after the signed revision, which not every reader reads alike"};
  }
  return signature_pdf::changes_after(revisions.at(signature.signed_end), pdf.document,
                                      signed_fields);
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
  // Whether each signs the revision that added it, and verifies over it; the fields of those that
  // do are the signatures a later revision may add.
  Revisions revisions(pdf);
  std::vector<Standing> standings;
  std::vector<std::optional<bool>> verified;
  std::set<PdfReference> signed_fields;
  for (const auto& signature : signatures) {
    standings.push_back(standing_of(pdf, revisions, signature));
    try {
      verified.push_back(signature_intact(pdf.document, signature, pdf.bytes));
    } catch (const PdfError&) {
      verified.push_back(std::nullopt);
    } catch (const std::exception&) {
      verified.push_back(std::nullopt);
    }
    if (standings.back() == Standing::own && verified.back().value_or(false)) {
      signed_fields.insert(signature.field);
    }
  }
  Entries entries;
  bool all_intact = true;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const signature_pdf::EmbeddedSignature& signature = signatures[i];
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
      // Where it cannot be verified, the same check again says why.
      const bool verifies =
          verified[i] ? *verified[i] : signature_intact(pdf.document, signature, pdf.bytes);
      const bool copied = standings[i] == Standing::copied;
      const bool whole = signature.range->start[0] == 0 &&
                         signature.signed_end == static_cast<long long>(pdf.bytes.size());
      const signature_pdf::Changes changes =
          whole ? signature_pdf::Changes{}
                : changes_after(pdf, revisions, signature, signed_fields);
      const bool intact = verifies && !copied && changes.forbidden.empty();
      const std::string details =
          copied      ? "Signature INVALID - it does not sign the revision that added it"
          : !verifies ? "Signature INVALID - document has been tampered with"
          : !changes.forbidden.empty()
              ? "Signature valid, but the document has subsequent changes that are not "
                "permitted: " +
                    changes.forbidden
          : whole ? "Signature valid, document not modified"
                  : "Signature valid, document has subsequent changes";
      if (!intact) all_intact = false;
      entries.add(json{{"field_name", field_name},
                       {"signer_name", text_or(signature.value, "Name", "Unknown")},
                       {"intact", intact},
                       {"covers_whole_document", whole},
                       {"modification_level", signature_pdf::level_name(changes.level)},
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
