#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "local_files.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> rels(const std::vector<LocalFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel);
  std::sort(out.begin(), out.end());
  return out;
}

const LocalFile* find_rel(const std::vector<LocalFile>& files, const std::string& rel) {
  for (const auto& f : files)
    if (f.rel == rel) return &f;
  return nullptr;
}

}  // namespace

TEST(ScanLocalTree, ChosenFileAndFolderWithAndWithoutTree) {
  TempTree t;
  t.write("a.jpg", "aa");
  t.write("Trip/2023/b.jpg", "bbb");
  std::vector<std::string> chosen = {(t / "a.jpg").string(), (t / "Trip").string()};

  auto kept = scan_local_tree(chosen, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(rels(*kept), (std::vector<std::string>{"Trip/2023/b.jpg", "a.jpg"}));
  const LocalFile* b = find_rel(*kept, "Trip/2023/b.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->src, t / "Trip" / "2023" / "b.jpg");
  EXPECT_EQ(b->size, 3u);
  EXPECT_EQ(find_rel(*kept, "a.jpg")->src, t / "a.jpg");

  auto flat = scan_local_tree(chosen, false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(rels(*flat), (std::vector<std::string>{"Trip/b.jpg", "a.jpg"}));

  // A trailing slash still names the folder; "." names nothing.
  auto slash = scan_local_tree({(t / "Trip").string() + "/"}, true);
  ASSERT_TRUE(slash);
  EXPECT_EQ(rels(*slash), (std::vector<std::string>{"Trip/2023/b.jpg"}));
  auto dot = scan_local_tree({(t / "Trip" / ".").string()}, true);
  ASSERT_TRUE(dot);
  EXPECT_EQ(rels(*dot), (std::vector<std::string>{"thu-muc/2023/b.jpg"}));
}

TEST(ScanLocalTree, SameNameInTwoFoldersStaysTwoFiles) {
  TempTree t;
  t.write("Trip/x/a.jpg", "from x");
  t.write("Trip/y/a.jpg", "from y");
  t.write("Trip/z/a (2).jpg", "from z");  // already holds the name the first duplicate would get
  auto files = scan_local_tree({(t / "Trip").string()}, false);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  std::map<std::string, std::string> by_rel;
  for (const auto& f : *files) by_rel[f.rel] = TempTree::read(f.src);
  ASSERT_EQ(by_rel.size(), 3u) << "every file keeps a name of its own";
  std::vector<std::string> contents;
  for (auto& [rel, body] : by_rel) {
    EXPECT_TRUE(rel.starts_with("Trip/a")) << rel;
    contents.push_back(body);
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"from x", "from y", "from z"}));

  // A file chosen twice is listed twice, under two names.
  auto twice = scan_local_tree({(t / "Trip/x/a.jpg").string(), (t / "Trip/x/a.jpg").string()}, true);
  ASSERT_TRUE(twice);
  EXPECT_EQ(rels(*twice), (std::vector<std::string>{"a (2).jpg", "a.jpg"}));
}

TEST(ScanLocalTree, NumberedNames) {
  struct Case {
    std::string rel;
    unsigned n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Trip/a.jpg", 2, "Trip/a (2).jpg"},
      {"a.tar.gz", 3, "a.tar (3).gz"},
      {"Trip/README", 2, "Trip/README (2)"},
      {".env", 2, ".env (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.rel, c.n), c.out);

  std::vector<LocalFile> files(7);
  for (auto& f : files) f.rel = "d/a.jpg";
  files[4].rel = "d/a (3).jpg";
  files[5].rel = "d/A.JPG";  // one file on a share that ignores case
  files[6].rel = "D/Ảnh.jpg";
  auto named = [](std::vector<LocalFile> list, bool fold_case) {
    make_rel_paths_unique(list, fold_case);
    std::vector<std::string> got;
    for (auto& f : list) got.push_back(f.rel);
    return got;
  };
  // Only the same path clashes, except for a NAS share, where letter case may not tell files apart.
  EXPECT_EQ(named(files, false), (std::vector<std::string>{"d/a.jpg", "d/a (2).jpg", "d/a (3).jpg", "d/a (4).jpg",
                                                           "d/a (3) (2).jpg", "d/A.JPG", "D/Ảnh.jpg"}));
  EXPECT_EQ(named(files, true), (std::vector<std::string>{"d/a.jpg", "d/a (2).jpg", "d/a (3).jpg", "d/a (4).jpg",
                                                          "d/a (3) (2).jpg", "d/A (5).JPG", "D/Ảnh.jpg"}));
}

TEST(ScanLocalTree, SkipList) {
  TempTree t;
  for (const char* skipped : {".DS_Store", "._IMG_0001.JPG", "clip.mp4.part", "Thumbs.db", "desktop.ini",
                              ".velantra_thung_rac/2024-01-01_1200/x.jpg", "sub/.DS_Store"})
    t.write(std::string("Pics/") + skipped);
  for (const char* listed : {".ds_store", "IMG.PART", "thumbs.db", "sub/ok.jpg", "part", "x.part.jpg"})
    t.write(std::string("Pics/") + listed);
  auto files = scan_local_tree({(t / "Pics").string()}, true);
  ASSERT_TRUE(files);
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"Pics/.ds_store", "Pics/IMG.PART", "Pics/part", "Pics/sub/ok.jpg",
                                                    "Pics/thumbs.db", "Pics/x.part.jpg"}));

  // A chosen folder whose own name is skipped gives nothing; so does an empty folder.
  t.write("old.part/a.jpg");
  t.write("._x/a.jpg");
  t.mkdir("empty");
  t.write("junk/.DS_Store");
  for (const char* name : {"old.part", "._x", "empty", "junk"}) {
    auto r = scan_local_tree({(t / name).string()}, true);
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->empty()) << name;
  }
}

