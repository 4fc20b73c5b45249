// Uploads a generated selection (many small files, then one large file) to the stand-in Drive
// the way an upload task does, with the adaptive worker count and with fixed counts, beside one
// `curl` process sending the same files in parallel (-Z --parallel-max N -K list) to the same
// kind of server, in interleaved rounds. For the small files a second curl row sends each file as
// ours does (one multipart request with its name and parent), so both ask the same of the server.
//
//   bench_upload_job [--small N] [--big-mb N] [--curl-jobs N] [--rounds N] [--dir PATH]
//
// The stand-in runs as a program of its own, fresh for every run, so neither side measures it and
// it holds no state from an earlier run. Every run is a process of its own (ours: this program
// again), so each peak memory is that side's alone. After each timed run the server's files are
// listed and their md5 compared with the local files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "client.h"
#include "drive.h"
#include "fake_drive.h"
#include "service_state.h"
#include "support/random_file.h"
#include "task.h"
#include "upload_job.h"

namespace fs = std::filesystem;
using namespace vel;
using vel::bench::ChildRun;
using vel::bench::Series;

namespace {

std::shared_ptr<ServiceState> service(const std::string& base) {
  return std::make_shared<ServiceState>(std::make_shared<http::Client>(), base);
}

google::GoogleClient client(const std::string& base) {
  google::GoogleClient c;
  c.k = "bench";
  c.drive_base = base;
  c.photos_base = base;
  c.state = service(base);
  c.tokens = [](const std::string&, bool) -> Result<std::string> { return std::string("bench-token"); };
  return c;
}

// The child side: one upload job of `selection` against the server at `base`.
int run_ours(const std::string& base, const fs::path& selection, uint64_t limit, bool auto_threads) {
  ::setenv("VELANTRA_DRIVE_BASE", base.c_str(), 1);
  JobEnv env;
  env.svc = service(base);
  env.settings.skip_dup = false;
  env.tokens = [](const std::string&, bool) -> Result<std::string> { return std::string("bench-token"); };
  TaskRegistry reg(1);
  TaskPtr task = add_task(reg, "up", "bench", "Drive", limit, auto_threads);
  UpReq req;
  req.paths = {selection.string()};
  req.dest = DestDrive{"k1", "", ""};
  run_task(task, reg.semaphore, [&](const TaskPtr& t) { return upload_job(req, env, t); });
  if (auto_threads) std::fprintf(stderr, "  (adaptive count ended at %llu workers)\n", (unsigned long long)task->limit.load());
  return task->ok.load() == task->files.load() && task->get_status() == TaskStatus::Done ? 0 : 1;
}

// md5 of every regular file below `dir`, as a sorted list (names differ on the server).
std::vector<std::string> local_md5s(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) v.push_back(fakes::file_md5(e.path()));
  std::sort(v.begin(), v.end());
  return v;
}

bool server_holds(const std::string& base, const std::vector<std::string>& want) {
  auto items = google::drive_list(client(base), "mimeType != 'application/vnd.google-apps.folder' and trashed = false",
                                  "", 1000000);
  if (!items) return false;
  std::vector<std::string> got;
  for (const auto& it : *items)
    if (!it.md5Checksum.empty()) got.push_back(it.md5Checksum);
  std::sort(got.begin(), got.end());
  // The stand-in starts with a few files of its own; every file sent must be there.
  return std::includes(got.begin(), got.end(), want.begin(), want.end());
}

// One curl process sends every file, `jobs` at a time, one plain media upload each, streamed
// from the file.
std::vector<std::string> curl_argv(const fs::path& selection, const fs::path& list, const std::string& base, uint64_t jobs) {
  std::ofstream k(list, std::ios::trunc);
  k << "silent\nshow-error\nrequest = \"POST\"\nwrite-out = \"%{http_code}\\n\"\n"
    << "header = \"Authorization: Bearer bench-token\"\nheader = \"Content-Type: application/octet-stream\"\n"
    << "header = \"Expect:\"\n";
  for (const auto& e : fs::recursive_directory_iterator(selection))
    if (e.is_regular_file())
      k << "url = \"" << base << "/upload/drive/v3/files?uploadType=media\"\nupload-file = \"" << e.path().string()
        << "\"\noutput = \"/dev/null\"\n";
  return {"curl", "-Z", "--parallel-max", std::to_string(jobs), "-K", list.string()};
}

