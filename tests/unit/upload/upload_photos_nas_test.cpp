// Uploads to Google Photos (natural order, albums, batches of 50) and to a NAS folder.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "upload_fixture.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;

// The standard library's tree code is not instrumented, so a read of a freed map node goes
// unseen by the sanitizer and, as freed memory keeps its bytes there, even gives the right
// answer. Freed memory is scribbled over instead, as the plain allocator does with its own
// bookkeeping, so such a read shows as the wrong result it gives outside the sanitizer build.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096:free_fill_byte=255"; }

namespace {

json photos_dest(const std::string& album, const std::string& title) {
  return {{"t", "photos"}, {"k", "k1"}, {"album", album}, {"title", title}};
}

TEST_F(UploadTest, PhotosInNaturalOrderIntoANewAlbumSkippingOtherFiles) {
  write("b/2.jpg", "two");
  write("a.jpg", "a");
  write("b/10.jpg", "ten");
  write("notes.txt", "not a photo");
  std::string existing = drive.add_album("Old");
  auto t = upload({{"paths", {src.path.string()}}, {"dest", photos_dest(existing, " Trip ")}});
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->dest, "Google Photos › album mới “ Trip ” (k1)");
  EXPECT_EQ(t->get_result(), "Xong: 3 tệp (7 B) · bỏ qua 1 tệp không phải ảnh/video hoặc đã gửi");
  EXPECT_EQ(t->total.load(), 7u);

  std::vector<std::string> names;
  for (const auto& m : drive.media_items()) names.push_back(m.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "2.jpg", "10.jpg"}));
  auto albums = drive.albums();
  auto trip = std::find_if(albums.begin(), albums.end(), [](const auto& a) { return a.title == "Trip"; });
  ASSERT_NE(trip, albums.end());
  EXPECT_EQ(trip->items.size(), 3u);
  for (const auto& a : albums) {
    if (a.title == "Old") {
      EXPECT_TRUE(a.items.empty());
    }
  }
  EXPECT_TRUE(t->made_items().empty());
}

TEST_F(UploadTest, PhotosGoInBatchesOfFiftyInOrderWhateverFinishesFirst) {
  for (int i = 1; i <= 120; ++i) write(fmt::format("img{}.jpg", i), fmt::format("photo {}", i));
  auto t = upload({{"paths", {src.path.string()}}, {"dest", photos_dest("", "")}}, 8);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 120u);

  std::vector<size_t> batch_sizes;
  for (const auto& r : drive.log())
    if (r.path == "/v1/mediaItems:batchCreate")
      batch_sizes.push_back(json::parse(r.body)["newMediaItems"].size());
  EXPECT_EQ(batch_sizes, (std::vector<size_t>{50, 50, 20}));
  auto items = drive.media_items();
  ASSERT_EQ(items.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(items[size_t(i)].filename, fmt::format("img{}.jpg", i + 1));
}

// Batches into an album: the album's count, which settles a batch whose reply is lost, is asked
// for just before each batch (a count carried from the last one is wrong once anything else adds
// to the album), and once only.
TEST_F(UploadTest, BatchesIntoAnAlbumAskForItsCountOnceEach) {
  for (int i = 1; i <= 120; ++i) write(fmt::format("img{}.jpg", i), fmt::format("photo {}", i));
  auto t = upload({{"paths", {src.path.string()}}, {"dest", photos_dest("", "Trip")}}, 8);
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->ok.load(), 120u);
  auto albums = drive.albums();
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].items.size(), 120u);
  EXPECT_EQ(count_requests("POST", "/v1/mediaItems:batchCreate"), 3u);
  EXPECT_EQ(count_requests("GET", "/v1/albums/" + albums[0].id), 3u);
}

// A batch whose reply is lost is never sent again (its tokens would all be refused); one answered
// 5xx is, and its repeat refuses what the first sending made. What it made is read back from the
// album, and without one its photos are told as unknown, never as refused.
TEST_F(UploadTest, PhotosBatchWhoseReplyIsLostIsToldTruly) {
  write("DCIM/100/IMG_0001.JPG", "a");
  write("DCIM/101/IMG_0001.JPG", "b");
  write("DCIM/101/IMG_0002.JPG", "c");
  const char* unsure =
      "Thêm 3 ảnh vào thư viện: Mất kết nối khi chờ Google Photos trả lời nên chưa rõ 3 ảnh / video đã được thêm hay chưa";
  const std::string path = "/v1/mediaItems:batchCreate";
  struct Case {
    const char* what;
    fakes::Fault fault;
    std::string title;
    TaskStatus status;
    uint64_t ok, err;
    const char* fail;  // the failure entry, or none
    size_t sends;      // batch requests the server saw
  } cases[] = {
      {"album, reply lost", fakes::Fault::cut_response(path, 0), "Trip", TaskStatus::Done, 3, 0, nullptr, 1},
      {"library, reply lost", fakes::Fault::cut_response(path, 0), "", TaskStatus::Failed, 0, 3, unsure, 1},
      {"album, 5xx after it was made", fakes::Fault::status_after(503, path), "Trip", TaskStatus::Done, 3, 0, nullptr, 2},
      {"library, 5xx after it was made", fakes::Fault::status_after(503, path), "", TaskStatus::Failed, 0, 3, unsure, 2},
      {"album, 5xx before", fakes::Fault::status_code(503), "Trip", TaskStatus::Done, 3, 0, nullptr, 2},
      {"library, 5xx before", fakes::Fault::status_code(503), "", TaskStatus::Done, 3, 0, nullptr, 2},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    size_t before = drive.media_items().size();
    drive.clear_log();
    drive.push_fault(std::move(k.fault).on("POST", path));
    auto t = upload({{"paths", {src.path.string()}}, {"dest", photos_dest("", k.title)}});
    EXPECT_EQ(t->get_status(), k.status) << t->get_stage();
    EXPECT_EQ(t->ok.load(), k.ok);
    EXPECT_EQ(t->err.load(), k.err);
    std::lock_guard lk(t->fails_mu);
    EXPECT_EQ(t->fails, k.fail ? std::vector<std::string>{k.fail} : std::vector<std::string>{});
    for (const auto& l : t->log_lines()) EXPECT_EQ(l.find("định dạng"), std::string::npos) << l;
    // The stand-in logs a request after its handler, which may be after the task saw the drop.
    size_t batches = 0;
    for (int i = 0; i < 1000 && batches < k.sends; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      batches = 0;
      for (const auto& r : drive.log()) batches += r.path == path;
    }
    EXPECT_EQ(batches, k.sends);
    EXPECT_EQ(drive.media_items().size(), before + 3);
  }
}

