/*
 * Encodes a text as a QR symbol, paints it into a packed 1-bit bitmap and writes that as a PNG
 * held in memory. qr_png_data_uri runs the whole chain: qr_bitmap checks its arguments, encodes
 * and calls draw, then png_bytes has write_png collect the output in a PngSink. The inner steps
 * report failure by throwing, and only qr_png_data_uri turns that into a log entry and an empty
 * result. The bitmap layout is the one PNG uses for 1-bit grey, so rows pass through unconverted.
 */
#include "utils/qr_image.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/base64.h"
#include "utils/logging.h"

namespace qv::utils {
namespace {

// Larger images are refused rather than allocated.
constexpr std::int64_t MAX_IMAGE_SIDE = 16384;

// The symbol is allocated by libqrencode and has to go back through its own free function.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

QrBitmap draw(const QRcode& code, int box_size, int border) {
  // Computed in 64 bits because box_size times border can exceed an int, and compared with the
  // limit before any allocation. A 21-module symbol with box_size 4 and border 1 gives (21 + 2) *
  // 4 = 92 pixels.
  const std::int64_t side =
      (static_cast<std::int64_t>(code.width) + 2 * std::int64_t{border}) * std::int64_t{box_size};
  if (side > MAX_IMAGE_SIDE) {
    throw std::invalid_argument("image of " + std::to_string(side) +
                                " pixels per side is too large");
  }
  QrBitmap bitmap;
  bitmap.side = static_cast<int>(side);
  // Rounds up to whole bytes: 92 pixels take 12 bytes, whose last 4 bits are padding.
  bitmap.stride = (static_cast<std::size_t>(side) + 7) / 8;
  // Starts all white, so the quiet zone and the light modules need no drawing.
  bitmap.pixels.assign(bitmap.stride * static_cast<std::size_t>(side), 0xFF);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      // Only the lowest bit of a module says whether it is dark; libqrencode uses the others to
      // mark the module's role.
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      const int top = (y + border) * box_size;
      const int left = (x + border) * box_size;
      for (int py = top; py < top + box_size; ++py) {
        unsigned char* row = &bitmap.pixels[static_cast<std::size_t>(py) * bitmap.stride];
        for (int px = left; px < left + box_size; ++px) {
          // Clears one pixel, leftmost in the highest bit: pixel 10 is in byte 1 under the mask
          // 0x20.
          row[px / 8] &= static_cast<unsigned char>(~(0x80u >> (px % 8)));
        }
      }
    }
  }
  return bitmap;
}

// Serves libpng as both output target and error target. The zeroed buffer is filled to at most one
// byte less than its size, so the message stays terminated.
struct PngSink {
  std::string bytes;
  char error[256] = {};
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<char*>(data), length);
}

// Has nothing to flush, but must be passed: given none, libpng may fall back to its own, which
// treats the output pointer as a FILE.
void png_flush(png_structp) {}

// libpng requires its error handler not to return. The message is copied first, then the jump
// lands at the setjmp in write_png.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::strncpy(sink->error, message, sizeof sink->error - 1);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing in this frame needs a destructor.
bool write_png(const QrBitmap& bitmap, PngSink& sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_ignore_warning);
  if (png == nullptr) {
    std::strncpy(sink.error, "cannot create the PNG writer", sizeof sink.error - 1);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A later libpng error comes back to this line with a nonzero setjmp and so reaches the cleanup.
  // png and info must not be changed between here and the last write, or their values would be
  // indeterminate after the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (sink.error[0] == '\0') std::strncpy(sink.error, "PNG writer failed", sizeof sink.error - 1);
    return false;
  }
  png_set_write_fn(png, &sink, png_append, png_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.side),
               static_cast<png_uint_32>(bitmap.side), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < bitmap.side; ++y) {
    png_write_row(png, &bitmap.pixels[static_cast<std::size_t>(y) * bitmap.stride]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

QrBitmap qr_bitmap(const std::string& url, int box_size, int border) {
  if (box_size < 1) throw std::invalid_argument("box_size must be at least 1");
  if (border < 0) throw std::invalid_argument("border must not be negative");
  // Far beyond any symbol's capacity; also keeps the length within an int.
  if (url.size() > 65536) throw std::length_error("text exceeds the largest QR symbol");
  // Cleared so that an ERANGE left by an earlier call is not taken for a text that is too long.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(url.size()),
                        reinterpret_cast<const unsigned char*>(url.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    // Saved before the message is built, as allocating strings may change errno.
    const int error = errno;
    throw std::runtime_error(error == ERANGE
                                 ? "text of " + std::to_string(url.size()) +
                                       " bytes exceeds the largest QR symbol"
                                 : std::string("QR encoder failed: ") + std::strerror(error));
  }
  return draw(*code, box_size, border);
}

std::string png_bytes(const QrBitmap& bitmap) {
  PngSink sink;
  if (!write_png(bitmap, sink)) throw std::runtime_error(sink.error);
  return sink.bytes;
}

std::string qr_png_data_uri(const std::string& url, int box_size, int border) {
  if (url.empty()) return {};
  try {
    return "data:image/png;base64," + base64_encode(png_bytes(qr_bitmap(url, box_size, border)));
  } catch (const std::exception& e) {
    get_logger("utils.qr_utils")->error("QR generation failed (non-fatal): {}", e.what());
    return {};
  }
}

}  // namespace qv::utils
