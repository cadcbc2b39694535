// Attacks on the writer's keeping of the quarter figures it listed, just before it commits:
// writers killed at each write of their commit, two processes writing at once, edits between the
// listing and the keeping, another program's edits between two writes, a keeper that fails, and
// each statement by which a writer commits (COMMIT, END, a RELEASE, after writes behind WITH
// clauses), alone, killed, and at random among other writes. After each, the store is checked
// whole: every listed invoice is computed by the write that listed it, the sums are those of the
// kept figures, the figures a recount's, and every quarter answers as its rows.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/issuing/invoice_test_fixture.h"
#include "services/reports/quarter_summary_checks.h"
#include "services/reports/reports_service.h"
#include "services/store/hub_sync_service.h"
#include "support/database_copy.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/pulled_records.h"
#include "support/test_env.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::services::invoice_test {
namespace {

using utils::sqlite::Connection;

constexpr const char* REMOTE_NIF = "B99999999";
const std::vector<std::string> ISSUERS = {"", SPANISH_NIF, "B1", "B9", REMOTE_NIF};
const std::vector<std::string> STORES = {"", "S1", "S2", "B2"};
const std::vector<int64_t> YEARS = {2025, 2026};

// The day `day` of the month `month` (1 to 12) of 2025.
std::string day_of(int month, int day) {
  char text[32];
  std::snprintf(text, sizeof text, "2025-%02d-%02d", month, day);
  return text;
}

// Invoice data of one line, for a recipient.
std::string data_of(double price, const std::string& nif = "A1", double vat = 21) {
  return json{{"recipient", {{"nif", nif}}},
              {"items", json::array({{{"quantity", 1}, {"unit_price", price}, {"vat_rate", vat}}})}}
      .dump();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An INSERT of one invoice row under the id `id` (SQL: NULL for the next one), numbered and
// fingerprinted by `key`; `data` and `xml` are SQL values.
std::string insert_keyed(const std::string& id, const std::string& key, const std::string& date,
                         const std::string& issuer, const std::string& store,
                         const std::string& data, const std::string& xml = "NULL") {
  return "INSERT INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
         "xml_content, hash_value, invoice_series, invoice_number) VALUES (" +
         id + ", '" + date + "', 'F1', '" + issuer + "', '" + store + "', " + data + ", " + xml +
         ", 'h" + key + "', 'E', '" + key + "')";
}
std::string insert_row(int64_t id, const std::string& date, const std::string& issuer,
                       const std::string& store, const std::string& data,
                       const std::string& xml = "NULL") {
  return insert_keyed(std::to_string(id), std::to_string(id), date, issuer, store, data, xml);
}

// `sql` with {A} and {B} replaced by the ids `a` and `b`.
std::string with_ids(std::string sql, int64_t a, int64_t b) {
  for (const auto& [from, to] : {std::pair{"{A}", a}, std::pair{"{B}", b}}) {
    for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) {
      sql.replace(at, 3, std::to_string(to));
    }
  }
  return sql;
}

// An UPDATE of the invoice `id`'s first price.
std::string repriced(const std::string& id, const std::string& price) {
  return "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', " +
         price + ") WHERE id = " + id;
}

// A write after a WITH clause storing two invoices of two quarters under the ids `a` and `b`
// (SQL: NULL for the next ones), numbered by `key` and a suffix of their own.
std::string stored_with(const std::string& a, const std::string& b, const std::string& key) {
  return "WITH v(id, day, n) AS (VALUES (" + a + ", '2025-03-03', 1), (" + b +
         ", '2025-08-08', 2)) INSERT INTO invoices (id, issue_date, invoice_type, issuer_nif, "
         "store_id, invoice_data, hash_value, invoice_series, invoice_number) SELECT id, day, "
         "'F1', 'B1', 'S2', json_set(" +
         quoted(data_of(1)) + ", '$.items[0].unit_price', 10.5 * n), 'h" + key + "-' || n, 'E', '" +
         key + "-' || n FROM v";
}

// The step of run_steps that calls Connection::commit().
constexpr std::string_view COMMIT_CALL = "commit()";

// Runs each step on `conn`: a statement through execute or, as its prefix says, through
// KeptStatements::run ("kept: "), stepped by for_each_row ("rows: ") or a Cursor ("cursor: "),
// or refused with a database error ("refused: "); COMMIT_CALL calls commit().
void run_steps(Connection& conn, const std::vector<std::string>& steps) {
  const auto after = [](std::string_view step, std::string_view prefix) {
    return step.starts_with(prefix) ? std::optional(std::string(step.substr(prefix.size())))
                                    : std::nullopt;
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    if (step == COMMIT_CALL) {
      conn.commit();
    } else if (const auto kept = after(step, "kept: ")) {
      utils::sqlite::KeptStatements(conn).run(*kept, {});
    } else if (const auto rows = after(step, "rows: ")) {
      conn.for_each_row(*rows, {}, [](const utils::sqlite::RowView&) { return true; });
    } else if (const auto stepped = after(step, "cursor: ")) {
      utils::sqlite::Cursor cursor(conn, *stepped, {});
      while (cursor.next()) {
      }
    } else if (const auto refused = after(step, "refused: ")) {
      EXPECT_THROW(run_steps(conn, {*refused}), utils::sqlite::DatabaseError);
    } else {
      conn.execute(step);
    }
  }
}

// A stored record of one breakdown row.
std::string record(const std::string& base, const std::string& vat,
                   const std::string& rate = "21") {
  return "<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
         "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion><sum1:TipoImpositivo>" +
         rate + "</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>" + base +
         "</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>" + vat +
         "</sum1:CuotaRepercutida></sum1:DetalleDesglose></sum1:Desglose></sum1:RegistroAlta>";
}

// A pulled record of an invoice of another store.
json pulled(const std::string& uid, int version, const std::string& date, double price) {
  return qv::testing::pulled_record("invoices", uid,
                                    {{"issue_date", date},
                                     {"invoice_type", "F1"},
                                     {"issuer_nif", REMOTE_NIF},
                                     {"invoice_series", "Z"},
                                     {"invoice_number", uid},
                                     {"hash_value", "H" + uid},
                                     {"invoice_data", data_of(price, "C1")}},
                                    version);
}

// The keeper the reports service installed, and how the stand-in put in its place fails.
enum class KeeperFault { before_writing, after_keeping, failing_statement, transaction_ended };
std::atomic<KeeperFault> keeper_fault{KeeperFault::before_writing};
std::atomic<utils::sqlite::ListedRowsKeeper> real_keeper{nullptr};

void failing_keeper(Connection& conn, const std::vector<int64_t>& ids) {
  switch (keeper_fault.load()) {
    case KeeperFault::before_writing:
      throw std::runtime_error("the keeper failed before writing");
    case KeeperFault::after_keeping:
      real_keeper.load()(conn, ids);
      throw std::runtime_error("the keeper failed after keeping");
    case KeeperFault::failing_statement:
      real_keeper.load()(conn, ids);
      conn.execute("INSERT INTO no_such_table VALUES (1)");
      return;
    case KeeperFault::transaction_ended:
      real_keeper.load()(conn, ids);
      conn.execute("ROLLBACK");
      throw std::runtime_error("the keeper's transaction ended");
  }
}

// The failing keeper in place of the real one while it lives.
struct FailingKeeper {
  explicit FailingKeeper(KeeperFault fault) {
    keeper_fault = fault;
    real_keeper = utils::sqlite::set_listed_rows_keeper(failing_keeper);
  }
  ~FailingKeeper() { utils::sqlite::set_listed_rows_keeper(real_keeper.load()); }
  FailingKeeper(const FailingKeeper&) = delete;
  FailingKeeper& operator=(const FailingKeeper&) = delete;
};

class QuarterListedKeeperAttackTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
    reports_ = std::make_unique<StoreReportsService>(store_);
    sqlite_log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sqlite_log_->set_pattern("%l - %v");
    utils::get_logger("utils.sqlite")->sinks().push_back(sqlite_log_);
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("utils.sqlite")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sqlite_log_), sinks.end());
    hub_sync::clear_flags();
    InvoiceTest::TearDown();
  }

  const std::string& db() const { return store_->db_path(); }
  json value(const std::string& statement) const {
    Connection conn = store_->get_connection();
    return conn.query_value(statement);
  }
  int64_t count(const std::string& statement) const { return value(statement).get<int64_t>(); }
  int64_t listed() const { return count("SELECT COUNT(*) FROM invoice_report_changes"); }

  // A new store on the same file, as a restarted program opens it.
  void reopen() {
    store_ = std::make_shared<StorageService>(db());
    reports_ = std::make_unique<StoreReportsService>(store_);
  }

  // Statements in one transaction of this program's connection.
  void in_one_transaction(const std::vector<std::string>& statements) const {
    store_->with_connection([&](Connection& conn) {
      for (const std::string& statement : statements) conn.execute(statement);
    });
  }

  // Statements run by the sqlite3 shell, as another program runs them.
  void shell(const std::string& sql) const {
    const std::string file = root().string() + "/shell.sql";
    qv::testing::write_file(file, sql);
    const auto run = qv::testing::run_command("sqlite3 '" + db() + "' < '" + file + "' 2>&1");
    ASSERT_EQ(run.status, 0) << sql << "\n" << run.output;
  }

  Invoice drawn_invoice(int month, const std::string& series, double price, double irpf = 0) {
    Invoice invoice = invoice_for(SPANISH_NIF, series, {line(price), line(price / 3, 10.0, 2)});
    invoice.issue_date = utils::DateTime{2025, month, 7, 10, 0, 0};
    invoice.irpf_rate = irpf;
    return invoice;
  }

  // The warnings of listed rows left to their reader, of the last few lines logged.
  int64_t left_to_reader() const {
    int64_t found = 0;
    for (const std::string& line : sqlite_log_->last_formatted()) {
      found += line.find("left to their reader") != std::string::npos;
    }
    return found;
  }

  // Reads each quarter an invoice is listed in, which computes it.
  static void compute_listed(const std::shared_ptr<StorageService>& store) {
    const StoreReportsService reports(store);
    json quarters;
    {
      Connection conn = store->get_connection();
      quarters = conn.execute(
                         "SELECT DISTINCT year, quarter FROM invoice_report_changes WHERE year "
                         "GLOB '[0-9][0-9][0-9][0-9]' AND quarter BETWEEN 1 AND 4")
                     .rows;
    }
    for (const json& row : quarters) {
      // A quarter whose rows the report cannot read throws, as its rows do.
      try {
        reports.get_quarterly_summary(std::stoll(row[0].get<std::string>()), row[1], json(), "",
                                      "");
      } catch (const std::exception&) {
      }
    }
  }

  // The kept figures of every invoice a report may count and every sum, in a fixed order.
  static json kept_tables(const std::shared_ptr<StorageService>& store) {
    Connection conn = store->get_connection();
    json all = json::object();
    for (const std::string table :
         {"invoice_report_figures", "invoice_report_rates", "quarter_report_figures",
          "quarter_report_rates", "quarter_report_clients"}) {
      std::string select = "SELECT * FROM " + table;
      if (table.starts_with("invoice_report_")) {
        select = "SELECT f.* FROM " + table +
                 " AS f LEFT JOIN invoices AS i ON i.id = f.invoice_id WHERE i.id IS NULL OR (" +
                 std::string(REPORTABLE_SQL) + ")";
      }
      std::vector<std::string> rows;
      for (const json& row : conn.execute(select).rows) rows.push_back(row.dump());
      std::sort(rows.begin(), rows.end());
      all[table] = rows;
    }
    return all;
  }

  // The kept figures of a copy of the store whose sums are dropped and counted again.
  json recounted_tables() {
    const std::filesystem::path copy = root() / ("recount" + std::to_string(++copies_) + ".db");
    qv::testing::copy_database(db(), copy);
    {
      Connection conn = Connection::open(copy.string());
      conn.execute("DELETE FROM kept_figures_schema");
    }
    const auto store = std::make_shared<StorageService>(copy.string());
    compute_listed(store);
    return kept_tables(store);
  }

  // The store as a whole: sound, each sum that of its invoices' kept figures, no invoice both
  // listed and kept, no figures of a removed invoice, `listed_left` invoices left listed (-1:
  // any number); the quarters as their rows; the figures a recount's.
  void expect_store_whole(int64_t listed_left = 0) {
    expect_store_sound(listed_left);
    EXPECT_EQ(kept_tables(store_).dump(), recounted_tables().dump());
  }

  // The same but for the recount, which is slow.
  void expect_store_sound(int64_t listed_left = 0) {
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    if (listed_left >= 0) {
      EXPECT_EQ(listed(), listed_left);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_report_figures WHERE invoice_id IN (SELECT "
                    "invoice_id FROM invoice_report_changes)"),
              0)
        << "invoices both listed and kept";
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_report_figures WHERE invoice_id NOT IN (SELECT "
                    "id FROM invoices)"),
              0)
        << "figures of removed invoices";
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_report_rates WHERE invoice_id NOT IN (SELECT "
                    "invoice_id FROM invoice_report_figures)"),
              0)
        << "rates without their figures";
    const auto rows_of = [&](const std::string& sql) {
      Connection conn = store_->get_connection();
      return json(conn.execute(sql).rows).dump();
    };
    const std::string key = "issuer_key, store_key, year, quarter";
    EXPECT_EQ(rows_of("SELECT " + key +
                      ", invoice_count, odd_count, subtotal, vat, recargo, irpf, with_irpf, "
                      "irpf_base, withheld FROM quarter_report_figures ORDER BY 1, 2, 3, 4"),
              rows_of("SELECT " + key +
                      ", COUNT(*), SUM(odd), SUM(subtotal), SUM(vat), SUM(recargo), SUM(irpf), "
                      "SUM(with_irpf), SUM(irpf_base), SUM(withheld) FROM invoice_report_figures "
                      "WHERE year IS NOT NULL GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"));
    EXPECT_EQ(rows_of("SELECT " + key +
                      ", vat_rate, operation, recargo_rate, row_count, tax_base, vat_amount, "
                      "recargo_amount FROM quarter_report_rates ORDER BY 1, 2, 3, 4, 5, 6, 7"),
              rows_of("SELECT f.issuer_key, f.store_key, f.year, f.quarter, r.vat_rate, "
                      "r.operation, r.recargo_rate, COUNT(*), SUM(r.tax_base), "
                      "SUM(r.vat_amount), SUM(r.recargo_amount) FROM invoice_report_rates AS r "
                      "JOIN invoice_report_figures AS f USING (invoice_id) WHERE f.year IS NOT "
                      "NULL GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7"));
    EXPECT_EQ(rows_of("SELECT " + key +
                      ", client_key, invoice_count FROM quarter_report_clients ORDER BY 1, 2, 3, "
                      "4, 5"),
              rows_of("SELECT " + key +
                      ", client_key, COUNT(*) FROM invoice_report_figures WHERE year IS NOT NULL "
                      "GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5"));
    testing::expect_quarters_as_the_rows(*reports_, ISSUERS, STORES, YEARS);
    compute_listed(store_);
  }

  struct KilledWriter {
    std::string name;
    // The work of round `n`, in the child.
    std::function<void(int n)> work;
    // Checks that round `n`'s write is there in full or not at all.
    std::function<void(int n)> whole_or_none;
    // Each round's kill point is the last one's times this, plus one.
    int growth = 1;
  };

  // Each writer killed at its first write of the log, then at later ones, until it ends first;
  // after each kill the store is reopened and checked whole (or, without `recount_each_round`,
  // sound, and whole once the writer ended).
  void kill_at_each_log_write(const std::vector<KilledWriter>& writers,
                              bool recount_each_round = true) {
    const std::filesystem::path folder = std::filesystem::path(db()).parent_path();
    const qv::testing::KillPoint log_write{"log write", IN_MODIFY, [](const std::string& name) {
                                             return name.ends_with("-wal") ||
                                                    name.ends_with("-journal");
                                           }};
    for (const KilledWriter& writer : writers) {
      bool ended = false;
      for (int round = 0, n = 1; !ended && round < 60 && n < (1 << 20) && !HasFailure();
           ++round, n = n * writer.growth + 1) {
        SCOPED_TRACE(writer.name + " killed at log write " + std::to_string(n));
        qv::testing::KillPoint point = log_write;
        point.nth = n;
        ended = !qv::testing::run_until({folder}, point, [&] { writer.work(n); });
        reopen();
        writer.whole_or_none(n);
        recount_each_round ? expect_store_whole() : expect_store_sound();
      }
      EXPECT_TRUE(ended) << writer.name;
      if (!recount_each_round) expect_store_whole();
    }
  }

  // Statements that end in a commit, each road with {A} and {B} ids of its own.
  struct Road {
    std::string name;
    std::vector<std::string> steps;   // as run_steps runs them
    std::vector<std::string> stored;  // "{A}", "{B}": the invoices that stand after it
    std::vector<std::string> gone;    // and those that do not
  };

  // Each road in turn on `conn`: it ends with no transaction open, its writes committed, and
  // the store whole.
  void expect_roads_kept(Connection& conn, const std::vector<Road>& roads, int64_t first_id) {
    int64_t next = first_id;
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      const int64_t a = next++;
      const int64_t b = next++;
      std::vector<std::string> steps;
      for (const std::string& step : road.steps) steps.push_back(with_ids(step, a, b));
      try {
        run_steps(conn, steps);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        conn.rollback();
      }
      EXPECT_FALSE(conn.in_transaction());
      for (const std::string& id : road.stored) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = " + with_ids(id, a, b)), 1) << id;
      }
      for (const std::string& id : road.gone) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = " + with_ids(id, a, b)), 0) << id;
      }
      expect_store_whole();
    }
  }

  std::unique_ptr<StoreReportsService> reports_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sqlite_log_;
  int copies_ = 0;
};

