// What a pair records about its folders, and what a pass makes of it: where the folders really
// are, and which folders below them are mount points.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "sync_fixture.h"
#include "sync_pass.h"

using namespace vel;
using namespace vel::test;

namespace {

std::string moved_text(const fs::path& stored, const fs::path& now) {
  return fmt::format(
      "Thư mục {} của cặp này giờ dẫn tới {}; lần này không đồng bộ để tránh chép nhầm chỗ. Nếu chính bạn đã đổi "
      "thư mục đó, hãy sửa cặp đồng bộ này và bấm Lưu.",
      path_display(stored), path_display(now));
}

std::string through_link_text(const fs::path& stored, const fs::path& now) {
  return fmt::format(
      "Thư mục {} của cặp này đi qua một liên kết tới {}; để an toàn, lần này không đồng bộ. Nếu đúng là thư mục bạn "
      "chọn, hãy mở cặp đồng bộ này và bấm Lưu.",
      path_display(stored), path_display(now));
}

void repoint(const fs::path& link, const fs::path& to) {
  fs::remove(link);
  fs::create_directory_symlink(to, link);
}

std::vector<std::string> fails_of(const TaskPtr& task) {
  std::lock_guard lk(task->fails_mu);
  return task->fails;
}

// Folder calls that put the folders at or below the given paths on a device of their own, as a
// file system mounted there would be.
DirCalls mounted_at(std::vector<fs::path> roots) {
  DirCalls calls;
  calls.lstatat = [roots](int fd, const char* name, struct stat* st) {
    if (::fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
    if (n <= 0) return 0;
    fs::path at = (fs::path(std::string(buf, size_t(n))) / name).lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    for (const fs::path& r : roots) {
      auto rel = at.lexically_relative(r);
      if (!rel.empty() && *rel.begin() != "..") st->st_dev ^= 0x5a5a;
    }
    return 0;
  };
  return calls;
}

}  // namespace

class SyncRecordTest : public SyncTest {
 protected:
  // One pass of the pair, as the runner makes it, with the given folder calls.
  Result<std::string> pass(const std::string& id, const DirCalls& calls, TaskPtr* out = nullptr) {
    Pair pair;
    {
      std::lock_guard lk(app->pairs_mu);
      for (const Pair& p : app->pairs)
        if (p.id == id) pair = p;
    }
    JobEnv env;
    env.settings = app->settings_copy();
    SyncPassOpts opts;
    opts.dir_calls = calls;
    TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
    auto r = sync_pass(env, pair, data / "sync", task, opts);
    task->set_status(TaskStatus::Done);
    if (out) *out = task;
    return r;
  }
};

// The person's folder is a link; it is re-pointed to another folder that holds only some of the
// files. Whichever way the pair is then saved, the list of what was in step in the old folder is
// not applied to the new one: the next pass copies what is missing and deletes nothing.
TEST_F(SyncRecordTest, AFolderThatLeadsElsewhereAfterASaveStartsAfresh) {
  const fs::path d1 = t.mkdir("data1/Pictures"), d2 = t.mkdir("data2/Pictures");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) put(d1, name, name);
  put(d2, "a.jpg", "a.jpg");
  local = t / "home-Pictures";
  fs::create_directory_symlink(d1, local);
  const std::string id = save_pair("two", true);
  ASSERT_EQ(run(id), "Đồng bộ xong: 3 lên · 0 về · 0 xoá (15 B)");

  // Refused, then saved as the message asks.
  repoint(local, d2);
  EXPECT_EQ(run(id), "Lỗi: " + moved_text(local, fs::canonical(d2)));
  save_pair("two", true, nullptr, id);
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 2 về · 0 xoá (10 B)");
  EXPECT_TRUE(trashed(nas).empty());
  EXPECT_EQ(live(d2), live(nas));

