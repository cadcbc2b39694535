/*
 * Drives zlib's streaming inflate round by round, growing the output by at most 64 KiB each time,
 * so memory follows what the data really yields. The loop ends at the limit, at the end of the
 * stream or when zlib can make no more progress.
 */
#include "utils/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace qv::utils {

std::string inflate_bounded(std::string_view data, std::size_t limit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw InflateError("cannot start inflating");
  std::string out;
  constexpr std::size_t CHUNK = 1 << 16;
  std::size_t offset = 0;
  int status = Z_OK;
  while (out.size() < limit && status != Z_STREAM_END) {
    if (stream.avail_in == 0 && offset < data.size()) {
      // zlib counts its input in an unsigned int, so longer data is handed over in several pieces.
      const std::size_t take = std::min<std::size_t>(data.size() - offset, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      stream.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    const std::size_t before = out.size();
    // With a limit of 100000 the first round offers 65536 bytes of room and the second 34464.
    const std::size_t room = std::min(CHUNK, limit - before);
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + room - stream.avail_out);
    if (status == Z_BUF_ERROR) break;  // the data ended early: no progress is possible
    if (status != Z_OK && status != Z_STREAM_END) {
      const std::string message = stream.msg != nullptr ? stream.msg : "corrupt deflate data";
      inflateEnd(&stream);
      throw InflateError(message);
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace qv::utils
