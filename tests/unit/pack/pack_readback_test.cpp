// What the 7z and zip writers make, read back by the real tools: 7-Zip, unzip/zipinfo, bsdtar,
// with the extracted bytes compared by cmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "beneath.h"
#include "pack_test_util.h"
#include "sevenz_archive.h"
#include "zip_archive.h"
#include "zip_writer.h"

namespace vel {
namespace {

using test::run_tool;
using test::ScratchDir;
namespace fs = std::filesystem;

// A small tree with the shapes that matter: compressible text, incompressible bytes, an empty
// file, an already-compressed extension, a Unicode name, a nested folder.
struct Sample {
  // Sources sit under src/ in this folder, with the archives and the extracted trees beside them,
  // so one destructor removes everything a test made.
  ScratchDir dir;
  std::vector<ArchiveItem> items;
  // Sum of the source sizes, which the progress counter of either writer must reach once the whole
  // list is packed.
  uint64_t total = 0;

  Sample() {
    add("notes.txt", test::text_bytes(4000));
    add("Ảnh Tết/ảnh 1.jpg", test::random_bytes(70000));
    add("empty.txt", "");
    add("a/b/c/deep.bin", test::random_bytes(5000, 3) + test::text_bytes(300));
    add("ñandú — 数据 🎉.md", test::text_bytes(20));
  }
  // Writes one source file and lists it with its real size and a fixed time of 1600000000, so
  // items stay in the order of the calls and list positions can be used as indexes later.
  void add(const std::string& rel, const std::string& bytes) {
    fs::path src = dir / ("src/" + rel);
    test::write_bytes(src, bytes);
    items.push_back({src, rel, bytes.size(), 1600000000});
    total += bytes.size();
  }
};

// Every entry extracted into `out` is byte for byte its source.
void expect_extracted_equal(const std::vector<ArchiveItem>& items, const fs::path& out) {
  for (const auto& it : items) {
    // cmp also exits non-zero when a file is missing, so an entry that was never extracted fails
    // here too. EXPECT keeps the loop going and reports each bad entry.
    auto r = run_tool({"cmp", it.src.string(), (out / it.rel).string()});
    EXPECT_EQ(r.code, 0) << it.rel << ": " << r.out;
  }
}

// ---- 7z ------------------------------------------------------------------------------------

TEST(SevenZipReadback, LevelsGiveOneUnsolidBlockPerFile) {
  Sample s;
  struct Case {
    uint32_t level;
    // The text 7-Zip lists for a file's coder. The number after "LZMA2:" is the power of two of
    // the dictionary: 20 is 1 MiB, 23 is 8 MiB and 26 is 64 MiB. Level 12 must list the same as
    // level 9.
    const char* method;
  } cases[] = {{0, "Copy"}, {1, "LZMA2:20"}, {5, "LZMA2:23"}, {9, "LZMA2:26"}, {12, "LZMA2:26"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.level);
    fs::path archive = s.dir / ("l" + std::to_string(c.level) + ".7z");
    // A fresh counter for each level, because it is compared with the total of a single packing.
    std::atomic<uint64_t> done{0};
    ASSERT_TRUE(write_7z(s.items, archive, c.level, done, rt::CancelToken()));
    EXPECT_EQ(done.load(), s.total);

    auto t = run_tool({test::seven_zip(), "t", archive.string()});
    EXPECT_EQ(t.code, 0) << t.out;
    auto l = run_tool({test::seven_zip(), "l", "-slt", archive.string()});
    ASSERT_EQ(l.code, 0) << l.out;
    auto arc = test::slt_archive(l.out);
    // "-" is 7-Zip's "no": each file can be decoded without decoding the ones before it.
    EXPECT_EQ(arc["Solid"], "-");
    EXPECT_EQ(arc["Blocks"], "4");  // the empty file has no block
    auto items = test::slt_items(l.out);
    ASSERT_EQ(items.size(), s.items.size());
    std::set<std::string> blocks;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["Path"], s.items[i].rel);  // list order kept
      // The empty file must still be listed, but it has no packed data, so there is no method or
      // block to compare.
      if (s.items[i].size == 0) {
        EXPECT_EQ(items[i]["Size"], "0");
        continue;
      }
      EXPECT_EQ(items[i]["Method"], c.method) << items[i]["Path"];
      blocks.insert(items[i]["Block"]);
    }
    // Blocks are gathered in a set, so four different numbers for four non-empty files prove that
    // no two of them share a block. A solid archive would give fewer.
    EXPECT_EQ(blocks.size(), 4u);

