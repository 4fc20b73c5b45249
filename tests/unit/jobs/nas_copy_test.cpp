#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
#include "fd.h"
#include "nas_copy.h"
#include "open_files.h"
#include "support/open_file_limit.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int64_t mtime_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
}

struct Fixture {
  TempTree t;
  TaskRegistry reg{3};
  TaskPtr task = add_task(reg, "up", "t", "NAS", 4, false);
  std::vector<std::chrono::milliseconds> waits;

  std::shared_ptr<NasTarget> target(bool skip_dup) {
    auto nt = std::make_shared<NasTarget>();
    nt->root = t.mkdir("nas");  // the upload checks that the NAS folder is there before copying
    nt->task = task;
    nt->skip_dup = skip_dup;
    nt->wait = [this](const rt::CancelToken& c, std::chrono::milliseconds d) {
      waits.push_back(d);
      return !c.is_cancelled();
    };
    return nt;
  }
};

// copy_via_part beneath t/nas, made when missing.
Result<uint64_t> copy_into_nas(const TempTree& t, const Task& task, const fs::path& src, std::string_view rel,
                               int64_t mtime) {
  fs::create_directories(t / "nas");
  auto root = WriteRoot::open(t / "nas");
  if (!root) return fail(root.error());
  return copy_via_part(task, src, *root, rel, mtime);
}

}  // namespace

TEST(CopyViaPart, CopiesWholeFilesIntoNewFolders) {
  TempTree t;
  TaskRegistry reg(1);
  auto task = add_task(reg, "up", "t", "d", 1, false);
  struct Case {
    size_t size;
    int64_t mtime;
  };
  // Empty, one byte, a whole buffer, and sizes off a buffer boundary.
  const std::vector<Case> cases = {{0, 1600000000}, {1, 0}, {kCopyBuffer, 1700000001}, {kCopyBuffer * 2 + 3, -5}};
  int i = 0;
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = char(k * 7 + size_t(i));
    auto src = t.write("src/" + std::to_string(i), body);
    std::string rel = "Trip/Day 2/b" + std::to_string(i) + ".jpg";
    fs::path dest = t / "nas" / rel;
    int64_t before = int64_t(::time(nullptr));
    auto n = copy_into_nas(t, *task, src, rel, c.mtime);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(TempTree::read(dest), body);
    EXPECT_FALSE(fs::exists(part_path(dest)));
    if (c.mtime > 0)
      EXPECT_EQ(mtime_of(dest), c.mtime);
    else
      EXPECT_GE(mtime_of(dest), before);  // keeps the time it was written
    ++i;
  }

  // An existing file of the destination name is replaced.
  auto src = t.write("src/new", "new");
  auto dest = t.write("nas/old.txt", "old contents");
  ASSERT_TRUE(copy_into_nas(t, *task, src, "old.txt", 0));
  EXPECT_EQ(TempTree::read(dest), "new");
}

