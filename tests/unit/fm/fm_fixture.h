#pragma once
// The Drive manager's commands called through the command table, as the page calls them, against
// the stand-in Drive with tokens from the stand-in account service.
#include <cstdlib>

#include "client.h"
#include "fake_account.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "startup.h"
#include "support/app_fixture.h"

namespace vel::fm_test {

using fakes::Fault;
using nlohmann::json;

class FmCommand : public ::testing::Test {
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

  test::Called call(const std::string& name, json args) {
    if (!args.contains("k")) args["k"] = "g1";
    return test::call(app, name, args);
  }

  // Requests that reached Drive (account service calls are not in this log).
  std::vector<fakes::LoggedRequest> sent(const std::string& method = {}) const {
    std::vector<fakes::LoggedRequest> out;
    for (auto& r : drive.log())
      if (method.empty() || r.method == method) out.push_back(r);
    return out;
  }

  // A 404 for every request of `method` on one item (and what lies below its path).
  void refuse(const std::string& method, const std::string& id, int times = 1) {
    drive.push_fault(Fault::status_code(404, {}, times).on(method, "/drive/v3/files/" + id));
  }

  static std::vector<std::string> names(const test::Called& c) {
    std::vector<std::string> out;
    for (const auto& i : c.json()) out.push_back(i["name"]);
    return out;
  }
};

inline const std::string kNotFound =
    "Không tìm thấy tệp / thư mục trên Google (có thể đã bị xoá hoặc không có quyền).";

}  // namespace vel::fm_test
