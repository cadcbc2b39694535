// The split of a two-issuer database: the archive is the old file, the live one keeps the store's
// layout and its users, master data and ledger, and each chain goes on from its anchor with its
// numbers; the refusals; the archives' listing, reading and removal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "services/backups/database_manager.h"
#include "services/collections/payment_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/billing_rule.h"
#include "services/store/storage_test_support.h"
#include "support/kill_on_file_event.h"
#include "utils/pkcs12.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

class DatabaseSplitTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* issuer : {"B11111111", "B22222222"}) {
      for (int n = 1; n <= 3; ++n) issue(issuer, n);
    }
    exec("INSERT INTO products (code, name, price) VALUES ('P1', 'Producto', 10)");
    exec("INSERT INTO customers (nif, name) VALUES ('12345678Z', 'Cliente')");
    exec("INSERT INTO app_users (username, display_name, role) VALUES ('ana', 'Ana', 'admin')");
    exec("INSERT INTO spendings (issue_date, base) VALUES ('2026-01-02', 5)");
  }

  // Fingerprints as the chain writes them: 64 upper-case hexadecimal digits.
  static std::string hash(const std::string& issuer, int n) {
    std::string text = utils::sha256_hex(issuer + "/" + std::to_string(n));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  void issue(const std::string& issuer, int n) {
    testing::InvoiceCase shape;
    shape.issuer_nif = issuer;
    shape.number = "00000" + std::to_string(n);
    append(shape, hash(issuer, n));
  }

  std::string dump(const fs::path& db) {
    const auto result = run_command("sqlite3 '" + db.string() + "' .dump");
    EXPECT_EQ(result.status, 0);
    return result.output;
  }

  DatabaseManager manager() {
    return DatabaseManager(db_file(), std::nullopt, nullptr,
                           [this](const json& result) { completed_.push_back(result); });
  }

  std::vector<json> completed_;
};

TEST_F(DatabaseSplitTest, ASplitArchivesTheDocumentsAndTheChainsGoOn) {
  settle();
  // A book makes the ledger's triggers queue every deleted document.
  exec(
      "INSERT INTO ledger_books (issuer_nif, template, start_date) VALUES ('B11111111', 'pgc', "
      "'2026-01-01')");
  exec(
      "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id) VALUES "
      "('B11111111', '2026-03-05', 'invoice', 1), ('B11111111', '2026-03-05', 'manual', 7)");
  const std::string before = dump(db_file());
  DatabaseManager split = manager();
  EXPECT_EQ(split.check_and_split_if_needed()["split_performed"], false);
  const json result = split.check_and_split_if_needed(nullptr, true);
  ASSERT_EQ(result["split_performed"], true) << result.dump();
  EXPECT_EQ(result["products_copied"], 1);
  EXPECT_EQ(result["customers_copied"], 1);
  EXPECT_EQ(result["seed_invoice"], "A000003");
  EXPECT_EQ(result["pending_processed"], false);
  EXPECT_EQ(completed_.size(), 1u);
  EXPECT_EQ(dump(result["archive_path"].get<std::string>()), before);
  EXPECT_TRUE(fs::path(result["archive_filename"].get<std::string>())
                  .string()
                  .starts_with("invoices_archive_"));

  // The store opens the emptied file; users and master data stay, documents are gone.
  StorageService reopened(db_file());
  EXPECT_EQ(value("SELECT COUNT(*) FROM app_users"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM products"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM spendings"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE invoice_type = 'SEED'"), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 2);
  EXPECT_EQ(value("SELECT group_concat(source_type || ':' || source_id) FROM ledger_entries"),
            "invoice:0,manual:7");
  // No queued row names a deleted document.
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_queue WHERE source_type IN ('spending', "
                  "'payment') OR (source_type = 'invoice' AND source_id NOT IN (SELECT id FROM "
                  "invoices))"),
            0);
  for (const char* issuer : {"B11111111", "B22222222"}) {
    EXPECT_EQ(reopened.get_next_invoice_number(std::nullopt, "F1", "A", issuer).number, "000004");
    testing::InvoiceCase shape;
    shape.issuer_nif = issuer;
    models::Invoice next = testing::make_invoice(shape);
    next.environment = value("SELECT environment FROM invoices WHERE issuer_nif = ?", {issuer});
    const auto head = reopened.get_last_invoice_hash(issuer, next.environment);
    EXPECT_EQ(head.hash_value, hash(issuer, 3)) << issuer;
    next.invoice_number = "000004";
    reopened.save_invoice(next, hash(issuer, 4), head.hash_value);
  }
  EXPECT_TRUE(reopened.verify_hash_chain());
  EXPECT_TRUE(reopened.verify_event_chain());

  const std::vector<json> archives = split.list_archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0]["invoice_count"], 6);
  EXPECT_NE(archives[0]["created_at"], "Unknown");
  const std::vector<json> rows = split.get_archive_invoices(archives[0]["path"]);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].size(), 9u);
  utils::sqlite::Connection old =
      utils::sqlite::Connection::open_read_only(archives[0]["path"].get<std::string>());
  EXPECT_EQ(rows[0]["id"], old.query_value("SELECT MAX(id) FROM invoices"));
  EXPECT_EQ(rows[0]["total"],
            old.query_value("SELECT total_amount FROM invoices ORDER BY id DESC"));
  EXPECT_FALSE(rows[0]["total"].is_null());
}

