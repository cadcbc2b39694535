// The fingerprint a record file names as its own, which tells whose record a file is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::services {

// The first fingerprint after the record's TipoHuella, which its tail writes just before it;
// its predecessor's, written in its chaining before that, is another record's. None when the
// bytes hold no such fingerprint.
std::optional<std::string> record_own_fingerprint(std::string_view bytes);
// The fingerprint of the record's predecessor: the last one its chaining writes before the tail.
// None for the first record of a chain, or bytes that hold no such fingerprint.
std::optional<std::string> record_previous_fingerprint(std::string_view bytes);
// The fingerprint the regular file `file` names as its own; none for a file that holds none, is
// no regular file, or is too large (16 MiB) to be a record file.
std::optional<std::string> record_file_fingerprint(const std::filesystem::path& file);

}  // namespace qv::services