    fs::path out = s.dir / ("x" + std::to_string(c.level));
    auto x = run_tool({test::seven_zip(), "x", "-o" + out.string(), archive.string()});
    ASSERT_EQ(x.code, 0) << x.out;
    expect_extracted_equal(s.items, out);
    // A second reader with its own 7z parser must open the archive too, and finding the name in
    // its listing shows that the accents and the emoji survived.
    auto b = run_tool({"bsdtar", "-tvf", archive.string()});
    EXPECT_EQ(b.code, 0) << b.out;
    EXPECT_NE(b.out.find("ñandú — 数据 🎉.md"), std::string::npos) << b.out;
  }
}

TEST(SevenZipReadback, CopyArchiveIsAboutTheSumOfItsFiles) {
  Sample s;
  fs::path archive = s.dir / "copy.7z";
  std::atomic<uint64_t> done{0};
  ASSERT_TRUE(write_7z(s.items, archive, 0, done, rt::CancelToken()));
  // Level 0 stores the bytes as they are, so the archive cannot be smaller than its files. The
  // 1024 bytes above that are the room allowed for the headers of five entries.
  EXPECT_GE(fs::file_size(archive), s.total);
  EXPECT_LT(fs::file_size(archive), s.total + 1024);
}

TEST(SevenZipReadback, TimesAndAttributesOfTheSource) {
  ScratchDir dir;
  fs::path ro = dir / "ro.txt", rw = dir / "rw.txt";
  test::write_bytes(ro, "chỉ đọc");
  test::write_bytes(rw, "");
  // Both fractions are multiples of 100 ns, the step of the times 7z stores, so nothing is
  // rounded: 123456700 ns is listed as .1234567.
  struct timespec ts[2] = {{1500000000, 250000000}, {1600000000, 123456700}};  // atime, mtime
  // This must follow the write above, which would otherwise move the modification time to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, ro.c_str(), ts, 0), 0);
  ::chmod(ro.c_str(), 0444);
  fs::path archive = dir / "t.7z";
  std::atomic<uint64_t> done{0};
  // The listed sizes and times are all 0, yet the checks below expect the times set on the file:
  // this writer takes them from the source and not from the list.
  ASSERT_TRUE(write_7z({{ro, "ro.txt", 0, 0}, {rw, "rw.txt", 0, 0}}, archive, 5, done, rt::CancelToken()));
  // 7-Zip shows times in the local zone, so the tool is run in UTC to make the expected text the
  // same on each machine.
  auto l = run_tool({test::seven_zip(), "l", "-slt", archive.string()}, {"TZ=UTC0"});
  auto items = test::slt_items(l.out);
  ASSERT_EQ(items.size(), 2u) << l.out;
  EXPECT_EQ(items[0]["Modified"], "2020-09-13 12:26:40.1234567");
  // Packing reads the file, which can move its access time. The archive must hold the value from
  // before that read.
  EXPECT_EQ(items[0]["Accessed"], "2017-07-14 02:40:00.2500000");
  // R stands for the missing write permission and A is the archive attribute; the Unix mode
  // follows them.
  EXPECT_EQ(items[0]["Attributes"], "RA -r--r--r--");
  // The mode of this file comes from how it was created, so the expected text relies on a umask of
  // 022.
  EXPECT_EQ(items[1]["Attributes"], "A -rw-r--r--");
}

