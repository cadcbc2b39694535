#include "utils/document_reference.h"

#include <gtest/gtest.h>

namespace qv::utils {
namespace {

// Every writing of one number a person or a program may produce reads as the same key; a
// different number never does.
TEST(DocumentReference, OneKeyForEveryWritingOfANumber) {
  struct Case {
    const char* what;
    const char* written;
    const char* key;
  };
  const Case cases[] = {
      {"as stored", "F1-2026-000001", "F1-2026-000001"},
      {"lower case and spaces around", " f1-2026-000001\t", "F1-2026-000001"},
      {"a zero-width space first", "\u200BF1-2026-000001", "F1-2026-000001"},
      {"a zero-width joiner, a soft hyphen and a byte-order mark inside",
       "F1\u200D-2026\u00AD-\uFEFF000001", "F1-2026-000001"},
      {"a no-break space and an ideographic space", "F1-2026\u00A0-\u3000000001", "F1-2026-000001"},
      {"full-width letters and digits", "\uFF26\uFF11-\uFF12\uFF10\uFF12\uFF16-000001",
       "F1-2026-000001"},
      {"a word joiner and a left-to-right mark", "F1-2026-\u2060000001\u200E", "F1-2026-000001"},
      {"another number", "F1-2026-000010", "F1-2026-000010"},
      {"a Cyrillic look-alike stays itself", "\u04251-2026", "\u04251-2026"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reference_key(c.written), c.key) << c.what;
}

}  // namespace
}  // namespace qv::utils
