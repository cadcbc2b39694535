#include "services/store/price_list_schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

class PriceListSchemaTest : public testing::StoreTest {
 protected:
  // The database as it was before price lists: no list tables, no customer link.
  void make_old() const {
    exec("DROP TABLE price_list_items");
    exec("DROP TABLE price_lists");
    exec("ALTER TABLE customers DROP COLUMN price_list_id");
  }
  bool has_link() const {
    return !value("SELECT 1 FROM pragma_table_info('customers') WHERE name = 'price_list_id'")
                .is_null();
  }
  std::string dump_schema() const {
    return qv::testing::run_command("sqlite3 '" + db_file() + "' .schema").output;
  }
};

TEST_F(PriceListSchemaTest, AnOldDatabaseGainsTheTablesAndTheLinkOnce) {
  exec("INSERT INTO customers (nif, name) VALUES ('B1', 'Uno')");
  make_old();
  ASSERT_FALSE(has_link());
  StorageService upgraded(db_file());
  EXPECT_TRUE(has_link());
  EXPECT_EQ(value("SELECT COUNT(*) FROM price_lists"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM price_list_items"), 0);
  EXPECT_TRUE(value("SELECT price_list_id FROM customers WHERE nif = 'B1'").is_null());
  const std::string schema = dump_schema();
  StorageService again(db_file());
  EXPECT_EQ(dump_schema(), schema);
}

// Another writer holds the database: the column cannot be added, and that is an error, never a
// start that carries on without it.
TEST_F(PriceListSchemaTest, ALockedDatabaseFailsRatherThanLeaveTheLinkMissing) {
  make_old();
  exec("CREATE TABLE price_lists (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE price_list_items (list_id INTEGER)");
  Connection writer = conn();
  writer.begin_immediate();
  writer.execute("INSERT INTO customers (nif, name) VALUES ('B2', 'Dos')");
  Connection schema = Connection::open(db_file(), std::chrono::milliseconds(0));
  EXPECT_THROW(init_price_list_schema(schema), utils::sqlite::OperationalError);
  writer.rollback();
  EXPECT_FALSE(has_link());
  init_price_list_schema(schema);
  EXPECT_TRUE(has_link());
}

}  // namespace
}  // namespace qv::services
