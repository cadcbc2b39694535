/*
 * Exercises the rules for tilde-marked internal keys: which strings count as one, when one is
 * replaced by an empty string, and how a new one is drawn. new_issuer_key asks its callback
 * whether each candidate is taken, so the tests steer it with lambdas that refuse none, the first
 * few, or every candidate.
 */
#include "utils/party_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::utils {
namespace {

TEST(PartyKeys, RecognisesInternalKeys) {
  struct Case {
    std::string value;
    bool internal;
  };
  // The tilde counts only as the first character after leading blanks, a no-break space included,
  // so "12~" is an ordinary value.
  const Case cases[] = {
      {"~12", true},  {"   ~12", true}, {"~", true},  {" ~ABCDEF01 ", true}, {"\u00a0~7", true},
      {"12~", false}, {"", false},      {" ", false}, {"B12345674", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_internal_key(c.value), c.internal) << "'" << c.value << "'";
  }
}

TEST(PartyKeys, PublicTaxIdHidesInternalKeysOnly) {
  EXPECT_EQ(public_tax_id("  B12345674 "), "  B12345674 ");
  EXPECT_EQ(public_tax_id("b1234-5674"), "b1234-5674");
  EXPECT_EQ(public_tax_id("   ~7"), "");
  EXPECT_EQ(public_tax_id(""), "");
  EXPECT_EQ(public_tax_id(new_issuer_key([](const std::string&) { return false; })), "");
}

TEST(PartyKeys, IssuerKeysAreTildeAndEightUpperHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = new_issuer_key([](const std::string&) { return false; });
    ASSERT_EQ(key.size(), 9u);
    EXPECT_EQ(key[0], '~');
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << key;
    EXPECT_TRUE(is_internal_key(key));
    seen.insert(key);
  }
  EXPECT_GT(seen.size(), 190u);  // 32 random bits: repeats in 200 draws are all but impossible
}

TEST(PartyKeys, IssuerKeyIsDrawnAgainWhileTaken) {
  std::set<std::string> taken;
  // Refuses until three distinct candidates are held, then refuses only those three. A repeated
  // candidate leaves the set's size alone, so the count checked below is exact.
  const std::string key = new_issuer_key([&](const std::string& candidate) {
    if (taken.size() < 3) {
      taken.insert(candidate);
      return true;
    }
    return taken.count(candidate) > 0;
  });
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken.count(key), 0u);
}

TEST(PartyKeys, IssuerKeyFailsClearlyWhenEveryKeyIsTaken) {
  int asked = 0;
  EXPECT_THROW(new_issuer_key([&](const std::string&) {
                 ++asked;
                 return true;
               }),
               IssuerKeyError);
  EXPECT_GT(asked, 1);
}

}  // namespace
}  // namespace qv::utils
