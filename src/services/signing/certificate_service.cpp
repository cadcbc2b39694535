/*
 * Opens a PKCS#12 file, keeps its certificate and private key in memory, and hands them out as PEM
 * text or as the file's path and password. load_certificate fills the shared state, and the
 * getters throw CertificateError until it has succeeded or once clear has emptied it. While
 * loading, the names, tax IDs and validity dates are copied from the certificate into a
 * CertificateInfo. That value can then tell whether the holder matches an invoice issuer,
 * comparing tax IDs in the reduced form that normalize_nif produces.
 */
#include "services/signing/certificate_service.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "utils/clock.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

constexpr std::string_view NO_CERTIFICATE_LOADED =
    "No certificate loaded. Call load_certificate() first.";
constexpr std::string_view EM_DASH = "\u2014";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// One character class of a tax-ID end pattern.
using CharClass = bool (*)(char);
bool is_xyz(char c) { return c == 'X' || c == 'Y' || c == 'Z'; }

// Tests only the end of the text and ignores what stands before it: "IDCES12345678Z" fits eight
// digits and a capital. The parts are given from left to right.
bool suffix_fits(std::string_view text, std::initializer_list<std::pair<CharClass, int>> parts) {
  std::size_t length = 0;
  for (const auto& [cls, count] : parts) length += static_cast<std::size_t>(count);
  // Without this test the unsigned subtraction below would wrap around on short text.
  if (text.size() < length) return false;
  std::size_t pos = text.size() - length;
  for (const auto& [cls, count] : parts) {
    for (int i = 0; i < count; ++i) {
      if (!cls(text[pos++])) return false;
    }
  }
  return true;
}

// The tax-ID end patterns, most specific first: 8 digits and a letter; X/Y/Z, 7 digits and a
// letter; a letter, 7 digits and a letter; a letter and 8 digits; 7 or 8 digits and an optional
// letter (longest first). Answers the length of the matching trailing part, 0 when none fits.
std::size_t nif_end_match(std::string_view text) {
  // These four are all nine characters long and must be tried before the shorter ones: "B12345678"
  // also ends in eight digits, and matching those first would lose the B.
  if (suffix_fits(text, {{is_digit, 8}, {is_upper, 1}}) ||
      suffix_fits(text, {{is_xyz, 1}, {is_digit, 7}, {is_upper, 1}}) ||
      suffix_fits(text, {{is_upper, 1}, {is_digit, 7}, {is_upper, 1}}) ||
      suffix_fits(text, {{is_upper, 1}, {is_digit, 8}})) {
    return 9;
  }
  if (suffix_fits(text, {{is_digit, 7}, {is_upper, 1}}) || suffix_fits(text, {{is_digit, 8}})) {
    return 8;
  }
  return suffix_fits(text, {{is_digit, 7}}) ? 7 : 0;
}

// The leftmost tax ID in a common name: an optional capital, 7 or 8 digits, a capital.
std::string nif_in_common_name(std::string_view cn) {
  for (std::size_t start = 0; start < cn.size(); ++start) {
    // At each position the form with a leading capital is tried first, so "X1234567L" is returned
    // whole and not from its first digit.
    for (bool with_letter : {true, false}) {
      std::size_t pos = start;
      if (with_letter) {
        if (!is_upper(cn[pos])) continue;
        ++pos;
      }
      std::size_t digits = 0;
      while (digits < 8 && pos + digits < cn.size() && is_digit(cn[pos + digits])) ++digits;
      // The digits must be followed directly by a capital, which becomes the last character of the
      // answer. Fewer than seven digits skip this loop.
      for (std::size_t count = digits; count >= 7; --count) {
        if (pos + count < cn.size() && is_upper(cn[pos + count])) {
          return std::string(cn.substr(start, pos + count + 1 - start));
        }
      }
    }
  }
  return "";
}

std::string utf8_of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  // OpenSSL allocates the buffer and returns its length, or a negative number on failure. The text
  // is copied by length, since it may contain zero bytes, and the buffer then goes back through
  // OPENSSL_free.
  int size = ASN1_STRING_to_UTF8(&out, value);
  if (size < 0) throw utils::CryptoError(utils::take_openssl_errors("unreadable name attribute"));
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return text;
}

// In seconds: the system clock's nanoseconds end in 2262, before the 9999-12-31 of a certificate
// that never expires.
std::time_t seconds_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    throw utils::CryptoError(utils::take_openssl_errors("unreadable certificate date"));
  }
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return timegm(&tm);
}