TEST_F(DatabaseSplitTest, RefusalsLeaveTheLiveFileAsItWas) {
  exec("UPDATE invoices SET aeat_status = 'pending' WHERE id = 1");
  const std::string before = dump(db_file());
  DatabaseManager split = manager();
  // The records still wait for the agency.
  const json refused = split.check_and_split_if_needed(nullptr, true);
  EXPECT_EQ(refused["split_performed"], false);
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(dump(db_file()), before);
  EXPECT_TRUE(split.list_archives().empty());
  EXPECT_TRUE(completed_.empty());

  // A queue run that answers counts, and one that answers none.
  struct Case {
    json answer;
    bool processed;
  };
  for (const Case& c : {Case{{3, 1}, true}, Case{true, false}}) {
    EXPECT_EQ(split.check_and_split_if_needed([&] { return c.answer; }, true)["pending_processed"],
              c.processed);
  }
}

TEST_F(DatabaseSplitTest, ArchivesAreReadAndRemovedOnlyInTheirFolder) {
  settle();
  DatabaseManager split = manager();
  const fs::path folder = split.archive_dir();
  qv::testing::write_file(folder / "invoices_archive_notadate.db", "not a database");
  const json result = split.check_and_split_if_needed(nullptr, true);
  ASSERT_EQ(result["split_performed"], true);
  const std::vector<json> archives = split.list_archives();
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0]["filename"], "invoices_archive_notadate.db");
  EXPECT_EQ(archives[0]["created_at"], "Unknown");
  EXPECT_EQ(archives[0]["invoice_count"], 0);

  const fs::path archive = result["archive_path"].get<std::string>();
  fs::create_directories(root() / "store_other");
  fs::copy_file(archive, root() / "store_other" / archive.filename());
  EXPECT_TRUE(
      split.get_archive_invoices((root() / "store_other" / archive.filename()).string()).empty());
  EXPECT_FALSE(split.delete_archive((root() / "store_other" / archive.filename()).string()));
  EXPECT_FALSE(split.delete_archive((folder / ".." / "store_other" / archive.filename()).string()));
  EXPECT_FALSE(split.delete_archive(db_file()));
  EXPECT_FALSE(split.delete_archive((folder / "missing.db").string()));
  EXPECT_TRUE(fs::exists(db_file()));
  EXPECT_TRUE(split.delete_archive(archive.string()));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(split.get_db_size_mb() > 0, true);
}

