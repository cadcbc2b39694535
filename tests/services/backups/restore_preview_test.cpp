// The comparison a restore or an import asks by, on real stores: every table of the store
// classified, what a candidate lacks or holds in an older version named per kind, and the
// confirmation that names the candidate's file and the live store's state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "services/backups/restore_preview.h"
#include "services/store/agent_audit_schema.h"
#include "services/store/storage_test_support.h"
#include "support/database_copy.h"
#include "utils/pkcs12.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

class RestorePreviewTest : public testing::StoreTest {
 protected:
  // A copy of the live store as it stands.
  fs::path copy(const std::string& name) {
    const fs::path path = root() / name;
    qv::testing::copy_database(db_file(), path);
    return path;
  }
  json compare(const fs::path& candidate) {
    return compare_for_restore(candidate, db_file(), candidate);
  }
  // The differences of a comparison by kind, without the kind.
  static json by_kind(const json& preview) {
    json kinds = json::object();
    for (const json& found : preview["differences"]) {
      json counts = found;
      counts.erase("kind");
      kinds[found["kind"].get<std::string>()] = counts;
    }
    return kinds;
  }
  void issue(int n) {
    testing::InvoiceCase shape;
    shape.number = std::to_string(n);
    append(shape, utils::sha256_hex("B" + std::to_string(n)));
  }
};

// Each own chain's last record, in chain order: other installations' rows, even later ones of
// the same issuer, are no head of it, and an anchor stands for the record it continues.
TEST_F(RestorePreviewTest, ChainHeadsAreEachOwnChainsLastRecord) {
  struct Row {
    std::string issuer;
    std::string environment;
    std::string type;
    std::string origin;
    std::string data;
  };
  const std::vector<Row> rows = {
      {"B1", "production", "F1", "", "{}"},
      {"B1", "production", "F1", "", "{}"},
      {"B1", "test", "F1", "", "{}"},
      {"A2", "production", "SEED", "",
       R"({"original_invoice": "X-9", "original_date": "2024-12-31"})"},
      {"B1", "production", "F1", "DEV2", "{}"},
  };
  int n = 0;
  for (const Row& r : rows) {
    ++n;
    exec(
        "INSERT INTO invoices (issuer_nif, issuer_name, environment, invoice_type, "
        "origin_device_id, invoice_data, full_invoice_number, issue_date, hash_value) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, '2025-01-0' || ?, ?)",
        {r.issuer, "Name " + std::to_string(n), r.environment, r.type, r.origin, r.data,
         "A-" + std::to_string(n), n, "h" + std::to_string(n)});
  }
  std::vector<std::string> heads;
  utils::sqlite::Connection c = conn();
  for (const json& head : own_chain_heads(c)) {
    heads.push_back(
        head["issuer_nif"].get<std::string>() + " " + head["environment"].get<std::string>() + " " +
        head["full_invoice_number"].get<std::string>() + " " +
        head["issue_date"].get<std::string>() + " " + head["issuer_name"].get<std::string>() + " " +
        head["hash_value"].get<std::string>());
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"B1 production A-2 2025-01-02 Name 2 h2",
                                             "B1 test A-3 2025-01-03 Name 3 h3",
                                             "A2 production X-9 2024-12-31 Name 4 h4"}));
}

TEST_F(RestorePreviewTest, EveryTableOfTheStoreIsOwnedOrDerived) {
  const auto owned = [](const std::string& name) {
    return std::any_of(OWNED_TABLES.begin(), OWNED_TABLES.end(),
                       [&](const OwnedTable& t) { return t.table == name; });
  };
  const auto derived = [](const std::string& name) {
    return std::find(DERIVED_TABLES.begin(), DERIVED_TABLES.end(), name) != DERIVED_TABLES.end();
  };
  {
    // The agent server adds its audit log to the store when it first runs.
    utils::sqlite::Connection c = conn();
    init_agent_audit_schema(c);
    c.commit();
  }
  // A new table is compared under its own name until it is given a kind, or listed as derived.
  std::set<std::string> present;
  for (const json& row : conn()
                             .execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                      "name NOT LIKE 'sqlite%'")
                             .rows) {
    const std::string name = row[0].get<std::string>();
    present.insert(name);
    EXPECT_NE(owned(name), derived(name)) << name;
  }
  for (const OwnedTable& table : OWNED_TABLES)
    EXPECT_TRUE(present.contains(std::string(table.table))) << table.table;
  for (const std::string_view table : DERIVED_TABLES)
    EXPECT_TRUE(present.contains(std::string(table))) << table;
}

