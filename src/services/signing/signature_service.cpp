/*
 * Signs PDFs with a certificate from a PKCS#12 file and can draw a visible stamp on the last page.
 * SignatureService::sign_pdf checks the credentials and paths, packs the input into text fields
 * indexed by the SIGN_ constants, and hands them either to the reader program or straight to
 * sign_job. There sign_document adds the field and stamp, has PoDoFo write the update to a
 * temporary file, and fills the reserved gap with the CMS made by OpenSSL. The answer is a single
 * field, the party number, and the temporary file replaces the output once that number has been
 * parsed. Failures before that point leave the output path as it was and come back as a message in
 * SignResult.
 */
#include "services/signing/signature_service.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <stdlib.h>

#include "services/signing/signature_service_pdf.h"
#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pdf_load.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace qv::services {

namespace fs = std::filesystem;
using namespace PoDoFo;

namespace {

// Sizes here are in PDF points. On an A4 page the stamp's left edge falls at 595.2756 - 180 - 20 =
// 395.2756, which visible_signature cuts to 395.
constexpr double A4_WIDTH = 595.2756;
constexpr double A4_HEIGHT = 841.8898;
constexpr int STAMP_WIDTH = 180;
constexpr int STAMP_HEIGHT = 60;
constexpr int STAMP_MARGIN = 20;
constexpr double STAMP_FONT_SIZE = 10;
constexpr double STAMP_BORDER = 3;
// Bytes reserved for the CMS signature, written as twice as many hex digits.
constexpr std::size_t SIGNATURE_SPACE = 16384;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.signature_service"); }

// A failure whose message is answered as it stands.
class SignFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The search resumes after the inserted text, so a replacement that contains the searched text,
// such as "%" to "%%", is not replaced again. `from` must not be empty: an empty match would be
// found at every step and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// "%(ts)s" becomes the signing time, "%%" a single "%".
std::string expand_stamp(const std::string& stamp_template, const std::string& timestamp) {
  std::string text;
  for (std::size_t i = 0; i < stamp_template.size(); ++i) {
    // Doubled percent signs keep user text from being read as the placeholder: a signer called
    // "%(ts)s" arrives as "%%(ts)s", the "%%" yields "%", and "(ts)s" is then copied character by
    // character. A lone "%" that starts neither form is copied too.
    if (stamp_template.compare(i, 5, "%(ts)") == 0 && i + 5 < stamp_template.size() &&
        stamp_template[i + 5] == 's') {
      text += timestamp;
      // Five here and one from the loop's own increment step over the six characters of "%(ts)s".
      i += 5;
    } else if (stamp_template.compare(i, 2, "%%") == 0) {
      text += '%';
      ++i;
    } else {
      text += stamp_template[i];
    }
  }
  return text;
}

// The time is shown in the time zone of the process that draws the stamp, with the zone's name at
// the end. strftime answers 0 if the text does not fit, which gives an empty string.
std::string local_stamp_time(std::time_t instant) {
  std::tm tm{};
  localtime_r(&instant, &tm);
  std::array<char, 64> text{};
  std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(text.data(), size);
}

// The detached CMS SignedData (SHA-256, signer and every further certificate) over `data`.
std::string cms_signature(const utils::Pkcs12Contents& signer, const std::string& data) {
  BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  STACK_OF(X509)* extra = sk_X509_new_null();
  // The stack borrows the certificates; sk_X509_free below releases the stack alone, so `signer`
  // keeps its ownership. CMS_sign takes its own references to what it adds.
  for (const auto& cert : signer.ca) sk_X509_push(extra, cert.get());
  // CMS_PARTIAL leaves the structure open so that the signer can be added with an explicit digest
  // before CMS_final hashes the content. CMS_BINARY stops OpenSSL from translating line endings,
  // which would give a digest that does not match the bytes in the PDF. CMS_DETACHED keeps the
  // PDF's bytes out of the result.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, extra, nullptr, flags);
  bool ok = cms != nullptr &&
            CMS_add1_signer(cms, signer.certificate.get(), signer.key.get(), EVP_sha256(), flags) !=
                nullptr &&
            CMS_final(cms, content, nullptr, flags) == 1;
  std::string der;
  if (ok) {
    unsigned char* out = nullptr;
    // i2d allocates the buffer when given a null pointer, hence the OPENSSL_free after the copy.
    int size = i2d_CMS_ContentInfo(cms, &out);
    if (size > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
    OPENSSL_free(out);
  }
  CMS_ContentInfo_free(cms);
  sk_X509_free(extra);
  BIO_free(content);
  // An empty result stands for failure at any of the steps above, and the exception is raised
  // after the OpenSSL objects have been released.
  if (der.empty()) throw utils::CryptoError(utils::take_openssl_errors("CMS signing failed"));
  return der;
}

// Text in the WinAnsi encoding of the standard Courier font; what it cannot show becomes "?".
std::string win_ansi(const std::string& utf8) {
  static constexpr std::pair<char32_t, unsigned char> SPECIAL[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F}};
  std::string text;
  for (char32_t c : utils::decode_utf8(utf8)) {
    // ASCII and U+00A0 to U+00FF have the same value in WinAnsi, so "ñ" (U+00F1) is byte 0xF1. The
    // code points U+0080 to U+009F must not pass through, because those bytes mean other
    // characters there: 0x80 is the euro sign, reached from U+20AC by the table.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      text += static_cast<char>(c);
      continue;
    }
    char mapped = '?';
    for (const auto& [code_point, byte] : SPECIAL) {
      if (code_point == c) mapped = static_cast<char>(byte);
    }
    text += mapped;
  }
  return text;
}

