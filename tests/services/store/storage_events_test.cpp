/*
 * Exercises the store's event log: writing and checking the hash chain, listing and filtering
 * events, and the rows that hold uptime and summaries. Events go in through append, which reads an
 * issuer's head and saves a record linked to it, so the order of the calls is the order of the
 * chain. Raw SQL then plays the part of damage or of another device's row, and the checks compare
 * what the service answers with what the columns hold.
 */
#include <string>
#include <vector>

#include "models/registro_evento.h"
#include "services/store/storage_test_support.h"

namespace qv::services::testing {
namespace {

class StorageEventsTest : public StoreTest {
 protected:
  // Appends an event chained to the issuer's head, as the event log does.
  int64_t append(const std::string& issuer, const std::string& hash,
                 const std::optional<models::RecordTimestamp>& stamp =
                     models::RecordTimestamp(utils::DateTime{2026, 7, 1, 12, 0, 0, 0, 7200})) {
    // The head must be read before the save, since the new record takes its hash and id as the
    // link. With no event yet the hash is empty and the id absent, which makes the record the
    // first one, with empty links.
    const auto head = store().get_last_event_hash(issuer);
    models::RegistroEvento record({.event_type = "INICIO_SIF",
                                   .event_detail = json{{"motivo", "arranque ñ"}},
                                   .issuer_nif = issuer,
                                   .hash_value = hash,
                                   .previous_hash = head.hash_value,
                                   .previous_event_id = head.id ? std::to_string(*head.id) : "",
                                   .is_first_record = head.hash_value.empty(),
                                   .generation_timestamp = stamp});
    // Cleared again after construction, so that a nullopt stamp reaches save_event as no
    // timestamp, whatever the constructor put in the field.
    if (!stamp) record.generation_timestamp.reset();
    return store().save_event(record, "<sig/>");
  }
};

TEST_F(StorageEventsTest, ChainOfSeveralRowsVerifiesAndATamperedRowIsReported) {
  EXPECT_EQ(store().get_last_event_hash("B1").hash_value, "");
  EXPECT_FALSE(store().get_last_event_hash("B1").id.has_value());
  EXPECT_TRUE(store().verify_event_chain("B1"));
  // The outbox is on before the first append, so the four events below leave four outbox rows.
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "s"}});
  const int64_t first = append("B1", "E1");
  append("B1", "E2");
  // Stamped in the repeated autumn hour, earlier by the clock's reading: still the head.
  const int64_t third =
      append("B1", "E3", models::RecordTimestamp(utils::DateTime{2026, 10, 25, 2, 30, 0, 0, 3600}));
  append("B2", "F1");
  EXPECT_EQ(store().get_last_event_hash("B1").hash_value, "E3");
  EXPECT_EQ(*store().get_last_event_hash("B1").id, third);
  EXPECT_EQ(store().get_last_event_hash().hash_value, "F1");
  EXPECT_TRUE(store().verify_event_chain("B1"));
  EXPECT_FALSE(store().verify_event_chain());  // two issuers as one sequence

  // The first stamp has an offset of 7200 seconds, stored as 02 and +02:00; the third has 3600,
  // stored as 01. The ñ stays unescaped in the JSON text, and the store code configured as s is on
  // the row as S.
  const json r = row("SELECT * FROM eventos WHERE id = ?", {first});
  EXPECT_EQ(r["event_detail"], R"({"motivo": "arranque ñ"})");
  EXPECT_EQ(r["is_first_record"], 1);
  EXPECT_EQ(r["timezone_offset"], "02");
  EXPECT_EQ(r["generation_timestamp"], "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(r["store_id"], "S");
  EXPECT_EQ(value("SELECT timezone_offset FROM eventos WHERE id = ?", {third}), "01");
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'eventos'"), 4);

  struct Tamper {
    std::string sql;
  };
  // A link to an unknown hash, a lost link, and a first row that claims a predecessor: each one
  // alone must fail the check.
  const Tamper tampers[] = {
      {"UPDATE eventos SET previous_hash = 'X' WHERE hash_value = 'E2'"},
      {"UPDATE eventos SET previous_hash = NULL WHERE hash_value = 'E3'"},
      {"UPDATE eventos SET previous_hash = 'E0' WHERE hash_value = 'E1'"},
  };
  for (const Tamper& t : tampers) {
    // Every pass first puts the three links back, because the previous tamper left its damage; the
    // assertion then shows that a failure comes from the one statement under test.
    exec("UPDATE eventos SET previous_hash = '' WHERE hash_value = 'E1'");
    exec("UPDATE eventos SET previous_hash = 'E1' WHERE hash_value = 'E2'");
    exec("UPDATE eventos SET previous_hash = 'E2' WHERE hash_value = 'E3'");
    ASSERT_TRUE(store().verify_event_chain("B1"));
    exec(t.sql);
    EXPECT_FALSE(store().verify_event_chain("B1")) << t.sql;
  }
  // A repeated fingerprint leaves neither an event nor an outbox row.
  EXPECT_THROW(append("B3", "E1"), IntegrityError);
  // The refused append was for B3 while E1 belongs to B1, so a hash must be unique across issuers.
  // Both counts stay at the four earlier appends.
  EXPECT_EQ(value("SELECT COUNT(*) FROM eventos"), 4);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 4);
}

