/*
 * Checks the event export by storing rows in a test database, running the export to a zip and
 * reading that zip back with the unzip tool, so the archive is judged by a program other than the
 * one that wrote it. The fixture supplies the rows and the destination path, while two free
 * helpers return member contents and the name list. The cases cover selection by issuer and date,
 * the register and manifest, a stop part-way, and replacing an earlier archive. The last two tests
 * need no database and pin down the naming and timestamp functions directly.
 */
#include "services/event_log/event_export_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "services/store/storage_test_support.h"
#include "support/loop_stop_cases.h"
#include "utils/zip_archive.h"

namespace qv::services::testing {
namespace {

using qv::testing::run_command;

// The exit status is dropped, so a missing member shows up as a content mismatch. Both arguments
// go into a shell command inside single quotes and must not contain one.
std::string member(const std::filesystem::path& zip, const std::string& name) {
  return run_command("unzip -p '" + zip.string() + "' '" + name + "'").output;
}
// Names come one per line in archive order, so comparing the whole text checks order and absence
// of extra members too.
std::string listing(const std::filesystem::path& zip) {
  return run_command("unzip -Z1 '" + zip.string() + "'").output;
}

class EventExportTest : public StoreTest {
 protected:
  // The hash is "H" plus the stamp, which lets a register row be tied to its event. The offset
  // column is "02" when the stamp contains +02:00 and "01" otherwise.
  int64_t add(const std::string& type, const std::string& stamp, const std::string& xml,
              const std::string& nif = "B12345678", const std::string& origin = "") {
    exec(
        "INSERT INTO eventos (issuer_nif, event_type, event_detail, hash_value, previous_hash, "
        "previous_event_id, is_first_record, generation_timestamp, timezone_offset, system_info, "
        "signed_xml, origin_device_id) VALUES (?, ?, ?, ?, '', '', 0, ?, ?, '{}', ?, ?)",
        {nif, type, R"({"version": "1.0", "chain": "ñ;\"x\""})", "H" + stamp, stamp,
         stamp.find("+02:00") != std::string::npos ? "02" : "01", xml, origin});
    return value("SELECT MAX(id) FROM eventos").get<int64_t>();
  }
  std::filesystem::path dest() const { return root() / "out" / "deeper" / "events.zip"; }
};

