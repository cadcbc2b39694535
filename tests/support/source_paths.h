// Where the tests find the source tree's own files: the fixtures and the repository root.
#pragma once

#include <string>

namespace qv::testing {

// The repository's root folder.
std::string source_dir();

// The folder of the small input files made for the tests (tests/fixtures).
std::string fixture_dir();

}  // namespace qv::testing
