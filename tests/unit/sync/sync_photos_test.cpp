// Photos pairs against the stand-in: each photo is added once, whatever is refused or cancelled.
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "job_env.h"
#include "names.h"
#include "pair_state.h"
#include "sync_pass.h"
#include "unit/upload/upload_fixture.h"

using namespace vel;
using namespace vel::test;

namespace {

class SyncPhotosTest : public UploadTest {
 protected:
  std::vector<std::string> names;

  void SetUp() override {
    UploadTest::SetUp();
    for (int i = 1; i <= 120; ++i) {
      names.push_back("IMG_" + std::to_string(i) + ".jpg");
      write(names.back(), "photo " + std::to_string(i));
    }
    write("notes.txt", "not a photo");
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return natural_path_less(a, b); });
  }

  std::string save(const std::string& title, const std::string& album = "") {
    nlohmann::json p = {{"id", ""},
                        {"name", "Ảnh"},
                        {"local", src.path.string()},
                        {"dest", {{"t", "photos"}, {"k", "k1"}, {"album", album}, {"title", title}}},
                        {"mode", "two"},
                        {"del", true}};
    auto r = call(app, "sync_save", {{"pair", p}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.json().get<std::string>();
  }

  TaskPtr start(const std::string& id) {
    auto r = call(app, "sync_run", {{"id", id}});
    EXPECT_TRUE(r.ok) << r.text;
    return app->registry->find(r.json().get<uint64_t>());
  }

  std::string run(const std::string& id) {
    TaskPtr t = start(id);
    wait_final(t);
    return t->get_stage();
  }

  // One pass of the pair as the runner makes it, but with Google's waits between attempts taken
  // at once: a storm of failing reads costs no real time.
  Result<std::string> pass(const std::string& id, const SyncPassOpts& opts = {}) {
    const Pair pair = pair_of(app, id);
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    env.google_wait = [](std::chrono::seconds) { return true; };
    env.file_wait = [](const rt::CancelToken& c, std::chrono::milliseconds) { return !c.is_cancelled(); };
    TaskPtr task = add_task(*app->registry, "sync", "t", "d", 4, false);
    auto r = sync_pass(env, pair, data.path / "sync", task, opts);
    task->set_status(TaskStatus::Done);
    last_log = task->log_lines();
    return r;
  }
  std::vector<std::string> last_log;

  // The names of the album's items, each with how often the album holds it.
  std::map<std::string, size_t> album_names(const std::string& title) {
    std::map<std::string, std::string> name_of;
    for (const auto& m : drive.media_items()) name_of[m.id] = m.filename;
    std::map<std::string, size_t> out;
    for (const auto& a : drive.albums())
      if (a.title == title)
        for (const auto& id : a.items) ++out[name_of[id]];
    return out;
  }

  std::vector<std::string> made_names() {
    std::vector<std::string> out;
    for (const auto& m : drive.media_items()) out.push_back(m.filename);
    return out;
  }
};

}  // namespace

TEST_F(SyncPhotosTest, OneRefusedPhotoIsCountedNamedAndTriedAgainAndNothingIsAddedTwice) {
  drive.refuse_media_name("IMG_10.jpg");
  const std::string id = save("Kỳ nghỉ");
  auto refusal_lines = [](const TaskPtr& t) {
    std::vector<std::string> out;
    for (const auto& l : t->log_lines())
      if (l.find("Google Photos không nhận") != std::string::npos) out.push_back(l);
    return out;
  };
  TaskPtr t = start(id);
  wait_final(t);
  EXPECT_EQ(t->get_stage(), "Đã đưa 119 ảnh / video lên Google Photos · 1 lỗi");
  auto lines = refusal_lines(t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Google Photos không nhận 1 tệp (định dạng không hỗ trợ?): IMG_10.jpg")) << lines[0];
  auto pairs = call(app, "sync_list", nlohmann::json::object()).json();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["msg"], "1 lỗi · Đã đưa 119 ảnh / video lên Google Photos");
  std::vector<std::string> want = names;
  std::erase(want, "IMG_10.jpg");
  EXPECT_EQ(made_names(), want);  // natural order, the refused one left out
  ASSERT_EQ(drive.albums().size(), 1u);
  EXPECT_EQ(drive.albums()[0].items.size(), 119u);
  EXPECT_EQ(load_state(state_path(data.path / "sync", id)).sent.size(), 119u);

  // Only the refused photo is a candidate again, and is refused again; the others are not added
  // a second time.
  t = start(id);
  wait_final(t);
  EXPECT_EQ(t->get_stage(), "Đã đưa 0 ảnh / video lên Google Photos · 1 lỗi");
  EXPECT_EQ(refusal_lines(t).size(), 1u);
  EXPECT_EQ(made_names(), want);
  EXPECT_EQ(drive.albums().size(), 1u);
}

