// The growing reads (next number, series list, invoice list, period figures, yearly export)
// answer through their indexes, and answer exactly what the former whole-table queries did.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/store/amounts_owed.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/statement_recorder.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_test_support.h"
#include "support/test_env.h"

namespace qv::services::testing {
namespace {

// These names are dropped to imitate a store of before the indexes and then looked up one by one
// after a restart, so an index missing here is not checked for being created again.
const std::vector<std::string> READ_INDEXES = {"idx_invoices_next_number",
                                               "idx_invoices_next_mirrored_number",
                                               "idx_invoices_mirrored_series_number",
                                               "idx_invoices_series_number",
                                               "idx_invoices_listing",
                                               "idx_invoices_environment_listing",
                                               "idx_invoices_issue_date",
                                               "idx_invoices_issuer_issue_date",
                                               "idx_invoices_unusual_issue_date",
                                               "idx_invoices_pending",
                                               "idx_invoices_chain_verify",
                                               "idx_invoices_issuer_latest",
                                               "idx_invoices_irregular_issue_date",
                                               "idx_spendings_irregular_issue_date"};

// The kept period figures and series counts, and the triggers that keep them.
const std::vector<std::string> KEPT_TABLES = {"invoice_period_figures", "invoice_series_counts"};
// Each kept count has an insert, a delete and an update trigger. They have to be dropped together
// with the kept tables, since a trigger left behind would write to a table that is gone.
const std::vector<std::string> KEPT_TRIGGERS = {
    "invoices_figures_add",      "invoices_figures_delete",      "invoices_figures_update",
    "invoices_series_count_add", "invoices_series_count_delete", "invoices_series_count_update",
    "spendings_figures_add",     "spendings_figures_delete",     "spendings_figures_update"};

// The whole cents of a stored amount the kept sums follow: an integer within 32 bits, or a
// number below ten million on a cent.
std::optional<int64_t> whole_cents(const json& value) {
  // Integers count as whole units: 5 gives 500 cents. 3000000000 lies beyond the 32-bit range and
  // gives nullopt, which sends the caller back to SQL's own sum.
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= -2147483647 && v <= 2147483647) return v * 100;
    return std::nullopt;
  }
  // Text, blobs and nulls have no cents. kept_figures skips nulls before it asks, so here this
  // concerns text and blobs.
  if (!value.is_number_float()) return std::nullopt;
  const double hundred = value.get<double>() * 100.0;
  // Multiplying by 100 is seldom exact (1.1 * 100 gives 110.00000000000001), hence the tolerance
  // of 1e-6. 12.16 becomes 1216, while 0.001 gives 0.1, too far from a whole cent. The negated
  // comparison also turns away NaN, for which every comparison is false.
  if (!(std::abs(value.get<double>()) < 1e7) || std::abs(hundred - std::round(hundred)) >= 1e-6) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(hundred));
}

// The figures of `rows` (their values in id order) as the store answers them: [count, the sums]
// of `summed` (SQL's sums in id order) where a value has no whole cents; else each sum its cents
// added up, a REAL where a REAL was summed, 0 without values.
json kept_figures(json summed, const std::vector<json>& rows) {
  // Element 0 of summed is the row count, so column k of a row belongs to summed[k + 1].
  const std::size_t values = summed.size() - 1;
  std::vector<int64_t> cents(values, 0);
  std::vector<bool> real(values, false), any(values, false);
  for (const json& row : rows) {
    for (std::size_t k = 0; k < values; ++k) {
      // A null adds nothing, as in SQL's SUM, and does not mark the column as having a value.
      if (row[k].is_null()) continue;
      const std::optional<int64_t> c = whole_cents(row[k]);
      // One value without whole cents, in whichever column, makes all the columns fall back to
      // SQL's sums, not just its own.
      if (!c) return summed;
      cents[k] += *c;
      any[k] = true;
      // A single REAL makes the whole sum REAL, as SUM does: 5 and 0.1 give 510 cents and the
      // float 5.1, while 5 and 3 give the integer 8.
      real[k] = real[k] || row[k].is_number_float();
    }
  }
  for (std::size_t k = 0; k < values; ++k) {
    // Integers entered as v * 100, so the integer division by 100 leaves no remainder. A column
    // with nothing but nulls gives the integer 0, as COALESCE does.
    summed[k + 1] = !any[k]   ? json(0)
                    : real[k] ? json(static_cast<double>(cents[k]) / 100.0)
                              : json(cents[k] / 100);
  }
  return summed;
}

