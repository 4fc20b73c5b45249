#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "trash.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

namespace {

ino_t inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* kStamp = "2026-12-16_1005";

}  // namespace

TEST(MoveToTrash, KeepsRelativeFoldersBelowTheStamp) {
  TempTree t;
  fs::path root = t.mkdir("Photos");
  t.write("Photos/a.jpg", "top");
  t.write("Photos/Trip/Day 2/b.jpg", "deep");
  ino_t before = inode(root / "a.jpg");

  auto a = move_to_trash(root, "a.jpg", kStamp);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, root / ".velantra_thung_rac" / kStamp / "a.jpg");
  EXPECT_EQ(inode(*a), before) << "same volume: a rename, not a copy";
  EXPECT_FALSE(fs::exists(root / "a.jpg"));

  auto b = move_to_trash(root, "Trip/Day 2/b.jpg", kStamp);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, root / ".velantra_thung_rac" / kStamp / "Trip/Day 2/b.jpg");
  EXPECT_EQ(TempTree::read(*b), "deep");
  EXPECT_TRUE(fs::is_directory(root / "Trip/Day 2")) << "only the file moves";
}

TEST(MoveToTrash, SameNameTwiceInOneMinuteKeepsBoth) {
  TempTree t;
  fs::path root = t.mkdir("r");
  fs::path bin = root / ".velantra_thung_rac" / kStamp / "d";
  t.write("r/d/a.jpg", "first");
  ASSERT_TRUE(move_to_trash(root, "d/a.jpg", kStamp));
  t.write("r/d/a.jpg", "second");
  auto second = move_to_trash(root, "d/a.jpg", kStamp);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, bin / "a (2).jpg");
  t.write("r/d/a.jpg", "third");
  ASSERT_TRUE(move_to_trash(root, "d/a.jpg", kStamp));
  EXPECT_EQ(TempTree::read(bin / "a.jpg"), "first");
  EXPECT_EQ(TempTree::read(bin / "a (2).jpg"), "second");
  EXPECT_EQ(TempTree::read(bin / "a (3).jpg"), "third");
}

TEST(MoveToTrash, Failures) {
  TempTree t;
  fs::path root = t.mkdir("r");
  auto r = move_to_trash(root, "Trip/gone.jpg", kStamp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
  EXPECT_TRUE(fs::is_directory(root / ".velantra_thung_rac" / kStamp / "Trip"));

  t.write("outside.jpg");
  for (const char* bad : {"../outside.jpg", "", "a//b"}) EXPECT_FALSE(move_to_trash(root, bad, kStamp)) << bad;
  EXPECT_TRUE(fs::exists(t / "outside.jpg"));
  t.write("r/x.jpg");
  EXPECT_FALSE(move_to_trash(root, "x.jpg", "../../escape"));
  EXPECT_TRUE(fs::exists(root / "x.jpg"));
}

TEST(MoveToTrash, AcrossVolumesCopiesWithMetadata) {
  TempTree t;
  fs::path other = "/dev/shm";
  struct stat a, b;
  if (::stat(other.c_str(), &b) != 0 || ::stat(t.root().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  std::string tmpl = (other / "vel-trash-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path bin_dir = tmpl;

  fs::path root = t.mkdir("r");
  // The trash folder lives on another file system, so the rename is refused.
  fs::create_symlink(bin_dir, root / ".velantra_thung_rac");
  fs::path src = t.write("r/a.jpg", "content");
  ::chmod(src.c_str(), 0640);
  struct timespec ts[2] = {{1600000000, 0}, {1650000000, 0}};
  ::utimensat(AT_FDCWD, src.c_str(), ts, 0);
  bool has_xattr = ::setxattr(src.c_str(), "user.vel", "v", 1, 0) == 0;

  auto r = move_to_trash(root, "a.jpg", kStamp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(src));
  fs::path landed = bin_dir / kStamp / "a.jpg";
  EXPECT_EQ(TempTree::read(landed), "content");
  struct stat st;
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
  if (has_xattr) {
    char v[4] = {};
    EXPECT_EQ(::getxattr(landed.c_str(), "user.vel", v, sizeof v), 1);
  }
  // A second file of the same name in the same minute gets its own name there too.
  t.write("r/a.jpg", "again");
  auto again = move_to_trash(root, "a.jpg", kStamp);
  ASSERT_TRUE(again);
  EXPECT_EQ(TempTree::read(bin_dir / kStamp / "a (2).jpg"), "again");
  EXPECT_EQ(TempTree::read(landed), "content");
  fs::remove_all(bin_dir);
}

TEST(MoveToTrash, StampIsTheLocalMinute) {
  std::string s = trash_stamp(std::time(nullptr));
  const std::string shape = "dddd-dd-dd_dddd";
  ASSERT_EQ(s.size(), shape.size()) << s;
  for (size_t i = 0; i < s.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i]) << s;
  const int64_t minute = 1700000000 - 1700000000 % 60;
  EXPECT_EQ(trash_stamp(minute), trash_stamp(minute + 59));
  EXPECT_NE(trash_stamp(minute), trash_stamp(minute + 60));
}
