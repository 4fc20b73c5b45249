#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "page_assets.h"

namespace vel::shell {
namespace {

std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(VEL_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EveryPageFileDecodesToItsSource) {
  struct Case {
    const char* key;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/pipe.js", "pipe.js", "text/javascript; charset=utf-8"},
      {"/logo.png", "logo.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = load_asset(c.key);
    ASSERT_TRUE(a);
    const std::string src = read_ui(c.file);
    ASSERT_FALSE(src.empty());
    EXPECT_EQ(a->bytes, src);
    EXPECT_EQ(a->content_type, c.type);
    // Only the page itself carries the policy.
    EXPECT_EQ(!a->csp.empty(), std::string(c.key) == "/index.html");
  }
}

TEST(PageAssets, RootIsThePageAndUnknownPathsAreNotServed) {
  auto root = load_asset("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes, read_ui("index.html"));
  for (const char* p : {"/nope.js", "/../app.js", "/ui/app.js", "app.js", "/index.html/", "/APP.JS"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(load_asset(p));
  }
}

TEST(PageAssets, PolicyKeepsThePageToItsOwnFiles) {
  EXPECT_EQ(page_csp(),
            "default-src 'self' velantra:; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src velantra:");
}

}  // namespace
}  // namespace vel::shell
