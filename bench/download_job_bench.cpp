// Downloads a generated selection (many small files in 20 folders, one large file, and both in
// one task) from the stand-in Drive the way a download task does, with the adaptive worker count
// and with fixed counts, beside one `curl` process fetching the same files in parallel
// (-Z --parallel-max N -K list) from the same kind of server, in interleaved rounds.
//
//   bench_download_job [--small N] [--big-mb N] [--curl-jobs N] [--rounds N] [--dir PATH]
//
// The stand-in runs as a program of its own, seeded from the generated folders and fresh for
// every run. Seeding copies the files into the stand-in's own folder; the copies are written back
// to disk (sync) before the run is timed, so no run pays for the previous seeding's writeback (a
// 1 GiB copy otherwise lands inside whichever run comes next). Every run is a process of its own (ours: this program again), so each peak memory
// is that side's alone. After each timed run the received files are compared by md5 with the
// generated ones, then removed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "client.h"
#include "download_job.h"
#include "fake_drive.h"
#include "service_state.h"
#include "support/random_file.h"
#include "task.h"

namespace fs = std::filesystem;
using namespace vel;
using vel::bench::ChildRun;
using vel::bench::Series;

namespace {

// The child side: one plain download task of the seeded folders `ids` into `out`.
int run_ours(const std::string& base, const fs::path& out, uint64_t limit, bool auto_threads,
             const std::vector<std::string>& ids) {
  ::setenv("VELANTRA_DRIVE_BASE", base.c_str(), 1);
  JobEnv env;
  env.svc = std::make_shared<ServiceState>(std::make_shared<http::Client>(), base);
  env.tokens = [](const std::string&, bool) -> Result<std::string> { return std::string("bench-token"); };
  TaskRegistry reg(1);
  TaskPtr task = add_task(reg, "down", "bench", out.string(), limit, auto_threads);
  DlReq req;
  req.k = "bench";
  for (const auto& id : ids) req.items.push_back({id, "seed", "application/vnd.google-apps.folder"});
  req.out = out.string();
  req.mode = "none";
  run_task(task, reg.semaphore, [&](const TaskPtr& t) { return download_job(req, env, t); });
  if (auto_threads) std::fprintf(stderr, "  (adaptive count ended at %llu workers)\n", (unsigned long long)task->limit.load());
  if (task->get_status() != TaskStatus::Done) std::fprintf(stderr, "  %s\n", task->get_result().c_str());
  return task->ok.load() == task->files.load() && task->get_status() == TaskStatus::Done ? 0 : 1;
}

// md5 of every regular file below `dir`, sorted (the two sides lay the files out differently).
std::vector<std::string> md5s(const fs::path& dir) {
  std::vector<std::string> v;
  if (!fs::exists(dir)) return v;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) v.push_back(fakes::file_md5(e.path()));
  std::sort(v.begin(), v.end());
  return v;
}

