#include "config/secret_protection.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/test_env.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SecretProtectionTest : public testing::IsolatedTest {};

TEST_F(SecretProtectionTest, RoundTripsAnyBytesWithoutShowingThem) {
  const std::string secrets[] = {
      "",
      "hunter2",
      "contrase\xc3\xb1"
      "a \xf0\x9f\x94\x91",
      std::string("nul\0inside", 10),
      std::string(5000, 'k'),
  };
  for (const std::string& secret : secrets) {
    std::string first = protect_secret(secret);
    std::string second = protect_secret(secret);
    EXPECT_NE(first, second) << "a fresh nonce for every protection";
    if (secret.size() > 3) {
      EXPECT_EQ(first.find(secret), std::string::npos);
    }
    EXPECT_EQ(unprotect_secret(first), secret);
    EXPECT_EQ(unprotect_secret(second), secret);
  }
}

TEST_F(SecretProtectionTest, KeyFileIsPrivateAndOutsideTheDataFolder) {
  protect_secret("x");
  fs::path key = secret_key_path();
  EXPECT_EQ(key, config_home() / "quorvanta" / "secret.key");
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // Nothing but the key is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretProtectionTest, ConfigFolderFallsBackToHome) {
  testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(secret_key_path(), root() / "home" / ".config" / "quorvanta" / "secret.key");
  std::string blob = protect_secret("pw");
  EXPECT_TRUE(fs::exists(root() / "home" / ".config" / "quorvanta" / "secret.key"));
  EXPECT_EQ(unprotect_secret(blob), "pw");
}

TEST_F(SecretProtectionTest, ConfigFolderWithoutHomeIsTheAccountsOwn) {
  testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  testing::ScopedEnv no_home("HOME", nullptr);
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(secret_key_path(), fs::path(account->pw_dir) / ".config" / "quorvanta" / "secret.key");
}

TEST_F(SecretProtectionTest, OtherKeyMissingKeyAndChangedBytesAreRefused) {
  std::string blob = protect_secret("s3cret");

  std::string tampered = blob;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_THROW(unprotect_secret(tampered), SecretProtectionError);
  EXPECT_THROW(unprotect_secret(blob.substr(0, 10)), SecretProtectionError);

  // Another computer: another configuration folder with a key of its own.
  testing::ScopedEnv other("XDG_CONFIG_HOME", (root() / "other-machine").c_str());
  protect_secret("creates the other key");
  EXPECT_THROW(unprotect_secret(blob), SecretProtectionError);

  // A lost key is not replaced by reading.
  fs::remove_all(root() / "other-machine");
  try {
    unprotect_secret(blob);
    FAIL() << "expected a refusal";
  } catch (const SecretProtectionError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root() / "other-machine"));
}

TEST_F(SecretProtectionTest, KeyFileThatIsALinkOrDamagedIsRefused) {
  fs::create_directories(config_home() / "quorvanta");
  testing::write_file(root() / "elsewhere.key", std::string(32, 'a'));
  fs::create_symlink(root() / "elsewhere.key", secret_key_path());
  EXPECT_THROW(protect_secret("x"), SecretProtectionError);

  fs::remove(secret_key_path());
  testing::write_file(secret_key_path(), "short");
  EXPECT_THROW(protect_secret("x"), SecretProtectionError);
}

TEST_F(SecretProtectionTest, ThreadsCreatingTheKeyAtOnceAgreeOnOne) {
  std::vector<std::string> blobs(16);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back(
          [&blobs, i] { blobs[i] = protect_secret("value " + std::to_string(i)); });
    }
  }
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(unprotect_secret(blobs[i]), "value " + std::to_string(i));
  }
}

}  // namespace
}  // namespace qv::config
