// Seeded sequences of restores with the writers of the files a backup carries (keys created,
// imported and deleted, record files of issues, of cancellations and of deleted invoices) racing
// them: a writer held at the chain lock
// while the restore holds it, a writer holding it while the restore waits for it, another
// process in each, and restores killed at file events then finished by a start. After each
// step: every file the restore set aside is named by its answer, as the question it confirmed
// named it; each file a writer acknowledged is in place or named as set aside with its bytes,
// and one acknowledged after the restore's comparison stays in place; no issue answers ok
// without a signature while the issuer has a key; a backup carries the store's own files and no
// copy set aside. With them, splits before backups, e-invoices made by mails and restores of
// another installation's backup of the same numbers: after each step every issued invoice is in
// the store or an archive its trail reaches (else the restore named the archive missing), each
// backup restored on a fresh installation holds them all, and every e-invoice is the one made
// for a record the store holds under its number. With them too, on this installation and on
// another whose rows take the same supplier, number and year, contract titles and quote and
// remittance numbers with other bytes, and whose backups (split before, maybe) are restored
// here: received invoices saved with their originals (by the picker and by the batch, which
// deletes the picked file) and edited to attach corrected ones, contracts created, imported,
// signed and counter-signed, quotes' signed PDFs, remittance files, another program writing
// other bytes under a row's file, received invoices deleted and a plain copy imported to get
// them back, and splits with quotes, delivery notes and recurring templates half billed.
// After each step on both installations every row opens the bytes made for it (whose hash it
// keeps) or names its document not found or not its own, no document placed in a data folder
// is lost, no two splits' archives share a name, and each backup carries every document and
// restores it on a fresh installation. The census holds the list of those writers against the
// sources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "config/stored_paths.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_preview.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/einvoice/einvoice_email.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/received/spending_import_service.h"
#include "services/received/spending_service.h"
#include "services/sales/bound_document.h"
#include "services/sales/contract_service.h"
#include "services/signing/own_key_service.h"
#include "services/signing/signature_service.h"
#include "services/signing/test_certificates.h"
#include "services/store/sepa_storage.h"
#include "support/chain_lock_awaited.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/pdf_tools.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"
#include "support/source_paths.h"
#include "support/store_dump.h"
#include "utils/chain_lock.h"
#include "utils/pkcs12.h"
#include "utils/regex.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using invoice_test::SPANISH_NIF;
using qv::testing::read_file;
using qv::testing::write_file;

const std::string KEY = std::string("keys/own_") + SPANISH_NIF + ".p12";
constexpr const char* KEY_PASSPHRASE = "key backup 123";
constexpr const char* WAY_OUT = "import the key's backup again or replace the key";
constexpr const char* SUPPLIER = "B76543210";

// The writers of the carried files, each an act of the sequences (or, where it writes no
// carried file, why not), with the census patterns that find them in the sources. Each writes
// under the carried files' gate (utils::CarriedFilesWrite: the chain lock, refused while a killed
// restore keeps the writes closed); the record writers take it as InvoiceService's
// carried_files_write:
//   issue (InvoiceService::issue, reached by create_invoice, the batch, sales-note invoicing, a
//     rectificative, a quote's conversion and the agent's and page's issue): stages its record
//     file in invoices/local_xml or aeat_xml and places it once committed ...... act "issue"
//   annulment: the same staging, signed as the issue ........................... act "annul"
//   correction of a rejected record: the issue's staging, in the sending modes only (aeat_xml),
//     which these local sequences do not run
//   settling of staged files (a service's start, and each act above first) and setting aside
//     another store's record files (the start's look for missing documents): the same gate;
//     a killed restore's closed writes are held against them in the set-aside tests
//   generate_invoice_xml (bridge): writes aeat_xml under CarriedFilesWrite, in the sending modes
//   own key create, import, delete (own_key_service, the bridge's members) .. acts "create key",
//     "import key", "delete key", each also in another process and racing restores; the create
//     also by the restore's report once a restore is done, for a key that came back without its
//     entry (the same act)
//   restore's finish (pending_restore) .......... acts "restore", "raced restore", "killed restore"
//   delete of an unsent invoice (InvoiceService::delete_invoice): removes the deleted record's
//     own files once its row is gone .................................... act "delete invoice"
//   backups (reading the folders) ........................................... act "back up"
//   hub pull, agent tools: write no carried file themselves (hub rows only; tools issue
//     through the issue above)
//   the carried folders named by the backup's list or by the keys folder's name: the backup,
//     the restore and its comparison, the keys' own service, and the folder lists of the
//     settings' stored paths and of the start's check, which write nothing
const std::map<std::string, int> RECORD_FOLDER_NAMES = {
    {"api/app_api_invoice_xml.cpp", 2},
    {"services/backups/backup_service.h", 2},
    {"services/issuing/invoice_service.cpp", 10},
    {"services/issuing/invoice_service.h", 8},
    {"services/issuing/invoice_service_annulment.cpp", 4},
    {"services/issuing/invoice_service_batch.cpp", 1},
    {"services/issuing/invoice_service_correction.cpp", 1},
    {"services/issuing/invoice_service_deletion.cpp", 4},
    {"services/issuing/invoice_service_files.cpp", 8},
    {"services/issuing/invoice_service_files.h", 4},
    {"services/issuing/invoice_service_issue.cpp", 6},
    {"services/sales/sales_note_service_invoicing.cpp", 1},
};
const std::map<std::string, int> RECORD_FILE_WRITES = {
    {"api/app_api_invoice_xml.cpp", 2},
    {"services/issuing/invoice_service.cpp", 3},
    {"services/issuing/invoice_service.h", 1},
    {"services/issuing/invoice_service_annulment.cpp", 3},
    {"services/issuing/invoice_service_correction.cpp", 3},
    {"services/issuing/invoice_service_files.cpp", 3},
    {"services/issuing/invoice_service_files.h", 2},
    {"services/issuing/invoice_service_issue.cpp", 5},
    {"services/signing/own_key_service.cpp", 1},
};
const std::map<std::string, int> KEY_STORE_WRITES = {
    {"api/app_api_backups.cpp", 1},
    {"api/app_api_own_key.cpp", 3},
    {"services/signing/own_key_service.cpp", 8},
    {"services/signing/own_key_service.h", 1},
};
const std::map<std::string, int> CARRIED_FILES_GATES = {
    {"api/app_api_invoice_xml.cpp", 1},
    {"services/issuing/invoice_service.cpp", 1},
    {"services/issuing/invoice_service_annulment.cpp", 1},
    {"services/issuing/invoice_service_correction.cpp", 1},
    {"services/issuing/invoice_service_deletion.cpp", 1},
    {"services/issuing/invoice_service_issue.cpp", 2},
    {"services/issuing/invoice_service_numbering.cpp", 1},
    {"services/signing/own_key_service.cpp", 3},
    {"utils/carried_files_gate.cpp", 1},
    {"utils/carried_files_gate.h", 1},
};
const std::map<std::string, int> CARRIED_FOLDER_LISTS = {
    {"api/app_api_backups.cpp", 1},
    {"config/stored_paths.cpp", 1},
    {"config/stored_paths.h", 1},
    {"services/backups/backup_service.cpp", 1},
    {"services/backups/backup_service.h", 2},
    {"services/backups/backup_service_format.cpp", 1},
    {"services/backups/backup_service_restore.cpp", 2},
    {"services/backups/live_store_version.cpp", 1},
    {"services/backups/pending_restore.cpp", 4},
    {"services/signing/own_key_service.cpp", 1},
    {"shell/store_check.cpp", 1},
};
// The writers of the documents a backup carries beside them, which the sequences make and check
// but do not race (they write outside the carried files' gate):
//   the e-invoice a mail writes at its first mail (einvoice_email::attachments) ..... act "mail"
//   the split's archive (DatabaseManager::check_and_split_if_needed, by the page and the size
//     check) ........................................................................ act "split"
//   a contract's PDF copied in at its creation, the received PDF at its import, the signed and
//     final PDFs of its signature and counter-signature .......................... act "contract"
//   a received original archived (received_files::archive) by a spending's save ... act "receive"
//     and by its edit that attaches a corrected original ...................... act "corrected"
//     and by the batch, which deletes the picked file ................................ act "batch"
//   a quote's signed PDF (set_budget_signed_pdf) ............................... act "signed quote"
//   a remittance file (set_generated) ............................................ act "remittance"
//     (these two rows are written by the store's writers with a file of the act's own bytes; the
//     signer and the SEPA file's writer are not run)
const std::map<std::string, int> DOCUMENT_WRITES = {
    {"api/app_api_backups.cpp", 1},
    {"services/backups/database_manager.cpp", 1},
    {"services/backups/database_manager.h", 1},
    {"services/einvoice/einvoice_email.cpp", 1},
    {"services/einvoice/ubl_service.h", 1},
    {"services/einvoice/ubl_service_files.cpp", 1},
    {"services/received/spending_import_service_batch.cpp", 1},
    {"services/received/spending_service.cpp", 1},
    {"services/sales/budget_service_mail.cpp", 1},
    {"services/sales/contract_service.cpp", 2},
    {"services/sales/contract_service.h", 1},
    {"services/sales/contract_service_workflow.cpp", 2},
    {"services/sepa/sepa_service.cpp", 1},
    {"services/store/sepa_storage.cpp", 1},
    {"services/store/sepa_storage.h", 1},
    {"services/store/storage_service.h", 1},
    {"services/store/storage_service_budgets.cpp", 1},
};
const std::map<std::string, int> RESTORE_MOVES = {
    {"services/backups/pending_restore.cpp", 10},
};

