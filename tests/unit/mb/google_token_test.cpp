/*
 * Exercises mb::google_token against the fake account service: cache hits, expiry, forced fetches,
 * bad replies, sign-out and several threads at once. A manual clock replaces real time, so a
 * cached token ages only when a test advances it. The fake ends each token with a number that runs
 * on across keys and sessions, so the text alone tells a cached token from a newly fetched one.
 * The last test uses a bare host instead of the fixture, because its handler must change the
 * session in the middle of a fetch.
 */
#include "google_token.h"

#include "mb_call.h"
#include "mb_fixture.h"
#include "rt/clock.h"

#include <atomic>
#include <thread>

using namespace vel;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class GoogleToken : public test::MbTest {
 protected:
  void SetUp() override {
    MbTest::SetUp();
    clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    sign_in();
  }
  // The clock set here outlives the fixture, so a system clock is put back; otherwise later tests
  // would run on the manual one.
  void TearDown() override {
    rt::set_clock(std::make_shared<rt::SystemClock>());
    MbTest::TearDown();
  }
  // Counts the requests that reached the fake, failed ones included; an unchanged count means the
  // cache answered.
  size_t fetches() { return account.log_of("kov_tok").size(); }
  std::shared_ptr<rt::ManualClock> clock;
};

TEST_F(GoogleToken, CachedUntil120SecondsBeforeExpiry) {
  auto t1 = mb::google_token(*svc, "a1", false);
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_EQ(*t1, "G-a1-1");
  clock->advance(10s);
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-1");
  EXPECT_EQ(fetches(), 1u);
  // 3600 s of life: served while more than 120 s remain, fetched again at exactly 120 s.
  clock->advance(3600s - 120s - 10s - 1s);
  // 10 s + 3469 s = 3479 s have passed, so 121 s remain and the cache still answers.
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-1");
  clock->advance(1s);
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-2");
  EXPECT_EQ(fetches(), 2u);
  // Keys never serve each other.
  EXPECT_EQ(mb::google_token(*svc, "b2", false).value(), "G-b2-3");
}

TEST_F(GoogleToken, LifetimeFollowsExp) {
  struct Case {
    json exp;  // null: member left out
    // A non-negative integer exp counts as seconds, capped at 3600, so 7200 gives 3600 s and 0
    // stays 0. The other forms here (a negative, a string, a missing member, a number with a point
    // or exponent) give 3000 s.
    std::chrono::seconds life;
  } cases[] = {
      {100, 100s}, {7200, 3600s}, {3600, 3600s}, {0, 0s}, {json::parse("3600.0"), 3000s},
      {"3600", 3000s}, {-5, 3000s}, {nullptr, 3000s}, {json::parse("1e3"), 3000s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp.dump());
    set_session_token(*svc, account.add_session());  // a fresh, empty cache
    account.set_token_exp(c.exp);
    size_t before = fetches();
    ASSERT_TRUE(mb::google_token(*svc, "a1", false));
    auto entry = svc->cached_token("a1");
    ASSERT_TRUE(entry);
    // Exact equality holds because the manual clock does not move between the fetch and this
    // check.
    EXPECT_EQ(entry->expires - rt::now(), c.life);
    // The cache serves it only while more than 120 s remain.
    ASSERT_TRUE(mb::google_token(*svc, "a1", false));
    // Lives of 100 s and 0 s lie within the 120 s margin from the start: the entry exists, yet the
    // second call fetches again.
    EXPECT_EQ(fetches() - before, c.life > 120s ? 1u : 2u);
  }
  // The rule on its own, for values the parser never makes.
  EXPECT_EQ(mb::token_lifetime(json{{"exp", int64_t{50}}}), 50s);
  EXPECT_EQ(mb::token_lifetime(json::array()), 3000s);
}

TEST_F(GoogleToken, ForceAlwaysFetchesAndAFailedFetchKeepsTheOldEntry) {
  ASSERT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-1");
  EXPECT_EQ(mb::google_token(*svc, "a1", true).value(), "G-a1-2");
  EXPECT_EQ(account.log_of("kov_tok").back().body, "{\"a\":\"kov_tok\",\"force\":1,\"k\":\"a1\"}");
  // A forced call skips the cache lookup but still stores its result, so this plain call gets the
  // second token without a request.
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-2");

  account.script("kov_tok", 503, "");
  auto r = mb::google_token(*svc, "a1", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Máy chủ Marbeck báo lỗi 503");
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-2");
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(GoogleToken, ReplyWithoutAStringTokenMakesNoEntry) {
  for (const char* body : {"{\"at\":5,\"exp\":3600}", "{\"exp\":3600}", "[\"at\"]", "", "{\"at\":null}"}) {
    SCOPED_TRACE(body);
    account.script("kov_tok", 200, body);
    auto r = mb::google_token(*svc, "a1", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Không lấy được quyền truy cập Google.");
    EXPECT_FALSE(svc->cached_token("a1"));
  }
  // An empty string still passes, since it is the type of the member that decides.
  account.script("kov_tok", 200, "{\"at\":\"\"}");
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "");
}

TEST_F(GoogleToken, SignedOutOrNewSessionFetchesAgain) {
  ASSERT_TRUE(mb::google_token(*svc, "a1", false));
  set_session_token(*svc, std::nullopt);
  auto r = mb::google_token(*svc, "a1", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Chưa đăng nhập Marbeck.");
  // The call failed before any request, although a1 had been cached moments earlier.
  EXPECT_EQ(fetches(), 1u);
  sign_in();
  EXPECT_EQ(mb::google_token(*svc, "a1", false).value(), "G-a1-2");
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(GoogleToken, ManyWorkersAtOnceEachGetTheirKeysToken) {
  std::vector<std::thread> workers;
  std::atomic<int> good{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        std::string k = "k" + std::to_string((w + i) % 3);
        // 8 workers make 25 calls each, 200 in all, over three shared keys; i = 9 and i = 19 force
        // a fetch, which makes 16 forced calls.
        auto t = mb::google_token(*svc, k, i % 10 == 9);
        // The number at the end depends on how the threads interleave, so only the part naming the
        // key is compared.
        if (t && t->starts_with("G-" + k + "-")) ++good;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(good.load(), 200);
  // Misses may race each other, but most calls are served from the cache.
  EXPECT_LT(fetches(), 100u);
}

// A sign-out or a new sign-in while a token is being fetched: the token belongs to the old session
// and must not be served to the new one.
TEST(GoogleTokenRace, TokenOfAnOlderSessionNeverEntersTheCache) {
  fakes::FakeHost host;
  // Left empty at first: the handler captures it by reference and is registered before the host
  // can give its address. It is filled before the first request arrives.
  std::shared_ptr<ServiceState> svc;
  host.server().Post("/api.php", [&](const httplib::Request&, httplib::Response& rs) {
    // Switches the session after the request has left under S-old and before its reply is read, so
    // the race happens on every run.
    set_session_token(*svc, std::string("S-new"));
    rs.set_content("{\"at\":\"old-token\",\"exp\":3600}", "application/json");
  });
  host.start();
  svc = std::make_shared<ServiceState>(std::make_shared<http::Client>(), host.base_url());
  set_session_token(*svc, std::string("S-old"));
  auto r = mb::google_token(*svc, "a1", false);
  ASSERT_TRUE(r);
  // The caller that asked still gets its token; only the caching is refused.
  EXPECT_EQ(*r, "old-token");
  EXPECT_FALSE(svc->cached_token("a1"));
  svc.reset();
}

}  // namespace