TEST_F(EventExportTest, TheArchiveHoldsEveryEventInStoredOrderWithRegisterAndManifest) {
  // The autumn hour repeats: the second event's timestamp text sorts before the first's.
  add("SIF_ARRANQUE_NO_VERIFACTU", "2026-10-25T02:30:00.123456+02:00", "<doc a='1'>ñ</doc>");
  // Without XML the event is still counted and registered but gets no member, which is why the
  // expected names jump from 000001 to 000003.
  add("SIF_APAGADO", "2026-10-25T02:10:00+01:00", "");
  add("", "2026-10-25T03:00:00+01:00", "<doc/>");
  add("SIF_APAGADO", "2026-10-25T04:00:00+01:00", "<x/>", "A58818501");
  // The non-empty origin device keeps this row out of both exports: the issuer's gives 3 events,
  // and the one for every issuer gives 4 of the 5 rows.
  add("SIF_APAGADO", "2026-10-25T05:00:00+01:00", "<m/>", "B12345678", "other-device");
  qv::testing::write_file(dest().parent_path().parent_path() / "placeholder", "");
  std::filesystem::create_directories(dest().parent_path());
  // This text is no zip, so the integrity check below passes only if the export replaced it.
  qv::testing::write_file(dest(), "old archive");

  const json result = EventExportService(store()).export_events("B12345678", "", "", dest());
  EXPECT_EQ(result, json::parse(R"({"events": 3, "per_type": {"SIF_ARRANQUE_NO_VERIFACTU": 1,
      "SIF_APAGADO": 1, "UNKNOWN": 1}, "skipped_no_xml": 1, "issuer_nif": "B12345678",
      "date_from": "", "date_to": "", "path": ")" +
                                dest().string() + "\"}"));
  EXPECT_EQ(run_command("unzip -tq '" + dest().string() + "'").status, 0);
  EXPECT_EQ(listing(dest()),
            "events/000001_SIF_ARRANQUE_NO_VERIFACTU_20261025T023000.xml\n"
            "events/000003_UNKNOWN_20261025T030000.xml\n"
            "events_B12345678.csv\n"
            "manifest.txt\n");
  EXPECT_EQ(member(dest(), "events/000001_SIF_ARRANQUE_NO_VERIFACTU_20261025T023000.xml"),
            "<doc a='1'>ñ</doc>");
  const std::string csv = member(dest(), "events_B12345678.csv");
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(csv.find("ID;NIF Emisor;Tipo Evento;Fecha Generacion;Offset;Hash;Hash Anterior;"
                     "Primer Registro;Detalle (JSON)\r\n"),
            std::string::npos);
  // The detail holds a semicolon and quotes, so the field is quoted and each inner quote doubled,
  // while the backslash stays: \" becomes \"". The empty previous hash leaves two adjacent
  // semicolons.
  EXPECT_NE(
      csv.find(";SIF_APAGADO;2026-10-25T02:10:00+01:00;01;H2026-10-25T02:10:00+01:00;;N;"
               "\"{\"\"version\"\": \"\"1.0\"\", \"\"chain\"\": \"\"ñ;\\\"\"x\\\"\"\"\"}\"\r\n"),
      std::string::npos)
      << csv;
  const std::string manifest = member(dest(), "manifest.txt");
  // The total and the per-type counts include the event skipped for lack of XML, and the types are
  // listed alphabetically.
  EXPECT_NE(manifest.find("Issuer NIF:   B12345678\nDate from:    (open)\nDate to:      (open)\n"
                          "Total:        3 events\nPer type:\n  SIF_APAGADO: 1\n"
                          "  SIF_ARRANQUE_NO_VERIFACTU: 1\n  UNKNOWN: 1\n"
                          "Skipped (no signed_xml): 1\n"),
            std::string::npos)
      << manifest;
  // Every issuer when none is named.
  const json all = EventExportService(store()).export_events("", "", "", root() / "all.zip");
  EXPECT_EQ(all["events"], 4);
  EXPECT_NE(listing(root() / "all.zip").find("events_all.csv"), std::string::npos);
}

// The bounds follow the local date written in the stamp, not UTC. The first event is 23:00 UTC on
// 28 February and is included; the third is 22:00 UTC on 31 March and is left out.
TEST_F(EventExportTest, BoundsIncludeTheWholeLastDayAndAnEmptyPeriodStillWrites) {
  add("SIF_APAGADO", "2025-03-01T00:00:00+01:00", "<a/>");
  add("SIF_APAGADO", "2025-03-31T23:59:59.5+02:00", "<b/>");
  add("SIF_APAGADO", "2025-04-01T00:00:00+02:00", "<c/>");
  EventExportService service(store());
  EXPECT_EQ(service.export_events("B12345678", "2025-03-01", "2025-03-31", dest())["events"], 2);
  // An empty upper date leaves the period open. The path is the one just used, so the listing also
  // shows that no members of the previous archive remain.
  const json empty = service.export_events("B12345678", "2030-01-01", "", dest());
  EXPECT_EQ(empty["events"], 0);
  EXPECT_EQ(listing(dest()), "events_B12345678.csv\nmanifest.txt\n");
  EXPECT_NE(member(dest(), "manifest.txt").find("Per type:\n  (none)\n"), std::string::npos);
}