TEST_F(SyncPhotosTest, CancelAfterTheFirstBatchThenRerunAddsEachPhotoOnce) {
  // Slow uploads leave time to cancel between the first and the second batch.
  drive.push_fault(fakes::Fault::slow_response("/v1/uploads", std::chrono::milliseconds(30), 1000).on("POST"));
  const std::string id = save("Kỳ nghỉ");
  const auto state_file = state_path(data.path / "sync", id);
  TaskPtr t = start(id);
  for (int i = 0; i < 6000 && load_state(state_file).sent.size() < 50; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t->cancel.cancel();
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  State after_cancel = load_state(state_file);
  EXPECT_GE(after_cancel.sent.size(), 50u);
  EXPECT_FALSE(after_cancel.album.empty());
  EXPECT_EQ(after_cancel.sent.size(), drive.media_items().size());

  drive.clear_faults();
  EXPECT_EQ(run(id), fmt::format("Đã đưa {} ảnh / video lên Google Photos", 120 - after_cancel.sent.size()));
  auto made = made_names();
  std::sort(made.begin(), made.end(), [](auto& a, auto& b) { return natural_path_less(a, b); });
  EXPECT_EQ(made, names);
  EXPECT_EQ(drive.albums().size(), 1u);
  EXPECT_EQ(run(id), "Đã đồng bộ, không có ảnh / video mới.");
}

// A cancel while Google holds a batch or an album create whose request went out: the cancel
// waits for the reply, and what was made is counted and remembered, so the next run adds each
// photo once into the one album. A batch whose reply is then lost is read back from the album.
TEST_F(SyncPhotosTest, ACancelWaitsForAWriteThatWentOutAndRemembersWhatItMade) {
  const std::string batch = "/v1/mediaItems:batchCreate";
  struct Case {
    const char* what;
    std::string title;
    fakes::Fault fault;
    bool held_first;  // held before the write is carried out, else after
    uint64_t ok;      // made by the cancelled run
  } cases[] = {
      {"batch", "Lô", fakes::Fault::slow_response(batch, std::chrono::milliseconds(1500)), false, 50},
      {"batch, reply lost", "Lô mất", fakes::Fault::cut_response(batch, 0), true, 50},
      {"album", "Album", fakes::Fault::slow_response("/v1/albums", std::chrono::milliseconds(1500)), false, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t before = drive.media_items().size();
    const std::string id = save(k.title);
    const auto state_file = state_path(data.path / "sync", id);
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    const std::string path = k.fault.path_prefix;
    drive.push_fault(std::move(k.fault).on("POST", path).only_when([arrived, held = k.held_first](const httplib::Request&) {
      if (arrived->exchange(true)) return false;
      if (held) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return true;
    }));
    TaskPtr t = start(id);
    for (int i = 0; i < 6000 && !arrived->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(arrived->load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t->cancel.cancel();
    wait_final(t);
    EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
    EXPECT_EQ(t->ok.load(), k.ok);
    State after_cancel = load_state(state_file);
    EXPECT_EQ(after_cancel.sent.size(), k.ok);
    EXPECT_FALSE(after_cancel.album.empty());
    EXPECT_EQ(drive.media_items().size(), before + k.ok);
    if (k.ok > 0) {
      auto lines = t->log_lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Đang huỷ: chờ Google trả lời cho 50 tệp đang gửi…") != std::string::npos;
      }));
    }

    EXPECT_EQ(run(id), fmt::format("Đã đưa {} ảnh / video lên Google Photos", 120 - k.ok));
    auto albums = drive.albums();
    ASSERT_EQ(std::count_if(albums.begin(), albums.end(), [&](const auto& a) { return a.title == k.title; }), 1);
    auto album = std::find_if(albums.begin(), albums.end(), [&](const auto& a) { return a.title == k.title; });
    EXPECT_EQ(album->items.size(), 120u);
    EXPECT_EQ(drive.media_items().size(), before + 120);
    EXPECT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

// The first batch's reply is lost, or answered 5xx after it was made (its repeat refuses every
// photo): in an album what it made is read back and remembered, so the next run adds nothing
// twice; in the library nothing can be read back, and the photos stay out of what is remembered,
// so none is left out of the backup. Never are they told as refused. A 5xx before the batch was
// made is only repeated.
TEST_F(SyncPhotosTest, ABatchWhoseReplyIsLostIsRememberedOnlyWhereItIsKnown) {
  const std::string path = "/v1/mediaItems:batchCreate";
  struct Case {
    const char* what;
    fakes::Fault fault;
    std::string title;
    const char* first;
    size_t sent;
    const char* second;
    size_t media;  // items on the server after both runs
  } cases[] = {
      {"album, reply lost", fakes::Fault::cut_response(path, 0), "Kỳ nghỉ", "Đã đưa 120 ảnh / video lên Google Photos", 120,
       "Đã đồng bộ, không có ảnh / video mới.", 120},
      {"library, reply lost", fakes::Fault::cut_response(path, 0), "", "Đã đưa 70 ảnh / video lên Google Photos · 50 lỗi", 70,
       "Đã đưa 50 ảnh / video lên Google Photos", 170},
      {"album, 5xx after", fakes::Fault::status_after(503, path), "Kỳ nghỉ", "Đã đưa 120 ảnh / video lên Google Photos", 120,
       "Đã đồng bộ, không có ảnh / video mới.", 120},
      {"library, 5xx after", fakes::Fault::status_after(503, path), "", "Đã đưa 70 ảnh / video lên Google Photos · 50 lỗi", 70,
       "Đã đưa 50 ảnh / video lên Google Photos", 170},
      {"album, 5xx before", fakes::Fault::status_code(503), "Kỳ nghỉ", "Đã đưa 120 ảnh / video lên Google Photos", 120,
       "Đã đồng bộ, không có ảnh / video mới.", 120},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    size_t before = drive.media_items().size();
    const std::string id = save(k.title);
    drive.push_fault(std::move(k.fault).on("POST", path));
    TaskPtr t = start(id);
    wait_final(t);
    EXPECT_EQ(t->get_stage(), k.first);
    EXPECT_EQ(load_state(state_path(data.path / "sync", id)).sent.size(), k.sent);
    auto lines = t->log_lines();
    for (const auto& l : lines) EXPECT_EQ(l.find("định dạng"), std::string::npos) << l;
    if (k.sent < 120) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Thêm ảnh vào Google Photos: Mất kết nối khi chờ Google Photos trả lời nên chưa rõ 50 ảnh / video "
                      "đã được thêm hay chưa; lần đồng bộ sau sẽ gửi lại, có thể bị trùng") != std::string::npos;
      }));
    }
    EXPECT_EQ(run(id), k.second);
    EXPECT_EQ(drive.media_items().size(), before + k.media);
    EXPECT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