// Two installations whose stores split within the same second name their archives apart, so a
// backup of one restored at the other brings its archive beside the other's own; an archive
// named as splits named them before still reads, with its time.
TEST_F(DatabaseSplitTest, ArchiveNamesStayApartAcrossInstallations) {
  settle();
  const fs::path other = root() / "other" / "invoices.db";
  fs::create_directories(other.parent_path());
  {
    utils::sqlite::Connection from = utils::sqlite::Connection::open_read_only(db_file());
    utils::sqlite::Connection into = utils::sqlite::Connection::open(other.string());
    utils::sqlite::backup_database(from, into);
  }
  DatabaseManager here = manager();
  DatabaseManager there(other.string());
  const json ours = here.check_and_split_if_needed(nullptr, true);
  const json theirs = there.check_and_split_if_needed(nullptr, true);
  ASSERT_EQ(ours["split_performed"], true) << ours;
  ASSERT_EQ(theirs["split_performed"], true) << theirs;
  EXPECT_NE(ours["archive_filename"], theirs["archive_filename"]);

  const fs::path older = fs::path(here.archive_dir()) / "invoices_archive_20250101_120000_2.db";
  fs::copy_file(theirs["archive_path"].get<std::string>(), older);
  const std::vector<json> archives = here.list_archives();
  const auto found = std::find_if(archives.begin(), archives.end(), [&](const json& archive) {
    return archive["filename"] == older.filename().string();
  });
  ASSERT_NE(found, archives.end());
  EXPECT_EQ((*found)["created_at"], "2025-01-01 12:00");
  EXPECT_EQ((*found)["invoice_count"], 6);
  EXPECT_EQ(here.get_archive_invoices(older.string()).size(), 6u);
}

TEST_F(DatabaseSplitTest, ASplitIsNeededOnlyOverFiftyMebibytes) {
  // Sparse files: only the size counts.
  const fs::path file = root() / "sized.db";
  const DatabaseManager sized(file.string());
  const struct {
    std::uintmax_t bytes;
    bool over;
  } cases[] = {{0, false}, {52428800, false}, {52428801, true}};
  for (const auto& c : cases) {
    std::ofstream(file).close();
    fs::resize_file(file, c.bytes);
    EXPECT_EQ(sized.needs_split(), c.over) << c.bytes;
  }
}

TEST_F(DatabaseSplitTest, ASplitKilledMidwayLeavesAWholeDatabase) {
  for (int n = 4; n < 80; ++n) issue("B11111111", n);
  settle();
  for (int round = 0; round < 3; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(started[0]);
      DatabaseManager split(db_file());
      (void)!::write(started[1], "x", 1);
      split.check_and_split_if_needed(nullptr, true);
      ::_exit(0);
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(store().verify_hash_chain());
    EXPECT_TRUE(store().verify_event_chain());
    // After a restart only whole archives are there.
    const DatabaseManager restarted(db_file());
    for (const auto& entry : fs::directory_iterator(restarted.archive_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".invoices_archive_"))
          << entry.path();
    }
    for (const json& archive : restarted.list_archives()) {
      utils::sqlite::Connection copy =
          utils::sqlite::Connection::open_read_only(archive["path"].get<std::string>());
      EXPECT_EQ(copy.query_value("PRAGMA integrity_check"), "ok") << archive["filename"];
      EXPECT_GT(archive["invoice_count"].get<int64_t>(), 0) << archive["filename"];
    }
  }
}

