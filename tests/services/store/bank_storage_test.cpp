/*
 * Exercises how BankStorage keeps imported bank statements and their movements, and how movements
 * are tied to invoices. The fixture opens a fresh store for each test and builds the BankStorage
 * on it; tests then write through that object and read back through its lists and getters, or
 * count rows with plain SQL. A movement's fingerprint is its identity throughout: it decides
 * whether an import adds a row. Statuses and match columns are separate state, and the last test
 * walks one movement through both.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

class BankStorageTest : public qv::testing::IsolatedTest {
 protected:
  // The base class is set up before the store opens and torn down after it closes, so the store
  // lives wholly inside the isolated environment. The BankStorage is built on *store_, hence it is
  // created after the store and released before it.
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<StorageService>();
    bank_ = std::make_unique<BankStorage>(*store_);
  }
  void TearDown() override {
    bank_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  // Movements made here differ by fingerprint alone unless the caller says otherwise. One date
  // fills both op_date and value_date, so an ordering test cannot tell which of them is used.
  json movement(const std::string& fingerprint, bool credit = true,
                const std::string& value_date = "2026-12-05") const {
    return {{"fingerprint", fingerprint},
            {"iban", "ES5812345678010123456789"},
            {"op_date", value_date},
            {"value_date", value_date},
            {"concept", "02"},
            {"is_credit", credit},
            {"amount", 120.5},
            {"text", "PAGO F-7"}};
  }
  // The name is joined into the SQL because an identifier cannot be bound; callers pass literals.
  int64_t rows(const std::string& table) const {
    return store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT COUNT(*) FROM " + table).get<int64_t>();
    });
  }

  std::unique_ptr<StorageService> store_;
  std::unique_ptr<BankStorage> bank_;
};

TEST_F(BankStorageTest, StatementsAndMovementsKeepTheirValues) {
  // Fixes the import time, so the year in imported_at can be compared exactly.
  const utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2041} / 3 / 5}};
  // Balances arrive in mixed forms: the text "100.5" is stored as the number 100.5 and null as
  // 0.0. new_count is not given and must come out as 0.
  const int64_t statement = bank_->add_statement({{"iban", "ES58"},
                                                  {"account_name", "Cuenta ñ"},
                                                  {"opening_balance", "100.5"},
                                                  {"closing_balance", nullptr},
                                                  {"movement_count", 3}});
  const auto statements = bank_->list_statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0]["id"], statement);
  EXPECT_EQ(statements[0]["account_name"], "Cuenta ñ");
  EXPECT_EQ(statements[0]["opening_balance"], 100.5);
  EXPECT_EQ(statements[0]["closing_balance"], 0.0);
  EXPECT_EQ(statements[0]["new_count"], 0);
  EXPECT_EQ(statements[0]["imported_at"].get<std::string>().substr(0, 4), "2041");
  // "nan" and "inf" are texts that common number parsers accept, so they need refusing separately
  // from a word such as "cien". The row count after the loop shows that no refused statement was
  // stored.
  for (const char* bad : {"cien", "nan", "inf"}) {
    EXPECT_THROW(bank_->add_statement({{"opening_balance", bad}}), std::invalid_argument) << bad;
  }
  EXPECT_EQ(rows("bank_statements"), 1);

  json bare = {{"fingerprint", "fp-bare"}, {"amount", ""}};
  const auto id = bank_->add_movement(statement, bare);
  // The id is an optional, and dereferencing an empty one is undefined, so the test stops here if
  // nothing was added.
  ASSERT_TRUE(id);
  const json stored = bank_->get_movement(*id);
  EXPECT_EQ(stored["is_credit"], false);  // a movement without the flag is a debit
  EXPECT_EQ(stored["amount"], 0.0);
  EXPECT_EQ(stored["status"], "unmatched");
  EXPECT_TRUE(stored["invoice_id"].is_null());
  // An unknown id answers null instead of throwing. The next id is free because this test stores a
  // single movement.
  EXPECT_TRUE(bank_->get_movement(*id + 1).is_null());
}

TEST_F(BankStorageTest, AReimportAddsNothingAndLeavesTheStoredRow) {
  const auto first = bank_->add_movement(1, movement("fp-1"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(bank_->set_match(*first, 7, 9, "reference", 120.5));
  // The second import differs in statement and status, so an insert that overwrote the row would
  // show up as statement 2 or a lost match.
  EXPECT_FALSE(bank_->add_movement(2, movement("fp-1"), MOV_PAYOUT));
  const json row = bank_->get_movement(*first);
  EXPECT_EQ(row["statement_id"], 1);
  EXPECT_EQ(row["status"], "matched");
  EXPECT_EQ(row["invoice_id"], 7);
  EXPECT_EQ(rows("bank_movements"), 1);
  // Two movements without a fingerprint: the second is refused like a re-import.
  EXPECT_TRUE(bank_->add_movement(1, json::object()));
  EXPECT_FALSE(bank_->add_movement(1, json::object()));
}

TEST_F(BankStorageTest, KnownFingerprintsQueriesInChunks) {
  std::vector<std::string> asked;
  // Stores 3 of the 1201 fingerprints, those at 0, 600 and 1200, and asks for all of them. The
  // repeated "fp-0" and the blank added afterwards must not add to the answer.
  for (int i = 0; i < 1201; ++i) {
    const std::string fp = "fp-" + std::to_string(i);
    if (i % 600 == 0) {
      ASSERT_TRUE(bank_->add_movement(1, movement(fp)));
    }
    asked.push_back(fp);
  }
  asked.push_back("fp-0");
  asked.push_back("");
  const auto known = bank_->known_fingerprints(asked);
  EXPECT_EQ(known.size(), 3u);  // fp-0, fp-600, fp-1200: one in each chunk
  EXPECT_EQ(known.at("fp-1200")["fingerprint"], "fp-1200");
  EXPECT_TRUE(known.count("fp-600"));
  EXPECT_FALSE(known.count("fp-1"));
  EXPECT_TRUE(bank_->known_fingerprints({"", ""}).empty());
}

TEST_F(BankStorageTest, MatchesStatusesListsAndCounts) {
  const utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 27}};
  // b and c share a date to test the tie-break, and d is the one debit. Four movements are stored
  // but counts() gives 3, because debits are left out.
  const int64_t a = *bank_->add_movement(1, movement("a", true, "2026-12-01"));
  const int64_t b = *bank_->add_movement(1, movement("b", true, "2026-12-03"));
  const int64_t c = *bank_->add_movement(1, movement("c", true, "2026-12-03"));
  const int64_t d = *bank_->add_movement(1, movement("d", false, "2026-12-04"));
  EXPECT_EQ(bank_->counts(), (std::map<std::string, int64_t>{{"unmatched", 3}}));

  // The invoice is recorded even with the ignored status, but matched_at stays empty; b, matched
  // with the default status, gets the clock's day.
  EXPECT_TRUE(bank_->set_match(a, 11, 21, "manual", 50.0, MOV_IGNORED));
  EXPECT_EQ(bank_->get_movement(a)["matched_at"], "");
  EXPECT_TRUE(bank_->set_match(b, 11, 22, "amount", 120.5));
  EXPECT_EQ(bank_->get_movement(b)["matched_at"].get<std::string>().substr(0, 10), "2026-12-27");
  EXPECT_FALSE(bank_->set_match(999, nullptr, nullptr, ""));

  // Status names are case-sensitive, and an unknown one is refused with false, leaving c
  // unmatched.
  for (const char* bad : {"Matched", "done", ""}) EXPECT_FALSE(bank_->set_status(c, bad)) << bad;
  EXPECT_TRUE(bank_->set_status(b, MOV_UNMATCHED));
  EXPECT_EQ(bank_->get_movement(b)["invoice_id"], 11);  // the match columns stay
  EXPECT_FALSE(bank_->set_status(999, MOV_IGNORED));

  std::vector<int64_t> order;
  for (const auto& row : bank_->list_movements()) order.push_back(row["id"].get<int64_t>());
  // Newest date first, then the higher id: d (4th), c and b (both 3rd, c added later), a (1st).
  EXPECT_EQ(order, (std::vector<int64_t>{d, c, b, a}));
  order.clear();
  // The flag keeps credits alone, which drops d although it is unmatched; a is out because it is
  // ignored.
  for (const auto& row : bank_->list_movements("unmatched", true)) {
    order.push_back(row["id"].get<int64_t>());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{c, b}));
  order.clear();
  // Here the order is oldest first, and the status does not filter: a is ignored and b unmatched,
  // yet both still point at invoice 11.
  for (const auto& row : bank_->movements_for_invoice(11))
    order.push_back(row["id"].get<int64_t>());
  EXPECT_EQ(order, (std::vector<int64_t>{a, b}));
  EXPECT_EQ(bank_->counts(), (std::map<std::string, int64_t>{{"ignored", 1}, {"unmatched", 2}}));

  // Clearing a match empties every match column.
  EXPECT_TRUE(bank_->set_match(b, nullptr, nullptr, "", 0, MOV_UNMATCHED));
  // Cleared columns have different empty forms: null for the invoice id, empty text for the kind
  // and zero for the amount.
  const json cleared = bank_->get_movement(b);
  EXPECT_TRUE(cleared["invoice_id"].is_null());
  EXPECT_EQ(cleared["match_kind"], "");
  EXPECT_EQ(cleared["matched_amount"], 0.0);
}

}  // namespace
}  // namespace qv::services
