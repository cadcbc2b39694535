/*
 * Checks how invoices enter the hash chain, how its head is found and its links are verified, and
 * what a concurrent or killed writer leaves behind. Records are added through save_invoice, which
 * stores the hash given to it; mirrored, seed and broken rows are inserted directly in SQL. The
 * head is the record whose hash the next one must name as its previous hash, so the order of the
 * saves matters within a test. Some tests construct a further StorageService on an existing file,
 * since a missing index and missing amounts are filled in when it starts.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "models/registro_evento.h"
#include "services/store/statement_recorder.h"
#include "services/store/storage_test_support.h"
#include "support/source_paths.h"
#include "utils/json_text.h"

namespace qv::services::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to StoreTest; the subclass gives these tests a suite name of their own.
class StorageChainTest : public StoreTest {};

TEST_F(StorageChainTest, EnvironmentAndFirstStatusFollowTheRecordNeverTheSetting) {
  // The setting says the opposite of the record each time: a store that read it again would
  // put a record chained on one head into another chain.
  struct Case {
    const char* setting;
    const char* environment;
    const char* status;
  };
  // The first status follows from the environment too: local_compliance gives Local, the other two
  // give pending.
  const Case cases[] = {
      {"production", "local_compliance", "Local"},
      {"local_compliance", "preproduction", "pending"},
      {"local_compliance", "production", "pending"},
  };
  int n = 0;
  for (const Case& c : cases) {
    set_mode(c.setting);
    models::Invoice invoice =
        make_invoice({.number = std::to_string(++n), .issuer_nif = "B" + std::to_string(n)});
    invoice.environment = c.environment;
    const int64_t id = store().save_invoice(invoice, "H" + std::to_string(n));
    const json r =
        row("SELECT environment, aeat_status, invoice_data FROM invoices WHERE id = ?", {id});
    EXPECT_EQ(r["environment"], c.environment) << n;
    EXPECT_EQ(r["aeat_status"], c.status) << n;
    EXPECT_EQ(json::parse(r["invoice_data"].get<std::string>())["environment"], c.environment);
  }

  // A record with no mode of its own is refused before anything is written.
  for (const char* environment : {"disabled", ""}) {
    models::Invoice invoice = make_invoice({.number = "9"});
    invoice.environment = environment;
    EXPECT_THROW(store().save_invoice(invoice, "H9"), std::invalid_argument) << environment;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 3);
}

TEST_F(StorageChainTest, ColumnsAreWrittenAsTheRecordCarriesThem) {
  models::Invoice invoice = make_invoice();
  invoice.generation_timestamp.reset();
  const int64_t id = store().save_invoice(invoice, "HASH1", "", "", "", "", "");
  const json r = row("SELECT * FROM invoices WHERE id = ?", {id});
  EXPECT_EQ(r["full_invoice_number"], "A-000001");
  EXPECT_EQ(r["issue_date"], "2026-03-05T00:00:00");
  EXPECT_TRUE(r["due_date"].is_null());
  EXPECT_TRUE(r["generation_timestamp"].is_null());
  EXPECT_TRUE(r["signed_xml"].is_null());
  // previous_hash and xml_content keep an empty text while signed_xml is NULL, so code that reads
  // these columns meets both forms of absence.
  EXPECT_EQ(r["previous_hash"], "");
  EXPECT_EQ(r["xml_content"], "");
  EXPECT_EQ(r["issuer_name"], "Emisor ñ");
  EXPECT_EQ(r["subtotal"], 100.1);
  EXPECT_EQ(r["total_vat"], 21.02);
  // 100.10 + 21.021 = 121.121 is stored as 121.12.
  EXPECT_EQ(r["total_amount"], 121.12);
  EXPECT_EQ(r["chain_seq"], 1);
  EXPECT_EQ(r["sync_uid"].get<std::string>().size(), 32u);
  // Date, time and six decimals take 26 characters, so the rest is the UTC offset.
  EXPECT_EQ(r["sync_updated_at"].get<std::string>().substr(26), "+00:00");

  // invoice_data is exactly what Python's json.dumps writes for the same dictionary.
  const std::string stored = r["invoice_data"].get<std::string>();
  EXPECT_EQ(stored, utils::dump_json(invoice.to_dict()));
  const std::string input = (root() / "dict.json").string();
  qv::testing::write_file(input, stored);
  // Python parses the stored text and writes it again; equal bytes mean that key order, spacing,
  // number format and escapes agree with json.dumps.
  const auto python = qv::testing::run_command(
      "/usr/bin/python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1]))))' " +
      input);
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(python.output, stored);
  EXPECT_NE(stored.find("\\u00f1"), std::string::npos);  // non-ASCII escaped
}

TEST_F(StorageChainTest, DuplicateNumberRaisesAndLeavesNoRowOrOutboxEntry) {
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "t1"}});
  store().save_invoice(*std::make_unique<models::Invoice>(make_invoice()), "H1");
  models::Invoice again = make_invoice();
  try {
    store().save_invoice(again, "H2");
    FAIL() << "no error";
  } catch (const DuplicateInvoiceNumber& error) {
    EXPECT_STREQ(error.what(), "invoice number A-000001 already issued for B12345678");
    EXPECT_THROW(error.rethrow_nested(), IntegrityError);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 1);
  // The invoice and its outbox entry stand or fall together: the refused save leaves neither, so
  // one of each remains.
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 1);
  EXPECT_EQ(value("SELECT store_id FROM invoices"), "T1");

  // Another issuer with the same number, and an annulment repeating it, are stored and queued
  // (the cancellation record travels to the hub with the invoice it annuls).
  models::Invoice other = make_invoice({.issuer_nif = "B87654321"});
  store().save_invoice(other, "H3");
  models::Invoice annulment = make_invoice({.type = "ANUL"});
  store().save_invoice(annulment, "H4");
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 3);
  EXPECT_EQ(value("SELECT store_id FROM invoices WHERE invoice_type = 'ANUL'"), "T1");

  // A repeated fingerprint is the database's own integrity error.
  models::Invoice same_hash = make_invoice({.number = "000009"});
  try {
    // Number 000009 is unused for this issuer, so the clash is on the hash H1 alone.
    store().save_invoice(same_hash, "H1");
    FAIL() << "no error";
  } catch (const DuplicateInvoiceNumber&) {
    FAIL() << "a fingerprint clash is not a duplicate number";
  } catch (const IntegrityError&) {
  }
  hub_sync::clear_flags();
  models::Invoice later = make_invoice({.number = "000010"});
  store().save_invoice(later, "H5");
  // The store code is looked up at each save: with the flags cleared the new row gets an empty
  // store_id and no longer T1.
  EXPECT_EQ(value("SELECT store_id FROM invoices WHERE hash_value = 'H5'"), "");
}

TEST_F(StorageChainTest, FirstProductionRecordBindsTheIssuerOnce) {
  set_mode("production");
  append({.number = "000001"}, "P1");
  // Issued in the following year, this record must neither move the commitment date nor log a
  // second start.
  append({.number = "000002", .issue_date = {2027, 1, 2}}, "P2");
  const json issuer =
      row("SELECT name, verifactu_commitment, verifactu_commitment_until FROM issuers");
  EXPECT_EQ(issuer, (json{{"name", ""},
                          {"verifactu_commitment", "production"},
                          {"verifactu_commitment_until", "2026-12-31"}}));
  const json log = row("SELECT action, reason FROM verifactu_lifecycle_log");
  EXPECT_EQ(log["action"], "started");
  EXPECT_EQ(log["reason"], "first production invoice (commitment until 2026-12-31)");
  EXPECT_EQ(value("SELECT COUNT(*) FROM verifactu_lifecycle_log"), 1);
}

TEST_F(StorageChainTest, HeadFollowsChainOrderWithinIssuerAndEnvironment) {
  EXPECT_EQ(store().get_last_invoice_hash().hash_value, "");
  EXPECT_TRUE(store().get_last_invoice_hash().record.is_null());
  EXPECT_TRUE(store().verify_hash_chain());

  append({.number = "000001"}, "A1");
  append({.number = "000002"}, "A2");
  append({.number = "000001", .issuer_nif = "B2"}, "B1");
  set_mode("production");
  append({.number = "000003"}, "P1");
  // A mirrored row of the same issuer is never a head.
  exec(
      "INSERT INTO invoices (issuer_nif, environment, hash_value, invoice_type, "
      "origin_device_id) VALUES ('B12345678', 'local_compliance', 'M1', 'F1', 'dev2')");

  struct Case {
    std::string issuer;
    std::optional<std::string> environment;
    std::string head;
  };
  // No environment and an empty one both mean all environments, and an empty issuer means all
  // issuers, hence P1, the last local record saved. An unknown issuer gives an empty hash, as if
  // its chain had not begun.
  const Case cases[] = {
      {"B12345678", "local_compliance", "A2"},
      {"B12345678", "production", "P1"},
      {"B12345678", std::nullopt, "P1"},
      {"B12345678", "", "P1"},
      {"B2", std::nullopt, "B1"},
      {"", std::nullopt, "P1"},
      {"nobody", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store().get_last_invoice_hash(c.issuer, c.environment).hash_value, c.head)
        << c.issuer << " " << c.environment.value_or("<none>");
  }
  const auto head = store().get_last_invoice_hash("B12345678", "local_compliance");
  EXPECT_EQ(head.record["full_invoice_number"], "A-000002");
  EXPECT_EQ(head.record["invoice_number"], "000002");

  const int64_t a2 = value("SELECT id FROM invoices WHERE hash_value = 'A2'").get<int64_t>();
  const int64_t a1 = value("SELECT id FROM invoices WHERE hash_value = 'A1'").get<int64_t>();
  // A2 counts as top although P1 is newer: the comparison is made within the environment of the
  // record itself.
  EXPECT_TRUE(store().is_top_of_chain(a2, "B12345678"));
  EXPECT_FALSE(store().is_top_of_chain(a1, "B12345678"));
  EXPECT_FALSE(store().is_top_of_chain(9999, "B12345678"));
  EXPECT_TRUE(store().verify_hash_chain());
  EXPECT_TRUE(store().verify_hash_chain("B2"));
}

TEST_F(StorageChainTest, SeedAndEmptyDataHeads) {
  struct Case {
    std::string data;
    std::string issue_date_column;
    json number;
    json date;
  };
  // A seed is named by the original invoice it stands for. Number and date fall back to their
  // columns separately when empty or missing: in the second case the number comes from the data
  // and the date from issue_date.
  const Case cases[] = {
      {R"({"is_seed": true, "original_invoice": "X-77", "original_date": "01-02-2026"})",
       "2026-02-01", "X-77", "01-02-2026"},
      {R"({"is_seed": true, "original_invoice": "X-77", "original_date": ""})", "2026-02-01",
       "X-77", "2026-02-01"},
      {R"({"is_seed": true, "original_invoice": ""})", "2026-02-01", "SEED-COL", "2026-02-01"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string issuer = "S" + std::to_string(++n);
    exec(
        "INSERT INTO invoices (issuer_nif, environment, hash_value, invoice_type, "
        "full_invoice_number, issue_date, invoice_data) VALUES (?, 'local_compliance', ?, "
        "'SEED', 'SEED-COL', ?, ?)",
        {issuer, "HS" + issuer, c.issue_date_column, c.data});
    const auto head = store().get_last_invoice_hash(issuer);
    EXPECT_EQ(head.record["full_invoice_number"], c.number) << n;
    EXPECT_EQ(head.record["issue_date"], c.date) << n;
  }
  // Empty data: the head is named by its columns, when it has them.
  exec("INSERT INTO invoices (issuer_nif, hash_value, invoice_data) VALUES ('E', 'HE', '')");
  const auto empty = store().get_last_invoice_hash("E");
  EXPECT_EQ(empty.hash_value, "HE");
  EXPECT_EQ(empty.record, json({{"full_invoice_number", ""}, {"issue_date", ""}}));
  exec(
      "INSERT INTO invoices (issuer_nif, hash_value, full_invoice_number, issue_date, "
      "invoice_data) VALUES ('F', 'HF', 'F-9', '2026-02-01', NULL)");
  const auto named = store().get_last_invoice_hash("F");
  EXPECT_EQ(named.record, json({{"full_invoice_number", "F-9"}, {"issue_date", "2026-02-01"}}));
}

TEST_F(StorageChainTest, VerificationReportsBrokenLinks) {
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 3>> rows;  // environment, hash, previous
    bool valid;
  };
  // The first record of a further environment may start empty or name the issuer's last record in
  // another one, so the last two cases are both valid. The very first record of an issuer must not
  // name a previous one.
  const std::vector<Case> cases = {
      {"linked", {{"e1", "1", ""}, {"e1", "2", "1"}, {"e1", "3", "2"}}, true},
      {"tampered link", {{"e1", "1", ""}, {"e1", "2", "X"}}, false},
      {"first record with a previous", {{"e1", "1", "Z"}}, false},
      {"second environment starts empty", {{"e1", "1", ""}, {"e2", "2", ""}}, true},
      {"one chain across environments",
       {{"e1", "1", ""}, {"e2", "2", "1"}, {"e1", "3", "2"}},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string issuer = "V" + std::to_string(++n);
    for (const auto& [env, hash, previous] : c.rows) {
      // The issuer is put before each hash, so that V1 and V2 do not both store hash 1, which
      // would be refused as a repeated fingerprint.
      exec(
          "INSERT INTO invoices (issuer_nif, environment, hash_value, previous_hash) VALUES "
          "(?, ?, ?, ?)",
          {issuer, env, issuer + hash, previous.empty() ? "" : issuer + previous});
    }
    EXPECT_EQ(store().verify_hash_chain(issuer), c.valid) << c.name;
  }
  // Without an issuer the chains of all issuers count, and those of V2 and V3 are broken.
  EXPECT_FALSE(store().verify_hash_chain());
}

TEST_F(StorageChainTest, TheChainWalkReadsInvoicesOnlyThroughTheCoveringIndexAlsoInAnOldFile) {
  // The invoices half of the walk is read from the index in its order; only the few replaced
  // versions (the right half of the merge) may be sorted.
  const auto check = [](utils::sqlite::Connection& c, const std::string& name) {
    for (const bool one_issuer : {true, false}) {
      utils::sqlite::Params params;
      if (one_issuer) params = {"B1", "B1"};
      const auto lines =
          c.execute("EXPLAIN QUERY PLAN " + StorageService::chain_records_sql(one_issuer), params)
              .rows;
      // Each plan row is id, parent id, an unused value and the text. The map turns a parent id
      // into its text; a top-level row, whose parent has no entry, gets an empty one.
      std::map<int64_t, std::string> details;
      for (const json& line : lines) details[line[0].get<int64_t>()] = line[3].get<std::string>();
      const auto parent_detail = [&](const json& line) { return details[line[1].get<int64_t>()]; };
      std::vector<std::string> left;
      for (const json& line : lines) {
        const std::string detail = line[3].get<std::string>();
        if (parent_detail(line) == "LEFT") left.push_back(detail);
        if (detail.find("TEMP B-TREE") != std::string::npos) {
          EXPECT_EQ(parent_detail(line), "RIGHT") << name << ": " << detail;
        }
      }
      // One step under LEFT means that the invoices half is a single index search with no sort
      // beside it, and COVERING that the table itself is not read.
      ASSERT_EQ(left.size(), 1u) << name;
      EXPECT_EQ(left[0].rfind("SEARCH invoices USING COVERING INDEX idx_invoices_chain_verify", 0),
                0u)
          << name << ": " << left[0];
    }
  };
  utils::sqlite::Connection c = conn();
  check(c, "new database");

  // A database from before the index gains it at the next start.
  const std::string old_file = (root() / "old" / "invoices.db").string();
  std::filesystem::create_directories(root() / "old");
  ASSERT_EQ(qv::testing::run_command("sqlite3 '" + old_file + "' < '" + qv::testing::fixture_dir() +
                                     "/store/old_shape.sql'")
                .status,
            0);
  { StorageService started(old_file); }
  // The service above closes at its brace; a plain connection then sees what its start left in the
  // file.
  utils::sqlite::Connection old = utils::sqlite::Connection::open(old_file);
  check(old, "old database");
}

// 21.021 + 5.2052 = 26.2262 is kept as 26.23, and 100.10 + 26.2262 = 126.3262 as 126.33. Both are
// cleared when the stored invoice or an amount column gets another value, so that a stale amount
// is not read as the current one.
TEST_F(StorageChainTest, FingerprintAmountsAreTheInvoicesAndAreReadAgainWhenItChanges) {
  // CuotaTotal 21.021 + 5.2052 of surcharge, ImporteTotal 100.10 + both, the withholding in
  // neither.
  const json expected = {"26.23", "126.33"};
  const auto saved = [&](int n) {
    models::Invoice invoice = make_invoice({.number = std::to_string(n)});
    invoice.irpf_rate = 15.0;
    invoice.items[0].recargo_rate = 5.2;
    return store().save_invoice(invoice, "H" + std::to_string(n), "", "", "", "", "");
  };
  const auto amounts = [&](int64_t id) {
    const json r =
        row("SELECT record_cuota_total, record_importe_total FROM invoices WHERE id = ?", {id});
    return json{r["record_cuota_total"], r["record_importe_total"]};
  };
  const json none = {nullptr, nullptr};
  struct Case {
    std::string name;
    std::string change;
    json after_change;
    json after_start;  // the next start fills them only from an invoice its columns agree with
  };
  // The note changes the stored text but no amount, so the amounts are cleared and come back at
  // the start. A unit price of 99 no longer matches the untouched subtotal of 100.1, and
  // total_amount plus 1 no longer matches the invoice, so in these cases they stay NULL.
  const Case cases[] = {
      {"status", "aeat_status = 'Aceptado'", expected, expected},
      {"same VAT written again", "total_vat = total_vat", expected, expected},
      {"note in the stored invoice", "invoice_data = json_set(invoice_data, '$.notes', 'otra')",
       none, expected},
      {"stored invoice with another price",
       "invoice_data = json_set(invoice_data, '$.items[0].unit_price', 99)", none, none},
      {"amount column", "total_amount = total_amount + 1", none, none},
      {"unreadable stored invoice", "invoice_data = '{'", none, none},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const Case& c : cases) {
    const int64_t id = saved(++n);
    ids.push_back(id);
    EXPECT_EQ(amounts(id), expected) << c.name;
    exec("UPDATE invoices SET " + c.change + " WHERE id = ?", {id});
    EXPECT_EQ(amounts(id), c.after_change) << c.name;
  }
  // A row that arrives by replication carries its invoice and amount columns only.
  exec(
      "INSERT INTO invoices (issuer_nif, invoice_type, hash_value, invoice_data, subtotal, "
      "total_vat, total_amount, origin_device_id) SELECT issuer_nif, invoice_type, 'M' || "
      "hash_value, invoice_data, subtotal, total_vat, total_amount, 'OTRO' FROM invoices WHERE "
      "id = ?",
      {ids[0]});
  const int64_t mirrored = value("SELECT MAX(id) FROM invoices").get<int64_t>();
  EXPECT_EQ(amounts(mirrored), none);

  { StorageService started(db_file()); }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(amounts(ids[i]), cases[i].after_start) << cases[i].name;
  }
  EXPECT_EQ(amounts(mirrored), expected);
}

TEST_F(StorageChainTest, TheStoreKeepsAWriteAheadLogAndOnlyTheChainsCommitsSync) {
  StatementRecorder recorder;
  // Opened after the recorder, so every connection of it is seen.
  const StorageService traced((root() / "traced" / "invoices.db").string());
  // WAL mode is kept in the database file, so a plain connection reports it.
  EXPECT_EQ(utils::sqlite::Connection::open(traced.db_path()).query_value("PRAGMA journal_mode"),
            "wal");
  set_mode("production");
  const int64_t first = traced.save_invoice(make_invoice({.number = "000001"}), "W1", "");
  traced.save_invoice(make_invoice({.number = "000002"}), "W2", "W1");
  // The cases run in order and build on each other: W3 follows W2, and the corrected record W1b
  // follows W3.
  const struct {
    std::string name;
    std::function<void()> write;
    std::string statement;  // the write's own statement
    bool synced;
  } cases[] = {
      {"stored record",
       [&] { traced.save_invoice(make_invoice({.number = "000003"}), "W3", "W2"); },
       "INSERT INTO invoices", true},
      {"corrected record",
       [&] {
         // Marks the record as rejected. This UPDATE is recorded too, which is why the case looks
         // for the longer text with recipient_nif.
         traced.with_connection([&](utils::sqlite::Connection& c) {
           c.execute("UPDATE invoices SET aeat_status = 'Incorrecto' WHERE id = ?", {first});
         });
         traced.replace_rejected_record(first, make_invoice({.number = "000001"}), "W1b", "W3",
                                        "<xml/>");
       },
       "UPDATE invoices SET recipient_nif", true},
      {"chained event",
       [&] {
         traced.save_event(models::RegistroEvento({.event_type = "INICIO_SIF",
                                                   .issuer_nif = "B12345678",
                                                   .hash_value = "E1",
                                                   .is_first_record = true}),
                           "<sig/>");
       },
       "INSERT INTO eventos", true},
      {"customer", [&] { traced.save_customer({.nif = "12345678Z", .name = "Cliente"}); },
       "INSERT INTO customers", false},
  };
  for (const auto& c : cases) {
    recorder.clear();
    c.write();
    const std::vector<std::string> seen = recorder.texts();
    // Gives the position of the first statement with the fragment, or size when there is none, so
    // that size stands for absent below.
    const auto at = [&](std::string_view fragment) {
      return std::find_if(
                 seen.begin(), seen.end(),
                 [&](const std::string& sql) { return sql.find(fragment) != std::string::npos; }) -
             seen.begin();
    };
    const auto size = static_cast<std::ptrdiff_t>(seen.size());
    ASSERT_LT(at(c.statement), size) << c.name;
    const std::ptrdiff_t full = at("PRAGMA synchronous=FULL");
    // Without a full sync a power cut can lose the last commits in WAL mode, though the file stays
    // consistent. That is accepted for a customer, not for a chained record.
    if (!c.synced) {
      EXPECT_EQ(full, size) << c.name;
      continue;
    }
    // Asked for before its transaction begins, given back once it is committed.
    ASSERT_LT(full, at(c.statement)) << c.name;
    // The search starts at the write itself, so an earlier COMMIT cannot be taken for the one that
    // ends it.
    const auto commit = std::find(seen.begin() + at(c.statement), seen.end(), "COMMIT");
    ASSERT_NE(commit, seen.end()) << c.name;
    // 1 is NORMAL. If FULL stayed on, later unchained writes on the same connection would sync as
    // well.
    EXPECT_NE(std::find(commit, seen.end(), "PRAGMA synchronous=1"), seen.end()) << c.name;
  }
}

TEST_F(StorageChainTest, SeriesHeadOrdersNumbersNumerically) {
  exec(
      "INSERT INTO invoices (invoice_series, invoice_number, hash_value) VALUES "
      "('S', '9', 'h9'), ('S', '10', 'h10a'), ('S', '10', 'h10b'), ('T', '99', 'h99')");
  // As text 9 sorts after 10, as a number before it. Two rows share number 10, and the later one,
  // h10b, is the head.
  const auto head = store().get_last_hash_for_series("S");
  EXPECT_EQ(head.hash_value, "h10b");
  EXPECT_EQ(
      head.record,
      (json{{"full_invoice_number", nullptr}, {"issue_date", nullptr}, {"invoice_number", "10"}}));
  EXPECT_EQ(store().get_last_hash_for_series("none").hash_value, "");
}

TEST_F(StorageChainTest, SaveWaitsForAnotherWriterThenSucceeds) {
  utils::sqlite::Connection holder = conn();
  holder.begin_immediate();
  // async is asked for explicitly: a deferred task would run inside get, after the rollback, and
  // would not meet the lock at all.
  auto saved = std::async(std::launch::async, [this] {
    models::Invoice invoice = make_invoice();
    return store().save_invoice(invoice, "W1");
  });
  // The write lock is held: the save cannot finish until it is released.
  EXPECT_EQ(saved.wait_for(300ms), std::future_status::timeout);
  // The save must go on trying for longer than the 300 ms spent above, and succeeds once the lock
  // is free.
  holder.rollback();
  EXPECT_GT(saved.get(), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(StorageChainTest, KilledWriterLeavesNoPartialRowAndAVerifiableChain) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The child opens its own service after the fork, because SQLite connections must not be
    // carried into a forked process.
    StorageService writer(db_file());
    for (int i = 1;; ++i) {
      models::Invoice invoice = make_invoice({.number = std::to_string(i)});
      // Reading the head before each save links the records, K2 to K1 and so on, so the chain can
      // be verified later.
      const auto head = writer.get_last_invoice_hash("B12345678", "local_compliance");
      writer.save_invoice(invoice, "K" + std::to_string(i), head.hash_value);
      // One byte goes out after each finished save. _exit leaves without running the test
      // program's own cleanup in the child.
      if (write(pipe_fds[1], "x", 1) != 1) _exit(1);
    }
  }
  // With its own copy of the write end closed, the parent reads 0 and fails when the child dies
  // early, where it would otherwise wait for ever.
  close(pipe_fds[1]);
  char buffer[8];
  size_t seen = 0;
  while (seen < 8) {
    const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer) - seen);
    ASSERT_GT(got, 0);
    seen += static_cast<size_t>(got);
  }
  // SIGKILL cannot be caught, so the child stops wherever it is, possibly in the middle of a
  // transaction.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  StorageService after(db_file());
  const json count = value("SELECT COUNT(*) FROM invoices");
  // At least 8, since the child may have finished more saves before the signal came.
  EXPECT_GE(count.get<int64_t>(), 8);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE invoice_data IS NULL OR sync_uid IS NULL "
                  "OR chain_seq IS NULL"),
            0);
  // A transaction cut off before its commit does not show when the file is opened again, so the
  // last stored record still names the one before it.
  EXPECT_TRUE(after.verify_hash_chain());
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qv::services::testing
