// What a pair records about its folders, and what a pass makes of it: where the folders really
// are, and which folders below them are mount points.
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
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

// How a mount shows: a file system of its own (another device), or a bind mount of a folder of
// the same one (another mount id only).
enum class Mount { Device, Bind };

// Folder calls that put the folders at or below the given paths on a mount of their own (while
// `on`, when given, holds).
DirCalls mounted_at(std::vector<fs::path> roots, Mount how = Mount::Device,
                    std::shared_ptr<const std::atomic<bool>> on = nullptr) {
  DirCalls calls;
  calls.lstatat = [roots, how, on](int fd, const char* name, struct statx* st) {
    if (lstatx_at(fd, name, st) != 0) return -1;
    if (on && !on->load()) return 0;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
    if (n <= 0) return 0;
    fs::path at = (fs::path(std::string(buf, size_t(n))) / name).lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    if (how == Mount::Bind) st->stx_mask |= STATX_MNT_ID;
    for (const fs::path& r : roots) {
      auto rel = at.lexically_relative(r);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (how == Mount::Device)
        st->stx_dev_minor ^= 0x5a;
      else
        st->stx_mnt_id += 0x5a5a;
    }
    return 0;
  };
  return calls;
}

const char* mount_name(Mount how) { return how == Mount::Device ? "another device" : "a bind mount"; }

}  // namespace

class SyncRecordTest : public SyncTest {
 protected:
  // One pass of the pair, as the runner makes it, with the given folder calls.
  Result<std::string> pass(const std::string& id, const DirCalls& calls, TaskPtr* out = nullptr,
                           std::function<void()> before_steps = {}) {
    const Pair pair = pair_of(app, id);
    JobEnv env;
    env.settings = app->settings_copy();
    SyncPassOpts opts;
    opts.dir_calls = calls;
    opts.before_steps = std::move(before_steps);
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

// A share, a stick or a bind mount below the pair's folders, synced two-way with deletions, then
// unmounted: nothing below it is deleted or copied, and one line says why at each pass. A save
// that keeps the folder (for nothing, or for a schedule) keeps the mount points it found, until
// the disk is back; a save with another folder starts that side afresh.
TEST_F(SyncRecordTest, AMountPointBelowThatIsGoneIsLeftOut) {
  enum Gone { Removed, BareFolder };
  for (Mount how : {Mount::Device, Mount::Bind})
    for (bool nas_side : {true, false})
      for (Gone gone : {Removed, BareFolder}) {
        SCOPED_TRACE(fmt::format("{}, {} side, {}", mount_name(how), nas_side ? "NAS" : "local",
                                 gone == Removed ? "mount point removed" : "mount point on its parent's disk"));
        vel::testing::TempTree g;
        local = g.mkdir("may/Ảnh");
        nas = g.mkdir("nas/Ảnh");
        for (const char* name : {"USB/1.jpg", "USB/2.jpg", "USB/3.jpg", "top.jpg"}) put(local, name, "12");
        const std::string id = save_pair("two", true);
        const fs::path local_usb = fs::canonical(local) / "USB", nas_usb = fs::canonical(nas) / "USB";
        auto both_mounted = [&] { return mounted_at({local_usb, nas_usb}, how); };
        auto first = pass(id, both_mounted());
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(*first, "Đồng bộ xong: 4 lên · 0 về · 0 xoá (8 B)");
        ASSERT_TRUE(pass(id, both_mounted()));
        EXPECT_EQ(state(id).mounts_nas, std::vector<std::string>{to_hex("USB")});
        EXPECT_EQ(state(id).mounts_local, std::vector<std::string>{to_hex("USB")});

        // Unmounted on one side.
        const fs::path side = nas_side ? nas : local, other = nas_side ? local : nas;
        fs::remove_all(side / "USB");
        if (gone == BareFolder) fs::create_directory(side / "USB");
        const DirCalls one_mounted = mounted_at({nas_side ? local_usb : nas_usb}, how);
        const std::string line =
            "Ổ đĩa gắn ở thư mục USB hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá).";
        // A pass, saved as it was, saved with a schedule: each time the same.
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round == 0 ? "no save" : round == 1 ? "saved unchanged" : "saved with a schedule");
          if (round == 1) save_pair("two", true, nullptr, id);
          if (round == 2) {
            nlohmann::json p = {{"id", id},    {"name", "Ảnh"}, {"local", local.string()}, {"dest", dest()},
                                {"mode", "two"}, {"del", true},  {"every", 60}};
            ASSERT_TRUE(call(app, "sync_save", {{"pair", p}}).ok);
          }
          TaskPtr task;
          auto out = pass(id, one_mounted, &task);
          ASSERT_TRUE(out) << out.error().message();
          EXPECT_EQ(*out, "Đã đồng bộ (1 tệp giống nhau).");
          auto lines = task->log_lines();
          EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }),
                    1);
          EXPECT_EQ(live(other).size(), 4u);
          EXPECT_TRUE(trashed(other).empty());
          EXPECT_EQ(live(side), (std::map<std::string, std::string>{{"top.jpg", "12"}}));
          EXPECT_EQ((nas_side ? state(id).mounts_nas : state(id).mounts_local), std::vector<std::string>{to_hex("USB")});
        }

        // The disk back: nothing to do.
        for (const char* name : {"USB/1.jpg", "USB/2.jpg", "USB/3.jpg"}) put(side, name, "12");
        auto back = pass(id, both_mounted());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, "Đã đồng bộ (4 tệp giống nhau).");

        // Saved with another folder on one side: that side starts afresh, the other keeps its record.
        const fs::path was_nas = nas;
        nas = g.mkdir("nas2/Ảnh");
        save_pair("two", true, nullptr, id);
        EXPECT_TRUE(state(id).mounts_nas.empty());
        EXPECT_EQ(state(id).mounts_local, std::vector<std::string>{to_hex("USB")});
        nas = was_nas;
      }
}

