#pragma once
// What the benchmarks against a stand-in server share: the server runs in a child process of the
// benchmark itself (run again with "--serve" and its arguments), so each side's peak memory is its
// own; the child prints its port and serves until its input closes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fake_host.h"

namespace vel::bench {

inline double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

inline long self_peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// In the child: announces the started host's port, then serves until the parent closes our input.
inline int serve_until_closed(fakes::FakeHost& host) {
  host.start();
  std::cout << host.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  host.stop();
  return 0;
}

class ServerChild {
 public:
  // Starts "/proc/self/exe --serve args..."; port() is 0 when it did not come up.
  ServerChild(const char* argv0, const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<std::string> all = {argv0, "--serve"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    FILE* in = fdopen(from_child[0], "r");
    if (!in || std::fscanf(in, "%d", &port_) != 1) port_ = 0;
    if (in) fclose(in);
  }
  ~ServerChild() {
    if (input_ >= 0) close(input_);
    int ignored = 0;
    if (pid_ > 0) waitpid(pid_, &ignored, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

}  // namespace vel::bench
