#pragma once
// A real App wired to the stand-in account service and Drive/Photos server on one host; uploads
// are started through the command table and judged by what the server ended up holding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "client.h"
#include "fake_account.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "support/app_fixture.h"
#include "support/random_file.h"
#include "task.h"
#include "text.h"

namespace vel::test {

namespace fs = std::filesystem;

class UploadTest : public ::testing::Test {
 protected:
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  std::unique_ptr<fakes::FakeAccount> account;
  TempDir data, src, temp;
  AppPtr app;

  void SetUp() override {
    drive.mount(host.server());
    account = std::make_unique<fakes::FakeAccount>(host);
    host.start();
    ::setenv("VELANTRA_DRIVE_BASE", host.base_url().c_str(), 1);
    ::setenv("VELANTRA_PHOTOS_BASE", host.base_url().c_str(), 1);
    std::string session = account->add_session();
    StartupEnv env;
    env.data_dir = data.path;
    env.client = std::make_shared<http::Client>();
    env.server = host.base_url();
    env.read_session = [session](const std::string&) { return std::optional<std::string>(session); };
    app = build_app_state(env);
    std::unique_lock lk(app->settings_mu);
    app->settings.temp_dir = temp.path.string();
  }

  void TearDown() override {
    if (app) app->registry->cancel_all();
    // Every task must have ended before the server goes away.
    for (auto& t : tasks()) wait_final(t);
    app.reset();
  }

  std::vector<TaskPtr> tasks() {
    std::lock_guard lk(app->registry->mu);
    return app->registry->tasks;
  }

  static void wait_final(const TaskPtr& t) {
    for (int i = 0; i < 60000 && !is_final(t->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(is_final(t->get_status())) << t->get_stage();
  }

  // Starts an upload through the command table and waits for its end.
  TaskPtr upload(const nlohmann::json& rq, const nlohmann::json& threads = nullptr, const std::string& kind = "up") {
    auto c = call(app, "start_upload", {{"rq", rq}, {"kind", kind}, {"threads", threads}});
    EXPECT_TRUE(c.ok) << c.text;
    if (!c.ok) return nullptr;
    TaskPtr t = app->registry->find(c.json().get<uint64_t>());
    wait_final(t);
    return t;
  }

  static nlohmann::json drive_dest(const std::string& id = "") {
    return {{"t", "drive"}, {"k", "k1"}, {"id", id}, {"path", ""}};
  }

  void set_skip_dup(bool on) {
    std::unique_lock lk(app->settings_mu);
    app->settings.skip_dup = on;
  }

  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path p = src.path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }

  // `size` bytes of a pseudo-random sequence seeded by `seed`.
  fs::path write_random(const std::string& rel, uint64_t size, uint64_t seed = 1) {
    fs::path p = src.path / rel;
    write_random_file(p, size, seed);
    return p;
  }

  static std::string md5_of(const fs::path& p) { return fakes::file_md5(p); }

  // The server's files below a folder as "a/b/c.jpg" -> file, failing on a name given twice.
  std::map<std::string, fakes::DriveFile> tree(const std::string& folder, const std::string& prefix = "") {
    std::map<std::string, fakes::DriveFile> out;
    for (const auto& f : drive.children(folder)) {
      std::string rel = prefix.empty() ? f.name : prefix + "/" + f.name;
      if (f.is_folder()) {
        out.merge(tree(f.id, rel));
      } else {
        EXPECT_FALSE(out.count(rel)) << rel << " is on the server twice";
        out[rel] = f;
      }
    }
    return out;
  }

  size_t count_requests(const std::string& method, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : drive.log())
      if (r.method == method && r.path.rfind(prefix, 0) == 0 && r.status >= 200 && r.status < 300) ++n;
    return n;
  }

  // The files below the work folders of this test's temporary folder.
  size_t work_entries() const {
    fs::path w = temp.path / "velantra";
    if (!fs::exists(w)) return 0;
    return size_t(std::distance(fs::directory_iterator(w), fs::directory_iterator()));
  }
};

}  // namespace vel::test
