/*
 * Checks the event record and the periodic summary that can be turned into one. Both take a
 * missing generation time from the clock, written in Madrid local time with its offset, so the
 * tests that compare such times put a fake clock in place before building anything. from_dict is
 * lenient with some fields and throws std::invalid_argument for shapes it cannot read.
 * Dictionaries are compared as dumped text where key order and number form matter.
 */
#include "models/registro_evento.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/json_text.h"

namespace qv::models {
namespace {

using namespace std::chrono;

// sys_days counts from the UTC epoch, so the parts are UTC, not local time: utc(2025, 1, 20, 9, 5)
// is 10:05 in Madrid.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

TEST(RegistroEventoTest, EventTypes) {
  EXPECT_EQ(EVENT_TYPES.size(), 12u);
  EXPECT_EQ(EVENT_TYPES.front(), "SIF_ARRANQUE_NO_VERIFACTU");
  // The order is fixed too: the last entry is the type that a summary's to_event gives its event.
  EXPECT_EQ(EVENT_TYPES.back(), "RegistroResumenEventos");
}

TEST(RegistroEventoTest, BuiltEventsCarryTimeIdentificationAndDetail) {
  utils::ScopedFakeClock clock(utc(2025, 3, 30, 0, 59));  // the last minute of winter time
  RegistroEvento event({.event_type = "SIF_APAGADO", .issuer_nif = "B1", .hash_value = ""});
  // An event built without a detail holds an empty object rather than null.
  EXPECT_EQ(event.event_detail, json::object());
  EXPECT_EQ(event.generation_timestamp->text(), "2025-03-30T01:59:00+01:00");
  EXPECT_EQ(event.system_info, configured_system_info());
  // This minute crosses the change to summer time at 01:00 UTC. Local time jumps from 01:59 to
  // 03:00 and the offset from +01:00 to +02:00, so an offset fixed at +01:00 would fail here.
  clock.advance(minutes{1});
  RegistroEvento summer({.event_type = "SIF_APAGADO"});
  EXPECT_EQ(summer.generation_timestamp->text(), "2025-03-30T03:00:00+02:00");

  json dict = RegistroEvento({.event_type = "SIF_ARRANQUE_NO_VERIFACTU",
                              .event_detail = {{"version", "7.2.0"}},
                              .issuer_nif = "B1",
                              .hash_value = "H",
                              .is_first_record = true})
                  .to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  // The key order is part of the expected result, so the names are compared as a sequence and not
  // as a set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"event_type", "event_detail", "issuer_nif", "hash_value",
                                      "previous_hash", "previous_event_id", "is_first_record",
                                      "generation_timestamp", "system_info"}));
  RegistroEvento back = RegistroEvento::from_dict(dict);
  // Comparing text also catches a changed key order or an integer that came back as a
  // floating-point number, which a plain comparison of json numbers would let pass.
  EXPECT_EQ(utils::dump_json(back.to_dict()), utils::dump_json(dict));
}

TEST(RegistroEventoTest, FromDictReadings) {
  struct FlagCase {
    json value;
    bool first;
  };
  // The flag follows emptiness, not meaning: the texts "0" and "false" are not empty and so count
  // as true, while 0, null, "" and an empty list count as false.
  const std::vector<FlagCase> flags = {{1, true},   {"0", true},           {"false", true},
                                       {0, false},  {false, false},        {nullptr, false},
                                       {"", false}, {json::array(), false}};
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(RegistroEvento::from_dict({{"is_first_record", c.value}}).is_first_record, c.first);
  }
  // The clock must be fixed before the next read, since a dictionary without a timestamp takes the
  // current time: 12:00 UTC in August is 14:00+02:00.
  utils::ScopedFakeClock clock(utc(2025, 8, 1, 12, 0));
  RegistroEvento empty = RegistroEvento::from_dict(json::object());
  EXPECT_EQ(empty.event_type, "");
  EXPECT_EQ(empty.event_detail, json::object());
  EXPECT_FALSE(empty.is_first_record);
  EXPECT_EQ(empty.generation_timestamp->text(), "2025-08-01T14:00:00+02:00");

  EXPECT_EQ(RegistroEvento::from_dict({{"event_detail", {{"a", 1}, {"b", 2}}}}).event_detail,
            (json{{"a", 1}, {"b", 2}}));
  // A list of two-element lists is also accepted as a detail, each pair becoming a key and its
  // value: [["k", 5]] reads as {"k": 5}.
  EXPECT_EQ(RegistroEvento::from_dict({{"event_detail", json::array({json::array({"k", 5})})}})
                .event_detail,
            (json{{"k", 5}}));
  // Four refusals: a list as the whole input, a text as the detail, a list whose items are not
  // pairs, and a key that the system information does not know.
  for (const json& data : std::vector<json>{json::array(),
                                            {{"event_detail", "text"}},
                                            {{"event_detail", json::array({1, 2})}},
                                            {{"system_info", {{"bogus", true}}}}}) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(RegistroEvento::from_dict(data), std::invalid_argument);
  }
}

