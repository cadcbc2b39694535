// The bridge over a real store, with the rows of tables as the sqlite3 tool prints them (to
// show that a refusal wrote nothing) and raw rows for the tables no bridge member fills.
#pragma once

#include <initializer_list>
#include <string>

#include "api/bridge_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::api {

class MasterData : public Bridge {
 protected:
  std::string rows_of(std::initializer_list<const char*> tables) {
    std::string statements;
    for (const char* table : tables) statements += std::string("SELECT * FROM ") + table + ";";
    return sqlite3(statements);
  }
  // What the sqlite3 tool prints for the statements (no double quotes in them).
  std::string sqlite3(const std::string& statements) {
    const qv::testing::CommandResult result = qv::testing::run_command(
        "sqlite3 '" + api->storage_service().db_path() + "' \"" + statements + "\"");
    EXPECT_EQ(result.status, 0) << statements;
    return result.output;
  }
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) {
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(statement, params);
      conn.commit();
    });
  }
  // Registers an issuer; the first registered one becomes the active issuer.
  void register_issuer(const char* nif, const char* name, json extra = json::object()) {
    json issuer = {{"nif", nif}, {"name", name}, {"address", "Calle Mayor 1"}};
    issuer.update(extra);
    ASSERT_TRUE(services::get_issuer_repository().add(issuer).ok) << nif;
  }
  // An own invoice row of the issuer with the series and number.
  void invoice_row(const std::string& issuer, const std::string& series, const std::string& number,
                   const std::string& origin = "") {
    sql("INSERT INTO invoices (invoice_series, invoice_number, invoice_type, issuer_nif, "
        "issuer_name, origin_device_id, generation_timestamp) VALUES (?, ?, 'F1', ?, ?, ?, ?)",
        {series, number, issuer, "Name of " + issuer, origin,
         "2025-01-01T00:" + std::to_string(10 + ++stamp_) + ":00"});
  }

 private:
  int stamp_ = 0;
};

}  // namespace qv::api
