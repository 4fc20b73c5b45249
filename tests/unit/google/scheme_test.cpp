// The request scheme against the stand-in server: retries, fresh tokens, failure kinds, and
// what is never sent.
#include "drive.h"
#include "fixture.h"
#include "photos.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class SchemeTest : public google_test::GoogleFixture {};

TEST_F(SchemeTest, FiveUnavailableThenSuccess) {
  std::string id = drive.add_file("a.txt", "root", "abc", "text/plain");
  // Five failures are the most one call can get over: six attempts with five pauses between them,
  // so the sixth request meets the server's normal reply.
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
  // No pause follows the sixth reply, since nothing is tried after it: six requests, five waits.
  EXPECT_EQ(waits.size(), 5u);
  EXPECT_EQ(drive.log().size(), 6u);
}

TEST_F(SchemeTest, RefusedTokenIsReplacedAtOnce) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  drive.push_fault(Fault::status_code(401));
  ASSERT_TRUE(drive_get(c, id));
  // The first attempt takes the token at hand and the second demands a new one. The different
  // endings of the two headers below show that the new token was really sent.
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  EXPECT_TRUE(waits.empty());
  auto log = drive.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-k1-1");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-k1-2");
}

TEST_F(SchemeTest, SecondRefusalIsPlainFailure) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  // One forced token is all a call gets. When that is refused as well, the 401 is returned
  // although attempts remain.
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
  // The fault is queued once, so a retry inside the call would have succeeded. The failure shows
  // that a rate-limited 403 is left to the caller to repeat.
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
  // Nothing is expected to listen on this port, so each attempt fails to connect. Such failures
  // wait just as a 503 does, and the token is asked for again on each of the six attempts.
  c.drive_base = "http://127.0.0.1:1";
  auto item = drive_get(c, "abc");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message().rfind("Lỗi mạng: ", 0), 0u) << item.error().message();
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16}));
  EXPECT_EQ(forced.size(), 6u);
}

TEST_F(SchemeTest, TokenNeverTravelsInTheClear) {
  // Plain http is accepted for loopback, as in the test above, but not for another host. The
  // .invalid domain is reserved and never resolves, so the test cannot reach a real server.
  c.drive_base = "http://drive.example.invalid";
  auto item = drive_get(c, "abc");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().is_fatal());
  EXPECT_TRUE(forced.empty()) << "no token is even asked for";
}

TEST_F(SchemeTest, OutsideIdsNeverShapeAPath) {
  // A slash, a question mark, a space or nothing at all would change which address is called. The
  // last check pairs a well-formed file id with a bad permission id, so both have to be tested.
  for (std::string bad : {"../about", "a/permissions", "x?alt=media", "a b", ""}) {
    EXPECT_FALSE(drive_get(c, bad)) << bad;
    EXPECT_FALSE(drive_set_trashed(c, bad)) << bad;
    EXPECT_FALSE(drive_delete_perm(c, "abc", bad)) << bad;
  }
  EXPECT_TRUE(drive.log().empty());
  EXPECT_TRUE(forced.empty());
}

TEST_F(SchemeTest, AnItemWithADoubledMemberIsRefused) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  // The reply has status 200 and valid JSON, so only the repeated name can refuse it. In the
  // second reply the repeated "kind" is not a member of an item and does no harm.
  drive.push_fault(Fault::status_code(200, R"({"id":"a","name":"a.txt","name":"b.txt"})"));
  auto item = drive_get(c, id);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "duplicate field `name`");
  drive.push_fault(Fault::status_code(200, R"({"id":"a","name":"a.txt","kind":"x","kind":"y"})"));
  EXPECT_TRUE(drive_get(c, id));
}

TEST_F(SchemeTest, EmptyOrUnreadableSuccessIsAnEmptyObject) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  // The body cannot be parsed and is treated as an empty object, in which no parents are found: an
  // empty list, not an error.
  drive.push_fault(Fault::status_code(200, "not json"));
  auto p = drive_parents(c, id);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  drive.push_fault(Fault::status_code(204, ""));
  EXPECT_TRUE(drive_set_trashed(c, id));
}

