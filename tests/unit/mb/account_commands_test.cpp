// The account commands as the page calls them, against the stand-in service.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "keychain.h"
#include "mb_fixture.h"
#include "pair.h"
#include "signin.h"
#include "support/app_fixture.h"
#include "sync_cmds.h"

using namespace vel;
using nlohmann::json;

namespace {

class AccountCommands : public test::MbTest {
 protected:
  void SetUp() override {
    MbTest::SetUp();
    app = start_app();
  }
  void TearDown() override {
    app.reset();
    MbTest::TearDown();
  }
  // A fresh start of the application on the same data folder and keychain.
  AppPtr start_app() {
    StartupEnv env;
    env.data_dir = dir.path;
    env.client = svc->client_ptr();
    env.server = host.base_url();
    env.read_session = platform::read_keychain_token;
    return build_app_state(env);
  }
  test::Called call(const std::string& name, const json& args = json::object()) { return test::call(app, name, args); }
  std::optional<std::string> session() { return session_token(*app->svc); }
  // The task a command started, once it has ended (or after 10 s).
  TaskPtr ended(const test::Called& started) {
    EXPECT_TRUE(started.ok) << started.text;
    TaskPtr t = started.ok ? app->registry->find(started.json().get<uint64_t>()) : nullptr;
    EXPECT_TRUE(t);
    for (int i = 0; t && i < 2000 && !is_final(t->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return t;
  }

  test::TempDir dir;
  AppPtr app;
};

TEST_F(AccountCommands, SignInApprovedSurvivesARestart) {
  auto start = call("login_start");
  ASSERT_TRUE(start.ok) << start.text;
  EXPECT_EQ(start.text, R"({"dc":"D1","uc":"U1","url":"https://marbeck.example/approve?uc=U1","opened":true})");
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://marbeck.example/approve?uc=U1"});
  EXPECT_EQ(account.last_device_name(), mb::device_name());

  auto pending = call("login_poll", {{"dc", "D1"}});
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_EQ(pending.text, "null");
  EXPECT_FALSE(session());

  account.set_me(json::parse(R"(["Lan","lan@example.com",0,[["k1","lan@gmail.com",1,1]]])"));
  account.approve("D1");
  auto done = call("login_poll", {{"dc", "D1"}});
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, R"({"name":"Lan","email":"lan@example.com","g":0,"acc":[{"k":"k1","em":"lan@gmail.com",)"
                       R"("dr":1,"ph":1,"off":0,"err":"","lim":0,"lnk":0}],"mx":0,"web":""})");
  ASSERT_TRUE(session());
  EXPECT_EQ(keychain->peek(), session());
  EXPECT_TRUE(account.session_valid(*session()));

  // The next start is signed in from the keychain, without asking the service.
  account.clear_log();
  app = start_app();
  EXPECT_EQ(session(), keychain->peek());
  EXPECT_TRUE(account.log().empty());
  auto me = call("me");
  ASSERT_TRUE(me.ok) << me.text;
  EXPECT_EQ(me.text, done.text);
}

TEST_F(AccountCommands, DeniedOrPendingLeavesUsSignedOut) {
  ASSERT_TRUE(call("login_start").ok);
  account.deny("D1");
  auto r = call("login_poll", {{"dc", "D1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Bạn đã bấm Từ chối trên trang web.");
  EXPECT_FALSE(session());
  EXPECT_FALSE(keychain->peek());

  // Anything but "ok" with a non-empty token is still waiting.
  for (const char* reply : {R"({"st":"wait"})", "{}", R"({"st":"ok"})", R"({"st":"ok","tok":7})",
                            R"({"st":"ok","tok":""})", R"({"st":"OK","tok":"T"})", "[]", ""}) {
    SCOPED_TRACE(reply);
    account.script("velt_poll", 200, reply);
    auto p = call("login_poll", {{"dc", "D1"}});
    ASSERT_TRUE(p.ok) << p.text;
    EXPECT_EQ(p.text, "null");
    EXPECT_FALSE(session());
    EXPECT_FALSE(keychain->peek());
  }
  // Service errors are the message alone, never "AUTH:".
  account.script("velt_poll", 401, R"({"error":"Mã đã hết hạn."})");
  auto e = call("login_poll", {{"dc", "D1"}});
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.text, "Mã đã hết hạn.");
}

TEST_F(AccountCommands, KeychainFailureDoesNotStopASignIn) {
  keychain->set_failing(true);
  ASSERT_TRUE(call("login_start").ok);
  account.approve("D1");
  auto r = call("login_poll", {{"dc", "D1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(session());
}

TEST_F(AccountCommands, LoginStartOpensOnlyWebPages) {
  struct Case {
    std::string reply;
    bool ok;
    bool opened;
  } cases[] = {
      {R"(["D1","U1","http://127.0.0.1/approve"])", true, true},
      {R"({"dc":"D1","uc":"U1","url":"file:///etc/passwd"})", true, false},
      {R"({"dc":"D1","uc":"U1","url":"-a calculator"})", true, false},
      {R"({"dc":"D1","uc":"U1","url":"javascript:void 0"})", true, false},
      {R"({"dc":"D1","url":"https://x"})", false, false},
      {R"(["D1","U1","https://x","more"])", false, false},
      {R"({"dc":"D1","dc":"D2","uc":"U1","url":"https://x"})", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    opened.clear();
    account.script("velt_start", 200, c.reply);
    auto r = call("login_start");
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_EQ(opened_urls().size(), c.opened ? 1u : 0u);
  }
  account.script("velt_start", 200, R"({"dc":"D1","url":"https://x"})");
  auto r = call("login_start");
  EXPECT_NE(r.text.find("uc"), std::string::npos) << r.text;
}

TEST_F(AccountCommands, LoginStartSaysWhetherABrowserOpened) {
  // An address that is not a web page is never opened; a launcher that finds no browser is not
  // reported as a browser that opened.
  struct Case {
    std::string url;
    bool browser;
    bool opened;
  } cases[] = {
      {"https://x/approve", true, true},
      {"https://x/approve", false, false},
      {"file:///etc/passwd", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.browser ? " with a browser" : " without a browser"));
    browser_found = c.browser;
    account.script("velt_start", 200, json{{"dc", "D1"}, {"uc", "U1"}, {"url", c.url}}.dump());
    auto r = call("login_start");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(json::parse(r.text), (json{{"dc", "D1"}, {"uc", "U1"}, {"url", c.url}, {"opened", c.opened}}));
  }
}

TEST_F(AccountCommands, MeAfterALostSessionSendsThePageToSignIn) {
  // Signed out: AUTH and the stale item goes.
  ASSERT_TRUE(keychain->set("stale"));
  auto r = call("me");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "AUTH:Chưa đăng nhập Marbeck.");
  EXPECT_FALSE(keychain->peek());
  EXPECT_TRUE(account.log().empty());

  // The service refuses the session: signed out, cache gone, item deleted.
  std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  app->svc->cache_token("k1", CachedToken{"G", rt::now() + std::chrono::hours(1)}, app->svc->session_generation());
  account.expire_sessions();
  r = call("me");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "AUTH:Phiên đăng nhập không còn hiệu lực.");
  EXPECT_FALSE(session());
  EXPECT_FALSE(app->svc->cached_token("k1"));
  EXPECT_FALSE(keychain->peek());
}

TEST_F(AccountCommands, MeKeepsTheSessionOnOtherFailures) {
  std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, "{\"error\":\"Bảo trì\"}", "Bảo trì"},
      {503, "", "Máy chủ Marbeck báo lỗi 503"},
      {200, R"({"name":"N"})", ""},  // a reading fault: the reader's text
      {200, R"({"name":"N","name":"M","email":"E"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    account.script("velt_me", c.status, c.body);
    auto r = call("me");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.text.starts_with("AUTH:")) << r.text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
  }
  account.clear_scripted();

  fakes::FakeHost closed;
  closed.start();
  app->svc->set_server(closed.base_url());
  set_session_token(*app->svc, tok);  // a session of that server
  closed.stop();
  auto r = call("me");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Không kết nối được máy chủ Marbeck: ")) << r.text;
  EXPECT_EQ(session(), tok);
  EXPECT_EQ(keychain->peek(), tok);
}

TEST_F(AccountCommands, LogoutCancelsEveryTaskAndForgetsTheSession) {
  std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  auto t1 = add_task(*app->registry, "up", "a", "Drive › x", 4, false);
  auto t2 = add_task(*app->registry, "sync", "b", "NAS › y", 4, false);

  auto r = call("logout");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(t1->cancel.is_cancelled());
  EXPECT_TRUE(t2->cancel.is_cancelled());
  EXPECT_FALSE(session());
  EXPECT_FALSE(keychain->peek());
  auto outs = account.log_of("velt_out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].session, tok);
  EXPECT_FALSE(account.session_valid(tok));

  // Signed out already, or the service out of reach: still null, still signed out.
  ASSERT_TRUE(keychain->set("left over"));
  r = call("logout");
  EXPECT_EQ(r.text, "null");
  EXPECT_FALSE(keychain->peek());
  EXPECT_EQ(account.log_of("velt_out").size(), 1u);

  fakes::FakeHost closed;
  closed.start();
  app->svc->set_server(closed.base_url());
  set_session_token(*app->svc, std::string("S-x"));
  closed.stop();
  r = call("logout");
  EXPECT_EQ(r.text, "null");
  EXPECT_FALSE(session());
}

// From the moment a sign-out begins nothing that needs the session starts, however long the
// service takes to hear of it; a task started by hand meanwhile ends cancelled with the rest.
TEST_F(AccountCommands, NothingStartsWhileTheServiceHearsOfASignOut) {
  const std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  test::TempDir local, nas;
  Pair due;
  due.id = due.name = "p";
  due.local = local.path.string();
  due.dest = DestNas{nas.path.string()};
  due.mode = "up";
  due.every = 1;
  {
    std::lock_guard lk(app->pairs_mu);
    app->pairs.push_back(due);
  }

  account.hold("velt_out");
  auto out = std::async(std::launch::async, [&] { return call("logout"); });
  ASSERT_TRUE(account.wait_held("velt_out", 1));
  EXPECT_FALSE(session());
  EXPECT_FALSE(keychain->peek());
  EXPECT_TRUE(sync_scheduler_tick(app).empty());
  EXPECT_FALSE(app->registry->any_active());
  // The run by hand (a NAS pair needs no session) waits at its permit, so it cannot end on its
  // own before the sign-out is through.
  const uint64_t permits = app->registry->permit_total.load();
  ASSERT_TRUE(app->registry->semaphore->acquire(rt::CancelToken(), permits));
  auto by_hand = call("sync_run", {{"id", "p"}});
  account.release("velt_out");
  EXPECT_EQ(out.get().text, "null");
  app->registry->semaphore->release(permits);

  TaskPtr t = ended(by_hand);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Cancelled);
  auto outs = account.log_of("velt_out");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].session, tok);
  EXPECT_FALSE(account.session_valid(tok));
}

// A person who signs in again while an old sign-out still waits for the service keeps what they
// start: that sign-out's return ends none of it, and leaves them signed in.
TEST_F(AccountCommands, ASignInWhileTheServiceHearsOfASignOutKeepsItsUpload) {
  const std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  test::TempDir src, nas;
  {
    std::FILE* f = std::fopen((src.path / "a.txt").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("ảnh", f);
    std::fclose(f);
  }

  account.hold("velt_out");
  auto out = std::async(std::launch::async, [&] { return call("logout"); });
  ASSERT_TRUE(account.wait_held("velt_out", 1));
  ASSERT_FALSE(session());
  ASSERT_TRUE(call("login_start").ok);
  account.approve(account.last_device_code());
  auto signed_in = call("login_poll", {{"dc", account.last_device_code()}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  const auto now = session();
  ASSERT_TRUE(now);

  // The upload waits at its permit, so it is still under way when the sign-out returns.
  const uint64_t permits = app->registry->permit_total.load();
  ASSERT_TRUE(app->registry->semaphore->acquire(rt::CancelToken(), permits));
  auto up = call("start_upload", {{"rq", {{"paths", {(src.path / "a.txt").string()}},
                                          {"dest", {{"t", "nas"}, {"path", nas.path.string()}}}}},
                                  {"kind", "up"}});
  account.release("velt_out");
  EXPECT_EQ(out.get().text, "null");
  app->registry->semaphore->release(permits);

  TaskPtr t = ended(up);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Done);
  EXPECT_TRUE(std::filesystem::exists(nas.path / "a.txt"));
  EXPECT_EQ(session(), now);
  EXPECT_EQ(keychain->peek(), now);
  EXPECT_FALSE(account.session_valid(tok));
  EXPECT_TRUE(account.session_valid(*now));
}

// A refusal that arrives for a session already replaced ends nothing: the person who signed in
// again meanwhile stays signed in, also after a restart.
TEST_F(AccountCommands, ALateRefusalOfAnOldSessionLeavesTheNewOne) {
  const std::string old = account.add_session();
  set_session_token(*app->svc, old);
  ASSERT_TRUE(keychain->set(old));
  account.hold("velt_me");
  auto late = std::async(std::launch::async, [&] { return call("me"); });
  ASSERT_TRUE(account.wait_held("velt_me", 1));

  account.expire_sessions();
  ASSERT_TRUE(call("login_start").ok);
  account.approve(account.last_device_code());
  auto signed_in = call("login_poll", {{"dc", account.last_device_code()}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  const auto now = session();
  ASSERT_TRUE(now);
  ASSERT_NE(*now, old);

  account.release("velt_me");
  auto r = late.get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.starts_with("AUTH:")) << r.text;
  EXPECT_EQ(session(), now);
  EXPECT_EQ(keychain->peek(), now);
  app = start_app();
  EXPECT_EQ(session(), now);
  EXPECT_TRUE(call("me").ok);
}

TEST_F(AccountCommands, LoginStartWithTheServiceUnreachable) {
  fakes::FakeHost closed;
  closed.start();
  app->svc->set_server(closed.base_url());
  closed.stop();
  auto r = call("login_start");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Không kết nối được máy chủ Marbeck: ")) << r.text;
  EXPECT_TRUE(opened_urls().empty());
}

}  // namespace

namespace {

// The server's address changed in Settings (a typo, or an address someone talked the user into):
// the session that one server issued never reaches the other.
TEST_F(AccountCommands, ServerChangeDropsTheSession) {
  std::string tok = account.add_session();
  set_session_token(*app->svc, tok);
  ASSERT_TRUE(keychain->set(tok));
  app->svc->cache_token("k1", {"ya29.x", std::chrono::steady_clock::now() + std::chrono::hours(1)},
                        app->svc->session_generation());

  fakes::FakeHost other_host;
  fakes::FakeAccount other(other_host);
  other_host.start();
  auto set = call("cfg_set", {{"cfg", {{"server", other_host.base_url()}}}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_FALSE(session());
  EXPECT_FALSE(app->svc->cached_token("k1"));
  EXPECT_FALSE(keychain->peek());

  auto me = call("me");
  EXPECT_FALSE(me.ok);
  EXPECT_TRUE(me.text.starts_with("AUTH:")) << me.text;
  ASSERT_TRUE(call("login_start").ok);  // the new server is spoken to, without the old session
  ASSERT_FALSE(other.log().empty());
  for (const auto& r : other.log()) EXPECT_FALSE(r.session) << r.action;

  // A session issued by the new server is used there, and only there.
  set_session_token(*app->svc, other.add_session());
  EXPECT_TRUE(app->svc->session_for(other_host.base_url()));
  EXPECT_FALSE(app->svc->session_for(host.base_url()));
  app.reset();  // closes connections before the second host stops
}

}  // namespace
