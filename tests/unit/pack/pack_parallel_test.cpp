// Archives made on several threads: the same bytes as on one thread, readable by the real tools,
// with files larger than a block cut and joined back into one stream.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pack_test_util.h"
#include "sevenz_archive.h"
#include "zip_archive.h"

namespace vel {
namespace {

using test::run_tool;
using test::ScratchDir;
namespace fs = std::filesystem;

// Files larger than a block (4 MiB for 7z up to level 5, 1 MiB for zip) next to small ones, with
// text that compresses and bytes that do not, a file that ends one byte into a block, and one whose
// blocks take turns between bytes 7z stores as they are and bytes it codes.
struct BigSample {
  ScratchDir dir;
  std::vector<ArchiveItem> items;

  BigSample() {
    std::string text;
    for (int i = 0; text.size() < (9u << 20); ++i) text += test::text_bytes(1) + std::to_string(i * 7919 % 1000) + "\n";
    add("docs/long.txt", text);
    add("clip.mov.bin", test::random_bytes((4u << 20) + 1, 11));
    for (int i = 0; i < 12; ++i) add("small/n" + std::to_string(i) + ".txt", test::text_bytes(size_t(i) * 40));
    add("empty.txt", "");
    add("mixed.dat", test::random_bytes(1500000, 5) + test::text_bytes(30000));
    add("turns.bin", test::random_bytes(4u << 20, 6) + text.substr(0, 4u << 20) + test::random_bytes(1u << 20, 8));
  }
  void add(const std::string& rel, const std::string& bytes) {
    fs::path src = dir / ("src/" + rel);
    test::write_bytes(src, bytes);
    // 7z stores the access time, which the first packing would move: an access time later than
    // every other time of the file stays where it is when the file is read.
    struct timespec ts[2] = {{::time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, src.c_str(), ts, 0);
    items.push_back({src, rel, bytes.size(), 1600000000});
  }
};

void expect_extracted_equal(const std::vector<ArchiveItem>& items, const fs::path& out) {
  for (const auto& it : items) EXPECT_EQ(run_tool({"cmp", it.src.string(), (out / it.rel).string()}).code, 0) << it.rel;
}

TEST(ParallelPack, SevenZipIsTheSameOnOneThreadOrManyAndRoundTrips) {
  BigSample s;
  for (uint32_t level : {0u, 1u}) {
    SCOPED_TRACE(level);
    std::string made[2];
    for (unsigned threads : {1u, 6u}) {
      fs::path archive = s.dir / fmt::format("l{}-t{}.7z", level, threads);
      std::atomic<uint64_t> done{0};
      ASSERT_TRUE(write_7z(s.items, archive, level, done, rt::CancelToken(), threads));
      made[threads == 1 ? 0 : 1] = test::read_bytes(archive);
    }
    EXPECT_TRUE(made[0] == made[1]) << "archives differ between 1 and 6 threads";
    fs::path archive = s.dir / fmt::format("l{}-t6.7z", level);
    auto t = run_tool({test::seven_zip(), "t", archive.string()});
    ASSERT_EQ(t.code, 0) << t.out;
    auto l = run_tool({test::seven_zip(), "l", "-slt", archive.string()});
    size_t non_empty = std::count_if(s.items.begin(), s.items.end(), [](const auto& it) { return it.size > 0; });
    EXPECT_EQ(test::slt_archive(l.out)["Blocks"], std::to_string(non_empty));  // one folder per non-empty file
    fs::path out = s.dir / fmt::format("x{}", level);
    ASSERT_EQ(run_tool({test::seven_zip(), "x", "-o" + out.string(), archive.string()}).code, 0);
    expect_extracted_equal(s.items, out);
  }
}

TEST(ParallelPack, ZipIsTheSameOnOneThreadOrManyAndRoundTrips) {
  BigSample s;
  std::string made[2];
  uint64_t total = 0;
  for (const auto& it : s.items) total += it.size;
  for (unsigned threads : {1u, 6u}) {
    fs::path archive = s.dir / fmt::format("t{}.zip", threads);
    Task task;
    ASSERT_TRUE(write_zip(archive, s.items, 6, task, threads));
    EXPECT_EQ(task.done.load(), total);
    made[threads == 1 ? 0 : 1] = test::read_bytes(archive);
  }
  EXPECT_TRUE(made[0] == made[1]) << "archives differ between 1 and 6 threads";
  fs::path archive = s.dir / "t6.zip";
  auto t = run_tool({"unzip", "-t", archive.string()});
  ASSERT_EQ(t.code, 0) << t.out;
  EXPECT_EQ(run_tool({test::seven_zip(), "t", archive.string()}).code, 0);
  fs::path out = s.dir / "x";
  ASSERT_EQ(run_tool({"unzip", "-q", archive.string(), "-d", out.string()}).code, 0);
  expect_extracted_equal(s.items, out);
}

// A zip block is deflated against the 32 KiB read before it by its own thread; when the file
// changed there after the block before had read it, the archive must still hold what that block
// stored, so the block is deflated again against those bytes.
TEST(ParallelPack, ZipBlockWhoseBytesBeforeChangedDecodesRight) {
  ScratchDir dir;
  const std::string text = test::text_bytes(100000);  // about 3 MiB, no line twice
  ASSERT_GT(text.size(), (2u << 20) + 32768);
  fs::path src = dir / "src/log.txt";
  test::write_bytes(src, text);
  constexpr size_t kMiB = 1u << 20;
  int changes = 0;
  // Once the first block is read, the 32 KiB before the second become a copy of the second's
  // start: a coder that trusted them would refer to them all along its first 32 KiB.
  set_zip_block_hook_for_tests([&](size_t, uint32_t block) {
    if (block != 1) return;
    int fd = ::open(src.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data() + kMiB, 32768, kMiB - 32768), 32768);
    ::close(fd);
    ++changes;
  });
  fs::path archive = dir / "a.zip";
  Task task;
  Status st = write_zip(archive, {{src, "log.txt", text.size(), 1600000000}}, 6, task, 1);
  set_zip_block_hook_for_tests(nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(changes, 1);
  auto t = run_tool({"unzip", "-t", archive.string()});
  ASSERT_EQ(t.code, 0) << t.out;
  fs::path out = dir / "x";
  ASSERT_EQ(run_tool({"unzip", "-q", archive.string(), "-d", out.string()}).code, 0);
  EXPECT_TRUE(test::read_bytes(out / "log.txt") == text) << "the archive does not hold the bytes first read";
}

}  // namespace
}  // namespace vel