// The pair's own folder recorded as a mount point: missing, or a bare folder of its parent's
// disk, it fails the pass before any step, also after a save that keeps the folder; mounted
// again, the pass runs.
TEST_F(SyncRecordTest, APairFolderThatWasAMountPointMustStillBeOne) {
  put(local, "a.jpg", "AA");
  const std::string id = save_pair("up", false);
  for (Mount how : {Mount::Device, Mount::Bind})
    for (bool nas_side : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {} folder", mount_name(how), nas_side ? "NAS" : "local"));
      const fs::path side = nas_side ? nas : local;
      const DirCalls mounted = mounted_at({fs::canonical(side)}, how);
      ASSERT_TRUE(pass(id, mounted));
      EXPECT_EQ(nas_side ? state(id).mounts_nas : state(id).mounts_local, std::vector<std::string>{""});
      put(local, "b.jpg", "BB");
      for (bool saved : {false, true}) {
        if (saved) save_pair("up", false, nullptr, id);
        auto out = pass(id, {});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), nas_side ? fmt::format("Không mở được NAS {} — kiểm tra NAS đã gắn vào máy.", nas.string())
                                                  : fmt::format("Không mở được thư mục trên máy: {}", local.string()));
        EXPECT_FALSE(fs::exists(nas / "b.jpg"));
      }
      ASSERT_TRUE(pass(id, mounted));
      EXPECT_TRUE(fs::exists(nas / "b.jpg"));
      // The next case starts from a pair with no record.
      fs::remove(state_path(data / "sync", id));
      save_pair("up", false, nullptr, id);
      fs::remove(local / "b.jpg");
      fs::remove(nas / "b.jpg");
    }
}

