// The quarter's summary from the kept sums against its rows, after invoices written by every
// road: the issuing service, hub pulls, a database of before the sums, another program, a
// killed process and processes at once, and values at the edges.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "services/issuing/invoice_test_fixture.h"
#include "services/reports/quarter_summary_checks.h"
#include "services/reports/reports_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/quarter_report_figures.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/pulled_records.h"
#include "support/test_env.h"

namespace qv::services::invoice_test {
namespace {

constexpr const char* SUM_TABLES[] = {"invoice_report_changes", "invoice_report_figures",
                                      "invoice_report_rates",   "quarter_report_figures",
                                      "quarter_report_rates",   "quarter_report_clients"};

// One row written to the invoices table: its issue date, issuer, store, type and data, the
// columns as SQL values.
struct RawInvoice {
  std::string name;
  std::string issue_date = "'2025-02-10'";
  std::string issuer = "'B1'";
  std::string store = "'S1'";
  std::string type = "'F1'";
  json data = json::object();
  std::string xml;  // the stored record, none when empty
};

// A stored record of one breakdown row.
std::string record(const std::string& rate, const std::string& base, const std::string& vat) {
  return "<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
         "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion><sum1:TipoImpositivo>" +
         rate + "</sum1:TipoImpositivo><sum1:BaseImponibleOimporteNoSujeto>" + base +
         "</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>" + vat +
         "</sum1:CuotaRepercutida></sum1:DetalleDesglose></sum1:Desglose></sum1:RegistroAlta>";
}

json items(std::initializer_list<json> lines) { return json(lines); }

json sale(double price, double vat, const json& more = json::object()) {
  json line = {{"quantity", 1}, {"unit_price", price}, {"vat_rate", vat}};
  line.update(more);
  return line;
}

class QuarterRoadsTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    reports_ = std::make_unique<StoreReportsService>(store_);
  }
  void TearDown() override {
    hub_sync::clear_flags();
    InvoiceTest::TearDown();
  }

  const std::string& db() const { return store_->db_path(); }
  json value(const std::string& statement, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection conn = store_->get_connection();
    return conn.query_value(statement, params);
  }

  // A new store on the same file, as a restarted program opens it.
  void reopen() {
    store_ = std::make_shared<StorageService>(db());
    reports_ = std::make_unique<StoreReportsService>(store_);
  }

  // Runs statements through the sqlite3 shell, as another program would.
  void shell(const std::string& sql) const {
    const std::string file = root().string() + "/shell.sql";
    qv::testing::write_file(file, sql);
    ASSERT_EQ(qv::testing::run_command("sqlite3 '" + db() + "' < '" + file + "'").status, 0) << sql;
  }

  int64_t issue(InvoiceService& svc, int month, const std::string& series,
                std::vector<InvoiceItem> items = {line(100.0)}, double irpf = 0) {
    Invoice invoice = invoice_for(SPANISH_NIF, series, std::move(items));
    invoice.issue_date = utils::DateTime{2025, month, 7, 10, 0, 0};
    invoice.irpf_rate = irpf;
    const auto result = svc.create_invoice(invoice, models::SystemInfo{});
    EXPECT_TRUE(result.success) << result.message;
    return invoice.db_id.value_or(0);
  }

  // The kept answer is the rows' for every quarter of the years, every issuer and store.
  void expect_as_the_rows(const std::vector<std::string>& issuers,
                          const std::vector<std::string>& stores,
                          const std::vector<int64_t>& years = {2025}) const {
    testing::expect_quarters_as_the_rows(*reports_, issuers, stores, years);
  }

  // The invoices listed for a read to compute.
  int64_t listed() const {
    return value("SELECT COUNT(*) FROM invoice_report_changes").get<int64_t>();
  }

  // Whether the kept sums answer the quarter (the rows not read).
  bool kept_answers(int quarter) const {
    utils::sqlite::Connection conn = store_->get_connection();
    return storage_rows::kept_quarter_report(conn, "2025", quarter, "", "").has_value();
  }

