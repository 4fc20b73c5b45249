/*
 * Runs move_to_trash and keep_copy_in_trash on real files in a TempTree and checks both the
 * returned path and what is left on disk. A call takes the root, a path relative to it and a
 * minute stamp; the file lands in the trash folder under that stamp with its relative folders
 * kept. Some tests stay on one volume, where a rename is enough, while two mount a tmpfs below the
 * root so that the content has to be copied. The link cases run once with openat2 and once without
 * it. Mounting needs privileges, so those tests skip themselves when it fails.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>
#include <future>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "beneath.h"
#include "trash.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

namespace {

// A failed stat gives 0, so take the first reading while the file surely exists, or two failures
// would compare equal.
ino_t inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One fixed stamp makes the expected paths predictable and puts repeated calls in the same minute,
// which forces numbered names. The link cases below spell out the same text, so change both
// together.
const char* kStamp = "2026-12-16_1005";

}  // namespace

TEST(MoveToTrash, KeepsRelativeFoldersBelowTheStamp) {
  TempTree t;
  fs::path root = t.mkdir("Photos");
  t.write("Photos/a.jpg", "top");
  t.write("Photos/Trip/Day 2/b.jpg", "deep");
  // Read before the move, because afterwards the old path no longer leads to the file.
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
  // The first move freed the source path, so the same name can be written and trashed again.
  t.write("r/d/a.jpg", "second");
  auto second = move_to_trash(root, "d/a.jpg", kStamp);
  ASSERT_TRUE(second);
  // The number goes before the extension and starts at 2: a.jpg, then a (2).jpg, then a (3).jpg.
  EXPECT_EQ(*second, bin / "a (2).jpg");
  t.write("r/d/a.jpg", "third");
  ASSERT_TRUE(move_to_trash(root, "d/a.jpg", kStamp));
  // Read back only after all three moves, so a later one that overwrote an earlier file would show
  // up here.
  EXPECT_EQ(TempTree::read(bin / "a.jpg"), "first");
  EXPECT_EQ(TempTree::read(bin / "a (2).jpg"), "second");
  EXPECT_EQ(TempTree::read(bin / "a (3).jpg"), "third");
}

TEST(MoveToTrash, Failures) {
  TempTree t;
  fs::path root = t.mkdir("r");
  auto r = move_to_trash(root, "Trip/gone.jpg", kStamp);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos) << r.error().message();
  // The folder is there although the move failed: the destination folders are made before the
  // missing source is noticed.
  EXPECT_TRUE(fs::is_directory(root / ".velantra_thung_rac" / kStamp / "Trip"));

  t.write("outside.jpg");
  // A path that climbs out, an empty path and an empty piece between two slashes are all refused.
  for (const char* bad : {"../outside.jpg", "", "a//b"}) EXPECT_FALSE(move_to_trash(root, bad, kStamp)) << bad;
  EXPECT_TRUE(fs::exists(t / "outside.jpg"));
  t.write("r/x.jpg");
  // The stamp becomes part of the destination path, so it is checked too. x.jpg exists, so the
  // stamp is what makes this call fail.
  EXPECT_FALSE(move_to_trash(root, "x.jpg", "../../escape"));
  EXPECT_TRUE(fs::exists(root / "x.jpg"));
}

TEST(MoveToTrash, AcrossVolumesCopiesWithMetadata) {
  // A share mounted below the root: the rename into the trash crosses file systems.
  TempTree t;
  fs::path root = t.mkdir("r");
  fs::path mnt = t.mkdir("r/Mounted");
  // The skip returns before unmount is constructed, so umount2 is not called for a mount that did
  // not happen.
  if (::mount("vel-trash", mnt.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after t and therefore destroyed before it, also when an ASSERT returns early: the
  // tmpfs is detached before the tree goes. MNT_DETACH works even while a file on it is still
  // open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
  fs::path src = t.write("r/Mounted/a.jpg", "content");
  ::chmod(src.c_str(), 0640);
  // The first entry is the access time and the second the modification time, which is the one
  // checked after the copy.
  struct timespec ts[2] = {{1600000000, 0}, {1650000000, 0}};
  ::utimensat(AT_FDCWD, src.c_str(), ts, 0);
  // Not every kernel accepts user attributes on tmpfs, so the attribute is checked later only if
  // it could be set here.
  bool has_xattr = ::setxattr(src.c_str(), "user.vel", "v", 1, 0) == 0;

  auto r = move_to_trash(root, "Mounted/a.jpg", kStamp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(src));
  fs::path landed = root / ".velantra_thung_rac" / kStamp / "Mounted/a.jpg";
  EXPECT_EQ(*r, landed);
  EXPECT_EQ(TempTree::read(landed), "content");
  struct stat st;
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
  if (has_xattr) {
    char v[4] = {};
    // getxattr returns the length of the value, here the single byte "v".
    EXPECT_EQ(::getxattr(landed.c_str(), "user.vel", v, sizeof v), 1);
  }
  // A second file of the same name in the same minute gets its own name there too; a kept copy
  // (no hard link across volumes) leaves the source in place.
  t.write("r/Mounted/a.jpg", "again");
  auto again = move_to_trash(root, "Mounted/a.jpg", kStamp);
  ASSERT_TRUE(again);
  EXPECT_EQ(TempTree::read(landed.parent_path() / "a (2).jpg"), "again");
  EXPECT_EQ(TempTree::read(landed), "content");
  t.write("r/Mounted/a.jpg", "kept");
  // A kept copy draws on the same numbering as a move: a.jpg and a (2).jpg are taken, so it
  // becomes a (3).jpg.
  ASSERT_TRUE(keep_copy_in_trash(root, "Mounted/a.jpg", kStamp));
  EXPECT_EQ(TempTree::read(landed.parent_path() / "a (3).jpg"), "kept");
  EXPECT_EQ(TempTree::read(src), "kept");
}

TEST(MoveToTrash, AFifoInAFilesPlaceAcrossVolumesIsRefusedAtOnce) {
  // Across volumes the file is copied: a FIFO in its place must not hold the pass in open().
  TempTree t;
  fs::path root = t.mkdir("r");
  fs::path mnt = t.mkdir("r/Mounted");
  if (::mount("vel-trash", mnt.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const fs::path fifo = mnt / "a.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "move");
    // Runs on its own thread so that the test can time out when the call blocks; a plain open of a
    // FIFO for reading waits until a writer comes.
    auto call = std::async(std::launch::async, [&] {
      return keep ? keep_copy_in_trash(root, "Mounted/a.jpg", kStamp) : move_to_trash(root, "Mounted/a.jpg", kStamp);
    });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "stuck opening the FIFO";
      // Opening the write end without blocking succeeds only while a reader is there, and it wakes
      // a reader stuck in open(). Without this loop, get() below would hang the whole run after
      // the failure was recorded.
      while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    EXPECT_FALSE(call.get());
    // The FIFO must survive the first round, because the second one uses it again.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(root / ".velantra_thung_rac" / kStamp / "Mounted/a.jpg"));
  }
}

TEST(MoveToTrash, PlantedLinksAreRefusedAndNothingOutsideMoves) {
  // Someone with write access to the share plants links; neither the trash nor the source may
  // lead outside the root, whether the kernel resolves the path in one call or piece by piece.
  struct Case {
    const char* what;
    const char* link;    // planted below the root, pointing at the outside folder
    const char* rel;     // the file the pass deletes
  };
  const Case cases[] = {
      {"trash folder", ".velantra_thung_rac", "a.jpg"},
      {"stamp folder", ".velantra_thung_rac/2026-12-16_1005", "a.jpg"},
      {"folder below the stamp", ".velantra_thung_rac/2026-12-16_1005/Trip", "Trip/a.jpg"},
      {"source folder", "Trip", "Trip/a.jpg"},
  };
  // Every link is tried with both ways of resolving a path and with both calls, each time in a
  // fresh tree.
  for (bool openat2 : {true, false}) {
    beneath_use_openat2_for_tests(openat2);
    for (const auto& c : cases) {
      for (bool keep : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.what << (keep ? " keep" : " move") << (openat2 ? " openat2" : " pieces"));
        TempTree t;
        fs::path root = t.mkdir("r");
        fs::path outside = t.mkdir("outside");
        t.write("outside/a.jpg", "theirs");
        // When Trip itself is the link there can be no file of our own below it; Trip/a.jpg then
        // leads to the outside file.
        if (std::string_view(c.link) != "Trip") t.write(std::string("r/") + c.rel, "mine");
        fs::path link = root / c.link;
        // Only the parents are created, since the last piece must still be free for the link.
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside, link);

        auto r = keep ? keep_copy_in_trash(root, c.rel, kStamp) : move_to_trash(root, c.rel, kStamp);
        ASSERT_FALSE(r);
        // The message has to speak of a link, so a refusal for another reason, such as a missing
        // file, does not pass.
        EXPECT_NE(r.error().message().find("liên kết"), std::string::npos) << r.error().message();
        // The outside folder holds exactly what it held; the file stays where it was.
        std::vector<std::string> names;
        // The walk is recursive, so a stamp folder created through the link would be found as well
        // as a moved file.
        for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
        EXPECT_EQ(TempTree::read(outside / "a.jpg"), "theirs");
        if (std::string_view(c.link) != "Trip") {
          EXPECT_EQ(TempTree::read(root / c.rel), "mine");
        }
      }
    }
  }
  beneath_use_openat2_for_tests(true);
}

TEST(MoveToTrash, StampIsTheLocalMinute) {
  std::string s = trash_stamp(std::time(nullptr));
  // A d stands for a digit and the other characters must match as they are.
  const std::string shape = "dddd-dd-dd_dddd";
  ASSERT_EQ(s.size(), shape.size()) << s;
  for (size_t i = 0; i < s.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i]) << s;
  // Rounds down to a whole minute: 1700000000 leaves 20 over, which gives 1699999980. Adding 59
  // stays in that minute and adding 60 starts the next.
  const int64_t minute = 1700000000 - 1700000000 % 60;
  EXPECT_EQ(trash_stamp(minute), trash_stamp(minute + 59));
  EXPECT_NE(trash_stamp(minute), trash_stamp(minute + 60));
}
