// A file dialog's filter: a caption and its patterns, and the glob patterns a toolkit is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::api {

struct FileFilter {
  std::string label;    // "PKCS12 files (*.p12;*.pfx)"
  std::string pattern;  // "*.p12;*.pfx": one or more patterns, ";" between them
};

// The filter written as one text, "label (*.a;*.b)": the whole text is the caption and the
// patterns are the ones in its last parentheses; "*" when it has none.
FileFilter file_filter_from_text(std::string_view text);

// The filter's patterns as globs that match without regard to case ("*.n43" -> "*.[nN]43");
// "*.*" is "*", blank patterns are dropped.
std::vector<std::string> glob_patterns(const FileFilter& filter);

}  // namespace qv::api