  // Every kept sum, and the kept figures of every invoice a report may count, in a fixed order
  // (one that counts in none may keep the figures it had, or none).
  json kept_tables() const {
    utils::sqlite::Connection conn = store_->get_connection();
    json all = json::object();
    for (const char* table : SUM_TABLES) {
      if (std::string(table) == "invoice_report_changes") continue;
      std::string select = std::string("SELECT * FROM ") + table;
      if (std::string(table).starts_with("invoice_report_")) {
        select = std::string("SELECT f.* FROM ") + table +
                 " AS f LEFT JOIN invoices AS i ON i.id = f.invoice_id WHERE i.id IS NULL OR (" +
                 std::string(services::REPORTABLE_SQL) + ")";
      }
      std::vector<std::string> rows;
      for (const json& row : conn.execute(select).rows) {
        rows.push_back(row.dump());
      }
      std::sort(rows.begin(), rows.end());
      all[table] = rows;
    }
    return all;
  }

  // Computes every listed invoice: a read of each quarter one is listed in.
  void compute_listed() const {
    utils::sqlite::Connection conn = store_->get_connection();
    for (const json& row : conn.execute("SELECT DISTINCT year, quarter FROM "
                                        "invoice_report_changes WHERE year GLOB '[0-9][0-9][0-9]"
                                        "[0-9]' AND quarter BETWEEN 1 AND 4")
                               .rows) {
      reports_->get_quarterly_summary(std::stoll(row[0].get<std::string>()), row[1], json(), "",
                                      "");
    }
  }

  // Forgets every kept figure and lists every invoice to be computed again, noted as a write of
  // this program notes what it lists: its commit computes each one.
  void forget_all() const {
    store_->with_connection([](utils::sqlite::Connection& conn) {
      // The figures first: their triggers take them out of the sums.
      for (const char* sql :
           {"DELETE FROM invoice_report_figures", "DELETE FROM invoice_report_rates",
            "DELETE FROM quarter_report_figures", "DELETE FROM quarter_report_rates",
            "DELETE FROM quarter_report_clients",
            "INSERT OR IGNORE INTO invoice_report_changes SELECT id, substr(issue_date, 1, 4), "
            "(CAST(substr(issue_date, 6, 2) AS INTEGER) + 2) / 3 FROM invoices",
            "SELECT sqlite_compileoption_used('QV_LISTED ' || invoice_id) FROM "
            "invoice_report_changes"}) {
        conn.execute(sql);
      }
    });
  }

  // The kept sums equal those of every invoice computed afresh.
  void expect_sums_recount() const {
    compute_listed();
    const json before = kept_tables();
    forget_all();
    compute_listed();
    EXPECT_EQ(kept_tables().dump(), before.dump());
  }

  // A pulled record of an invoice of another store.
  static json pulled(const std::string& uid, int version, const json& payload,
                     const std::string& op = "upsert") {
    return qv::testing::pulled_record("invoices", uid, payload, version, op);
  }

  std::unique_ptr<StoreReportsService> reports_;
};

// Issues, annulments and rectificatives through the issuing service, with their records, read
// between them.
TEST_F(QuarterRoadsTest, TheIssuingServicesWrites) {
  auto svc = service(false);
  const std::vector<std::string> issuers = {"", SPANISH_NIF, OTHER_NIF};
  const std::vector<std::string> stores = {""};
  const int64_t first = issue(*svc, 1, "A", {line(100.0), line(33.33, 10.0, 3)}, 15);
  issue(*svc, 2, "A", {line(0.1, 21.0, 7), line(12.0, 0.0)});
  const int64_t third = issue(*svc, 5, "A", {line(250.0, 4.0)});
  // Each write keeps the figures of what it listed before it commits: no read computes them.
  EXPECT_EQ(listed(), 0);
  expect_as_the_rows(issuers, stores);

  ASSERT_EQ(svc->annul_invoice(first, {})["success"], true);
  ASSERT_EQ(svc->create_rectificative(third, "R1", {})["success"], true);
  issue(*svc, 3, "B", {line(19.99, 21.0, 3)}, 7);
  EXPECT_EQ(listed(), 0);
  expect_as_the_rows(issuers, stores, {2025, 2026});
  store_->update_aeat_status(third, "Incorrecto");
  expect_as_the_rows(issuers, stores, {2025, 2026});
  EXPECT_TRUE(kept_answers(1) && kept_answers(2));
  expect_sums_recount();
}

