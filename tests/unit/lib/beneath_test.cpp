#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "beneath.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

namespace {

// Every case runs with openat2 and with the piece-by-piece walk of older kernels.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { beneath_use_openat2_for_tests(GetParam()); }
  void TearDown() override { beneath_use_openat2_for_tests(true); }

  Status write(const std::string& rel, const std::string& bytes) {
    auto root = WriteRoot::open(t / "share");
    if (!root) return fail(root.error());
    auto part = root->create(rel);
    if (!part) return fail(part.error());
    if (!write_all(part->fd(), bytes.data(), bytes.size())) return fail("write");
    return part->commit();
  }

  TempTree t;
  fs::path outside = t.write("home/.bashrc", "mine");
  fs::path share = t.mkdir("share");
};

TEST_P(Beneath, WritesThroughTemporaryAndMakesFolders) {
  ASSERT_TRUE(write("a.txt", "one"));
  ASSERT_TRUE(write("Trip/Day 2/b.txt", "two"));
  ASSERT_TRUE(write("Trip/Day 2/b.txt", "three"));  // replaces
  EXPECT_EQ(TempTree::read(share / "a.txt"), "one");
  EXPECT_EQ(TempTree::read(share / "Trip/Day 2/b.txt"), "three");
  EXPECT_FALSE(fs::exists(share / "Trip/Day 2/b.txt.part"));
}

