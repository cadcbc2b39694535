/*
 * Checks how a store adopts an outside hash as the start of an invoice chain, and how seed rows
 * behave afterwards. import_hash_seed continues a numbered series, while seed_chain_head anchors
 * an issuer's chain in a given environment. repair_seed_nif later gives an issuer to seeds
 * imported without one, so that get_last_invoice_hash finds them for it. The last test fills the
 * table by plain SQL to show that issuer, year and export queries pass over seeds and mirrored
 * rows.
 */
#include <string>
#include <vector>

#include "services/store/storage_test_support.h"

namespace qv::services::testing {
namespace {

const std::string HASH_LOWER(64, 'a');
const std::string HASH_UPPER(64, 'A');

class StorageSeedsTest : public StoreTest {};

// Series and number are joined without a separator, so F-2026 and 0010 give F-20260010. The next
// number counts on from the imported one and is padded to six digits, so 0010 leads to 000011.
TEST_F(StorageSeedsTest, ImportedSeedIsTheHeadAndContinuesTheSeries) {
  set_mode("disabled");
  const int64_t id =
      store().import_hash_seed("F-2026", HASH_LOWER, "0010", "31-12-2025", "B1", "Old");
  const json r = row("SELECT * FROM invoices WHERE id = ?", {id});
  EXPECT_EQ(r["hash_value"], HASH_UPPER);
  EXPECT_EQ(r["full_invoice_number"], "F-20260010");
  EXPECT_EQ(r["invoice_type"], "SEED");
  EXPECT_EQ(r["aeat_status"], "imported");
  EXPECT_EQ(r["environment"], "local_compliance");
  EXPECT_EQ(r["timezone_offset"], "01");
  EXPECT_EQ(r["subtotal"], 0);
  // The expected keys are not in alphabetical order, so this holds only while json keeps insertion
  // order.
  std::vector<std::string> keys;
  const json data = json::parse(r["invoice_data"].get<std::string>());
  for (const auto& item : data.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"is_seed", "imported_from", "import_date",
                                            "original_invoice", "original_date"}));
  const auto head = store().get_last_invoice_hash("B1", "local_compliance");
  EXPECT_EQ(head.hash_value, HASH_UPPER);
  EXPECT_EQ(head.record["full_invoice_number"], "0010");
  EXPECT_EQ(head.record["issue_date"], "31-12-2025");
  EXPECT_EQ(store().get_next_number_for_series("F-2026"), "000011");
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// Length is checked before the digits: 63 letters plus g has the right 64 characters and fails
// only on the g. HASH_LOWER equals the first seed once case is ignored, so it is a duplicate. No
// refusal leaves a row, hence the count of 1.
TEST_F(StorageSeedsTest, ImportRefusals) {
  store().import_hash_seed("S", HASH_UPPER, "1", "2026-01-01");
  struct Case {
    std::string hash;
    std::string message;
  };
  const Case cases[] = {
      {"", "Invalid hash format. Expected 64 hex characters, got 0"},
      {std::string(63, 'a'), "Invalid hash format. Expected 64 hex characters, got 63"},
      {std::string(65, 'a'), "Invalid hash format. Expected 64 hex characters, got 65"},
      {std::string(63, 'a') + "g", "Hash must be a valid hexadecimal string"},
      {HASH_LOWER, "This hash already exists in the database"},
  };
  for (const Case& c : cases) {
    try {
      store().import_hash_seed("S", c.hash, "2", "2026-01-02");
      FAIL() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 1);
}

// The number is split at its last hyphen, provided that digits alone follow it and something
// stands before it. F1-12A, F1- and -12 fail one of these conditions and stay whole with an empty
// series.
TEST_F(StorageSeedsTest, AnchorOnTheAgencySplitsTheNumberAndIsIdempotent) {
  struct Case {
    std::string full_number;
    std::string series;
    std::string number;
  };
  const Case cases[] = {
      {"F1-2026-000042", "F1-2026", "000042"},
      {"000042", "", "000042"},
      {"F1-", "", "F1-"},
      {"F1-12A", "", "F1-12A"},
      {"-12", "", "-12"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string hash = std::string(63, 'b') + std::to_string(++n);
    const int64_t id =
        store().seed_chain_head("B1", "Name", "production", c.full_number, "2026-01-01", hash);
    // The repeat passes another date and still gets the first id, so a changed date does not
    // create a second anchor.
    EXPECT_EQ(store().seed_chain_head("B1", "Name", "production", c.full_number, "x", hash), id);
    const json r =
        row("SELECT invoice_series, invoice_number, timezone_offset, environment "
            "FROM invoices WHERE id = ?",
            {id});
    EXPECT_EQ(r["invoice_series"], c.series) << c.full_number;
    EXPECT_EQ(r["invoice_number"], c.number) << c.full_number;
    EXPECT_EQ(r["timezone_offset"], "");
    EXPECT_EQ(r["environment"], "production");
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 5);
  // Only a fingerprint of the chain's form is taken as an anchor.
  EXPECT_THROW(store().seed_chain_head("B1", "N", "production", "F-1", "d", "not-a-hash"),
               std::invalid_argument);
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 5);
}

// A seed of another issuer anchors that issuer's chain; one whose environment already holds the
// target's records would head a second chain: the repair leaves both.
TEST_F(StorageSeedsTest, RepairLeavesOtherIssuersSeedsAndSeedsBehindRecords) {
  // S belongs to B7, the seed with hash c to B9, and T has no issuer. The updates below move T to
  // production and turn B9's anchor into an F1 record there.
  store().import_hash_seed("S", std::string(64, 'b'), "1", "01-01-2026", "B7", "Other");
  store().seed_chain_head("B9", "N", "production", "F-1", "01-01-2026", std::string(64, 'c'));
  store().import_hash_seed("T", std::string(64, 'd'), "1", "01-01-2026");
  utils::sqlite::Connection conn = store().get_connection();
  conn.execute("UPDATE invoices SET environment = 'production' WHERE invoice_series = 'T'");
  // The hash went in as lower case but is matched in capitals, because that is how it is stored.
  conn.execute("UPDATE invoices SET invoice_type = 'F1' WHERE hash_value = ?",
               {std::string(64, 'C')});
  conn.commit();
  EXPECT_EQ(store().repair_seed_nif("B9"), 0);
  EXPECT_EQ(value("SELECT issuer_nif FROM invoices WHERE invoice_series = 'S'"), "B7");
  EXPECT_EQ(value("SELECT COALESCE(issuer_nif, '') FROM invoices WHERE invoice_series = 'T'"), "");
}

// Without an issuer the seed is invisible to a lookup for B9, which answers with an empty hash.
// The repair returns the number of rows it changed, so the repeat gives 0.
TEST_F(StorageSeedsTest, RepairGivesSeedsTheIssuer) {
  const int64_t id = store().import_hash_seed("S", HASH_UPPER, "1", "2026-01-01");
  EXPECT_EQ(store().get_last_invoice_hash("B9").hash_value, "");
  EXPECT_EQ(store().repair_seed_nif("B9"), 1);
  EXPECT_EQ(store().repair_seed_nif("B9"), 0);
  EXPECT_EQ(store().get_last_invoice_hash("B9").hash_value, HASH_UPPER);
  const std::vector<json> seeds = store().get_seed_records();
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0], (json{{"id", id},
                            {"series", "S"},
                            {"full_number", "S1"},
                            {"issuer_nif", "B9"},
                            {"hash", HASH_UPPER},
                            {"date", "2026-01-01"}}));
}

