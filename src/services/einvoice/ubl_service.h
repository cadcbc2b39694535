// UBL 2.1 e-invoices: the document of one issued invoice at the highest conformance level it
// meets, its file with a detached CMS signature, and the ZIP archive of many invoices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/loop_stop.h"

namespace qv::models {
struct Invoice;
}  // namespace qv::models

namespace qv::services::ubl_service {

// Conformance levels, strictest first.
inline constexpr std::string_view PROFILE_PEPPOL = "peppol";
inline constexpr std::string_view PROFILE_EN16931 = "en16931";
inline constexpr std::string_view PROFILE_UBL21 = "ubl21";

// The invoice has no UBL form ("The invoice has no lines", "The invoice has no issuer"). Every
// other error of a build is a fault.
class UblError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UblDocument {
  std::string xml;  // UTF-8 bytes with an XML declaration
  std::string profile;
};

// The document of the invoice, built inside the issuer's document locale (restored afterwards).
// `buyer_reference` (trimmed) is written as BuyerReference; empty gives the invoice's number.
UblDocument build_ubl(const models::Invoice& invoice, std::string_view buyer_reference = "");

// The text with every character other than an ASCII letter, digit, "_", "." or "-" written as
// one "_".
std::string safe_stem(std::string_view text);
// The base name of the invoice's UBL file: safe_stem of the full number ("invoice" when empty).
std::string file_stem(const models::Invoice& invoice);

// The DER detached CMS signature of exactly these bytes with the issuer's signing credential;
// none without a credential (silently) or when signing fails (logged). Never throws.
std::optional<std::string> sign_detached(std::string_view xml, std::string_view nif);

struct UblFileResult {
  std::string path;
  std::string signature_path;  // empty when no signature was written
  std::string profile;

  json to_dict() const;
};

// Builds the invoice's document into `path` (its folders created) and its signature into
// `path` + ".p7s" when the issuer can sign; a ".p7s" left there by an earlier write is removed
// when no signature is made now. Throws UblError (nothing written) and file-system errors.
UblFileResult write_invoice(const models::Invoice& invoice, const std::string& path,
                            std::string_view buyer_reference = "");

// As write_invoice, but only when nothing exists at `path` yet: of two writers racing for the
// path the first wins, the other writes nothing and gets none.
std::optional<UblFileResult> write_new_invoice(const models::Invoice& invoice,
                                               const std::string& path,
                                               std::string_view buyer_reference = "");

struct SkippedInvoice {
  std::string invoice;  // full number
  std::string error;    // the UblError's message
};

struct ProfileCount {
  std::string profile;
  int64_t count = 0;
};

struct UblZipResult {
  std::string path;
  int64_t invoices = 0;
  std::vector<SkippedInvoice> skipped;
  std::vector<ProfileCount> profiles;  // levels in first-seen order
  // A stop came before an invoice: no archive was written.
  bool stopped = false;

  json to_dict() const;
};

// One archive of the invoices' documents (and signatures), in input order, each "<stem>.xml"
// followed by its ".xml.p7s"; a name already taken gets "-2" (then "-3", ...) before ".xml".
// Invoices without UBL form are listed in `skipped`; any other error aborts the export and
// leaves the folder as it was (no partial archive, an earlier one at the path kept), as a stop
// asked before an invoice does. The archive's folder must exist.
UblZipResult write_zip(std::span<const models::Invoice> invoices, const std::string& dest_zip,
                       const utils::LoopStop& between = {});

}  // namespace qv::services::ubl_service