TEST_F(RestorePreviewTest, WhatTheCandidateLacksOrHoldsOlderIsNamedPerKind) {
  issue(1);
  store().save_customer({.nif = "12345678Z", .name = "Uno"});
  exec("INSERT INTO price_lists (name) VALUES ('Mayoristas')");
  exec("INSERT INTO price_list_items (list_id, product_code, price) VALUES (1, 'P1', 2.5)");
  const fs::path same = copy("same.db");
  EXPECT_EQ(compare(same)["differences"], json::array());
  EXPECT_EQ(compare(same)["needs_confirmation"], false);

  const fs::path older = copy("older.db");
  {
    // An older layout: the candidate has no stock table at all.
    utils::sqlite::Connection candidate = utils::sqlite::Connection::open(older.string());
    candidate.execute("DROP TABLE stock_movements");
  }
  store().save_customer({.nif = "87654321X", .name = "Dos"});
  exec(
      "UPDATE customers SET name = 'Uno bis', updated_at = '2031-05-06 07:08:09' WHERE nif = "
      "'12345678Z'");
  // Composite keys: the same list with another product, a rate of another day.
  exec("INSERT INTO price_list_items (list_id, product_code, price) VALUES (1, 'P2', 3)");
  exec(
      "INSERT INTO fx_manual_rates (rate_date, currency, quote, rate, created_at) VALUES "
      "('2031-01-02', 'USD', 'EUR', 1.1, '2031-01-02T10:00:00')");
  exec(
      "INSERT INTO stock_movements (product_code, quantity_change, created_at) VALUES ('P1', 4, "
      "'2030-12-31 23:59:59')");
  // What the store keeps for itself is never asked for.
  exec(
      "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds) VALUES "
      "('B12345678', 'uptime_bookkeeping', 60)");
  issue(2);

  const json preview = compare(older);
  EXPECT_EQ(preview["needs_confirmation"], true);
  EXPECT_EQ(preview["missing_count"], 1);
  const json kinds = by_kind(preview);
  EXPECT_EQ(kinds["invoices"]["missing_count"], 1) << preview["differences"];
  EXPECT_EQ(kinds["customers"]["missing_count"], 1);
  EXPECT_EQ(kinds["customers"]["changed_count"], 1);
  EXPECT_EQ(kinds["customers"]["latest_date"], "2031-05-06");
  EXPECT_EQ(kinds["products"],
            (json{{"missing_count", 1}, {"changed_count", 0}, {"latest_date", nullptr}}));
  EXPECT_EQ(kinds["settings"]["missing_count"], 1);
  EXPECT_EQ(kinds["settings"]["latest_date"], "2031-01-02");
  EXPECT_EQ(kinds["stock"]["latest_date"], "2030-12-31");
  EXPECT_EQ(kinds.size(), 5u) << preview["differences"];
}

