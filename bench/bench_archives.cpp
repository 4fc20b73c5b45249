// Our 7z and zip writers beside the common tools on the same generated input, in one run: each
// packer in turn, round after round, then the median time, the output size and the peak memory
// of each. Every archive is tested by the real tools after its timed run, and ours is also
// extracted and compared with the input once at the end.
//
//   bench_archives [--dir PATH] [--mib N] [--rounds N] [--level7z N] [--level9] [--single]
//
// Each packer runs in a process of its own (ours: this program again), so that its peak resident
// memory is its own. Our packers use one thread per CPU, as in the application.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "block_pipeline.h"
#include "sevenz_archive.h"
#include "zip_archive.h"

namespace fs = std::filesystem;
using namespace vel;
using vel::bench::ChildRun;
using vel::bench::Series;

namespace {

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

// The child side: lists the input and packs it, as the pack step does.
int pack(const std::string& fmt, uint32_t level, const fs::path& input, const fs::path& out, unsigned threads) {
  auto items = list_input(input);
  if (fmt == "7z") {
    std::atomic<uint64_t> done{0};
    auto r = write_7z(items, out, level, done, rt::CancelToken(), threads);
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return r ? 0 : 1;
  }
  Task task;
  auto r = write_zip(out, items, level, task, threads);
  if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
  return r ? 0 : 1;
}

struct Contender {
  Series s;
  fs::path out;
  std::vector<std::string> argv;
  fs::path cwd;
  uint64_t bytes = 0;
};

uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Rounds of every contender in turn (the first row is ours); `check` tests an output after its
// timed run.
void race(std::vector<Contender>& cs, uint64_t rounds, const std::function<bool(const fs::path&)>& check) {
  for (uint64_t r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cs.size(); ++k) {
      // Each round starts with another contender, so none always runs on a cooler machine.
      auto& c = cs[(k + r) % cs.size()];
      fs::remove(c.out);
      ::sync();
      ChildRun run = bench::run_child(c.argv, c.cwd);
      c.s.add(run);
      c.bytes = size_of(c.out);
      if (run.ok() && !check(c.out)) {
        c.s.failed = true;
        c.s.note = "output failed its test";
      }
    }
    std::fprintf(stderr, "round %llu of %llu done\n", (unsigned long long)r + 1, (unsigned long long)rounds);
  }
  const double ours_bytes = double(cs.front().bytes);
  bench::print_table(std::vector<Series>([&] {
                       std::vector<Series> v;
                       for (auto& c : cs) v.push_back(c.s);
                       return v;
                     }()),
                     "        bytes   ÷ first", [&](const Series& s) {
                       for (auto& c : cs)
                         if (c.s.name == s.name) return fmt::format(" {:12} {:9.4f}", c.bytes, ours_bytes ? double(c.bytes) / ours_bytes : 0.0);
                       return std::string();
                     });
}

}  // namespace

