// A NAS pass on ground that changes between its listing and its steps: the test changes it at the
// moment the plan is made, before the first step starts.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "sync_fixture.h"
#include "sync_pass.h"

using namespace vel;
using namespace vel::test;
using namespace std::chrono_literals;

namespace {

// Runs a pass of the pair with `swap` between its planning and its steps. A pass stuck in an
// open() fails the test instead of hanging it: the FIFOs are then opened for writing, which lets
// the stuck reader go.
Result<std::string> pass_with(App& app, const std::string& id, const fs::path& sync_dir, const TaskPtr& task,
                              std::function<void()> swap, const std::vector<fs::path>& fifos) {
  Pair pair;
  {
    std::lock_guard lk(app.pairs_mu);
    for (const Pair& p : app.pairs)
      if (p.id == id) pair = p;
  }
  JobEnv env;
  env.settings = app.settings_copy();
  env.file_wait = [](const rt::CancelToken&, std::chrono::milliseconds) { return true; };
  SyncPassOpts opts;
  opts.before_steps = std::move(swap);
  auto pass = std::async(std::launch::async, [&] { return sync_pass(env, pair, sync_dir, task, opts); });
  if (pass.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the pass is stuck";
    while (pass.wait_for(50ms) != std::future_status::ready)
      for (const fs::path& f : fifos) {
        int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
  }
  auto out = pass.get();
  task->set_status(TaskStatus::Done);
  return out;
}

}  // namespace

TEST_F(SyncTest, SourcesSwappedAfterPlanningAreNeverRead) {
  const fs::path outside = t.mkdir("outside");
  put(outside, "secret", "S3CRET!!");
  put(outside, "Trip/b.jpg", "SECRETBB");
  put(outside, "mine", "SS");
  put(nas, "a.jpg", "AAAAAAAA");       // becomes a link to an outside file of the same size
  put(nas, "Trip/b.jpg", "BBBBBBBB");  // its folder becomes a link to an outside folder
  put(nas, "c.jpg", "CC");             // becomes a FIFO
  put(nas, "d.jpg", "DD");             // grows
  put(nas, "ok.jpg", "OK");
  put(local, "u.jpg", "UU");  // becomes a FIFO on the local side
  put(local, "f.jpg", "FF");  // becomes a link on the local side
  const std::string id = save_pair("two", false);

  TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
  auto swap = [&] {
    fs::remove(nas / "a.jpg");
    fs::create_symlink(outside / "secret", nas / "a.jpg");
    fs::remove_all(nas / "Trip");
    fs::create_directory_symlink(outside / "Trip", nas / "Trip");
    fs::remove(nas / "c.jpg");
    ASSERT_EQ(::mkfifo((nas / "c.jpg").c_str(), 0600), 0);
    put(nas, "d.jpg", "DDDD");
    fs::remove(local / "u.jpg");
    ASSERT_EQ(::mkfifo((local / "u.jpg").c_str(), 0600), 0);
    fs::remove(local / "f.jpg");
    fs::create_symlink(outside / "mine", local / "f.jpg");
  };
  auto out = pass_with(*app, id, data / "sync", task, swap, {nas / "c.jpg", local / "u.jpg"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "Đồng bộ xong: 2 lên · 5 về · 0 xoá (2 B)");

  // Nothing from outside, nothing changed, nothing half-read arrived on either side.
  for (const char* rel : {"a.jpg", "Trip", "c.jpg", "d.jpg"}) EXPECT_FALSE(fs::exists(fs::symlink_status(local / rel))) << rel;
  for (const char* rel : {"u.jpg", "f.jpg"}) EXPECT_FALSE(fs::exists(fs::symlink_status(nas / rel))) << rel;
  EXPECT_EQ(vel::testing::TempTree::read(local / "ok.jpg"), "OK");
  std::vector<std::string> fails;
  {
    std::lock_guard lk(task->fails_mu);
    fails = task->fails;
  }
  std::sort(fails.begin(), fails.end());
  std::vector<std::string> want;
  for (const char* step : {"↑ f.jpg", "↑ u.jpg", "↓ Trip/b.jpg", "↓ a.jpg", "↓ c.jpg", "↓ d.jpg"}) {
    std::string rel = std::string(step).substr(std::string(step).find(' ') + 1);
    want.push_back(fmt::format("{}: Tệp {} đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau", step, rel));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fails, want);
  EXPECT_EQ(task->retries.load(), 0u) << "no retry mends a changed file";
  EXPECT_EQ(state(id).both, std::vector<std::string>{"ok.jpg"});

  // The pair is free to run again; the grown file now goes down as it is.
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (4 B)");
  EXPECT_EQ(vel::testing::TempTree::read(local / "d.jpg"), "DDDD");
  EXPECT_EQ(vel::testing::TempTree::read(outside / "secret"), "S3CRET!!");
}

// An edit saved while a pass runs stays: the step that would have replaced it fails instead.
TEST_F(SyncTest, AnEditSavedDuringThePassIsLeftInPlace) {
  put(local, "edit.txt", "local v1", 0);
  put(nas, "edit.txt", "share version", 100);  // newer: planned to come down over the local file
  put(nas, "new.txt", "from the share", 100);  // absent locally when listed
  put(local, "up.txt", "local, newer", 100);
  put(nas, "up.txt", "share v1", 0);  // planned to be replaced on the share
  const std::string id = save_pair("two", false);
  TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
  auto edits = [&] {
    put(local, "edit.txt", "saved during the pass", 50);
    put(local, "new.txt", "made during the pass", 50);
    put(nas, "up.txt", "saved on the share", 50);
  };
  auto out = pass_with(*app, id, data / "sync", task, edits, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(vel::testing::TempTree::read(local / "edit.txt"), "saved during the pass");
  EXPECT_EQ(vel::testing::TempTree::read(local / "new.txt"), "made during the pass");
  EXPECT_EQ(vel::testing::TempTree::read(nas / "up.txt"), "saved on the share");
  std::vector<std::string> fails;
  {
    std::lock_guard lk(task->fails_mu);
    fails = task->fails;
  }
  std::sort(fails.begin(), fails.end());
  EXPECT_EQ(fails, (std::vector<std::string>{
                       "↑ up.txt: Tệp up.txt vừa được sửa trong lúc đồng bộ, để lại bản trên máy",
                       "↓ edit.txt: Tệp edit.txt vừa được sửa trong lúc đồng bộ, để lại bản trên máy",
                       "↓ new.txt: Tệp new.txt vừa được sửa trong lúc đồng bộ, để lại bản trên máy",
                   }));
  EXPECT_TRUE(state(id).both.empty());
  for (const fs::path& root : {local, nas})
    for (auto& e : fs::recursive_directory_iterator(root)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

namespace {

std::string moved_text(const fs::path& stored, const fs::path& now) {
  return fmt::format(
      "Thư mục {} của cặp này giờ dẫn tới {}; lần này không đồng bộ để tránh chép nhầm chỗ. Nếu chính bạn đã đổi "
      "thư mục đó, hãy sửa cặp đồng bộ này và bấm Lưu.",
      stored.string(), now.string());
}

std::vector<std::string> fails_of(const TaskPtr& task) {
  std::lock_guard lk(task->fails_mu);
  return task->fails;
}

}  // namespace

// A share anyone may write to can have the pair's folder itself replaced by a link (to the
// person's home, say): the pass that finds it so copies nothing either way.
TEST_F(SyncTest, AFolderThatNowLeadsElsewhereIsNotSynced) {
  const fs::path home = t.mkdir("home");
  put(home, ".ssh/id_rsa", "KEY");
  put(home, ".bashrc", "MINE");
  put(local, "a.jpg", "AA");
  put(nas, "b.jpg", "BB");
  const std::string id = save_pair("two", false);
  ASSERT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (4 B)");
  put(local, ".bashrc", "PLANTED", 100);

  fs::rename(nas, t / "nas/was");
  fs::create_directory_symlink(home, nas);
  EXPECT_EQ(run(id), "Lỗi: " + moved_text(nas, fs::canonical(home)));
  EXPECT_EQ(files(home), (std::map<std::string, std::string>{{".ssh/id_rsa", "KEY"}, {".bashrc", "MINE"}}));
  EXPECT_EQ(live(local), (std::map<std::string, std::string>{{"a.jpg", "AA"}, {"b.jpg", "BB"}, {".bashrc", "PLANTED"}}));

  // The person saves the pair as it now is: that is their choice, and the pass runs.
  fs::remove(local / ".bashrc");
  save_pair("two", false, nullptr, id);
  EXPECT_EQ(state(id).real_nas, fs::canonical(home).string());
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 2 lên · 2 về", 0), 0u);
}

// The folders are held from before the listing to the last step: a folder swapped for a link
// after planning is never entered, on either side.
TEST_F(SyncTest, FoldersSwappedAfterPlanningAreNotFollowed) {
  for (bool nas_side : {true, false}) {
    SCOPED_TRACE(nas_side ? "NAS folder" : "local folder");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    const fs::path home = g.mkdir("home");
    put(home, ".ssh/id_rsa", "KEY");
    put(home, "up.jpg", "MINE");
    put(local, "up.jpg", "UP");
    put(nas, ".ssh/id_rsa", "NASKEY");
    const std::string id = save_pair("two", false);
    const fs::path side = nas_side ? nas : local;
    const fs::path was = side.parent_path() / "was";

    TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
    auto swap = [&] {
      fs::rename(side, was);
      fs::create_directory_symlink(home, side);
    };
    auto out = pass_with(*app, id, data / "sync", task, swap, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "Đồng bộ xong: 1 lên · 1 về · 0 xoá (8 B)");
    EXPECT_TRUE(fails_of(task).empty());
    // Everything went into the folders the pass planned for, and nothing of the home moved.
    EXPECT_EQ(files(home), (std::map<std::string, std::string>{{".ssh/id_rsa", "KEY"}, {"up.jpg", "MINE"}}));
    const std::map<std::string, std::string> both{{"up.jpg", "UP"}, {".ssh/id_rsa", "NASKEY"}};
    EXPECT_EQ(live(was), both);
    EXPECT_EQ(live(nas_side ? local : nas), both);
  }
}

// A link the person chose as the NAS folder is followed, as when they saved it. A pair saved
// before the real paths were kept takes at its next pass a folder reached through no link; one
// reached through a link waits until the person saves the pair again.
TEST_F(SyncTest, ALinkChosenAsTheFolderStillSyncs) {
  const fs::path via = t / "via-link";
  fs::create_directory_symlink(nas, via);
  put(local, "a.jpg", "AA");
  const std::string id = save_pair("two", false, {{"t", "nas"}, {"path", via.string()}});
  EXPECT_EQ(state(id).real_nas, fs::canonical(nas).string());
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (2 B)");
  EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"a.jpg", "AA"}}));

  ASSERT_TRUE(save_state(state_path(data / "sync", id), State{{"a.jpg"}, {}, ""}));
  EXPECT_EQ(run(id), "Lỗi: " + fmt::format("Thư mục {} của cặp này đi qua một liên kết tới {}; để an toàn, lần này "
                                           "không đồng bộ. Nếu đúng là thư mục bạn chọn, hãy mở cặp đồng bộ này và bấm "
                                           "Lưu.",
                                           via.string(), fs::canonical(nas).string()));
  EXPECT_EQ(state(id), (State{{"a.jpg"}, {}, ""}));
  save_pair("two", false, {{"t", "nas"}, {"path", via.string()}}, id);
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");

  save_pair("two", false, nullptr, id);
  ASSERT_TRUE(save_state(state_path(data / "sync", id), State{{"a.jpg"}, {}, ""}));
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
  EXPECT_EQ(state(id).real_local, fs::canonical(local).string());
  EXPECT_EQ(state(id).real_nas, fs::canonical(nas).string());
  EXPECT_EQ(state(id).real_nas_hex, to_hex(fs::canonical(nas).native()));
}

// A file made huge while it is copied (a sparse truncate costs its maker nothing) is read no
// further than one byte past its listed size. The growth must land while the copy reads: a round
// where the copy finished first shows nothing and is played again from the start.
TEST_F(SyncTest, AFileGrowingDuringItsCopyIsReadNoFurtherThanListed) {
  constexpr uint64_t kListed = uint64_t(64) << 20;
  auto write_listed = [&] {
    std::string chunk(1 << 20, 'x');
    std::ofstream out(nas / "big.bin", std::ios::binary | std::ios::trunc);
    for (uint64_t i = 0; i < kListed >> 20; ++i) out.write(chunk.data(), std::streamsize(chunk.size()));
  };
  write_listed();
  const std::string id = save_pair("two", false);

  for (int round = 1;; ++round) {
    SCOPED_TRACE(round);
    // Grows the source as soon as its temporary appears, and watches how large that gets.
    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, local.c_str(), IN_CREATE), 0);
    std::atomic<uint64_t> largest{0};
    std::atomic<bool> grown{false};
    std::thread watch([&] {
      alignas(inotify_event) char buf[4096];
      std::string temp;
      while (temp.empty()) {
        pollfd ready{in, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) return;
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) return;
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
          if (std::string_view name(reinterpret_cast<inotify_event*>(p)->name); name.ends_with(".part")) temp = name;
      }
      grown = ::truncate((nas / "big.bin").c_str(), off_t(8) * off_t(kListed)) == 0;
      struct stat st;
      while (::stat((local / temp).c_str(), &st) == 0) largest = std::max<uint64_t>(largest, uint64_t(st.st_size));
    });
    TaskPtr task = start(id);
    wait_final(task);
    watch.join();
    ::close(in);
    ASSERT_TRUE(grown);
    if (fails_of(task).empty() && round < 5) {
      // The copy was through before the growth: back to a file only on the other side.
      fs::remove(local / "big.bin");
      fs::remove(state_path(data / "sync", id));
      write_listed();
      continue;
    }
    EXPECT_EQ(task->get_stage(), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (0 B) · 1 lỗi");
    EXPECT_EQ(fails_of(task),
              std::vector<std::string>{"↓ big.bin: Tệp big.bin đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau"});
    EXPECT_LE(largest.load(), kListed + kCopyBuffer);
    EXPECT_TRUE(live(local).empty());
    break;
  }
}

