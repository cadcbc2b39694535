/*
 * Runs the company and issuer tools as an agent would and compares their answers with data stored
 * beforehand. Issuers and customers are saved through the application's own members with call(),
 * while invoices go straight into the database. The tools are then started with run(), which takes
 * the agent's token record as an optional last argument. The clock is fixed, so the dates and the
 * invoice series in the answers do not change with the day.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp_server/confirmation.h"
#include "mcp_server/settings.h"
#include "mcp_server/tools/tool_fixture.h"
#include "services/store/storage_service.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::mcp::tools {
namespace {

using testing::ToolTest;
using namespace std::chrono;

// Compared as a whole with the answer, so a change of wording in the tool has to be made here too.
const json CONVENTIONS = {{"prices", "net, VAT excluded"},
                          {"dates", "YYYY-MM-DD"},
                          {"invoice_types",
                           {{"F1", "standard"},
                            {"F2", "simplified ticket"},
                            {"F3", "replaces F2"},
                            {"R1-R5", "corrective (rectificativa)"}}}};

class CompanyTools : public ToolTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that has to return one.
  json save_issuer(const json& payload) {
    const json answer = call("save_issuer", {payload});
    EXPECT_EQ(answer["ok"], true) << payload << answer;
    return answer;
  }
  // Also makes the issuer active, because the context tool refuses to answer without one.
  void save_uno() {
    save_issuer({{"nif", "B12345674"},
                 {"name", "Uno SL"},
                 {"address", ""},
                 {"postal_code", "28001"},
                 {"town", "Madrid"},
                 {"email", "admin@uno.example"},
                 {"notes", "IBAN ES9121000418450200051332"}});
    activate("B12345674");
  }
  // A failed ASSERT leaves just this function; the test that called it goes on.
  void activate(const std::string& nif) {
    ASSERT_EQ(call("set_active_issuer", {nif})["ok"], true) << nif;
  }
  // An invoice of the issuer stored on this device.
  void invoice_row(const std::string& issuer, const std::string& series,
                   const std::string& number) {
    // The timestamp takes its seconds from the number, so numbers need six digits: "000003" gives
    // "03". Higher numbers therefore get later times.
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "INSERT INTO invoices (invoice_series, invoice_number, invoice_type, issuer_nif, "
          "issuer_name, origin_device_id, generation_timestamp) VALUES (?, ?, 'F1', ?, ?, '', ?)",
          {series, number, issuer, "Uno SL", "2031-01-01T00:00:" + number.substr(4)});
      // Other connections see the row only once it is committed.
      conn.commit();
    });
  }
  // The shell sees the statement in double quotes, so it must contain no double quotes, dollar
  // signs or backticks.
  std::string sqlite3(const std::string& statement) {
    return qv::testing::run_command("sqlite3 '" + api->storage_service().db_path() + "' \"" +
                                    statement + "\"")
        .output;
  }

  // Midday UTC: the same calendar day in every inhabited time zone but the few past +12.
  utils::ScopedFakeClock clock{sys_days{year{2031} / May / 6} + hours{12}};
};

TEST_F(CompanyTools, TheContextOfTheActiveIssuer) {
  save_uno();
  // The gap at 000002 is deliberate. The next number has to be 000004, one above the highest,
  // where counting the two rows would give 000003.
  for (const char* number : {"000001", "000003"}) invoice_row("B12345674", "F1-2031", number);

  EXPECT_EQ(run("get_company_context"),
            (json{{"ok", true},
                  {"today", "2031-05-06"},
                  {"issuer_configured", true},
                  // The empty address and the notes are not shown; the zero rate is.
                  {"issuer",
                   {{"name", "Uno SL"},
                    {"nif", "B12345674"},
                    {"postal_code", "28001"},
                    {"town", "Madrid"},
                    {"country_code", "ESP"},
                    {"email", "admin@uno.example"},
                    {"activity_type", "business"},
                    {"irpf_rate", 0.0},
                    {"default_clave_regimen", "01"}}},
                  {"agent_token", {{"label", "manager agent"}, {"role", "manager"}}},
                  {"approval_mode", "confirm"},
                  {"currency", "EUR"},
                  {"conventions", CONVENTIONS},
                  {"verifactu_mode", "local_compliance"},
                  {"series", {{"in_use", {"F1-2031"}}, {"default", "F1-2031"}}},
                  {"next_f1_number", "F1-2031-000004"}}));

  // The mode is changed after the first answer, so the second one shows that the tool reads the
  // current setting. The token passed below has no label, which is shown as null and not left out.
  tools->settings().update(std::nullopt, std::nullopt, json("auto"));
  const json context = run("get_company_context", {}, {{"id", "t2"}, {"role", "viewer"}});
  EXPECT_EQ(context["approval_mode"], "auto");
  EXPECT_EQ(context["agent_token"], (json{{"label", nullptr}, {"role", "viewer"}}));
}

TEST_F(CompanyTools, WithoutAnIssuerTheContextIsRefusedAndWithoutANumberItStillAnswers) {
  // No issuer to act for: the context says so and how to choose one, as every scoped call does.
  const json bare = run("get_company_context");
  // The refusal has to come whole, with no part of the context beside it.
  EXPECT_EQ(bare["ok"], false);
  EXPECT_EQ(bare["reason"], "no_active_issuer");
  EXPECT_EQ(bare["cause"], "none_chosen");
  EXPECT_FALSE(bare.contains("next_f1_number")) << bare;

  // A store whose invoices cannot be read: no next number at all, and no default series.
  save_uno();
  // Makes every read of invoices fail while the issuer stays readable. The answer is still ok: it
  // loses the next number and gives an empty series list.
  sqlite3("ALTER TABLE invoices RENAME TO invoices_gone");
  const json broken = run("get_company_context");
  EXPECT_EQ(broken["ok"], true);
  EXPECT_EQ(broken["issuer"]["nif"], "B12345674");
  EXPECT_EQ(broken["series"], (json{{"in_use", json::array()}, {"default", nullptr}}));
  EXPECT_FALSE(broken.contains("next_f1_number")) << broken;
}

TEST_F(CompanyTools, IssuersWithAndWithoutTaxId) {
  save_uno();
  // Saved without a tax ID, the issuer gets an internal key that starts with "~". The key is kept
  // because the test cannot know it beforehand.
  const std::string london =
      save_issuer({{"nif", ""}, {"country_code", "GB"}, {"name", "London Ltd"}})["nif"];
  ASSERT_TRUE(london.starts_with("~")) << london;

  // The bridge's answer, with the active issuer's NIF read separately added last.
  json expected = call("get_issuer_options");
  // The label adds the tax ID in brackets only where there is one, so the internal key does not
  // show up in it.
  EXPECT_EQ(expected["issuers"],
            (json{{{"nif", "B12345674"}, {"name", "Uno SL"}, {"label", "Uno SL (B12345674)"}},
                  {{"nif", london}, {"name", "London Ltd"}, {"label", "London Ltd"}}}));
  expected["active_issuer_nif"] = "B12345674";
  EXPECT_EQ(run("list_issuers"), expected);

  // An issuer without a tax ID shows its internal key as its NIF.
  activate(london);
  EXPECT_EQ(run("get_company_context")["issuer"]["nif"], london);
  EXPECT_EQ(run("list_issuers")["active_issuer_nif"], london);
}

TEST_F(CompanyTools, ARoleWithoutTheDashboardSeesNothing) {
  save_uno();
  // Neither an empty role nor an unknown one falls back to some default: both are refused, and the
  // answers must not carry the data beside the refusal.
  for (const char* tool : {"get_company_context", "list_issuers"}) {
    for (const char* role : {"", "guest"}) {
      const json answer = run(tool, {}, token(role));
      EXPECT_EQ(answer["reason"], "forbidden") << tool << role;
      EXPECT_EQ(answer["permission"], "dashboard_view");
      EXPECT_FALSE(answer.contains("issuer")) << tool;
      EXPECT_FALSE(answer.contains("issuers")) << tool;
    }
  }
}

// The tools of these modules with every kind of secret stored: none reaches an answer.
TEST_F(CompanyTools, NoAnswerCarriesASecret) {
  save_uno();
  // Each secret is a distinctive text, so finding it in an answer can only mean that it leaked.
  const std::string cert_password = "cert-pass-7f3a9";
  const std::string issuer_cert_password = "issuer-cert-pass-1c2d";
  const std::string smtp_password = "smtp-pass-55e1";
  const std::string stripe_key = "sk_live_51SecretStripeKey0000";
  config::SecureConfig& config = api->secure_config();
  ASSERT_TRUE(config.set_certificate_password(cert_password));
  ASSERT_TRUE(config.set_issuer_certificate("B12345674", (root() / "uno.p12").string(),
                                            issuer_cert_password));
  ASSERT_TRUE(config.set_smtp_config(
      {{"host", "127.0.0.1"}, {"user", "mailer"}, {"password", smtp_password}}));
  ASSERT_TRUE(config.set_issuer_stripe_key("B12345674", stripe_key));
  const json created = tools->settings().create_token("claude", "manager");
  const std::string plaintext = created["token"];
  // The record without its plaintext stands for the agent in the calls below, as a tool would get
  // it once the token is accepted.
  json record = created;
  record.erase("token");
  call("save_customer", {{{"name", "Zeta"}, {"nif", "A58818501"}}});
  // The approval mode is still "confirm", so the action waits for a decision and gives
  // get_confirmation_status an id to ask for.
  const ActionPtr parked = tools->broker().submit(record, "issue_invoice", json::object(),
                                                  {{"title", "issue_invoice"}}, [] {
                                                    return json{{"ok", true}};
                                                  });

  // The token's digest counts as a secret as well as the token itself.
  const std::string secrets[] = {cert_password, issuer_cert_password,   smtp_password, stripe_key,
                                 plaintext,     token_digest(plaintext)};
  const struct {
    const char* tool;
    json args;
  } calls[] = {
      {"get_company_context", json::object()},
      {"list_issuers", json::object()},
      {"search_customers", json::object()},
      {"get_customer", {{"nif", "A58818501"}}},
      {"save_customer", {{"name", "Zeta"}, {"phone", "1"}}},
      {"get_confirmation_status", {{"confirmation_id", parked->id}}},
  };
  // Nobody decides the parked action in this test, so no call may wait for it.
  tools->wait_seconds = 0;
  for (const auto& c : calls) {
    const json answer = run(c.tool, c.args, record);
    // Without this check a refused call would pass, as a refusal holds no secret either.
    EXPECT_EQ(answer["ok"], true) << c.tool << answer;
    // Searching the whole answer as text also covers nested members and any added later.
    const std::string text = answer.dump();
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.tool << " shows a secret";
    }
  }
}

}  // namespace
}  // namespace qv::mcp::tools