TEST(SevenZipReadback, EmptyListIsAValidArchive) {
  ScratchDir dir;
  fs::path archive = dir / "none.7z";
  std::atomic<uint64_t> done{0};
  ASSERT_TRUE(write_7z({}, archive, 5, done, rt::CancelToken()));
  EXPECT_EQ(run_tool({test::seven_zip(), "t", archive.string()}).code, 0);
  auto b = run_tool({"bsdtar", "-tvf", archive.string()});
  EXPECT_EQ(b.code, 0) << b.out;
  // The captured text holds standard error as well, so an empty string means no entries and no
  // warnings.
  EXPECT_EQ(b.out, "");
}

TEST(SevenZipFailures, EachWithItsText) {
  Sample s;
  std::atomic<uint64_t> done{0};
  // Each case alters its own copy of the list, which leaves the sample itself good for the cases
  // that follow.
  auto dup = s.items;
  dup.push_back(s.items[0]);
  auto r = write_7z(dup, s.dir / "dup.7z", 5, done, rt::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tệp nén đã có một mục tên notes.txt");

  auto gone = s.items;
  // Only the source path changes while the name in the archive stays, so the message must carry
  // the path on disk and the system's reason.
  gone[1].src = s.dir / "src/deleted.jpg";
  r = write_7z(gone, s.dir / "gone.7z", 5, done, rt::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không đọc được " + gone[1].src.string() + ": No such file or directory");

  rt::CancelToken cancelled;
  cancelled.cancel();
  // The failed calls above may already have counted some bytes, so the counter is cleared before
  // it is used as evidence.
  done = 0;
  r = write_7z(s.items, s.dir / "c.7z", 5, done, cancelled);
  ASSERT_FALSE(r);
  // The token was cancelled before the call, so the message names no entry and no byte is counted.
  // A cancel that lands inside an entry puts the entry's name in front, as a later test checks.
  EXPECT_EQ(r.error().message(), "Đã huỷ");
  EXPECT_EQ(done.load(), 0u);

  // The writer does not create parent folders: a missing one is reported as a failure to create
  // the archive.
  r = write_7z(s.items, s.dir / "no/such/folder/x.7z", 5, done, rt::CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không tạo được " + (s.dir / "no/such/folder/x.7z").string() +
                                     ": No such file or directory");
}

// A source that is a pipe lets the test cancel while the writer is inside that entry.
template <class Write>
void cancel_inside_third_entry(Write write, std::atomic<uint64_t>& done, rt::CancelToken& cancel,
                               const std::string& expected) {
  ScratchDir dir;
  std::vector<ArchiveItem> items;
  // Bytes of the regular files ahead of the pipe. It is taken from the disk because the items are
  // listed with size 0, while the writer's counter follows what is really read.
  uint64_t before = 0;
  // The FIFO stands in for a file whose reads stall; files are otherwise never opened as one.
  open_regular_takes_fifos_for_tests(true);
  // The switch is global to the process. A destructor turns it off again even when an ASSERT below
  // returns early.
  struct Restore {
    ~Restore() { open_regular_takes_fifos_for_tests(false); }
  } restore;
  for (const char* n : {"a.txt", "b.txt"}) {
    test::write_bytes(dir / n, test::text_bytes(50));
    items.push_back({dir / n, n, 0, 0});
    before += fs::file_size(dir / n);
  }
  fs::path fifo = dir / "c.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  items.push_back({fifo, "c.txt", 0, 0});
  // A fourth entry stays behind the pipe, so the cancel comes while there is still work left in
  // the list.
  test::write_bytes(dir / "d.txt", "d");
  items.push_back({dir / "d.txt", "d.txt", 0, 0});

  // After the cancel the writer may close its end of the pipe before the last write below. Without
  // this the signal would end the whole test program; with it that write just returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  // Filled in by the writer thread and read only after the join, so it needs no lock. The loops
  // below look at the atomic flag instead.
  Status result;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    result = write(items, dir / "out");
    finished = true;
  });
  // The pipe opens once the writer reaches the third entry; a writer that ends before that
  // fails the test below instead of leaving it waiting.
  int fd = -1;
  while (fd < 0 && !finished) {
    // A non-blocking open for writing fails on a pipe that nobody has open for reading. Its
    // success is therefore the sign that the writer has reached c.txt.
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::yield();
  }
  // With no descriptor the writer ended early, so there is nothing to feed or cancel, and the
  // checks after the join report what happened.
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, 0);
    // The first 100 bytes are what the counter is watched for. The 10 sent after the cancel wake a
    // writer that is blocked reading the pipe, so that it gets to notice the token.
    std::string first(100, 'x'), more(10, 'y');
    EXPECT_EQ(::write(fd, first.data(), first.size()), 100);
    while (done.load() < before + 100 && !finished) std::this_thread::yield();
    // By now the counter covers both text files and 100 bytes of the pipe, so the cancel falls
    // inside the third entry and not between entries.
    cancel.cancel();
    (void)!::write(fd, more.data(), more.size());
    ::close(fd);
  }
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), expected);
}