TEST(CopyViaPart, MissingSourceAndBadDestination) {
  TempTree t;
  TaskRegistry reg(1);
  auto task = add_task(reg, "up", "t", "d", 1, false);
  fs::path src = t / "gone.jpg";
  auto r = copy_into_nas(t, *task, src, "Trip/gone.jpg", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Không đọc được " + src.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(t / "nas/Trip"));  // nothing made for a source that cannot be read

  // A file where a parent folder should be: the folder step fails and nothing is written.
  t.write("nas/blocked", "f");
  auto src2 = t.write("s.jpg");
  auto r2 = copy_into_nas(t, *task, src2, "blocked/x/s.jpg", 0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(TempTree::read(t / "nas/blocked"), "f");
}

TEST(CopyViaPart, CancelledHalfWayLeavesNothing) {
  TempTree t;
  TaskRegistry reg(1);
  auto task = add_task(reg, "up", "t", "d", 1, false);
  // A pipe as the source lets the test hold the copy in the middle of the file.
  fs::path src = t / "feed";
  // The FIFO stands in for a file whose reads stall; files are otherwise never opened as one.
  open_regular_takes_fifos_for_tests(true);
  struct Restore {
    ~Restore() { open_regular_takes_fifos_for_tests(false); }
  } restore;
  ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
  fs::path dest = t / "nas/Trip/big.mov";
  Result<uint64_t> result = 0;
  std::thread copier([&] { result = copy_into_nas(t, *task, src, "Trip/big.mov", 1700000000); });

  int w = ::open(src.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  std::string chunk(64 * 1024, 'x');
  ASSERT_EQ(::write(w, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  // Wait until the first block has reached the temporary file.
  for (int i = 0; i < 5000 && (!fs::exists(part_path(dest)) || fs::file_size(part_path(dest)) < chunk.size()); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fs::file_size(part_path(dest)), chunk.size());
  EXPECT_FALSE(fs::exists(dest)) << "a half-written file never carries the final name";

  task->cancel.cancel();
  ASSERT_EQ(::write(w, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  copier.join();
  ::close(w);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Đã huỷ");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part_path(dest)));
}

TEST(CopyViaPart, TemporaryNameFitsLongNames) {
  fs::path shortp = "/nas/a.jpg";
  EXPECT_EQ(part_path(shortp), fs::path("/nas/a.jpg.part"));

  std::string base;
  for (int i = 0; i < 83; ++i) base += "ệ";  // 249 bytes
  fs::path a = fs::path("/nas") / (base + "1.jpg"), b = fs::path("/nas") / (base + "2.jpg");
  fs::path pa = part_path(a), pb = part_path(b);
  EXPECT_EQ(pa.parent_path(), fs::path("/nas"));
  EXPECT_LE(pa.filename().native().size(), 255u);
  EXPECT_TRUE(pa.native().ends_with(".part"));
  EXPECT_NE(pa, pb) << "two long names never share one temporary file";
}

TEST(NasCopyWorker, CopiesSkipsAndReplaces) {
  Fixture f;
  auto src = f.t.write("src/a.jpg", "12345");
  LocalFile file{src, "Trip/a.jpg", 5, 1650000000};

  nas_copy_worker("Trip/a.jpg", file, f.target(true));
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/a.jpg"), "12345");
  EXPECT_EQ(mtime_of(f.t / "nas/Trip/a.jpg"), 1650000000);
  EXPECT_EQ(f.task->ok.load(), 1u);
  EXPECT_EQ(f.task->done.load(), 5u);

  // Same size: left alone, counted as skipped and as done.
  f.t.write("nas/Trip/a.jpg", "abcde");
  nas_copy_worker("Trip/a.jpg", file, f.target(true));
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/a.jpg"), "abcde");
  EXPECT_EQ(f.task->skip.load(), 1u);
  EXPECT_EQ(f.task->done.load(), 10u);

  // Another size, or duplicate skipping off: replaced.
  f.t.write("nas/Trip/a.jpg", "abc");
  nas_copy_worker("Trip/a.jpg", file, f.target(true));
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/a.jpg"), "12345");
  f.t.write("nas/Trip/a.jpg", "abcde");
  nas_copy_worker("Trip/a.jpg", file, f.target(false));
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/a.jpg"), "12345");
  EXPECT_EQ(f.task->ok.load(), 3u);
  EXPECT_EQ(f.task->err.load(), 0u);
  EXPECT_TRUE(f.task->current().empty());
  EXPECT_TRUE(f.waits.empty());
}

TEST(NasCopyWorker, AttemptsAndFailures) {
  Fixture f;
  auto src = f.t.write("src/a.jpg", "abc");
  f.t.write("nas/Trip", "a file where the folder should be");
  LocalFile file{src, "Trip/a.jpg", 3, 0};

  nas_copy_worker("Trip/a.jpg", file, f.target(true));
  EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{1s, 3s, 9s}));
  EXPECT_EQ(f.task->retries.load(), 3u);
  EXPECT_EQ(f.task->err.load(), 1u);
  EXPECT_EQ(f.task->done.load(), 0u);
  ASSERT_EQ(f.task->fail_lines().size(), 1u);
  EXPECT_TRUE(f.task->fail_lines()[0].starts_with("Trip/a.jpg: "));
  int retry_lines = 0;
  for (const auto& l : f.task->log_lines()) retry_lines += l.find("Thử lại Trip/a.jpg (") != std::string::npos;
  EXPECT_EQ(retry_lines, 3);

  // A fault that clears between attempts: the second attempt succeeds.
  Fixture g;
  auto src2 = g.t.write("src/a.jpg", "abc");
  g.t.write("nas/Trip", "blocker");
  auto nt = g.target(true);
  nt->wait = [&](const rt::CancelToken&, std::chrono::milliseconds d) {
    g.waits.push_back(d);
    fs::remove(g.t / "nas/Trip");
    return true;
  };
  nas_copy_worker("Trip/a.jpg", LocalFile{src2, "Trip/a.jpg", 3, 0}, nt);
  EXPECT_EQ(g.waits.size(), 1u);
  EXPECT_EQ(g.task->ok.load(), 1u);
  EXPECT_EQ(g.task->err.load(), 0u);

  // A name that would leave the NAS folder is refused at once, without retries.
  Fixture h;
  nas_copy_worker("../x", LocalFile{h.t.write("s"), "../x", 1, 0}, h.target(false));
  EXPECT_EQ(h.task->err.load(), 1u);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_FALSE(fs::exists(h.t / "x"));

  // A cancelled task records nothing.
  Fixture c;
  c.task->cancel.cancel();
  nas_copy_worker("a", LocalFile{c.t.write("s"), "a", 1, 0}, c.target(false));
  EXPECT_EQ(c.task->err.load() + c.task->ok.load() + c.task->skip.load(), 0u);
  EXPECT_FALSE(fs::exists(c.t / "nas/a"));
}

TEST(NasCopyWorker, FlattenedTwinsBothArrive) {
  Fixture f;
  f.t.write("Trip/x/a.jpg", std::string(3 * kCopyBuffer, 'x'));
  f.t.write("Trip/y/a.jpg", std::string(3 * kCopyBuffer, 'y'));
  auto files = scan_local_tree({(f.t / "Trip").string()}, false);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  auto nt = f.target(true);
  std::vector<std::thread> workers;
  for (const auto& file : *files) workers.emplace_back([&, file] { nas_copy_worker(file.rel, file, nt); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(f.task->ok.load(), 2u);
  std::string a = TempTree::read(f.t / "nas/Trip/a.jpg"), a2 = TempTree::read(f.t / "nas/Trip/a (2).jpg");
  ASSERT_EQ(a.size(), 3 * kCopyBuffer);
  ASSERT_EQ(a2.size(), 3 * kCopyBuffer);
  EXPECT_NE(a[0], a2[0]);
  EXPECT_EQ(a.find_first_not_of(a[0]), std::string::npos);
  EXPECT_EQ(a2.find_first_not_of(a2[0]), std::string::npos);
}

TEST(SetFileMtime, WholeSecondsAndFloorAtZero) {
  TempTree t;
  auto p = t.write("f.txt");
  for (int64_t want : {int64_t(1234567890), int64_t(0)}) {
    ASSERT_TRUE(set_file_mtime(p, want));
    EXPECT_EQ(mtime_of(p), want);
  }
  ASSERT_TRUE(set_file_mtime(p, -5));
  EXPECT_EQ(mtime_of(p), 0);
  EXPECT_FALSE(set_file_mtime(t / "missing", 10));
}

// Someone with write access to the share plants links to the user's own files; the upload must
// neither follow them nor stop being correct.
TEST(NasCopyWorker, PlantedLinksInTheShareAreNotFollowed) {
  Fixture f;
  auto outside = f.t.write("home/.bashrc", "mine");
  f.t.mkdir("nas/Trip");
  fs::create_symlink(outside, f.t / "nas/Trip/a.jpg.part");
  auto src = f.t.write("src/a.jpg", "photo");
  nas_copy_worker("Trip/a.jpg", LocalFile{src, "Trip/a.jpg", 5, 0}, f.target(false));
  EXPECT_EQ(f.task->ok.load(), 1u);
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/a.jpg"), "photo");
  EXPECT_FALSE(fs::exists(f.t / "nas/Trip/a.jpg.part"));
  EXPECT_EQ(TempTree::read(outside), "mine");

  // A folder link: refused at once (no retry mends it), nothing written outside.
  fs::create_symlink(outside.parent_path(), f.t / "nas/Home");
  nas_copy_worker("Home/.bashrc", LocalFile{src, "Home/.bashrc", 5, 0}, f.target(false));
  EXPECT_EQ(f.task->err.load(), 1u);
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(TempTree::read(outside), "mine");

  // A same-size file behind a link is not taken for a duplicate of the upload.
  fs::create_symlink(f.t / "home/other.jpg", f.t / "nas/b.jpg");
  f.t.write("home/other.jpg", "12345");
  nas_copy_worker("b.jpg", LocalFile{src, "b.jpg", 5, 0}, f.target(true));
  EXPECT_EQ(f.task->skip.load(), 0u);
  EXPECT_FALSE(fs::is_symlink(f.t / "nas/b.jpg"));
  EXPECT_EQ(TempTree::read(f.t / "nas/b.jpg"), "photo");
  EXPECT_EQ(TempTree::read(f.t / "home/other.jpg"), "12345");
}

// ---- An upload's copies, durable in batches --------------------------------------------------

namespace {

// `n` small files below src/, listed as the upload lists them (Trip/d<k>/f<i>.jpg).
std::vector<LocalFile> small_files(const TempTree& t, size_t n) {
  std::vector<LocalFile> files;
  for (size_t i = 0; i < n; ++i) {
    std::string rel = "Trip/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".jpg";
    std::string body = "photo " + std::to_string(i);
    files.push_back(LocalFile{t.write("src/" + rel, body), rel, body.size(), 1650000000});
  }
  return files;
}

// Final names and temporaries below `dir`.
struct Seen {
  std::set<std::string> finals, parts;
};
Seen look(const fs::path& dir) {
  Seen s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code gone;  // files come and go while the copy runs
    if (!it->is_regular_file(gone)) continue;
    std::string rel = it->path().lexically_relative(dir).string();
    if (rel.ends_with(".part"))
      s.parts.insert(rel.substr(0, rel.size() - 5));
    else
      s.finals.insert(rel);
  }
  return s;
}

// Waits for workers a cancelled pool left behind to clean up after themselves.
bool no_temporaries_within(const fs::path& dir, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!look(dir).parts.empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(NasCopyFiles, NoFileTakesItsNameBeforeItsBatchIsFlushed) {
  Fixture f;
  f.task->limit.store(8);
  auto files = small_files(f.t, 300);  // more than one batch
  f.t.write("src/big.mov", std::string(3 * kCopyBuffer + 5, 'b'));
  files.push_back(LocalFile{f.t / "src/big.mov", "big.mov", 3 * kCopyBuffer + 5, 1650000000});
  auto nt = f.target(false);
  std::mutex mu;
  std::set<std::string> flushed;  // every temporary present at some flush
  int calls = 0;
  bool early = false;
  nt->batch = std::make_shared<NasBatch>([&](const std::vector<int>& fds) {
    std::lock_guard lk(mu);
    Seen s = look(f.t / "nas");
    // A final name may only show a file that a flush before this one saw as a temporary.
    for (const auto& name : s.finals) early |= !flushed.contains(name);
    flushed.insert(s.parts.begin(), s.parts.end());
    ++calls;
    EXPECT_FALSE(fds.empty());
    return syncfs_each(fds);
  });

  ASSERT_TRUE(nas_copy_files(files, nt));
  EXPECT_FALSE(early) << "a file was published before a flush that covered it";
  EXPECT_GE(calls, 2);
  EXPECT_EQ(f.task->ok.load(), files.size());
  EXPECT_EQ(f.task->err.load(), 0u);
  uint64_t bytes = 0;
  for (const auto& file : files) {
    bytes += file.size;
    EXPECT_EQ(TempTree::read(f.t / "nas" / file.rel), TempTree::read(file.src)) << file.rel;
    EXPECT_EQ(mtime_of(f.t / "nas" / file.rel), 1650000000);
  }
  EXPECT_EQ(f.task->done.load(), bytes);
  EXPECT_TRUE(look(f.t / "nas").parts.empty());
}

// A flush that fails may have lost any byte of its batch: none of its files is published, each
// is a failure of its own (not retried: the kernel drops the pages it could not write, so only a
// new copy could mend it), and no temporary stays behind. Other batches are unaffected.
TEST(NasCopyFiles, FailedFlushPublishesNothingOfItsBatch) {
  for (int good_flushes : {0, 1}) {
    SCOPED_TRACE(good_flushes);
    Fixture f;
    f.task->limit.store(1);
    auto files = small_files(f.t, 300);
    auto nt = f.target(false);
    std::atomic<int> calls{0};
    std::atomic<size_t> published_before_failure{0};
    nt->batch = std::make_shared<NasBatch>([&](const std::vector<int>& fds) {
      if (calls.fetch_add(1) < good_flushes) return syncfs_each(fds);
      published_before_failure = look(f.t / "nas").finals.size();
      return std::error_code(EIO, std::generic_category());
    });

    ASSERT_TRUE(nas_copy_files(files, nt));
    Seen s = look(f.t / "nas");
    EXPECT_TRUE(s.parts.empty());
    EXPECT_EQ(s.finals.size(), f.task->ok.load());
    EXPECT_EQ(f.task->ok.load() + f.task->err.load(), files.size());
    EXPECT_GE(f.task->err.load(), 1u);
    if (good_flushes == 0) EXPECT_EQ(f.task->ok.load(), 0u);
    else EXPECT_GE(f.task->ok.load(), 1u);
    // Nothing published after the first failed flush: later batches failed their flush too.
    EXPECT_EQ(s.finals.size(), published_before_failure.load());
    // Only the files that took their names count as copied.
    uint64_t published_bytes = 0;
    for (const auto& name : s.finals) published_bytes += fs::file_size(f.t / "nas" / name);
    EXPECT_EQ(f.task->done.load(), published_bytes);
    for (const auto& name : s.finals) EXPECT_EQ(TempTree::read(f.t / "nas" / name), TempTree::read(f.t / "src" / name));
    auto lines = f.task->fail_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Trip/d")) << lines[0];
    EXPECT_NE(lines[0].find(": Không ghi được "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": Input/output error")) << lines[0];
    EXPECT_TRUE(f.waits.empty());
  }
}

// A cancel while a batch is flushed, whether the flush comes back or stays stuck in the kernel:
// the job ends within a cycle of the pool, and once the flush is back nothing of the batch takes
// its name and no temporary is left.
TEST(NasCopyFiles, CancelDuringAFlushPublishesNothingMore) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck);
    Fixture f;
    f.task->limit.store(4);
    auto files = small_files(f.t, 40);
    auto nt = f.target(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> first{true};
    nt->batch = std::make_shared<NasBatch>([&, released](const std::vector<int>& fds) {
      if (!first.exchange(false)) return syncfs_each(fds);
      if (stuck) {
        entered.set_value();
        released.wait();
      } else {
        f.task->cancel.cancel();
      }
      return syncfs_each(fds);
    });

    auto job = std::async(std::launch::async, [&] { return nas_copy_files(files, nt); });
    if (stuck) {
      entered.get_future().wait();
      f.task->cancel.cancel();
    }
    ASSERT_EQ(job.wait_for(10s), std::future_status::ready) << "the cancel waited for the flush";
    auto r = job.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Đã huỷ");
    release.set_value();
    EXPECT_TRUE(no_temporaries_within(f.t / "nas", 10s));
    EXPECT_TRUE(look(f.t / "nas").finals.empty());
    EXPECT_EQ(f.task->ok.load() + f.task->err.load(), 0u);
  }
}

// Pack output travels under a name chosen free; a file that took one of its names meanwhile is
// neither counted as the upload's own (whatever its size) nor replaced: that file fails at once,
// naming it. On both ways of publishing: one file at a time, and in batches.
TEST(NasCopyWorker, PackOutputNeverSkipsNorReplaces) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched);
    Fixture f;
    auto nt = f.target(true);
    f.t.write("nas/set.7z.001", "other");
    std::vector<LocalFile> files = {
        LocalFile{f.t.write("src/set.7z.001", "12345"), "set.7z.001", 5, 1650000000, true},
        LocalFile{f.t.write("src/set.7z.002", "678"), "set.7z.002", 3, 1650000000, true},
    };
    if (batched) {
      ASSERT_TRUE(nas_copy_files(files, nt));
    } else {
      for (const auto& file : files) nas_copy_worker(file.rel, file, nt);
    }
    EXPECT_EQ(TempTree::read(f.t / "nas/set.7z.001"), "other");
    EXPECT_EQ(TempTree::read(f.t / "nas/set.7z.002"), "678");
    EXPECT_EQ(f.task->skip.load(), 0u);
    EXPECT_EQ(f.task->ok.load(), 1u);
    EXPECT_EQ(f.task->err.load(), 1u);
    EXPECT_TRUE(f.waits.empty()) << "no attempt frees the name";
    ASSERT_EQ(f.task->fail_lines().size(), 1u);
    EXPECT_EQ(f.task->fail_lines()[0], "set.7z.001: Nơi lưu đã có " + (f.t / "nas/set.7z.001").string() +
                                           "; không ghi đè lên tệp đó.");
    EXPECT_TRUE(look(f.t / "nas").parts.empty());
  }
}

// A FIFO put in the place of a listed file after the scan fails that file at once, with no retry:
// the copy never waits in open() for a writer that never comes, and the other files arrive.
TEST(NasCopyFiles, AFifoInPlaceOfAListedFileFailsAtOnce) {
  Fixture f;
  auto ok = f.t.write("src/ok.jpg", "fine");
  auto swapped = f.t.write("src/fifo.jpg", "listed");
  const std::vector<LocalFile> files{{ok, "Trip/ok.jpg", 4, 1650000000}, {swapped, "Trip/fifo.jpg", 6, 1650000000}};
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  auto target = f.target(false);
  auto run = std::async(std::launch::async, [&] { return nas_copy_files(files, target); });
  if (run.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the copy is stuck on the FIFO";
    while (run.wait_for(50ms) != std::future_status::ready) {
      int fd = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  ASSERT_TRUE(run.get());
  EXPECT_EQ(TempTree::read(f.t / "nas/Trip/ok.jpg"), "fine");
  EXPECT_FALSE(fs::exists(f.t / "nas/Trip/fifo.jpg"));
  EXPECT_FALSE(fs::exists(part_path(f.t / "nas/Trip/fifo.jpg")));
  EXPECT_EQ(f.task->ok.load(), 1u);
  EXPECT_EQ(f.task->err.load(), 1u);
  EXPECT_EQ(f.task->fail_lines(),
            std::vector<std::string>{"Trip/fifo.jpg: Không đọc được " + swapped.string() + ": không phải tệp thông thường"});
  EXPECT_TRUE(f.waits.empty()) << "no retry turns a FIFO into a file";
}

// ---- A destination that refuses writes for good -------------------------------------------------

TEST(NasWriteRefusal, FullReadOnlyAndClosedDestinationsAreFinal) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOSPC, "Nơi lưu đã hết dung lượng"},
      {EDQUOT, "Đã hết hạn mức dung lượng được cấp ở nơi lưu"},
      {EROFS, "Nơi lưu chỉ cho phép đọc, không ghi được"},
      {EACCES, "Không có quyền ghi vào thư mục /nas/Trip ở nơi lưu"},
  };
  for (const auto& c : cases) {
    auto e = nas_write_refusal(c.err, "/nas/Trip");
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e->message(), c.text);
    EXPECT_TRUE(e->is_fatal());
  }
  for (int passing : {0, EIO, ENOENT, EINTR}) EXPECT_FALSE(nas_write_refusal(passing, "/nas")) << passing;
}

TEST(NasCopyFiles, AReadOnlyShareFailsEveryFileAtOnce) {
  Fixture f;
  auto files = small_files(f.t, 400);
  auto nt = f.target(false);
  std::atomic<int> writes{0};
  nt->write_fault = [&](std::string_view) {
    writes.fetch_add(1);
    return EROFS;
  };
  ASSERT_TRUE(nas_copy_files(files, nt));
  EXPECT_EQ(writes.load(), 400) << "one attempt per file";
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(f.task->retries.load(), 0u);
  EXPECT_EQ(f.task->err.load(), 400u);
  EXPECT_EQ(f.task->ok.load() + f.task->done.load(), 0u);
  auto lines = f.task->fail_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(": Nơi lưu chỉ cho phép đọc, không ghi được")) << lines[0];
  EXPECT_TRUE(look(f.t / "nas").parts.empty());

  // A fault that passes keeps its attempts.
  Fixture g;
  auto nt2 = g.target(false);
  std::atomic<int> left{2};
  nt2->write_fault = [&](std::string_view) { return left.fetch_sub(1) > 0 ? EIO : 0; };
  ASSERT_TRUE(nas_copy_files(small_files(g.t, 1), nt2));
  EXPECT_EQ(g.waits.size(), 2u);
  EXPECT_EQ(g.task->ok.load(), 1u);
}