// Names from old encodings on a share (not UTF-8) are read, and trashed, by their own bytes; the
// other side gets the name as shown.
TEST_F(SyncTest, NamesThatAreNotUtf8SyncBothWays) {
  put(local, "caf\xe9.jpg", "CAFE");
  put(nas, "\xc1nh.jpg", "ANH");
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (7 B)");
  EXPECT_EQ(msg(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (7 B)");  // no failure
  EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"\xc1nh.jpg", "ANH"}, {"caf\uFFFD.jpg", "CAFE"}}));
  EXPECT_EQ(live(local), (std::map<std::string, std::string>{{"caf\xe9.jpg", "CAFE"}, {"\uFFFDnh.jpg", "ANH"}}));
  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");

  fs::remove(nas / "caf\uFFFD.jpg");
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 0 về · 1 xoá (0 B)");
  EXPECT_EQ(msg(id), "Đồng bộ xong: 0 lên · 0 về · 1 xoá (0 B)");
  EXPECT_EQ(trashed(local), (std::map<std::string, std::string>{{"caf\xe9.jpg", "CAFE"}}));

  // An edit replaces the file under its own bytes on the other side, as a new file never would.
  put(local, "\uFFFDnh.jpg", "ANH 2", 60);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (5 B)");
  EXPECT_EQ(msg(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (5 B)");
  EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"\xc1nh.jpg", "ANH 2"}}));
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
}

