// QR codes as PNG images inside data URIs, for documents built as HTML.
#pragma once

#include <string>

namespace qv::utils {

// "data:image/png;base64,..." of a black-on-white 1-bit QR code (error correction M, smallest
// version) of the whole of `url`: each module `box_size` pixels wide, with a quiet zone of
// `border` modules on every side. Answers the empty text for an empty `url` and, after logging,
// on any failure (a text beyond the largest symbol, a size out of range).
std::string qr_png_data_uri(const std::string& url, int box_size = 4, int border = 1);

}  // namespace qv::utils
