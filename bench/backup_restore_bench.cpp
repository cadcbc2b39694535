// A backup and a restore of a large database beside their floors, each in a child process of its
// own for its time and peak resident set. The backup's floor, measured first on the live store
// as filled: a bare `sqlite3 .backup` and a `gzip -9 | openssl enc` of the file (and, apart, the
// compacted copy of `VACUUM INTO` that a backup takes). The restore's: `openssl enc -d | gunzip`
// of that file, `PRAGMA integrity_check` and `sqlite3 .restore`; and the restore's comparison of
// the backup with the live store alone. Last, the comparison and a confirmed restore with the
// live store 1,000 records ahead of the backup.
// Usage: bench_backup_restore_bench [base folder] [invoices] [bytes of record text per invoice]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_folder.h"
#include "bench_timing.h"
#include "services/backups/backup_service.h"
#include "services/backups/restore_preview.h"
#include "services/store/storage_service.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;

struct Phase {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process: its time and peak resident set.
Phase in_child(const std::function<void()>& work) {
  const auto start = qv::bench::Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return {qv::bench::seconds_since(start), usage.ru_maxrss};
}

// Record text that compresses about as the stored XML does.
std::string filler(uint64_t seed, size_t size) {
  static constexpr char WORDS[] =
      "<sum1:Huella>ABCDEF0123456789</sum1:Huella><sum1:NIF>B1234</sum1:NIF>";
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = (seed >> 60) < 4 ? static_cast<char>('A' + (seed >> 40) % 26)
                              : WORDS[i % (sizeof WORDS - 1)];
  }
  return out;
}

