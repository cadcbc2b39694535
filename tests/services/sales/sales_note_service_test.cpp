/*
 * Covers the note service up to the point of invoicing: reading dates, tax IDs and lines, saving
 * and numbering notes, listing them, and turning a budget into a draft. Most tests run a table of
 * cases in which an entry holds either the refusal or the values expected. Where a result depends
 * on today's date, the day is passed in or a fake clock is set. Budgets are written straight to
 * the store by store_budget, and the service's changes are then read back from there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "models/budget.h"
#include "services/sales/sales_note_test_fixture.h"
#include "utils/clock.h"

namespace qv::services::sales_note_test {
namespace {

using namespace std::chrono;
namespace sn = sales_note_service;

// Adds budgets to the shared fixture, so that the copying tests have a source document to start
// from.
class SalesNoteServiceTest : public SalesNoteTest {
 protected:
  int64_t store_budget(const std::string& status, const std::string& kind = "budget",
                       std::vector<models::InvoiceItem> items = {}) {
    // The default item is 3 at 10.00 less 10 %, that is 27.00 in all or 9.00 each, the figures the
    // copying test expects on the note.
    if (items.empty()) {
      items.push_back(models::InvoiceItem(models::InvoiceItemFields{
          .description = "Caja", .quantity = 3, .unit_price = 10.0, .discount = 10.0}));
    }
    models::Budget budget;
    // The counter goes up before use, so the first budget is 0000004. The fixed six zeros give
    // seven digits only while the counter has one digit.
    budget.budget_number = "000000" + std::to_string(++stored_budgets_);
    budget.series = "PRES-2026";
    budget.customer_name = "Cliente Peñalara";
    budget.customer_nif = CUSTOMER_NIF;
    budget.customer_address = "Calle Sol 2";
    budget.notes = "Con cuidado";
    budget.items = std::move(items);
    budget.status = status;
    budget.doc_kind = kind;
    // The row is saved without its id, and the id that the store returns is what the tests work
    // with.
    json row = budget.to_dict();
    row.erase("id");
    return store_->save_budget(row);
  }
  json budget_row(int64_t id) const { return store_->get_budget(id); }
  int stored_budgets_ = 3;
};

TEST_F(SalesNoteServiceTest, DatesAreIsoOrDayMonthYearAndEmptyIsToday) {
  const year_month_day today{2026y, March, 9d};
  struct Case {
    json value;
    std::optional<std::string> expected;
  };
  // Null and empty text mean today, blanks are trimmed, short days and months are padded and a
  // time of day is dropped. A day that does not exist, such as 30 February, is refused and not
  // moved to March. Dashes are read only with the year first, so 07-03-2025 is refused as well.
  const Case cases[] = {
      {nullptr, "2026-03-09"},      {"", "2026-03-09"},
      {"2025-02-28", "2025-02-28"}, {"28/02/2025", "2025-02-28"},
      {"1/3/2025", "2025-03-01"},   {"2025-02-30", std::nullopt},
      {"07-03-2025", std::nullopt}, {"2025-03-07T10:15:00", "2025-03-07"},
      {" 2025-3-7 ", "2025-03-07"}, {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sn::parse_date(c.value, today), c.expected) << c.value.dump();
  }
  // A note saved without a date takes the clock's day.
  const utils::ScopedFakeClock clock(sys_days{2026y / July / 1d} + 12h);
  const int64_t id = draft({{"issue_date", nullptr}});
  EXPECT_EQ(query("SELECT issue_date FROM sales_notes WHERE id = ?", {id})[0][0], "2026-07-01");
  EXPECT_EQ(sn::default_series(), "ALB-2026");
  EXPECT_EQ(sn::default_series(2024), "ALB-2024");
  EXPECT_EQ(sn::day("2025-03-07"), "07/03/2025");
  // Text that is not a date comes back unchanged, and null gives an empty string, so a value can
  // be shown without checking it first.
  EXPECT_EQ(sn::day("mañana"), "mañana");
  EXPECT_EQ(sn::day(nullptr), "");
}

TEST_F(SalesNoteServiceTest, TaxIdsAndNamesGroupCustomers) {
  // Dashes, dots and spaces go and letters become capitals, so different spellings of one tax ID
  // compare equal.
  EXPECT_EQ(sn::norm_nif("b-12.345 678"), "B12345678");
  EXPECT_EQ(sn::norm_nif(nullptr), "");
  // The tax ID decides when there is one, and the name is only the fallback. The prefix keeps a
  // name from ever matching a tax ID.
  EXPECT_EQ(sn::customer_key({{"customer_nif", "12.345.678-z"}}), "nif:12345678Z");
  // Names are trimmed, lower-cased and have each run of blanks reduced to one space, so typing
  // differences do not split a customer.
  EXPECT_EQ(sn::customer_key({{"customer_nif", ""}, {"customer_name", "  Bar \t  Pepe "}}),
            "name:bar pepe");
  // Lower-casing has to work beyond ASCII, or accented names would form groups of their own.
  EXPECT_EQ(sn::customer_key({{"customer_name", "ÑANDÚ"}}), "name:ñandú");
}

TEST_F(SalesNoteServiceTest, LinesAreCleanedOrRefusedAtTheFirstBadOne) {
  add_product("P1", "Producto uno", 5);
  const auto one = [](json line) { return json::array({std::move(line)}); };
  // Starts from a line that is valid as it stands and lets extra override it, so a case fails only
  // because of the key it changes.
  const auto base = [](json extra) {
    json line{{"description", "x"}, {"quantity", 1}};
    for (auto& [key, value] : extra.items()) line[key] = value;
    return line;
  };
  struct Case {
    json lines;
    json expected;  // the cleaned line's checked keys, or the refusal
  };
  // Quantities keep three decimals and are checked after rounding, so 0.0004 becomes 0 and is
  // refused. Prices keep six. A decimal comma is accepted, but not together with a thousands
  // point. The size limit is on the line's amount: 4e11 times 3 is refused. Lots are trimmed, then
  // cut at 40 characters and not bytes, so 39 letters and an ñ fit whole. The line in a refusal
  // counts from 0.
  const Case cases[] = {
      {json::array(), {{"ok", false}, {"reason", "no_lines"}}},
      {json("x"), {{"ok", false}, {"reason", "no_lines"}}},
      {json::array({7}), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {json::array({base({}), base({{"quantity", 0}})}),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 1}}},
      {one(base({{"quantity", "1,5"}})), {{"quantity", 1.5}}},
      {one(base({{"quantity", 2.0}})), {{"quantity", 2}}},
      {one(base({{"quantity", "2.3456"}})), {{"quantity", 2.346}}},
      {one(base({{"quantity", 0.0004}})), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"quantity", "abc"}})), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(json{{"description", "x"}}), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"unit_price", "12,5"}, {"vat_rate", ""}})),
       {{"unit_price", 12.5}, {"vat_rate", 21.0}}},
      {one(base({{"unit_price", "1.234,56"}})),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"unit_price", -1}})), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      // A line's amount holds in cents.
      {one(base({{"unit_price", "1e12"}})),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"unit_price", "4e11"}, {"quantity", 3}})),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"unit_price", 0.1234567}, {"vat_rate", 0}})),
       {{"unit_price", 0.123457}, {"vat_rate", 0.0}}},
      {one(base({{"vat_rate", 100}})), {{"vat_rate", 100.0}}},
      {one(base({{"vat_rate", 100.01}})), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"vat_rate", "iva"}})), {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(json{{"product_code", " P1 "}, {"quantity", 1}}),
       {{"product_code", "P1"}, {"description", "Producto uno"}}},
      {one(json{{"product_code", "NOPE"}, {"quantity", 1}}),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
      {one(base({{"lot", "  " + std::string(44, 'l') + "ñ  "}})), {{"lot", std::string(40, 'l')}}},
      {one(base({{"lot", std::string(39, 'l') + "ñé"}})), {{"lot", std::string(39, 'l') + "ñ"}}},
      {one(base({{"best_before", "31/12/2025"}})), {{"best_before", "2025-12-31"}}},
      {one(base({{"best_before", "soon"}})),
       {{"ok", false}, {"reason", "invalid_line"}, {"line", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.dump());
    const json cleaned = service_->clean_lines(c.lines);
    // Only a refusal carries "ok"; a success is the bare array of cleaned lines. The array check
    // further down guards the index into it.
    if (c.expected.contains("ok")) {
      EXPECT_EQ(cleaned, c.expected);
      continue;
    }
    ASSERT_TRUE(cleaned.is_array()) << cleaned.dump();
    // Compares just the keys that the case names, so a case need not spell out the whole cleaned
    // line.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(cleaned[0][key], value) << key;
  }
}

TEST_F(SalesNoteServiceTest, SavesCheckTheCustomerTheDateAndTheNumber) {
  const json line = json::array({note_line("Caja", 1, 10)});
  struct Case {
    json payload;
    json expected;  // the refusal, or the stored series and number
  };
  // The order matters, since accepted notes stay stored: after 12 and 13, the case with a blank
  // series and no number gets 0000014. Numbers made of digits are padded to seven, so "00013"
  // becomes 0000013, while longer ones and ones like A-7 are kept as given. The customer is
  // checked before the lines, which is why a name alone is refused for no_lines.
  const Case cases[] = {
      {nullptr, {{"reason", "customer_required"}}},
      {{{"customer_name", "   "}, {"lines", line}}, {{"reason", "customer_required"}}},
      {{{"customer_name", "A"}, {"customer_nif", "12345678A"}, {"lines", line}},
       {{"reason", "invalid_nif"}}},
      {{{"customer_name", "A"}, {"issue_date", "2025-13-01"}, {"lines", line}},
       {{"reason", "invalid_date"}}},
      {{{"customer_name", "A"}}, {{"reason", "no_lines"}}},
      {{{"customer_name", "A"}, {"note_number", "12"}, {"lines", line}},
       {{"series", "ALB-2026"}, {"note_number", "0000012"}}},
      {{{"customer_name", "A"}, {"note_number", "00013"}, {"lines", line}},
       {{"series", "ALB-2026"}, {"note_number", "0000013"}}},
      {{{"customer_name", "A"}, {"series", "  "}, {"lines", line}},
       {{"series", "ALB-2026"}, {"note_number", "0000014"}}},
      {{{"customer_name", "A"}, {"note_number", "12345678"}, {"lines", line}},
       {{"series", "ALB-2026"}, {"note_number", "12345678"}}},
      {{{"customer_name", "A"}, {"note_number", "123456789012345678901234"}, {"lines", line}},
       {{"series", "ALB-2026"}, {"note_number", "123456789012345678901234"}}},
      {{{"customer_name", "A"}, {"note_number", "A-7"}, {"series", "alb"}, {"lines", line}},
       {{"series", "alb"}, {"note_number", "A-7"}}},
  };
  // Fixes the year behind the default series, which the cases expect to be ALB-2026.
  const utils::ScopedFakeClock clock(sys_days{2026y / March / 9d} + 12h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const json saved = service_->save_note(c.payload);
    if (c.expected.contains("reason")) {
      // The whole answer is compared, so a refusal may hold nothing besides ok and the reason.
      EXPECT_EQ(saved, (json{{"ok", false}, {"reason", c.expected["reason"]}}));
      continue;
    }
    ASSERT_TRUE(saved["ok"]) << saved.dump();
    const json row = query("SELECT series, note_number, customer_nif FROM sales_notes WHERE id = ?",
                           {saved["id"]})[0];
    EXPECT_EQ(row[0], c.expected["series"]);
    EXPECT_EQ(row[1], c.expected["note_number"]);
    EXPECT_EQ(saved["full_number"], c.expected["series"].get<std::string>() + "-" +
                                        c.expected["note_number"].get<std::string>());
  }
  // Six cases are accepted, so this also shows that no refused save left a row behind.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sales_notes")[0][0], 6);
  // A lower-case tax ID is checked and stored upper-cased; the flags follow their keys.
  const json saved = service_->save_note({{"customer_name", "B"},
                                          {"series", "B"},
                                          {"customer_nif", " 12345678z "},
                                          {"show_prices", nullptr},
                                          {"lines", line}});
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  // A flag given as null and a flag left out are both stored as 0.
  EXPECT_EQ(query("SELECT customer_nif, show_prices, show_allergens FROM sales_notes WHERE id = ?",
                  {saved["id"]})[0],
            json::parse(R"(["12345678Z", 0, 0])"));
  // The number "12" is padded before the comparison and so collides with the stored 0000012.
  EXPECT_EQ(
      service_->save_note(
          {{"customer_name", "A"}, {"series", "ALB-2026"}, {"note_number", "12"}, {"lines", line}}),
      (json{{"ok", false}, {"reason", "duplicate_number"}}));
}

TEST_F(SalesNoteServiceTest, ListingPagesAndSeries) {
  const json none = service_->get_series();
  EXPECT_EQ(none["series"], json::array());
  // With no notes stored, the default comes from the current year; once there are some, it is one
  // of the series in use, here ALB-2025.
  EXPECT_EQ(none["default"], sn::default_series());
  draft({{"series", "ALB-2024"}});
  draft({{"series", "ALB-2025"}});
  EXPECT_EQ(service_->get_series(),
            (json{{"ok", true}, {"series", {"ALB-2025", "ALB-2024"}}, {"default", "ALB-2025"}}));
  // A blank series stands for the default one, where the draft above has taken number 1.
  EXPECT_EQ(service_->next_number("   "),
            (json{{"ok", true}, {"series", "ALB-2025"}, {"number", "0000002"}}));
  // Zero, negative, null and numeric text all lead to page 1, so a caller need not tidy the page
  // number first.
  for (const json& page : {json(0), json(-3), json(nullptr), json("1")}) {
    const json listed = service_->list_notes("", "", "", page);
    EXPECT_EQ(listed["page"], 1) << page.dump();
    EXPECT_EQ(listed["total"], 2);
  }
  // A page past the end is an empty list and not an error, and 2.7 is cut to 2 rather than
  // rounded.
  EXPECT_EQ(service_->list_notes("", "", "", 3)["rows"], json::array());
  EXPECT_EQ(service_->list_notes("", "", "", 2.7)["page"], 2);
  // Text that is not a number throws, whereas a well-formed id without a note, as below, is an
  // ordinary refusal.
  EXPECT_THROW(service_->list_notes("", "", "", "dos"), std::invalid_argument);
  EXPECT_EQ(service_->get_note(999), (json{{"ok", false}, {"reason", "not_found"}}));
  EXPECT_THROW(service_->get_note("x"), std::invalid_argument);
}

TEST_F(SalesNoteServiceTest, ABudgetBecomesADraftAndComesBackWhenItIsDeleted) {
  // Has the same name as the budget's item, which carries no product code of its own.
  add_product("CJ", "Caja", 10);
  const int64_t budget = store_budget("approved");
  const json made = service_->create_from_budget(budget);
  ASSERT_TRUE(made["ok"]) << made.dump();
  EXPECT_EQ(made["subtotal"], 27.0);
  const json note = service_->get_note(made["id"])["note"];
  EXPECT_EQ(note["source_type"], "budget");
  EXPECT_EQ(note["source_ref"], "PRES-2026-0000004");
  EXPECT_EQ(note["delivery_address"], "Calle Sol 2");
  EXPECT_EQ(note["notes"], "Con cuidado");
  EXPECT_EQ(note["lines"][0]["product_code"], "CJ");  // found by its description
  EXPECT_EQ(note["lines"][0]["quantity"], 3);
  // The discount is worked into the unit price: 10.00 less 10 % is 9.00, and three of them make
  // the subtotal of 27.00.
  EXPECT_EQ(note["lines"][0]["unit_price"], 9.0);
  EXPECT_EQ(budget_row(budget)["status"], "converted");
  EXPECT_EQ(budget_row(budget)["derived_ref"], made["full_number"]);
  // The first copy set the budget to converted, and that status is what blocks a second one.
  EXPECT_EQ(service_->create_from_budget(budget),
            (json{{"ok", false}, {"reason", "source_status"}}));

  // Deleting the draft undoes the link from the budget's side too: its status returns to approved
  // and the reference is emptied, so it can be copied again.
  ASSERT_TRUE(service_->delete_note(made["id"])["ok"]);
  EXPECT_EQ(budget_row(budget)["status"], "approved");
  EXPECT_EQ(budget_row(budget)["derived_ref"], "");

  // A sent budget cannot be copied; a sent proforma can.
  EXPECT_EQ(service_->create_from_budget(store_budget("sent"))["reason"], "source_status");
  const int64_t proforma = store_budget("sent", "proforma");
  EXPECT_TRUE(service_->create_from_budget(proforma)["ok"]);
  EXPECT_EQ(service_->create_from_budget(4242)["reason"], "not_found");
}

TEST_F(SalesNoteServiceTest, TwoCopiesOfOneBudgetAtOnceMakeOneNote) {
  const int64_t budget = store_budget("approved");
  // Both threads may add to it, hence the atomic. Only successes are counted, so the test does not
  // fix which refusal the other copy gets.
  std::atomic<int> made{0};
  std::barrier start(2);
  auto run = [&] {
    // Lets both threads go at the same moment, so that the two copies compete for the budget and
    // do not simply run one after the other.
    start.arrive_and_wait();
    if (service_->create_from_budget(budget).value("ok", false)) ++made;
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(made, 1);
  // Checks the table as well as the answers, in case the refused copy had still stored a note.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sales_notes")[0][0], 1);
}

}  // namespace
}  // namespace qv::services::sales_note_test
