/*
 * Runs the pick and reveal commands through the command table without a window. A pick is answered
 * from the VELANTRA_TEST_PICK variable or, when that is unset, by the pick hook, which the tests
 * replace with their own function. Both are shared by the whole process, so each test must start
 * and end with them cleared. Reveal is checked mostly through its plan, which says what would be
 * shown without starting a file manager.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands.h"
#include "reveal.h"

namespace vel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the command's callback into a plain return value. The callback holds a reference to the
// local promise, which is sound only because get() waits here for the reply; a command that never
// replied would hang the test.
cmd::Reply call(const std::string& name, const json& args) {
  std::promise<cmd::Reply> p;
  auto f = p.get_future();
  EXPECT_TRUE(cmd::handle_invoke(nullptr, name, args, [&p](cmd::Reply r) { p.set_value(std::move(r)); }));
  return f.get();
}

// On a failed reply it records the error and returns null instead of parsing, so the caller's
// comparison fails without an exception.
json value(const cmd::Reply& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? json::parse(r->json_text) : json();
}

class Pick : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VELANTRA_TEST_PICK");
    cmd::shell_hooks().pick = nullptr;
  }
  // The same reset runs before and after each test, so neither a variable nor a hook that refers
  // to a test's locals outlives it.
  void TearDown() override { SetUp(); }
};

TEST_F(Pick, TestVariableAnswersWithoutAPanel) {
  struct Case {
    const char* env;
    json want;
  };
  // The value is split at every "|" and empty pieces are kept: "/x||/y" gives three paths, "/x|"
  // gives two, and an empty value gives one empty path. A variable set to nothing therefore still
  // counts as set. The kind has no effect on the result.
  const Case cases[] = {
      {"/a/b|/c d", json{"/a/b", "/c d"}},
      {"", json{""}},
      {"/x||/y", json{"/x", "", "/y"}},
      {"/x|", json{"/x", ""}},
      {"/Ảnh/ổ đĩa", json{"/Ảnh/ổ đĩa"}},
  };
  bool panel_opened = false;
  cmd::shell_hooks().pick = [&](const std::string&, const std::optional<std::string>&) {
    panel_opened = true;
    return std::vector<std::string>{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    setenv("VELANTRA_TEST_PICK", c.env, 1);
    for (const char* kind : {"folders", "files", "folder"}) EXPECT_EQ(value(call("pick", {{"kind", kind}})), c.want);
  }
  EXPECT_FALSE(panel_opened);
}

TEST_F(Pick, TestVariableThatIsNotUtf8CountsAsUnset) {
  setenv("VELANTRA_TEST_PICK", "/bad\xff", 1);
  cmd::shell_hooks().pick = [](const std::string&, const std::optional<std::string>&) {
    return std::vector<std::string>{"/from/panel"};
  };
  EXPECT_EQ(value(call("pick", {{"kind", "files"}})), json{"/from/panel"});
}

TEST_F(Pick, ArgumentsAreCheckedBeforeAnything) {
  // With the variable set an answer is at hand, so a failure shows that the arguments were checked
  // first.
  setenv("VELANTRA_TEST_PICK", "/a", 1);
  for (const json& args : {json::object(), json{{"kind", 3}}, json{{"kind", "files"}, {"title", 1}}}) {
    SCOPED_TRACE(args.dump());
    auto r = call("pick", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("pick"), std::string::npos) << r.error();
  }
}

// The kind is passed on unchecked, "Folders" included. A null title arrives as no title, while an
// empty one stays an empty string. A cancelled panel is a success with an empty list.
TEST_F(Pick, PanelGetsKindAndTitleAsGiven) {
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  cmd::shell_hooks().pick = [&](const std::string& kind, const std::optional<std::string>& title) {
    seen.emplace_back(kind, title);
    // One unusable name refuses the whole choice: "/p/one" is not returned either.
    if (kind == "files") return std::vector<std::string>{"/p/one", "/p/bad\xff"};
    return std::vector<std::string>{};  // cancelled
  };
  EXPECT_EQ(value(call("pick", {{"kind", "folders"}, {"title", " Chọn thư mục "}})), json::array());
  EXPECT_EQ(value(call("pick", {{"kind", "Folders"}, {"title", nullptr}})), json::array());
  // A name that is not UTF-8 is refused by name, never repaired into another file's name.
  auto bad = call("pick", {{"kind", "files"}, {"title", ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Không dùng được “/p/bad\xef\xbf\xbd”: tên có ký tự không phải UTF-8, hãy đổi tên rồi chọn lại.");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<std::string>>{"folders", " Chọn thư mục "}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::string>>{"Folders", std::nullopt}));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<std::string>>{"files", ""}));
}

TEST_F(Pick, WithoutAWindowItFailsPlainly) {
  auto r = call("pick", {{"kind", "folder"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không mở được hộp chọn tệp: ứng dụng chưa có cửa sổ");
}

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vel-reveal-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    // The temporary folder may itself be reached through a link. Resolving it first lets the
    // expected targets match the real paths that the plan returns.
    dir_ = fs::canonical(tmpl);
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "folder" / "file.txt") << "x";
    fs::create_directory_symlink(dir_ / "folder", dir_ / "link-to-folder");
    fs::create_symlink(dir_ / "folder" / "file.txt", dir_ / "link-to-file");
    fs::create_symlink(dir_ / "gone", dir_ / "broken");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A link to a folder keeps its own path and is opened, while a link to a file is replaced by the
// file it leads to. A path through ".." is reduced to the plain one.
TEST_F(Reveal, FoldersOpenAndEverythingElseIsSelectedByItsRealPath) {
  struct Case {
    fs::path path;
    fs::path target;
    bool folder;
  };
  const Case cases[] = {
      {dir_ / "folder", dir_ / "folder", true},
      {dir_ / "link-to-folder", dir_ / "link-to-folder", true},
      {dir_ / "folder" / "file.txt", dir_ / "folder" / "file.txt", false},
      {dir_ / "link-to-file", dir_ / "folder" / "file.txt", false},
      {dir_ / "folder" / ".." / "folder" / "file.txt", dir_ / "folder" / "file.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto plan = platform::plan_reveal(c.path.string());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->target, c.target.string());
    EXPECT_EQ(plan->open_folder, c.folder);
  }
}

TEST_F(Reveal, MissingPathsFailWithTheSystemText) {
  // The broken link exists as an entry, but its target does not, so it fails just as a missing
  // path does.
  for (const fs::path& p : {dir_ / "nothing", dir_ / "broken"}) {
    SCOPED_TRACE(p);
    auto r = call("reveal", {{"path", p.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(call("reveal", json::object()));
}

}  // namespace
}  // namespace vel
