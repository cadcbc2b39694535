/*
 * Checks that page_scope cuts a page's address down to its folder or origin, and that within_scope
 * accepts only addresses below that prefix.
 */
#include "window/page_scope.h"

#include <gtest/gtest.h>

namespace qv::window {
namespace {

TEST(PageScope, OnlyThePagesOwnFolderOrOrigin) {
  EXPECT_EQ(page_scope("file:///opt/q/web/dist/index.html"), "file:///opt/q/web/dist/");
  EXPECT_EQ(page_scope("http://localhost:5173/login.html"), "http://localhost:5173/");
  // An origin without a path gains its slash, so it gives the same scope as a page on it.
  EXPECT_EQ(page_scope("http://localhost:5173"), "http://localhost:5173/");

  struct Case {
    const char* uri;
    bool inside;
  };
  // The scope ends in a slash, which is what keeps dist2 from matching dist.
  const std::string files = page_scope("file:///opt/q/web/dist/index.html");
  const Case file_cases[] = {
      {"file:///opt/q/web/dist/index.html#/invoices", true},
      {"file:///opt/q/web/dist/assets/app.js", true},
      {"file:///opt/q/web/dist2/index.html", false},
      {"file:///opt/q/web/dist/../../../etc/passwd", false},
      {"file:///opt/q/web/dist/%2E%2E/secret.html", false},
      {"file:///opt/q/web/dist/./index.html", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
  };
  for (const auto& c : file_cases) EXPECT_EQ(within_scope(c.uri, files), c.inside) << c.uri;

  const std::string dev = page_scope("http://localhost:5173/index.html");
  EXPECT_TRUE(within_scope("http://localhost:5173/src/main.tsx?v=1", dev));
  // The port must be followed by the slash, not by more host name.
  EXPECT_FALSE(within_scope("http://localhost:5173.evil.example/", dev));
  EXPECT_FALSE(within_scope("http://localhost:5174/", dev));
  // An empty scope admits nothing, although every string starts with it.
  EXPECT_FALSE(within_scope("anything", ""));
}

}  // namespace
}  // namespace qv::window
