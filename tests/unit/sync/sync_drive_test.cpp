// Drive pairs against the stand-in: a replaced file keeps its id, downloads carry Drive's times,
// deletions go to the trash on both sides, and no name from the server leads outside the folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "job_env.h"
#include "pair_state.h"
#include "sync_pass.h"
#include "trash.h"
#include "unit/jobs/temp_tree.h"
#include "unit/upload/upload_fixture.h"

using namespace vel;
using namespace vel::test;

namespace {

class SyncDriveTest : public UploadTest {
 protected:
  std::string folder;  // the pair's Drive folder

  void SetUp() override {
    UploadTest::SetUp();
    folder = drive.add_folder("Đồng bộ");
  }

  std::string save(const std::string& mode, bool del) {
    nlohmann::json p = {{"id", ""},
                        {"name", "Ảnh"},
                        {"local", src.path.string()},
                        {"dest", {{"t", "drive"}, {"k", "k1"}, {"id", folder}, {"path", "Đồng bộ"}}},
                        {"mode", mode},
                        {"del", del}};
    auto r = call(app, "sync_save", {{"pair", p}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? r.json().get<std::string>() : "";
  }

  // The two-way pair with deletions into `folder`, and the environment of a pass run here rather
  // than through the application's runner.
  Pair two_way_pair() const {
    Pair pair;
    pair.id = "p1";
    pair.name = "Ảnh";
    pair.local = src.path.string();
    pair.dest = DestDrive{"k1", folder, "Đồng bộ"};
    pair.mode = "two";
    pair.del = true;
    return pair;
  }
  JobEnv pass_env() const {
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    return env;
  }

  std::string run(const std::string& id) {
    auto r = call(app, "sync_run", {{"id", id}});
    EXPECT_TRUE(r.ok) << r.text;
    TaskPtr t = app->registry->find(r.json().get<uint64_t>());
    wait_final(t);
    return t->get_stage();
  }

  // The live local files (the trash folder left out) as relative path -> bytes.
  std::map<std::string, std::string> local_files() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(src.path)) {
      std::string rel = fs::relative(e.path(), src.path).string();
      if (e.is_regular_file() && !rel.starts_with(kTrashDirName)) out[rel] = vel::testing::TempTree::read(e.path());
    }
    return out;
  }

  std::map<std::string, std::string> remote_files() {
    std::map<std::string, std::string> out;
    for (auto& [rel, f] : tree(folder)) out[rel] = drive.content_of(f.id);
    return out;
  }

  static int64_t mtime(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
  }
  void set_mtime(const std::string& rel, int64_t secs) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src.path / rel).c_str(), ts, 0), 0);
  }

  void trash_on_drive(const std::string& id) {
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    ASSERT_TRUE(google::drive_set_trashed(env.client("k1", rt::CancelToken()), id));
  }
};

}  // namespace