// A split killed anywhere, then a start: every issued invoice is in exactly one place, the
// live store or one archive, and no copy waits to be named.
TEST_F(DatabaseSplitTest, ASplitKilledAnywhereLeavesEachInvoiceInOnePlace) {
  const fs::path folder = fs::path(db_file()).parent_path();
  const auto hidden = [](const std::string& name) {
    return name.starts_with(".invoices_archive_") && name.find('-') == std::string::npos;
  };
  const auto archive = [](const std::string& name) {
    return name.starts_with("invoices_archive_");
  };
  const auto wal = [](const std::string& name) { return name == "invoices.db-wal"; };
  const std::vector<qv::testing::KillPoint> points = {
      {"copy begun", IN_CREATE, hidden, 1},
      {"copy written", IN_CLOSE_WRITE, hidden, 1},
      {"store being emptied", IN_MODIFY, wal, 1},
      {"store emptied", IN_MODIFY, wal, 8},
      {"archive named", IN_CREATE, archive, 1},
      {"copy's name dropped", IN_DELETE, hidden, 1},
      {"vacuum", IN_MODIFY, [](const std::string& name) { return name == "invoices.db"; }, 1}};
  std::set<std::string> issued;
  for (const json& r : conn().execute("SELECT hash_value FROM invoices").rows)
    issued.insert(r[0].get<std::string>());
  int next = 4;
  int killed = 0;
  for (const qv::testing::KillPoint& point : points) {
    for (int i = 0; i < 40; ++i, ++next) {
      issue("B11111111", next);
      issued.insert(hash("B11111111", next));
    }
    settle();
    killed += qv::testing::run_until({folder}, point, [&] {
      DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true);
    });

    const DatabaseManager restarted(db_file());  // the start
    std::multiset<std::string> placed;
    for (const json& r :
         conn()
             .execute("SELECT hash_value FROM invoices WHERE invoice_type NOT LIKE 'SEED%'")
             .rows) {
      placed.insert(r[0].get<std::string>());
    }
    for (const json& listed : restarted.list_archives()) {
      utils::sqlite::Connection copy =
          utils::sqlite::Connection::open_read_only(listed["path"].get<std::string>());
      EXPECT_EQ(copy.query_value("PRAGMA integrity_check"), "ok") << point.label;
      for (const json& r : copy.execute("SELECT hash_value FROM invoices WHERE invoice_type NOT "
                                        "LIKE 'SEED%'")
                               .rows) {
        placed.insert(r[0].get<std::string>());
      }
    }
    EXPECT_EQ(placed, std::multiset<std::string>(issued.begin(), issued.end())) << point.label;
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".invoices_archive_"))
          << point.label << " " << entry.path();
    }
    EXPECT_TRUE(store().verify_hash_chain()) << point.label;
  }
  EXPECT_GT(killed, 0);
}

TEST_F(DatabaseSplitTest, AnUncommittedCopyGoesAtStartAndACommittedOneIsNamed) {
  settle();
  const fs::path folder = fs::path(db_file()).parent_path();
  // What a split killed during its copy leaves: a hidden copy and its journal.
  const fs::path half = folder / ".invoices_archive_20260101_000000.db.AbC123";
  fs::copy_file(db_file(), half);
  qv::testing::write_file(half.string() + "-journal", "journal");
  const DatabaseManager split = manager();
  EXPECT_FALSE(fs::exists(half));
  EXPECT_FALSE(fs::exists(half.string() + "-journal"));
  EXPECT_TRUE(split.list_archives().empty());
  DatabaseManager again = manager();
  const json result = again.check_and_split_if_needed(nullptr, true);
  ASSERT_EQ(result["split_performed"], true) << result.dump();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("archive") != std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{result["archive_filename"].get<std::string>()});

  // What a split killed after its emptied store was committed leaves: the whole copy still
  // under its hidden name. The start gives it its archive's name; the documents are nowhere else.
  const fs::path named = folder / result["archive_filename"].get<std::string>();
  const fs::path copy = folder / ("." + named.filename().string() + ".XyZ789");
  fs::rename(named, copy);
  const DatabaseManager restarted = manager();
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_EQ(restarted.list_archives().size(), 1u);
  EXPECT_EQ(restarted.list_archives()[0]["invoice_count"], 6);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE invoice_type NOT LIKE 'SEED%'"), 0);
}