// Each writer killed at its first write of the log, then at its second, and on until it ends
// first: the store reopened is sound, the write is there whole or not at all, and nothing it
// listed is left listed or half kept.
TEST_F(QuarterListedKeeperAttackTest, AWriterKilledAtEachWriteOfItsCommit) {
  auto svc = service(false);
  for (int month = 1; month <= 4; ++month) {
    Invoice invoice = drawn_invoice(month, "A", 40.0 + month);
    ASSERT_TRUE(svc->create_invoice(invoice, {}).success);
  }
  in_one_transaction({insert_row(1000, "2025-02-10", "B1", "S1", quoted(data_of(10))),
                      insert_row(1001, "2025-05-10", "B9", "S2", quoted(data_of(20, "A2")))});
  store_->apply_remote_batch({pulled("base", 1, "2025-01-05", 0.5)});
  expect_store_whole();

  // Rows of a write too big for its page cache, which then writes the log before it commits,
  // the keeper's pages among them.
  constexpr int SPILLED_ROWS = 40;
  const std::string path = db();
  const std::vector<KilledWriter> writers = {
      {"an issue",
       [&](int n) {
         store_ = std::make_shared<StorageService>(path);
         Invoice invoice = drawn_invoice(1 + n % 12, "K", 10.0 + n, n % 2 ? 15 : 0);
         service(false)->create_invoice(invoice, {});
       },
       [&](int n) {
         const int64_t found = count(
             "SELECT COUNT(*) FROM invoices WHERE invoice_series = 'K' "
             "AND json_extract(invoice_data, '$.items[0].unit_price') = " +
             std::to_string(10.0 + n));
         EXPECT_LE(found, 1);
       }},
      {"a pulled page",
       [&](int n) {
         const std::string round = std::to_string(n);
         StorageService(path).apply_remote_batch(
             {pulled("k" + round + "a", 1, day_of(1 + n % 12, 5), 5.0 + n),
              pulled("k" + round + "b", 1, "2025-03-05T08:00:00", 7.25),
              pulled("base", n + 1, day_of(1 + (n + 4) % 12, 5), n)});
       },
       [&](int n) {
         const std::string round = std::to_string(n);
         const int64_t added = count("SELECT COUNT(*) FROM invoices WHERE sync_uid IN ('k" + round +
                                     "a', 'k" + round + "b')");
         const bool moved = count(
                                "SELECT COUNT(*) FROM invoices WHERE sync_uid = 'base' AND "
                                "json_extract(invoice_data, '$.items[0].unit_price') = " +
                                round) == 1;
         EXPECT_TRUE((added == 0 && !moved) || (added == 2 && moved)) << added << " " << moved;
       }},
      {"a transaction that lists, edits and moves",
       [&](int n) {
         const int64_t id = 2000 + n;
         StorageService(path).with_connection([&](Connection& conn) {
           conn.execute(insert_row(id, "2025-04-01", "B1", "S2", quoted(data_of(3))));
           conn.execute("UPDATE invoices SET invoice_data = '" + data_of(4.0 + n, "A3") +
                        "', issue_date = '" + day_of(10 + n % 3, 2) +
                        "' WHERE id = " + std::to_string(id));
           conn.execute("UPDATE invoices SET invoice_data = '" + data_of(100 + n) +
                        "', issue_date = '" + day_of(1 + n % 12, 3) + "' WHERE id = 1000");
         });
       },
       [&](int n) {
         const bool added =
             count("SELECT COUNT(*) FROM invoices WHERE id = " + std::to_string(2000 + n)) == 1;
         const bool changed = count(
                                  "SELECT COUNT(*) FROM invoices WHERE id = 1000 AND "
                                  "json_extract(invoice_data, '$.items[0].unit_price') = " +
                                  std::to_string(100 + n)) == 1;
         EXPECT_EQ(added, changed);
       }},
      {"a transaction that writes its log before it commits",
       [&](int n) {
         Connection conn = StorageService(path).get_connection();
         conn.execute("PRAGMA cache_size = 4");
         conn.begin();
         for (int i = 0; i < SPILLED_ROWS; ++i) {
           const std::string key = "s" + std::to_string(n) + "-" + std::to_string(i);
           conn.execute(insert_keyed("NULL", key, day_of(1 + i % 12, 1 + n % 28),
                                     i % 2 ? "B1" : "B9", i % 3 ? "S1" : "S2",
                                     quoted(data_of(1.0 + i, "A" + std::to_string(i % 5)))));
         }
         conn.commit();
       },
       [&](int n) {
         const int64_t added = count("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 's" +
                                     std::to_string(n) + "-%'");
         EXPECT_TRUE(added == 0 || added == SPILLED_ROWS) << added;
       },
       2},
  };
  kill_at_each_log_write(writers);
}