// The same, but each file goes the way ours does: one multipart request carrying the file's
// metadata (name, parent) and its bytes, so the server does the same work for both.
std::vector<std::string> curl_multipart_argv(const fs::path& selection, const fs::path& list, const std::string& base,
                                             uint64_t jobs) {
  std::ofstream k(list, std::ios::trunc);
  k << "silent\nshow-error\n";
  bool first = true;
  for (const auto& e : fs::recursive_directory_iterator(selection)) {
    if (!e.is_regular_file()) continue;
    // Forms would pile up across files: each file is an operation of its own.
    if (!first) k << "next\n";
    first = false;
    k << "url = \"" << base << "/upload/drive/v3/files?uploadType=multipart&fields=id&supportsAllDrives=true\"\n"
      << "header = \"Authorization: Bearer bench-token\"\nheader = \"Content-Type: multipart/related\"\n"
      << "header = \"Expect:\"\nwrite-out = \"%{http_code}\\n\"\noutput = \"/dev/null\"\n"
      << "form = \"metadata={\\\"name\\\":\\\"" << e.path().filename().string()
      << "\\\",\\\"parents\\\":[\\\"root\\\"]};type=application/json; charset=UTF-8\"\n"
      << "form = \"file=@" << e.path().string() << ";type=application/octet-stream\"\n";
  }
  return {"curl", "-Z", "--parallel-max", std::to_string(jobs), "-K", list.string()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--ours")
    return run_ours(argv[2], argv[3], std::stoull(argv[4]), std::string(argv[5]) == "auto");

  uint64_t small = 2000, big_mb = 1024, curl_jobs = 8, rounds = 5;
  fs::path dir = fs::temp_directory_path();
  bench::Args("bench_upload_job [options]",
              "Uploads many small files, then one large file, to the stand-in Drive with our upload job "
              "(adaptive and fixed worker counts) and with one parallel curl process, in interleaved rounds.")
      .add("--small", "number of small files (4 KiB to 64 KiB)", &small)
      .add("--big-mb", "size of the large file in MiB", &big_mb)
      .add("--curl-jobs", "curl's --parallel-max", &curl_jobs)
      .add("--rounds", "rounds of every contender", &rounds)
      .add("--dir", "where the files are generated", &dir)
      .parse(argc, argv);

  const fs::path root = bench::make_bench_root(dir);
  fs::path small_dir = root / "small", big_dir = root / "big";
  std::mt19937_64 sizes(42);
  for (uint64_t i = 0; i < small; ++i)
    vel::test::write_random_file(small_dir / fmt::format("d{}", i / 100) / fmt::format("f{}.bin", i),
                                 4096 + sizes() % (60 * 1024), i);
  vel::test::write_random_file(big_dir / "large.bin", big_mb << 20, 99);
  // The generated files are on disk before the first round, not written back inside it.
  ::sync();
  std::printf("%llu small files, one file of %llu MiB; %u CPUs; %llu rounds; %s\n\n", (unsigned long long)small,
              (unsigned long long)big_mb, std::thread::hardware_concurrency(), (unsigned long long)rounds,
              bench::load_text().c_str());
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  bool all_ok = true;
  for (const auto& [what, selection] : {std::pair<std::string, fs::path>{"small files", small_dir}, {"large file", big_dir}}) {
    const auto want = local_md5s(selection);
    const uint64_t files = want.size();
    struct Contender {
      Series s;
      std::function<std::vector<std::string>(const std::string& base)> argv;
    };
    std::vector<Contender> cs;
    cs.push_back({Series::named("velantra auto"), [&](const std::string& b) {
                    return std::vector<std::string>{self, "--ours", b, selection.string(), "4", "auto"};
                  }});
    for (uint64_t n : {uint64_t(8), uint64_t(16)})
      cs.push_back({Series::named(fmt::format("velantra fixed {}", n)), [&, n](const std::string& b) {
                      return std::vector<std::string>{self, "--ours", b, selection.string(), std::to_string(n), "fixed"};
                    }});
    cs.push_back({Series::named(fmt::format("curl -Z --parallel-max {}", curl_jobs)), [&](const std::string& b) {
                    return curl_argv(selection, root / "curl.list", b, curl_jobs);
                  }});
    // Ours sends a file above 5 MiB in chunks of a resumable session, not as one multipart body.
    if (what == "small files")
      cs.push_back({Series::named(fmt::format("curl -Z multipart {}", curl_jobs)), [&](const std::string& b) {
                      return curl_multipart_argv(selection, root / "curl-mp.list", b, curl_jobs);
                    }});
    for (uint64_t r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < cs.size(); ++k) {
        auto& c = cs[(k + r) % cs.size()];
        bench::Standin server;
        ChildRun run = bench::run_child(c.argv(server.base_url()));
        c.s.add(run);
        if (!server_holds(server.base_url(), want)) {
          c.s.failed = true;
          c.s.note = "server's files differ";
        }
      }
    }
    std::printf("%s (%llu files)\n", what.c_str(), (unsigned long long)files);
    std::vector<Series> rows;
    for (auto& c : cs) rows.push_back(c.s);
    bench::print_table(rows, "   files/s", [&](const Series& s) { return fmt::format("{:10.1f}", double(files) / s.med()); });
    for (const auto& s : rows) all_ok = all_ok && !s.failed;
  }
  std::printf("÷ first: each row's median time over velantra auto's (above 1: auto is faster).\n%s\n",
              bench::load_text().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_ok ? 0 : 1;
}
