// upd_check through the command table, and the manifest reader behind it, against the stand-in
// download folder.
#include "service_state.h"
#include "update_fixture.h"
#include "update_info.h"

using namespace vel;
using nlohmann::json;

namespace {

using UpdCheck = test::UpdateTest;

// 64 hex digits in mixed case, so that the lower-casing of the digest can be seen.
const std::string kHex = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// One manifest and what two readers make of it. Rows that expect a failure stop after its text and
// leave the rest at the defaults, because the loop does not look at those fields then.
struct Row {
  const char* name;
  std::string body;
  int status = 200;
  // upd_check on this build (no installer entry): the failure text, or v and newer.
  std::string error{};
  // The manifest's text with outer blanks trimmed but otherwise unchanged: "v1.2.1" keeps its v.
  std::string v{};
  bool newer = false;
  // The same manifest read for "macos": the failure text, or the installer fields.
  std::string mac_error{};
  // The last piece of f, empty when f ends in a slash. Without a usable entry it is the default
  // installer name.
  std::string file{};
  uint64_t size = 0;
  std::string sha256{};
  std::string f{};  // url = page + f
};

TEST_F(UpdCheck, ManifestCasesAgainstTheRunningVersion) {
  const std::string big = "18446744073709551615";
  // The largest 64-bit value. A double cannot hold it exactly, so a reader that went through
  // floating point would return another number.
  std::vector<Row> rows = {
      {"blanks, own entry, upper-case digest",
       R"({"v":" 1.3.0 ","mac":{"f":"app/Velantra-1.3.0.dmg","size":123,"sha256":")" + kHex + R"("}})", 200, "",
       "1.3.0", true, "", "Velantra-1.3.0.dmg", 123,
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "app/Velantra-1.3.0.dmg"},
      {"only v, equal with fewer pieces", R"({"v":"1.2"})", 200, "", "1.2", false, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"leading v", R"({"v":"v1.2.1"})", 200, "", "v1.2.1", true, "", "Velantra-macOS.dmg", 0, "", "app/Velantra-macOS.dmg"},
      {"numbers not letters", R"({"v":"1.10.0"})", 200, "", "1.10.0", true, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"pre-release ignored", R"({"v":"1.2.0-beta"})", 200, "", "1.2.0-beta", false, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"fourth piece", R"({"v":"1.2.0.1"})", 200, "", "1.2.0.1", true, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"older", R"({"v":"1.1.9"})", 200, "", "1.1.9", false, "", "Velantra-macOS.dmg", 0, "", "app/Velantra-macOS.dmg"},
      {"upper-case V spoils", R"({"v":"V2.0"})", 200, "", "V2.0", false, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"blank inside a piece", R"({"v":"1.3 .0"})", 200, "", "1.3 .0", false, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"dates and notes pass", R"({"v":"2","date":"2024-05-01","notes":"Sửa lỗi <b>"})", 200, "", "2", true, "",
       "Velantra-macOS.dmg", 0, "", "app/Velantra-macOS.dmg"},
      {"entry not an object", R"({"v":"2","mac":"app/x.dmg"})", 200, "", "2", true, "", "Velantra-macOS.dmg", 0, "",
       "app/Velantra-macOS.dmg"},
      {"largest size", R"({"v":"2","mac":{"size":)" + big + "}}", 200, "", "2", true, "", "Velantra-macOS.dmg",
       UINT64_MAX, "", "app/Velantra-macOS.dmg"},
      {"f ending in /", R"({"v":"2","mac":{"f":"app/"}})", 200, "", "2", true, "", "", 0, "", "app/"},
      {"win never read for macos", R"({"v":"2","win":{"f":"../x.exe","size":-1}})", 200, "", "2", true, "",
       "Velantra-macOS.dmg", 0, "", "app/Velantra-macOS.dmg"},
      {"v a number", R"({"v":1.3})", 200, "Trang tải chưa ghi phiên bản."},
      {"v blank", R"({"v":" \u3000 "})", 200, "Trang tải chưa ghi phiên bản."},
      {"no v", R"({"mac":{}})", 200, "Trang tải chưa ghi phiên bản."},
      {"top level an array", R"(["1.3.0"])", 200, "Trang tải chưa ghi phiên bản."},
      {"404", "not here", 404, "Trang tải báo lỗi 404"},
      {"HTML with 200", "<!doctype html><p>Bảo trì</p>", 200, "Trang tải trả về dữ liệu không đọc được."},
      {"a key twice", R"({"v":"1.3.0","v":"9"})", 200, "Trang tải trả về dữ liệu không đọc được."},
  };
  // Climbing paths, an absolute path, a full address and a backslash are refused. The four
  // backslashes are two in the JSON and one in the parsed value. Only the macos read fails;
  // upd_check still answers, since this build reads no installer entry.
  for (const char* bad : {"../x.dmg", "app/../../x", "/etc/x.dmg", "https://evil.example/x.dmg", "app\\\\x.dmg"})
    rows.push_back({"refused path", R"({"v":"2","mac":{"f":")" + std::string(bad) + R"("}})", 200, "", "2", true,
                    "Đường dẫn bộ cài không hợp lệ."});
  // A bad size does not fail the manifest, it only becomes 0. 123.0 and 1e3 are whole in value but
  // not written as integers, and the last number is one above the 64-bit maximum.
  for (const char* size : {"-5", "1.5", "123.0", "1e3", "18446744073709551616"})
    rows.push_back({"size not a whole number", R"({"v":"2","mac":{"size":)" + std::string(size) + "}}", 200, "", "2",
                    true, "", "Velantra-macOS.dmg", 0, "", "app/Velantra-macOS.dmg"});

  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + ": " + r.body);
    // Replaces the previous row's manifest, so the rows do not depend on their order.
    downloads.set_manifest(r.body, r.status);
    auto c = call("upd_check");
    if (!r.error.empty()) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(c.text, r.error);
      // The macos read is left out for these rows, as they name no expectation for it.
      continue;
    }
    ASSERT_TRUE(c.ok) << c.text;
    // Parsed only once the reply is known to be good: the HTML row would throw here, and value()
    // needs an object. Date and notes come straight from the body, so the rows need not repeat
    // them.
    auto m = json::parse(r.body);
    nlohmann::ordered_json want = {{"v", r.v},
                 {"cur", "1.2.0"},
                 {"date", m.value("date", "")},
                 {"notes", m.value("notes", "")},
                 {"newer", r.newer},
                 {"url", ""},
                 {"file", ""},
                 {"size", 0},
                 {"sha256", ""},
                 {"page", page()}};
    EXPECT_EQ(c.json(), want);

    // Reads the same manifest again without the command table, naming the system directly, so the
    // installer rules can be tested on a build that has no installer entry.
    auto mac = update::fetch_update_info(host.base_url(), "1.2.0", "macos", app->svc->client());
    if (!r.mac_error.empty()) {
      ASSERT_FALSE(mac);
      EXPECT_EQ(mac.error().message(), r.mac_error);
      continue;
    }
    ASSERT_TRUE(mac) << mac.error().message();
    // Built from f and not from file, because file has lost the folders: "app/win/V.exe" gives
    // only "V.exe".
    EXPECT_EQ(mac->url, page() + r.f);
    EXPECT_EQ(mac->file, r.file);
    EXPECT_EQ(mac->size, r.size);
    EXPECT_EQ(mac->sha256, r.sha256);
  }
}

