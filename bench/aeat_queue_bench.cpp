// The submission queue draining a backlog of pending records to the tests' stand-in agency
// (client-certificate TLS on 127.0.0.1, one answer line per record, no wait asked), beside a
// bare client posting the same envelopes over the same TLS; prints the database's size per
// 1,000 records before and after the queue stored the answers.
// Usage: bench_aeat_queue_bench [records] [base folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_folder.h"
#include "bench_timing.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_aeat_client.h"
#include "services/store/storage_service.h"
#include "support/aeat_stand_in.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace {

// The database file, its write-ahead log folded in first, in MB per 1,000 records.
double megabytes_per_thousand(const std::filesystem::path& db, long records) {
  // The connection is a temporary and closes at the end of this statement, before the size is
  // read.
  qv::utils::sqlite::Connection::open(db.string()).execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto bytes = static_cast<double>(std::filesystem::file_size(db));
  // A file of 25 MB with 5,000 records gives 25 x 1000 / 5000 = 5.0. The count must not be zero.
  return bytes / (1024.0 * 1024.0) * 1000.0 / static_cast<double>(records);
}

using qv::bench::Clock;
using qv::bench::seconds_since;
namespace services = qv::services;

// The same NIF goes into every record and into the subject of the client certificate.
const std::string ISSUER = "B12345678";
const std::string PASSWORD = "bench";

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 5000;
  const qv::bench::BenchFolder run_folder("qv_aeat_queue_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  // Comes after both variables are set, so a configuration located through XDG_CONFIG_HOME is
  // written in the run folder and not in the user's own.
  qv::config::SecureConfig().set("verifactu_mode", "preproduction");

  const std::filesystem::path db = folder / "invoices.db";
  services::StorageService store(db.string());
  // Links the chain: each record is saved with the hash of the one before, and the first with an
  // empty string.
  std::string previous;
  for (long i = 1; i <= records; ++i) {
    qv::models::InvoiceFields fields;
    fields.invoice_series = "A";
    const std::string digits = std::to_string(i);
    // Pads to six digits, 42 to 000042. The `min` keeps the unsigned subtraction from wrapping
    // once the number has more than six digits.
    fields.invoice_number = std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits;
    fields.issuer.nif = ISSUER;
    fields.issuer.name = "Bench";
    fields.recipient.nif = "12345678Z";
    fields.recipient.name = "Cliente";
    fields.invoice_type = "F1";
    fields.environment = "preproduction";
    fields.generation_timestamp = qv::models::RecordTimestamp(qv::utils::now_madrid());
    fields.items.push_back(qv::models::InvoiceItem(
        {.description = "line", .quantity = 1, .unit_price = 100.0, .vat_rate = 21.0}));
    // A unique label instead of a computed digest, so the fill spends no time hashing.
    const std::string hash = "H" + digits;
    store.save_invoice(qv::models::Invoice(fields), hash, previous);
    previous = hash;
  }

  // Schema checks of each request are the tests' business, not the figure's.
  qv::testing::AeatStandIn stand_in(folder, /*check_requests=*/false);
  stand_in.answer_lines([](const std::string&) { return qv::testing::LineVerdict{}; }, "0");
  qv::testing::CertSpec holder;
  holder.subject = {{"CN", "BENCH - " + ISSUER}, {"serialNumber", "IDCES-" + ISSUER}};
  const std::string cert =
      stand_in.ca().client_p12(folder / "issuer.p12", PASSWORD, holder).string();

  services::QueueEnvironment environment{.endpoints = stand_in.endpoints(),
                                         .is_online = [](double) { return true; },
                                         .verifactu_config =
                                             [] {
                                               qv::config::VerifactuConfig identity;
                                               identity.producer_name = "Bench S.L.";
                                               identity.producer_nif = "B87654321";
                                               identity.system_name = "Quorvanta Divuvaz";
                                               identity.system_id = "01";
                                               identity.version = "1.0";
                                               identity.installation_number = "0001";
                                               return identity;
                                             },
                                         .wait_before_send = [](std::chrono::milliseconds) {}};
  // Must be taken before the queue runs, because the answers are stored in this same database.
  const double stored_mb = megabytes_per_thousand(db, records);
  services::BackgroundService queue(store, cert, PASSWORD, false, 300, {}, {}, environment);
  // The clock starts after the queue is constructed, so only the draining is timed.
  auto begin = Clock::now();
  const bool ok = queue.process_pending_invoices();
  const double queue_seconds = seconds_since(begin);
  const auto seen = stand_in.requests();
  std::printf("backlog %ld records, %zu envelopes, all accepted: %s\n", records, seen.size(),
              ok ? "yes" : "no");

  const services::AEATService client(false, false, stand_in.endpoints());
  begin = Clock::now();
  // Sends the captured bodies one after another and ignores the answers: no record is read, no
  // envelope built and nothing stored, which is the work the ratio isolates.
  for (const auto& request : seen) client.submit_invoice(request.body, cert, PASSWORD);
  const double bare_seconds = seconds_since(begin);

  // Both rates divide by records, not envelopes, so they compare directly. With 5,000 records, 2.5
  // s in the queue and 1 s bare give 2,000 and 5,000 per second, a ratio of 2.50.
  const double ours = static_cast<double>(records) / queue_seconds;
  const double bare = static_cast<double>(records) / bare_seconds;
  std::printf("%-34s %10.1f /s, bare client %10.1f /s, bare/queue %.2f\n", "queue records", ours,
              bare, ours > 0 ? bare / ours : 0.0);
  // The second size is measured here, once the queue has stored its answers.
  std::printf("%-34s %10.2f MB before the answers, %.2f MB after\n", "database per 1,000 records",
              stored_mb, megabytes_per_thousand(db, records));
  // The exit status follows the queue's own result, so a script notices a backlog that was not
  // fully accepted.
  return ok ? 0 : 1;
}