TEST_F(SyncDriveTest, UpReplacesInPlaceAndTrashesWhatWasDeleted) {
  write("a.jpg", "first");
  write("Chuyến/b.txt", "bee");
  set_mtime("a.jpg", 1'700'000'000);
  const std::string id = save("up", true);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 2 lên · 0 về · 0 xoá", 0), 0u);
  auto first = tree(folder);
  ASSERT_EQ(remote_files(), (std::map<std::string, std::string>{{"a.jpg", "first"}, {"Chuyến/b.txt", "bee"}}));

  // An edit goes up into the same Drive file; a deletion moves the Drive file to its trash.
  write("a.jpg", "second, longer");
  set_mtime("a.jpg", 1'700'000'100);
  fs::remove(src.path / "Chuyến/b.txt");
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 1 lên · 0 về · 1 xoá", 0), 0u);
  auto now = tree(folder);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now["a.jpg"].id, first["a.jpg"].id);
  EXPECT_EQ(drive.content_of(now["a.jpg"].id), "second, longer");
  EXPECT_TRUE(drive.file(first["Chuyến/b.txt"].id)->trashed);
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
}

TEST_F(SyncDriveTest, DownCarriesDriveTimesAndLeavesDocumentsAlone) {
  std::string a = drive.add_file("a.jpg", folder, "alpha");
  std::string sub = drive.add_folder("Tháng 12", folder);
  std::string b = drive.add_file("b.mov", sub, "beta");
  drive.add_google_doc("Ghi chú", folder);
  drive.set_modified_ms(a, 1'650'000'000'123);
  drive.set_modified_ms(b, 1'600'000'000'000);
  const std::string id = save("down", false);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 0 lên · 2 về · 0 xoá", 0), 0u);
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.jpg", "alpha"}, {"Tháng 12/b.mov", "beta"}}));
  EXPECT_EQ(mtime(src.path / "a.jpg"), 1'650'000'000);
  EXPECT_EQ(mtime(src.path / "Tháng 12/b.mov"), 1'600'000'000);
  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");
}

TEST_F(SyncDriveTest, TwoWayDeletionsGoToBothTrashes) {
  write("mine.jpg", "mine");
  write("gone-here.jpg", "local copy");
  std::string theirs = drive.add_file("theirs.jpg", folder, "theirs");
  const std::string id = save("two", true);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 2 lên · 1 về · 0 xoá", 0), 0u);
  ASSERT_EQ(local_files().size(), 3u);
  ASSERT_EQ(remote_files().size(), 3u);

  // Deleted on the computer: trashed on Drive. Deleted on Drive: moved to the local trash.
  std::string gone_here = tree(folder)["gone-here.jpg"].id;
  fs::remove(src.path / "gone-here.jpg");
  trash_on_drive(theirs);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 0 lên · 0 về · 2 xoá", 0), 0u);
  EXPECT_TRUE(drive.file(gone_here)->trashed);
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"mine.jpg", "mine"}}));
  std::map<std::string, std::string> bin;
  for (auto& stamp : fs::directory_iterator(src.path / kTrashDirName))
    bin[stamp.path().filename().string()] = vel::testing::TempTree::read(stamp.path() / "theirs.jpg");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin.begin()->second, "theirs");
}

TEST_F(SyncDriveTest, HostileNamesStayOutOfThePlan) {
  // A Drive folder may hold names no local file system path should come from.
  fs::path outside = src.path.parent_path() / "x";
  // Something else of that name in the shared temporary folder is left as it was.
  auto seen = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? std::optional(std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec))
                                         : std::nullopt;
  };
  const auto outside_before = seen(outside), escape_before = seen(src.path.parent_path() / "escape.jpg");
  for (const char* name : {"..", ".", "a/../../x", "x.part", "../escape.jpg", "x/y.jpg"})
    drive.add_file(name, folder, "hostile");
  std::string odd = drive.add_folder("..", folder);
  drive.add_file("inside.jpg", odd, "hostile");
  // A name holding "/" claims the path of a file in a real folder: only the real one takes part.
  drive.add_file("b/c.jpg", folder, "slash");
  drive.add_file("c.jpg", drive.add_folder("b", folder), "real");
  drive.add_file("d.jpg", drive.add_folder("e/f", folder), "slash folder");
  drive.add_file("ok.jpg", folder, "fine");
  write("mine.jpg", "mine");
  const std::string id = save("two", true);
  auto r = call(app, "sync_run", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.text;
  TaskPtr task = app->registry->find(r.json().get<uint64_t>());
  wait_final(task);
  EXPECT_EQ(task->get_stage().rfind("Đồng bộ xong: 1 lên · 2 về · 0 xoá", 0), 0u) << task->get_stage();
  EXPECT_EQ(local_files(),
            (std::map<std::string, std::string>{{"mine.jpg", "mine"}, {"ok.jpg", "fine"}, {"b/c.jpg", "real"}}));
  EXPECT_EQ(seen(outside), outside_before);
  EXPECT_EQ(seen(src.path.parent_path() / "escape.jpg"), escape_before);
  auto log = task->log_lines();
  for (const char* shown : {"x/y.jpg", "b/c.jpg", "e/f"})
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) {
                              return l.ends_with(std::string("Bỏ qua tên không hợp lệ trên Drive: ") + shown);
                            }),
              1)
        << shown;
  EXPECT_EQ(run(id), "Đã đồng bộ (3 tệp giống nhau).");

  // An up pass with deletions leaves the skipped names on Drive alone.
  const std::string up = save("up", true);
  run(up);
  for (const auto& f : drive.children(folder, true)) EXPECT_FALSE(f.trashed) << f.name;
  EXPECT_EQ(drive.children(folder).size(), 12u);
}

