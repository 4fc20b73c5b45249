/*
 * Pins down how mb::mb_call turns an action name and a json body into a request, and the reply
 * into a value or an error. Most tests script a reply in the fake account, make a call, then check
 * the result, the stored session or the requests the fake logged. The last argument says whether
 * the action needs a session: if so, a token must be present and a 401 ends the session, and if
 * not, a 401 is an ordinary error. The final test passes reply text straight to read_reply_body
 * and the record readers, with no server involved.
 */
#include "mb_call.h"

#include "google_token.h"
#include "mb_fixture.h"
#include "me.h"
#include "signin.h"

using namespace vel;
using nlohmann::json;

namespace {

using MbCall = test::MbTest;

TEST_F(MbCall, SessionHeaderGoesOnlyWithTheActionsThatNeedIt) {
  sign_in();
  std::string tok = *session_token(*svc);
  ASSERT_TRUE(mb::mb_call(*svc, "velt_start", json{{"name", "máy"}}, false));
  ASSERT_TRUE(mb::mb_call(*svc, "velt_poll", json{{"dc", "D1"}}, false));
  ASSERT_TRUE(mb::mb_call(*svc, "velt_me", json::object(), true));
  ASSERT_TRUE(mb::google_token(*svc, "a1", false));
  ASSERT_TRUE(mb::mb_call(*svc, "velt_out", json::object(), true));

  struct Want {
    const char* action;
    bool session;
    // Compared as exact text. nlohmann::json keeps object members sorted by key, so "a" comes
    // first and "force" precedes "k" whatever order the caller used.
    const char* body;
  } want[] = {
      {"velt_start", false, "{\"a\":\"velt_start\",\"name\":\"máy\"}"},
      {"velt_poll", false, "{\"a\":\"velt_poll\",\"dc\":\"D1\"}"},
      {"velt_me", true, "{\"a\":\"velt_me\"}"},
      {"kov_tok", true, "{\"a\":\"kov_tok\",\"force\":0,\"k\":\"a1\"}"},
      {"velt_out", true, "{\"a\":\"velt_out\"}"},
  };
  auto log = account.log();
  // The calls ran one after another, so log entry i belongs to want[i]; stopping on a size
  // mismatch keeps the loop from indexing past the table.
  ASSERT_EQ(log.size(), std::size(want));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(want[i].action);
    EXPECT_EQ(log[i].action, want[i].action);
    EXPECT_EQ(log[i].body, want[i].body);
    EXPECT_EQ(log[i].content_type, "application/json");
    if (want[i].session) {
      EXPECT_EQ(log[i].session, tok);
    } else {
      EXPECT_FALSE(log[i].session);
    }
  }
}

TEST_F(MbCall, ActionNameReplacesAnyGivenMember) {
  // The body asks for velt_me but the argument says velt_start, and the argument wins: a caller
  // cannot send a different action through the body.
  ASSERT_TRUE(mb::mb_call(*svc, "velt_start", json{{"a", "velt_me"}, {"name", "x"}}, false));
  EXPECT_EQ(account.log().at(0).body, "{\"a\":\"velt_start\",\"name\":\"x\"}");
}

