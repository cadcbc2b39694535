/*
 * Derives a prefix ending in a slash from a start address that has a scheme, and tests other
 * addresses against it by plain text comparison.
 */
#include "window/page_scope.h"

#include <algorithm>
#include <cctype>

namespace qv::window {
namespace {

// A "." or ".." path segment, also written %2e / %2E.
bool has_dot_segment(std::string_view uri) {
  // Only the path counts: "/a?x=/../b" has no dot segment, as its dots stand in the query.
  std::string lowered(uri.substr(0, uri.find_first_of("?#")));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view dot : {"/./", "/../", "/%2e/", "/%2e%2e/", "/.%2e/", "/%2e./"}) {
    if (lowered.find(dot) != std::string::npos) return true;
  }
  for (std::string_view end : {"/.", "/..", "/%2e", "/%2e%2e", "/.%2e", "/%2e."}) {
    if (lowered.size() >= end.size() && lowered.ends_with(end)) return true;
  }
  return false;
}

}  // namespace

std::string page_scope(std::string_view start_url) {
  std::string url(start_url);
  if (url.rfind("file://", 0) == 0) return url.substr(0, url.rfind('/') + 1);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto path_start = url.find('/', scheme_end + 3);
  return path_start == std::string::npos ? url + "/" : url.substr(0, path_start + 1);
}

bool within_scope(std::string_view uri, std::string_view scope) {
  return !scope.empty() && uri.starts_with(scope) && !has_dot_segment(uri);
}

}  // namespace qv::window