// A disk unmounted while the walk runs leaves the bare folder beneath it at its name: the folder
// opened there is not the one listed, and what lies below it is left out, not taken for deleted.
TEST_F(SyncRecordTest, AFolderOpenedThatIsNotTheOneListedIsLeftOut) {
  const fs::path bare = t.mkdir("bare");
  for (bool nas_side : {true, false}) {
    SCOPED_TRACE(nas_side ? "NAS side" : "local side");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    for (const char* name : {"Disk/1.jpg", "Disk/2.jpg", "Disk/3.jpg", "top.jpg"}) put(local, name, "12");
    const std::string id = save_pair("two", true);
    ASSERT_EQ(run(id), "Đồng bộ xong: 4 lên · 0 về · 0 xoá (8 B)");
    const fs::path side = fs::canonical(nas_side ? nas : local);
    DirCalls calls;
    calls.opendir = [side, bare](int at, const char* name) {
      if (std::string_view(name) == "Disk" && fs::read_symlink(fmt::format("/proc/self/fd/{}", at)) == side)
        return opendir_beneath(AT_FDCWD, bare.c_str());
      return opendir_beneath(at, name);
    };
    TaskPtr task;
    auto out = pass(id, calls, &task);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "Đã đồng bộ (1 tệp giống nhau).");
    const std::string line = nas_side ? "Không đọc được thư mục NAS Disk, bỏ qua trong lần này"
                                      : "Không đọc được thư mục Disk, bỏ qua trong lần này";
    auto lines = task->log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }), 1);
    EXPECT_EQ(live(local).size(), 4u);
    EXPECT_EQ(live(nas).size(), 4u);
    EXPECT_TRUE(trashed(local).empty() && trashed(nas).empty());
  }
}

// Real mounts, where this machine lets a test mount: a tmpfs below the NAS folder, and a bind
// mount of an outside folder below the local folder (same device as its parent). Synced,
// unmounted, the pair saved as it was: nothing is trashed; mounted again, nothing to do.
TEST_F(SyncRecordTest, ARealMountGoneIsLeftOut) {
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  };
  for (bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount below the local folder" : "tmpfs below the NAS folder");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    const fs::path outside = g.mkdir("outside"), at = g.mkdir(bind ? "may/Ảnh/Disk" : "nas/Ảnh/Disk");
    auto mount = [&] {
      return bind ? ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                  : ::mount("vel-sync", at.c_str(), "tmpfs", 0, nullptr);
    };
    if (mount() != 0) GTEST_SKIP() << "cannot mount here";
    Unmount unmount{at};
    auto fill = [&] {
      for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) put(bind ? outside : at, name, "12");
    };
    fill();
    put(local, "top.jpg", "12");
    const std::string id = save_pair("two", true);
    ASSERT_EQ(run(id), bind ? "Đồng bộ xong: 4 lên · 0 về · 0 xoá (8 B)" : "Đồng bộ xong: 1 lên · 3 về · 0 xoá (8 B)");
    ASSERT_EQ(::umount2(at.c_str(), 0), 0);
    save_pair("two", true, nullptr, id);
    EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
    EXPECT_TRUE(trashed(local).empty() && trashed(nas).empty());
    EXPECT_EQ(live(bind ? nas : local).size(), 4u);
    ASSERT_EQ(mount(), 0);
    if (!bind) fill();
    EXPECT_EQ(run(id), "Đã đồng bộ (4 tệp giống nhau).");
  }
}

