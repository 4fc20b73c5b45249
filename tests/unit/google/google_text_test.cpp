// Error texts, failure kinds and the encodings that go into Google URLs.
#include <gtest/gtest.h>

#include "google_text.h"

using namespace vel::google;

namespace {

// Pins the exact Vietnamese error sentences, which failures count as fatal, and the encoding of
// text and ids for Google URLs. Each test hands literal input straight to one function and
// compares the result, with no server or shared fixture, so the tests do not depend on each
// other's order. The error tests work from an HTTP status plus a raw reply body, since the same
// status can need different answers depending on its body.
struct TextCase {
  long status;
  std::string body;
  std::string want;
};

TEST(GoogleErrorText, PicksTheSentenceTheUserCanActOn) {
  const std::string photos_off =
      "Photos Library API chưa được bật trong Google Cloud của Marbeck (quản trị viên vào console.cloud.google.com › "
      "APIs & Services › Library bật Photos Library API).";
  // A 403 is told apart by its body: the reason accessNotConfigured decides even when the message
  // is empty, while a rate limit gets the general sentence. The error member may be an object or a
  // plain string; an HTML or empty body leaves just the status.
  std::vector<TextCase> cases = {
      {404, R"({"error":{"message":"File not found: abc."}})",
       "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền)."},
      {404, "", "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền)."},
      {403, R"({"error":{"message":"Photos Library API has not been used in project 12 before"}})", photos_off},
      {403, R"({"error":{"message":"","errors":[{"reason":"accessNotConfigured"}]}})",
       "Google Drive API chưa được bật trong Google Cloud của Marbeck."},
      {403, R"({"error":{"message":"Request had insufficient authentication scopes."}})",
       "Tài khoản Google chưa cấp đủ quyền. Mở Velantra web › Cài đặt › Kết nối lại và tích đủ các ô quyền."},
      {403, R"({"error":{"message":"The user's Drive storage quota has been exceeded."}})", "Google Drive đã đầy dung lượng."},
      {403, R"({"error":{"message":"Rate Limit Exceeded","errors":[{"reason":"rateLimitExceeded"}]}})",
       "Google báo lỗi 403: Rate Limit Exceeded"},
      {400, R"({"error":"invalid_grant"})", "Google báo lỗi 400: invalid_grant"},
      {500, "<html><body>Oops</body></html>", "Google báo lỗi 500"},
      {503, "", "Google báo lỗi 503"},
      {200, "", "Google báo lỗi 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(google_error_text(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(GoogleErrorText, CutsALongDetailAtWholeCharacters) {
  std::string msg;
  for (int i = 0; i < 200; ++i) msg += "ệ";  // three bytes each
  std::string text = google_error_text(400, R"({"error":{"message":")" + msg + R"("}})");
  std::string want_detail;
  // The limit counts characters, not bytes: 160 of these are 480 bytes. A cut at 160 bytes would
  // fall inside the 54th character, as 53 of them fill 159.
  for (int i = 0; i < 160; ++i) want_detail += "ệ";
  EXPECT_EQ(text, "Google báo lỗi 400: " + want_detail);
}

TEST(GoogleErrorText, BodyThatIsNotUtf8StillGivesText) {
  // The byte 0xff never occurs in UTF-8, so it must come out as one U+FFFD. The space after it
  // also ends the hex escape, which would otherwise swallow the b.
  std::string body = "{\"error\":{\"message\":\"bad \xff byte\"}}";
  EXPECT_EQ(google_error_text(400, body), "Google báo lỗi 400: bad \xEF\xBF\xBD byte");
}

TEST(GoogleErrorKind, RateLimitsStayRetryable) {
  struct K {
    long status;
    std::string body;
    bool fatal;
  };
  std::vector<K> cases = {
      {400, "{}", true},  {403, "{}", true}, {404, "", true}, {409, "", true}, {411, "", true}, {413, "", true},
      {403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", false},
      {400, "rateLimitExceeded", false},
      {401, "", false}, {429, "", false}, {500, "", false}, {503, "", false}, {402, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fatal_status(c.status, c.body), c.fatal) << c.status << " " << c.body;
}

TEST(Encoding, PercentEncodesAllButUnreserved) {
  EXPECT_EQ(pct_encode("folder,name"), "folder%2Cname");
  EXPECT_EQ(pct_encode("a b'c"), "a%20b%27c");
  EXPECT_EQ(pct_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(pct_encode("files(id)"), "files%28id%29");
  EXPECT_EQ(pct_encode("Ả"), "%E1%BA%A2");
  EXPECT_EQ(pct_encode("/+&="), "%2F%2B%26%3D");
}

TEST(Encoding, DriveQueryEscapeDoublesBackslashesThenQuotesQuotes) {
  EXPECT_EQ(drive_q_escape("it's"), "it\\'s");
  EXPECT_EQ(drive_q_escape("a\\b"), "a\\\\b");
  // Backslash and quote become four characters, \\\'. Escaping the quote first would double its
  // new backslash too and leave the quote bare.
  EXPECT_EQ(drive_q_escape("\\'"), "\\\\\\'");
  EXPECT_EQ(drive_q_escape("plain"), "plain");
}

TEST(Encoding, IdsInAPathKeepToDrivesAlphabet) {
  for (std::string ok : {"root", "1AbC_d-9", "0AROOTfakeMyDrive", "anyoneWithLink"}) EXPECT_TRUE(check_id(ok)) << ok;
  for (std::string bad : {"", "../x", "a/b", "a?b=1", "a%2F", "a b", "a#", "ả", "id\n"}) {
    auto st = check_id(bad);
    // ASSERT, because error() below needs a failed result.
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is_fatal());
  }
}

}  // namespace
