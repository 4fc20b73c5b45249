/*
 * Drives the application's commands through the same table the page uses and checks both the reply
 * and what the call leaves behind: settings file, session, task states and semaphore permits.
 * Tests that need state build a real App in a temporary folder of their own, so neither settings
 * nor tasks carry over between them. The text helpers for replies and errors are tested directly,
 * without an App. Some tests also change App state from outside and call again, to show that a
 * reply follows the current state.
 */
#include "fs_util.h"
#include "reply_text.h"
#include "support/app_fixture.h"
#include <thread>

using namespace vel;
using vel::test::call;

namespace {
// Only the data folder is set, and the other start-up inputs keep their StartupEnv defaults.
// Calling it again on the same folder acts as a restart that reads the cfg.json left there.
AppPtr make_app(const std::filesystem::path& dir) {
  StartupEnv env;
  env.data_dir = dir;
  return build_app_state(env);
}
}  // namespace

TEST(Commands, NamesMatchExactly) {
  test::TempDir d;
  auto app = make_app(d.path);
  // Wrong case, a trailing space, an added character and an empty name must all miss. For a miss,
  // `call` returns without waiting on the reply, so these cases cannot hang.
  for (const char* unknown : {"ME", "me ", "boot1", "Boot", "abcdefghijklm", "", "fm_emptytrash"})
    EXPECT_FALSE(call(app, unknown).handled) << unknown;
  EXPECT_TRUE(call(app, "boot").handled);
  // A command of the table answers even before its area is built, and never with a made-up success.
  auto me = call(app, "me");
  EXPECT_TRUE(me.handled);
}

TEST(Commands, BootReply) {
  test::TempDir d;
  auto app = make_app(d.path);
  // An argument the command does not know must not make it fail.
  auto r = call(app, "boot", {{"unknown", 1}});
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  std::vector<std::string> keys;
  // The reply is parsed as ordered JSON, so this list keeps the order in which members were
  // written and the comparison below checks order as well as names.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ver", "signed", "cfg", "os"}));
  EXPECT_EQ(j["ver"], "1.2.0");
  EXPECT_EQ(j["signed"], false);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["cfg"].begin().key(), "threads");
  set_session_token(*app->svc, std::string("tok"));
  EXPECT_EQ(call(app, "boot").json()["signed"], true);
  set_session_token(*app->svc, std::nullopt);
  EXPECT_EQ(call(app, "boot").json()["signed"], false);
}

// The page gets every answer in ASCII alone, meaning the same as the command's own text.
TEST(Commands, ReplyTextIsAsciiAndMeansTheSame) {
  struct Case {
    std::string json_text, ascii;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["tệp","é \"x\" \u00e9"])", R"(["t\u1ec7p","\u00e9 \"x\" \u00e9"])"},
           {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
           {"\"a\xFF" "b\xE1\x80\"", R"("a\ufffdb\ufffd")"},
           {R"({"n":1.5e3,"s":null})", R"({"n":1.5e3,"s":null})"},
       }) {
    std::string out;
    cmd::append_ascii_json(out, c.json_text);
    EXPECT_EQ(out, c.ascii) << c.json_text;
  }
  std::string ok = cmd::reply_text(cmd::ok(nlohmann::json{{"name", "Nhiều tệp 😀"}}));
  std::string err = cmd::reply_text(cmd::failed("Không tải được"));
  // The cast matters where char is signed: a byte such as 0xE1 would be negative there and pass
  // the comparison.
  for (const auto& t : {ok, err})
    for (char ch : t) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << t;
  EXPECT_EQ(nlohmann::json::parse(ok), (nlohmann::json{{"ok", {{"name", "Nhiều tệp 😀"}}}}));
  EXPECT_EQ(nlohmann::json::parse(err), (nlohmann::json{{"err", "Không tải được"}}));
}

