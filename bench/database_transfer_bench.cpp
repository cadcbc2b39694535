// The database export and import through AppApi::call beside their bare floors: export_database
// of a store of invoices beside one SELECT of the same rows written by utils/csv, and
// import_database of a large candidate beside one sqlite3_backup of it; prints their ratios.
// Usage: bench_database_transfer_bench [invoices] [candidate MB] [base folder]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/fake_window_host.h"
#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "config/app_data.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;

// One SELECT of the exported columns, every row written by the CSV writer into one file.
long bare_export(const std::string& db, const fs::path& file) {
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open_read_only(db);
  const std::vector<std::string> header = {
      "db_id",       "invoice_series", "invoice_number", "invoice_type",  "issue_date",
      "issuer_name", "issuer_nif",     "recipient_name", "recipient_nif", "subtotal",
      "vat_total",   "total",          "aeat_status",    "hash_value",    "created_at"};
  std::string text = qv::utils::csv_line(header, ',', "\r\n");
  const qv::utils::sqlite::Rows rows = conn.execute(
      "SELECT id, invoice_series, invoice_number, invoice_type, issue_date, issuer_name, "
      "issuer_nif, recipient_name, recipient_nif, subtotal, total_vat, total_amount, "
      "aeat_status, hash_value, created_at FROM invoices ORDER BY id");
  std::vector<std::string> fields(header.size());
  for (const json& row : rows.rows) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i] = row[i].is_null()     ? ""
                  : row[i].is_string() ? row[i].get<std::string>()
                                       : row[i].dump();
    }
    text += qv::utils::csv_line(fields, ',', "\r\n");
  }
  qv::utils::write_file_atomically(file, text, 0644);
  return static_cast<long>(rows.rows.size());
}

// The whole of `source` copied into `target` by SQLite's online backup, in one step.
void bare_backup(const std::string& source, const std::string& target) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
  const int step = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
  sqlite3_backup_finish(copy);
  sqlite3_close(to);
  sqlite3_close(from);
  if (step != SQLITE_DONE) {
    std::fprintf(stderr, "bare backup failed: %d\n", step);
    std::exit(1);
  }
}

// A copy of the (still empty) live database grown with spendings to about `megabytes`.
void make_candidate(const std::string& live, const std::string& candidate, long megabytes) {
  bare_backup(live, candidate);
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(candidate);
  const long have = static_cast<long>(fs::file_size(candidate) / (1024 * 1024));
  const long rows = std::max(0L, megabytes - have) * 10;
  conn.begin();
  conn.execute(
      "INSERT INTO spendings (issue_date, base, concept) WITH RECURSIVE n(i) AS (SELECT 1 "
      "UNION ALL SELECT i + 1 FROM n WHERE i < ?) SELECT '2026-01-02', 1, hex(randomblob(52000)) "
      "FROM n",
      {rows});
  conn.commit();
}

double megabytes(const fs::path& file) {
  return static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long invoices = argc > 1 ? std::atol(argv[1]) : 100000;
  const long candidate_mb = argc > 2 ? std::atol(argv[2]) : 200;
  const qv::bench::BenchFolder run_folder("qv_database_transfer_bench", argc > 3 ? argv[3] : "");
  const fs::path& folder = run_folder.path();
  setenv("QUORVANTA_DATA_DIR", (folder / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  setenv("HOME", folder.c_str(), 1);

  qv::api::testing::FakeHost host;
  auto window = std::make_shared<qv::api::testing::FakeWindow>();
  host.open.push_back(window);
  auto api = std::make_unique<qv::api::AppApi>(nullptr, &host);
  const std::string live = api->storage_service().db_path();
  const std::string candidate = (folder / "candidate.db").string();
  make_candidate(live, candidate, candidate_mb);
  qv::bench::fill_invoices(api->storage_service(), {.rows = invoices});

  // Export: every invoice through the bridge, and one SELECT written as CSV.
  const fs::path reports = fs::path(qv::config::get_data_subdir("reports")) / "export";
  json exported;
  const double bridge_export_s = qv::bench::best_of(3, [&] {
    fs::remove_all(reports);
    exported = api->call("export_database", json::array({reports.string()}));
  });
  if (exported.value("ok", false) != true) {
    std::fprintf(stderr, "export failed: %s\n", exported.dump().c_str());
    return 1;
  }
  long selected = 0;
  const double bare_export_s =
      qv::bench::best_of(3, [&] { selected = bare_export(live, folder / "bare.csv"); });
  std::printf("invoices stored                   %ld\n", invoices);
  std::printf("export_database bridge            %.3f s\n", bridge_export_s);
  std::printf("bare SELECT + utils/csv           %.3f s (%ld rows)\n", bare_export_s, selected);
  std::printf("export ratio                      %.2f\n",
              bare_export_s > 0 ? bridge_export_s / bare_export_s : 0.0);

  // Import: a large candidate replaces the live database, beside one backup-API copy of it.
  const double live_mb = megabytes(live);
  const double candidate_size = megabytes(candidate);
  window->open_answer = candidate;
  if (api->call("pick_database_file", json::array()).value("ok", false) != true) return 1;
  // The first answer names what the candidate lacks (every live record) and the confirmation
  // that the second call sends back.
  json asked;
  const double bridge_ask_s = qv::bench::best_of(
      1, [&] { asked = api->call("import_database", json::array({candidate})); });
  if (asked.value("reason", "") != "confirm_restore") {
    std::fprintf(stderr, "import did not ask: %s\n", asked.dump().c_str());
    return 1;
  }
  json imported;
  const double bridge_import_s = qv::bench::best_of(1, [&] {
    imported = api->call("import_database", json::array({candidate, asked["confirmation"]}));
  });
  if (imported.value("ok", false) != true) {
    std::fprintf(stderr, "import failed: %s\n", imported.dump().c_str());
    return 1;
  }
  const std::string bare_target = (folder / "bare_copy.db").string();
  const double bare_import_s = qv::bench::best_of(1, [&] { bare_backup(candidate, bare_target); });
  std::printf("live database before import       %.1f MB\n", live_mb);
  std::printf("candidate database                %.1f MB\n", candidate_size);
  std::printf("import_database first answer      %.3f s\n", bridge_ask_s);
  std::printf("import_database confirmed         %.3f s\n", bridge_import_s);
  std::printf("bare sqlite3_backup               %.3f s\n", bare_import_s);
  std::printf("import ratio                      %.2f\n",
              bare_import_s > 0 ? bridge_import_s / bare_import_s : 0.0);

  api.reset();
  return 0;
}
