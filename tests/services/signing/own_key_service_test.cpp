/*
 * Runs the own-key service against real files in an isolated data folder and checks the outcome
 * twice: in the PKCS#12 file, opened with OpenSSL, and in the settings entry that records its path
 * and password. The fixture owns one settings object, and the calls that read or change entries
 * receive it as a pointer. Most tests are sequences, because a key has to be created before it can
 * be looked up, exported, backed up, restored or deleted. Refusals are compared as a single string
 * of reason and message.
 */
#include "services/signing/own_key_service.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"
#include "utils/clock.h"

namespace qv::services::own_key_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qv::testing::read_file;
using qv::testing::write_file;

// Turns the outcome of a call into one string, so that a single comparison covers both the reason
// code and the message: reason "exists" with its text gives "exists: This issuer already has a
// key". Only OwnKeyError is caught; an exception of another type passes on to the test.
std::string reason_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const OwnKeyError& e) {
    return e.reason() + ": " + e.what();
  }
  // Reached when the call did not throw, so a refusal that failed to happen shows as a readable
  // mismatch.
  return "no error";
}

// The RFC 2253 format prints the last stored attribute first, so a subject printed as
// "C=ES,O=...,CN=..." is stored with its CN first. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes
// above 127 unescaped, which lets names such as "Ñandú Óptica" be compared as plain UTF-8.
std::string subject_text(const utils::Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert.get()), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminator. The text must therefore
  // be copied by its length, and before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

class OwnKeyTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The settings object is built after the base set-up and released before the base tear-down,
    // so its whole life lies inside the isolated environment.
    store_ = std::make_unique<config::SecureConfig>();
  }
  void TearDown() override {
    store_.reset();
    IsolatedTest::TearDown();
  }
  // The folder where keys are created when the caller passes none; the first test compares it with
  // the path in the entry.
  fs::path keys() const { return data_dir() / "data" / "keys"; }
  // A backup-like PKCS#12 of the test key whose certificate names `serial` in its subject.
  fs::path backup_for(const std::string& serial, const std::string& passphrase) {
    qv::testing::CertSpec spec;
    spec.subject = {{"CN", "Restored"}, {"serialNumber", serial}};
    // The counter is raised before use, giving backup_1.p12, backup_2.p12 and so on, so several
    // backups can exist in one test.
    return qv::testing::write_test_p12(root() / ("backup_" + std::to_string(++count_) + ".p12"),
                                       passphrase, spec);
  }

  std::unique_ptr<config::SecureConfig> store_;
  int count_ = 0;
};

