/*
 * Checks the answers of the bridge calls for Stripe mandates, sync and fee import while no Stripe
 * key is stored.
 */
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

class StripeMandatesBridge : public Bridge {};

TEST_F(StripeMandatesBridge, MandateMembersAnswerTheServiceOrTheirOwnRefusal) {
  // The customer is looked up before the Stripe key is, so this reason comes first; the same call
  // gets further once the customer is saved.
  EXPECT_EQ(call("create_stripe_mandate_link", {"B12345674", " b76543210 "}),
            (json{{"ok", false}, {"reason", "customer_not_found"}}));
  api->storage_service().save_customer({.nif = "B76543210", .name = "Cliente", .email = ""});
  // Found under the trimmed upper-case key; with no Stripe key the service refuses.
  EXPECT_EQ(call("create_stripe_mandate_link", {"B12345674", " b76543210 "})["reason"],
            "stripe_not_configured");
  EXPECT_EQ(call("get_stripe_mandates", {"B76543210"}),
            (json{{"ok", true}, {"rows", json::array()}}));
  for (const char* member :
       {"send_stripe_mandate_link", "check_stripe_mandate", "cancel_stripe_mandate"}) {
    // An id may come as a number or as numeric text. Text that is no number ends in "exception"
    // rather than "not_found".
    EXPECT_EQ(call(member, {"7"}), call(member, {7})) << member;
    EXPECT_EQ(call(member, {7})["reason"], "not_found") << member;
    EXPECT_EQ(call(member, {"abc"})["reason"], "exception") << member;
  }
}

TEST_F(StripeMandatesBridge, WithoutKeysTheSyncSkipsAndTheFeeImportRefuses) {
  const json status = call("get_stripe_sync_status");
  EXPECT_EQ(status["ok"], true);
  for (const char* key :
       {"running", "interval", "last_run_at", "last_ok_at", "last_error", "accounts"}) {
    EXPECT_TRUE(status.contains(key)) << key << " " << status;
  }
  const json now = call("stripe_sync_now");
  EXPECT_EQ(now["ok"], true) << now;
  // A sync without keys counts as a success, and the skip is told inside result; the fee import
  // below is refused instead.
  EXPECT_EQ(now["result"]["skipped"], "no_keys") << now;
  EXPECT_EQ(now["status"]["accounts"], json::array());
  EXPECT_EQ(call("import_stripe_fees", {""})["reason"], "stripe_not_configured");
}

}  // namespace
}  // namespace qv::api
