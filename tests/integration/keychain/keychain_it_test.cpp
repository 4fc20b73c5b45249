// The session token in the desktop's Secret Service, across restarts of the application.
#include <gtest/gtest.h>

#include "client.h"
#include "fake_account.h"
#include "keychain.h"
#include "platform.h"
#include "settings.h"
#include "signin.h"
#include "startup.h"
#include "support/app_fixture.h"

using namespace vel;

namespace {

TEST(SecretServiceKeychain, StoresReplacesReadsAndDeletesOneItem) {
  auto item = platform::keychain_entry(kDefaultServer);
  ASSERT_TRUE(item->remove());  // a missing item is not an error
  EXPECT_FALSE(item->get());
  EXPECT_FALSE(platform::read_keychain_token(kDefaultServer));

  ASSERT_TRUE(item->set("S-1")) << item->set("S-1").error().message();
  EXPECT_EQ(item->get().value(), "S-1");
  ASSERT_TRUE(item->set("S-2 phiên"));
  // Another handle on the same service and account sees the one item; another account does not.
  EXPECT_EQ(platform::secret_service_keychain(platform::kAppId, "marbeck")->get().value(), "S-2 phiên");
  EXPECT_FALSE(platform::secret_service_keychain(platform::kAppId, "other")->get());
  EXPECT_EQ(platform::read_keychain_token(kDefaultServer), "S-2 phiên");
  // Another server's session is an item of its own.
  EXPECT_FALSE(platform::read_keychain_token("http://127.0.0.1:1"));

  // An empty secret reads as signed out.
  ASSERT_TRUE(item->set(""));
  EXPECT_FALSE(platform::read_keychain_token(kDefaultServer));

  platform::forget_keychain_token(kDefaultServer);
  EXPECT_FALSE(item->get());
  platform::forget_keychain_token(kDefaultServer);
}

TEST(SecretServiceKeychain, SessionSurvivesARestart) {
  fakes::FakeHost host;
  fakes::FakeAccount account(host);
  host.start();
  mb::set_url_opener([](const std::string&) { return true; });
  test::TempDir dir;
  auto client = std::make_shared<http::Client>();
  auto start_app = [&] {
    StartupEnv env = default_startup_env();
    env.data_dir = dir.path;
    env.client = client;
    env.server = host.base_url();
    return build_app_state(env);
  };

  auto app = start_app();
  ASSERT_FALSE(session_token(*app->svc));
  ASSERT_TRUE(test::call(app, "login_start").ok);
  account.approve(account.last_device_code());
  auto poll = test::call(app, "login_poll", {{"dc", account.last_device_code()}});
  ASSERT_TRUE(poll.ok) << poll.text;
  auto token = session_token(*app->svc);
  ASSERT_TRUE(token);

  app = start_app();
  EXPECT_EQ(session_token(*app->svc), token);
  auto me = test::call(app, "me");
  EXPECT_TRUE(me.ok) << me.text;

  ASSERT_EQ(test::call(app, "logout").text, "null");
  app = start_app();
  EXPECT_FALSE(session_token(*app->svc));
  app.reset();
  client.reset();
  mb::set_url_opener(nullptr);
}

}  // namespace
