#include "utils/pkcs12.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;
using qv::testing::CertSpec;
using qv::testing::make_certificate;
using qv::testing::make_p12;
using qv::testing::test_key;
using qv::testing::write_file;

class Pkcs12FileTest : public qv::testing::IsolatedTest {
 protected:
  fs::path path() const { return root() / "signing.p12"; }
  // Writes a credential whose certificate names `cn`; answers the certificate's DER.
  std::string write_credential(const fs::path& where, const std::string& cn,
                               const std::string& password) {
    auto key = test_key();
    auto cert = make_certificate(CertSpec{.subject = {{"CN", cn}}}, key);
    write_file(where, make_p12(&key, &cert, password));
    return certificate_der(cert);
  }
};

TEST_F(Pkcs12FileTest, OneDecodingServesEveryCallUntilTheFileChanges) {
  write_credential(path(), "FIRST", "clave");
  const auto first = load_pkcs12_file(path().string(), "clave");
  ASSERT_TRUE(first->key && first->certificate);
  EXPECT_EQ(load_pkcs12_file(path().string(), "clave"), first);

  struct Case {
    std::string name;
    std::string cn;
    // Puts the written file in place of path() after it was written at `written`.
    std::function<void(const fs::path& written)> place;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, longer", "SECOND-LONGER", [&](const fs::path&) {}},
      {"same size, another time", "THIRD-LONGER!",
       [&](const fs::path&) {
         // Written within one tick of the clock, the time could be the same: set it apart.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
       }},
      {"replaced by another file", "FOURTH-LONGER",
       [&](const fs::path& written) { fs::rename(written, path()); }},
  };
  auto previous = first;
  for (const Case& c : cases) {
    const fs::path written = c.name == "replaced by another file" ? root() / "new.p12" : path();
    const std::string der = write_credential(written, c.cn, "clave");
    c.place(written);
    const auto loaded = load_pkcs12_file(path().string(), "clave");
    EXPECT_NE(loaded, previous) << c.name;
    EXPECT_EQ(certificate_der(loaded->certificate), der) << c.name;
    EXPECT_EQ(load_pkcs12_file(path().string(), "clave"), loaded) << c.name;
    previous = loaded;
  }
}

TEST_F(Pkcs12FileTest, PasswordsAndFailuresAreNeverKept) {
  write_credential(path(), "KEPT", "clave");
  const auto good = load_pkcs12_file(path().string(), "clave");
  // A wrong password is refused every time, and leaves the good credential in place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(load_pkcs12_file(path().string(), "otra"), CryptoError);
  }
  EXPECT_EQ(load_pkcs12_file(path().string(), "clave"), good);

  // The same file under a new password (the setting changed): decoded under that one only.
  const std::string der = write_credential(path(), "RENEWED", "nueva");
  EXPECT_THROW(load_pkcs12_file(path().string(), "clave"), CryptoError);
  EXPECT_EQ(certificate_der(load_pkcs12_file(path().string(), "nueva")->certificate), der);

  fs::remove(path());
  EXPECT_THROW(load_pkcs12_file(path().string(), "nueva"), fs::filesystem_error);
}

}  // namespace
}  // namespace qv::utils
