/*
 * Exercises the purchases service at the level of its JSON payloads and answers: stock rules,
 * lenient readers, supplier and note saves, lists, stock counts and expiry. Calls go through
 * service(), while db(), value() and movements() look at the stored result behind it. Many tests
 * run a table of refused payloads first and then check that nothing was written, before one
 * accepted call is checked in full. Expected refusals are answers with a reason, while an id that
 * is not a number throws. Tests that depend on today's date hold a fake clock for the time of the
 * calls.
 */
#include "services/catalogue/purchases_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "services/catalogue/purchases_test_support.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using namespace std::chrono;
using testing::PurchasesTest;
namespace ps = purchases_service;

// Zero, negative and null quantities are all out. A quantity equal to the minimum is already low,
// but a minimum of 0 or null switches low off, so 3 against 0 is ok.
TEST(StockRules, StateAndValueFollowTheMinimumAndTheExactProduct) {
  const struct {
    json quantity, minimum;
    const char* state;
  } states[] = {{0, 5, "out"},      {5, 5, "low"},       {6, 5, "ok"},   {3, 0, "ok"},
                {3, nullptr, "ok"}, {nullptr, 0, "out"}, {-2, 0, "out"}, {"4,5", "5", "low"}};
  for (const auto& c : states) {
    EXPECT_EQ(ps::stock_state(c.quantity, c.minimum), c.state) << c.quantity << " " << c.minimum;
  }
  // The product is taken in exact decimals and rounded half up to the cent: 3 x 0.335 is 1.005 and
  // gives 1.01, where binary doubles fall just short and would give 1.00. A negative quantity or a
  // missing cost is worth 0.
  const struct {
    json quantity, cost;
    double value;
  } values[] = {{3, 0.335, 1.01},  {1, 0.125, 0.13}, {2.5, 4, 10.0},      {-1, 10, 0.0},
                {5, nullptr, 0.0}, {5, 0, 0.0},      {0.001, 4.995, 0.0}, {1.005, 1, 1.01}};
  for (const auto& c : values) {
    EXPECT_EQ(ps::stock_value(c.quantity, c.cost), c.value) << c.quantity << " " << c.cost;
  }
}

