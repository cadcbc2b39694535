/*
 * Counts the matches of a pattern in each source file and words the differences between two such
 * counts. The census walks the tree, reads each file whole and closes the seams between split
 * literals before matching; the comparison works on the two maps alone and touches no files.
 */
#include "support/source_census.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/source_paths.h"

namespace qv::testing {

namespace {

// The text with each run of adjacent string literals ("a" "b", across lines) joined into one.
std::string literals_joined(const std::string& text) {
  // The seam must hold a line break: a literal ending one line and another opening the next become
  // one, so "ab" newline "cd" reads "abcd".
  static const utils::Regex seam("\"\\s*\\n\\s*\"", {.multiline = true});
  return seam.replace_all(text, "");
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::map<std::string, int> source_census(const utils::Regex& pattern) {
  const std::filesystem::path root = std::filesystem::path(source_dir()) / "src";
  std::map<std::string, int> found;
  // A missing root throws here instead of giving an empty census.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    const std::string text = literals_joined(read_whole(entry.path()));
    const int count = static_cast<int>(pattern.find_all(text).size());
    if (count > 0) found[std::filesystem::relative(entry.path(), root).string()] = count;
  }
  return found;
}

std::string census_differences(const std::map<std::string, int>& known,
                               const std::map<std::string, int>& found) {
  // The union of both key sets, so a file on one side only is still compared, once and in sorted
  // order.
  std::set<std::string> files;
  for (const auto& [file, count] : known) files.insert(file);
  for (const auto& [file, count] : found) files.insert(file);
  std::string lines;
  for (const std::string& file : files) {
    const auto was = known.find(file);
    const auto is = found.find(file);
    // Absence counts as 0: known {a.cpp: 2} against an empty census gives "a.cpp: known 2, found
    // 0".
    const int known_count = was == known.end() ? 0 : was->second;
    const int found_count = is == found.end() ? 0 : is->second;
    if (known_count == found_count) continue;
    lines += file + ": known " + std::to_string(known_count) + ", found " +
             std::to_string(found_count) + "\n";
  }
  return lines;
}

}  // namespace qv::testing