// The volumes of a set take their names together, once the last is written; a set that loses a
// volume leaves nothing, counts nothing and is named once.
TEST(NasCopyFiles, ASetIsPublishedWholeOrNotAtAll) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    Fixture f;
    f.task->limit.store(2);
    std::vector<LocalFile> files;
    for (int i = 1; i <= 5; ++i) {
      std::string rel = "Bộ.7z.00" + std::to_string(i);
      files.push_back(LocalFile{f.t.write("work/" + rel, std::string(1000 + size_t(i), char('a' + i))), rel,
                                1000 + uint64_t(i), 1650000000, true, 1});
    }
    files.push_back(LocalFile{f.t.write("work/note.txt", "x"), "note.txt", 1, 1650000000, false, 0});
    auto nt = f.target(false);
    std::atomic<int> at_last{-1};  // finals seen when the last volume is about to be written
    nt->write_fault = [&](std::string_view rel) {
      if (rel == "Bộ.7z.005") at_last = int(look(f.t / "nas").finals.count("Bộ.7z.001"));
      return full && rel == "Bộ.7z.003" ? ENOSPC : 0;
    };
    ASSERT_TRUE(nas_copy_files(files, nt));
    Seen s = look(f.t / "nas");
    EXPECT_TRUE(s.parts.empty());
    if (!full) {
      EXPECT_EQ(at_last.load(), 0) << "no volume took its name before the last was written";
      EXPECT_EQ(s.finals.size(), 6u);
      EXPECT_EQ(f.task->ok.load(), 6u);
      EXPECT_EQ(f.task->done.load(), 5015u + 1u);
      for (const auto& v : files) EXPECT_EQ(TempTree::read(f.t / "nas" / v.rel), TempTree::read(v.src)) << v.rel;
      continue;
    }
    EXPECT_EQ(s.finals, (std::set<std::string>{"note.txt"}));
    EXPECT_EQ(f.task->ok.load(), 1u);
    EXPECT_EQ(f.task->done.load(), 1u);
    EXPECT_TRUE(f.waits.empty());
    auto lines = f.task->fail_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Bộ.7z.003: Nơi lưu đã hết dung lượng");
    EXPECT_TRUE(lines.back().starts_with("Bộ tệp nén Bộ.7z chỉ gửi được ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("/5 phần nên đã bỏ cả bộ; hãy chạy lại tác vụ.")) << lines.back();
  }
}