// A record the agency has not answered stays in the live store, where the queue sends it, and
// stops the split with its reason; a settled one lets it go, and no in-flight mark outlives it.
TEST_F(DatabaseSplitTest, ARecordTheAgencyHasNotAnsweredStopsTheSplit) {
  settle();
  const int64_t second = value(
                             "SELECT id FROM invoices WHERE issuer_nif = 'B11111111' AND "
                             "invoice_number = '000002'")
                             .get<int64_t>();
  struct Case {
    const char* status;
    bool in_flight;
  };
  for (const Case& c : {Case{"pending", false}, Case{"Error", true}, Case{"Error:4102", false},
                        Case{"Unknown", false}, Case{"Correcto", true}}) {
    SCOPED_TRACE(c.status);
    exec("UPDATE invoices SET aeat_status = ? WHERE id = ?", {c.status, second});
    exec("DELETE FROM aeat_in_flight");
    if (c.in_flight) exec("INSERT INTO aeat_in_flight (invoice_id) VALUES (?)", {second});
    const std::string before = dump(db_file());
    const json refused = manager().check_and_split_if_needed(nullptr, true);
    EXPECT_EQ(refused["split_performed"], false);
    EXPECT_EQ(refused["reason"], "unanswered_records");
    EXPECT_NE(refused["error"].get<std::string>().find("1 records"), std::string::npos);
    EXPECT_EQ(dump(db_file()), before);
    EXPECT_TRUE(manager().list_archives().empty());
  }
  // Still here to be sent again.
  exec("UPDATE invoices SET aeat_status = 'Error:4102' WHERE id = ?", {second});
  EXPECT_TRUE(store().requeue_for_aeat(second));

  // Answered, rejected or not: the split goes on. A mark left naming no row goes with it.
  exec("UPDATE invoices SET aeat_status = 'Incorrecto:1100' WHERE id = ?", {second});
  exec("DELETE FROM aeat_in_flight");
  exec("INSERT INTO aeat_in_flight (invoice_id) VALUES (999)");
  const json split = manager().check_and_split_if_needed(nullptr, true);
  ASSERT_EQ(split["split_performed"], true) << split.dump();
  EXPECT_FALSE(split.contains("reason"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight"), 0);
}

// An invoice with something still to collect, or to return, stops the split with its reason and
// stays collectable where it is; paid in full, the split goes on.
// A document whose ledger posting is still queued stops the split: its entry would never be
// posted once the document is archived. Posted, the split goes on, and the payment ledger then
// lists no anchor of the chains.
TEST_F(DatabaseSplitTest, ALedgerPostingStillQueuedStopsTheSplit) {
  settle();
  const int64_t payment = value("SELECT MIN(id) FROM payments").get<int64_t>();
  for (const char* source : {"invoice", "payment", "spending"}) {
    SCOPED_TRACE(source);
    exec("DELETE FROM ledger_queue");
    exec("INSERT INTO ledger_queue (source_type, source_id) VALUES (?, ?)", {source, payment});
    const std::string before = dump(db_file());
    const json refused = manager().check_and_split_if_needed(nullptr, true);
    EXPECT_EQ(refused["split_performed"], false);
    EXPECT_EQ(refused["reason"], "unposted_entries") << refused;
    EXPECT_EQ(dump(db_file()), before);
  }
  exec("DELETE FROM ledger_queue");
  ASSERT_EQ(manager().check_and_split_if_needed(nullptr, true)["split_performed"], true);
  ASSERT_GT(value("SELECT COUNT(*) FROM invoices WHERE invoice_type LIKE 'SEED%'"), 0);
  EXPECT_EQ(PaymentService(std::make_shared<StorageService>(db_file())).get_ledger().entries,
            json::array());
}

TEST_F(DatabaseSplitTest, AnInvoiceWithSomethingOwedStopsTheSplit) {
  settle();
  const int64_t first =
      value("SELECT id FROM invoices WHERE issuer_nif = 'B22222222' ORDER BY id").get<int64_t>();
  const double total =
      value("SELECT total_amount FROM invoices WHERE id = ?", {first}).get<double>();
  struct Case {
    const char* name;
    std::string sql;  // what leaves the invoice open
    double outstanding;
  };
  const std::string id = std::to_string(first);
  const Case cases[] = {
      {"unpaid", "DELETE FROM payments WHERE source_id = " + id, total},
      {"partly paid", "UPDATE payments SET amount = 100 WHERE source_id = " + id, total - 100},
      {"annulled after it was paid", "UPDATE invoices SET annulled = 1 WHERE id = " + id, -total},
  };
  const std::string settled = dump(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    const std::string before = dump(db_file());
    const json refused = manager().check_and_split_if_needed(nullptr, true);
    EXPECT_EQ(refused["split_performed"], false);
    EXPECT_EQ(refused["reason"], "amounts_owed");
    EXPECT_EQ(dump(db_file()), before);
    EXPECT_TRUE(manager().list_archives().empty());
    const std::optional<amounts_owed::Owed> owed = store().with_connection(
        [&](utils::sqlite::Connection& c) { return amounts_owed::invoice_owed(c, first); });
    ASSERT_TRUE(owed.has_value());
    EXPECT_NEAR(owed->outstanding(), c.outstanding, 0.005);
    exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {first});
    exec("DELETE FROM payments WHERE source_id = ?", {first});
    settle();
  }
  EXPECT_EQ(manager().check_and_split_if_needed(nullptr, true)["split_performed"], true);
}

// A quote holding card money that none of its invoices takes (its customer's credit) stops the
// split with its reason and stays where it is; once its rows add up to nothing, or when the quote
// is another installation's, the split goes on.
TEST_F(DatabaseSplitTest, AQuoteHoldingItsCustomersCreditStopsTheSplit) {
  settle();
  const auto quote = [&](const std::string& number, const std::string& origin) {
    exec(
        "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, origin_device_id) VALUES (?, '2026-03-05', '[]', 100, 21, 121, ?)",
        {number, origin});
    return value("SELECT MAX(id) FROM budgets").get<int64_t>();
  };
  const auto held = [&](int64_t budget, double amount) {
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
        "reference) VALUES ('budget', ?, 'in', ?, '2026-03-05', 'stripe', 'pi_1')",
        {budget, amount});
    exec("DELETE FROM ledger_queue");
  };
  const int64_t own = quote("Q-1", "");
  held(own, 50.0);
  held(quote("Q-2", "dev-b"), 50.0);
  const std::string before = dump(db_file());
  const json refused = manager().check_and_split_if_needed(nullptr, true);
  EXPECT_EQ(refused["split_performed"], false);
  EXPECT_EQ(refused["reason"], "customer_credit") << refused;
  EXPECT_EQ(dump(db_file()), before);
  EXPECT_TRUE(manager().list_archives().empty());
  held(own, -50.0);
  EXPECT_EQ(manager().check_and_split_if_needed(nullptr, true)["split_performed"], true);
}

