// Passes of NAS pairs through sync_run, judged by what the two folders hold afterwards.
#include <sys/stat.h>

#include "sync_fixture.h"
#include "sync_pass.h"

using namespace vel;
using namespace vel::test;
using Files = std::map<std::string, std::string>;

TEST_F(SyncTest, UpWithDeletionThenAQuietSecondPass) {
  put(local, "a.jpg", "A");
  put(local, "Chuyến đi/b.jpg", "BB");
  put(local, "skip.part", "half");
  put(nas, "old.jpg", "O");
  const std::string id = save_pair("up", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 2 lên · 0 về · 1 xoá (3 B)");
  EXPECT_EQ(live(nas), (Files{{"a.jpg", "A"}, {"Chuyến đi/b.jpg", "BB"}}));
  EXPECT_EQ(trashed(nas), (Files{{"old.jpg", "O"}}));
  EXPECT_EQ(fs::last_write_time(nas / "a.jpg"), fs::last_write_time(local / "a.jpg"));
  EXPECT_EQ(msg(id), "Đồng bộ xong: 2 lên · 0 về · 1 xoá (3 B)");
  EXPECT_TRUE(call(app, "sync_list").json()[0]["task"].is_null());

  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");
  auto s = state(id);
  std::sort(s.both.begin(), s.both.end());
  EXPECT_EQ(s.both, (std::vector<std::string>{"Chuyến đi/b.jpg", "a.jpg"}));
}

// A pass with nothing to do leaves the state file as it is, but one that finds the set of files
// in step changed (a file put on both sides, one removed from both) must record it: a path left
// in `both` after it went from both sides would make a later two-way pass delete a new file of
// that name.
TEST_F(SyncTest, QuietPassWritesTheStateOnlyWhenTheFilesInStepChanged) {
  put(local, "a.jpg", "A", 100);
  put(nas, "b.jpg", "B", 100);
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (2 B)");
  const fs::path file = state_path(data / "sync", id);
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();  // each write is a new file renamed into place
  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");
  EXPECT_EQ(inode(), first);

  put(local, "c.jpg", "C", 100);
  put(nas, "c.jpg", "C", 100);
  EXPECT_EQ(run(id), "Đã đồng bộ (3 tệp giống nhau).");
  auto s = state(id);
  std::sort(s.both.begin(), s.both.end());
  EXPECT_EQ(s.both, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));

  fs::remove(local / "a.jpg");
  fs::remove(nas / "a.jpg");
  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");
  s = state(id);
  std::sort(s.both.begin(), s.both.end());
  EXPECT_EQ(s.both, (std::vector<std::string>{"b.jpg", "c.jpg"}));
  put(nas, "a.jpg", "new", 50);  // a new file of the old name is copied, not deleted
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (3 B)");
  EXPECT_EQ(live(local)["a.jpg"], "new");
}

TEST_F(SyncTest, DownCopiesWithTimesAndLeavesLocalOnlyFiles) {
  put(nas, "x/y.jpg", "Y", 50);
  put(nas, "same.jpg", "S", 10);
  put(local, "same.jpg", "S", 12);  // 2 s apart, equal size: the same file
  put(local, "mine.jpg", "M");
  const std::string id = save_pair("down", false);
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (1 B)");
  EXPECT_EQ(live(local), (Files{{"mine.jpg", "M"}, {"same.jpg", "S"}, {"x/y.jpg", "Y"}}));
  EXPECT_EQ(fs::last_write_time(local / "x/y.jpg"), fs::last_write_time(nas / "x/y.jpg"));
}

TEST_F(SyncTest, TwoWayCarriesDeletionsIntoBothTrashes) {
  put(local, "l.jpg", "L");
  put(nas, "n.jpg", "N");
  put(nas, "keep.jpg", "K");
  const std::string id = save_pair("two", true);
  // First pass: nothing is known to be deleted, so each side gets the other's files.
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 2 về · 0 xoá (3 B)");
  EXPECT_EQ(live(local), live(nas));

  fs::remove(local / "n.jpg");
  fs::remove(nas / "l.jpg");
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 0 về · 2 xoá (0 B)");
  EXPECT_EQ(live(local), (Files{{"keep.jpg", "K"}}));
  EXPECT_EQ(live(nas), (Files{{"keep.jpg", "K"}}));
  EXPECT_EQ(trashed(local), (Files{{"l.jpg", "L"}}));
  EXPECT_EQ(trashed(nas), (Files{{"n.jpg", "N"}}));
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
}