// An issue's own row is computed from the data it wrote only while the row holds that text: one
// its link rewrote or replaced before the commit (its recipient, its withholding) is computed
// from the store.
TEST_F(QuarterRoadsTest, AnIssuesRowRewrittenBeforeItsCommitIsComputedFromTheStore) {
  auto svc = service(false);
  struct Case {
    const char* name;
    std::string sql;  // run by the issue's link, ? the row's id; none when empty
  };
  const Case cases[] = {
      {"its data as written", ""},
      {"its recipient rewritten",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.recipient.nif', 'X9') "
       "WHERE id = ?"},
      {"its withholding rewritten",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.irpf_rate', 15) WHERE id = ?"},
      {"replaced by a row of another recipient",
       "REPLACE INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
       "xml_content, hash_value, invoice_series, invoice_number) SELECT id, issue_date, "
       "invoice_type, issuer_nif, store_id, json_set(invoice_data, '$.recipient.nif', 'X7'), "
       "xml_content, hash_value, invoice_series, invoice_number FROM invoices WHERE id = ?"},
  };
  int month = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invoice invoice = invoice_for(SPANISH_NIF, "W", {line(100.0)});
    invoice.issue_date = utils::DateTime{2025, month++, 7, 10, 0, 0};
    const auto result =
        svc->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false,
                            [&](utils::sqlite::Connection& conn, int64_t id) {
                              if (!c.sql.empty()) conn.execute(c.sql, {id});
                            });
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(listed(), 0);
  }
  expect_as_the_rows({"", SPANISH_NIF}, {""});
  EXPECT_TRUE(kept_answers(1) && kept_answers(2));
  expect_sums_recount();
}