// Compares two ways of answering the same questions. former_answers() runs whole-table SQL,
// current_answers() calls the store's methods, and both fill a JSON object with the same part
// names and keys, so a part can be compared as a whole. The series part differs in form and goes
// through expect_former_series().
class ReadIndexesTest : public StoreTest {
 protected:
  // Issue dates of every kind strftime reads (or refuses), amounts whose floating sum depends
  // on the order they are added in, and rows of other issuers, stores, types and years. Rows
  // are of the production environment: the start-up leaves their status alone.
  void add_period_rows() {
    struct Row {
      std::string date_sql;  // an SQL expression
      double subtotal;
      std::string type = "F1";
      std::string issuer = "B1";
      std::string store;
      int annulled = 0;
    };
    // Neighbouring doubles near 1e16 are 2 apart, so a 1.0 or 0.25 added beside the 1e16 and -1e16
    // rows can be lost or kept depending on the order. whole_cents refuses 1e16, so periods
    // holding such a row are answered with SQL's sums. Later steps name rows by position as P1, P2
    // and so on, so a row put in the middle shifts what they act on.
    const std::vector<Row> rows = {
        {"'2026-03-10'", 1e16},
        {"'2026-01-05'", 1.0},
        {"'2026-02-01'", -1e16},
        {"'2026-03-31'", 1.0, "F1", "B1", "S1"},
        {"'2026-02-30'", 0.25},
        {"'2026-02-31'", 0.5, "R1"},
        {"'2026-13-01'", 7.0},
        {"'2026-00-10'", 7.5},
        {"'2026-05-00'", 8.0},
        {"'2026-04-01T09:30:00'", 2.5, "F1", "B1", "S1"},
        {"'2026-06-15 23:59:59'", 3.25},
        {"'2026-05-01 '", 0.75},
        {"NULL", 9.0},
        {"2461100.5", 4.5},
        {"'2461100.5'", 4.25},
        {"'2025-12-31T23:30:00-02:00'", 5.5},
        {"'2026-12-31T23:30:00+02:00'", 5.75},
        {"X'323032362D30352D3031'", 6.5},
        {"' 2026-05-01'", 6.25},
        {"'2026-5-1'", 6.75},
        {"'now'", 0.125},
        {"'-2026-05-01'", 0.375},
        {"'2026-05-02'", 11.0, "R1"},
        {"'2026-05-02'", 12.0, "SEED"},
        {"'2026-05-02'", 13.0, "ANUL"},
        {"'2026-05-02'", 14.0, "F2", "B1", "", 1},
        {"'2026-05-03'", 15.0, "F1", "B2", "S1"},
        {"'2026-12-31'", 0.1},
        {"'2026-12-31'", 0.2, "F2"},
        {"'2027-01-01'", 16.0},
        {"'2025-12-31'", 17.0},
        {"'9999-12-31'", 18.0},
        {"'2026-11-31'", 0.3},
    };
    int n = 0;
    for (const Row& r : rows) {
      ++n;
      // The date is spliced into the statement because NULL, a bare number and a blob literal have
      // to arrive as SQL values of those types, not as bound text. total_vat is a third of the
      // subtotal: 0.75 gives 0.25, a whole cent, but 1.0 gives a fraction without one. Statuses
      // rotate by n: row 3 has NULL, row 5 "pending", row 2 "Ok". Row 7 is pending but mirrored,
      // so it is not counted as waiting.
      exec(
          "INSERT INTO invoices (issue_date, invoice_type, issuer_nif, store_id, annulled, "
          "subtotal, total_vat, total_amount, hash_value, aeat_status, origin_device_id, "
          "environment, invoice_data) VALUES (" +
              r.date_sql + ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'production', '{}')",
          {r.type, r.issuer, r.store, r.annulled, r.subtotal, r.subtotal / 3, -r.subtotal,
           "P" + std::to_string(n), n % 3 == 0 ? json(nullptr) : json(n % 2 ? "pending" : "Ok"),
           n % 7 == 0 ? "peer" : ""});
    }
  }

  // Series with ties, mirrored rows, numbers that are not digits only and numbers missing.
  void add_series_rows() {
    // The numbers are compared after a CAST to INTEGER: "000005", "5" and "0005" all become 5,
    // "12abc" becomes 12 and so beats "000011", and "x" and the empty text become 0. The mirrored
    // "000009" of series A must not count as its last number, and the row with an empty series
    // belongs to no group.
    const std::vector<std::array<std::string, 4>> rows = {
        {"A", "000005", "B1", ""},     {"A", "5", "B2", ""},     {"A", "000004", "B1", ""},
        {"A", "000009", "B1", "peer"}, {"B", "12abc", "B1", ""}, {"B", "000011", "B1", ""},
        {"B", "-3", "B1", ""},         {"C", "", "B1", ""},      {"", "000001", "B1", ""},
        {"D", "x", "B1", ""},          {"A", "0005", "B1", ""}};
    int n = 0;
    for (const auto& [series, number, issuer, origin] : rows) {
      // The running number gives each row its hash, S1 to S11, by which later tests address it,
      // and its own issue date from 2026-01-11 onwards.
      ++n;
      exec(
          "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, "
          "issuer_nif, origin_device_id, hash_value, issue_date, invoice_type, environment, "
          "invoice_data) VALUES (?, ?, ?, ?, ?, ?, ?, 'F1', 'production', '{}')",
          {series, number, series + "-" + number, issuer, origin, "S" + std::to_string(n),
           "2026-01-" + std::to_string(10 + n)});
    }
    // The only number in series E is NULL, so its MAX is NULL too and equals no row: the series is
    // listed with its count, but without a last invoice.
    exec(
        "INSERT INTO invoices (invoice_series, invoice_number, hash_value, environment) VALUES "
        "('E', NULL, 'SN', 'production')");
  }

  // The answers of the former statements, on the database as it stands, the amounts of a
  // period whose values all have whole cents as those cents add up; the figures of the
  // statistics as floats, as the methods always gave them. The rows are read in stored order
  // (NOT INDEXED), as the former statements read them, whatever indexes the database has.
  json former_answers() const {
    utils::sqlite::Connection c = conn();
    const std::string reportable = " AND " + std::string(REPORTABLE_SQL);
    // Runs one condition twice: once for the count and SQL's sums, once for the single values in
    // id order. kept_figures then chooses between the two, so both statements must share their
    // FROM and WHERE.
    auto sums = [&](const std::vector<std::string>& values, const std::string& where,
                    const utils::sqlite::Params& params) {
      std::string summed = "SELECT COUNT(*)";
      std::string listed;
      for (const std::string& value : values) {
        summed += ", COALESCE(SUM(" + value + "), 0)";
        listed += (listed.empty() ? "" : ", ") + value;
      }
      const std::string from = " FROM invoices NOT INDEXED WHERE " + where;
      return kept_figures(c.query_one(summed + from, params),
                          c.execute("SELECT " + listed + from + " ORDER BY id", params).rows);
    };
    auto figures = [&](const std::string& where, const utils::sqlite::Params& params) {
      return sums({"subtotal", "total_vat", "total_amount"}, where, params);
    };
    // Turns the sums into floats from index 1 on and leaves the count an integer. The answers are
    // compared as dumped text, where 0 and 0.0 differ.
    auto floats = [](json row) {
      for (size_t i = 1; i < row.size(); ++i) row[i] = row[i].get<double>();
      return row;
    };
    json out;
    for (const int year : YEARS) {
      const std::string y = std::to_string(year);
      for (const std::string& store : STORES) {
        const std::string in_store = store.empty() ? "" : " AND store_id = '" + store + "'";
        for (const int month : MONTHS) {
          // Keys read "2026/3/S1", with nothing after the last slash for all stores together.
          // Month 0 stands for the whole year, so "2026/0/" holds the year's figures.
          const std::string key = y + "/" + std::to_string(month) + "/" + store;
          // Months 13 and -1 take the month branch as "13" and "-1", which no month from strftime
          // equals, so figures of zero are expected for them rather than an error.
          out["statistics"][key] = floats(
              month == 0 ? figures("strftime('%Y', issue_date) = ?" + reportable + in_store, {y})
                         : figures("strftime('%Y', issue_date) = ? AND strftime('%m', issue_date) "
                                   "= ?" +
                                       reportable + in_store,
                                   {y, fmt::format("{:02d}", month)}));
          // The billing summary is compared for real months alone; the statistics above cover the
          // odd ones too.
          if (month < 1 || month > 12) continue;
          // First month of the quarter by integer division: month 5 gives (4 / 3) * 3 + 1 = 4,
          // month 12 gives (11 / 3) * 3 + 1 = 10.
          const int first = ((month - 1) / 3) * 3 + 1;
          // Three parts: the month, the year and the quarter's payable VAT. Billing takes the
          // types starting with F without the reportable condition, so annulled rows count here.
          // In the VAT sum the R types are subtracted, and [1] keeps the sum without its row
          // count.
          out["billing"][key] = json::array(
              {figures("strftime('%Y', issue_date) = ? AND strftime('%m', issue_date) = ? AND "
                       "invoice_type LIKE 'F%'" +
                           in_store,
                       {y, fmt::format("{:02d}", month)}),
               figures("strftime('%Y', issue_date) = ? AND invoice_type LIKE 'F%'" + in_store, {y}),
               sums({"CASE WHEN invoice_type LIKE 'F%' THEN total_vat WHEN invoice_type LIKE "
                     "'R%' THEN -total_vat ELSE 0 END"},
                    "strftime('%Y', issue_date) = ? AND CAST(strftime('%m', issue_date) AS "
                    "INTEGER) BETWEEN ? AND ?" +
                        in_store,
                    {y, first, first + 2})[1]});
        }
        for (const int quarter : {1, 2, 3, 4}) {
          const std::string key = y + "/Q" + std::to_string(quarter) + "/" + store;
          // Quarter 2 starts at (2 - 1) * 3 + 1 = 4 and takes months 4, 5 and 6.
          const int first = (quarter - 1) * 3 + 1;
          out["quarterly"][key] = floats(figures(
              "strftime('%Y', issue_date) = ? AND CAST(strftime('%m', issue_date) AS INTEGER) "
              "IN (?, ?, ?)" +
                  reportable + in_store,
              {y, first, first + 1, first + 2}));
          // Rows are compared by id alone. Issue dates sort as stored values, not as parsed dates,
          // with the id deciding between equal ones, so the list pins the order as well as the
          // selection.
          json ids = json::array();
          for (const json& row :
               c.execute("SELECT id FROM invoices WHERE strftime('%Y', issue_date) = ? AND "
                         "CAST(strftime('%m', issue_date) AS INTEGER) IN (?, ?, ?)" +
                             reportable + in_store +
                             " AND issuer_nif = 'B1' ORDER BY "
                             "issue_date ASC, id ASC",
                         {y, first, first + 1, first + 2})
                   .rows) {
            ids.push_back(row[0]);
          }
          out["quarter_rows"][key] = ids;
        }
      }
      // The export takes the issuer's own rows of the year and leaves out just the SEED types and
      // mirrored rows; annulled invoices stay in.
      json ids = json::array();
      for (const json& row :
           c.execute("SELECT id FROM invoices WHERE issuer_nif = 'B1' AND origin_device_id = '' "
                     "AND strftime('%Y', issue_date) = ? AND invoice_type NOT LIKE 'SEED%' "
                     "ORDER BY issue_date ASC, id ASC",
                     {y})
               .rows) {
        ids.push_back(row[0]);
      }
      out["export"][y] = ids;
    }
    // A missing status counts as waiting, just like 'pending'. Neither year nor store narrows this
    // count.
    out["pending"] = c.query_value(
        "SELECT COUNT(*) FROM invoices WHERE (aeat_status = 'pending' OR aeat_status IS NULL) "
        "AND origin_device_id = ''");
    json series = json::array();
    for (const json& group :
         c.execute("SELECT invoice_series, MAX(CAST(invoice_number AS INTEGER)) as last_num, "
                   "COUNT(*) as invoice_count FROM invoices WHERE invoice_series IS NOT NULL AND "
                   "invoice_series != '' AND origin_device_id = '' GROUP BY invoice_series ORDER "
                   "BY invoice_series DESC")
             .rows) {
      // Pairs a series group with the row holding its largest number. Where several rows tie, the
      // unindexed read meets the one stored first.
      series.push_back({group, c.query_one("SELECT hash_value, full_invoice_number, issue_date "
                                           "FROM invoices NOT INDEXED WHERE invoice_series = ? AND "
                                           "CAST(invoice_number AS INTEGER) = ? AND "
                                           "origin_device_id = ''",
                                           {group[0], group[1]})});
    }
    out["series"] = series;
    return out;
  }

  // The same answers from the store's methods, in the former answers' form.
  json current_answers(StorageService& s) const {
    // The order of the fields must match the columns summed in former_answers(): count, subtotal,
    // VAT, total. The billing answer has the same figures, but calls its count invoice_count.
    auto figures = [](const json& f) {
      return json::array({f["count"], f["subtotal"], f["vat"], f["total"]});
    };
    auto billing_figures = [](const json& f) {
      return json::array({f["invoice_count"], f["subtotal"], f["vat"], f["total"]});
    };
    json out;
    for (const int year : YEARS) {
      const std::string y = std::to_string(year);
      for (const std::string& store : STORES) {
        for (const int month : MONTHS) {
          const std::string key = y + "/" + std::to_string(month) + "/" + store;
          out["statistics"][key] = figures(s.get_statistics(year, month, store));
          if (month < 1 || month > 12) continue;
          const json billing = s.get_billing_stats(year, month, store);
          out["billing"][key] =
              json::array({billing_figures(billing["month"]), billing_figures(billing["year"]),
                           billing["quarter"]["vat_payable"]});
          // Overwritten on each pass, so the value compared is the one from the last year, store
          // and month asked. It must still equal the count over the whole table, which shows that
          // the store filter does not reach it.
          out["pending"] = billing["pending_aeat"];
        }
        for (const int quarter : {1, 2, 3, 4}) {
          const std::string key = y + "/Q" + std::to_string(quarter) + "/" + store;
          out["quarterly"][key] = figures(s.get_quarterly_statistics(year, quarter, store));
          json ids = json::array();
          for (const json& row : s.get_invoices_for_quarter(year, quarter, "B1", store)) {
            // The quarter's rows carry the id as db_id, the export's as id.
            ids.push_back(row["db_id"]);
          }
          out["quarter_rows"][key] = ids;
        }
      }
      json ids = json::array();
      for (const json& row : s.get_invoices_for_export(year, "B1")) ids.push_back(row["id"]);
      out["export"][y] = ids;
    }
    out["series"] = s.get_existing_series();
    return out;
  }

  // The series list: the group's figures and the first own row holding the largest number.
  static void expect_former_series(const json& current, const json& former) {
    // Stops here when the sizes differ, since the loop indexes both lists by the same i.
    ASSERT_EQ(current["series"].size(), former["series"].size());
    for (size_t i = 0; i < former["series"].size(); ++i) {
      const json& group = former["series"][i][0];
      const json& last = former["series"][i][1];
      const json& entry = current["series"][i];
      EXPECT_EQ(entry["series"], group[0]);
      EXPECT_EQ(entry["invoice_count"], group[2]);
      // The former query gives null for a series without a last row, such as E; the store gives
      // empty texts in the three fields instead.
      EXPECT_EQ(entry["last_hash"], last.is_null() ? json("") : last[0]) << group;
      EXPECT_EQ(entry["last_invoice"], last.is_null() ? json("") : last[1]) << group;
      EXPECT_EQ(entry["last_date"], last.is_null() ? json("") : last[2]) << group;
    }
  }

  // 9999 and 2027 have rows of their own. std::to_string(5) gives "5", which a four-digit year
  // does not equal, so nothing is expected for it. -2026 meets the row whose date starts with a
  // minus sign.
  static constexpr int YEARS[] = {2025, 2026, 2027, 9999, -2026, 5};
  // 0 asks for the whole year; 13 and -1 are no months and must answer with empty figures.
  static constexpr int MONTHS[] = {0, 1, 2, 3, 4, 5, 6, 11, 12, 13, -1};
  inline static const std::vector<std::string> STORES = {"", "S1"};
};