// Two processes of two threads each issue, apply pulled pages (some of the same rows) and write
// in transactions of their own on one data folder: nothing either listed is left listed.
TEST_F(QuarterListedKeeperAttackTest, TwoProcessesWritingAtOnce) {
  const std::string path = db();
  const auto work = [&](int process, int thread) {
    const auto store = std::make_shared<StorageService>(path);
    const std::string own = std::to_string(process);
    if (thread == 0) {
      InvoiceService svc(store, std::filesystem::path(), {});
      std::vector<int64_t> issued;
      for (int i = 0; i < 12; ++i) {
        Invoice invoice =
            drawn_invoice(1 + (i + 3 * process) % 12, "P" + own, 12.5 + i, i % 3 ? 0 : 15);
        if (!svc.create_invoice(invoice, {}).success) throw std::runtime_error("issue failed");
        issued.push_back(invoice.db_id.value_or(0));
        if (i % 3 == 2 && svc.annul_invoice(issued[i - 1], {})["success"] != true) {
          throw std::runtime_error("annulment failed");
        }
      }
      return;
    }
    for (int i = 0; i < 12; ++i) {
      const std::string round = own + "-" + std::to_string(i);
      const json counters =
          store->apply_remote_batch({pulled("s" + std::to_string(i % 3), 1 + i + process,
                                            day_of(1 + i, 5), 2.0 + i + process),
                                     pulled("p" + round, 1, day_of(12 - i, 9), 1.5 * i)});
      if (counters.value("rejected", 0) != 0) throw std::runtime_error(counters.dump());
      store->with_connection([&](Connection& conn) {
        conn.execute(insert_keyed("NULL", "c" + round, day_of(1 + i, 11), "B1",
                                  process ? "S1" : "S2", quoted(data_of(9.99 + i))));
        const std::string id = std::to_string(conn.last_insert_rowid());
        // This one and the one stored before it, by either process.
        conn.execute(
            "UPDATE invoices SET invoice_data = json_set(invoice_data, "
            "'$.items[0].unit_price', " +
            std::to_string(i + 1) + ") WHERE id IN (" + id +
            ", (SELECT MAX(id) FROM invoices WHERE issuer_nif = 'B1' AND id < " + id + "))");
        if (i % 4 == 3) {
          conn.execute(
              "DELETE FROM invoices WHERE id = (SELECT MIN(id) FROM invoices WHERE "
              "issuer_nif = 'B1')");
        }
      });
    }
  };
  qv::testing::run_forked_workers(2, 2, [&](int process, int thread) {
    // What failed is named: the child's exit status alone cannot.
    try {
      work(process, thread);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "process %d thread %d failed: %s\n", process, thread, error.what());
      throw;
    }
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE invoice_series IN ('P0', 'P1') AND "
                  "invoice_type = 'F1'"),
            24);
  expect_store_whole();
}

