// The archives a store's splits emptied it into, as a restore sees them: followed from the
// store's note of its last split, each archive noting the one before it, to the first one that
// is nowhere to be had; and what one archive holds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

struct ArchiveTrail {
  std::vector<std::filesystem::path> found;  // newest first
  std::optional<std::string> lacking;        // the first archive noted that is not found
};

// Where an archive of that name is; none when nowhere.
using FindArchive = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

// The archives the splits of the store `db` emptied it into, through `find`: each found one's
// own note leads on, and the trail ends at a store or archive that notes none, at a name noted
// twice, or at the first archive `find` has not. A file that cannot be read notes none.
ArchiveTrail follow_archives(const std::filesystem::path& db, const FindArchive& find);

// {file, invoice_count} of an archive (its file name and the invoices it holds, anchors left
// out); invoice_count is null for a file that cannot be read as an archive.
json archive_summary(const std::filesystem::path& archive);

}  // namespace qv::services
