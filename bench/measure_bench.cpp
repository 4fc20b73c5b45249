// Counts a generated tree (10,000 files in 50 folders by default) with our `measure` and with
// `du -sb` in the same run, rounds interleaved, each tool in a process of its own. Prints
// medians, the ratios and each tool's peak memory, then checks that our count agrees with the
// tree.
//
// In the application `measure` runs inside a program that is already up, so the ratio that
// matters compares walks: our child times its own walk, and du's start-up (du -sb of an empty
// folder, same rounds) is taken off du's time. The whole-process ratio is printed beside it;
// there ours also pays loading the libraries the core links (GLib, ICU), which du does not.
//
//   bench_measure [--files N] [--rounds N] [--dir PATH]
//   bench_measure --one PATH...   (the child: prints "[files,bytes] seconds")
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "local_browse.h"
#include "text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  size_t files = 10000;
  size_t rounds = 7;
  fs::path dir = fs::temp_directory_path();
};

[[noreturn]] void usage(int code) {
  std::fprintf(code ? stderr : stdout, "usage: bench_measure [--files N] [--rounds N] [--dir PATH]\n");
  std::exit(code);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") usage(0);
    if (i + 1 >= argc) usage(2);
    const std::string v = argv[++i];
    if (k == "--files") o.files = std::stoul(v);
    else if (k == "--rounds") o.rounds = std::max<size_t>(1, std::stoul(v));
    else if (k == "--dir") o.dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      usage(2);
    }
  }
  return o;
}

struct Run {
  double secs = 0;
  long peak_kb = 0;
  std::string out;
};

// Runs a command, collecting its standard output, its time and its own peak memory.
Run run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Run r;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--one") == 0) {
    std::vector<std::string> paths(argv + 2, argv + argc);
    const auto t0 = Clock::now();
    const vel::LocalCount c = vel::measure_paths(paths);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s %.9f\n", vel::write_u64_pair(c.files, c.bytes).c_str(), secs);
    return 0;
  }
  const Options o = parse(argc, argv);
  const fs::path root = o.dir / fmt::format("velantra-measure-{}", ::getpid());
  uint64_t bytes = 0;
  std::string buf;
  for (size_t i = 0; i < o.files; ++i) {
    const fs::path p = root / fmt::format("d{:02}", i % 50) / fmt::format("s{}", i % 7) / fmt::format("f{:05}.jpg", i);
    fs::create_directories(p.parent_path());
    buf.assign(100 + (i * 7919) % 9000, 'x');
    std::ofstream(p, std::ios::binary) << buf;
    bytes += buf.size();
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path empty = root.string() + "-empty";
  fs::create_directories(empty);
  std::vector<double> ours, ours_walk, du, du_empty;
  long ours_kb = 0, du_kb = 0;
  std::string ours_out;
  run({self, "--one", root.string()});  // warm the cache for both
  for (size_t r = 0; r < o.rounds; ++r) {
    // Alternate who goes first so neither always inherits the other's warm caches.
    Run a, b;
    if (r % 2 == 0) {
      a = run({self, "--one", root.string()});
      b = run({"du", "-sb", root.string()});
    } else {
      b = run({"du", "-sb", root.string()});
      a = run({self, "--one", root.string()});
    }
    du_empty.push_back(run({"du", "-sb", empty.string()}).secs);
    const size_t sp = a.out.find(' ');
    ours_out = a.out.substr(0, sp);
    ours_walk.push_back(sp == std::string::npos ? a.secs : std::stod(a.out.substr(sp + 1)));
    ours.push_back(a.secs);
    du.push_back(b.secs);
    ours_kb = std::max(ours_kb, a.peak_kb);
    du_kb = std::max(du_kb, b.peak_kb);
  }
  const double m_ours = median(ours), m_du = median(du), m_walk = median(ours_walk);
  const double m_du_walk = std::max(1e-6, m_du - median(du_empty));
  fmt::print("files {}  bytes {}  rounds {}\n", o.files, bytes, o.rounds);
  fmt::print("measure  process median {:.2f} ms  walk median {:.2f} ms  peak {} KiB\n", m_ours * 1e3,
             m_walk * 1e3, ours_kb);
  fmt::print("du -sb   process median {:.2f} ms  walk (less start-up {:.2f} ms) {:.2f} ms  peak {} KiB\n",
             m_du * 1e3, median(du_empty) * 1e3, m_du_walk * 1e3, du_kb);
  fmt::print("ratio walk measure / du = {:.2f} (goal: at most 1.20)\n", m_walk / m_du_walk);
  fmt::print("ratio whole process measure / du = {:.2f}\n", m_ours / m_du);
  const std::string want = vel::write_u64_pair(o.files, bytes);
  fs::remove_all(root);
  fs::remove_all(empty);
  if (ours_out != want) {
    fmt::print(stderr, "wrong count: {} (want {})\n", ours_out, want);
    return 1;
  }
  return 0;
}
