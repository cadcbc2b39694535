// The purchases tables in the store's database: suppliers, their delivery notes and the notes'
// lines.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Creates suppliers, delivery_notes, delivery_note_lines and their four indexes when missing;
// never alters an existing table and does not commit. Errors propagate.
void init_purchases_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
