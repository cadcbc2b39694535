/*
 * Checks the redaction and one-line summary of tool arguments as plain functions, then the audit
 * log against a database file in the test's own folder. A recorded row carries its arguments
 * through the same redaction and summary, which the tests see by listing the rows back. The log
 * gets a callback for its path, so a test can move it to another file between two calls.
 */
#include "mcp_server/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "utils/json_text.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

TEST(AuditRedactTest, SecretKeysAnywhereInAnyCaseHideTheirWholeValue) {
  // The match is on part of the key: "keyword" is hidden because it contains "key". The type of
  // the value does not matter either, so the number 3 and the object under "secret" both become
  // the text "***".
  const json args = {{"api_key", "sk_live"},
                     {"token_id", "abc"},
                     {"IBAN", "ES91"},
                     {"bank_iban", "ES91"},
                     {"keyword", "x"},
                     {"customer_key", 3},
                     {"secret", {{"a", 1}}},
                     {"cert_p12", "/x.p12"},
                     {"signing_pem", "-----"},
                     {"name", "Peña"},
                     {"nested", {{"password", "p"}, {"ok", 1}}}};
  json redacted = redact(args);
  for (const char* key : {"api_key", "token_id", "IBAN", "bank_iban", "keyword", "customer_key",
                          "secret", "cert_p12", "signing_pem"}) {
    EXPECT_EQ(redacted[key], "***") << key;
  }
  EXPECT_EQ(redacted["name"], "Peña");
  EXPECT_EQ(redacted["nested"], json({{"password", "***"}, {"ok", 1}}));
  // Arrays are shortened as well: 25 items go in and 20 come out.
  json list = json::array();
  for (int i = 0; i < 25; ++i) list.push_back(i);
  EXPECT_EQ(redact({{"items", list}})["items"].size(), 20u);
}

TEST(AuditRedactTest, SummariesAreOneUnescapedLineOfAtMostSixHundredCharacters) {
  EXPECT_EQ(summarize_args(nullptr), "{}");
  EXPECT_EQ(summarize_args(json::object()), "{}");
  EXPECT_EQ(summarize_args({{"name", "Peña"}, {"n", 1}}), R"({"name": "Peña", "n": 1})");
  // {"a": "<x>"} is 9 characters around the text.
  for (std::size_t size : {591u, 592u}) {
    // The ñ is two bytes but one character. Size 591 gives 591 + 9 = 600 characters and fits
    // whole. Size 592 gives 601, so 599 are kept and the ellipsis takes the last place, replacing
    // the closing quote and brace.
    std::string summary = summarize_args({{"a", "ñ" + std::string(size - 1, 'x')}});
    EXPECT_EQ(utils::char_count(summary), 600u);
    EXPECT_TRUE(summary.starts_with("{\"a\": \"ñ"));
    if (size == 591u) {
      EXPECT_TRUE(summary.ends_with("x\"}"));
    }
    if (size == 592u) {
      EXPECT_TRUE(summary.ends_with("x…"));
    }
  }
  // Nesting of 80 arrays raises an error instead of giving a shortened summary.
  json deep = 1;
  for (int i = 0; i < 80; ++i) deep = json::array({deep});
  EXPECT_THROW(summarize_args({{"a", deep}}), utils::JsonLimitError);
}

class AuditLogTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    path = (root() / "one.db").string();
    // The lambda reads the member when it is called, so assigning path later redirects the log
    // without building a new one.
    log = std::make_unique<AuditLog>([this] { return path; });
  }
  std::string path;
  std::unique_ptr<AuditLog> log;
};

TEST_F(AuditLogTest, RowsListNewestFirstWithTheirStoredValues) {
  EXPECT_EQ(log->list(), json({{"rows", json::array()}, {"total", 0}}));
  const json args = {{"password", "x"}};
  log->record({.token = {{"id", "abc"}, {"label", "Claude"}, {"role", "manager"}},
               .tool = "create_invoice",
               .kind = "issue",
               .args = &args,
               .ok = true,
               .confirmation = "done"});
  // Fields left out get defaults: an empty token id, ok 0 and the summary "{}".
  log->record({.tool = "search", .kind = "read"});
  json listed = log->list();
  ASSERT_EQ(listed["total"], 2);
  const json& newest = listed["rows"][0];
  EXPECT_EQ(newest["tool"], "search");
  EXPECT_EQ(newest["token_id"], "");
  EXPECT_EQ(newest["ok"], 0);
  EXPECT_EQ(newest["args_summary"], "{}");
  const json& first = listed["rows"][1];
  EXPECT_EQ(first["token_label"], "Claude");
  EXPECT_EQ(first["ok"], 1);
  EXPECT_EQ(first["args_summary"], R"({"password": "***"})");
  EXPECT_EQ(first["confirmation"], "done");
  EXPECT_EQ(std::string(first["ts"]).size(), 19u);
  // The expected order is not alphabetical, so this holds only while json keeps keys in the order
  // they were added.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "token_id", "token_label", "tool", "kind",
                                            "args_summary", "ok", "reason", "confirmation"}));
}

TEST_F(AuditLogTest, LimitsAreClampedAndBadOnesRaise) {
  for (int i = 0; i < 3; ++i) log->record({.tool = "t" + std::to_string(i)});
  // A limit of 0 does not mean one row, while -3 is raised to 1 and an offset of -2 to 0. With
  // three rows, offset 2 leaves one, and the total still counts all three.
  EXPECT_EQ(log->list(0)["rows"].size(), 3u);
  EXPECT_EQ(log->list(-3)["rows"].size(), 1u);
  EXPECT_EQ(log->list(1000, -2)["rows"].size(), 3u);
  EXPECT_EQ(log->list(2, 2)["rows"].size(), 1u);
  EXPECT_EQ(log->list(1, 1)["total"], 3);
  EXPECT_THROW(log->list("many"), std::invalid_argument);
}

TEST_F(AuditLogTest, AFailedWriteIsLoggedAndLosesNothingElse) {
  // The parent folder does not exist, so the database cannot be opened there. The total of 1 below
  // shows that the lost row is not written later to the new file.
  path = (root() / "missing" / "x.db").string();
  EXPECT_NO_THROW(log->record({.tool = "t"}));
  path = (root() / "two.db").string();
  log->record({.tool = "t"});
  EXPECT_EQ(log->list()["total"], 1);
}

}  // namespace
}  // namespace qv::mcp