TEST(RestoreCarriedFilesCensus, EveryWriterOfTheCarriedFilesIsAnActOfTheSequences) {
  struct Kind {
    const char* name;
    const char* pattern;
    const std::map<std::string, int>& known;
  };
  const Kind kinds[] = {
      {"paths in the record folders",
       R"(\b(?:local|aeat)_xml_dir_?\b|"(?:invoices/)?(?:local|aeat)_xml")", RECORD_FOLDER_NAMES},
      {"record files staged, placed, settled or written",
       R"(\bstaged\.stage\(|\bstaged\.place\(\)|\bsettle_staged(?:_files)?\(|\bset_aside_foreign_records\(|write_file_atomically\([^;]*RECORD_FILE_MODE\)|\bfs::rename\(path, aside\))",
       RECORD_FILE_WRITES},
      {"the key store's writers",
       R"(\bown_keys::(?:create|import_backup|delete_)\(|\bstore_key\(|\bkeep_orphan_aside\(|\bcreate_file_atomically\(\*path|\bbool delete_\(|get_data_subdir\("keys"\))",
       KEY_STORE_WRITES},
      {"the carried files' gate taken", R"(\bCarriedFilesWrite\b(?=\s+gate\b|\())",
       CARRIED_FILES_GATES},
      {"the carried folders by the backup's list or the keys folder's name",
       R"("keys"|\bBACKUP_FILE_FOLDERS\b)", CARRIED_FOLDER_LISTS},
      {"the documents' writers",
       R"(\bwrite_new_invoice\(|\bcheck_and_split_if_needed\(|\bcopy_in\(|\bset_budget_signed_pdf\(|\bset_generated\(|\breceived_files::archive\()",
       DOCUMENT_WRITES},
      {"the restore's moves in the data folder",
       R"(\bmove_new\(|\bstarts_with\("keys/"\)|\bmake_plan\()", RESTORE_MOVES},
  };
  for (const Kind& kind : kinds) {
    EXPECT_EQ(qv::testing::census_differences(
                  kind.known, qv::testing::source_census(utils::Regex(kind.pattern))),
              "")
        << kind.name
        << ": a writer of the files a backup carries was added or moved; make it an act of the "
           "sequences below (racing a restore, killed inside one) and update this list";
  }
}

// Copies kept for the user: a restore's "<name>.pre_restore[-n]", a new key's "<name>.orphan-…".
bool set_aside_name(const std::string& name) {
  static const utils::Regex aside(R"(\.pre_restore(?:-\d+)?$|\.orphan-)");
  return aside.search(name).has_value();
}

// A file's bytes, as the sequences compare them.
std::string digest(const fs::path& file) { return utils::sha256_hex(read_file(file)); }

// The files directly in the carried folders and the split's archives, e-invoices and contracts'
// documents the sequences make, by their path in the data folder, and the digests of their bytes.
struct Carried {
  std::map<std::string, std::string> own;
  std::map<std::string, std::string> aside;
};

Carried carried_files(const fs::path& data_dir) {
  static const utils::Regex aside_suffix(R"((?:\.pre_restore(?:-\d+)?|\.orphan-.*)$)");
  Carried found;
  const auto take = [&](const fs::path& dir, const std::string& prefix, bool documents) {
    std::error_code absent;
    for (fs::directory_iterator it(dir, absent), end; !absent && it != end; it.increment(absent)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || !it->is_regular_file()) continue;
      const std::string path = prefix + name;
      if (documents && !carried_document(aside_suffix.replace_all(path, ""))) continue;
      (set_aside_name(name) ? found.aside : found.own)[path] = digest(it->path());
    }
  };
  for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
    take(data_dir / folder, std::string(folder) + "/", false);
  }
  take(data_dir, "", true);
  take(data_dir / "invoices", "invoices/", true);
  take(data_dir / "contracts", "contracts/", true);
  return found;
}

// The invoices a store holds, "<number>|<fingerprint>", anchors left out: its own, and those of
// the archives its splits emptied it into, followed in its folder from its note of the last.
// The split's archives among the files an answer names missing (its documents named apart).
json archives_named(const json& answer) {
  json archives = json::array();
  for (const json& file : answer.value("files_missing", json::array())) {
    if (file.is_string()) archives.push_back(file);
  }
  return archives;
}

struct Holding {
  std::set<std::string> store;
  std::set<std::string> rows;  // the store's and its archives'
  std::vector<std::string> archives;
  std::optional<std::string> lacking;  // the first archive noted that the folder lacks
};

std::set<std::string> invoices_of(const fs::path& db) {
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db.string());
  std::set<std::string> rows;
  for (const json& row : conn.execute("SELECT full_invoice_number || '|' || hash_value FROM "
                                      "invoices WHERE " +
                                      std::string(NOT_AN_ANCHOR))
                             .rows) {
    rows.insert(row[0].get<std::string>());
  }
  return rows;
}

std::optional<std::string> noted_archive(const fs::path& db) {
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db.string());
  const json value = conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                                      {std::string(SPLIT_ARCHIVE_KEY)});
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

Holding holding(const fs::path& db) {
  Holding held;
  held.store = invoices_of(db);
  held.rows = held.store;
  for (std::optional<std::string> name = noted_archive(db);
       name && std::find(held.archives.begin(), held.archives.end(), *name) == held.archives.end();
       name = noted_archive(db.parent_path() / held.archives.back())) {
    if (!fs::is_regular_file(db.parent_path() / *name)) {
      held.lacking = name;
      break;
    }
    held.archives.push_back(*name);
    for (const std::string& row : invoices_of(db.parent_path() / *name)) held.rows.insert(row);
  }
  return held;
}

// The archive a store notes as its last split, held or not.
std::optional<std::string> last_archive(const Holding& held) {
  return held.archives.empty() ? held.lacking : std::optional(held.archives.front());
}

// The copies a restore set aside.
std::map<std::string, std::string> restores_aside(const Carried& files) {
  std::map<std::string, std::string> found;
  for (const auto& [path, bytes] : files.aside) {
    if (path.find(".pre_restore") != std::string::npos) found.emplace(path, bytes);
  }
  return found;
}

// An installation: its store, the home whose "data" is its data folder, and its name.
struct Installation {
  fs::path db;
  fs::path home;
  std::string name;
  fs::path data() const { return db.parent_path(); }
};

// Whether `file` is the store's database of `at` or a file SQLite keeps beside it. Their bytes
// are never read through a descriptor of this process: closing it would drop the locks its own
// connections hold on them (POSIX locks belong to the process), and another process closing its
// last connection would then take the log and its index away from under them.
bool store_file(const Installation& at, const fs::path& file) {
  if (file == at.db) return true;
  for (const std::string_view suffix : utils::sqlite::COMPANION_SUFFIXES) {
    if (file == at.db.string() + std::string(suffix)) return true;
  }
  return false;
}

// A restore's source: a backup or a plain copy of the database.
struct Source {
  std::string label;
  fs::path file;
  bool encrypted = true;
  Holding held;  // the invoices of its store as it was made
  // The contracts (by their notes) whose PDF its store held as it was made, which a backup
  // carries (a contract restored from a plain copy of another store comes without its PDF, and a
  // backup of this store has none of it to carry).
  std::set<std::string> contracts;
  // The documents a backup carries, by their path in the data folder (none for a plain copy).
  std::map<std::string, std::string> documents;
};

// What a writer did, as it reports it: whether it was acknowledged, the file it wrote and the
// digest of its bytes as it left it (none for a removal), the error otherwise.
struct Written {
  bool ok = false;
  std::string file;
  std::optional<std::string> bytes;
  std::string error;
  bool signed_ = false;  // an issue's record carries a signature
  std::string invoice;   // the invoice issued or deleted, "<number>|<fingerprint>"
  json to_dict() const {
    return {{"ok", ok},       {"file", file},      {"bytes", bytes ? json(*bytes) : json()},
            {"error", error}, {"signed", signed_}, {"invoice", invoice}};
  }
  static Written from_dict(const json& value) {
    return {value.at("ok").get<bool>(),
            value.at("file").get<std::string>(),
            value.at("bytes").is_string()
                ? std::optional<std::string>(value.at("bytes").get<std::string>())
                : std::nullopt,
            value.at("error").get<std::string>(),
            value.at("signed").get<bool>(),
            value.at("invoice").get<std::string>()};
  }
  // The invoices a store held before this write, as they are after it.
  void apply(std::set<std::string>& invoices) const {
    if (!ok || invoice.empty()) return;
    if (!bytes) {
      invoices.erase(invoice);
    } else {
      invoices.insert(invoice);
    }
  }
};

enum class Writer { create_key, import_key, delete_key, issue, annul, delete_invoice };
constexpr const char* WRITER_NAMES[] = {"create key", "import key", "delete key",
                                        "issue",      "annul",      "delete invoice"};