namespace {

// A disk mounted at the folder Disk of a pair's folder, as the pass sees it: really (a tmpfs
// bind-mounted there, which keeps its files while it is out) or through the walk's seam (the
// folder's files moved away and back, shown on a device of their own while mounted). Under the
// mount point lies a bare folder of the parent's disk, holding a stray old.jpg of its own.
class Disk {
 public:
  Disk(const fs::path& side, const fs::path& spare, bool real) : at_(side / "Disk"), real_(real) {
    fs::create_directories(at_);
    EXPECT_TRUE(write_file_atomic(at_ / "old.jpg", "hidden"));
    if (real_) {
      store_ = spare / "disk";
      fs::create_directories(store_);
      mounted_store_ = ::mount("vel-disk", store_.c_str(), "tmpfs", 0, nullptr) == 0;
    } else {
      store_ = spare / "disk", bare_ = spare / "bare";
      fs::create_directories(store_);
      calls_ = mounted_at({fs::canonical(side) / "Disk"}, Mount::Device, on_);
    }
  }
  ~Disk() {
    if (!real_) return;
    ::umount2(at_.c_str(), MNT_DETACH);
    if (mounted_store_) ::umount2(store_.c_str(), MNT_DETACH);
  }
  const fs::path& at() const { return at_; }
  const DirCalls& calls() const { return calls_; }
  bool mount() {
    if (real_) return mounted_store_ && ::mount(store_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    fs::rename(at_, bare_);
    fs::rename(store_, at_);
    on_->store(true);
    return true;
  }
  // A lazy unmount leaves the disk to the programs that still hold it open.
  bool unmount(bool lazy) {
    if (real_) return ::umount2(at_.c_str(), lazy ? MNT_DETACH : 0) == 0;
    on_->store(false);
    fs::rename(at_, store_);
    fs::rename(bare_, at_);
    return true;
  }

 private:
  fs::path at_, store_, bare_;
  bool real_;
  bool mounted_store_ = false;
  std::shared_ptr<std::atomic<bool>> on_ = std::make_shared<std::atomic<bool>>(false);
  DirCalls calls_;
};

}  // namespace

class SyncDiskGoneTest : public SyncRecordTest {
 protected:
  // A two-way pair with deletions (or a one-way pair into the disk's side): a disk mounted inside
  // one side's folder and synced; on the other side six new files below Disk, three others at
  // the top, and Disk/old.jpg deleted. The disk is unmounted after the walk, before the copies:
  // nothing is read, made, written or trashed beneath the bare mount point, no step counts as
  // failed, the disk's line comes once, and nothing below it is recorded in step. While it is
  // out, a pass leaves it out; once it is back, the next pass copies the six files onto it and
  // trashes none of them.
  void disk_gone_while_copying(bool real) {
    struct Case {
      bool on_nas;
      const char* mode;
      bool lazy;
    };
    for (const Case c : {Case{true, "two", false}, Case{false, "two", true}, Case{true, "up", true},
                         Case{false, "down", false}}) {
      SCOPED_TRACE(fmt::format("disk below the {} folder, mode {}, {} unmount", c.on_nas ? "NAS" : "local", c.mode,
                               c.lazy ? "lazy" : "plain"));
      vel::testing::TempTree g;
      local = g.mkdir("may/Ảnh");
      nas = g.mkdir("nas/Ảnh");
      const fs::path side = c.on_nas ? nas : local, other = c.on_nas ? local : nas;
      const bool two_way = std::string_view(c.mode) == "two";
      Disk disk(side, g.mkdir("spare"), real);
      if (!disk.mount()) GTEST_SKIP() << "cannot mount here";
      put(other, "top.jpg", "12");
      put(other, "Disk/old.jpg", "OLD");
      const std::string id = save_pair(c.mode, true);
      auto first = pass(id, disk.calls());
      ASSERT_TRUE(first) << first.error().message();
      ASSERT_EQ(*first, c.on_nas ? "Đồng bộ xong: 2 lên · 0 về · 0 xoá (5 B)" : "Đồng bộ xong: 0 lên · 2 về · 0 xoá (5 B)");
      ASSERT_EQ(live(disk.at()), (std::map<std::string, std::string>{{"old.jpg", "OLD"}}));

      std::map<std::string, std::string> fresh;
      for (const char* name : {"Disk/n1.jpg", "Disk/n2.jpg", "Disk/n3.jpg", "Disk/Sub/n4.jpg", "Disk/Sub/n5.jpg",
                               "Disk/Sub/n6.jpg"}) {
        put(other, name, "12");
        fresh[name] = "12";
      }
      for (const char* name : {"o1.jpg", "o2.jpg", "o3.jpg"}) put(other, name, "12");
      fs::remove(other / "Disk/old.jpg");

      TaskPtr task;
      auto gone = pass(id, disk.calls(), &task, [&] { EXPECT_TRUE(disk.unmount(c.lazy)); });
      ASSERT_TRUE(gone) << gone.error().message();
      EXPECT_EQ(*gone, c.on_nas ? "Đồng bộ xong: 9 lên · 0 về · 1 xoá (6 B)" : "Đồng bộ xong: 0 lên · 9 về · 1 xoá (6 B)");
      EXPECT_TRUE(fails_of(task).empty()) << fails_of(task).front();
      const std::string line = "Ổ đĩa gắn ở thư mục Disk hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá).";
      auto lines = task->log_lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }), 1);
      // The bare mount point is as it was: no copy, no folder, no temporary, nothing moved away.
      std::vector<std::string> bare;
      for (auto& e : fs::directory_iterator(disk.at())) bare.push_back(e.path().filename().string());
      EXPECT_EQ(bare, std::vector<std::string>{"old.jpg"});
      EXPECT_EQ(vel::testing::TempTree::read(disk.at() / "old.jpg"), "hidden");
      EXPECT_TRUE(trashed(local).empty() && trashed(nas).empty());
      for (const char* name : {"o1.jpg", "o2.jpg", "o3.jpg"}) EXPECT_TRUE(fs::exists(side / name)) << name;
      for (const std::string& rel : state(id).both) EXPECT_FALSE(rel.starts_with("Disk")) << rel;