TEST_F(UpdCheck, ReplyKeysInOrder) {
  // The keys stand in another order than in the expected reply, so an order copied from the
  // manifest would fail.
  downloads.set_manifest(R"({"notes":"n","v":"1.3.0","date":"d"})");
  auto c = call("upd_check");
  ASSERT_TRUE(c.ok) << c.text;
  // Compares the raw text, since a parsed object would not show the order of the keys.
  EXPECT_EQ(c.text, R"({"v":"1.3.0","cur":"1.2.0","date":"d","notes":"n","newer":true,"url":"","file":"",)"
                    R"("size":0,"sha256":"","page":")" + page() + R"("})");
}

TEST_F(UpdCheck, EachSystemReadsItsOwnEntry) {
  manifest({{"v", "1.3.0"},
            {"mac", {{"f", "app/V.dmg"}, {"size", 10}, {"sha256", "AA"}}},
            {"win", {{"f", "app/win/V.exe"}, {"size", 20}, {"sha256", "BB"}}},
            {"linux", {{"f", "app/V.tar"}, {"size", 30}}}});
  // What fetch_update_info should report for one system name, with url written out in full because
  // it may be empty.
  struct Want {
    const char* os;
    std::string url, file;
    uint64_t size;
    std::string sha;
  };
  // linux has an entry in the manifest but gets empty fields all the same, and "MacOS" shows that
  // the name is matched by case. Neither is an error: the version part of the answer still stands.
  // The digest "AA" comes back as "aa".
  for (const auto& w : {Want{"macos", page() + "app/V.dmg", "V.dmg", 10, "aa"},
                        Want{"windows", page() + "app/win/V.exe", "V.exe", 20, "bb"},
                        Want{"linux", "", "", 0, ""}, Want{"MacOS", "", "", 0, ""}}) {
    SCOPED_TRACE(w.os);
    auto u = update::fetch_update_info(host.base_url(), "1.2.0", w.os, app->svc->client());
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->url, w.url);
    EXPECT_EQ(u->file, w.file);
    EXPECT_EQ(u->size, w.size);
    EXPECT_EQ(u->sha256, w.sha);
  }
}