// Pins down what a new key looks like: file name, password, key size, subject, validity,
// extensions and the stored entry. The tax ID and name are passed untidy on purpose: " b-1234 5678
// " must come out as B12345678 and the name without its outer blanks.
TEST_F(OwnKeyTest, CreatesAKeyFileByTheCertificateProfile) {
  const auto created_at = sys_days{2026y / 7 / 1} + 8h + 15min + 30s;
  // Must be in place before create, because the validity dates below are measured from this
  // instant.
  utils::ScopedFakeClock clock(created_at);
  OwnKeyEntry entry = create(" b-1234 5678 ", "  Ejemplo Servicios SL ", "ESP", store_.get());

  EXPECT_EQ(entry.path, (fs::weakly_canonical(keys()) / "own_B12345678.p12").string());
  // 43 characters of the 64-character alphabet checked next are what 32 bytes give in unpadded
  // URL-safe Base64: 256 bits / 6 = 42.7, rounded up.
  EXPECT_EQ(entry.password.size(), 43u);
  EXPECT_EQ(entry.password.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(entry.created_at.size(), 19u);  // local time, whole seconds, no offset
  // 79 characters fit 64 digits in 16 groups of four with 15 separators: 64 + 15.
  EXPECT_EQ(entry.fingerprint.size(), 79u);

  // Exactly one key and one certificate under the entry's password, with the friendly name.
  const std::string der = read_file(entry.path);
  // d2i_PKCS12 moves the pointer it is given past the bytes it parsed, so it gets a variable of
  // its own.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &bytes, static_cast<long>(der.size()));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, entry.password.c_str(), &raw_key, &raw_cert, &ca), 1);
  PKCS12_free(p12);
  // From here the wrappers hold the raw pointers, which is why the test frees neither of them by
  // hand.
  utils::PrivateKey key(raw_key);
  utils::Certificate cert(raw_cert);
  // The absence of further certificates may come back as a null stack or as an empty one; both
  // count as 0.
  EXPECT_EQ(ca == nullptr ? 0 : sk_X509_num(ca), 0);
  sk_X509_pop_free(ca, X509_free);
  int name_length = 0;
  // PKCS12_parse passes the friendly name on as the certificate's alias. It comes with a length
  // and is not to be read as a terminated string.
  const unsigned char* alias = X509_alias_get0(cert.get(), &name_length);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), name_length), "Quorvanta own key");

  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
  BIGNUM* exponent = nullptr;
  EVP_PKEY_get_bn_param(key.get(), "e", &exponent);
  EXPECT_TRUE(BN_is_word(exponent, 65537));
  BN_free(exponent);

  EXPECT_EQ(subject_text(cert),
            "C=ES,O=Quorvanta own key,serialNumber=B12345678,CN=Ejemplo Servicios SL");
  // Equal subject and issuer, together with a signature that the certificate's own key verifies,
  // make it self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // 159 bits is the most a positive DER integer can use in 20 octets, since the top bit carries
  // the sign: 20 x 8 - 1.
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);

  int day = 0, seconds = 0;
  std::time_t now = system_clock::to_time_t(created_at);
  ASN1_TIME* at = ASN1_TIME_set(nullptr, now);
  // ASN1_TIME_diff counts from the creation instant to the certificate's date, so validity that
  // starts a day earlier reads as -1 day and 0 seconds.
  ASN1_TIME_diff(&day, &seconds, at, X509_get0_notBefore(cert.get()));
  EXPECT_EQ(day, -1);
  EXPECT_EQ(seconds, 0);
  ASN1_TIME_diff(&day, &seconds, at, X509_get0_notAfter(cert.get()));
  // 3652 days after 2026-07-01 08:15:30 is 2036-06-30 08:15:30. That is ten calendar years after
  // notBefore, with the leap days of 2028, 2032 and 2036 counted.
  EXPECT_EQ(day, 3652);
  EXPECT_EQ(seconds, 0);
  ASN1_TIME_free(at);

  ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
  // The two arrays run in step, so order counts as well as presence: the extension at position i
  // must have both the i-th type and the i-th critical flag.
  const int expected_nids[] = {NID_basic_constraints, NID_key_usage, NID_subject_key_identifier};
  const int expected_critical[] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), expected_nids[i]);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), expected_critical[i]);
  }
  // An exact comparison, so a further usage bit, such as key encipherment, would fail as surely as
  // a missing one.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
  EXPECT_FALSE(X509_check_ca(cert.get()));

  EXPECT_EQ(entry.fingerprint, fingerprint_of_certificate(cert));
  EXPECT_EQ(credential_fingerprint(entry.path, entry.password), entry.fingerprint);

  // The password reaches the settings file only in its protected form.
  EXPECT_EQ(read_file(store_->get_config_path()).find(entry.password), std::string::npos);
  // A second settings object reads the file again, so the password has to survive the trip through
  // its protected form and not merely sit in memory.
  config::SecureConfig reread;
  reread.reload();
  EXPECT_EQ(credentials("B12345678", &reread)->password, entry.password);
}

