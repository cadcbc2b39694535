// The fiscal-closing alerts on an injected clock: the calendar windows and severities, switches
// and dismissals, numbering gaps and waiting records; the default clock against python3.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "config/secure_config.h"
#include "services/dashboard/quarterly_alert_service.h"
#include "services/store/storage_test_support.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

namespace alerts = quarterly_alert_service;
using alerts::Alert;
using alerts::Date;

// Asks the alert service what it reports on a chosen day, by handing it that day as its clock.
// Tests write invoices straight into the store's database, turn switches in the shared settings,
// then read all alerts or one check. Switches and dismissals live in the settings, so a second
// service built by the same test sees what the first one saved. The last test alone reads the
// machine's clock and compares it with python3's date.
Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

class QuarterlyAlertTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shared_ = std::make_shared<StorageService>(db_file());
    settings_ = std::make_shared<config::SecureConfig>();
  }

  // Each call builds a new service over the same store and settings. The lambda holds its own copy
  // of the day, so a service kept in a variable keeps its date while others are built for other
  // days.
  alerts::QuarterlyAlertService service(Date today) {
    return alerts::QuarterlyAlertService(shared_, settings_, [today] { return today; });
  }

  // The rows are dated 2041, so gap checks need a day in that year to find them. The number goes
  // into both the column and the JSON, and the counter keeps the hashes distinct. With status
  // 'Correcto' the rows raise no waiting-records alert.
  void add(const std::string& series, const std::string& number, const std::string& issuer = "B1",
           int annulled = 0) {
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, annulled, issuer_nif, invoice_series, "
        "invoice_number, invoice_data, hash_value, aeat_status) VALUES ('2041-02-01', 'F1', ?, "
        "?, ?, ?, ?, ?, 'Correcto')",
        {annulled, issuer, series, number,
         json{{"invoice_series", series}, {"invoice_number", number}}.dump(),
         "h" + std::to_string(++rows_)});
  }

  std::shared_ptr<StorageService> shared_;
  std::shared_ptr<config::SecureConfig> settings_;
  int rows_ = 0;
};

TEST_F(QuarterlyAlertTest, CalendarWindowsAndSeverities) {
  struct Case {
    Date today;
    std::string kind;  // "" for no alert
    std::string severity;
    int days;
    int quarter;
    int year;
    std::string date;
  };
  // A window opens 7 days ahead and is inclusive: 24 March is 7 days before 31 March, 23 March is
  // 8 and gives nothing. Severity rises at 3 days, and the deadline day itself still alerts. The
  // fourth quarter is filed in the next January, so 23 January 2041 reports quarter 4 of 2040.
  const Case cases[] = {
      {ymd(2025, 3, 24), "quarter_end", "info", 7, 1, 2025, "31/03/2025"},
      {ymd(2025, 3, 23), "", "", 0, 0, 0, ""},
      {ymd(2025, 3, 28), "quarter_end", "warning", 3, 1, 2025, "31/03/2025"},
      {ymd(2025, 3, 31), "quarter_end", "warning", 0, 1, 2025, "31/03/2025"},
      {ymd(2025, 4, 1), "", "", 0, 0, 0, ""},
      {ymd(2025, 4, 13), "filing_deadline", "warning", 7, 1, 2025, "20/04/2025"},
      {ymd(2025, 4, 17), "filing_deadline", "urgent", 3, 1, 2025, "20/04/2025"},
      {ymd(2025, 4, 20), "filing_deadline", "urgent", 0, 1, 2025, "20/04/2025"},
      {ymd(2025, 4, 21), "", "", 0, 0, 0, ""},
      {ymd(2041, 1, 23), "filing_deadline", "warning", 7, 4, 2040, "30/01/2041"},
      {ymd(2041, 1, 27), "filing_deadline", "urgent", 3, 4, 2040, "30/01/2041"},
      {ymd(2041, 12, 24), "quarter_end", "info", 7, 4, 2041, "31/12/2041"},
  };
  for (const Case& c : cases) {
    const std::vector<Alert> found = service(c.today).check_alerts();
    const std::string when = utils::format_iso_date(c.today);
    if (c.kind.empty()) {
      EXPECT_TRUE(found.empty()) << when;
      continue;
    }
    // Fatal on purpose: the lines below index the first alert, which an empty result does not
    // have.
    ASSERT_EQ(found.size(), 1u) << when;
    EXPECT_EQ(found[0].kind, c.kind) << when;
    EXPECT_EQ(found[0].severity, c.severity) << when;
    EXPECT_EQ(found[0].params,
              (json{{"days", c.days}, {"quarter", c.quarter}, {"year", c.year}, {"date", c.date}}))
        << when;
  }
  // The id holds the deadline, so a dismissal silences one quarter's end and not the next.
  EXPECT_EQ(service(ymd(2025, 3, 24)).check_alerts()[0].dismissal_id(), "quarter_end_2025-03-31");
  EXPECT_EQ(service(ymd(2025, 3, 24)).check_alerts()[0].to_dict()["deadline"], "2025-03-31");
}

