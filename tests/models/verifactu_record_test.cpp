/*
 * Checks the system identification and the record that joins an invoice with its hash, the
 * previous record's data and a timestamp. Building a record fills in a missing timestamp from the
 * clock and a missing identification from the configuration, but leaves given ones alone.
 * from_dict follows the same defaults and keeps a stored timestamp text exactly as written. A fake
 * clock is therefore set before records are built or read.
 */
#include "models/verifactu_record.h"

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

// The result is a UTC instant, since sys_days counts from the UTC epoch; the expected Madrid times
// lie one hour later in winter and two in summer.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

TEST(SystemInfoTest, DefaultsAreTheConfiguredIdentificationWithItsUsageFlags) {
  SystemInfo info;
  EXPECT_EQ(info, configured_system_info());
  EXPECT_EQ(info.system_name, "Quorvanta_Zov");
  EXPECT_EQ(info.system_id, "01");
  EXPECT_EQ(info.version, "7.2.0");
  EXPECT_EQ(info.installation_number.size(), 16u);
  // The usage flags are those of the mode rules: the system also runs locally and serves
  // several issuers.
  EXPECT_FALSE(info.verifactu_only);
  EXPECT_FALSE(info.other_use);
  EXPECT_TRUE(info.multi_ot);
  EXPECT_FALSE(info.indicador_multiples_ot);
  // The dictionary keeps a fixed key order, so the names are collected and compared in sequence.
  std::vector<std::string> keys;
  const json dict = info.to_dict();
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"producer_name", "producer_nif", "system_name", "system_id",
                                      "version", "installation_number", "verifactu_only",
                                      "other_use", "multi_ot", "indicador_multiples_ot"}));
}

TEST(VerifactuRecordTest, BuiltWithoutTimestampCarriesTheMadridTimeOfTheSeason) {
  Invoice invoice({.invoice_number = "1"});
  {
    // The fake clock lives until the closing brace, so the winter one is gone before the summer
    // one is created. The same 09:05 UTC gives 10:05+01:00 in January and 11:05+02:00 in July.
    utils::ScopedFakeClock clock(utc(2025, 1, 20, 9, 5));
    VerifactuRecord record({.invoice = invoice, .hash_value = "ABC"});
    EXPECT_EQ(record.generation_timestamp->text(), "2025-01-20T10:05:00+01:00");
    EXPECT_EQ(record.previous_hash, "");
    EXPECT_EQ(record.system_info, configured_system_info());
  }
  {
    utils::ScopedFakeClock clock(utc(2025, 7, 20, 9, 5));
    VerifactuRecord record({.invoice = invoice, .hash_value = "ABC"});
    EXPECT_EQ(record.generation_timestamp->text(), "2025-07-20T11:05:00+02:00");
    // Only the version differs from the default identification; finding it in the record shows
    // that a given identification is not replaced by the configured one.
    SystemInfo given{.version = "9.9"};
    VerifactuRecord kept(
        {.invoice = invoice,
         .hash_value = "ABC",
         .generation_timestamp = RecordTimestamp(utils::DateTime{2024, 1, 2, 3, 4, 5, 0, 3600}),
         .system_info = given});
    // The given time has nothing to do with the fake clock, so this fails if the constructor
    // overwrites it.
    EXPECT_EQ(kept.generation_timestamp->text(), "2024-01-02T03:04:05+01:00");
    EXPECT_EQ(kept.system_info->version, "9.9");
  }
}

TEST(VerifactuRecordTest, DictionaryFormReadsBackTheSameRecord) {
  utils::ScopedFakeClock clock(utc(2025, 7, 20, 9, 5));
  // The last two DateTime values are microseconds and the offset in seconds: 120 must be written
  // with leading zeros as .000120, and 7200 as +02:00.
  VerifactuRecord record(
      {.invoice = Invoice({.invoice_number = "7", .invoice_series = "A"}),
       .hash_value = "H1",
       .previous_hash = "H0",
       .previous_invoice_number = "A-6",
       .previous_invoice_date = "19-07-2025",
       .generation_timestamp = RecordTimestamp(utils::DateTime{2025, 7, 20, 11, 5, 0, 120, 7200})});
  json dict = record.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"invoice", "hash_value", "previous_hash",
                                            "previous_invoice_number", "previous_invoice_date",
                                            "generation_timestamp", "system_info"}));
  EXPECT_EQ(dict["generation_timestamp"], "2025-07-20T11:05:00.000120+02:00");
  VerifactuRecord back = VerifactuRecord::from_dict(dict);
  EXPECT_EQ(back, record);
  EXPECT_EQ(utils::dump_json(back.to_dict()), utils::dump_json(dict));

  // The defaults are filled in only while building. Fields emptied afterwards stay empty, and
  // to_dict writes an empty object for the identification but null for the timestamp.
  record.system_info.reset();
  record.generation_timestamp.reset();
  EXPECT_EQ(record.to_dict()["system_info"], json::object());
  EXPECT_TRUE(record.to_dict()["generation_timestamp"].is_null());
}

