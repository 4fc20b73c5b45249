// Downloads an installer image (1 GiB unless given in MiB) from the stand-in download folder and
// checks its SHA-256 digest the way an update does (streamed to disk, then read back), beside
// `curl -o` followed by `sha256sum` of the same file from the same server. Rounds alternate between
// the two; medians, peak memory and the digests of both sides are printed, and checked after the
// timing.
//
//   bench_update [--size MIB] [--rounds N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_server.h"
#include "client.h"
#include "download.h"
#include "fake_downloads.h"
#include "fake_host.h"
#include "support/random_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vel::bench::mib;
using vel::bench::self_peak_kib;

int serve(const char* image) {
  vel::fakes::FakeHost host;
  vel::fakes::FakeDownloads downloads(host);
  vel::fakes::FakeDownloads::FileOpts opts;
  opts.piece = 1 << 20;
  downloads.add_disk_file("app/bench.dmg", image, opts);
  return vel::bench::serve_until_closed(host);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program to its end: seconds taken, its peak RSS in KiB, its standard output.
struct Ran {
  double secs = 0;
  long peak_kib = 0;
  int code = -1;
  std::string out;
};
Ran run(std::vector<std::string> args) {
  Ran r;
  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kib = ru.ru_maxrss;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int usage(const char* why) {
  if (why) std::fprintf(stderr, "bench_update: %s\n", why);
  std::fprintf(why ? stderr : stdout, "usage: bench_update [--size MIB] [--rounds N]\n");
  return why ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  uint64_t size_mib = 1024;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--help" || k == "-h") return usage(nullptr);
    if (i + 1 >= argc) return usage(("missing value after " + k).c_str());
    std::string v = argv[++i];
    if (k == "--size") size_mib = std::stoull(v);
    else if (k == "--rounds") rounds = std::max(1, std::stoi(v));
    else return usage(("unknown option " + k).c_str());
  }
  const uint64_t size = size_mib << 20;

  char tmpl[] = "/tmp/vel-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path image = dir / "image.dmg";
  vel::test::write_random_file(image, size, 42);
  auto expected = vel::update::hash_file_sha256(image);
  if (!expected) return 1;

  // The server, in a child process of its own.
  vel::bench::ServerChild server(argv[0], {image.string()});
  if (!server.port()) {
    std::cerr << "the stand-in server did not start\n";
    return 1;
  }
  const std::string url = server.base_url() + "/velantra-app/app/bench.dmg";

  vel::http::Client client;
  const fs::path ours_part = dir / "ours.dmg.part", peer_file = dir / "peer.dmg";
  std::vector<double> ours_s, peer_s;
  long rss_before = self_peak_kib(), peer_peak = 0;
  bool all_ok = true;
  std::string ours_digest, peer_digest;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(ours_part);
    fs::remove(peer_file);
    // Ours: the installer download and the digest read back from disk, as an update runs them.
    auto t0 = Clock::now();
    vel::update::ProgressGate gate(vel::rt::now());
    vel::update::Download d;
    d.url = url;
    d.part = ours_part;
    d.report = [](uint64_t, uint64_t) {};
    auto got = vel::update::download_installer(client, d, gate);
    auto digest = got ? vel::update::hash_file_sha256(ours_part) : vel::Result<std::string>(std::unexpected(got.error()));
    ours_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ours_digest = digest ? *digest : "failed: " + digest.error().message();

    // The peer: curl writes the file, sha256sum reads it back.
    Ran c = run({"curl", "-s", "-o", peer_file.string(), url});
    Ran h = run({"sha256sum", peer_file.string()});
    peer_s.push_back(c.secs + h.secs);
    peer_peak = std::max({peer_peak, c.peak_kib, h.peak_kib});
    peer_digest = h.out.substr(0, 64);
    all_ok = all_ok && c.code == 0 && h.code == 0;
    all_ok = all_ok && ours_digest == *expected && peer_digest == *expected && fs::file_size(ours_part) == size;
  }
  long ours_peak = self_peak_kib();

  fs::remove_all(dir);

  double o = median(ours_s), p = median(peer_s);
  std::printf("image: %.0f MiB, %d rounds alternating\n", mib(size), rounds);
  std::printf("velantra download + digest : median %7.1f MiB/s  (%.2f s)  peak RSS growth %6.1f MiB  digest %s\n",
              mib(size) / o, o, (ours_peak - rss_before) / 1024.0, ours_digest == *expected ? "ok" : "WRONG");
  std::printf("curl -o + sha256sum        : median %7.1f MiB/s  (%.2f s)  peak RSS %6.1f MiB        digest %s\n",
              mib(size) / p, p, peer_peak / 1024.0, peer_digest == *expected ? "ok" : "WRONG");
  std::printf("speed ratio (velantra / peer): %.2f\n", p / o);
  return all_ok ? 0 : 1;
}
