/*
 * Tests password records, JSON objects with a hex salt, a hex hash and an iteration count, from
 * derivation to storage in the settings. make_record salts and hashes a password, and check_record
 * derives again from the values in the record and compares. Bad input is treated in two ways:
 * derive and make_record throw, while check_record answers false. The fixture tests at the end
 * keep one such record under CONFIG_KEY in a SecureConfig and follow it through set, verify and
 * clear.
 */
#include "services/users/entry_password.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::services::entry_password {
namespace {

TEST(PasswordRecord, MadeRecordsAreSaltedAndCheckOnlyTheExactText) {
  // Two records of the same text are needed to see the salt at work: both must accept the password
  // although their salts and hashes differ.
  json first = make_record("Contraseña");
  json second = make_record("Contraseña");
  EXPECT_EQ(first.size(), 3u);
  // Sizes count hex digits: a 16-byte salt gives 32 and a 32-byte SHA-256 digest gives 64.
  EXPECT_EQ(first["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["iterations"], ITERATIONS);
  EXPECT_NE(first["salt"], second["salt"]);
  EXPECT_NE(first["hash"], second["hash"]);
  EXPECT_TRUE(check_record(first, "Contraseña"));
  EXPECT_TRUE(check_record(second, "Contraseña"));
  EXPECT_FALSE(check_record(first, "contraseña"));
  EXPECT_FALSE(check_record(first, "Contraseña "));
  // The same letters in decomposed form: n followed by a combining tilde.
  EXPECT_FALSE(check_record(first, "Contrasen\u0303a"));
  // An empty password is valid at this level and gets a real record; the minimum length is not
  // enforced here.
  json empty = make_record("");
  EXPECT_TRUE(check_record(empty, ""));
  EXPECT_FALSE(check_record(empty, " "));
}

// HMAC pads a key shorter than its block with NUL bytes, so a password followed by NULs derives
// the same hash: the comparison takes the password whole and a NUL never matches.
TEST(PasswordRecord, APasswordWithANulCharacterNeverMatches) {
  using namespace std::string_literals;
  const json record = make_record("Contraseña");
  // The s suffix keeps the embedded NULs. Without it the literal would end at the first NUL, and
  // the first case would become the correct password.
  for (const std::string& typed : {"Contraseña\0"s, "Contraseña\0\0"s, "\0"s, "Contra\0seña"s}) {
    EXPECT_FALSE(check_record(record, typed)) << typed.size();
  }
  EXPECT_FALSE(check_record(make_record(""), "\0"s));
  // Creation refuses a NUL outright, since check_record would never accept the resulting record.
  EXPECT_THROW(make_record("clave\0"s), std::invalid_argument);
}

TEST(PasswordRecord, DerivationMatchesTheStandard) {
  // RFC 7914 section 11 test vector of PBKDF2-HMAC-SHA256 ("passwd", "salt", 1 iteration).
  std::string out = derive("passwd", "salt", 1);
  static constexpr unsigned char EXPECTED[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f,
                                               0xec, 0x16, 0x91, 0xc2, 0x25, 0x44, 0xb6, 0x05,
                                               0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65,
                                               0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
  // The digest is raw bytes, not hex, so its length is passed explicitly instead of relying on a
  // terminator.
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(EXPECTED), sizeof EXPECTED));
  // Counts are valid from 1 to MAX_ITERATIONS; these two calls sit just outside each end.
  EXPECT_THROW(derive("x", "salt", 0), std::invalid_argument);
  EXPECT_THROW(derive("x", "salt", MAX_ITERATIONS + 1), std::invalid_argument);
}

TEST(PasswordRecord, StoredCountsAndUnusualForms) {
  json record = make_record("clave");
  json upper = record;
  for (const char* key : {"salt", "hash"}) {
    std::string text = upper[key];
    // The cast matters because std::toupper is undefined for negative char values other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper[key] = text;
  }
  EXPECT_TRUE(check_record(upper, "clave"));

  // A missing count falls back to a default, which has to equal the count make_record used or
  // existing hashes stop matching. A count stored as digits in text is accepted too.
  json without_count = record;
  without_count.erase("iterations");
  EXPECT_TRUE(check_record(without_count, "clave"));
  json count_as_text = record;
  count_as_text["iterations"] = "200000";
  EXPECT_TRUE(check_record(count_as_text, "clave"));

  // A record made with another count checks with that count.
  json low = {{"salt", "00112233445566778899aabbccddeeff"}, {"iterations", 1000}};
  std::string salt(16, '\0');
  // Builds the bytes that the hex salt above spells out: i = 1 gives 0x11 and i = 15 gives 0xff.
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<char>(i * 0x11);
  std::string digest = derive("clave", salt, 1000);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  low["hash"] = hex;
  EXPECT_TRUE(check_record(low, "clave"));
  json short_digest = low;
  // 62 digits are still valid hex, for 31 correct bytes, so this shows that a matching prefix is
  // not enough.
  short_digest["hash"] = hex.substr(0, 62);
  EXPECT_FALSE(check_record(short_digest, "clave"));
}

TEST(PasswordRecord, UnusableAndMalformedRecordsAreFalse) {
  json good = make_record("clave");
  struct Case {
    const char* name;
    json record;
  };
  // Changes one field of a copy of the good record, so that field alone can cause the rejection.
  auto with = [&](const char* key, json value) {
    json copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  // An explicit null count is refused, unlike an absent one. The non-hex hash has the right length
  // of 64, so its characters are what disqualify it.
  const Case cases[] = {
      {"null", nullptr},
      {"list", json::array({1, 2})},
      {"text", "abc"},
      {"empty map", json::object()},
      {"empty hash", with("hash", "")},
      {"zero salt", with("salt", 0)},
      {"null count", with("iterations", nullptr)},
      {"count not a number", with("iterations", "abc")},
      {"count zero", with("iterations", 0)},
      {"count negative", with("iterations", -5)},
      {"count beyond the bound", with("iterations", MAX_ITERATIONS * 100)},
      {"odd hex", with("salt", "abc")},
      {"not hex", with("hash", std::string(64, 'z'))},
      {"salt not text", with("salt", 12345)},
  };
  for (const auto& c : cases) EXPECT_FALSE(check_record(c.record, "clave")) << c.name;
}

class LegacyEntryPassword : public testing::IsolatedTest {};

TEST_F(LegacyEntryPassword, SetVerifyClear) {
  config::SecureConfig store;
  // With no record stored, verify is false even for an empty password: an unset password does not
  // match anything.
  EXPECT_FALSE(is_set(store));
  EXPECT_TRUE(get_record(store).is_null());
  EXPECT_FALSE(verify(store, ""));

  ASSERT_TRUE(set_password(store, "abcd"));
  EXPECT_TRUE(is_set(store));
  EXPECT_TRUE(verify(store, "abcd"));
  EXPECT_FALSE(verify(store, "abce"));

  // Extra keys of a stored record are kept by get_record.
  json stored = store.get(std::string(CONFIG_KEY));
  stored["note"] = "kept";
  store.set(std::string(CONFIG_KEY), stored);
  EXPECT_EQ(get_record(store)["note"], "kept");

  ASSERT_TRUE(clear(store));
  // Reads the file itself to show that clear reached the disk, and that it leaves the key present
  // with a null value instead of removing it.
  json file = json::parse(testing::read_file(store.get_config_path()));
  ASSERT_TRUE(file.contains(std::string(CONFIG_KEY)));
  EXPECT_TRUE(file[std::string(CONFIG_KEY)].is_null());
  EXPECT_FALSE(is_set(store));
  EXPECT_FALSE(verify(store, "abcd"));

  // A number, a record without a salt and one with an empty salt all count as unset, and is_set
  // and get_record must agree on that.
  for (json unusable : {json(5), json({{"hash", "ab"}}), json({{"hash", "ab"}, {"salt", ""}})}) {
    store.set(std::string(CONFIG_KEY), unusable);
    EXPECT_FALSE(is_set(store)) << unusable.dump();
    EXPECT_TRUE(get_record(store).is_null()) << unusable.dump();
  }
}

TEST_F(LegacyEntryPassword, AFailedWriteIsReported) {
  config::SecureConfig store;
  // A folder where the settings lock file should be: every write fails, even for root.
  std::filesystem::create_directories(store.get_config_path() + ".lock");
  // The failure has to arrive as a false result; an exception would fail the test too.
  EXPECT_FALSE(set_password(store, "abcd"));
}

}  // namespace
}  // namespace qv::services::entry_password
