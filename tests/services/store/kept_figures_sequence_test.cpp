// Seeded random sequences of every act that writes invoices, payments and spendings (issues,
// payments, annulments, cancellations, partial rectificatives, the agency's answers on
// rectificatives and a refused one corrected and sent again, pulled pages, another program's SQL,
// spendings, restarts, a second process, a writer killed mid-write), with the store's kept
// figures checked after every step: the quarters answer as their rows, and every kept answer
// (quarters, dashboard, statistics, profit and loss, registers, accounting export, waiting count,
// series) is the one a copy of the store gives once its kept figures are dropped and counted
// again from the rows; the quarters, the dashboard's quarter and the export count each row by
// what stands (no refused rectificative, its type read as the chains read it); and an act of this
// program's own writers leaves no invoice newly listed for the report to compute (another
// program's may). A failure names the seed and the steps taken so far.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "services/accounting/accounting_export_service.h"
#include "services/catalogue/purchases_storage.h"
#include "services/collections/payment_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/reports/quarter_summary_checks.h"
#include "services/reports/reports_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/rectification_chains.h"
#include "support/database_copy.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/pulled_records.h"
#include "support/test_env.h"
#include "utils/money.h"
#include "utils/unicode_text.h"

namespace qv::services::invoice_test {
namespace {

// Steps per seed: each seed runs in a few seconds.
constexpr int STEPS = 30;
constexpr const char* REMOTE_NIF = "B99999999";
// The issuers and stores every check reads: the issuing service's, another program's, the
// pulled rows' and none.
const std::vector<std::string> ISSUERS = {"", SPANISH_NIF, "B1", "B9", REMOTE_NIF};
const std::vector<std::string> STORES = {"", "A1", "S1", "S2", "B2"};
// The years of the rows: a cancellation is dated today.
const std::vector<int64_t> YEARS = {2025, 2026};

enum class Act {
  issue,
  payment,
  annul,
  cancel,
  partial_rectificative,
  agency_answer,
  pulled_page,
  another_program,
  spending,
  restart,
  second_process,
  killed_writer,
};
constexpr Act ACTS[] = {Act::issue,           Act::issue,           Act::payment,
                        Act::annul,           Act::cancel,          Act::partial_rectificative,
                        Act::agency_answer,   Act::agency_answer,   Act::pulled_page,
                        Act::another_program, Act::another_program, Act::another_program,
                        Act::spending,        Act::restart,         Act::second_process,
                        Act::killed_writer};

class KeptFiguresSequenceTest : public InvoiceTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
    random_.seed(static_cast<std::mt19937::result_type>(GetParam()));
  }
  void TearDown() override {
    hub_sync::clear_flags();
    InvoiceTest::TearDown();
  }

  const std::string& db() const { return store_->db_path(); }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  template <typename T>
  T one_of(std::initializer_list<T> values) {
    return values.begin()[pick(values.size())];
  }