TEST(Commands, OpenUrlRefusesAnythingButWebLinks) {
  test::TempDir d;
  auto app = make_app(d.path);
  for (const char* url : {"HTTP://x.vn", "ftp://x.vn", "file:///etc/passwd", "javascript:alert(1)", " https://x"}) {
    auto r = call(app, "open_url", {{"url", url}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Liên kết không hợp lệ") << url;
  }
  auto missing = call(app, "open_url", nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("open_url"), std::string::npos);
  EXPECT_NE(missing.text.find("url"), std::string::npos);
}

TEST(Commands, ErrorTexts) {
  Error auth("Phiên đăng nhập đã hết hạn", ErrorKind::AuthLost);
  EXPECT_EQ(cmd::error_text(auth), "AUTH:Phiên đăng nhập đã hết hạn");
  // Wrapping replaces the text but keeps the error kind, so the AUTH: prefix survives.
  EXPECT_EQ(cmd::error_text(auth.wrap("Không liệt kê được")), "AUTH:Không liệt kê được");
  EXPECT_EQ(cmd::plain_error_text(auth), "Phiên đăng nhập đã hết hạn");
  EXPECT_EQ(cmd::error_text(Error("x", ErrorKind::Fatal)), "x");
}

TEST(Commands, CommandsNeedingStateRefuseBeforeStartUp) {
  // The name is in the table, so the call counts as handled, but with no App it must answer with a
  // failure.
  auto r = call(nullptr, "tasks");
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
}

TEST(Commands, QuitCancelsEveryTaskAndExits) {
  test::TempDir d;
  auto app = make_app(d.path);
  // Starts at -1 so that a final 0 proves the exit hook ran.
  int code = -1;
  cmd::shell_hooks().exit_app = [&](int c) { code = c; };
  auto a = add_task(*app->registry, "up", "a", "d", 4, false);
  auto b = add_task(*app->registry, "down", "b", "d", 4, false);
  b->set_status(TaskStatus::Paused);
  EXPECT_FALSE(close_allowed(*app));
  auto r = call(app, "quit");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(a->cancel.is_cancelled());
  EXPECT_TRUE(b->cancel.is_cancelled());
  EXPECT_TRUE(close_allowed(*app));
  // The hook captures the local `code` by reference, so it must be cleared before this test
  // returns.
  cmd::shell_hooks().exit_app = nullptr;
}

TEST(CloseGuard, RefusesOnlyWhileWorkIsActive) {
  test::TempDir d;
  auto app = make_app(d.path);
  EXPECT_TRUE(close_allowed(*app));
  auto t = add_task(*app->registry, "up", "a", "d", 4, false);
  // The first element names std::pair because the list's type is deduced from it; the bare braces
  // after it could not supply one.
  for (auto [st, allowed] : {std::pair{TaskStatus::Queued, false}, {TaskStatus::Running, false},
                             {TaskStatus::Paused, false}, {TaskStatus::Done, true},
                             {TaskStatus::Failed, true}, {TaskStatus::Cancelled, true}}) {
    t->set_status(st);
    EXPECT_EQ(close_allowed(*app), allowed) << status_text(st);
  }
}

TEST(Commands, CfgSetStoresNormalisedRecordAndFile) {
  test::TempDir d;
  auto app = make_app(d.path);
  set_session_token(*app->svc, std::string("keep-me"));
  auto r = call(app, "cfg_set", {{"cfg", {{"threads", 2}, {"server", " http://127.0.0.1:9/ "}, {"level", 7}}}});
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  EXPECT_EQ(j["threads"], 8);
  EXPECT_EQ(j["level"], 7);
  EXPECT_EQ(j["max_tasks"], 3);  // missing members take their defaults
  EXPECT_EQ(app->svc->server(), "http://127.0.0.1:9");
  // The session belongs to the server that issued it: another address starts signed out.
  EXPECT_EQ(session_token(*app->svc), std::nullopt);
  auto text = read_file(d.path / "cfg.json");
  ASSERT_TRUE(text);
  auto stored = read_settings_text(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, 7u);
  EXPECT_EQ(stored->server, "http://127.0.0.1:9");

  // One value of the wrong type refuses the whole record, so level stays 7.
  auto bad = call(app, "cfg_set", {{"cfg", {{"threads", "8"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(app->settings_copy().level, 7u);

  // A record that cannot be written is a failure the page shows, not a silent loss at next start.
  std::filesystem::remove(d.path / "cfg.json");
  // A folder in the file's place makes the save fail even for root, which file permissions would
  // not.
  std::filesystem::create_directory(d.path / "cfg.json");
  auto unsaved = call(app, "cfg_set", {{"cfg", {{"level", 3}, {"server", "http://127.0.0.1:9"}}}});
  EXPECT_FALSE(unsaved.ok);
  EXPECT_TRUE(unsaved.text.starts_with("Không lưu được cài đặt: ")) << unsaved.text;
}

// A path setting holding NUL would name to the system only the part before it: set through the
// page or found in cfg.json at start, it ends unset.
TEST(Commands, APathSettingHoldingNulEndsUnset) {
  test::TempDir d;
  // The explicit length 2 keeps the NUL and the x after it; without it the string would end at the
  // NUL.
  const std::string bad = d.path.string() + std::string("\0x", 2);
  {
    auto app = make_app(d.path);
    auto r = call(app, "cfg_set", {{"cfg", {{"temp_dir", bad}, {"rar_path", bad}, {"level", 4}}}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.json()["temp_dir"], "");
    EXPECT_EQ(r.json()["rar_path"], "");
    EXPECT_EQ(r.json()["level"], 4);
    auto stored = read_settings_text(*read_file(d.path / "cfg.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->temp_dir, "");
    EXPECT_EQ(stored->rar_path, "");
  }
  // Here rar_path has nothing after its NUL and must still end unset, while level 6 survives: a
  // bad path does not discard the rest of the record.
  ASSERT_TRUE(write_file_atomic(d.path / "cfg.json", R"({"temp_dir":"/tmp\u0000x","rar_path":"/usr/bin/rar\u0000","level":6})"));
  auto app = make_app(d.path);
  const Settings s = app->settings_copy();
  EXPECT_EQ(s.temp_dir, "");
  EXPECT_EQ(s.rar_path, "");
  EXPECT_EQ(s.level, 6u);
}

TEST(Commands, CfgSetChangesTaskPermits) {
  test::TempDir d;
  auto app = make_app(d.path);
  // This reference is used across every cfg_set below, so the test relies on the semaphore being
  // resized in place.
  auto& sem = *app->registry->semaphore;
  EXPECT_EQ(sem.available(), 3u);
  ASSERT_TRUE(call(app, "cfg_set", {{"cfg", {{"max_tasks", 5}}}}).ok);
  EXPECT_EQ(sem.available(), 5u);
  // Five tasks hold their permits; lowering to 2 withdraws three as they end.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sem.try_acquire());
  // The call returns while all five permits are held, so the withdrawal of 5 - 2 = 3 is left
  // waiting. The loop below delays the releases until that waiter is queued, so the result does
  // not hang on thread timing.
  ASSERT_TRUE(call(app, "cfg_set", {{"cfg", {{"max_tasks", 2}}}}).ok);
  while (sem.waiting() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) sem.release();
  EXPECT_FALSE(sem.try_acquire());  // the three returned permits went to the withdrawal
  sem.release();
  sem.release();
  EXPECT_EQ(sem.available(), 2u);
  // Raising the limit needs no wait: with nothing held, 2 becomes 4 at once.
  ASSERT_TRUE(call(app, "cfg_set", {{"cfg", {{"max_tasks", 4}}}}).ok);
  EXPECT_EQ(sem.available(), 4u);
  EXPECT_EQ(app->registry->permit_total.load(), 4u);
}