namespace {

// Runs `copy` with the open-file limit at what is open now and 64 more (fewer than `more_than`),
// putting the limit back after it.
Status with_few_descriptors(size_t more_than, const std::function<Status()>& copy) {
  vel::test::LowOpenFileLimit low(64);
  EXPECT_TRUE(low.ok());
  EXPECT_LT(low.limit(), more_than);
  return copy();
}

}  // namespace

// A set waits whole under temporary names before any volume takes its name: its volumes share
// one descriptor of their folder, so their number is not bounded by the open-file limit.
TEST(NasCopyFiles, ASetOfMoreVolumesThanTheOpenFileLimitIsWhole) {
  Fixture f;
  constexpr int kVolumes = 300;
  std::vector<LocalFile> files;
  for (int i = 1; i <= kVolumes; ++i) {
    std::string rel = fmt::format("Lớn.7z.{:03}", i);
    std::string body = "volume " + std::to_string(i);
    files.push_back(LocalFile{f.t.write("work/" + rel, body), rel, body.size(), 1650000000, true, 1});
  }
  auto nt = f.target(false);
  Status copied = with_few_descriptors(size_t(kVolumes), [&] { return nas_copy_files(files, nt); });
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(f.task->fail_lines().empty()) << f.task->fail_lines().front();
  EXPECT_EQ(f.task->ok.load(), uint64_t(kVolumes));
  Seen s = look(f.t / "nas");
  EXPECT_TRUE(s.parts.empty());
  EXPECT_EQ(s.finals.size(), size_t(kVolumes));
  for (const auto& v : files) EXPECT_EQ(TempTree::read(f.t / "nas" / v.rel), TempTree::read(v.src)) << v.rel;
}

