// Where a file is today whose path a stored row or setting holds. What the store keeps of a place
// in the data folder is its path relative to that folder (to_stored), so the folder can be moved
// or restored on another installation; every reader turns it back into today's path through
// resolve_stored, which also finds rows of before that hold an absolute path of another data
// folder. A place outside the data folder is kept as the user chose it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// What a row keeps for `path`: its path relative to the data folder (with "/" between the parts)
// when it lies there, else, for an absolute path of another data folder (relative_form), the
// same place relative to this one; any other path as given, surrounding blanks removed.
std::string to_stored(std::string_view path);

// The relative form of an absolute stored path that names a place of a data folder: this one
// (links resolved), or another one, moved or left on another installation, by the part of the
// path from one of a data folder's own folders ("invoices", "keys", ...) right below a folder
// named "data" on; none for every other path, and never a place outside the data folder.
std::optional<std::string> relative_form(std::string_view stored);

// Today's path of what a row keeps as `stored`: a relative path in the data folder (none when it
// would leave it); an absolute one of another data folder where relative_form places it; any
// other as kept. The empty text for an empty one.
std::string resolve_stored(std::string_view stored);

}  // namespace qv::config