TEST_F(SyncTest, EmptiedShareDeletesNothing) {
  put(nas, "a.jpg", "A");
  put(nas, "b.jpg", "B");
  const std::string id = save_pair("down", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 2 về · 0 xoá (2 B)");
  // Unmounted: the mount point stays, empty.
  fs::remove(nas / "a.jpg");
  fs::remove(nas / "b.jpg");
  EXPECT_EQ(run(id),
            "Lỗi: Không đồng bộ: nơi đồng bộ đang trống trong khi bên kia còn 2 tệp — không xoá gì. Hãy kiểm tra ổ "
            "đĩa / NAS đã gắn vào máy.");
  EXPECT_EQ(live(local), (Files{{"a.jpg", "A"}, {"b.jpg", "B"}}));
  EXPECT_TRUE(trashed(local).empty());
}

TEST_F(SyncTest, MissingLocalFolderIsMadeOnlyOnTheFirstPass) {
  put(nas, "a.jpg", "A");
  const std::string pid = save_pair("two", true);
  fs::remove_all(local);
  // Saved before the real paths were kept: the pass takes them, the local one once it made it.
  ASSERT_TRUE(save_state(state_path(data / "sync", pid), State{}));
  EXPECT_EQ(run(pid), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (1 B)");  // first pass: made
  EXPECT_EQ(live(local), (Files{{"a.jpg", "A"}}));
  EXPECT_EQ(state(pid).real_local, fs::canonical(local).string());
  EXPECT_EQ(state(pid).real_nas, fs::canonical(nas).string());

  // The disk is unplugged: its folder is gone. Re-making it would trash the whole share.
  fs::remove_all(local);
  EXPECT_EQ(run(pid), "Lỗi: Không mở được thư mục trên máy: " + local.string());
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(live(nas), (Files{{"a.jpg", "A"}}));
}

TEST_F(SyncTest, ChangedDestinationForgetsWhatWasInStep) {
  put(local, "a.jpg", "A");
  const fs::path other = t.mkdir("nas2");
  put(other, "b.jpg", "B");
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (1 B)");

  // A run of the old folders that ends after the change must not bring their `both` back.
  {
    PermitHold hold(*app);
    TaskPtr old_run = start(id);
    save_pair("two", true, {{"t", "nas"}, {"path", other.string()}}, id);
    hold.release();
    wait_final(old_run);
  }
  EXPECT_TRUE(state(id).both.empty());
  // The new share lacks a.jpg: new to it, not deleted from it.
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (2 B)");
  EXPECT_EQ(live(local), (Files{{"a.jpg", "A"}, {"b.jpg", "B"}}));
  EXPECT_TRUE(trashed(local).empty());
}

TEST_F(SyncTest, NewerWinsKeepsTheLosersBytes) {
  put(local, "up.txt", "v1");
  put(local, "down.txt", "v1");
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 2 lên · 0 về · 0 xoá (4 B)");

  put(local, "up.txt", "local edit, newer", 100);
  put(nas, "up.txt", "nas edit", 50);
  put(local, "down.txt", "local edit", 50);
  put(nas, "down.txt", "nas edit, newer", 100);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (32 B)");
  EXPECT_EQ(live(local), live(nas));
  EXPECT_EQ(live(nas)["up.txt"], "local edit, newer");
  EXPECT_EQ(live(nas)["down.txt"], "nas edit, newer");
  EXPECT_EQ(trashed(nas), (Files{{"up.txt", "nas edit"}}));
  EXPECT_EQ(trashed(local), (Files{{"down.txt", "local edit"}}));
}

TEST_F(SyncTest, CancelInThePoolLeavesTheStateAlone) {
  put(local, "a.jpg", "A");
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (1 B)");
  const std::string before = *read_file(state_path(data / "sync", id));
  for (int i = 0; i < 20; ++i) put(local, "new" + std::to_string(i) + ".jpg", "N");

  PermitHold hold(*app);
  TaskPtr task = start(id);
  ASSERT_TRUE(task);
  task->paused = true;  // the pool starts no worker while paused
  hold.release();
  for (int i = 0; i < 2000 && !task->get_stage().starts_with("Đồng bộ:"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(task->get_stage(), "Đồng bộ: 20 lên · 0 về · 0 xoá (20 B)");
  task->cancel.cancel();
  wait_final(task);
  EXPECT_EQ(task->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(*read_file(state_path(data / "sync", id)), before);
  EXPECT_EQ(msg(id), "Lỗi: Đã huỷ");
}

TEST_F(SyncTest, RunRefusals) {
  EXPECT_EQ(call(app, "sync_run", {{"id", "nope"}}).text, "Cặp đồng bộ này đang chạy");
  const std::string id = save_pair("up", false);
  PermitHold hold(*app);
  TaskPtr first = start(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Ảnh (Máy → nơi lưu)");
  EXPECT_EQ(call(app, "sync_list").json()[0]["task"], first->id);
  EXPECT_EQ(call(app, "sync_run", {{"id", id}}).text, "Cặp đồng bộ này đang chạy");
  std::lock_guard lk(app->registry->mu);
  EXPECT_EQ(app->registry->tasks.size(), 1u);
}

// As root every folder opens; a file-system identity without root's rights makes "000" bite.
struct Unprivileged {
  int before = -1;
  explicit Unprivileged(const fs::path& tree) {
    if (::geteuid() != 0) return;
    for (auto& e : fs::recursive_directory_iterator(tree)) (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::lchown(tree.c_str(), 65534, 65534);
    before = ::setfsuid(65534);
  }
  ~Unprivileged() {
    if (before >= 0) ::setfsuid(uid_t(before));
  }
};

// A folder that cannot be opened (mode 0), and one that can be listed but not searched (0644,
// whose names all fail their details): neither may read as empty and turn into deletions.
TEST_F(SyncTest, UnreadableSubfolderTurnsIntoNoDeletions) {
  put(local, "a.jpg", "A");
  put(local, "khoá/b.jpg", "B");
  const std::string id = save_pair("two", true);
  EXPECT_EQ(run(id), "Đồng bộ xong: 2 lên · 0 về · 0 xoá (2 B)");

  for (mode_t mode : {0000, 0644}) {
    ::chmod((local / "khoá").c_str(), mode);
    Pair pair = app->pairs[0];
    TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
    JobEnv env;
    env.settings = app->settings_copy();
    Result<std::string> out = fail("");
    {
      Unprivileged as(t.root());  // the walks' threads start after this and take its identity
      out = sync_pass(env, pair, data / "sync", task);
    }
    task->set_status(TaskStatus::Done);
    ::chmod((local / "khoá").c_str(), 0755);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "Đã đồng bộ (1 tệp giống nhau).") << std::oct << mode;
    EXPECT_EQ(live(nas), (Files{{"a.jpg", "A"}, {"khoá/b.jpg", "B"}})) << std::oct << mode;
    auto s = state(id);
    std::sort(s.both.begin(), s.both.end());
    EXPECT_EQ(s.both, (std::vector<std::string>{"a.jpg", "khoá/b.jpg"})) << std::oct << mode;
    auto log = task->log_lines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.ends_with("Không đọc được thư mục khoá, bỏ qua trong lần này");
    })) << std::oct << mode;
  }
}

// Before the state names a copied file in step, the file and its name are on disk on the side it
// was written to: a power cut after the state was written must not leave a short file (uploaded
// over the good copy later) or a lost name (deleted on the other side). A failed flush records
// nothing.
TEST_F(SyncTest, WhatAPassWroteIsDurableBeforeTheStateIsWritten) {
  put(local, "up.jpg", "U");
  put(nas, "down.jpg", "D");
  const std::string id = save_pair("two", true);
  Pair pair = app->pairs[0];
  JobEnv env;
  env.settings = app->settings_copy();
  std::vector<std::string> events;
  SyncPassOpts opts;
  opts.make_durable = [&](const fs::path& root) {
    events.push_back("flush " + root.string());
    return std::error_code();
  };
  opts.save = [&](const fs::path& path, State& s) {
    events.push_back("save");
    return save_state(path, s);
  };
  TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
  auto out = sync_pass(env, pair, data / "sync", task, opts);
  task->set_status(TaskStatus::Done);
  ASSERT_TRUE(out) << out.error().message();
  std::sort(events.begin(), events.end() - 1);
  EXPECT_EQ(events, (std::vector<std::string>{"flush " + local.string(), "flush " + nas.string(), "save"}));

  put(nas, "later.jpg", "L");
  events.clear();
  opts.make_durable = [&](const fs::path&) { return std::make_error_code(std::errc::io_error); };
  task = add_task(*app->registry, "sync", "t", "d", 4, false);
  out = sync_pass(env, pair, data / "sync", task, opts);
  task->set_status(TaskStatus::Done);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Không ghi được " + local.string() + ": " + std::make_error_code(std::errc::io_error).message());
  EXPECT_TRUE(events.empty());
  auto s = state(id);
  std::sort(s.both.begin(), s.both.end());
  EXPECT_EQ(s.both, (std::vector<std::string>{"down.jpg", "up.jpg"}));
}
