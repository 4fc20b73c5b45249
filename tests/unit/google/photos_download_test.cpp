// Photos uploads and albums; Drive downloads and exports streamed to files.
#include "drive.h"
#include "fixture.h"
#include "photos.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class PhotosTest : public google_test::GoogleFixture {};

TEST_F(PhotosTest, UploadThenBatchCreateIntoANewAlbum) {
  auto album = photos_create_album(c, "Hè 2024");
  ASSERT_TRUE(album);
  auto p1 = write_random("IMG_1.JPG", 300000);
  auto p2 = write_random("clip.mp4", 200000);
  // Both uploads add to this one counter, so it ends at 300000 + 200000 = 500000.
  std::atomic<uint64_t> sent{0};
  auto t1 = photos_upload_bytes(c, p1, sent);
  auto t2 = photos_upload_bytes(c, p2, sent);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(sent.load(), 500000u);
  auto up = requests("POST", "/v1/uploads");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].header("X-Goog-Upload-Content-Type"), "image/jpeg");
  EXPECT_EQ(up[0].header("X-Goog-Upload-Protocol"), "raw");
  EXPECT_EQ(up[1].header("X-Goog-Upload-Content-Type"), "video/mp4");

  // No upload ever returned the third token. The batch as a whole still succeeds, with one flag
  // per item in the order sent, so a caller has to look at each flag to find a refused item.
  auto made = photos_batch_create(c, {{*t1, "IMG_1.JPG"}, {*t2, "clip.mp4"}, {"bogus", "x.jpg"}}, *album);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (std::vector<bool>{true, true, false}));
  auto items = drive.media_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].md5, md5_of(p1));
  EXPECT_EQ(items[0].albumId, *album);
  auto body = requests("POST", "/v1/mediaItems:batchCreate")[0].body;
  // rfind(prefix, 0) == 0 means "starts with". It fixes the order of the members, and stops just
  // before the upload token, which is not written out here.
  EXPECT_EQ(body.rfind(R"({"albumId":")" + *album + R"(","newMediaItems":[{"simpleMediaItem":{"fileName":"IMG_1.JPG","uploadToken":")", 0), 0u)
      << body;
}

TEST_F(PhotosTest, BatchWithoutAlbumHasNoAlbumMember) {
  auto p = write_random("a.jpg", 1000);
  std::atomic<uint64_t> sent{0};
  auto t = photos_upload_bytes(c, p, sent);
  ASSERT_TRUE(t);
  // Without an album the member is left out altogether, neither null nor an empty string.
  ASSERT_TRUE(photos_batch_create(c, {{*t, "a.jpg"}}, std::nullopt));
  EXPECT_EQ(requests("POST", "/v1/mediaItems:batchCreate")[0].body.find("albumId"), std::string::npos);
}

TEST_F(PhotosTest, UploadFailuresAreFatalAndCountNothing) {
  auto p = write_random("a.jpg", 1000);
  std::atomic<uint64_t> sent{0};
  struct C {
    Fault fault;
    std::string text;
  };
  // An empty 200 carries no upload token, so it fails despite its status. The 503 is queued six
  // times because one call makes up to six attempts; with fewer, a later attempt would succeed.
  std::vector<C> cases = {
      {Fault::status_code(200, ""), "Google báo lỗi 200"},
      {Fault::status_code(503, {}, 6), "Google báo lỗi 503: Service Unavailable"},
  };
  for (auto& cs : cases) {
    drive.push_fault(cs.fault);
    auto t = photos_upload_bytes(c, p, sent);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is_fatal());
    EXPECT_EQ(t.error().message(), cs.text);
  }
  // Checked after the loop because both cases share the counter: a failed upload must leave no
  // bytes in the progress total.
  EXPECT_EQ(sent.load(), 0u);
  drive.clear_log();
  // The missing file is noticed before any request goes out, hence the empty log.
  auto missing = photos_upload_bytes(c, dir / "missing.jpg", sent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(drive.log().empty());
}

TEST_F(PhotosTest, TokenIsReturnedExactly) {
  auto p = write_random("a.jpg", 10);
  std::atomic<uint64_t> sent{0};
  // The newline at the end has to survive: the token is handed back as received, without trimming.
  drive.push_fault(Fault::status_code(200, "tok-123\n"));
  auto t = photos_upload_bytes(c, p, sent);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok-123\n");
}