TEST_F(ReadIndexesTest, AnswersMatchTheFormerWholeTableQueries) {
  add_period_rows();
  add_series_rows();
  // A database of before the indexes and the kept figures.
  for (const std::string& index : READ_INDEXES) exec("DROP INDEX " + index);
  // The triggers go before the tables they write to, so no trigger is left pointing at a dropped
  // table.
  for (const std::string& trigger : KEPT_TRIGGERS) exec("DROP TRIGGER " + trigger);
  for (const std::string& table : KEPT_TABLES) exec("DROP TABLE " + table);
  // Taken before the store is opened again, so these answers come from the rows alone, with no
  // index, trigger or kept figure in the database.
  const json former = former_answers();

  // Opening the store on the file is what puts back the indexes and triggers and fills the kept
  // tables; the checks below read the same file.
  StorageService restarted(db_file());
  for (const std::string& index : READ_INDEXES) {
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {index}), 1)
        << index;
  }
  for (const std::string& trigger : KEPT_TRIGGERS) {
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?", {trigger}),
        1)
        << trigger;
  }
  // The rows were there before the triggers came back, so figures can exist here only because the
  // start counted the stored rows.
  EXPECT_GT(value("SELECT COUNT(*) FROM invoice_period_figures"), 0);
  const json current = current_answers(restarted);
  for (const char* part :
       {"statistics", "billing", "quarterly", "quarter_rows", "export", "pending"}) {
    // Dumped text is compared because nlohmann's == treats 3 and 3.0 as equal, and the kind of
    // number is part of the answer.
    EXPECT_EQ(current[part].dump(), former[part].dump()) << part;
  }
  // The sums do depend on the order: added in date order, the year's subtotal would differ.
  EXPECT_NE(value("SELECT SUM(subtotal) FROM (SELECT subtotal FROM invoices WHERE "
                  "strftime('%Y', issue_date) = '2026' AND " +
                  std::string(REPORTABLE_SQL) + " ORDER BY issue_date)"),
            former["statistics"]["2026/0/"][1]);

  expect_former_series(current, former);
  // Three own rows of series A hold 5: the first stored one is the last invoice.
  EXPECT_EQ(current["series"][4]["series"], "A");
  // The list runs in descending order, E, D, C, B, A, so A stands at index 4. Numbers are compared
  // across issuers, which is why B2's "5" ties with B1's rows.
  EXPECT_EQ(current["series"][4]["last_hash"], "S1");
}

