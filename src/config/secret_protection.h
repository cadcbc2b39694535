// Protection of secrets for the current user account: what protect_secret produces can be read
// back only by the same account on the same computer. AES-256-GCM under a random key kept in the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), outside the application data
// folder, so a copied data folder does not carry the key.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::config {

// A secret that cannot be protected or read back. The message never holds the secret.
class SecretProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key file: <configuration folder>/quorvanta/secret.key.
std::filesystem::path secret_key_path();

// Encrypts the bytes; creates the key file on first use. Throws SecretProtectionError.
std::string protect_secret(std::string_view plain);

// Decrypts what protect_secret produced. Throws SecretProtectionError when the key file is
// missing or different (another account or computer) or the bytes were changed.
std::string unprotect_secret(std::string_view protected_bytes);

}  // namespace qv::config