TEST_F(OwnKeyTest, LookupsAcceptAnyFormOfTheTaxId) {
  OwnKeyEntry entry = create("B12345678", "", "", store_.get());
  // Letter case, blanks and hyphens are ignored, wherever they stand in the ID.
  for (const char* form : {"B12345678", "b12345678", " B-1234-5678 ", "B 12345678"}) {
    auto pair = credentials(form, store_.get());
    ASSERT_TRUE(pair) << form;
    EXPECT_EQ(pair->path, entry.path);
    EXPECT_EQ(pair->password, entry.password);
  }
  auto info = public_info("b12345678", store_.get());
  ASSERT_TRUE(info);
  // Comparing the dumped text also fixes the order of the keys, and shows that neither path nor
  // password is in the public form. The short form is 19 characters: four groups of four and three
  // blanks.
  EXPECT_EQ(info->to_dict().dump(),
            nlohmann::ordered_json({{"fingerprint", entry.fingerprint},
                                    {"short", entry.fingerprint.substr(0, 19)},
                                    {"created_at", entry.created_at}})
                .dump());
  // An unknown or empty ID makes a lookup return nothing, while create treats a blank ID as an
  // error.
  EXPECT_FALSE(public_info("A00000000", store_.get()));
  EXPECT_FALSE(credentials("", store_.get()));
  EXPECT_EQ(reason_of([&] { create("  ", "x", "ESP", store_.get()); }),
            "no_issuer: Register the issuer first");
}

TEST_F(OwnKeyTest, CommonNameAndCountryOfTheCertificate) {
  struct Case {
    std::string name;
    std::string country;
    std::string cn;
    std::string c;
  };
  // A name of 70 letters is cut to 64, the upper bound X.509 sets for a common name. A blank name
  // falls back to the tax ID and an empty country to ES, while "fr" and "DEU" become the
  // two-letter codes FR and DE.
  const Case cases[] = {
      {std::string(70, 'N'), "", std::string(64, 'N'), "ES"},
      {"   ", "fr", "B11111111", "FR"},
      {"Ñandú Óptica", "DEU", "Ñandú Óptica", "DE"},
  };
  for (const auto& c : cases) {
    const std::string nif = "B11111111";
    OwnKeyEntry entry = create(nif, c.name, c.country, store_.get());
    auto contents = utils::parse_pkcs12(read_file(entry.path), entry.password);
    const std::string subject = subject_text(contents.certificate);
    EXPECT_NE(subject.find("CN=" + c.cn), std::string::npos) << subject;
    EXPECT_EQ(subject.rfind("C=" + c.c + ",", 0), 0u) << subject;
    // All rows use the same issuer, and create refuses an issuer that has a key, so each round
    // must remove its own.
    EXPECT_TRUE(delete_(nif, store_.get()));
  }
}

// Goes through three states: entry and file both present, entry without file, and file without
// entry. Only the first is refused; in the others a new key is made.
TEST_F(OwnKeyTest, CreateNeverReplacesAKey) {
  OwnKeyEntry first = create("B12345678", "A", "ESP", store_.get());
  const std::string bytes = read_file(first.path);
  EXPECT_EQ(reason_of([&] { create("B12345678", "A", "ESP", store_.get()); }),
            "exists: This issuer already has a key");
  EXPECT_EQ(read_file(first.path), bytes);
  EXPECT_EQ(get_entry("B12345678", store_.get())->password, first.password);

  // A stale entry (file gone) is replaced; a key file without an entry is kept aside.
  fs::remove(first.path);
  // The old bytes stay in the folder under a name that the count of orphans below does not match.
  write_file(first.path + ".keep", bytes);
  OwnKeyEntry second = create("B12345678", "A", "ESP", store_.get());
  EXPECT_NE(second.fingerprint, first.fingerprint);

  // Empties the group of entries but leaves the second key's file on disk, which makes that file
  // one without an entry.
  store_->set(std::string(OWN_KEYS_KEY), nlohmann::ordered_json::object());
  OwnKeyEntry third = create("B12345678", "A", "ESP", store_.get());
  // The third key takes the same path, so the second key's file had to be moved away first.
  EXPECT_EQ(third.path, second.path);
  int orphans = 0;
  for (const auto& file : fs::directory_iterator(keys())) {
    if (file.path().filename().string().rfind("own_B12345678.p12.orphan-", 0) == 0) {
      ++orphans;
      // The file set aside still opens with the second key's password, so it was moved whole and
      // its key can still be used.
      EXPECT_EQ(credential_fingerprint(file.path().string(), second.password), second.fingerprint);
    }
  }
  EXPECT_EQ(orphans, 1);
}

