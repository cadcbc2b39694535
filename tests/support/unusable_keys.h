// The ways an issuer's own key file can be left unable to sign, each with the words the refusal
// gives for it: another key's file in its place (as a restore of an earlier backup leaves it),
// the file gone, the file damaged.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::testing {

struct UnusableKey {
  const char* name;
  std::function<void()> leave_key;
  const char* reason;
};

// `key_file` is the key the settings name; `other_key` another key's file to put in its place.
inline std::vector<UnusableKey> unusable_keys(const std::filesystem::path& key_file,
                                              const std::filesystem::path& other_key) {
  namespace fs = std::filesystem;
  return {
      {"another key's file in its place",
       [=] { fs::copy_file(other_key, key_file, fs::copy_options::overwrite_existing); },
       "cannot sign"},
      {"its file gone", [=] { fs::remove(key_file); }, "is missing from the keys folder"},
      {"its file damaged", [=] { write_file(key_file, "not a key"); }, "cannot sign"},
  };
}

}  // namespace qv::testing
