/*
 * Checks the life of a spending: saving with defaults, reading back with computed amounts,
 * listing, updating, deleting and finding duplicates. The issuer comes from the payload or else
 * from a provider set for the whole process. Rows with an origin_device_id are mirrored from
 * another device: they can be read and matched, but saves, status changes and deletes leave them
 * alone. Tax ids are matched with or without the ES prefix, for spendings and suppliers alike.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

class SpendingsTest : public StoreTest {
 protected:
  // The provider is global, so one left in place, such as the one that throws, would affect saves
  // in later tests.
  void TearDown() override {
    set_spending_issuer_provider(nullptr);
    StoreTest::TearDown();
  }
  int64_t spending(const std::string& nif, const std::string& number, const std::string& date,
                   const std::string& issuer = "B1") {
    return store().save_spending({{"supplier_nif", nif},
                                  {"invoice_number", number},
                                  {"issue_date", date},
                                  {"issuer_nif", issuer}});
  }
  void mirror(int64_t id) {
    exec("UPDATE spendings SET origin_device_id = 'dev-b', store_id = 'B' WHERE id = ?", {id});
  }
};

TEST_F(SpendingsTest, SaveFillsDefaultsAndReadsTheRecordBack) {
  const int64_t id =
      store().save_spending({{"supplier_nif", "B12345678"},
                             {"supplier_name", "Proveedor ñ"},
                             {"vat_amount", 21},
                             {"vat_deductible_pct", 50},
                             {"doc_type", ""},
                             {"issuer_nif", " b99 "},
                             {"tax_breakdown", json::array({{{"scheme", "vat"}, {"amount", 21}},
                                                            {{"scheme", "RE"}, {"amount", "5.2"}},
                                                            {{"amount", 3}},
                                                            {{"scheme", "IGIC"}, {"amount", 1}},
                                                            {{"scheme", "RE"}, {"amount", ""}},
                                                            7,
                                                            "text"})},
                             {"lines", json::array({{{"description", "Café"}}})}});
  const json s = store().get_spending(id);
  ASSERT_EQ(s.size(), 46u);
  EXPECT_EQ(s["source_sha256"], "");
  EXPECT_EQ(s["issuer_nif"], "B99");
  EXPECT_EQ(s["mirrored"], false);
  EXPECT_EQ(s["vat_rate"], 0.0);  // NULL, not the column default
  EXPECT_TRUE(value("SELECT vat_rate FROM spendings WHERE id = ?", {id}).is_null());
  // The empty doc_type stays empty in the table and becomes invoice on reading, so plain SQL sees
  // a different value from get_spending.
  EXPECT_EQ(s["doc_type"], "invoice");
  EXPECT_EQ(value("SELECT doc_type FROM spendings WHERE id = ?", {id}), "");
  EXPECT_EQ(s["vat_regime"], "domestic");
  // Half of the VAT is deductible: 21 at 50 percent gives 10.5.
  EXPECT_EQ(s["deductible_vat_amount"], 10.5);
  // The RE entries are added up: the text 5.2 is read as a number and the empty text adds nothing.
  // Entries with another scheme or none, and items that are not objects, are passed over.
  EXPECT_EQ(s["surcharge_amount"], 5.2);
  EXPECT_EQ(s["lines"][0]["description"], "Café");
  EXPECT_NE(
      value("SELECT lines_json FROM spendings WHERE id = ?", {id}).get<std::string>().find("Café"),
      std::string::npos);

  // Empty text, broken JSON and an object instead of an array all read as an empty breakdown. A
  // NULL percentage means fully deductible, so the whole 21 comes back.
  for (const char* stored : {"", "[", "{}"}) {
    exec("UPDATE spendings SET tax_breakdown = ?, vat_deductible_pct = NULL WHERE id = ?",
         {stored, id});
    const json r = store().get_spending(id);
    EXPECT_EQ(r["tax_breakdown"], json::array()) << stored;
    EXPECT_EQ(r["surcharge_amount"], 0.0);
    EXPECT_EQ(r["deductible_vat_amount"], 21.0);
  }
}

TEST_F(SpendingsTest, IssuerComesFromThePayloadOrTheProvider) {
  EXPECT_EQ(StorageService::spending_issuer(json::object()), "");
  set_spending_issuer_provider(
      std::make_shared<const std::function<std::string()>>([] { return " b12345678 "; }));
  EXPECT_EQ(StorageService::spending_issuer(json::object()), "B12345678");
  EXPECT_EQ(StorageService::spending_issuer({{"issuer_nif", "x1"}}), "X1");
  set_spending_issuer_provider(std::make_shared<const std::function<std::string()>>(
      []() -> std::string { throw std::runtime_error("no registry"); }));
  // An issuer that cannot be read is no issuer: the spending would be every issuer's.
  EXPECT_THROW(store().save_spending({{"concept", "Alquiler"}}), std::runtime_error);
  EXPECT_TRUE(store().get_spendings().empty());
  // The throwing provider is still set; an issuer in the payload means it is not needed.
  EXPECT_NE(store().save_spending({{"concept", "Alquiler"}, {"issuer_nif", "B1"}}), 0);
}

TEST_F(SpendingsTest, UpdatesAndDeletesTouchLocalRowsOnly) {
  SYNC_OUTBOX_ENABLED = true;
  const int64_t local = spending("B1", "F1", "2026-01-01");
  const int64_t mirrored = spending("B2", "F2", "2026-01-02");
  mirror(mirrored);
  // The given id is returned even when no row changes, as for the mirrored spending and the
  // unknown 999, so the result does not prove a write.
  EXPECT_EQ(store().save_spending({{"id", mirrored}, {"concept", "changed"}}), mirrored);
  EXPECT_EQ(store().save_spending({{"id", 999}, {"concept", "none"}}), 999);
  EXPECT_EQ(store().get_spending(mirrored)["concept"], "");
  EXPECT_FALSE(store().update_spending_status(mirrored, "paid"));
  EXPECT_TRUE(store().update_spending_status(local, "paid"));
  EXPECT_EQ(value("SELECT sync_version FROM spendings WHERE id = ?", {local}), 2);

  store().save_payment(
      {{"source_type", "spending"}, {"source_id", local}, {"direction", "out"}, {"amount", 10}});
  exec(
      "INSERT INTO payments (source_type, source_id, direction, origin_device_id) "
      "VALUES ('spending', ?, 'out', 'dev-b')",
      {local});
  EXPECT_FALSE(store().delete_spending(mirrored));
  EXPECT_TRUE(store().delete_spending(local));
  EXPECT_FALSE(store().delete_spending(local));
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments"), 1);  // the mirrored payment stays
  // One entry is for the spending and one for its local payment; the refused and the repeated
  // delete queue nothing.
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox WHERE op = 'delete'"), 2);
}

TEST_F(SpendingsTest, ListFiltersOrderAndSkipsADamagedRow) {
  spending("B1", "1", "2026-02-01", "B1");
  spending("B1", "2", "2026-02-01", "B2");
  spending("B1", "3", "2026-03-01", "");
  spending("B1", "4", "");
  const int64_t null_date = spending("B1", "5", "");
  exec("UPDATE spendings SET issue_date = NULL WHERE id = ?", {null_date});

  auto numbers = [&](const StorageService::SpendingFilter& filter) {
    std::vector<std::string> out;
    for (const json& s : store().get_spendings(filter)) out.push_back(s["invoice_number"]);
    return out;
  };
  using V = std::vector<std::string>;
  // Newest date first, then the higher id, so 2 precedes 1. SQLite sorts NULL below text, which
  // puts 5 after the empty date of 4.
  EXPECT_EQ(numbers({}), (V{"3", "2", "1", "4", "5"}));
  // Spending 3 has no issuer and is therefore listed for B1 too; 2 belongs to B2 and drops out.
  EXPECT_EQ(numbers({.issuer_nif = "B1"}), (V{"3", "1", "4", "5"}));
  // Dates compare as text: the empty date of 4 lies below the upper bound and stays in, while the
  // NULL of 5 satisfies no comparison. A lower bound excludes both.
  EXPECT_EQ(numbers({.date_to = "2026-02-28"}), (V{"2", "1", "4"}));
  EXPECT_EQ(numbers({.date_from = "2026-02-01"}), (V{"3", "2", "1"}));
  EXPECT_EQ(numbers({.limit = 2}), (V{"3", "2"}));

  // One row whose surcharge amount is not a number is logged and left out of the list.
  exec(
      "UPDATE spendings SET tax_breakdown = '[{\"scheme\": \"RE\", \"amount\": \"x\"}]' "
      "WHERE invoice_number = '2'");
  EXPECT_EQ(numbers({}), (V{"3", "1", "4", "5"}));
}

TEST_F(SpendingsTest, TaxIdVariants) {
  struct Case {
    std::string nif;
    std::vector<std::string> variants;
  };
  // Spaces, dots and hyphens are removed and letters raised; the spelling given comes first, then
  // the one with ES added or taken off. DE1234567 is as long as B12345678 but gets no ES form, so
  // length alone does not decide. A blank id has no variants.
  const Case cases[] = {
      {" b-12.345.678 ", {"B12345678", "ESB12345678"}},
      {"es B-12345678", {"ESB12345678", "B12345678"}},
      {"FR12345678901", {"FR12345678901"}},
      {"DE1234567", {"DE1234567"}},
      {"X1234567L", {"X1234567L", "ESX1234567L"}},
      {"", {}},
      {" -. -", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageService::nif_variants(c.nif), c.variants) << c.nif;
}

TEST_F(SpendingsTest, DuplicatesMatchAcrossTaxIdSpellingsAndYears) {
  const int64_t first = spending("B-12345678", "F 2024 001", "2024-03-10");
  // Dots in a stored tax id are not ignored, unlike the hyphen in the row above, so this row is
  // not found.
  const int64_t dotted = spending("B.12345678", "F2024001", "2024-03-10");
  const int64_t later = spending("B12345678", "F2024001", "2025-01-10", "OTHER");
  mirror(later);
  struct Case {
    std::string nif;
    std::string number;
    std::string date;
    std::optional<int64_t> exclude;
    json found;
  };
  // With a 2024 date and first excluded, nothing is left, because later is from 2025; an empty
  // date lifts the year limit and finds it. later matches although it is mirrored and has another
  // issuer. A blank tax id or number matches nothing.
  const Case cases[] = {
      {"ESB12345678", "f2024001", "2024-03-10", std::nullopt, first},
      {"B12345678", "F2024001", "2024-01-01", first, nullptr},  // dotted is never matched
      {"B12345678", "F2024001", "", first, later},              // any year, mirrored too
      {"B12345678", "F2024001", "10/03/2024", std::nullopt, first},
      {"B12345678", "F2024001", "2025-06-01", std::nullopt, later},
      {"", "F2024001", "", std::nullopt, nullptr},
      {"B12345678", " ", "", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store().find_spending_duplicate(c.nif, c.number, c.date, c.exclude), c.found)
        << c.nif << " " << c.number << " " << c.date;
  }
  EXPECT_NE(dotted, first);
}

TEST_F(SpendingsTest, SupplierLookupAnswersTheFirstSupplierOfTheTaxIdOrNone) {
  EXPECT_TRUE(store().find_supplier_by_nif("B12345678").is_null());
  // Uno, id 2, wins over Dos as the earlier row: case, spaces and the ES prefix do not matter.
  // Guion comes first but is skipped, since here a hyphen in the stored id prevents the match.
  exec(
      "INSERT INTO suppliers (name, nif) VALUES ('Guion', 'B-12345678'), ('Uno', 'es b12345678'),"
      " ('Dos', 'B12345678')");
  EXPECT_EQ(store().find_supplier_by_nif("B12345678"), (json{{"id", 2}, {"name", "Uno"}}));
  EXPECT_TRUE(store().find_supplier_by_nif(" ").is_null());
}

}  // namespace
}  // namespace qv::services