TEST(SevenZipFailures, CancelInsideAnEntryNamesIt) {
  std::atomic<uint64_t> done{0};
  rt::CancelToken cancel;
  // The counter and the token go in twice: the lambda hands them to the writer, while the helper
  // watches the one and cancels the other. Both must be the same objects, or the helper would wait
  // for progress it cannot see.
  cancel_inside_third_entry(
      [&](const std::vector<ArchiveItem>& items, const fs::path& out) {
        return write_7z(items, fs::path(out.string() + ".7z"), 5, done, cancel);
      },
      done, cancel, "Lỗi khi nén c.txt: Đã huỷ");
}

// ---- zip -----------------------------------------------------------------------------------

std::vector<std::string> zipinfo_field(const std::string& out, const std::string& key) {
  // Collects the value from each line of `zipinfo -v` that contains the key, in listing order,
  // which gives one value per entry for a per-entry field.
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    // The search starts after the key and stops at the first colon, so a value with colons of its
    // own, such as "2020 Sep 13 12:26:58", stays whole.
    size_t colon = line.find(':', at + key.size());
    size_t val = line.find_first_not_of(' ', colon + 1);
    v.push_back(val == std::string::npos ? "" : line.substr(val));
  }
  return v;
}

TEST(ZipReadback, LevelsMethodsAndExtraction) {
  Sample s;
  struct Case {
    uint32_t level;
    // The name decides, not the bytes: from level 1 up the .jpg is stored, while the empty file
    // and the mostly random deep.bin are still marked deflated. Level 0 stores all five.
    std::vector<std::string> methods;  // per entry, list order
  } cases[] = {
      {0, {"none (stored)", "none (stored)", "none (stored)", "none (stored)", "none (stored)"}},
      {1, {"deflated", "none (stored)", "deflated", "deflated", "deflated"}},
      {5, {"deflated", "none (stored)", "deflated", "deflated", "deflated"}},
      {6, {"deflated", "none (stored)", "deflated", "deflated", "deflated"}},
      {9, {"deflated", "none (stored)", "deflated", "deflated", "deflated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    fs::path archive = s.dir / ("l" + std::to_string(c.level) + ".zip");
    Task task;
    ASSERT_TRUE(write_zip(archive, s.items, c.level, task));
    EXPECT_EQ(task.done.load(), s.total);

    auto t = run_tool({"unzip", "-t", archive.string()});
    EXPECT_EQ(t.code, 0) << t.out;
    auto info = run_tool({"zipinfo", "-v", archive.string()});
    ASSERT_EQ(info.code, 0) << info.out;
    // Comparing whole lists checks the number and order of the entries along with their methods.
    EXPECT_EQ(zipinfo_field(info.out, "compression method"), c.methods);
    for (const auto& perm : zipinfo_field(info.out, "Unix file attributes")) EXPECT_EQ(perm, "-rw-r--r--");
    EXPECT_EQ(run_tool({test::seven_zip(), "t", archive.string()}).code, 0);
    auto b = run_tool({"bsdtar", "-tvf", archive.string()});
    EXPECT_EQ(b.code, 0) << b.out;
    EXPECT_NE(b.out.find("Ảnh Tết/ảnh 1.jpg"), std::string::npos) << b.out;

    fs::path out = s.dir / ("x" + std::to_string(c.level));
    auto x = run_tool({"unzip", "-q", archive.string(), "-d", out.string()});
    ASSERT_EQ(x.code, 0) << x.out;
    expect_extracted_equal(s.items, out);
  }
}

TEST(ZipReadback, DosTimesInTheLocalZone) {
  ScratchDir dir;
  test::write_bytes(dir / "f", "x");
  struct Case {
    // In this notation the number counts hours west of Greenwich, so "ICT-7" is seven hours ahead
    // of UTC and "EST5" five behind.
    const char* tz;
    // 1600000019 is 12:26:59 in UTC and must show as :58, since DOS times count in steps of two
    // seconds. 315532800 is midnight UTC on 1980-01-01, still 19:00 on the last day of 1979 in
    // EST5, so it is raised to the earliest DOS time.
    int64_t mtime;
    const char* shown;
  } cases[] = {
      {"UTC0", 1600000019, "2020 Sep 13 12:26:58"},
      {"ICT-7", 1600000000, "2020 Sep 13 19:26:40"},
      {"EST5", 0, "1980 Jan 1 00:00:00"},  // the earliest DOS time, not the end of 1980
      {"EST5", 315532800, "1980 Jan 1 00:00:00"},
  };
  // Empty means TZ was not set at all, which must be restored differently from a TZ set to an
  // empty string. The value is copied because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) old_tz = tz;
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    fs::path archive = dir / "t.zip";
    Task task;
    ASSERT_TRUE(write_zip(archive, {{dir / "f", "f", 1, c.mtime}}, 5, task));
    auto info = run_tool({"zipinfo", "-v", archive.string()}, {std::string("TZ=") + c.tz});
    auto shown = zipinfo_field(info.out, "file last modified on (DOS date/time)");
    // One entry gives one line; this also guards the index below when the tool printed something
    // else.
    ASSERT_EQ(shown.size(), 1u) << info.out;
    EXPECT_EQ(shown[0], c.shown) << c.tz << " " << c.mtime;
  }
  if (old_tz) ::setenv("TZ", old_tz->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ZipReadback, EmptyListAndEmptyFiles) {
  ScratchDir dir;
  Task task;
  ASSERT_TRUE(write_zip(dir / "none.zip", {}, 5, task));
  auto info = run_tool({"zipinfo", (dir / "none.zip").string()});
  EXPECT_NE(info.out.find("Empty zipfile"), std::string::npos) << info.out;
  EXPECT_EQ(run_tool({"bsdtar", "-tvf", (dir / "none.zip").string()}).code, 0);
  EXPECT_EQ(run_tool({test::seven_zip(), "t", (dir / "none.zip").string()}).code, 0);

  test::write_bytes(dir / "e.txt", "");
  test::write_bytes(dir / "e.jpg", "");
  ASSERT_TRUE(write_zip(dir / "e.zip", {{dir / "e.txt", "e.txt", 0, 0}, {dir / "e.jpg", "e.jpg", 0, 0}}, 5, task));
  EXPECT_EQ(run_tool({"unzip", "-t", (dir / "e.zip").string()}).code, 0);
  auto v = run_tool({"zipinfo", "-v", (dir / "e.zip").string()});
  // The method follows the extension even when there is nothing to compress, so the two empty
  // files differ.
  EXPECT_EQ(zipinfo_field(v.out, "compression method"), (std::vector<std::string>{"deflated", "none (stored)"}));
  EXPECT_EQ(zipinfo_field(v.out, "uncompressed size"), (std::vector<std::string>{"0 bytes", "0 bytes"}));
}

// ZIP64 paths, reached with small files by lowering the 32-bit limit the writer works to.
TEST(ZipReadback, Zip64RecordsWhereverAValueOutgrowsTheLimit) {
  ScratchDir dir;
  std::string big = test::random_bytes(3000), text = test::text_bytes(200), small = "nhỏ";
  test::write_bytes(dir / "big.bin", big);
  test::write_bytes(dir / "text.txt", text);
  test::write_bytes(dir / "small.txt", small);
  fs::path archive = dir / "z.zip";
  {
    auto out = OutFile::create(archive, 1 << 20);
    ASSERT_TRUE(out);
    // The second argument lowers the limit to 2000 bytes, so a 3000-byte file already counts as
    // too large for the 32-bit fields. The writer lives in this inner scope and is gone before the
    // tools open the archive.
    ZipWriter zip(std::move(*out), 2000);
    // Adds one entry in pieces of at most 700 bytes: 3000 bytes arrive as four pieces of 700 and
    // one of 200.
    auto put = [&](const std::string& name, const std::string& bytes, bool large, uint32_t level) {
      auto o = zip_entry_options(name, bytes.size(), level, 1600000000);
      // The options derive this flag from the real size, which is far too small here to set it.
      // Overriding it chooses between an entry announced as large and one that turns out large
      // while it is written.
      o.large_file = large;
      ASSERT_TRUE(zip.start_entry(name, o));
      // Written in pieces, as the writers do.
      for (size_t at = 0; at < bytes.size(); at += 700)
        ASSERT_TRUE(zip.write(bytes.data() + at, std::min<size_t>(700, bytes.size() - at)));
    };
    put("flagged.bin", big, true, 0);    // ZIP64 from the start
    put("grown.bin", big, false, 0);     // listed small, written large: the data slides on
    put("deflated.bin", big, false, 6);  // Deflate of random bytes comes out larger still
    put("text.txt", text, false, 6);     // stays small, but starts past the limit
    put("small.txt", small, false, 6);
    ASSERT_TRUE(zip.finish());
  }
  auto t = run_tool({"unzip", "-t", archive.string()});
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_EQ(run_tool({test::seven_zip(), "t", archive.string()}).code, 0);
  EXPECT_EQ(run_tool({"bsdtar", "-tvf", archive.string()}).code, 0);
  auto info = run_tool({"zipinfo", "-v", archive.string()});
  size_t zip64_fields = 0;
  for (size_t at = 0; (at = info.out.find("ID 0x0001 (PKWARE 64-bit sizes)", at)) != std::string::npos; ++at)
    ++zip64_fields;
  // The tool prints this heading once per ZIP64 extra field, so five means that each of the five
  // entries carries one.
  EXPECT_EQ(zip64_fields, 5u) << info.out;  // sizes for three, offsets for the last two
  fs::path out = dir / "x";
  ASSERT_EQ(run_tool({"unzip", "-q", archive.string(), "-d", out.string()}).code, 0);
  EXPECT_EQ(test::read_bytes(out / "flagged.bin"), big);
  // This entry's data was moved after it had been written, so equal bytes show that the move lost
  // and overwrote nothing.
  EXPECT_EQ(test::read_bytes(out / "grown.bin"), big);
  EXPECT_EQ(test::read_bytes(out / "deflated.bin"), big);
  EXPECT_EQ(test::read_bytes(out / "text.txt"), text);
  EXPECT_EQ(test::read_bytes(out / "small.txt"), small);
}

TEST(ZipReadback, MoreEntriesThanTheSixteenBitCount) {
  ScratchDir dir;
  fs::path archive = dir / "many.zip";
  // The classic end record counts entries in 16 bits, up to 65535. The contents are one byte each,
  // so it is the count and not a size or offset that goes past its field.
  const int n = 70000;
  {
    auto out = OutFile::create(archive, 1 << 20);
    ASSERT_TRUE(out);
    ZipWriter zip(std::move(*out));
    for (int i = 0; i < n; ++i) {
      std::string name = "f/" + std::to_string(i) + ".txt";
      ASSERT_TRUE(zip.start_entry(name, zip_entry_options(name, 1, 5, 1600000000)));
      ASSERT_TRUE(zip.write("x", 1));
    }
    ASSERT_TRUE(zip.finish());
  }
  auto t = run_tool({"unzip", "-tq", archive.string()});
  EXPECT_EQ(t.code, 0) << t.out;
  auto l = run_tool({"bsdtar", "-tf", archive.string()});
  ASSERT_EQ(l.code, 0);
  // bsdtar prints one name per line, so the newlines are the number of entries it could read.
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), n);
}

