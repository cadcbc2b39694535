/*
 * Runs the storage of delivery notes against a real SQLite file: table shape and upgrade, totals,
 * numbering, search, saving, and the moves between draft, delivered, invoiced and voided. Tests
 * call the storage through db() when they need exact numbers and headers, and go through service_
 * for drafts, deliveries and voids; both work on the same tables. The outcome is then read back
 * with plain SQL and not only from the answer. Refusals come as json with a reason, while faulty
 * input and database failures come as exceptions, and the tests check for both that no partial
 * change stays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "models/invoice_item.h"
#include "services/sales/sales_note_test_fixture.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_schema.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::sales_note_test {
namespace {

namespace notes = sales_notes_storage;

// The names come in table order, and the callers compare whole vectors, so a column in the wrong
// place fails as surely as a missing one.
std::vector<std::string> columns(const StorageService& store, const std::string& table) {
  auto conn = store.get_connection();
  return utils::sqlite::table_columns(conn, table);
}

// Reads the file with the sqlite3 command-line tool, which has to be installed, and so sees what
// is on disk and not what a connection of the program holds. The exit status is not looked at
// here.
std::string schema_dump(const fs::path& db) {
  return qv::testing::run_command("sqlite3 '" + db.string() + "' .schema").output;
}

class SalesNotesStorageTest : public SalesNoteTest {
 protected:
  // The storage that service_ itself uses, reached without the service's own steps.
  const SalesNotesStorage& db() const { return service_->db(); }
  // A header without an id makes save_note insert; a test that edits adds {"id", id} through
  // extra, which can also replace a default such as the series.
  json header(const std::string& number, json extra = json::object()) {
    json h{{"series", "ALB-2026"},
           {"note_number", number},
           {"issue_date", "2026-02-15"},
           {"customer_name", "Bar Pepe"}};
    for (auto& [key, value] : extra.items()) h[key] = value;
    return h;
  }
  // Each row is [description, quantity, sort_order], in line order, so a whole note compares with
  // one json literal.
  json lines_of(int64_t id) const {
    return query(
        "SELECT description, quantity, sort_order FROM sales_note_lines WHERE note_id = ? "
        "ORDER BY sort_order",
        {id});
  }
};

// The note's columns, then the hashes that bind its PDF to it, which no note read returns.
std::vector<std::string> stored_note_columns() {
  std::vector<std::string> names(notes::NOTE_COLS.begin(), notes::NOTE_COLS.end());
  names.insert(names.end(), {"pdf_sha256", "html_sha256"});
  return names;
}

TEST_F(SalesNotesStorageTest, TablesHaveTheirShapeAndASecondStartChangesNothing) {
  EXPECT_EQ(columns(*store_, "sales_notes"), stored_note_columns());
  EXPECT_EQ(columns(*store_, "sales_note_lines"),
            std::vector<std::string>(notes::LINE_COLS.begin(), notes::LINE_COLS.end()));
  const std::string before = schema_dump(store_->db_path());
  // Finding the index also proves that the dump has content: two empty dumps would compare equal
  // below.
  EXPECT_NE(before.find("idx_snote_lines_note"), std::string::npos);
  // Opening the same path again runs the start-up over tables that already exist; the schema text
  // has to stay identical, with nothing added twice.
  StorageService again(store_->db_path());
  EXPECT_EQ(schema_dump(store_->db_path()), before);
}

TEST_F(SalesNotesStorageTest, AnOldDatabaseGainsTheLaterColumnsAndAReadOnlyOneRaises) {
  const fs::path old_db = root() / "old.db";
  // The shape before the allergen flag, the lot and the best-before date.
  const std::string create =
      "CREATE TABLE sales_notes (id INTEGER PRIMARY KEY AUTOINCREMENT, series TEXT NOT NULL "
      "DEFAULT '', note_number TEXT NOT NULL, issue_date DATE NOT NULL, customer_id INTEGER, "
      "customer_nif TEXT DEFAULT '', customer_name TEXT NOT NULL, customer_address TEXT DEFAULT "
      "'', customer_email TEXT DEFAULT '', delivery_address TEXT DEFAULT '', show_prices INTEGER "
      "DEFAULT 1, notes TEXT DEFAULT '', status TEXT NOT NULL DEFAULT 'draft', subtotal REAL "
      "DEFAULT 0, iva_total REAL DEFAULT 0, total_amount REAL DEFAULT 0, source_type TEXT DEFAULT "
      "'', source_id INTEGER, source_ref TEXT DEFAULT '', invoice_id INTEGER, invoice_ref TEXT "
      "DEFAULT '', pdf_path TEXT DEFAULT '', created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "delivered_at DATETIME, invoiced_at DATETIME, voided_at DATETIME, UNIQUE (series, "
      "note_number)); "
      "CREATE TABLE sales_note_lines (id INTEGER PRIMARY KEY AUTOINCREMENT, note_id INTEGER NOT "
      "NULL REFERENCES sales_notes(id), product_code TEXT DEFAULT '', description TEXT DEFAULT "
      "'', quantity INTEGER NOT NULL DEFAULT 0, unit_price REAL DEFAULT 0, vat_rate REAL DEFAULT "
      "21, regime_code TEXT DEFAULT '01', operation_type TEXT DEFAULT 'S1', sort_order INTEGER "
      "DEFAULT 0); "
      "INSERT INTO sales_notes (note_number, issue_date, customer_name) VALUES ('1', "
      "'2024-01-02', 'Old'); INSERT INTO sales_note_lines (note_id, quantity) VALUES (1, 2);";
  // The SQL travels inside double quotes of a shell command, so its own literals use single quotes
  // only.
  ASSERT_EQ(qv::testing::run_command("sqlite3 '" + old_db.string() + "' \"" + create + "\"").status,
            0);
  // The invoices table marks it as an earlier store of the program.
  utils::sqlite::Connection(utils::sqlite::Connection::open(old_db.string()))
      .execute(services::storage_schema::CREATE_INVOICES);
  // Copied before the upgrade below, so this file still lacks the later columns and the schema
  // step has something to add to it.
  const fs::path read_only = root() / "readonly.db";
  fs::copy_file(old_db, read_only);

  StorageService upgraded(old_db.string());
  // The upgraded tables must match new ones in column order too, not only in the set of names.
  EXPECT_EQ(columns(upgraded, "sales_notes"), stored_note_columns());
  EXPECT_EQ(columns(upgraded, "sales_note_lines"),
            std::vector<std::string>(notes::LINE_COLS.begin(), notes::LINE_COLS.end()));
  auto conn = upgraded.get_connection();
  // The rows stored before the upgrade take the defaults of the new columns: the allergen flag
  // off, an empty lot and no best-before date.
  EXPECT_EQ(conn.query_one("SELECT show_allergens FROM sales_notes"), json::array({0}));
  EXPECT_EQ(conn.query_one("SELECT lot, best_before FROM sales_note_lines"),
            json::array({"", nullptr}));

  // A database the program may not write: the addition fails and is not passed over.
  utils::sqlite::Connection ro = utils::sqlite::Connection::open(read_only.string());
  // query_only makes SQLite refuse writes on this connection while reads still work, so the
  // missing columns are noticed but cannot be added.
  ro.execute("PRAGMA query_only = ON");
  EXPECT_THROW(notes::init_sales_notes_schema(ro), utils::sqlite::DatabaseError);
}

// A note's totals are the figures of an invoice of its lines: each line's net rounded to the
// cent, each rate's VAT rounded once, the total their sum.
TEST_F(SalesNotesStorageTest, TotalsAreTheFiguresOfAnInvoiceOfTheLines) {
  // Lines without a rate count at 21 percent; this sets another one on a copy of the line.
  const auto at = [](json line, double rate) {
    line["vat_rate"] = rate;
    return line;
  };
  struct Case {
    json lines;
    std::string totals;  // subtotal, VAT, total
  };
  // Halves round up from the decimal text. 3 x 0.125 is 0.375, so 0.38; rounding the price first
  // would give 0.39. In the case with two rates, 10.125 becomes 10.13 with VAT 2.13 at 21 percent,
  // and 3 x 0.335 = 1.005 becomes 1.01 with VAT 0.10 at 10 percent: 11.14, 2.23 and 13.37.
  const Case cases[] = {
      {json::array({note_line("a", 1, 1.005)}), "1.01 0.21 1.22"},
      {json::array({note_line("a", 1, 0.125)}), "0.13 0.03 0.16"},
      {json::array({note_line("a", 3, 0.125)}), "0.38 0.08 0.46"},
      {json::array({note_line("a", 1, 10.125)}), "10.13 2.13 12.26"},
      {json::array({note_line("a", "2,5", 3.33), note_line("b", 7, 0.35)}), "10.78 2.26 13.04"},
      {json::array({note_line("a", 1, 10.125), at(note_line("b", 3, 0.335), 10.0)}),
       "11.14 2.23 13.37"},
      {json::array(), "0.0 0.0 0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.dump());
    const json totals = notes::compute_totals(c.lines);
    // Comparing as text shows that each figure is a clean two-decimal value, with no binary
    // residue that a tolerant comparison of doubles would let through.
    const auto text = [](const json& value) { return utils::to_str(value); };
    EXPECT_EQ(text(totals["subtotal"]) + " " + text(totals["iva_total"]) + " " +
                  text(totals["total_amount"]),
              c.totals);
  }
}

TEST_F(SalesNotesStorageTest, LineToItemReadsRatesAndQuantities) {
  struct Case {
    json line;
    double vat;
    json quantity;
  };
  // A rate of 0 is a real rate and stays 0; only a null or absent one becomes 21. A quantity may
  // use a decimal comma, and one that is missing or is no number counts as 0.
  const Case cases[] = {
      {{{"vat_rate", 0}, {"quantity", "2,5"}}, 0.0, 2.5},
      {{{"quantity", 3.0}}, 21.0, 3},
      {{{"vat_rate", nullptr}, {"quantity", "abc"}}, 21.0, 0},
      {{{"vat_rate", "10"}}, 10.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.dump());
    const models::InvoiceItem item = notes::line_to_item(c.line);
    EXPECT_EQ(item.vat_rate, c.vat);
    EXPECT_EQ(item.quantity.to_json(), c.quantity);
    EXPECT_EQ(item.regime_code, "01");
    EXPECT_EQ(item.operation_type, "S1");
  }
  // A price that is no number throws, unlike such a quantity: it is not turned into 0.
  EXPECT_THROW(notes::line_to_item({{"unit_price", "abc"}}), std::invalid_argument);
  // Without a series the label is the bare number, with no leading dash.
  EXPECT_EQ(notes::note_label("", "0000012"), "0000012");
  EXPECT_EQ(notes::note_label("", ""), "");
  EXPECT_EQ(notes::note_label("ALB-2025", "0000012"), "ALB-2025-0000012");
}

TEST_F(SalesNotesStorageTest, NextNumbersCountEveryNoteOfTheSeries) {
  struct Case {
    std::vector<std::string> stored;
    std::string expected;
  };
  // The next number is one above the highest leading number in the series, padded to seven digits.
  // "12B" counts as 12 and gives 0000013; "A-12" starts with no digit, so the series begins at 1.
  // After 9999999 the number grows to eight digits and is not cut.
  const Case cases[] = {
      {{}, "0000001"},       {{"0000009", "0000010"}, "0000011"}, {{"12B"}, "0000013"},
      {{"A-12"}, "0000001"}, {{"9999999"}, "10000000"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    // Each case has a series of its own, S0 to S4, so the numbers of one case cannot raise the
    // next number of another.
    const std::string series = "S" + std::to_string(serial++);
    for (const std::string& number : c.stored) {
      ASSERT_TRUE(db().save_note(header(number, {{"series", series}}), json::array())["ok"]);
    }
    EXPECT_EQ(db().get_next_number(series), c.expected) << series;
  }
  // Notes without a series have a numbering of their own.
  ASSERT_TRUE(db().save_note(header("0000004", {{"series", ""}}), json::array())["ok"]);
  EXPECT_EQ(db().get_next_number(""), "0000005");
  // The last 64-bit number has no next one.
  ASSERT_TRUE(
      db().save_note(header("9223372036854775807", {{"series", "MAX"}}), json::array())["ok"]);
  EXPECT_THROW(db().get_next_number("MAX"), std::overflow_error);
  // Numbers are stored as text, so one of twenty digits can be saved; only asking for its
  // successor overflows.
  ASSERT_TRUE(
      db().save_note(header("99999999999999999999", {{"series", "BIG"}}), json::array())["ok"]);
  EXPECT_THROW(db().get_next_number("BIG"), std::overflow_error);

  // Descending text order. S0 is absent because its case stored no note, and the notes without a
  // series add no empty entry.
  EXPECT_EQ(db().list_series(), (std::vector<std::string>{"S4", "S3", "S2", "S1", "MAX", "BIG"}));
}

TEST_F(SalesNotesStorageTest, SearchUsesTheQueryAsALikePattern) {
  const int64_t camion =
      draft({{"customer_name", "Camión Rojo"},
             {"customer_nif", ""},
             {"lines", json::array({note_line("x", 1, 1, "PX-1"), note_line("y", 1, 1, "PX-2")})}});
  const int64_t upper = draft({{"customer_name", "CAMIÓN AZUL"}, {"customer_nif", ""}});
  const int64_t plain = draft({{"customer_name", "Tienda_9"}, {"customer_nif", "87654321X"}});
  // Delivering one of the three notes gives the status filter both a draft and a delivered note to
  // tell apart.
  service_->deliver_note(plain);
  struct Case {
    std::string status, query, nif;
    std::vector<int64_t> ids;
  };
  // Ids are expected in list order, the latest saved first among notes of the same date. Filters
  // combine: the last case finds nothing because the note with that tax ID is delivered and not a
  // draft.
  const Case cases[] = {
      {"", "camión", "", {camion}},  // ASCII letters only ignore case
      {"", "CAMIÓN", "", {upper}},
      {"", "PX-", "", {camion}},  // two matching lines, one row
      {"", "%", "", {plain, upper, camion}},
      {"", "Tienda_9", "", {plain}},
      {"", "Tiend__9", "", {plain}},  // "_" matches one character
      {"delivered", "", "87654321X", {plain}},
      {"draft", "", "87654321X", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + "/" + c.status);
    const json found = db().list_notes(c.status, c.query, c.nif);
    std::vector<int64_t> ids;
    for (const json& row : found["rows"]) ids.push_back(row["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids);
    // The total counts notes and not joined lines: "PX-" matches two lines of one note and must
    // give 1.
    EXPECT_EQ(found["total"], c.ids.size());
  }
  const json row = db().list_notes("", "PX-")["rows"][0];
  EXPECT_EQ(row["line_count"], 2);
  EXPECT_EQ(row["full_number"], "ALB-2026-" + row["note_number"].get<std::string>());
  // A page that starts past the last of the three notes has no rows but still reports the full
  // total.
  const json past = db().list_notes("", "", "", 50, 10);
  EXPECT_TRUE(past["rows"].empty());
  EXPECT_EQ(past["total"], 3);
}

TEST_F(SalesNotesStorageTest, SavesRefuseWithoutWriting) {
  const json first = db().save_note(header("0000001"), json::array({note_line("a", "1,5", 2)}));
  ASSERT_TRUE(first["ok"]);
  const int64_t id = first["id"];
  ASSERT_TRUE(db().save_note(header("0000002"), json::array())["ok"]);

  // A number taken in the series: the insert and the update are both refused.
  EXPECT_EQ(db().save_note(header("0000001"), json::array()),
            (json{{"ok", false}, {"reason", "duplicate_number"}}));
  // Here the note being edited exists and is a draft; only its new number collides with the other
  // note.
  EXPECT_EQ(db().save_note(header("0000002", {{"id", id}}), json::array({note_line("b", 9, 9)})),
            (json{{"ok", false}, {"reason", "duplicate_number"}}));
  // The refused update carried a line "b" of 9, so finding "a" with 1.5 shows that the old lines
  // were not replaced before the refusal.
  EXPECT_EQ(lines_of(id), json::parse(R"([["a", 1.5, 0]])"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sales_notes")[0][0], 2);

  // An id that matches no note is refused and does not fall back to an insert.
  EXPECT_EQ(db().save_note(header("0000009", {{"id", 999}}), json::array())["reason"], "not_found");
  // Once delivered, the note can be neither edited nor deleted, and its lines stay as they were.
  ASSERT_TRUE(db().deliver_note(id)["ok"]);
  EXPECT_EQ(db().save_note(header("0000001", {{"id", id}}), json::array())["reason"], "not_draft");
  EXPECT_EQ(db().delete_note(id)["reason"], "not_draft");
  EXPECT_EQ(lines_of(id), json::parse(R"([["a", 1.5, 0]])"));

  // A line without quantity is the caller's error: nothing of the call stays.
  EXPECT_ANY_THROW(db().save_note(header("0000003"), json::array({json{{"description", "x"}}})));
  // Still the two notes from the start: the header of 0000003 did not stay behind without its
  // line.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sales_notes")[0][0], 2);
}

TEST_F(SalesNotesStorageTest, AnEditKeepsTheSourceAndRewritesTheLines) {
  // Quantities keep three decimals, so "0.1234" is stored as 0.123, and text that is no number is
  // stored as 0.
  const json made = db().save_note(
      header("0000007", {{"source_type", "budget"}, {"source_id", 4}, {"source_ref", "P-4"}}),
      json::array({note_line("a", 1, 1), note_line("b", "0.1234", 1), note_line("c", "x", 1)}));
  const int64_t id = made["id"];
  EXPECT_EQ(query("SELECT quantity, vat_rate, regime_code, operation_type, best_before FROM "
                  "sales_note_lines WHERE note_id = ? ORDER BY sort_order",
                  {id}),
            json::parse(R"([[1, 21.0, "01", "S1", null], [0.123, 21.0, "01", "S1", null],
                            [0, 21.0, "01", "S1", null]])"));
  // The edit sends another source_id and leaves out the type and the reference; none of the three
  // may change. The single new line replaces all three old ones and is numbered from 0 again.
  ASSERT_TRUE(db().save_note(header("0000007", {{"id", id}, {"source_id", 99}}),
                             json::array({note_line("z", 2, 1)}))["ok"]);
  EXPECT_EQ(lines_of(id), json::parse(R"([["z", 2, 0]])"));
  EXPECT_EQ(query("SELECT source_type, source_id, source_ref, show_prices, show_allergens FROM "
                  "sales_notes WHERE id = ?",
                  {id})[0],
            json::parse(R"(["budget", 4, "P-4", 1, 0])"));
  // The answer carries the source and the full number because the deleted row can no longer be
  // asked for them.
  EXPECT_EQ(db().delete_note(id), (json{{"ok", true},
                                        {"source_type", "budget"},
                                        {"source_id", 4},
                                        {"source_ref", "P-4"},
                                        {"full_number", "ALB-2026-0000007"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sales_note_lines WHERE note_id = ?", {id})[0][0], 0);
}

TEST_F(SalesNotesStorageTest, DeliveryMovesStockOutAndAVoidPutsItBack) {
  add_product("FR", "Fruta", 10);
  add_product("HU", "Huevos", 1);
  add_product("SIN", "Sin control", 5, false);
  // HU stands on two lines, 3 and 0.5, against a stock of 1. Delivery goes ahead all the same: it
  // counts three movements, names HU once as short, and leaves out SIN, which has no stock
  // control.
  const int64_t id =
      draft({{"lines", json::array({note_line("", 3, 1, "FR"), note_line("", 3, 1, "HU"),
                                    note_line("", "0,5", 1, "HU"), note_line("", 1, 1, "SIN")})}});
  EXPECT_EQ(service_->deliver_note(id),
            (json{{"ok", true}, {"moved", 3}, {"short", json::array({"HU"})}}));
  EXPECT_EQ(stock_of("FR"), 7);
  EXPECT_EQ(stock_of("HU"), -2.5);
  EXPECT_EQ(stock_of("SIN"), 5);
  // One movement for each line, not for each product, with a running balance: HU goes from 1 to -2
  // and then to -2.5.
  EXPECT_EQ(query("SELECT product_code, quantity_change, balance_after, reason, source_type, "
                  "source_id FROM stock_movements ORDER BY id"),
            json::parse(R"([
              ["FR", -3, 7, "albaran_venta:ALB-2026-0000001", "sales_note", "1"],
              ["HU", -3, -2, "albaran_venta:ALB-2026-0000001", "sales_note", "1"],
              ["HU", -0.5, -2.5, "albaran_venta:ALB-2026-0000001", "sales_note", "1"]])"));
  // The second delivery is refused, so the same goods cannot leave the stock twice.
  EXPECT_EQ(service_->deliver_note(id)["reason"], "not_draft");

  // The void returns what each movement took, so HU goes from -2.5 back to 1 even though it was
  // below zero.
  EXPECT_EQ(service_->void_note(id), (json{{"ok", true}, {"moved", 3}}));
  EXPECT_EQ(stock_of("FR"), 10);
  EXPECT_EQ(stock_of("HU"), 1);
  EXPECT_EQ(query("SELECT reason, source_type FROM stock_movements ORDER BY id DESC LIMIT 1")[0],
            json::parse(R"(["anulacion_albaran_venta:ALB-2026-0000001", "sales_note_void"])"));
  EXPECT_EQ(service_->void_note(id)["reason"], "not_delivered");
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {id})[0][0], "voided");

  // Saved straight through the storage, since draft() puts in a line by default. A note without
  // lines cannot be delivered and stays a draft, which is why voiding it answers not_delivered.
  const int64_t empty = service_->db().save_note(header("0000050"), json::array())["id"];
  EXPECT_EQ(service_->deliver_note(empty)["reason"], "empty");
  EXPECT_EQ(service_->void_note(empty)["reason"], "not_delivered");
  EXPECT_EQ(service_->deliver_note(4242)["reason"], "not_found");
}

TEST_F(SalesNotesStorageTest, AFailedMovementLeavesNoTrace) {
  add_product("A", "A", 10);
  add_product("B", "B", 10);
  const int64_t id =
      draft({{"lines", json::array({note_line("", 1, 1, "A"), note_line("", 1, 1, "B")})}});
  store_->with_connection([](utils::sqlite::Connection& conn) {
    // RAISE(ABORT) undoes only the statement that fired the trigger. The movement of A, whose line
    // comes first, is taken back only if the whole delivery runs in one transaction that is rolled
    // back.
    conn.execute(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON stock_movements WHEN NEW.product_code = 'B' "
        "BEGIN SELECT RAISE(ABORT, 'no B'); END");
  });
  EXPECT_THROW(service_->deliver_note(id), utils::sqlite::DatabaseError);
  EXPECT_EQ(stock_of("A"), 10);
  EXPECT_EQ(query("SELECT COUNT(*) FROM stock_movements")[0][0], 0);
  EXPECT_EQ(query("SELECT status FROM sales_notes WHERE id = ?", {id})[0][0], "draft");
}

TEST_F(SalesNotesStorageTest, OfTwoThreadsOnlyOneDeliversOrVoids) {
  add_product("A", "A", 10);
  const int64_t id = draft({{"lines", json::array({note_line("", 3, 1, "A")})}});
  // Delivery has to come first, since only a delivered note can be voided. Both threads call the
  // same step on the same note.
  for (const auto& step : {&SalesNoteService::deliver_note, &SalesNoteService::void_note}) {
    std::atomic<int> ok{0};
    // The barrier lets both threads go at the same moment, so that their calls overlap as far as
    // possible.
    std::barrier start(2);
    auto run = [&] {
      start.arrive_and_wait();
      if ((service_.get()->*step)(id).value("ok", false)) ++ok;
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(ok, 1);
  }
  EXPECT_EQ(stock_of("A"), 10);
  // The stock alone would not show a delivery and a void that both ran twice, as 10 - 6 + 6 is 10
  // again; exactly two movements do.
  EXPECT_EQ(query("SELECT COUNT(*) FROM stock_movements")[0][0], 2);
}

TEST_F(SalesNotesStorageTest, OnlyDeliveredUnlinkedNotesAreLinked) {
  const int64_t a = delivered({{"note_number", "1"}});
  const int64_t b = delivered({{"note_number", "2"}});
  const int64_t c = draft({{"note_number", "3"}});
  service_->void_note(b);
  EXPECT_EQ(db().mark_invoiced(json::array(), 7, "F1-2026-000001"), 0);
  // Only a is linked. The voided b, the draft c and the unknown 999 are passed over without an
  // error, and a counts once although it is listed twice.
  EXPECT_EQ(db().mark_invoiced(json::array({a, b, c, a, 999}), 7, ""), 1);
  // A note already linked keeps its first invoice: the call changes nothing, and the row read
  // below still says 7.
  EXPECT_EQ(db().mark_invoiced(json::array({a}), 8, "other"), 0);
  EXPECT_EQ(query("SELECT status, invoice_id, invoice_ref FROM sales_notes WHERE id = ?", {a})[0],
            json::parse(R"(["invoiced", 7, ""])"));
  // An id that is not a number is an error of the caller and throws, unlike an id that matches no
  // note.
  EXPECT_THROW(db().mark_invoiced(json::array({"x"}), 7, ""), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services::sales_note_test
