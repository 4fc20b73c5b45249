// A NAS pass on ground that changes between its listing and its steps: the test changes it at the
// moment the plan is made, before the first step starts.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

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
