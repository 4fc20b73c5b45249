#pragma once
// A real App in a temporary data folder with a local folder and a NAS folder; pairs are saved
// and run through the command table, and judged by the files both folders end up holding.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "fs_util.h"
#include "nas_copy.h"
#include "pair_state.h"
#include "support/app_fixture.h"
#include "sync_cmds.h"
#include "unit/jobs/temp_tree.h"

namespace vel::test {

namespace fs = std::filesystem;

class SyncTest : public ::testing::Test {
 protected:
  vel::testing::TempTree t;
  fs::path data = t.mkdir("data");
  fs::path local = t.mkdir("may/Ảnh");
  fs::path nas = t.mkdir("nas/Ảnh");
  AppPtr app;

  void SetUp() override {
    StartupEnv env;
    env.data_dir = data;
    app = build_app_state(env);
  }
  void TearDown() override {
    if (app) app->registry->cancel_all();
    std::vector<TaskPtr> all;
    {
      std::lock_guard lk(app->registry->mu);
      all = app->registry->tasks;
    }
    for (auto& task : all) wait_final(task);
  }

  static void wait_final(const TaskPtr& task) {
    for (int i = 0; i < 60000 && !is_final(task->get_status()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(is_final(task->get_status())) << task->get_stage();
  }

  nlohmann::json dest() const { return {{"t", "nas"}, {"path", nas.string()}}; }

  std::string save_pair(const std::string& mode, bool del, const nlohmann::json& d = nullptr,
                        const std::string& id = "") {
    nlohmann::json p = {{"id", id},     {"name", "Ảnh"}, {"local", local.string()}, {"dest", d.is_null() ? dest() : d},
                        {"mode", mode}, {"del", del}};
    auto r = call(app, "sync_save", {{"pair", p}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? r.json().get<std::string>() : "";
  }

  TaskPtr start(const std::string& id) {
    auto r = call(app, "sync_run", {{"id", id}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? app->registry->find(r.json().get<uint64_t>()) : nullptr;
  }

  // Runs the pair to its end and gives back the task's stage (the summary, or "Lỗi: ...").
  std::string run(const std::string& id) {
    TaskPtr task = start(id);
    if (!task) return "";
    wait_final(task);
    return task->get_stage();
  }

  std::string msg(const std::string& id) {
    std::lock_guard lk(app->pairs_mu);
    for (const Pair& p : app->pairs)
      if (p.id == id) return p.msg;
    return "?";
  }

  State state(const std::string& id) { return load_state(state_path(data / "sync", id)); }

  // Writes a file with a fixed modification time (seconds after a fixed day).
  static fs::path put(const fs::path& root, const std::string& rel, const std::string& bytes, int64_t age = 0) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file_atomic(p, bytes));
    EXPECT_TRUE(set_file_mtime(p, 1'700'000'000 + age));
    return p;
  }

  // Every file below a root (the trash folder included) as relative path -> bytes.
  static std::map<std::string, std::string> files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = vel::testing::TempTree::read(e.path());
    return out;
  }

  // The files of one trash folder of a root, whatever its stamp, as relative path -> bytes.
  static std::map<std::string, std::string> trashed(const fs::path& root) {
    std::map<std::string, std::string> out;
    fs::path trash = root / kTrashDirName;
    if (!fs::exists(trash)) return out;
    for (auto& stamp : fs::directory_iterator(trash))
      for (auto& [rel, bytes] : files(stamp.path())) out[rel] = bytes;
    return out;
  }
  static std::map<std::string, std::string> live(const fs::path& root) {
    auto all = files(root);
    std::erase_if(all, [](const auto& kv) { return kv.first.starts_with(kTrashDirName); });
    return all;
  }

  // Holds every run at its permit until released.
  struct PermitHold {
    std::shared_ptr<rt::Semaphore> sem;
    uint64_t n;
    PermitHold(App& a) : sem(a.registry->semaphore), n(a.registry->permit_total.load()) {
      EXPECT_TRUE(sem->acquire(rt::CancelToken(), n));
    }
    void release() {
      if (n) sem->release(n);
      n = 0;
    }
    ~PermitHold() { release(); }
  };
};

}  // namespace vel::test
