// Our 7z and zip writers beside the common tools on the same generated input, in one run:
// time, output size and peak memory of each, side by side.
//
//   bench_archives [work folder] [input MiB, default 300]
//
// Each packer runs in a child process of its own so that its peak resident memory is its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sevenz_archive.h"
#include "zip_archive.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace vel;

namespace {

struct Run {
  std::string name;
  double secs = 0;
  uint64_t bytes = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Text with the repetition of real documents and logs, and bytes nothing can compress.
void make_input(const fs::path& dir, uint64_t mib) {
  fs::create_directories(dir / "docs");
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "small");
  std::mt19937_64 rng(42);
  const char* words[] = {"Velantra", "tải", "lên", "ảnh", "video", "thư", "mục", "đồng", "bộ", "nén",
                         "Drive", "Photos", "NAS", "tệp", "người", "dùng", "2024", "báo", "cáo", "dữ", "liệu"};
  uint64_t half = mib * (1 << 20) / 2;
  uint64_t made = 0;
  for (int f = 0; made < half; ++f) {
    std::ofstream out(dir / "docs" / ("doc" + std::to_string(f) + ".txt"), std::ios::binary);
    std::string line;
    for (uint64_t n = 0; n < (5u << 20) && made < half;) {
      line.clear();
      line += std::to_string(rng() % 100000) + " ";
      for (int w = 0; w < 12; ++w) line += words[rng() % std::size(words)], line += ' ';
      line += '\n';
      out << line;
      n += line.size();
      made += line.size();
    }
  }
  std::vector<char> buf(1 << 20);
  uint64_t rnd = 0;
  for (int f = 0; rnd < half; ++f) {
    std::ofstream out(dir / "media" / ("clip" + std::to_string(f) + ".bin"), std::ios::binary);
    for (int m = 0; m < 10 && rnd < half; ++m) {
      for (size_t i = 0; i < buf.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, 8);
      }
      out.write(buf.data(), std::streamsize(buf.size()));
      rnd += buf.size();
    }
  }
  for (int f = 0; f < 300; ++f) {
    std::ofstream out(dir / "small" / ("note" + std::to_string(f) + ".txt"), std::ios::binary);
    for (int l = 0; l < 40; ++l) out << words[rng() % std::size(words)] << " " << rng() % 1000 << "\n";
  }
}

std::vector<ArchiveItem> list_input(const fs::path& dir) {
  std::vector<ArchiveItem> items;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      items.push_back({e.path(), fs::relative(e.path(), dir).string(), uint64_t(e.file_size()), 0});
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.rel < b.rel; });
  return items;
}

Run finish(const std::string& name, pid_t pid, std::chrono::steady_clock::time_point t0, const fs::path& out) {
  Run r;
  r.name = name;
  int st = 0;
  struct rusage ru {};
  if (pid > 0 && ::wait4(pid, &st, 0, &ru) == pid) {
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kb = ru.ru_maxrss;
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  std::error_code ec;
  r.bytes = fs::file_size(out, ec);
  return r;
}

Run run_ours(const std::string& name, const fs::path& out, const std::function<bool()>& body) {
  fs::remove(out);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return finish(name, pid, t0, out);
}

Run run_tool(const std::string& name, const fs::path& cwd, const fs::path& out, std::vector<std::string> argv) {
  fs::remove(out);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return finish(name, pid, t0, out);
}

bool on_path(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void print(const std::vector<Run>& runs, const Run& ours) {
  std::printf("%-34s %9s %14s %10s %9s %9s\n", "packer", "seconds", "bytes", "peak MiB", "time ×", "size ×");
  for (const auto& r : runs) {
    if (!r.ok) {
      std::printf("%-34s failed or missing\n", r.name.c_str());
      continue;
    }
    std::printf("%-34s %9.2f %14llu %10.1f %9.2f %9.3f\n", r.name.c_str(), r.secs, (unsigned long long)r.bytes,
                double(r.peak_kb) / 1024.0, ours.secs > 0 ? r.secs / ours.secs : 0.0,
                ours.bytes ? double(r.bytes) / double(ours.bytes) : 0.0);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velantra-bench-archives";
  uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  fs::path input = work / "input", out = work / "out";
  if (!fs::exists(input / "small")) {
    std::printf("generating %llu MiB of input in %s\n", (unsigned long long)mib, input.c_str());
    make_input(input, mib);
  }
  fs::create_directories(out);
  auto items = list_input(input);
  uint64_t total = 0;
  for (auto& i : items) total += i.size;
  std::printf("%zu files, %llu bytes\n\n", items.size(), (unsigned long long)total);

  std::string sz = on_path("7zz") ? "7zz" : "7z";
  std::vector<Run> sevenz;
  sevenz.push_back(run_ours("velantra 7z level 5", out / "ours.7z", [&] {
    std::atomic<uint64_t> done{0};
    return bool(write_7z(items, out / "ours.7z", 5, done, rt::CancelToken()));
  }));
  sevenz.push_back(run_tool(sz + " a -mx=5 -ms=off", input, out / "peer.7z",
                            {sz, "a", "-mx=5", "-ms=off", (out / "peer.7z").string(), "."}));
  sevenz.push_back(run_tool(sz + " a -mx=5 -ms=off -mmt=1", input, out / "peer1.7z",
                            {sz, "a", "-mx=5", "-ms=off", "-mmt=1", (out / "peer1.7z").string(), "."}));
  print(sevenz, sevenz[0]);

  std::vector<Run> zips;
  zips.push_back(run_ours("velantra zip level 6", out / "ours.zip", [&] {
    Task task;
    return bool(write_zip(out / "ours.zip", items, 6, task));
  }));
  zips.push_back(run_tool("zip -6 -r", input, out / "peer.zip", {"zip", "-q", "-6", "-r", (out / "peer.zip").string(), "."}));
  zips.push_back(run_tool("bsdtar --format zip (level 6)", input, out / "peer-bsdtar.zip",
                          {"bsdtar", "--format", "zip", "--options", "zip:compression-level=6", "-cf",
                           (out / "peer-bsdtar.zip").string(), "."}));
  print(zips, zips[0]);
  std::printf("time × and size × are each packer's figure divided by ours.\n");
  return 0;
}
