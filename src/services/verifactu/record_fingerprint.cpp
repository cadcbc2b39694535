/*
 * Finds fingerprints by scanning a record's bytes, without parsing the XML. The last "TipoHuella>"
 * is the landmark: the search runs forward from it for the record's own fingerprint and backward
 * for its predecessor's. A match is a run of exactly 64 hexadecimal digits.
 */
#include "services/verifactu/record_fingerprint.h"

#include <algorithm>
#include <cstddef>

#include "utils/safe_paths.h"
#include "utils/text_case.h"

namespace qv::services {
namespace {

constexpr std::size_t FINGERPRINT_LENGTH = 64;
// The longest record file looked into.
constexpr std::uintmax_t RECORD_FILE_LIMIT = 16u << 20;

bool is_hex(char c) {
  return utils::is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::optional<std::string> record_own_fingerprint(std::string_view bytes) {
  const std::size_t tail = bytes.rfind("TipoHuella>");
  if (tail == std::string_view::npos) return std::nullopt;
  for (std::size_t start = tail; start < bytes.size();) {
    std::size_t end = start;
    while (end < bytes.size() && is_hex(bytes[end])) ++end;
    if (end - start == FINGERPRINT_LENGTH) return std::string(bytes.substr(start, end - start));
    // Resumes after the whole run, so 70 digits in a row are never mistaken for a fingerprint by
    // their last 64. An empty run has end equal to start, and the +1 keeps the loop moving.
    start = std::max(end, start + 1);
  }
  return std::nullopt;
}

std::optional<std::string> record_previous_fingerprint(std::string_view bytes) {
  const std::size_t tail = bytes.rfind("TipoHuella>");
  if (tail == std::string_view::npos) return std::nullopt;
  for (std::size_t end = tail; end > 0;) {
    std::size_t start = end;
    while (start > 0 && is_hex(bytes[start - 1])) --start;
    if (end - start == FINGERPRINT_LENGTH) return std::string(bytes.substr(start, end - start));
    // Mirrors the forward scan: jumps before the run just measured, or back one byte when that run
    // was empty.
    end = std::min(start, end - 1);
  }
  return std::nullopt;
}

std::optional<std::string> record_file_fingerprint(const std::filesystem::path& file) {
  try {
    return record_own_fingerprint(utils::read_regular_file(file, RECORD_FILE_LIMIT));
  } catch (const utils::FileRefused&) {
    return std::nullopt;
  }
}

}  // namespace qv::services
