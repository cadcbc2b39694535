#include "utils/pdf_tokens.h"

#include <gtest/gtest.h>
#include <podofo/podofo.h>

#include <cstring>
#include <optional>
#include <string>

namespace qv::utils::pdf {
namespace {

// What the library's tokenizer reads from the text where it expects a number (an object stream's
// table), and as a value: none where it reads no integer.
std::optional<long long> library_listed(const std::string& text) {
  try {
    PoDoFo::PdfTokenizer tokenizer(text.data(), text.size());
    return tokenizer.GetNextNumber();
  } catch (const PoDoFo::PdfError&) {
    return std::nullopt;
  }
}

std::optional<long long> library_value(const std::string& text) {
  try {
    PoDoFo::PdfTokenizer tokenizer(text.data(), text.size());
    PoDoFo::PdfVariant value;
    tokenizer.GetNextVariant(value, nullptr);
    if (value.IsNumber()) return value.GetNumber();
  } catch (const PoDoFo::PdfError&) {
  }
  return std::nullopt;
}

// The checks before the library parses a file read each token as the library does.
TEST(PdfTokens, NumbersAndNamesReadAsTheLibraryReadsThem) {
  for (const char* token : {"0",
                            "12",
                            "+0",
                            "+3",
                            "-7",
                            "0.0",
                            "0x",
                            "0abc",
                            "00-6",
                            "1-2",
                            "+-",
                            "+",
                            "-",
                            "12.5",
                            ".5",
                            "abc",
                            "null",
                            "true",
                            "99999999999999999999",
                            "-99999999999999999999"}) {
    EXPECT_EQ(listed_number(token), library_listed(token)) << token;
    EXPECT_EQ(integer_value(token), library_value(token)) << token;
  }
  for (const char* raw : {"Encrypt", "Encr#79pt", "#45#6E#63#72#79#70#74", "Encrypt#5F", "A#20B"}) {
    const std::string text = std::string("/") + raw;
    PoDoFo::PdfTokenizer tokenizer(text.data(), text.size());
    PoDoFo::PdfVariant name;
    tokenizer.GetNextVariant(name, nullptr);
    EXPECT_EQ(name_text(raw), name.GetName().GetName()) << raw;
  }
}

}  // namespace
}  // namespace qv::utils::pdf