// A cancel while Google holds a batch that went out waits for its reply: the photos it made are
// counted as made.
TEST_F(UploadTest, ACancelWaitsForAPhotosBatchThatWentOut) {
  for (int i = 1; i <= 60; ++i) write(fmt::format("img{}.jpg", i), fmt::format("photo {}", i));
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  drive.push_fault(fakes::Fault::slow_response("/v1/mediaItems:batchCreate", std::chrono::milliseconds(1500))
                       .on("POST")
                       .only_when([arrived](const httplib::Request&) { return !arrived->exchange(true); }));
  auto c = call(app, "start_upload", {{"rq", {{"paths", {src.path.string()}}, {"dest", photos_dest("", "Trip")}}}, {"kind", "up"}, {"threads", 8}});
  ASSERT_TRUE(c.ok) << c.text;
  TaskPtr t = app->registry->find(c.json().get<uint64_t>());
  for (int i = 0; i < 6000 && !arrived->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(arrived->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t->cancel.cancel();
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  EXPECT_EQ(t->ok.load(), 50u);
  EXPECT_EQ(drive.media_items().size(), 50u);
}

TEST_F(UploadTest, PhotosWithoutMediaFails) {
  write("a.txt", "a");
  write("b.pdf", "b");
  auto t = upload({{"paths", {src.path.string()}}, {"dest", photos_dest("", "")}});
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
  EXPECT_EQ(t->get_result(), "Không có ảnh hoặc video nào để tải lên Google Photos.");
  EXPECT_EQ(t->skip.load(), 2u);
  EXPECT_EQ(t->total.load(), 0u);
}

TEST_F(UploadTest, NasCopiesAreIdenticalKeepTheirTimesAndSkipWhatIsThere) {
  TempDir nas;
  write("Trip/Day 2/b.jpg", std::string(3 << 20, 'b'));
  write("Trip/a.jpg", "a");
  write("solo.txt", "solo");
  const int64_t when = 1700000000;
  for (const char* rel : {"Trip/Day 2/b.jpg", "Trip/a.jpg", "solo.txt"}) {
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src.path / rel).c_str(), ts, 0), 0);
  }
  json dest = {{"t", "nas"}, {"path", nas.path.string()}};
  std::vector<std::string> paths = {(src.path / "Trip").string(), (src.path / "solo.txt").string()};
  auto t = upload({{"paths", paths}, {"dest", dest}, {"share", "reader"}});
  ASSERT_EQ(t->get_status(), TaskStatus::Done) << t->get_stage();
  EXPECT_EQ(t->get_result(), fmt::format("Xong: 3 tệp ({})", human_size((3 << 20) + 5)));
  EXPECT_EQ(t->dest, "NAS › " + nas.path.string());
  for (const char* rel : {"Trip/Day 2/b.jpg", "Trip/a.jpg", "solo.txt"}) {
    std::string cmd = fmt::format("cmp -s '{}' '{}'", (src.path / rel).string(), (nas.path / rel).string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((nas.path / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, when) << rel;
  }
  EXPECT_FALSE(fs::exists(nas.path / "Trip/Day 2/b.jpg.part"));
  {
    std::lock_guard lk(t->shared_mu);
    EXPECT_EQ(t->shared, "");  // no sharing outside Drive
  }

  set_skip_dup(true);
  auto again = upload({{"paths", paths}, {"dest", dest}});
  EXPECT_EQ(again->skip.load(), 3u);
  EXPECT_EQ(again->ok.load(), 0u);

  auto missing = upload({{"paths", paths}, {"dest", {{"t", "nas"}, {"path", (nas.path / "solo.txt").string()}}}});
  EXPECT_EQ(missing->get_status(), TaskStatus::Failed);
  EXPECT_EQ(missing->get_result(),
            fmt::format("Không mở được thư mục NAS {} — kiểm tra NAS đã gắn vào máy (Finder › Đi › Kết nối máy chủ / "
                        "Windows: Map network drive).",
                        (nas.path / "solo.txt").string()));
}

}  // namespace
