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
#include "bench_timing.h"
#include "models/invoice.h"
#include "models/verifactu_record.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/sqlite_db.h"

namespace {

using namespace qv;
using qv::bench::Clock;
using qv::bench::seconds_since;

constexpr const char* ISSUER_NIF = "B00000000";

// Points the application data, configuration and home folders into a new folder under `base`.
std::filesystem::path private_folders(const std::filesystem::path& base) {
  std::filesystem::create_directories(base);
  std::string pattern = (base / "qv-chain-verify-XXXXXX").string();
  const std::filesystem::path root = mkdtemp(pattern.data());
  for (const char* name : {"QUORVANTA_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) {
    setenv(name, (root / name).c_str(), 1);
  }
  return root;
}

struct Taxes {
  double irpf_rate = 0.0;
  double recargo_rate = 0.0;
};

models::Invoice invoice_at(long i, Taxes taxes) {
  std::vector<models::InvoiceItem> items;
  for (double price : {123.45, 19.99, 7.5}) {
    items.push_back(models::InvoiceItem({.description = "Servicio",
                                         .quantity = 1 + i % 3,
                                         .unit_price = price,
                                         .vat_rate = 21.0,
                                         .recargo_rate = taxes.recargo_rate}));
  }
  const std::string number = std::to_string(i + 1);
  return models::Invoice({
      .invoice_number = std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number,
      .invoice_series = "A",
      .issue_date = {2025, 3, 1 + static_cast<int>(i / 5000 % 28)},
      .issuer = {.name = "Emisor Ejemplo S.L.", .nif = ISSUER_NIF},
      .recipient = models::RecipientFields{.name = "Cliente", .nif = "A00000000"},
      .items = items,
      .generation_timestamp = models::RecordTimestamp(
          utils::DateTime{2025, 3, 1 + static_cast<int>(i / 5000 % 28), 9, 0, 0, 0, 3600}),
      .irpf_rate = taxes.irpf_rate,
  });
}

struct Chain {
  std::shared_ptr<services::StorageService> store;
  // The text each record's fingerprint was taken over.
  std::vector<std::string> inputs;
};

// Issues `rows` chained records into a new store, as issuing stores them.
Chain issue_chain(const std::filesystem::path& folder, long rows, Taxes taxes,
                  const std::string& signed_xml) {
  Chain chain{std::make_shared<services::StorageService>((folder / "invoices.db").string()), {}};
  const services::HashService hashes;
  const services::XMLService builder;
  std::string previous;
  std::string previous_number;
  std::string previous_date;
  for (long i = 0; i < rows; ++i) {
    models::Invoice invoice = invoice_at(i, taxes);
    chain.inputs.push_back(services::HashService::fingerprint_input(
        services::HashService::pieces_of(invoice), previous));
    std::string hash = hashes.generate_invoice_hash(invoice, previous);
    const models::VerifactuRecord record({.invoice = invoice,
                                          .hash_value = hash,
                                          .previous_hash = previous,
                                          .previous_invoice_number = previous_number,
                                          .previous_invoice_date = previous_date,
                                          .generation_timestamp = invoice.generation_timestamp});
    chain.store->save_invoice(invoice, hash, previous, builder.generate_invoice_xml(record), "", "",
                              signed_xml);
    previous = std::move(hash);
    previous_number = invoice.full_invoice_number();
    previous_date = services::HashService::format_date(invoice.issue_date);
  }
  return chain;
}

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
  const std::filesystem::path root = private_folders(base);

  services::own_key_service::create(ISSUER_NIF, "Emisor Ejemplo S.L.");
  models::Invoice sample = invoice_at(0, {});
  const models::VerifactuRecord signed_record(
      {.invoice = sample,
       .hash_value = services::HashService().generate_invoice_hash(sample),
       .generation_timestamp = sample.generation_timestamp});
  const std::string signed_xml = services::XMLService().generate_invoice_xml(
      signed_record, false, true, services::own_key_service::credentials(ISSUER_NIF), true);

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
  std::filesystem::remove_all(root);
  return all_valid ? 0 : 1;
}