// Another program's writes through the sqlite3 shell, each followed by a read of every quarter
// (which keeps what it computed): the later writes change rows whose figures are kept.
TEST_F(QuarterRoadsTest, AnotherProgramsWrites) {
  const std::string insert =
      "INSERT INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
      "hash_value, invoice_series, invoice_number) VALUES ";
  const auto data = [](double price, const std::string& nif) {
    return "'" + json{{"recipient", {{"nif", nif}}}, {"items", items({sale(price, 21)})}}.dump() +
           "'";
  };
  struct Step {
    std::string name;
    std::string sql;
  };
  const Step steps[] = {
      {"stored", insert + "(1, '2025-01-10', 'F1', 'B1', 'S1', " + data(100, "A1") +
                     ", 'h1', 'A', '1'), (2, '2025-02-10', 'F1', 'B1', 'S2', " + data(50, "A2") +
                     ", 'h2', 'A', '2'), (3, '2025-03-10', 'F1', 'B9', 'S1', " + data(25, "A1") +
                     ", 'h3', 'A', '3');"},
      {"amounts changed",
       "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 70) "
       "WHERE id = 2;"},
      {"annulled", "UPDATE invoices SET annulled = 1 WHERE id = 3;"},
      {"moved to another quarter and store",
       "UPDATE invoices SET issue_date = '2025-05-01', store_id = 'S1' WHERE id = 2;"},
      {"replaced under its id",
       "INSERT OR REPLACE INTO invoices (id, issue_date, invoice_type, "
       "issuer_nif, store_id, invoice_data, hash_value, invoice_series, "
       "invoice_number) VALUES (1, '2025-08-10', 'F1', 'B1', 'S1', " +
           data(10, "A3") + ", 'h1', 'A', '1');"},
      {"replaced under another id, by its fingerprint",
       "REPLACE INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
       "hash_value, invoice_series, invoice_number) VALUES (7, '2025-11-10', 'F1', 'B1', 'S1', " +
           data(11, "A3") + ", 'h2', 'A', '7');"},
      {"replaced under another id, by its number",
       "REPLACE INTO invoices (id, issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
       "hash_value, invoice_series, invoice_number) VALUES (8, '2025-12-01', 'F1', 'B9', 'S1', " +
           data(12, "A4") + ", 'h8', 'A', '3');"},
      {"another's fingerprint taken by an update",
       "UPDATE OR REPLACE invoices SET hash_value = 'h7' WHERE id = 8; UPDATE OR REPLACE "
       "invoices SET hash_value = 'h1' WHERE id = 8;"},
      {"data that is a number", "UPDATE invoices SET invoice_data = 5 WHERE id = 8;"},
      {"data that is a blob",
       "UPDATE invoices SET invoice_data = CAST(invoice_data AS BLOB) WHERE id = 7;"},
      {"data that is text again",
       "UPDATE invoices SET invoice_data = CAST(invoice_data AS TEXT) WHERE id = 7;"},
      {"removed", "DELETE FROM invoices WHERE id = 7;"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    shell(step.sql);
    // Another program's writes leave what they list to the report's reads.
    if (step.name == "stored") {
      EXPECT_EQ(listed(), 3);
    }
    expect_as_the_rows({"", "B1", "B9"}, {"", "S1", "S2"});
    // A row a REPLACE removed is taken off the list too.
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_report_changes"), 0);
  }
  expect_sums_recount();
}

// Rows of another store applied from pulled pages: inserted, changed, moved and deleted.
TEST_F(QuarterRoadsTest, PulledPages) {
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
  auto svc = service(false);
  issue(*svc, 2, "A", {line(40.0)});
  const auto payload = [](const std::string& date, const std::string& number, double price,
                          const std::string& nif) {
    return json{{"issue_date", date},
                {"invoice_type", "F1"},
                {"issuer_nif", "B99999999"},
                {"invoice_series", "Z"},
                {"invoice_number", number},
                {"hash_value", "H" + number},
                {"invoice_data",
                 json{{"recipient", {{"nif", nif}}}, {"items", items({sale(price, 21)})}}.dump()}};
  };
  const std::vector<std::vector<json>> pages = {
      {pulled("p1", 1, payload("2025-01-05", "1", 10, "C1")),
       pulled("p2", 1, payload("2025-02-05", "2", 20.5, "C2"))},
      {pulled("p1", 2, payload("2025-01-05", "1", 12, "C1")),
       pulled("p3", 1, payload("2025-03-05T08:00:00", "3", 7.25, "C1"))},
      {pulled("p2", 2, payload("2025-06-05", "2", 20.5, "C3")), pulled("p3", 1, nullptr, "delete")},
      {pulled("p1", 3, nullptr, "delete"), pulled("p4", 1, payload("2025-01-09", "4", 1, "C1"))},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    store_->apply_remote_batch(pages[i]);
    EXPECT_EQ(listed(), 0);
    expect_as_the_rows({"", SPANISH_NIF, "B99999999"}, {"", "A1", "B2"});
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE origin_device_id = 'dev-b'"), 2);
  EXPECT_TRUE(kept_answers(1));
  expect_sums_recount();
}

// A database of before the kept sums (the tables and their triggers dropped, invoices written
// meanwhile by the older program) is computed afresh once a new store opens it.
TEST_F(QuarterRoadsTest, ADatabaseOfBeforeTheSums) {
  auto svc = service(false);
  const int64_t first = issue(*svc, 1, "A", {line(100.0)}, 15);
  issue(*svc, 4, "A", {line(8.5, 10.0, 2)});
  expect_as_the_rows({"", SPANISH_NIF}, {""});
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    for (const json& trigger :
         conn.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
                      "'invoices_report_%' OR name LIKE 'invoice_report_%')")
             .rows) {
      conn.execute("DROP TRIGGER " + trigger[0].get<std::string>());
    }
    for (const char* table : SUM_TABLES) conn.execute(std::string("DROP TABLE ") + table);
    // What the older program wrote after.
    conn.execute("UPDATE invoices SET annulled = 1 WHERE id = ?", {first});
    conn.execute(
        "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items[0].unit_price', 9) "
        "WHERE invoice_type = 'F1' AND annulled = 0");
  });
  reopen();
  expect_as_the_rows({"", SPANISH_NIF}, {""});
  // The annulled one counts in no report: only the other is computed.
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_report_figures"), 1);
  EXPECT_TRUE(kept_answers(1) && kept_answers(2));
  expect_sums_recount();
}

