// Appends chained invoice rows through save_invoice, then times the chain verification over them
// beside bare SHA-256 of the same fingerprint inputs and a bare SELECT walking the same links;
// last, the rate of the issuing path (next number, chain head, save) on the full chain.
// Usage: bench_storage_chain_bench [rows] [base folder]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_chain_floor.h"
#include "bench_folder.h"
#include "bench_timing.h"
#include "models/invoice.h"
#include "services/store/storage_service.h"
#include "utils/pkcs12.h"
#include "utils/text_case.h"

namespace {

using qv::bench::Clock;
using qv::bench::seconds_since;

// A fingerprint as the chain stores it: upper-case hexadecimal SHA-256.
std::string sha256_hex(const std::string& input) {
  return qv::utils::ascii_upper(qv::utils::sha256_hex(input));
}

// Only the number and the previous fingerprint vary. The first record has an empty `previous`,
// leaving nothing between "&Huella=" and the next field. The amounts match the invoice line set up
// in main: 100.10 at 21% gives 21.02 of tax and 121.12 in total.
std::string fingerprint_input(const std::string& number, const std::string& previous) {
  return "IDEmisorFactura=B12345678&NumSerieFactura=A-" + number +
         "&FechaExpedicionFactura=05-03-2026&TipoFactura=F1&CuotaTotal=21.02&ImporteTotal=121.12"
         "&Huella=" +
         previous + "&FechaHoraHusoGenRegistro=2026-03-05T10:00:00+01:00";
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const qv::bench::BenchFolder run_folder("qv_storage_chain_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  qv::services::StorageService store((folder / "invoices.db").string());

  // Every invoice of the run is built from these fields and differs only in its number. The
  // issuer's NIF has to equal the one in fingerprint_input and the one passed to the verification
  // and the bare walk.
  qv::models::InvoiceFields fields;
  fields.issuer.nif = "B12345678";
  fields.issuer.name = "Bench";
  fields.invoice_series = "A";
  fields.items.push_back(qv::models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
  std::vector<std::string> inputs;
  // Reserved up front so that the vector does not reallocate inside the timed append loop. The
  // inputs are kept to be hashed again later on their own.
  inputs.reserve(static_cast<size_t>(rows));

  std::string previous;
  auto make = [&](long i) {
    qv::models::Invoice invoice(fields);
    std::string number = std::to_string(i + 1);
    // Pads to six digits: i = 0 gives 000001. The size test comes first because 6 - size is
    // unsigned and would wrap round for a number of seven digits or more.
    invoice.invoice_number = std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number;
    return invoice;
  };
  const auto append_start = Clock::now();
  for (long i = 0; i < rows; ++i) {
    qv::models::Invoice invoice = make(i);
    // The input must be built while `previous` still holds the preceding row's fingerprint. `hash`
    // becomes the new `previous` only after the save, since the move leaves it without a usable
    // value. The append time therefore covers building and hashing as well as saving.
    inputs.push_back(fingerprint_input(invoice.invoice_number, previous));
    std::string hash = sha256_hex(inputs.back());
    store.save_invoice(invoice, hash, previous);
    previous = std::move(hash);
  }
  const double append_s = seconds_since(append_start);

  const auto verify_start = Clock::now();
  // Runs before the issuing loop adds its rows, so the time covers exactly the rows appended
  // above. The result also decides the exit code.
  const bool valid = store.verify_hash_chain("B12345678");
  const double verify_s = seconds_since(verify_start);

  const auto hash_start = Clock::now();
  // Adding up the first character of each hash and printing the sum gives the results a use, so
  // the compiler cannot drop the hashing being timed.
  size_t checksum = 0;
  for (const std::string& input : inputs) checksum += sha256_hex(input)[0];
  const double hash_s = seconds_since(hash_start);

  const double bare_s =
      qv::bench::bare_chain_seconds((folder / "invoices.db").string(), "B12345678", false);

  // The issuing path reads the next number and the head from the stored rows at every append.
  constexpr long ISSUES = 200;
  const auto issue_start = Clock::now();
  for (long i = 0; i < ISSUES; ++i) {
    qv::models::Invoice invoice(fields);
    // Each pass depends on the save of the one before: without it the store would hand out the
    // same number and the same head again. The fingerprint is then computed over the head just
    // read, and that same head is saved as the link.
    invoice.invoice_number = store.get_next_invoice_number(2026, "F1", "A", "B12345678").number;
    const auto head = store.get_last_invoice_hash("B12345678", "local_compliance");
    store.save_invoice(invoice,
                       sha256_hex(fingerprint_input(invoice.invoice_number, head.hash_value)),
                       head.hash_value);
  }
  const double issue_s = seconds_since(issue_start);

  std::printf("rows                        %ld\n", rows);
  std::printf("appends (save_invoice)      %.1f rows/s (%.3f s)\n", rows / append_s, append_s);
  std::printf("chain verification          %.3f s (%s)\n", verify_s, valid ? "valid" : "INVALID");
  std::printf("bare SHA-256 of the inputs  %.3f s (checksum %zu)\n", hash_s, checksum);
  // A time of zero prints 0.00 instead of dividing by it. With 3 s of verification and 1.5 s of
  // hashing the ratio is 2.00.
  std::printf("verification / hashing      %.2f\n", hash_s > 0 ? verify_s / hash_s : 0.0);
  std::printf("bare SELECT of the links    %.3f s\n", bare_s);
  std::printf("verification / bare walk    %.2f\n", bare_s > 0 ? verify_s / bare_s : 0.0);
  std::printf("issuing path on that chain  %.1f rows/s (%ld appends)\n", ISSUES / issue_s, ISSUES);
  return valid ? 0 : 1;
}