TEST_F(PhotosTest, AlbumsTitleCutAndListing) {
  std::string long_title(600, 'a');
  ASSERT_TRUE(photos_create_album(c, long_title));
  EXPECT_EQ(drive.albums()[0].title, std::string(500, 'a'));
  std::string viet;
  // This letter takes several bytes in UTF-8, so 500 of them are well over 500 bytes. The title is
  // still kept whole: the limit counts characters, and a cut by bytes would fail here.
  for (int i = 0; i < 500; ++i) viet += "ả";
  ASSERT_TRUE(photos_create_album(c, viet));
  EXPECT_EQ(drive.albums()[1].title, viet);

  // Added with false, this album must not be listed. The expected 62 are the two created above
  // plus the sixty from the loop, and they take two pages to fetch.
  drive.add_album("made by the user elsewhere", false);
  for (int i = 0; i < 60; ++i) drive.add_album("A" + std::to_string(i));
  drive.clear_log();  // each create above listed the albums first
  auto all = photos_list_albums(c);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 62u);
  EXPECT_EQ(requests("GET", "/v1/albums").size(), 2u);
}

TEST_F(PhotosTest, AlbumListingEdgeReplies) {
  // A reply without an "albums" member means no albums, not a failure.
  drive.push_fault(Fault::status_code(200, "{}"));
  auto none = photos_list_albums(c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Only "a" is kept: the first element has no id and the third has a null title. Bad elements are
  // dropped without failing the list, and the count is read although it comes as text.
  drive.push_fault(Fault::status_code(200, R"({"albums":[{"title":"x"},{"id":"a","mediaItemsCount":"7"},{"id":"b","title":null}]})"));
  auto some = photos_list_albums(c);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].mediaItemsCount, 7u);

  drive.clear_log();
  // Every reply promises another page, so only the page cap can end the listing. It stops after 40
  // requests and returns the 40 albums gathered, one per page, as a success.
  drive.push_fault(Fault::status_code(200, R"({"albums":[{"id":"a"}],"nextPageToken":"again"})", 40));
  auto capped = photos_list_albums(c);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 40u);
  EXPECT_EQ(drive.log().size(), 40u);

  // The first page arrives and the second is refused. The whole call fails, so a caller never
  // takes a partial list for the full one.
  drive.push_fault(Fault::status_code(200, R"({"albums":[{"id":"a"}],"nextPageToken":"n"})"));
  drive.push_fault(Fault::status_code(403));
  EXPECT_FALSE(photos_list_albums(c));
}

class DownloadTest : public google_test::GoogleFixture {};

TEST_F(DownloadTest, RefusalsAreFatalAndABrokenBodyIsNotRepeated) {
  // A native Google document is refused at the media address.
  std::string doc = drive.add_google_doc("Doc", "root");
  auto drop = [](std::string_view) { return true; };
  auto st = drive_fetch(c, *drive_media_url(c, doc), std::chrono::seconds(60), drop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_fatal());

  // Six 500s use up the attempts of one call. The failure is fatal here, whereas drive_get reports
  // a lasting 503 as plain.
  drive.push_fault(Fault::status_code(500, {}, 6));
  std::string id = drive.add_file("a", "root", std::string(1 << 20, 'a'));
  auto five = drive_fetch(c, *drive_media_url(c, id), std::chrono::seconds(60), drop);
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().is_fatal());

  drive.clear_log();
  // The reply breaks off after 300000 of 1048576 bytes. By then the callback has received data,
  // and a repeat from the start would hand it the same bytes twice, so the log must show a single
  // request.
  drive.push_fault(Fault::cut_response("/drive/v3/files/" + id, 300000));
  bool started = false;
  uint64_t got = 0;
  auto cut = drive_fetch(c, *drive_media_url(c, id), std::chrono::seconds(60),
                         [&](std::string_view s) {
                           got += s.size();
                           return true;
                         },
                         &started);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(started);
  EXPECT_LT(got, 1u << 20);
  EXPECT_EQ(drive.log().size(), 1u) << "bytes already handed on are not fetched again here";

  // An id that would climb out of the files path yields no address at all.
  EXPECT_FALSE(drive_media_url(c, "../about"));
}

}  // namespace
