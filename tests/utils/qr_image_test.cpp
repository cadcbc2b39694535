/*
 * Data URIs from qr_png_data_uri are checked in two ways. png_bytes first strips the prefix and
 * undoes the Base64; the PNG header is then read directly for size and pixel format, or the image
 * goes to the external zbarimg program, which must read the original text back. Bad arguments must
 * give an empty string instead of a URI. The round trip needs zbarimg on the command path.
 */
#include "utils/qr_image.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "support/test_env.h"

namespace qv::utils {
namespace {

constexpr std::string_view PREFIX = "data:image/png;base64,";

std::string png_bytes(const std::string& uri) {
  EXPECT_EQ(uri.substr(0, PREFIX.size()), PREFIX);
  const std::string encoded = uri.substr(PREFIX.size());
  std::string out(encoded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  EXPECT_GE(length, 0);
  // EVP_DecodeBlock counts the padding as data.
  std::size_t padding = 0;
  while (padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  // For "Zg==" the decoder reports 3 bytes and there are 2 padding characters, so 1 byte is left.
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// Folds in four bytes, most significant first: 00 00 00 5C gives 92. The cast in the loop keeps
// bytes from 0x80 up from being sign-extended over the higher bits. The caller must make sure that
// at + 3 is within the string.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct PngHeader {
  std::uint32_t width, height;
  int bit_depth, color_type;
};

// The offsets follow the fixed start of a PNG: 8 signature bytes, 4 of chunk length, the type at
// 12, then width at 16, height at 20, bit depth at 24 and colour type at 25.
PngHeader header(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {big_endian(png, 16), big_endian(png, 20), static_cast<unsigned char>(png[24]),
          static_cast<unsigned char>(png[25])};
}

class QrImageTest : public qv::testing::IsolatedTest {
 protected:
  std::string decode_with_zbar(const std::string& uri) {
    const auto file = root() / "qr.png";
    qv::testing::write_file(file, png_bytes(uri));
    auto result =
        qv::testing::run_command("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null");
    EXPECT_EQ(result.status, 0) << "zbarimg could not read the code";
    // zbarimg ends its output with a newline that is not part of the code, so exactly one is taken
    // off before the comparison.
    if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }
};

TEST_F(QrImageTest, RoundTripsThroughZbar) {
  const struct {
    std::string text;
    int box_size, border;
  } cases[] = {
      {"https://pay.example.com/l/abc123", 4, 1},
      {"https://pay.example.com/l/abc?amount=12.50&ref=RF18539007547034", 4, 1},
      {"Pago factura nº 12 — José", 3, 2},
      {std::string(600, 'x'), 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string uri = qr_png_data_uri(c.text, c.box_size, c.border);
    // This has to stop the test: png_bytes would throw on an empty string, which is shorter than
    // the prefix it cuts off.
    ASSERT_FALSE(uri.empty());
    EXPECT_EQ(uri.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decode_with_zbar(uri), c.text);
  }
}

TEST_F(QrImageTest, ImageIsOneBitGreyWithModulesOfBoxSize) {
  // One byte fits a version-1 symbol of 21 modules: (21 + 2 * 1) * 4 pixels.
  const PngHeader small = header(png_bytes(qr_png_data_uri("a")));
  EXPECT_EQ(small.width, 92u);
  EXPECT_EQ(small.height, 92u);
  EXPECT_EQ(small.bit_depth, 1);
  EXPECT_EQ(small.color_type, 0);

  const PngHeader scaled = header(png_bytes(qr_png_data_uri("a", 10, 4)));
  EXPECT_EQ(scaled.width, (21u + 8u) * 10u);

  // A longer text needs a larger symbol.
  const PngHeader large = header(png_bytes(qr_png_data_uri(std::string(200, 'a'))));
  EXPECT_GT(large.width, small.width);
  // Undoes the default scale and border to get back to modules. For version 1, 92 / 4 - 2 is 21,
  // and 21 - 17 leaves 4, a multiple of 4.
  EXPECT_EQ((large.width / 4 - 2 - 17) % 4, 0u) << "side must be 17 + 4 * version modules";
}

TEST_F(QrImageTest, AnswersEmptyTextForBadInput) {
  // A QR symbol holds at most 2953 bytes, so 3000 cannot fit. The last row has valid text, but its
  // 23 modules would need 23 million pixels a side.
  const struct {
    const char* what;
    std::string text;
    int box_size, border;
  } cases[] = {
      {"empty text", "", 4, 1},
      {"beyond the largest symbol", std::string(3000, 'x'), 4, 1},
      {"zero box size", "a", 0, 1},
      {"negative border", "a", 4, -1},
      {"image too large", "a", 1000000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qr_png_data_uri(c.text, c.box_size, c.border), "");
  }
}

}  // namespace
}  // namespace qv::utils
