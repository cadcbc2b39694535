/*
 * Checks how customers are saved, found, renamed, listed and deleted, and how their invoices are
 * summed. A customer is addressed by one key, which is the tax ID or, without one, "~" followed by
 * the row id. Mandates, recurring templates and invoices refer to customers by such a value, so a
 * rename has to move the referring tables it covers together with the customer or change nothing.
 * The tests go through the store and use direct SQL for rows and table layouts that a case needs
 * in place.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;
using Customer = StorageService::CustomerSave;

class CustomersTest : public StoreTest {
 protected:
  // The customer_nif column takes the key as it is, a "~" key included, which is what lets the
  // rename tests follow it.
  void add_sepa_mandate(const std::string& customer_nif) {
    exec(
        "INSERT INTO customer_mandates (issuer_nif, customer_nif, mandate_ref, iban, "
        "signature_date) VALUES ('B1', ?, 'MND-1', 'ES91', '2026-01-01')",
        {customer_nif});
  }
  void add_template(const std::string& customer_nif) {
    store().save_recurring_invoice({{"name", "Cuota"},
                                    {"customer_nif", customer_nif},
                                    {"schedule_type", "monthly"},
                                    {"next_generation_date", "2026-01-01"},
                                    {"template_data", json::object()}});
  }
};

TEST_F(CustomersTest, KeylessCustomersAreFoundAgainByExactName) {
  // A tax ID of blanks only counts as none, so this customer gets a "~" key built from its own id.
  const int64_t id = store().save_customer({.nif = "  ", .name = "Bar Pepe", .email = "a@b.es"});
  const std::string key = "~" + std::to_string(id);
  EXPECT_EQ(store().get_customer(key)["name"], "Bar Pepe");
  // A second save of the name lands on the same customer and keeps its key.
  EXPECT_EQ(store().save_customer({.nif = "", .name = "Bar Pepe", .phone = "600"}), id);
  const json record = store().get_customer(key);
  EXPECT_EQ(record["key"], key);
  EXPECT_EQ(record["nif"], "");
  EXPECT_EQ(record["email"], "");  // the base fields are always written
  EXPECT_EQ(record["phone"], "600");
  EXPECT_EQ(value("SELECT COUNT(*) FROM customers"), 1);
  // A same-named customer with a tax ID is never reused for a keyless save.
  store().save_customer({.nif = "B11111111", .name = "Cafe"});
  // Asking for the keyless key of a name held only by a customer with a tax ID yields a separate
  // customer with its own id.
  const std::string other = store().keyless_customer_key("Cafe");
  EXPECT_TRUE(other.starts_with("~"));
  EXPECT_NE(store().get_customer(other)["id"], store().get_customer("B11111111")["id"]);
  // Name lookup is exact in case too: "cafe" does not find "Cafe".
  EXPECT_TRUE(store().get_customer_by_name("cafe").is_null());
}

TEST_F(CustomersTest, SaveAnswersTheRowIdAlsoWhenItUpdates) {
  // An earlier customer takes the lower id. With one row alone, its id and a count of one changed
  // row could both be 1, and a wrong answer would go unseen.
  store().save_customer({.nif = "A00000001", .name = "First"});
  const int64_t id = store().save_customer({.nif = "B22222222", .name = "Second"});
  EXPECT_EQ(store().save_customer({.nif = "B22222222", .name = "Second bis"}), id);
  EXPECT_EQ(store().get_customer("B22222222")["name"], "Second bis");
}

TEST_F(CustomersTest, OptionalFieldsAreWrittenOnlyWhenGiven) {
  // Several values are given untidy on purpose. The country codes and the secondary id come back
  // in upper case, with outer blanks removed where given; the buyer reference is trimmed but keeps
  // its case.
  store().save_customer({.nif = "X1",
                         .name = "Export",
                         .default_irpf_rate = 15,
                         .id_type = "02",
                         .id_country = "fr",
                         .recargo_equivalencia = true,
                         .country_code = " deu ",
                         .secondary_id = " de123 ",
                         .tax_exempt = true,
                         .buyer_reference = " Leit-ID ",
                         .ubl_opt_out = true});
  json record = store().get_customer("X1");
  EXPECT_EQ(record["default_irpf_rate"], 15);
  EXPECT_EQ(record["id_type"], "02");
  EXPECT_EQ(record["id_country"], "FR");
  EXPECT_EQ(record["country_code"], "DEU");
  EXPECT_EQ(record["secondary_id"], "DE123");
  EXPECT_EQ(record["buyer_reference"], "Leit-ID");
  EXPECT_EQ(record["recargo_equivalencia"], true);
  EXPECT_EQ(record["tax_exempt"], true);
  EXPECT_EQ(record["ubl_opt_out"], true);

  // Left out, every optional field keeps its value; id_country without id_type changes nothing.
  store().save_customer({.nif = "X1", .name = "Export", .id_country = "IT"});
  EXPECT_EQ(store().get_customer("X1"), record);

  // Zero is a rate of its own, not a missing one. An empty id_type clears the type and takes
  // id_country with it, which had been "FR".
  store().save_customer({.nif = "X1", .name = "Export", .default_irpf_rate = 0, .id_type = ""});
  record = store().get_customer("X1");
  EXPECT_EQ(record["default_irpf_rate"], 0);
  EXPECT_EQ(record["id_type"], "");
  EXPECT_EQ(record["id_country"], "");
  // A null rate differs from one left out: leaving it out keeps the stored value, null erases it.
  store().save_customer({.nif = "X1", .name = "Export", .default_irpf_rate = nullptr});
  EXPECT_TRUE(store().get_customer("X1")["default_irpf_rate"].is_null());
}

TEST_F(CustomersTest, RecordHasItsKeysInOrderAndShortRowsReadAsNull) {
  store().save_customer({.nif = "B33333333", .name = "Ñandú S.L."});
  const json record = store().get_all_customers()[0];
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also requires a json type that keeps insertion
  // order; one that sorts its keys would fail.
  for (const auto& [key, _] : record.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"id",
                                             "key",
                                             "nif",
                                             "name",
                                             "address",
                                             "email",
                                             "phone",
                                             "notes",
                                             "default_irpf_rate",
                                             "accounting_account",
                                             "id_type",
                                             "id_country",
                                             "recargo_equivalencia",
                                             "country_code",
                                             "secondary_id",
                                             "tax_exempt",
                                             "buyer_reference",
                                             "ubl_opt_out",
                                             "price_list_id"};
  EXPECT_EQ(keys, expected);
  // Only the first eight values are present; fields past the end get their defaults, false for a
  // flag and null for the price list. The nif is empty because "~7" is a key without a tax ID.
  const json short_row = StorageService::customer_row_to_dict(
      json::array({7, "~7", "Short", nullptr, nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(short_row["nif"], "");
  EXPECT_EQ(short_row["recargo_equivalencia"], false);
  EXPECT_TRUE(short_row["price_list_id"].is_null());
}

TEST_F(CustomersTest, RenameMovesTheKeyWithTheTablesThatNameIt) {
  const std::string old_key = store().new_customer_key("Keyless");
  add_template(old_key);
  add_sepa_mandate(old_key);
  exec(
      "INSERT INTO stripe_mandates (issuer_nif, customer_nif, livemode, status) "
      "VALUES ('B1', ?, 0, 'active')",
      {old_key});
  store().save_customer({.nif = "B44444444", .name = "Taken"});

  struct Case {
    std::string from;
    std::string to;
    bool renamed;
  };
  // Three renames that answer false instead of throwing: to the same key, to a key another
  // customer holds, and from a key nobody has. They run before the successful rename, after which
  // old_key no longer names a customer.
  const Case refused[] = {
      {old_key, old_key, false}, {old_key, "B44444444", false}, {"~999", "B55555555", false}};
  for (const Case& c : refused) EXPECT_EQ(store().rename_customer_key(c.from, c.to), c.renamed);

  ASSERT_TRUE(store().rename_customer_key(old_key, "B55555555"));
  EXPECT_EQ(store().get_customer("B55555555")["name"], "Keyless");
  // Each of these tables holds a single row here, so the query needs no filter.
  for (const char* table : {"customer_mandates", "stripe_mandates", "recurring_invoices"}) {
    EXPECT_EQ(value(std::string("SELECT customer_nif FROM ") + table), "B55555555") << table;
  }
}

TEST_F(CustomersTest, RenameThatBreaksAReferringTableChangesNothing) {
  const std::string keyless = store().new_customer_key("Twin");
  // Both keys get an active mandate with the same issuer and mode, so moving one onto the other
  // collides. B66666666 has no customer row; otherwise the rename would answer false for a taken
  // key and never reach the mandates.
  for (const std::string& key : {keyless, std::string("B66666666")}) {
    exec(
        "INSERT INTO stripe_mandates (issuer_nif, customer_nif, livemode, status) "
        "VALUES ('B1', ?, 0, 'active')",
        {key});
  }
  EXPECT_THROW(store().rename_customer_key(keyless, "B66666666"), IntegrityError);
  EXPECT_FALSE(store().get_customer(keyless).is_null());
  // The mandate must still be under the old key together with its customer: the failed rename is
  // rolled back as a whole.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stripe_mandates WHERE customer_nif = ?", {keyless}), 1);
}

TEST_F(CustomersTest, RenameSkipsOnlyReferringTablesTheDatabaseLacks) {
  // No SEPA mandate table in this database: the customer and its templates move all the same.
  exec("DROP TABLE customer_mandates");
  const std::string keyless = store().new_customer_key("Solo");
  add_template(keyless);
  EXPECT_TRUE(store().rename_customer_key(keyless, "B77777777"));
  EXPECT_EQ(value("SELECT customer_nif FROM recurring_invoices"), "B77777777");

  // A referring table that exists but cannot be rewritten undoes the whole rename.
  exec("CREATE TABLE customer_mandates (id INTEGER PRIMARY KEY)");
  // The new table has no customer_nif column, so its update fails. This must not be treated like
  // the absent table above: the error is passed on, and customer and template stay under
  // B77777777.
  EXPECT_THROW(store().rename_customer_key("B77777777", "B88888888"), OperationalError);
  EXPECT_FALSE(store().get_customer("B77777777").is_null());
  EXPECT_EQ(value("SELECT customer_nif FROM recurring_invoices"), "B77777777");
}

TEST_F(CustomersTest, AccountListDeleteAndInvoiceFigures) {
  store().save_customer({.nif = "b1", .name = "beta"});
  store().save_customer({.nif = "A1", .name = "Alfa"});
  store().save_customer({.nif = "Z1", .name = "Zeta"});
  std::vector<std::string> names;
  for (const json& c : store().get_all_customers()) names.push_back(c["name"]);
  // Names sort by character code, upper case before lower, so "beta" comes after "Zeta".
  EXPECT_EQ(names, (std::vector<std::string>{"Alfa", "Zeta", "beta"}));

  EXPECT_TRUE(store().set_customer_accounting_account("A1", " 4300001 "));
  EXPECT_EQ(value("SELECT accounting_account FROM customers WHERE nif = 'A1'"), "4300001");
  // An account of blanks only is stored as NULL, yet the record shows it as "", so callers of
  // get_customer see no null here.
  EXPECT_TRUE(store().set_customer_accounting_account("A1", "  "));
  EXPECT_TRUE(value("SELECT accounting_account FROM customers WHERE nif = 'A1'").is_null());
  EXPECT_EQ(store().get_customer("A1")["accounting_account"], "");
  EXPECT_FALSE(store().set_customer_accounting_account("none", "4300002"));
  // Lookup does not trim the key: "A1 " finds nobody although A1 exists.
  EXPECT_TRUE(store().get_customer("A1 ").is_null());

  // A customer without invoices gets zeros, not null.
  EXPECT_EQ(store().get_customer_invoice_stats("A1"),
            (json{{"invoice_count", 0}, {"total_amount", 0}}));
  // An annulled invoice and its annulment record bill nothing; a rectificative counts.
  exec(
      "INSERT INTO invoices (recipient_nif, total_amount, invoice_type, annulled) VALUES "
      "('A1', 121, 'F1', 0), ('A1', 10.5, 'ANUL', 0), ('A1', 50, 'F1', 1), "
      "('A1', -12.1, 'R1', 0), ('B1', 99, 'F1', 0)");
  const json stats = store().get_customer_invoice_stats("A1");
  EXPECT_EQ(stats["invoice_count"], 2);
  // 121 - 12.1 = 108.9 from the two rows that count; the 10.5 of the annulment record, the
  // annulled 50 and the other customer's 99 stay out.
  EXPECT_DOUBLE_EQ(stats["total_amount"].get<double>(), 108.9);

  EXPECT_TRUE(store().delete_customer("Z1"));
  EXPECT_FALSE(store().delete_customer("Z1"));
}

TEST_F(CustomersTest, ConcurrentKeylessSavesOfOneNameLandOnOneCustomer) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this] {
      // Each thread opens its own service on the same file, so a lock inside one object could not
      // keep them apart: finding the name and inserting it must be one step in the database. A
      // save that threw, for instance on a busy database, would leave the thread function and end
      // the whole test program.
      StorageService own(db_file());
      own.save_customer({.nif = "", .name = "Mismo nombre"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(value("SELECT COUNT(*) FROM customers"), 1);
}

}  // namespace
}  // namespace qv::services
