// Uploads one large file (1 GiB unless a size in MiB is given) to the stand-in Drive server through
// the resumable upload, then sends the same file to the same server with `curl -T`, and prints
// throughput and peak memory of both. The server runs in a child process of its own, so each
// side's peak memory is its own.
//
//   bench_upload [size_mib] [chunk_mb]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bench_server.h"
#include "client.h"
#include "drive.h"
#include "fake_drive.h"
#include "fake_host.h"
#include "service_state.h"
#include "support/random_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vel::bench::mib;
using vel::bench::self_peak_kib;

int serve() {
  vel::fakes::FakeDrive drive;
  vel::fakes::FakeHost host;
  drive.mount(host.server());
  return vel::bench::serve_until_closed(host);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  uint64_t chunk_mb = argc > 2 ? std::stoull(argv[2]) : 32;
  const uint64_t size = size_mib * 1024 * 1024;

  // The server, in a child process of its own.
  vel::bench::ServerChild server(argv[0], {});
  if (!server.port()) {
    std::cerr << "the stand-in server did not start\n";
    return 1;
  }
  const std::string base = server.base_url();

  char tmpl[] = "/tmp/vel-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path file = dir / "big.bin";
  vel::test::write_random_file(file, size, 42);

  auto svc = std::make_shared<vel::ServiceState>(std::make_shared<vel::http::Client>(), base);
  vel::google::GoogleClient c;
  c.k = "bench";
  c.drive_base = base;
  c.photos_base = base;
  c.state = svc;
  c.tokens = [](const std::string&, bool) -> vel::Result<std::string> { return std::string("bench-token"); };

  long rss_before = self_peak_kib();
  uint64_t confirmed = 0;
  vel::rt::CancelToken cancel;
  auto t0 = Clock::now();
  auto id = vel::google::drive_upload(c, file, "big.bin", "root", std::nullopt, chunk_mb,
                                      [&](uint64_t n) { confirmed += n; }, cancel);
  double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
  long ours_peak = self_peak_kib();
  if (!id) {
    std::cerr << "upload failed: " << id.error().message() << "\n";
    return 1;
  }
  auto item = vel::google::drive_get(c, *id);
  bool stored_ok = item && item->size == size;

  // The same bytes with curl -T, into a resumable session of the same server.
  vel::http::Request start;
  start.method = "POST";
  start.url = base + "/upload/drive/v3/files?uploadType=resumable&fields=id";
  start.headers = {{"Authorization", "Bearer bench-token"},
                   {"Content-Type", "application/json"},
                   {"X-Upload-Content-Length", std::to_string(size)}};
  start.body = vel::http::BodySource::from_string(R"({"name":"curl.bin"})");
  auto session = svc->client().send(start);
  if (!session || !session->header("location")) {
    std::cerr << "could not open a session for curl\n";
    return 1;
  }
  std::string range = "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
  std::string loc = *session->header("location");
  std::string file_s = file.string();
  const char* args[] = {"curl", "-s", "-o", "/dev/null", "-T", file_s.c_str(), "-H", range.c_str(), loc.c_str(), nullptr};
  pid_t curl_pid = 0;
  auto t1 = Clock::now();
  if (posix_spawnp(&curl_pid, "curl", nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
    std::cerr << "curl is not installed\n";
    return 1;
  }
  int status = 0;
  rusage curl_ru{};
  wait4(curl_pid, &status, 0, &curl_ru);
  double curl_s = std::chrono::duration<double>(Clock::now() - t1).count();

  fs::remove_all(dir);

  std::printf("file: %.0f MiB, chunks of %llu MiB\n", mib(size), static_cast<unsigned long long>(std::max<uint64_t>(chunk_mb, 8)));
  std::printf("velantra drive_upload : %7.1f MiB/s  (%.2f s)  peak RSS %6.1f MiB (%.1f MiB before)  stored %s\n",
              mib(size) / ours_s, ours_s, ours_peak / 1024.0, rss_before / 1024.0, stored_ok ? "ok" : "WRONG");
  std::printf("curl -T               : %7.1f MiB/s  (%.2f s)  peak RSS %6.1f MiB  exit %d\n", mib(size) / curl_s, curl_s,
              curl_ru.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("throughput ratio (velantra / curl): %.2f\n", curl_s / ours_s);
  return stored_ok && confirmed == size ? 0 : 1;
}