// Whether a side folds letter case is asked only when two listed paths fold alike; asking then
// clears what an earlier probe cut short left, and nothing else.
TEST_F(SyncTest, TheCaseProbeRunsOnlyForPathsThatFoldAlike) {
  const std::string leftover = ".velantra-HoaThuong-0123456789abcdef.part";
  const std::vector<std::string> alike = {".velantra-HoaThuong-0123456789abcdeg.part",
                                          ".velantra-HoaThuong-0123456789abcdef0.part", "x" + leftover};
  put(local, leftover, "");
  for (const std::string& name : alike) put(local, name, "");
  put(local, "a.jpg", "AA");
  const std::string id = save_pair("two", false);
  ASSERT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (2 B)");

  struct stat before_l, before_n, after_l, after_n;
  ASSERT_EQ(::stat(local.c_str(), &before_l), 0);
  ASSERT_EQ(::stat(nas.c_str(), &before_n), 0);
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
  ASSERT_EQ(::stat(local.c_str(), &after_l), 0);
  ASSERT_EQ(::stat(nas.c_str(), &after_n), 0);
  // Nothing was made or removed in either folder.
  EXPECT_TRUE(after_l.st_mtim.tv_sec == before_l.st_mtim.tv_sec && after_l.st_mtim.tv_nsec == before_l.st_mtim.tv_nsec);
  EXPECT_TRUE(after_n.st_mtim.tv_sec == before_n.st_mtim.tv_sec && after_n.st_mtim.tv_nsec == before_n.st_mtim.tv_nsec);
  EXPECT_TRUE(fs::exists(local / leftover));

  put(nas, "A.jpg", "BIG A");
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (5 B)");  // these folders keep case apart
  EXPECT_FALSE(fs::exists(local / leftover));
  for (const std::string& name : alike) EXPECT_TRUE(fs::exists(local / name)) << name;
}