// Everything paid, a quote whose deposit is invoiced and paid with its rest still to bill, a
// quote accepted and not yet invoiced, and delivery notes neither invoiced nor voided each stop
// the split, named by their numbers, and the store stays as it was; once each is billed in full,
// rejected, invoiced or voided the split goes on. Controls beside them from the start: quotes
// finished or rejected, notes invoiced or voided, and another installation's quote.
TEST_F(DatabaseSplitTest, ADocumentStillToBillStopsTheSplitByName) {
  settle();
  const int64_t deposit = value("SELECT MIN(id) FROM invoices WHERE invoice_type NOT LIKE 'SEED%'")
                              .get<int64_t>();
  const auto quote = [&](const std::string& number, const std::string& status,
                         const json& initial, const json& final_invoice,
                         const std::string& origin = "") {
    exec(
        "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, status, initial_invoice_id, final_invoice_id, origin_device_id) VALUES (?, "
        "'2026-03-05', '[]', 700, 147, 847, ?, ?, ?, ?)",
        {number, status, initial, final_invoice, origin});
  };
  const auto note = [&](const std::string& number, const std::string& status,
                        const json& invoice) {
    exec(
        "INSERT INTO sales_notes (series, note_number, issue_date, customer_name, status, "
        "invoice_id) VALUES ('AL', ?, '2026-03-05', 'Cliente', ?, ?)",
        {number, status, invoice});
  };
  quote("P-FINISHED", "final_sent", deposit, deposit);
  quote("P-REJECTED", "rejected", nullptr, nullptr);
  quote("P-SENT", "sent", nullptr, nullptr);
  quote("P-THEIRS", "initial_sent", deposit, nullptr, "dev-b");
  note("1", "invoiced", deposit);
  note("2", "voided", nullptr);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
    json documents;
    std::string finish;  // what ends the wait
  };
  const Case cases[] = {
      {"a quote's deposit invoiced and paid, its rest to bill",
       [&] { quote("P-DEPOSIT", "initial_sent", deposit, nullptr); }, "quotes_to_bill",
       {"P-DEPOSIT"}, "UPDATE budgets SET final_invoice_id = initial_invoice_id, status = 'final_sent'"
                      " WHERE budget_number = 'P-DEPOSIT'"},
      {"a quote accepted, nothing billed", [&] { quote("P-ACCEPTED", "approved", nullptr, nullptr); },
       "quotes_to_bill", {"P-ACCEPTED"},
       "UPDATE budgets SET status = 'rejected' WHERE budget_number = 'P-ACCEPTED'"},
      {"a note delivered", [&] { note("3", "delivered", nullptr); }, "notes_to_bill", {"AL-3"},
       "UPDATE sales_notes SET status = 'invoiced', invoice_id = " + std::to_string(deposit) +
           " WHERE note_number = '3'"},
      {"a note drafted", [&] { note("4", "draft", nullptr); }, "notes_to_bill", {"AL-4"},
       "UPDATE sales_notes SET status = 'voided' WHERE note_number = '4'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string before = dump(db_file());
    const json refused = manager().check_and_split_if_needed(nullptr, true);
    EXPECT_EQ(refused["split_performed"], false) << refused;
    EXPECT_EQ(refused["reason"], c.reason) << refused;
    EXPECT_EQ(refused["documents"], c.documents) << refused;
    EXPECT_NE(refused.value("error", "").find(c.documents[0].get<std::string>()),
              std::string::npos)
        << refused;
    EXPECT_EQ(dump(db_file()), before);
    EXPECT_TRUE(manager().list_archives().empty());
    exec(c.finish);
  }
  EXPECT_EQ(manager().check_and_split_if_needed(nullptr, true)["split_performed"], true);
}