  // Saved (for anything) while a run that holds the old folder is at its last write: the save's
  // record is written first, as the save writes it, then the run's.
  repoint(local, d1);
  save_pair("two", true, nullptr, id);
  ASSERT_EQ(run(id), "Đã đồng bộ (3 tệp giống nhau).");
  put(d1, "d.jpg", "d.jpg");
  fs::remove(d2 / "b.jpg");
  fs::remove(d2 / "c.jpg");
  TaskPtr task;
  {
    std::unique_lock held(app->sync_state_mu);
    task = start(id);
    for (int i = 0; i < 60000 && task->ok.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(task->ok.load(), 1u);
    repoint(local, d2);
    State saved = state(id);
    saved.both.clear();
    set_real_path(saved.real_local, saved.real_local_hex, fs::canonical(d2).native());
    ASSERT_TRUE(save_state(state_path(data / "sync", id), saved));
  }
  wait_final(task);
  save_pair("two", true, nullptr, id);
  EXPECT_EQ(task->get_stage(), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (5 B)");
  EXPECT_TRUE(state(id).both.empty());
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 3 về · 0 xoá (15 B)");
  EXPECT_TRUE(trashed(nas).empty());
  EXPECT_EQ(live(nas).size(), 4u);
}

// With no real path recorded (the state file lost), a folder reached through a link is not taken
// on trust, on either side; a save records it.
TEST_F(SyncRecordTest, WithoutARecordOnlyTheFolderItselfIsTaken) {
  for (bool nas_side : {true, false}) {
    SCOPED_TRACE(nas_side ? "NAS folder" : "local folder");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    const fs::path home = g.mkdir("home");
    put(home, ".ssh/id_rsa", "KEY");
    put(local, "a.jpg", "AA");
    put(nas, "b.jpg", "BB");
    const std::string id = save_pair("two", false);
    ASSERT_EQ(run(id), "Đồng bộ xong: 1 lên · 1 về · 0 xoá (4 B)");

    fs::remove(state_path(data / "sync", id));
    const fs::path side = nas_side ? nas : local;
    fs::rename(side, side.parent_path() / "was");
    fs::create_directory_symlink(home, side);
    EXPECT_EQ(run(id), "Lỗi: " + through_link_text(side, fs::canonical(home)));
    EXPECT_EQ(files(home), (std::map<std::string, std::string>{{".ssh/id_rsa", "KEY"}}));
    EXPECT_EQ(live(nas_side ? local : nas), (std::map<std::string, std::string>{{"a.jpg", "AA"}, {"b.jpg", "BB"}}));

    // The person's choice: what the pair now leads to is synced.
    save_pair("two", false, nullptr, id);
    EXPECT_EQ(run(id), nas_side ? "Đồng bộ xong: 2 lên · 1 về · 0 xoá (7 B)" : "Đồng bộ xong: 1 lên · 2 về · 0 xoá (7 B)");
  }
}

// A refused pass makes nothing: not the missing local folder where a re-pointed link now leads.
TEST_F(SyncRecordTest, ARefusedPassMakesNoFolder) {
  const fs::path d1 = t.mkdir("data1"), d2 = t.mkdir("data2");
  fs::create_directories(d1 / "Sync");
  const fs::path link = t / "disk";
  fs::create_directory_symlink(d1, link);
  local = link / "Sync";
  put(nas, "a.jpg", "AA");
  const std::string id = save_pair("down", false);
  repoint(link, d2);
  EXPECT_EQ(run(id), "Lỗi: " + moved_text(local, fs::canonical(d2) / "Sync"));
  EXPECT_FALSE(fs::exists(d2 / "Sync"));

  // Where it is still the folder the pair was saved with, a first pass makes it.
  repoint(link, d1);
  fs::remove(d1 / "Sync");
  EXPECT_EQ(run(id), "Đồng bộ xong: 0 lên · 1 về · 0 xoá (2 B)");
  EXPECT_EQ(live(d1 / "Sync"), (std::map<std::string, std::string>{{"a.jpg", "AA"}}));
}

// Two real paths that differ in one byte that is not UTF-8 show alike; they are told apart.
TEST_F(SyncRecordTest, RealPathsAreComparedByTheirBytes) {
  const fs::path was = t.mkdir("caf\xe9"), now = t.mkdir("caf\xe8");
  put(was, "a.jpg", "AA");
  put(now, "x.jpg", "XX");
  local = t / "link";
  fs::create_directory_symlink(was, local);
  const std::string id = save_pair("two", false);
  EXPECT_EQ(state(id).real_local_hex, to_hex(fs::canonical(was).native()));
  ASSERT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (2 B)");
  repoint(local, now);
  EXPECT_EQ(run(id), "Lỗi: " + moved_text(local, fs::canonical(now)));
  EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"a.jpg", "AA"}}));
}

