// The zip stream of a download: entries arrive over the channel while the writer appends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "beneath.h"
#include "support/file_size_limit.h"
#include "pack_test_util.h"
#include "zip_stream.h"

namespace vel {
namespace {

using test::run_tool;
using test::ScratchDir;
namespace fs = std::filesystem;

std::vector<std::string> zip_names(const fs::path& archive) {
  auto r = run_tool({"zipinfo", "-1", archive.string()});
  std::vector<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line);
  return names;
}

TEST(ZipStream, WritesEntriesInArrivalOrderAndRemovesHandedFiles) {
  ScratchDir dir;
  std::string body = test::text_bytes(500), pic = test::random_bytes(9000), big = test::random_bytes(40000, 9);
  test::write_bytes(dir / "work/1AbC", big);
  auto [tx, rx] = zip_channel();
  Task task;
  Result<uint64_t> result;
  std::thread writer([&, r = std::move(rx)]() mutable { result = zip_stream_writer(std::move(r), dir / "d.zip", task, 6); });
  // Two workers finishing in the reverse of the plan's order.
  std::thread second([t = tx, &pic] { EXPECT_TRUE(t.send(ZipStreamEntry::of_bytes("b/ảnh.jpg", 1600000000, pic))); });
  second.join();
  std::thread first([t = tx, &body] { EXPECT_TRUE(t.send(ZipStreamEntry::of_bytes("a/notes.txt", 1600000000, body))); });
  first.join();
  EXPECT_TRUE(tx.send(ZipStreamEntry::of_file("c/video.bin", 0, dir / "work/1AbC")));
  tx.reset();
  writer.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 3u);
  EXPECT_FALSE(fs::exists(dir / "work/1AbC"));
  EXPECT_EQ(task.done.load(), 0u);  // the workers count downloads, not the writer

  auto t = run_tool({"unzip", "-t", (dir / "d.zip").string()});
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_EQ(zip_names(dir / "d.zip"), (std::vector<std::string>{"b/ảnh.jpg", "a/notes.txt", "c/video.bin"}));
  auto v = run_tool({"zipinfo", "-v", (dir / "d.zip").string()});
  EXPECT_NE(v.out.find("compression method:                             none (stored)"), std::string::npos);
  fs::path out = dir / "x";
  ASSERT_EQ(run_tool({"unzip", "-q", (dir / "d.zip").string(), "-d", out.string()}).code, 0);
  EXPECT_EQ(test::read_bytes(out / "a/notes.txt"), body);
  EXPECT_EQ(test::read_bytes(out / "b/ảnh.jpg"), pic);
  EXPECT_EQ(test::read_bytes(out / "c/video.bin"), big);
}

TEST(ZipStream, NothingSentGivesACompleteEmptyArchive) {
  ScratchDir dir;
  auto [tx, rx] = zip_channel();
  tx.reset();
  Task task;
  auto r = zip_stream_writer(std::move(rx), dir / "e.zip", task, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(run_tool({"bsdtar", "-tvf", (dir / "e.zip").string()}).code, 0);
}

TEST(ZipStream, CancelDropsTheNextEntryAndKeepsWhatWasWritten) {
  ScratchDir dir;
  // The first entry's file is a pipe: once the writer has it open, it is past its cancel check.
  fs::path fifo = dir / "one";
  // The FIFO stands in for a file whose reads stall; files are otherwise never opened as one.
  open_regular_takes_fifos_for_tests(true);
  struct Restore {
    ~Restore() { open_regular_takes_fifos_for_tests(false); }
  } restore;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [tx, rx] = zip_channel();
  Task task;
  Result<uint64_t> result;
  std::atomic<bool> finished{false};
  std::thread writer([&, r = std::move(rx)]() mutable {
    result = zip_stream_writer(std::move(r), dir / "c.zip", task, 5);
    finished = true;
  });
  // Held open for writing before the writer opens it, so its reads wait for our byte instead of
  // finding no writer and ending at once.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tx.send(ZipStreamEntry::of_file("one.txt", 0, fifo)));
  // The writer has the pipe open once a second descriptor of this process names it.
  auto opens = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == fifo) ++n;
    }
    return n;
  };
  while (opens() < 2 && !finished) std::this_thread::yield();
  ASSERT_FALSE(finished);
  task.cancel.cancel();
  EXPECT_EQ(::write(fd, "1", 1), 1);
  ::close(fd);
  test::write_bytes(dir / "work/f", "kept");
  EXPECT_TRUE(tx.send(ZipStreamEntry::of_file("two.txt", 0, dir / "work/f")));
  tx.send(ZipStreamEntry::of_bytes("three.txt", 0, "3"));
  tx.reset();
  writer.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(zip_names(dir / "c.zip"), (std::vector<std::string>{"one.txt"}));
  EXPECT_TRUE(fs::exists(dir / "work/f"));  // a dropped file entry's file stays
}

TEST(ZipStream, FailureStopsTheChannelAndKeepsEarlierEntriesReadable) {
  ScratchDir dir;
  struct Case {
    const char* label;
    std::function<ZipStreamEntry()> failing;
    std::string error;
    std::vector<std::string> names;
  } cases[] = {
      {"same name twice", [] { return ZipStreamEntry::of_bytes("a.txt", 0, "again"); },
       "Tệp nén đã có một mục tên a.txt", {"a.txt"}},
      {"file gone", [&] { return ZipStreamEntry::of_file("gone.bin", 0, dir / "nope"); },
       "Không đọc được " + (dir / "nope").string() + ": No such file or directory", {"a.txt", "gone.bin"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [tx, rx] = zip_channel(1);
    Task task;
    fs::path archive = dir / (std::string(c.label) + ".zip");
    Result<uint64_t> result;
    bool finished = false;
    std::thread writer([&, r = std::move(rx)]() mutable {
      result = zip_stream_writer(std::move(r), archive, task, 5, &finished);
    });
    ASSERT_TRUE(tx.send(ZipStreamEntry::of_bytes("a.txt", 0, "first")));
    tx.send(c.failing());
    writer.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_FALSE(tx.send(ZipStreamEntry::of_bytes("later.txt", 0, "x")));
    EXPECT_EQ(run_tool({"unzip", "-t", archive.string()}).code, 0);
    EXPECT_EQ(zip_names(archive), c.names);
  }
}

// A full disk fails the entry and then the central directory: the caller must hear that the
// file is no archive at all. A file size limit stands in for the full disk.
TEST(ZipStream, AnArchiveThatCouldNotBeFinishedSaysSo) {
  ScratchDir dir;
  auto [tx, rx] = zip_channel(1);
  Task task;
  Result<uint64_t> result;
  bool finished = true;
  {
    test::FileSizeLimit limit(1536 << 10);
    std::thread writer([&, r = std::move(rx)]() mutable {
      result = zip_stream_writer(std::move(r), dir / "full.zip", task, 0, &finished);
    });
    tx.send(ZipStreamEntry::of_bytes("a.bin", 0, std::string(3 << 20, 'a')));
    tx.reset();
    writer.join();
  }
  ASSERT_FALSE(result);
  EXPECT_FALSE(finished);
}

TEST(ZipStream, ArchiveThatCannotBeCreated) {
  ScratchDir dir;
  auto [tx, rx] = zip_channel();
  Task task;
  auto r = zip_stream_writer(std::move(rx), dir / "no/such/d.zip", task, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không tạo được " + (dir / "no/such/d.zip").string() + ": No such file or directory");
  EXPECT_FALSE(tx.send(ZipStreamEntry::of_bytes("a", 0, "x")));
}

}  // namespace
}  // namespace vel