TEST_F(MbCall, SignedOutSendsNothing) {
  auto r = mb::mb_call(*svc, "velt_me", json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Chưa đăng nhập Marbeck.");
  // Having no session differs from losing one: is_auth_lost() stays false, so callers can tell
  // this from a 401 that ended a session.
  EXPECT_FALSE(r.error().is_auth_lost());
  EXPECT_TRUE(account.log().empty());
}

// A body that does not parse as a whole counts as null, which is still a success under 200: text
// after the object spoils it, trailing white space does not. An error member means failure even
// under 200. Its text becomes the message if it is a string; otherwise the status does, so
// {"error":7} with 400 reports 400.
TEST_F(MbCall, RepliesAndStatusesDecideTheOutcome) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    json value;         // on success
    std::string error;  // on failure
    bool cut = false;   // the body breaks off after the head: null, and the status decides
  } cases[] = {
      {200, "{\"x\":1}", true, json{{"x", 1}}, ""},
      {200, "", true, nullptr, ""},
      {200, "not json", true, nullptr, ""},
      {200, "{\"x\":1} trailing", true, nullptr, ""},
      {200, "{\"x\":1}  \n", true, json{{"x", 1}}, ""},
      {200, "[1,2]", true, json::array({1, 2}), ""},
      {200, "\"text\"", true, "text", ""},
      {201, "{\"x\":1}", true, json{{"x", 1}}, ""},
      {200, "{\"error\":null}", false, {}, "Máy chủ Marbeck báo lỗi 200"},
      {200, "{\"error\":\"x\"}", false, {}, "x"},
      {500, "", false, {}, "Máy chủ Marbeck báo lỗi 500"},
      {404, "<html>Not found</html>", false, {}, "Máy chủ Marbeck báo lỗi 404"},
      {400, "{\"error\":\"Sai mã\"}", false, {}, "Sai mã"},
      {400, "{\"error\":7}", false, {}, "Máy chủ Marbeck báo lỗi 400"},
      // Without a session to lose, a 401 is an ordinary failure.
      {401, "{\"error\":\"hết\"}", false, {}, "hết"},
      {401, "", false, {}, "Máy chủ Marbeck báo lỗi 401"},
      {200, "{\"error\":\"x\"}", true, nullptr, "", true},
      {500, "{\"error\":\"x\"}", false, {}, "Máy chủ Marbeck báo lỗi 500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body + (c.cut ? " cut" : ""));
    // The same error text that fails a whole 200 reply has no effect when cut: 200 succeeds with
    // null, and 500 reports its own number instead of "x".
    if (c.cut) account.script_cut("velt_poll", c.status, c.body);
    else account.script("velt_poll", c.status, c.body);
    auto r = mb::mb_call(*svc, "velt_poll", json{{"dc", "D1"}}, false);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->value.dump() : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->value, c.value);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(r.error().is_auth_lost());
    }
  }
}

