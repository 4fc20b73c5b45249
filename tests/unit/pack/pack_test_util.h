#pragma once
// Shared by the archive tests: a private scratch folder, files with chosen bytes, and a way to
// run the real archive tools on what the writers made.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vel::test {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vel-pack-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Read-only files inside must not keep the folder alive.
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes no compressor can shrink.
inline std::string random_bytes(size_t n, uint32_t seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// Text that compresses well.
inline std::string text_bytes(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "dòng " + std::to_string(i) + " của một tệp văn bản\n";
  return s;
}

struct ToolResult {
  int code = -1;
  std::string out;  // standard output and error together
};

// Runs a program found on PATH with these arguments (no shell), with extra environment entries.
inline ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> env_s = env_extra;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ToolResult r;
  if (rc != 0) {
    ::close(fds[0]);
    r.out = "cannot start " + argv[0];
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool on_path(const std::string& prog) {
  const char* p = std::getenv("PATH");
  if (!p) return false;
  std::string s = p;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    if (end > start && ::access((fs::path(s.substr(start, end - start)) / prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The 7-Zip command of this machine: "7zz" (package 7zip) or "7z".
inline std::string seven_zip() {
  for (const char* c : {"7zz", "7z"})
    if (on_path(c)) return c;
  return "7zz";
}

// Blocks of "Key = Value" lines, as `7z l -slt` prints them, one map per listed item.
inline std::vector<std::map<std::string, std::string>> slt_items(const std::string& out) {
  std::vector<std::map<std::string, std::string>> items;
  size_t at = out.find("\n----------\n");
  if (at == std::string::npos) return items;
  std::istringstream in(out.substr(at + 12));
  std::map<std::string, std::string> cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!cur.empty()) items.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 3);
    else if (line.size() > 2 && line.ends_with(" =")) cur[line.substr(0, line.size() - 2)] = "";
  }
  if (!cur.empty()) items.push_back(std::move(cur));
  return items;
}

// The archive-wide block of `7z l -slt` (between "--" and the item list).
inline std::map<std::string, std::string> slt_archive(const std::string& out) {
  std::map<std::string, std::string> m;
  size_t a = out.find("\n--\n");
  size_t b = out.find("\n----------\n");
  if (a == std::string::npos) return m;
  std::istringstream in(out.substr(a + 4, b == std::string::npos ? std::string::npos : b - a - 4));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return m;
}

}  // namespace vel::test
