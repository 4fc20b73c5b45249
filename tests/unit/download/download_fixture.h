#pragma once
// Downloads against the stand-in: an App on the stand-in servers (the upload fixture's), a real
// local target folder, and helpers that read what ended up there.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "download_job.h"
#include "download_req.h"
#include "unit/upload/upload_fixture.h"

namespace vel::test {

class DownloadTest : public UploadTest {
 protected:
  TempDir outdir;
  std::mutex mu;
  std::vector<long> google_waits, file_waits;

  static nlohmann::json pick(const std::string& id, const std::string& name, const std::string& mime = "") {
    nlohmann::json p = {{"id", id}, {"name", name}};
    if (!mime.empty()) p["mime"] = mime;
    return p;
  }
  nlohmann::json rq(nlohmann::json items, const std::string& mode = "none", nlohmann::json extra = {}) const {
    nlohmann::json r = {{"k", "k1"}, {"items", std::move(items)}, {"out", outdir.path.string()}, {"mode", mode}};
    if (extra.is_object()) r.update(extra);
    return r;
  }

  // Through the command table, as the page starts it; waits for the end.
  TaskPtr download(const nlohmann::json& r, const nlohmann::json& threads = nullptr) {
    auto c = call(app, "start_download", {{"rq", r}, {"threads", threads}});
    EXPECT_TRUE(c.ok) << c.text;
    if (!c.ok) return nullptr;
    TaskPtr t = app->registry->find(c.json().get<uint64_t>());
    wait_final(t);
    return t;
  }

  // The job as the runner runs it, every wait recorded instead of slept.
  TaskPtr run_job(const nlohmann::json& r, uint64_t limit = 4, const std::function<void(JobEnv&)>& tweak = {}) {
    auto req = read_dl_req(r);
    EXPECT_TRUE(req) << (req ? "" : req.error().message());
    JobEnv env;
    env.settings = app->settings_copy();
    env.svc = app->svc;
    env.google_wait = [this](std::chrono::seconds s) {
      std::lock_guard lk(mu);
      google_waits.push_back(long(s.count()));
      return true;
    };
    env.file_wait = [this](const rt::CancelToken& c, std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      file_waits.push_back(long(d.count()));
      return !c.is_cancelled();
    };
    if (tweak) tweak(env);
    TaskPtr t = add_task(*app->registry, "down", "test", r["out"], limit, false);
    run_task(t, app->registry->semaphore, [&](const TaskPtr& task) { return download_job(*req, env, task); });
    return t;
  }

  // Regular files below a folder: "a/b.txt" -> md5.
  static std::map<std::string, std::string> local_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = md5_of(e.path());
    return out;
  }
  // Every name directly in a folder.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  }
  // A shell command's exit status and output.
  static std::pair<int, std::string> sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    return {WEXITSTATUS(rc), out};
  }
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  // The md5 of what Drive gives for an item: its content, or its export's text.
  std::string drive_md5(const std::string& id) {
    auto f = drive.file(id);
    if (!f->is_google_type()) return f->md5;
    return {};
  }
  size_t media_requests() const {
    size_t n = 0;
    for (const auto& r : drive.log())
      if (r.method == "GET" && (r.query("alt") == "media" || r.path.ends_with("/export"))) ++n;
    return n;
  }
  bool log_has(const TaskPtr& t, const std::string& piece) const {
    for (const auto& l : t->log_lines())
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
};

}  // namespace vel::test