// The issuers the invoices name, newest first, each with the name of its newest invoice, as
// grouping every invoice gave them: seed records, other installations' rows and rows without an
// issuer stay out; an issuer whose stamps are missing comes last.
TEST_F(ReadIndexesTest, IssuersOfTheInvoicesAnswerAsTheirGroupingDid) {
  // issuer_name is neither grouped nor aggregated. Next to a single MAX, SQLite takes such a
  // column from the row holding the maximum, and that makes it the newest invoice's name.
  const auto former = [&] {
    std::vector<StorageService::IssuerName> out;
    for (const json& row :
         conn()
             .execute("SELECT issuer_nif, issuer_name, MAX(generation_timestamp) "
                      "AS last_ts FROM invoices WHERE issuer_nif IS NOT NULL AND "
                      "issuer_nif != '' AND invoice_type NOT LIKE 'SEED%' AND "
                      "origin_device_id = '' GROUP BY issuer_nif ORDER BY last_ts "
                      "DESC")
             .rows) {
      out.push_back(
          {row[0].get<std::string>(), row[1].is_string() ? row[1].get<std::string>() : ""});
    }
    return out;
  };
  // Joins both fields into one text such as "B1/New name", so a failure prints readable lists; C3,
  // without a name, becomes "C3/".
  const auto names = [](const std::vector<StorageService::IssuerName>& issuers) {
    std::vector<std::string> out;
    for (const auto& issuer : issuers) out.push_back(issuer.nif + "/" + issuer.name);
    return out;
  };
  EXPECT_TRUE(store().get_issuers_with_invoices().empty());
  struct Row {
    json issuer;
    json name;
    json stamp;
    std::string type = "F1";
    std::string origin;
  };
  // Stamps of equal form compare as text. B1 leads with March although an older row of it was
  // stored later; A9 at 10:00 comes before D4 at 09:00 on the same day; C3 has no stamp and sorts
  // last in a descending order, where SQLite puts NULL at the end.
  const std::vector<Row> rows = {{"B1", "Old name", "2026-01-01T10:00:00"},
                                 {"B1", "New name", "2026-03-01T10:00:00"},
                                 {"A9", "Rectified", "2026-02-01T10:00:00", "R1"},
                                 {"", "No issuer", "2026-04-01T10:00:00"},
                                 {nullptr, "No issuer", "2026-04-01T10:00:00"},
                                 {"S1", "Seed", "2026-05-01T10:00:00", "SEED"},
                                 {"M1", "Mirrored", "2026-05-01T10:00:00", "F1", "DEV2"},
                                 {"C3", nullptr, nullptr},
                                 {"B1", "Older", "2025-12-01T10:00:00"},
                                 {"D4", "Same day", "2026-02-01T09:00:00"}};
  int n = 0;
  for (const Row& r : rows) {
    exec(
        "INSERT INTO invoices (issuer_nif, issuer_name, generation_timestamp, invoice_type, "
        "origin_device_id, hash_value) VALUES (?, ?, ?, ?, ?, ?)",
        {r.issuer, r.name, r.stamp, r.type, r.origin, "i" + std::to_string(++n)});
  }
  EXPECT_EQ(names(store().get_issuers_with_invoices()), names(former()));
  // The literal list is checked besides the former query, so a mistake shared by the query and the
  // method would still show.
  EXPECT_EQ(names(store().get_issuers_with_invoices()),
            (std::vector<std::string>{"B1/New name", "A9/Rectified", "D4/Same day", "C3/"}));
}

// A store whose add trigger was made in an earlier form gets the present one at start; the
// present one is left as it stands.
TEST_F(ReadIndexesTest, AnAddTriggerOfAnEarlierFormIsReplacedAtStart) {
  const std::string sql = "SELECT sql FROM sqlite_master WHERE name = 'invoices_figures_add'";
  const json present = value(sql);
  // Without this, a trigger missing both before and after the restart would compare as null equal
  // to null and pass.
  ASSERT_TRUE(present.is_string());
  exec("DROP TRIGGER invoices_figures_add");
  // Same name, other body: this trigger fires on inserts but keeps no figures, so a start that
  // looked at the name alone would leave it in place.
  exec("CREATE TRIGGER invoices_figures_add AFTER INSERT ON invoices BEGIN SELECT 1; END");
  {
    // The inner scope closes this store before the file is opened once more below, which checks
    // the case where the trigger is already the present one.
    StorageService restarted(db_file());
    EXPECT_EQ(value(sql), present);
  }
  StorageService again(db_file());
  EXPECT_EQ(value(sql), present);
  // Written after the replacement, so the figures below come out right only if the trigger put
  // back does its work.
  add_period_rows();
  const json former = former_answers();
  EXPECT_EQ(current_answers(again)["statistics"].dump(), former["statistics"].dump());
}

// Another release opens the store, puts back its own figure triggers under the same names and
// writes under them; this one's next open finds the triggers are not those it left, and counts
// every kept figure again from the rows.
TEST_F(ReadIndexesTest, AStoreWrittenUnderAnotherReleasesTriggersIsCountedAgainAtItsNextOpen) {
  add_period_rows();
  // Reads the whole table in a fixed order, so two snapshots can be compared directly. Each call
  // opens a connection of its own and sees what has been committed.
  const auto kept_table = [&] {
    return conn()
        .execute("SELECT * FROM invoice_period_figures ORDER BY kind, store_key, year, period")
        .rows;
  };
  // The foreign trigger adds the subtotal to the year's all-stores row and to nothing else. The
  // invoice of 50 inserted under it is therefore missing from the count, the VAT, the total and
  // the January and first-quarter figures until the store counts them again.
  const std::string sql =
      "DROP TRIGGER invoices_figures_add; CREATE TRIGGER invoices_figures_add AFTER INSERT ON "
      "invoices BEGIN UPDATE invoice_period_figures SET r1 = r1 + NEW.subtotal WHERE kind = "
      "'reportable' AND store_key = '' AND year = strftime('%Y', NEW.issue_date) AND period = "
      "'Y'; END; INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, "
      "total_amount, hash_value, environment, invoice_data) VALUES ('2026-01-20', 'F1', 50, "
      "10.5, 60.5, 'OLD1', 'production', '{}');";
  // Runs in a separate process through the sqlite3 shell, outside the store's code; 2>&1 puts its
  // error text into the output shown on failure.
  const auto shell = qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\" 2>&1");
  ASSERT_EQ(shell.status, 0) << shell.output;
  StorageService reopened(db_file());
  const json former = former_answers();
  const json current = current_answers(reopened);
  for (const char* part : {"statistics", "billing", "quarterly"}) {
    EXPECT_EQ(current[part].dump(), former[part].dump()) << part;
  }
  // The recounted table is kept, then dropped and built anew, so every column of every row is
  // compared, including those the answers above do not read.
  const std::vector<json> kept = kept_table();
  exec("DROP TABLE invoice_period_figures");
  // The temporary store opens the file, rebuilds the table and is gone at the end of the
  // statement, before the table is read.
  StorageService{db_file()};
  EXPECT_EQ(kept_table(), kept);
  // Opened again with nothing changed, the figures are left as they are.
  exec("UPDATE invoice_period_figures SET row_count = row_count + 1000");
  StorageService{db_file()};
  // The table has just been made wrong by 1000 rows per period. A recount would bring back the
  // true small counts, so a minimum of at least 1000 shows that this open left them alone.
  EXPECT_EQ(value("SELECT MIN(row_count) >= 1000 FROM invoice_period_figures"), 1);
}

