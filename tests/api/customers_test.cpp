/*
 * Saves, loads, lists and deletes customers through the bridge and compares each answer with the
 * rows left in the database. A customer is addressed by a key, which is the tax ID or, without
 * one, "~" followed by the row's id; recurring invoices and mandates refer to the customer by that
 * key too. Much of the code follows what happens to the key and its references when a tax ID is
 * added or changed. Steps within a test build on the rows of earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"

namespace qv::api {
namespace {

class Customers : public MasterData {
 protected:
  json save(const json& payload) { return call("save_customer", {payload}); }
  // Reads from the store without going through the bridge. The result is null when no customer has
  // the key, which the tests use to show that a key is gone.
  json record(const std::string& key) { return api->storage_service().get_customer(key); }
};

TEST_F(Customers, RefusalsComeInTheirOrderAndWriteNothing) {
  // One stored row gives the unchanged-table checks below something to compare.
  save({{"name", "Ana"}, {"nif", "12345678Z"}});
  // Several payloads carry two faults to fix which is reported first: the name comes before the
  // tax ID, the secondary ID before the tax ID, the tax ID before the IRPF rate, the rate before
  // the account and the account before the price list. For example, the bad tax ID sent with a
  // rate of 99 answers invalid_nif.
  const struct {
    json payload;
    const char* reason;
  } cases[] = {
      {nullptr, "name_required"},
      {{{"name", "   "}, {"nif", "bad"}}, "name_required"},
      {{{"name", "B"}, {"secondary_id", std::string(31, 'X')}, {"nif", "12345678A"}},
       "invalid_secondary_id"},
      {{{"name", "B"}, {"nif", "X1234567"}, {"id_type", "04"}, {"id_country", "ES"}}, "invalid_id"},
      {{{"name", "B"}, {"nif", "12345678A"}, {"default_irpf_rate", 99}}, "invalid_nif"},
      {{{"name", "B"}, {"default_irpf_rate", 47.01}, {"accounting_account", "x"}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", -1}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", "quince"}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", "nan"}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", "inf"}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", NAN}}, "irpf_invalid"},
      {{{"name", "B"}, {"default_irpf_rate", -INFINITY}}, "irpf_invalid"},
      {{{"name", "B"}, {"accounting_account", "430.1"}, {"price_list_id", 9}}, "account_invalid"},
      {{{"name", "B"}, {"accounting_account", "1234567890123"}}, "account_invalid"},
      {{{"name", "B"}, {"price_list_id", 9}}, "price_list_invalid"},
      {{{"name", "B"}, {"price_list_id", "0"}}, "price_list_invalid"},
      {{{"name", "B"}, {"price_list_id", "uno"}}, "price_list_invalid"},
  };
  const std::string before = rows_of({"customers"});
  for (const auto& c : cases) {
    EXPECT_EQ(reason(save(c.payload)), c.reason) << c.payload;
    // Compared after each case, so a failure names the payload that wrote something.
    EXPECT_EQ(rows_of({"customers"}), before) << c.payload;
  }
  const json objection = save({{"name", "B"}, {"nif", "X1234567"}, {"id_type", "04"}});
  EXPECT_FALSE(objection.value("error", "").empty()) << objection;
}

TEST_F(Customers, ASaveNormalisesItsFieldsAndKeepsTheColumnsItDoesNotSend) {
  // The first price list gets id 1, which the payload below refers to as the text "1".
  sql("INSERT INTO price_lists (name, discount_pct) VALUES ('Tiendas', 10)");
  // Values arrive as a form might send them, as text with stray spaces: "15,5" with a decimal
  // comma is stored as 15.5, " esp " as "ESP" and "yes" as true.
  const json saved = save({{"name", " Ana "},
                           {"nif", " 12345678Z "},
                           {"address", "Calle 1"},
                           {"country_code", " esp "},
                           {"default_irpf_rate", "15,5"},
                           {"accounting_account", " 4300001 "},
                           {"price_list_id", "1"},
                           {"tax_exempt", "yes"},
                           {"postal_code", "28001"}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["key"], "12345678Z");
  json stored = record("12345678Z");
  EXPECT_EQ(stored["id"], saved["id"]);
  EXPECT_EQ(stored["name"], "Ana");
  EXPECT_EQ(stored["country_code"], "ESP");
  EXPECT_EQ(stored["default_irpf_rate"], 15.5);
  EXPECT_EQ(stored["accounting_account"], "4300001");
  EXPECT_EQ(stored["price_list_id"], 1);
  EXPECT_EQ(stored["tax_exempt"], true);

  // A second save without the optional keys keeps them; the base fields are overwritten.
  const json again = save({{"name", "Ana"}, {"nif", "12345678Z"}, {"price_list_id", 0}});
  // The same tax ID updates the existing row; it does not add a second one.
  EXPECT_EQ(again["id"], saved["id"]);
  stored = record("12345678Z");
  // The address was left out and is now empty, while the country code, also left out, was kept. A
  // caller that wants to keep a base field has to send it again.
  EXPECT_EQ(stored["address"], "");
  EXPECT_EQ(stored["country_code"], "ESP");
  EXPECT_EQ(stored["default_irpf_rate"], 15.5);
  EXPECT_EQ(stored["accounting_account"], "4300001");
  // The number 0 clears the price list, unlike the text "0", which is refused as invalid.
  EXPECT_TRUE(stored["price_list_id"].is_null());

  // An optional key sent blank is not the same as one left out: it clears the stored value, the
  // rate to null and the account to an empty string.
  save({{"name", "Ana"},
        {"nif", "12345678Z"},
        {"default_irpf_rate", " "},
        {"accounting_account", ""}});
  stored = record("12345678Z");
  EXPECT_TRUE(stored["default_irpf_rate"].is_null());
  EXPECT_EQ(stored["accounting_account"], "");

  // A VAT number of another country: its type, its country from its prefix, upper case.
  const json foreign = save({{"name", "Dupont"}, {"nif", "fr40303265045"}, {"id_type", "02"}});
  ASSERT_EQ(foreign["ok"], true) << foreign;
  EXPECT_EQ(foreign["key"], "FR40303265045");
  EXPECT_EQ(record("FR40303265045")["id_country"], "FR");
}

TEST_F(Customers, AKeylessCustomerThatGetsATaxIdKeepsItsRowAndItsReferences) {
  const json keyless = save({{"name", "Bar Pepe"}});
  ASSERT_EQ(keyless["ok"], true) << keyless;
  const std::string old_key = keyless["key"];
  EXPECT_EQ(old_key, "~" + std::to_string(keyless["id"].get<int64_t>()));
  // The invoice form's quick save without a key finds the same keyless customer by name.
  EXPECT_EQ(save({{"name", "Bar Pepe"}, {"phone", "600"}})["key"], old_key);

  // A recurring invoice and a mandate are stored under the internal key, so the change of key has
  // references to carry along.
  api->storage_service().save_recurring_invoice({{"name", "Cuota"},
                                                 {"customer_nif", old_key},
                                                 {"schedule_type", "monthly"},
                                                 {"next_generation_date", "2025-02-01"},
                                                 {"template_data", json::object()}});
  sql("INSERT INTO customer_mandates (issuer_nif, customer_nif, mandate_ref, iban, "
      "signature_date) VALUES ('B1', ?, 'MND-1', 'ES91', '2026-01-01')",
      {old_key});

  // The key says which row to change and nif is the new tax ID. The row keeps its id and only its
  // key changes, so nothing is left under the old one.
  const json rekeyed = save({{"name", "Bar Pepe"}, {"key", old_key}, {"nif", "12345678Z"}});
  ASSERT_EQ(rekeyed["ok"], true) << rekeyed;
  EXPECT_EQ(rekeyed["key"], "12345678Z");
  EXPECT_EQ(rekeyed["id"], keyless["id"]);
  EXPECT_TRUE(record(old_key).is_null());
  EXPECT_EQ(api->storage_service().get_all_recurring_invoices()[0]["customer_nif"], "12345678Z");
  EXPECT_EQ(rows_of({"customer_mandates"}).find(old_key), std::string::npos);

  // Another keyless customer given the same tax ID: refused, nothing changes.
  const std::string other = save({{"name", "Bar Juan"}})["key"];
  // All three tables are compared, because a refusal halfway could otherwise leave references
  // moved without their customer.
  const std::string before = rows_of({"customers", "customer_mandates", "recurring_invoices"});
  EXPECT_EQ(reason(save({{"name", "Bar Juan"}, {"key", other}, {"nif", "12345678Z"}})),
            "duplicate_nif");
  EXPECT_EQ(rows_of({"customers", "customer_mandates", "recurring_invoices"}), before);

  // A tax ID given to a keyless customer corrects nothing.
  EXPECT_EQ(rows_of({"customer_corrections"}), "");
  // A changed tax ID stores the customer under the new one and leaves the old row, which the new
  // one corrects, dated: invoices to either tax ID are the one customer's, and in the same
  // transaction each book queues the move of what the customer owes.
  sql("INSERT INTO ledger_books (issuer_nif, template, start_date) VALUES ('B1', 'pgc_pymes', "
      "'2025-01-01')");
  // The book has to exist before this save, since the move is queued once per book. Here the old
  // key is a real tax ID, so the row is not renamed and both records are found afterwards.
  save({{"name", "Bar Pepe"}, {"key", "12345678Z"}, {"nif", "87654321X"}});
  EXPECT_FALSE(record("12345678Z").is_null());
  EXPECT_FALSE(record("87654321X").is_null());
  // A length of 10 fits a date written as 2025-01-01, so the check does not depend on the day it
  // runs.
  EXPECT_EQ(sqlite3("SELECT former_nif, nif, length(corrected_on) FROM customer_corrections;"),
            "12345678Z|87654321X|10\n");
  // The join prints only transfers that also have a queue entry, so this one line shows that both
  // rows were written for book B1.
  EXPECT_EQ(sqlite3("SELECT t.issuer_nif, t.former_nif FROM ledger_party_transfers t JOIN "
                    "ledger_queue q ON q.source_type = 'party_transfer' AND q.source_id = t.id;"),
            "B1|12345678Z\n");
}

TEST_F(Customers, AnInternalKeyNoCustomerHoldsIsKeptOnlyWhenTheStoreAssignedIt) {
  const json first = save({{"name", "Uno"}});
  const std::string gone = first["key"];
  // Deleting the row leaves a key that the store once assigned but no customer holds.
  ASSERT_EQ(call("delete_customer", {gone})["ok"], true);
  // The key of a deleted row: no later row can be given it.
  EXPECT_EQ(save({{"name", "Uno"}, {"key", gone}})["key"], gone);
  // None of these was assigned by the store: no row has had id 999 or 0, "~07" has a leading zero
  // and the last two have no number. Each save gets the key of its own new row instead. The names
  // differ so that no save can match an earlier customer by name.
  for (const char* key : {"~999", "~0", "~07", "~x", "~"}) {
    const json saved = save({{"name", std::string("Nuevo ") + key}, {"key", key}});
    ASSERT_EQ(saved["ok"], true) << key;
    EXPECT_EQ(saved["key"], "~" + std::to_string(saved["id"].get<int64_t>())) << key;
  }
}

TEST_F(Customers, PickersListLoadAndDelete) {
  save({{"name", "Beta"}, {"nif", "12345678Z"}, {"email", "b@example.com"}});
  save({{"name", "Alfa"}, {"default_irpf_rate", 7}});
  // Written straight to the store, since the bridge refuses a blank name.
  api->storage_service().save_customer({.nif = "87654321X", .name = "  "});

  // The names come sorted, not in the order they were saved, and the blank one is left out,
  // although the full list below still counts its row.
  EXPECT_EQ(call("get_customer_list"), (json{{"ok", true}, {"names", {"Alfa", "Beta"}}}));
  const json beta = call("load_customer", {" Beta "});
  EXPECT_EQ(beta, (json{{"ok", true},
                        {"name", "Beta"},
                        {"nif", "12345678Z"},
                        {"key", "12345678Z"},
                        {"address", ""},
                        {"email", "b@example.com"},
                        {"phone", ""},
                        {"notes", ""},
                        {"default_irpf_rate", nullptr},
                        {"accounting_account", ""},
                        {"credit", 0.0}}));
  const json alfa = call("load_customer", {"Alfa"});
  EXPECT_EQ(alfa["nif"], "");
  EXPECT_EQ(alfa["default_irpf_rate"], 7.0);
  // Spaces around a name are ignored, but its case is not.
  EXPECT_EQ(reason(call("load_customer", {"beta"})), "not_found");
  EXPECT_EQ(call("get_all_customers")["rows"].size(), 3u);

  EXPECT_EQ(reason(call("delete_customer", {"  "})), "nif_required");
  EXPECT_EQ(reason(call("delete_customer", {"99999999R"})), "not_found");
  // Alfa has no tax ID, so it is deleted by its internal key.
  EXPECT_EQ(call("delete_customer", {alfa["key"]}), (json{{"ok", true}}));
  EXPECT_EQ(call("get_customer_list")["names"], json({"Beta"}));
}

TEST_F(Customers, GuardsOfTheWritingMembers) {
  open(user("ver", "viewer", "pw-1234"));
  EXPECT_EQ(reason(call("save_customer", {{{"name", "X"}}})), "forbidden");
  // No such customer exists, yet the answer is forbidden and not not_found: the role is checked
  // before the lookup. Reading the list stays open to a viewer.
  EXPECT_EQ(reason(call("delete_customer", {"X"})), "forbidden");
  EXPECT_EQ(call("get_all_customers")["ok"], true);
}

}  // namespace
}  // namespace qv::api