// In one transaction of this program, invoices listed and then changed before the commit
// keeps them: the figures kept are those of the rows as committed, nothing stale.
TEST_F(QuarterListedKeeperAttackTest, EditsBetweenTheListingAndTheKeeping) {
  in_one_transaction({insert_row(1, "2025-01-10", "B1", "S1", quoted(data_of(100))),
                      insert_row(2, "2025-02-10", "B1", "S2", quoted(data_of(50, "A2"))),
                      insert_row(3, "2025-03-10", "B9", "S1", quoted(data_of(25)))});
  expect_store_whole();
  struct Case {
    std::string name;
    std::vector<std::string> statements;  // {A} and {B} are ids of the case's own
  };
  const auto with_id = [](std::string sql, const std::string& from, const std::string& to) {
    for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) {
      sql.replace(at, from.size(), to);
    }
    return sql;
  };
  // The rows A and B of a case, each stored under its id with numbers of its own.
  const std::string store_a =
      insert_keyed("{A}", "{A}", "2025-02-14", "B1", "S1", quoted(data_of(30)));
  const std::string store_b =
      insert_keyed("{B}", "{B}", "2025-05-20", "B9", "S2", quoted(data_of(12.34, "A4", 10)));
  const std::vector<Case> cases = {
      {"stored, then its amounts changed",
       {store_a,
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 70) "
        "WHERE id = {A}"}},
      {"stored, then its record attached",
       {store_a, "UPDATE invoices SET xml_content = " + quoted(record("29.99", "6.30")) +
                     " WHERE id = {A}"}},
      {"stored, then removed", {store_a, "DELETE FROM invoices WHERE id = {A}"}},
      {"stored, then annulled", {store_a, "UPDATE invoices SET annulled = 1 WHERE id = {A}"}},
      {"stored, then made a seed",
       {store_a, "UPDATE invoices SET invoice_type = 'SEED' WHERE id = {A}"}},
      {"stored, then made a rectificative",
       {store_a, "UPDATE invoices SET invoice_type = 'R1' WHERE id = {A}"}},
      {"stored, then moved to another quarter, issuer and store",
       {store_a,
        "UPDATE invoices SET issue_date = '2025-08-01', issuer_nif = 'B9', store_id = 'S2' "
        "WHERE id = {A}"}},
      {"stored, then moved past its month's end",
       {store_a, "UPDATE invoices SET issue_date = '2025-06-31' WHERE id = {A}"}},
      {"stored, then moved to another year",
       {store_a, "UPDATE invoices SET issue_date = '2026-01-02' WHERE id = {A}"}},
      {"stored, then given another id", {store_a, "UPDATE invoices SET id = {B} WHERE id = {A}"}},
      {"stored, then replaced under another id by its fingerprint",
       {store_a, with_id(with_id(store_b, "'h{B}'", "'h{A}'"), "INSERT INTO", "REPLACE INTO")}},
      {"stored, then replaced under its id",
       {store_a,
        "INSERT OR REPLACE INTO invoices (id, issue_date, invoice_type, issuer_nif, "
        "store_id, invoice_data, hash_value, invoice_series, invoice_number) VALUES "
        "({A}, '2025-11-11', 'F1', 'B1', 'S2', " +
            quoted(data_of(1.01, "A9")) + ", 'h{A}', 'E', '{A}')"}},
      {"stored, removed and stored again under its id with other figures",
       {store_a, "DELETE FROM invoices WHERE id = {A}", with_id(store_b, "{B}", "{A}")}},
      {"stored, then its data made a blob (in the year's last quarter, which no later one reads)",
       {store_a,
        "UPDATE invoices SET invoice_data = CAST(invoice_data AS BLOB), issue_date = "
        "'2025-12-14' WHERE id = {A}"}},
      {"stored, then its data made unreadable",
       {store_a, "UPDATE invoices SET invoice_data = '{\"items\": [' WHERE id = {A}"}},
      {"stored, then its data emptied",
       {store_a, "UPDATE invoices SET invoice_data = '' WHERE id = {A}"}},
      {"two stored, their data swapped",
       {store_a, store_b,
        "UPDATE invoices SET invoice_data = CASE id WHEN {A} THEN (SELECT invoice_data FROM "
        "invoices WHERE id = {B}) ELSE (SELECT invoice_data FROM invoices WHERE id = {A}) END "
        "WHERE id IN ({A}, {B})"}},
      {"stored, then changed in a savepoint rolled back",
       {store_a, "SAVEPOINT edit",
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 5) "
        "WHERE id = {A}",
        "ROLLBACK TO edit", "RELEASE edit"}},
      {"stored in a savepoint rolled back, then another stored under its id",
       {"SAVEPOINT edit", store_a, "ROLLBACK TO edit", "RELEASE edit",
        with_id(store_b, "{B}", "{A}")}},
      {"a kept invoice changed, annulled and restored",
       {"UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 101) "
        "WHERE id = 1",
        "UPDATE invoices SET annulled = 1 WHERE id = 1",
        "UPDATE invoices SET annulled = 0 WHERE id = 1"}},
      {"a kept invoice annulled, changed and restored",
       {"UPDATE invoices SET annulled = 1 WHERE id = 2",
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 51) "
        "WHERE id = 2",
        "UPDATE invoices SET annulled = 0 WHERE id = 2"}},
      {"a kept invoice moved, changed and moved back",
       {"UPDATE invoices SET issue_date = '2025-12-01', store_id = 'S2' WHERE id = 3",
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 26) "
        "WHERE id = 3",
        "UPDATE invoices SET issue_date = '2025-03-10', store_id = 'S1' WHERE id = 3"}},
  };
  int64_t next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id_a = std::to_string(next++);
    const std::string id_b = std::to_string(next++);
    std::vector<std::string> statements;
    for (const std::string& statement : c.statements) {
      statements.push_back(with_id(with_id(statement, "{A}", id_a), "{B}", id_b));
    }
    in_one_transaction(statements);
    expect_store_whole();
  }
}