// While photos go up, a sub-folder is swapped for a link to the home holding files of the same
// names, and a photo grows: nothing of the home is sent, and what changed fails with the text the
// other pairs give and goes up with the next pass.
TEST_F(SyncPhotosTest, FilesAreReadBeneathTheHeldFolderAsListed) {
  TempDir home;
  std::vector<std::string> trip;
  for (int i = 1; i <= 5; ++i) {
    trip.push_back("Trip/t" + std::to_string(i) + ".jpg");
    write(trip.back(), "trip " + std::to_string(i));
    std::ofstream(home.path / ("t" + std::to_string(i) + ".jpg"), std::ios::binary) << "HOME " << i;
  }
  std::set<std::string> home_md5;
  for (auto& e : fs::directory_iterator(home.path)) home_md5.insert(md5_of(e.path()));
  const std::string id = save("");

  // At the first upload that reaches the server, the later files are still to be opened.
  auto swapped = std::make_shared<std::atomic<bool>>(false);
  const fs::path root = src.path;
  drive.push_fault(fakes::Fault::status_code(503)
                       .on("POST", "/v1/uploads")
                       .only_when([swapped, root, home = home.path](const httplib::Request&) {
                         if (!swapped->exchange(true)) {
                           fs::rename(root / "Trip", root / "Trip.old");
                           fs::create_directory_symlink(home, root / "Trip");
                           std::ofstream(root / "IMG_120.jpg", std::ios::app) << " grown";
                         }
                         return false;
                       }));
  TaskPtr t = start(id);
  wait_final(t);
  ASSERT_TRUE(swapped->load());
  for (const auto& m : drive.media_items()) EXPECT_FALSE(home_md5.contains(m.md5)) << m.filename;
  std::vector<std::string> fails;
  {
    std::lock_guard lk(t->fails_mu);
    fails = t->fails;
  }
  std::sort(fails.begin(), fails.end());
  std::vector<std::string> want;
  for (const std::string& rel : std::vector<std::string>{"IMG_120.jpg", trip[0], trip[1], trip[2], trip[3], trip[4]})
    want.push_back(fmt::format("{}: Tệp {} đã thay đổi trong lúc đồng bộ, sẽ thử lại ở lần sau", rel, rel));
  EXPECT_EQ(fails, want);
  EXPECT_EQ(drive.media_items().size(), 119u);

  drive.clear_faults();
  fs::remove(src.path / "Trip");
  fs::rename(src.path / "Trip.old", src.path / "Trip");
  EXPECT_EQ(run(id), "Đã đưa 6 ảnh / video lên Google Photos");
  EXPECT_EQ(drive.media_items().size(), 125u);
  for (const auto& m : drive.media_items()) EXPECT_FALSE(home_md5.contains(m.md5)) << m.filename;
}

