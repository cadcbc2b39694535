// The payment reminders through the dispatcher, mailed to the aiosmtpd stand-in: the preview
// without SMTP, a run capped per batch, one reminder sent at once, and the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/collect_fixture.h"
#include "config/secure_config.h"
#include "services/mail/smtp_stand_in.h"

namespace qv::api {
namespace {

using services::smtp_testing::parse_with_python;
using services::smtp_testing::SmtpStandIn;

class CollectReminders : public CollectBridge {
 protected:
  void SetUp() override {
    CollectBridge::SetUp();
    api->set_connection_targets({.mail_ca_bundle = services::smtp_testing::pki().ca.string()});
    // Three invoices three days overdue with an address, one twenty days overdue without.
    for (const char* number : {"000001", "000002", "000003"}) {
      ids.push_back(invoice({.due = local_day(-3), .number = number}));
    }
    invoice({.due = local_day(-20), .number = "000004", .email = ""});
  }
  void configure_mail(int port) {
    ASSERT_TRUE(
        api->secure_config().set_smtp_config(services::smtp_testing::account_settings(port)));
  }
  std::vector<int64_t> ids;
};

TEST_F(CollectReminders, ThePreviewWorksWithoutSmtpAndChangesNothing) {
  const json preview = call("preview_payment_reminders");
  ASSERT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["no_email"], 1);
  EXPECT_EQ(preview["smtp_ready"], false);
  EXPECT_EQ(preview["last_run"], "");
  ASSERT_EQ(preview["due"].size(), 3u);
  EXPECT_EQ(preview["due"][0]["invoice_id"], ids[0]);
  EXPECT_EQ(preview["due"][0]["offset_day"], 3);
  EXPECT_EQ(preview["due"][0]["to_email"], "cliente@example.org");
  EXPECT_EQ(call("preview_payment_reminders"), preview);

  EXPECT_EQ(call("run_payment_reminders"), json({{"ok", false},
                                                 {"reason", "smtp_not_configured"},
                                                 {"last_run", ""},
                                                 {"smtp_ready", false}}));
  EXPECT_EQ(call("send_payment_reminder", {ids[0]}),
            json({{"ok", false}, {"reason", "smtp_not_configured"}}));
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM payment_reminders"), "0");
}

TEST_F(CollectReminders, ARunSendsAtMostItsCapAndOneReminderGoesAtOnce) {
  SmtpStandIn server("starttls");
  configure_mail(server.port());
  ASSERT_EQ(call("save_collections_settings", {{{"reminder_max_per_run", 2}}})["ok"], true);

  const json run = call("run_payment_reminders");
  ASSERT_EQ(run["ok"], true) << run;
  EXPECT_EQ(run["sent"], 2);
  EXPECT_EQ(run["failed"], 0);
  EXPECT_EQ(run["deferred"], 1);
  EXPECT_EQ(run["no_email"], 1);
  EXPECT_EQ(run["error"], "");
  EXPECT_EQ(run["smtp_ready"], true);
  EXPECT_EQ(run["last_run"].get<std::string>().substr(0, 10), local_day());
  EXPECT_EQ(server.received(), 2);
  EXPECT_EQ(parse_with_python(server.spool() / "1.eml")["to"], "cliente@example.org");

  // By id as text, to an address typed with spaces: the trimmed address is used.
  const json sent = call("send_payment_reminder", {std::to_string(ids[0]), "  otra@example.org "});
  EXPECT_EQ(sent, json({{"ok", true}, {"to_email", "otra@example.org"}}));
  EXPECT_EQ(parse_with_python(server.spool() / "3.eml")["to"], "otra@example.org");
  EXPECT_EQ(call("send_payment_reminder", {ids[0], "not an address"}),
            json({{"ok", false}, {"reason", "no_email"}}));
  EXPECT_EQ(server.received(), 3);

  const json all = call("get_payment_reminder_log");
  EXPECT_EQ(all["rows"].size(), 3u);
  for (const json& none : {json(nullptr), json(0), json("")}) {
    EXPECT_EQ(call("get_payment_reminder_log", {none}), all) << none;
  }
  // Newest first: the manual reminder leads the invoice's rows.
  const json one = call("get_payment_reminder_log", {std::to_string(ids[0])});
  ASSERT_FALSE(one["rows"].empty()) << one;
  EXPECT_EQ(one["rows"][0]["kind"], "manual");
  EXPECT_EQ(one["rows"][0]["to_email"], "otra@example.org");
  for (const json& row : one["rows"]) EXPECT_EQ(row["invoice_id"], ids[0]);
}

// The shutdown's stop reaches a run, which it ends before its next mail: once the program is
// ending nothing is sent and every reminder stays due.
TEST_F(CollectReminders, AShutdownEndsARunBeforeItsNextMail) {
  SmtpStandIn server("starttls");
  configure_mail(server.port());
  api->shutdown();
  const json run = call("run_payment_reminders");
  EXPECT_EQ(run["stopped"], true) << run;
  EXPECT_EQ(run["sent"], 0);
  EXPECT_EQ(run["deferred"], 3);
  EXPECT_EQ(server.received(), 0);
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM payment_reminders"), "0");
}

TEST_F(CollectReminders, IdsThatAreNoNumberAnswerTheException) {
  for (const json& sent : {json("abc"), json(nullptr), json::array()}) {
    const json answer = call("send_payment_reminder", {sent});
    EXPECT_EQ(answer["ok"], false) << sent;
    EXPECT_EQ(answer["reason"], "exception") << answer;
    EXPECT_TRUE(answer["error"].is_string()) << answer;
    const json log = call("get_payment_reminder_log", {json("abc")});
    EXPECT_EQ(log["ok"], false);
    EXPECT_FALSE(log.contains("reason"));
  }
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM payment_reminders"), "0");
}

}  // namespace
}  // namespace qv::api
