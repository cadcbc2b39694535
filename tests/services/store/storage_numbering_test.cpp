/*
 * Checks how the next invoice number and the lists of series are worked out from the stored rows.
 * The insert helper writes invoices straight into the table, so that a test can hold numbers of
 * odd form, seeds and rows of another device, and the service then reads them back. Where a test
 * needs a fresh start it empties the table itself before inserting.
 */
#include <string>
#include <vector>

#include "services/store/storage_test_support.h"
#include "utils/timezone.h"

namespace qv::services::testing {
namespace {

class StorageNumberingTest : public StoreTest {
 protected:
  // Rows of (series, number, issuer, type, origin).
  void insert(const std::vector<std::array<std::string, 5>>& rows) {
    // The running n ends each hash and keeps a call's rows apart; it starts again at 1 with every
    // call.
    int n = 0;
    for (const auto& [series, number, issuer, type, origin] : rows) {
      exec(
          "INSERT INTO invoices (invoice_series, invoice_number, issuer_nif, invoice_type, "
          "origin_device_id, hash_value) VALUES (?, ?, ?, ?, ?, ?)",
          {series, number, issuer, type, origin, series + number + issuer + std::to_string(++n)});
    }
  }
};

TEST_F(StorageNumberingTest, NextNumberFromStoredRows) {
  // An empty issuer asks for the next number across all issuers.
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 5>> rows;
    std::string issuer;
    std::string next;
  };
  // Numbers compare by value, not as text: of 000007, 12 and 0100 the highest is 100, so the next
  // is 000101. Six digits are a minimum width, which is why 999999 is followed by 1000000.
  const std::vector<Case> cases = {
      {"leading zeros count by value",
       {{"S", "000007", "A", "F1", ""}, {"S", "12", "A", "F1", ""}, {"S", "0100", "A", "F1", ""}},
       "",
       "000101"},
      {"numbers with other characters are skipped",
       {{"S", "000005", "A", "F1", ""}, {"S", "12A", "A", "F1", ""}, {"S", "", "A", "F1", ""}},
       "",
       "000006"},
      {"a seed continues the series", {{"S", "0010", "A", "SEED", ""}}, "", "000011"},
      {"mirrored rows count too",
       {{"S", "000002", "A", "F1", ""}, {"S", "000050", "A", "F1", "dev"}},
       "",
       "000051"},
      {"another issuer's mirrored rows do not",
       {{"S", "000002", "A", "F1", ""}, {"S", "000050", "B", "F1", "dev"}},
       "A",
       "000003"},
      {"per issuer",
       {{"S", "000003", "A", "F1", ""}, {"S", "000008", "B", "F1", ""}},
       "A",
       "000004"},
      {"other issuer",
       {{"S", "000003", "A", "F1", ""}, {"S", "000008", "B", "F1", ""}},
       "B",
       "000009"},
      {"across issuers",
       {{"S", "000003", "A", "F1", ""}, {"S", "000008", "B", "F1", ""}},
       "",
       "000009"},
      {"past six digits", {{"S", "999999", "A", "F1", ""}}, "", "1000000"},
      {"other series only", {{"T", "000040", "A", "F1", ""}}, "", "000001"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM invoices");
    insert(c.rows);
    // The series comes with spaces around it and must still match the rows stored under S.
    const auto next = store().get_next_invoice_number(2026, "F1", "  S ", c.issuer);
    EXPECT_EQ(next.series, "S") << c.name;
    EXPECT_EQ(next.number, c.next) << c.name;
  }
  // The table still holds the last case, a row of series T alone, so S starts at 1.
  EXPECT_EQ(store().get_next_number_for_series("S"), "000001");
}

TEST_F(StorageNumberingTest, DefaultSeriesAndRefusedOverflow) {
  const std::string year = std::to_string(utils::now_local().year);
  // Without a series the name is made of the type and the year, and a blank one counts as none
  // given.
  EXPECT_EQ(store().get_next_invoice_number().series, "F1-" + year);
  EXPECT_EQ(store().get_next_invoice_number().number, "000001");
  EXPECT_EQ(store().get_next_invoice_number(std::nullopt, "R1", "   ").series, "R1-" + year);
  EXPECT_EQ(store().get_next_invoice_number(2031, "F2").series, "F2-2031");

  // A number beyond 64 bits saturates the cast: no next number rather than a wrapped one.
  for (const char* huge : {"9223372036854775807", "99999999999999999999999"}) {
    exec("DELETE FROM invoices");
    insert({{"S", huge, "A", "F1", ""}});
    EXPECT_THROW(store().get_next_invoice_number(2026, "F1", "S"), std::invalid_argument) << huge;
  }
  exec("DELETE FROM invoices");
  // The highest number that still has a successor: adding 1 gives exactly the 64-bit maximum,
  // which is accepted.
  insert({{"S", "9223372036854775806", "A", "F1", ""}});
  EXPECT_EQ(store().get_next_number_for_series("S"), "9223372036854775807");
}

TEST_F(StorageNumberingTest, DeclaredSeriesAndTheSeriesList) {
  EXPECT_FALSE(store().register_invoice_series("  "));
  // Both spellings trim to one series of issuer A, and declaring it again still answers true, so
  // the catalogue holds two rows with G-ALL.
  EXPECT_TRUE(store().register_invoice_series(" F9-2026 ", "A"));
  EXPECT_TRUE(store().register_invoice_series("F9-2026", "A"));
  EXPECT_TRUE(store().register_invoice_series("G-ALL"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_series_catalog"), 2);
  EXPECT_EQ(value("SELECT issuer_nif FROM invoice_series_catalog WHERE series = 'G-ALL'"), "");

  insert({{"F1-2025", "1", "A", "F1", ""},
          {"F1-2026", "1", "A", "F1", ""},
          {"R1-2025", "1", "B", "F1", ""},
          {"F9-2026", "2", "A", "F1", ""},
          {"M-2026", "1", "A", "F1", "dev"}});
  using List = std::vector<std::string>;
  // Names sort in descending order, and a series both declared and used, like F9-2026, appears
  // once. G-ALL was declared for no issuer and so shows for each one, while M-2026 exists only on
  // a mirrored row and is left out.
  EXPECT_EQ(store().get_invoice_series("A"), (List{"G-ALL", "F9-2026", "F1-2026", "F1-2025"}));
  EXPECT_EQ(store().get_invoice_series("B"), (List{"R1-2025", "G-ALL"}));
  EXPECT_EQ(store().get_invoice_series(),
            (List{"R1-2025", "G-ALL", "F9-2026", "F1-2026", "F1-2025"}));
}

TEST_F(StorageNumberingTest, SeriesReport) {
  insert({{"S", "000005", "A", "F1", ""},
          {"S", "12A", "A", "F1", ""},
          {"Z", "abc", "A", "F1", ""},
          {"M", "1", "A", "F1", "dev"}});
  // Only this row gets a full number and a date, so the report can have them from nowhere else.
  exec(
      "UPDATE invoices SET full_invoice_number = 'S-12A', issue_date = '2026-01-02' "
      "WHERE invoice_number = '12A'");
  const std::vector<json> report = store().get_existing_series();
  ASSERT_EQ(report.size(), 2u);
  // Z has no number that starts with a digit, hence 000000. The hash ends in 3 because this was
  // the third row inserted, and the mirrored series M is not reported.
  EXPECT_EQ(report[0], (json{{"series", "Z"},
                             {"last_number", "000000"},
                             {"last_hash",
                              "Zabc"
                              "A3"},
                             {"last_invoice", ""},
                             {"last_date", ""},
                             {"invoice_count", 1}}));
  // Here 12A counts by its leading digits as 12 and beats 000005, whereas the next-number
  // calculation skips such numbers.
  EXPECT_EQ(report[1]["last_number"], "000012");
  EXPECT_EQ(report[1]["last_invoice"], "S-12A");
  EXPECT_EQ(report[1]["last_date"], "2026-01-02");
  EXPECT_EQ(report[1]["invoice_count"], 2);
}

}  // namespace
}  // namespace qv::services::testing