// A name holding a bidirectional control shows its text reordered ("x\u202Egpj.exe" looks like
// an image): a pair that writes to the local side leaves it out on both sides, with a line; an
// up pair sends it as it is.
TEST_F(SyncTest, NamesThatReorderTheirTextStayOutOfPairsThatWriteHere) {
  put(local, "x\u202Egpj.exe", "L");
  put(nas, "Trip\u2066/y.jpg", "N");
  put(local, "ok.jpg", "OK");
  const std::string id = save_pair("two", true);
  for (int pass = 0; pass < 2; ++pass) {
    TaskPtr task = start(id);
    wait_final(task);
    EXPECT_EQ(task->get_stage(), pass == 0 ? "Đồng bộ xong: 1 lên · 0 về · 0 xoá (2 B)" : "Đã đồng bộ (1 tệp giống nhau).");
    std::vector<std::string> lines = task->log_lines();
    for (const char* want : {"Bỏ qua tên không hợp lệ: x_gpj.exe", "Bỏ qua tên không hợp lệ: Trip_/y.jpg"})
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }), 1)
          << want;
  }
  EXPECT_EQ(live(local), (std::map<std::string, std::string>{{"x\u202Egpj.exe", "L"}, {"ok.jpg", "OK"}}));
  EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"Trip\u2066/y.jpg", "N"}, {"ok.jpg", "OK"}}));

  save_pair("up", false, nullptr, id);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (1 B)");
  EXPECT_EQ(vel::testing::TempTree::read(nas / "x\u202Egpj.exe"), "L");
}
