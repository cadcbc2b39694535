// What a batch import reads: the picked files, the supported files of picked folders and the
// entries of picked ZIP archives (extracted into one staging folder under limits tested on the
// declared sizes), as a flat list of sources and the errors of what cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services::spending_import {

inline constexpr std::size_t MAX_SOURCES = 500;
inline constexpr std::uintmax_t MAX_FILE_BYTES = 31457280;
inline constexpr std::uintmax_t MAX_ZIP_TOTAL = 209715200;
inline constexpr std::uintmax_t MAX_ZIP_RATIO = 100;
inline constexpr std::string_view STAGING_PREFIX = "quorvanta_import_";

struct Source {
  std::string origin;  // the picked file, or the ZIP that held the entry
  std::string name;    // the base name, or "<zip name>/<entry name>"
  std::string path;    // the file to read: the origin, or the entry's staged copy
  bool sheet() const;
};

struct CollectionError {
  std::string origin;
  std::string name;
  std::string reason;
  std::string detail;  // the failure's text for "bad_zip", else ""
};

struct Collection {
  std::vector<Source> sources;
  std::vector<CollectionError> errors;
  std::string staging;  // "" when no ZIP reached extraction
  // ZIPs holding entries passed over for their kind: never complete imports of their origin.
  std::vector<std::string> incomplete;
};

// The sources of a pick in its order: folders listed (one level, sorted by lower-cased name), ZIP
// entries staged, at most MAX_SOURCES. A failure of the staging folder or of the reader beyond
// one entry throws, after the staging folder is removed.
Collection collect(const std::vector<std::string>& paths);

// The lower-cased extension of the last path component, "" without one.
std::string extension(std::string_view path);
// A listing or ZIP name left out: empty last component, a dot file, "~$" lock files, __MACOSX.
bool skipped(std::string_view name);

// Whether `path` is a staging folder a collection of this process made and nobody has removed.
bool own_staging(const std::string& path);
// Forgets a staging folder once it is removed.
void forget_staging(const std::string& path);

}  // namespace qv::services::spending_import
