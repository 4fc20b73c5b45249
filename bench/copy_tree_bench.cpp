// Copies a generated tree (many small files and a few large ones) the way an upload to a NAS
// folder does, beside `cp -r` and `rsync -a` on the same tree, each with and without a final
// `sync`, in interleaved rounds; prints medians and peak memory, and compares every copy with
// the source after its timed run.
//
//   bench_copy_tree [--small N] [--big N] [--big-mb N] [--threads N] [--rounds N] [--dir PATH]
//
// Our copy makes every file durable before it takes its final name, so the fair peers are the
// tools followed by `sync`; the rows without it show what that safety costs.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "local_files.h"
#include "nas_copy.h"
#include "task.h"

namespace fs = std::filesystem;
using vel::bench::ChildRun;
using vel::bench::Series;

namespace {

struct Options {
  uint64_t small = 10000;
  uint64_t big = 3;
  uint64_t big_mb = 200;
  uint64_t threads = 8;
  uint64_t rounds = 5;
  fs::path dir = fs::temp_directory_path();
};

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

// The child side: the upload's NAS copy of every file of `src` into `dest`.
int run_ours(const fs::path& src, const fs::path& dest, size_t threads) {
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
  if (task->err.load() != 0 || task->ok.load() != files.size()) {
    fmt::print(stderr, "our copy: {} ok, {} failed of {}\n", task->ok.load(), task->err.load(), files.size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ours") return run_ours(argv[2], argv[3], std::stoul(argv[4]));
  Options o;
  vel::bench::Args("bench_copy_tree [options]",
                   "Copies a generated tree with the NAS copy of an upload and with cp -r and rsync -a (with "
                   "and without a final sync), in interleaved rounds.")
      .add("--small", "small files (1 to 32 KiB)", &o.small)
      .add("--big", "large files", &o.big)
      .add("--big-mb", "size of each large file in MiB", &o.big_mb)
      .add("--threads", "our copy workers", &o.threads)
      .add("--rounds", "rounds of every contender", &o.rounds)
      .add("--dir", "where the tree and the copies go", &o.dir)
      .parse(argc, argv);
  std::string tmpl = (o.dir / "vel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path base = tmpl;
  fs::path src = base / "src", dest = base / "out";
  fmt::print("Generating {} small files and {} files of {} MiB in {} ...\n", o.small, o.big, o.big_mb, base.string());
  uint64_t bytes = generate(src, o);
  ::sync();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string s = vel::bench::quote(src.string()), d = vel::bench::quote(dest.string());
  struct Contender {
    Series series;
    std::vector<std::string> argv;
  };
  std::vector<Contender> cs = {
      {Series::named(fmt::format("velantra ({} threads)", o.threads)), {self, "--ours", src.string(), dest.string(), std::to_string(o.threads)}},
      {Series::named("cp -r + sync"), {"/bin/sh", "-c", fmt::format("cp -r {} {} && sync", s, d)}},
      {Series::named("rsync -a + sync"), {"/bin/sh", "-c", fmt::format("rsync -a {}/ {}/ && sync", s, d)}},
      {Series::named("cp -r (no sync)"), {"cp", "-r", src.string(), dest.string()}},
      {Series::named("rsync -a (no sync)"), {"rsync", "-a", src.string() + "/", dest.string() + "/"}},
  };
  for (uint64_t r = 0; r < o.rounds; ++r) {
    for (size_t k = 0; k < cs.size(); ++k) {
      auto& c = cs[(k + r) % cs.size()];
      std::error_code ec;
      fs::remove_all(dest, ec);
      ::sync();  // nobody pays for the previous contender's dirty pages
      ChildRun run = vel::bench::run_child(c.argv);
      c.series.add(run);
      if (!vel::bench::run_child({"diff", "-r", "-q", src.string(), dest.string()}).ok()) {
        c.series.failed = true;
        c.series.note = "copy differs from the source";
      }
    }
    std::fprintf(stderr, "round %llu of %llu done\n", (unsigned long long)r + 1, (unsigned long long)o.rounds);
  }
  std::vector<Series> rows;
  for (auto& c : cs) rows.push_back(c.series);
  fmt::print("\n{} files, {:.1f} MiB\n", o.small + o.big, double(bytes) / (1 << 20));
  vel::bench::print_table(rows, "     MiB/s", [&](const Series& x) { return fmt::format("{:10.1f}", double(bytes) / (1 << 20) / x.med()); });
  std::printf("÷ first: each row's median time over ours (above 1: ours is faster).\n");
  std::error_code ec;
  fs::remove_all(base, ec);
  bool ok = true;
  for (const auto& x : rows) ok = ok && !x.failed;
  return ok ? 0 : 1;
}
