/*
 * Exercises the ledger's storage layer by itself, writing through LedgerStorage to a SQLite file
 * and checking what comes back, either through its readers or through raw SQL. Most entries go in
 * through helpers that open their own write, while some tests also hold a connection whose changes
 * must be committed before others can see them. Storage checks the shape and balance of lines, but
 * it needs neither a book nor known accounts to take an entry.
 */
#include "services/ledger/ledger_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "ledger_test_support.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using utils::sqlite::Connection;

class LedgerStorageTest : public testing::LedgerTest {
 protected:
  LedgerStorage& storage() { return ledger().store(); }
  int64_t book(const json& config = json::object()) {
    return storage().write([&](Connection& c) {
      return storage().create_book(c, ISSUER, "pgc_pymes", "2024-01-01", "EUR", config);
    });
  }
  // Runs in a write of its own and returns the new entry's id. A test that has pending changes on
  // another connection has to commit them first, because SQLite admits one writer at a time.
  int64_t entry(const json& fields, const json& lines) {
    return storage().write([&](Connection& c) { return storage().insert_entry(c, fields, lines); });
  }
  static json base_entry(int64_t source_id = 1) {
    return {{"issuer_nif", ISSUER},
            {"entry_date", "2024-02-01"},
            {"source_type", "invoice"},
            {"source_id", source_id}};
  }
  // Balanced by construction: 5 gives a debit of 5 on 430 and a credit of 5 on 700.
  static json pair_lines(int64_t cents) {
    return json::array(
        {{{"account", "430"}, {"debit", cents}}, {{"account", "700"}, {"credit", cents}}});
  }
};

TEST_F(LedgerStorageTest, StoredConfigurationsReadBackAsMapsWithTheRoleFallback) {
  // The keys are given out of order on purpose of the next check: the stored text has them sorted,
  // "ñ" last because its UTF-8 bytes lie above ASCII, and not escaped.
  book({{"posting", {{"output_vat", "477"}, {"output_vat_self_assessed", ""}}},
        {"ñ", "é"},
        {"a", 1}});
  EXPECT_EQ(
      value("SELECT config_json FROM ledger_books"),
      R"({"a": 1, "posting": {"output_vat": "477", "output_vat_self_assessed": ""}, "ñ": "é"})");
  // The row keeps the empty string; the code is filled in on reading, here the same one output_vat
  // holds.
  EXPECT_EQ(storage().get_book(ISSUER)["config"]["posting"]["output_vat_self_assessed"], "477");
  // The issuer is matched case-sensitively, so the lower-case form finds no book.
  EXPECT_TRUE(storage().get_book("b12345678").is_null());
  EXPECT_TRUE(storage().get_book("OTHER").is_null());

  // Text that is not a JSON object reads as an empty map instead of failing. Roles are added only
  // where "posting" is itself a map: "{}" stays empty and the array is returned untouched. In the
  // last case output_vat is present but empty, and it stays empty while the three absent roles
  // appear.
  for (const auto& [stored, config] :
       {std::pair<json, json>{"{}", json::object()},
        {"", json::object()},
        {"{not json", json::object()},
        {"[1, 2]", json::object()},
        {"7", json::object()},
        {"null", json::object()},
        {R"({"posting": ["430"]})", {{"posting", {"430"}}}},
        // A map stored before the rounding and advance roles reads them as the chart gives them.
        {R"({"posting": {"output_vat": ""}})",
         {{"posting",
           {{"output_vat", ""},
            {"rounding_loss", "669"},
            {"rounding_gain", "769"},
            {"customer_advances", "438"}}}}}}) {
    // Written by raw SQL because create_book takes a JSON value and could not store broken text.
    exec("UPDATE ledger_books SET config_json = ?", {stored});
    EXPECT_EQ(storage().get_book(ISSUER)["config"], config) << stored;
  }
  EXPECT_EQ(storage().list_books().size(), 1u);
}

