// Attacks on the fold that puts the rows a pulled page stores in their periods' figures when it
// commits. Seeded random sequences of every writer of invoices and spendings: pulled pages of
// odd rows (the same row several times in one page, stale versions, rows refused, pages rolled
// back whole), the store's own writes, another program's SQL, folded writes of this test's own
// connection committed by each road to a commit, a second process applying pages at the same
// time, a page writer killed at a write of its commit, and restarts. After every step nothing is
// left held for a fold, every kept figure is the one a recount of a copy gives, and the reads
// built on the figures answer as the recount's. A failure names the seed and the steps so far.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cmath>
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
#include <vector>

#include "config/secure_config.h"
#include "models/record_rules.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/reports/quarter_summary_checks.h"
#include "services/reports/reports_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "support/database_copy.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"
#include "utils/sqlite_wal.h"

namespace qv::services::testing {
namespace {

using utils::sqlite::Connection;
using utils::sqlite::FoldedWrites;

constexpr const char* FIGURES =
    "SELECT kind, store_key, year, period, row_count, odd_values, n1, a1, r1, i1, n2, a2, r2, i2, "
    "n3, a3, r3, i3 FROM invoice_period_figures";
constexpr const char* REMOTE_NIF = "B99999999";
constexpr const char* OWN_NIF = "B12345678";
// The issuer of the rows written by hand: this test's own connection and the shell.
constexpr const char* HAND_NIF = "B7";
// The fingerprint of the invoice issued here first, whose number an own pulled record may take;
// no hand-written statement touches it.
constexpr const char* FIRST_HASH = "own-1";

// What the reads are asked about.
const std::vector<int> YEARS = {2026, 2038, 2041, 2099};
const std::vector<std::string> STORES = {"", "B2", "B3", "A1"};
const std::vector<std::string> ISSUERS = {"", REMOTE_NIF, OWN_NIF, HAND_NIF};

// Issue dates: plain days, days with a time of day (one so near midnight that the kept sums
// leave it to the rows), years after 2037, and values that are no day at all.
const std::vector<json> DATES = {"2026-01-14",
                                 "2026-02-28",
                                 "2026-03-31",
                                 "2026-04-01",
                                 "2026-06-30T09:30:00",
                                 "2026-08-14 18:45:12.250",
                                 "2026-12-31T23:59:59.9999",
                                 "2038-01-19",
                                 "2041-07-04",
                                 "2099-12-31T10:00:00",
                                 "2026-02-30",
                                 "2026-13-01",
                                 "no date",
                                 "",
                                 2461041,
                                 nullptr};
// Amounts on the cent, off it, negative, whole, beyond 32 bits, huge, tiny, and text.
const std::vector<json> AMOUNTS = {100.1, 19.99, 0.005,      -50.25,  12,    int64_t{3000000000},
                                   1e308, 1e-7,  9999999.99, "12.50", "abc", nullptr};
const std::vector<json> NUMBERS = {100.1, 19.99, 0.005, -50.25, 12, 33.333, 1e9};
const std::vector<std::string> TYPES = {"F1", "F1", "F2", "R1", "ANUL", "SEED"};

// SQL text of a value.
std::string sql_of(const json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_string()) {
    std::string out = "'";
    for (const char c : value.get<std::string>()) {
      out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
  }
  return value.dump();
}

// The changes a hand-written UPDATE makes of an invoice or a spending.
const std::vector<std::string> INVOICE_CHANGES = {
    "issue_date = '2026-10-10'",
    "issue_date = '2041-07-04T12:00:00', store_id = 'B3'",
    "store_id = 'B2'",
    "store_id = ''",
    "subtotal = 77.7, total_vat = 16.32, total_amount = 94.02",
    "subtotal = '12.5', total_amount = 0.005",
    "annulled = 1",
    "annulled = 0, invoice_type = 'F1'",
    "invoice_type = 'R1'",
    "invoice_type = 'SEED'",
    "invoice_data = 'not json'",
    "invoice_data = CASE WHEN json_valid(invoice_data) THEN json_set(invoice_data, "
    "'$.irpf_amount', 15, '$.subtotal', 61.5) ELSE '{}' END",
    "issue_date = '2026-02-30'",
};
const std::vector<std::string> SPENDING_CHANGES = {
    "base = 33.3, total = 40.29",
    "issue_date = '2026-04-04'",
    "issue_date = '2038-01-19', store_id = 'B2'",
    "store_id = 'B3'",
    "vat_deductible_pct = 50, vat_amount = 7.1",
    "vat_deductible_pct = 'x'",
    "tax_breakdown = '[{\"amount\": 5}]'",
    "self_assessed_vat = 2.5",
    "base = 1e308",
};

// Statements that end in a commit; "W" is a write, "commit()" Connection::commit(), a step
// after "kept: " runs through KeptStatements.
struct Road {
  std::string name;
  std::vector<std::string> steps;
};
const std::vector<Road> ROADS = {
    {"commit()", {"W", "W", "commit()"}},
    {"COMMIT after BEGIN", {"BEGIN", "W", "W", "COMMIT"}},
    {"END after BEGIN IMMEDIATE", {"BEGIN IMMEDIATE", "W", "END TRANSACTION"}},
    {"a commit in lower case behind a comment", {"W", "W", "/* done */ commit"}},
    {"COMMIT through the kept statements", {"W", "W", "kept: COMMIT"}},
    {"two transactions, by commit() and END", {"W", "commit()", "W", "W", "END"}},
    {"the RELEASE of the savepoint that opened the transaction",
     {"SAVEPOINT a", "W", "W", "RELEASE a"}},
    {"an inner RELEASE, then the outer one",
     {"SAVEPOINT a", "W", "SAVEPOINT b", "W", "RELEASE b", "W", "RELEASE SAVEPOINT a"}},
    {"an inner RELEASE undone by a ROLLBACK TO the outer savepoint",
     {"SAVEPOINT a", "W", "SAVEPOINT b", "W", "RELEASE b", "W", "ROLLBACK TO a", "W", "RELEASE a"}},
    {"an inner savepoint rolled back",
     {"SAVEPOINT a", "W", "SAVEPOINT b", "W", "ROLLBACK TO b", "W", "RELEASE a"}},
    {"the outer RELEASE through the kept statements",
     {"SAVEPOINT a", "W", "SAVEPOINT b", "W", "RELEASE b", "kept: RELEASE a"}},
    {"savepoints inside BEGIN, then COMMIT",
     {"BEGIN", "W", "SAVEPOINT s", "W", "RELEASE s", "W", "SAVEPOINT t", "W", "ROLLBACK TO t",
      "RELEASE t", "COMMIT"}},
    {"a ROLLBACK, then other writes committed",
     {"BEGIN", "W", "W", "ROLLBACK", "W", "W", "commit()"}},
    {"a savepoint's transaction rolled back, then other writes ended",
     {"SAVEPOINT a", "W", "ROLLBACK", "W", "END"}},
};

// The writes of a road's "W".
enum class Write {
  insert_invoice,
  insert_behind_with,
  change_held,
  change_kept,
  delete_held,
  delete_kept,
  insert_spending,
  change_spending,
  delete_spending,
};
constexpr Write WRITES[] = {
    Write::insert_invoice,  Write::insert_invoice,  Write::insert_behind_with, Write::change_held,
    Write::change_held,     Write::change_kept,     Write::delete_held,        Write::delete_kept,
    Write::insert_spending, Write::change_spending, Write::delete_spending};

class FoldAttackTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
    db_ = (root() / "store" / "invoices.db").string();
    store_ = std::make_shared<StorageService>(db_);
    issue_own({2026, 3, 5}, FIRST_HASH);
  }
  void TearDown() override {
    store_.reset();
    hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  template <typename T>
  const T& one_of(const std::vector<T>& values) {
    return values[pick(values.size())];
  }

  void note(const std::string& what) { steps_.push_back(what); }
  // What a failure names to replay it.
  std::string history() const {
    std::string text = seed_ ? "seed " + std::to_string(*seed_) + ", steps:" : "steps:";
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      text += "\n  " + std::to_string(i) + ". " + steps_[i];
    }
    return text;
  }

