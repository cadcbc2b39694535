// A store's content as sqlite3's .dump writes it, for tests that compare a store before and
// after: the schema version the start last found the kept figures' fingerprint at is left out
// (a start on a copy, or after another writer of the schema, records its own), the fingerprint
// kept.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace qv::testing {

// The dump of the store at `db`, its lines sorted when `sorted`.
inline std::string store_dump(const std::filesystem::path& db, bool sorted) {
  return run_command("sqlite3 '" + db.string() +
                     "' .dump | sed \"s/^\\(INSERT INTO kept_figures_schema VALUES(1,'[0-9a-f]*',"
                     "'\\)[0-9]* /\\1/\"" +
                     (sorted ? " | LC_ALL=C sort" : ""))
      .output;
}

}  // namespace qv::testing