// One curl process fetches every seeded file, `jobs` at a time, into `out` by its relative path.
std::vector<std::string> curl_argv(const fs::path& seed_list, const fs::path& list, const fs::path& out,
                                   const std::string& base, uint64_t jobs) {
  std::ofstream k(list, std::ios::trunc);
  k << "silent\nshow-error\nfail\ncreate-dirs\nheader = \"Authorization: Bearer bench-token\"\n";
  std::ifstream in(seed_list);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    k << "url = \"" << base << "/drive/v3/files/" << line.substr(0, tab) << "?alt=media&supportsAllDrives=true\"\n"
      << "output = \"" << (out / line.substr(tab + 1)).string() << "\"\n";
  }
  return {"curl", "-Z", "--parallel-max", std::to_string(jobs), "-K", list.string()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--ours")
    return run_ours(argv[2], argv[3], std::stoull(argv[4]), std::string(argv[5]) == "auto",
                    std::vector<std::string>(argv + 6, argv + argc));

  uint64_t small = 2000, big_mb = 1024, curl_jobs = 8, rounds = 5;
  fs::path dir = fs::temp_directory_path();
  bench::Args("bench_download_job [options]",
              "Downloads many small files, one large file, and both, from the stand-in Drive with our download "
              "job (adaptive and fixed worker counts) and with one parallel curl process, in interleaved rounds.")
      .add("--small", "number of small files (4 KiB to 64 KiB, in 20 folders)", &small)
      .add("--big-mb", "size of the large file in MiB", &big_mb)
      .add("--curl-jobs", "curl's --parallel-max", &curl_jobs)
      .add("--rounds", "rounds of every contender", &rounds)
      .add("--dir", "where the files are generated and received", &dir)
      .parse(argc, argv);

  const fs::path root = bench::make_bench_root(dir);
  fs::path small_dir = root / "src" / "tree", big_dir = root / "src" / "large";
  std::mt19937_64 sizes(42);
  for (uint64_t i = 0; i < small; ++i)
    vel::test::write_random_file(small_dir / fmt::format("d{}", i % 20) / fmt::format("f{}.bin", i),
                                 4096 + sizes() % (60 * 1024), i);
  vel::test::write_random_file(big_dir / "large.bin", big_mb << 20, 99);
  ::sync();
  std::printf("%llu small files in 20 folders, one file of %llu MiB; %u CPUs; %llu rounds; %s\n\n",
              (unsigned long long)small, (unsigned long long)big_mb, std::thread::hardware_concurrency(),
              (unsigned long long)rounds, bench::load_text().c_str());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path out = root / "out", seed_list = root / "seed.list";

  struct Case {
    std::string what;
    std::vector<fs::path> seeds;
    uint64_t files;
  };
  const std::vector<Case> cases = {
      {"small files", {small_dir}, small}, {"large file", {big_dir}, 1}, {"both in one task", {small_dir, big_dir}, small + 1}};
  bool all_ok = true;
  for (const auto& cs : cases) {
    std::vector<std::string> want;
    for (const auto& s : cs.seeds) {
      auto m = md5s(s);
      want.insert(want.end(), m.begin(), m.end());
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> seed_args;
    for (const auto& s : cs.seeds) seed_args.insert(seed_args.end(), {"--seed", s.string()});
    seed_args.insert(seed_args.end(), {"--seed-list", seed_list.string()});

    struct Contender {
      Series s;
      std::function<std::vector<std::string>(const bench::Standin& server)> argv;
    };
    auto ours = [&](const std::string& n, const char* mode) {
      return [&, n, mode](const bench::Standin& server) {
        std::vector<std::string> a = {self, "--ours", server.base_url(), out.string(), n, mode};
        a.insert(a.end(), server.seed_ids().begin(), server.seed_ids().end());
        return a;
      };
    };
    std::vector<Contender> rows;
    rows.push_back({Series::named("velantra auto"), ours("4", "auto")});
    for (const char* n : {"8", "16"}) rows.push_back({Series::named(fmt::format("velantra fixed {}", n)), ours(n, "fixed")});
    rows.push_back({Series::named(fmt::format("curl -Z --parallel-max {}", curl_jobs)), [&](const bench::Standin& server) {
                      return curl_argv(seed_list, root / "curl.list", out, server.base_url(), curl_jobs);
                    }});
    for (uint64_t r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < rows.size(); ++k) {
        auto& c = rows[(k + r) % rows.size()];
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        ChildRun run;
        {
          bench::Standin server(seed_args);
          ::sync();
          run = bench::run_child(c.argv(server));
        }
        c.s.add(run);
        if (md5s(out) != want) {
          c.s.failed = true;
          c.s.note = "received files differ";
        }
      }
    }
    std::printf("%s (%llu files)\n", cs.what.c_str(), (unsigned long long)cs.files);
    std::vector<Series> table;
    for (auto& c : rows) table.push_back(c.s);
    bench::print_table(table, "   files/s", [&](const Series& s) { return fmt::format("{:10.1f}", double(cs.files) / s.med()); });
    for (const auto& s : table) all_ok = all_ok && !s.failed;
  }
  std::printf("÷ first: each row's median time over velantra auto's (above 1: auto is faster).\n%s\n",
              bench::load_text().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_ok ? 0 : 1;
}
