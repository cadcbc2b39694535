// Bank reconciliation at scale: preview and commit of a statement of 5,000 credits, each naming
// an invoice by its RF reference, against 20,000 open invoices, beside parsing the file alone, a
// bare loop finding every RF reference in every compact movement text, and bare INSERTs of
// 5,000 rows in the same kind of database file, each committed and in one transaction; parsing
// beside a bare line scan (the file read, its lines cut, amounts and dates read as numbers); then
// the peak memory of parsing a statement of 16 MiB into its records beside the file's size, in a
// child process.
// Usage: bench_reconciliation_bench [base folder]
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_child.h"
#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_norma43.h"
#include "bench_timing.h"
#include "services/collections/collection_service.h"
#include "services/collections/norma43_parser.h"
#include "services/collections/payment_service.h"
#include "services/collections/reconciliation_service.h"
#include "services/store/storage_service.h"
#include "utils/payment_references.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;
using qv::bench::best_of;
using qv::bench::Clock;
using qv::bench::seconds_since;

constexpr long INVOICES = 20000;
constexpr long CREDITS = 5000;

void print_ratio(const char* label, double ours, double bare, const char* bare_label) {
  std::printf("%-26s %9.4f s, %-26s %9.4f s, ratio %7.2f\n", label, ours, bare_label, bare,
              bare > 0 ? ours / bare : 0.0);
}

// A statement of `credits` credits of 121.00 on 1 to 28 February 2026, the n-th naming invoice
// A-<4n-1> by its RF reference.
std::string statement(long credits) {
  return qv::bench::norma43_statement(credits, [](long n) {
    return "TRANSF " + qv::utils::invoice_payment_reference("A-" + std::to_string(4 * n - 1));
  });
}