// What each chain bills goes on from its archive: after a split the billing rule refuses and
// allows what it did before it, and a rectificative finds an archived invoice's annulment.
class DatabaseSplitBillingTest : public DatabaseSplitTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(DatabaseSplitBillingTest, TheBillingRuleReadsTheArchivedChains) {
  const std::string issuer = "B11111111";
  exec("UPDATE invoices SET annulled = 1 WHERE issuer_nif = ? AND invoice_number = '000002'",
       {issuer});
  settle();
  if (GetParam()) {
    ASSERT_EQ(manager().check_and_split_if_needed(nullptr, true)["split_performed"], true);
  }
  StorageService live(db_file());
  const std::string environment =
      value("SELECT environment FROM invoices WHERE issuer_nif = ?", {issuer});
  int n = 0;
  // A credit of the whole invoice `number`: "stored", or the reason it was refused.
  const auto credit = [&](const std::string& number) -> std::string {
    testing::InvoiceCase shape{
        .series = "R", .number = std::to_string(++n), .issuer_nif = issuer, .type = "R1"};
    models::Invoice rectificative = testing::make_invoice(shape);
    for (models::InvoiceItem& item : rectificative.items) item.quantity = -1;
    rectificative.original_invoice_series = "A";
    rectificative.original_invoice_number = number;
    rectificative.original_invoice_date = "2026-03-05";
    rectificative.rectification_reason = "02";
    rectificative.environment = environment;
    try {
      live.save_invoice(rectificative, hash("R", n),
                        live.get_last_invoice_hash(issuer, environment).hash_value);
      return "stored";
    } catch (const billing_rule::BillingRefused& refused) {
      return refused.reason();
    }
  };
  EXPECT_EQ(credit("000001"), "stored");
  EXPECT_EQ(credit("000001"), "past_zero");
  // The last invoice before the split, the one its anchor stands for.
  EXPECT_EQ(credit("000003"), "stored");
  // The two refunds are owed in full, on the credits once their invoices are archived.
  double owed = 0;
  live.with_connection([&](utils::sqlite::Connection& c) {
    for (const int64_t id : amounts_owed::open_invoices(c)) {
      owed += amounts_owed::invoice_owed(c, id)->outstanding();
    }
  });
  const double credit_total =
      value("SELECT total_amount FROM invoices WHERE invoice_type = 'R1'").get<double>();
  EXPECT_LT(credit_total, 0);
  EXPECT_NEAR(owed, 2 * credit_total, 0.005);
  const json annulled = live.find_invoice_by_reference(issuer, "A-000002", environment, true);
  ASSERT_TRUE(annulled.is_object());
  EXPECT_EQ(annulled["annulled"], true);
  EXPECT_EQ(annulled["number"], "A-000002");
  EXPECT_TRUE(live.find_invoice_by_reference(issuer, "A-000009", environment, true).is_null());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterASplit, DatabaseSplitBillingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Split" : "NotSplit"; });

}  // namespace
}  // namespace qv::services
