#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plan.h"

using namespace vel;

namespace {

struct Side {
  bool present = false;
  uint64_t size = 0;
  int64_t mtime = 0;
};
constexpr Side none{};
Side file(uint64_t size, int64_t mtime) { return {true, size, mtime}; }

// Which list the one path "a" went into.
std::string planned(Side l, Side r, const char* mode, bool del, bool in_both, bool both_other = false) {
  LocalMap local;
  RemoteMap remote;
  if (l.present) local["a"] = LocalFile{"/l/a", "a", l.size, uint64_t(l.mtime)};
  if (r.present) remote["a"] = RemoteEntry{"id", {}, r.size, r.mtime};
  std::unordered_set<std::string> both;
  if (in_both) both.insert("a");
  if (both_other) both.insert("other");
  std::vector<std::string> blind;
  SyncPlan p = plan_sync({local, remote, mode, del, both, blind});
  std::vector<std::string> hits;
  if (!p.to_upload.empty()) hits.push_back("up");
  if (!p.to_download.empty()) hits.push_back("down");
  if (!p.delete_remote.empty()) hits.push_back("del_remote");
  if (!p.delete_local.empty()) hits.push_back("del_local");
  if (!p.same.empty()) hits.push_back("same");
  if (hits.size() > 1) return "several";
  return hits.empty() ? "none" : hits[0];
}

}  // namespace

