// Which addresses belong to the program's own page: everything below the start page's folder
// for a file address, the same origin for a web address (the development server).
#pragma once

#include <string>
#include <string_view>

namespace qv::window {

// "file:///opt/q/web/dist/index.html" -> "file:///opt/q/web/dist/";
// "http://localhost:5173/index.html" -> "http://localhost:5173/".
std::string page_scope(std::string_view start_url);

// Whether `uri` lies in `scope`; an address with dot segments (plain or percent-encoded) never
// does, so it cannot climb out of the folder.
bool within_scope(std::string_view uri, std::string_view scope);

}  // namespace qv::window