// A whole number stored as 7.0 is read as 7, but the text 7.0 is refused, and so are booleans.
TEST(PageReaders, IntegersQuantitiesAndDecimalsReadOrGiveNone) {
  const struct {
    json value;
    std::optional<int64_t> integer;
  } ints[] = {{7, 7},
              {"7", 7},
              {7.0, 7},
              {" -3 ", -3},
              {"7.0", std::nullopt},
              {7.5, std::nullopt},
              {true, std::nullopt},
              {nullptr, std::nullopt},
              {"1_0", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(ps::int_or_none(c.value), c.integer) << c.value;
  // Quantities round to three decimals, so 0,0004 reads as 0, which is a value and not a failure.
  // A caller that needs more than zero must check that itself. Dot and comma together are refused
  // here, although parse_quantity of the file import accepts 1.000,5.
  const struct {
    json value;
    std::optional<json> quantity;
  } quantities[] = {{"2,5", 2.5},
                    {"3.0", 3},
                    {"1,23456", 1.235},
                    {"0,0004", 0},
                    {"1.234,5", std::nullopt},
                    {"nan", std::nullopt},
                    {"inf", std::nullopt},
                    {true, std::nullopt},
                    {"abc", std::nullopt}};
  for (const auto& c : quantities) {
    const auto read = ps::qty_or_none(c.value);
    // Turns the optional quantity into an optional json, so that a refused text and a quantity of
    // zero stay apart in the comparison.
    EXPECT_EQ(read ? std::optional(read->to_json()) : std::nullopt, c.quantity) << c.value;
  }
  // Null and the empty string mean a cost of 0, but a string of blanks is refused. A cost typed as
  // spaces is thus reported instead of being saved as zero.
  const struct {
    json value;
    std::optional<double> number;
  } floats[] = {{nullptr, 0.0},
                {"", 0.0},
                {"1,25", 1.25},
                {"  ", std::nullopt},
                {"1.000,5", std::nullopt},
                {"nan", std::nullopt},
                {"inf", std::nullopt},
                {2, 2.0},
                {"1e2", 100.0}};
  for (const auto& c : floats) EXPECT_EQ(ps::float_or_none(c.value), c.number) << c.value;
}

class PurchasesServiceTest : public PurchasesTest {};

// The first payload breaks both the name and the email rule and must answer name_required, which
// fixes the order of the checks. The text "0" is looked up as an id and not found, whereas the
// number 0 further down creates a new supplier.
TEST_F(PurchasesServiceTest, SupplierSavesAreCheckedInOrder) {
  const struct {
    json payload;
    json answer;
  } refusals[] = {
      {{{"name", "   "}, {"email", "nada"}}, {{"ok", false}, {"reason", "name_required"}}},
      {{{"name", "Ana"}, {"email", "nada"}}, {{"ok", false}, {"reason", "bad_email"}}},
      {{{"name", "Ana"}, {"id", "0"}}, {{"ok", false}, {"reason", "not_found"}}},
      {{{"name", "Ana"}, {"id", 55}}, {{"ok", false}, {"reason", "not_found"}}},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(service().save_supplier(c.payload), c.answer) << c.payload;
  EXPECT_EQ(value("SELECT COUNT(*) FROM suppliers"), 0);

  // The empty email passes, since only a filled one is checked. The name is trimmed at its ends,
  // while the nif loses its inner spaces too and is put in upper case.
  const json saved = service().save_supplier(
      {{"id", 0}, {"name", " Ana "}, {"email", ""}, {"nif", "  b 12 345 678 "}, {"phone", "600"}});
  ASSERT_EQ(saved["ok"], true);
  const json stored = db().get_supplier(saved["id"].get<int64_t>());
  EXPECT_EQ(stored["name"], "Ana");
  EXPECT_EQ(stored["nif"], "B12345678");
  EXPECT_EQ(stored["phone"], "600");
  // Saving with the id just returned updates that supplier, as the next read through the same id
  // shows.
  EXPECT_EQ(
      service().save_supplier({{"id", saved["id"]}, {"name", "Ana"}, {"nif", "fr 123"}})["ok"],
      true);
  EXPECT_EQ(db().get_supplier(saved["id"].get<int64_t>())["nif"], "FR123");
  EXPECT_THROW(service().save_supplier({{"name", "Ana"}, {"id", "abc"}}), std::invalid_argument);
}

// Several payloads are wrong in more than one way, so the reason returned shows which check ran
// first: supplier, then date, then whether the supplier is active, then lines. If the order
// changed, the user would be told of a different fault.
TEST_F(PurchasesServiceTest, NoteSavesCheckSupplierDateAndActivityBeforeTheLines) {
  const int64_t s = supplier("Activo");
  const int64_t idle = supplier("Parado", false);
  // An unknown product code, which should surface only once the checks before the lines have
  // passed.
  const json bad_lines = json::array({{{"product_code", "NOPE"}, {"quantity", 1}}});
  const struct {
    json payload;
    const char* reason;
  } cases[] = {
      {{{"supplier_id", "7.0"}, {"date", "nada"}}, "supplier_required"},
      {{{"supplier_id", 7.5}}, "supplier_required"},
      {{{"supplier_id", 999}}, "supplier_required"},
      {{{"date", "x"}}, "supplier_required"},
      {{{"supplier_id", s}, {"date", "31/02/2026"}, {"lines", bad_lines}}, "bad_date"},
      {{{"supplier_id", idle}, {"lines", bad_lines}}, "supplier_inactive"},
      {{{"supplier_id", double(s)}, {"lines", bad_lines}}, "bad_line"},
  };
  // The last case passes the id as a double. Being whole it is accepted, so the answer is about
  // the line, while 7.5 counts as no supplier at all.
  for (const auto& c : cases)
    EXPECT_EQ(service().save_delivery_note(c.payload)["reason"], c.reason) << c.payload;
  EXPECT_EQ(value("SELECT COUNT(*) FROM delivery_notes"), 0);

  // An empty date is today's local date; the supplier id may come as text.
  utils::ScopedFakeClock clock(sys_days(2026y / 3 / 14) + 12h);
  // The fake time is noon UTC, far enough from midnight that the local date stays 14 March in most
  // time zones. The payload has no lines, which is valid for a draft.
  const json saved = service().save_delivery_note(
      {{"supplier_id", std::to_string(s)}, {"date", ""}, {"number", " A-1 "}, {"notes", " ok "}});
  ASSERT_EQ(saved["ok"], true) << saved;
  const json note = db().get_delivery_note(saved["id"].get<int64_t>());
  EXPECT_EQ(note["date"], "2026-03-14");
  EXPECT_EQ(note["number"], "A-1");
  EXPECT_EQ(note["notes"], "ok");
  EXPECT_EQ(note["lines"], json::array());

  // A draft of a supplier made inactive since can still be saved.
  const int64_t idle_note = draft(idle, json::array());
  // The same inactive supplier was refused above for a payload without an id. Here the id points
  // to a note that already belongs to it.
  EXPECT_EQ(service().save_delivery_note(
                {{"id", idle_note}, {"supplier_id", idle}, {"date", "31.12.26"}})["ok"],
            true);
  EXPECT_EQ(db().get_delivery_note(idle_note)["date"], "2026-12-31");
}

TEST_F(PurchasesServiceTest, EachBadLineNamesItsPositionAndField) {
  product("P1", "Patata");
  const json good = {{"description", "ok"}, {"quantity", 1}};
  // Puts the line under test at index 1, between a good line and another bad one. An answer with
  // index 1 then shows that positions count from zero and that checking stops at the first fault.
  auto with = [&](json line) {
    json lines = json::array({good, line, {{"quantity", 0}}});
    json clean;
    return service().validate_lines(lines, clean);
  };
  // The code p1 fails although P1 exists, because codes are compared with their case. The quantity
  // 0,0004 can be read but rounds to 0, and a quantity must be above zero. An expiry that cannot
  // be read is an error here, where the file import drops and counts the row.
  const struct {
    json line;
    const char* field;
  } cases[] = {
      {{{"product_code", "p1"}, {"quantity", 1}}, "product_code"},
      {{{"description", "  "}, {"quantity", 1}}, "description"},
      {{{"description", "x"}, {"quantity", "0,0004"}}, "quantity"},
      {{{"description", "x"}, {"quantity", "nan"}}, "quantity"},
      {{{"description", "x"}, {"quantity", true}}, "quantity"},
      {{{"description", "x"}, {"quantity", -1}}, "quantity"},
      {{{"description", "x"}, {"quantity", 1}, {"unit_cost", -1}}, "unit_cost"},
      {{{"description", "x"}, {"quantity", 1}, {"unit_cost", "  "}}, "unit_cost"},
      {{{"description", "x"}, {"quantity", 1}, {"unit_cost", "nan"}}, "unit_cost"},
      {{{"description", "x"}, {"quantity", 1}, {"unit_cost", "inf"}}, "unit_cost"},
      {{{"description", "x"}, {"quantity", 1}, {"expiry", "12/31/2026"}}, "expiry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with(c.line),
              json({{"ok", false}, {"reason", "bad_line"}, {"index", 1}, {"field", c.field}}))
        << c.line;
  }
  json clean;
  // A null answer means no fault, and the cleaned lines come back through the second argument.
  const json failure = service().validate_lines(json::array({{{"product_code", " P1 "},
                                                              {"quantity", "2,5"},
                                                              {"unit_cost", "1,25"},
                                                              {"lot", " L1 "},
                                                              {"x", 1}},
                                                             {{"description", "Portes"},
                                                              {"quantity", 4.0},
                                                              {"unit_cost", nullptr},
                                                              {"expiry", "31/12/26"}}}),
                                                clean);
  EXPECT_TRUE(failure.is_null());
  // Cleaning gives both lines the same six keys. The description missing from the first is filled
  // in from the product, the unknown key x is gone, a null cost is 0.0 and a missing expiry is
  // null, not an empty string.
  EXPECT_EQ(clean, json::array({{{"product_code", "P1"},
                                 {"description", "Patata"},
                                 {"quantity", 2.5},
                                 {"unit_cost", 1.25},
                                 {"lot", "L1"},
                                 {"expiry", nullptr}},
                                {{"product_code", ""},
                                 {"description", "Portes"},
                                 {"quantity", 4},
                                 {"unit_cost", 0.0},
                                 {"lot", ""},
                                 {"expiry", "2026-12-31"}}}));
}

// A negative page becomes 0, but a page past the end is kept and has no rows. A supplier id of 0
// and a blank query mean no filter, while an unknown status matches nothing instead of being
// ignored.
TEST_F(PurchasesServiceTest, NoteListsArePagedByFifty) {
  const int64_t s = supplier();
  for (int i = 0; i < 3; ++i) draft(s, json::array());
  const struct {
    json filters;
    int64_t page;
    size_t rows;
  } cases[] = {{nullptr, 0, 3},
               {{{"page", -3}}, 0, 3},
               {{{"page", 2}}, 2, 0},
               {{{"supplier_id", 0}, {"status", "draft"}, {"query", "  "}}, 0, 3},
               {{{"status", "borrador"}}, 0, 0}};
  for (const auto& c : cases) {
    const json answer = service().list_delivery_notes(c.filters);
    EXPECT_EQ(answer["page"], c.page);
    EXPECT_EQ(answer["page_size"], 50);
    EXPECT_EQ(answer["rows"].size(), c.rows) << c.filters;
  }
  // An unknown id is answered as not_found, while text that is no integer throws.
  EXPECT_EQ(service().get_delivery_note(12345), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_THROW(service().post_delivery_note("x"), std::invalid_argument);
}

TEST_F(PurchasesServiceTest, TheOverviewTotalsEveryStockProductWhateverTheFilters) {
  product("S1", "Straße", 5, true, 2.0, 10);
  product("N1", "Nuez", -3, true, nullptr);
  product("H1", "Harina", 2.5, true, 0);
  product("X1", "Sin control", 100, false, 9.0);
  // X1 has no stock control and is left out altogether. Units are 5 + 2.5 = 7.5, so the -3 of N1
  // counts as nothing and is not subtracted. The value is 5 x 2 = 10. A null cost and a cost of 0
  // both count as no_cost.
  const json expected_totals = {{"products", 3}, {"units", 7.5}, {"value", 10.0},
                                {"low", 1},      {"out", 1},     {"no_cost", 2}};
  const struct {
    std::string query, state;
    std::vector<std::string> codes;
  } cases[] = {
      {"", "", {"H1", "N1", "S1"}}, {"STRASSE", "", {"S1"}}, {"   ", "", {"H1", "N1", "S1"}},
      {"h1", "", {"H1"}},           {"", "low", {"S1"}},     {"", "perdido", {}}};
  for (const auto& c : cases) {
    const json answer = service().stock_overview(c.query, c.state);
    // The totals are compared for every filter, since they describe the whole stock and not the
    // rows listed.
    EXPECT_EQ(answer["totals"], expected_totals);
    std::vector<std::string> codes;
    for (const json& row : answer["rows"]) codes.push_back(row["code"]);
    EXPECT_EQ(codes, c.codes) << c.query << "/" << c.state;
  }
  const json row = service().stock_overview("S1")["rows"][0];
  EXPECT_EQ(row["state"], "low");
  EXPECT_EQ(row["value"], 10.0);
  // An empty catalogue must still give zeros under the same keys, not nulls.
  exec("DELETE FROM products");
  EXPECT_EQ(
      service().stock_overview()["totals"],
      json(
          {{"products", 0}, {"units", 0}, {"value", 0.0}, {"low", 0}, {"out", 0}, {"no_cost", 0}}));
}

TEST_F(PurchasesServiceTest, ACountSetsEveryLineOrNone) {
  product("A", "Arroz", 10);
  product("B", "Bolsa", 4);
  product("C", "Cesta", 1);
  product("X", "Sin control", 1, false);
  // Lines with a blank or missing count are skipped, and if none is left the answer is empty.
  // Codes are not trimmed, so " B" is unknown. A product listed twice is refused at its second
  // place, index 2 in the last case, as two counts of one product would contradict each other.
  const struct {
    json counts;
    json answer;
  } refusals[] = {
      {json::array(), {{"ok", false}, {"reason", "empty"}}},
      {json::array({{{"code", "A"}, {"counted", " "}}, {{"code", "B"}}}),
       {{"ok", false}, {"reason", "empty"}}},
      {json::array({{{"code", "A"}, {"counted", 1}}, {{"code", "B"}, {"counted", -1}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 1}, {"code", "B"}}},
      {json::array({{{"counted", true}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 0}, {"code", ""}}},
      // The position is the caller's, also for a fault the store finds.
      {json::array({{{"code", "A"}, {"counted", ""}}, {{"code", "ZZ"}, {"counted", 1}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 1}, {"code", "ZZ"}}},
      {json::array({{{"code", "A"}, {"counted", 1}}, {{"code", " B"}, {"counted", 1}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 1}, {"code", " B"}}},
      {json::array({{{"code", "A"}, {"counted", 1}}, {{"code", "X"}, {"counted", 1}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 1}, {"code", "X"}}},
      {json::array({{{"code", "A"}, {"counted", 5}},
                    {{"code", "B"}, {"counted", 1}},
                    {{"code", "A"}, {"counted", 7}}}),
       {{"ok", false}, {"reason", "bad_line"}, {"index", 2}, {"code", "A"}}},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(service().apply_stock_count(c.counts), c.answer) << c.counts;
  // Several refused counts begin with a valid line for A, so an empty movement list shows that the
  // lines are applied together or not at all.
  EXPECT_EQ(movements(), json::array());

  // A goes from 10 to 0 and C from 1 to 1.5. B's 4.0004 rounds to the 4 already on hand, so it is
  // counted but not changed and leaves no movement.
  EXPECT_EQ(service().apply_stock_count(json::array({{{"code", "A"}, {"counted", 0}},
                                                     {{"code", "B"}, {"counted", "4.0004"}},
                                                     {{"code", "C"}, {"counted", "1,5"}}})),
            json({{"ok", true}, {"counted", 3}, {"changed", 2}}));
  EXPECT_EQ(movements(), json({{"A", -10, "recuento", "count", "", 0},
                               {"C", 0.5, "recuento", "count", "", 1.5}}));
}

TEST_F(PurchasesServiceTest, ExpiryIsListedByUrgencyAgainstTheLocalDate) {
  const int64_t s = supplier("Lácteos");
  // The dates lie on both sides of the edges seen from 14 March: yesterday, today, the seventh day
  // and the eighth. The last line has no expiry and must not be listed.
  const json lines =
      json::array({{{"description", "hoy"}, {"quantity", 1}, {"expiry", "2026-03-14"}},
                   {{"description", "siete"}, {"quantity", 1}, {"expiry", "2026-03-21"}},
                   {{"description", "ocho"}, {"quantity", 1}, {"expiry", "2026-03-22"}},
                   {{"description", "ayer"}, {"quantity", 1}, {"expiry", "2026-03-13"}},
                   {{"description", "sin"}, {"quantity", 1}}});
  // Three notes carry the same lines, but just this one stays posted. If the draft or the voided
  // note were read as well, each description would show up more than once.
  const int64_t posted = draft(s, lines, "P-1");
  ASSERT_TRUE(db().post_delivery_note(posted)["ok"]);
  draft(s, lines);
  const int64_t voided = draft(s, lines);
  ASSERT_TRUE(db().post_delivery_note(voided)["ok"]);
  ASSERT_TRUE(db().void_delivery_note(voided)["ok"]);

  utils::ScopedFakeClock clock(sys_days(2026y / 3 / 14) + 10h);
  // Flattens each row to its description, days left and severity, so one comparison checks content
  // and order.
  auto listed = [&](const json& days) {
    std::vector<std::string> out;
    const json answer = service().expiring(days);
    for (const json& row : answer["rows"]) {
      out.push_back(row["description"].get<std::string>() + " " + row["days_left"].dump() + " " +
                    row["severity"].get<std::string>());
    }
    return out;
  };
  // The seventh day belongs to the window and the eighth does not. Overdue goods are listed
  // whatever the window, and a null window has no upper limit.
  EXPECT_EQ(listed(7), (std::vector<std::string>{"ayer -1 overdue", "hoy 0 week", "siete 7 week"}));
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{"ayer -1 overdue", "hoy 0 week",
                                                       "siete 7 week", "ocho 8 later"}));
  for (const int64_t window : ps::EXPIRY_WINDOWS)
    EXPECT_EQ(listed(window).front(), "ayer -1 overdue");
  // Only the windows in EXPIRY_WINDOWS are accepted, and any other number is refused instead of
  // rounded to one of them.
  EXPECT_EQ(service().expiring(10), json({{"ok", false}, {"reason", "bad_window"}}));
  // A date passed in replaces the clock: from 21 March, the goods of 13 March are 8 days overdue.
  const json row = service().expiring(7, 2026y / 3 / 21)["rows"][0];
  EXPECT_EQ(row["days_left"], -8);
  EXPECT_EQ(row["note_number"], "P-1");
  EXPECT_EQ(row["supplier_name"], "Lácteos");
  EXPECT_EQ(row["product_name"], "");
}

}  // namespace
}  // namespace qv::services