TEST_F(StorageSeedsTest, IssuerYearAndExportQueries) {
  struct Row {
    std::string issuer;
    std::string name;
    json date;
    std::string type;
    std::string origin;
    std::string stamp;
  };
  const std::vector<Row> rows = {
      {"A", "Old name", "2024-05-01", "F1", "", "2024-05-01T10:00:00"},
      {"A", "New name", "2026-02-01", "F1", "", "2026-02-01T10:00:00"},
      {"A", "New name", "2026-02-01", "ANUL", "", "2026-02-02T10:00:00"},
      {"A", "x", "05-02-2026", "F1", "", "2026-02-03T10:00:00"},
      {"S", "Seed only", "2025-01-01", "SEED", "", "2027-01-01T10:00:00"},
      {"M", "Mirror", "2023-01-01", "F1", "dev", "2027-01-01T10:00:00"},
      {"B", "", "2025-03-01", "F1", "", "2025-03-01T10:00:00"},
  };
  int n = 0;
  for (const Row& r : rows) {
    // Elements of a braced list are evaluated left to right, so ++n has already run when n == 2 is
    // tested, and the row with hash x2 is the annulled one.
    exec(
        "INSERT INTO invoices (issuer_nif, issuer_name, issue_date, invoice_type, "
        "origin_device_id, generation_timestamp, hash_value, annulled) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?)",
        {r.issuer, r.name, r.date, r.type, r.origin, r.stamp, "x" + std::to_string(++n),
         n == 2 ? 1 : 0});
  }
  exec("UPDATE invoices SET issuer_name = 'New name' WHERE hash_value = 'x4'");
  const auto issuers = store().get_issuers_with_invoices();
  ASSERT_EQ(issuers.size(), 2u);
  EXPECT_EQ(issuers[0].nif, "A");
  EXPECT_EQ(issuers[0].name, "New name");
  EXPECT_EQ(issuers[1].nif, "B");
  EXPECT_EQ(issuers[1].name, "");

  EXPECT_EQ(store().get_years_with_invoices("A"), (std::vector<int64_t>{2026, 2024}));
  EXPECT_TRUE(store().get_years_with_invoices("S").empty());
  // 2025 comes from B's invoice, as the one of S is a seed; 2023 is absent because it occurs only
  // on M's mirrored row.
  EXPECT_EQ(store().get_years_with_invoices(), (std::vector<int64_t>{2026, 2025, 2024}));

  // The two rows are x2, kept although annulled, and the ANUL record x3. x4 also belongs to A, but
  // its date is written day first and the export leaves it out.
  const std::vector<json> rows_2026 = store().get_invoices_for_export(2026, "A");
  ASSERT_EQ(rows_2026.size(), 2u);
  EXPECT_EQ(rows_2026[0]["hash_value"], "x2");
  EXPECT_EQ(rows_2026[0]["annulled"], 1);
  EXPECT_EQ(rows_2026[1]["invoice_type"], "ANUL");
  EXPECT_EQ(rows_2026[0].size(), 23u);
  EXPECT_TRUE(store().get_invoices_for_export(2026, "").empty());
  EXPECT_TRUE(store().get_invoices_for_export(2025, "S").empty());
  EXPECT_TRUE(store().get_invoices_for_export(2023, "M").empty());
}

}  // namespace
}  // namespace qv::services::testing
