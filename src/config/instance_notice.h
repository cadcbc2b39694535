// Where the single-instance guard's notice takes its texts: the stored language and the
// interface string table.
#pragma once

#include "utils/single_instance.h"

namespace qv::config {

// The `language` setting through normalize_language (read afresh at each call), and the
// already_running_title / already_running_body strings of a language, the Spanish ones for a
// language without a map. Both may throw; already_running_notice handles that.
utils::single_instance::NoticeSource already_running_notice_source();

}  // namespace qv::config
