#include "config/placeholders.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(FillPlaceholders, ReplacesLiterallyInOnePass) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Close year {year} first.", "Close year 2024 first."},
      {"{name}/{name}", "Ann {address}/Ann {address}"},  // a value is never filled again
      {"{nif} at {address}", "B1 at Main St {name}"},
      {"{unknown} {year", "{unknown} {year"},
      {"{{year}}", "{2024}"},
      {"{", "{"},
      {"", ""},
      {"{%s} {0} {year}%", "{%s} {0} 2024%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, {{"year", "2024"},
                                         {"name", "Ann {address}"},
                                         {"nif", "B1"},
                                         {"address", "Main St {name}"}}),
              c.expected)
        << c.text;
  }
}

TEST(FillPlaceholders, MissingValueLeavesThePlaceholder) {
  EXPECT_EQ(fill_placeholders("{n} invoices", {}), "{n} invoices");
  EXPECT_EQ(fill_placeholders("{n} invoices", {{"n", ""}}), " invoices");
}

}  // namespace
}  // namespace qv::config
