// Copies a generated tree (many small files and a few large ones) the way an upload to a NAS
// folder does, and times `cp -r` and `rsync -a` on the same tree in the same run.
//
//   bench_copy_tree [--small N] [--big N] [--big-mb N] [--threads N] [--dir PATH]
//
// Our copy flushes every file to disk before it takes its final name; cp and rsync do not, so
// the comparison shows what that safety costs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "local_files.h"
#include "nas_copy.h"
#include "task.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  size_t small = 10000;
  size_t big = 3;
  size_t big_mb = 200;
  size_t threads = 8;
  fs::path dir = fs::temp_directory_path();
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--small") o.small = std::stoul(v);
    else if (k == "--big") o.big = std::stoul(v);
    else if (k == "--big-mb") o.big_mb = std::stoul(v);
    else if (k == "--threads") o.threads = std::max<size_t>(1, std::stoul(v));
    else if (k == "--dir") o.dir = v;
  }
  return o;
}

uint64_t generate(const fs::path& src, const Options& o) {
  std::mt19937_64 rng(42);
  uint64_t bytes = 0;
  std::string buf;
  for (size_t i = 0; i < o.small; ++i) {
    fs::path p = src / fmt::format("small/d{:03}", i / 200) / fmt::format("f{:05}.jpg", i);
    fs::create_directories(p.parent_path());
    buf.resize(1024 + rng() % (31 * 1024));
    for (auto& c : buf) c = char(rng());
    std::ofstream(p, std::ios::binary).write(buf.data(), std::streamsize(buf.size()));
    bytes += buf.size();
  }
  fs::create_directories(src / "big");
  buf.resize(1 << 20);
  for (auto& c : buf) c = char(rng());
  for (size_t i = 0; i < o.big; ++i) {
    std::ofstream out(src / fmt::format("big/movie{}.mov", i), std::ios::binary);
    for (size_t m = 0; m < o.big_mb; ++m) {
      buf[m % buf.size()] ^= char(i + 1);  // no two blocks alike
      out.write(buf.data(), std::streamsize(buf.size()));
    }
    bytes += uint64_t(o.big_mb) << 20;
  }
  return bytes;
}

double run_ours(const fs::path& src, const fs::path& dest, size_t threads) {
  auto t0 = Clock::now();
  std::vector<vel::LocalFile> files = vel::walk_local(src);
  vel::TaskRegistry reg(1);
  auto task = vel::add_task(reg, "up", "bench", "NAS", threads, false);
  auto target = std::make_shared<vel::NasTarget>();
  target->root = dest;
  target->task = task;
  target->skip_dup = false;
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t w = 0; w < threads; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) vel::nas_copy_worker(files[i].rel, files[i], target);
    });
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (task->err.load() != 0 || task->ok.load() != files.size())
    fmt::print(stderr, "our copy: {} ok, {} failed of {}\n", task->ok.load(), task->err.load(), files.size());
  return secs;
}

// Runs a tool with an argument list (no shell); the time, or a negative number when it failed.
double run_tool(std::vector<std::string> args) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::string tmpl = (o.dir / "vel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path base = tmpl;
  fs::path src = base / "src";
  fmt::print("Generating {} small files and {} files of {} MiB in {} ...\n", o.small, o.big, o.big_mb, base.string());
  uint64_t bytes = generate(src, o);
  ::sync();

  struct Row {
    std::string name;
    double secs;
  };
  std::vector<Row> rows;
  rows.push_back({fmt::format("velantra ({} threads)", o.threads), run_ours(src, base / "out_vel", o.threads)});
  ::sync();
  rows.push_back({"cp -r", run_tool({"cp", "-r", src.string(), (base / "out_cp").string()})});
  ::sync();
  rows.push_back({"rsync -a", run_tool({"rsync", "-a", src.string() + "/", (base / "out_rsync").string() + "/"})});

  double ours = rows[0].secs;
  fmt::print("\n{:<24} {:>10} {:>12} {:>14}\n", "copy", "seconds", "MiB/s", "tool / ours");
  for (const auto& r : rows) {
    if (r.secs < 0) {
      fmt::print("{:<24} {:>10}\n", r.name, "failed");
      continue;
    }
    fmt::print("{:<24} {:>10.2f} {:>12.1f} {:>13.2f}x\n", r.name, r.secs, double(bytes) / (1 << 20) / r.secs,
               r.secs / ours);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