TEST_F(ReadIndexesTest, KeptFiguresAnswerAsTheRowsAfterEveryWrite) {
  add_period_rows();
  add_series_rows();
  const std::string insert =
      "INSERT INTO invoices (issue_date, invoice_type, store_id, subtotal, total_vat, "
      "total_amount, hash_value, environment, invoice_data) VALUES ";
  struct Step {
    std::string name;
    std::string sql;
  };
  // The steps build on one another and are checked after each. 3000000000 is beyond the 32 bits
  // whole_cents accepts, and 'abc' has no cents, so both send their periods back to the rows.
  // Series A moves as well: its largest own number is 5 until S4 loses its peer mark, and then it
  // is 9.
  const std::vector<Step> steps = {
      {"a row stored last", insert + "('2026-03-11', 'F1', 'S1', 0.1, 0.7, 1e16, 'N1', "
                                     "'production', '{}')"},
      {"whole amounts after floating ones",
       insert + "('2026-03-12', 'F1', '', 5, 0, 3, 'N2', 'production', '{}')"},
      {"amounts changed in the middle",
       "UPDATE invoices SET subtotal = 1e16, total_vat = 0.3 WHERE hash_value = 'P2'"},
      {"annulled", "UPDATE invoices SET annulled = 1 WHERE hash_value = 'P4'"},
      {"annulment released", "UPDATE invoices SET annulled = 0 WHERE hash_value = 'P4'"},
      {"moved to a store", "UPDATE invoices SET store_id = 'S1' WHERE hash_value = 'P5'"},
      {"moved to another year",
       "UPDATE invoices SET issue_date = '2027-01-01' WHERE "
       "hash_value = 'P1'"},
      {"type changed", "UPDATE invoices SET invoice_type = 'R1' WHERE hash_value = 'P2'"},
      {"a text amount", "UPDATE invoices SET subtotal = 'abc' WHERE hash_value = 'P6'"},
      {"a whole amount beyond 32 bits",
       "UPDATE invoices SET total_amount = 3000000000 WHERE hash_value = 'P29'"},
      {"a row removed", "DELETE FROM invoices WHERE hash_value = 'P3'"},
      {"a row stored before others",
       "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, total_vat, total_amount, "
       "hash_value, environment, invoice_data) SELECT MIN(id) - 1, '2026-02-02', 'F1', 0.7, "
       "0.1, 0.2, 'N3', 'production', '{}' FROM invoices"},
      {"a purge", "DELETE FROM invoices WHERE issue_date < '2026-01-06'"},
      {"a series renamed", "UPDATE invoices SET invoice_series = 'B' WHERE hash_value = 'S1'"},
      {"a series row mirrored",
       "UPDATE invoices SET origin_device_id = 'peer' WHERE "
       "hash_value = 'S2'"},
      {"a mirrored row made own",
       "UPDATE invoices SET origin_device_id = '' WHERE hash_value "
       "= 'S4'"},
      {"a series row removed", "DELETE FROM invoices WHERE hash_value = 'S6'"},
      {"a series emptied",
       "UPDATE invoices SET invoice_series = NULL WHERE invoice_series = "
       "'D'"},
  };
  // Reading is part of the test: current_answers() makes the store answer from its kept figures,
  // which may be stale after a step, and former_answers() has just counted the same rows.
  auto expect_former_answers = [&](StorageService& s, const std::string& when) {
    const json former = former_answers();
    const json current = current_answers(s);
    for (const char* part : {"statistics", "billing", "quarterly"}) {
      EXPECT_EQ(current[part].dump(), former[part].dump()) << when << ": " << part;
    }
    // Failures inside expect_former_series() report the lines of that helper; the trace adds which
    // step they belong to.
    SCOPED_TRACE(when);
    expect_former_series(current, former);
  };
  for (const Step& step : steps) {
    exec(step.sql);
    expect_former_answers(store(), step.name);
  }
  // The periods those writes left stale were counted again as they were read (the withholding
  // and profit and loss figures, which no answer here reads, stay stale until read).
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_period_figures WHERE stale = 1 AND year = "
                  "'2026' AND period IN ('Y', 'Q1', 'M2') AND kind != 'irpf' AND kind NOT "
                  "LIKE 'pl_%'"),
            0);
}