  // The failures this test has met so far.
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  json value(const std::string& sql) const {
    Connection conn = Connection::open(db_);
    return conn.query_value(sql);
  }
  int64_t count(const std::string& sql) const { return value(sql).get<int64_t>(); }

  void restart() {
    store_ = std::make_shared<StorageService>(db_);
    note("restart");
  }

  // An invoice issued here, at the head of its chain; its id.
  int64_t issue_own(const utils::DateTime& date, const std::string& hash) {
    models::Invoice invoice = make_invoice(
        {.number = std::to_string(1000000 + ++own_numbers_).substr(1), .issue_date = date});
    const json mode = config::SecureConfig().get("verifactu_mode", "local_compliance");
    invoice.environment =
        models::effective_mode(&invoice.issuer, mode.is_string() ? mode.get<std::string>() : "");
    const auto head = store_->get_last_invoice_hash(OWN_NIF, invoice.environment);
    return store_->save_invoice(invoice, hash, head.hash_value);
  }

  // --- pulled records ---

  static json record(const std::string& uid, const std::string& op, int64_t version,
                     const std::string& store, json payload) {
    return json{{"table", uid[0] == 's' ? "spendings" : "invoices"},
                {"sync_uid", uid},
                {"op", op},
                {"version", version},
                {"origin_device_id", "dev-b"},
                {"store_id", store},
                {"updated_at", "2026-01-01T00:00:00+00:00"},
                {"payload", std::move(payload)}};
  }

  // A pulled invoice or spending of plain values.
  static json plain(const std::string& uid, int64_t version, const std::string& date, double amount,
                    const std::string& op = "upsert") {
    json payload = uid[0] == 's' ? json{{"concept", "pulled " + uid},  {"issuer_nif", REMOTE_NIF},
                                        {"issue_date", date},          {"base", amount},
                                        {"vat_amount", amount * 0.21}, {"total", amount * 1.21}}
                                 : json{{"invoice_number", uid},
                                        {"invoice_series", "Z"},
                                        {"issuer_nif", REMOTE_NIF},
                                        {"invoice_type", "F1"},
                                        {"hash_value", "H" + uid},
                                        {"issue_date", date},
                                        {"subtotal", amount},
                                        {"total_vat", amount * 0.21},
                                        {"total_amount", amount * 1.21},
                                        {"invoice_data", json{{"subtotal", amount},
                                                              {"total_vat", amount * 0.21},
                                                              {"total_amount", amount * 1.21}}
                                                             .dump()}};
    return record(uid, op, version, "B2", op == "delete" ? json() : std::move(payload));
  }

  // Invoice data: lines, amounts that are numbers or not, a withholding, a surcharge, a
  // breakdown of its own, lines out of range, non-ASCII text; or no JSON map at all.
  json invoice_data() {
    switch (pick(10)) {
      case 0:
        return "not json {";
      case 1:
        return "";
      case 2:
        return "[1, 2]";
      case 3:
        return 5;
      default:
        break;
    }
    json data = {
        {"subtotal", one_of(NUMBERS)},
        {"total_vat", pick(5) ? one_of(NUMBERS) : json("21")},
        {"total_amount", one_of(NUMBERS)},
        {"recipient", {{"nif", "C1"}, {"name", "Peñalara Ñandú € 東京"}}},
        {"items", json::array({{{"quantity", one_of(std::vector<json>{1, 3, 1e6})},
                                {"unit_price", one_of(std::vector<json>{10.5, 33.33, 1e7})},
                                {"vat_rate", 21}}})}};
    if (pick(3) == 0) data["irpf_amount"] = one_of(std::vector<json>{15.0, "x", 1e13, -2});
    if (pick(5) == 0) data["total_recargo"] = 1.23;
    if (pick(6) == 0) {
      data["record_breakdown"] = json::array(
          {{{"op", "S1"}, {"rate", 21}, {"base", 10}, {"vat", 2.1}, {"re_rate", 0}, {"re", 0}}});
    }
    return data.dump();
  }

  json invoice_payload(const std::string& uid) {
    // Now and then another row's number, which a mirror may not double, or the fingerprint of
    // an invoice held here, which the unique index refuses.
    const std::string number = pick(12) == 0 ? "u" + std::to_string(pick(6)) : uid;
    return {{"invoice_number", number},
            {"invoice_series", "Z"},
            {"issuer_nif", REMOTE_NIF},
            {"invoice_type", one_of(TYPES)},
            {"hash_value", pick(15) == 0 ? std::string(FIRST_HASH) : "H" + uid},
            {"issue_date", one_of(DATES)},
            {"annulled", one_of(std::vector<json>{0, 0, 1})},
            {"subtotal", one_of(AMOUNTS)},
            {"total_vat", one_of(AMOUNTS)},
            {"total_amount", one_of(AMOUNTS)},
            {"invoice_data", invoice_data()}};
  }

  json spending_payload() {
    // Without an issuer the NOT NULL constraint refuses the row.
    return {
        {"concept", one_of(std::vector<json>{"pulled", "Café ñ € 東京"})},
        {"issue_date", one_of(DATES)},
        {"base", one_of(AMOUNTS)},
        {"vat_amount", one_of(AMOUNTS)},
        {"total", one_of(AMOUNTS)},
        {"vat_deductible_pct", one_of(std::vector<json>{100, 100, 50, 33.3, "x", nullptr})},
        {"self_assessed_vat", one_of(std::vector<json>{0, 2.5, 0.125})},
        {"irpf_amount", one_of(std::vector<json>{0, 15.5, 1e12})},
        {"tax_breakdown", one_of(std::vector<json>{"", "[{\"amount\": 10.5}]",
                                                   "[{\"amount\": \"x\"}]", "[7]", "not json"})},
        {"issuer_nif", pick(12) == 0 ? json() : json(REMOTE_NIF)}};
  }

