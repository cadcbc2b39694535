/*
 * Drives the bridge's invoice template methods and `clone_invoice` by name, with JSON arguments,
 * and compares both the answers and the JSON file that holds the templates. The tests work from
 * two sides: some save through the bridge and read the file back, others write the file by hand
 * and watch how the bridge copes with it. The fixture's `now` feeds the bridge's clock, so
 * timestamps, file names and shifted dates have exact expected values. A test that changes `now`
 * must do so before the call it is meant to affect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "utils/formatters.h"
#include "utils/timezone.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Base of the tests here. `save` goes through the bridge, while `stored` and `kept_aside` look at
// the disk directly, so an answer and its effect are checked separately.
class InvoiceTemplates : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    // The lambda reads `now` through `this` on each call, so assigning to `now` in a test moves
    // the bridge's time without installing the clock again.
    api->set_local_clock([this] { return now; });
  }
  fs::path store_file() const { return data_dir() / "data" / "invoice_templates.json"; }
  // Parsing throws on a missing or malformed file, so call this only when the store is expected to
  // be valid JSON.
  json stored() { return json::parse(qv::testing::read_file(store_file())); }
  // The files kept beside the store, by name.
  std::vector<std::string> kept_aside() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_file().parent_path())) {
      const std::string name = entry.path().filename().string();
      // The dot that ends the prefix keeps the store itself, `invoice_templates.json`, out of the
      // result.
      if (name.starts_with("invoice_templates.json.")) names.push_back(name);
    }
    return names;
  }
  json save(const std::string& name, const json& payload) {
    return call("save_invoice_template", {name, payload});
  }

  // The single-digit month, hour, minute and second make missing zero padding visible: the
  // expected text is 2026-03-15T09:05:07.
  utils::DateTime now{.year = 2026, .month = 3, .day = 15, .hour = 9, .minute = 5, .second = 7};
};

TEST_F(InvoiceTemplates, SavingUnderANameInAnyCaseRewritesThatTemplateInPlace) {
  // Holds the values on which JSON writers tend to differ: accented letters and a euro sign, a
  // whole number kept as 1.0, the small 1e-5, an empty object and an empty array. The byte
  // comparison at the end of the test depends on them.
  const json first = {{"invoice_number", "F1-2026-000007"},
                      {"recipient", {{"name", "Peñalara Ñandú S.L."}, {"address", "Calle €uro 1"}}},
                      {"items", {{{"quantity", 1.0}, {"unit_price", 50.5}, {"discount", 1e-5}}}},
                      {"facturae_data", json::object()},
                      {"tags", json::array()}};
  EXPECT_EQ(save("  Alquiler ", first), (json{{"ok", true}, {"id", 1}}));
  now.minute = 6;
  EXPECT_EQ(save("Otra", {{"description", "x"}}), (json{{"ok", true}, {"id", 2}}));
  now.minute = 7;
  // The empty `invoice_number` must not reach the store: the expected payload below has the
  // description alone.
  const json second = {{"description", "Renta de marzo"}, {"invoice_number", ""}};
  EXPECT_EQ(save("ALQUILER", second), (json{{"ok", true}, {"id", 1}}));

  // Entry 1 keeps its place, its id and its creation time of 09:05:07, but takes the new spelling
  // of the name, the new payload and an update time of 09:07:07. The old payload is replaced, not
  // merged.
  const json expected = json::parse(R"([
    {"id": 1, "name": "ALQUILER", "payload": {"description": "Renta de marzo"},
     "created_at": "2026-03-15T09:05:07", "updated_at": "2026-03-15T09:07:07"},
    {"id": 2, "name": "Otra", "payload": {"description": "x"},
     "created_at": "2026-03-15T09:06:07", "updated_at": "2026-03-15T09:06:07"}])");
  EXPECT_EQ(stored(), expected);
  // A listing carries neither payload nor update time. Its order is not that of the last change:
  // entry 1 was rewritten at 09:07, after entry 2, and still comes second.
  EXPECT_EQ(call("list_invoice_templates"),
            (json{{"ok", true},
                  {"items",
                   {{{"id", 2}, {"name", "Otra"}, {"created_at", "2026-03-15T09:06:07"}},
                    {{"id", 1}, {"name", "ALQUILER"}, {"created_at", "2026-03-15T09:05:07"}}}}}));

  // The bytes are those of json.dumps(indent=2, ensure_ascii=False) of the same data.
  EXPECT_EQ(save("Con acentos", first)["id"], 3);
  // Python loads the store and writes it out again. Equal bytes mean that indentation, unescaped
  // letters, number spelling and the lack of a final newline all agree. The test needs an
  // interpreter at this path.
  const auto python = qv::testing::run_command(
      "/usr/bin/python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' " +
      store_file().string());
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(qv::testing::read_file(store_file()), python.output);
  // `first` was sent with F1-2026-000007, so a number that is filled in is dropped on saving as
  // well as an empty one.
  EXPECT_FALSE(stored()[2]["payload"].contains("invoice_number"));
}

TEST_F(InvoiceTemplates, IdsFollowTheLargestAndDeletingTakesEveryEntryOfAnId) {
  // Written by hand to get what saving would not produce: a gap in the ids, two entries sharing id
  // 5, and a `color` key that the bridge does not use.
  qv::testing::write_file(store_file(), R"([
    {"id": 1, "name": "a"}, {"id": 2, "name": "b", "color": "red"},
    {"id": 5, "name": "c"}, {"id": 5, "name": "d"}])");
  // The next id is the largest plus one, 5 + 1 = 6, and neither the entry count nor the first gap.
  // Once 6 is deleted the largest is 5 again, so 6 is given out a second time.
  EXPECT_EQ(save("e", json::object())["id"], 6);
  EXPECT_EQ(call("delete_invoice_template", {6}), (json{{"ok", true}}));
  EXPECT_EQ(save("f", json::object())["id"], 6);
  // An id may come as text. This one call removes both `c` and `d`, which is why the same id as a
  // number finds nothing afterwards.
  EXPECT_EQ(call("delete_invoice_template", {"5"}), (json{{"ok", true}}));
  EXPECT_EQ(call("delete_invoice_template", {5}), (json{{"ok", false}, {"reason", "not_found"}}));
  // An entry saved again keeps the keys this program does not know.
  EXPECT_EQ(save(" B ", {{"description", "b2"}})["id"], 2);

  std::vector<std::string> names;
  for (const json& entry : stored()) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "f"}));
  EXPECT_EQ(stored()[1]["color"], "red");
  EXPECT_EQ(stored()[1]["payload"], (json{{"description", "b2"}}));
}

TEST_F(InvoiceTemplates, RefusalsAndFailuresLeaveTheStoreAsItWas) {
  // None of these calls finds an entry to work on. A name of blanks and a null name are refused
  // alike, and the id `abc` is answered with `not_found` here, whereas the malformed store below
  // reports it as a failed conversion.
  const struct {
    const char* method;
    json args;
    json expected;
  } on_empty_store[] = {
      {"save_invoice_template", {"   ", {{"a", 1}}}, {{"ok", false}, {"reason", "name_required"}}},
      {"save_invoice_template",
       {nullptr, {{"a", 1}}},
       {{"ok", false}, {"reason", "name_required"}}},
      {"load_invoice_template", {"abc"}, {{"ok", false}, {"reason", "not_found"}}},
      {"delete_invoice_template", {"abc"}, {{"ok", false}, {"reason", "not_found"}}},
      {"list_invoice_templates", json::array(), {{"ok", true}, {"items", json::array()}}},
  };
  for (const auto& c : on_empty_store) EXPECT_EQ(call(c.method, c.args), c.expected) << c.method;
  // Neither a refused save nor a read nor a delete that finds nothing may create the file.
  EXPECT_FALSE(fs::exists(store_file()));

  // The first entry is sound and the second is a string, so a call can fail after it has already
  // met a usable entry.
  const std::string malformed = R"([{"id": 1, "name": "a"}, "not an entry"])";
  qv::testing::write_file(store_file(), malformed);
  // Deleting id 1 fails although entry 1 is sound, so nothing is written over a store with a bad
  // entry in it. A failed listing still carries an empty `items` array beside its error.
  const struct {
    const char* method;
    json args;
    json expected;
  } on_malformed_store[] = {
      {"load_invoice_template",
       {"abc"},
       {{"ok", false}, {"error", "invalid literal for int() with base 10: abc"}}},
      {"load_invoice_template",
       {7},
       {{"ok", false}, {"error", "a template entry is a string, not an object"}}},
      {"list_invoice_templates",
       json::array(),
       {{"ok", false},
        {"error", "a template entry is a string, not an object"},
        {"items", json::array()}}},
      {"delete_invoice_template",
       {1},
       {{"ok", false}, {"error", "a template entry is a string, not an object"}}},
  };
  for (const auto& c : on_malformed_store) {
    EXPECT_EQ(call(c.method, c.args), c.expected) << c.method;
  }
  EXPECT_EQ(qv::testing::read_file(store_file()), malformed);
}

TEST_F(InvoiceTemplates, AStoreThatDoesNotReadIsKeptAsideBeforeTheNextSave) {
  // Two ways of not reading: valid JSON whose top level is an object instead of a list, and an
  // array cut off in the middle.
  for (const std::string bad : {"{\"id\": 1, \"name\": \"not a list\"}", "[{\"id\": 1,"}) {
    // The clock stands still, so both rounds produce the same file name. Clearing the first
    // round's copy makes the exact comparison below speak for this round alone.
    for (const std::string& name : kept_aside()) fs::remove(store_file().parent_path() / name);
    qv::testing::write_file(store_file(), bad);
    EXPECT_EQ(call("list_invoice_templates"), (json{{"ok", true}, {"items", json::array()}}));
    // Numbering starts again at 1, since nothing of the unreadable content counts, not even the id
    // 1 written in it.
    EXPECT_EQ(save("Nueva", json::object())["id"], 1) << bad;
    EXPECT_EQ(kept_aside(),
              (std::vector<std::string>{"invoice_templates.json.unreadable-20260315T090507"}));
    EXPECT_EQ(qv::testing::read_file(store_file().string() + ".unreadable-20260315T090507"), bad);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["name"], "Nueva");
  }
}

TEST_F(InvoiceTemplates, LoadingBringsSeriesAndDatesUpToToday) {
  // The term between the two dates is kept: 10/01/2024 to 09/02/2024 is 30 days, so 15/03/2026
  // becomes 14/04/2026. A negative term becomes zero, and a due date in another format stays. A
  // series is raised only when it ends in a four-digit past year, so 2027, 12025 and 25 are left
  // alone. A null issue date is filled in, but an absent one is not added.
  const struct {
    const char* name;
    json payload;
    json expected;
  } cases[] = {
      {"past year and a 30-day term",
       {{"invoice_series", "F1-2024"}, {"invoice_date", "10/01/2024"}, {"due_date", "09/02/2024"}},
       {{"invoice_series", "F1-2026"}, {"invoice_date", "15/03/2026"}, {"due_date", "14/04/2026"}}},
      {"due before issue",
       {{"invoice_series", "ALQ2025"}, {"invoice_date", "10/01/2025"}, {"due_date", "01/01/2025"}},
       {{"invoice_series", "ALQ2026"}, {"invoice_date", "15/03/2026"}, {"due_date", "15/03/2026"}}},
      {"unreadable due date",
       {{"invoice_series", "F1-2027"}, {"invoice_date", "10/01/2025"}, {"due_date", "2025-02-09"}},
       {{"invoice_series", "F1-2027"}, {"invoice_date", "15/03/2026"}, {"due_date", "2025-02-09"}}},
      {"null dates",
       {{"invoice_series", "F1-12025"}, {"invoice_date", nullptr}, {"due_date", nullptr}},
       {{"invoice_series", "F1-12025"}, {"invoice_date", "15/03/2026"}, {"due_date", nullptr}}},
      {"no issue date",
       {{"invoice_series", "A-25"}, {"due_date", "09/02/2024"}},
       {{"invoice_series", "A-25"}, {"due_date", "09/02/2024"}}},
      {"a series that is not text", {{"invoice_series", 2024}}, {{"invoice_series", 2024}}},
  };
  for (const auto& c : cases) {
    const json id = save(c.name, c.payload)["id"];
    // The shifted dates belong to the answer alone; comparing the bytes afterwards shows that
    // loading writes nothing back.
    const std::string before = qv::testing::read_file(store_file());
    EXPECT_EQ(call("load_invoice_template", {std::to_string(id.get<int>())}),
              (json{{"ok", true}, {"id", id}, {"name", c.name}, {"payload", c.expected}}))
        << c.name;
    EXPECT_EQ(qv::testing::read_file(store_file()), before);
  }
  EXPECT_EQ(call("load_invoice_template", {99}), (json{{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(InvoiceTemplates, CloningAnIssuedInvoiceGivesTheFormOfANewOne) {
  const json issuer = {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"},
                       {"postal_code", "28001"}, {"town", "Madrid"},   {"province", "Madrid"}};
  ASSERT_TRUE(services::get_issuer_repository().add(issuer).ok);
  // Taken from the real local date, not from `now`. The request names no issue date, and the 30
  // days show up again in the clone's term.
  const std::chrono::year_month_day today = utils::date_of(utils::now_local());
  const std::string due =
      utils::format_date(std::chrono::sys_days{today} + std::chrono::days{30}, "%d/%m/%Y");
  const json recipient = {{"name", "Cliente"},        {"nif", "12345678Z"},
                          {"address", "Calle Sol 2"}, {"postal_code", "28002"},
                          {"town", "Madrid"},         {"province", "Madrid"}};
  const json issued =
      call("create_invoice",
           {{{"invoice_series", "F1-2025"},
             {"due_date", due},
             {"issuer", issuer},
             {"recipient", recipient},
             {"items", {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", 50.5}}}}}});
  ASSERT_EQ(issued["ok"], true) << issued;

  // Moves the bridge's clock to another year, so the clone must change the series from F1-2025 to
  // F1-2027 and count its 30 days from 15/03/2027, giving 14/04/2027.
  now = {.year = 2027, .month = 3, .day = 15};
  const json answer = call("clone_invoice", {std::to_string(issued["invoice_id"].get<int64_t>())});
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& payload = answer["payload"];
  EXPECT_EQ(payload["invoice_series"], "F1-2027");
  EXPECT_EQ(payload["invoice_number"], "");
  EXPECT_EQ(payload["invoice_date"], "15/03/2027");
  EXPECT_EQ(payload["due_date"], "14/04/2027");
  EXPECT_EQ(payload["shipping_channel"], "private");
  EXPECT_EQ(payload["recipient"]["nif"], "12345678Z");
  // The clone's line has more than the request gave: VAT rate, discount and operation type are
  // present with their defaults.
  EXPECT_EQ(payload["items"], (json{{{"description", "Servicio"},
                                     {"quantity", 2.0},
                                     {"unit_price", 50.5},
                                     {"vat_rate", 21.0},
                                     {"discount", 0.0},
                                     {"operation_type", "S1"}}}));

  const json rectified = call("create_rectificative", {issued["invoice_id"], "R1"});
  ASSERT_EQ(rectified["ok"], true) << rectified;
  // A corrective invoice exists but cannot be cloned, 999 does not exist, and `doce` is no number.
  // The first two give a `reason`, the last an `error`.
  const struct {
    json id;
    json expected;
  } refused[] = {
      {rectified["invoice_id"], {{"ok", false}, {"reason", "not_clonable"}}},
      {999, {{"ok", false}, {"reason", "not_found"}}},
      {"doce", {{"ok", false}, {"error", "not a whole number: doce"}}},
  };
  for (const auto& c : refused) EXPECT_EQ(call("clone_invoice", {c.id}), c.expected) << c.id;
}

}  // namespace
}  // namespace qv::api