// The floor of parsing: the file read, cut into lines, and each movement's amount and dates
// read as numbers.
std::size_t bare_line_scan(const fs::path& path) {
  std::string text(fs::file_size(path), '\0');
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const std::size_t read = std::fread(text.data(), 1, text.size(), file);
  std::fclose(file);
  text.resize(read);
  std::size_t movements = 0;
  int64_t sum = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("22") && line.size() >= 42) {
      int64_t amount = 0;
      int op_date = 0;
      int value_date = 0;
      std::from_chars(line.data() + 28, line.data() + 42, amount);
      std::from_chars(line.data() + 10, line.data() + 16, op_date);
      std::from_chars(line.data() + 16, line.data() + 22, value_date);
      sum += amount + op_date + value_date;
      ++movements;
    }
    start = end + 1;
    if (start < text.size() && text[start] == '\n' && text[start - 1] == '\r') ++start;
  }
  return sum > 0 ? movements : 0;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const qv::bench::BenchFolder run_folder("qv_reconciliation_bench", argc > 1 ? argv[1] : "");
  const fs::path& root = run_folder.path();
  ::setenv("QUORVANTA_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  auto store = std::make_shared<qv::services::StorageService>((root / "invoices.db").string());
  qv::bench::fill_invoices(*store, {.rows = INVOICES});
  auto payments = std::make_shared<qv::services::PaymentService>(store);
  qv::services::CollectionService collections(store, payments);
  qv::services::ReconciliationService service(*store, collections);
  const fs::path path = root / "statement.n43";
  write_file(path, statement(CREDITS));
  std::printf("open invoices %ld, credits %ld, file %ju bytes\n", INVOICES, CREDITS,
              static_cast<std::uintmax_t>(fs::file_size(path)));

  std::string raw;
  std::size_t parsed_movements = 0;
  const double parse_s = best_of(3, [&] {
    parsed_movements = qv::services::load_norma43_statement(path, raw).movements.size();
  });
  std::size_t scanned = 0;
  const double scan_s = best_of(3, [&] { scanned = bare_line_scan(path); });
  json parsed;
  const double json_s = best_of(3, [&] { parsed = qv::services::parse_norma43(path); });
  std::printf("movements parsed %zu, scanned %zu\n", parsed_movements, scanned);
  print_ratio("statement parse", parse_s, scan_s, "bare line scan");
  print_ratio("parse_norma43 (JSON)", json_s, scan_s, "bare line scan");

  // Peak memory of parsing a statement just under the size cap.
  const fs::path big = root / "big.n43";
  // Each credit is two lines, each block adds two, the end record one.
  long big_credits =
      static_cast<long>(qv::services::MAX_STATEMENT_BYTES / qv::bench::NORMA43_LINE - 1) / 2;
  while (statement(big_credits).size() > qv::services::MAX_STATEMENT_BYTES) --big_credits;
  write_file(big, statement(big_credits));
  const double size_mb = static_cast<double>(fs::file_size(big)) / (1024.0 * 1024.0);
  const qv::bench::Phase idle = qv::bench::in_child([] { return 0.0; });
  const qv::bench::Phase parse = qv::bench::in_child([&] {
    const auto start = Clock::now();
    std::string bytes;
    if (!qv::services::load_norma43_statement(big, bytes).ok()) std::exit(3);
    return seconds_since(start) * 1000.0;
  });
  const double used_mb = static_cast<double>(parse.peak_kb - idle.peak_kb) / 1024.0;
  std::printf("parse 16 MiB: file %.1f MiB, %.0f ms, peak RSS +%.1f MiB, ratio to file %.2f\n",
              size_mb, parse.ms, used_mb, used_mb / size_mb);
  std::size_t found = 0;
  const auto credits = qv::services::split_movements(parsed["accounts"]).first;
  const double rf_s = best_of(3, [&] {
    found = 0;
    for (const json& mov : credits) {
      found += qv::utils::find_rf_references(
                   qv::services::reconciliation_compact(mov.value("text", json())))
                   .size();
    }
  });
  json preview;
  const double preview_s = best_of(3, [&] { preview = service.preview(path.string()); });
  if (!preview["ok"].get<bool>()) {
    std::printf("preview failed: %s\n", preview.dump().c_str());
    return 1;
  }
  // Shown before the commit, which takes far longer.
  print_ratio("preview", preview_s, json_s, "parsing alone");
  std::fflush(stdout);
  json decisions = json::array();
  for (const json& row : preview["credits"]) {
    if (!row["checked"].get<bool>()) continue;
    decisions.push_back({{"fingerprint", row["fingerprint"]},
                         {"action", "match"},
                         {"invoice_id", row["proposal"]["invoice_id"]},
                         {"amount", row["proposal"]["apply_amount"]},
                         {"kind", row["kind"]}});
  }
  const auto commit_start = Clock::now();
  const json committed = service.commit(path.string(), decisions);
  const double commit_s = seconds_since(commit_start);
  if (!committed["ok"].get<bool>()) {
    std::printf("commit failed: %s\n", committed["errors"].dump().c_str());
    return 1;
  }
  std::printf("references found %zu, ticked %zu, matched %s, errors %zu\n", found, decisions.size(),
              committed["matched"].dump().c_str(), committed["errors"].size());

  const fs::path bare_db = root / "bare.db";
  const double insert_s = [&] {
    qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(bare_db.string());
    conn.execute(
        "CREATE TABLE rows (id INTEGER PRIMARY KEY, fingerprint TEXT UNIQUE, amount REAL, "
        "text TEXT)");
    conn.commit();
    const auto start = Clock::now();
    for (long i = 0; i < CREDITS; ++i) {
      conn.execute("INSERT INTO rows (fingerprint, amount, text) VALUES (?, ?, ?)",
                   {"F" + std::to_string(i), 121.0, "TRANSF"});
      conn.commit();
    }
    return seconds_since(start);
  }();
  // The same rows in one transaction, as the commit writes a batch.
  const double batched_s = [&] {
    qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(bare_db.string());
    conn.execute("DELETE FROM rows");
    conn.commit();
    const auto start = Clock::now();
    conn.begin_immediate();
    for (long i = 0; i < CREDITS; ++i) {
      conn.execute("INSERT INTO rows (fingerprint, amount, text) VALUES (?, ?, ?)",
                   {"F" + std::to_string(i), 121.0, "TRANSF"});
    }
    conn.commit();
    return seconds_since(start);
  }();
  print_ratio("preview", preview_s, rf_s, "bare RF reference loop");
  print_ratio("commit", commit_s, insert_s, "bare INSERT+COMMIT x5000");
  print_ratio("commit", commit_s, batched_s, "bare INSERT x5000, 1 COMMIT");
  std::printf("commit of %zu matches: %.2f s (goal 10 s)\n", decisions.size(), commit_s);

  // The preview's growth with the open invoices: a statement of 1,000 credits of 121.00, the odd
  // ones naming an invoice by its RF reference, the even ones only the customer, against 1,000
  // and 100,000 open invoices of 121.00; with the page of 500 open invoices the finance screen
  // shows, and with the whole list of them.
  for (const long open : {1000L, 100000L}) {
    const fs::path folder = root / ("growth-" + std::to_string(open));
    fs::create_directories(folder);
    const auto grown = std::make_shared<qv::services::StorageService>((folder / "invoices.db").string());
    qv::bench::fill_invoices(*grown, {.rows = open});
    const auto grown_payments = std::make_shared<qv::services::PaymentService>(grown);
    const qv::services::CollectionService grown_collections(grown, grown_payments);
    const qv::services::ReconciliationService grown_service(*grown, grown_collections);
    const fs::path named = folder / "statement.n43";
    write_file(named, qv::bench::norma43_statement(1000, [&](long n) {
                 return n % 2 == 1 ? "TRANSF " + qv::utils::invoice_payment_reference(
                                                     "A-" + std::to_string(n * (open / 1000)))
                                   : std::string("TRANSF CLIENTE");
               }));
    // The first read settles the kept list of open invoices; the figures are of the reads after.
    grown_service.preview(named.string(), qv::services::OpenInvoicePage{.limit = 500});
    json paged;
    const double paged_s = best_of(3, [&] {
      paged = grown_service.preview(named.string(), qv::services::OpenInvoicePage{.limit = 500});
    });
    const double whole_s = best_of(3, [&] { grown_service.preview(named.string()); });
    std::printf("preview of 1,000 credits, %6ld open: page of 500 %8.1f ms, whole list %8.1f ms, "
                "ticked %ld\n",
                open, paged_s * 1000.0, whole_s * 1000.0, paged["auto_count"].get<long>());
  }

  return 0;
}
