#pragma once
// What every benchmark here shares: options with --help and an error on an unknown flag, child
// processes timed with their own peak memory, medians over interleaved rounds, and the stand-in
// server started as a program of its own (so it is never measured as part of us, and its threads
// never compete inside our process).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "--name value" options. parse() prints the help for --help and stops the program; an unknown
// flag or a value that does not read stops it with an error.
class Args {
 public:
  Args(std::string usage, std::string about) : usage_(std::move(usage)), about_(std::move(about)) {}

  Args& add(const std::string& name, const std::string& help, std::string* v) {
    opts_.push_back({name, help, fmt::format("{}", *v), [v](const std::string& s) { *v = s; }});
    return *this;
  }
  Args& add(const std::string& name, const std::string& help, fs::path* v) {
    opts_.push_back({name, help, v->string(), [v](const std::string& s) { *v = s; }});
    return *this;
  }
  Args& add(const std::string& name, const std::string& help, uint64_t* v) {
    opts_.push_back({name, help, std::to_string(*v), [v](const std::string& s) { *v = std::stoull(s); }});
    return *this;
  }
  Args& flag(const std::string& name, const std::string& help, bool* v) {
    opts_.push_back({name, help, "", [v](const std::string&) { *v = true; }, true});
    return *this;
  }

  void parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      std::string k = argv[i];
      if (k == "--help" || k == "-h") {
        std::printf("usage: %s\n\n%s\n\n", usage_.c_str(), about_.c_str());
        for (const auto& o : opts_)
          std::printf("  %-22s %s%s\n", o.name.c_str(), o.help.c_str(),
                      o.is_flag ? "" : fmt::format(" (default {})", o.def).c_str());
        std::exit(0);
      }
      auto it = std::find_if(opts_.begin(), opts_.end(), [&](const Opt& o) { return o.name == k; });
      if (it == opts_.end()) die(fmt::format("unknown option {}", k));
      if (it->is_flag) {
        it->set("");
        continue;
      }
      if (i + 1 >= argc) die(fmt::format("{} needs a value", k));
      try {
        it->set(argv[++i]);
      } catch (const std::exception&) {
        die(fmt::format("{} does not take {}", k, argv[i]));
      }
    }
  }

 private:
  struct Opt {
    std::string name, help, def;
    std::function<void(const std::string&)> set;
    bool is_flag = false;
  };
  [[noreturn]] void die(const std::string& why) const {
    std::fprintf(stderr, "%s\nusage: %s (--help for the options)\n", why.c_str(), usage_.c_str());
    std::exit(2);
  }
  std::string usage_, about_;
  std::vector<Opt> opts_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct ChildRun {
  double secs = 0;
  long peak_kib = 0;  // the child's own peak resident memory
  int code = -1;      // exit code; -1 when it did not exit normally
  bool ok() const { return code == 0; }
};

// Runs a program (no shell) in `cwd` with its output discarded unless `out_file` is given, and
// times it.
inline ChildRun run_child(const std::vector<std::string>& argv, const fs::path& cwd = {},
                          const fs::path& out_file = {}) {
  ChildRun r;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    int out = ::open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kib = ru.ru_maxrss;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs a shell command line (for pipelines such as "cp -r a b && sync") the same way.
inline ChildRun run_shell(const std::string& line, const fs::path& cwd = {}) {
  return run_child({"/bin/sh", "-c", line}, cwd);
}

inline bool on_path(const std::string& prog) {
  return run_shell(fmt::format("command -v '{}' >/dev/null 2>&1", prog)).ok();
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Peak resident memory of this process so far.
inline long self_peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// "load average 1.23 2.34 3.45": the machine is shared, so every figure is reported with its load.
inline std::string load_text() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double a = 0, b = 0, c = 0;
  bool ok = f && std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3;
  if (f) std::fclose(f);
  return ok ? fmt::format("load average {:.2f} {:.2f} {:.2f}", a, b, c) : std::string("load average unknown");
}

// A fresh folder "velantra-bench-XXXXXX" below `dir` for a run's files; the program stops when
// it cannot be made.
inline fs::path make_bench_root(const fs::path& dir) {
  std::string tmpl = (dir / "velantra-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// One contender's figures over the rounds.
struct Series {
  static Series named(std::string n) {
    Series s;
    s.name = std::move(n);
    return s;
  }
  std::string name;
  std::vector<double> secs;
  long peak_kib = 0;
  bool failed = false;
  std::string note;
  void add(const ChildRun& r) {
    secs.push_back(r.secs);
    peak_kib = std::max(peak_kib, r.peak_kib);
    if (!r.ok()) failed = true;
  }
  double med() const { return median(secs); }
};

// The table every benchmark prints: median seconds, peak memory and each row's time as a
// multiple of the first row's (above 1: the first row is that much faster).
inline void print_table(const std::vector<Series>& rows, const std::string& extra_head = {},
                        const std::function<std::string(const Series&)>& extra = {}) {
  std::printf("%-40s %10s %10s %10s %s\n", "", "median s", "peak MiB", "÷ first", extra_head.c_str());
  const double first = rows.empty() ? 0 : rows.front().med();
  for (const auto& r : rows) {
    std::printf("%-40s %10.3f %10.1f %10.2f %s%s%s\n", r.name.c_str(), r.med(), double(r.peak_kib) / 1024.0,
                first > 0 ? r.med() / first : 0.0, extra ? extra(r).c_str() : "", r.failed ? "  FAILED" : "",
                r.note.empty() ? "" : ("  " + r.note).c_str());
  }
  std::printf("\n");
}

#ifdef VEL_STANDIN_EXE
// velantra-standin in a process of its own, on a free loopback port, ended with this object.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& extra_args = {}) {
    char tmpl[] = "/tmp/vel-standin-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    out_ = tmpl;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      std::vector<std::string> argv = {VEL_STANDIN_EXE};
      argv.insert(argv.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fd);
    // Seeding a large tree takes a while: wait for the addresses, or for the program to end.
    for (;;) {
      std::FILE* f = std::fopen(out_.c_str(), "r");
      char line[512];
      while (f && std::fgets(line, sizeof line, f)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        size_t eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string k = s.substr(0, eq), v = s.substr(eq + 1);
        if (k == "VELANTRA_SEED_ID") seed_ids_.push_back(v);
        else vars_[k] = v;
      }
      if (f) std::fclose(f);
      if (vars_.count("VELANTRA_PHOTOS_BASE")) break;
      seed_ids_.clear();
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("velantra-standin did not start");
      }
      ::usleep(20000);
    }
  }
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::unlink(out_.c_str());
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::string base_url() const { return vars_.at("VELANTRA_DRIVE_BASE"); }
  const std::vector<std::string>& seed_ids() const { return seed_ids_; }

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> seed_ids_;
};
#endif

}  // namespace vel::bench