class RestoreCarriedFilesSequenceTest : public testing::RestoreSequenceFixture,
                                        public ::testing::WithParamInterface<int>,
                                        protected qv::testing::SeededSteps {
 protected:
  void SetUp() override {
    RestoreSequenceFixture::SetUp();
    // The store's folder is the program's data folder, whose keys folder the issue reads.
    fs::create_directory_symlink(data_dir(), root() / "data");
    data_env_.emplace("QUORVANTA_DATA_DIR", root().c_str());
    for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
      fs::create_directories(data_dir() / folder);
    }
    fs::create_directories(root() / "sources");
    fs::create_directories(picked_dir());
    config::SecureConfig settings;
    ASSERT_TRUE(einvoice_email::save_settings(SPANISH_NIF, true, &settings));
    start_service();
  }

  void TearDown() override {
    fs::remove_all(picked_dir());
    data_env_.reset();
    RestoreSequenceFixture::TearDown();
  }

  fs::path keys() const { return data_dir() / "keys"; }
  // A folder of the user's beside the test's, outside every installation's folders.
  fs::path picked_dir() const { return root().string() + "-picked"; }

  // Each writer of the carried files, as the program's page or another window runs it.
  Written write(Writer writer) {
    Written done;
    try {
      config::SecureConfig settings;
      switch (writer) {
        case Writer::create_key:
          own_key_service::create(SPANISH_NIF, "Emisora", "ESP", &settings, keys());
          done.file = KEY;
          break;
        case Writer::import_key:
          own_key_service::import_backup(SPANISH_NIF, key_backup().string(), KEY_PASSPHRASE,
                                         &settings, keys());
          done.file = KEY;
          break;
        case Writer::delete_key:
          done.ok = own_key_service::delete_(SPANISH_NIF, &settings, keys());
          done.file = KEY;
          return done;
        case Writer::issue:
          return issue();
        case Writer::annul:
          return annul();
        case Writer::delete_invoice:
          return delete_invoice();
      }
      done.ok = true;
      done.bytes = digest(data_dir() / done.file);
    } catch (const std::exception& error) {
      done.error = error.what();
    }
    return done;
  }
  // An invoice to `customer` in the store `db`, of a price of its own so that no two issues
  // make the same e-invoice; the newest one's key when issued.
  static std::optional<std::string> issue_into(const fs::path& db, const std::string& customer,
                                               int price, std::string* error = nullptr,
                                               std::string* file = nullptr) {
    invoice_test::StandInRenderer renderer;
    InvoiceService::Options options;
    options.make_renderer = renderer.factory();
    InvoiceService service(std::make_shared<StorageService>(db.string()),
                           db.parent_path() / "invoices", std::move(options));
    models::Invoice invoice =
        invoice_test::invoice_for(SPANISH_NIF, "A", {invoice_test::line(price)});
    invoice.recipient.name = customer;
    const CreateInvoiceResult result = service.create_invoice(invoice, models::SystemInfo{});
    if (error) *error = result.message;
    if (file) *file = "Factura_" + invoice_files::file_stem(invoice) + ".xml";
    if (!result.success) return std::nullopt;
    const std::optional<json> row = newest(db, "invoice_type != 'ANUL'");
    return row ? std::optional(row->at("invoice_key").get<std::string>()) : std::nullopt;
  }
  Written issue() {
    std::string error;
    std::string file;
    const std::optional<std::string> issued =
        issue_into(db_file(), "Cliente Peñalara", 100 + price_, &error, &file);
    Written done = record_written(issued.has_value(), error, file);
    done.invoice = issued.value_or("");
    return done;
  }
  // The cancellation of the newest invoice not annulled; refused when there is none. The row is
  // chosen under the chain lock, so that a restore never replaces the store in between.
  Written annul() {
    const utils::ChainLock hold(db_file());
    const std::optional<json> row = newest("invoice_type != 'ANUL' AND NOT annulled");
    if (!row) return {.error = "no invoice to annul"};
    InvoiceService service(std::make_shared<StorageService>(db_file()), data_dir() / "invoices");
    const json answer = service.annul_invoice(row->at("id").get<int64_t>(), models::SystemInfo{});
    Written done = record_written(
        answer.value("success", false), answer.value("error", answer.value("reason", "")),
        invoice_files::annulment_file_name(models::Invoice::from_dict(*row)));
    if (const std::optional<json> made = newest("invoice_type = 'ANUL'"); done.ok && made) {
      done.invoice = made->at("invoice_key");
    }
    return done;
  }
  // The head of the chain deleted, with the record file its issue wrote; chosen as annul does.
  Written delete_invoice() {
    const utils::ChainLock hold(db_file());
    const std::optional<json> row = newest("1");
    if (!row) return {.error = "no invoice to delete"};
    const models::Invoice record = models::Invoice::from_dict(*row);
    InvoiceService service(std::make_shared<StorageService>(db_file()), data_dir() / "invoices");
    Written done{.file = "invoices/local_xml/" +
                         (record.invoice_type == models::ANNULMENT_TYPE
                              ? invoice_files::annulment_file_name(record)
                              : "Factura_" + invoice_files::file_stem(record) + ".xml"),
                 .invoice = row->at("invoice_key")};
    try {
      done.ok = service.delete_invoice(row->at("id").get<int64_t>());
      if (!done.ok) done.error = "not deleted";
    } catch (const std::exception& error) {
      done.error = error.what();
    }
    return done;
  }
  // The newest invoice of the chain that `where` keeps (anchors of a split never), with the
  // fields a record is read from and its key, "<number>|<fingerprint>".
  std::optional<json> newest(const std::string& where) const { return newest(db_file(), where); }
  static std::optional<json> newest(const fs::path& db, const std::string& where) {
    StorageService store(db.string());
    const json row = store.with_connection([&](utils::sqlite::Connection& conn) {
      const utils::sqlite::Rows rows = conn.execute(
          "SELECT id, full_invoice_number || '|' || hash_value FROM invoices WHERE (" + where +
          ") AND " + std::string(NOT_AN_ANCHOR) + " ORDER BY COALESCE(chain_seq, id) DESC LIMIT 1");
      return rows.empty() ? json() : json(rows.rows.front());
    });
    if (!row.is_array()) return std::nullopt;
    json found = store.get_invoice_by_id(row[0].get<int64_t>());
    found["id"] = row[0];
    found["invoice_key"] = row[1];
    return found;
  }
  // What a chained record's writer reports: its local record file, its bytes and its signature.
  Written record_written(bool ok, const std::string& error, const std::string& name) const {
    Written done{.ok = ok, .error = error};
    if (!ok) return done;
    done.file = "invoices/local_xml/" + name;
    if (!fs::exists(data_dir() / done.file)) return done;
    done.bytes = digest(data_dir() / done.file);
    done.signed_ = read_file(data_dir() / done.file).find("<ds:Signature") != std::string::npos;
    return done;
  }
  // The key backup the import reads: the issuer's key exported once.
  fs::path key_backup() const { return root() / "sources" / "key_backup.p12"; }

  // What the sequence knows after a writer's answer, and the issue's rule: a record issued
  // while the issuer has a key (an entry in the settings, or a key file) is signed; a refusal
  // for the key says the way out.
  // `counted`: its invoice is taken into what the store holds now (a raced write is counted
  // where the restore's order puts it).
  void written(Writer writer, const Written& done, const std::string& when, bool counted = true) {
    if (counted) done.apply(records_);
    step(std::string(WRITER_NAMES[static_cast<int>(writer)]) + ": " +
         (done.ok ? "ok" : "refused: " + done.error.substr(0, 160)) + when);
    if (writer == Writer::issue || writer == Writer::annul) {
      const bool has_key = entry_ || fs::exists(data_dir() / KEY);
      if (done.ok) {
        EXPECT_TRUE(done.bytes) << "the issue's record file is missing\n" << history();
        EXPECT_TRUE(!has_key || done.signed_) << "issued unsigned while the issuer has a key\n"
                                              << history();
      } else if (done.error.find("signing key") != std::string::npos) {
        EXPECT_NE(done.error.find(WAY_OUT), std::string::npos) << history();
      }
    }
    if (!done.ok) return;
    if (writer == Writer::delete_key) {
      acked_.erase(KEY);
      entry_ = false;
      return;
    }
    if (writer == Writer::delete_invoice) {
      EXPECT_FALSE(fs::exists(data_dir() / done.file))
          << done.file << " left by the delete of its record\n"
          << history();
      forget_deleted(done);
      return;
    }
    if (writer != Writer::issue && writer != Writer::annul) {
      // A restored key file without an entry goes aside for the new key, its bytes kept.
      if (const auto it = acked_.find(KEY); it != acked_.end() && it->second != *done.bytes) {
        bool kept = false;
        for (const auto& [path, bytes] : carried_files(data_dir()).aside) {
          kept = kept || (path.starts_with(KEY + ".orphan-") && bytes == it->second);
        }
        EXPECT_TRUE(kept) << "the key in place was lost by a new key\n" << history();
      }
      entry_ = true;
      if (!fs::exists(key_backup())) {
        config::SecureConfig settings;
        own_key_service::export_backup(SPANISH_NIF, key_backup().string(), KEY_PASSPHRASE,
                                       &settings);
      }
    }
    if (done.bytes) acked_[done.file] = *done.bytes;
  }

  // A deleted invoice's files, its e-invoice and signature with its record, are gone with it.
  void forget_deleted(const Written& done) {
    acked_.erase(done.file);
    const std::string einvoice =
        "invoices/" +
        einvoice_email::xml_file_name(SPANISH_NIF, done.invoice.substr(0, done.invoice.find('|')));
    acked_.erase(einvoice);
    acked_.erase(einvoice + ".p7s");
  }

  // A writer allowed by what the settings hold.
  Writer some_writer() {
    ++price_;
    switch (pick(6)) {
      case 0:
        return Writer::issue;
      case 1:
        return Writer::annul;
      case 2:
        return Writer::delete_invoice;
      default:
        break;
    }
    if (entry_) return Writer::delete_key;
    return fs::exists(key_backup()) && pick(2) == 0 ? Writer::import_key : Writer::create_key;
  }

  // The store split into an archive, as its size would split it before a backup, once nothing
  // is owed: every invoice is paid first. No two installations' archives share a name.
  void split(const Installation& at) {
    {
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(at.db.string());
      conn.execute(
          "INSERT INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', id, "
          "'in', total_amount FROM invoices WHERE invoice_type NOT LIKE 'SEED%' AND NOT annulled "
          "AND id NOT IN (SELECT source_id FROM payments WHERE source_type = 'invoice')");
      conn.commit();
    }
    if (pick(2) == 0) half_billed_before_split(at);
    const json templates = rows_of(at, "SELECT COUNT(*) FROM recurring_invoices").rows[0][0];
    const json result = DatabaseManager(at.db.string()).check_and_split_if_needed(nullptr, true);
    const std::string archive = result.value("archive_filename", "");
    step(at.name + " split: " + (result.value("split_performed", false) ? archive : result.dump()));
    if (archive.empty()) return;
    EXPECT_TRUE(archive_names_.insert(archive).second)
        << archive << " is the name of an archive made before\n"
        << history();
    if (at.name == "ours") acked_[archive] = digest(at.data() / archive);
    EXPECT_EQ(rows_of(at, "SELECT COUNT(*) FROM recurring_invoices").rows[0][0], templates)
        << "a split took recurring templates away\n"
        << history();
  }

  // Before a split, a quote whose deposit is invoiced and paid with its rest still to bill, a
  // delivery note not yet invoiced and a recurring template of two customers, one of them
  // billed: the split waits for the quote and the note by name, leaving them in the live store,
  // and goes on once they are billed in full and voided; the templates stay.
  void half_billed_before_split(const Installation& at) {
    const std::string quote = "P-HB-" + std::to_string(++documents_made_);
    const std::string note = std::to_string(documents_made_);
    {
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(at.db.string());
      const json deposit = conn.query_value(
          "SELECT MAX(id) FROM invoices WHERE invoice_type NOT LIKE 'SEED%' AND NOT annulled");
      conn.execute(
          "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
          "total_amount, status, initial_invoice_id, sync_uid) VALUES (?, '2026-03-05', '[]', "
          "700, 147, 847, ?, ?, ?)",
          {quote, deposit.is_null() ? "approved" : "initial_sent", deposit, quote});
      conn.execute(
          "INSERT INTO sales_notes (series, note_number, issue_date, customer_name, status) "
          "VALUES ('AL', ?, '2026-03-05', 'Cliente', 'delivered')",
          {note});
      for (const char* customer : {"12345678Z", "87654321X"}) {
        conn.execute(
            "INSERT INTO recurring_invoices (name, customer_nif, schedule_type, "
            "next_generation_date, last_generated_date, template_data, group_id) VALUES ('Cuota', "
            "?, 'monthly', '2026-04-01', ?, '{}', ?)",
            {std::string(customer), customer[0] == '1' ? json("2026-03-01") : json(), quote});
      }
      conn.commit();
    }
    // Each wait in its turn, unless the split waits for something else first (which it names).
    const std::pair<std::string, std::string> waits[] = {{"quotes_to_bill", quote},
                                                         {"notes_to_bill", "AL-" + note}};
    const char* finishes[] = {
        "UPDATE budgets SET final_invoice_id = COALESCE(initial_invoice_id, 0), status = "
        "'final_sent' WHERE budget_number = ?",
        "UPDATE sales_notes SET status = 'voided' WHERE series = 'AL' AND note_number = ?"};
    const std::string finished[] = {quote, note};
    for (size_t n = 0; n < 2; ++n) {
      const std::string before = qv::testing::store_dump(at.db, true);
      const json refused =
          DatabaseManager(at.db.string()).check_and_split_if_needed(nullptr, true);
      step(at.name + " split with " + waits[n].second +
           " still to bill: " + refused.dump().substr(0, 160));
      EXPECT_EQ(refused.value("split_performed", true), false) << refused << history();
      EXPECT_EQ(qv::testing::store_dump(at.db, true), before) << history();
      const std::string reason = refused.value("reason", "");
      if (reason == "quotes_to_bill" || reason == "notes_to_bill") {
        EXPECT_EQ(reason, waits[n].first) << refused << history();
        EXPECT_EQ(refused.value("documents", json::array()), json::array({waits[n].second}))
            << refused << history();
      }
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(at.db.string());
      conn.execute(finishes[n], {finished[n]});
      conn.commit();
    }
  }

  // The e-invoice a mail of one of the store's invoices attaches, made at its first mail: the
  // one made for that invoice, never another invoice's of its number.
  void mail() {
    const std::optional<json> row = random_invoice();
    if (!row) return step("mail: no invoice");
    const fs::path file = mail_of(data_dir(), *row);
    if (file.empty()) {
      ADD_FAILURE() << "no e-invoice for " << row->at("invoice_key") << "\n" << history();
      return;
    }
    const std::string path = "invoices/" + file.filename().string();
    const std::string bytes = digest(file);
    const std::string key = row->at("invoice_key");
    if (!acked_.contains(path) || acked_.at(path) != bytes) {
      // Made by this mail, unless an e-invoice of this number was left in place.
      EXPECT_FALSE(einvoices_.contains(bytes) && !einvoices_.at(bytes).contains(key))
          << path << " attached to " << key << " was made for another invoice\n"
          << history();
      einvoices_[bytes].insert(key);
      acked_[path] = bytes;
    }
    EXPECT_TRUE(einvoices_.at(bytes).contains(key))
        << path << " attached to " << key << " was made for another invoice\n"
        << history();
    step("mailed " + key);
  }
  // The e-invoice file the mail of the invoice `row` of the store in `dir` attaches.
  static fs::path mail_of(const fs::path& dir, const json& row) {
    config::SecureConfig settings;
    const std::vector<std::string> attached =
        einvoice_email::attachments(models::Invoice::from_dict(row),
                                    (dir / "invoices" / "mail.pdf").string(), nullptr, &settings);
    return attached.empty() ? fs::path() : fs::path(attached.front());
  }
  // One of the store's invoices, not a cancellation.
  std::optional<json> random_invoice() {
    StorageService store(db_file());
    const json ids = store.with_connection([&](utils::sqlite::Connection& conn) {
      json found = json::array();
      for (const json& row :
           conn.execute("SELECT id FROM invoices WHERE invoice_type != 'ANUL' AND " +
                        std::string(NOT_AN_ANCHOR) + " ORDER BY id")
               .rows) {
        found.push_back(row[0]);
      }
      return found;
    });
    if (ids.empty()) return std::nullopt;
    return newest("id = " + ids[pick(ids.size())].dump());
  }

  // --- The documents rows keep: received originals (the picker's save and the batch, which
  // deletes the picked file once archived), contracts through creation, import, signature and
  // counter-signature, quotes' signed PDFs and remittance files; on this installation and on
  // another of the same issuer, whose rows take the same supplier, number and year, the same
  // contract's title and the same quote and remittance numbers, with other bytes.

  Installation ours() const { return {db_file(), root(), "ours"}; }
  Installation theirs() const {
    return {root() / "other_home" / "other" / "invoices.db", root() / "other_home", "theirs"};
  }
  // A fresh installation, where each backup is restored once made.
  Installation fresh() const {
    return {root() / "fresh_home" / "fresh" / "invoices.db", root() / "fresh_home", "fresh"};
  }
  static void make_home(const Installation& at) {
    fs::create_directories(at.data());
    if (!fs::is_symlink(at.home / "data")) {
      fs::create_directories(at.home);
      fs::create_directory_symlink(at.data(), at.home / "data");
    }
  }
  // The key under which the sequence keeps the digests made for a document's row: a spending's
  // and a quote's replication id, a contract's notes, a remittance's creation time.
  static std::string row_key(const std::string& table, const std::string& identity) {
    return table + "|" + identity;
  }
  std::string next_label(const Installation& at) {
    return at.name + "-" + std::to_string(++documents_made_);
  }
  // A valid one-page PDF whose bytes carry `label`.
  static std::string pdf_titled(const std::string& label) {
    return qv::testing::pdf_of_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << >> >>",
         "<< /Title (" + label + ") >>"},
        "/Root 1 0 R /Info 4 0 R");
  }
  // A file placed in `at`'s data folder for the row `key`: its bytes are the row's own, and they
  // stay in that folder (in place or kept aside) whatever follows.
  void placed(const Installation& at, const std::string& key, const fs::path& file) {
    const std::string bytes = digest(file);
    own_[key].insert(bytes);
    kept_[at.name].insert(bytes);
  }
  fs::path resolved(const Installation& at, const std::string& stored) const {
    return at.data() / config::relative_form(stored).value_or(stored);
  }
  static utils::sqlite::Rows rows_of(const Installation& at, const std::string& query) {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(at.db.string());
    return conn.execute(query);
  }

  // A received invoice saved with the PDF the picker chose, which stays where it was.
  void receive(const Installation& at) {
    const std::string label = next_label(at);
    const fs::path picked = root() / "sources" / (label + ".pdf");
    write_file(picked, pdf_titled(label));
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const std::string number = one_of({"F-1", "F-2", "F-3"});
    const json made = SpendingService(std::make_shared<StorageService>(at.db.string()))
                          .create_spending({{"supplier_nif", SUPPLIER},
                                            {"supplier_name", "Proveedor SL"},
                                            {"invoice_number", number},
                                            {"issue_date", "2026-03-15"},
                                            {"base", 100.0},
                                            {"vat_rate", 21},
                                            {"issuer_nif", SPANISH_NIF},
                                            {"source", "import"},
                                            {"source_format", "pdf"},
                                            {"source_path", picked.string()}});
    step(at.name + " saved " + number + " with its original: " + made.dump().substr(0, 160));
    if (made.value("ok", false)) spending_made(at, made.at("id").get<int64_t>(), {picked});
  }
  // A batch of one UBL invoice whose bytes carry `label`, confirmed with the picked file deleted
  // once archived: the archived copy and its embedded PDF are the only ones left.
  void batch(const Installation& at) {
    const std::string label = next_label(at);
    std::string xml =
        read_file(fs::path(qv::testing::source_dir()) / "tests/fixtures/received/ubl_invoice.xml");
    const std::string number = one_of({"F-2026-7", "F-2026-8"});
    xml = utils::Regex("F-2026-7").replace_all(xml, number);
    xml = utils::Regex("Material de oficina").replace_all(xml, "Material " + label);
    xml = utils::Regex("ESB12345678").replace_all(xml, std::string("ES") + SPANISH_NIF);
    // Outside the program's folders, where the batch deletes what it archived.
    const fs::path picked = picked_dir() / (label + ".xml");
    write_file(picked, xml);
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const SpendingImportService importer(std::make_shared<StorageService>(at.db.string()),
                                         [] { return std::string(SPANISH_NIF); });
    const json preview = importer.preview_batch({picked.string()});
    json rows = json::array();
    for (const json& row : preview.value("rows", json::array())) {
      if (row.value("status", "") == "error") continue;
      rows.push_back({{"key", row["key"]},
                      {"spending", row["preview"]["spending_preview"]},
                      {"origin", row["origin"]},
                      {"origin_count", row["origin_count"]}});
    }
    const json done = importer.confirm_batch(rows, true, preview.value("staging", ""));
    step(at.name + " imported " + number + " in a batch: " + done.dump().substr(0, 160));
    if (done.value("created", 0) != 1) {
      EXPECT_TRUE(fs::exists(picked)) << "a refused batch deleted its file\n" << history();
      return;
    }
    EXPECT_FALSE(fs::exists(picked)) << history();
    spending_made(at, rows_of(at, "SELECT MAX(id) FROM spendings").rows[0][0].get<int64_t>(), {});
  }
  // The spending `id` just made keeps the hashes of the files archived for it, among them the
  // bytes of `picked` (gone, for the batch).
  void spending_made(const Installation& at, int64_t id, const std::vector<fs::path>& picked) {
    const json row = rows_of(at,
                             "SELECT sync_uid, source_path, source_sha256, attachment_path, "
                             "attachment_sha256 FROM spendings WHERE id = " +
                                 std::to_string(id))
                         .rows.at(0);
    const std::string key = row_key("spending", row[0].get<std::string>());
    for (const int column : {1, 3}) {
      const std::string stored = row[column].is_string() ? row[column].get<std::string>() : "";
      if (stored.empty()) continue;
      const fs::path file = resolved(at, stored);
      EXPECT_EQ(row[column + 1], digest(file)) << stored << " kept without its hash\n" << history();
      placed(at, key, file);
    }
    for (const fs::path& file : picked) {
      EXPECT_TRUE(own_[key].contains(digest(file))) << "the picked file was not archived\n"
                                                    << history();
    }
  }

  // A received invoice of `at` edited to attach a corrected original the picker chose, which
  // stays where it was: the archive keeps it and the row its hash, as a save does.
  void corrected_original(const Installation& at) {
    const utils::sqlite::Rows rows = rows_of(
        at, "SELECT id FROM spendings WHERE source = 'import' AND origin_device_id = ''");
    if (rows.empty()) return step(at.name + ": no received invoice to correct");
    const int64_t id = rows.rows[pick(rows.rows.size())][0].get<int64_t>();
    const std::string label = next_label(at);
    const fs::path picked = root() / "sources" / (label + ".pdf");
    write_file(picked, pdf_titled(label));
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const json done = SpendingService(std::make_shared<StorageService>(at.db.string()))
                          .update_spending(id, {{"source_path", picked.string()},
                                                {"source_format", "pdf"},
                                                {"notes", "corrected " + label}});
    step(at.name + " attached a corrected original to spending " + std::to_string(id) + ": " +
         done.dump().substr(0, 160));
    EXPECT_EQ(done.value("ok", false), true) << done << history();
    if (done.value("ok", false)) spending_made(at, id, {picked});
  }

  // A plain copy of this store, a received invoice deleted by mistake (its files stay) and the
  // copy imported to get it back: the row's own original, its bytes those the row keeps the hash
  // of, is neither set aside nor asked about, and opens once restored.
  void deleted_then_copy_restored() {
    const utils::sqlite::Rows rows = rows_of(
        ours(),
        "SELECT id, source_path, source_sha256 FROM spendings WHERE origin_device_id = '' AND "
        "source_path <> '' AND source_sha256 <> ''");
    if (rows.empty()) return step("no received original to delete");
    const json row = rows.rows[pick(rows.rows.size())];
    Source copy{.label = "copy " + std::to_string(++made_),
                .file = root() / "sources" / ("copy" + std::to_string(made_) + ".db"),
                .encrypted = false};
    qv::testing::copy_database(db_file(), copy.file);
    copy.held = holding(db_file());
    copy.contracts = contracts_with_pdf(ours());
    sources_.push_back(copy);
    {
      const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", root().c_str());
      EXPECT_EQ(SpendingService(std::make_shared<StorageService>(db_file()))
                    .delete_spending(row[0].get<int64_t>())["ok"],
                true)
          << history();
    }
    const std::string path =
        config::relative_form(row[1].get<std::string>()).value_or(row[1].get<std::string>());
    const bool own = fs::exists(data_dir() / path) && digest(data_dir() / path) == row[2];
    step("made " + copy.label + ", deleted spending " + row[0].dump() + " and imported the copy");
    const json asked = describe(copy);
    ASSERT_EQ(asked["success"], true) << asked << history();
    const Carried before = carried_files(data_dir());
    const json answer = restore(copy, asked.value("confirmation", ""));
    step("restored " + copy.label + ": " + answer.value("error", "success") + " aside " +
         answer.value("files_aside", json::array()).dump());
    expect_restored(asked, answer, before, std::nullopt, copy);
    if (own && answer["success"] == true) {
      const json aside = answer.value("files_aside", json::array());
      EXPECT_EQ(std::find(aside.begin(), aside.end(), path), aside.end())
          << path << ", the restored row's own original, set aside\n"
          << history();
      const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", root().c_str());
      EXPECT_EQ(SpendingService(std::make_shared<StorageService>(db_file()))
                    .open_original(row[0].get<int64_t>(), false,
                                   [](const std::string&) { return true; })
                    .value("ok", false),
                true)
          << path << history();
    }
  }

  // The installation's signer, as the contracts' steps use it.
  std::shared_ptr<SignatureService> signer() {
    if (!signer_) {
      qv::testing::CertSpec spec;
      spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
      const std::string p12 = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec);
      signer_ = std::make_shared<SignatureService>(certificates_, [p12] {
        return config::CertificatePair{p12, "clave"};
      });
    }
    return signer_;
  }
  // A contract's step: a draft signed, a received one counter-signed, or one made from a PDF of
  // its own bytes.
  void contract(const Installation& at) {
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const ContractService contracts(std::make_shared<StorageService>(at.db.string()), signer());
    const auto with_status = [&](models::ContractStatus status) -> std::optional<models::Contract> {
      const std::vector<models::Contract> found = contracts.get_contracts_by_status(status);
      if (found.empty()) return std::nullopt;
      return found[pick(found.size())];
    };
    struct Step {
      models::ContractStatus status;
      ContractStep (ContractService::*take)(int64_t) const;
      const char* done;
    };
    const Step steps[] = {
        {models::ContractStatus::DRAFT, &ContractService::sign_contract, "signed "},
        {models::ContractStatus::RECEIVED, &ContractService::counter_sign_contract,
         "counter-signed "}};
    const size_t which = pick(4);
    std::optional<models::Contract> made;
    std::string what;
    if (which < 2 && (made = with_status(steps[which].status))) {
      what = steps[which].done + made->title + ": " +
             (contracts.*steps[which].take)(*made->id).message;
    } else {
      // Imported signed by the other party, or created; the same titles on both installations.
      const std::string label = next_label(at);
      const fs::path source = root() / "sources" / (label + ".pdf");
      write_file(source, pdf_titled(label));
      const std::string title = "Contrato " + std::to_string(1 + pick(3));
      ContractAnswer answer;
      if (which % 2 == 0) {
        const fs::path received = root() / "sources" / (label + "_signed.pdf");
        ASSERT_TRUE(signer()->sign_pdf(source.string(), received.string(), "Firma").ok);
        answer =
            contracts.import_received_contract(title, "Proveedor", "", received.string(), label);
        what = "imported " + label + ": " + answer.message;
      } else {
        answer = contracts.create_contract(title, "Cliente", "cliente@example.com", source.string(),
                                           label);
        what = "created " + label + ": " + answer.message;
      }
      made = answer.contract;
    }
    step(at.name + " contract " + what);
    if (!made) return;
    const std::optional<models::Contract> row = contracts.get_contract(*made->id);
    ASSERT_TRUE(row && row->notes) << history();
    const std::string key = row_key("contract", *row->notes);
    for (const auto& [path, sha256] : contract_documents(*row)) {
      const fs::path file = resolved(at, path);
      if (!fs::exists(file) || own_[key].contains(digest(file))) continue;
      EXPECT_EQ(sha256, digest(file)) << path << " kept without its hash\n" << history();
      placed(at, key, file);
      if (at.name == "ours") acked_[*config::relative_form(file.string())] = digest(file);
    }
  }
  static std::vector<std::pair<std::string, std::string>> contract_documents(
      const models::Contract& row) {
    std::vector<std::pair<std::string, std::string>> found;
    if (!row.pdf_path.empty()) found.emplace_back(row.pdf_path, row.pdf_sha256);
    if (row.signed_pdf_path && !row.signed_pdf_path->empty()) {
      found.emplace_back(*row.signed_pdf_path, row.signed_pdf_sha256);
    }
    if (row.final_pdf_path && !row.final_pdf_path->empty()) {
      found.emplace_back(*row.final_pdf_path, row.final_pdf_sha256);
    }
    return found;
  }
  // The notes of the contracts of `at` whose PDF is in its data folder.
  std::set<std::string> contracts_with_pdf(const Installation& at) const {
    std::set<std::string> held;
    for (const json& row :
         rows_of(at, "SELECT notes, pdf_path FROM contracts WHERE pdf_path <> ''").rows) {
      if (fs::exists(resolved(at, row[1].get<std::string>()))) held.insert(row[0]);
    }
    return held;
  }

  // The number the store gives its next row of `table`, as its numbering does: the first two
  // installations' n-th rows take the same one.
  static std::string next_number(const Installation& at, const std::string& table) {
    return std::to_string(1 +
                          rows_of(at, "SELECT COUNT(*) FROM " + table).rows[0][0].get<int64_t>());
  }
  // A quote signed: its row keeps the signed PDF's place and hash. The n-th quote of each
  // installation takes the same number.
  void signed_quote(const Installation& at) {
    const std::string label = next_label(at);
    const std::string number = "P-2026-" + next_number(at, "budgets");
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const fs::path file = at.data() / "budgets" / (number + "_signed.pdf");
    // A file a replaced store left under that name (its row not restored) is not written over
    // here: the writers' own rule for it is not what these sequences try.
    if (fs::exists(file)) return step(at.name + ": " + file.filename().string() + " taken");
    fs::create_directories(file.parent_path());
    write_file(file, pdf_titled(label));
    {
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(at.db.string());
      conn.execute(
          "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
          "total_amount, sync_uid) VALUES (?, '2026-03-05', '[]', 0, 0, 0, ?)",
          {number, label});
      conn.commit();
    }
    const StorageService store(at.db.string());
    const int64_t id =
        rows_of(at, "SELECT id FROM budgets WHERE sync_uid = '" + label + "'").rows[0][0];
    EXPECT_TRUE(store.set_budget_signed_pdf(id, file.string(), digest(file))) << history();
    placed(at, row_key("budget", label), file);
    step(at.name + " signed quote " + number);
  }
  // A remittance file handed to the bank: the n-th of each installation takes the same name.
  void remittance(const Installation& at) {
    const std::string label = next_label(at);
    const int n = std::stoi(next_number(at, "sepa_remittances"));
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const std::string message = "REM-20260310-" + std::to_string(n);
    const std::string created = "2026-03-" + std::string(at.name == "ours" ? "10" : "11") +
                                " 10:00:" + (n < 10 ? "0" : "") + std::to_string(n);
    const fs::path file = at.data() / "remesas" / (message + ".xml");
    // A file a replaced store left under that name (its row not restored) is not written over
    // here: the writers' own rule for it is not what these sequences try.
    if (fs::exists(file)) return step(at.name + ": " + file.filename().string() + " taken");
    fs::create_directories(file.parent_path());
    write_file(file, "<Document><MsgId>" + message + "</MsgId><Of>" + label + "</Of></Document>");
    {
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(at.db.string());
      conn.execute(
          "INSERT INTO sepa_remittances (issuer_nif, msg_id, collection_date, created_at) VALUES "
          "(?, ?, '2026-03-20', ?)",
          {std::string(SPANISH_NIF), message, created});
      conn.commit();
    }
    const StorageService store(at.db.string());
    const int64_t id =
        rows_of(at, "SELECT id FROM sepa_remittances WHERE created_at = '" + created + "'")
            .rows[0][0];
    SepaStorage(store).set_generated(id, file.string());
    placed(at, row_key("remittance", created), file);
    step(at.name + " generated remittance " + message);
  }

  // Another program writes other bytes into a file under a row's name.
  void replace_bytes(const Installation& at) {
    std::vector<std::string> files;
    for (const char* query :
         {"SELECT source_path FROM spendings", "SELECT attachment_path FROM spendings",
          "SELECT pdf_path FROM contracts", "SELECT signed_pdf_path FROM contracts",
          "SELECT final_pdf_path FROM contracts", "SELECT signed_pdf_path FROM budgets"}) {
      for (const json& row : rows_of(at, query).rows) {
        // Each row keeps its place in the data folder, relative to it.
        if (row[0].is_string() && fs::exists(resolved(at, row[0].get<std::string>()))) {
          EXPECT_TRUE(fs::path(row[0].get<std::string>()).is_relative())
              << row[0] << " stored absolute\n"
              << history();
          files.push_back(row[0]);
        }
      }
    }
    if (files.empty()) return step(at.name + ": no document for another program to replace");
    const fs::path file = resolved(at, files[pick(files.size())]);
    kept_[at.name].erase(digest(file));  // the other program's doing
    write_file(file, pdf_titled("another program's " + std::to_string(++documents_made_)));
    kept_[at.name].insert(digest(file));
    if (const std::optional<std::string> path = config::relative_form(file.string());
        at.name == "ours" && path && acked_.contains(*path)) {
      acked_[*path] = digest(file);
    }
    step(at.name + ": another program replaced the bytes of " + file.string());
  }

  // The documents the rows of `at` keep, just restored by `answer`: each named missing is not in
  // the data folder, and each not there is named missing or set aside.
  void expect_documents_named(const Installation& at, const json& answer) {
    std::set<std::string> missing;
    for (const json& file : answer.value("files_missing", json::array())) {
      if (file.is_object()) missing.insert(file.at("file").get<std::string>());
    }
    const json aside = answer.value("files_aside", json::array());
    const auto set_aside = [&](const std::string& path) {
      return std::find(aside.begin(), aside.end(), path) != aside.end();
    };
    for (const char* query :
         {"SELECT source_path FROM spendings", "SELECT attachment_path FROM spendings",
          "SELECT pdf_path FROM contracts", "SELECT signed_pdf_path FROM contracts",
          "SELECT final_pdf_path FROM contracts", "SELECT signed_pdf_path FROM budgets",
          "SELECT file_path FROM sepa_remittances"}) {
      for (const json& row : rows_of(at, query).rows) {
        if (!row[0].is_string() || row[0].get<std::string>().empty()) continue;
        const std::string stored = row[0].get<std::string>();
        const std::string path = config::relative_form(stored).value_or(stored);
        if (!carried_document(path)) continue;
        const bool absent = !fs::exists(at.data() / path);
        EXPECT_TRUE(!missing.contains(path) || absent) << path << " named missing and in place\n"
                                                       << history();
        EXPECT_TRUE(!absent || missing.contains(path) || set_aside(path))
            << path << " of a restored row neither in place nor named\n"
            << answer << history();
      }
    }
  }

  // Each row of `at` opens its own documents (the bytes made for it, whose hash it keeps), or  //
  // Each row of `at` opens its own documents (the bytes made for it, whose hash it keeps), or names
  // them not found or not its own, never opening other bytes; and no file placed in its data folder
  // is lost.
  void expect_own_documents(const Installation& at) {
    if (!fs::exists(at.db)) return;
    const qv::testing::ScopedEnv home("QUORVANTA_DATA_DIR", at.home.c_str());
    const auto storage = std::make_shared<StorageService>(at.db.string());
    const auto own = [&](const std::string& key, const fs::path& file) {
      return own_.contains(key) && fs::exists(file) && own_.at(key).contains(digest(file));
    };
    SpendingService spendings(storage);
    for (const json& row :
         rows_of(at, "SELECT id, sync_uid, source_path, attachment_path FROM spendings").rows) {
      const std::string key = row_key("spending", row[1].get<std::string>());
      for (const bool attachment : {false, true}) {
        const json& stored = row[attachment ? 3 : 2];
        if (!stored.is_string() || stored.get<std::string>().empty()) continue;
        const fs::path file = resolved(at, stored.get<std::string>());
        bool opened_own = false;
        const json answer =
            spendings.open_original(row[0].get<int64_t>(), attachment, [&](const std::string&) {
              opened_own = own(key, file);
              return true;
            });
        if (answer.value("ok", false)) {
          EXPECT_TRUE(opened_own) << file << " opened with bytes not its row's\n" << history();
        } else {
          EXPECT_TRUE(answer.value("reason", "") == "not_found" ||
                      answer.value("reason", "") == "not_own")
              << answer << history();
          // Other bytes moved away from the row's name are named where they were kept.
          EXPECT_TRUE(answer.value("reason", "") != "not_own" || fs::exists(file) ||
                      answer.value("message", "").find(file.filename().string() + ".not_own") !=
                          std::string::npos)
              << answer << history();
        }
      }
    }
    const ContractService contracts(storage, nullptr);
    for (const models::Contract& row : contracts.get_all_contracts()) {
      for (const auto& [path, sha256] : contract_documents(row)) {
        const ContractFile found = contracts.own_file(path, sha256);
        if (found.path) {
          EXPECT_TRUE(own(row_key("contract", row.notes.value_or("")), *found.path))
              << row.title << " (" << row.notes.value_or("") << ") reads " << *found.path
              << ", not its own\n"
              << history();
        }
        if (found.set_aside && at.name == "ours") {
          acked_.erase(config::relative_form(path).value_or(path));
        }
      }
    }
    for (const json& row : rows_of(at,
                                   "SELECT sync_uid, signed_pdf_path, signed_pdf_sha256 FROM "
                                   "budgets WHERE signed_pdf_path <> ''")
                               .rows) {
      const std::optional<fs::path> file = bound_document::bound_file(
          row[1], row[2].is_string() ? row[2].get<std::string>() : "", at.data() / "budgets");
      if (file) {
        EXPECT_TRUE(own(row_key("budget", row[0]), *file))
            << *file << " handed over for a quote whose PDF it is not\n"
            << history();
      }
    }
    for (const json& row :
         rows_of(at, "SELECT created_at, file_path FROM sepa_remittances WHERE file_path <> ''")
             .rows) {
      const fs::path file = resolved(at, row[1]);
      if (fs::exists(file)) {
        EXPECT_TRUE(own(row_key("remittance", row[0]), file))
            << file << " is not its remittance's file\n"
            << history();
      }
    }
    std::set<std::string> present;
    for (fs::recursive_directory_iterator it(at.data()), end; it != end; ++it) {
      if (it->is_regular_file() && !it->is_symlink() && !store_file(at, it->path())) {
        present.insert(digest(it->path()));
      }
    }
    for (const std::string& bytes : kept_[at.name]) {
      EXPECT_TRUE(present.contains(bytes))
          << "a document placed in " << at.name << "'s data folder was lost\n"
          << history();
    }
  }

  // The documents a backup of the data folder `data` carries, by their path there, and their
  // bytes' digests: no copy set aside.
  static std::map<std::string, std::string> carried_documents(const fs::path& data) {
    std::map<std::string, std::string> found;
    for (const char* folder : {"received", "contracts", "budgets", "remesas"}) {
      std::error_code absent;
      for (fs::recursive_directory_iterator it(data / folder, absent), end; !absent && it != end;
           it.increment(absent)) {
        const std::string path = fs::relative(it->path(), data).string();
        if (it->is_regular_file() && carried_document(path) &&
            !set_aside_name(it->path().filename().string())) {
          found[path] = digest(it->path());
        }
      }
    }
    return found;
  }

  // One of the writers of the documents rows keep, on `at`.
  void document_act(const Installation& at) {
    switch (pick(7)) {
      case 0:
        receive(at);
        break;
      case 1:
        batch(at);
        break;
      case 2:
        contract(at);
        break;
      case 3:
        signed_quote(at);
        break;
      case 4:
        remittance(at);
        break;
      case 5:
        corrected_original(at);
        break;
      default:
        replace_bytes(at);
    }
  }
  // Another installation's turn: one of those writers, then maybe a split and its backup,
  // restored on a fresh installation.
  void their_turn() {
    document_act(theirs());
    if (pick(2) == 0) their_backup();
  }

  // Each of `carried` (contracts' notes) has its PDF in `at`'s data folder.
  void expect_carried_contracts(const Installation& at,
                                const std::set<std::string>& carried) const {
    const std::set<std::string> held = contracts_with_pdf(at);
    for (const std::string& notes : carried) {
      EXPECT_TRUE(held.contains(notes)) << notes << "'s PDF was not carried\n" << history();
    }
  }

  // Another installation of the same issuer, which issued invoices of the same numbers to its
  // own customer and mailed them: its backup and a plain copy of its store.
  void other_installation() {
    const Installation at = theirs();
    const fs::path db = at.db;
    fs::create_directories(db.parent_path() / "invoices");
    make_home(at);
    const size_t count = 1 + pick(3);
    for (size_t n = 0; n < count; ++n) {
      std::string error;
      const std::optional<std::string> key =
          issue_into(db, "CLIENTE DE B", 7 + static_cast<int>(n), &error);
      ASSERT_TRUE(key) << error;
      const std::optional<json> row = newest(db, "invoice_type != 'ANUL'");
      ASSERT_TRUE(row);
      const fs::path file = mail_of(db.parent_path(), *row);
      ASSERT_FALSE(file.empty());
      einvoices_[digest(file)].insert(*key);
    }
    contract(at);
    receive(at);
    batch(at);
    signed_quote(at);
    remittance(at);
    their_backup();
    const fs::path copy = root() / "sources" / "theirs.db";
    qv::testing::copy_database(db, copy);
    sources_.push_back(
        {.label = "their copy", .file = copy, .encrypted = false, .held = holding(db)});
    step("another installation issued " + std::to_string(count) + " and made its backup");
  }
  // Its backup, maybe once split, restored on a fresh installation.
  void their_backup() {
    const Installation at = theirs();
    if (pick(2) == 0) split(at);
    BackupOptions made_there = options();
    made_there.db_path = at.db.string();
    made_there.backup_dir = (root() / "other_backups").string();
    const json made = BackupService(made_there).create_backup(false);
    ASSERT_EQ(made["success"], true) << made;
    sources_.push_back({.label = "their backup " + std::to_string(++their_backups_),
                        .file = made.value("local_path", ""),
                        .held = holding(at.db),
                        .contracts = contracts_with_pdf(at),
                        .documents = carried_documents(at.data())});
    step("made " + sources_.back().label);
    expect_restores_elsewhere(sources_.back());
  }

  // A backup restored on a fresh installation holds every invoice its store held, in the store
  // or an archive it carries, and the PDF of each contract whose PDF its store held; a plain copy
  // restored there holds its
  // store and names the first archive that store notes as missing.
  void expect_restores_elsewhere(const Source& source) {
    const Installation there_at = this->fresh();
    const fs::path fresh = there_at.db;
    fs::remove_all(fresh.parent_path());
    make_home(there_at);
    BackupOptions there = options();
    there.db_path = fresh.string();
    there.backup_dir = (root() / "fresh_backups").string();
    BackupService elsewhere(there);
    const json asked = source.encrypted ? elsewhere.describe_backup(source.file)
                                        : describe_database_file(fresh, source.file);
    ASSERT_EQ(asked["success"], true) << asked << history();
    const std::string confirmation = asked.value("confirmation", "");
    const json restored = source.encrypted
                              ? elsewhere.restore_backup(source.file, confirmation)
                              : restore_database_file(fresh, source.file, confirmation);
    ASSERT_EQ(restored["success"], true) << restored << history();
    const Holding held = holding(fresh);
    std::optional<std::string> lacking = source.held.lacking;
    if (source.encrypted) {
      EXPECT_EQ(held.rows, source.held.rows)
          << source.label << " restored on a fresh installation lacks invoices\n"
          << history();
    } else {
      EXPECT_EQ(held.rows, source.held.store) << source.label << "\n" << history();
      if (!source.held.archives.empty()) lacking = source.held.archives.front();
    }
    EXPECT_EQ(held.lacking, lacking) << history();
    EXPECT_EQ(archives_named(restored), lacking ? json::array({*lacking}) : json::array())
        << source.label << " restored on a fresh installation: " << restored << "\n"
        << history();
    expect_documents_named(there_at, restored);
    expect_carried_contracts(there_at,
                             source.encrypted ? source.contracts : std::set<std::string>());
    if (source.encrypted) {
      EXPECT_EQ(carried_documents(there_at.data()), source.documents)
          << source.label << " restored on a fresh installation lacks documents\n"
          << history();
    }
    expect_own_documents(there_at);
    fs::remove_all(fresh.parent_path());
  }

  void back_up() {
    if (pick(3) == 0) split(ours());
    Source source;
    if (pick(3) == 0) {
      source = {.label = "copy " + std::to_string(++made_),
                .file = root() / "sources" / ("copy" + std::to_string(made_) + ".db"),
                .encrypted = false};
      qv::testing::copy_database(db_file(), source.file);
    } else {
      const json made = service().create_backup(false);
      ASSERT_EQ(made["success"], true) << made;
      source = {.label = "backup " + std::to_string(++made_), .file = made.value("local_path", "")};
      // It carries the store's own files with their bytes, and no copy set aside.
      const fs::path unpacked = root() / "unpacked" / std::to_string(made_);
      fs::create_directories(unpacked);
      {
        const utils::UniqueFd out(
            ::open((unpacked / "db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        service().decrypt_file(source.file, out.get(), root(), unpacked / "files");
      }
      EXPECT_EQ(carried_files(unpacked / "files").own, carried_files(data_dir()).own) << history();
      EXPECT_EQ(carried_files(unpacked / "files").aside.size(), 0u) << history();
      EXPECT_EQ(carried_documents(unpacked / "files"), carried_documents(data_dir())) << history();
      source.documents = carried_documents(data_dir());
    }
    source.held = holding(db_file());
    source.contracts = contracts_with_pdf(ours());
    sources_.push_back(source);
    expect_restores_elsewhere(source);
    step("made " + source.label);
  }

  json describe(const Source& source) {
    return source.encrypted ? service().describe_backup(source.file)
                            : describe_database_file(db_file(), source.file);
  }
  json restore(const Source& source, const std::string& confirmation) {
    return source.encrypted ? BackupService(options()).restore_backup(source.file, confirmation)
                            : restore_database_file(db_file(), source.file, confirmation);
  }

  // The answer of a restore confirmed by `asked`, `before` the carried files as they were when
  // it started; `after_comparison` a file a writer acknowledged after the restore's comparison.
  void expect_restored(const json& asked, const json& answer, const Carried& before,
                       const std::optional<Written>& after_comparison, const Source& source,
                       const Written* after = nullptr) {
    const Carried now = carried_files(data_dir());
    if (answer["success"] != true) {
      for (const auto& [path, bytes] : acked_) {
        EXPECT_TRUE(now.own.contains(path) && now.own.at(path) == bytes)
            << path << " changed by a refused restore\n"
            << history();
      }
      EXPECT_EQ(restores_aside(now), restores_aside(before))
          << "a refused restore set files aside\n"
          << history();
      return;
    }
    // It named what it set aside as the question it confirmed named it.
    EXPECT_EQ(answer["files_aside"], asked["files_aside"])
        << "set aside other files than those it confirmed\n"
        << history();
    std::map<std::string, std::string> kept_as;
    for (const json& moved : answer.value("set_aside", json::array())) {
      kept_as[moved.at("file")] = moved.at("kept_as");
    }
    // Each kind of file set aside is listed in its turn, not all in one name order.
    std::set<std::string> named;
    for (const auto& [file, kept] : kept_as) named.insert(file);
    EXPECT_EQ(named, answer.value("files_aside", std::set<std::string>())) << history();
    EXPECT_EQ(answer["files_aside_count"], named.size()) << history();
    std::set<std::string> kept_names;
    for (const auto& [file, kept] : kept_as) kept_names.insert(kept);
    for (const auto& [path, bytes] : restores_aside(now)) {
      if (!before.aside.contains(path)) {
        EXPECT_TRUE(kept_names.contains(path)) << path << " set aside unnamed\n" << history();
      }
    }
    for (const auto& [path, bytes] : acked_) {
      const bool in_place = now.own.contains(path) && now.own.at(path) == bytes;
      const auto kept = kept_as.find(path);
      const bool named_aside = kept != kept_as.end() && now.aside.contains(kept->second) &&
                               now.aside.at(kept->second) == bytes;
      EXPECT_TRUE(in_place || named_aside)
          << path << " acknowledged, neither in place nor named as set aside\n"
          << history();
    }
    if (after_comparison && after_comparison->ok && after_comparison->bytes) {
      const std::string& path = after_comparison->file;
      EXPECT_TRUE(now.own.contains(path) && now.own.at(path) == *after_comparison->bytes)
          << path << " acknowledged after the restore's comparison and not in place\n"
          << history();
    }
    acked_ = now.own;
    restored_from(source, archives_named(answer), after);
    expect_documents_named(ours(), answer);
  }

  // What the store holds once `source` is restored, and `after` written: the source's store, and
  // every invoice it held in the store or an archive its trail reaches, else the restore named
  // the first archive it lacks (`missing`, as the answer named it).
  void restored_from(const Source& source, const json& missing, const Written* after) {
    std::set<std::string> store = source.held.store;
    std::set<std::string> rows = source.held.rows;
    if (after) {
      after->apply(store);
      after->apply(rows);
    }
    const Holding now = holding(db_file());
    EXPECT_EQ(now.store, store) << "the restored store is not " << source.label << "'s\n"
                                << history();
    EXPECT_EQ(missing, now.lacking ? json::array({*now.lacking}) : json::array())
        << "the archive the restored store lacks is not the one named\n"
        << history();
    if (!now.lacking) {
      for (const std::string& invoice : rows) {
        EXPECT_TRUE(now.rows.contains(invoice))
            << invoice << " of " << source.label << " lost by its restore\n"
            << history();
      }
    }
    records_ = now.rows;
    lacking_ = now.lacking;
  }

  Source& some_source() { return sources_[pick(sources_.size())]; }

  // Asked, maybe a writer then, and the restore confirmed by the question.
  void restore_one() {
    const Source& source = some_source();
    const json asked = describe(source);
    ASSERT_EQ(asked["success"], true) << asked << history();
    std::string how = "confirmed just after its question";
    if (pick(2) == 0) {
      const Writer writer = some_writer();
      written(writer, write(writer), " (between a question and its restore)");
      how = "confirmed by the question before that write";
    }
    const Carried before = carried_files(data_dir());
    const json answer = restore(source, asked.value("confirmation", ""));
    step("restored " + source.label + ", " + how + ": " + answer.value("error", "success") +
         " aside " + answer.value("files_aside", json::array()).dump());
    expect_restored(asked, answer, before, std::nullopt, source);
  }

  // A writer in another process races a restore in a third: held at the chain lock while the
  // restore holds it (the test holding the restore at its write gate), or holding the chain
  // lock while the restore, its comparison made, waits for it.
  void raced_restore() {
    const Source& source = some_source();
    const json asked = describe(source);
    ASSERT_EQ(asked["success"], true) << asked << history();
    const Writer writer = some_writer();
    const bool writer_first = pick(2) == 0;
    const fs::path answer_file = root() / "answer.json";
    const fs::path written_file = root() / "written.json";
    fs::remove(answer_file);
    fs::remove(written_file);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const Carried before = carried_files(data_dir());
    testing::Child restorer([&] {
      ::close(release[0]);
      ::close(release[1]);
      write_file(answer_file, restore(source, asked.value("confirmation", "")).dump());
    });
    testing::Child other([&] {
      ::close(release[1]);
      std::optional<utils::ChainLock> hold;
      if (writer_first) {
        hold.emplace(db_file());
        char byte;
        (void)!::read(release[0], &byte, 1);
      }
      write_file(written_file, write(writer).to_dict().dump());
    });
    ::close(release[0]);
    bool raced = false;
    if (writer_first) {
      other.go();
      while (!qv::testing::chain_lock_held(db_file()) && other.running()) {
      }
      restorer.go();
      while (!qv::testing::chain_lock_awaited(db_file()) && restorer.running()) {
      }
      raced = restorer.running();
      ::close(release[1]);
    } else {
      ::close(release[1]);
      const utils::sqlite::WritesClosed gate(db_file());
      restorer.go();
      while (!qv::testing::chain_lock_held(db_file()) && restorer.running()) {
      }
      other.go();
      while (!qv::testing::chain_lock_awaited(db_file()) && other.running()) {
      }
      raced = other.running() && restorer.running();
    }
    ASSERT_TRUE(restorer.reap()) << history();
    ASSERT_TRUE(other.reap()) << history();
    const json answer = json::parse(read_file(answer_file));
    const Written done = Written::from_dict(json::parse(read_file(written_file)));
    step("restored " + source.label + " with another process's " +
         WRITER_NAMES[static_cast<int>(writer)] +
         (writer_first ? " holding the chain lock until the restore waited for it"
                       : " waiting for the chain lock the restore held") +
         (raced ? "" : " (no race)") + ": " + answer.value("error", "success") + " aside " +
         answer.value("files_aside", json::array()).dump());
    // The writer's file is acknowledged after the comparison either way; the key it replaced or
    // removed is its own doing, not the restore's.
    if (done.ok && (writer == Writer::create_key || writer == Writer::import_key ||
                    writer == Writer::delete_key)) {
      acked_.erase(KEY);
    }
    if (done.ok && writer == Writer::delete_invoice) forget_deleted(done);
    if (writer_first) done.apply(records_);
    expect_restored(asked, answer, before, done, source, writer_first ? nullptr : &done);
    if (!writer_first && answer["success"] != true) done.apply(records_);
    if (writer_first && answer["success"] != true && done.ok && done.bytes) {
      acked_[done.file] = *done.bytes;  // written before the refusal: the store's own now
    }
    written(writer, done, " (raced)", false);
  }

  // A child restores, confirmed, and is killed at a file event; a writer may try before the
  // start finishes what the kill left.
  void killed_restore() {
    const Source& source = some_source();
    const int nth = 1 + static_cast<int>(pick(4));
    struct Point {
      qv::testing::KillPoint kill;
      bool inside = true;  // the restore's work is under way there
    };
    const std::vector<Point> points = {
        {{"the copy being set down", IN_CREATE, qv::testing::named("restore.pending"), 1}},
        {{"a file written", IN_CLOSE_WRITE, qv::testing::any_file, nth}},
        {{"a file moved", IN_MOVED_TO, qv::testing::any_file, nth}},
        {{"a file moved away", IN_MOVED_FROM, qv::testing::any_file, nth}},
        {{"the live store being written", IN_MODIFY, qv::testing::named("invoices.db"), nth}},
        {{"the restore done", IN_DELETE, qv::testing::named("restore.pending"), 1}, false}};
    const Point& point = points[pick(points.size())];
    std::vector<fs::path> folders = {data_dir(), work_dir()};
    for (const std::string_view folder : BACKUP_FILE_FOLDERS)
      folders.push_back(data_dir() / folder);
    // The kill reaches the child a moment after the point: on a busy machine the restore may end
    // first, which leaves nothing to finish, and the round is made again, asked anew.
    bool killed = false;
    Carried before_kill;
    for (int attempt = 0; attempt < 10; ++attempt) {
      before_kill = carried_files(data_dir());
      const json asked = describe(source);
      ASSERT_EQ(asked["success"], true) << asked << history();
      const std::string confirmation = asked.value("confirmation", "");
      killed = qv::testing::run_until(folders, point.kill, [&] { restore(source, confirmation); });
      if (!killed || !point.inside || fs::exists(PendingRestore(db_file()).folder())) break;
      step("restored " + source.label + " in a child, killed at " + point.kill.label +
           " only after its end: made again");
    }
    step("restored " + source.label + " in a child, " +
         (killed ? "killed at " + point.kill.label + " (" + std::to_string(point.kill.nth) + ")"
                 : std::string("not killed")));
    std::set<std::string> kept = records_;
    std::set<std::string> restored = source.held.store;
    std::optional<Written> before_start;
    if (pick(2) == 0) {
      const Writer writer = some_writer();
      const Carried before = carried_files(data_dir());
      const Written done = write(writer);
      if (PendingRestore(db_file()).marked()) {
        EXPECT_FALSE(done.ok) << "written while a killed restore keeps writes closed\n"
                              << history();
        EXPECT_EQ(carried_files(data_dir()).own, before.own) << history();
      }
      written(writer, done, " (before the start)", false);
      done.apply(kept);
      done.apply(restored);
      before_start = done;
    }
    const InterruptedRestore start = finish_interrupted_restore(db_file());
    step(std::string("the start: ") + std::to_string(static_cast<int>(start.outcome)) + " " +
         start.error);
    EXPECT_NE(start.outcome, InterruptedRestore::Outcome::kept) << history();
    // The start names what the restore it finished set aside, before the kill or after it.
    if (start.outcome == InterruptedRestore::Outcome::finished) {
      std::set<std::string> named;
      for (const InterruptedRestore::SetAside& moved : start.set_aside) named.insert(moved.kept_as);
      for (const auto& [path, bytes] : restores_aside(carried_files(data_dir()))) {
        if (!before_kill.aside.contains(path)) {
          EXPECT_TRUE(named.contains(path)) << path << " set aside unnamed by the start\n"
                                            << history();
        }
      }
    }
    // Nothing acknowledged is lost: in place, or set aside with its bytes.
    const Carried now = carried_files(data_dir());
    for (const auto& [path, bytes] : acked_) {
      bool kept = now.own.contains(path) && now.own.at(path) == bytes;
      for (const auto& [aside, aside_bytes] : now.aside) {
        kept = kept || (aside.starts_with(path + ".pre_restore") && aside_bytes == bytes);
      }
      EXPECT_TRUE(kept) << path << " acknowledged and lost by a killed restore\n" << history();
    }
    acked_ = now.own;
    // The store is the restored one, or the one it replaced whole: told apart by their invoices
    // and, once splits emptied both, by the archive each notes last (no two share a name).
    const Holding held = holding(db_file());
    if (held.store == restored && last_archive(held) == last_archive(source.held)) {
      restored_from(source, held.lacking ? json::array({*held.lacking}) : json::array(),
                    before_start ? &*before_start : nullptr);
    } else {
      EXPECT_EQ(held.rows, kept) << "a killed restore left neither store\n" << history();
    }
    records_ = held.rows;
    lacking_ = held.lacking;
  }

  // Every acknowledged file is where its writer left it.
  void expect_in_place() {
    const Carried now = carried_files(data_dir());
    for (const auto& [path, bytes] : acked_) {
      EXPECT_TRUE(now.own.contains(path) && now.own.at(path) == bytes)
          << path << " not as acknowledged\n"
          << history();
    }
    EXPECT_EQ(work_leftovers(), std::vector<std::string>()) << history();
    const Holding held = holding(db_file());
    EXPECT_EQ(held.rows, records_) << "an issued invoice is in neither the store nor an archive\n"
                                   << history();
    EXPECT_EQ(held.lacking, lacking_) << history();
    expect_own_einvoices(held, now);
    expect_own_documents(ours());
    expect_own_documents(theirs());
  }

  // Every e-invoice named after an invoice of the store is the one made for that invoice, which
  // its mail attaches (archived invoices are not mailed).
  void expect_own_einvoices(const Holding& held, const Carried& now) const {
    std::map<std::string, std::set<std::string>> by_file;  // e-invoice name -> invoices
    for (const std::string& invoice : held.store) {
      by_file["invoices/" +
              einvoice_email::xml_file_name(SPANISH_NIF, invoice.substr(0, invoice.find('|')))]
          .insert(invoice);
    }
    for (const auto& [path, bytes] : now.own) {
      const auto named = by_file.find(path);
      if (named == by_file.end()) continue;
      const auto made = einvoices_.find(bytes);
      bool own = false;
      for (const std::string& invoice : named->second) {
        own = own || (made != einvoices_.end() && made->second.contains(invoice));
      }
      EXPECT_TRUE(own) << path << " is not the e-invoice of the invoice of its number\n"
                       << history();
    }
  }

  std::optional<qv::testing::ScopedEnv> data_env_;
  std::map<std::string, std::string> acked_;  // path in the data folder → digest
  bool entry_ = false;                        // the settings hold the issuer's key
  std::vector<Source> sources_;
  int made_ = 0;
  std::set<std::string> records_;       // the invoices the store and its archives hold
  std::optional<std::string> lacking_;  // the archive a restore named missing
  std::map<std::string, std::set<std::string>> einvoices_;  // e-invoice digest -> made for
  int price_ = 0;                                           // of the next issue
  std::set<std::string> archive_names_;                     // of every split on any installation
  std::map<std::string, std::set<std::string>> own_;        // row_key -> digests made for the row
  std::map<std::string, std::set<std::string>> kept_;       // installation -> digests placed there
  int documents_made_ = 0;
  int their_backups_ = 0;
  CertificateService certificates_;
  std::shared_ptr<SignatureService> signer_;
};

TEST_P(RestoreCarriedFilesSequenceTest, EveryFileSetAsideIsNamedAndEveryWriteKept) {
  seed(GetParam());
  written(Writer::create_key, write(Writer::create_key), "");
  written(Writer::issue, write(Writer::issue), "");
  mail();
  back_up();
  other_installation();
  for (int n = 0; n < 16 && !HasFailure(); ++n) {
    switch (pick(21)) {
      case 0:
      case 1: {
        const Writer writer = some_writer();
        written(writer, write(writer), "");
        break;
      }
      case 2:
        back_up();
        break;
      case 3:
      case 4:
        restore_one();
        break;
      case 5:
      case 6:
      case 7:
        raced_restore();
        break;
      case 8:
      case 9:
        killed_restore();
        break;
      case 10:
        split(ours());
        break;
      case 11:
      case 12:
      case 13:
      case 14:
      case 15:
      case 16:
      case 17:
        document_act(ours());
        break;
      case 18:
        their_turn();
        break;
      case 19:
        deleted_then_copy_restored();
        break;
      default:
        mail();
    }
    expect_in_place();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RestoreCarriedFilesSequenceTest, ::testing::Range(1, 7));

}  // namespace
}  // namespace qv::services