// The result is UTC but carries no zone mark, for example "2030-01-31 23:59:59".
std::string format_utc(std::time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::array<char, 32> text{};
  std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text.data(), size);
}

// Goes through a big number because a serial may be up to 20 bytes long, far more than a 64-bit
// integer holds. A failed conversion passes null along to the single test below, and BN_free
// accepts null.
std::string decimal_serial(const X509* cert) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* text = number ? BN_bn2dec(number) : nullptr;
  BN_free(number);
  if (text == nullptr) throw utils::CryptoError(utils::take_openssl_errors("unreadable serial"));
  std::string serial(text);
  OPENSSL_free(text);
  return serial;
}

// Changes only A to Z, independent of the locale, which is enough for searching error texts.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Reduces the spellings of a tax ID to one comparable form. "VATES-B12345678" becomes
// "VATESB12345678" and then its last nine characters, "B12345678". Text that ends in no known
// pattern is kept whole, so two equal foreign IDs still compare equal.
std::string normalize_nif(std::string_view raw) {
  if (raw.empty()) return "";
  std::string cleaned;
  for (char c : utils::upper(utils::strip(raw))) {
    if (c != ' ' && c != '-') cleaned += c;
  }
  std::size_t match = nif_end_match(cleaned);
  return match == 0 ? cleaned : cleaned.substr(cleaned.size() - match);
}

std::string CertificateInfo::holder_name() const {
  // With both parts empty only the joining space is left; strip removes it and the common name is
  // used.
  std::string name = utils::strip(given_name + " " + surname);
  return name.empty() ? subject_cn : name;
}

// Reports a mismatch only when there is something to compare: without an issuer NIF, or without
// any ID in the certificate, the answer is the same as for a match. One matching ID is enough, so
// a certificate carrying both a person's ID and an organisation's fits either.
IssuerMatch CertificateInfo::matches_issuer(std::string_view issuer_nif,
                                            std::string_view issuer_name) const {
  if (issuer_nif.empty()) return {};
  std::string target = normalize_nif(issuer_nif);
  bool any_candidate = false;
  for (const std::string* field : {&subject_nif, &organization_id}) {
    if (field->empty()) continue;
    // Set before the comparison, to tell "no ID present" from "no ID matched" after the loop.
    any_candidate = true;
    if (normalize_nif(*field) == target) return {};
  }
  if (!any_candidate) return {};
  // The message shows the IDs as the certificate holds them, not normalised; a dash stands for a
  // missing subject ID.
  std::string certificate_part = subject_nif.empty() ? std::string(EM_DASH) : subject_nif;
  if (!organization_id.empty()) certificate_part += " / org " + organization_id;
  std::string reason = "issuer NIF " + std::string(issuer_nif);
  if (!issuer_name.empty()) reason += " (" + std::string(issuer_name) + ")";
  reason += " does not match certificate NIF " + certificate_part;
  if (!subject_cn.empty()) reason += " (" + subject_cn + ")";
  return {false, reason};
}

CertificateInfo CertificateService::load_certificate(const std::string& p12_path,
                                                     const std::string& password) {
  // The error_code overload keeps exists from throwing, so a path that cannot be examined is also
  // reported as not found. This test stays outside the try, whose handler would turn the exception
  // into a plain CertificateError.
  std::error_code ignored;
  if (!std::filesystem::exists(p12_path, ignored)) {
    throw CertificateFileNotFound("Certificate file not found: " + p12_path);
  }
  try {
    utils::Pkcs12Contents contents =
        utils::parse_pkcs12(utils::read_certificate_file(p12_path), password);
    if (!contents.certificate) throw CertificateError("No certificate found in .p12 file");
    // Extraction can throw on an unreadable name or date, so it runs before any member is
    // assigned; a file that fails up to here leaves the previously loaded certificate in place. A
    // missing key is not tested here and shows up when a getter needs it.
    CertificateInfo info = extract_cert_info(contents.certificate);
    p12_path_ = p12_path;
    p12_password_ = password;
    certificate_ = std::move(contents.certificate);
    private_key_ = std::move(contents.key);
    cert_info_ = info;
    return info;
  } catch (const std::exception& error) {
    std::string text = error.what();
    std::string lowered = lower_ascii(text);
    // A wrong password is recognised by the wording of the error alone, so a change in the texts
    // of the parsing code affects this test. The lowercase copy serves the search; the message
    // below keeps the original text.
    if (lowered.find("mac verify failure") != std::string::npos ||
        lowered.find("password") != std::string::npos) {
      throw CertificateError("Incorrect certificate password");
    }
    throw CertificateError("Failed to load certificate: " + text);
  }
}

