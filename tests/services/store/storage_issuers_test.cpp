/*
 * Checks how issuers are saved, read back, marked as manager and deleted. A save normalises what
 * it is given and updates the row that already has the same nif, while extras and the commitment
 * go through calls of their own and must survive later saves. Where a test needs column values as
 * they might stand in an older row, it inserts them by SQL and reads them through get_issuer,
 * which fills in the defaults.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;
using Issuer = StorageService::IssuerSave;

TEST_F(StoreTest, IssuerRegimeCodeCountryAndRateAreNormalised) {
  struct Case {
    std::string clave;
    std::string stored;
  };
  // Spaces are trimmed first, then a single digit gets a leading zero, so " 7 " becomes 07. Blank
  // input falls back to 01, and longer codes are kept as they are.
  const Case cases[] = {{"1", "01"},  {" 7 ", "07"}, {"", "01"},    {"   ", "01"},
                        {"14", "14"}, {"5A", "5A"},  {"123", "123"}};
  for (const Case& c : cases) {
    store().save_issuer({.nif = "B1", .name = "Emisor", .default_clave_regimen = c.clave});
    EXPECT_EQ(value("SELECT default_clave_regimen FROM issuers WHERE nif = 'B1'"), c.stored)
        << c.clave;
  }
  store().save_issuer({.nif = "B1", .name = "Emisor", .irpf_rate = "7.5", .country_code = "deu"});
  EXPECT_EQ(value("SELECT irpf_rate FROM issuers WHERE nif = 'B1'"), 7.5);
  EXPECT_EQ(value("SELECT country_code FROM issuers WHERE nif = 'B1'"), "DEU");
  // An empty country does not keep the DEU saved just before; it resets the column to the default.
  store().save_issuer({.nif = "B1", .name = "Emisor", .country_code = ""});
  EXPECT_EQ(value("SELECT country_code FROM issuers WHERE nif = 'B1'"), "ESP");
  EXPECT_THROW(store().save_issuer({.nif = "B1", .name = "Emisor", .irpf_rate = "siete"}),
               std::invalid_argument);
}

TEST_F(StoreTest, IssuerUpdateKeepsItsIdentityLaterFieldsAndCommitment) {
  const int64_t id = store().save_issuer({.nif = "B1", .name = "Uno", .is_manager = true});
  store().save_issuer({.nif = "B2", .name = "Dos"});
  ASSERT_TRUE(store().set_issuer_extras("B1", " gb123 ", " eur ", false));
  store().set_issuer_commitment("B1", "production", "2026-12-31");
  const json created = value("SELECT created_at FROM issuers WHERE nif = 'B1'");

  // Saving a known nif updates in place and returns the same id. Fields that the save does not
  // carry, such as the secondary id and currency, keep their values.
  EXPECT_EQ(store().save_issuer({.nif = "B1", .name = "Uno bis"}), id);
  const json issuer = store().get_issuer("B1");
  EXPECT_EQ(issuer["name"], "Uno bis");
  EXPECT_EQ(issuer["created_at"], created);
  EXPECT_EQ(issuer["secondary_id"], "GB123");
  EXPECT_EQ(issuer["currency"], "EUR");
  EXPECT_EQ(issuer["vat_registered"], false);
  EXPECT_EQ(issuer["is_manager"], false);  // written as passed
  EXPECT_EQ(store().get_issuer_commitment("B1")["commitment_until"], "2026-12-31");

  // With no field given there is nothing to write, so even an unknown nif answers true; with a
  // field it answers false. An empty string counts as given and clears the column.
  EXPECT_TRUE(store().set_issuer_extras("nobody"));
  EXPECT_FALSE(store().set_issuer_extras("nobody", "X"));
  EXPECT_TRUE(store().set_issuer_extras("B1", ""));
  EXPECT_EQ(store().get_issuer("B1")["secondary_id"], "");
}

TEST_F(StoreTest, IssuerRecordReadsDefaultsForEmptyColumns) {
  // N1 has missing or empty columns and must read as defaults, while the zeros of Z1 are real
  // values: a rate of 0.0 must not turn into 15.0, nor a false flag into true.
  exec(
      "INSERT INTO issuers (nif, name, irpf_rate, activity_type, default_clave_regimen, "
      "country_code, vat_registered) VALUES ('N1', 'Nulls', NULL, '', '', '', NULL), "
      "('Z1', 'Zeros', 0.0, 'professional', '03', 'FRA', 0)");
  const json nulls = store().get_issuer("N1");
  EXPECT_EQ(nulls["irpf_rate"], 15.0);
  EXPECT_EQ(nulls["activity_type"], "business");
  EXPECT_EQ(nulls["default_clave_regimen"], "01");
  EXPECT_EQ(nulls["country_code"], "ESP");
  EXPECT_EQ(nulls["vat_registered"], true);
  EXPECT_EQ(nulls["address"], "");
  const json zeros = store().get_issuer("Z1");
  EXPECT_TRUE(zeros["irpf_rate"].is_number_float());
  EXPECT_EQ(zeros["irpf_rate"], 0.0);
  EXPECT_EQ(zeros["vat_registered"], false);
  EXPECT_EQ(nulls.size(), 19u);
}

TEST_F(StoreTest, IssuerManagerFlagListOrderCountsAndDelete) {
  // Saving does not take the flag from another issuer, so two managers can stand side by side
  // until set_issuer_manager leaves one. An unknown nif must change nothing, hence the count of 2
  // after B9.
  store().save_issuer({.nif = "B1", .name = "Uno", .is_manager = true});
  store().save_issuer({.nif = "B2", .name = "Dos", .is_manager = true});
  EXPECT_EQ(value("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 2);
  EXPECT_FALSE(store().set_issuer_manager("B9"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 2);
  EXPECT_TRUE(store().set_issuer_manager("B2"));
  EXPECT_EQ(store().get_manager_issuer()["nif"], "B2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM issuers WHERE is_manager = 1"), 1);

  // Created within one second: listed in id order.
  std::vector<std::string> order;
  for (const json& issuer : store().get_all_issuers()) order.push_back(issuer["nif"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B1", "B2"}));

  exec(
      "INSERT INTO invoices (issuer_nif, invoice_type) VALUES ('B1', 'F1'), ('B1', 'ANUL'), "
      "('B1', 'SEED'), ('B2', 'F1')");
  EXPECT_EQ(store().count_invoices_by_issuer("B1"), 3);
  store().log_verifactu_lifecycle("B1", "started", "first");
  // Only the issuer's own row goes: its invoices, of whatever type, and its lifecycle entries
  // stay. The second delete finds no row and answers false.
  EXPECT_TRUE(store().delete_issuer("B1"));
  EXPECT_FALSE(store().delete_issuer("B1"));
  EXPECT_EQ(store().count_invoices_by_issuer("B1"), 3);
  EXPECT_EQ(store().list_verifactu_lifecycle("B1").size(), 1u);
  EXPECT_EQ(store().get_issuer_count(), 1);
}

}  // namespace
}  // namespace qv::services