// Operations of one shared transaction, each a savepoint of its own: one lists, the next edits
// what it listed, a third fails and is rolled back; the commit keeps what stands.
TEST_F(QuarterListedKeeperAttackTest, OperationsOfOneSharedTransaction) {
  {
    utils::sqlite::SharedTransaction shared(db());
    sql(insert_row(10, "2025-01-15", "B1", "S1", quoted(data_of(11))));
    sql(insert_row(11, "2025-04-15", "B9", "S2", quoted(data_of(22, "A2"))));
    sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 12), "
        "issue_date = '2025-02-15' WHERE id = 10");
    EXPECT_THROW(store_->with_connection([&](Connection& conn) {
      conn.execute(
          "UPDATE invoices SET invoice_data = json_set(invoice_data, "
          "'$.items[0].unit_price', 99) WHERE id = 11");
      conn.execute(insert_row(12, "2025-07-15", "B1", "S1", quoted(data_of(33))));
      throw std::runtime_error("the operation fails");
    }),
                 std::runtime_error);
    shared.commit();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id IN (10, 11)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = 12"), 0);
  expect_store_whole();
}

// Another program edits an invoice this program kept; a write of this program follows, of
// another invoice or of the same one: what the write lists it computes, what only the other
// program listed is left to the reads, and they answer as the rows.
TEST_F(QuarterListedKeeperAttackTest, AnotherProgramsEditsBetweenTwoWrites) {
  struct Case {
    std::string name;
    std::string shell;                            // {A} is the kept invoice
    std::function<std::string(int64_t id)> then;  // this program's write after it
    int64_t left;                                 // invoices left listed after that write
  };
  const auto another = [](const std::string& date) {
    return
        [date](int64_t id) { return insert_row(id + 1, date, "B9", "S1", quoted(data_of(2.5))); };
  };
  const auto update = [](const std::string& set) {
    return [set](int64_t id) {
      return "UPDATE invoices SET " + set + " WHERE id = " + std::to_string(id);
    };
  };
  const std::vector<Case> cases = {
      {"amounts changed, then another invoice stored",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 7) "
       "WHERE id = {A};",
       another("2025-02-01"), 1},
      {"amounts changed, then the invoice moved",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 8) "
       "WHERE id = {A};",
       update("issue_date = '2025-09-09'"), 0},
      {"annulled, then restored", "UPDATE invoices SET annulled = 1 WHERE id = {A};",
       update("annulled = 0"), 0},
      {"annulled, changed and restored, then a column the figures do not read changed",
       "UPDATE invoices SET annulled = 1 WHERE id = {A}; UPDATE invoices SET invoice_data = "
       "json_set(invoice_data, '$.items[0].unit_price', 3) WHERE id = {A}; UPDATE invoices SET "
       "annulled = 0 WHERE id = {A};",
       update("aeat_status = 'Correcto'"), 1},
      {"moved to another quarter, then its store changed",
       "UPDATE invoices SET issue_date = '2025-07-07' WHERE id = {A};", update("store_id = 'S2'"),
       0},
      {"replaced under its id, then another invoice stored",
       "INSERT OR REPLACE INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, "
       "invoice_data, hash_value, invoice_series, invoice_number) VALUES ({A}, '2025-10-10', "
       "'F1', 'B1', 'S1', '" +
           data_of(4.44, "A7") + "', 'h{A}', 'E', '{A}');",
       another("2025-10-01"), 1},
      {"removed, then its id stored again", "DELETE FROM invoices WHERE id = {A};",
       [](int64_t id) { return insert_row(id, "2025-03-03", "B9", "S2", quoted(data_of(6.66))); },
       0},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id += 10;
    in_one_transaction({insert_row(id, "2025-01-20", "B1", "S1", quoted(data_of(50)))});
    EXPECT_EQ(listed(), 0);
    std::string edit = c.shell;
    for (size_t at = edit.find("{A}"); at != std::string::npos; at = edit.find("{A}", at)) {
      edit.replace(at, 3, std::to_string(id));
    }
    shell(edit);
    in_one_transaction({c.then(id)});
    EXPECT_EQ(listed(), c.left);
    expect_store_whole(c.left);
  }
}

// Data the report cannot read, stored by this program in the year's last quarter beside readable
// invoices of its own and of another issuer: the keeper computes it without failing, and every
// issuer's quarter answers as its rows.
TEST_F(QuarterListedKeeperAttackTest, DataTheReportCannotRead) {
  struct Case {
    std::string name;
    std::string data;  // SQL values
    std::string xml = "NULL";
  };
  const std::string readable = quoted(data_of(10));
  const std::vector<Case> cases = {
      {"data that does not parse", quoted("{\"items\": [")},
      {"data that is a list", quoted("[1, 2]")},
      {"data that is a number", "5"},
      {"data that is empty", "''"},
      {"a line that is no map", quoted(R"({"items": [5, {"quantity": 1, "unit_price": 2}]})")},
      {"an unreadable quantity",
       quoted(R"({"items": [{"quantity": "x", "unit_price": 1, "vat_rate": 21}]})")},
      {"an unreadable rate",
       quoted(R"({"items": [{"quantity": 1, "unit_price": 1, "vat_rate": "x"}]})")},
      {"an unreadable withholding rate",
       quoted(R"({"irpf_rate": "x", "items": [{"quantity": 1, "unit_price": 1}]})")},
      {"a recipient that is no map", quoted(R"({"recipient": 5, "items": []})")},
      {"a recipient's tax ID that is a map",
       quoted(R"({"recipient": {"nif": {"a": 1}}, "items": [{"quantity": 1, "unit_price": 3}]})")},
      {"a line past the cents under rounded parts",
       quoted(
           R"({"figures_rule": "rounded_parts", "items": [{"quantity": 1e15, "unit_price": 1e15}]})")},
      {"a record that does not parse", readable, quoted("<sum1:RegistroAlta")},
      {"a record declaring a DOCTYPE", readable,
       quoted("<!DOCTYPE a [<!ENTITY e \"1\">]>" + record("&e;", "0"))},
      {"a record that is a blob", readable, "CAST(" + quoted(record("1", "0.21")) + " AS BLOB)"},
      {"a record of an amount past the exponents", readable, quoted(record("1E999", "0"))},
      {"a record of a huge amount", readable, quoted(record("1E300", "0"))},
      {"a record of a tiny amount", readable, quoted(record("1E-340", "0"))},
      {"a record of an amount that is no number", readable, quoted(record("abc", "0"))},
      {"a record of a rate that is no number", readable, quoted(record("1", "0", "x"))},
  };
  in_one_transaction({insert_row(1, "2025-02-10", "B9", "S2", quoted(data_of(100, "A2"))),
                      insert_row(2, "2025-11-10", "B9", "S1", quoted(data_of(100, "A3"))),
                      insert_row(3, "2025-12-10", "B1", "S2", quoted(data_of(100, "A3")))});
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const int64_t warned = left_to_reader();
    in_one_transaction({insert_row(id, "2025-11-11", "B1", "S1", c.data, c.xml)});
    EXPECT_EQ(left_to_reader(), warned);
    expect_store_whole();
    // Each case alone beside the readable ones.
    in_one_transaction({"DELETE FROM invoices WHERE id = " + std::to_string(id)});
  }
  expect_store_whole();
}