// A stop asked once the first event is written ends the export before the next: no archive is
// placed, the earlier one stays and no temporary file is left; the control writes every event.
TEST_F(EventExportTest, AStopBetweenTwoEventsPlacesNoArchive) {
  add("SIF_APAGADO", "2025-03-01T00:00:00+01:00", "<a/>");
  add("SIF_APAGADO", "2025-03-02T00:00:00+01:00", "<b/>");
  add("SIF_APAGADO", "2025-03-03T00:00:00+01:00", "<c/>");
  qv::testing::run_archive_cases(dest(), 3, [&](const auto& run, const utils::LoopStop& between) {
    const json result =
        EventExportService(store()).export_events("B12345678", "", "", dest(), between);
    if (run.stop) {
      // The whole object is compared, so a stopped export must return no counts or path beside the
      // flag.
      EXPECT_EQ(result, (json{{"stopped", true}}));
    } else {
      EXPECT_EQ(member(dest(), "events/000003_SIF_APAGADO_20250303T000000.xml"), "<c/>");
    }
  });
}

TEST_F(EventExportTest, AHostileTaxIdNamesASafeRegister) {
  // The raw value must still select its row, while in the register's name each slash becomes an
  // underscore and the CR LF pair becomes a single one.
  const std::string nif = "../../x\r\nB1";
  add("SIF_APAGADO", "2025-03-01T00:00:00+01:00", "<a/>", nif);
  EXPECT_EQ(EventExportService(store()).export_events(nif, "", "", dest())["events"], 1);
  EXPECT_EQ(run_command("unzip -tq '" + dest().string() + "'").status, 0);
  EXPECT_EQ(listing(dest()),
            "events/000001_SIF_APAGADO_20250301T000000.xml\nevents_.._.._x_B1.csv\nmanifest.txt\n");
}

// An empty, "." or ".." segment is refused wherever it stands, as are a leading or trailing slash,
// a backslash and control characters including DEL.
TEST(ExportNames, ArchivesRefuseMemberNamesThatLeaveTheirFolder) {
  for (const char* name : {"", "/etc/cron.d/x", "../x", "a/../../x", "a/./b", "a//b", "a/", "..",
                           "a\\b", "a\nb", "a\x7f"}) {
    EXPECT_THROW(utils::zip_bytes({{name, "x"}}, 0), std::invalid_argument) << name;
  }
  // Two dots are refused only as a complete segment, so "..x.xml" passes, and so do non-ASCII
  // letters.
  EXPECT_NO_THROW(utils::zip_bytes({{"events/..x.xml", "x"}, {"\u00f1/a.b", "y"}}, 0));
}

TEST(ExportNames, MemberNamesAreMadeSafe) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  // A run of replaced characters gives one underscore, and underscores at the ends are trimmed: in
  // "Año€ 1" the euro sign and the space merge, giving "A_o_1". "///" has nothing left after
  // trimming, so the fallback is used.
  const Case cases[] = {{"F-25/17", "F-25_17"},
                        {"Rect. R1/7", "Rect._R1_7"},
                        {"///", "fallback"},
                        {" ../../etc/passwd ", ".._.._etc_passwd"},
                        {"000001_SIF_APAGADO_", "000001_SIF_APAGADO"},
                        {"Año€ 1", "A_o_1"},
                        {"a\\b", "a_b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(utils::safe_member_name(c.raw, "fallback"), c.expected) << c.raw;
  }
  // The fraction and the offset are dropped without converting the time, so both offsets give the
  // same text.
  EXPECT_EQ(short_timestamp("2025-03-14T10:22:33.123456+01:00"), "20250314T102233");
  EXPECT_EQ(short_timestamp("2025-03-14T10:22:33-05:00"), "20250314T102233");
  EXPECT_EQ(short_timestamp("2025-03-14"), "20250314");
  // A bound that already has a time is returned unchanged; it is not widened to the end of the
  // day.
  EXPECT_EQ(inclusive_upper_bound("2025-03-31T10:00"), "2025-03-31T10:00");
}

}  // namespace
}  // namespace qv::services::testing