TEST(RegistroResumenEventosTest, SummaryAndItsEvent) {
  utils::ScopedFakeClock clock(utc(2025, 1, 20, 9, 5));
  RegistroResumenEventos summary =
      RegistroResumenEventos::from_dict({{"issuer_nif", "B1"},
                                         {"period_start", "2025-01-20T03:00:00+01:00"},
                                         {"period_end", "tomorrow"},
                                         {"event_counts", {{"SIF_ARRANQUE_NO_VERIFACTU", 1}}}});
  EXPECT_EQ(summary.reason, "periodic_6h");
  // Unlike a detail of the wrong shape, an unreadable period end does not throw. It is left empty
  // and written as null.
  EXPECT_FALSE(summary.period_end);
  json dict = summary.to_dict();
  EXPECT_TRUE(dict["period_end"].is_null());
  EXPECT_EQ(dict["generation_timestamp"], "2025-01-20T10:05:00+01:00");

  // The event takes over the summary's own timestamp, and the period, counts and reason move into
  // its detail. Links to an earlier event are not set here: previous_event_id stays empty and
  // is_first_record false.
  RegistroEvento event = summary.to_event();
  EXPECT_EQ(event.event_type, "RegistroResumenEventos");
  EXPECT_FALSE(event.is_first_record);
  EXPECT_EQ(event.previous_event_id, "");
  EXPECT_EQ(event.generation_timestamp, summary.generation_timestamp);
  EXPECT_EQ(utils::dump_json(event.event_detail),
            R"({"period_start": "2025-01-20T03:00:00+01:00", "period_end": null, )"
            R"("event_counts": {"SIF_ARRANQUE_NO_VERIFACTU": 1}, "reason": "periodic_6h"})");

  // A summary built directly shows the opposite gaps: no period start gives null and no counts
  // give an empty object. The last DateTime value is the offset in seconds, so 3600 is written as
  // +01:00.
  EXPECT_EQ(utils::dump_json(RegistroResumenEventos(
                                 {.issuer_nif = "B1",
                                  .period_end = utils::DateTime{2025, 1, 20, 9, 0, 0, 0, 3600},
                                  .reason = "shutdown",
                                  .hash_value = "H",
                                  .previous_hash = "P",
                                  .system_info = SystemInfo{}})
                                 .to_dict()),
            R"({"issuer_nif": "B1", "period_start": null, )"
            R"("period_end": "2025-01-20T09:00:00+01:00", "event_counts": {}, )"
            R"("reason": "shutdown", "hash_value": "H", "previous_hash": "P", )"
            R"("generation_timestamp": "2025-01-20T10:05:00+01:00", "system_info": )" +
                utils::dump_json(SystemInfo{}.to_dict()) + "}");

  RegistroResumenEventos built({.issuer_nif = "B1", .reason = "shutdown"});
  EXPECT_EQ(built.event_counts, json::object());
  EXPECT_THROW(RegistroResumenEventos::from_dict({{"event_counts", 3}}), std::invalid_argument);
  // The dictionary read back here has a null period_end, so null has to survive the round trip as
  // well as the filled fields.
  EXPECT_EQ(utils::dump_json(RegistroResumenEventos::from_dict(dict).to_dict()),
            utils::dump_json(dict));
}

}  // namespace
}  // namespace qv::models