  struct Page {
    std::vector<json> records;
    std::string text;
  };
  // A page of another installation's rows over a few ids, each new, changed (moved, repriced,
  // annulled, retyped), deleted or stale, the same id often several times.
  Page drawn_page() {
    Page page;
    std::string last;
    for (std::size_t n = 2 + pick(6); n > 0; --n) {
      const std::string uid =
          !last.empty() && pick(3) == 0
              ? last
              : (pick(3) == 0 ? "s" + std::to_string(pick(4)) : "u" + std::to_string(pick(6)));
      last = uid;
      int64_t& issued = versions_[uid];
      const std::size_t how = pick(8);
      const std::string op = how == 0 ? "delete" : "upsert";
      // A stale version is below the one stored, unless the row is gone.
      const int64_t version = how == 1 && issued > 1 ? 1 : ++issued;
      const std::string store = one_of(std::vector<std::string>{"B2", "B2", "B3", ""});
      json payload = op == "delete"  ? json()
                     : uid[0] == 's' ? spending_payload()
                                     : invoice_payload(uid);
      page.text += "\n    " + uid + " v" + std::to_string(version) + " " + op + " '" + store + "'" +
                   (payload.is_null() ? "" : " " + payload.dump());
      page.records.push_back(record(uid, op, version, store, std::move(payload)));
    }
    // Now and then a record of this installation's own coming back, stored as an own row.
    if (pick(5) == 0) {
      const std::string n = std::to_string(++fresh_);
      json own = record("own-" + n, "upsert", 1, "A1",
                        {{"invoice_number", "7" + n},
                         {"invoice_series", "P"},
                         {"issuer_nif", OWN_NIF},
                         {"invoice_type", one_of(TYPES)},
                         {"hash_value", "H-own-" + n},
                         {"previous_hash", "H-link-" + n},
                         {"issue_date", one_of(DATES)},
                         {"subtotal", one_of(AMOUNTS)},
                         {"total_vat", one_of(AMOUNTS)},
                         {"total_amount", one_of(AMOUNTS)},
                         {"invoice_data", invoice_data()}});
      own["origin_device_id"] = "dev-me";
      page.text += "\n    own " + own.dump();
      page.records.push_back(std::move(own));
    }
    return page;
  }

  // A page as the hub's pull applies it, its log folded by a thread of its own or not.
  void pulled_page() {
    const Page page = drawn_page();
    std::optional<utils::sqlite::BackgroundCheckpoints> folds;
    if (pick(2) == 0) folds.emplace(db_);
    const RemotePage answer =
        store_->apply_remote_page(page.records, true, folds ? &*folds : nullptr, "dev-me");
    note("pulled page" + std::string(folds ? ", log folded apart" : "") + ":" + page.text +
         "\n  -> " + answer.counters.dump());
    EXPECT_EQ(answer.state, RemotePage::State::committed) << history();
  }

  // Every table's rows as they stand, each row as text, in order.
  std::map<std::string, std::vector<std::string>> stored_state() const {
    Connection conn = Connection::open(db_);
    std::map<std::string, std::vector<std::string>> state;
    for (const json& table :
         conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").rows) {
      const std::string name = table[0].get<std::string>();
      std::vector<std::string>& rows = state[name];
      for (const json& row :
           conn.execute("SELECT * FROM " + utils::sqlite::quote_identifier(name)).rows) {
        rows.push_back(row.dump());
      }
      std::sort(rows.begin(), rows.end());
    }
    return state;
  }

  // A page that comes back whole: an own invoice under a number taken here, an own first record
  // of an issuer this installation chains already, a value no column takes (a database error)
  // or a roster left without an administrator, among other rows. Nothing of it stays, held or
  // put in.
  void rolled_back_page() {
    Page page = drawn_page();
    json own = record("own-" + std::to_string(++fresh_), "upsert", 1, "B2",
                      {{"invoice_number", "000001"},
                       {"invoice_series", "A"},
                       {"issuer_nif", OWN_NIF},
                       {"invoice_type", "F1"},
                       {"hash_value", "H-own-" + std::to_string(fresh_)},
                       {"previous_hash", "H-before"},
                       {"issue_date", "2026-03-05"},
                       {"subtotal", 5.0},
                       {"invoice_data", "{}"}});
    own["origin_device_id"] = "dev-me";
    std::string why = "an own invoice under a taken number";
    switch (pick(4)) {
      case 0:
        own["payload"]["invoice_number"] = "0" + std::to_string(900000 + fresh_);
        own["payload"]["previous_hash"] = "";
        why = "an own first record of a chained issuer";
        break;
      case 1:
        own = record("u" + std::to_string(pick(6)), "upsert", 99, "B2",
                     {{"issue_date", "2026-01-14"}, {"invoice_data", {{"a", 1}}}});
        why = "a record whose data is a map";
        break;
      case 2:
        own = record("user-" + std::to_string(fresh_), "upsert", 1, "B2",
                     {{"username", "user" + std::to_string(fresh_)},
                      {"display_name", "Usuaria ñ"},
                      {"role", "user"},
                      {"is_active", 1}});
        own["table"] = "app_users";
        why = "a roster left without an administrator";
        break;
      default:
        break;
    }
    const std::size_t at = pick(page.records.size() + 1);
    page.records.insert(page.records.begin() + static_cast<std::ptrdiff_t>(at), own);
    const auto before = stored_state();
    const RemotePage answer = store_->apply_remote_page(page.records, true, nullptr, "dev-me");
    note("page rolled back by " + why + " " + own.dump() + " at " + std::to_string(at) + ":" +
         page.text + "\n  -> state " + std::to_string(static_cast<int>(answer.state)) + " " +
         answer.counters.dump());
    EXPECT_NE(answer.state, RemotePage::State::committed) << history();
    const auto after = stored_state();
    for (const auto& [table, rows] : after) {
      EXPECT_TRUE(before.contains(table) && before.at(table) == rows)
          << table << " changed by a page that came back\n"
          << history();
    }
  }

  // --- the store's own writes ---

  json some(const std::string& select) {
    Connection conn = Connection::open(db_);
    const std::vector<json> rows = conn.execute(select).rows;
    return rows.empty() ? json() : rows[pick(rows.size())][0];
  }

  void own_write() {
    switch (pick(7)) {
      case 0:
      case 1: {
        const std::vector<utils::DateTime> days = {
            {2026, 1, 20}, {2026, 3, 31}, {2026, 8, 14}, {2038, 2, 2}, {2041, 7, 4}};
        const utils::DateTime day = one_of(days);
        const std::string hash = "own-" + std::to_string(own_numbers_ + 1);
        note("issue " + std::to_string(day.year) + "-" + std::to_string(day.month) + ": id " +
             std::to_string(issue_own(day, hash)));
        return;
      }
      case 2: {
        const json id = some(
            "SELECT id FROM invoices WHERE origin_device_id = '' AND hash_value "
            "!= 'own-1' ORDER BY id");
        if (id.is_null()) return note("annul: no invoice");
        note("annul " + id.dump() + ": " + json(store_->set_annulled(id.get<int64_t>())).dump());
        return;
      }
      case 3: {
        const bool invoice = pick(2) == 0;
        const json id = some(invoice ? "SELECT id FROM invoices ORDER BY id"
                                     : "SELECT id FROM spendings ORDER BY id");
        if (id.is_null()) return note("payment: no document");
        const json payment = {{"source_type", invoice ? "invoice" : "spending"},
                              {"source_id", id},
                              {"direction", invoice ? "in" : "out"},
                              {"amount", one_of(std::vector<json>{10.5, 121, -3.25})},
                              {"payment_date", "2026-03-01"}};
        note("payment " + payment.dump() + ": id " + std::to_string(store_->save_payment(payment)));
        return;
      }
      case 4:
      case 5: {
        json spending = {{"issuer_nif", OWN_NIF},
                         {"concept", "own ñ"},
                         {"issue_date", one_of(DATES)},
                         {"base", one_of(NUMBERS)},
                         {"vat_amount", one_of(NUMBERS)},
                         {"total", one_of(AMOUNTS)},
                         {"store_id", one_of(std::vector<std::string>{"", "A1", "B2"})}};
        const json existing =
            pick(2) ? some("SELECT id FROM spendings WHERE origin_device_id = '' ORDER BY id")
                    : json();
        if (!existing.is_null()) spending["id"] = existing;
        note("spending " + spending.dump() + ": id " +
             std::to_string(store_->save_spending(spending)));
        return;
      }
      default: {
        const json id = some("SELECT id FROM spendings WHERE origin_device_id = '' ORDER BY id");
        if (id.is_null()) return note("spending deleted: none");
        note("spending " + id.dump() +
             " deleted: " + json(store_->delete_spending(id.get<int64_t>())).dump());
        return;
      }
    }
  }