TEST(ScanLocalTree, LinksBelowTheStartAreNotFollowed) {
  TempTree t;
  t.write("outside/secret.txt", "s");
  t.write("outside/dir/deep.txt", "d");
  t.write("Trip/real.jpg", "r");
  fs::create_symlink(t / "outside/secret.txt", t / "Trip/link.txt");
  fs::create_symlink(t / "outside/dir", t / "Trip/linkdir");
  fs::create_symlink(t / "Trip/real.jpg", t / "Trip/inner-link.jpg");
  auto files = scan_local_tree({(t / "Trip").string()}, true);
  ASSERT_TRUE(files);
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"Trip/real.jpg"}));

  // A chosen link to a folder is walked, and its files are read through the link.
  fs::create_symlink(t / "Trip", t / "Alias");
  auto via = scan_local_tree({(t / "Alias").string()}, true);
  ASSERT_TRUE(via);
  ASSERT_EQ(via->size(), 1u);
  EXPECT_EQ((*via)[0].rel, "Alias/real.jpg");
  EXPECT_EQ((*via)[0].src, t / "Alias" / "real.jpg");

  // A chosen link to a file is that file.
  auto file = scan_local_tree({(t / "Trip/inner-link.jpg").string()}, true);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].rel, "inner-link.jpg");
  EXPECT_EQ((*file)[0].size, 1u);
}

TEST(ScanLocalTree, NamesThatAreNotUtf8) {
  TempTree t;
  const std::string bad1 = "caf\xE9.jpg", bad2 = "caf\xE8.jpg";  // Latin-1 bytes
  t.write("Trip/" + bad1, "one");
  t.write("Trip/" + bad2, "two");
  t.write(std::string("d\xFF/x.jpg"), "x");
  t.write(std::string("f\xFF.jpg"), "f");

  auto files = scan_local_tree({(t / "Trip").string(), (t / "d\xFF").string(), (t / "f\xFF.jpg").string()}, true);
  ASSERT_TRUE(files);
  // Shown names are valid UTF-8; the bytes on disk are still reachable through the source path.
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"Trip/caf\xEF\xBF\xBD (2).jpg", "Trip/caf\xEF\xBF\xBD.jpg", "tep",
                                                    "thu-muc/x.jpg"}));
  std::vector<std::string> bodies;
  for (const auto& f : *files) bodies.push_back(TempTree::read(f.src));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"f", "one", "two", "x"}));
}

