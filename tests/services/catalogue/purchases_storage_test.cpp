/*
 * Tests the storage layer beneath the purchases service directly against its database: posting and
 * voiding delivery notes, the stock movements they write, and the records of suppliers and notes.
 * A note starts as a draft, is posted once and can then be voided once, and stock changes at those
 * two steps. Most tests build products and a draft with the fixture's helpers, call db() and then
 * read the tables with plain SQL, so that answers and stored rows are both checked. Others make a
 * post fail halfway, or run two at once, to show that a note is applied wholly and one time.
 */
#include "services/catalogue/purchases_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "services/catalogue/purchases_test_support.h"

namespace qv::services {
namespace {

using testing::PurchasesTest;

class PostingTest : public PurchasesTest {};

// The five lines cover a stock product twice, one without stock control, an unknown code and a
// line with no code. Lines that cannot move stock do not block the post.
TEST_F(PostingTest, PostingMovesStockLinesAndSetsTheLastLinesCost) {
  product("A", "Arroz", 0.2, true, 9.0);
  product("B", "Bolsa", 5, false);
  const int64_t supplier_id = supplier();
  const int64_t note =
      draft(supplier_id,
            json::array({{{"product_code", "A"}, {"quantity", 0.1}, {"unit_cost", 2.5}},
                         {{"product_code", "B"}, {"quantity", 3}, {"unit_cost", 0.4}},
                         {{"product_code", "NOPE"}, {"quantity", 1}, {"unit_cost", 7}},
                         {{"description", "Portes"}, {"quantity", 1}},
                         {{"product_code", "A"}, {"quantity", 1}, {"unit_cost", 0}}}),
            "A-77");
  // moved counts lines that changed stock, not products: both lines of A count, and the other
  // three do not.
  EXPECT_EQ(db().post_delivery_note(note), json({{"ok", true}, {"moved", 2}}));
  // 0.2 + 0.1 + 1 must be exactly 1.3. Binary doubles would give 0.30000000000000004 after the
  // first line, and the error would show up in the balances.
  EXPECT_EQ(stock("A"), 1.3);
  EXPECT_EQ(stock("B"), 5);
  // The last line of a product sets its cost, zero included; a product without stock control
  // still takes its cost.
  EXPECT_EQ(value("SELECT cost_price FROM products WHERE code = 'A'"), 0.0);
  EXPECT_EQ(value("SELECT cost_price FROM products WHERE code = 'B'"), 0.4);
  const std::string id = std::to_string(note);
  // There is one movement for each line of A, in line order, with the balance reached after it:
  // 0.3, then 1.3. The reason carries the note's number and the reference its id as text.
  EXPECT_EQ(movements(), json({{"A", 0.1, "albaran:A-77", "delivery_note", id, 0.3},
                               {"A", 1, "albaran:A-77", "delivery_note", id, 1.3}}));
  EXPECT_EQ(value("SELECT status FROM delivery_notes WHERE id = ?", {note}), "posted");
  EXPECT_FALSE(value("SELECT posted_at FROM delivery_notes WHERE id = ?", {note}).is_null());
}

TEST_F(PostingTest, VoidingTakesStockOutAndLeavesNoBalanceBelowZero) {
  // Each void takes out 5, but the balance stops at zero and the movement records what really
  // changed. From 3 on hand the change is -3 rather than -5, from 0 it is 0, and from -2 it is +2,
  // which lifts the stock to zero. From 7.5 the full -5 applies.
  const struct {
    json on_hand;
    json change;
    json balance;
  } cases[] = {{3, -3, 0}, {0, 0, 0}, {-2, 2, 0}, {7.5, -5, 2.5}};
  for (const auto& c : cases) {
    // The cases share one database, so products and movements of the case before must go first.
    exec("DELETE FROM products");
    exec("DELETE FROM stock_movements");
    product("V", "Vino", 0);
    const int64_t note = draft(supplier(), json::array({{{"product_code", "V"}, {"quantity", 5}}}));
    ASSERT_TRUE(db().post_delivery_note(note)["ok"]);
    // Sets the stock after posting, as if goods had been sold or counted since. The posting's own
    // movement is then removed so that just the one from the void is compared.
    exec("UPDATE products SET stock_quantity = ?", {c.on_hand});
    exec("DELETE FROM stock_movements");
    // A void that changes nothing, as with 0 on hand, still counts as one moved line and still
    // writes its movement.
    EXPECT_EQ(db().void_delivery_note(note), json({{"ok", true}, {"moved", 1}}));
    // This note was drafted without a number, and the reason then ends in its id.
    EXPECT_EQ(movements(), json({{"V", c.change, "anulacion_albaran:" + std::to_string(note),
                                  "delivery_note_void", std::to_string(note), c.balance}}))
        << c.on_hand;
    EXPECT_EQ(stock("V"), c.balance);
  }
}

TEST_F(PostingTest, VoidingFollowsTheStockFlagOfTheMomentAndKeepsTheCost) {
  product("L", "Leche", 0, false);
  const int64_t note = draft(
      supplier(), json::array({{{"product_code", "L"}, {"quantity", 4}, {"unit_cost", 1.5}}}));
  // Stock control is off, so posting moves nothing, and the stock of 3 set next does not include
  // these goods.
  EXPECT_EQ(db().post_delivery_note(note)["moved"], 0);
  exec("UPDATE products SET stock_enabled = 1, stock_quantity = 3, cost_price = 2");
  // Voiding looks at the flag as it is now, not as it was at posting. It takes 4 from 3 and stops
  // at 0, and the cost of 2 is left alone.
  EXPECT_EQ(db().void_delivery_note(note)["moved"], 1);
  EXPECT_EQ(stock("L"), 0);
  EXPECT_EQ(value("SELECT cost_price FROM products"), 2.0);
}

// Goes through the states in order and tries the wrong action in each one. A voided note is final:
// it can be neither voided again nor posted again.
TEST_F(PostingTest, StatusRulesRefuseWithoutWriting) {
  product("P", "Pan", 1);
  const int64_t supplier_id = supplier();
  const int64_t empty = draft(supplier_id, json::array());
  const int64_t note = draft(supplier_id, json::array({{{"product_code", "P"}, {"quantity", 1}}}));
  EXPECT_EQ(db().post_delivery_note(empty)["reason"], "empty");
  EXPECT_EQ(db().void_delivery_note(note)["reason"], "not_posted");
  EXPECT_EQ(db().post_delivery_note(999)["reason"], "not_found");
  EXPECT_EQ(db().void_delivery_note(999)["reason"], "not_found");
  ASSERT_TRUE(db().post_delivery_note(note)["ok"]);
  EXPECT_EQ(db().post_delivery_note(note)["reason"], "not_draft");
  // This save brings an empty list of lines, so if it got past the status check it would wipe the
  // posted ones. The line count near the end would show that.
  EXPECT_EQ(
      db().save_delivery_note({{"id", note}, {"supplier_id", supplier_id}, {"date", "2026-01-01"}},
                              json::array())["reason"],
      "not_draft");
  EXPECT_EQ(db().delete_delivery_note(note)["reason"], "not_draft");
  ASSERT_TRUE(db().void_delivery_note(note)["ok"]);
  EXPECT_EQ(db().void_delivery_note(note)["reason"], "not_posted");
  EXPECT_EQ(db().post_delivery_note(note)["reason"], "not_draft");
  EXPECT_EQ(value("SELECT COUNT(*) FROM delivery_note_lines WHERE note_id = ?", {note}), 1);
  // One movement from the post and one from the void. The refused calls added none, and the stock
  // is back at 1 + 1 - 1 = 1.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stock_movements"), 2);
  EXPECT_EQ(stock("P"), 1);
}

TEST_F(PostingTest, AFailureAtTheSecondMovementLeavesNothingOfThePost) {
  product("A", "Arroz", 1, true, 3.0);
  product("B", "Bolsa", 1, true, 3.0);
  const int64_t note =
      draft(supplier(), json::array({{{"product_code", "A"}, {"quantity", 2}, {"unit_cost", 1}},
                                     {{"product_code", "B"}, {"quantity", 2}, {"unit_cost", 1}}}));
  // The trigger makes the insert of B's movement fail after A has been handled, so something is
  // there to undo.
  exec(
      "CREATE TRIGGER fail_b BEFORE INSERT ON stock_movements WHEN NEW.product_code = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The database error reaches the caller as an exception, not as an answer with a reason.
  EXPECT_THROW(db().post_delivery_note(note), utils::sqlite::DatabaseError);
  // Both products keep their old stock and also their old cost of 3.0, so costs are set in the
  // same transaction as the movements.
  EXPECT_EQ(rows("SELECT code, stock_quantity, cost_price FROM products ORDER BY code"),
            json({{"A", 1, 3.0}, {"B", 1, 3.0}}));
  EXPECT_EQ(movements(), json::array());
  EXPECT_EQ(value("SELECT status FROM delivery_notes"), "draft");
  EXPECT_TRUE(value("SELECT posted_at FROM delivery_notes").is_null());
}

TEST_F(PostingTest, OfTwoThreadsPostingOrVoidingOneNoteExactlyOneMovesStock) {
  product("A", "Arroz", 0);
  const int64_t note = draft(supplier(), json::array({{{"product_code", "A"}, {"quantity", 5}}}));
  // The order matters: the first round posts the note and the second voids the same note.
  for (const bool voiding : {false, true}) {
    std::atomic<int> done = 0;
    std::vector<json> answers(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // Everything is captured by reference except i, which the loop changes while the threads are
      // running.
      threads.emplace_back([&, i] {
        // Each thread reports in and then spins until both have, so that the two calls start as
        // close together as possible.
        ++done;
        while (done < 2) {
        }
        // The vector already has its two places and each thread writes its own, so no lock is
        // needed. The joins below come before the answers are read.
        answers[i] = voiding ? db().void_delivery_note(note) : db().post_delivery_note(note);
      });
    }
    for (std::thread& t : threads) t.join();
    // Different ok values mean one call won and the other was refused. Two successes would have
    // moved the stock twice.
    EXPECT_NE(answers[0]["ok"], answers[1]["ok"]) << answers[0] << answers[1];
    EXPECT_EQ(stock("A"), voiding ? 0 : 5);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM stock_movements"), 2);
}

TEST_F(PostingTest, MoveWorksInTheCallersTransactionAndNeverCommits) {
  product("A", "Arroz", 2);
  {
    // The inner block closes this connection before stock() and movements() read the result.
    utils::sqlite::Connection conn = store().get_connection();
    // The quantity may come as text with a decimal comma, and the answer is the new balance, 2 +
    // 1.5 = 3.5.
    EXPECT_EQ(PurchasesStorage::move(conn, "A", "1,5", "albaran_venta:X", "sales_note", "9"), 3.5);
    // An unknown product gives null, so a caller can go on with its other lines, whereas a
    // quantity that cannot be read throws.
    EXPECT_TRUE(PurchasesStorage::move(conn, "NOPE", 1, "r", "t", "").is_null());
    EXPECT_THROW(PurchasesStorage::move(conn, "A", "many", "r", "t", ""), std::invalid_argument);
    // The rollback must undo the move above. If move() committed by itself, the stock would read
    // 3.5 below instead of 2.
    conn.rollback();
  }
  EXPECT_EQ(stock("A"), 2);
  EXPECT_EQ(movements(), json::array());
}

class RecordsTest : public PurchasesTest {};

TEST_F(RecordsTest, SuppliersAreListedSearchedAndDeactivatedWhenTheyHaveNotes) {
  const int64_t zeta = supplier("zeta frutas");
  const int64_t alpha = supplier("ÁLVAREZ 100% S.L.");
  const int64_t gone = supplier("Beta");
  // The note is posted and voided, to show that even a voided one ties its supplier to the
  // records.
  const int64_t note = draft(zeta, json::array({{{"description", "x"}, {"quantity", 1}}}));
  ASSERT_TRUE(db().post_delivery_note(note)["ok"]);
  ASSERT_TRUE(db().void_delivery_note(note)["ok"]);

  auto names = [&](bool inactive, const std::string& query) {
    std::vector<std::string> out;
    for (const json& s : db().list_suppliers(inactive, query)) out.push_back(s["name"]);
    return out;
  };
  // Case is ignored for plain ASCII letters alone, so zeta sorts after Beta but Á comes after z.
  // For the same reason ZETA finds its supplier and álvarez does not find ÁLVAREZ.
  EXPECT_EQ(names(false, ""),
            (std::vector<std::string>{"Beta", "zeta frutas", "ÁLVAREZ 100% S.L."}));
  EXPECT_EQ(names(false, "ZETA"), std::vector<std::string>{"zeta frutas"});
  EXPECT_EQ(names(false, "álvarez"), std::vector<std::string>{});
  EXPECT_EQ(names(false, "%").size(), 3u);
  EXPECT_EQ(names(false, "0%"), std::vector<std::string>{"ÁLVAREZ 100% S.L."});

  // A supplier with notes is kept and marked inactive, so that its notes still have a supplier.
  // Beta has none and is really removed, which is why deleting it again answers not_found.
  EXPECT_EQ(db().delete_supplier(zeta), json({{"ok", true}, {"deactivated", true}}));
  EXPECT_EQ(db().delete_supplier(gone), json({{"ok", true}, {"deactivated", false}}));
  EXPECT_EQ(db().delete_supplier(gone), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(names(false, ""), std::vector<std::string>{"ÁLVAREZ 100% S.L."});
  const json all = db().list_suppliers(true, "");
  ASSERT_EQ(all.size(), 2u);
  // With inactive suppliers included, zeta comes first, and its one note counts although it is
  // voided.
  EXPECT_EQ(all[0]["note_count"], 1);
  EXPECT_EQ(all[0]["active"], 0);

  // Saved again without `active`, the supplier is active again; an unknown id saves nothing.
  EXPECT_EQ(db().save_supplier({{"id", zeta}, {"name", " zeta frutas "}}), zeta);
  EXPECT_EQ(db().get_supplier(zeta)["active"], 1);
  EXPECT_EQ(db().get_supplier(zeta)["name"], "zeta frutas");
  EXPECT_EQ(db().save_supplier({{"id", 999}, {"name", "Nadie"}}), std::nullopt);
  EXPECT_TRUE(db().get_supplier(999).is_null());
  // A phone given as a number is refused by exception, not turned into text.
  EXPECT_THROW(db().save_supplier({{"name", "X"}, {"phone", 600}}), std::invalid_argument);
  EXPECT_EQ(db().get_supplier(alpha)["nif"], "");
}

TEST_F(RecordsTest, NotesArePagedNewestFirstAndFoundThroughTheirLines) {
  product("P1", "Pimiento");
  const int64_t s = supplier("Huerta");
  const int64_t first =
      draft(s, json::array({{{"description", "a"}, {"quantity", 1}}}), "N1", "2026-03-01");
  const int64_t second = draft(
      s,
      json::array({{{"description", "b"}, {"quantity", 0.125}},
                   {{"product_code", "P1"}, {"description", "c"}, {"quantity", 2}, {"lot", "LT-9"}},
                   {{"product_code", "ZZ"}, {"description", "d"}, {"quantity", "1,5"}}}),
      "N2", "2026-03-01");
  const int64_t older = draft(s, json::array(), "N3", "2026-02-01");
  // Newest means the later date first and, on the same date, the higher id, so second comes before
  // first.
  json page = db().list_delivery_notes();
  EXPECT_EQ(page["total"], 3);
  std::vector<int64_t> order;
  for (const json& r : page["rows"]) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<int64_t>{second, first, older}));
  EXPECT_EQ(page["rows"][0]["supplier_name"], "Huerta");
  EXPECT_EQ(page["rows"][0]["status"], "draft");

  // The search looks inside the lines, here at a lot, and ignores case. line_count is still the
  // note's full 3, not the number of lines that matched.
  const json found = db().list_delivery_notes("", std::nullopt, "lt-9");
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["rows"][0]["line_count"], 3);
  // The last two arguments are the page size and the offset. Past the end the rows are empty, but
  // the total stays 3.
  const json past = db().list_delivery_notes("", s, "", 50, 10);
  EXPECT_EQ(past["total"], 3);
  EXPECT_EQ(past["rows"], json::array());
  EXPECT_EQ(db().list_delivery_notes("posted")["total"], 0);

  const json note = db().get_delivery_note(second);
  const json lines = note["lines"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["quantity"], 0.125);
  EXPECT_EQ(lines[1]["quantity"], 2);
  // Checked apart because json treats 2 and 2.0 as equal, and a whole quantity must come back as
  // an integer.
  EXPECT_TRUE(lines[1]["quantity"].is_number_integer());
  EXPECT_EQ(lines[2]["quantity"], 1.5);
  EXPECT_EQ(lines[1]["product_name"], "Pimiento");
  EXPECT_EQ(lines[1]["stock_enabled"], 1);
  // The code ZZ has no product, so its name is null and its stock flag 0, yet the line itself is
  // kept.
  EXPECT_TRUE(lines[2]["product_name"].is_null());
  EXPECT_EQ(lines[2]["stock_enabled"], 0);
  EXPECT_EQ(lines[2]["sort_order"], 2);

  // A save replaces the lines as a whole, so an empty list removes all three. The status in the
  // payload is ignored, as posting is the way to change it.
  const json saved = db().save_delivery_note(
      {{"id", second}, {"supplier_id", s}, {"date", "2026-03-02"}, {"status", "posted"}},
      json::array());
  EXPECT_EQ(saved, json({{"ok", true}, {"id", second}, {"total_cost", 0.0}}));
  EXPECT_EQ(db().get_delivery_note(second)["lines"], json::array());
  EXPECT_EQ(db().get_delivery_note(second)["status"], "draft");
  EXPECT_EQ(db().delete_delivery_note(first), json({{"ok", true}}));
  EXPECT_TRUE(db().get_delivery_note(first).is_null());
  // Deleting a draft must take its lines along, or they would remain without a note.
  EXPECT_EQ(value("SELECT COUNT(*) FROM delivery_note_lines WHERE note_id = ?", {first}), 0);
}

// Each line's cost rounded to the cent as written (half away from zero), the total their sum.
TEST_F(RecordsTest, TheNoteTotalIsTheSumOfItsLinesInCents) {
  const int64_t s = supplier();
  const auto cost = [](json quantity, json unit_cost) {
    return json{{"description", "x"}, {"quantity", quantity}, {"unit_cost", unit_cost}};
  };
  // Rounding comes before adding: two lines of 0.125 give 0.13 + 0.13 = 0.26, where rounding the
  // sum would give 0.25. In the last case 2.5 x 1.005 = 2.5125 becomes 2.51 and the 0.004 becomes
  // 0. Costs work on the decimal as written, so 2.675 gives 2.68 although its double lies slightly
  // below.
  const struct {
    json lines;
    double total;
  } cases[] = {
      {json::array({cost(3, 0.125)}), 0.38},
      {json::array({cost(1, 0.125)}), 0.13},
      {json::array({cost(1, "2.675")}), 2.68},
      {json::array({cost(1, 0.125), cost(1, 0.125)}), 0.26},
      {json::array({cost(2.5, 1.005), cost(1, "0.004")}), 2.51},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db().save_delivery_note({{"supplier_id", s}, {"date", "2026-01-01"}},
                                      c.lines)["total_cost"],
              c.total)
        << c.lines.dump();
  }
  // A unit cost with a decimal comma is refused at this level, although quantities such as 1,5 are
  // accepted. Callers must hand over costs already parsed.
  EXPECT_THROW(db().save_delivery_note({{"supplier_id", s}, {"date", "2026-01-01"}},
                                       json::array({{{"quantity", 1}, {"unit_cost", "1,5"}}})),
               std::invalid_argument);
  // The date is required here. Filling in today for a missing one is left to the service above.
  EXPECT_THROW(db().save_delivery_note({{"supplier_id", s}}, json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
