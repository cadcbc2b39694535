#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class CredentialsTest : public testing::IsolatedTest {
 protected:
  testing::ScopedEnv no_cert_password_{"CERT_PASSWORD", nullptr};
  fs::path settings_file() const { return data_dir() / "secure_config.json"; }
};

TEST(NormaliseCertNif, KeyForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"  b-1234 5678 ", "B12345678"},
      {"", ""},
      {" - ", ""},
      {"x.12/3", "X.12/3"},
      {"a\tb", "A\tB"},  // only the space character goes from the inside
      {"\xc2\xa0"
       "es-b1\xe2\x80\x83",
       "ESB1"},  // Unicode white space at the ends
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},
  };
  for (const auto& [nif, key] : cases) EXPECT_EQ(SecureConfig::normalise_cert_nif(nif), key) << nif;
}

TEST_F(CredentialsTest, IssuerCertificateFallsBackToTheGlobalPair) {
  SecureConfig config;
  ASSERT_TRUE(config.set_certificate_path("/certs/global.p12"));
  ASSERT_TRUE(config.set_certificate_password("stored-pw"));
  ASSERT_TRUE(config.set_issuer_certificate("B-1", " /certs/b1.p12 ", " own pw "));
  ASSERT_TRUE(config.set_issuer_certificate("B2", "/certs/b2.p12", ""));

  struct Case {
    const char* cert_password_env;  // null: unset
    std::string nif;
    CertificatePair expected;
  };
  const Case cases[] = {
      {nullptr, "Z9", {"/certs/global.p12", "stored-pw"}},
      {"", "Z9", {"/certs/global.p12", "stored-pw"}},
      {"env-pw", "Z9", {"/certs/global.p12", "env-pw"}},
      {"env-pw", "", {"/certs/global.p12", "env-pw"}},
      {"env-pw", " b1 ", {"/certs/b1.p12", " own pw "}},
      {"env-pw", "B2", {"/certs/b2.p12", ""}},  // an entry never sees CERT_PASSWORD
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("CERT_PASSWORD", c.cert_password_env);
    CertificatePair pair = config.get_issuer_certificate(c.nif);
    EXPECT_EQ(pair.path, c.expected.path) << c.nif;
    EXPECT_EQ(pair.password, c.expected.password) << c.nif;
  }
}

TEST_F(CredentialsTest, EmptyOrHandEditedEntriesCountAsNone) {
  SecureConfig config;
  ASSERT_TRUE(config.set_certificate_path("/g.p12"));
  ASSERT_TRUE(
      config.set("issuer_certificates", {{"B1", json::object()}, {"B2", {{"path", "/b2"}}}}));
  EXPECT_EQ(config.get_issuer_certificate("B1").path, "/g.p12");
  EXPECT_EQ(config.get_issuer_certificate("B2").path, "/b2");
  EXPECT_EQ(config.get_issuer_certificate("B2").password, "");

  ASSERT_TRUE(config.set("issuer_certificates", "not a map"));
  ASSERT_TRUE(config.set("issuer_stripe_keys", json::array({"sk"})));
  EXPECT_EQ(config.list_issuer_certificates(), json::object());
  EXPECT_EQ(config.list_issuer_stripe_keys(), json::object());
  EXPECT_TRUE(config.iter_issuer_stripe_keys().empty());
  ASSERT_TRUE(config.set_issuer_certificate("B3", "/b3", "pw"));
  EXPECT_EQ(config.list_issuer_certificates(), json({{"B3", "/b3"}}));
}

TEST_F(CredentialsTest, TaxIdWithoutKeyWritesNothing) {
  SecureConfig config;
  EXPECT_FALSE(config.set_issuer_certificate(" - ", "/c.p12", "pw"));
  EXPECT_FALSE(config.set_issuer_stripe_key("", "sk_live_x"));
  EXPECT_FALSE(config.delete_issuer_certificate("  "));
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(config.get_issuer_stripe_key(""), "");
}

TEST_F(CredentialsTest, CertificateEntriesByIssuer) {
  SecureConfig config;
  ASSERT_TRUE(config.set_issuer_certificate("b-1", "/b1.p12", "pw1"));
  ASSERT_TRUE(config.set_issuer_certificate("B2", "/b2.p12", "pw2"));
  ASSERT_TRUE(config.set_issuer_certificate(" B 1 ", "/b1-new.p12", "pw1b"));  // same issuer
  EXPECT_EQ(config.list_issuer_certificates(), json({{"B1", "/b1-new.p12"}, {"B2", "/b2.p12"}}));
  EXPECT_EQ(config.get_issuer_certificate("b1").password, "pw1b");

  // A blank path removes the entry and still writes the file, also when there was none.
  ASSERT_TRUE(config.set_issuer_certificate("B1", "   ", "ignored"));
  EXPECT_EQ(config.list_issuer_certificates(), json({{"B2", "/b2.p12"}}));
  auto written = fs::last_write_time(settings_file());
  fs::last_write_time(settings_file(), written - std::chrono::seconds(10));
  ASSERT_TRUE(config.set_issuer_certificate("B9", "", ""));
  EXPECT_NE(fs::last_write_time(settings_file()), written - std::chrono::seconds(10));

  // Deleting: true once for an entry that exists, false (and no write) otherwise.
  fs::last_write_time(settings_file(), written - std::chrono::seconds(20));
  EXPECT_FALSE(config.delete_issuer_certificate("B1"));
  EXPECT_EQ(fs::last_write_time(settings_file()), written - std::chrono::seconds(20));
  EXPECT_TRUE(config.delete_issuer_certificate("b-2"));
  EXPECT_EQ(config.list_issuer_certificates(), json::object());

  // Re-added issuers go to the end.
  ASSERT_TRUE(config.set_issuer_certificate("A", "/a", ""));
  ASSERT_TRUE(config.set_issuer_certificate("B2", "/b2", ""));
  ASSERT_TRUE(config.set_issuer_certificate("A", "/a2", ""));
  EXPECT_EQ(config.list_issuer_certificates().dump(), R"({"A":"/a2","B2":"/b2"})");
}

