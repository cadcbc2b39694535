/*
 * Checks the lot trace, which looks up a piece of text in the lots of purchase and sales note
 * lines and answers with incoming and outgoing rows. The fixture fills a database with notes in
 * several states, and the tests read the trace back to see which notes count, in what order, and
 * how the search text is trimmed, cut and escaped for SQL LIKE.
 */
#include "services/catalogue/lot_trace_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/catalogue/purchases_test_support.h"

namespace qv::services {
namespace {

using testing::PurchasesTest;

class LotTraceTest : public PurchasesTest {
 protected:
  // Three delivery notes share the same lines: N-1 stays posted, N-2 stays a draft and N-3 is
  // posted and then voided. A lot found twice in the incoming rows would therefore mean that a
  // draft or voided note got through.
  void SetUp() override {
    PurchasesTest::SetUp();
    product("P1", "Pimiento");
    const int64_t s = supplier("Huerta");
    // The lots come in pairs that tell literal text from wildcards: as a LIKE pattern "a_1" would
    // also match "AB1", and "50%" would also match "500 off".
    const json lines = json::array(
        {{{"product_code", "P1"}, {"description", "a"}, {"quantity", 1}, {"lot", "A_1-24"}},
         {{"product_code", "ZZ"}, {"description", "b"}, {"quantity", 2}, {"lot", "AB1"}},
         {{"description", "c"}, {"quantity", 3}, {"lot", "50% off"}},
         {{"description", "d"}, {"quantity", 4}, {"lot", "500 off"}},
         {{"description", "e"}, {"quantity", 5}, {"lot", "L0T-7"}},
         {{"description", "f"}, {"quantity", 6}, {"lot", "x\\y"}}});
    const int64_t posted = draft(s, lines, "N-1", "2026-02-01");
    ASSERT_TRUE(db().post_delivery_note(posted)["ok"]);
    draft(s, lines, "N-2", "2026-01-01");
    const int64_t voided = draft(s, lines, "N-3", "2026-01-01");
    ASSERT_TRUE(db().post_delivery_note(voided)["ok"]);
    ASSERT_TRUE(db().void_delivery_note(voided)["ok"]);
    for (const auto& [series, number, status, ref, date] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>{
             {"ALB-2024", "0000007", "delivered", "", "2026-03-02"},
             {"", "0000008", "invoiced", "F-12", "2026-03-01"},
             {"", "0000009", "draft", "", "2026-03-01"},
             {"", "0000010", "voided", "", "2026-03-01"}}) {
      exec(
          "INSERT INTO sales_notes (series, note_number, issue_date, customer_name, customer_nif, "
          "status, invoice_ref) VALUES (?, ?, ?, 'Bar Pepe', 'B1', ?, ?)",
          {series, number, date, status, ref});
      // MAX(id) picks the note inserted just before, so this must run right after its note.
      exec(
          "INSERT INTO sales_note_lines (note_id, product_code, description, quantity, lot) "
          "VALUES ((SELECT MAX(id) FROM sales_notes), 'P1', 'salida', 1, 'A_1-24')");
    }
  }
  std::vector<std::string> incoming_lots(const std::string& text) {
    std::vector<std::string> lots;
    const json trace = lot_trace_service::trace_lot(store(), text);
    for (const json& row : trace["incoming"]) lots.push_back(row["lot"]);
    return lots;
  }
};

TEST_F(LotTraceTest, TheTextIsFoundLiterallyInsideLotsOfPostedNotesOnly) {
  const struct {
    std::string text;
    std::vector<std::string> lots;
  } cases[] = {{"a_1", {"A_1-24"}}, {"50%", {"50% off"}}, {"l0t", {"L0T-7"}},
               {"\\", {"x\\y"}},    {"x\\y", {"x\\y"}},   {"0", {"50% off", "500 off", "L0T-7"}},
               {"zzz", {}}};
  for (const auto& c : cases) EXPECT_EQ(incoming_lots(c.text), c.lots) << c.text;
  EXPECT_EQ(lot_trace_service::trace_lot(store(), "   "),
            json({{"ok", false}, {"reason", "lot_required"}}));
  EXPECT_EQ(lot_trace_service::trace_lot(store(), nullptr)["reason"], "lot_required");
  // Trimming leaves 6 + 43 = 49 characters, and the cut to 40 keeps the 6 of the lot and 34 of the
  // x's.
  const std::string long_text = " A_1-24" + std::string(43, 'x') + " ";
  EXPECT_EQ(lot_trace_service::trace_lot(store(), long_text)["lot"],
            "A_1-24" + std::string(34, 'x'));
}

TEST_F(LotTraceTest, RowsCarryTheirNotesOldestFirst) {
  const json trace = lot_trace_service::trace_lot(store(), " a_1 ");
  EXPECT_EQ(trace["lot"], "a_1");
  ASSERT_EQ(trace["incoming"].size(), 1u);
  const json in = trace["incoming"][0];
  EXPECT_EQ(in["note_number"], "N-1");
  EXPECT_EQ(in["supplier_name"], "Huerta");
  EXPECT_EQ(in["product_name"], "Pimiento");
  EXPECT_EQ(in["expiry"], "");
  // ZZ is on the note but not among the products, so its row stays in the trace with an empty
  // name.
  EXPECT_EQ(lot_trace_service::trace_lot(store(), "AB1")["incoming"][0]["product_name"], "");
  const json out = trace["outgoing"];
  ASSERT_EQ(out.size(), 2u);
  // 0000008 was inserted second but is dated a day earlier, so the date decides the order. The
  // draft and voided sales notes are absent, and a series is joined to its number with a hyphen.
  EXPECT_EQ(out[0]["note_number"], "0000008");
  EXPECT_EQ(out[0]["status"], "invoiced");
  EXPECT_EQ(out[0]["invoice_ref"], "F-12");
  EXPECT_EQ(out[1]["note_number"], "ALB-2024-0000007");
  EXPECT_EQ(out[1]["customer_name"], "Bar Pepe");
  EXPECT_EQ(out[1]["best_before"], "");
  EXPECT_EQ(out[1]["product_name"], "Pimiento");
}

TEST(LotPattern, EscapesTheBackslashFirst) {
  // The input is a\%_ and the pattern %a\\\%\_%. Escaping the percent sign first would have its
  // new backslash doubled in the next step.
  EXPECT_EQ(lot_trace_service::like_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

}  // namespace
}  // namespace qv::services