TEST_F(SyncDriveTest, AFullListingIsRefusedBeforeAnythingIsDeleted) {
  for (int i = 0; i < 3; ++i) drive.add_file("f" + std::to_string(i) + ".jpg", folder, "x");
  write("mine.jpg", "mine");
  const Pair pair = two_way_pair();
  const JobEnv env = pass_env();
  TaskRegistry own(1);  // run here, never spawned: kept out of the application's list
  TaskPtr t = add_task(own, "sync", "Ảnh", "Drive", 2, false);
  SyncPassOpts opts;
  opts.children_max = 3;
  auto r = sync_pass(env, pair, data.path / "sync", t, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Thư mục gốc có quá nhiều mục (từ 3 trở lên), không đồng bộ được trọn vẹn");
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"mine.jpg", "mine"}}));
  EXPECT_EQ(drive.children(folder).size(), 3u);
}

// A file the person saves while a download that would replace it is under way stays as saved; so
// does one made where the pass found nothing. The step fails with the text and the copy goes.
TEST_F(SyncDriveTest, AnEditSavedDuringADownloadIsLeftInPlace) {
  const std::string big(1 << 20, 'd');
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ids.push_back(drive.add_file(name, folder, big));
    drive.set_modified_ms(ids.back(), 1'750'000'000'000);  // newer than the local files
    drive.push_fault(fakes::Fault::slow_response("/drive/v3/files/" + ids.back(), std::chrono::milliseconds(150))
                         .only_when([](const httplib::Request& r) { return r.get_param_value("alt") == "media"; }));
  }
  for (const char* name : {"a.txt", "b.txt"}) {
    write(name, "old local");
    set_mtime(name, 1'700'000'000);
  }
  const std::string id = save("two", false);
  auto r = call(app, "sync_run", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.text;
  TaskPtr t = app->registry->find(r.json().get<uint64_t>());

  // Each step keeps the local file in the trash before its download; then the saves come.
  auto kept = [&] {
    size_t n = 0;
    if (fs::exists(src.path / kTrashDirName))
      for (auto& e : fs::recursive_directory_iterator(src.path / kTrashDirName)) n += e.is_regular_file();
    return n;
  };
  while ((kept() < 2 || t->done.load() == 0) && !is_final(t->get_status()))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(is_final(t->get_status())) << t->get_stage();
  auto save_as = [&](const std::string& rel, const std::string& bytes, int64_t mtime) {
    write(".save.tmp", bytes);
    set_mtime(".save.tmp", mtime);
    fs::rename(src.path / ".save.tmp", src.path / rel);
  };
  save_as("a.txt", "saved during the pass", 1'760'000'000);
  save_as("b.txt", "OLD LOCAL", 1'700'000'000);  // same size and time as listed: only its identity differs
  write("c.txt", "made during the pass");
  wait_final(t);

  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "saved during the pass"},
                                                               {"b.txt", "OLD LOCAL"},
                                                               {"c.txt", "made during the pass"}}));
  std::vector<std::string> fails;
  {
    std::lock_guard lk(t->fails_mu);
    fails = t->fails;
  }
  std::sort(fails.begin(), fails.end());
  std::vector<std::string> want;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    want.push_back(fmt::format("↓ {}: Tệp {} vừa được sửa trong lúc đồng bộ, để lại bản trên máy", name, name));
  EXPECT_EQ(fails, want);
  EXPECT_EQ(t->done.load(), 0u);
  for (auto& e : fs::recursive_directory_iterator(src.path)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

// An upload reads the local file by its path: a FIFO or a link put there after planning is
// refused at once, and the pass ends.
TEST_F(SyncDriveTest, LocalSourcesSwappedAfterPlanningAreNotUploaded) {
  write("fifo.jpg", "listed");
  write("link.jpg", "listed");
  write("ok.jpg", "fine");
  const fs::path secret = fs::path(temp.path) / "secret";
  {
    std::ofstream(secret) << "S3CRET";
  }
  Pair pair = two_way_pair();
  pair.mode = "up";
  pair.del = false;
  const JobEnv env = pass_env();
  TaskRegistry own(1);
  TaskPtr t = add_task(own, "sync", "Ảnh", "Drive", 2, false);
  SyncPassOpts opts;
  opts.before_steps = [&] {
    fs::remove(src.path / "fifo.jpg");
    ASSERT_EQ(::mkfifo((src.path / "fifo.jpg").c_str(), 0600), 0);
    fs::remove(src.path / "link.jpg");
    fs::create_symlink(secret, src.path / "link.jpg");
  };
  auto pass = std::async(std::launch::async, [&] { return sync_pass(env, pair, data.path / "sync", t, opts); });
  if (pass.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the pass is stuck";
    while (pass.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      int fd = ::open((src.path / "fifo.jpg").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  auto out = pass.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"ok.jpg", "fine"}}));
  std::vector<std::string> fails;
  {
    std::lock_guard lk(t->fails_mu);
    fails = t->fails;
  }
  std::sort(fails.begin(), fails.end());
  EXPECT_EQ(fails, (std::vector<std::string>{
                       "↑ fifo.jpg: Tệp fifo.jpg đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau",
                       "↑ link.jpg: Tệp link.jpg đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau",
                   }));
}

