// The documents a backup carries beside the database and records (the split's archives,
// e-invoices and their signatures, Facturae, received originals, contracts) and what a restore
// does with the replaced store's files of those kinds: a backup of a split store restored on
// another installation brings its archives, and one that lacks an archive its store names says
// so and asks; an e-invoice named after a record the restored store holds otherwise goes aside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_data.h"
#include "config/stored_paths.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/restore_sequence_fixture.h"
#include "services/einvoice/einvoice_email.h"
#include "services/received/spending_service.h"
#include "services/sales/contract_service.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

constexpr const char* NIF = "B12345678";

bool names(const json& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// Fingerprints as the chain writes them: 64 upper-case hexadecimal digits.
std::string fingerprint(const std::string& seed) {
  std::string text = utils::sha256_hex(seed);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string einvoice_file(const std::string& number) {
  return "invoices/" + einvoice_email::xml_file_name(NIF, "A-" + number);
}

class RestoreDocumentsTest : public testing::RestoreSequenceFixture {
 protected:
  void issue(const std::string& number, const std::string& seed) {
    testing::InvoiceCase shape;
    shape.number = number;
    append(shape, fingerprint(seed));
  }
  fs::path back_up() {
    const json made = service().create_backup(false);
    EXPECT_EQ(made["success"], true) << made;
    return made.value("local_path", "");
  }
  // The store's documents split into an archive; its file name. A split waits for what is
  // unfinished, so the store is settled first.
  std::string split() {
    settle();
    const json result =
        DatabaseManager(db_file()).check_and_split_if_needed(nullptr, /*force=*/true);
    EXPECT_EQ(result["split_performed"], true) << result;
    return result.value("archive_filename", "");
  }
  // Another installation: a data folder of its own, fresh.
  fs::path other_db() const { return root() / "other" / "invoices.db"; }
  BackupService other_service() const {
    fs::create_directories(other_db().parent_path());
    BackupOptions other = options();
    other.db_path = other_db().string();
    other.backup_dir = (root() / "other_backups").string();
    return BackupService(other);
  }
  // A plain copy of this store's database, as a user copies it.
  fs::path copy_of_store() const {
    const fs::path copy = root() / "own" / "invoices.db";
    fs::create_directories(copy.parent_path());
    utils::sqlite::Connection from = utils::sqlite::Connection::open_read_only(db_file());
    utils::sqlite::Connection into = utils::sqlite::Connection::open(copy.string());
    utils::sqlite::backup_database(from, into);
    return copy;
  }
  // The question about a copy of this store, which sets nothing aside; then the question about
  // `theirs` and the answer of its confirmed restore.
  struct Restored {
    json asked;
    json answer;
  };
  Restored own_then_theirs(const fs::path& own, const fs::path& theirs) const {
    const json own_question = describe_database_file(db_file(), own);
    EXPECT_EQ(own_question["success"], true) << own_question;
    EXPECT_EQ(own_question["files_aside"], json::array()) << own_question;
    Restored restored;
    restored.asked = describe_database_file(db_file(), theirs);
    EXPECT_EQ(restored.asked["success"], true) << restored.asked;
    restored.answer =
        restore_database_file(db_file(), theirs, restored.asked.value("confirmation", ""));
    EXPECT_EQ(restored.answer["success"], true) << restored.answer;
    return restored;
  }
  static int64_t invoices_in(const fs::path& db) {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db.string());
    return conn.query_value("SELECT COUNT(*) FROM invoices WHERE invoice_type NOT LIKE 'SEED%'")
        .get<int64_t>();
  }
};

// Member names a backup may carry among the documents; anything that could leave its folder or
// names another kind of file is refused.
TEST(CarriedDocumentNames, OnlyTheDocumentsOfEachKindAreTaken) {
  struct Case {
    const char* name;
    bool carried;
  };
  const Case cases[] = {
      {"invoices_archive_20260305_100000.db", true},
      {"invoices_archive_.db", false},
      {"invoices_archive_1.db-wal", false},
      {"sub/invoices_archive_1.db", false},
      {"invoices/A-000001_B12345678.xml", true},
      {"invoices/A-000001_B12345678.xml.p7s", true},
      {"invoices/Factura_B12345678_A-000001.pdf", false},
      {"invoices/.A-000001_B12345678.xml", false},
      {"invoices/hub/A-000001.xml", false},
      {"facturae/FacturaE_B12345678_A-000001.xml", true},
      {"facturae/other.xml", false},
      {"received/2026/B99_F-7.pdf", true},
      {"received/2026/B99/original.xml", true},
      {"received/a/b/c/d/x.pdf", false},
      {"received/../keys/k.p12", false},
      {"received/2026/../x.pdf", false},
      {"received/2026/.hidden/x.pdf", false},
      {"contracts/20260305_contract.pdf", true},
      {"contracts/a/b.pdf", false},
      {"budgets/P-2026-001_signed.pdf", true},
      {"budgets/P-2026-001.pdf", false},
      {"remesas/REM-20260305-1.xml", true},
      {"remesas/REM-20260305-1.xml.tmp", false},
      {"../contracts/x.pdf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carried_document(c.name) != nullptr, c.carried) << c.name;
  }
}

// A splits, issues on and backs up; a fresh installation restores the backup: it holds the
// archive, with the archived invoices, and the question names it with its invoice count.
// Control: a backup made without the archive (as one before archives were carried) names the
// archive its store noted as missing, asks for a confirmation, and still restores once given.
TEST_F(RestoreDocumentsTest, ASplitStoresBackupBringsItsArchivesOrNamesTheOneItLacks) {
  for (const char* number : {"000001", "000002", "000003"}) issue(number, number);
  const std::string archive = split();
  ASSERT_FALSE(archive.empty());
  issue("000004", "000004");
  start_service();
  const fs::path with_archive = back_up();
  // Out of the data folder while the second backup is made.
  const fs::path moved = root() / archive;
  fs::rename(data_dir() / archive, moved);
  const fs::path without_archive = back_up();
  fs::rename(moved, data_dir() / archive);

  {
    BackupService fresh = other_service();
    const json asked = fresh.describe_backup(with_archive);
    ASSERT_EQ(asked["success"], true) << asked;
    EXPECT_EQ(asked["archives"], json::array({{{"file", archive}, {"invoice_count", 3}}})) << asked;
    EXPECT_EQ(asked["files_missing"], json::array()) << asked;
    const json restored = fresh.restore_backup(with_archive, asked.value("confirmation", ""));
    ASSERT_EQ(restored["success"], true) << restored;
    EXPECT_EQ(restored["archives"], asked["archives"]);
    const fs::path placed = other_db().parent_path() / archive;
    ASSERT_TRUE(fs::exists(placed));
    EXPECT_EQ(read_file(placed), read_file(data_dir() / archive));
    EXPECT_EQ(invoices_in(placed) + invoices_in(other_db()), 4);
  }
  fs::remove_all(other_db().parent_path());
  {
    BackupService fresh = other_service();
    const json refused = fresh.restore_backup(without_archive);
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["needs_confirmation"], true) << refused;
    EXPECT_EQ(refused["files_missing"], json::array({archive})) << refused;
    EXPECT_EQ(refused["files_missing_count"], 1);
    EXPECT_FALSE(fs::exists(other_db()));
    const json restored =
        fresh.restore_backup(without_archive, refused["confirmation"].get<std::string>());
    ASSERT_EQ(restored["success"], true) << restored;
    EXPECT_EQ(restored["files_missing"], json::array({archive})) << restored;
    EXPECT_EQ(invoices_in(other_db()), 1);
  }
  // On the store's own installation the archive is in place: nothing is missing.
  const json own = service().describe_backup(without_archive);
  ASSERT_EQ(own["success"], true) << own;
  EXPECT_EQ(own["files_missing"], json::array()) << own;
}

// A backup carries each kind of document beside the database, and its restore on a fresh
// installation puts each in place byte for byte; over a store that holds other bytes under those
// names, each of those is set aside and named, and the backup's takes its place.
TEST_F(RestoreDocumentsTest, ABackupCarriesTheDocumentsAndItsRestoreSetsAsideOtherBytes) {
  issue("000001", "1");
  const std::vector<std::string> documents = {
      einvoice_file("000001"),
      einvoice_file("000001") + ".p7s",
      "facturae/FacturaE_B12345678_A-000001.xml",
      "received/2026/B99999999_F-7.pdf",
      "received/2026/B99999999/original.xml",
      "contracts/20260305_100000_contract.pdf",
      "budgets/P-2026-001_signed.pdf",
      "remesas/REM-20260305-1.xml",
  };
  for (const std::string& file : documents) {
    fs::create_directories((data_dir() / file).parent_path());
    write_file(data_dir() / file, "the backup's " + file);
  }
  start_service();
  const fs::path backup = back_up();

  BackupService fresh = other_service();
  const fs::path other = other_db().parent_path();
  for (const std::string& file : documents) {
    fs::create_directories((other / file).parent_path());
    write_file(other / file, "the replaced store's " + file);
  }
  const json asked = fresh.describe_backup(backup);
  ASSERT_EQ(asked["success"], true) << asked;
  const json restored = fresh.restore_backup(backup, asked["confirmation"].get<std::string>());
  ASSERT_EQ(restored["success"], true) << restored;
  for (const std::string& file : documents) {
    EXPECT_TRUE(names(asked["files_aside"], file)) << file << asked;
    EXPECT_TRUE(names(restored["files_aside"], file)) << file << restored;
    EXPECT_EQ(read_file(other / file), "the backup's " + file);
    EXPECT_EQ(read_file(other / (file + ".pre_restore")), "the replaced store's " + file);
  }
}

// A copy of another store with its own A-000001 restored over this one: this store's e-invoice
// of A-000001 and its signature, which a mail of the restored A-000001 would attach, go aside and
// are named. Controls: an e-invoice of a number the copy lacks stays; and a copy of this store
// itself, which holds the same record, keeps its e-invoice in place and asks nothing about it.
TEST_F(RestoreDocumentsTest, ARestoredStoreNeverKeepsTheReplacedStoresEInvoiceOfItsNumbers) {
  issue("000001", "ours 1");
  issue("000002", "ours 2");
  const fs::path own_copy = copy_of_store();
  const fs::path their_copy = root() / "theirs" / "invoices.db";
  fs::create_directories(their_copy.parent_path());
  {
    StorageService other(their_copy.string());
    models::Invoice invoice = testing::make_invoice();
    invoice.environment = "local_compliance";
    other.save_invoice(invoice, fingerprint("theirs 1"), "");
  }
  struct Case {
    std::string file;
    bool aside_for_theirs;
  };
  const std::vector<Case> cases = {
      {einvoice_file("000001"), true},
      {einvoice_file("000001") + ".p7s", true},
      {einvoice_file("000002"), false},
  };
  for (const Case& c : cases) {
    fs::create_directories((data_dir() / c.file).parent_path());
    write_file(data_dir() / c.file, "ours: " + c.file);
  }

  const auto [asked, answer] = own_then_theirs(own_copy, their_copy);
  for (const Case& c : cases) {
    EXPECT_EQ(names(asked["files_aside"], c.file), c.aside_for_theirs) << c.file << asked;
    EXPECT_EQ(names(answer["files_aside"], c.file), c.aside_for_theirs) << c.file << answer;
    EXPECT_EQ(fs::exists(data_dir() / c.file), !c.aside_for_theirs) << c.file;
    if (c.aside_for_theirs) {
      EXPECT_EQ(read_file(data_dir() / (c.file + ".pre_restore")), "ours: " + c.file);
    }
  }
}

// A copy of another store whose spending, contract, signed quote and remittance keep the same
// places as this store's own (same supplier, number and year; same file name) restored over it:
// this store's received original, contract PDF, signed quote and remittance file go aside and
// are named, so the restored rows open nothing of the replaced store's. Control: a copy of this
// store itself keeps them in place and asks nothing.
TEST_F(RestoreDocumentsTest, ARestoredRowNeverOpensTheReplacedStoresDocuments) {
  const std::string original = "received/2026/B99999999_F-7.pdf";
  const std::string contract = "contracts/20260305_100000_contract.pdf";
  const std::string quote = "budgets/P-2026-001_signed.pdf";
  const std::string remittance = "remesas/REM-20260305-1.xml";
  const auto add_rows = [&](utils::sqlite::Connection conn, const std::string& created) {
    conn.execute("INSERT INTO spendings (issue_date, base, source_path) VALUES (?, 5, ?)",
                 {"2026-03-05", original});
    conn.execute(
        "INSERT INTO contracts (title, counterparty_name, counterparty_email, pdf_path, "
        "created_at) VALUES ('Contrato', 'Cliente', 'c@example.com', ?, ?)",
        {contract, created});
    conn.execute(
        "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, signed_pdf_path, sync_uid) VALUES ('P-2026-001', '2026-03-05', '[]', 0, 0, "
        "0, ?, ?)",
        {quote, "quote " + created});
    conn.execute(
        "INSERT INTO sepa_remittances (issuer_nif, collection_date, file_path, created_at) VALUES "
        "('B12345678', '2026-03-10', ?, ?)",
        {remittance, created});
    conn.commit();
  };
  add_rows(conn(), "2026-03-05 10:00:00");
  const fs::path own_copy = copy_of_store();
  const fs::path their_copy = root() / "theirs" / "invoices.db";
  fs::create_directories(their_copy.parent_path());
  StorageService(their_copy.string());
  add_rows(utils::sqlite::Connection::open(their_copy.string()), "2026-04-01 09:00:00");
  for (const std::string& file : {original, contract, quote, remittance}) {
    fs::create_directories((data_dir() / file).parent_path());
    write_file(data_dir() / file, "ours: " + file);
  }

  const auto [asked, answer] = own_then_theirs(own_copy, their_copy);
  for (const std::string& file : {original, contract, quote, remittance}) {
    EXPECT_TRUE(names(asked["files_aside"], file)) << file << asked;
    EXPECT_TRUE(names(answer["files_aside"], file)) << file << answer;
    EXPECT_FALSE(fs::exists(data_dir() / file)) << file;
    EXPECT_EQ(read_file(data_dir() / (file + ".pre_restore")), "ours: " + file);
  }
}

// A copy of another installation's store whose spending and contract are this store's rows by
// identity (one row the hub mirrored, a contract of the same id and time) but whose documents
// hold other bytes, restored over this one: the restore leaves this store's files in place, as
// the live store holds those rows, and the restored rows' readers refuse them as not their own,
// keep them aside and open nothing. Control: a copy of this store itself opens both.
TEST_F(RestoreDocumentsTest, ARestoredRowOpensOnlyItsOwnBytes) {
  // The installation's own store, where its readers look for the documents.
  const fs::path data = config::get_data_subdir();
  const fs::path live = data / "invoices.db";
  const std::string original = "received/2026/B99999999_F-7.pdf";
  const std::string contract = "contracts/20260305_100000_contract.pdf";
  const auto store_with_rows = [&](const fs::path& db, const std::string& bytes) {
    fs::create_directories(db.parent_path());
    StorageService{db.string()};
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(db.string());
    const std::string sha256 = utils::sha256_hex(bytes);
    conn.execute(
        "INSERT INTO spendings (id, issue_date, base, source_path, attachment_path, "
        "source_sha256, attachment_sha256, sync_uid) VALUES (7, '2026-03-05', 5, ?, ?, ?, ?, "
        "'spending-1')",
        {original, original, sha256, sha256});
    conn.execute(
        "INSERT INTO contracts (id, title, counterparty_name, counterparty_email, pdf_path, "
        "pdf_sha256, created_at) VALUES (3, 'Contrato', 'Cliente', 'c@example.com', ?, ?, "
        "'2026-03-05 10:00:00')",
        {contract, sha256});
    conn.commit();
  };
  const std::string ours = "%PDF-1.4 ours";
  store_with_rows(live, ours);
  const fs::path own_copy = root() / "own" / "invoices.db";
  store_with_rows(own_copy, ours);
  const fs::path their_copy = root() / "theirs" / "invoices.db";
  store_with_rows(their_copy, "%PDF-1.4 theirs");
  for (const std::string& file : {original, contract}) {
    fs::create_directories((data / file).parent_path());
    write_file(data / file, ours);
  }
  const auto restore = [&](const fs::path& copy) {
    const json asked = describe_database_file(live, copy);
    const json answer = restore_database_file(live, copy, asked.value("confirmation", ""));
    EXPECT_EQ(answer["success"], true) << answer;
    for (const std::string& file : {original, contract}) {
      EXPECT_FALSE(names(answer["files_aside"], file)) << file << answer;
    }
  };
  int launched = 0;
  const auto launch = [&](const std::string&) { return ++launched > 0; };
  struct Read {
    json opened;
    ContractFile contract;
  };
  const auto read = [&] {
    const auto storage = std::make_shared<StorageService>(live.string());
    SpendingService spendings(storage);
    const ContractService contracts(storage, nullptr);
    const std::optional<models::Contract> row = contracts.get_contract(3);
    EXPECT_TRUE(row.has_value());
    return Read{spendings.open_original(7, false, launch),
                contracts.own_file(row->pdf_path, row->pdf_sha256)};
  };

  restore(own_copy);
  const Read own = read();
  EXPECT_EQ(own.opened, (json{{"ok", true}}));
  EXPECT_EQ(launched, 1);
  ASSERT_TRUE(own.contract.path.has_value());
  EXPECT_EQ(read_file(*own.contract.path), ours);

  restore(their_copy);
  const Read theirs = read();
  EXPECT_EQ(theirs.opened.value("reason", ""), "not_own") << theirs.opened;
  EXPECT_EQ(launched, 1);
  EXPECT_FALSE(theirs.contract.path.has_value());
  ASSERT_TRUE(theirs.contract.set_aside.has_value());
  EXPECT_EQ(read_file(*theirs.contract.set_aside), ours);
  EXPECT_NE(theirs.contract.refusal("missing").find("not this contract's own"), std::string::npos);
  EXPECT_EQ(read_file(data / (original + ".not_own")), ours);
  EXPECT_FALSE(fs::exists(data / original));
}

// Two received invoices saved with their originals, a plain copy of the store, both deleted by
// mistake (their files stay), and another program writes other bytes under the second's name;
// the copy restored to get them back: the first's original, whose bytes are those its row keeps
// the hash of, stays in place unnamed and opens; the second's, of other bytes, goes aside and is
// named (the control).
TEST_F(RestoreDocumentsTest, ARestoreOfAPlainCopyKeepsTheRestoredRowsOwnOriginal) {
  const fs::path data = config::get_data_subdir();
  const fs::path live = data / "invoices.db";
  const auto storage = std::make_shared<StorageService>(live.string());
  SpendingService spendings(storage);
  struct Case {
    std::string number;
    bool replaced;  // other bytes written under its name once deleted
    int64_t id = 0;
    std::string file;
  };
  std::vector<Case> cases = {{"F-7", false}, {"F-8", true}};
  for (Case& c : cases) {
    const fs::path picked = root() / ("picked_" + c.number + ".pdf");
    write_file(picked, "%PDF-1.4 the supplier's " + c.number);
    const json made = spendings.create_spending({{"supplier_nif", "B99999999"},
                                                 {"supplier_name", "Proveedor SL"},
                                                 {"invoice_number", c.number},
                                                 {"issue_date", "2026-03-15"},
                                                 {"base", 100.0},
                                                 {"source", "import"},
                                                 {"source_format", "pdf"},
                                                 {"source_path", picked.string()}});
    ASSERT_EQ(made["ok"], true) << made;
    c.id = made["id"].get<int64_t>();
    c.file = *config::relative_form(made["spending"]["source_path"].get<std::string>());
    ASSERT_TRUE(c.file.starts_with("received/2026/")) << c.file;
  }
  const fs::path copy = root() / "own" / "invoices.db";
  fs::create_directories(copy.parent_path());
  {
    utils::sqlite::Connection from = utils::sqlite::Connection::open_read_only(live.string());
    utils::sqlite::Connection into = utils::sqlite::Connection::open(copy.string());
    utils::sqlite::backup_database(from, into);
  }
  for (const Case& c : cases) {
    ASSERT_EQ(spendings.delete_spending(c.id)["ok"], true);
    ASSERT_TRUE(fs::exists(data / c.file));
    if (c.replaced) write_file(data / c.file, "%PDF-1.4 another program's");
  }

  const json asked = describe_database_file(live, copy);
  ASSERT_EQ(asked["success"], true) << asked;
  const json answer = restore_database_file(live, copy, asked.value("confirmation", ""));
  ASSERT_EQ(answer["success"], true) << answer;
  int launched = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(names(asked["files_aside"], c.file), c.replaced) << c.file << asked;
    EXPECT_EQ(names(answer["files_aside"], c.file), c.replaced) << c.file << answer;
    EXPECT_EQ(fs::exists(data / (c.file + ".pre_restore")), c.replaced) << c.file;
    const json opened =
        SpendingService(std::make_shared<StorageService>(live.string()))
            .open_original(c.id, false, [&](const std::string&) { return ++launched > 0; });
    EXPECT_EQ(opened.value("ok", false), !c.replaced) << c.number << opened;
  }
  EXPECT_EQ(launched, 1);
}

