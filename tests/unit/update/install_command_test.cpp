// upd_install on this build: the check runs, and the installation stops before anything is made
// or downloaded, with the application left running.
#include "update_fixture.h"

using namespace vel;

namespace {

using UpdInstallHere = test::UpdateTest;

TEST_F(UpdInstallHere, StopsWithoutAnInstallerForThisSystem) {
  const std::string digest(64, 'a');
  struct Row {
    const char* v;
    const char* want;
  } rows[] = {
      {"1.3.0", "Chưa có bộ cài cho hệ điều hành này."},
      {"1.2.0", "Bạn đang dùng bản mới nhất (1.2.0)."},
      {"1.1", "Bạn đang dùng bản mới nhất (1.2.0)."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.v);
    // Even a complete macOS entry is not for this system.
    manifest({{"v", r.v}, {"mac", {{"f", "app/V.dmg"}, {"size", 3}, {"sha256", digest}}}});
    downloads.add_file("app/V.dmg", "abc");
    auto c = call("upd_install");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.text, r.want);
    EXPECT_FALSE(app->quitting.load());
    EXPECT_FALSE(app->updating.load());
  }
  EXPECT_EQ(downloads.requests_of("app/V.dmg"), 0u);
}

TEST_F(UpdInstallHere, CheckFailureIsThePlainText) {
  downloads.set_manifest("{}", 500);
  auto c = call("upd_install");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.text, "Trang tải báo lỗi 500");
}

}  // namespace
