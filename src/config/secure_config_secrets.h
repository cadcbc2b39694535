// The secrets of the settings file: the values at SECRET_PATHS, plain in memory and protected
// in the file as {"protected": "<Base64 of protect_secret of the UTF-8 text>"}.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::config::settings_secrets {

// A concrete place of a secret: the member names from the top level down.
using SecretPath = std::vector<std::string>;

// Protected objects that could not be read at the last load (another account or computer, a
// lost key file). They are written back unchanged while their place holds the empty text.
using PreservedSecrets = std::map<SecretPath, json>;

std::string describe(const SecretPath& path);

// Replaces every protected object of a loaded file by its plain text. One that cannot be read
// becomes the empty text and is kept in `preserved`; answers the places of those.
std::vector<SecretPath> unprotect_loaded(json& root, PreservedSecrets& preserved);

// The form of the map for the file: non-empty texts at secret places protected, the empty text
// where a preserved object stands given back as that object. Throws SecretProtectionError.
json file_form(const json& root, const PreservedSecrets& preserved);

// Forgets preserved objects whose place no longer holds the empty text (the secret was set
// again or removed).
void prune(PreservedSecrets& preserved, const json& root);

}  // namespace qv::config::settings_secrets
