// An invariant's census: the places in src/ that write (or read) its data, found by a pattern
// over the sources, held against the list a test keeps of them, so that a writer the code
// gains without the test making it an act fails the test.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/regex.h"

namespace qv::testing {

// How many times `pattern` matches each file under src/ (paths relative to src/, only files
// with at least one match). The sources are read with their string literals joined, as the
// compiler joins adjacent ones, so a statement split over several lines is matched whole.
std::map<std::string, int> source_census(const utils::Regex& pattern);

// The files whose count differs from `known`, one line each ("file: known N, found M"), for
// the message of a failed census; empty when the code and the list agree.
std::string census_differences(const std::map<std::string, int>& known,
                               const std::map<std::string, int>& found);

}  // namespace qv::testing
