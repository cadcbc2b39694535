#include "utils/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string zip_bytes(const std::vector<ZipMember>& members, std::time_t stamp) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw std::runtime_error("the archive could not be created");
  zip_source_keep(buffer.get());  // the archive's reference; ours stays for reading back
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());
    throw std::runtime_error("the archive could not be created");
  }
  for (const ZipMember& member : members) {
    check_member_name(member.name);
    zip_source_t* source =
        zip_source_buffer(archive.get(), member.data.data(), member.data.size(), 0);
    const zip_int64_t index = source == nullptr ? -1
                                                : zip_file_add(archive.get(), member.name.c_str(),
                                                               source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      throw std::runtime_error("the archive member could not be written: " + member.name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive.get(), at, stamp, 0) != 0) {
      throw std::runtime_error("the archive member could not be written: " + member.name);
    }
  }
  if (zip_close(archive.get()) != 0) throw std::runtime_error("the archive could not be written");
  archive.release();  // closed
  zip_stat_t stat;
  if (zip_source_open(buffer.get()) != 0 || zip_source_stat(buffer.get(), &stat) != 0) {
    throw std::runtime_error("the archive could not be read back");
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw std::runtime_error("the archive could not be read back");
  }
  return bytes;
}

void write_zip_atomically(const std::filesystem::path& path,
                          const std::vector<ZipMember>& members) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_file_atomically(path, zip_bytes(members, std::chrono::system_clock::to_time_t(now_utc())));
}

void check_member_name(std::string_view name) {
  const auto refuse = [&](const char* why) {
    throw std::invalid_argument("archive member name " + quoted_prefix(name) + " refused: " + why);
  };
  if (name.empty()) refuse("empty");
  if (name.front() == '/') refuse("absolute");
  for (const char c : name) {
    if (c == '\\') refuse("backslash");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse("control character");
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") refuse("empty, \".\" or \"..\" part");
    start = end + 1;
  }
}

std::string safe_member_name(std::string_view raw, std::string_view fallback) {
  const std::string stripped = strip(raw);
  std::string name;
  bool in_run = false;
  for (char c : stripped) {
    if (safe_char(c)) {
      name += c;
      in_run = false;
    } else if (!in_run) {
      name += '_';
      in_run = true;
    }
  }
  const std::size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return std::string(fallback);
  return name.substr(first, name.find_last_not_of('_') - first + 1);
}

}  // namespace qv::utils