  // --- hand-written statements ---

  // A row written by hand: an issuer of its own, a number and fingerprint of its own.
  std::string hand_invoice_values() {
    const std::string n = std::to_string(++fresh_);
    const json amount = one_of(AMOUNTS);
    return sql_of(one_of(DATES)) + ", '" + one_of(TYPES) + "', '" + HAND_NIF + "', " +
           sql_of(one_of(std::vector<json>{"B2", "B3", ""})) + ", " +
           sql_of(pick(4) ? invoice_data() : json("not json")) + ", " + sql_of(amount) + ", " +
           sql_of(one_of(AMOUNTS)) + ", " + sql_of(one_of(AMOUNTS)) + ", 'Y', 'y" + n + "', 'hy" +
           n + "'";
  }
  static constexpr const char* HAND_INVOICE_COLUMNS =
      "issue_date, invoice_type, issuer_nif, store_id, invoice_data, subtotal, total_vat, "
      "total_amount, invoice_series, invoice_number, hash_value";
  std::string hand_spending_values() {
    return sql_of(one_of(DATES)) + ", " + sql_of(one_of(AMOUNTS)) + ", " + sql_of(one_of(NUMBERS)) +
           ", " + sql_of(one_of(AMOUNTS)) + ", " +
           sql_of(one_of(std::vector<json>{"B2", "B3", ""})) + ", '" + HAND_NIF + "', 'hand'";
  }
  static constexpr const char* HAND_SPENDING_COLUMNS =
      "issue_date, base, vat_amount, total, store_id, issuer_nif, concept";

  // One row of `table` outside `skip` (a list of ids) that `where` selects, as SQL.
  std::string some_row(const std::string& table, const std::string& where,
                       const std::vector<int64_t>& skip = {}) {
    std::string ids;
    for (const int64_t id : skip) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return "(SELECT id FROM " + table + " WHERE " + where +
           (ids.empty() ? "" : " AND id NOT IN (" + ids + ")") + " ORDER BY id LIMIT 1 OFFSET " +
           std::to_string(pick(5)) + ")";
  }
  // The invoices a hand-written statement may change or delete: any but the one issued first;
  // of the own ones, none is deleted.
  static constexpr const char* CHANGED_INVOICES = "hash_value IS NOT 'own-1'";
  static constexpr const char* DELETED_INVOICES =
      "hash_value IS NOT 'own-1' AND (origin_device_id != '' OR issuer_nif = 'B7')";

  // Another program's statements, run through the sqlite3 shell on the same file.
  void another_program() {
    std::string sql;
    for (std::size_t n = 1 + pick(3); n > 0; --n) {
      switch (pick(7)) {
        case 0:
          sql += "INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) + ") VALUES (" +
                 hand_invoice_values() + ");\n";
          break;
        case 1:
        case 2:
          sql += "UPDATE invoices SET " + one_of(INVOICE_CHANGES) +
                 " WHERE id = " + some_row("invoices", CHANGED_INVOICES) + ";\n";
          break;
        case 3:
          sql +=
              "DELETE FROM invoices WHERE id = " + some_row("invoices", DELETED_INVOICES) + ";\n";
          break;
        case 4:
          sql += "INSERT INTO spendings (" + std::string(HAND_SPENDING_COLUMNS) + ") VALUES (" +
                 hand_spending_values() + ");\n";
          break;
        case 5:
          sql += "UPDATE spendings SET " + one_of(SPENDING_CHANGES) +
                 " WHERE id = " + some_row("spendings", "1") + ";\n";
          break;
        default:
          sql += pick(2) ? "DELETE FROM spendings WHERE id = " + some_row("spendings", "1") + ";\n"
                         : "REPLACE INTO spendings (id, " + std::string(HAND_SPENDING_COLUMNS) +
                               ") VALUES (" + some_row("spendings", "1") + ", " +
                               hand_spending_values() + ");\n";
          break;
      }
    }
    note("another program:\n" + sql);
    const std::string file = root().string() + "/shell.sql";
    qv::testing::write_file(file, sql);
    const auto shell = qv::testing::run_command("sqlite3 '" + db_ + "' < '" + file + "' 2>&1");
    ASSERT_EQ(shell.status, 0) << shell.output << "\n" << history();
  }

  // The statement of one write of a road, given the invoices stored so far in the road; a
  // change or removal of one of those, when there is none, is a new one instead.
  std::string write_sql(Write& write, const std::vector<int64_t>& held) {
    if (held.empty() && (write == Write::change_held || write == Write::delete_held)) {
      write = Write::insert_invoice;
    }
    const std::string last_held = held.empty() ? "0" : std::to_string(held[pick(held.size())]);
    switch (write) {
      case Write::insert_invoice:
        return "INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) + ") VALUES (" +
               hand_invoice_values() + ")";
      case Write::insert_behind_with: {
        const std::string n = std::to_string(++fresh_);
        return "WITH v(d) AS (VALUES (" + sql_of(one_of(DATES)) + ")) INSERT INTO invoices (" +
               HAND_INVOICE_COLUMNS + ") SELECT d, 'F1', '" + HAND_NIF +
               "', 'B3', '{}', 8.25, 1.73, 9.98, 'Y', 'w" + n + "', 'hw" + n + "' FROM v";
      }
      case Write::change_held:
        return "UPDATE invoices SET " + one_of(INVOICE_CHANGES) + " WHERE id = " + last_held;
      case Write::change_kept:
        return "UPDATE invoices SET " + one_of(INVOICE_CHANGES) +
               " WHERE id = " + some_row("invoices", CHANGED_INVOICES, held);
      case Write::delete_held:
        return "DELETE FROM invoices WHERE id = " + last_held;
      case Write::delete_kept:
        return "DELETE FROM invoices WHERE id = " + some_row("invoices", DELETED_INVOICES, held);
      case Write::insert_spending:
        return "INSERT INTO spendings (" + std::string(HAND_SPENDING_COLUMNS) + ") VALUES (" +
               hand_spending_values() + ")";
      case Write::change_spending:
        return "UPDATE spendings SET " + one_of(SPENDING_CHANGES) +
               " WHERE id = " + some_row("spendings", "1");
      case Write::delete_spending:
        return "DELETE FROM spendings WHERE id = " + some_row("spendings", "1");
    }
    return "";
  }

