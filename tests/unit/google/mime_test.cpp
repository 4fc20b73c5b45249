// MIME types by extension and what Google Photos takes.
#include <gtest/gtest.h>

#include "drive.h"
#include "mime.h"

using namespace vel::google;

namespace {

// Tables of inputs and expected answers for the functions that turn a path, a timestamp or a reply
// header into what an upload needs. The tests use no fixture and no server and share nothing, so
// each can be run or changed alone. Table rows put their input into the failure text, which names
// the row that broke.
TEST(Mime, ByExtensionOnly) {
  struct C {
    const char* path;
    const char* mime;
  };
  std::vector<C> cases = {
      {"/x/IMG_1.JPG", "image/jpeg"},          {"photo.jpg", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},  {"notes.txt", "text/plain"},
      {".profile", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},   {"x.nosuchextensionatall", "application/octet-stream"},
      {"clip.mp4", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

// A name counts as media only with something before the dot: "a.heic" passes while ".heic" does
// not, just as ".profile" above has no type. Letter case makes no difference.
TEST(Mime, PhotosTakesImagesVideosAndNamedRawFormats) {
  struct C {
    const char* path;
    bool media;
  };
  std::vector<C> cases = {
      {"/a/IMG_1.JPG", true}, {"clip.MTS", true},   {"RAW.CR2", true},  {"x.m2ts", true},  {"a.heic", true},
      {"v.mov", true},        {"notes.txt", false}, {"noext", false},   {".heic", false},  {"name.", false},
      {"a.pdf", false},       {"a.7z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_photos_media(c.path), c.media) << c.path;
}

TEST(UploadMeta, TimesInUtcWithTheShortestExactFraction) {
  EXPECT_EQ(rfc3339_upload_time(1709634030, 0), "2024-03-05T10:20:30+00:00");
  // 123000000 ns prints as .123, without trailing zeros.
  EXPECT_EQ(rfc3339_upload_time(1709634030, 123000000), "2024-03-05T10:20:30.123+00:00");
  EXPECT_EQ(rfc3339_upload_time(1709634030, 123456000), "2024-03-05T10:20:30.123456+00:00");
  EXPECT_EQ(rfc3339_upload_time(1709634030, 123456789), "2024-03-05T10:20:30.123456789+00:00");
}

TEST(UploadMeta, RangeEndOfA308) {
  struct C {
    std::optional<std::string> header;
    std::optional<uint64_t> want;
  };
  // A bare "42" is taken as the end itself. The twenty-digit value does not fit in 64 bits and
  // gives no value instead of wrapping.
  std::vector<C> cases = {
      {"bytes=0-1048575", 1048575}, {"bytes=0-+7", 7}, {"42", 42}, {"bytes=0-", std::nullopt},
      {std::nullopt, std::nullopt}, {"bytes=0-1x", std::nullopt}, {"bytes=0-99999999999999999999", std::nullopt},
      {"bytes=0-\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    vel::http::Response r;
    if (c.header) r.headers.emplace_back("range", *c.header);
    EXPECT_EQ(parse_range_end(r), c.want) << c.header.value_or("(none)");
  }
}

}  // namespace
