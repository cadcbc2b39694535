// Another program's statements that carry their own conflict rule (an upsert, OR ROLLBACK, OR
// FAIL, OR ABORT, REPLACE) over rows the store's triggers have already listed for their readers:
// each lands as written, in a transaction that goes on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/store/storage_test_support.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using testing::StoreTest;

class ListingConflictRulesTest : public StoreTest {};

TEST_F(ListingConflictRulesTest, AStatementsOwnConflictRuleLeavesTheListingsAlone) {
  // Books, so that every write is queued for the ledger too.
  exec(
      "INSERT INTO ledger_books (issuer_nif, template, start_date) VALUES ('B12345678', 'pgc', "
      "'2041-01-01')");
  exec(
      "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, total_vat, total_amount, "
      "due_date, hash_value) VALUES (1, '2041-01-05', 'F1', 100, 21, 121, '2041-02-05', 'h1')");
  exec(
      "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (1, "
      "'invoice', 1, 'in', 20)");
  exec("INSERT INTO spendings (id, issue_date, base, total) VALUES (1, '2041-01-06', 50, 60.5)");
  exec("INSERT INTO bank_movements (statement_id, fingerprint, amount) VALUES (1, 'f1', 30)");
  struct Case {
    std::string statement;
    std::string check;  // answers 1 once the statement landed
  };
  const std::vector<Case> cases = {
      {"INSERT INTO invoices (id, issue_date, invoice_type, total_amount, hash_value) VALUES (1, "
       "'2041-01-05', 'F1', 50, 'h1') ON CONFLICT (id) DO UPDATE SET total_amount = "
       "excluded.total_amount",
       "SELECT total_amount = 50 FROM invoices WHERE id = 1"},
      {"UPDATE OR ROLLBACK invoices SET due_date = '2041-03-01' WHERE id = 1",
       "SELECT due_date = '2041-03-01' FROM invoices WHERE id = 1"},
      {"UPDATE OR FAIL invoices SET store_id = 'S2' WHERE id = 1",
       "SELECT store_id = 'S2' FROM invoices WHERE id = 1"},
      {"INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (1, "
       "'invoice', 1, 'in', 5) ON CONFLICT (id) DO UPDATE SET amount = excluded.amount",
       "SELECT amount = 5 FROM payments WHERE id = 1"},
      {"INSERT OR ROLLBACK INTO payments (id, source_type, source_id, direction, amount) VALUES "
       "(2, 'invoice', 1, 'in', 7)",
       "SELECT COUNT(*) = 1 FROM payments WHERE id = 2"},
      {"REPLACE INTO payments (id, source_type, source_id, direction, amount) VALUES (2, "
       "'invoice', 1, 'in', 8)",
       "SELECT amount = 8 FROM payments WHERE id = 2"},
      {"UPDATE OR ABORT payments SET amount = 9 WHERE id = 2",
       "SELECT amount = 9 FROM payments WHERE id = 2"},
      {"UPDATE OR ROLLBACK spendings SET base = 70 WHERE id = 1",
       "SELECT base = 70 FROM spendings WHERE id = 1"},
      {"UPDATE OR FAIL bank_movements SET amount = 31 WHERE fingerprint = 'f1'",
       "SELECT amount = 31 FROM bank_movements WHERE fingerprint = 'f1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    utils::sqlite::Connection writer = conn();
    writer.begin();
    writer.execute("INSERT INTO sync_state (key, value) VALUES ('probe', 'kept')");
    EXPECT_NO_THROW(writer.execute(c.statement));
    writer.commit();
    EXPECT_EQ(value(c.check), 1);
    // The transaction it ran in went on: what came before it in it was kept.
    EXPECT_EQ(value("SELECT value FROM sync_state WHERE key = 'probe'"), "kept");
    exec("DELETE FROM sync_state WHERE key = 'probe'");
  }
}

}  // namespace
}  // namespace qv::services