  // The road's steps on a connection of this test in a FoldedWrites scope, each "W" the next of
  // `writes`; answers the steps as run.
  std::string run_road(const Road& road, const std::function<Write()>& writes) {
    Connection conn = Connection::open(db_);
    const FoldedWrites folded(conn);
    std::vector<int64_t> held;
    std::string text = road.name + ":";
    for (const std::string& step : road.steps) {
      std::string sql = step;
      const bool write = step == "W";
      Write kind = Write::insert_invoice;
      if (write) {
        kind = writes();
        sql = write_sql(kind, held);
      }
      text += "\n    " + sql;
      try {
        if (sql == "commit()") {
          conn.commit();
        } else if (sql.starts_with("kept: ")) {
          utils::sqlite::KeptStatements(conn).run(sql.substr(6), {});
        } else {
          conn.execute(sql);
          if (write && (kind == Write::insert_invoice || kind == Write::insert_behind_with)) {
            held.push_back(conn.last_insert_rowid());
          }
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the step failed: " << sql << ": " << error.what() << "\n" << history();
        text += " -> " + std::string(error.what());
      }
    }
    EXPECT_FALSE(conn.in_transaction()) << road.name << "\n" << history();
    conn.rollback();
    return text;
  }

  void folded_writer() {
    const Road& road = one_of(ROADS);
    note("folded writer, " + run_road(road, [&] { return WRITES[pick(std::size(WRITES))]; }));
  }

  // --- other processes ---

  // Two processes apply a page each at the same time.
  void second_process() {
    const std::vector<Page> pages = {drawn_page(), drawn_page()};
    note("two processes apply at once:" + pages[0].text + "\n  and" + pages[1].text);
    const std::string path = db_;
    qv::testing::run_forked_workers(2, 1, [&](int process, int) {
      const RemotePage answer = StorageService(path).apply_remote_page(
          pages[static_cast<std::size_t>(process)].records, true, nullptr, "");
      if (answer.state == RemotePage::State::database_error) {
        std::fprintf(stderr, "process %d: %s\n", process, answer.counters.dump().c_str());
        throw std::runtime_error("the page failed");
      }
    });
  }

  // A page writer killed at the `nth` write of the database's log, then the store opened
  // again as a restarted program opens it.
  void killed_writer() {
    const Page page = drawn_page();
    const int nth = static_cast<int>(1 + pick(8));
    const std::string path = db_;
    const bool killed =
        qv::testing::run_until({std::filesystem::path(path).parent_path()},
                               {"log write", IN_MODIFY,
                                [](const std::string& name) {
                                  return name.ends_with("-wal") || name.ends_with("-journal");
                                },
                                nth},
                               [&] { StorageService(path).apply_remote_batch(page.records); });
    note("page writer" + page.text + "\n  " +
         (killed ? "killed at log write " + std::to_string(nth) : "ended first"));
    restart();
  }

  // --- the invariant ---

  // The figures rows by their key (kind, store, year, period).
  static std::map<std::string, json> figures_of(const std::string& path, const std::string& where) {
    Connection conn = Connection::open(path);
    std::map<std::string, json> out;
    for (json& row : conn.execute(std::string(FIGURES) + where).rows) {
      const std::string key = json{row[0], row[1], row[2], row[3]}.dump();
      out[key] = std::move(row);
    }
    return out;
  }

  // `value` with each number that is not finite (a sum of huge amounts) named as text, so
  // that two answers compare as they print.
  static json named_non_finite(json value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      const double number = value.get<double>();
      return std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf";
    }
    if (value.is_structured()) {
      for (json& item : value) item = named_non_finite(std::move(item));
    }
    return value;
  }

  // A read's answer, or the error it raised.
  static json answered(const std::function<json()>& read) {
    try {
      return named_non_finite(read());
    } catch (const std::exception& error) {
      return json{{"error", error.what()}};
    }
  }

  // The reads built on the kept figures, a stale period counted again by them.
  static json answers(const std::shared_ptr<StorageService>& store) {
    json out = json::object();
    for (const int year : YEARS) {
      for (const std::string& s : STORES) {
        const std::string at = " " + std::to_string(year) + " '" + s + "'";
        out["year" + at] = answered([&] { return store->get_statistics(year, std::nullopt, s); });
        for (const int month : {1, 2, 3, 4, 6, 7, 8, 12}) {
          out["month " + std::to_string(month) + at] =
              answered([&] { return store->get_statistics(year, month, s); });
        }
        for (int quarter = 1; quarter <= 4; ++quarter) {
          out["quarter " + std::to_string(quarter) + at] =
              answered([&] { return store->get_quarterly_statistics(year, quarter, s); });
        }
        out["withholding" + at] =
            answered([&] { return store->get_irpf_statistics(year, std::nullopt, s); });
        out["withholding of July" + at] =
            answered([&] { return store->get_irpf_statistics(year, 7, s); });
        out["billing of February" + at] =
            answered([&] { return store->get_billing_stats(year, 2, s); });
        out["billing of December" + at] =
            answered([&] { return store->get_billing_stats(year, 12, s); });
      }
      for (int month = 0; month <= 12; ++month) {
        out["kept profit and loss " + std::to_string(year) + " " + std::to_string(month)] =
            answered([&] {
              const std::optional<storage_rows::ProfitAndLossCents> kept =
                  store->with_connection([&](Connection& conn) {
                    return storage_rows::kept_profit_and_loss(conn, year, month);
                  });
              return kept ? json{kept->income_count,      kept->income_base,
                                 kept->output_vat,        kept->output_recargo,
                                 kept->income_total,      kept->spending_count,
                                 kept->spending_base,     kept->input_vat,
                                 kept->spending_total,    kept->deductible_vat,
                                 kept->self_assessed_vat, kept->self_assessed_deductible}
                          : json();
            });
      }
      for (const int month : {0, 2, 7}) {
        out["profit and loss " + std::to_string(year) + " " + std::to_string(month)] =
            answered([&] { return StoreReportsService(store).get_profit_and_loss(year, month); });
      }
    }
    const DashboardStatsService dashboard(*store);
    for (const dashboard_stats::Date today :
         {dashboard_stats::Date{std::chrono::year{2026}, std::chrono::month{3},
                                std::chrono::day{15}},
          dashboard_stats::Date{std::chrono::year{2041}, std::chrono::month{7},
                                std::chrono::day{10}}}) {
      for (const std::string s : {"", "B2"}) {
        for (const std::string period : {"month", "quarter", "year"}) {
          out["dashboard " + period + " '" + s + "' " +
              std::to_string(static_cast<int>(today.year()))] =
              answered([&] { return dashboard.charts(period, s, true, today); });
        }
      }
    }
    return out;
  }

  // Every quarter's summary as its rows give it.
  void expect_quarters_as_their_rows() const {
    const StoreReportsService reports(store_);
    for (const int64_t year : {2026, 2041}) {
      for (int64_t quarter = 0; quarter <= 5; ++quarter) {
        for (const std::string& issuer : ISSUERS) {
          for (const std::string s : {"", "B2", "A1"}) {
            const std::string rows = summary_text([&] {
              return reports.ReportsService::get_quarterly_summary(year, quarter, json(), issuer,
                                                                   s);
            });
            const std::string kept = summary_text(
                [&] { return reports.get_quarterly_summary(year, quarter, json(), issuer, s); });
            EXPECT_EQ(kept, rows) << year << " Q" << quarter << " '" << issuer << "' '" << s << "'";
          }
        }
      }
    }
  }