// A reader killed at each write of its transaction, then an annulment killed at each: a new
// reader answers as the rows and every kept sum is a recount's.
TEST_F(QuarterRoadsTest, AKilledReaderOrAnnulmentLeavesNoSumHalfKept) {
  auto svc = service(false);
  std::vector<int64_t> ids;
  // More invoices than an annulment makes log writes: each kill annuls another.
  for (int i = 0; i < 60; ++i) {
    ids.push_back(
        issue(*svc, 1 + i % 3, "A", {line(10.0 + i, i % 2 ? 21.0 : 10.0)}, i % 4 ? 0 : 15));
  }
  const std::filesystem::path folder = std::filesystem::path(db()).parent_path();
  const auto log_write = [](int nth) {
    return qv::testing::KillPoint{"log write", IN_MODIFY,
                                  [](const std::string& name) {
                                    return name.ends_with("-wal") || name.ends_with("-journal");
                                  },
                                  nth};
  };
  const auto check = [&] {
    expect_as_the_rows({"", SPANISH_NIF}, {""}, {2025, 2026});
    expect_sums_recount();
  };
  // A kill that lands after the child ended (on a loaded machine, past a commit's few log
  // writes) ends a round like a child that ended on its own.
  bool ended = false;
  for (int n = 1; !ended && n < 100; ++n) {
    SCOPED_TRACE("reader killed at log write " + std::to_string(n));
    forget_all();
    ended = !qv::testing::run_until(
        {folder}, log_write(n), [&] { reports_->get_quarterly_summary(2025, 1, json(), "", ""); });
    check();
  }
  EXPECT_TRUE(ended);
  ended = false;
  for (std::size_t n = 1; !ended && n < ids.size(); ++n) {
    SCOPED_TRACE("annulment killed at log write " + std::to_string(n));
    ended = !qv::testing::run_until({folder}, log_write(static_cast<int>(n)),
                                    [&] { svc->annul_invoice(ids[n], {}); });
    check();
  }
  EXPECT_TRUE(ended);
}

// Two processes read the quarters while a third issues and annuls: afterwards every kept sum is
// a recount's and the quarters answer as their rows.
TEST_F(QuarterRoadsTest, ProcessesAtOnce) {
  auto svc = service(false);
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(issue(*svc, 1 + i % 6, "A", {line(5.0 + i)}));
  qv::testing::run_forked_workers(3, 1, [&](int process, int) {
    if (process == 2) {
      for (int i = 0; i < 12; ++i) {
        issue(*svc, 1 + i % 6, "B", {line(1.25 * i, 21.0, 2)}, i % 3 ? 0 : 7);
        if (i < 6 && svc->annul_invoice(ids[i], {})["success"] != true) {
          throw std::runtime_error("annulment failed");
        }
      }
      return;
    }
    for (int round = 0; round < 40; ++round) {
      reports_->get_quarterly_summary(2025, 1 + (round + process) % 2, json(), "", "");
    }
  });
  expect_as_the_rows({"", SPANISH_NIF}, {""}, {2025, 2026});
  expect_sums_recount();
}

