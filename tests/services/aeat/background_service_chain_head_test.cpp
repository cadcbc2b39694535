/*
 * Checks how the last link of an invoice chain is found again from what the agency holds, so that
 * new records continue that chain. The first tests take the rules alone: months_back lists the
 * months to ask and pick_chain_head chooses among the records found. The others run
 * recover_chain_head against scripted query answers, one for each month asked, newest month first,
 * and count the requests made. The outcome is a head, nothing when there is no chain to continue,
 * or an exception when the agency could not be asked in full.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"

namespace qv::services::testing {
namespace {

using qv::testing::consulta_answer;
using qv::testing::StandInAnswer;

// A queried record of this producer and system; by default it is of this installation too. The
// parameters are not in the order of the struct's fields, where the hash comes before the
// timestamp; all are strings, so a swap would still compile.
QueriedRecord ours(const std::string& number, const std::string& timestamp,
                   const std::string& installation = "0001", const std::string& huella = "ab12",
                   const std::string& previous = "") {
  return {number, "01-03-2026", huella, timestamp, "B87654321", "01", installation, previous};
}

// Newest month first, with the floor included. The floor is January 2025 unless one is given, so
// March 2025 yields three months, and a start before the floor yields none.
TEST(ChainHeadRules, MonthsBackToTheFloor) {
  EXPECT_EQ(months_back(2025, 3), (std::vector<YearMonth>{{2025, 3}, {2025, 2}, {2025, 1}}));
  EXPECT_EQ(months_back(2026, 1, {2025, 11}),
            (std::vector<YearMonth>{{2026, 1}, {2025, 12}, {2025, 11}}));
  EXPECT_TRUE(months_back(2024, 12).empty());
}

// The choice goes in steps: drop records of another producer or system and unusable ones, prefer
// this installation even to a newer record of another, then take the latest instant. Links between
// records decide between equal instants, and the first found wins when they do not.
TEST(ChainHeadRules, TheLatestRecordOfThisSystemAndInstallationWins) {
  struct Case {
    const char* name;
    std::vector<QueriedRecord> records;
    // Empty when no record qualifies.
    std::optional<std::string> chosen;
  };
  // Both outsiders are dated 9 March and differ from ours in one field each, so nothing but that
  // field can rule them out.
  QueriedRecord foreign = ours("F", "2026-03-09T10:00:00+01:00");
  foreign.producer_nif = "B11111111";
  QueriedRecord other_system = ours("S", "2026-03-09T10:00:00+01:00");
  other_system.system_id = "02";
  // Instants are compared, not texts: 09:30 at +00:00 is 10:30 at +01:00 and beats 10:00 at
  // +01:00, whereas 09:00 at +00:00 is the same instant as 10:00 at +01:00. Within one second, H2
  // names AA01 as its previous, which matches the hash aa01 of H1 whatever the case, so H1 has a
  // successor and H2 is the head.
  const Case cases[] = {
      {"this installation over a newer other one",
       {ours("A", "2026-03-01T10:00:00+01:00"), ours("B", "2026-03-02T10:00:00+01:00", "0002")},
       "A"},
      {"other installations only: the newest",
       {ours("A", "2026-03-01T10:00:00+01:00", "0003"),
        ours("B", "2026-03-02T10:00:00+01:00", "0002")},
       "B"},
      {"other producer or system", {foreign, other_system}, std::nullopt},
      {"unusable records are never chosen",
       {ours("A", "2026-03-01T10:00:00+01:00"), ours("B", "2026-03-08T10:00:00+01:00", "0001", ""),
        ours("C", "2026-03-08T10:00:00"), ours("D", "yesterday")},
       "A"},
      {"same instant, other offset: the first",
       {ours("A", "2026-03-01T10:00:00+01:00"), ours("B", "2026-03-01T09:00:00+00:00")},
       "A"},
      {"same second: the record no other names as its previous",
       {ours("H1", "2026-03-01T10:00:00+01:00", "0001", "aa01"),
        ours("H2", "2026-03-01T10:00:00+01:00", "0001", "AA02", "AA01"),
        ours("H0", "2026-03-01T09:59:59+01:00", "0001", "aa00")},
       "H2"},
      {"same second, found in the other order",
       {ours("H3", "2026-03-01T10:00:00+01:00", "0001", "aa03", "aa02"),
        ours("H2", "2026-03-01T10:00:00+01:00", "0001", "aa02", "aa01")},
       "H3"},
      {"same second, a link to an older record only: the first",
       {ours("H1", "2026-03-01T10:00:00+01:00", "0001", "aa01", "aa00"),
        ours("X1", "2026-03-01T10:00:00+01:00", "0001", "bb01", "aa00")},
       "H1"},
      {"instants compare across offsets",
       {ours("A", "2026-03-01T10:00:00+01:00"), ours("B", "2026-03-01T09:30:00+00:00")},
       "B"},
      // Outside the clock's range a time would wrap round to another century.
      {"times the clock cannot hold are no candidates",
       {ours("A", "2026-03-01T10:00:00+01:00"), ours("Y1013", "1013-03-01T10:00:00+01:00"),
        ours("Y9999", "9999-12-31T23:59:59+01:00"), ours("Y1600", "1600-01-01T00:00:00+00:00")},
       "A"},
  };
  for (const Case& c : cases) {
    const auto head = pick_chain_head(c.records, "B87654321", "01", "0001");
    EXPECT_EQ(head ? std::optional<std::string>(head->number) : std::nullopt, c.chosen) << c.name;
  }
}

// The search goes one month past the newest hit because a record's invoice date and its generation
// time can lie in different months. Here January's record was generated on 20 February, after the
// one found in February, and is the head. That hit in January does not extend the search to
// December.
TEST_F(QueueTest, RecoveryAsksMonthsBackToTheOneBeforeTheNewestHit) {
  BackgroundService& service = queue();
  // March holds nothing, February a record, January one generated later (backdated).
  stand_in_->script(
      {consulta_answer({}), consulta_answer({ours("A-2", "2026-02-10T10:00:00+01:00")}),
       consulta_answer({ours("A-1", "2026-02-20T10:00:00+01:00", "0001", "cd34ef")})});
  const auto head = service.recover_chain_head("B12345678", "Emisor", "preproduction");
  ASSERT_TRUE(head.has_value());
  // The agency's cd34ef comes back in upper case.
  EXPECT_EQ(head->hash, "CD34EF");
  EXPECT_EQ(head->number, "A-1");
  EXPECT_EQ(head->date, "01-03-2026");
  EXPECT_EQ(head->timestamp, "2026-02-20T10:00:00+01:00");
  EXPECT_EQ(head->to_dict(), json::parse(R"({"hash": "CD34EF", "number": "A-1",
      "date": "01-03-2026", "timestamp": "2026-02-20T10:00:00+01:00"})"));
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The "preproduction" environment reaches the agency's "testing" one.
  EXPECT_EQ(seen[0].env, "testing");
  EXPECT_NE(seen[0].body.find("<sum:Periodo>03</sum:Periodo>"), std::string::npos);
  EXPECT_NE(seen[2].body.find("<sum:Periodo>01</sum:Periodo>"), std::string::npos);
}

// A hit in March, the current month, still leaves February to be asked, and the search ends there.
// It also shows that "production" is passed on as such.
TEST_F(QueueTest, RecoveryWithAHitThisMonthAsksTwoMonths) {
  stand_in_->script(
      {consulta_answer({ours("A-9", "2026-03-04T10:00:00+01:00")}), consulta_answer({})});
  const auto head = queue().recover_chain_head("B12345678", "Emisor", "production");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->number, "A-9");
  EXPECT_EQ(stand_in_->requests().size(), 2u);
  EXPECT_EQ(stand_in_->requests()[0].env, "production");
}

// Time alone cannot order these two. Taking the first would fork the chain, as H-000002 already
// follows it.
TEST_F(QueueTest, RecoveryOfTwoRecordsOfOneSecondContinuesTheLaterLink) {
  // Issued within one second: both carry 10:00:00, the second links to the first.
  stand_in_->script(
      {consulta_answer({ours("H-000001", "2026-03-04T10:00:00+01:00", "0001", "aa01"),
                        ours("H-000002", "2026-03-04T10:00:00+01:00", "0001", "aa02", "AA01")}),
       consulta_answer({})});
  const auto head = queue().recover_chain_head("B12345678", "Emisor", "preproduction");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->number, "H-000002");
  EXPECT_EQ(head->hash, "AA02");
}

// The misdated record shares an answer with a good one: it is passed over alone, and neither fails
// the recovery nor hides A-7.
TEST_F(QueueTest, RecoveryPassesOverAnAnswerDatedOutsideTheClock) {
  // A year-1013 time once wrapped to about 2182 and became the head of a forked chain.
  stand_in_->script({consulta_answer({ours("A-7", "2026-03-04T10:00:00+01:00", "0001", "aa07"),
                                      ours("X-1", "1013-03-04T10:00:00+01:00", "0001", "ff01")}),
                     consulta_answer({})});
  const auto head = queue().recover_chain_head("B12345678", "Emisor", "preproduction");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->number, "A-7");
  EXPECT_EQ(head->hash, "AA07");
}

TEST_F(QueueTest, RecoveryGivesNothingWhenThereIsNothingToContinue) {
  BackgroundService& service = queue();
  // An environment without an agency behind it gives no head and sends no request.
  EXPECT_FALSE(service.recover_chain_head("B12345678", "Emisor", "local_compliance"));
  EXPECT_TRUE(stand_in_->requests().empty());

  // Down to January 2025 without a record of this system: fifteen months asked.
  stand_in_->set_fallback(consulta_answer({}));
  EXPECT_FALSE(service.recover_chain_head("B12345678", "Emisor", "preproduction"));
  // Twelve months of 2025 and three of 2026.
  EXPECT_EQ(stand_in_->requests().size(), 15u);

  // December 2024 lies before the floor, so there is no month to ask and the running total of
  // requests stays at 15.
  clock_->set(utils::instant_of(utils::DateTime{2024, 12, 31, 12, 0, 0, 0, 3600}));
  EXPECT_FALSE(service.recover_chain_head("B12345678", "Emisor", "preproduction"));
  EXPECT_EQ(stand_in_->requests().size(), 15u);

  std::filesystem::remove(cert_);
  EXPECT_FALSE(service.recover_chain_head("B12345678", "Emisor", "preproduction"));
  EXPECT_EQ(stand_in_->requests().size(), 15u);
}

// An empty result would let a new chain start beside the one the agency holds, so an incomplete
// search has to throw. Even the hit in March is not returned when February fails, because February
// might hold a record generated later.
TEST_F(QueueTest, AFailedMonthOrTheTimeLimitIsAnErrorNeverAnEmptyChain) {
  BackgroundService& service = queue();
  stand_in_->script({consulta_answer({ours("A-9", "2026-03-04T10:00:00+01:00")}),
                     StandInAnswer::fault("fault_4110.xml")});
  EXPECT_THROW(service.recover_chain_head("B12345678", "Emisor", "preproduction"),
               ChainHeadRecoveryFailed);

  QueueEnvironment no_time = environment();
  // With no time at all the limit has passed before the first month is asked, so the request count
  // must not move.
  no_time.chain_recovery_time_limit = std::chrono::seconds(0);
  BackgroundService hurried(store(), cert_, PASSWORD, false, 300, {}, {}, no_time);
  const std::size_t before = stand_in_->requests().size();
  try {
    hurried.recover_chain_head("B12345678", "Emisor", "preproduction");
    // Reached when nothing was thrown. The exception is caught by hand because its message is
    // checked too: it has to name the taxpayer whose chain was not recovered.
    ADD_FAILURE();
  } catch (const ChainHeadRecoveryFailed& error) {
    EXPECT_NE(std::string(error.what()).find("Chain head not recovered from AEAT for B12345678"),
              std::string::npos);
  }
  EXPECT_EQ(stand_in_->requests().size(), before);
}

}  // namespace
}  // namespace qv::services::testing