  // What a failure names to replay it.
  std::string history() const {
    std::string text = "seed " + std::to_string(GetParam()) + ", steps:";
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      text += "\n  " + std::to_string(i) + ". " + steps_[i];
    }
    return text;
  }
  void note(const std::string& what) { steps_.push_back(what); }

  // One of the rows the query selects (its first column), or none.
  json some(const std::string& select) {
    utils::sqlite::Connection conn = store_->get_connection();
    const json rows = conn.execute(select).rows;
    if (rows.empty()) return nullptr;
    return rows[random_() % rows.size()][0];
  }
  // The invoices listed for the quarter report to compute, each with its row.
  std::map<int64_t, json> listed() const {
    utils::sqlite::Connection conn = store_->get_connection();
    std::map<int64_t, json> rows;
    for (json& row : conn.execute("SELECT c.invoice_id, c.year, c.quarter, i.invoice_type, "
                                  "i.annulled, i.issuer_nif, i.issue_date FROM "
                                  "invoice_report_changes AS c LEFT JOIN invoices AS i ON i.id = "
                                  "c.invoice_id")
                         .rows) {
      // Read before the row is moved: an assignment evaluates its right side first.
      const int64_t id = row[0].get<int64_t>();
      rows[id] = std::move(row);
    }
    return rows;
  }
  // Those listed now that `before` did not hold, one a line; empty when none.
  std::string newly_listed(const std::map<int64_t, json>& before) const {
    std::string added;
    for (const auto& [id, row] : listed()) {
      if (!before.contains(id)) added += "\n  " + row.dump();
    }
    return added;
  }

  json some_issued() {
    return some("SELECT id FROM invoices WHERE issuer_nif = '" + std::string(SPANISH_NIF) +
                "' AND invoice_type != 'ANUL' ORDER BY id");
  }

  Invoice drawn_invoice() {
    std::vector<InvoiceItem> items;
    for (std::size_t n = 1 + pick(3); n > 0; --n) {
      items.push_back(line(one_of({100.0, 33.33, 0.1, 19.99, 250.0}), one_of({21.0, 10.0, 4.0}),
                           one_of<models::Number>({1, 3})));
    }
    Invoice invoice = invoice_for(SPANISH_NIF, one_of({"A", "B"}), std::move(items));
    invoice.issue_date = utils::DateTime{2025, static_cast<int>(1 + pick(12)), 7, 10, 0, 0};
    invoice.irpf_rate = one_of({0.0, 0.0, 15.0});
    return invoice;
  }

  void issue() {
    Invoice invoice = drawn_invoice();
    const CreateInvoiceResult result = service(false)->create_invoice(invoice, {});
    note("issue " + invoice.invoice_series + " of month " +
         std::to_string(invoice.issue_date.month) + ": " +
         (result.success ? "id " + std::to_string(invoice.db_id.value_or(0)) : result.message));
    ASSERT_TRUE(result.success) << result.message << "\n" << history();
  }

  void payment() {
    const json id = some("SELECT id FROM invoices ORDER BY id");
    if (id.is_null()) return note("payment: no invoice");
    const double amount = one_of({20.0, 121.0, 0.5, -10.0});
    const json answer = PaymentService(store_).record_payment({.source_type = "invoice",
                                                               .source_id = id,
                                                               .amount = amount,
                                                               .payment_date = "2025-06-01"});
    note("payment of " + std::to_string(amount) + " to " + id.dump() + ": " + answer.dump());
  }

  void annul() {
    const json id = some_issued();
    if (id.is_null()) return note("annul: no invoice");
    note("annul " + id.dump() + ": " + service(false)->annul_invoice(id, {}).dump());
  }

  void cancel() {
    const json id = some_issued();
    if (id.is_null()) return note("cancel: no invoice");
    note("cancel " + id.dump() + ": " + service(false)->create_rectificative(id, "R1", {}).dump());
  }

  void partial_rectificative() {
    const json id = some("SELECT id FROM invoices WHERE issuer_nif = '" + std::string(SPANISH_NIF) +
                         "' AND invoice_type IN ('F1', 'F2') AND annulled = 0 ORDER BY id");
    if (id.is_null()) return note("partial rectificative: no invoice");
    const json stored = row(id);
    Invoice rectificative = invoice_for(SPANISH_NIF, "R", {line(-1.5)});
    rectificative.invoice_type = "R1";
    rectificative.original_invoice_series = stored["invoice_series"];
    rectificative.original_invoice_number = stored["invoice_number"];
    rectificative.original_invoice_date = stored["issue_date"].get<std::string>().substr(0, 10);
    rectificative.rectification_reason = "02";
    rectificative.issue_date = utils::DateTime{2025, 12, 20, 10, 0, 0};
    const CreateInvoiceResult result = service(false)->create_invoice(rectificative, {});
    note("partial rectificative of " + id.dump() + ": " +
         (result.success ? "id " + std::to_string(rectificative.db_id.value_or(0))
                         : result.message));
    if (result.success) partials_.emplace(*rectificative.db_id, rectificative);
  }

  // The agency answers a rectificative of any issuer (another program's in any case of its type)
  // through the queue's writer: refused, refused as a whole, accepted, accepted with errors, the
  // queue's own failure, alone or in an envelope with other rows (an annulment among them); or an
  // own partial one it refused is corrected and sent again.
  void agency_answer() {
    const json id =
        some("SELECT id FROM invoices WHERE upper(substr(invoice_type, 1, 1)) = 'R' ORDER BY id");
    if (id.is_null()) return note("agency answer: no rectificative");
    std::vector<int64_t> refused;
    for (const auto& [partial, record] : partials_) {
      const json status = row(partial)["aeat_status"];
      if (status.is_string() && is_rejected_status(status.get<std::string>())) {
        refused.push_back(partial);
      }
    }
    if (!refused.empty() && pick(2) == 0) {
      const int64_t resent = refused[pick(refused.size())];
      std::string answer = "corrected and resent";
      try {
        store_->replace_rejected_record(resent, partials_.at(resent),
                                        "resent" + std::to_string(++fresh_), "", "<x/>");
      } catch (const std::exception& error) {
        answer = error.what();
      }
      return note("correct and resend " + std::to_string(resent) + ": " + answer);
    }
    const std::string status = one_of<std::string>(
        {"Rechazado: 1100", "Incorrecto", "rejected", "Correcto", "AceptadoConErrores", "Error"});
    if (pick(3) == 0) {
      std::vector<StorageService::AeatAnswer> envelope = {{.invoice_id = id, .status = status}};
      std::string ids = id.dump();
      for (std::size_t n = 1 + pick(2); n > 0; --n) {
        const json other = some("SELECT id FROM invoices ORDER BY id");
        envelope.push_back({.invoice_id = other, .status = status});
        ids += ", " + other.dump();
      }
      return note("agency answers " + status + " to the envelope of " + ids + ": " +
                  std::to_string(store_->update_aeat_statuses(envelope)) + " stored");
    }
    note("agency answers " + status + " to " + id.dump() + ": " +
         (store_->update_aeat_status(id, status) ? "stored" : "no row"));
  }

  // A page of another store's rows: new, changed or deleted, under a few ids.
  void pulled_page() {
    std::vector<json> page;
    std::string what = "pulled page:";
    for (std::size_t n = 1 + pick(2); n > 0; --n) {
      const std::string uid = "p" + std::to_string(pick(4));
      const int version = ++versions_[uid];
      const bool deleted = pick(4) == 0;
      const std::string date = one_of({"2025-01-05", "2025-05-05", "2025-08-05T08:00:00"});
      const std::string type = one_of({"F1", "F1", "ANUL", "SEED"});
      const json payload = {
          {"issue_date", date},
          {"invoice_type", type},
          {"issuer_nif", REMOTE_NIF},
          {"invoice_series", "Z"},
          {"invoice_number", uid},
          {"hash_value", "H" + uid},
          {"annulled", one_of({0, 0, 1})},
          {"subtotal", 10.0 * version},
          {"total_vat", 2.1 * version},
          {"total_amount", 12.1 * version},
          {"invoice_data",
           json{
               {"recipient", {{"nif", "C1"}}},
               {"items",
                json::array({{{"quantity", 1}, {"unit_price", 10.0 * version}, {"vat_rate", 21}}})}}
               .dump()}};
      page.push_back(qv::testing::pulled_record("invoices", uid, deleted ? json() : payload,
                                                version, deleted ? "delete" : "upsert"));
      what += " " + uid + " v" + std::to_string(version) +
              (deleted ? " deleted"
                       : " " + type + " " + date + " annulled " + payload["annulled"].dump());
    }
    note(what + ": " + store_->apply_remote_batch(page).dump());
  }

  // Another program's statements, run through the sqlite3 shell. They touch only the rows of
  // their own issuers (B1, B9), whose chain the issuing service never reads.
  std::string raw_statements() {
    const auto raw_row = [&] {
      return std::string(
                 "(SELECT id FROM invoices WHERE issuer_nif IN ('B1', 'B9') ORDER BY id "
                 "LIMIT 1 OFFSET ") +
             std::to_string(pick(6)) + ")";
    };
    const auto values = [&](bool fresh) {
      const std::string price = one_of({"100", "45.5", "0.1", "250"});
      const std::string number = fresh ? "n" + std::to_string(++fresh_) : std::to_string(pick(4));
      const std::string hash = fresh ? "u" + std::to_string(fresh_) : "h" + std::to_string(pick(5));
      return std::string(one_of({"'2025-01-10'", "'2025-04-20'", "'2025-09-05'", "'2026-01-02'"})) +
             ", " + one_of({"'F1'", "'F1'", "'R1'", "'ANUL'", "'SEED'", "'SEED1'"}) + ", " +
             one_of({"0", "0", "1"}) + ", " + one_of({"'B1'", "'B9'"}) + ", " +
             one_of({"'S1'", "'S2'", "''"}) + ", json_object('recipient', json_object('nif', '" +
             one_of({"A1", "A2"}) +
             "'), 'items', json_array(json_object('quantity', 1, 'unit_price', " + price +
             ", 'vat_rate', 21)))" + ", " + price + ", " + price + " * 0.21, " + price +
             " * 1.21, 'E', '" + number + "', '" + hash + "', '2025-07-01'";
    };
    const std::string columns =
        "issue_date, invoice_type, annulled, issuer_nif, store_id, invoice_data, subtotal, "
        "total_vat, total_amount, invoice_series, invoice_number, hash_value, due_date";
    const std::vector<std::function<std::string()>> writes = {
        [&] { return "INSERT INTO invoices (" + columns + ") VALUES (" + values(true) + ")"; },
        [&] {
          return "INSERT OR REPLACE INTO invoices (id, " + columns + ") VALUES (" + raw_row() +
                 ", " + values(false) + ")";
        },
        [&] { return "REPLACE INTO invoices (" + columns + ") VALUES (" + values(false) + ")"; },
        [&] {
          return "UPDATE OR REPLACE invoices SET hash_value = 'h" + std::to_string(pick(5)) +
                 "', invoice_number = '" + std::to_string(pick(4)) + "' WHERE id = " + raw_row();
        },
        [&] {
          return "UPDATE OR IGNORE invoices SET " +
                 std::string(one_of(
                     {"invoice_type = 'F1'", "invoice_type = 'ANUL'", "invoice_type = 'SEED'",
                      "invoice_type = 'SEED2', annulled = 0", "invoice_type = 'F1', annulled = 0",
                      "annulled = 1 - COALESCE(annulled, 0)", "issue_date = '2025-11-11'",
                      "issue_date = '2025-02-02', invoice_type = 'F1'", "issuer_nif = 'B9'",
                      "issuer_nif = 'B1', store_id = 'S2'", "store_id = 'S1'",
                      "invoice_type = 'R1'", "invoice_type = 'r1'",
                      "aeat_status = 'Rechazado: 1100'", "aeat_status = 'Incorrecto'",
                      "aeat_status = 'Correcto'",
                      "invoice_data = json_set(invoice_data, '$.items[0].unit_price', 7), "
                      "subtotal = 7, total_amount = 8.47"})) +
                 " WHERE id = " + raw_row();
        },
        [&] { return "DELETE FROM invoices WHERE id = " + raw_row(); },
        [&] {
          return "REPLACE INTO payments (id, source_type, source_id, direction, amount, "
                 "payment_date) VALUES ((SELECT id FROM payments ORDER BY id LIMIT 1 OFFSET " +
                 std::to_string(pick(4)) +
                 "), 'invoice', COALESCE((SELECT id FROM invoices ORDER BY id LIMIT 1 OFFSET " +
                 std::to_string(pick(8)) + "), 900), 'in', " + one_of({"20", "50", "0.5"}) +
                 ", '2025-06-20')";
        },
        [&] {
          return "DELETE FROM payments WHERE id = (SELECT id FROM payments ORDER BY id LIMIT 1 "
                 "OFFSET " +
                 std::to_string(pick(4)) + ")";
        },
        [&] {
          return "REPLACE INTO spendings (id, issue_date, base, total, store_id) VALUES ((SELECT "
                 "id FROM spendings ORDER BY id LIMIT 1 OFFSET " +
                 std::to_string(pick(3)) + "), " +
                 one_of({"'2025-01-15'", "'2025-06-15'", "'2025-10-15'"}) + ", " +
                 one_of({"100", "12.34"}) + ", 121, " + one_of({"'S1'", "'S2'", "''"}) + ")";
        },
    };
    std::string sql;
    for (std::size_t n = 1 + pick(2); n > 0; --n) sql += writes[pick(writes.size())]() + ";\n";
    return sql;
  }

  void another_program(const std::string& sql) {
    note("another program:\n" + sql);
    const std::string file = root().string() + "/shell.sql";
    qv::testing::write_file(file, sql);
    const auto shell = qv::testing::run_command("sqlite3 '" + db() + "' < '" + file + "' 2>&1");
    ASSERT_EQ(shell.status, 0) << shell.output << "\n" << history();
  }

  void spending() {
    json spending = {{"issue_date", one_of({"2025-02-11", "2025-07-30"})},
                     {"base", one_of({50.0, 9.99})},
                     {"vat", 21.0},
                     {"total", 60.5},
                     {"store_id", one_of({"", "S1"})}};
    const json existing = pick(2) ? some("SELECT id FROM spendings ORDER BY id") : json();
    if (!existing.is_null()) spending["id"] = existing;
    note("spending " + spending.dump() + ": id " + std::to_string(store_->save_spending(spending)));
  }

  void restart() {
    store_ = std::make_shared<StorageService>(db());
    note("restart");
  }

  void second_process() {
    note("second process issues");
    const std::string path = db();
    qv::testing::run_forked_workers(1, 1, [&](int, int) {
      const std::map<int64_t, json> before = listed();
      store_ = std::make_shared<StorageService>(path);
      Invoice invoice = drawn_invoice();
      if (!service(false)->create_invoice(invoice, {}).success) {
        throw std::runtime_error("issue failed");
      }
      // Its own issue lists nothing; its shell statements after it may.
      if (const std::string added = newly_listed(before); !added.empty()) {
        std::fprintf(stderr, "the second process's issue left invoices newly listed:%s\n%s\n",
                     added.c_str(), history().c_str());
        throw std::runtime_error("issue listed invoices");
      }
      another_program(raw_statements());
      if (HasFailure()) throw std::runtime_error("another program failed");
    });
    // The child drew fresh numbers from the parent's count: they are taken.
    fresh_ += 2;
  }

  // A writer killed at one of the first writes of the database's log, then the store opened
  // again, as a restarted program opens it.
  void killed_writer() {
    const int nth = static_cast<int>(1 + pick(6));
    // 0 issues, 1 annuls (issues when there is nothing to annul), 2 runs another program's SQL.
    std::size_t what = pick(3);
    const json annulled = what == 1 ? some_issued() : json();
    if (what == 1 && annulled.is_null()) what = 0;
    const std::string sql = raw_statements();
    const qv::testing::KillPoint point{"log write", IN_MODIFY,
                                       [](const std::string& name) {
                                         return name.ends_with("-wal") ||
                                                name.ends_with("-journal");
                                       },
                                       nth};
    const std::string path = db();
    const bool killed =
        qv::testing::run_until({std::filesystem::path(path).parent_path()}, point, [&] {
          store_ = std::make_shared<StorageService>(path);
          if (what == 0) {
            Invoice invoice = drawn_invoice();
            service(false)->create_invoice(invoice, {});
          } else if (what == 1) {
            service(false)->annul_invoice(annulled, {});
          } else {
            store_->with_connection([&](utils::sqlite::Connection& conn) {
              for (std::string::size_type at = 0, end; (end = sql.find(";\n", at)) != sql.npos;
                   at = end + 2) {
                conn.execute(sql.substr(at, end - at));
              }
            });
          }
        });
    note(std::string("writer ") +
         (what == 0   ? "issuing"
          : what == 1 ? "annulling"
                      : sql) +
         (killed ? " killed at log write " + std::to_string(nth) : " ended first"));
    restart();
  }

  // Every answer read from the kept figures of the store.
  static json kept_answers(const std::shared_ptr<StorageService>& store) {
    json answers = json::object();
    const StoreReportsService reports(store);
    for (const int64_t year : YEARS) {
      for (int64_t quarter = 1; quarter <= 4; ++quarter) {
        for (const std::string& issuer : ISSUERS) {
          for (const std::string& store_id : STORES) {
            answers[std::to_string(year) + " Q" + std::to_string(quarter) + " '" + issuer + "' '" +
                    store_id + "'"] = testing::summary_text([&] {
              return reports.get_quarterly_summary(year, quarter, json(), issuer, store_id);
            });
          }
        }
      }
    }
    const DashboardStatsService dashboard(*store);
    const dashboard_stats::Date today{std::chrono::year{2025}, std::chrono::month{9},
                                      std::chrono::day{30}};
    for (const std::string store_id : {"", "S1", "A1"}) {
      for (const std::string period : {"month", "quarter", "year"}) {
        answers["dashboard " + period + " '" + store_id + "'"] =
            dashboard.charts(period, store_id, true, today);
      }
      answers["statistics '" + store_id + "'"] = store->get_statistics(2025, {}, store_id);
      answers["statistics of June '" + store_id + "'"] = store->get_statistics(2025, 6, store_id);
      answers["quarterly statistics '" + store_id + "'"] =
          store->get_quarterly_statistics(2025, 3, store_id);
    }
    for (const int64_t year : YEARS) {
      answers["profit and loss " + std::to_string(year)] = reports.get_profit_and_loss(year);
      for (const std::string& issuer : ISSUERS) {
        answers["register " + std::to_string(year) + " '" + issuer + "'"] =
            testing::summary_text([&] { return reports.get_register_data(year, json(), issuer); });
      }
    }
    answers["waiting"] = store->get_pending_count();
    answers["series"] = store->get_existing_series();
    return answers;
  }

  // A base and its VAT in cents.
  using Figures = std::pair<int64_t, int64_t>;
  static Figures figures_of(const json& base, const json& vat) {
    const auto cents = [](const json& v) {
      return v.is_number() ? std::llround(v.get<double>() * 100) : INT64_MIN;
    };
    return {cents(base), cents(vat)};
  }
  // The base and VAT of the rows that stand, each quarter's of each issuer ('' every one)
  // recounted here from the columns: no seed, annulment or annulled invoice, and no rectificative
  // (its type read as the chains read it) the agency refused.
  struct Standing {
    Figures rows;  // of each row's amounts to the cent
    double base = 0;
    double vat = 0;
    Figures summed() const { return figures_of(base, vat); }
  };
  std::map<std::string, Standing> standing_rows() const {
    std::map<std::string, Standing> sums;
    utils::sqlite::Connection conn = store_->get_connection();
    for (const json& r : conn.execute("SELECT issuer_nif, substr(issue_date, 1, 4), "
                                      "substr(issue_date, 6, 2), invoice_type, annulled, "
                                      "aeat_status, subtotal, total_vat FROM invoices")
                             .rows) {
      const std::string type = r[3].is_string() ? r[3].get<std::string>() : "";
      const std::string status = r[5].is_string() ? r[5].get<std::string>() : "";
      const bool refused =
          rectification_chains::is_rectificative_type(type) && is_rejected_status(status);
      if (utils::upper(type).starts_with("SEED") || type == "ANUL" ||
          (r[4].is_number() && r[4].get<int64_t>() != 0) || refused || !r[1].is_string()) {
        continue;
      }
      const int month = std::atoi(r[2].get<std::string>().c_str());
      const std::string quarter = r[1].get<std::string>() + " Q" + std::to_string((month + 2) / 3);
      for (const std::string& issuer : {std::string(), r[0].get<std::string>()}) {
        // The reports take each row's amounts to the cent; the dashboard rounds their sum.
        Standing& sum = sums[quarter + " '" + issuer + "'"];
        sum.rows.first += std::llround(utils::round2(r[6].get<double>()) * 100);
        sum.rows.second += std::llround(utils::round2(r[7].get<double>()) * 100);
        sum.base += r[6].get<double>();
        sum.vat += r[7].get<double>();
      }
    }
    return sums;
  }

  // The filed figures count what stands: each quarter's summary, the dashboard's quarter and the
  // accounting export equal the recount of the rows under that rule.
  void expect_filed_figures_as_what_stands() {
    const std::map<std::string, Standing> standing = standing_rows();
    const auto expected = [&](const std::string& key) {
      const auto found = standing.find(key);
      return found == standing.end() ? Standing{} : found->second;
    };
    const StoreReportsService reports(store_);
    const PurchasesStorage purchases(*store_);
    const AccountingExportService exports(purchases);
    for (const int64_t year : YEARS) {
      for (int quarter = 1; quarter <= 4; ++quarter) {
        const std::string period = std::to_string(year) + " Q" + std::to_string(quarter);
        for (const std::string& issuer : ISSUERS) {
          const std::string key = period + " '" + issuer + "'";
          const json totals =
              reports.get_quarterly_summary(year, quarter, json(), issuer, "")["totals"];
          EXPECT_EQ(figures_of(totals["subtotal"], totals["total_vat"]), expected(key).rows)
              << "quarter summary " << key;
          if (issuer.empty() || issuer == REMOTE_NIF) continue;
          const json export_totals = exports.preview(
              issuer, {{"kind", "quarter"}, {"year", year}, {"quarter", quarter}})["totals"];
          EXPECT_EQ(figures_of(export_totals["base"], export_totals["vat"]), expected(key).rows)
              << "accounting export " << key;
        }
        const json dashboard = store_->get_quarterly_statistics(year, quarter);
        EXPECT_EQ(figures_of(dashboard["subtotal"], dashboard["vat"]),
                  expected(period + " ''").summed())
            << "dashboard's quarter " << period;
      }
    }
  }

  // The invariant: the quarters answer as their rows, and every kept answer is a recount's.
  void expect_kept_figures_as_their_rows() {
    testing::expect_quarters_as_the_rows(StoreReportsService(store_), ISSUERS, STORES, YEARS);
    const json kept = kept_answers(store_);
    EXPECT_EQ(
        utils::sqlite::Connection::open(db()).query_value("SELECT COUNT(*) FROM replaced_row_ids"),
        0)
        << "a replacing write left the rows it replaced noted";
    const std::filesystem::path copy = root() / ("recount" + std::to_string(steps_.size()) + ".db");
    qv::testing::copy_database(db(), copy);
    {
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(copy.string());
      conn.execute("DELETE FROM kept_figures_schema");
    }
    const json recount = kept_answers(std::make_shared<StorageService>(copy.string()));
    for (const auto& [name, answer] : recount.items()) {
      EXPECT_EQ(kept[name], answer) << name;
    }
    std::filesystem::remove(copy);
  }

  mutable std::mt19937 random_;
  std::map<std::string, int> versions_;
  // The own partial rectificatives issued, by id, as sent: what a correction sends again.
  std::map<int64_t, Invoice> partials_;
  int fresh_ = 0;
  std::vector<std::string> steps_;
};