TEST(ScanLocalTree, FailsOnlyForAChosenPath) {
  TempTree t;
  t.write("ok.jpg");
  std::string missing = (t / "nope").string();
  auto r = scan_local_tree({(t / "ok.jpg").string(), missing}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không đọc được " + missing);
}

TEST(ScanLocalTree, UnreadableFolderIsLeftOutSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  t.write("Trip/a.jpg");
  t.write("Trip/locked/b.jpg");
  ::chmod((t / "Trip/locked").c_str(), 0);
  auto files = scan_local_tree({(t / "Trip").string()}, true);
  ASSERT_TRUE(files);
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"Trip/a.jpg"}));
}

TEST(ScanLocalTree, ModificationTimes) {
  TempTree t;
  auto old = t.write("d/old.jpg");
  auto now = t.write("d/now.jpg");
  struct timespec before[2] = {{0, UTIME_OMIT}, {-86400 * 365, 0}};
  struct timespec exact[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, now.c_str(), exact, 0), 0);
  auto files = walk_local(t / "d");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(find_rel(files, "old.jpg")->mtime, 0u);
  EXPECT_EQ(find_rel(files, "now.jpg")->mtime, 1700000000u);  // the fraction is dropped
}

TEST(WalkLocal, RelativePathsAndStarts) {
  TempTree t;
  t.write("top/a/b.txt", "bb");
  t.write("top/c.txt");
  auto files = walk_local(t / "top");
  EXPECT_EQ(rels(files), (std::vector<std::string>{"a/b.txt", "c.txt"}));
  EXPECT_EQ(find_rel(files, "a/b.txt")->src, t / "top" / "a" / "b.txt");

  EXPECT_TRUE(walk_local(t / "missing").empty());
  auto single = walk_local(t / "top/c.txt");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].rel, "");
  EXPECT_TRUE(walk_local(t / "top/c.txt.part").empty());
}

