// The removal rule of the hub: which stored invoices an installation may remove.
#pragma once

#include <optional>
#include <string>

namespace qv::utils::sqlite {
class KeptStatements;
}

namespace qv::hub {

// Why the stored invoice `uid` may not be removed: "chain_continued" when another record follows
// it (only the head of a chain goes; a record another follows stays its link),
// "already_rectified" when rectificatives name it (without it their chain bills past zero, and
// its number would be issued again); none when it may go.
std::optional<std::string> removal_refusal(utils::sqlite::KeptStatements& kept,
                                           const std::string& tenant_id, const std::string& uid);

}  // namespace qv::hub