TEST_F(LedgerStorageTest, UpdateBookTakesOnlyItsFourFieldsAndWritesNothingOtherwise) {
  book();
  EXPECT_FALSE(storage().update_book(ISSUER, nullptr, {}));
  // One unknown field refuses the whole call, so the valid lock_date beside it is not written
  // either, as the next check shows.
  EXPECT_THROW(
      storage().update_book(ISSUER, nullptr, {{"lock_date", "2024-03-31"}, {"template", "x"}}),
      std::invalid_argument);
  EXPECT_EQ(value("SELECT lock_date FROM ledger_books"), "");
  EXPECT_TRUE(storage().update_book(ISSUER, nullptr, {{"lock_date", "2024-03-31"}}));
  // False here means that no book matched the issuer.
  EXPECT_FALSE(storage().update_book("B0", nullptr, {{"lock_date", "2024-03-31"}}));
  // An issuer has one book; a second create fails on the database constraint and leaves the first
  // in place.
  EXPECT_THROW(book(), utils::sqlite::IntegrityError);
  EXPECT_EQ(count("ledger_books"), 1);
  EXPECT_TRUE(std::regex_match(storage().get_book(ISSUER)["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST_F(LedgerStorageTest, AccountsKeepTheirDefaultsFlagsAndUse) {
  book();
  Connection c = conn();
  storage().insert_account(c, ISSUER, {{"code", "430"}, {"type", "asset"}});
  // An explicit null is not the same as a missing field: postable defaults to true when absent,
  // but null reads back as false.
  storage().insert_account(c, ISSUER, {{"code", "4300"}, {"type", "asset"}, {"postable", nullptr}});
  EXPECT_THROW(storage().insert_account(c, ISSUER, {{"code", "430"}, {"type", "asset"}}),
               utils::sqlite::IntegrityError);
  json account = storage().get_account(c, ISSUER, "430");
  EXPECT_EQ(account["name"], "");
  EXPECT_EQ(account["postable"], true);
  EXPECT_EQ(account["system"], false);
  EXPECT_EQ(account["active"], true);
  EXPECT_EQ(storage().get_account(c, ISSUER, "4300")["postable"], false);
  // The code cannot be changed this way: "code" is ignored while postable is applied, so the
  // account is still found under 430.
  EXPECT_TRUE(storage().update_account(c, ISSUER, "430", {{"postable", false}, {"code", "9"}}));
  EXPECT_EQ(storage().get_account(c, ISSUER, "430")["postable"], false);
  // With no known field left there is nothing to update and the answer is false, whereas
  // update_book throws on an unknown field.
  EXPECT_FALSE(storage().update_account(c, ISSUER, "430", {{"unknown", 1}}));
  // The list is read through c because its inserts are not committed yet and another connection
  // would not see them.
  EXPECT_EQ(storage().list_accounts(ISSUER, &c)[0]["code"], "430");  // 430 before 4300
  c.commit();

  // Neither 4300000001 nor 700 was inserted as an account above; storage accepts the lines all the
  // same.
  const int64_t id = entry(base_entry(), json::array({{{"account", "4300000001"}, {"debit", 5}},
                                                      {{"account", "700"}, {"credit", 5}}}));
  Connection d = conn();
  storage().mark_reversed(d, id);
  EXPECT_TRUE(storage().account_used(d, ISSUER, "700"));   // on a reversed entry only
  EXPECT_FALSE(storage().account_used(d, ISSUER, "430"));  // parent of a used code
  EXPECT_FALSE(storage().account_used(d, "B0", "700"));
  EXPECT_FALSE(storage().delete_account(d, ISSUER, "999"));
  // Use is judged by exact code, so the line on 4300000001 does not hold back the deletion of
  // 4300.
  EXPECT_TRUE(storage().delete_account(d, ISSUER, "4300"));
}

TEST_F(LedgerStorageTest, InsertEntryRefusesUnbalancedOrMalformedLinesBeforeAnyStatement) {
  json three = pair_lines(5);
  three.push_back({{"account", "1"}, {"debit", 1}});
  const struct {
    json lines;
    const char* reason;
    json details;
  } cases[] = {
      {three, "unbalanced", {{"debit", 6}, {"credit", 5}}},
      {json::array({{{"account", "430"}, {"debit", -5}}, {{"account", "700"}, {"credit", -5}}}),
       "bad_line", json::object()},
      {json::array({{{"account", "430"}, {"debit", 5}, {"credit", 5}}}), "bad_line",
       json::object()}};
  for (const auto& row : cases) {
    try {
      entry(base_entry(), row.lines);
      ADD_FAILURE() << row.lines.dump();
    } catch (const LedgerError& error) {
      EXPECT_EQ(error.reason(), row.reason);
      EXPECT_EQ(error.details(), row.details);
    }
  }
  EXPECT_EQ(count("ledger_entries"), 0);
  EXPECT_EQ(count("ledger_lines"), 0);
}

TEST_F(LedgerStorageTest, EntriesReadBackWithDefaultsWarningsAndOrderedLines) {
  // An entry without lines is accepted, as zero balances zero. The null source_id is read back as
  // 0.
  const int64_t bare = entry({{"issuer_nif", ISSUER},
                              {"entry_date", "2024-02-01"},
                              {"source_type", "manual"},
                              {"source_id", nullptr}},
                             json::array());
  // The lines balance at 2 + 1 = 3 and are in neither account nor debit-first order, so the order
  // check below can only pass if insertion order is kept.
  const int64_t warned = entry({{"issuer_nif", ISSUER},
                                {"entry_date", "2024-01-15"},
                                {"source_type", "invoice"},
                                {"source_id", 2},
                                {"warnings", {"no_vat", "rounded"}}},
                               json::array({{{"account", "C"}, {"credit", 3}, {"memo", "m"}},
                                            {{"account", "A"}, {"debit", 2}},
                                            {{"account", "B"}, {"debit", 1}, {"party_nif", "X"}}}));
  Connection c = conn();
  const json first = storage().get_entry(c, bare);
  EXPECT_EQ(first["kind"], "post");
  EXPECT_EQ(first["source_id"], 0);
  EXPECT_TRUE(first["reverses_entry_id"].is_null());
  EXPECT_EQ(first["warnings"], json::array());
  EXPECT_EQ(first["lines"], json::array());
  EXPECT_EQ(first["reversed"], false);
  const json second = storage().get_entry(c, warned);
  // Warnings are one comma-joined text in the table and become an array again on reading.
  EXPECT_EQ(value("SELECT warnings FROM ledger_entries WHERE id = ?", {warned}), "no_vat,rounded");
  EXPECT_EQ(second["warnings"], json({"no_vat", "rounded"}));
  std::vector<std::string> order;
  for (const json& line : second["lines"]) order.push_back(line["account_code"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(second["lines"][2]["line_no"], 3);
  EXPECT_TRUE(storage().get_entry(c, 999).is_null());
}

TEST_F(LedgerStorageTest, ActiveEntryAndPagedListsAndManyLines) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 1200; ++i) {
    // Even i are dated the first and odd i the second, 600 each, and the amount i + 1 identifies
    // the entry.
    ids.push_back(entry({{"issuer_nif", ISSUER},
                         {"entry_date", i % 2 ? "2024-01-02" : "2024-01-01"},
                         {"source_type", "manual"}},
                        pair_lines(i + 1)));
  }
  Connection c = conn();
  std::reverse(ids.begin(), ids.end());
  // 1200 ids in one call are more than the 999 bound parameters that older SQLite builds allow in
  // a statement by default.
  const auto lines = storage().entry_lines(c, ids);
  EXPECT_EQ(lines.size(), 1200u);
  for (const auto& [id, list] : lines) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["line_no"], 1);
  }
  // A limit of 0 means no limit, and the offset of 10 then has no effect.
  EXPECT_EQ(storage().list_entries(ISSUER, "", "", "", 0, 10).size(), 1200u);
  const auto page = storage().list_entries(ISSUER, "", "", "", 5, 10);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0]["entry_date"], "2024-01-01");
  // Entries come by date, then in insertion order. Those dated the first hold 1, 3, 5 and so on,
  // so skipping ten leads to i = 20, which is 21 cents.
  EXPECT_EQ(page[0]["lines"][0]["debit_cents"], 21);  // the 11th entry dated the first
  EXPECT_EQ(storage().list_entries(ISSUER, "2024-01-02").size(), 600u);
  EXPECT_EQ(storage().list_entries(ISSUER, "", "", "invoice").size(), 0u);

  const int64_t live = entry(base_entry(9), pair_lines(1));
  json reversal = base_entry(9);
  reversal["kind"] = "reversal";
  reversal["reverses_entry_id"] = live;
  // The reversal shares the source of the entry it reverses. active_entry has to pass over both,
  // or the source would still seem to have a live entry.
  entry(reversal, pair_lines(1));
  storage().mark_reversed(c, live);
  // Ends the write on c so that the replacement can be inserted through its own connection.
  c.commit();
  EXPECT_TRUE(storage().active_entry(c, "invoice", 9).is_null());
  const int64_t replacement = entry(base_entry(9), pair_lines(2));
  EXPECT_EQ(storage().active_entry(c, "invoice", 9)["id"], replacement);
  EXPECT_TRUE(storage().active_entry(c, "invoice", 9, std::string("B0")).is_null());
}

TEST_F(LedgerStorageTest, TheQueueKeepsFirstQueuedOrder) {
  Connection c = conn();
  // The second "A" is already queued and keeps its first place instead of adding a row.
  for (const char* type : {"A", "B", "C", "A"}) storage().enqueue(c, type, 1);
  c.commit();
  // queued takes no connection, so it sees only what c has committed.
  auto types = [&](int64_t limit) {
    std::vector<std::string> out;
    for (const QueueItem& item : storage().queued(limit)) out.push_back(item.source_type);
    return out;
  };
  EXPECT_EQ(types(2), (std::vector<std::string>{"A", "B"}));
  storage().dequeue(c, "A", 1);
  // Once dequeued, "A" counts as new and goes to the end. Dequeuing the absent "Z" changes
  // nothing.
  storage().enqueue(c, "A", 1);
  storage().dequeue(c, "Z", 1);
  c.commit();
  EXPECT_EQ(types(200), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(storage().queue_size(), 3);
}

}  // namespace
}  // namespace qv::services