TEST(WalkLocal, ReportingWalkFindsWhatThePlainWalkFinds) {
  // The reporting walk splits the top folders among threads; the files must be the same ones.
  TempTree t;
  t.write("top/a.jpg", "a");
  t.write("top/x.part");
  t.write("top/.velantra_thung_rac/old.jpg");
  for (int i = 0; i < 13; ++i) {
    t.write("top/d" + std::to_string(i) + "/f.jpg", std::string(size_t(i), 'x'));
    t.write("top/d" + std::to_string(i) + "/deep/er/g" + std::to_string(i) + ".jpg");
  }
  t.mkdir("top/empty");
  std::filesystem::create_directory_symlink(t / "top/d1", t / "top/link");
  auto key = [](const std::vector<LocalFile>& v) {
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    for (const auto& f : v) out.emplace_back(f.rel, f.src.string(), f.size);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto w = walk_local_reporting(t / "top");
  EXPECT_TRUE(w.unreadable.empty());
  EXPECT_EQ(w.files.size(), 27u);
  EXPECT_EQ(key(w.files), key(walk_local(t / "top")));
  auto missing = walk_local_reporting(t / "missing");
  EXPECT_TRUE(missing.files.empty() && missing.unreadable.empty());
  auto single = walk_local_reporting(t / "top/a.jpg");
  ASSERT_EQ(single.files.size(), 1u);
  EXPECT_EQ(single.files[0].rel, "");
}

// A folder the sync reads only in part must come back unreadable, or what it could not read
// would be planned as deleted. Faults are injected under the walk's folder calls: a folder's
// reading failing after some entries, and an entry's details failing.
TEST(WalkLocal, FoldersReadInPartAreUnreadable) {
  TempTree t;
  for (const char* rel : {"top/a.jpg", "top/sub/b.jpg", "top/sub/c.jpg", "top/sub/deep/d.jpg", "top/other/e.jpg"})
    t.write(rel);
  const fs::path top = t / "top";
  struct Case {
    const char* reading_fails;  // the folder whose reading fails with EIO after one entry
    const char* details_fail;   // the entry whose details fail ...
    int details_errno;          // ... with this
    std::vector<std::string> unreadable, files;
  };
  const std::vector<Case> cases = {
      {"sub", "", 0, {"sub"}, {"a.jpg", "other/e.jpg"}},
      {"sub/deep", "", 0, {"sub/deep"}, {"a.jpg", "other/e.jpg", "sub/b.jpg", "sub/c.jpg"}},
      {"", "", 0, {""}, {}},  // the start itself
      {nullptr, "sub/b.jpg", EACCES, {"sub"}, {"a.jpg", "other/e.jpg"}},
      {nullptr, "sub/deep", EACCES, {"sub"}, {"a.jpg", "other/e.jpg"}},
      {nullptr, "a.jpg", EIO, {""}, {}},
      // Gone between the listing and its details: deleted indeed, the folder read in full.
      {nullptr, "sub/b.jpg", ENOENT, {}, {"a.jpg", "other/e.jpg", "sub/c.jpg", "sub/deep/d.jpg"}},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::map<DIR*, std::pair<std::string, int>> open;  // folder below top, entries given
    std::map<int, std::string> by_fd;
    DirCalls calls;
    calls.opendir = [&](int at, const char* name) {
      DIR* d = opendir_beneath(at, name);
      std::string rel = fs::relative(fs::read_symlink(fmt::format("/proc/self/fd/{}", at)) / name, top).lexically_normal().string();
      if (rel == "." || rel == "./") rel.clear();
      std::lock_guard lk(mu);
      if (d) {
        open[d] = {rel, 0};
        by_fd[::dirfd(d)] = rel;
      }
      return d;
    };
    calls.readdir = [&](DIR* d) -> dirent* {
      {
        std::lock_guard lk(mu);
        auto& [rel, given] = open[d];
        if (c.reading_fails && rel == c.reading_fails && given++ == 1) {
          errno = EIO;
          return nullptr;
        }
      }
      return ::readdir(d);
    };
    calls.lstatat = [&](int fd, const char* name, struct statx* st) {
      std::string rel;
      {
        std::lock_guard lk(mu);
        rel = by_fd[fd];
      }
      rel = rel.empty() ? name : rel + "/" + name;
      if (*c.details_fail && rel == c.details_fail) {
        errno = c.details_errno;
        return -1;
      }
      return lstatx_at(fd, name, st);
    };
    LocalWalk w = walk_local_reporting(top, calls);
    std::sort(w.unreadable.begin(), w.unreadable.end());
    EXPECT_EQ(w.unreadable, c.unreadable) << (c.reading_fails ? c.reading_fails : c.details_fail);
    EXPECT_EQ(rels(w.files), c.files) << (c.reading_fails ? c.reading_fails : c.details_fail);
  }
}

// The path below `top` of the entry `name` of the folder open at `fd` ("" for `top` itself).
std::string rel_at(const fs::path& top, int fd, const char* name) {
  std::string rel = fs::relative(fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)) / name, top).lexically_normal().string();
  return rel == "." || rel == "./" ? "" : rel;
}

// The folder opened at a name must be the folder listed there (a disk unmounted between the look
// and the opening leaves the bare folder beneath it in its place): another one is unreadable, the
// start as well as any folder below it.
TEST(WalkLocal, AFolderOpenedMustBeTheOneListed) {
  TempTree t;
  for (const char* rel : {"top/a.jpg", "top/sub/b.jpg", "top/sub/deep/d.jpg", "top/other/e.jpg", "elsewhere/x.jpg"})
    t.write(rel);
  const fs::path top = t / "top", elsewhere = t / "elsewhere";
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> cases = {
      {"sub", {"sub"}, {"a.jpg", "other/e.jpg"}},
      {"sub/deep", {"sub/deep"}, {"a.jpg", "other/e.jpg", "sub/b.jpg"}},
      {"", {""}, {}},
  };
  for (const auto& [swapped, unreadable, files] : cases) {
    DirCalls calls;
    calls.opendir = [&, swapped = swapped](int at, const char* name) {
      if (rel_at(top, at, name) == swapped) return opendir_beneath(AT_FDCWD, elsewhere.c_str());
      return opendir_beneath(at, name);
    };
    LocalWalk w = walk_local_reporting(top, calls);
    std::sort(w.unreadable.begin(), w.unreadable.end());
    EXPECT_EQ(w.unreadable, unreadable) << swapped;
    EXPECT_EQ(rels(w.files), files) << swapped;
  }
}