TEST_F(OwnKeyTest, KeyFileNamesUseOnlyLettersAndDigitsInsideTheKeysFolder) {
  OwnKeyEntry plain = create("X1234567L", "", "ESP", store_.get());
  EXPECT_EQ(fs::path(plain.path).filename(), "own_X1234567L.p12");
  // IDs with separators or parent steps must not turn into folders: whatever they hold, the file
  // has to lie directly in the keys folder.
  for (const char* nif : {"../../ES/1", "AB/1", "AB1"}) {
    OwnKeyEntry entry = create(nif, "", "ESP", store_.get());
    const fs::path path(entry.path);
    EXPECT_EQ(fs::weakly_canonical(path.parent_path()), fs::weakly_canonical(keys())) << nif;
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("own_", 0), 0u);
    // Cuts "own_" and ".p12", four characters each, off the name. For "own_AB1.p12", 11 long,
    // substr(4, 3) leaves "AB1". An underscore is allowed in what remains.
    EXPECT_EQ(
        name.substr(4, name.size() - 8)
            .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
        std::string::npos)
        << name;
    EXPECT_TRUE(fs::exists(path));
  }
  // Names that differ only in dropped characters keep distinct files.
  EXPECT_NE(get_entry("AB/1", store_.get())->path, get_entry("AB1", store_.get())->path);
}

TEST_F(OwnKeyTest, AKeyFileNameLeadingOutOfTheKeysFolderIsRefused) {
  fs::create_directories(keys());
  const fs::path outside = root() / "outside.p12";
  write_file(outside, "someone else's file");
  // The link bears the very name create would use, so writing through it would overwrite a file
  // outside the folder.
  fs::create_symlink(outside, keys() / "own_B12345678.p12");
  EXPECT_THROW(create("B12345678", "", "ESP", store_.get()), std::runtime_error);
  EXPECT_EQ(read_file(outside), "someone else's file");
  // A refused creation must leave no entry behind, or lookups would hand out a path to a file that
  // is not the issuer's key.
  EXPECT_FALSE(get_entry("B12345678", store_.get()));
}

TEST_F(OwnKeyTest, KeysForTwoIssuersCreatedAtOnceAreBothRecorded) {
  // Both threads add to the same group in the same settings object. If each read the group, added
  // its entry and wrote it back without regard to the other, one entry would be lost. The join
  // comes before the lookups, so both writes are finished by then.
  std::thread other([&] { create("A11111111", "", "ESP", store_.get()); });
  create("B22222222", "", "ESP", store_.get());
  other.join();
  EXPECT_TRUE(credentials("A11111111", store_.get()));
  EXPECT_TRUE(credentials("B22222222", store_.get()));
}

// A keys folder whose name is not UTF-8 gives an entry the settings store refuses to write.
TEST_F(OwnKeyTest, AFailedSettingsWriteIsReported) {
  const fs::path folder = root() / "keys-\xff";
  // The fifth argument replaces the default keys folder. The key file is written there before the
  // settings are saved, as the last check shows.
  EXPECT_EQ(reason_of([&] { create("B12345678", "", "ESP", store_.get(), folder); }),
            "save_failed: Could not save the key settings");
  EXPECT_FALSE(get_entry("B12345678", store_.get()));
  // The failed save leaves no trace in the settings: not even an empty group has been created.
  EXPECT_TRUE(store_->get(std::string(OWN_KEYS_KEY)).is_null());
  EXPECT_TRUE(fs::exists(folder / "own_B12345678.p12"));
}