// Plain files wait, closed, for their batch's flush; while a slow flush (a network share) runs
// the rest of the upload waits behind it. They share their folder's descriptor as a set's
// volumes do, so how many may wait is not bounded by the open-file limit.
TEST(NasCopyFiles, FilesWaitingForASlowFlushAreNotBoundByTheOpenFileLimit) {
  Fixture f;
  f.task->limit.store(8);
  auto files = small_files(f.t, 300);
  auto nt = f.target(false);
  std::atomic<int> calls{0};
  nt->batch = std::make_shared<NasBatch>([&](const std::vector<int>& fds) {
    if (calls.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    return syncfs_each(fds);
  });
  Status copied = with_few_descriptors(files.size(), [&] { return nas_copy_files(files, nt); });
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(f.task->fail_lines().empty()) << f.task->fail_lines().front();
  EXPECT_EQ(f.task->ok.load(), files.size());
  for (const auto& file : files) EXPECT_EQ(TempTree::read(f.t / "nas" / file.rel), TempTree::read(file.src)) << file.rel;
  EXPECT_TRUE(look(f.t / "nas").parts.empty());
}

// A tree of one file a folder (a photo export, a source tree, a mail archive): every folder that
// files wait in holds a descriptor until their flush, so a batch is due by its folders as well as
// its files, and what all the uploads running at once hold stays within the program's one budget
// however slow the flush. No file fails for want of a descriptor, and nothing stalls: the time is
// that of the flushes the folder bound implies.
TEST(NasCopyFiles, OneFileAFolderStaysWithinTheBudgetWhateverTheFlush) {
  constexpr auto kHeld = 50ms;       // each flush, as on a slow share
  constexpr size_t kWorkers = 8;
  constexpr size_t kWorkerFds = 4;   // a worker's own: the root, its folder, the source, the temporary
  struct Case {
    size_t files;
    size_t uploads;
  } cases[] = {{300, 1}, {3000, 1}, {300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} files, {} uploads", c.files, c.uploads));
    struct Upload {
      Fixture f;
      std::vector<LocalFile> files;
      std::shared_ptr<NasTarget> nt;
      std::atomic<size_t> flushes{0};
    };
    std::vector<std::unique_ptr<Upload>> ups;
    for (size_t u = 0; u < c.uploads; ++u) {
      auto up = std::make_unique<Upload>();
      up->f.task->limit.store(kWorkers);
      for (size_t i = 0; i < c.files; ++i) {
        std::string rel = fmt::format("Ảnh/{:04}/p{}.jpg", i, i);
        std::string body = std::string(3000, char('a' + i % 26)) + std::to_string(i);
        up->files.push_back(LocalFile{up->f.t.write("src/" + rel, body), rel, body.size(), 1650000000});
      }
      up->nt = up->f.target(false);
      up->nt->batch = std::make_shared<NasBatch>([p = up.get(), kHeld](const std::vector<int>&) {
        p->flushes.fetch_add(1);
        std::this_thread::sleep_for(kHeld);
        return std::error_code();
      });
      ups.push_back(std::move(up));
    }
    vel::test::LowOpenFileLimit low(200);
    ASSERT_TRUE(low.ok());
    ASSERT_LT(low.limit(), c.files);
    const size_t budget = transfer_open_files().capacity();
    const size_t base = vel::test::open_descriptors();
    std::atomic<bool> running{true};
    std::atomic<size_t> peak{0};
    std::thread sampler([&] {
      while (running.load()) {
        const size_t n = vel::test::open_descriptors();
        if (n > peak.load()) peak.store(n);
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Status> results(ups.size());
    std::vector<std::thread> runs;
    for (size_t u = 0; u < ups.size(); ++u)
      runs.emplace_back([&, u] { results[u] = nas_copy_files(ups[u]->files, ups[u]->nt); });
    for (auto& r : runs) r.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    running = false;
    sampler.join();

    EXPECT_LE(transfer_open_files().peak(), budget);
    // The sampler's own descriptor is not counted: it is open only while it looks.
    EXPECT_LE(peak.load(), base + budget + c.uploads * kWorkers * kWorkerFds);
    // A batch is due at half the budget's folders (the batch flushed before it holds the other
    // half); uploads running together share it.
    const size_t share = std::max<size_t>(budget / 2 / c.uploads, 1);
    const size_t implied = c.uploads * ((c.files + share - 1) / share + 1);
    EXPECT_LE(took, implied * kHeld + 20s) << implied << " flushes implied";
    for (auto& up : ups) {
      ASSERT_TRUE(results[size_t(&up - &ups[0])]);
      auto lines = up->f.task->fail_lines();
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(up->f.task->ok.load(), c.files);
      EXPECT_EQ(up->f.task->retries.load(), 0u);
      EXPECT_LE(up->flushes.load(), c.files / 4) << "one flush a batch, not one a file";
      Seen s = look(up->f.t / "nas");
      EXPECT_TRUE(s.parts.empty());
      EXPECT_EQ(s.finals.size(), c.files);
      for (const auto& file : up->files)
        ASSERT_EQ(TempTree::read(up->f.t / "nas" / file.rel), TempTree::read(file.src)) << file.rel;
    }
  }
}

// A file that meets the open-file limit all the same (the rest of the program holds many) has
// what waits for its flush published first, which lets go of their folders, and goes again at
// once: neither failed nor put off by a retry's wait.
TEST(NasCopyFiles, AFileOutOfDescriptorsFlushesWhatWaitsAndGoesAgain) {
  Fixture f;
  f.task->limit.store(1);
  auto files = small_files(f.t, 5);  // one folder, one worker: in list order
  auto nt = f.target(false);
  std::atomic<int> flushes{0};
  nt->batch = std::make_shared<NasBatch>([&](const std::vector<int>& fds) {
    flushes.fetch_add(1);
    return syncfs_each(fds);
  });
  std::atomic<int> tries{0};
  std::atomic<int> flushed_before_retry{-1};
  std::atomic<size_t> published_before_retry{0};
  nt->write_fault = [&](std::string_view rel) {
    if (rel != files[3].rel) return 0;
    if (tries.fetch_add(1) == 0) return EMFILE;
    flushed_before_retry = flushes.load();
    published_before_retry = look(f.t / "nas").finals.size();
    return 0;
  };
  ASSERT_TRUE(nas_copy_files(files, nt));
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(flushed_before_retry.load(), 1);
  EXPECT_EQ(published_before_retry.load(), 3u);
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(f.task->retries.load(), 0u);
  EXPECT_TRUE(f.task->fail_lines().empty()) << f.task->fail_lines().front();
  EXPECT_EQ(f.task->ok.load(), files.size());
  for (const auto& file : files) EXPECT_EQ(TempTree::read(f.t / "nas" / file.rel), TempTree::read(file.src));
}

// The renames of a set, in the order the folder saw them: the first volume last, whatever order
// the volumes were written in, so that a set cut short by a crash never opens. A name that is
// taken stops the set, and the line names that volume.
TEST(NasCopyFiles, ASetTakesItsNamesFirstVolumeLast) {
  struct Case {
    std::vector<std::string> written;  // the order the volumes finish in
    std::string taken;                 // a name that stands at the destination already
    std::vector<std::string> renamed;
  } cases[] = {
      {{"Bộ.7z.003", "Bộ.7z.001", "Bộ.7z.005", "Bộ.7z.002", "Bộ.7z.004"},
       "",
       {"Bộ.7z.002", "Bộ.7z.003", "Bộ.7z.004", "Bộ.7z.005", "Bộ.7z.001"}},
      {{"Bộ.part3.rar", "Bộ.part1.rar", "Bộ.part2.rar"}, "", {"Bộ.part2.rar", "Bộ.part3.rar", "Bộ.part1.rar"}},
      {{"Bộ.7z.002", "Bộ.7z.001", "Bộ.7z.003"}, "Bộ.7z.001", {"Bộ.7z.002", "Bộ.7z.003"}},
      {{"Bộ.7z.001", "Bộ.7z.002", "Bộ.7z.003", "Bộ.7z.004"}, "Bộ.7z.003", {"Bộ.7z.002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.front() + " " + c.taken);
    Fixture f;
    f.task->limit.store(1);
    std::vector<LocalFile> files;
    for (const auto& rel : c.written)
      files.push_back(LocalFile{f.t.write("work/" + rel, "bytes of " + rel), rel, 9 + rel.size(), 1650000000, true, 1});
    auto nt = f.target(false);
    if (!c.taken.empty()) f.t.write("nas/" + c.taken, "another backup");
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.ok());
    ASSERT_GE(::inotify_add_watch(watch.get(), (f.t / "nas").c_str(), IN_MOVED_TO | IN_CREATE), 0);
    ASSERT_TRUE(nas_copy_files(files, nt));
    std::vector<std::string> renamed;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len > 0 ? e->name : "";
        if (!name.empty() && !name.ends_with(".part")) renamed.push_back(name);
        p += sizeof(inotify_event) + e->len;
      }
    EXPECT_EQ(renamed, c.renamed);
    Seen s = look(f.t / "nas");
    EXPECT_TRUE(s.parts.empty());
    if (c.taken.empty()) {
      EXPECT_EQ(s.finals.size(), c.written.size());
      EXPECT_TRUE(f.task->fail_lines().empty());
      continue;
    }
    EXPECT_EQ(s.finals, std::set<std::string>{c.taken});
    EXPECT_EQ(TempTree::read(f.t / "nas" / c.taken), "another backup");
    EXPECT_EQ(f.task->ok.load() + f.task->done.load(), 0u);
    auto lines = f.task->fail_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.taken + ": ")) << lines[0];
    EXPECT_EQ(lines[1], "Bộ tệp nén Bộ.7z không ghi được phần " + c.taken + " nên đã bỏ cả bộ; hãy chạy lại tác vụ.");
  }
}

// A folder that refused a write is named as the deepest one that stands: those below it were
// never made.
TEST(NasWriteRefusal, NamesTheDeepestFolderThatStands) {
  TempTree t;
  t.mkdir("nas/Trip/Day 1");
  fs::create_symlink(t / "nas/Trip", t / "nas/link");
  auto root = WriteRoot::open(t / "nas");
  ASSERT_TRUE(root);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"Trip", "Trip"},           {"Trip/Day 1", "Trip/Day 1"}, {"Trip/Day 2/a", "Trip"},
      {"Mới/Day 1", ""}, {"Trip/Day 1/x/y", "Trip/Day 1"}, {"link/Day 1", ""},
  };
  for (const auto& [parent, named] : cases)
    EXPECT_EQ(nas_refused_folder(*root, parent), named.empty() ? t / "nas" : t / "nas" / named) << parent;
}