// The data folder read-only (a real read-only bind mount, where this machine lets a test mount):
// a pair with a new album's title and a pair into an album the person chose fail with the write
// error before an album is made or a photo goes up, run after run; the folder writable again,
// the next run makes one album and adds each photo once.
TEST_F(SyncPhotosTest, AStateThatCannotBeWrittenFailsTheRunBeforeAnythingIsMade) {
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  };
  const std::string chosen = drive.add_album("Của tôi");
  struct Case {
    const char* what;
    std::string title, album;
  } cases[] = {{"a new album's title", "Kỳ nghỉ", ""}, {"an album chosen", "", chosen}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string id = save(k.title, k.album);
    const size_t albums = drive.albums().size(), media = drive.media_items().size();
    const size_t uploads = count_requests("POST", "/v1/uploads");
    if (::mount(data.path.c_str(), data.path.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
    {
      Unmount unmount{data.path};
      ASSERT_EQ(::mount(nullptr, data.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      for (int i = 0; i < 2; ++i) {
        const std::string out = run(id);
        EXPECT_TRUE(out.starts_with("Lỗi: ") && out.find(std::strerror(EROFS)) != std::string::npos) << out;
      }
      EXPECT_EQ(drive.albums().size(), albums);
      EXPECT_EQ(drive.media_items().size(), media);
      EXPECT_EQ(count_requests("POST", "/v1/uploads"), uploads);
    }
    EXPECT_EQ(run(id), "Đã đưa 120 ảnh / video lên Google Photos");
    EXPECT_EQ(run(id), "Đã đồng bộ, không có ảnh / video mới.");
    EXPECT_EQ(drive.albums().size(), albums + (k.album.empty() ? 1 : 0));
    EXPECT_EQ(drive.media_items().size(), media + 120);
    const auto held = album_names(k.album.empty() ? k.title : "Của tôi");
    EXPECT_EQ(held.size(), 120u);
    for (const auto& [name, n] : held) EXPECT_EQ(n, 1u) << name;
    EXPECT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

// The first batch's reply is lost, or answered 500 after it was made, and Google stays out of
// reach for the album's reads for the rest of the run: the pair keeps the batch unsettled and
// adds nothing more. The next run, while the album still cannot be read, sends nothing; once it
// can, the batch is settled from the album before anything is sent, and only the rest goes:
// every photo is in the album once.
TEST_F(SyncPhotosTest, ABatchTheAlbumCouldNotSettleIsSettledBeforeTheNextRunSends) {
  const std::string batch = "/v1/mediaItems:batchCreate";
  struct Case {
    const char* what;
    fakes::Fault fault;
    std::string title;
  } cases[] = {
      {"reply lost", fakes::Fault::cut_response(batch, 0), "Lô mất"},
      {"500 after", fakes::Fault::status_after(500, batch), "Lô 500"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string id = save(k.title);
    const auto state_file = state_path(data.path / "sync", id);
    const size_t media = drive.media_items().size();
    auto down = std::make_shared<std::atomic<bool>>(false);
    drive.push_fault(std::move(k.fault).on("POST", batch).only_when([down](const httplib::Request&) {
      down->store(true);
      return true;
    }));
    auto out_of_reach = [down](const httplib::Request&) { return down->load(); };
    drive.push_fault(fakes::Fault::cut_request("/v1/albums/", 0, 1 << 20).on("GET", "/v1/albums/").only_when(out_of_reach));
    drive.push_fault(
        fakes::Fault::cut_request("/v1/mediaItems:search", 0, 1 << 20).on("POST", "/v1/mediaItems:search").only_when(out_of_reach));

    auto first = pass(id);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "Đã đưa 0 ảnh / video lên Google Photos");
    EXPECT_TRUE(std::any_of(last_log.begin(), last_log.end(), [](const std::string& l) {
      return l.find("Thêm ảnh vào Google Photos: Mất kết nối khi chờ Google Photos trả lời nên chưa rõ 50 ảnh / video đã "
                    "được thêm hay chưa; lần đồng bộ sau sẽ đối chiếu với album trước, chỉ gửi lại những ảnh / video "
                    "chưa có") != std::string::npos;
    }));
    EXPECT_EQ(drive.media_items().size(), media + 50);  // the first batch only
    State kept = load_state(state_file);
    EXPECT_TRUE(kept.sent.empty());
    EXPECT_TRUE(kept.unsettled);
    if (kept.unsettled) {
      EXPECT_EQ(kept.unsettled->count, 0u);
      EXPECT_EQ(kept.unsettled->names, std::vector<std::string>(names.begin(), names.begin() + 50));
    }

    // Still out of reach: nothing goes up, nothing is forgotten.
    const size_t uploads = count_requests("POST", "/v1/uploads");
    auto second = pass(id);
    EXPECT_FALSE(second);
    EXPECT_EQ(second ? *second : second.error().message(),
              "Chưa đọc được album trên Google Photos để biết 50 ảnh / video gửi trước đó đã được thêm hay chưa, nên "
              "chưa gửi thêm; lần đồng bộ sau sẽ thử lại");
    EXPECT_EQ(count_requests("POST", "/v1/uploads"), uploads);
    EXPECT_EQ(drive.media_items().size(), media + 50);
    EXPECT_EQ(load_state(state_file), kept);

    down->store(false);
    drive.clear_faults();
    auto third = pass(id);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(*third, "Đã đưa 70 ảnh / video lên Google Photos");
    EXPECT_EQ(drive.media_items().size(), media + 120);
    const auto held = album_names(k.title);
    EXPECT_EQ(held.size(), 120u);
    for (const auto& [name, n] : held) EXPECT_EQ(n, 1u) << name;
    State after = load_state(state_file);
    EXPECT_EQ(after.sent.size(), 120u);
    EXPECT_FALSE(after.unsettled);
    EXPECT_EQ(pass(id).value_or(""), "Đã đồng bộ, không có ảnh / video mới.");
    EXPECT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}

// The state's write fails after the run's first: the batch that went in meanwhile cannot be
// remembered, so no further batch goes out while the write still fails, and the run fails with
// the write error. A write that works again by the next batch records all that went in.
TEST_F(SyncPhotosTest, WhileTheStateCannotBeWrittenNoFurtherBatchGoesOut) {
  const std::string chosen = drive.add_album("Máy ảnh");
  struct Case {
    const char* what;
    int failing;   // writes that fail, from the second on
    size_t media;  // added by the run
    size_t sent;   // recorded when the run ends
  } cases[] = {{"the write keeps failing", 1000, 50, 0}, {"one write fails", 1, 120, 120}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string id = save("", chosen);
    const auto state_file = state_path(data.path / "sync", id);
    const size_t media = drive.media_items().size();
    auto writes = std::make_shared<int>(0);
    SyncPassOpts opts;
    opts.save = [writes, failing = k.failing](const fs::path& path, State& s) -> Status {
      const int n = ++*writes;
      if (n >= 2 && n < 2 + failing) return fail("Không ghi được tệp trạng thái: No space left on device");
      return save_state(path, s);
    };
    auto out = pass(id, opts);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Không ghi được tệp trạng thái: No space left on device");
    EXPECT_EQ(drive.media_items().size(), media + k.media);
    EXPECT_EQ(load_state(state_file).sent.size(), k.sent);
    EXPECT_TRUE(call(app, "sync_del", {{"id", id}}).ok);
  }
}