// A folder on another mount than its parent is a mount point: by its device, or by its mount id
// alone (a bind mount of a folder of the same file system). Where no mount id is given, the
// device alone tells. The folders below a mount point on the same mount are none.
TEST(WalkLocal, MountPointsByDeviceOrMountId) {
  TempTree t;
  for (const char* rel : {"top/a.jpg", "top/sub/b.jpg", "top/sub/deep/d.jpg", "top/other/e.jpg"}) t.write(rel);
  const fs::path top = t / "top";
  enum How { Device, MountId, MountIdNotGiven };
  for (How how : {Device, MountId, MountIdNotGiven}) {
    DirCalls calls;
    calls.lstatat = [&](int fd, const char* name, struct statx* st) {
      if (lstatx_at(fd, name, st) != 0) return -1;
      st->stx_mask = how == MountIdNotGiven ? st->stx_mask & ~STATX_MNT_ID : st->stx_mask | STATX_MNT_ID;
      const std::string rel = rel_at(top, fd, name);
      if (rel == "sub" || rel.starts_with("sub/")) {
        if (how == Device)
          st->stx_dev_minor ^= 0x5a;
        else
          st->stx_mnt_id += 0x5a5a;
      }
      return 0;
    };
    LocalWalk w = walk_local_reporting(top, calls);
    EXPECT_TRUE(w.unreadable.empty()) << how;
    EXPECT_EQ(w.files.size(), 4u) << how;
    std::vector<std::string> mounts;
    for (const auto& m : w.mounts) mounts.push_back(m.rel);
    EXPECT_EQ(mounts, how == MountIdNotGiven ? std::vector<std::string>{} : std::vector<std::string>{"sub"}) << how;
  }
}

// The real case behind it: a folder that may be listed but not searched (mode 0644, as after
// "chmod -R 644") gives names whose details all fail. Root reads it anyway, so the walk runs under
// the identity of a user without root's rights.
TEST(WalkLocal, ListableButNotSearchableFolderIsUnreadable) {
  TempTree t;
  t.write("top/a.jpg");
  t.write("top/ro/b.jpg");
  const fs::path top = t / "top";
  ::chmod(t.root().c_str(), 0755);
  ::chmod((top / "ro").c_str(), 0644);
  int before = -1, group = -1;
  if (::geteuid() == 0) {
    for (auto& e : fs::recursive_directory_iterator(t.root(), fs::directory_options::skip_permission_denied))
      (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::lchown(t.root().c_str(), 65534, 65534);
    group = ::setfsgid(65534);
    before = ::setfsuid(65534);
  }
  LocalWalk w = walk_local_reporting(top);
  // An upload keeps leaving what it cannot read out without a word.
  auto up = scan_local_tree({top.string()}, true);
  if (before >= 0) ::setfsuid(uid_t(before));
  if (group >= 0) ::setfsgid(gid_t(group));
  EXPECT_EQ(w.unreadable, std::vector<std::string>{"ro"});
  EXPECT_EQ(rels(w.files), std::vector<std::string>{"a.jpg"});
  ASSERT_TRUE(up);
  EXPECT_EQ(rels(*up), std::vector<std::string>{"top/a.jpg"});
}

TEST(JoinRel, RefusesPathsThatLeaveTheRoot) {
  EXPECT_EQ(*join_rel("/r", "a/b.jpg"), fs::path("/r/a/b.jpg"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/"}) {
    auto r = join_rel("/r", bad);
    EXPECT_FALSE(r) << bad;
  }
}