  // Nothing is held for a fold; every figure kept up to date is the one a copy counts again
  // from its rows, and each period the recount has is kept (a stale one is counted again when
  // read); the reads answer as the recount's, and the quarters as their rows.
  void expect_invariant() {
    SCOPED_TRACE(history());
    EXPECT_EQ(count("SELECT COUNT(*) FROM period_figures_folds"), 0) << "rows left held";
    const std::string copy = (root() / ("recount" + std::to_string(++copies_) + ".db")).string();
    qv::testing::copy_database(db_, copy);
    {
      Connection forget = Connection::open(copy);
      forget.execute("DELETE FROM kept_figures_schema");
      forget.commit();
    }
    const auto recounted = std::make_shared<StorageService>(copy);
    const std::map<std::string, json> recount = figures_of(copy, "");
    const std::map<std::string, json> kept = figures_of(db_, " WHERE stale = 0");
    const std::map<std::string, json> all = figures_of(db_, "");
    std::string wrong;
    for (const auto& [key, row] : kept) {
      const auto found = recount.find(key);
      if (found == recount.end() || found->second != row) {
        wrong += "\n  kept " + row.dump() + "\n    recount " +
                 (found == recount.end() ? std::string("none") : found->second.dump());
      }
    }
    for (const auto& [key, row] : recount) {
      if (!all.contains(key)) wrong += "\n  not kept, recount " + row.dump();
    }
    EXPECT_EQ(wrong, "") << "the kept figures are not a recount's";
    const json kept_answers = answers(store_);
    const json recount_answers = answers(recounted);
    std::string differ;
    for (const auto& [name, answer] : recount_answers.items()) {
      if (kept_answers[name] != answer) {
        differ += "\n  " + name + ", from the kept answer to the recount's: " +
                  json::diff(kept_answers[name], answer).dump();
      }
    }
    EXPECT_EQ(differ, "") << "the reads answer otherwise than a recount's";
    expect_quarters_as_their_rows();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix);
  }

  std::string db_;
  std::shared_ptr<StorageService> store_;
  std::mt19937 random_;
  std::optional<int> seed_;
  std::map<std::string, int64_t> versions_;
  int own_numbers_ = 0;
  int fresh_ = 0;
  int copies_ = 0;
  std::vector<std::string> steps_;
};

// A day of 2026 in month `month` (1 to 12).
std::string day_of(int month, int day) {
  char text[16];
  std::snprintf(text, sizeof text, "2026-%02d-%02d", month, day);
  return text;
}

// Each road to a commit, on a connection of this test in a FoldedWrites scope, with writes of
// every kind between its statements: nothing stays held and the figures are a recount's.
TEST_F(FoldAttackTest, EachRoadToACommitFoldsWhatTheScopeHeld) {
  store_->apply_remote_batch({plain("u1", 1, "2026-01-10", 10.5),
                              plain("u2", 1, "2026-05-05", 3.25),
                              plain("s1", 1, "2026-02-02", 7.0)});
  note(run_road({"rows stored by hand", {"W", "W", "commit()"}},
                [] { return Write::insert_invoice; }));
  expect_invariant();
  constexpr Write ROTATION[] = {
      Write::insert_invoice,     Write::change_held, Write::change_kept,     Write::insert_spending,
      Write::insert_behind_with, Write::delete_held, Write::change_spending, Write::delete_kept,
      Write::insert_invoice,     Write::change_held};
  for (const Road& road : ROADS) {
    std::size_t next = 0;
    note(run_road(road, [&] { return ROTATION[next++ % std::size(ROTATION)]; }));
    expect_invariant();
  }
}

// One row several times in one page, new or stored before: each case a page, after pages that
// store the rows it starts from.
TEST_F(FoldAttackTest, OneRowSeveralTimesInOnePage) {
  struct Case {
    std::string name;
    std::vector<json> before;  // pages applied first, one record each
    std::vector<json> page;
    json counted;  // what the page answers it did, of each status
  };
  const std::vector<Case> cases = {
      {"stored, then changed",
       {},
       {plain("a1", 1, "2026-01-05", 10), plain("a1", 2, "2026-04-05", 11)},
       {{"applied", 2}}},
      {"stored, then deleted",
       {},
       {plain("a2", 1, "2026-01-05", 10), plain("a2", 2, "", 0, "delete")},
       {{"applied", 1}, {"deleted", 1}}},
      {"stored, deleted and stored again",
       {},
       {plain("a3", 1, "2026-01-05", 10), plain("a3", 2, "", 0, "delete"),
        plain("a3", 3, "2026-02-06", 12.5)},
       {{"applied", 2}, {"deleted", 1}}},
      {"stored, then changed twice and moved to another year",
       {},
       {plain("a4", 1, "2026-01-05", 10), plain("a4", 2, "2026-03-05T10:20:30", 10.01),
        plain("a4", 3, "2041-07-04", 0.1)},
       {{"applied", 3}}},
      {"stored, then a stale version",
       {},
       {plain("a5", 2, "2026-01-05", 10), plain("a5", 1, "2026-09-09", 99)},
       {{"applied", 1}, {"stale", 1}}},
      {"a kept row changed twice",
       {plain("b1", 1, "2026-01-05", 10)},
       {plain("b1", 2, "2026-05-05", 20), plain("b1", 3, "2038-01-19", 30)},
       {{"applied", 2}}},
      {"a kept row deleted and stored again",
       {plain("b2", 1, "2026-01-05", 10)},
       {plain("b2", 2, "", 0, "delete"), plain("b2", 3, "2026-01-05", 10)},
       {{"applied", 1}, {"deleted", 1}}},
      {"a kept row changed, then deleted",
       {plain("b3", 1, "2026-01-05", 10)},
       {plain("b3", 2, "2026-06-06", 5), plain("b3", 3, "", 0, "delete")},
       {{"applied", 1}, {"deleted", 1}}},
      {"a kept row deleted, stored again and changed",
       {plain("b4", 1, "2026-01-05", 10)},
       {plain("b4", 2, "", 0, "delete"), plain("b4", 3, "2026-02-02", 1),
        plain("b4", 4, "2026-12-31T23:00:00", 2)},
       {{"applied", 2}, {"deleted", 1}}},
      {"a kept spending changed twice, a new one stored and deleted",
       {plain("sb5", 1, "2026-01-05", 10)},
       {plain("sb5", 2, "2026-03-03", 7.5), plain("sb5", 3, "2099-12-31", 1e308),
        plain("sa6", 1, "2026-03-03", 2), plain("sa6", 2, "", 0, "delete")},
       {{"applied", 3}, {"deleted", 1}}},
      {"a row refused between two versions of another",
       {},
       {plain("a7", 1, "2026-01-05", 10),
        record("sa8", "upsert", 1, "B2",
               {{"issue_date", "2026-01-05"}, {"base", 5}, {"issuer_nif", nullptr}}),
        plain("a7", 2, "2026-02-05", 11)},
       {{"applied", 2}, {"rejected", 1}}},
  };
  for (const Case& c : cases) {
    for (const json& rec : c.before) store_->apply_remote_batch({rec});
    const json counters = store_->apply_remote_batch(c.page);
    note(c.name + ": " + counters.dump());
    for (const auto& [status, n] : c.counted.items()) {
      EXPECT_EQ(counters[status], n) << c.name << ": " << counters.dump();
    }
    expect_invariant();
  }
}