// Copies the subject attributes it knows and skips the others. When an attribute occurs more than
// once, the last one stands.
CertificateInfo CertificateService::extract_cert_info(const utils::Certificate& certificate) {
  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  // Looked up by its dotted number, so the comparison below does not depend on a built-in OpenSSL
  // identifier. The object belongs to this function and is freed after the loop.
  ASN1_OBJECT* organization_identifier = OBJ_txt2obj("2.5.4.97", 1);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    std::string* field = nullptr;
    switch (OBJ_obj2nid(type)) {
      case NID_commonName:
        field = &info.subject_cn;
        break;
      case NID_serialNumber:
        field = &info.subject_nif;
        break;
      case NID_organizationName:
        field = &info.organization_name;
        break;
      case NID_givenName:
        field = &info.given_name;
        break;
      case NID_surname:
        field = &info.surname;
        break;
      default:
        if (OBJ_cmp(type, organization_identifier) == 0) field = &info.organization_id;
    }
    if (field != nullptr) *field = utf8_of(X509_NAME_ENTRY_get_data(entry));
  }
  ASN1_OBJECT_free(organization_identifier);
  // The common name is searched only when the subject has no serial number attribute; "EXAMPLE
  // 12345678Z" then yields "12345678Z".
  if (info.subject_nif.empty() && !info.subject_cn.empty()) {
    info.subject_nif = nif_in_common_name(info.subject_cn);
  }
  const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  // Starting from -1 searches from the first entry. A negative answer means that the issuer has no
  // common name, and the field stays empty.
  int issuer_cn = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (issuer_cn >= 0)
    info.issuer = utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, issuer_cn)));

  const std::time_t now = std::chrono::system_clock::to_time_t(utils::now_utc());
  const std::time_t not_before = seconds_of(X509_get0_notBefore(certificate.get()));
  const std::time_t not_after = seconds_of(X509_get0_notAfter(certificate.get()));
  // Both end points count as valid, to the second. An expired or not yet valid certificate still
  // loads, so callers have to look at this flag. It describes the moment of loading and is not
  // updated later.
  info.is_valid = not_before <= now && now <= not_after;
  info.serial_number = decimal_serial(certificate.get());
  info.valid_from = format_utc(not_before);
  info.valid_to = format_utc(not_after);
  return info;
}

// For callers that open the file themselves: they get its path and password, not the parsed
// certificate, so the file must still be there when they use them.
config::CertificatePair CertificateService::get_credentials() const {
  if (p12_path_.empty() || !certificate_)
    throw CertificateError(std::string(NO_CERTIFICATE_LOADED));
  return {p12_path_, p12_password_};
}

// Returns to the state before any load, so the getters throw again. All five members go together
// because they describe one file.
void CertificateService::clear() {
  p12_path_.clear();
  p12_password_.clear();
  certificate_.reset();
  private_key_.reset();
  cert_info_.reset();
}

std::string CertificateService::get_pem_certificate() const {
  if (!certificate_) throw CertificateError("No certificate loaded");
  return utils::certificate_pem(certificate_);
}

std::string CertificateService::get_pem_private_key() const {
  if (!private_key_) throw CertificateError("No private key loaded");
  return utils::private_key_traditional_pem(private_key_);
}

// Lets the combined getters fail with one message that names the call to make, before either
// single getter throws its shorter one.
void CertificateService::require_certificate_and_key() const {
  if (!certificate_ || !private_key_) throw CertificateError(std::string(NO_CERTIFICATE_LOADED));
}

// The key comes first, then the certificate, in one text.
std::string CertificateService::get_combined_pem() const {
  require_certificate_and_key();
  return get_pem_private_key() + "\n" + get_pem_certificate();
}

// The same two texts kept apart, with the certificate first, the reverse of the combined form.
ClientPem CertificateService::get_pem_for_requests() const {
  require_certificate_and_key();
  return {get_pem_certificate(), get_pem_private_key()};
}

}  // namespace qv::services
