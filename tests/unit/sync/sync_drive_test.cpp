// Drive pairs against the stand-in: a replaced file keeps its id, downloads carry Drive's times,
// deletions go to the trash on both sides, and no name from the server leads outside the folder.
#include <sys/stat.h>

#include <map>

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
  for (const char* name : {"..", ".", "a/../../x", "x.part", "../escape.jpg"}) drive.add_file(name, folder, "hostile");
  std::string odd = drive.add_folder("..", folder);
  drive.add_file("inside.jpg", odd, "hostile");
  drive.add_file("ok.jpg", folder, "fine");
  write("mine.jpg", "mine");
  const std::string id = save("two", true);
  EXPECT_EQ(run(id).rfind("Đồng bộ xong: 1 lên · 1 về · 0 xoá", 0), 0u);
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"mine.jpg", "mine"}, {"ok.jpg", "fine"}}));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(src.path.parent_path() / "escape.jpg"));

  // An up pass with deletions leaves the skipped names on Drive alone.
  const std::string up = save("up", true);
  run(up);
  for (const auto& f : drive.children(folder, true)) EXPECT_FALSE(f.trashed) << f.name;
  EXPECT_EQ(drive.children(folder).size(), 8u);
}

TEST_F(SyncDriveTest, AFullListingIsRefusedBeforeAnythingIsDeleted) {
  for (int i = 0; i < 3; ++i) drive.add_file("f" + std::to_string(i) + ".jpg", folder, "x");
  write("mine.jpg", "mine");
  Pair pair;
  pair.id = "p1";
  pair.name = "Ảnh";
  pair.local = src.path.string();
  pair.dest = DestDrive{"k1", folder, "Đồng bộ"};
  pair.mode = "two";
  pair.del = true;
  JobEnv env;
  env.settings = app->settings_copy();
  env.svc = app->svc;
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