// Rows both stores hold whose content was edited after the copy, in tables that keep no version
// of their rows (and a budget whose version the edit left alone, a record's state): each edit is
// named under its kind, and asked for.
TEST_F(RestorePreviewTest, EditsOfRowsWithoutAVersionAreNamedPerKind) {
  struct Edit {
    std::string kind;
    std::vector<std::string> before;  // the rows as the copy holds them
    std::string after;                // the edit made since
  };
  issue(1);
  const std::vector<Edit> edits = {
      {"invoices", {}, "UPDATE invoices SET aeat_status = 'Accepted'"},
      {"suppliers",
       {"INSERT INTO suppliers (id, name) VALUES (7, 'Proveedor')",
        "INSERT INTO delivery_notes (id, supplier_id, date) VALUES (1, 7, '2026-01-02')"},
       "UPDATE delivery_notes SET status = 'void', voided_at = '2026-02-03' WHERE id = 1"},
      {"collections",
       {"INSERT INTO customer_mandates (issuer_nif, customer_nif, mandate_ref, iban, "
        "signature_date) VALUES ('B12345678', '12345678Z', 'M-1', 'ES9121000418450200051332', "
        "'2026-01-02')"},
       "UPDATE customer_mandates SET status = 'cancelled', cancelled_at = '2026-02-03'"},
      {"products",
       {"INSERT INTO price_lists (name) VALUES ('Mayoristas')"},
       "UPDATE price_lists SET discount_pct = 15"},
      // A column whose own collation ignores case: the edit is still one.
      {"products",
       {"INSERT INTO price_lists (name) VALUES ('Minoristas')"},
       "UPDATE price_lists SET name = 'MINORISTAS' WHERE id = 2"},
      {"settings",
       {"INSERT INTO fx_manual_rates (rate_date, currency, quote, rate) VALUES ('2026-01-02', "
        "'USD', 'EUR', 1.10)"},
       "UPDATE fx_manual_rates SET rate = 1.25"},
      {"settings",
       {"INSERT INTO saved_bank_accounts (label, iban) VALUES ('Cuenta', "
        "'ES9121000418450200051332')"},
       "UPDATE saved_bank_accounts SET iban = 'ES7921000813610123456789'"},
      {"stock",
       {"INSERT INTO stock_movements (product_code, quantity_change) VALUES ('P1', 4)"},
       "UPDATE stock_movements SET quantity_change = 5"},
      {"ledger",
       {"INSERT INTO ledger_accounts (issuer_nif, code, type) VALUES ('B12345678', '430', "
        "'asset')"},
       "UPDATE ledger_accounts SET name = 'Clientes'"},
      {"contracts",
       {"INSERT INTO contracts (title, counterparty_name, counterparty_email, pdf_path) VALUES "
        "('Obra', 'Cliente', 'c@example.com', 'c.pdf')"},
       "UPDATE contracts SET status = 'signed'"},
      {"budgets",
       {"INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, sync_version) VALUES ('P-1', '2026-01-02', '[]', 10, 2.10, 12.10, 1)"},
       "UPDATE budgets SET subtotal = 50, iva_total = 10.50, total_amount = 60.50"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.after);
    for (const std::string& sql : edit.before) exec(sql);
    const fs::path candidate = copy("edited.db");
    ASSERT_EQ(compare(candidate)["differences"], json::array());
    exec(edit.after);
    const json preview = compare(candidate);
    EXPECT_EQ(preview["needs_confirmation"], true);
    EXPECT_EQ(preview["differences"],
              json::array({{{"kind", edit.kind},
                            {"missing_count", 0},
                            {"changed_count", 1},
                            {"latest_date", preview["differences"][0]["latest_date"]}}}));
    fs::remove(candidate);
  }
}