TEST(SyncPlan, Table) {
  struct Case {
    Side l, r;
    const char* mode;
    bool del, in_both, both_other;
    const char* want;
  };
  const int64_t T = 1'700'000'000;
  const std::vector<Case> cases = {
      // Same file: equal size and at most 2 s apart, either way, whatever the mode.
      {file(5, T), file(5, T + 2), "two", false, false, false, "same"},
      {file(5, T + 2), file(5, T), "up", true, false, false, "same"},
      {file(5, T), file(5, T + 3), "down", false, false, false, "down"},
      // Differing: the mode decides, whichever side is newer.
      {file(5, T + 100), file(6, T), "down", false, false, false, "down"},
      {file(5, T), file(6, T + 100), "up", false, false, false, "up"},
      // Two-way: newer destination by more than 2 s downloads; ties and small leads upload.
      {file(5, T), file(5, T + 3), "two", false, false, false, "down"},
      {file(5, T), file(6, T + 2), "two", false, false, false, "up"},
      {file(5, T), file(6, T), "two", false, false, false, "up"},
      {file(5, T + 9), file(5, T), "two", false, false, false, "up"},
      {file(5, T), file(5, T + 3), "Two", false, false, false, "down"},  // any other text is two-way
      // Only on the computer.
      {file(1, T), none, "two", true, true, false, "del_local"},
      {file(1, T), none, "two", true, false, true, "up"},   // not in a non-empty both: new
      {file(1, T), none, "two", true, false, false, "up"},  // first pass: nothing deleted
      {file(1, T), none, "two", false, true, false, "up"},
      {file(1, T), none, "Two", true, true, false, "up"},  // only the exact "two" detects deletions
      {file(1, T), none, "down", true, false, false, "del_local"},
      {file(1, T), none, "down", false, true, false, "none"},
      {file(1, T), none, "up", true, true, false, "up"},
      // Only on the destination.
      {none, file(1, T), "two", true, true, false, "del_remote"},
      {none, file(1, T), "two", true, false, true, "down"},
      {none, file(1, T), "two", true, false, false, "down"},
      {none, file(1, T), "two", false, true, false, "down"},
      {none, file(1, T), "up", true, false, false, "del_remote"},
      {none, file(1, T), "up", false, true, false, "none"},
      {none, file(1, T), "down", true, true, false, "down"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planned(c.l, c.r, c.mode, c.del, c.in_both, c.both_other), c.want)
        << "mode " << c.mode << " del " << c.del << " both " << c.in_both << " local " << c.l.present << "/"
        << c.l.size << "/" << c.l.mtime - T << " remote " << c.r.present << "/" << c.r.size << "/" << c.r.mtime - T;
}

TEST(SyncPlan, UnreadableFolderPlansNothingBelowItAndKeepsItsBoth) {
  LocalMap local;
  RemoteMap remote;
  for (const char* rel : {"a.jpg", "locked/x.jpg", "locked/deep/y.jpg", "lockedish/z.jpg"})
    remote[rel] = RemoteEntry{"", {}, 1, 1};
  local["a.jpg"] = LocalFile{"/l/a.jpg", "a.jpg", 1, 1};
  std::unordered_set<std::string> both = {"a.jpg", "locked/x.jpg", "locked/deep/y.jpg", "lockedish/z.jpg"};
  std::vector<std::string> blind = {"locked"};
  SyncPlan p = plan_sync({local, remote, "two", true, both, blind});
  EXPECT_EQ(p.same, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(p.delete_remote, std::vector<std::string>{"lockedish/z.jpg"});
  std::sort(p.kept.begin(), p.kept.end());
  EXPECT_EQ(p.kept, (std::vector<std::string>{"locked/deep/y.jpg", "locked/x.jpg"}));
  EXPECT_TRUE(p.to_upload.empty() && p.to_download.empty() && p.delete_local.empty());

  blind = {""};  // the whole side could not be read
  p = plan_sync({local, remote, "two", true, both, blind});
  EXPECT_FALSE(p.has_work());
  EXPECT_EQ(p.kept.size(), 4u);
}

TEST(SyncPlan, EmptySideRefusesDeletions) {
  SyncPlan p;
  p.delete_remote = {"a", "b"};
  EXPECT_EQ(empty_side_refusal(p, 0, 2).value_or(""),
            "Không đồng bộ: thư mục trên máy đang trống trong khi bên kia còn 2 tệp — không xoá gì. Hãy kiểm tra ổ "
            "đĩa / NAS đã gắn vào máy.");
  EXPECT_FALSE(empty_side_refusal(p, 1, 2));
  p.delete_remote.clear();
  p.delete_local = {"a"};
  EXPECT_NE(empty_side_refusal(p, 3, 0).value_or("").find("nơi đồng bộ đang trống trong khi bên kia còn 3 tệp"),
            std::string::npos);
  p.delete_local.clear();
  p.to_download = {"a"};
  EXPECT_FALSE(empty_side_refusal(p, 0, 1));  // nothing deleted: an empty side may simply be new
}

// Where a side folds letter case, "A.jpg" and "a.jpg" are one file there: copying one over the
// other, or deleting one for the other's absence, loses a file. Such paths stay out of the plan
// and keep their place in `both`; without folding they are two files as ever.
TEST(SyncPlan, NamesDifferingOnlyInCaseStayOutWhereASideFolds) {
  LocalMap local;
  RemoteMap remote;
  auto l = [&](const char* rel) { local[rel] = LocalFile{std::string("/l/") + rel, rel, 1, 1}; };
  auto r = [&](const char* rel) { remote[rel] = RemoteEntry{"id", {}, 1, 1}; };
  l("a.jpg"), r("A.jpg"), r("a.jpg");  // Drive holds both, the stick one of them
  l("Photo.JPG"), r("photo.jpg");      // renamed in case only on one side
  r("Ảnh.jpg"), r("ẢNH.jpg");          // beyond ASCII
  r("trip/x.jpg");                     // below an unreadable folder of another case
  l("b.jpg"), r("b.jpg");
  l("new.jpg");
  const std::unordered_set<std::string> both = {"a.jpg", "A.jpg", "Photo.JPG", "trip/x.jpg", "b.jpg"};
  const std::vector<std::string> blind = {"Trip"};

  SyncPlan p = plan_sync({local, remote, "two", true, both, blind, true});
  EXPECT_EQ(p.same, std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(p.to_upload, std::vector<std::string>{"new.jpg"});
  EXPECT_TRUE(p.to_download.empty() && p.delete_remote.empty() && p.delete_local.empty());
  std::sort(p.kept.begin(), p.kept.end());
  EXPECT_EQ(p.kept, (std::vector<std::string>{"A.jpg", "Photo.JPG", "a.jpg", "trip/x.jpg"}));
  EXPECT_EQ(p.case_clash, (std::vector<std::string>{"A.jpg", "Photo.JPG", "a.jpg", "photo.jpg", "ẢNH.jpg", "Ảnh.jpg"}));

  // Case-sensitive on both sides: every name is a file of its own.
  p = plan_sync({local, remote, "two", true, both, blind, false});
  EXPECT_TRUE(p.case_clash.empty());
  std::sort(p.delete_remote.begin(), p.delete_remote.end());
  EXPECT_EQ(p.delete_remote, (std::vector<std::string>{"A.jpg", "trip/x.jpg"}));
  EXPECT_EQ(p.delete_local, std::vector<std::string>{"Photo.JPG"});
  EXPECT_EQ(p.to_download.size(), 3u);  // photo.jpg and both Ảnh
}

// A stick mounted inside a folder that keeps case apart: the rule for folding holds beneath it
// alone, by the part of each path below it. The listings' clash candidates are what the pass
// asks the folders about at all.
TEST(SyncPlan, AFoldingFolderBelowARootThatKeepsCaseApart) {
  LocalMap local;
  RemoteMap remote;
  auto l = [&](const char* rel) { local[rel] = LocalFile{std::string("/l/") + rel, rel, 1, 1}; };
  auto r = [&](const char* rel) { remote[rel] = RemoteEntry{"id", {}, 1, 1}; };
  l("Stick/A.jpg"), r("Stick/a.jpg");  // one file on the stick
  r("Stick/Sub/X.jpg"), r("Stick/sub/x.jpg");
  l("Home/A.jpg"), r("Home/a.jpg");  // two files where case counts
  r("stick/b.jpg");                  // beside the stick, not on it
  l("Stick/c.jpg"), r("Stick/c.jpg");
  const std::unordered_set<std::string> both;
  const std::vector<std::string> blind;

  PlanInput in{local, remote, "two", false, both, blind, false, {"Stick"}};
  SyncPlan p = plan_sync(in);
  EXPECT_EQ(p.case_clash, (std::vector<std::string>{"Stick/A.jpg", "Stick/Sub/X.jpg", "Stick/a.jpg", "Stick/sub/x.jpg"}));
  std::sort(p.to_upload.begin(), p.to_upload.end());
  std::sort(p.to_download.begin(), p.to_download.end());
  EXPECT_EQ(p.to_upload, std::vector<std::string>{"Home/A.jpg"});
  EXPECT_EQ(p.to_download, (std::vector<std::string>{"Home/a.jpg", "stick/b.jpg"}));
  EXPECT_EQ(p.same, std::vector<std::string>{"Stick/c.jpg"});

  std::vector<std::string_view> c = case_clash_candidates(local, remote);
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c, (std::vector<std::string_view>{"Home/A.jpg", "Home/a.jpg", "Stick/A.jpg", "Stick/Sub/X.jpg", "Stick/a.jpg",
                                              "Stick/sub/x.jpg"}));
  EXPECT_TRUE(case_clash_candidates({}, {{"a/b", {}}, {"a/c", {}}}).empty());
}