// A reply whose head arrived answers its request, however its body ends: sent again, a folder,
// copy, file, permission or Photos item would be made twice.
TEST_F(SchemeTest, ARequestAnsweredWithACutBodyIsNeverSentAgain) {
  std::string file = drive.add_file("a.txt", "root", "abc");
  auto small = write_file("small.bin", "0123456789");
  std::atomic<uint64_t> sent{0};
  // Taken before any fault is queued, because the batchCreate case needs a token the server really
  // issued.
  auto token = photos_upload_bytes(c, small, sent);
  ASSERT_TRUE(token);
  auto named = [&](const std::string& name) {
    size_t n = 0;
    for (auto& f : drive.children(drive.root_id())) n += f.name == name;
    return n;
  };
  struct Case {
    const char* what;
    std::string method, path;
    std::function<bool()> call;        // whether the operation reported success
    std::function<size_t()> made;      // how many things the server holds afterwards
  } cases[] = {
      {"folder", "POST", "/drive/v3/files", [&] { return drive_create_folder(c, "F", "root").has_value(); },
       [&] { return named("F"); }},
      {"copy", "POST", "/drive/v3/files/" + file + "/copy",
       [&] { return drive_copy_tree(c, *drive_get(c, file), drive.root_id(), "b.txt").has_value(); },
       [&] { return named("b.txt"); }},
      {"upload", "POST", "/upload/drive/v3/files",
       [&] { return drive_upload(c, small, "up.bin", "root", std::nullopt, 8, nullptr, {}).has_value(); },
       [&] { return named("up.bin"); }},
      {"permission", "POST", "/drive/v3/files/" + file + "/permissions",
       [&] { return drive_share_anyone(c, file, "reader").has_value(); },
       [&] { return drive.file(file)->perms.size(); }},
      {"batchCreate", "POST", "/v1/mediaItems:batchCreate",
       [&] { return photos_batch_create(c, {{*token, "x.bin"}}, std::nullopt).has_value(); },
       [&] { return drive.media_items().size(); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Counted before each call because some things exist already, such as the owner's permission.
    // Exactly one more afterwards means the write was neither lost nor doubled.
    size_t before = k.made();
    drive.clear_log();
    // Tied to the method and path of the write, so that other requests of the same call, such as
    // the drive_get in the copy case, do not use up the fault.
    drive.push_fault(Fault::cut_after_head(k.path, 5).on(k.method, k.path));
    // The result is not checked: what the test fixes is one request sent and one thing made.
    k.call();
    EXPECT_EQ(requests(k.method, k.path).size(), 1u);
    EXPECT_EQ(k.made(), before + 1);
  }
  EXPECT_TRUE(waits.empty());
}

// A server error may come after Google carried a write out. A write that a repeat would carry out
// again stops at it for its caller to settle; one that Google takes once is repeated, but told as
// unsure. 429 and 401 come before anything is done: repeated, and sure.
TEST_F(SchemeTest, AWriteAnsweredByAServerErrorIsToldAsUnsure) {
  const std::string path = "/drive/v3/files";
  struct Case {
    const char* what;
    // status_after fails once the server has done the work, status_code before it does any. The
    // caller sees the same reply in both, so each pair of 5xx rows expects the same outcome.
    Fault fault;
    WriteRepeat repeat;
    size_t sends;
    // Stays true even when the repeat ends in 200: the first send may have made a folder too, and
    // a later success cannot rule that out.
    bool unsure;
    long status;
  } cases[] = {
      {"5xx after, settle", Fault::status_after(503), WriteRepeat::Settle, 1, true, 503},
      {"5xx before, settle", Fault::status_code(503), WriteRepeat::Settle, 1, true, 503},
      {"5xx after, repeat", Fault::status_after(500), WriteRepeat::Repeat, 2, true, 200},
      {"5xx before, repeat", Fault::status_code(503), WriteRepeat::Repeat, 2, true, 200},
      {"429, settle", Fault::status_code(429), WriteRepeat::Settle, 2, false, 200},
      {"401, settle", Fault::status_code(401), WriteRepeat::Settle, 2, false, 200},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    drive.clear_log();
    drive.push_fault(Fault(k.fault).on("POST", path));
    // Starts as the opposite of what is expected, so send_write has to set it in both directions;
    // leaving it untouched would fail the row.
    bool unsure = !k.unsure;
    nlohmann::json body = {{"mimeType", kFolderMime}, {"name", "F"}, {"parents", {"root"}}};
    auto res = send_write(c, [&] { return json_request("POST", c.drive_base + path, body); }, unsure, k.repeat);
    // A 503 that is left to the caller comes back as a reply with that status, not as an error, so
    // callers have to look at the status as well.
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(unsure, k.unsure);
    EXPECT_EQ(requests("POST", path).size(), k.sends);
  }
}

}  // namespace
