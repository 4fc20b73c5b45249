// A sync pass that finds nothing to do, over a large tree: a two-way NAS pair with deletions on,
// whose local folder and NAS folder hold the same files. After one untimed first pass (which
// copies everything and records the pair's state), rounds of our second pass alternate with
// `rsync -a --delete` of the same two folders (which has nothing to send either) and its dry run.
//
//   bench_sync_noop [--files N] [--rounds N] [--dir PATH]
//
// Each of our passes runs in a fresh process of this program (so its peak memory is its own):
// the application state is built from the data folder, then the pass is timed from `sync_run`
// to the task's final status (walking both folders, planning, writing the state file with its
// fsync). The process's whole wall time, start-up included, is printed beside it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "startup.h"
#include "sync_cmds.h"

namespace fs = std::filesystem;
using namespace vel::bench;

namespace {

void generate(const fs::path& root, uint64_t n) {
  std::mt19937_64 rng(7);
  std::string buf;
  for (uint64_t i = 0; i < n; ++i) {
    fs::path p = root / fmt::format("d{:03}/s{:02}", i / 500, (i / 50) % 10) / fmt::format("IMG_{:05}.jpg", i);
    fs::create_directories(p.parent_path());
    buf.resize(512 + rng() % 4096);
    for (auto& c : buf) c = char(rng());
    std::ofstream(p, std::ios::binary).write(buf.data(), std::streamsize(buf.size()));
  }
}

// In a child: builds the state from `data`, runs the pair to its end, writes "<seconds> <stage>"
// to `out`. Exit 0 when the task finished as done.
int child_run(const fs::path& data, const std::string& pair_id, const fs::path& out) {
  vel::StartupEnv env;
  env.data_dir = data;
  vel::AppPtr app = vel::build_app_state(env);
  auto t0 = Clock::now();
  auto id = vel::start_sync_run(app, pair_id);
  if (!id) return 3;
  vel::TaskPtr task = app->registry->find(*id);
  while (!vel::is_final(task->get_status())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ofstream(out) << fmt::format("{:.6f} {}", secs, task->get_stage());
  return task->get_status() == vel::TaskStatus::Done ? 0 : 4;
}

// The first pass, untimed, in a child too: saves the pair and runs it. Writes the pair's id.
int child_setup(const fs::path& data, const fs::path& local, const fs::path& nas, const fs::path& out) {
  vel::StartupEnv env;
  env.data_dir = data;
  vel::AppPtr app = vel::build_app_state(env);
  vel::Pair p;
  p.id = "bench";
  p.name = "bench";
  p.local = local.string();
  p.dest = vel::DestNas{nas.string()};
  p.mode = "two";
  p.del = true;
  {
    std::lock_guard lk(app->pairs_mu);
    app->pairs.push_back(p);
  }
  vel::save_pairs(*app);
  auto id = vel::start_sync_run(app, p.id);
  if (!id) return 3;
  vel::TaskPtr task = app->registry->find(*id);
  while (!vel::is_final(task->get_status())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ofstream(out) << task->get_stage();
  return task->get_status() == vel::TaskStatus::Done ? 0 : 4;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-run") return child_run(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::string(argv[1]) == "--child-setup") return child_setup(argv[2], argv[3], argv[4], argv[5]);

  uint64_t files = 10000, rounds = 5;
  fs::path dir = fs::temp_directory_path();
  Args args("bench_sync_noop [options]", "A no-change two-way NAS sync pass beside rsync -a --delete of the same folders.");
  args.add("--files", "files in the tree", &files).add("--rounds", "timed rounds (at least 5)", &rounds).add("--dir", "where the trees go", &dir);
  args.parse(argc, argv);
  rounds = std::max<uint64_t>(rounds, 5);
  if (!on_path("rsync")) {
    std::fprintf(stderr, "rsync is not installed\n");
    return 2;
  }

  std::string tmpl = (dir / "vel-syncbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl, local = base / "local", nas = base / "nas", data = base / "data";
  fs::create_directories(nas);
  fs::create_directories(data);
  fmt::print("Generating {} files in {} ...\n", files, local.string());
  generate(local, files);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // The first pass copies the tree and records the state; it is not timed.
  ChildRun setup = run_child({self, "--child-setup", data.string(), local.string(), nas.string(), (base / "out").string()});
  fmt::print("First pass: {}\n", slurp(base / "out"));
  if (!setup.ok()) {
    std::fprintf(stderr, "the first pass failed (%d)\n", setup.code);
    return 1;
  }

  auto series = [](std::string name) {
    Series s;
    s.name = std::move(name);
    return s;
  };
  Series ours = series("velantra second pass (sync_run → final)"), ours_proc = series("velantra process (start-up included)");
  Series rsync = series("rsync -a --delete"), dry = series("rsync -a --delete -n (dry run)");
  const std::string src = local.string() + "/", dst = nas.string() + "/";
  std::string stage;
  for (uint64_t r = 0; r < rounds; ++r) {
    ChildRun c = run_child({self, "--child-run", data.string(), "bench", (base / "out").string()});
    std::string line = slurp(base / "out");
    if (!c.ok() || line.empty()) {
      std::fprintf(stderr, "our pass failed (%d): %s\n", c.code, line.c_str());
      return 1;
    }
    double secs = std::stod(line);
    stage = line.substr(std::min(line.find(' ') + 1, line.size()));
    ours_proc.add(c);
    ChildRun inner = c;
    inner.secs = secs;
    ours.add(inner);
    rsync.add(run_child({"rsync", "-a", "--delete", src, dst}));
    dry.add(run_child({"rsync", "-a", "--delete", "-n", src, dst}));
  }

  fmt::print("\n{} files, {} interleaved rounds; our pass said: {}\n\n", files, rounds, stage);
  print_table({ours, ours_proc, rsync, dry});
  fmt::print("ours ÷ rsync -a --delete: {:.2f}   ours ÷ dry run: {:.2f}   (process with start-up ÷ rsync: {:.2f})\n",
             ours.med() / rsync.med(), ours.med() / dry.med(), ours_proc.med() / rsync.med());

  // Checked after timing: nothing moved, nothing went to a trash folder.
  ChildRun diff = run_child({"diff", "-r", "-x", ".velantra_thung_rac", local.string(), nas.string()});
  bool trash = fs::exists(local / ".velantra_thung_rac") || fs::exists(nas / ".velantra_thung_rac");
  if (!diff.ok() || trash || stage.find("Đã đồng bộ (" + std::to_string(files) + " tệp giống nhau)") == std::string::npos) {
    std::fprintf(stderr, "CHECK FAILED: folders differ, a trash folder appeared, or the pass did work\n");
    return 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return ours.med() > rsync.med() ? 1 : 0;
}
