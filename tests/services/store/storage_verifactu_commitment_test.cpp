/*
 * Checks an issuer's commitment and the log of its lifecycle events. Binding, clearing and
 * registering an issuer each change only their part of the commitment's state, so an end once
 * recorded outlives a new binding. Fake clocks make the stamps exact.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/storage_test_support.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, CommitmentPlaceholderSurvivesRegistrationAndClearKeepsTheEndDate) {
  // Binding an unknown NIF creates an issuer with an empty name; registering it later must fill in
  // the name without losing the commitment.
  store().set_issuer_commitment("B9", "production", "2026-12-31");
  EXPECT_EQ(store().get_issuer_count(), 1);
  EXPECT_EQ(store().get_all_issuers()[0]["name"], "");
  store().save_issuer({.nif = "B9", .name = "Registrado"});
  EXPECT_EQ(store().get_issuer_commitment("B9")["commitment"], "production");

  store().clear_issuer_commitment("B9", "2027-01-05T10:00:00");
  json state = store().get_issuer_commitment("B9");
  EXPECT_TRUE(state["commitment"].is_null());
  EXPECT_EQ(state["commitment_until"], "2026-12-31");
  EXPECT_EQ(state["ended_at"], "2027-01-05T10:00:00");

  // A later binding keeps the earlier end; an empty end time is now, UTC, without an offset.
  store().set_issuer_commitment("B9", "production");
  state = store().get_issuer_commitment("B9");
  EXPECT_TRUE(state["commitment_until"].is_null());
  EXPECT_EQ(state["ended_at"], "2027-01-05T10:00:00");
  {
    // At 23:00 UTC a zone east of it is already on 1 March, so a local stamp would show there.
    utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2040} / 2 / 29} +
                                 std::chrono::hours{23});
    store().clear_issuer_commitment("B9");
  }
  EXPECT_EQ(store().get_issuer_commitment("B9")["ended_at"], "2040-02-29T23:00:00");

  // Unlike binding, clearing an unknown NIF adds no issuer.
  store().clear_issuer_commitment("B8");
  EXPECT_EQ(store().get_issuer_count(), 1);
  for (const std::string nif : {"", "B8"}) {
    EXPECT_EQ(
        store().get_issuer_commitment(nif),
        (json{{"commitment", nullptr}, {"commitment_until", nullptr}, {"ended_at", nullptr}}));
  }
}

TEST_F(StoreTest, LifecycleLogListsNewestFirst) {
  // The clock stands still, so the first two entries share a timestamp and only their ids order
  // them.
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1});
  // Without an event or a NIF nothing is logged and the id is 0; the full list below holds just
  // the three real entries.
  EXPECT_EQ(store().log_verifactu_lifecycle("B1", ""), 0);
  EXPECT_EQ(store().log_verifactu_lifecycle("", "started"), 0);
  const int64_t first = store().log_verifactu_lifecycle("B1", "started");
  const int64_t second = store().log_verifactu_lifecycle("B1", "ended", "user reverted");
  clock.advance(std::chrono::microseconds{1500});
  store().log_verifactu_lifecycle("B2", "started", "other");

  const json b1 = store().list_verifactu_lifecycle("B1");
  ASSERT_EQ(b1.size(), 2u);
  EXPECT_EQ(b1[0]["id"], second);  // same timestamp: the higher id first
  EXPECT_EQ(b1[1]["id"], first);
  EXPECT_EQ(b1[1]["reason"], "");
  EXPECT_EQ(b1[1]["timestamp"], "2026-05-01T00:00:00");
  const json all = store().list_verifactu_lifecycle();
  ASSERT_EQ(all.size(), 3u);
  // The 1500 microseconds show as .001500, while a whole second is written without a fraction.
  EXPECT_EQ(all[0]["timestamp"], "2026-05-01T00:00:00.001500");
  EXPECT_EQ(all[0].size(), 5u);
}

}  // namespace
}  // namespace qv::services