// The stamp's appearance: a framed box with the text lines centred in Courier.
void draw_stamp(PdfMemDocument& document, PdfSignatureField& field, const PdfRect& box,
                const std::string& text) {
  // The appearance has its own coordinates starting at 0,0; the widget's rectangle is what places
  // it on the page.
  PdfXObject appearance(PdfRect(0, 0, box.GetWidth(), box.GetHeight()), &document);
  PdfPainter painter;
  painter.SetPage(&appearance);
  painter.SetStrokeWidth(STAMP_BORDER);
  // A stroke is centred on its path, so the rectangle is inset by half the border to keep the
  // whole line inside the box. For a 180 by 60 stamp it starts at 1.5, 1.5 and measures 177 by 57.
  painter.Rectangle(STAMP_BORDER / 2, STAMP_BORDER / 2, box.GetWidth() - STAMP_BORDER,
                    box.GetHeight() - STAMP_BORDER);
  painter.Stroke();
  // Courier is one of the 14 standard PDF fonts, so it is referred to by name and not embedded.
  // Its encoding has to match the bytes win_ansi produces.
  PdfFont* font = document.CreateFont("Courier", false, false, false,
                                      PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                      PdfFontCache::eFontCreationFlags_AutoSelectBase14, false);
  if (font == nullptr) throw SignFailure("the stamp font is not available");
  // The size must be set before the lines are measured, since StringWidth depends on it.
  font->SetFontSize(STAMP_FONT_SIZE);
  painter.SetFont(font);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline does not report the empty line after a final newline. Without this, a stamp with an
  // empty reason would be centred as three lines instead of four.
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  const double line_height = STAMP_FONT_SIZE * 1.15;
  // Centres the block of lines vertically. With four lines in a 60 point box the line height is
  // 11.5, so top is (60 + 46) / 2 = 53 and the baselines, raised by a quarter of the font size,
  // fall at 44, 32.5, 21 and 9.5.
  const double top = (box.GetHeight() + line_height * static_cast<double>(lines.size())) / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PdfString line(win_ansi(lines[i]), PdfEncodingFactory::GlobalWinAnsiEncodingInstance());
    double width = font->GetFontMetrics()->StringWidth(line);
    double baseline = top - line_height * static_cast<double>(i + 1) + STAMP_FONT_SIZE * 0.25;
    painter.DrawText((box.GetWidth() - width) / 2, baseline, line);
  }
  // Ends the drawing, so that the content stream is complete before the field takes it as its
  // appearance.
  painter.FinishPage();
  field.SetAppearanceStream(&appearance);
}

