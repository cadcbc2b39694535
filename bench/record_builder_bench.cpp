// Record builder throughput: fingerprints, record XML builds and XAdES-signed local documents
// per second, beside bare SHA-256 of a fingerprint-sized text and bare RSA-3072 signing from
// OpenSSL on the same machine. The own signing key it signs with lives in a temporary
// application data folder, removed at the end.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "models/invoice.h"
#include "models/verifactu_record.h"
#include "services/signing/own_key_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"

namespace {

using namespace qv;

// Runs `step` for about `seconds` and answers the calls per second.
double per_second(const std::function<void()>& step, double seconds = 1.0) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long long calls = 0;
  // The clock is read once per 50 calls, so its cost hardly weighs on a fast step. A slow step
  // still runs 50 times, and the rate uses the time really spent: 50 calls in 1.2 s give about 42
  // per second.
  std::chrono::duration<double> elapsed{};
  do {
    for (int i = 0; i < 50; ++i) step();
    calls += 50;
    elapsed = clock::now() - start;
  } while (elapsed.count() < seconds);
  return static_cast<double>(calls) / elapsed.count();
}

void report(const char* what, double rate) { std::printf("%-44s %12.0f /s\n", what, rate); }

models::VerifactuRecord sample_record() {
  std::vector<models::InvoiceItem> items;
  // Four lines over three rates, so 21% has two lines to add together. At one unit a line the base
  // is 493.80 and the VAT 69.13, in total 562.93, the same amounts as in the fingerprint text that
  // main hashes bare.
  for (double rate : {21.0, 10.0, 4.0, 21.0}) {
    items.push_back(
        models::InvoiceItem({.description = "line", .unit_price = 123.45, .vat_rate = rate}));
  }
  models::Invoice invoice(
      {.invoice_number = "000123",
       .invoice_series = "A",
       .issue_date = {2025, 3, 15},
       .issuer = {.name = "Emisor Ejemplo S.L.", .nif = "B00000000"},
       .recipient = models::RecipientFields{.name = "Cliente", .nif = "A00000000"},
       .items = items,
       .generation_timestamp = models::RecordTimestamp(utils::DateTime{2025, 3, 15, 10, 30, 45})});
  models::VerifactuRecord record({.invoice = invoice,
                                  .previous_hash = std::string(64, 'A'),
                                  .previous_invoice_number = "A-000122",
                                  .previous_invoice_date = "14-03-2025",
                                  .generation_timestamp = invoice.generation_timestamp});
  // Set after construction because the hash takes in the record's own previous_hash. The record
  // also reuses the invoice's generation timestamp, so the two agree.
  record.hash_value = services::HashService().generate_invoice_hash(invoice, record.previous_hash);
  return record;
}

// Lets unique_ptr release the key through OpenSSL, which owns the allocation; a plain delete would
// be wrong here.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Answers an empty pointer when a step fails, so callers must test it. On success the caller owns
// the key.
std::unique_ptr<EVP_PKEY, KeyFree> rsa_3072() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  if (context && EVP_PKEY_keygen_init(context) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(context, 3072) == 1) {
    EVP_PKEY_keygen(context, &key);
  }
  // Freed on both paths; OpenSSL accepts a null context here.
  EVP_PKEY_CTX_free(context);
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

// Points the application data, configuration and home folders into the run's folder.
void private_folders(const std::filesystem::path& root) {
  // The last argument of setenv replaces values already set, so the user's own folders are not
  // used through these variables.
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    setenv(name, (root / name).c_str(), 1);
  }
}

}  // namespace

int main() {
  const qv::bench::BenchFolder folders("qv-record-builder-bench");
  // Must come before the key is created, or the key would be made under the user's real folders.
  private_folders(folders.path());
  const models::VerifactuRecord record = sample_record();
  // The key is filed under the issuer's NIF, and the credentials for the signed figure are looked
  // up further down with that same NIF.
  services::own_key_service::create(record.invoice.issuer.nif, record.invoice.issuer.name);
  const services::HashService hashes;
  const services::XMLService builder;
  const std::string input =
      "IDEmisorFactura=B00000000&NumSerieFactura=A-000123&FechaExpedicionFactura=15-03-2025&"
      "TipoFactura=F1&CuotaTotal=69.13&ImporteTotal=562.93&Huella=" +
      std::string(64, 'A') + "&FechaHoraHusoGenRegistro=2025-03-15T10:30:45+01:00";
  // Volatile, so the compiler has to carry out the writes and cannot drop the measured work as
  // unused.
  volatile std::size_t sink = 0;

  report("bare SHA-256 of a fingerprint input", per_second([&] {
           // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL makes; SHA-256 fills 32 bytes
           // of it.
           unsigned char digest[EVP_MAX_MD_SIZE];
           unsigned int length = 0;
           EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
           sink = sink + length;
         }));
  report("invoice fingerprints", per_second([&] {
           sink = sink + hashes.generate_invoice_hash(record.invoice, record.previous_hash).size();
         }));
  report("record XML builds (SOAP request)",
         per_second([&] { sink = sink + builder.generate_invoice_xml(record).size(); }));
  report("record XML builds (local document)", per_second([&] {
           sink = sink + builder.generate_invoice_xml(record, false, false, {}, true).size();
         }));

  // Generated once, outside the timed step, because making an RSA key takes far longer than
  // signing with it.
  const auto key = rsa_3072();
  if (key) {
    report("bare RSA-3072 SHA-256 signatures", per_second([&] {
             EVP_MD_CTX* context = EVP_MD_CTX_new();
             unsigned char signature[512];
             // Goes in as the room available and comes out as the bytes written, so it is set
             // afresh on every call. An RSA-3072 signature takes 384 of the 512 bytes.
             std::size_t length = sizeof signature;
             EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get());
             EVP_DigestSign(context, signature, &length,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
             EVP_MD_CTX_free(context);
             sink = sink + length;
           }));
  }
  const auto credentials = services::own_key_service::credentials(record.invoice.issuer.nif);
  if (credentials) {
    // The call differs from the unsigned local document above in its third argument and the
    // credentials, so the gap between the two figures is the cost of signing. Without credentials
    // this figure is left out.
    report("XAdES-signed local documents (RSA-3072)", per_second([&] {
             sink =
                 sink + builder.generate_invoice_xml(record, false, true, credentials, true).size();
           }));
  }
  return 0;
}