TEST_P(KeptFiguresSequenceTest, EveryKeptFigureIsItsRecountAfterEveryStep) {
  for (int step = 0; step < STEPS && !HasFailure(); ++step) {
    const Act act = ACTS[pick(std::size(ACTS))];
    const std::map<int64_t, json> before = listed();
    switch (act) {
      case Act::issue:
        issue();
        break;
      case Act::payment:
        payment();
        break;
      case Act::annul:
        annul();
        break;
      case Act::cancel:
        cancel();
        break;
      case Act::partial_rectificative:
        partial_rectificative();
        break;
      case Act::agency_answer:
        agency_answer();
        break;
      case Act::pulled_page:
        pulled_page();
        break;
      case Act::another_program:
        another_program(raw_statements());
        break;
      case Act::spending:
        spending();
        break;
      case Act::restart:
        restart();
        break;
      case Act::second_process:
        second_process();
        break;
      case Act::killed_writer:
        killed_writer();
        break;
    }
    SCOPED_TRACE(history());
    // What this program's connections list they compute before they commit, or roll back with
    // the rest (a killed writer, whose statements ran on such a connection too); only the shell
    // leaves its listings to the report, the second process's statements among them.
    if (act != Act::another_program && act != Act::second_process) {
      const std::string added = newly_listed(before);
      EXPECT_TRUE(added.empty()) << "this program's own writers left invoices newly listed:"
                                 << added;
    }
    expect_kept_figures_as_their_rows();
    expect_filed_figures_as_what_stands();
  }
}

INSTANTIATE_TEST_SUITE_P(, KeptFiguresSequenceTest, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace qv::services::invoice_test
