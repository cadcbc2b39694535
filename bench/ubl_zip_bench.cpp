// A year's UBL ZIP export (2,000 invoices by default), unsigned and signed, in invoices per
// second, beside bare libzip deflate of the same documents, bare CMS signing with the key
// loaded once and PKCS#12 decoding alone: signed stays near unsigned plus bare CMS while every
// signer shares the decoded key.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_certificate.h"
#include "bench_folder.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/einvoice/ubl_service.h"
#include "services/einvoice/ubl_service_signature.h"
#include "utils/pkcs12.h"

namespace {

namespace fs = std::filesystem;
namespace ubl = qv::services::ubl_service;
using Clock = std::chrono::steady_clock;

// Read from a steady clock, so a change of the system time during a run cannot distort the result.
double seconds_of(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<qv::models::Invoice> year_of_invoices(int count) {
  std::vector<qv::models::Invoice> invoices;
  for (int i = 1; i <= count; ++i) {
    qv::models::InvoiceFields fields;
    fields.invoice_series = "F2026";
    fields.invoice_number = fmt::format("{:06d}", i);
    // Month and day stay within 1 to 12 and 1 to 28, valid in every month: invoice 2000 gets month
    // 9 (2000 % 12 is 8) and day 13 (2000 % 28 is 12).
    fields.issue_date = qv::utils::DateTime{2026, 1 + (i % 12), 1 + (i % 28), 10};
    fields.due_date = qv::utils::DateTime{2026, 12, 31};
    fields.issuer.name = "Peñalara Diseño SL";
    fields.issuer.nif = "B12345678";
    fields.issuer.address = "Calle Mayor 1";
    fields.issuer.town = "Madrid";
    fields.recipient.name = fmt::format("Cliente {}", i);
    fields.recipient.nif = "A87654321";
    fields.banking.iban = "ES91 2100 0418 4502 0005 1332";
    for (int line = 0; line < 3; ++line) {
      // Quantities run 1, 2, 3 and only the third line has a discount. The price cycles every 17
      // invoices: 25.0 for the first, 212.5 for the 16th, 12.5 for the 17th.
      fields.items.push_back(qv::models::InvoiceItem({.description = "Servicio de diseño",
                                                      .quantity = 1 + line,
                                                      .unit_price = 12.5 * (i % 17 + 1),
                                                      .vat_rate = 21.0,
                                                      .discount = line == 2 ? 10.0 : 0.0}));
    }
    invoices.emplace_back(fields);
  }
  return invoices;
}

// The same documents through libzip alone.
void bare_zip(const std::string& path, const std::vector<std::string>& documents) {
  int error = 0;
  // ZIP_TRUNCATE drops the contents of an archive already at this path, so entries never add up
  // across calls.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it, so the
    // documents must stay alive and unchanged until zip_close.
    zip_source_t* source = zip_source_buffer(archive, documents[i].data(), documents[i].size(), 0);
    const zip_int64_t index = zip_file_add(archive, fmt::format("doc{}.xml", i).c_str(), source, 0);
    // Level 0 asks libzip for its default compression level, not for storing without compression.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // The deflating and writing happen here, not in zip_file_add, so the timing has to span this
  // call.
  zip_close(archive);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const qv::bench::BenchFolder run_folder("qv-ubl-zip-bench");
  const fs::path& root = run_folder.path();
  setenv("QUORVANTA_DATA_DIR", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // An inherited password is removed, leaving the one given to the settings below.
  unsetenv("CERT_PASSWORD");

  qv::utils::load_crypto_providers();
  // The bit count travels through a variadic argument that OpenSSL reads as size_t; a plain int
  // would have the wrong type, hence the cast.
  qv::utils::PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)));
  const qv::utils::Certificate cert = qv::bench::self_signed(key);
  const std::string p12 = qv::utils::write_pkcs12(key, cert, "bench-password", "bench");
  const std::string p12_path = (root / "bench.p12").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path reaches the settings.
  std::ofstream(p12_path, std::ios::binary) << p12;

  const std::vector<qv::models::Invoice> invoices = year_of_invoices(count);
  std::vector<std::string> documents;
  auto start = Clock::now();
  // The XML is kept because the bare deflate and the bare signing work on these same documents.
  for (const auto& invoice : invoices) documents.push_back(ubl::build_ubl(invoice).xml);
  const double build = seconds_of(start);

  start = Clock::now();
  // Runs before a certificate is configured. The signed export below makes the same call, so only
  // the settings tell the two apart and this order must stay.
  ubl::write_zip(invoices, (root / "unsigned.zip").string());
  const double unsigned_zip = seconds_of(start);

  qv::config::SecureConfig settings;
  settings.set_certificate_path(p12_path);
  // Must match the password that write_pkcs12 was given above.
  settings.set_certificate_password("bench-password");
  start = Clock::now();
  const auto signed_result = ubl::write_zip(invoices, (root / "signed.zip").string());
  const double signed_zip = seconds_of(start);

  start = Clock::now();
  bare_zip((root / "bare.zip").string(), documents);
  const double deflate = seconds_of(start);

  start = Clock::now();
  // Decoded once, inside the timed span, so the bare CMS figure is one decoding plus one signature
  // per document.
  const qv::utils::Pkcs12Contents signer = qv::utils::parse_pkcs12(p12, "bench-password");
  for (const auto& document : documents) ubl::detached_signature(signer, document);
  const double cms = seconds_of(start);

  start = Clock::now();
  // One decoding per invoice, to show what an export would add if it decoded the key for each
  // signature.
  for (int i = 0; i < count; ++i) qv::utils::parse_pkcs12(p12, "bench-password");
  const double pkcs12 = seconds_of(start);

  std::size_t bytes = 0;
  for (const auto& document : documents) bytes += document.size();
  fmt::print("invoices: {} ({} archived signed), {:.1f} KiB of UBL\n", count,
             signed_result.invoices, static_cast<double>(bytes) / 1024);
  fmt::print("build_ubl alone:                        {:10.1f} invoices/s\n", count / build);
  fmt::print("write_zip unsigned:                     {:10.1f} invoices/s\n", count / unsigned_zip);
  fmt::print("write_zip signed (RSA-3072):            {:10.1f} invoices/s\n", count / signed_zip);
  fmt::print("bare libzip deflate of the documents:   {:10.1f} invoices/s\n", count / deflate);
  fmt::print("bare CMS signing, key loaded once:      {:10.1f} invoices/s\n", count / cms);
  fmt::print("PKCS#12 decoding alone:                 {:10.1f} /s\n", count / pkcs12);
  // The key is decoded once for the whole export: signed costs the unsigned export plus CMS.
  const double floor = unsigned_zip + cms;
  fmt::print("signed / (unsigned + bare CMS):         {:10.2f} (goal <= 1.5: {})\n",
             signed_zip / floor, signed_zip <= 1.5 * floor ? "met" : "missed");
  return 0;
}