TEST_F(QuarterlyAlertTest, SwitchesAndDismissals) {
  settings_->set("quarterly_alert_quarter_end", false);
  EXPECT_TRUE(service(ymd(2025, 3, 24)).check_alerts().empty());
  settings_->set("quarterly_alert_quarter_end", true);
  auto march = service(ymd(2025, 3, 24));
  EXPECT_TRUE(march.mark_dismissed("quarter_end_2025-03-31"));
  EXPECT_TRUE(march.check_alerts().empty());
  // A week later the deadline is the same, so the dismissal still holds at the higher severity. In
  // June the deadline, and with it the id, is another.
  EXPECT_TRUE(service(ymd(2025, 3, 31)).check_alerts().empty());
  EXPECT_EQ(service(ymd(2025, 6, 23)).check_alerts().size(), 1u);
  // Only the ids of the four kinds' shapes are stored.
  for (const char* id : {"quarter_end_2025-13-01", "x", "../../language", "missing_gaps_2025",
                         "pending_verifactu_once_x"}) {
    // A refused id must leave no setting behind, even one that looks right but names month 13.
    EXPECT_FALSE(march.mark_dismissed(id)) << id;
    EXPECT_TRUE(settings_->get(std::string("quarterly_alert_dismissed_") + id).is_null());
  }

  add("A", "1");
  add("A", "3");
  // No calendar window is open on 10 February, so the gap alert comes first. The later gap in
  // series B stays silent too, since the "once" id carries no series or year.
  EXPECT_EQ(service(ymd(2041, 2, 10)).check_alerts()[0].kind, "missing_gaps");
  EXPECT_TRUE(march.mark_dismissed("missing_gaps_once"));
  add("B", "1");
  add("B", "5");
  EXPECT_TRUE(service(ymd(2041, 2, 10)).check_alerts().empty());

  // With every kind off, nothing is read: a broken store gives no alert and no error.
  for (const auto kind : alerts::ALERT_KINDS)
    settings_->set(alerts::alert_setting_key(kind), false);
  exec("DROP TABLE invoices");
  EXPECT_TRUE(service(ymd(2025, 3, 24)).check_alerts().empty());
  settings_->set("quarterly_alert_quarter_end", true);
  // The table is gone, so the waiting-records check cannot read its rows. 24 September is 6 days
  // before the quarter's end, and that alert must still come through.
  settings_->set("quarterly_alert_pending_verifactu", true);
  // A failing check leaves the others.
  const std::vector<Alert> left = service(ymd(2025, 9, 24)).check_alerts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, "quarter_end");
}

TEST_F(QuarterlyAlertTest, NumberingGapsCostNoMemory) {
  for (const char* n : {"4", "5", "7"}) add("A", n);
  for (const char* n : {"0010", "12"}) add("B", n);
  add("", "1");
  add("", "999999999999");
  add("C", "2025/001");
  add("C", "2025/005");
  add("D", "1");
  add("D", "2", "B1", 1);  // annulled: missing
  add("D", "3");
  add("E", "9", "B9");
  add("E", "11", "B9");
  // Gaps count from a series' lowest number: A has 4, 5, 7 and lacks only 6. "0010" reads as 10,
  // so B lacks 11. Series C, with a slash in its numbers, adds nothing.
  const std::optional<Alert> all = service(ymd(2041, 6, 1)).check_missing_gaps(ymd(2041, 6, 1));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->severity, "warning");
  EXPECT_EQ(all->params["preview"], "A: #6; B: #11; -: #2,3,4...; D: #2; E: #10");
  // The unnamed series runs from 1 to 999999999999 and lacks 2 to 999999999998, which is
  // 999999999997 numbers. The preview shows three of them, so the count cannot be taken from the
  // preview.
  EXPECT_EQ(all->params["count"], 1 + 1 + 999999999997LL + 1 + 1);
  EXPECT_EQ(all->dismissal_id(), "missing_gaps_once");
  const std::optional<Alert> one =
      service(ymd(2041, 6, 1)).check_missing_gaps(ymd(2041, 6, 1), "B9");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->params, (json{{"preview", "E: #10"}, {"count", 1}}));
  EXPECT_FALSE(service(ymd(2040, 6, 1)).check_missing_gaps(ymd(2040, 6, 1)));
}

TEST_F(QuarterlyAlertTest, WaitingRecords) {
  for (int i = 1; i <= 6; ++i) {
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, invoice_data, hash_value, aeat_status) "
        "VALUES ('2025-01-01', 'F1', '{}', ?, 'pending')",
        {"p" + std::to_string(i)});
    const std::optional<Alert> alert = service(ymd(2025, 2, 1)).check_pending_verifactu();
    ASSERT_TRUE(alert);
    // Five waiting records are still "info"; the sixth makes it a warning.
    EXPECT_EQ(alert->severity, i > 5 ? "warning" : "info");
    EXPECT_EQ(alert->params, (json{{"count", i}}));
  }
}

// The default clock is the machine's local date, as python3 reads it in the same zone.
TEST_F(QuarterlyAlertTest, TheDefaultClockIsTheLocalDate) {
  Date ours, after;
  qv::testing::CommandResult python;
  {
    qv::testing::ScopedEnv zone("TZ", "Pacific/Auckland");
    // The C library picks up the changed TZ here. Auckland is about half a day ahead of UTC, so
    // for much of the day a UTC date would differ from the local one.
    tzset();
    ours = alerts::QuarterlyAlertService::local_today();
    python = qv::testing::run_command(
        "/usr/bin/python3 -c 'import datetime; print(datetime.date.today().isoformat())'");
    // Read again after python3, so that midnight passing between the calls does not fail the test.
    after = alerts::QuarterlyAlertService::local_today();
  }
  // TZ has its former value again once the scope ends; this makes the C library follow it for
  // later tests.
  tzset();
  ASSERT_EQ(python.status, 0);
  const std::string theirs = python.output.substr(0, 10);
  EXPECT_TRUE(theirs == utils::format_iso_date(ours) || theirs == utils::format_iso_date(after));
}

}  // namespace
}  // namespace qv::services
