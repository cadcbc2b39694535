// Input from outside the program: no error answer echoes a long input whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"

namespace qv::api {
namespace {

class OutsideInput : public Bridge {};

TEST_F(OutsideInput, ErrorAnswersQuoteAShortPrefixOfTheInput) {
  const std::string long_text = "\u00f1" + std::string(1'000'000, 'x');
  const std::string quoted = "\u00f1" + std::string(39, 'x') + "\u2026";
  const struct {
    std::string method;
    json args;
    std::string error;
  } cases[] = {
      {"set_theme", {long_text}, "Unknown theme: " + quoted},
      {"set_language", {long_text}, "Unknown language: " + quoted},
      {"set_default_language", {long_text}, "Unknown language: " + quoted},
      {"set_invoice_template", {long_text}, "Unknown template: " + quoted},
      {long_text, json::array(), "unknown method: " + quoted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.args).value("error", ""), c.error) << c.error;
  }
  EXPECT_EQ(call("set_theme", {"pink"})["error"], "Unknown theme: pink");
}

}  // namespace
}  // namespace qv::api
