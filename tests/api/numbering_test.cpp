/*
 * Checks invoice numbering through the same calls a page makes: the next free number, the
 * duplicate report, the series of an issuer and the fixed option lists. The tests store issuers
 * and invoices with the fixture's helpers, then compare the answers of call with exact JSON. Much
 * depends on the active issuer, which register_issuer sets and which stands in when a call names
 * none. Some tests therefore begin or end without one, to see the refusal. Where an answer cannot
 * show what was stored, the database is queried directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"
#include "utils/timezone.h"
#include "support/xml_checks.h"

namespace qv::api {
namespace {

class Numbering : public MasterData {
 protected:
  json next(const json& type, const json& year, const json& series = "", const json& issuer = "") {
    return call("get_next_invoice_number", {type, year, series, issuer});
  }
  // Year 0 makes the member take the current year, so the expected series name has to come from
  // the clock too.
  std::string this_year() { return std::to_string(utils::now_local().year); }
};

// The rows set traps for the count: numbers with and without padding, one that is not a plain
// number, a second issuer, another installation and a second series.
TEST_F(Numbering, TheNextNumberOfASeries) {
  register_issuer("B12345674", "Uno");
  invoice_row("B12345674", "A", "000007");
  invoice_row("B12345674", "A", "12");
  invoice_row("B12345674", "A", "A-3");
  invoice_row("A58818501", "A", "000040");
  invoice_row("B12345674", "A", "000090", "other-store");
  invoice_row("B12345674", "B", "999999");
  const struct {
    json args;
    const char* series;
    const char* number;
  } cases[] = {
      {{"F1", 2025}, "F1-2025", "000001"},
      {{" r1 ", 2025}, "R1-2025", "000001"},
      {{"", "2025"}, "F1-2025", "000001"},
      // Another installation's invoice of the series counts as well: its number is taken.
      {{"F1", 0, " A ", "B12345674"}, "A", "000091"},
      {{"F1", 0, "A", "A58818501"}, "A", "000041"},
      {{"F1", 0, "A"}, "A", "000091"},  // the active issuer's, when the call names none
      {{"F1", 0, "B"}, "B", "1000000"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    while (args.size() < 4) args.push_back("");
    const json answer = call("get_next_invoice_number", args);
    EXPECT_EQ(answer, (json{{"ok", true}, {"series", c.series}, {"number", c.number}})) << args;
  }
  EXPECT_EQ(next("F1", 0)["series"], "F1-" + this_year());
  const json bad = next("F1", "abc");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad.value("error", "").empty());

  // No issuer named or active: refused with the way out, never every issuer's count.
  ASSERT_TRUE(api->secure_config().set("active_issuer_nif", ""));
  const json refused = next("F1", 0, "A");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused.value("error", "").find("Settings > Issuers"), std::string::npos) << refused;
  // Naming the issuer in the call is enough; the active one matters only as a fallback.
  EXPECT_EQ(next("F1", 0, "A", "A58818501")["number"], "000041");
}

TEST_F(Numbering, IntegrityShowsTheRecordedDuplicates) {
  EXPECT_EQ(call("get_numbering_integrity"),
            (json{{"ok", true}, {"enforced", true}, {"duplicates", json::array()}}));
  // The index and the stored record are changed by hand to reach the state in which duplicates
  // exist and numbers are not enforced.
  sql("DROP INDEX ux_invoices_local_number");
  sql("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('invoice_number_duplicates', ?)",
      {R"([{"issuer_nif": "B12345674", "series": "A", "number": "000001", "count": 2}])"});
  EXPECT_EQ(
      call("get_numbering_integrity"),
      (json{
          {"ok", true},
          {"enforced", false},
          {"duplicates",
           {{{"issuer_nif", "B12345674"}, {"series", "A"}, {"number", "000001"}, {"count", 2}}}}}));
  // A record that cannot be read never hides that numbers are not enforced.
  sql("UPDATE sync_state SET value = '{broken' WHERE key = 'invoice_number_duplicates'");
  EXPECT_EQ(call("get_numbering_integrity"),
            (json{{"ok", true}, {"enforced", false}, {"duplicates", json::array()}}));
}

TEST_F(Numbering, SeriesOfTheActiveIssuerAndTheirDeclaration) {
  // No active issuer: neither listed nor declared for every issuer, but refused with the way out.
  for (const json& answer : {call("get_invoice_series"), call("register_invoice_series", {"B"})}) {
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_NE(answer.value("error", "").find("Settings > Issuers"), std::string::npos) << answer;
  }
  // From here on there is an active issuer, so the same two calls that were refused above now
  // succeed.
  register_issuer("B12345674", "Uno");
  EXPECT_EQ(call("get_invoice_series"),
            (json{{"ok", true}, {"series", json::array()}, {"default", "F1-" + this_year()}}));
  EXPECT_EQ(call("register_invoice_series", {"   "}), (json{{"ok", false}, {"reason", "empty"}}));
  EXPECT_EQ(call("register_invoice_series", {" B "}), (json{{"ok", true}, {"series", "B"}}));
  EXPECT_EQ(call("register_invoice_series", {"T1"}), (json{{"ok", true}, {"series", "T1"}}));
  // Declaring a series again is no error. The query after it returns a single line, so the repeat
  // added no second row, and that row belongs to the active issuer.
  EXPECT_EQ(call("register_invoice_series", {"T1"})["ok"], true);
  EXPECT_EQ(sqlite3("SELECT issuer_nif FROM invoice_series_catalog WHERE series = 'T1'"),
            "B12345674\n");
  invoice_row("B12345674", "F1-2026", "000001");
  invoice_row("B12345674", "A", "000001");
  invoice_row("A58818501", "Z", "000001");
  // The list joins declared series (T1, B) with those found on invoices (F1-2026, A), in
  // descending order of name. Z belongs to the other issuer and stays out.
  EXPECT_EQ(call("get_invoice_series")["series"], json({"T1", "F1-2026", "B", "A"}));

  // A viewer may read the series but not declare one.
  open(user("ver", "viewer", "pw-1234"));
  EXPECT_EQ(reason(call("register_invoice_series", {"X"})), "forbidden");
  EXPECT_EQ(call("get_invoice_series")["ok"], true);
}

// A new series fits the record's invoice number with a six-digit number and names no path;
// series stored before stay listed.
TEST_F(Numbering, ASeriesNameFitsTheRecordNumberAndNamesNoPath) {
  register_issuer("B12345674", "Uno");
  // The second name is 54 bytes but 53 characters, since the first letter takes two bytes, so it
  // still fits. In the last one the literal is split because B is a hex digit and would be read as
  // part of the \x85 escape; C2 85 is the UTF-8 form of a control character outside ASCII.
  const struct {
    std::string name;
    const char* reason;  // empty: taken
  } cases[] = {
      {std::string(53, 'S'), ""},
      {"\xC3\x91" + std::string(52, 'S'), ""},  // characters count, not bytes
      {std::string(54, 'S'), "too_long"},
      {std::string(1 << 20, 'S'), "too_long"},
      {"..", "path_separator"},
      {"../../tmp/x", "path_separator"},
      {"A\\B", "path_separator"},
      {"A\tB", "control_character"},
      {"A\xC2\x85" "B", "control_character"},
  };
  for (const auto& c : cases) {
    const json answer = call("register_invoice_series", {c.name});
    if (*c.reason == '\0') {
      // The name is cut in the message so that a failure on the megabyte-long case stays readable.
      EXPECT_EQ(answer, (json{{"ok", true}, {"series", c.name}})) << c.name.substr(0, 60);
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"reason", c.reason}})) << c.name.substr(0, 60);
    }
  }
  // Two names were accepted above and two rows exist, so the refused ones left nothing behind.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM invoice_series_catalog"), "2\n");
  // This series arrives with an invoice and not through a declaration, so the slash that a new
  // name may not have does not hide it.
  invoice_row("B12345674", "2026/A", "000001");
  EXPECT_NE(call("get_invoice_series")["series"].dump().find("2026/A"), std::string::npos);
}

// The option codes are codes the tax agency's schema knows.
TEST_F(Numbering, OptionListsHoldCodesOfTheSchema) {
  // Matching on local-name() avoids having to bind the schema's namespace prefix, which xmllint's
  // --xpath option has no way to do. The result is the text of the value attributes, quotes
  // included.
  auto enumeration = [](const char* type) {
    const qv::testing::CommandResult result = qv::testing::run_command(
        std::string("xmllint --xpath \"//*[local-name()='simpleType'][@name='") + type +
        "']//*[local-name()='enumeration']/@value\" '" + qv::testing::reference_dir() + "/aeat/SuministroInformacion.xsd'");
    EXPECT_EQ(result.status, 0) << type;
    return result.output;
  };
  const json types = call("get_allowed_invoice_types");
  EXPECT_EQ(types, (json{{"ok", true},
                         {"types", {"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"}},
                         {"allow_f2", true}}));
  const std::string invoice_types = enumeration("ClaveTipoFacturaType");
  for (const json& code : types["types"]) {
    // The quotes are part of the search, so a code cannot match inside a longer one. The check
    // runs one way: a schema code that the list leaves out is not noticed here.
    EXPECT_NE(invoice_types.find("\"" + code.get<std::string>() + "\""), std::string::npos) << code;
  }
  const json regimes = call("get_clave_regimen_options");
  EXPECT_EQ(regimes["codes"].size(), 12u);
  EXPECT_EQ(regimes["codes"][0], "01");
  EXPECT_EQ(regimes["locked"], false);
  EXPECT_EQ(regimes["default"], "01");
  const std::string regime_codes = enumeration("IdOperacionesTrascendenciaTributariaType");
  for (const json& code : regimes["codes"]) {
    EXPECT_NE(regime_codes.find("\"" + code.get<std::string>() + "\""), std::string::npos) << code;
  }
  EXPECT_EQ(call("get_shipping_channel_options"),
            (json{{"ok", true}, {"allowed", {"private", "public"}}, {"default", "private"}}));
  EXPECT_EQ(call("get_emitter_source_options"),
            (json{{"ok", true},
                  {"allowed", {"normal", "tercero", "destinatario"}},
                  {"default", "normal"}}));
}

}  // namespace
}  // namespace qv::api
