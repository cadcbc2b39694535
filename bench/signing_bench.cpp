// XAdES signatures of a record document per second, beside bare RSA-3072 signing with OpenSSL
// of the same bytes on the same machine.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "bench_certificate.h"
#include "bench_folder.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/pkcs12.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both timed loops in main work on this one text, so the two rates compare like with like. The
// sum1 prefix is declared on the root element, which lets the record be parsed on its own.
constexpr const char* RECORD =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<sum1:RegistroAlta xmlns:sum1=\"https://www2.agenciatributaria.gob.es/static_files/common/"
    "internet/dep/aplicaciones/es/aeat/tike/cont/ws/SuministroInformacion.xsd\">\n"
    "  <sum1:IDVersion>1.0</sum1:IDVersion>\n"
    "  <sum1:IDFactura>\n"
    "    <sum1:IDEmisorFactura>B12345678</sum1:IDEmisorFactura>\n"
    "    <sum1:NumSerieFactura>A-2026-0001</sum1:NumSerieFactura>\n"
    "    <sum1:FechaExpedicionFactura>01-07-2026</sum1:FechaExpedicionFactura>\n"
    "  </sum1:IDFactura>\n"
    "  <sum1:NombreRazonEmisor>Peñalara Diseño SL</sum1:NombreRazonEmisor>\n"
    "  <sum1:TipoFactura>F1</sum1:TipoFactura>\n"
    "  <sum1:ImporteTotal>121.00</sum1:ImporteTotal>\n"
    "  "
    "<sum1:Huella>3C464DAF61ACB827C65FDA19F352A4E3BDC2C640E9E9FC4CC058073F38F12F60</sum1:Huella>\n"
    "</sum1:RegistroAlta>\n";

// Runs `work` back to back and divides the number of runs by the whole time taken, so 200 runs in
// 0.5 s give 400 per second. The loop's own overhead is part of the figure.
template <typename Work>
double per_second(int iterations, Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) work();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return iterations / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  const qv::bench::BenchFolder folder("qv-signing-bench");
  const std::string p12_path = (folder.path() / "bench.p12").string();

  qv::utils::load_crypto_providers();
  // EVP_PKEY_Q_keygen is variadic and reads the RSA key size as a size_t, hence the cast: a plain
  // int literal would be passed with the wrong type.
  qv::utils::PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)));
  const qv::utils::Certificate cert = qv::bench::self_signed(key);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the first signature needs it.
  std::ofstream(p12_path, std::ios::binary)
      << qv::utils::write_pkcs12(key, cert, "bench-password", "bench");

  const std::string record = RECORD;
  // Getting the record back unchanged counts as a failure and ends the run before anything is
  // timed. This first call is also outside the timing, so costs paid only once do not weigh on the
  // XAdES rate.
  if (qv::services::sign_xades_root_standalone(record, p12_path, "bench-password") == record) {
    fmt::print(stderr, "signing failed\n");
    return 1;
  }
  const double xades = per_second(iterations, [&] {
    qv::services::sign_xades_root_standalone(record, p12_path, "bench-password");
  });
  const double rsa = per_second(iterations, [&] {
    // The context is created and freed on each run, so its cost belongs to the bare rate.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[512];
    // `size` goes in as the buffer's capacity and comes out as the signature's length, so it is
    // set anew each run. An RSA-3072 signature takes 3072 / 8 = 384 bytes, within the 512
    // reserved.
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(record.data()),
                   record.size());
    EVP_MD_CTX_free(ctx);
  });
  fmt::print("iterations: {}\n", iterations);
  fmt::print("XAdES signatures (PKCS#12 opened each time): {:10.1f} /s\n", xades);
  fmt::print("bare RSA-3072 SHA-256 signatures (OpenSSL):  {:10.1f} /s\n", rsa);
  // Rates are inverse to costs, so the bare rate goes on top: 1000 bare against 400 XAdES
  // signatures per second print 2.50.
  fmt::print("XAdES cost in bare signatures:               {:10.2f}\n", rsa / xades);
  return 0;
}