// A keeper that fails: the write commits (or, where SQLite ended its transaction, is gone
// whole and the writer told), nothing of the keeper's is half kept, the invoices it was handed
// stay listed for the report's read, which computes them and answers as the rows.
TEST_F(QuarterListedKeeperAttackTest, AKeeperThatFails) {
  in_one_transaction({insert_row(1, "2025-01-10", "B1", "S1", quoted(data_of(100))),
                      insert_row(2, "2025-04-10", "B9", "S2", quoted(data_of(50, "A2")))});
  struct Case {
    std::string name;
    KeeperFault fault;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"it throws before writing", KeeperFault::before_writing, true},
      {"it throws after keeping every figure", KeeperFault::after_keeping, true},
      {"a statement of it fails", KeeperFault::failing_statement, true},
      {"SQLite ends its transaction", KeeperFault::transaction_ended, false},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count("SELECT COUNT(*) FROM invoices");
    const int64_t warned = left_to_reader();
    const int64_t first = ++id;
    const int64_t second = ++id;
    {
      const FailingKeeper failing(c.fault);
      const auto write = [&] {
        in_one_transaction(
            {insert_row(first, "2025-02-11", "B1", "S1", quoted(data_of(7.5))),
             insert_row(second, "2025-05-11", "B9", "S1", quoted(data_of(8.25, "A5"))),
             "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', " +
                 std::to_string(id) + ") WHERE id = 1"});
      };
      if (c.committed) {
        EXPECT_NO_THROW(write());
      } else {
        EXPECT_THROW(write(), utils::sqlite::DatabaseError);
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before + (c.committed ? 2 : 0));
    EXPECT_EQ(left_to_reader(), warned + 1);
    // Left to the read: the two stored and the one changed, none of them kept.
    EXPECT_EQ(listed(), c.committed ? 3 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_report_figures WHERE invoice_id IN (1, " +
                    std::to_string(first) + ", " + std::to_string(second) + ")"),
              c.committed ? 0 : 1);
    expect_store_whole(-1);
    EXPECT_EQ(listed(), 0);
  }
}