TEST(ZipFailures, EachWithItsText) {
  Sample s;
  Task task;
  auto dup = s.items;
  // The repeated entry is the empty file: a name clash is refused even when there are no bytes
  // behind it.
  dup.push_back(s.items[2]);
  auto r = write_zip(s.dir / "dup.zip", dup, 5, task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tệp nén đã có một mục tên empty.txt");

  auto gone = s.items;
  gone[3].src = s.dir / "src/deleted.bin";
  r = write_zip(s.dir / "gone.zip", gone, 5, task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không đọc được " + gone[3].src.string() + ": No such file or directory");

  r = write_zip(s.dir / "missing/x.zip", s.items, 5, task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không tạo được " + (s.dir / "missing/x.zip").string() +
                                     ": No such file or directory");

  // A separate task, so the count of 0 checked below cannot be disturbed by bytes the failed calls
  // above counted.
  Task cancelled;
  cancelled.cancel.cancel();
  r = write_zip(s.dir / "c.zip", s.items, 5, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Đã huỷ");
  EXPECT_EQ(cancelled.done.load(), 0u);
}

TEST(ZipFailures, CancelInsideAnEntryNamesIt) {
  Task task;
  cancel_inside_third_entry(
      [&](const std::vector<ArchiveItem>& items, const fs::path& out) {
        return write_zip(out.string() + ".zip", items, 5, task);
      },
      task.done, task.cancel, "Lỗi khi nén c.txt: Đã huỷ");
}

// Files over 4 GiB take minutes and disk space, so they run only when asked for:
// VEL_TEST_BIG_ARCHIVES=1. The source is sparse; the archives are real.
TEST(BigArchives, OverFourGiB) {
  if (!std::getenv("VEL_TEST_BIG_ARCHIVES")) GTEST_SKIP() << "set VEL_TEST_BIG_ARCHIVES=1 to run";
  ScratchDir dir;
  fs::path src = dir / "big.bin";
  // 4294979641 bytes, more than the 4294967295 a 32-bit size field can hold.
  const uint64_t size = (4ull << 30) + 12345;
  {
    std::ofstream f(src, std::ios::binary);
    f << "đầu";
  }
  // Growing the file this way leaves a hole that reads as zeros, so the source takes almost no
  // disk space.
  fs::resize_file(src, size);
  {
    // Opening for input as well keeps the contents; for output alone the stream would cut the file
    // to nothing.
    std::ofstream f(src, std::ios::binary | std::ios::in);
    f.seekp(std::streamoff(size - 4));
    f << "cuối";
  }
  test::write_bytes(dir / "after.txt", "sau tệp lớn");
  // Listed as it was before it grew: the zip writer must still give it ZIP64 records.
  std::vector<ArchiveItem> items = {{src, "big.bin", 10, 1600000000}, {dir / "after.txt", "after.txt", 0, 1600000000}};
  Task task;
  ASSERT_TRUE(write_zip(dir / "big.zip", items, 1, task));
  auto t = run_tool({"unzip", "-t", (dir / "big.zip").string()});
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_EQ(run_tool({test::seven_zip(), "t", (dir / "big.zip").string()}).code, 0);
  std::atomic<uint64_t> done{0};
  ASSERT_TRUE(write_7z(items, dir / "big.7z", 1, done, rt::CancelToken()));
  // Compared with the file on disk and not with `size`: the last word is longer than the four
  // bytes left for it, so the file ends slightly past that value. The listed sizes of 10 and 0
  // play no part.
  EXPECT_EQ(done.load(), fs::file_size(src) + fs::file_size(dir / "after.txt"));
  auto t7 = run_tool({test::seven_zip(), "t", (dir / "big.7z").string()});
  EXPECT_EQ(t7.code, 0) << t7.out;
}

}  // namespace
}  // namespace vel