// Every kept figure moves with each write as counting every period again from the rows gives
// it, and no write leaves a period to be counted again.
TEST_F(ReadIndexesTest, KeptFiguresEqualAFullCountAfterEveryWrite) {
  std::vector<int64_t> ids;
  // The dates sit on the edges of months, quarters and years, some with a time of day, where a row
  // is easily put into the neighbouring period.
  const std::vector<utils::DateTime> dates = {{2026, 3, 31, 18, 0, 0},
                                              {2026, 4, 1},
                                              {2026, 6, 30, 9, 30, 0},
                                              {2025, 12, 31},
                                              {2026, 12, 31, 23, 0, 0}};
  // The invoices get the hashes K0 to K4 along with their ids; later steps address them both ways.
  for (std::size_t i = 0; i < dates.size(); ++i) {
    ids.push_back(append({.number = fmt::format("{:06d}", i + 1), .issue_date = dates[i]},
                         "K" + std::to_string(i)));
  }
  const int64_t spending = store().save_spending({{"supplier_name", "Proveedor"},
                                                  {"issue_date", "2026-03-31"},
                                                  {"base", 30.1},
                                                  {"vat_amount", 6.32},
                                                  {"total", 36.42}});
  const auto kept_table = [&] {
    return conn()
        .execute("SELECT * FROM invoice_period_figures ORDER BY kind, store_key, year, period")
        .rows;
  };
  // Drops the kept table and opens the store again, which counts every period from the rows. This
  // replaces the table under test, so the figures to compare must be read before it is called, and
  // the next step starts from the fresh count.
  const auto counted_again = [&] {
    exec("DROP TABLE invoice_period_figures");
    StorageService restarted(db_file());
    return kept_table();
  };
  // The stale periods a replaced row left counted again, as their readers do.
  const auto count_stale_again = [&] {
    utils::sqlite::Connection c = conn();
    for (const json& row : c.execute("SELECT kind, store_key, year, period FROM "
                                     "invoice_period_figures WHERE stale != 0")
                               .rows) {
      // The table stores only the name of a kind, so it is matched against the schema's
      // definitions to get the one count_period_again needs. A kind missing from this list ends in
      // the assertion below.
      const storage_schema::PeriodFigures* figures = nullptr;
      for (const storage_schema::PeriodFigures* kind :
           {&storage_schema::REPORTABLE_FIGURES, &storage_schema::SALES_FIGURES,
            &storage_schema::VAT_FIGURES, &storage_schema::SPENT_FIGURES,
            &storage_schema::IRPF_FIGURES, &storage_schema::PL_INCOME_FIGURES,
            &storage_schema::PL_INCOME_TOTAL_FIGURES, &storage_schema::PL_SPENT_FIGURES,
            &storage_schema::PL_DEDUCTIBLE_FIGURES}) {
        if (kind->kind == row[0].get<std::string>()) figures = kind;
      }
      ASSERT_NE(figures, nullptr) << row;
      const std::string period = row[3].get<std::string>();
      const std::string rest = period.substr(1);
      // Turns the period's label into its first day: "Y" gives 01-01, "Q2" gives 3 * 2 - 2 = 4 and
      // so 04-01, "M7" gives 07-01, and a "D" label already holds month and day.
      const std::string day =
          period[0] == 'Y'   ? "01-01"
          : period[0] == 'D' ? rest
                             : fmt::format("{:02d}-01", period[0] == 'Q' ? 3 * std::stoi(rest) - 2
                                                                         : std::stoi(rest));
      storage_schema::count_period_again(
          c, *figures, period[0], row[2].get<std::string>() + "-" + day, row[1].get<std::string>());
    }
    // The recounts were made on this connection, and kept_table() opens another, which sees them
    // only once they are committed.
    c.commit();
  };
  // The date stands both in the column and inside invoice_data. One bound value sets both, so the
  // row does not contradict itself, whichever of the two a figure is taken from.
  const std::string set_date =
      "UPDATE invoices SET issue_date = ?1, invoice_data = json_set(invoice_data, '$.issue_date', "
      "?1) WHERE id = ?2";
  // The verb is left off so that REPLACE, INSERT OR REPLACE and INSERT OR IGNORE can be put in
  // front of the same column list.
  const std::string replace =
      "INTO invoices (id, issue_date, invoice_type, store_id, subtotal, total_vat, total_amount, "
      "hash_value, environment, invoice_data) VALUES ";
  struct Step {
    std::string name;
    std::function<void()> write;
    bool replaces = false;  // may leave periods stale, counted again when read
  };
  // Each step starts from the rows the previous ones left, and an invoice may by then have another
  // date, store or type than at its creation. Moving a step therefore changes what it tests.
  const std::vector<Step> steps = {
      {"annulled", [&] { ASSERT_TRUE(store().set_annulled(ids[0])); }},
      {"no more annulled",
       [&] { exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {ids[0]}); }},
      {"moved across a quarter",
       [&] {
         // From 2026-03-31 to 2026-04-02: the month and quarter rows change while the year's
         // figures must stay the same.
         exec(set_date, {"2026-04-02T10:00:00", ids[0]});
       }},
      {"moved across a year",
       [&] {
         exec(set_date, {"2027-01-01", ids[1]});
       }},
      {"moved to a store",
       [&] { exec("UPDATE invoices SET store_id = 'S1' WHERE id = ?", {ids[2]}); }},
      {"made a rectification",
       [&] { exec("UPDATE invoices SET invoice_type = 'R1' WHERE id = ?", {ids[3]}); }},
      {"amounts changed",
       [&] {
         // The amounts all fall on whole cents, 1005, 211 and 1216, so the sums can be moved by
         // differences. The subtotal is changed in the JSON as well, and the withholding exists
         // there alone.
         exec(
             "UPDATE invoices SET subtotal = 10.05, total_vat = 2.11, total_amount = 12.16, "
             "invoice_data = json_set(invoice_data, '$.subtotal', 10.05, '$.irpf_amount', 1.51) "
             "WHERE id = ?",
             {ids[2]});
       }},
      {"an amount the sums leave to the rows",
       [&] { exec("UPDATE invoices SET subtotal = 'diez' WHERE id = ?", {ids[4]}); }},
      {"a fraction of a cent",
       [&] { exec("UPDATE invoices SET subtotal = 0.001 WHERE id = ?", {ids[4]}); }},
      {"whole again", [&] { exec("UPDATE invoices SET subtotal = 7 WHERE id = ?", {ids[4]}); }},
      {"removed", [&] { ASSERT_TRUE(store().delete_invoice_by_id(ids[4])); }},
      {"a row stored before others",
       [&] {
         // One less than the smallest id puts the new row ahead of all others in id order, the
         // order in which the rows are summed.
         exec(
             "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, total_vat, "
             "total_amount, hash_value, environment, invoice_data) SELECT MIN(id) - 1, "
             "'2026-04-01', 'F1', 0.7, 0.1, 0.8, 'K9', 'production', '{}' FROM invoices");
       }},
      {"a write rolled back",
       [&] {
         // Whatever the triggers wrote belongs to the same transaction, so the rollback has to
         // undo the figures together with the rows. The spending deleted here is still needed by
         // the steps after this one.
         utils::sqlite::Connection c = conn();
         c.begin_immediate();
         c.execute(set_date, {"2025-06-01", ids[0]});
         c.execute("UPDATE invoices SET annulled = 1");
         c.execute("DELETE FROM spendings");
         c.rollback();
       }},
      {"a spending moved across a month",
       [&] {
         exec("UPDATE spendings SET issue_date = '2026-04-01', base = 31.15 WHERE id = ?",
              {spending});
       }},
      {"a spending removed", [&] { ASSERT_TRUE(store().delete_spending(spending)); }},
      {"a date with a zone offset across a year",
       [&] {
         // SQLite turns the offset into UTC: 23:30 at -02:00 is 01:30 on 2027-01-01, so the
         // invoice belongs to 2027 although its text starts with 2026.
         exec(set_date, {"2026-12-31T23:30:00-02:00", ids[2]});
       }},
      {"a date after 2037",
       [&] {
         exec(set_date, {"2040-02-29", ids[3]});
       }},
      {"a day past its month's end",
       [&] {
         exec(set_date, {"2026-02-30", ids[1]});
       }},
      {"an amount made NULL",
       [&] {
         // A sum loses the old VAT and gains nothing for the NULL, while the subtotal of the same
         // row moves to 330 cents in the same write.
         exec("UPDATE invoices SET total_vat = NULL, subtotal = 3.3 WHERE id = ?", {ids[2]});
       }},
      {"an amount stored as numeric text",
       [&] { exec("UPDATE invoices SET total_amount = '12.50' WHERE id = ?", {ids[2]}); }},
      {"an amount stored as a blob",
       [&] { exec("UPDATE invoices SET total_amount = x'00' WHERE id = ?", {ids[3]}); }},
      {"a date that reads as no date",
       [&] {
         exec(set_date, {"mañana", ids[3]});
       }},
      {"no date", [&] { exec("UPDATE invoices SET issue_date = NULL WHERE id = ?", {ids[3]}); }},
      {"a date with a time again",
       [&] {
         exec(set_date, {"2026-05-05 10:00", ids[3]});
       }},
      {"a store taken away",
       [&] { exec("UPDATE invoices SET store_id = '' WHERE id = ?", {ids[2]}); }},
      {"an upsert of a stored id",
       [&] {
         // The id is already stored, so the conflict branch runs: the row ends up with 6.25 on
         // 2026-08-08, and the 5.5 and 2026-07-07 of the insert must leave no trace in the
         // figures.
         exec(
             "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, hash_value, "
             "environment, invoice_data) VALUES (?1, '2026-07-07', 'F1', 5.5, 'KU', 'production', "
             "'{}') ON CONFLICT(id) DO UPDATE SET subtotal = 6.25, issue_date = '2026-08-08'",
             {ids[0]});
       },
       true},  // an insert that meets a stored key, as a REPLACE
      {"every invoice annulled at once", [&] { exec("UPDATE invoices SET annulled = 1"); }},
      {"every annulment undone with a withholding in the data",
       [&] {
         // Undoes the annulment and adds a withholding in one statement, so each row enters the
         // figures again with an amount it did not have when it left them.
         exec(
             "UPDATE invoices SET annulled = 0, invoice_data = json_set(invoice_data, "
             "'$.irpf_amount', 2.35)");
       }},
      {"a spending of a store with a time",
       [&] {
         store().save_spending({{"supplier_name", "P"},
                                {"issue_date", "2026-10-31T22:00:00"},
                                {"base", 10.1},
                                {"vat_amount", 2.12},
                                {"total", 12.22},
                                {"store_id", "S1"}});
       }},
      {"a spending's amounts left to the rows",
       [&] { exec("UPDATE spendings SET base = 'x', total = 1e300"); }},
      {"a spending's deductible percent changed",
       [&] { exec("UPDATE spendings SET base = 4.44, vat_deductible_pct = 50.5"); }},
      {"an invoice replaced by its id, in another month and store",
       [&] {
         // REPLACE removes the stored row and inserts a new one. SQLite fires delete triggers for
         // the removed row only when recursive_triggers is on, so the periods it leaves may be
         // marked stale instead of being adjusted.
         exec("REPLACE " + replace +
                  "(?, '2026-09-09', 'F1', 'S2', 4.4, 0.92, 5.32, 'KR', 'production', "
                  "json_object('subtotal', 4.4, 'total_vat', 0.92))",
              {ids[2]});
       },
       true},
      {"an invoice stored onto another's key",
       [&] {
         // No id is given, but the hash 'KR' was stored by the step before. The conflict is on
         // that key, and the row it removes has a different id, month and store.
         exec("INSERT OR REPLACE " + replace +
              "(NULL, '2026-10-10', 'F1', 'S1', 8.8, 1.85, 10.65, 'KR', 'production', '{}')");
       },
       true},
      {"an invoice's key updated onto another's",
       [&] { exec("UPDATE OR REPLACE invoices SET hash_value = 'K0' WHERE id = ?", {ids[3]}); },
       true},
      {"an invoice kept by INSERT OR IGNORE",
       [&] {
         // The id exists, so nothing is stored and the rows stay as they were; an insert trigger
         // that runs before the conflict is settled could still mark periods stale.
         exec("INSERT OR IGNORE " + replace +
                  "(?, '2026-11-11', 'F1', 'S1', 1, 0, 1, 'KI', 'production', '{}')",
              {ids[3]});
       },
       true},
      {"a spending replaced by its id",
       [&] {
         // Every spending is read from the table and written back onto its own id, so the insert
         // meets a stored key each time.
         exec(
             "REPLACE INTO spendings (id, issue_date, base, vat_amount, total, store_id) SELECT "
             "id, '2026-12-01', 2.5, 0.53, 3.03, 'S2' FROM spendings");
       },
       true},
      {"every row removed",
       [&] {
         // With both tables empty, the kept table has to equal one built from no rows at all.
         exec("DELETE FROM invoices");
         exec("DELETE FROM spendings");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // Only steps that meet a stored key get this help. For the others, a stale period is a failure
    // of the check two lines down.
    if (step.replaces) count_stale_again();
    // Read first, because counted_again() below drops the table.
    const std::vector<json> kept = kept_table();
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_period_figures WHERE stale != 0"), 0);
    EXPECT_EQ(counted_again(), kept);
  }
}

// A store whose amounts were kept as floating sums has them counted once in whole cents.
TEST_F(ReadIndexesTest, FloatingSumsOfAnEarlierStoreAreCountedOnceInCents) {
  add_period_rows();
  const auto kept_table = [&] {
    return conn()
        .execute("SELECT * FROM invoice_period_figures ORDER BY kind, store_key, year, period")
        .rows;
  };
  // Snapshot of the right figures, taken before they are falsified below.
  const std::vector<json> counted = kept_table();
  exec(
      "UPDATE invoice_period_figures SET r1 = r1 + 0.5, i1 = 0 WHERE kind IN ('reportable', "
      "'sales', 'vat', 'irpf', 'spent')");
  // The record of the finished step is removed, so the next start takes the store for one that has
  // not been counted in cents. Had the record stayed, the falsified sums would have no reason to
  // be counted again.
  exec("DELETE FROM schema_steps WHERE name = 'period_amounts_in_cents'");
  StorageService restarted(db_file());
  // The 0.5 added to r1 and the zeroed i1 must both be gone, which shows that the figures come
  // from the rows and were not converted from the stored sums.
  EXPECT_EQ(kept_table(), counted);
}

TEST_F(ReadIndexesTest, GrowingReadsUseTheirIndexes) {
  StatementRecorder recorder;
  // Connections opened before the recorder are not traced: start a store of another file.
  const std::string traced = (root() / "traced" / "invoices.db").string();
  StorageService s(traced);
  // A row of the year, so that the kept figures have a period to be read from.
  {
    // Rows go in before the cases run, because a method may skip a statement when it finds nothing
    // to read, and then there would be no plan to look at.
    utils::sqlite::Connection c = s.get_connection();
    c.execute(
        "INSERT INTO invoices (issue_date, invoice_type, store_id, subtotal, hash_value) VALUES "
        "('2026-05-02', 'F1', 'S1', 1.5, 'T1')");
    // An own and a mirrored invoice of series A of B1, whose numbers its counter reads.
    c.execute(
        "INSERT INTO invoices (issue_date, invoice_type, issuer_nif, invoice_series, "
        "invoice_number, origin_device_id, hash_value) VALUES ('2026-05-02', 'F1', 'B1', 'A', "
        "'000001', '', 'T2'), ('2026-05-02', 'F1', 'B1', 'A', '000002', 'dev', 'T3')");
    c.commit();
  }
  // The plan line of a read that names all four key columns. A search on fewer of them, or a scan,
  // would not contain this text.
  const std::string KEPT =
      "SEARCH invoice_period_figures USING PRIMARY KEY (kind=? AND store_key=? AND year=? AND "
      "period=?)";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string statement;  // a fragment of the statement's text
    std::string index;
  };
  // One call may run several statements, so cases often repeat the call and pick another statement
  // by its fragment. The index text includes the columns searched: an index used on fewer columns
  // than expected fails as well.
  const std::vector<Case> cases = {
      {"next number of an issuer", [&] { s.get_next_invoice_number(2026, "F1", "A", "B1"); },
       "FROM invoices WHERE invoice_series = ? AND origin_device_id = ''",
       "idx_invoices_next_number (issuer_nif=? AND invoice_series=?)"},
      {"next number of an issuer, mirrored",
       [&] { s.get_next_invoice_number(2026, "F1", "A", "B1"); },
       "FROM invoices WHERE invoice_series = ? AND origin_device_id != ''",
       "idx_invoices_next_mirrored_number (issuer_nif=? AND invoice_series=?)"},
      {"next number across issuers", [&] { s.get_next_invoice_number(2026, "F1", "A", ""); },
       "FROM invoices WHERE invoice_series = ? AND origin_device_id = ''",
       "idx_invoices_series_number (invoice_series=?)"},
      {"next number across issuers, mirrored",
       [&] { s.get_next_invoice_number(2026, "F1", "A", ""); },
       "FROM invoices WHERE invoice_series = ? AND origin_device_id != ''",
       "idx_invoices_mirrored_series_number (invoice_series=?)"},
      {"an issuer's series read alike, one step each",
       [&] { s.get_next_invoice_number(2026, "F1", "A", "B1"); },
       "SELECT (SELECT MIN(invoice_series) FROM invoices WHERE issuer_nif = ?1 AND "
       "origin_device_id = ''",
       "idx_invoices_issuer_series (issuer_nif=? AND invoice_series>?)"},
      {"numbers of the series rectificatives name",
       [&] { s.get_next_invoice_number(2026, "F1", "A", "B1"); }, "AND corrects_key >= ?",
       "idx_invoices_corrects_key (issuer_nif=? AND environment=? AND corrects_key>? AND "
       "corrects_key<?)"},
      {"series list", [&] { s.get_existing_series(); }, "FROM invoice_series_counts",
       "COVERING INDEX idx_invoices_series_number (invoice_series=?)"},
      {"series list, last row",
       [&] {
         // Committed through its own connection before the list is read, so get_existing_series()
         // meets a series that has just changed.
         utils::sqlite::Connection c = s.get_connection();
         c.execute(
             "INSERT INTO invoices (invoice_series, invoice_number, hash_value) VALUES ('A', "
             "'1', 'X1')");
         c.commit();
         s.get_existing_series();
       },
       "ORDER BY id LIMIT 1", "idx_invoices_series_number (invoice_series=? AND <expr>=?)"},
      {"invoice list", [&] { s.get_all_invoices(50, 100); }, "ORDER BY generation_timestamp",
       "SCAN invoices USING INDEX idx_invoices_listing"},
      {"event log", [&] { s.get_events({}, 50); }, "ORDER BY generation_timestamp",
       "idx_eventos_listing (origin_device_id=?)"},
      {"invoice list of an environment",
       [&] { s.get_all_invoices(50, 0, std::string("production")); },
       "ORDER BY generation_timestamp", "idx_invoices_environment_listing (environment=?)"},
      {"year figures", [&] { s.get_statistics(2026); }, "FROM invoice_period_figures", KEPT},
      {"month figures", [&] { s.get_statistics(2026, 5, "S1"); }, "FROM invoice_period_figures",
       KEPT},
      {"quarter figures", [&] { s.get_quarterly_statistics(2026, 2); },
       "FROM invoice_period_figures", KEPT},
      {"billing summary", [&] { s.get_billing_stats(2026, 5); }, "FROM invoice_period_figures",
       KEPT},
      {"figures of months not kept", [&] { s.get_statistics(2026, 13); }, "SELECT COUNT(*)",
       "idx_invoices_issue_date (issue_date>? AND issue_date<?)"},
      {"figures of a stale period counted again",
       [&] {
         // Marks all periods stale and commits, so the statistics call that follows has to count
         // its period from the rows again, and that statement is the one examined.
         utils::sqlite::Connection c = s.get_connection();
         c.execute("UPDATE invoice_period_figures SET stale = 1");
         c.commit();
         s.get_statistics(2026, 5, "S1");
       },
       "ORDER BY id) HAVING COUNT(*) > 0", "idx_invoices_unusual_issue_date"},
      {"withholding figures", [&] { s.get_irpf_statistics(2026, 5, "S1"); },
       "FROM invoice_period_figures", KEPT},
      {"records waiting for the AEAT", [&] { s.get_pending_invoices(); },
       "ORDER BY generation_timestamp", "idx_invoices_pending (origin_device_id=? AND <expr>=?)"},
      {"withholding figures of months not kept", [&] { s.get_irpf_statistics(2026, 13); },
       "SELECT invoice_data", "idx_invoices_issue_date (issue_date>? AND issue_date<?)"},
      {"billing summary, pending records", [&] { s.get_billing_stats(2026, 5); },
       "COALESCE(aeat_status", "idx_invoices_pending (origin_device_id=? AND <expr>=?)"},
      {"quarter rows of an issuer", [&] { s.get_invoices_for_quarter(2026, 1, "B1"); },
       "ORDER BY issue_date",
       "idx_invoices_issuer_issue_date (issuer_nif=? AND issue_date>? AND issue_date<?)"},
      {"yearly export", [&] { s.get_invoices_for_export(2026, "B1"); }, "ORDER BY issue_date",
       "idx_invoices_issuer_issue_date (issuer_nif=? AND issue_date>? AND issue_date<?)"},
      {"records waiting, counted", [&] { s.get_pending_count(); }, "FROM invoice_pending_counts",
       "invoice_pending_counts"},
      {"issuers of the invoices", [&] { s.get_issuers_with_invoices(); }, "WITH RECURSIVE issuer",
       "idx_invoices_issuer_latest"},
      {"profit and loss",
       [&] {
         // The profit and loss read takes a connection rather than being a method of the store, so
         // it is handed the store's own, which the recorder traces.
         s.with_connection(
             [](utils::sqlite::Connection& c) { storage_rows::kept_profit_and_loss(c, 2026, 5); });
       },
       "FROM invoice_period_figures", KEPT},
      {"profit and loss, rows of no plain day",
       [&] {
         s.with_connection([](utils::sqlite::Connection& c) {
           storage_rows::rows_of_no_plain_day(c, "2026-01-01", "2026-12-31");
         });
       },
       "SELECT EXISTS", "idx_invoices_irregular_issue_date"},
      {"profit and loss, spendings of no plain day",
       [&] {
         // Same call and same fragment as the case before, with another index expected: the plan
         // found for "SELECT EXISTS" has to name both the invoice index and the spending index.
         s.with_connection([](utils::sqlite::Connection& c) {
           storage_rows::rows_of_no_plain_day(c, "2026-01-01", "2026-12-31");
         });
       },
       "SELECT EXISTS", "idx_spendings_irregular_issue_date"},
      {"rectificatives of an invoice",
       [&] { s.find_rectifications("B1", "A-000001", "production"); }, "AND corrects_key = ?",
       "idx_invoices_corrects_key (issuer_nif=? AND environment=? AND corrects_key=?)"},
      {"rectificatives of the store, for the lists' refusals",
       [&] {
         s.with_connection([](utils::sqlite::Connection& c) { amounts_owed::Chains::every(c); });
       },
       "idx_invoices_rectificatives WHERE", "idx_invoices_rectificatives"},
      {"invoice a reference names",
       [&] { s.find_invoice_by_reference("B1", "A-000001", "production"); }, "AND number_key = ?",
       "idx_invoices_number_key (issuer_nif=? AND environment=? AND number_key=?)"},
      // Over every environment, the keyed step still comes first: ordered by the bare id, the
      // planner walked every invoice of the issuer in id order.
      {"rectificatives of an invoice in any environment",
       [&] { s.find_rectifications("B1", "A-000001"); }, "AND corrects_key = ?",
       "idx_invoices_corrects_key (issuer_nif=? AND environment=? AND corrects_key=?)"},
      {"invoice a reference names in any environment",
       [&] { s.find_invoice_by_reference("B1", "A-000001"); }, "AND number_key = ?",
       "idx_invoices_number_key (issuer_nif=? AND environment=? AND number_key=?)"},
      {"an issue's check that no other number reads as its own",
       [&] {
         // A number and hash not stored so far, so the save goes through as a new invoice and runs
         // its check against the issuer's other numbers.
         s.save_invoice(make_invoice({.number = "000009", .issuer_nif = "B1"}), "H9", "", "");
       },
       "AND number_key = ? AND id != ?",
       "idx_invoices_number_key (issuer_nif=? AND environment=? AND number_key=?)"},
      {"rows still to key", [&] { s.find_rectifications("B1", "A-000001", "production"); },
       "WHERE number_key IS NULL", "idx_invoices_unkeyed"},
      {"stock steps left pending, read at each start", [&] { s.pending_stock_invoices(); },
       "WHERE stock_step", "idx_invoices_stock_pending (stock_step=?)"},
      {"spending duplicate check",
       [&] { s.find_spending_duplicate("ESB12345678", "F 1", "2026-05-02", std::nullopt); },
       "FROM spendings WHERE", "idx_spendings_duplicate_key (<expr>=? AND <expr>=?)"},
  };
  for (const Case& c : cases) {
    // Forgets the statements of earlier cases, so a plan recorded for another call cannot satisfy
    // this one.
    recorder.clear();
    c.call();
    // The plan is searched as text, so the expected index may stand in any of its lines. The scan
    // check puts a line break in front to cover the first line as well; "SCAN invoices USING
    // INDEX" does not match it, so walking an index in order is allowed.
    const std::string plan = recorder.plan_of(c.statement);
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << "\n" << plan;
    // A whole-table scan shows as a bare SCAN line.
    EXPECT_EQ(("\n" + plan).find("\nSCAN invoices\n"), std::string::npos) << c.name << "\n" << plan;
  }
}

}  // namespace
}  // namespace qv::services::testing