// The disk full while the keeper writes: its writes are undone, the write commits, the read
// computes what was left.
TEST_F(QuarterListedKeeperAttackTest, TheDiskFullWhileTheKeeperWrites) {
  in_one_transaction({insert_row(1, "2025-01-10", "B1", "S1", quoted(data_of(100)))});
  // A tax ID long enough that the keeper's client key needs pages the file has not got.
  const std::string nif(60000, 'N');
  const int64_t warned = left_to_reader();
  {
    Connection conn = store_->get_connection();
    conn.begin();
    conn.execute(insert_row(2, "2025-02-10", "B1", "S1", quoted(data_of(10, nif))));
    conn.execute("PRAGMA max_page_count = " + conn.query_value("PRAGMA page_count").dump());
    EXPECT_NO_THROW(conn.commit());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE id = 2"), 1);
  EXPECT_EQ(left_to_reader(), warned + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_report_figures WHERE invoice_id = 2"), 0);
  expect_store_whole(1);
  EXPECT_EQ(listed(), 0);
}

// Every road by which this program's connection commits, one after another on one connection:
// COMMIT and END statements, the RELEASE of the savepoint that opened the transaction,
// savepoints inside a transaction BEGIN or a write opened, ROLLBACK statements before other
// writes, writes after WITH clauses, the kept statements. Each keeps what its writes listed.
TEST_F(QuarterListedKeeperAttackTest, EveryRoadToACommitOnOneConnection) {
  in_one_transaction({insert_row(1, "2025-01-10", "B1", "S1", quoted(data_of(100))),
                      insert_row(2, "2025-02-10", "B1", "S2", quoted(data_of(50, "A2"))),
                      insert_row(3, "2025-03-10", "B9", "S1", quoted(data_of(25)))});
  const std::string store_a =
      insert_keyed("{A}", "{A}", "2025-02-14", "B1", "S1", quoted(data_of(30)));
  const std::string store_b =
      insert_keyed("{B}", "{B}", "2025-05-20", "B9", "S2", quoted(data_of(12.34, "A4", 10)));
  const std::string move_a =
      "UPDATE invoices SET issue_date = '2025-10-10', store_id = 'S2' WHERE id = {A}";
  const std::string commit(COMMIT_CALL);
  const std::vector<Road> roads = {
      {"BEGIN, then COMMIT",
       {"BEGIN", store_a, repriced("{A}", "31"), repriced("1", "101"), "COMMIT"},
       {"{A}"}},
      {"a write's transaction, then commit in lower case", {store_a, "commit"}, {"{A}"}},
      {"BEGIN TRANSACTION, then END after a comment",
       {"BEGIN TRANSACTION", store_a, store_b, "DELETE FROM invoices WHERE id = {B}",
        "/* done */ END"},
       {"{A}"},
       {"{B}"}},
      {"BEGIN IMMEDIATE, then END TRANSACTION after a line comment",
       {"BEGIN IMMEDIATE", store_a, "UPDATE invoices SET annulled = 1 WHERE id = 2",
        "-- done\nend transaction"},
       {"{A}"}},
      {"a savepoint's transaction, released",
       {"SAVEPOINT outer", store_a, repriced("{A}", "32"), "RELEASE outer"},
       {"{A}"}},
      {"nested savepoints, the inner released, then the outer",
       {"SAVEPOINT outer", "SAVEPOINT inner", store_a, "RELEASE inner", repriced("{A}", "33"),
        store_b, "UPDATE invoices SET annulled = 0 WHERE id = 2", "RELEASE SAVEPOINT outer"},
       {"{A}", "{B}"}},
      {"a savepoint's transaction with a nested one rolled back to",
       {"SAVEPOINT outer", store_a, "SAVEPOINT nested", repriced("{A}", "99"), store_b,
        "ROLLBACK TO nested", "RELEASE nested", move_a, "RELEASE outer"},
       {"{A}"},
       {"{B}"}},
      {"a savepoint's transaction, its inner one rolled back to after a write, then released",
       {"SAVEPOINT outer", "SAVEPOINT inner", store_a, "ROLLBACK TO inner", store_b,
        "RELEASE inner", repriced("3", "26"), "RELEASE outer"},
       {"{B}"},
       {"{A}"}},
      {"a savepoint's transaction, savepoints still open, committed by COMMIT",
       {"SAVEPOINT outer", "SAVEPOINT inner", store_a, "SAVEPOINT last", repriced("1", "102"),
        "COMMIT"},
       {"{A}"}},
      {"a savepoint named as the one that opened the transaction, released, then that one",
       {"SAVEPOINT s", store_a, "SAVEPOINT s", store_b, "RELEASE s", repriced("{B}", "13"),
        "RELEASE s"},
       {"{A}", "{B}"}},
      {"savepoints inside BEGIN, each released, then COMMIT",
       {"BEGIN", "SAVEPOINT one", store_a, "RELEASE one", "SAVEPOINT two", store_b,
        repriced("1", "103"), "RELEASE two", "COMMIT"},
       {"{A}", "{B}"}},
      {"a savepoint inside a write's transaction rolled back to, released, then END",
       {store_a, "SAVEPOINT one", repriced("{A}", "34"), move_a, "ROLLBACK TO one", "RELEASE one",
        store_b, "END"},
       {"{A}", "{B}"}},
      {"a ROLLBACK statement, then writes committed by COMMIT",
       {store_a, repriced("1", "7"), "ROLLBACK", store_b, repriced("2", "51"), "COMMIT"},
       {"{B}"},
       {"{A}"}},
      {"a savepoint's transaction rolled back by ROLLBACK, then another released",
       {"SAVEPOINT one", store_a, "ROLLBACK", "SAVEPOINT two", store_b, "RELEASE two"},
       {"{B}"},
       {"{A}"}},
      {"BEGIN rolled back, an empty savepoint released, then a write committed by commit()",
       {"BEGIN", store_a, "ROLLBACK", "SAVEPOINT empty", "RELEASE empty", store_b, commit},
       {"{B}"},
       {"{A}"}},
      {"a WITH write, then COMMIT", {stored_with("{A}", "{B}", "w{A}"), "COMMIT"}, {"{A}", "{B}"}},
      {"a WITH write of kept invoices, then commit()",
       {"WITH t(id) AS (VALUES (1), (3)) UPDATE invoices SET invoice_data = "
        "json_set(invoice_data, '$.items[0].unit_price', id + 0.5) WHERE id IN t",
        commit}},
      {"a WITH write rolled back, then another ended by END",
       {stored_with("{A}", "{A} + 1000", "w{A}"), "ROLLBACK",
        stored_with("{B}", "{B} + 1000", "w{B}"), "END"},
       {"{B}"},
       {"{A}"}},
      {"a WITH write in a savepoint's transaction, released",
       {"SAVEPOINT outer", stored_with("{A}", "{B}", "w{A}"),
        "WITH t(id) AS (VALUES ({B})) UPDATE invoices SET issue_date = '2025-12-12' WHERE id IN t",
        "RELEASE outer"},
       {"{A}", "{B}"}},
      {"writes and COMMIT through the kept statements",
       {"kept: " + store_a, "kept: " + repriced("{A}", "35"), "kept: COMMIT"},
       {"{A}"}},
      {"a savepoint, a WITH write and END through the kept statements",
       {"kept: SAVEPOINT s", "kept: " + store_a, "kept: RELEASE s",
        "kept: " + stored_with("{B}", "{B} + 1000", "w{B}"), "kept: END"},
       {"{A}", "{B}"}},
      {"a ROLLBACK through the kept statements, then COMMIT",
       {"kept: " + store_a, "kept: ROLLBACK", "kept: " + store_b, "kept: COMMIT"},
       {"{B}"},
       {"{A}"}},
      {"a commit, then a WITH write removing what it stored, then END",
       {store_a, store_b, "COMMIT",
        "WITH t(id) AS (VALUES ({A})) DELETE FROM invoices WHERE id IN t", repriced("{B}", "14"),
        "END"},
       {"{B}"},
       {"{A}"}},
  };
  Connection conn = store_->get_connection();
  expect_roads_kept(conn, roads, 100);
}

// A writer killed at each write of a commit made by a statement: the RELEASE of the savepoint
// that opened its transaction (once with a nested savepoint released and one rolled back to, once
// with nested ones enough to write its log before it commits), a COMMIT after writes behind WITH
// clauses. The store reopened is sound, the write there whole or not at all, nothing it listed left
// listed.
TEST_F(QuarterListedKeeperAttackTest, AWriterKilledAtEachWriteOfACommitByStatement) {
  in_one_transaction({insert_row(1000, "2025-02-10", "B1", "S1", quoted(data_of(10))),
                      insert_row(1001, "2025-05-10", "B9", "S2", quoted(data_of(20, "A2"))),
                      insert_row(1002, "2025-08-10", "B1", "S2", quoted(data_of(30, "A3")))});
  expect_store_whole();
  constexpr int SPILLED_ROWS = 40;
  const std::string path = db();
  const auto numbered = [&](const std::string& prefix) {
    return count("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE '" + prefix + "-%'");
  };
  const auto priced = [&](int64_t id, double price) {
    return count("SELECT COUNT(*) FROM invoices WHERE id = " + std::to_string(id) +
                 " AND json_extract(invoice_data, '$.items[0].unit_price') = " +
                 std::to_string(price)) == 1;
  };
  const auto edit = [](int64_t id, double price, const std::string& date) {
    return "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', " +
           std::to_string(price) + "), issue_date = '" + date +
           "' WHERE id = " + std::to_string(id);
  };
  const auto stored = [](const std::string& key, const std::string& date) {
    return insert_keyed("NULL", key, date, "B9", "S1", quoted(data_of(3.5, "A4")));
  };
  const std::vector<KilledWriter> writers = {
      {"a savepoint's transaction committed by its RELEASE",
       [&](int n) {
         Connection conn = Connection::open(path);
         const std::string round = std::to_string(n);
         conn.execute("SAVEPOINT round");
         conn.execute("SAVEPOINT nested");
         conn.execute(stored("r" + round + "-0", day_of(1 + n % 12, 9)));
         conn.execute("RELEASE nested");
         conn.execute("SAVEPOINT dropped");
         conn.execute(stored("d" + round + "-0", "2025-06-06"));
         conn.execute("ROLLBACK TO dropped");
         conn.execute("RELEASE dropped");
         conn.execute(edit(1000, 100 + n, day_of(1 + (n + 6) % 12, 3)));
         conn.execute("RELEASE round");
         if (conn.in_transaction()) throw std::runtime_error("the RELEASE did not commit");
       },
       [&](int n) {
         const int64_t added = numbered("r" + std::to_string(n));
         EXPECT_LE(added, 1);
         EXPECT_EQ(added == 1, priced(1000, 100 + n));
         EXPECT_EQ(numbered("d" + std::to_string(n)), 0);
       }},
      {"writes after WITH clauses committed by a COMMIT statement",
       [&](int n) {
         Connection conn = Connection::open(path);
         conn.execute("BEGIN");
         conn.execute(stored_with("NULL", "NULL", "c" + std::to_string(n)));
         conn.execute("WITH t(id) AS (VALUES (1001)) " +
                      edit(1001, 100 + n, day_of(1 + n % 12, 4)) + " AND id IN t");
         conn.execute("COMMIT");
       },
       [&](int n) {
         const int64_t added = numbered("c" + std::to_string(n));
         EXPECT_TRUE(added == 0 || added == 2) << added;
         EXPECT_EQ(added == 2, priced(1001, 100 + n));
       }},
      {"a savepoint's transaction of nested ones enough to write its log, committed by its RELEASE",
       [&](int n) {
         Connection conn = Connection::open(path);
         conn.execute("PRAGMA cache_size = 4");
         conn.execute("SAVEPOINT round");
         for (int i = 0; i < SPILLED_ROWS; ++i) {
           if (i % 8 == 0) conn.execute("SAVEPOINT nested");
           const std::string key = "s" + std::to_string(n) + "-" + std::to_string(i);
           conn.execute(insert_keyed("NULL", key, day_of(1 + i % 12, 1 + n % 28),
                                     i % 2 ? "B1" : "B9", i % 3 ? "S1" : "S2",
                                     quoted(data_of(1.0 + i, "A" + std::to_string(i % 5)))));
           if (i % 8 == 7) conn.execute("RELEASE nested");
         }
         conn.execute(edit(1002, 100 + n, day_of(1 + n % 12, 5)));
         conn.execute("RELEASE round");
         if (conn.in_transaction()) throw std::runtime_error("the RELEASE did not commit");
       },
       [&](int n) {
         const int64_t added = numbered("s" + std::to_string(n));
         EXPECT_TRUE(added == 0 || added == SPILLED_ROWS) << added;
         EXPECT_EQ(added == SPILLED_ROWS, priced(1002, 100 + n));
       },
       2},
  };
  kill_at_each_log_write(writers, false);
}

// Fixed seeds of random steps: roads to a commit of one connection of this program (opened by
// a write, BEGIN or a savepoint; nested savepoints released or rolled back to; a ROLLBACK
// midway; ended by COMMIT, END, commit() or the RELEASE that may end it; through execute or
// the kept statements), ordinary writes, pulled pages and another program's writes. The store
// is sound after every step, and whole, recounted, after every fifth.
TEST_F(QuarterListedKeeperAttackTest, RandomRoadsBesideOtherWrites) {
  constexpr int STEPS = 10;
  const std::vector<std::string> closers = {
      "COMMIT", "commit", "END", "END TRANSACTION", "/* closing */ COMMIT", "-- closing\nEND"};
  for (const uint32_t seed : {7u, 19u, 42u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<int>(rng() % n); };
    const auto day = [&] {
      const int month = 1 + pick(12);
      return day_of(month, 1 + pick(28));
    };
    int keys = 0;
    const auto key = [&] { return "q" + std::to_string(seed) + "-" + std::to_string(++keys); };
    std::map<std::string, int> versions;
    Connection conn = store_->get_connection();
    for (int step = 0; step < STEPS && !HasFailure(); ++step) {
      std::vector<std::string> ids;
      for (const json& row :
           conn.execute("SELECT id FROM invoices WHERE invoice_series = 'E' ORDER BY id").rows) {
        ids.push_back(row[0].dump());
      }
      const auto some_id = [&] { return ids.empty() ? std::string("0") : ids[pick(ids.size())]; };
      // One write of an invoice of the own series, new or stored.
      const auto edit = [&]() -> std::string {
        const int what = pick(7);
        const std::string id = some_id();
        if (what == 0) {
          const std::string date = day();
          const std::string issuer = pick(2) ? "B1" : "B9";
          const std::string shop = pick(2) ? "S1" : "S2";
          const double price = 1 + pick(9000) / 100.0;
          return insert_keyed("NULL", key(), date, issuer, shop,
                              quoted(data_of(price, "A" + std::to_string(pick(4)))));
        }
        if (what == 1) return repriced(id, std::to_string(pick(9000) / 100.0));
        if (what == 2) {
          const std::string date = day();
          return "UPDATE invoices SET issue_date = '" + date + "', store_id = '" +
                 (pick(2) ? "S1" : "S2") + "' WHERE id = " + id;
        }
        if (what == 3) return "UPDATE invoices SET annulled = 1 - annulled WHERE id = " + id;
        if (what == 4) return "DELETE FROM invoices WHERE id = " + id;
        if (what == 5) {
          return "WITH t(id) AS (VALUES (" + id + "), (" + some_id() +
                 ")) UPDATE invoices SET invoice_data = json_set(invoice_data, "
                 "'$.items[0].unit_price', id % 97 + 0.25) WHERE id IN t";
        }
        return stored_with("NULL", "NULL", key());
      };
      // A road of this program's connection, ending in a commit.
      const auto road = [&] {
        const bool kept = pick(4) == 0;
        const std::string via = kept ? "kept: " : "";
        // The kept statements begin a transaction before any statement: none opens one.
        const int opener = kept ? 0 : pick(4);
        std::vector<std::string> steps;
        if (opener > 0) {
          steps.emplace_back(opener == 1   ? "BEGIN"
                             : opener == 2 ? "BEGIN IMMEDIATE"
                                           : "SAVEPOINT outer");
        }
        bool open = opener > 0;
        bool by_savepoint = opener == 3;
        const int edits = 1 + pick(3);
        for (int i = 0; i < edits; ++i) {
          // A savepoint outside a transaction would open one: nested ones only inside one.
          if (open && pick(3) == 0) {
            steps.push_back(via + "SAVEPOINT nested");
            steps.push_back(via + edit());
            if (pick(2)) steps.push_back(via + "ROLLBACK TO nested");
            steps.push_back(via + "RELEASE nested");
          } else {
            steps.push_back(via + edit());
          }
          open = true;
          if (i + 1 < edits && pick(5) == 0) {
            steps.push_back(via + "ROLLBACK");
            open = by_savepoint = false;
          }
        }
        if (by_savepoint && pick(2)) {
          steps.emplace_back(pick(2) ? "RELEASE outer" : "RELEASE SAVEPOINT outer");
        } else if (pick(4) == 0) {
          steps.emplace_back(COMMIT_CALL);
        } else {
          steps.push_back(via + closers[pick(closers.size())]);
        }
        return steps;
      };
      const int kind = pick(6);
      std::vector<std::string> steps;
      if (kind <= 2) {
        steps = road();
      } else if (kind == 3 || kind == 5) {
        steps.push_back(edit());
        steps.push_back(edit());
      }
      std::string trace = "step " + std::to_string(step) + " of kind " + std::to_string(kind);
      for (const std::string& statement : steps) trace += "\n" + statement;
      SCOPED_TRACE(trace);
      if (kind <= 2) {
        run_steps(conn, steps);
        EXPECT_FALSE(conn.in_transaction());
      } else if (kind == 3) {
        in_one_transaction(steps);
      } else if (kind == 4) {
        const std::string uid = "p" + std::to_string(pick(3));
        const std::string date = day();
        store_->apply_remote_batch({pulled(uid, ++versions[uid], date, 1 + pick(500) / 10.0)});
      } else {
        shell(steps[0] + ";\n" + steps[1] + ";\n");
      }
      // What only the other program listed is left to the reads.
      const int64_t left = kind == 5 ? -1 : 0;
      // The recount, which is slow, at every fifth step and the last.
      step % 5 == 4 ? expect_store_whole(left) : expect_store_sound(left);
    }
  }
}

// A savepoint rolled back to after a RELEASE inside it (one that may have ended the
// transaction a savepoint opened) undoes what the keeper kept at that RELEASE, but not the
// writes that listed it before the savepoint: the commit must keep them again.
TEST_F(QuarterListedKeeperAttackTest, ARollbackToUndoingWhatAReleaseKept) {
  in_one_transaction({insert_row(1, "2025-01-10", "B1", "S1", quoted(data_of(100)))});
  const std::string store_a =
      insert_keyed("{A}", "{A}", "2025-02-14", "B1", "S1", quoted(data_of(30)));
  const std::vector<Road> roads = {
      {"an inner savepoint released, then the one around it rolled back to",
       {"SAVEPOINT outer", store_a, "SAVEPOINT around", "SAVEPOINT inner", "RELEASE inner",
        "ROLLBACK TO around", "RELEASE outer"},
       {"{A}"}},
      {"a kept invoice changed, an inner savepoint released, then the one around it rolled back to",
       {"SAVEPOINT outer", repriced("1", "101"), "SAVEPOINT around", "SAVEPOINT inner",
        "RELEASE inner", "ROLLBACK TO around", "RELEASE outer"}},
      {"a RELEASE of no such savepoint, then a rollback to the one before it",
       {"SAVEPOINT outer", store_a, "SAVEPOINT around", "refused: RELEASE no_such",
        "ROLLBACK TO around", "RELEASE outer"},
       {"{A}"}},
  };
  Connection conn = store_->get_connection();
  expect_roads_kept(conn, roads, 100);
}

// Commits in statements the connection could read as no commit: after an empty statement (a
// write would otherwise commit alone), and transaction statements stepped by for_each_row or by a
// cursor, which refuse them. Each still keeps what its transaction listed.
TEST_F(QuarterListedKeeperAttackTest, CommitsInStatementsReadAsNone) {
  const std::string store_a =
      insert_keyed("{A}", "{A}", "2025-02-14", "B1", "S1", quoted(data_of(30)));
  const std::vector<Road> roads = {
      {"a write after an empty statement, which opens its transaction",
       {";" + store_a, std::string(COMMIT_CALL)},
       {"{A}"}},
      {"a COMMIT after an empty statement", {store_a, "; COMMIT"}, {"{A}"}},
      {"a RELEASE after an empty statement",
       {"SAVEPOINT outer", store_a, ";RELEASE outer"},
       {"{A}"}},
      {"a COMMIT stepped by for_each_row, refused",
       {store_a, "refused: rows: COMMIT", "COMMIT"},
       {"{A}"}},
      {"a COMMIT stepped by a cursor, refused",
       {store_a, "refused: cursor: COMMIT", std::string(COMMIT_CALL)},
       {"{A}"}},
      {"a savepoint opened by for_each_row, refused",
       {"refused: rows: SAVEPOINT outer", store_a, "refused: RELEASE outer",
        std::string(COMMIT_CALL)},
       {"{A}"}},
  };
  Connection conn = store_->get_connection();
  expect_roads_kept(conn, roads, 100);
}

}  // namespace
}  // namespace qv::services::invoice_test
