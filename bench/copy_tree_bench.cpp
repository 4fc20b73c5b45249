// Copies generated trees the way an upload to a NAS folder does, beside `cp -r` and `rsync -a` on
// the same trees, each with and without a final `sync`, in interleaved rounds; prints medians and
// peak memory, and compares every copy with its source after its timed run. Two trees: a mixed
// one (many small files and a few large ones) and one of very many files of a few bytes.
//
//   bench_copy_tree [--small N] [--big N] [--big-mb N] [--tiny N] [--threads N] [--rounds N] [--plain 0|1]
//                   [--dir PATH]
//
// Our copy makes every file durable before it takes its final name, so the fair peers are the
// tools followed by `sync`; the rows without it show what that safety costs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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
  uint64_t tiny = 100000;
  uint64_t threads = 8;
  uint64_t rounds = 5;
  uint64_t plain = 1;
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

// `n` files of a few bytes, 500 to a folder.
uint64_t generate_tiny(const fs::path& src, uint64_t n) {
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < n; ++i) {
    fs::path p = src / fmt::format("d{:03}", i / 500) / fmt::format("n{:06}.txt", i);
    if (i % 500 == 0) fs::create_directories(p.parent_path());
    std::string body = fmt::format("note {}\n", i);
    std::ofstream(p, std::ios::binary) << body;
    bytes += body.size();
  }
  return bytes;
}

// The child side: the upload's NAS copy of every file of `src` into `dest`, in the upload's
// worker pool with a fixed worker count, durable in batches as an upload is.
int run_ours(const fs::path& src, const fs::path& dest, size_t threads) {
  std::vector<vel::LocalFile> files = vel::walk_local(src);
  vel::TaskRegistry reg(1);
  auto task = vel::add_task(reg, "up", "bench", "NAS", threads, false);
  auto target = std::make_shared<vel::NasTarget>();
  target->root = dest;
  target->task = task;
  target->skip_dup = false;
  fs::create_directories(dest);  // the upload checks that the NAS folder is there
  auto done = vel::nas_copy_files(files, target);
  if (!done || task->err.load() != 0 || task->ok.load() != files.size()) {
    fmt::print(stderr, "our copy: {} ok, {} failed of {}{}\n", task->ok.load(), task->err.load(), files.size(),
               done ? "" : " (" + done.error().message() + ")");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ours") return run_ours(argv[2], argv[3], std::stoul(argv[4]));
  Options o;
  vel::bench::Args("bench_copy_tree [options]",
                   "Copies generated trees with the NAS copy of an upload and with cp -r and rsync -a (with "
                   "and without a final sync), in interleaved rounds.")
      .add("--small", "small files (1 to 32 KiB) of the mixed tree", &o.small)
      .add("--big", "large files of the mixed tree", &o.big)
      .add("--big-mb", "size of each large file in MiB", &o.big_mb)
      .add("--tiny", "files of a few bytes in the second tree (0: no second tree)", &o.tiny)
      .add("--threads", "our copy workers", &o.threads)
      .add("--rounds", "rounds of every contender", &o.rounds)
      .add("--plain", "also cp -r and rsync -a without sync (0: only the peers that flush)", &o.plain)
      .add("--dir", "where the trees and the copies go", &o.dir)
      .parse(argc, argv);
  std::string tmpl = (o.dir / "vel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path base = tmpl;
  const fs::path dest = base / "out";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Contender {
    Series series;
    std::vector<std::string> argv;
  };
  struct Tree {
    std::string title;
    fs::path src;
    uint64_t files = 0, bytes = 0;
    std::vector<Contender> cs;
  };
  std::vector<Tree> trees;
  if (o.small + o.big > 0) {
    fmt::print("Generating {} small files and {} files of {} MiB in {} ...\n", o.small, o.big, o.big_mb, base.string());
    trees.push_back({"mixed tree", base / "src", o.small + o.big, generate(base / "src", o), {}});
  }
  if (o.tiny > 0) {
    fmt::print("Generating {} files of a few bytes ...\n", o.tiny);
    trees.push_back({"files of a few bytes", base / "tiny", o.tiny, generate_tiny(base / "tiny", o.tiny), {}});
  }
  ::sync();
  for (auto& t : trees) {
    const std::string s = vel::bench::quote(t.src.string()), d = vel::bench::quote(dest.string());
    t.cs = {
        {Series::named(fmt::format("velantra ({} threads)", o.threads)),
         {self, "--ours", t.src.string(), dest.string(), std::to_string(o.threads)}},
        {Series::named("cp -r + sync"), {"/bin/sh", "-c", fmt::format("cp -r {} {} && sync", s, d)}},
        {Series::named("rsync -a + sync"), {"/bin/sh", "-c", fmt::format("rsync -a {}/ {}/ && sync", s, d)}},
    };
    if (o.plain) {
      t.cs.push_back({Series::named("cp -r (no sync)"), {"cp", "-r", t.src.string(), dest.string()}});
      t.cs.push_back({Series::named("rsync -a (no sync)"), {"rsync", "-a", t.src.string() + "/", dest.string() + "/"}});
    }
  }
  for (uint64_t r = 0; r < o.rounds; ++r) {
    for (auto& t : trees) {
      for (size_t k = 0; k < t.cs.size(); ++k) {
        auto& c = t.cs[(k + r) % t.cs.size()];
        std::error_code ec;
        fs::remove_all(dest, ec);
        ::sync();  // nobody pays for the previous contender's dirty pages
        ChildRun run = vel::bench::run_child(c.argv);
        c.series.add(run);
        if (!vel::bench::run_child({"diff", "-r", "-q", t.src.string(), dest.string()}).ok()) {
          c.series.failed = true;
          c.series.note = "copy differs from the source";
        }
      }
    }
    std::fprintf(stderr, "round %llu of %llu done\n", (unsigned long long)r + 1, (unsigned long long)o.rounds);
  }
  bool ok = true;
  for (const auto& t : trees) {
    std::vector<Series> rows;
    for (const auto& c : t.cs) rows.push_back(c.series);
    fmt::print("\n{}: {} files, {:.1f} MiB\n", t.title, t.files, double(t.bytes) / (1 << 20));
    vel::bench::print_table(rows, "   files/s", [&](const Series& x) { return fmt::format("{:10.0f}", double(t.files) / x.med()); });
    for (const auto& x : rows) ok = ok && !x.failed;
  }
  std::printf("÷ first: each row's median time over ours (above 1: ours is faster).\n");
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
