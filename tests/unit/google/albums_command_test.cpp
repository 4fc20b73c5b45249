// The albums command through the command table, with tokens from the stand-in account service
// and Photos served on the same host.
#include <cstdlib>

#include "client.h"
#include "fake_account.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "startup.h"
#include "support/app_fixture.h"

using namespace vel;
using fakes::Fault;
using nlohmann::json;

namespace {

class AlbumsCommand : public ::testing::Test {
 protected:
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  fakes::FakeAccount account{host};
  test::TempDir dir;
  AppPtr app;

  void SetUp() override {
    drive.mount(host.server());
    host.start();
    ::setenv("VELANTRA_DRIVE_BASE", host.base_url().c_str(), 1);
    ::setenv("VELANTRA_PHOTOS_BASE", host.base_url().c_str(), 1);
    StartupEnv env;
    env.data_dir = dir.path;
    env.client = std::make_shared<http::Client>();
    env.server = host.base_url();
    app = build_app_state(env);
    set_session_token(*app->svc, account.add_session());
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("VELANTRA_DRIVE_BASE");
    ::unsetenv("VELANTRA_PHOTOS_BASE");
  }
};

TEST_F(AlbumsCommand, ListsOnlyTheApplicationsAlbumsInOrder) {
  drive.add_album("Của người dùng", false);
  std::string a = drive.add_album("Hè 2024");
  std::string b = drive.add_album("Tết");
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"([{"id":")" + a + R"(","title":"Hè 2024","mediaItemsCount":0},{"id":")" + b +
                        R"(","title":"Tết","mediaItemsCount":0}])");
  auto log = drive.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/albums?pageSize=50&excludeNonAppCreatedData=true");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer G-g1-1");
}

TEST_F(AlbumsCommand, RefusedTokenIsFetchedAgainFromTheService) {
  drive.add_album("Một");
  ASSERT_TRUE(test::call(app, "albums", {{"k", "g1"}}).ok);  // caches G-g1-1
  drive.clear_log();
  drive.push_fault(Fault::status_code(401));
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto log = drive.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer G-g1-1");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer G-g1-2");
  EXPECT_EQ(account.tokens_issued(), 2);
}

TEST_F(AlbumsCommand, LostSessionSendsThePageToSignIn) {
  account.expire_sessions();
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("AUTH:", 0), 0u) << r.text;
  EXPECT_TRUE(drive.log().empty());
}

TEST_F(AlbumsCommand, GoogleFailureIsTheReplyText) {
  drive.push_fault(Fault::status_code(403, R"({"error":{"message":"Photos Library API has not been used in project 1"}})"));
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Photos Library API chưa được bật", 0), 0u) << r.text;
}

}  // namespace
