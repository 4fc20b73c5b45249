// Names that clash inside one upload, per destination: only the same path is numbered, letter
// case counts everywhere but a NAS folder, and raw mode keeps a file's own name.
#include <algorithm>

#include "upload_fixture.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;

namespace {

TEST_F(UploadTest, OnlyTrueClashesAreNumberedAndLetterCaseOnlyOnANas) {
  // Three chosen folders of one name: "IMG.JPG" twice (a true clash) and "img.jpg" once.
  write("one/Pics/IMG.JPG", "one");
  write("two/Pics/img.jpg", "two");
  write("three/Pics/IMG.JPG", "three");
  write("one/Pics/a:b.jpg", "colon");
  const std::vector<std::string> paths = {(src.path / "one/Pics").string(), (src.path / "two/Pics").string(),
                                          (src.path / "three/Pics").string()};
  TempDir nas;
  struct Case {
    const char* what;
    json dest;
    json pack;
    std::vector<std::string> names;  // sorted; what the destination holds
  } cases[] = {
      {"drive", drive_dest(), nullptr, {"Pics/IMG (2).JPG", "Pics/IMG.JPG", "Pics/a:b.jpg", "Pics/img.jpg"}},
      {"nas", {{"t", "nas"}, {"path", nas.path.string()}}, nullptr,
       {"Pics/IMG (3).JPG", "Pics/IMG.JPG", "Pics/a:b.jpg", "Pics/img (2).jpg"}},
      // Raw mode sends unsplit files under their own names, flat.
      {"raw", drive_dest(), {{"fmt", "zip"}, {"level", 0}, {"split_mb", 0}, {"raw", true}},
       {"IMG (2).JPG", "IMG.JPG", "a:b.jpg", "img.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json dest = c.dest;
    if (dest["t"] == "drive") dest["id"] = drive.add_folder(c.what);
    json rq = {{"paths", paths}, {"dest", dest}};
    if (!c.pack.is_null()) rq["pack"] = c.pack;
    auto t = upload(rq, nullptr, c.pack.is_null() ? "up" : "split");
    ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
    std::vector<std::string> got;
    if (dest["t"] == "nas") {
      for (auto& e : fs::recursive_directory_iterator(nas.path))
        if (e.is_regular_file()) got.push_back(fs::relative(e.path(), nas.path).string());
    } else {
      for (auto& [rel, f] : tree(dest["id"].get<std::string>())) got.push_back(rel);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names);
  }
}

}  // namespace
