/*
 * Compares what load_asset serves with the source files under VEL_UI_DIR, read from disk by
 * read_ui. The page script has no single source, so its test rebuilds it from app.js, the views
 * that view_order lists and start.js, glued together with join. The remaining tests check the
 * other page files, paths that must not be served and the exact policy text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "page_assets.h"

namespace vel::shell {
namespace {

// A file that cannot be opened reads as an empty string, which is why callers assert that a source
// is not empty before comparing.
std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(VEL_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The view files named by ui/views/order.txt, in order (comments and blank lines skipped).
std::vector<std::string> view_order() {
  std::istringstream in(read_ui("views/order.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    // On a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Adds a newline only where one is missing, so a file's last line cannot run into the next file.
// The served script is compared byte for byte, so its joining must follow the same rule.
void join(std::string& to, const std::string& part) {
  if (!to.empty() && to.back() != '\n') to += '\n';
  to += part;
}

TEST(PageAssets, PageScriptIsTheShellThenEachViewInOrderThenStart) {
  const auto views = view_order();
  ASSERT_FALSE(views.empty());
  std::string want = read_ui("app.js");
  for (const auto& v : views) {
    const std::string src = read_ui("views/" + v);
    ASSERT_FALSE(src.empty()) << v;
    join(want, src);
  }
  join(want, read_ui("start.js"));
  auto a = load_asset("/app.js");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, want);
  EXPECT_EQ(a->content_type, "text/javascript; charset=utf-8");
  EXPECT_TRUE(a->csp.empty());
  // A view file left out of the list would silently never load.
  for (const auto& e : std::filesystem::directory_iterator(std::string(VEL_UI_DIR) + "/views")) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".js") continue;
    EXPECT_NE(std::find(views.begin(), views.end(), name), views.end()) << name << " is not in views/order.txt";
  }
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
  // Keys match exactly: a missing leading slash, an added trailing one or another case finds
  // nothing.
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
