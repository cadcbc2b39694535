// Fills a data folder with stored invoices and events, then times the bridge's invoice list at
// two limits and its event log with the total, each beside a bare SQLite SELECT of the same rows
// with their JSON parsed.
// Usage: bench_invoice_list_bench [rows] [base folder]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "bench_folder.h"
#include "bench_timing.h"
#include "models/invoice.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

using qv::bench::best_of;
using qv::bench::Clock;

// A ratio above 1 means the bridge took longer: 0.0300 s against 0.0200 s prints 1.50. A bare time
// of zero prints 0.00 instead of dividing by it. The two row counts are printed side by side and
// not compared.
void print_ratio(const char* label, long limit, double bridge_s, double bare_s, std::size_t listed,
                 std::size_t parsed) {
  std::printf("%s limit %-5ld bridge         %.4f s (%zu rows)\n", label, limit, bridge_s, listed);
  std::printf("%s limit %-5ld bare SELECT    %.4f s (%zu rows)\n", label, limit, bare_s, parsed);
  std::printf("%s limit %-5ld ratio          %.2f\n", label, limit,
              bare_s > 0 ? bridge_s / bare_s : 0.0);
}

// Event rows as the event log stores them, each with a signed document of a few kilobytes.
void fill_events(qv::services::StorageService& store, long rows) {
  // The document is 3,033 bytes long, so the default 100,000 rows add about 300 MB to the table.
  // The bare event SELECT in main leaves signed_xml out, so this weight lies in the rows it passes
  // over and not in its result.
  const std::string document = "<RegistroEvento>" + std::string(3000, 'x') + "</RegistroEvento>";
  qv::utils::sqlite::Connection conn = store.get_connection();
  // One transaction holds the whole fill; without it SQLite would commit each INSERT by itself.
  conn.begin();
  for (long i = 0; i < rows; ++i) {
    char stamp[40];
    // Row i is stamped i seconds after the start of the month: i = 90061 gives
    // 2025-01-02T01:01:01+01:00. Stamps rise with i, and the day stays within January up to
    // 2,678,400 rows.
    std::snprintf(stamp, sizeof stamp, "2025-01-%02ldT%02ld:%02ld:%02ld+01:00", 1 + i / 86400,
                  i / 3600 % 24, i / 60 % 60, i % 60);
    // origin_device_id is not named here, so the rows take the column's default, and the bare
    // event queries in main filter on that column being ''. The event_detail and system_info
    // values must stay non-empty JSON objects, because main counts a row only when both parse to
    // something.
    conn.execute(
        "INSERT INTO eventos (issuer_nif, event_type, event_detail, hash_value, previous_hash, "
        "previous_event_id, is_first_record, generation_timestamp, timezone_offset, "
        "system_info, signed_xml) VALUES ('B12345674', 'SIF_APAGADO', ?, ?, '', '', 0, ?, "
        "'01', ?, ?)",
        {R"({"version": "1.0", "reason": "bench"})", "H" + std::to_string(i), stamp,
         R"({"nombre_razon": "Bench", "nif": "B12345674", "version": "1.0"})", document});
  }
  conn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is not a number; both fills then store nothing.
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const qv::bench::BenchFolder run_folder("qv_invoice_list_bench", argc > 2 ? argv[2] : "");
  const std::filesystem::path& folder = run_folder.path();
  // Both variables are set before the AppApi is built, so whatever it reads from them at start
  // lies in this run's folder. The final 1 replaces a value already in the environment.
  setenv("QUORVANTA_DATA_DIR", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);

  qv::api::AppApi api(nullptr);
  qv::services::StorageService& store = api.storage_service();
  qv::models::InvoiceFields fields;
  fields.issuer.nif = "B12345674";
  fields.issuer.name = "Bench";
  fields.recipient.name = "Cliente";
  fields.invoice_series = "A";
  fields.items.push_back(qv::models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
  // Empty for the first invoice, which has no predecessor. After that each row carries the hash
  // before it: invoice number 3 is saved with hash H2 and previous hash H1.
  std::string previous;
  for (long i = 0; i < rows; ++i) {
    qv::models::Invoice invoice(fields);
    invoice.invoice_number = std::to_string(i + 1);
    std::string hash = "H" + std::to_string(i);
    store.save_invoice(invoice, hash, previous);
    // The move comes after save_invoice has used the hash; the next turn builds a new one.
    previous = std::move(hash);
  }

  std::printf("rows stored                 %ld\n", rows);
  for (long limit : {100L, 5000L}) {
    std::size_t listed = 0;
    const double bridge_s = best_of(5, [&] {
      listed = api.call("get_invoice_list", {nullptr, nullptr, nullptr, limit})["rows"].size();
    });
    std::size_t parsed = 0;
    const double bare_s = best_of(5, [&] {
      // The connection is taken inside the timed lambda, so its cost counts for the bare side in
      // each run.
      qv::utils::sqlite::Connection conn = store.get_connection();
      // The id breaks ties between equal timestamps, so the LIMIT cuts at a definite row.
      const auto result = conn.execute(
          "SELECT id, invoice_data, hash_value, previous_hash, aeat_status, origin_device_id, "
          "store_id, annulled FROM invoices "
          "ORDER BY generation_timestamp DESC, id DESC LIMIT ?",
          {limit});
      // Reset in each run, since the lambda is repeated and the count would otherwise add up over
      // the runs.
      parsed = 0;
      for (const auto& row : result.rows) {
        parsed += nlohmann::ordered_json::parse(row[1].get<std::string>()).size() > 0;
      }
    });
    print_ratio("invoices", limit, bridge_s, bare_s, listed, parsed);
  }

  // The events are written after the invoice timings, so their volume does not weigh on those
  // figures.
  fill_events(store, rows);
  std::printf("events stored               %ld\n", rows);
  for (long limit : {500L, 5000L}) {
    std::size_t listed = 0;
    int64_t bridge_total = 0;
    const double bridge_s = best_of(5, [&] {
      const auto answer = api.call("get_event_log", {"", "", "", "", limit});
      listed = answer["events"].size();
      bridge_total = answer["total"].get<int64_t>();
    });
    std::size_t parsed = 0;
    int64_t bare_total = 0;
    const double bare_s = best_of(5, [&] {
      qv::utils::sqlite::Connection conn = store.get_connection();
      const auto result = conn.execute(
          "SELECT id, issuer_nif, event_type, event_detail, hash_value, previous_hash, "
          "previous_event_id, is_first_record, generation_timestamp, timezone_offset, "
          "system_info, created_at, origin_device_id, store_id FROM eventos "
          "WHERE origin_device_id = '' ORDER BY generation_timestamp DESC, id DESC LIMIT ?",
          {limit});
      // The count ignores the LIMIT: it covers the filtered rows of the whole table even when 500
      // are listed. It is part of the timed work because the bridge's answer carries a total too.
      bare_total = conn.query_value("SELECT COUNT(*) FROM eventos WHERE origin_device_id = ''")
                       .get<int64_t>();
      parsed = 0;
      for (const auto& row : result.rows) {
        // The && is evaluated before the +=, so a row adds 1 at most, and only if both documents
        // are non-empty. Columns count from 0: 3 is event_detail and 10 is system_info.
        parsed += nlohmann::ordered_json::parse(row[3].get<std::string>()).size() > 0 &&
                  nlohmann::ordered_json::parse(row[10].get<std::string>()).size() > 0;
      }
    });
    print_ratio("events  ", limit, bridge_s, bare_s, listed, parsed);
    // The casts make the arguments match %lld whatever type int64_t is on the platform.
    std::printf("events   limit %-5ld totals         %lld bridge, %lld bare\n", limit,
                static_cast<long long>(bridge_total), static_cast<long long>(bare_total));
  }
  return 0;
}