TEST(VerifactuRecordTest, FromDictTolerancesAndFailures) {
  utils::ScopedFakeClock clock(utc(2025, 1, 20, 9, 5));
  VerifactuRecord empty = VerifactuRecord::from_dict(json::object());
  // A missing invoice is read like an empty one, while an explicit null is refused at the end of
  // this test.
  EXPECT_EQ(empty.invoice, Invoice::from_dict(json::object()));
  EXPECT_EQ(empty.hash_value, "");
  EXPECT_EQ(empty.generation_timestamp->text(), "2025-01-20T10:05:00+01:00");
  EXPECT_EQ(empty.system_info, configured_system_info());

  // These empty values all mean that no identification was given. A text with content is an error
  // instead.
  for (const json& info : {json::object(), json(nullptr), json(""), json(0)}) {
    SCOPED_TRACE(info.dump());
    EXPECT_EQ(VerifactuRecord::from_dict({{"system_info", info}}).system_info,
              configured_system_info());
  }
  // A partial identification is completed field by field from the configured one, not rejected or
  // left with gaps.
  SystemInfo version_only =
      *VerifactuRecord::from_dict({{"system_info", {{"version", "8.0"}}}}).system_info;
  EXPECT_EQ(version_only.version, "8.0");
  EXPECT_EQ(version_only.producer_nif, configured_system_info().producer_nif);

  // A stored timestamp is never replaced by "now": an unreadable text stays as stored.
  VerifactuRecord stored = VerifactuRecord::from_dict(
      {{"hash_value", "H"}, {"generation_timestamp", "2024-07-01 garbled"}});
  EXPECT_EQ(stored.generation_timestamp->text(), "2024-07-01 garbled");
  EXPECT_EQ(stored.to_dict()["generation_timestamp"], "2024-07-01 garbled");
  // A readable text in another ISO form is kept as written, beside the date-time it names.
  for (const char* form :
       {"2024-07-01T10:00:00.1234567+02:00", "2024-07-01 10:00:00+02:00", "20240701T100000+0200",
        "2024-07-01T10:00:00.000000+02:00", "2024-07-01T10:00:00+02"}) {
    // The forms all name 10:00 at +02:00, but each differs from the way a record writes that time
    // itself: seven fraction digits, a space for the T, no separators, a zero fraction or a short
    // offset. Rewriting the text would change what was stored.
    SCOPED_TRACE(form);
    VerifactuRecord other =
        VerifactuRecord::from_dict({{"hash_value", "H"}, {"generation_timestamp", form}});
    ASSERT_TRUE(other.generation_timestamp->date_time());
    EXPECT_EQ(other.generation_timestamp->date_time()->utc_offset_seconds, 7200);
    EXPECT_EQ(other.generation_timestamp->date_time()->hour, 10);
    EXPECT_EQ(other.to_dict()["generation_timestamp"], form);
    // Equality must hold after a second pass too, so both the text and the date-time it names have
    // to be rebuilt from the dictionary.
    EXPECT_EQ(VerifactuRecord::from_dict(other.to_dict()), other);
  }
  // A number is not a stored text, so it counts as missing and the clock supplies the time.
  EXPECT_EQ(VerifactuRecord::from_dict({{"generation_timestamp", 5}}).generation_timestamp->text(),
            "2025-01-20T10:05:00+01:00");
  EXPECT_EQ(VerifactuRecord::from_dict({{"hash_value", nullptr}}).hash_value, "");

  // Unlike the tolerated cases above, these throw: a list as the whole record, a null invoice, a
  // text as the identification and an unknown key inside it.
  for (const json& data : std::vector<json>{json::array(),
                                            {{"invoice", nullptr}},
                                            {{"system_info", "text"}},
                                            {{"system_info", {{"bogus", 1}}}}}) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(VerifactuRecord::from_dict(data), std::invalid_argument);
  }
}

}  // namespace
}  // namespace qv::models