// A private temporary file beside the output, renamed over it by commit and removed otherwise.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) : target_(target) {
    // The file sits in the target's own folder because a rename replaces the target in one step
    // only within one file system. mkstemp overwrites the X characters in `pattern`, which then
    // holds the real name.
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    utils::UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd.valid()) {
      throw fs::filesystem_error("cannot create a temporary file beside", target,
                                 std::error_code(errno, std::generic_category()));
    }
    // Just the name is kept; the descriptor closes when the constructor ends, and the signing code
    // opens the file again by path.
    path_ = pattern;
  }
  ~TempFile() {
    if (!committed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  void commit() {
    // mkstemp creates the file readable by its owner alone. The mode is widened to 0644 before the
    // rename, so the output does not appear under its final name with the narrow mode.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    fs::rename(path_, target_);
    // Set after the rename has succeeded: if the permissions or the rename fail, the destructor
    // still removes the temporary file.
    committed_ = true;
    utils::sync_folder(target_.parent_path());
  }

 private:
  fs::path target_;
  fs::path path_;
  bool committed_ = false;
};

// The whole text must be one number: "612.0" is accepted, "612pt" and an empty string are not.
// from_chars ignores the locale, so a decimal comma setting does not affect it.
bool number_of(const std::string& text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The last page's index and size, read from the page tree's root; A4 where it says nothing.
LastPageSize last_page_size(PdfMemDocument& document) {
  PdfObject* pages = utils::pdf::entry(document, document.GetCatalog(), "Pages");
  PdfObject* count_entry = utils::pdf::entry(document, pages, "Count");
  long long count =
      count_entry != nullptr && count_entry->IsNumber() ? count_entry->GetNumber() : 0;
  // A missing or zero count is taken as one page. The index counts from zero, so a /Count of 5
  // gives 4, and a negative count gives 0.
  if (count == 0) count = 1;
  const int index = static_cast<int>(std::max<long long>(count - 1, 0));
  PdfObject* kids = utils::pdf::entry(document, pages, "Kids");
  if (kids == nullptr || !kids->IsArray() || kids->GetArray().empty()) {
    return {index, A4_WIDTH, A4_HEIGHT};
  }
  // The last entry of the root's /Kids is examined without descending further; if it has no
  // /MediaBox, the root's own is used.
  PdfObject* last = utils::pdf::resolve(document, const_cast<PdfObject*>(&kids->GetArray().back()));
  PdfObject* media_box = utils::pdf::entry(document, last, "MediaBox");
  if (media_box == nullptr) media_box = utils::pdf::entry(document, pages, "MediaBox");
  if (media_box == nullptr || !media_box->IsArray() || media_box->GetArray().size() < 4) {
    return {index, A4_WIDTH, A4_HEIGHT};
  }
  const PdfArray& box = media_box->GetArray();
  // A MediaBox lists two opposite corners, not a width and height: [10 10 605 852] is 595 by 842.
  return {index, box[2].GetReal() - box[0].GetReal(), box[3].GetReal() - box[1].GetReal()};
}

VisibleSignature visible_signature(const LastPageSize& page, const std::string& sig_field_name,
                                   const std::string& signer_name, const std::string& reason) {
  // The corners are cut to whole points towards zero, which an int must hold.
  const double x1 = page.width - STAMP_WIDTH - STAMP_MARGIN;
  const double x2 = page.width - STAMP_MARGIN;
  // Converting a double that an int cannot hold is undefined behaviour, so the range is tested
  // first. The bounds are one unit wider than int because the fraction is cut off: -2147483648.5
  // still becomes INT_MIN. Writing the test as a negation makes NaN fail it as well.
  if (!(x1 > double(INT_MIN) - 1 && x2 < double(INT_MAX) + 1)) {
    throw std::range_error("the last page cannot be stamped: it is " +
                           utils::float_repr(page.width) + " points wide");
  }
  VisibleSignature visible;
  visible.field_name = sig_field_name;
  visible.page = page.index;
  visible.x1 = static_cast<int>(x1);
  visible.y1 = STAMP_MARGIN;
  visible.x2 = static_cast<int>(x2);
  visible.y2 = STAMP_MARGIN + STAMP_HEIGHT;
  // The name and reason have "%" doubled because expand_stamp later halves it: "50% share" is
  // stored as "50%% share" and drawn as "50% share".
  visible.stamp_template = "Firmado digitalmente\n" + replace_all(signer_name, "%", "%%") +
                           "\n%(ts)s\n" + replace_all(reason, "%", "%%");
  return visible;
}

// The reader program's half of sign_pdf: the signature field, its stamp and the CMS signature
// written by incremental update into the output file. Answers the party signed as.
int sign_document(const utils::pdf_reader::Fields& input) {
  using namespace signature_pdf;
  const std::string& bytes = input[SIGN_PDF];
  const std::shared_ptr<const utils::Pkcs12Contents> signer =
      utils::load_pkcs12_file(input[SIGN_CERT_PATH], input[SIGN_CERT_PASSWORD]);
  if (!signer->key || !signer->certificate)
    throw SignFailure("PKCS#12 holds no key or certificate");
  PdfMemDocument document;
  utils::pdf::load_document(document, bytes, true);
  const std::vector<EmbeddedSignature> existing = embedded_signatures(document);
  // Without a given party the number follows from the signatures present: one existing signature
  // gives party 2 and the field "Signature2". A given number skips that count but still has to
  // pass the duplicate check below.
  const int party = input[SIGN_AS_PARTY].empty() ? static_cast<int>(existing.size()) + 1
                                                 : std::stoi(input[SIGN_AS_PARTY]);
  const std::string field_name = "Signature" + std::to_string(party);
  for (const auto& signature : existing) {
    if (signature.field_name == field_name) {
      throw SignFailure("the field " + field_name + " already holds a signature");
    }
  }
  std::optional<VisibleSignature> visible;
  if (input[SIGN_VISIBLE] == "1") {
    visible = visible_signature(last_page_size(document), field_name, input[SIGN_SIGNER_NAME],
                                input[SIGN_REASON]);
  }
  const std::time_t signing_time = std::stoll(input[SIGN_TIME]);
  const std::string& reason = input[SIGN_REASON];
  const std::string& location = input[SIGN_LOCATION];
  const std::string& name = input[SIGN_SIGNER_NAME];
  PdfAcroForm* form = document.GetAcroForm(true, ePdfAcroFormDefaultAppearance_None);
  // Sets both signature flags of the PDF standard: the document contains signatures, and it should
  // be saved by appending, since rewriting it would invalidate them.
  form->GetObject()->GetDictionary().AddKey(PdfName("SigFlags"),
                                            PdfObject(static_cast<pdf_int64>(3)));
  // A visible signature goes on the page index derived from /Count, which may disagree with the
  // real page tree; hence the null check. An invisible one is attached to the first page.
  PdfPage* page = document.GetPage(visible ? visible->page : 0);
  if (page == nullptr) throw SignFailure("the page to sign on is not a page of the page tree");
  // PdfRect takes a width and height after the corner, so the stored corners are subtracted. An
  // invisible signature still needs a widget and gets an empty rectangle.
  const PdfRect box = visible ? PdfRect(visible->x1, visible->y1, visible->x2 - visible->x1,
                                        visible->y2 - visible->y1)
                              : PdfRect(0, 0, 0, 0);
  PdfAnnotation* widget = page->CreateAnnotation(ePdfAnnotation_Widget, box);
  widget->SetFlags(ePdfAnnotationFlags_Print);
  PdfSignatureField field(widget, form, &document);
  field.SetFieldName(PdfString(field_name));
  // The cast to pdf_utf8 selects the PdfString constructor that decodes UTF-8; a plain char
  // pointer would be read in a single-byte encoding and accented letters would be garbled.
  field.SetSignatureReason(PdfString(reinterpret_cast<const pdf_utf8*>(reason.c_str())));
  field.SetSignatureLocation(PdfString(reinterpret_cast<const pdf_utf8*>(location.c_str())));
  field.SetSignatureDate(PdfDate(signing_time));
  field.GetSignatureObject()->GetDictionary().AddKey(
      PdfName("Name"), PdfString(reinterpret_cast<const pdf_utf8*>(name.c_str())));
  // The stamp must be in place before WriteUpdate, so that it is part of the bytes being signed.
  // It shows the same instant as the signature's date entry.
  if (visible) {
    draw_stamp(document, field, box,
               expand_stamp(visible->stamp_template, local_stamp_time(signing_time)));
  }

  {
    // The inner block destroys both devices before the function returns, so the file is closed by
    // the time sign_pdf renames it.
    PdfOutputDevice device(input[SIGN_OUTPUT].c_str(), true);
    PdfSignOutputDevice sign_device(&device);
    // The room for the signature is fixed before writing, because the offsets of everything after
    // it depend on it. The finished CMS, including its certificates, has to fit into
    // SIGNATURE_SPACE.
    sign_device.SetSignatureSize(SIGNATURE_SPACE);
    // The beacon is a placeholder that the device looks for in the output as it is written;
    // finding it is what gives the signature its position.
    field.SetSignature(*sign_device.GetSignatureBeacon());
    document.WriteUpdate(&sign_device, true);
    if (!sign_device.HasSignaturePosition()) throw SignFailure("no place for the signature");
    // The byte range is itself among the signed bytes, so it must hold its final values before
    // they are read back for signing. Changing it afterwards would break the signature.
    sign_device.AdjustByteRange();
    sign_device.Seek(0);
    std::string signed_bytes;
    std::array<char, 65536> chunk{};
    // Reads the file from the start while leaving out the gap reserved for the signature, which
    // cannot cover itself.
    for (std::size_t got; (got = sign_device.ReadForSignature(chunk.data(), chunk.size())) > 0;) {
      signed_bytes.append(chunk.data(), got);
    }
    const std::string cms = cms_signature(*signer, signed_bytes);
    sign_device.SetSignature(PdfData(cms.data(), cms.size()));
    sign_device.Flush();
  }
  return party;
}

}  // namespace

// The certificate service is held by reference and must outlive this object. The provider may be
// empty; get_cert_credentials then answers with an error.
SignatureService::SignatureService(CertificateService& certificate_service,
                                   CredentialsProvider get_cert_credentials)
    : cert_service_(certificate_service), get_credentials_(std::move(get_cert_credentials)) {}

// Failures are reported in the `error` member, with path and password left empty, so callers test
// that member first. An exception from the provider is turned into such an answer too.
CredentialsAnswer SignatureService::get_cert_credentials() const {
  if (!get_credentials_) {
    logger()->warn("No get_credentials callback configured");
    return {"", "", "No certificate credentials configured."};
  }
  config::CertificatePair pair;
  try {
    pair = get_credentials_();
  } catch (const std::exception& e) {
    logger()->error("Failed to get credentials: {}", e.what());
    return {"", "", std::string("Failed to get certificate credentials: ") + e.what()};
  }
  // The log records whether a password is set, not the password.
  logger()->debug("Got credentials - path: {}, password set: {}", pair.path,
                  pair.password.empty() ? "False" : "True");
  if (pair.path.empty()) {
    return {"", "", "No certificate configured. Please configure certificate in Settings."};
  }
  std::error_code ignored;
  // The error_code overload does not throw; a path that cannot be examined counts as not found.
  if (!fs::exists(pair.path, ignored)) return {"", "", "Certificate file not found: " + pair.path};
  if (pair.password.empty()) {
    return {"", "", "Certificate password not configured. Please enter password in Settings."};
  }
  return {pair.path, pair.password, ""};
}

LastPageSize SignatureService::get_last_page_size(const std::string& pdf_path) {
  try {
    const std::string bytes = utils::read_regular_file(pdf_path, signature_pdf::MAX_PDF_BYTES);
    const utils::pdf_reader::Fields size = utils::pdf_reader::run("last_page_size", {bytes});
    double width = 0;
    double height = 0;
    // Expects the three texts page_size_job produces: index, width and height. Another number of
    // fields or an unreadable size falls through to the A4 answer, as exceptions do after being
    // logged.
    if (size.size() == 3 && number_of(size[1], width) && number_of(size[2], height)) {
      return {std::stoi(size[0]), width, height};
    }
  } catch (const std::exception& e) {
    logger()->debug("last page of {} not read: {}", pdf_path, e.what());
  }
  return {0, A4_WIDTH, A4_HEIGHT};
}

VisibleSignature SignatureService::build_visible_signature(const std::string& pdf_path,
                                                           const std::string& sig_field_name,
                                                           const std::string& signer_name,
                                                           const std::string& reason) {
  return visible_signature(get_last_page_size(pdf_path), sig_field_name, signer_name, reason);
}

std::string SignatureService::signer_name(const utils::Certificate& signer) {
  // Once the service has a certificate loaded, the one passed in is not consulted: missing
  // information then gives "User" directly.
  if (cert_service_.is_loaded()) {
    const auto& info = cert_service_.get_certificate_info();
    return info ? info->subject_cn : "User";
  }
  try {
    return CertificateService::extract_cert_info(signer).subject_cn;
  } catch (const std::exception&) {
    return "User";
  }
}

SignResult SignatureService::sign_pdf(const std::string& pdf_path, const std::string& output_path,
                                      const std::string& reason, const std::string& location,
                                      std::optional<int> as_party, bool visible_signature,
                                      PdfSource source) {
  CredentialsAnswer credentials = get_cert_credentials();
  if (!credentials.error.empty()) return {false, credentials.error};
  std::error_code ignored;
  if (!fs::exists(pdf_path, ignored)) return {false, "PDF file not found: " + pdf_path};
  int party = 0;
  try {
    const fs::path output = fs::absolute(output_path);
    // Both paths are resolved first, so that "a/../x.pdf" or a symbolic link to the input is
    // recognised as the same file. The weak form is needed because the output may not exist yet.
    if (fs::weakly_canonical(output) == fs::weakly_canonical(fs::absolute(pdf_path))) {
      throw SignFailure("the output path names the input file");
    }
    if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
    // Opened here for the signer's name and to reject unusable credentials before a temporary file
    // is made. sign_document loads the file again from its path and password.
    const std::shared_ptr<const utils::Pkcs12Contents> signer =
        utils::load_pkcs12_file(credentials.cert_path, credentials.cert_password);
    if (!signer->key || !signer->certificate)
      throw SignFailure("PKCS#12 holds no key or certificate");
    const std::string bytes = utils::read_regular_file(pdf_path, signature_pdf::MAX_PDF_BYTES);
    const std::time_t signing_time = std::chrono::system_clock::to_time_t(utils::now_utc());
    TempFile temp(output);
    // These are views, not copies. The strings behind them, including temp_path, party_text, name
    // and time_text, must stay alive until the job has answered, which is why they are named
    // locals and not temporaries.
    std::vector<std::string_view> input(signature_pdf::SIGN_FIELD_COUNT);
    const std::string temp_path = temp.path().string();
    const std::string party_text = as_party ? std::to_string(*as_party) : std::string();
    const std::string name = signer_name(signer->certificate);
    const std::string time_text = std::to_string(signing_time);
    input[signature_pdf::SIGN_PDF] = bytes;
    input[signature_pdf::SIGN_CERT_PATH] = credentials.cert_path;
    input[signature_pdf::SIGN_CERT_PASSWORD] = credentials.cert_password;
    input[signature_pdf::SIGN_OUTPUT] = temp_path;
    input[signature_pdf::SIGN_REASON] = reason;
    input[signature_pdf::SIGN_LOCATION] = location;
    input[signature_pdf::SIGN_AS_PARTY] = party_text;
    input[signature_pdf::SIGN_VISIBLE] = visible_signature ? "1" : "0";
    input[signature_pdf::SIGN_SIGNER_NAME] = name;
    input[signature_pdf::SIGN_TIME] = time_text;
    const utils::pdf_reader::Fields answer =
        source == PdfSource::own
            ? signature_pdf::sign_job(utils::pdf_reader::Fields(input.begin(), input.end()))
            : utils::pdf_reader::run("sign_pdf", input);
    if (answer.size() != 1) throw SignFailure("the PDF reader gave no complete answer");
    // Parsed before the commit: an answer that is not a number throws, and the temporary file is
    // removed without touching the output.
    party = std::stoi(answer[0]);
    temp.commit();
  } catch (const utils::pdf_reader::Failure& e) {
    return {false, "Error signing PDF: " + e.detail()};
  } catch (const std::exception& e) {
    return {false, std::string("Error signing PDF: ") + e.what()};
  }
  return {true, "PDF firmado como " + std::string(party == 1 ? "primera" : "segunda") +
                    " parte: " + output_path};
}

namespace signature_pdf {

// Answers numbers as text, in the order get_last_page_size reads them. Input without a first field
// throws from at().
utils::pdf_reader::Fields page_size_job(const utils::pdf_reader::Fields& input) {
  PdfMemDocument document;
  utils::pdf::load_document(document, input.at(0));
  const LastPageSize size = last_page_size(document);
  return {std::to_string(size.index), utils::float_repr(size.width),
          utils::float_repr(size.height)};
}

utils::pdf_reader::Fields sign_job(const utils::pdf_reader::Fields& input) {
  // Stands outside the try block, so a wrong field count leaves as invalid_argument and not as a
  // "sign_failed" Failure. The check also makes the unchecked indexing in sign_document valid.
  if (input.size() != SIGN_FIELD_COUNT) throw std::invalid_argument("a signing job expected");
  try {
    return {std::to_string(sign_document(input))};
  } catch (const utils::pdf_reader::Failure&) {
    throw;  // the reader's own refusal of the file
  } catch (const PdfError& e) {
    // PoDoFo errors get their text from error_text, while other exceptions use what(). Both become
    // a Failure, whose detail sign_pdf puts into its message.
    throw utils::pdf_reader::Failure("sign_failed", utils::pdf::error_text(e));
  } catch (const std::exception& e) {
    throw utils::pdf_reader::Failure("sign_failed", e.what());
  }
}

}  // namespace signature_pdf

}  // namespace qv::services