      // Out: left out.
      auto out = pass(id, disk.calls());
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, "Đã đồng bộ (4 tệp giống nhau).");
      EXPECT_TRUE(trashed(local).empty() && trashed(nas).empty());

      // Back: the six go onto the disk; two-way, the old file deleted during the gone pass comes
      // back rather than be taken for deleted on a disk that was not there.
      ASSERT_TRUE(disk.mount());
      auto back = pass(id, disk.calls());
      ASSERT_TRUE(back) << back.error().message();
      const char* want = two_way ? (c.on_nas ? "Đồng bộ xong: 6 lên · 1 về · 0 xoá (15 B)"
                                             : "Đồng bộ xong: 1 lên · 6 về · 0 xoá (15 B)")
                                 : (c.on_nas ? "Đồng bộ xong: 6 lên · 0 về · 1 xoá (12 B)"
                                             : "Đồng bộ xong: 0 lên · 6 về · 1 xoá (12 B)");
      EXPECT_EQ(*back, want);
      std::map<std::string, std::string> on_disk;
      for (auto& [rel, bytes] : fresh) on_disk[rel.substr(5)] = bytes;
      if (two_way) on_disk["old.jpg"] = "OLD";
      EXPECT_EQ(live(disk.at()), on_disk);
      for (auto& [rel, bytes] : fresh) EXPECT_EQ(vel::testing::TempTree::read(other / rel), bytes) << rel;
      EXPECT_TRUE(trashed(other).empty());
      std::map<std::string, std::string> bin;
      if (!two_way) bin["Disk/old.jpg"] = "OLD";
      EXPECT_EQ(trashed(side), bin);
    }
  }
};

TEST_F(SyncDiskGoneTest, ThroughTheWalksSeam) { disk_gone_while_copying(false); }
TEST_F(SyncDiskGoneTest, WithRealMounts) { disk_gone_while_copying(true); }

// A record written before the real paths' bytes were kept gains them at the next pass; from then
// on a pass with nothing to do writes nothing.
TEST_F(SyncRecordTest, ARecordWithoutItsBytesGainsThem) {
  put(local, "a.jpg", "AA");
  const std::string id = save_pair("two", true);
  ASSERT_EQ(run(id), "Đồng bộ xong: 1 lên · 0 về · 0 xoá (2 B)");
  const fs::path file = state_path(data / "sync", id);
  State old = state(id);
  old.real_local_hex.clear();
  old.real_nas_hex.clear();
  ASSERT_TRUE(save_state(file, old));
  ASSERT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
  EXPECT_EQ(state(id).real_local_hex, to_hex(fs::canonical(local).native()));
  EXPECT_EQ(state(id).real_nas_hex, to_hex(fs::canonical(nas).native()));
  struct stat before, after;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a pass with nothing to do wrote the state";
}

// With no record, a stored path that holds ".." (no link on the way) is refused for what it is.
TEST_F(SyncRecordTest, APathWithDotDotIsRefusedForIt) {
  for (bool nas_side : {true, false}) {
    SCOPED_TRACE(nas_side ? "NAS folder" : "local folder");
    vel::testing::TempTree g;
    local = g.mkdir("may/Ảnh");
    nas = g.mkdir("nas/Ảnh");
    put(local, "a.jpg", "AA");
    fs::path& side = nas_side ? nas : local;
    g.mkdir(nas_side ? "nas/x" : "may/x");
    side = side.parent_path() / "x/../Ảnh";
    const std::string id = save_pair("up", false);
    fs::remove(state_path(data / "sync", id));
    EXPECT_EQ(run(id), fmt::format("Lỗi: Đường dẫn {} của cặp này có '..'; để an toàn, lần này không đồng bộ. Nếu "
                                   "đúng là thư mục bạn chọn, hãy mở cặp đồng bộ này và bấm Lưu.",
                                   path_display(side)));
    EXPECT_FALSE(fs::exists(g / "nas/Ảnh/a.jpg"));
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