// A plain copy of a store whose rows keep each kind of document, restored on a fresh
// installation whose data folder holds none of them: the question names each, by its file, kind
// and row, and asks for a confirmation that no other question's answers; the answer names them
// again. Control: a backup of the same store, which carries them, names none.
TEST_F(RestoreDocumentsTest,
       ARestoreNamesTheDocumentsOfItsRowsThatNeitherTheBackupNorTheFolderHold) {
  struct Case {
    std::string file;
    std::string kind;
    int64_t row;
  };
  const std::vector<Case> cases = {
      {"received/2026/B99999999_F-7.pdf", "spending_original", 7},
      {"received/2026/B99999999/F-7.xml", "spending_attachment", 7},
      {"contracts/20260305_contract.pdf", "contract_pdf", 3},
      {"contracts/20260305_contract_signed.pdf", "contract_signed_pdf", 3},
      {"contracts/20260305_contract_final.pdf", "contract_final_pdf", 3},
      {"budgets/P-2026-001_signed.pdf", "quote_signed_pdf", 5},
      {"remesas/REM-20260305-1.xml", "remittance_file", 9},
  };
  {
    utils::sqlite::Connection store = conn();
    store.execute(
        "INSERT INTO spendings (id, issue_date, base, source_path, attachment_path) VALUES (7, "
        "'2026-03-05', 5, ?, ?)",
        {cases[0].file, cases[1].file});
    store.execute(
        "INSERT INTO contracts (id, title, counterparty_name, counterparty_email, pdf_path, "
        "signed_pdf_path, final_pdf_path, created_at) VALUES (3, 'Contrato', 'Cliente', "
        "'c@example.com', ?, ?, ?, '2026-03-05 10:00:00')",
        {cases[2].file, cases[3].file, cases[4].file});
    store.execute(
        "INSERT INTO budgets (id, budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, signed_pdf_path) VALUES (5, 'P-2026-001', '2026-03-05', '[]', 0, 0, 0, ?)",
        {cases[5].file});
    store.execute(
        "INSERT INTO sepa_remittances (id, issuer_nif, collection_date, file_path, created_at) "
        "VALUES (9, 'B12345678', '2026-03-10', ?, '2026-03-05 10:00:00')",
        {cases[6].file});
    store.commit();
  }
  for (const Case& c : cases) {
    fs::create_directories((data_dir() / c.file).parent_path());
    write_file(data_dir() / c.file, "the store's " + c.file);
  }
  const fs::path copy = copy_of_store();
  start_service();
  const fs::path backup = back_up();

  const fs::path other = other_db().parent_path();
  fs::create_directories(other);
  const json asked = describe_database_file(other_db(), copy);
  ASSERT_EQ(asked["success"], true) << asked;
  json expected = json::array();
  for (const Case& c : cases)
    expected.push_back({{"file", c.file}, {"kind", c.kind}, {"row", c.row}});
  EXPECT_EQ(asked["files_missing"], expected) << asked;
  EXPECT_EQ(asked["files_missing_count"], cases.size());
  EXPECT_EQ(asked["needs_confirmation"], true);

  // Unconfirmed, or confirmed for the question of the store with one of them in place: refused.
  const json unconfirmed = restore_database_file(other_db(), copy, "");
  EXPECT_EQ(unconfirmed["success"], false) << unconfirmed;
  EXPECT_EQ(unconfirmed["files_missing"], expected) << unconfirmed;
  EXPECT_NE(unconfirmed.value("error", "").find("documents"), std::string::npos) << unconfirmed;
  fs::create_directories((other / cases[0].file).parent_path());
  write_file(other / cases[0].file, "the store's " + cases[0].file);
  const json fewer = describe_database_file(other_db(), copy);
  EXPECT_EQ(fewer["files_missing_count"], cases.size() - 1) << fewer;
  fs::remove(other / cases[0].file);
  const json elsewhere = restore_database_file(other_db(), copy, fewer.value("confirmation", ""));
  EXPECT_EQ(elsewhere["success"], false) << elsewhere;
  EXPECT_FALSE(fs::exists(other_db()));

  const json restored = restore_database_file(other_db(), copy, asked.value("confirmation", ""));
  ASSERT_EQ(restored["success"], true) << restored;
  EXPECT_EQ(restored["files_missing"], expected) << restored;
  EXPECT_EQ(restored["files_missing_count"], cases.size());

  // The backup carries them all: nothing is missing, on an installation without them as well.
  fs::remove_all(other);
  BackupService fresh = other_service();
  const json carried = fresh.describe_backup(backup);
  ASSERT_EQ(carried["success"], true) << carried;
  EXPECT_EQ(carried["files_missing"], json::array()) << carried;
  EXPECT_EQ(carried["files_missing_count"], 0);
  const json placed = fresh.restore_backup(backup, carried.value("confirmation", ""));
  ASSERT_EQ(placed["success"], true) << placed;
  EXPECT_EQ(placed["files_missing"], json::array()) << placed;
  for (const Case& c : cases) EXPECT_EQ(read_file(other / c.file), "the store's " + c.file);
}

}  // namespace
}  // namespace qv::services
