// Uploads a generated selection (many small files, then one large file) to the stand-in Drive
// server the way an upload task does, with the adaptive worker count and with fixed counts, and
// next to it a parallel `curl` on the same files against the same kind of server, in the same run.
//
//   bench_upload_job [--small N] [--big-mb N] [--curl-jobs N] [--dir PATH]
//
// Defaults: 2,000 small files of 4 KiB to 64 KiB and one 1 GiB file. Each run gets a fresh
// in-process server on 127.0.0.1. Peak memory is this process's maximum resident size after each
// run (it includes the in-process server); curl's is that of the largest curl process (-1 when
// /usr/bin/time is missing).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "service_state.h"
#include "support/random_file.h"
#include "task.h"
#include "upload_job.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vel;

namespace {

struct Options {
  size_t small = 2000;
  uint64_t big_mb = 1024;
  size_t curl_jobs = 8;
  fs::path dir = fs::temp_directory_path();
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--small") o.small = std::stoul(v);
    else if (k == "--big-mb") o.big_mb = std::stoull(v);
    else if (k == "--curl-jobs") o.curl_jobs = std::max<size_t>(1, std::stoul(v));
    else if (k == "--dir") o.dir = v;
  }
  return o;
}

void write_random(const fs::path& p, uint64_t size, uint64_t seed) { vel::test::write_random_file(p, size, seed); }

long peak_rss_kb(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

struct Outcome {
  double secs = 0;
  uint64_t files = 0, bytes = 0, ok = 0;
};

void report(const std::string& label, const std::string& what, const Outcome& o, long rss_kb) {
  std::printf("%-14s %-6s %8.2f s %10.1f files/s %9.1f MB/s  ok %llu/%llu  peak %ld MiB\n", label.c_str(),
              what.c_str(), o.secs, double(o.files) / o.secs, double(o.bytes) / 1e6 / o.secs,
              (unsigned long long)o.ok, (unsigned long long)o.files, rss_kb / 1024);
}

// One upload job against a fresh server.
Outcome run_upload(const fs::path& selection, uint64_t limit, bool auto_threads) {
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  drive.mount(host.server());
  host.start();
  ::setenv("VELANTRA_DRIVE_BASE", host.base_url().c_str(), 1);
  JobEnv env;
  env.svc = std::make_shared<ServiceState>(std::make_shared<http::Client>(), host.base_url());
  env.settings.skip_dup = false;
  env.tokens = [](const std::string&, bool) -> Result<std::string> { return std::string("bench-token"); };
  TaskRegistry reg(1);
  TaskPtr task = add_task(reg, "up", "bench", "Drive", limit, auto_threads);
  UpReq req;
  req.paths = {selection.string()};
  req.dest = DestDrive{"k1", "", ""};
  auto start = Clock::now();
  run_task(task, reg.semaphore, [&](const TaskPtr& t) { return upload_job(req, env, t); });
  Outcome o;
  o.secs = std::chrono::duration<double>(Clock::now() - start).count();
  o.files = task->files.load();
  o.bytes = task->total.load();
  o.ok = task->ok.load();
  if (auto_threads) std::printf("  (adaptive count ended at %llu workers)\n", (unsigned long long)task->limit.load());
  return o;
}

// The same files sent by curl, `jobs` at a time, one plain media upload each, streamed from the
// file (-T). Each curl runs under /usr/bin/time when it is there, for the largest peak among them.
Outcome run_curl(const fs::path& selection, size_t jobs, long& peak_kb) {
  fakes::FakeDrive drive;
  fakes::FakeHost host;
  drive.mount(host.server());
  host.start();
  uint64_t files = 0, bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(selection))
    if (e.is_regular_file()) ++files, bytes += e.file_size();
  const bool timed = fs::exists("/usr/bin/time");
  const fs::path rss_log = selection.parent_path() / "curl-rss.txt";
  fs::remove(rss_log);
  const std::string timer = timed ? fmt::format("/usr/bin/time -a -o '{}' -f 'rss %M'", rss_log.string()) : "";
  std::string cmd = fmt::format(
      "find '{}' -type f -print0 | xargs -0 -P {} -I{{}} {} curl -s -o /dev/null -w 'status %{{http_code}}\\n' "
      "-H 'Authorization: Bearer bench-token' -H 'Content-Type: application/octet-stream' -H 'Expect:' "
      "-X POST -T {{}} '{}/upload/drive/v3/files?uploadType=media'",
      selection.string(), jobs, timer, host.base_url());
  auto start = Clock::now();
  uint64_t ok = 0;
  peak_kb = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      long v = 0;
      if (std::sscanf(line, "status %ld", &v) == 1 && v == 200) ++ok;
    }
    ::pclose(p);
  }
  std::ifstream rss(rss_log);
  for (std::string word; rss >> word;)
    if (word != "rss") peak_kb = std::max(peak_kb, std::atol(word.c_str()));
  Outcome o;
  o.secs = std::chrono::duration<double>(Clock::now() - start).count();
  o.files = files;
  o.bytes = bytes;
  o.ok = ok;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/velantra-bench-XXXXXX", opt.dir.c_str());
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  fs::path small = root / "small", big = root / "big";
  std::mt19937_64 sizes(42);
  for (size_t i = 0; i < opt.small; ++i)
    write_random(small / fmt::format("d{}", i / 100) / fmt::format("f{}.bin", i), 4096 + sizes() % (60 * 1024), i);
  write_random(big / "large.bin", opt.big_mb << 20, 99);
  std::printf("%zu small files, one file of %llu MiB; %u CPUs\n\n", opt.small, (unsigned long long)opt.big_mb,
              std::thread::hardware_concurrency());

  struct Run {
    std::string label;
    uint64_t limit;
    bool auto_threads;
  } runs[] = {{"auto", 4, true}, {"fixed 4", 4, false}, {"fixed 8", 8, false}, {"fixed 16", 16, false}};
  for (const auto& what : {std::pair<std::string, fs::path>{"small", small}, {"large", big}}) {
    for (const auto& r : runs) {
      Outcome o = run_upload(what.second, r.limit, r.auto_threads);
      report(r.label, what.first, o, peak_rss_kb(RUSAGE_SELF));
    }
    long curl_peak = -1;
    Outcome c = run_curl(what.second, opt.curl_jobs, curl_peak);
    report(fmt::format("curl -P {}", opt.curl_jobs), what.first, c, curl_peak);
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