// Only settings that were read tell that a key file has no entry: a reading that failed after
// they loaded leaves the entry that loaded, and settings that never loaded are an error.
TEST_F(OwnKeyTest, AKeyFileWithoutEntryIsToldOnlyFromSettingsThatWereRead) {
  const std::string nif = "B12345674";
  const OwnKeyEntry entry = create(nif, "", "ESP", store_.get());
  // A snapshot of good settings that each round writes back, so no case inherits the damage of the
  // one before.
  const std::string settings = read_file(store_->get_config_path());
  struct Case {
    const char* name;
    std::function<void()> change;
    bool without_entry;
  };
  const Case cases[] = {
      {"entry in place", [] {}, false},
      {"entry really absent", [&] { store_->set(std::string(OWN_KEYS_KEY), json::object()); },
       true},
      {"entry without password",
       [&] {
         // Changes one field of a copy and stores the whole group back, so path and fingerprint
         // stay in place and only the password is blank.
         json group = store_->get(std::string(OWN_KEYS_KEY));
         group[nif]["password"] = "";
         store_->set(std::string(OWN_KEYS_KEY), group);
       },
       true},
      {"settings cut short by a writer after they loaded",
       [&] {
         // Half of the file is no longer complete JSON. Its time is moved five seconds on, so it
         // differs from the loaded file's time even where a file system keeps coarse times.
         write_file(store_->get_config_path(), settings.substr(0, settings.size() / 2));
         fs::last_write_time(store_->get_config_path(),
                             fs::last_write_time(store_->get_config_path()) + seconds(5));
       },
       false},
  };
  for (const Case& c : cases) {
    write_file(store_->get_config_path(), settings);
    store_->reload();
    c.change();
    // Built after the change. In the last case it finds half a file on disk and must still answer
    // from the entry that had loaded, so the result is false.
    config::SecureConfig attach;
    EXPECT_EQ(key_file_without_entry(nif, &attach), c.without_entry) << c.name;
  }
  // With neither a key file nor an entry there is nothing to report.
  EXPECT_FALSE(key_file_without_entry("B99999999", store_.get())) << "no key file";

  // Another data folder whose settings never loaded, with the key file in its keys folder.
  qv::testing::isolate_environment(root() / "elsewhere");
  const fs::path data = root() / "elsewhere" / "appdata";
  fs::create_directories(data / "data" / "keys");
  fs::copy_file(entry.path, data / "data" / "keys" / fs::path(entry.path).filename());
  write_file(data / "secure_config.json", settings.substr(0, settings.size() / 2));
  config::SecureConfig unread;
  EXPECT_NE(unread.load_error(), "");
  // Only the reason is compared: "settings_unreadable" is 19 characters long, and the message
  // after it is left open.
  EXPECT_EQ(reason_of([&] { key_file_without_entry(nif, &unread); }).substr(0, 19),
            "settings_unreadable");
}