// A new file's upload whose reply was cut after its head is the file Drive made, not one to send
// again.
TEST_F(SyncDriveTest, UpOfANewFileWhoseReplyWasCutIsNotSentTwice) {
  write("a.jpg", "alpha");
  const std::string id = save("up", false);
  drive.push_fault(fakes::Fault::cut_after_head("/upload").on("POST"));
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 1 lên · 0 về · 0 xoá", 0), 0u);
  EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"a.jpg", "alpha"}}));
  EXPECT_EQ(count_requests("POST", "/upload"), 1u);
  EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
}

// A new file's create that Drive carried out while the connection dropped before the reply's
// head is not sent twice: with ids made ahead and, where the server makes none, with the name
// listing.
TEST_F(SyncDriveTest, UpOfANewFileWhoseReplyWasLostWholeIsNotSentTwice) {
  for (const bool ids : {true, false}) {
    SCOPED_TRACE(ids ? "ids made ahead" : "name listing");
    for (const auto& e : fs::directory_iterator(src.path)) fs::remove_all(e.path());
    const std::string bytes = ids ? "alpha" : "beta";
    write("a.jpg", bytes);
    folder = drive.add_folder(ids ? "Có mã" : "Không mã");
    drive.refuse_generated_ids(!ids);
    const std::string id = save("up", false);
    drive.push_fault(fakes::Fault::cut_response("/upload", 0).on("POST"));
    EXPECT_EQ(run(id).rfind("Đồng bộ xong: 1 lên · 0 về · 0 xoá", 0), 0u);
    EXPECT_EQ(remote_files(), (std::map<std::string, std::string>{{"a.jpg", bytes}}));
    EXPECT_EQ(drive.children(folder).size(), 1u);
    EXPECT_EQ(run(id), "Đã đồng bộ (1 tệp giống nhau).");
    ASSERT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

TEST_F(SyncDriveTest, AFolderGoneFromDriveFailsThePassBeforeAnyStep) {
  write("a.jpg", "aaa");
  write("Chuyến/b.txt", "bee");
  for (const bool trashed : {true, false}) {
    SCOPED_TRACE(trashed ? "in the trash" : "deleted");
    folder = drive.add_folder("Đồng bộ");
    const std::string id = save("up", false);
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    auto client = env.client("k1", rt::CancelToken());
    ASSERT_TRUE(trashed ? google::drive_set_trashed(client, folder) : google::drive_delete(client, folder));
    const size_t files_before = drive.all_files().size();

    auto r = call(app, "sync_run", {{"id", id}});
    ASSERT_TRUE(r.ok) << r.text;
    TaskPtr t = app->registry->find(r.json().get<uint64_t>());
    wait_final(t);
    const std::string text = "Không tìm thấy thư mục Drive Đồng bộ của cặp này (đã xoá hoặc ở thùng rác)";
    EXPECT_EQ(t->get_status(), TaskStatus::Failed);
    EXPECT_EQ(t->get_stage(), "Lỗi: " + text);
    EXPECT_EQ(t->err.load() + t->ok.load(), 0u) << "no step was tried";
    EXPECT_EQ(drive.all_files().size(), files_before) << "nothing was made on Drive";
    auto pairs = call(app, "sync_list", nlohmann::json::object()).json();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0]["msg"], "Lỗi: " + text);
    ASSERT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

// Drive files "x" and "x." are both written through "x..part". Their downloads, made to overlap
// (the first one ending while the second is under way), each end with their own bytes: the second
// waits for its turn instead of taking the first one's temporary, which the first would then
// publish as its own.
TEST_F(SyncDriveTest, DownloadsWhoseTemporariesMeetKeepTheirOwnBytes) {
  const std::string plain(1 << 20, 'p'), dotted(1 << 20, 'd');
  const std::string x = drive.add_file("x", folder, plain), xdot = drive.add_file("x.", folder, dotted);
  drive.set_modified_ms(x, 1'650'000'000'000);
  drive.set_modified_ms(xdot, 1'650'000'100'000);
  auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto media = [](const httplib::Request& r) { return r.get_param_value("alt") == "media"; };
  std::atomic<bool> first_under_way{false}, second_under_way{false};
  using Hold = fakes::Fault::Hold;
  // "x" makes its temporary first and stops until the second download is under way (and has had
  // the time to write); "x." then goes on until "x" has taken its name.
  drive.push_fault(fakes::Fault::hold_response("/drive/v3/files/" + x, {Hold{384 << 10, [&] {
                                                 first_under_way = true;
                                                 until([&] { return second_under_way.load(); });
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                               }}})
                       .only_when(media));
  drive.push_fault(fakes::Fault::hold_response("/drive/v3/files/" + xdot,
                                               {Hold{0,
                                                     [&] {
                                                       until([&] { return first_under_way.load(); });
                                                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                                     }},
                                                Hold{384 << 10,
                                                     [&] {
                                                       second_under_way = true;
                                                       until([&] { return fs::exists(src.path / "x"); });
                                                     }}})
                       .only_when(media));
  const std::string id = save("down", false);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 0 lên · 2 về · 0 xoá", 0), 0u);
  auto got = local_files();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got["x"] == plain) << "x holds " << got["x"].size() << " bytes of '" << got["x"].substr(0, 1) << "'";
  EXPECT_TRUE(got["x."] == dotted) << "x. holds " << got["x."].size() << " bytes of '" << got["x."].substr(0, 1) << "'";
  EXPECT_EQ(mtime(src.path / "x"), 1'650'000'000);
  EXPECT_EQ(mtime(src.path / "x."), 1'650'000'100);
  EXPECT_EQ(run(id), "Đã đồng bộ (2 tệp giống nhau).");
}

// A disk mounted inside the local folder of a two-way pair with deletions, unmounted after the
// walk: the downloads below it land nowhere (not in the bare mount point), the local deletion
// below it does not act, no step counts as failed and nothing below it is recorded in step; once
// the disk is back the next pass downloads the new files onto it and trashes none of them.
TEST_F(SyncDriveTest, ADiskGoneWhileThePassDownloadsIsLeftForTheNext) {
  const fs::path at = src.path / "Disk", store = fs::path(temp.path) / "disk";
  fs::create_directories(store);
  write("Disk/old.jpg", "hidden");  // on the bare folder, under the mount point
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  };
  if (::mount("vel-disk", store.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  Unmount store_out{store};
  auto mount = [&] { return ::mount(store.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  ASSERT_TRUE(mount());
  Unmount disk_out{at};

  drive.add_file("top.jpg", folder, "12");
  const std::string disk = drive.add_folder("Disk", folder);
  const std::string old = drive.add_file("old.jpg", disk, "OLD");
  const Pair pair = two_way_pair();
  const JobEnv env = pass_env();
  TaskRegistry own(4);
  auto pass = [&](std::function<void()> before, TaskPtr* out = nullptr) {
    TaskPtr t = add_task(own, "sync", "Ảnh", "Drive", 4, false);
    SyncPassOpts opts;
    opts.before_steps = std::move(before);
    auto r = sync_pass(env, pair, data.path / "sync", t, opts);
    if (out) *out = t;
    return r ? *r : "Lỗi: " + r.error().message();
  };
  ASSERT_EQ(pass({}), "Đồng bộ xong: 0 lên · 2 về · 0 xoá (5 B)");
  ASSERT_EQ(vel::testing::TempTree::read(store / "old.jpg"), "OLD");

  const std::string sub = drive.add_folder("Sub", disk);
  std::vector<std::string> fresh;
  for (const char* name : {"n1.jpg", "n2.jpg", "n3.jpg"}) fresh.push_back(drive.add_file(name, disk, "12"));
  for (const char* name : {"n4.jpg", "n5.jpg", "n6.jpg"}) fresh.push_back(drive.add_file(name, sub, "12"));
  for (const char* name : {"o1.jpg", "o2.jpg", "o3.jpg"}) drive.add_file(name, folder, "12");
  trash_on_drive(old);

  TaskPtr t;
  EXPECT_EQ(pass([&] { EXPECT_EQ(::umount2(at.c_str(), 0), 0); }, &t), "Đồng bộ xong: 0 lên · 9 về · 1 xoá (6 B)");
  {
    std::lock_guard lk(t->fails_mu);
    EXPECT_TRUE(t->fails.empty()) << t->fails.front();
  }
  const std::string line = "Ổ đĩa gắn ở thư mục Disk hiện không có; lần này bỏ qua thư mục đó (không chép, không xoá).";
  auto lines = t->log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }), 1);
  std::vector<std::string> bare;
  for (auto& e : fs::directory_iterator(at)) bare.push_back(e.path().filename().string());
  EXPECT_EQ(bare, std::vector<std::string>{"old.jpg"});
  EXPECT_EQ(vel::testing::TempTree::read(at / "old.jpg"), "hidden");
  EXPECT_FALSE(fs::exists(src.path / kTrashDirName));
  for (const char* name : {"o1.jpg", "o2.jpg", "o3.jpg"}) EXPECT_TRUE(fs::exists(src.path / name)) << name;

  EXPECT_EQ(pass({}), "Đã đồng bộ (4 tệp giống nhau).");
  ASSERT_TRUE(mount());
  EXPECT_EQ(pass({}), "Đồng bộ xong: 1 lên · 6 về · 0 xoá (15 B)");
  EXPECT_EQ(vel::testing::TempTree::read(store / "Sub/n6.jpg"), "12");
  size_t on_disk = 0;
  for (auto& e : fs::recursive_directory_iterator(store)) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, 7u);
  for (const std::string& id : fresh) EXPECT_FALSE(drive.file(id)->trashed) << id;
  EXPECT_FALSE(fs::exists(src.path / kTrashDirName));
}