// Statements that meet a row held for the fold before it is put in: {A} and {B} are ids of the
// case's own, {A} stored first in the scope; {K} an invoice stored before it. "end of scope"
// closes the FoldedWrites scope before the transaction ends. A statement with a conflict rule
// of its own hands it to the triggers it fires, the hold's INSERT OR IGNORE among them.
TEST_F(FoldAttackTest, StatementsThatMeetAHeldRowBeforeItsFold) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
  };
  const std::string store_a =
      "INSERT INTO invoices (id, " + std::string(HAND_INVOICE_COLUMNS) +
      ") VALUES ({A}, '2026-02-10', 'F1', 'B7', 'B2', '{}', 40.5, 8.51, 49.01, 'Y', 'a{A}', "
      "'h{A}')";
  const std::string store_b =
      "INSERT INTO invoices (id, " + std::string(HAND_INVOICE_COLUMNS) +
      ") VALUES ({B}, '2026-03-10', 'F1', 'B7', 'B3', '{}', 5.5, 1.16, 6.66, 'Y', 'a{B}', "
      "'h{B}')";
  const std::vector<Case> cases = {
      {"a held row changed, moved and deleted, another stored",
       {store_a, "UPDATE invoices SET subtotal = 41.5, issue_date = '2026-07-07' WHERE id = {A}",
        store_b, "UPDATE invoices SET store_id = '' WHERE id = {B}",
        "DELETE FROM invoices WHERE id = {A}", "commit()"}},
      {"a held row given another id",
       {store_a, "UPDATE invoices SET id = {B} WHERE id = {A}", "commit()"}},
      {"a held row replaced under its id",
       {store_a,
        "INSERT OR REPLACE INTO invoices (id, " + std::string(HAND_INVOICE_COLUMNS) +
            ") VALUES ({A}, '2026-11-11', 'R1', 'B7', 'B3', '{}', -3.5, -0.74, -4.24, 'Y', "
            "'a{A}', 'h{A}')",
        "commit()"}},
      {"a held row replaced by another under its fingerprint",
       {store_a,
        "REPLACE INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) +
            ") VALUES ('2026-04-04', 'F1', 'B7', 'B2', '{}', 2.5, 0.53, 3.03, 'Y', 'r{A}', "
            "'h{A}')",
        "commit()"}},
      {"a held row changed by UPDATE OR REPLACE and UPDATE OR IGNORE",
       {store_a, "UPDATE OR REPLACE invoices SET subtotal = 1.25 WHERE id = {A}",
        "UPDATE OR IGNORE invoices SET store_id = 'B3' WHERE id = {A}", "commit()"}},
      {"a kept row changed in the scope, then after it",
       {"UPDATE invoices SET subtotal = 13.5 WHERE id = {K}", "end of scope",
        "UPDATE invoices SET issue_date = '2026-12-12' WHERE id = {K}", "commit()"}},
      {"a row stored after the scope ends", {store_a, "end of scope", store_b, "commit()"}},
      {"a held row changed by an upsert",
       {store_a,
        "INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) +
            ") VALUES ('2026-05-05', 'F1', 'B7', 'B3', '{}', 9, 1.89, 10.89, 'Y', 'o{A}', "
            "'h{A}') ON CONFLICT (hash_value) DO UPDATE SET subtotal = excluded.subtotal, "
            "issue_date = excluded.issue_date",
        "commit()"}},
      {"a held row changed by UPDATE OR ABORT",
       {store_a, "UPDATE OR ABORT invoices SET subtotal = 42.5 WHERE id = {A}", "commit()"}},
      {"a held row changed by UPDATE OR FAIL",
       {store_a, "UPDATE OR FAIL invoices SET issue_date = '2026-08-08' WHERE id = {A}",
        "commit()"}},
      {"a held row changed by UPDATE OR ROLLBACK",
       {store_a, store_b, "UPDATE OR ROLLBACK invoices SET subtotal = 43.5 WHERE id = {A}",
        "commit()"}},
      {"a held spending changed by UPDATE OR ABORT",
       {"INSERT INTO spendings (id, " + std::string(HAND_SPENDING_COLUMNS) +
            ") VALUES ({A}, '2026-02-02', 12.5, 2.63, 15.13, 'B2', 'B7', 'held')",
        "UPDATE OR ABORT spendings SET base = 13.5 WHERE id = {A}", "commit()"}},
      {"a spending stored by INSERT OR ABORT under the id of a held one removed",
       {"INSERT INTO spendings (id, " + std::string(HAND_SPENDING_COLUMNS) +
            ") VALUES ({A}, '2026-02-02', 12.5, 2.63, 15.13, 'B2', 'B7', 'held')",
        "DELETE FROM spendings WHERE id = {A}",
        "INSERT OR ABORT INTO spendings (id, " + std::string(HAND_SPENDING_COLUMNS) +
            ") VALUES ({A}, '2026-06-06', 7.5, 1.58, 9.08, 'B3', 'B7', 'again')",
        "commit()"}},
      {"a held row removed, its id then given to a kept row",
       {store_a, "DELETE FROM invoices WHERE id = {A}",
        "UPDATE invoices SET id = {A} WHERE id = {K}", "commit()"}},
      {"a held row changed after the scope ends, before the commit",
       {store_a, "end of scope",
        "UPDATE invoices SET subtotal = 60, issue_date = '2026-09-09' WHERE id = {A}", "commit()"}},
      {"a held row removed after the scope ends, before the commit",
       {store_a, "end of scope", "DELETE FROM invoices WHERE id = {A}", "commit()"}},
  };
  for (const Case& c : cases) {
    // The kept row: stored and put in its periods before the case.
    const std::string key = std::to_string(++fresh_);
    Connection writer = Connection::open(db_);
    writer.execute("INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) +
                   ") VALUES ('2026-01-20', 'F1', 'B7', 'B2', '{}', 20.5, 4.31, 24.81, 'Y', 'k" +
                   key + "', 'hk" + key + "')");
    const int64_t kept = writer.last_insert_rowid();
    writer.commit();
    // Ids above every row's, of either table.
    const int64_t free =
        100 + std::max(kept, value("SELECT COALESCE(MAX(id), 0) FROM spendings").get<int64_t>());
    const std::string k = std::to_string(kept);
    const std::string a = std::to_string(free);
    const std::string b = std::to_string(free + 1);
    std::string text = c.name + ":";
    Connection conn = Connection::open(db_);
    std::optional<FoldedWrites> folded(std::in_place, conn);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::string step = c.steps[i];
      for (const auto& [from, to] :
           {std::pair{"{A}", a}, std::pair{"{B}", b}, std::pair{"{K}", k}}) {
        for (size_t at = step.find(from); at != std::string::npos; at = step.find(from, at)) {
          step.replace(at, 3, to);
        }
      }
      text += "\n    " + step;
      try {
        if (step == "end of scope") {
          folded.reset();
        } else if (step == "commit()") {
          conn.commit();
        } else {
          conn.execute(step);
          // The row stored first in the scope waits for the fold.
          if (i == 0 && folded && step.starts_with("INSERT INTO invoices (id")) {
            EXPECT_EQ(
                conn.query_value("SELECT COUNT(*) FROM period_figures_folds WHERE row_id = " + a),
                1)
                << c.name;
          }
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << c.name << ": " << step << " refused: " << error.what();
        text += " -> " + std::string(error.what());
      }
    }
    if (conn.in_transaction()) {
      ADD_FAILURE() << c.name << ": the transaction is still open";
      conn.rollback();
    }
    note(text);
    const int failures_before = failures();
    expect_invariant();
    // A case that broke the figures leaves them counted again, so that the next starts whole.
    if (failures() != failures_before) {
      Connection forget = Connection::open(db_);
      forget.execute("DELETE FROM kept_figures_schema");
      forget.commit();
      restart();
    }
  }
}

