// The start's upgrade of the file paths the store's rows keep: an absolute path of a place in a
// data folder (this one, or the one a moved or restored store was written in) becomes the
// path relative to it, as every write keeps it since (config::to_stored).
#pragma once

#include "utils/sqlite_db.h"

namespace qv::services::stored_path_upgrade {

// Rewrites, in one transaction, every absolute stored path of the store's own rows (not those
// another store replicated here) that config::relative_form places in the data folder; paths
// outside it stay as they are. The number of paths rewritten. Only
// for the data folder's own store (the relative form is the data folder's).
int make_relative(utils::sqlite::Connection& conn);

}  // namespace qv::services::stored_path_upgrade