TEST_F(CredentialsTest, ListingShowsNoPassword) {
  SecureConfig config;
  ASSERT_TRUE(config.set_issuer_certificate("B1", "/b1.p12", "secret-pw"));
  EXPECT_EQ(config.list_issuer_certificates().dump().find("secret-pw"), std::string::npos);
}

TEST_F(CredentialsTest, StripeKeysByIssuer) {
  SecureConfig config;
  ASSERT_TRUE(config.set_issuer_stripe_key("B1", "  sk_test_one  "));
  ASSERT_TRUE(config.set_issuer_stripe_key("B2", "sk_test_two"));
  EXPECT_EQ(config.get_issuer_stripe_key("b-1"), "sk_test_one");
  EXPECT_EQ(config.get_issuer_stripe_key("B3"), "");

  ASSERT_TRUE(config.set_issuer_stripe_key("B1", "sk_test_one_again"));  // keeps its place
  std::vector<std::string> order;
  for (const auto& entry : config.iter_issuer_stripe_keys()) order.push_back(entry.nif);
  EXPECT_EQ(order, (std::vector<std::string>{"B1", "B2"}));

  ASSERT_TRUE(config.set_issuer_stripe_key("B1", "   "));  // cleared
  EXPECT_EQ(config.get_issuer_stripe_key("B1"), "");
  ASSERT_TRUE(config.set_issuer_stripe_key("B1", "sk_test_back"));  // and back at the end
  order.clear();
  for (const auto& entry : config.iter_issuer_stripe_keys()) order.push_back(entry.nif);
  EXPECT_EQ(order, (std::vector<std::string>{"B2", "B1"}));

  // A stored empty value is skipped by the iteration.
  ASSERT_TRUE(config.set("issuer_stripe_keys", {{"B1", ""}, {"B2", "sk_b2"}}));
  auto keys = config.iter_issuer_stripe_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].nif, "B2");
  EXPECT_EQ(keys[0].key, "sk_b2");
}

TEST_F(CredentialsTest, MaskedStripeKeysRevealLittle) {
  const std::string live = "sk_live_" + std::string(99, 'x') + "9Zq1";
  const std::pair<std::string, std::string> cases[] = {
      {"", "\u2026"},
      {"sk_test_1234", "\u2026"},                              // 12 characters
      {"sk_test_12345", "\u2026"},                             // 13: would show 12 of them
      {"sk_test_" + std::string(15, 'a') + "WXYZ", "\u2026"},  // 27
      {"sk_test_" + std::string(16, 'a') + "WXYZ", "sk_test_\u2026WXYZ"},  // 28
      {live, "sk_live_\u20269Zq1"},
      // Code points, not bytes: 24 two-byte letters and four more.
      {repeat("\xc3\xa9", 24) + "1234", repeat("\xc3\xa9", 8) + "\u20261234"},
      {repeat("\xc3\xa9", 23) + "1234", "\u2026"},
  };
  SecureConfig config;
  for (const auto& [key, masked] : cases) {
    ASSERT_TRUE(config.set("issuer_stripe_keys", {{"B1", key}}));
    EXPECT_EQ(config.list_issuer_stripe_keys(), json({{"B1", masked}})) << key;
  }
}

TEST_F(CredentialsTest, ConcurrentIssuerChangesLoseNoIssuer) {
  constexpr int THREADS = 8;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        SecureConfig config;
        std::string nif = "B" + std::to_string(t);
        EXPECT_TRUE(config.set_issuer_stripe_key(nif, "sk_test_" + nif));
        EXPECT_TRUE(config.set_issuer_certificate(nif, "/certs/" + nif + ".p12", "pw" + nif));
      });
    }
  }
  SecureConfig config;
  config.reload();
  EXPECT_EQ(config.iter_issuer_stripe_keys().size(), static_cast<std::size_t>(THREADS));
  EXPECT_EQ(config.list_issuer_certificates().size(), static_cast<std::size_t>(THREADS));
  for (int t = 0; t < THREADS; ++t) {
    std::string nif = "B" + std::to_string(t);
    EXPECT_EQ(config.get_issuer_stripe_key(nif), "sk_test_" + nif);
    EXPECT_EQ(config.get_issuer_certificate(nif).password, "pw" + nif);
  }
}

}  // namespace
}  // namespace qv::config