TEST_P(Beneath, PlantedLinksAreNeverWrittenThrough) {
  // A temporary name pointing outside: replaced, the outside file untouched.
  fs::create_symlink(outside, share / "photo.jpg.part");
  ASSERT_TRUE(write("photo.jpg", "upload"));
  EXPECT_EQ(TempTree::read(share / "photo.jpg"), "upload");
  EXPECT_FALSE(fs::is_symlink(share / "photo.jpg"));
  EXPECT_EQ(TempTree::read(outside), "mine");

  // A final name that is a link: the link itself is replaced.
  fs::create_symlink(outside, share / "b.txt");
  ASSERT_TRUE(write("b.txt", "new"));
  EXPECT_FALSE(fs::is_symlink(share / "b.txt"));
  EXPECT_EQ(TempTree::read(outside), "mine");

  // A folder link anywhere on the way, dangling or not, is refused without retries.
  fs::create_symlink(outside.parent_path(), share / "Trip");
  fs::create_directories(share / "Deep");
  fs::create_symlink(outside.parent_path(), share / "Deep/In");
  fs::create_symlink(t / "nowhere", share / "Dangling");
  for (const char* rel : {"Trip/.bashrc", "Trip/x/y.txt", "Deep/In/.bashrc", "Dangling/a.txt"}) {
    auto r = write(rel, "evil");
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().is_fatal()) << rel;
    EXPECT_NE(r.error().message().find("liên kết"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(TempTree::read(outside), "mine");
  EXPECT_FALSE(fs::exists(t / "home/x"));
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  // lstat does not look through links either.
  auto root = WriteRoot::open(share);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->lstat("Trip/.bashrc"));
  ASSERT_TRUE(root->lstat("b.txt"));
  EXPECT_TRUE(S_ISREG(root->lstat("b.txt")->st_mode));
}

TEST_P(Beneath, AHeldFolderNeverLeadsThroughALinkPlantedLater) {
  // One root for the whole run, as a job keeps it: its folders stay open between files.
  auto root = WriteRoot::open(share);
  ASSERT_TRUE(root);
  auto put = [&](const std::string& rel) -> Status {
    auto part = root->create(rel);
    if (!part) return fail(part.error());
    return part->commit();
  };
  ASSERT_TRUE(put("Trip/a.txt"));

  // The folder moved aside and a link planted in its place: the held folder is the real one,
  // so the file lands in it, never through the link.
  fs::rename(share / "Trip", share / "Moved");
  fs::create_symlink(outside.parent_path(), share / "Trip");
  EXPECT_TRUE(put("Trip/b.txt"));
  EXPECT_TRUE(fs::exists(share / "Moved/b.txt"));
  EXPECT_FALSE(fs::exists(t / "home/b.txt"));
  EXPECT_FALSE(root->lstat("Trip/.bashrc"));

  // The folder removed: the next file walks from the root again, and meets the link.
  fs::remove_all(share / "Moved");
  auto r = put("Trip/.bashrc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_fatal());
  EXPECT_EQ(TempTree::read(outside), "mine");
  EXPECT_FALSE(root->lstat("Trip/.bashrc"));

  // The link gone too: the folder is made afresh.
  fs::remove(share / "Trip");
  ASSERT_TRUE(put("Trip/c.txt"));
  EXPECT_TRUE(fs::is_regular_file(share / "Trip/c.txt"));
  EXPECT_FALSE(fs::is_symlink(share / "Trip"));
}

TEST_P(Beneath, BadPathsAndFailuresLeaveNothing) {
  for (const char* rel : {"", "../x", "a/../../x", "/abs", "a//b", "a/", "./a", "a/."}) {
    auto r = write(rel, "x");
    ASSERT_FALSE(r) << rel;
  }
  EXPECT_FALSE(fs::exists(t / "x"));

  // Dropped before publishing (an error or a cancel in the caller): the temporary goes.
  auto root = WriteRoot::open(share);
  ASSERT_TRUE(root);
  {
    auto part = root->create("Trip/c.txt");
    ASSERT_TRUE(part);
    EXPECT_TRUE(fs::exists(share / "Trip/c.txt.part"));
  }
  EXPECT_FALSE(fs::exists(share / "Trip/c.txt.part"));
  EXPECT_FALSE(fs::exists(share / "Trip/c.txt"));

  // A rename that cannot happen (a folder of the final name) fails and cleans up.
  fs::create_directories(share / "Trip/d.txt/inside");
  auto part = root->create("Trip/d.txt");
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->commit());
  part->discard();
  EXPECT_FALSE(fs::exists(share / "Trip/d.txt.part"));

  // A root that is missing fails at open.
  EXPECT_FALSE(WriteRoot::open(t / "gone"));
}

// A listed file is read only as what it was listed as: the regular file itself, never through a
// link planted on its way, and a FIFO or a folder in its place answers at once.
TEST_P(Beneath, ListedFilesOpenOnlyAsRegularFilesBeneathTheRoot) {
  t.write("share/a.txt", "listed");
  t.write("home/Trip/b.txt", "outside");
  fs::create_directories(share / "Dir");
  fs::create_symlink(outside, share / "link.txt");
  fs::create_symlink(t / "home/Trip", share / "Trip");
  t.write("share/file", "a file where a folder should be");
  ASSERT_EQ(::mkfifo((share / "fifo").c_str(), 0600), 0);
  UniqueFd root(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.ok());

  struct stat st {};
  auto ok = open_regular_beneath(root.get(), "a.txt", &st);
  ASSERT_TRUE(ok);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again for the reads";

  for (const char* rel : {"link.txt", "Trip/b.txt", "fifo", "Dir", "file/x", "../home/.bashrc"}) {
    auto r = open_regular_beneath(root.get(), rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().refused) << rel;
  }
  auto gone = open_regular_beneath(root.get(), "gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().refused);
  EXPECT_EQ(gone.error().err, ENOENT);

  // By plain path a link is followed (the person chose it), a FIFO still refused at once.
  EXPECT_TRUE(open_regular(share / "link.txt"));
  auto fifo = open_regular(share / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().refused);
}

// A folder's real path is opened from "/" through no link: a link on it, wherever it stands,
// fails with its place.
TEST_P(Beneath, RealFoldersOpenThroughNoLink) {
  fs::create_directories(share / "Ảnh/Trip");
  const fs::path real = fs::canonical(share);
  auto ok = open_real_folder(real / "Ảnh/Trip");
  ASSERT_TRUE(ok);
  struct stat a, b;
  ASSERT_EQ(::fstat(ok->get(), &a), 0);
  ASSERT_EQ(::stat((share / "Ảnh/Trip").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(open_real_folder("/"));

  fs::rename(share / "Ảnh", share / "was");
  fs::create_directory_symlink(t / "home", share / "Ảnh");
  auto link = open_real_folder(real / "Ảnh/Trip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().err, ELOOP);
  EXPECT_EQ(link.error().where, real / "Ảnh");
  auto gone = open_real_folder(real / "missing/x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().err, ENOENT);
  EXPECT_FALSE(open_real_folder("relative/path"));
}

// A finished copy takes its name only over what was seen there; otherwise the person's file stays
// and the copy goes.
TEST_P(Beneath, PublishOnlyOverWhatWasSeen) {
  auto root = WriteRoot::open(share);
  ASSERT_TRUE(root);
  auto seen_of = [&](const std::string& rel, bool with_id) {
    struct stat st {};
    EXPECT_EQ(::lstat((share / rel).c_str(), &st), 0);
    TargetSeen s{.present = true, .size = uint64_t(st.st_size), .mtime = st.st_mtim.tv_sec};
    if (with_id) s.id = std::pair{st.st_dev, st.st_ino};
    return s;
  };
  auto stamp = [&](const std::string& rel, time_t secs) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // An editor's save: a new file renamed over the old one.
  auto save = [&](const std::string& rel, const std::string& bytes, time_t secs) {
    t.write("share/.edit.tmp", bytes);
    stamp(".edit.tmp", secs);
    fs::rename(share / ".edit.tmp", share / rel);
  };
  struct Case {
    const char* what;
    std::function<TargetSeen()> before;  // sets the target up, gives what the pass saw
    std::function<void()> meanwhile;     // the change before the publish
    bool published;
  };
  const Case cases[] = {
      {"absent, still absent", [&] { return TargetSeen{}; }, [] {}, true},
      {"absent, created meanwhile", [&] { return TargetSeen{}; }, [&] { t.write("share/f.txt", "person's"); }, false},
      {"absent, a link planted meanwhile", [&] { return TargetSeen{}; },
       [&] { fs::create_symlink(outside, share / "f.txt"); }, false},
      {"present, unchanged",
       [&] {
         t.write("share/f.txt", "old");
         stamp("f.txt", 1'600'000'000);
         return seen_of("f.txt", true);
       },
       [] {}, true},
      {"present, saved with a new size",
       [&] {
         t.write("share/f.txt", "old");
         stamp("f.txt", 1'600'000'000);
         return seen_of("f.txt", false);
       },
       [&] { save("f.txt", "person's", 1'600'000'000); }, false},
      {"present, saved with the same size and time (the kept inode tells)",
       [&] {
         t.write("share/f.txt", "old");
         stamp("f.txt", 1'600'000'000);
         return seen_of("f.txt", true);
       },
       [&] { save("f.txt", "new", 1'600'000'000); }, false},
      {"present, removed meanwhile",
       [&] {
         t.write("share/f.txt", "old");
         return seen_of("f.txt", false);
       },
       [&] { fs::remove(share / "f.txt"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(share / "f.txt");
    TargetSeen seen = c.before();
    auto part = root->create("f.txt");
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_all(part->fd(), "incoming", 8));
    c.meanwhile();
    fs::file_status was = fs::symlink_status(share / "f.txt");
    std::string held = fs::is_regular_file(was) ? TempTree::read(share / "f.txt") : "";
    auto r = part->publish_if(seen);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.published);
    EXPECT_FALSE(fs::exists(share / "f.txt.part"));
    if (c.published) {
      EXPECT_EQ(TempTree::read(share / "f.txt"), "incoming");
    } else {
      EXPECT_EQ(fs::symlink_status(share / "f.txt").type(), was.type());
      if (fs::is_regular_file(was)) {
        EXPECT_EQ(TempTree::read(share / "f.txt"), held);
      }
    }
  }
  EXPECT_EQ(TempTree::read(outside), "mine");
}

INSTANTIATE_TEST_SUITE_P(Walks, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "stepwise"; });

// A job's own output never replaces what stands at its name, also a link or a name that differs
// only by appearing after the name was chosen; on every way the file system allows.
TEST(PublishNew, NeverReplaces) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    beneath_publish_new_fallback_for_tests(level);
    TempTree t;
    fs::path share = t.mkdir("share");
    fs::path outside = t.write("home/.bashrc", "mine");
    auto root = WriteRoot::open(share);
    ASSERT_TRUE(root);
    auto put = [&](const std::string& rel, const std::string& bytes) -> Status {
      auto part = root->create(rel);
      if (!part) return fail(part.error());
      if (!write_all(part->fd(), bytes.data(), bytes.size())) return fail("write");
      return part->publish_new();
    };
    ASSERT_TRUE(put("set.7z.001", "new"));
    EXPECT_EQ(TempTree::read(share / "set.7z.001"), "new");
    EXPECT_FALSE(fs::exists(share / "set.7z.001.part"));

    t.write("share/old.7z.001", "earlier backup");
    fs::create_symlink(outside, share / "link.7z.001");
    for (const char* taken : {"old.7z.001", "link.7z.001"}) {
      auto r = put(taken, "later");
      ASSERT_FALSE(r) << taken;
      EXPECT_EQ(r.error().kind(), ErrorKind::Fatal);
      EXPECT_EQ(r.error().message(),
                fmt::format("Nơi lưu đã có {}; không ghi đè lên tệp đó.", (share / taken).string()));
      EXPECT_FALSE(fs::exists(share / (std::string(taken) + ".part"))) << "the temporary goes";
    }
    EXPECT_EQ(TempTree::read(share / "old.7z.001"), "earlier backup");
    EXPECT_TRUE(fs::is_symlink(share / "link.7z.001"));
    EXPECT_EQ(TempTree::read(outside), "mine");
  }
  beneath_publish_new_fallback_for_tests(0);
}

// Two writers of one process whose temporaries meet: the later one fails (retryably) and leaves
// the first one's file alone, also when it reaches the folder through another path or names the
// temporary in another case; a writer publishes and removes only the file it made.
TEST(PartFile, TemporariesThatMeetAndOnlyOwnFiles) {
  TempTree t;
  fs::path share = t.mkdir("share");
  fs::create_directory_symlink(share, t.root() / "alias");
  auto root = WriteRoot::open(share);
  auto alias = WriteRoot::open(t.root() / "alias");
  ASSERT_TRUE(root && alias);
  auto start = [](const WriteRoot& r, const std::string& rel, const std::string& temp, const std::string& bytes) {
    auto part = r.create(rel, temp);
    if (part) {
      EXPECT_TRUE(write_all(part->fd(), bytes.data(), bytes.size()));
    }
    return part;
  };

  auto first = start(*root, "x", "x..part", "first");
  ASSERT_TRUE(first);
  struct Clash {
    const WriteRoot* root;
    const char* rel;
    const char* temp;
  };
  for (const Clash& c : {Clash{&*root, "x.", "x..part"}, Clash{&*alias, "x.", "x..part"}, Clash{&*root, "X", "X..part"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.rel, c.temp));
    auto later = start(*c.root, c.rel, c.temp, "later");
    ASSERT_FALSE(later);
    EXPECT_FALSE(later.error().is_fatal()) << "a later attempt may find the name free";
    EXPECT_EQ(later.error().message(), temp_busy_error(c.root->shown(c.rel), c.temp).message());
  }
  EXPECT_EQ(TempTree::read(share / "x..part"), "first");
  // Another folder, or another name, is no clash.
  ASSERT_TRUE(start(*root, "d/x", "x..part", "elsewhere"));
  ASSERT_TRUE(start(*root, "y", "y..part", "y"));
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(TempTree::read(share / "x"), "first");
  // Published: the name is free again.
  auto dot = start(*alias, "x.", "x..part", "dot");
  ASSERT_TRUE(dot);
  ASSERT_TRUE(dot->commit());
  EXPECT_EQ(TempTree::read(share / "x."), "dot");
  EXPECT_EQ(TempTree::read(share / "x"), "first");

  // A temporary replaced behind the writer's back (another program): no publish gives that file
  // the final name, and neither a failure nor a cancel removes it.
  const std::function<Status(PartFile&)> ways[] = {
      [](PartFile& p) { return p.commit(); },
      [](PartFile& p) -> Status {
        auto r = p.publish_if(TargetSeen{});
        if (!r) return fail(r.error());
        return *r ? Status{} : fail("not published");
      },
      [](PartFile& p) { return p.publish_new(); },
      [](PartFile& p) {
        p.discard();
        return Status{};
      },
  };
  for (size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(i);
    fs::remove(share / "f.txt");
    auto part = start(*root, "f.txt", "", "ours");
    ASSERT_TRUE(part);
    t.write("share/theirs", "theirs");
    fs::rename(share / "theirs", share / "f.txt.part");
    auto st = ways[i](*part);
    if (i < 3) {
      ASSERT_FALSE(st);
      EXPECT_FALSE(st.error().is_fatal());
    }
    EXPECT_FALSE(fs::exists(share / "f.txt"));
    EXPECT_EQ(TempTree::read(share / "f.txt.part"), "theirs");
  }
  // A leftover of that kind is nobody's: the next writer clears it.
  auto again = start(*root, "f.txt", "", "ours");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->commit());
  EXPECT_EQ(TempTree::read(share / "f.txt"), "ours");
}

// A writer that knows its folder keeps letter case apart meets another only by the exact name,
// unless the other folds (it may not know the folder).
TEST(PartFile, ExactNamesMeetOnlyTheirOwnName) {
  TempTree t;
  auto root = WriteRoot::open(t.mkdir("share"));
  auto folding = WriteRoot::open(t / "share");
  ASSERT_TRUE(root && folding);
  root->set_exact_names(true);
  auto big = root->create("Big.bin");
  ASSERT_TRUE(big);
  struct Case {
    const WriteRoot* by;
    const char* rel;
    bool meets;
  };
  for (const Case& c : {Case{&*root, "big.bin", false}, Case{&*root, "Big.bin", true}, Case{&*folding, "BIG.bin", true}}) {
    SCOPED_TRACE(c.rel);
    auto later = c.by->create(c.rel);
    EXPECT_EQ(!later, c.meets);
  }
  // A folding writer first: an exact one of another case still meets it.
  auto folded = folding->create("x.txt");
  ASSERT_TRUE(folded);
  EXPECT_FALSE(root->create("X.txt"));
  ASSERT_TRUE(big->commit());
  ASSERT_TRUE(folded->commit());
  EXPECT_TRUE(root->create("big.bin"));
}

TEST(PartName, FitsLongNames) {
  EXPECT_EQ(part_name("a.jpg"), "a.jpg.part");
  std::string base;
  for (int i = 0; i < 83; ++i) base += "ệ";  // 249 bytes
  std::string a = part_name(base + "1.jpg"), b = part_name(base + "2.jpg");
  EXPECT_LE(a.size(), 255u);
  EXPECT_TRUE(a.ends_with(".part"));
  EXPECT_NE(a, b) << "two long names never share one temporary file";
}

}  // namespace