// Values at the edges, each stored beside the others and the quarter compared after each.
TEST_F(QuarterRoadsTest, ValuesAtTheEdges) {
  const std::vector<RawInvoice> cases = {
      {.name = "a plain sale", .data = {{"items", items({sale(100, 21)})}}},
      {.name = "after 2037",
       .issue_date = "'2038-02-01'",
       .data = {{"items", items({sale(10, 21)})}}},
      {.name = "year 999", .issue_date = "'999-02-01'", .data = {{"items", items({sale(1, 21)})}}},
      {.name = "year 0999",
       .issue_date = "'0999-02-01'",
       .data = {{"items", items({sale(1, 21)})}}},
      {.name = "year 10000",
       .issue_date = "'10000-02-01'",
       .data = {{"items", items({sale(1, 21)})}}},
      {.name = "a zone offset",
       .issue_date = "'2025-04-01T00:30:00+02:00'",
       .data = {{"items", items({sale(3, 21)})}}},
      {.name = "past the month's end",
       .issue_date = "'2025-06-31'",
       .data = {{"items", items({sale(4, 21)})}}},
      {.name = "day zero", .issue_date = "'2025-08-00'", .data = {{"items", items({sale(4, 21)})}}},
      {.name = "a date as a number",
       .issue_date = "20250810",
       .data = {{"items", items({sale(4, 21)})}}},
      {.name = "Infinity as text", .data = {{"subtotal", "Infinity"}, {"total_vat", 1}}},
      {.name = "NaN as text", .data = {{"subtotal", "NaN"}, {"total_vat", 1}}},
      {.name = "a non-ASCII tax ID",
       .data = {{"recipient", {{"nif", "ÑÜ€-1"}}}, {"items", items({sale(7.77, 10)})}}},
      {.name = "a tax ID as a number",
       .data = {{"recipient", {{"nif", 5}}}, {"items", items({sale(7.77, 10)})}}},
      {.name = "no issuer", .issuer = "NULL", .data = {{"items", items({sale(2, 21)})}}},
      {.name = "an issuer as a blob",
       .issuer = "X'4231'",
       .data = {{"items", items({sale(2, 4)})}}},
      {.name = "an issuer as a number", .issuer = "123", .data = {{"items", items({sale(2, 4)})}}},
      {.name = "no store", .store = "''", .data = {{"items", items({sale(5, 10)})}}},
      {.name = "a store as a number", .store = "5", .data = {{"items", items({sale(5, 10)})}}},
      {.name = "a store as a blob", .store = "X'5331'", .data = {{"items", items({sale(5, 10)})}}},
      {.name = "a rate of minus zero",
       .issue_date = "'2025-07-01'",
       .data = {{"items", items({sale(10, -0.0)})}}},
      {.name = "a rate of zero after it",
       .issue_date = "'2025-07-02'",
       .data = {{"items", items({sale(10, 0)})}}},
      {.name = "a record of a cent",
       .issue_date = "'2025-10-01'",
       .data = {{"items", items({sale(0.01, 21)})}},
       .xml = record("21", "0.01", "0.00")},
      {.name = "a record of half a cent after it",
       .issue_date = "'2025-10-02'",
       .data = {{"items", items({sale(0.01, 21)})}},
       .xml = record("21", "0.005", "0.00")},
      {.name = "a record of a rate of minus zero",
       .issue_date = "'2025-11-01'",
       .data = {{"items", items({sale(1, 0)})}},
       .xml = record("-0.00", "1.00", "0.00")},
      {.name = "many rates, surcharges, exempt and non-subject",
       .data = {{"recipient", {{"nif", "A1"}}},
                {"items", items({sale(100, 21, {{"recargo_rate", 5.2}}),
                                 sale(50.5, 10, {{"recargo_rate", 1.4}}),
                                 sale(20.25, 4, {{"recargo_rate", 0.5}}), sale(12, 5), sale(9, 2),
                                 sale(30, 0, {{"operation_type", "E1"}}),
                                 sale(40, 0, {{"operation_type", "E5"}}),
                                 sale(60, 0, {{"operation_type", "N1"}}),
                                 sale(70, 21, {{"operation_type", "S2"}})})}}},
      {.name = "withholding", .data = {{"irpf_rate", 15}, {"items", items({sale(333.33, 21)})}}},
      {.name = "withholding stated",
       .data = {{"irpf_rate", 7}, {"irpf_amount", 1.11}, {"items", items({sale(15.9, 21)})}}},
      {.name = "a rectificative", .type = "'R1'", .data = {{"items", items({sale(-40, 21)})}}},
      {.name = "a seed", .type = "'SEED'", .data = {{"items", items({sale(1, 21)})}}},
      {.name = "a cancellation", .type = "'ANUL'", .data = {{"items", items({sale(1, 21)})}}},
  };
  int n = 0;
  for (const RawInvoice& c : cases) {
    SCOPED_TRACE(c.name);
    sql("INSERT INTO invoices (issue_date, invoice_type, issuer_nif, store_id, invoice_data, "
        "hash_value, invoice_series, invoice_number, xml_content) VALUES (" +
            c.issue_date + ", " + c.type + ", " + c.issuer + ", " + c.store + ", ?, ?, 'E', ?, ?)",
        {c.data.dump(), "edge" + std::to_string(++n), std::to_string(n),
         c.xml.empty() ? json() : json(c.xml)});
    expect_as_the_rows({"", "B1", "123"}, {"", "S1", "5"},
                       {2025, 999, 2038, 10000, 0, -1, (int64_t{1} << 32) + 2025});
  }
  expect_sums_recount();
}