// Invoices `first` to `last` of one chain, their amount columns those of their (empty) data, as
// the program stores them: an open then fills their record amounts once, and a restore's open
// of the copy finds none to fill.
void fill(const std::string& db, int first, int last, size_t text_bytes) {
  qv::utils::sqlite::Connection conn = qv::utils::sqlite::Connection::open(db);
  conn.begin();
  std::string previous = first > 1 ? qv::utils::sha256_hex(std::to_string(first - 1)) : "";
  for (int i = first; i <= last; ++i) {
    std::string hash = qv::utils::sha256_hex(std::to_string(i));
    conn.execute(
        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
        "invoice_type, issuer_nif, environment, hash_value, previous_hash, invoice_data, "
        "xml_content, aeat_status, subtotal, total_vat, total_amount) VALUES ('A', ?, ?, "
        "'2025-03-01T10:00:00', 'F1', 'B12345678', 'local_compliance', ?, ?, '{}', ?, 'Local', 0, "
        "0, "
        "0)",
        {std::to_string(i), "A-" + std::to_string(i), hash, previous, filler(i, text_bytes)});
    previous = std::move(hash);
  }
  conn.commit();
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv_backup_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  const int invoices = argc > 2 ? std::atoi(argv[2]) : 200000;
  const size_t text_bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  fs::create_directories(folder / "data");
  setenv("QUORVANTA_DATA_DIR", (folder / "data").c_str(), 1);
  const std::string db = (folder / "data" / "invoices.db").string();
  { qv::services::StorageService store(db); }
  fill(db, 1, invoices, text_bytes);
  { qv::services::StorageService store(db); }
  const double db_mb = static_cast<double>(fs::file_size(db)) / 1048576.0;

  const qv::services::BackupOptions options{
      .db_path = db, .password = "bench password", .backup_dir = (folder / "backups").string()};
  fs::create_directories(folder / "backups");
  // The floors first, on the live store as filled: the restore below replaces it with the
  // backup's compacted copy.
  const std::string copy = (folder / "plain.db").string();
  const Phase sqlite_copy = in_child([&] {
    if (run("sqlite3 '" + db + "' \".backup '" + copy + "'\"") != 0) ::_exit(5);
  });
  const Phase openssl_enc = in_child([&] {
    if (run("gzip -9 -c '" + db +
            "' | openssl enc -aes-256-ctr -pbkdf2 -iter 100000 -pass "
            "pass:bench -out '" +
            (folder / "plain.enc").string() + "'") != 0) {
      ::_exit(6);
    }
  });
  // What compacting the copy costs beyond the bare page copy.
  const std::string compact = (folder / "compact.db").string();
  const Phase sqlite_vacuum = in_child([&] {
    if (run("sqlite3 '" + db + "' \"VACUUM INTO '" + compact + "'\"") != 0) ::_exit(7);
  });
  std::string backup_file;
  const Phase backup = in_child([&] {
    qv::services::BackupService service(options);
    const json made = service.create_backup(false);
    if (made["success"] != true) ::_exit(3);
  });
  for (const auto& entry : fs::directory_iterator(folder / "backups")) backup_file = entry.path();
  const Phase restore = in_child([&] {
    qv::services::BackupService service(options);
    if (service.restore_backup(backup_file)["success"] != true) ::_exit(4);
  });
  // A restore's floor: that file decrypted and unpacked, checked whole and copied over a store
  // of the same size.
  const std::string unpacked = (folder / "unpacked.db").string();
  const Phase restore_floor = in_child([&] {
    if (run("openssl enc -d -aes-256-ctr -pbkdf2 -iter 100000 -pass pass:bench -in '" +
            (folder / "plain.enc").string() + "' | gunzip > '" + unpacked + "' && sqlite3 '" +
            unpacked + "' 'PRAGMA integrity_check' > /dev/null && sqlite3 '" + copy +
            "' \".restore '" + unpacked + "'\"") != 0) {
      ::_exit(8);
    }
  });
  // The restore's comparison alone, of that unpacked copy with the live store, and again with
  // the live store 1,000 records ahead.
  const auto compare = [&] {
    return in_child([&] { qv::services::compare_for_restore(unpacked, db, backup_file); });
  };
  const Phase compared = compare();
  fill(db, invoices + 1, invoices + 1000, text_bytes);
  const Phase compared_ahead = compare();
  // A confirmed restore of the backup over that store, the confirmation answered beforehand.
  const std::string confirmation =
      qv::services::BackupService(options).describe_backup(backup_file).value("confirmation", "");
  const Phase restored_ahead = in_child([&] {
    qv::services::BackupService service(options);
    if (service.restore_backup(backup_file, confirmation)["success"] != true) ::_exit(9);
  });
  fmt::print("database: {:.1f} MB, {} invoices; backup file {:.1f} MB\n", db_mb, invoices,
             static_cast<double>(fs::file_size(backup_file)) / 1048576.0);
  const auto line = [](const char* name, const Phase& p) {
    fmt::print("{:<34} {:8.2f} s  peak {:8.1f} MB\n", name, p.seconds, p.peak_kib / 1024.0);
  };
  line("sqlite3 .backup", sqlite_copy);
  line("gzip -9 | openssl enc", openssl_enc);
  line("backup (snapshot, gzip, GCM)", backup);
  line("sqlite3 VACUUM INTO", sqlite_vacuum);
  line("restore (decrypt, check, copy in)", restore);
  line("openssl -d | gunzip, check, .restore", restore_floor);
  line("restore's comparison alone", compared);
  line("comparison, live 1,000 ahead", compared_ahead);
  line("restore, live 1,000 ahead", restored_ahead);
  // The previous release took 0.86-0.95 of this floor.
  fmt::print("ratio backup / (sqlite3 .backup + gzip|openssl): {:.2f}\n",
             backup.seconds / (sqlite_copy.seconds + openssl_enc.seconds));
  // The bare copy alone: what a backup costs beyond the snapshot it cannot do without.
  fmt::print("ratio backup / sqlite3 .backup: {:.2f}\n", backup.seconds / sqlite_copy.seconds);
  fmt::print("ratio restore / sqlite3 .backup: {:.2f}\n", restore.seconds / sqlite_copy.seconds);
  fmt::print("ratio restore / (openssl -d | gunzip, check, .restore): {:.2f}\n",
             restore.seconds / restore_floor.seconds);
  fmt::print("ratio VACUUM INTO / sqlite3 .backup: {:.2f}\n",
             sqlite_vacuum.seconds / sqlite_copy.seconds);
  fmt::print("ratio restore / backup: {:.2f}\n", restore.seconds / backup.seconds);
  return 0;
}