TEST_F(UpdCheck, AddressRules) {
  manifest({{"v", "1.3.0"}});
  // Trailing slashes go; the changing query keeps caches from answering.
  set_server(host.base_url() + "//");
  // Succeeds only if the two extra slashes are dropped before the manifest path is joined on.
  auto c = call("upd_check");
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(c.json()["page"], page());
  auto log = downloads.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "app.json");
  ASSERT_TRUE(log[0].query.starts_with("t="));
  // Skips the two characters of "t=". The number has to be past 1700000000, as the current Unix
  // time in seconds is.
  EXPECT_GT(std::stoll(log[0].query.substr(2)), 1700000000);

  // Plain http elsewhere than this machine is refused before anything is sent.
  set_server("http://downloads.example.com");
  c = call("upd_check");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.text, "Không kết nối được trang tải: địa chỉ http://downloads.example.com/velantra-app/app.json không dùng https");

  for (const char* s : {"http://127.0.0.1:1", "https://"}) {
    set_server(s);
    c = call("upd_check");
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.text.starts_with("Không kết nối được trang tải: ")) << c.text;
  }
  EXPECT_EQ(downloads.log().size(), 1u);
}

TEST_F(UpdCheck, NoCredentialTravelsSignedInOrNot) {
  manifest({{"v", "1.3.0"}});
  // This call must come before the token is set, or the signed-out case would not be covered.
  ASSERT_TRUE(call("upd_check").ok);  // signed out
  // From here on the service has a session that it could attach to a request.
  set_session_token(*app->svc, account.add_session());
  auto c = call("upd_check");
  ASSERT_TRUE(c.ok) << c.text;
  auto log = downloads.log();
  // Exactly one request for each call, so the loop below sees both the signed-out and the
  // signed-in one.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.headers.count("x-mb-velt"), 0u);
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.count("cookie"), 0u);
  }
}

// The manifest answers after 3 s: a 1 s limit fails where the default would wait.
TEST_F(UpdCheck, TimeLimitIsTheCallersLimit) {
  manifest({{"v", "1.3.0"}});
  downloads.set_manifest_delay(std::chrono::milliseconds(3000));
  // The limit is passed as the last argument; the other calls in these tests leave it out and use
  // the default.
  auto u = update::fetch_update_info(host.base_url(), "1.2.0", "macos", app->svc->client(), std::chrono::seconds(1));
  ASSERT_FALSE(u);
  // Running out of time is reported with the same opening words as a failed connection.
  EXPECT_TRUE(u.error().message().starts_with("Không kết nối được trang tải: ")) << u.error().message();
  // 20 s is well above the 3 s delay, so the failure above comes from the 1 s argument and not
  // from the default.
  EXPECT_EQ(update::kManifestLimit, std::chrono::seconds(20));
}

}  // namespace