// A record that counts in no report is stored without being listed, and counts once a change of
// its columns makes it reportable; the same change back and forth moves it out and in again.
TEST_F(QuarterRoadsTest, ARowThatBecomesReportableCounts) {
  struct Case {
    std::string name;
    std::string type;
    int annulled;
    std::string made_reportable;
    std::string made_unreportable;
  };
  const std::vector<Case> cases = {
      {"a seed", "SEED", 0, "invoice_type = 'F1'", "invoice_type = 'SEED'"},
      {"an annulment", "ANUL", 0, "invoice_type = 'F1'", "invoice_type = 'ANUL'"},
      {"an annulled invoice", "F1", 1, "annulled = 0", "annulled = 1"},
      {"an annulled seed", "SEED", 1, "invoice_type = 'F1', annulled = 0", "invoice_type = 'SEED'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("INSERT INTO invoices (issue_date, invoice_type, annulled, issuer_nif, store_id, "
        "invoice_data, hash_value, invoice_series, invoice_number) VALUES ('2025-02-10', ?, ?, "
        "'B1', 'S1', ?, ?, 'E', ?)",
        {c.type, c.annulled, json{{"items", items({sale(10 + n, 21)})}}.dump(),
         "flip" + std::to_string(n), std::to_string(n)});
    const json id = value("SELECT MAX(id) FROM invoices");
    ++n;
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_report_changes WHERE invoice_id = ?", {id}), 0);
    expect_as_the_rows({"", "B1"}, {"", "S1"}, {2025});
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_report_figures WHERE invoice_id = ?", {id}), 0);
    for (const std::string& change : {c.made_reportable, c.made_unreportable, c.made_reportable}) {
      SCOPED_TRACE(change);
      sql("UPDATE invoices SET " + change + " WHERE id = ?", {id});
      expect_as_the_rows({"", "B1"}, {"", "S1"}, {2025});
    }
  }
  expect_sums_recount();
}

}  // namespace
}  // namespace qv::services::invoice_test
