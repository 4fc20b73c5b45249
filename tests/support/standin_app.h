#pragma once
// A real App whose Google calls and sign-in go to the stand-in servers in this process: Drive
// and Photos on one host, a session from the stand-in account service. Commands are called
// through the table, as the page calls them (`test::call`).
#include <cstdlib>
#include <optional>

#include "client.h"
#include "fake_account.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "startup.h"
#include "support/app_fixture.h"

namespace vel::test {

class StandinApp : public ::testing::Test {
 protected:
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  fakes::FakeAccount account{host};
  TempDir dir;
  AppPtr app;

  void SetUp() override {
    drive.mount(host.server());
    host.start();
    ::setenv("VELANTRA_DRIVE_BASE", host.base_url().c_str(), 1);
    ::setenv("VELANTRA_PHOTOS_BASE", host.base_url().c_str(), 1);
    StartupEnv env;
    env.data_dir = dir.path;
    env.client = std::make_shared<http::Client>();
    env.read_session = [](const std::string&) { return std::optional<std::string>(); };
    app = build_app_state(env);
    app->svc->set_server(host.base_url());
    set_session_token(*app->svc, account.add_session());
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("VELANTRA_DRIVE_BASE");
    ::unsetenv("VELANTRA_PHOTOS_BASE");
  }
};

}  // namespace vel::test