// A page writer, and a folded writer committing by the RELEASE of its savepoint, each killed at
// its first write of the log, then at later ones, until it ends first: the store opened again
// holds the write whole or not at all, nothing held, and the figures of a recount.
TEST_F(FoldAttackTest, AWriterKilledAtEachWriteOfItsCommit) {
  ASSERT_EQ(store_->apply_remote_batch({plain("base", 1, "2026-01-10", 10.0),
                                        plain("sbase", 1, "2026-01-11", 4.0)})["applied"],
            2);
  expect_invariant();
  const std::string path = db_;
  struct Writer {
    std::string name;
    std::function<void(int n)> work;
    std::function<void(int n)> whole_or_none;
  };
  const std::vector<Writer> writers = {
      {"a pulled page",
       [&](int n) {
         const std::string r = std::to_string(n);
         StorageService(path).apply_remote_batch(
             {plain("k" + r + "a", 1, day_of(1 + n % 12, 5), 5.0 + n),
              plain("sk" + r + "b", 1, "2026-06-30", 2.5),
              plain("k" + r + "c", 1, "2026-03-03", 1.0),
              plain("k" + r + "c", 2, "2026-08-08T08:00:00", 7.25),
              plain("base", n + 1, day_of(1 + (n + 4) % 12, 6), n),
              plain("sbase", n + 1, day_of(1 + (n + 2) % 12, 7), 1.5 + n),
              plain("k" + r + "d", 1, "2026-04-04", 3.0),
              plain("k" + r + "d", 2, "", 0, "delete")});
       },
       [&](int n) {
         const std::string r = std::to_string(n);
         const int64_t added =
             count("SELECT COUNT(*) FROM invoices WHERE sync_uid IN ('k" + r + "a', 'k" + r +
                   "c')") +
             count("SELECT COUNT(*) FROM spendings WHERE sync_uid = 'sk" + r + "b'");
         const bool moved = count(
                                "SELECT COUNT(*) FROM invoices WHERE sync_uid = 'base' AND "
                                "sync_version = " +
                                std::to_string(n + 1)) == 1;
         EXPECT_TRUE((added == 0 && !moved) || (added == 3 && moved)) << added << " " << moved;
       }},
      {"a folded writer committing by RELEASE",
       [&](int n) {
         Connection conn = Connection::open(path);
         const FoldedWrites folded(conn);
         conn.execute("SAVEPOINT whole");
         for (int i = 0; i < 3; ++i) {
           const std::string key = "kf" + std::to_string(n) + "-" + std::to_string(i);
           conn.execute("INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) +
                        ") VALUES ('" + day_of(1 + (n + i) % 12, 9) +
                        "', 'F1', 'B7', 'B3', '{}', " + std::to_string(1.25 * (i + 1)) +
                        ", 0.5, 2.5, 'Y', '" + key + "', 'h" + key + "')");
         }
         conn.execute("UPDATE invoices SET subtotal = 9.75 WHERE invoice_number = 'kf" +
                      std::to_string(n) + "-0'");
         conn.execute("RELEASE whole");
       },
       [&](int n) {
         const int64_t added = count("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'kf" +
                                     std::to_string(n) + "-%'");
         EXPECT_TRUE(added == 0 || added == 3) << added;
       }},
  };
  const std::filesystem::path folder = std::filesystem::path(db_).parent_path();
  for (const Writer& writer : writers) {
    bool ended = false;
    for (int round = 0, n = 1; !ended && round < 12 && !HasFailure(); ++round, n = 2 * n + 1) {
      SCOPED_TRACE(writer.name + " killed at log write " + std::to_string(n));
      ended =
          !qv::testing::run_until({folder},
                                  {"log write", IN_MODIFY,
                                   [](const std::string& name) {
                                     return name.ends_with("-wal") || name.ends_with("-journal");
                                   },
                                   n},
                                  [&] { writer.work(n); });
      note(writer.name + (ended ? " ended first" : " killed at log write " + std::to_string(n)));
      restart();
      writer.whole_or_none(n);
      expect_invariant();
    }
    EXPECT_TRUE(ended) << writer.name;
  }
}

// Two processes apply pages of the same rows at once (each with versions of its own, so that
// some come stale), each page storing rows and changing them, with folded writes of their own
// between the pages.
TEST_F(FoldAttackTest, TwoProcessesApplyingPagesAtOnce) {
  const std::string path = db_;
  constexpr int PAGES = 8;
  qv::testing::run_forked_workers(2, 1, [&](int process, int) {
    const std::string p = std::to_string(process);
    StorageService store(path);
    for (int i = 0; i < PAGES; ++i) {
      const std::string own = "p" + p + "-" + std::to_string(i);
      std::vector<json> page = {
          plain("t" + std::to_string(i % 3), 1 + i + process, day_of(1 + i, 5), 2.0 + i + process),
          plain(own, 1, day_of(12 - i, 9), 1.5 * i),
          plain(own, 2, day_of(1 + (i + process) % 12, 10), 2.5 * i),
          plain("st" + std::to_string(i % 2), 1 + i + process, day_of(1 + (i * 5) % 12, 11),
                0.75 + i)};
      if (i % 4 == 3)
        page.push_back(plain("t" + std::to_string((i + 1) % 3), 20 + i, "", 0, "delete"));
      const RemotePage answer = store.apply_remote_page(page, true, nullptr, "");
      if (answer.state != RemotePage::State::committed || answer.counters["rejected"] != 0) {
        std::fprintf(stderr, "process %d page %d: %s\n", process, i,
                     answer.counters.dump().c_str());
        throw std::runtime_error("a page failed");
      }
      Connection conn = Connection::open(path);
      const FoldedWrites folded(conn);
      const std::string key = "f" + own;
      conn.execute("BEGIN IMMEDIATE");
      conn.execute("INSERT INTO invoices (" + std::string(HAND_INVOICE_COLUMNS) + ") VALUES ('" +
                   day_of(1 + (i * 7) % 12, 12) + "', 'F1', 'B7', 'B" + p + "', '{}', " +
                   std::to_string(3.5 + i) + ", 0.74, 4.24, 'Y', '" + key + "', 'h" + key + "')");
      conn.execute("UPDATE invoices SET issue_date = '" + day_of(1 + (i * 3) % 12, 13) +
                   "' WHERE invoice_number = '" + key + "' OR sync_uid = 't" +
                   std::to_string((i + 2) % 3) + "'");
      conn.execute("COMMIT");
    }
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE sync_uid LIKE 'p_-%' AND sync_version = 2"),
            2 * PAGES);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'fp_-%'"), 2 * PAGES);
  expect_invariant();
}

class FoldAttackSequenceTest : public FoldAttackTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    FoldAttackTest::SetUp();
    seed_ = GetParam();
    random_.seed(static_cast<std::mt19937::result_type>(GetParam()));
  }
};

enum class Act {
  pulled_page,
  rolled_back_page,
  own_write,
  another_program,
  folded_writer,
  second_process,
  killed_writer,
  restart,
};
constexpr Act ACTS[] = {Act::pulled_page,   Act::pulled_page,      Act::pulled_page,
                        Act::pulled_page,   Act::rolled_back_page, Act::own_write,
                        Act::own_write,     Act::another_program,  Act::another_program,
                        Act::folded_writer, Act::folded_writer,    Act::second_process,
                        Act::killed_writer, Act::restart};
constexpr int STEPS = 20;

TEST_P(FoldAttackSequenceTest, EveryStepLeavesTheFiguresOfARecount) {
  for (int step = 0; step < STEPS && !HasFailure(); ++step) {
    switch (ACTS[pick(std::size(ACTS))]) {
      case Act::pulled_page:
        pulled_page();
        break;
      case Act::rolled_back_page:
        rolled_back_page();
        break;
      case Act::own_write:
        own_write();
        break;
      case Act::another_program:
        another_program();
        break;
      case Act::folded_writer:
        folded_writer();
        break;
      case Act::second_process:
        second_process();
        break;
      case Act::killed_writer:
        killed_writer();
        break;
      case Act::restart:
        restart();
        break;
    }
    expect_invariant();
  }
}

// No prefix: the test names keep the suite first, as ctest selects them.
INSTANTIATE_TEST_SUITE_P(, FoldAttackSequenceTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace qv::services::testing
