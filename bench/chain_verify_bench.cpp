// Chain verification at 10,000 and 100,000 stored records, extrapolated to 1,000,000: the
// links-only pass of the store, the full verification (links and every fingerprint recomputed
// from the stored columns), bare SHA-256 over the same fingerprint inputs, and a bare SELECT of
// the chain with SHA-256 of each row, the floor of the same work. The rows are
// what issuing stores in the local mode: the record XML and a signed record of real size (one
// signature for every row, since verification never reads it). Then chains of invoices with a
// withholding or an equivalence surcharge, whose amount columns cannot give their fingerprints
// (their stored fingerprint amounts do), and the first start of such a database from before
// those columns, which fills them from the stored invoices. Usage: bench_chain_verify_bench
// [folder [rows]] (default: under /dev/shm; with `rows`, that one size of each chain)
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain_floor.h"
#include "bench_chain_records.h"
#include "bench_folder.h"
#include "bench_timing.h"
#include "services/issuing/invoice_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

using namespace qv;
using qv::bench::Clock;
using qv::bench::seconds_since;

constexpr const char* ISSUER_NIF = bench::CHAIN_ISSUER_NIF;

using bench::Chain;
using bench::issue_chain;
using bench::Taxes;

// One digest context and one fetched SHA-256 for all inputs: the cheapest way OpenSSL offers.
double bare_sha256_seconds(const std::vector<std::string>& inputs) {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto start = Clock::now();
  for (const std::string& input : inputs) {
    EVP_DigestInit_ex2(context, sha256, nullptr);
    EVP_DigestUpdate(context, input.data(), input.size());
    EVP_DigestFinal_ex(context, digest, &length);
  }
  const double seconds = seconds_since(start);
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  return seconds;
}

// The time, and the time it makes for 1,000,000 records at the same rate.
void report(const char* what, long rows, double seconds) {
  std::printf("  %-40s %8.3f s   1,000,000: %6.2f s\n", what, seconds,
              seconds * 1e6 / static_cast<double>(rows));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(std::filesystem::exists("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path());
  // The application data, configuration and home folders inside the run's own folder.
  const bench::BenchFolder run_folder("qv-chain-verify", base);
  const std::filesystem::path& root = run_folder.path();
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    setenv(name, (root / name).c_str(), 1);
  }

  const std::string signed_xml = bench::signed_sample_xml();

  bool all_valid = true;
  struct Run {
    const char* name;
    long rows;
    Taxes taxes;
  };
  const char* const withheld = "invoices with a 15 % withholding";
  const char* const surcharged = "invoices with a 5.2 % equivalence surcharge";
  std::vector<Run> runs = {{"plain invoices", 10000, {}},
                           {"plain invoices", 100000, {}},
                           {withheld, 10000, {.irpf_rate = 15.0}},
                           {surcharged, 10000, {.recargo_rate = 5.2}}};
  if (argc > 2) {
    const long rows = std::atol(argv[2]);
    runs = {{"plain invoices", rows, {}},
            {withheld, rows, {.irpf_rate = 15.0}},
            {surcharged, rows, {.recargo_rate = 5.2}}};
  }
  int n = 0;
  for (const auto& run : runs) {
    const std::filesystem::path folder = root / std::to_string(++n);
    const auto issue_start = Clock::now();
    const Chain chain = issue_chain(folder, run.rows, run.taxes, signed_xml);
    const double issue_s = seconds_since(issue_start);
    const services::InvoiceService verifier(chain.store, folder / "out");

    const auto links_start = Clock::now();
    const bool linked = chain.store->verify_hash_chain(ISSUER_NIF);
    const double links_s = seconds_since(links_start);
    const auto verify_start = Clock::now();
    const bool verified = verifier.verify_chain_integrity(ISSUER_NIF);
    const double verify_s = seconds_since(verify_start);
    all_valid = all_valid && linked && verified;

    std::printf("%ld %s (stored in %.1f s, database %.0f MB)\n", run.rows, run.name, issue_s,
                static_cast<double>(std::filesystem::file_size(folder / "invoices.db")) / 1e6);
    report(linked ? "links only (store)" : "links only (store): BROKEN", run.rows, links_s);
    report(verified ? "links and recomputed fingerprints" : "links and fingerprints: FAILED",
           run.rows, verify_s);
    report("bare SHA-256 of the same inputs", run.rows, bare_sha256_seconds(chain.inputs));
    const double bare_s =
        bench::bare_chain_seconds((folder / "invoices.db").string(), ISSUER_NIF, true);
    report("bare SELECT and SHA-256", run.rows, bare_s);
    std::printf("  %-40s %8.2f\n", "ratio full verification / bare", verify_s / bare_s);
    if (run.taxes.irpf_rate > 0) {
      // The same file as a release before the stored amounts leaves it: the next start fills
      // them from every stored invoice, once.
      utils::sqlite::Connection conn = chain.store->get_connection();
      conn.execute("DROP INDEX idx_invoices_chain_verify");
      conn.execute("UPDATE invoices SET record_cuota_total = NULL, record_importe_total = NULL");
      conn.commit();
      const auto fill_start = Clock::now();
      auto reopened = std::make_shared<services::StorageService>((folder / "invoices.db").string());
      const double fill_s = seconds_since(fill_start);
      const services::InvoiceService filled(reopened, folder / "out");
      const bool still_verified = filled.verify_chain_integrity(ISSUER_NIF);
      all_valid = all_valid && still_verified;
      report(still_verified ? "first start of the old file (fill)"
                            : "first start of the old file: FAILED",
             run.rows, fill_s);
    }
    std::filesystem::remove_all(folder);
  }
  return all_valid ? 0 : 1;
}