TEST_F(StorageEventsTest, ListingCountingAndFilters) {
  append("B1", "E1");
  append("B1", "E2", std::nullopt);
  // The device in origin_device_id makes M1 a mirrored row, and its two JSON columns hold text
  // that is not an object.
  exec(
      "INSERT INTO eventos (issuer_nif, event_type, hash_value, generation_timestamp, "
      "origin_device_id, store_id, event_detail, system_info) VALUES ('B1', 'INICIO_SIF', "
      "'M1', '2026-07-02T00:00:00+02:00', 'dev', 'T2', 'not json', '[1]')");
  struct Case {
    EventFilter filter;
    std::vector<std::string> hashes;
  };
  // Results run from the latest stamp to the earliest, with the unstamped E2 last. Dates compare
  // as text: 2026-07-01T12:00:00+02:00 sorts after 2026-07-01, so a date_to of that day leaves E1
  // out and keeps E2. Mirrored rows need include_mirrored, yet a store_id filter finds M1 without
  // it.
  const std::vector<Case> cases = {
      {{.issuer_nif = "B1"}, {"E1", "E2"}},
      {{.issuer_nif = "B1", .include_mirrored = true}, {"M1", "E1", "E2"}},
      {{.store_id = "T2"}, {"M1"}},
      {{.date_from = "2026-07-01"}, {"E1"}},
      {{.date_to = "2026-07-01"}, {"E2"}},
      {{.event_type = "OTHER"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const json& e : store().get_events(c.filter)) got.push_back(e["hash_value"]);
    EXPECT_EQ(got, c.hashes);
    EXPECT_EQ(store().count_events(c.filter), static_cast<int64_t>(c.hashes.size()));
  }
  const std::vector<json> all = store().get_events({.include_mirrored = true}, 0);
  ASSERT_EQ(all.size(), 3u);
  // Text that does not parse and an array both read back as an empty object.
  EXPECT_EQ(all[0]["event_detail"], json::object());
  EXPECT_EQ(all[0]["system_info"], json::object());
  EXPECT_TRUE(all[0]["mirrored"].get<bool>());
  EXPECT_EQ(all[0]["store_id"], "T2");
  std::vector<std::string> keys;
  // The keys are compared as a sequence, so their order is fixed as well as their names.
  for (const auto& item : all[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "issuer_nif", "event_type", "event_detail", "hash_value", "previous_hash",
                "previous_event_id", "is_first_record", "generation_timestamp", "timezone_offset",
                "system_info", "signed_xml", "created_at", "store_id", "mirrored"}));
  EXPECT_EQ(all[1]["event_detail"], (json{{"motivo", "arranque ñ"}}));
  EXPECT_EQ(store().get_events({}, 1).size(), 1u);
  // E1 is the last row although E2 was appended after it without a stamp and M1, a mirror, has a
  // later one.
  EXPECT_EQ(store().get_last_event_row("B1")["hash_value"], "E1");
  EXPECT_TRUE(store().get_last_event_row("nobody").is_null());

  const SqlFilter filter =
      StorageService::event_filter({.issuer_nif = "B", .date_to = "z", .include_mirrored = true});
  EXPECT_EQ(filter.where, " WHERE issuer_nif = ? AND generation_timestamp <= ?");
  EXPECT_EQ(filter.params, (utils::sqlite::Params{"B", "z"}));
}

TEST_F(StorageEventsTest, UptimeRowAndSnapshots) {
  EXPECT_TRUE(store().get_uptime_bookkeeping("B1").is_null());
  models::RegistroResumenEventos summary(
      {.issuer_nif = "B1",
       .period_start = utils::DateTime{2026, 1, 1, 0, 0, 0, 0, 3600},
       .event_counts = json{{"INICIO_SIF", 2}},
       .reason = "shutdown"});
  // The snapshot shares its table with the uptime row, told apart by kind, which joins summary_
  // and the reason; it must not be read as bookkeeping.
  const int64_t snapshot = store().save_summary_snapshot(summary);
  EXPECT_TRUE(store().get_uptime_bookkeeping("B1").is_null());
  EXPECT_EQ(row("SELECT kind, accumulated_seconds, last_tick_iso, period_start, period_end, "
                "event_counts FROM eventos_resumen WHERE id = ?",
                {snapshot}),
            (json{{"kind", "summary_shutdown"},
                  {"accumulated_seconds", 0},
                  {"last_tick_iso", ""},
                  {"period_start", "2026-01-01T00:00:00+01:00"},
                  {"period_end", ""},
                  {"event_counts", R"({"INICIO_SIF": 2})"}}));

  // The second call replaces the first: seconds are not added up but stored whole, 120.2 as 120,
  // and a missing tick overwrites the earlier one with an empty value.
  store().upsert_uptime_bookkeeping("B1", 90.9, "2026-01-01T00:01:30+01:00");
  store().upsert_uptime_bookkeeping("B1", 120.2, std::nullopt);
  const json uptime = store().get_uptime_bookkeeping("B1");
  EXPECT_EQ(uptime["accumulated_seconds"], 120);
  EXPECT_EQ(uptime["last_tick_iso"], "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM eventos_resumen WHERE kind = 'uptime_bookkeeping'"), 1);
  EXPECT_TRUE(value("SELECT period_start FROM eventos_resumen WHERE kind = 'uptime_bookkeeping'")
                  .is_null());
  // Of two bookkeeping rows the newer one is read and written.
  exec("INSERT INTO eventos_resumen (issuer_nif, kind) VALUES ('B1', 'uptime_bookkeeping')");
  // The inserted row has no seconds yet, so reading 0 instead of 120 shows which row was chosen;
  // after the write the older one must still hold 120.
  EXPECT_EQ(store().get_uptime_bookkeeping("B1")["accumulated_seconds"], 0);
  store().upsert_uptime_bookkeeping("B1", 5, "t");
  EXPECT_EQ(value("SELECT accumulated_seconds FROM eventos_resumen WHERE kind = "
                  "'uptime_bookkeeping' ORDER BY id LIMIT 1"),
            120);
  EXPECT_THROW(store().upsert_uptime_bookkeeping("B1", std::nan(""), "t"), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services::testing
