// QR codes as black-on-white images, PNG bytes and PNG images inside data URIs, for documents
// built as HTML.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::utils {

// A square 1-bit image, rows packed most significant bit first; a set bit is white.
struct QrBitmap {
  int side = 0;
  std::size_t stride = 0;
  std::vector<unsigned char> pixels;
};

// The QR code (error correction M, smallest version) of the whole of `url`: each module
// `box_size` pixels wide, with a quiet zone of `border` modules on every side. Throws on a text
// beyond the largest symbol or a size out of range.
QrBitmap qr_bitmap(const std::string& url, int box_size, int border);

// The image as PNG bytes (1-bit grey); throws when the PNG writer fails.
std::string png_bytes(const QrBitmap& bitmap);

// "data:image/png;base64,..." of a black-on-white 1-bit QR code (error correction M, smallest
// version) of the whole of `url`: each module `box_size` pixels wide, with a quiet zone of
// `border` modules on every side. Answers the empty text for an empty `url` and, after logging,
// on any failure (a text beyond the largest symbol, a size out of range).
std::string qr_png_data_uri(const std::string& url, int box_size = 4, int border = 1);

}  // namespace qv::utils