int main(int argc, char** argv) {
  // The child side, also handy by hand: --pack 7z|zip LEVEL INPUT OUTPUT [THREADS]
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--pack")
    return pack(argv[2], uint32_t(std::stoul(argv[3])), argv[4], argv[5], argc == 7 ? unsigned(std::stoul(argv[6])) : 0);

  fs::path work = fs::temp_directory_path() / "velantra-bench-archives";
  uint64_t mib = 300, rounds = 5, level7z = 5, zip_level = 6;
  bool level9 = false, single = false;
  bench::Args("bench_archives [options]",
              "Packs one generated input with our 7z and zip writers and with 7zz, zip and bsdtar, in "
              "interleaved rounds; prints medians, sizes and peak memory.")
      .add("--dir", "work folder (the input is generated once and kept there)", &work)
      .add("--mib", "input size in MiB", &mib)
      .add("--rounds", "rounds of every packer", &rounds)
      .add("--level7z", "7z level for ours and -mx for 7zz", &level7z)
      .add("--zip-level", "zip level for ours, zip and bsdtar", &zip_level)
      .flag("--level9", "also race 7z at level 9", &level9)
      .flag("--single", "also race 7zz with one thread (-mmt=1)", &single)
      .parse(argc, argv);

  fs::path input = work / "input", out = work / "out";
  if (!fs::exists(input / "small")) {
    std::printf("generating %llu MiB of input in %s\n", (unsigned long long)mib, input.c_str());
    make_input(input, mib);
  }
  fs::create_directories(out);
  auto items = list_input(input);
  uint64_t total = 0;
  for (auto& i : items) total += i.size;
  std::printf("%zu files, %llu bytes, %u CPUs, %llu rounds\n\n", items.size(), (unsigned long long)total,
              default_pack_threads(), (unsigned long long)rounds);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string sz = bench::on_path("7zz") ? "7zz" : "7z";
  auto test_7z = [&](const fs::path& a) { return bench::run_child({sz, "t", a.string()}).ok(); };
  auto test_zip = [&](const fs::path& a) { return bench::run_child({"unzip", "-tq", a.string()}).ok(); };

  auto race_7z = [&](uint64_t level) {
    std::vector<Contender> cs;
    auto add = [&](const std::string& name, const std::string& file, std::vector<std::string> args, fs::path cwd) {
      Contender c;
      c.s.name = name;
      c.out = out / file;
      for (auto& a : args)
        if (a == "@OUT") a = c.out.string();
      c.argv = std::move(args);
      c.cwd = std::move(cwd);
      cs.push_back(std::move(c));
    };
    const std::string mx = fmt::format("-mx={}", level);
    add(fmt::format("velantra 7z level {}", level), "ours.7z", {self, "--pack", "7z", std::to_string(level), input.string(), "@OUT"}, {});
    add(fmt::format("{} a {} -ms=off", sz, mx), "peer.7z", {sz, "a", mx, "-ms=off", "@OUT", "."}, input);
    if (single) add(fmt::format("{} a {} -ms=off -mmt=1", sz, mx), "peer1.7z", {sz, "a", mx, "-ms=off", "-mmt=1", "@OUT", "."}, input);
    race(cs, rounds, test_7z);
    return cs.front().out;
  };
  fs::path ours7z = race_7z(level7z);
  if (level9) race_7z(9);

  std::vector<Contender> zs(3);
  zs[0].s.name = fmt::format("velantra zip level {}", zip_level);
  zs[0].out = out / "ours.zip";
  zs[0].argv = {self, "--pack", "zip", std::to_string(zip_level), input.string(), zs[0].out.string()};
  zs[1].s.name = fmt::format("zip -{} -r", zip_level);
  zs[1].out = out / "peer.zip";
  zs[1].argv = {"zip", "-q", fmt::format("-{}", zip_level), "-r", zs[1].out.string(), "."};
  zs[1].cwd = input;
  zs[2].s.name = fmt::format("bsdtar --format zip (level {})", zip_level);
  zs[2].out = out / "peer-bsdtar.zip";
  zs[2].argv = {"bsdtar", "--format", "zip", "--options", fmt::format("zip:compression-level={}", zip_level), "-cf",
                zs[2].out.string(), "."};
  zs[2].cwd = input;
  race(zs, rounds, test_zip);

  // Ours, extracted and compared with the input byte for byte.
  bool same = true;
  for (const auto& [archive, tool] : {std::pair{ours7z, std::string("7z")}, std::pair{zs[0].out, std::string("zip")}}) {
    fs::path x = out / ("x-" + tool);
    fs::remove_all(x);
    fs::create_directories(x);
    ChildRun r = tool == "7z" ? bench::run_child({sz, "x", "-o" + x.string(), archive.string()})
                              : bench::run_child({"unzip", "-q", archive.string(), "-d", x.string()});
    bool ok = r.ok() && bench::run_child({"diff", "-r", "-q", input.string(), x.string()}).ok();
    std::printf("our %s extracted and compared with the input: %s\n", tool.c_str(), ok ? "identical" : "DIFFERENT");
    same = same && ok;
    fs::remove_all(x);
  }
  std::printf("\nmedian seconds and sizes ÷ first: above 1 means ours is faster or smaller.\n");
  return same ? 0 : 1;
}
