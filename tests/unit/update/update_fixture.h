#pragma once
// An application whose `server` is a stand-in host serving the account service and the download
// folder, with helpers to write manifests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "fake_account.h"
#include "fake_downloads.h"
#include "fake_host.h"
#include "support/app_fixture.h"

namespace vel::test {

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start();
    start_app();
  }
  // A fresh application on the same data folder, its server the stand-in host.
  void start_app() {
    app.reset();
    StartupEnv env;
    env.data_dir = dir.path / "data";
    env.client = std::make_shared<http::Client>();
    env.read_session = [](const std::string&) { return std::optional<std::string>(); };
    app = build_app_state(env);
    set_server(host.base_url());
  }
  void TearDown() override {
    downloads.release();
    app.reset();  // closes kept-alive connections before the host stops
  }
  void set_server(const std::string& s) {
    std::unique_lock lk(app->settings_mu);
    app->settings.server = s;
  }
  void manifest(const nlohmann::json& m) { downloads.set_manifest(m.dump()); }
  std::string page() const { return host.base_url() + "/velantra-app/"; }
  Called call(const std::string& name) { return test::call(app, name); }

  TempDir dir;
  fakes::FakeHost host;
  fakes::FakeAccount account{host};
  fakes::FakeDownloads downloads{host};
  AppPtr app;
};

}  // namespace vel::test