TEST(OwnKeyFingerprint, ShortForm) {
  struct Case {
    std::string fingerprint;
    std::string expected;
  };
  // At most four groups are kept. Any run of blanks or tabs separates groups and comes out as one
  // blank, fewer groups stay as they are, and a text without groups gives an empty result.
  const Case cases[] = {
      {"ABCD EF01 2345 6789 AAAA BBBB", "ABCD EF01 2345 6789"},
      {"ABCD  EF01\t2345", "ABCD EF01 2345"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_fingerprint(c.fingerprint), c.expected);
}

TEST_F(OwnKeyTest, CredentialFingerprintOfAnyCredential) {
  auto key = qv::testing::test_key();
  auto cert = qv::testing::make_certificate({}, key);
  write_file(root() / "imported.p12", qv::testing::make_p12(&key, &cert, "pw"));
  write_file(root() / "certonly.p12", qv::testing::make_p12(nullptr, &cert, "pw"));
  const std::string expected = fingerprint_of_certificate(cert);
  EXPECT_EQ(credential_fingerprint((root() / "imported.p12").string(), "pw"), expected);
  // Another certificate of the same key has the same fingerprint.
  qv::testing::CertSpec other;
  other.subject = {{"CN", "Other"}};
  // The subject differs and the key does not, so the fingerprint depends on the key and not on the
  // certificate as a whole.
  EXPECT_EQ(fingerprint_of_certificate(qv::testing::make_certificate(other, key)), expected);
  // A wrong password, a missing file and a file without a private key all give an empty string,
  // not an exception.
  EXPECT_EQ(credential_fingerprint((root() / "imported.p12").string(), "wrong"), "");
  EXPECT_EQ(credential_fingerprint((root() / "missing.p12").string(), "pw"), "");
  EXPECT_EQ(credential_fingerprint((root() / "certonly.p12").string(), "pw"), "");
}

TEST_F(OwnKeyTest, ExportsThePublicCertificateOnly) {
  EXPECT_EQ(
      reason_of([&] { export_public("B12345678", (root() / "p.pem").string(), store_.get()); }),
      "no_key: This issuer has no key");
  OwnKeyEntry entry = create("B12345678", "", "ESP", store_.get());
  const fs::path pem = root() / "public.pem";
  // The ID is accepted in another form here too, and the path comes back as it was passed.
  EXPECT_EQ(export_public("b-12345678", pem.string(), store_.get()), pem.string());
  const std::string text = read_file(pem);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(fingerprint_of_certificate(utils::certificate_from_pem(text)), entry.fingerprint);
}

TEST_F(OwnKeyTest, BackupRestoreRoundTrip) {
  const fs::path backup = root() / "backup.p12";
  // The passphrase is checked before the key is looked up. No key exists yet, but seven characters
  // give "weak_passphrase", and only with eight does the missing key show.
  EXPECT_EQ(
      reason_of([&] { export_backup("B12345678", backup.string(), "1234567", store_.get()); }),
      "weak_passphrase: Use at least 8 characters");
  EXPECT_EQ(
      reason_of([&] { export_backup("B12345678", backup.string(), "12345678", store_.get()); }),
      "no_key: This issuer has no key");

  utils::ScopedFakeClock clock(sys_days{2026y / 3 / 1} + 9h);
  OwnKeyEntry original = create("B12345678", "Ejemplo", "ESP", store_.get());
  EXPECT_EQ(
      reason_of([&] { export_backup("B12345678", backup.string(), "seven77", store_.get()); }),
      "weak_passphrase: Use at least 8 characters");
  // The "ñ" makes this passphrase 11 bytes for 10 characters, so export and import must treat text
  // beyond ASCII alike.
  export_backup("B12345678", backup.string(), "contraseña", store_.get());

  EXPECT_EQ(
      reason_of([&] { import_backup("B12345678", backup.string(), "contraseña", store_.get()); }),
      "exists: This issuer already has a key");
  EXPECT_EQ(
      reason_of([&] { import_backup("A87654321", backup.string(), "contraseña", store_.get()); }),
      "nif_mismatch: The backup belongs to another issuer");
  EXPECT_EQ(reason_of([&] { import_backup("", backup.string(), "contraseña", store_.get()); }),
            "no_issuer: Register the issuer first");

  EXPECT_TRUE(delete_("B12345678", store_.get()));
  EXPECT_FALSE(fs::exists(original.path));
  // Entries keep whole seconds, so without this step the restored entry could bear the same
  // creation time as the original.
  clock.advance(hours(1));
  OwnKeyEntry restored = import_backup("b12345678", backup.string(), "contraseña", store_.get());
  EXPECT_EQ(restored.fingerprint, original.fingerprint);
  EXPECT_EQ(restored.path, original.path);
  // A restored key is stored under a new password of its own. The backup's passphrase does not
  // open the stored file, as the last line checks.
  EXPECT_NE(restored.password, original.password);
  EXPECT_NE(restored.created_at, original.created_at);
  EXPECT_EQ(credential_fingerprint(restored.path, restored.password), original.fingerprint);
  EXPECT_EQ(credential_fingerprint(restored.path, "contraseña"), "");
}

TEST_F(OwnKeyTest, RestoreRefusesWhatIsNotThisIssuersBackup) {
  const std::string missing = (root() / "missing.p12").string();
  const fs::path wrong = backup_for("B12345678", "passphrase");
  // A missing file and a wrong passphrase share one reason, so the caller handles both alike.
  for (const auto& [source, passphrase] :
       {std::pair{missing, std::string("passphrase")}, {wrong.string(), std::string("nope")}}) {
    try {
      import_backup("B12345678", source, passphrase, store_.get());
      FAIL();
    } catch (const OwnKeyError& e) {
      EXPECT_EQ(e.reason(), "bad_backup");
      EXPECT_FALSE(std::string(e.what()).empty());
      // The message has to be a text for people and not the reason code repeated.
      EXPECT_NE(std::string(e.what()), "bad_backup");
    }
  }
  auto key = qv::testing::test_key();
  auto cert = qv::testing::make_certificate({}, key);
  write_file(root() / "certs_only.p12", qv::testing::make_p12(nullptr, &cert, "passphrase"));
  EXPECT_EQ(reason_of([&] {
              import_backup("B12345678", (root() / "certs_only.p12").string(), "passphrase",
                            store_.get());
            }),
            "invalid_key: PKCS#12 holds no key or certificate");
  qv::testing::CertSpec no_serial;
  // The ID stands in the common name only. A restore looks for it in the subject's serialNumber,
  // so this backup is taken for another issuer's.
  no_serial.subject = {{"CN", "B12345678"}};
  const fs::path unnamed =
      qv::testing::write_test_p12(root() / "unnamed.p12", "passphrase", no_serial);
  EXPECT_EQ(
      reason_of([&] { import_backup("B12345678", unnamed.string(), "passphrase", store_.get()); }),
      "nif_mismatch: The backup belongs to another issuer");

  // The serial number matches in any form of the tax ID.
  OwnKeyEntry entry = import_backup("B12345678", backup_for("b-1234 5678", "passphrase").string(),
                                    "passphrase", store_.get());
  // Backups from backup_for and this certificate use the same test key, so their fingerprints
  // agree although their subjects differ.
  EXPECT_EQ(entry.fingerprint, fingerprint_of_certificate(cert));
}

TEST_F(OwnKeyTest, DeleteReportsWhetherThereWasAnEntry) {
  fs::create_directories(keys());
  // A file with the issuer's usual name but no entry: delete_ reports false and must leave the
  // file alone.
  write_file(keys() / "own_B12345678.p12", "unrelated");
  EXPECT_FALSE(delete_("B12345678", store_.get()));
  EXPECT_TRUE(fs::exists(keys() / "own_B12345678.p12"));

  nlohmann::ordered_json group;
  // The reverse case, an entry whose file is gone: it is still removed, and delete_ reports true.
  group["A11111111"] = {{"path", (keys() / "gone.p12").string()},
                        {"password", "x"},
                        {"fingerprint", ""},
                        {"created_at", ""}};
  store_->set(std::string(OWN_KEYS_KEY), group);
  EXPECT_TRUE(delete_("a11111111", store_.get()));
  EXPECT_TRUE(store_->get(std::string(OWN_KEYS_KEY)).empty());
}

}  // namespace
}  // namespace qv::services::own_key_service
