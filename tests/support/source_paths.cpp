#include "support/source_paths.h"

// The folders come from the build only here, so that no other object depends on where the
// checkout lies.
namespace qv::testing {

std::string source_dir() { return QV_SOURCE_DIR; }

std::string fixture_dir() { return QV_FIXTURE_DIR; }

}  // namespace qv::testing
