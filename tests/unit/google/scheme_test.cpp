// The request scheme against the stand-in server: retries, fresh tokens, failure kinds, and
// what is never sent.
#include "drive.h"
#include "fixture.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class SchemeTest : public google_test::GoogleFixture {};

TEST_F(SchemeTest, FiveUnavailableThenSuccess) {
  std::string id = drive.add_file("a.txt", "root", "abc", "text/plain");
  drive.push_fault(Fault::status_code(503, {}, 5));
  auto item = drive_get(c, id);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->name, "a.txt");
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(drive.log().size(), 6u);
}

TEST_F(SchemeTest, SixUnavailableFailWithTheLastReply) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(503, {}, 6));
  auto item = drive_get(c, id);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "Google báo lỗi 503: Service Unavailable");
  EXPECT_EQ(item.error().kind(), ErrorKind::Plain);
  EXPECT_EQ(waits.size(), 5u);
  EXPECT_EQ(drive.log().size(), 6u);
}

TEST_F(SchemeTest, RefusedTokenIsReplacedAtOnce) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(401));
  ASSERT_TRUE(drive_get(c, id));
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  EXPECT_TRUE(waits.empty());
  auto log = drive.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-k1-1");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-k1-2");
}

TEST_F(SchemeTest, SecondRefusalIsPlainFailure) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(401, {}, 2));
  auto item = drive_get(c, id);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind(), ErrorKind::Plain);
  EXPECT_EQ(item.error().message(), "Google báo lỗi 401: Request had invalid authentication credentials.");
}

TEST_F(SchemeTest, ForbiddenIsFatalUnlessGoogleNamesARateLimit) {
  // A rate-limited 403 comes back as a plain failure, which the per-item loops of the jobs try
  // again; without the reason nothing will ever fix it.
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(
      403, R"({"error":{"code":403,"message":"User rate limit","errors":[{"reason":"userRateLimitExceeded"}]}})"));
  auto limited = drive_get(c, id);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::Plain);
  EXPECT_EQ(limited.error().message(), "Google báo lỗi 403: User rate limit");
  EXPECT_TRUE(drive_get(c, id)) << "the next try goes through";

  drive.clear_log();
  drive.push_fault(Fault::status_code(403));
  auto item = drive_get(c, id);
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().is_fatal());
  EXPECT_EQ(drive.log().size(), 1u);
}

TEST_F(SchemeTest, NotFoundIsFatalWithItsOwnText) {
  auto item = drive_get(c, "nosuchid");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().is_fatal());
  EXPECT_EQ(item.error().message(), "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền).");
}

TEST_F(SchemeTest, TransportFailuresEndAsNetworkError) {
  c.drive_base = "http://127.0.0.1:1";
  auto item = drive_get(c, "abc");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message().rfind("Lỗi mạng: ", 0), 0u) << item.error().message();
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(forced.size(), 6u);
}

TEST_F(SchemeTest, TokenNeverTravelsInTheClear) {
  c.drive_base = "http://drive.example.invalid";
  auto item = drive_get(c, "abc");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().is_fatal());
  EXPECT_TRUE(forced.empty()) << "no token is even asked for";
}

TEST_F(SchemeTest, OutsideIdsNeverShapeAPath) {
  for (std::string bad : {"../about", "a/permissions", "x?alt=media", "a b", ""}) {
    EXPECT_FALSE(drive_get(c, bad)) << bad;
    EXPECT_FALSE(drive_set_trashed(c, bad)) << bad;
    EXPECT_FALSE(drive_delete_perm(c, "abc", bad)) << bad;
  }
  EXPECT_TRUE(drive.log().empty());
  EXPECT_TRUE(forced.empty());
}

TEST_F(SchemeTest, EmptyOrUnreadableSuccessIsAnEmptyObject) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(200, "not json"));
  auto p = drive_parents(c, id);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  drive.push_fault(Fault::status_code(204, ""));
  EXPECT_TRUE(drive_set_trashed(c, id));
}

}  // namespace