// A share or a stick mounted below the pair's folders, synced two-way with deletions, then
// unmounted: nothing below it is deleted or copied, and one line says why.
TEST_F(SyncRecordTest, AMountPointBelowThatIsGoneIsLeftOut) {
  enum Gone { Removed, BareFolder };
  for (Gone gone : {Removed, BareFolder}) {
    SCOPED_TRACE(gone == Removed ? "mount point removed" : "mount point on its parent's disk");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    for (const char* name : {"USB/1.jpg", "USB/2.jpg", "USB/3.jpg", "top.jpg"}) put(local, name, "12");
    const std::string id = save_pair("two", true);
    const fs::path local_usb = fs::canonical(local) / "USB", nas_usb = fs::canonical(nas) / "USB";
    auto first = pass(id, mounted_at({local_usb, nas_usb}));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(*first, "Đồng bộ xong: 4 lên · 0 về · 0 xoá (8 B)");
    ASSERT_TRUE(pass(id, mounted_at({local_usb, nas_usb})));
    EXPECT_EQ(state(id).mounts_nas, std::vector<std::string>{to_hex("USB")});
    EXPECT_EQ(state(id).mounts_local, std::vector<std::string>{to_hex("USB")});

    // Unmounted on the NAS side only.
    fs::remove_all(nas / "USB");
    if (gone == BareFolder) fs::create_directory(nas / "USB");
    TaskPtr task;
    auto out = pass(id, mounted_at({local_usb}), &task);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "Đã đồng bộ (1 tệp giống nhau).");
    const std::string line =
        "Ổ đĩa gắn ở thư mục USB hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá). Nếu bạn đã thôi "
        "dùng ổ này, hãy mở cặp đồng bộ và bấm Lưu.";
    auto lines = task->log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }), 1);
    EXPECT_EQ(live(local).size(), 4u);
    EXPECT_TRUE(trashed(local).empty());
    EXPECT_EQ(live(nas), (std::map<std::string, std::string>{{"top.jpg", "12"}}));
    // Still remembered, until the person saves the pair.
    EXPECT_EQ(state(id).mounts_nas, std::vector<std::string>{to_hex("USB")});
    save_pair("two", true, nullptr, id);
    EXPECT_TRUE(state(id).mounts_nas.empty());
    auto after = pass(id, mounted_at({local_usb}));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "Đồng bộ xong: 0 lên · 0 về · 3 xoá (0 B)");
  }
}

// The pair's own folder recorded as a mount point: missing, or a bare folder of its parent's
// disk, it fails the pass before any step.
TEST_F(SyncRecordTest, APairFolderThatWasAMountPointMustStillBeOne) {
  put(local, "a.jpg", "AA");
  const std::string id = save_pair("up", false);
  for (bool nas_side : {true, false}) {
    SCOPED_TRACE(nas_side ? "NAS folder" : "local folder");
    const fs::path side = nas_side ? nas : local;
    ASSERT_TRUE(pass(id, mounted_at({fs::canonical(side)})));
    EXPECT_EQ(nas_side ? state(id).mounts_nas : state(id).mounts_local, std::vector<std::string>{""});
    put(local, "b.jpg", "BB");
    auto out = pass(id, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), nas_side ? fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", nas.string())
                                              : fmt::format("Không mở được thư mục trên máy: {}", local.string()));
    EXPECT_FALSE(fs::exists(nas / "b.jpg"));
    save_pair("up", false, nullptr, id);
    ASSERT_TRUE(pass(id, {}));
    EXPECT_TRUE(fs::exists(nas / "b.jpg"));
    fs::remove(local / "b.jpg");
    fs::remove(nas / "b.jpg");
  }
}

// On folders that keep letter case apart, two files whose names differ only in case are
// written at once, neither waiting for the other.
TEST_F(SyncRecordTest, NamesThatDifferInCaseAreWrittenAtOnce) {
  const std::string big(16 << 20, 'B'), small(16 << 20, 'b');
  put(nas, "Big.bin", big);
  put(nas, "big.bin", small);
  const std::string id = save_pair("down", false);
  TaskPtr task = start(id);
  wait_final(task);
  EXPECT_EQ(task->get_stage(), "Đồng bộ xong: 0 lên · 2 về · 0 xoá (32.0 MB)");
  EXPECT_EQ(task->retries.load(), 0u);
  EXPECT_TRUE(fails_of(task).empty());
  EXPECT_EQ(vel::testing::TempTree::read(local / "Big.bin"), big);
  EXPECT_EQ(vel::testing::TempTree::read(local / "big.bin"), small);
}
