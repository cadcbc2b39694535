// The alerts card over the bridge: one switch per quarterly alert kind, on unless turned off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"

namespace qv::api {
namespace {

class Alerts : public Bridge {};

TEST_F(Alerts, EveryAlertIsOnUntilItsSwitchIsTurnedOff) {
  const json all_on = {{"ok", true},
                       {"quarter_end", true},
                       {"filing_deadline", true},
                       {"missing_gaps", true},
                       {"pending_verifactu", true}};
  // Nothing has been stored yet, and a missing setting reads as on.
  EXPECT_EQ(call("get_alert_settings"), all_on);

  EXPECT_EQ(call("set_alert_setting", {"pending_verifactu", false}),
            json({{"ok", true}, {"kind", "pending_verifactu"}, {"enabled", false}}));
  // The expected answer is the full set with one value changed, so the comparison also proves that
  // the other three switches stayed on.
  json answer = all_on;
  answer["pending_verifactu"] = false;
  EXPECT_EQ(call("get_alert_settings"), answer);
  EXPECT_EQ(api->secure_config().get("quarterly_alert_pending_verifactu"), false);

  // A stored value counts by its truth.
  api->secure_config().set("quarterly_alert_quarter_end", "");
  // A stored null means off while a missing key means on, so the reader has to tell the two apart.
  api->secure_config().set("quarterly_alert_filing_deadline", nullptr);
  answer["quarter_end"] = false;
  answer["filing_deadline"] = false;
  EXPECT_EQ(call("get_alert_settings"), answer);
}

TEST_F(Alerts, AnAlertSwitchNamesOneOfTheFourKindsExactly) {
  // Blanks and tabs around the kind are trimmed, and the value is taken by its truth: 0 is stored
  // as the boolean false, and the text yes below counts as true.
  EXPECT_EQ(call("set_alert_setting", {"  missing_gaps\t", 0}),
            json({{"ok", true}, {"kind", "missing_gaps"}, {"enabled", false}}));
  EXPECT_EQ(api->secure_config().get("quarterly_alert_missing_gaps"), false);
  EXPECT_EQ(call("set_alert_setting", {"missing_gaps", "yes"})["enabled"], true);

  const json unknown = {{"ok", false}, {"reason", "unknown_kind"}};
  // Apart from the trimming the match is exact: other capitals, the full settings key, an empty
  // text and null are all refused.
  for (const json& kind :
       {json("MISSING_GAPS"), json("quarterly_alert_quarter_end"), json(""), json(nullptr)}) {
    EXPECT_EQ(call("set_alert_setting", {kind, true}), unknown) << kind;
  }
  // The refused empty kind must not have created an entry under the bare prefix.
  EXPECT_TRUE(api->secure_config().get("quarterly_alert_").is_null());
}

TEST_F(Alerts, AnAlertSwitchThatCannotBeSavedIsReported) {
  const auto file = api->secure_config().get_config_path();
  // A folder in place of the settings file makes the save fail. The file has to go first, since
  // the folder takes its name.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(call("set_alert_setting", {"quarter_end", false}),
            json({{"ok", false}, {"reason", "save_failed"}}));
  EXPECT_EQ(call("get_alert_settings")["quarter_end"], false);  // it holds for the session
}

}  // namespace
}  // namespace qv::api