// The service's own text is used only when it is a string in a body that was read whole; the other
// cases get the fixed message asking the user to sign in again.
TEST_F(MbCall, Unauthorised401OnASessionActionEndsTheSession) {
  struct Case {
    const char* body;
    const char* message;
    bool cut = false;  // the connection drops after the head: the body is never read whole
  } cases[] = {
      {"{\"error\":\"Phiên đã bị thu hồi\"}", "Phiên đã bị thu hồi"},
      {"{\"error\":5}", "Phiên đăng nhập đã hết. Hãy đăng nhập lại."},
      {"", "Phiên đăng nhập đã hết. Hãy đăng nhập lại."},
      {"{\"error\":\"Phiên đã bị thu hồi\"}", "Phiên đăng nhập đã hết. Hãy đăng nhập lại.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round ends with the session gone, so each one needs a new sign-in.
    sign_in();
    // Planted under the current session generation so that the cache accepts it. Its key differs
    // from the one requested below, so its disappearance shows that losing the session empties the
    // cache beyond the failing key.
    svc->cache_token("a1", CachedToken{"T", rt::now() + std::chrono::hours(1)}, svc->session_generation());
    ASSERT_TRUE(svc->cached_token("a1"));
    if (c.cut) account.script_cut("kov_tok", 401, c.body);
    else account.script("kov_tok", 401, c.body);
    // Asks for a2, which is not cached; a1 would be answered from the cache and the scripted 401
    // would never be reached.
    auto r = mb::google_token(*svc, "a2", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_auth_lost());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(session_token(*svc));
    EXPECT_FALSE(svc->cached_token("a1"));
  }
}

TEST_F(MbCall, UnreachableServiceIsAConnectionError) {
  fakes::FakeHost closed;
  closed.start();
  // Starting the host yields a well-formed loopback address; stopping it leaves nothing listening
  // there.
  std::string dead = closed.base_url();
  closed.stop();
  svc->set_server(dead);
  sign_in();
  auto r = mb::mb_call(*svc, "velt_me", json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Không kết nối được máy chủ Marbeck: ")) << r.error().message();
  // A longer message than the prefix proves that the cause of the failure is appended.
  EXPECT_GT(r.error().message().size(), std::string("Không kết nối được máy chủ Marbeck: ").size());
  // A failed connection says nothing about the token, so the session is kept, unlike after a 401.
  EXPECT_TRUE(session_token(*svc));
}

TEST_F(MbCall, ServiceIsSpokenToOnlyOverHttpsOrLoopback) {
  // A non-loopback plain-http address: refused before anything leaves, session or not.
  for (bool needs_session : {true, false}) {
    svc->set_server("http://192.0.2.1:9");
    sign_in();
    auto r = mb::mb_call(*svc, needs_session ? "velt_me" : "velt_start", json::object(), needs_session);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Không kết nối được máy chủ Marbeck: ")) << r.error().message();
    // An ordinary connection failure has the same prefix; the mention of https shows that the
    // scheme was the reason.
    EXPECT_NE(r.error().message().find("https"), std::string::npos);
  }
  EXPECT_TRUE(session_token(*svc));
}

TEST_F(MbCall, SessionTokenThatIsNotAHeaderValueIsNeverSent) {
  // The CR LF would end the header line and begin a second one. The call fails before sending and
  // is reported as a connection error, hence the empty log.
  set_session_token(*svc, std::string("S-1\r\nX-Evil: 1"));
  auto r = mb::mb_call(*svc, "velt_me", json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Không kết nối được máy chủ Marbeck: "));
  EXPECT_TRUE(account.log().empty());
}

// A doubled key keeps its last value; only a record that knows the key refuses it, at whatever
// depth it stands (an account inside the user record included).
TEST(MbReplyBody, DoubledKeysAreRefusedOnlyByTheRecordThatKnowsThem) {
  EXPECT_EQ(mb::read_reply_body("{\"st\":\"wait\",\"st\":\"ok\"}").value["st"], "ok");
  struct C {
    const char* text;
    bool ok;
  } me_cases[] = {
      {R"({"name":"N","email":"E","x":1,"x":2})", true},
      {R"({"name":"N","email":"E","acc":[{"k":"k1","em":"E1","x":1,"x":2}]})", true},
      {R"({"name":"N","name":"M","email":"E"})", false},
      {R"({"name":"N","email":"E","acc":[{"k":"k1","em":"E1","dr":1,"dr":0}]})", false},
  };
  // Neither the user nor the account record knows x, so doubling it passes, while a doubled name
  // or a doubled dr inside an account fails the whole user record.
  for (const auto& c : me_cases) EXPECT_EQ(mb::read_me(mb::read_reply_body(c.text).value).has_value(), c.ok) << c.text;
  EXPECT_TRUE(mb::read_login_pair(mb::read_reply_body(R"({"dc":"D1","uc":"U1","url":"P","x":1,"x":2})").value));
  auto doubled = mb::read_login_pair(mb::read_reply_body(R"({"dc":"D1","uc":"U1","uc":"U2","url":"P"})").value);
  ASSERT_FALSE(doubled);
  // The error names the doubled member, not just the record.
  EXPECT_NE(doubled.error().message().find("uc"), std::string::npos);

  // A 2 MB reply of distinct keys, the doubled one last: read in linear time (checking each key
  // against every earlier one took half a minute of CPU).
  std::string big = "{";
  // Writes k0 to k199999 with value 0; the k7 appended afterwards must win over the one near the
  // start.
  for (int i = 0; i < 200000; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  big += "\"k7\":1}";
  EXPECT_EQ(mb::read_reply_body(big).value["k7"], 1);
}

}  // namespace