TEST_F(RestorePreviewTest, TheConfirmationNamesTheFileAndEveryWriteToWhatIsCompared) {
  issue(1);
  store().save_customer({.nif = "12345678Z", .name = "Uno"});
  const fs::path candidate = copy("candidate.db");
  store().save_customer({.nif = "87654321X", .name = "Dos"});
  const json preview = compare(candidate);
  ASSERT_EQ(preview["needs_confirmation"], true);
  const std::string token = preview["confirmation"].get<std::string>();
  ASSERT_EQ(token.size(), 64u);
  // The same state gives the same confirmation.
  EXPECT_EQ(compare(candidate)["confirmation"], token);

  EXPECT_TRUE(restore_confirmed(preview, token));
  std::string upper = token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& other :
       {std::string(), upper, token + " ", token.substr(1), std::string("true")}) {
    EXPECT_FALSE(restore_confirmed(preview, other)) << other;
  }
  // Where nothing needs asking, no confirmation goes ahead, but only the own one confirms.
  const json same = compare(copy("now.db"));
  ASSERT_EQ(same["needs_confirmation"], false);
  EXPECT_TRUE(restore_confirmed(same, ""));
  EXPECT_TRUE(restore_confirmed(same, same["confirmation"].get<std::string>()));
  EXPECT_FALSE(restore_confirmed(same, "true"));
  EXPECT_FALSE(restore_confirmed(same, token));

  // Another file of other bytes.
  {
    utils::sqlite::Connection other = utils::sqlite::Connection::open(copy("other.db").string());
    other.execute("UPDATE customers SET notes = 'x'");
    other.commit();
  }
  EXPECT_NE(compare(root() / "other.db")["confirmation"], token);

  struct Change {
    std::string name;
    std::string sql;
    bool asks_again;
  };
  const std::vector<Change> changes = {
      {"the store's own uptime tick",
       "INSERT INTO eventos_resumen (issuer_nif, kind) VALUES ('B12345678', 'uptime_bookkeeping')",
       false},
      {"a fetched exchange rate",
       "INSERT INTO fx_rates (rate_date, currency, per_eur) VALUES ('2031-01-02', 'USD', 1.1)",
       false},
      {"a customer's notes, its version unchanged",
       "UPDATE customers SET notes = 'nuevo' WHERE nif = '87654321X'", true},
      {"a customer the candidate holds, removed", "DELETE FROM customers WHERE nif = '12345678Z'",
       true},
      {"a payment",
       "INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('invoice', 1, "
       "'in', 5)",
       true},
  };
  std::string current = token;
  for (const Change& change : changes) {
    exec(change.sql);
    const std::string now = compare(candidate)["confirmation"].get<std::string>();
    EXPECT_EQ(now != current, change.asks_again) << change.name;
    current = now;
  }
  issue(2);
  EXPECT_NE(compare(candidate)["confirmation"], current);
}

// An invoice row the question already counts as changed, changed again before the
// confirmation: the counts and the differences stay as they were, and still it asks again, as it
// does for a record the candidate lacks changed since the question.
TEST_F(RestorePreviewTest, TheConfirmationBindsTheContentOfEveryInvoiceRowCompared) {
  issue(1);
  const fs::path candidate = copy("candidate.db");
  const int64_t first = conn().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
  issue(2);
  const int64_t later = conn().query_value("SELECT MAX(id) FROM invoices").get<int64_t>();
  struct Change {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Change> changes = {
      {"a record both hold, its status stored",
       [&] { ASSERT_TRUE(store().update_aeat_status(first, "Incorrecto", "CSV1")); }},
      {"the same record's status stored again",
       [&] { ASSERT_TRUE(store().update_aeat_status(first, "Correcto", "CSV1")); }},
      {"the same record, another column",
       [&] { exec("UPDATE invoices SET aeat_response = 'otra' WHERE id = ?", {first}); }},
      {"the same record, a case-only edit",
       [&] { exec("UPDATE invoices SET aeat_response = 'OTRA' WHERE id = ?", {first}); }},
      {"a record the candidate lacks",
       [&] { ASSERT_TRUE(store().update_aeat_status(later, "Correcto", "CSV2")); }},
  };
  json asked = compare(candidate);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.write();
    const json again = compare(candidate);
    EXPECT_EQ(again["needs_confirmation"], true);
    EXPECT_NE(again["confirmation"], asked["confirmation"]);
    EXPECT_FALSE(restore_confirmed(again, asked["confirmation"].get<std::string>()));
    asked = again;
  }
  // Nothing written: the same question, the same confirmation.
  EXPECT_EQ(compare(candidate)["confirmation"], asked["confirmation"]);
}

}  // namespace
}  // namespace qv::services
