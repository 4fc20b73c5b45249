#include "rar.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "fs_util.h"
#include "text.h"

extern char** environ;

namespace vel {

namespace fs = std::filesystem;

std::vector<fs::path> rar_candidates(const std::string& rar_path, const char* path_env) {
  std::vector<fs::path> out;
  if (std::string set = trim_ws(rar_path); !set.empty()) out.emplace_back(set);
  for (const char* p : {"/opt/homebrew/bin/rar", "/usr/local/bin/rar", "/usr/bin/rar", "/Applications/rar/rar"})
    out.emplace_back(p);
  if (path_env) {
    std::string_view rest(path_env);
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) out.push_back(fs::path(dir) / "rar");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

std::optional<fs::path> find_rar_in(const std::string& rar_path, const char* path_env) {
  for (const auto& c : rar_candidates(rar_path, path_env)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_rar(const std::string& rar_path) { return find_rar_in(rar_path, ::getenv("PATH")); }

namespace {

// Sleeps until the child ends, the task is cancelled, or the poll interval passes, whichever
// comes first. Without process descriptors (old kernels) it is a plain cancellable wait.
class ChildWait {
 public:
  ChildWait(pid_t pid, const rt::CancelToken& cancel) : cancel_(cancel) {
    pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
    wake_ = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The callback may still run on the cancelling thread after it is removed; it owns the
    // descriptor it writes to, so that can never be a closed or reused one.
    cb_ = cancel_.on_cancel([w = wake_] {
      uint64_t one = 1;
      if (w->fd >= 0) (void)!::write(w->fd, &one, sizeof one);
    });
  }
  ~ChildWait() {
    cancel_.remove_callback(cb_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  void wait(std::chrono::milliseconds step) {
    if (pidfd_ < 0 || wake_->fd < 0) {
      cancel_.wait_for(step);
      return;
    }
    struct pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    (void)::poll(fds, 2, int(step.count()));
  }

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  rt::CancelToken cancel_;
  int pidfd_ = -1;
  std::shared_ptr<Fd> wake_;
  uint64_t cb_ = 0;
};

std::string as_file_arg(std::string s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '@')) return "./" + s;
  return s;
}

}  // namespace

std::vector<std::string> rar_args(const fs::path& archive, const std::vector<std::string>& sources, uint32_t level,
                                  uint64_t split_mb) {
  std::vector<std::string> a = {"a", "-r", "-ep1", "-idq", "-y"};
  a.push_back(fmt::format("-m{}", std::min<uint64_t>(uint64_t(level) * 5 / 9, 5)));
  if (split_mb != 0) a.push_back(fmt::format("-v{}m", split_mb));
  a.push_back(as_file_arg(archive.string()));
  for (const auto& s : sources) a.push_back(as_file_arg(s));
  return a;
}

Result<std::vector<fs::path>> collect_rar_volumes(const fs::path& archive) {
  fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
  std::string file = archive.filename().string();
  if (!is_valid_utf8(file)) file.clear();
  std::string base;
  if (!file.empty()) {
    size_t dot = file.rfind('.');
    base = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  }
  std::string prefix = base + ".part";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) name.clear();
    if (name.empty()) continue;
    bool volume = name.size() >= 4 && name.starts_with(prefix) && name.ends_with(".rar");
    if (name == file || volume) out.push_back(folder / name);
  }
  return out;
}

Result<std::vector<fs::path>> run_rar(const fs::path& tool, const fs::path& archive,
                                      const std::vector<std::string>& sources, uint32_t level, uint64_t split_mb,
                                      Task& task) {
  std::vector<std::string> args = rar_args(archive, sources, level, split_mb);
  std::vector<char*> argv;
  std::string tool_text = tool.string();
  argv.push_back(tool_text.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(fmt::format("Không chạy được rar ({}): {}", path_display(tool), std::strerror(rc)));

  int status = 0;
  ChildWait waiter(pid, task.cancel);
  for (;;) {
    if (task.cancel.is_cancelled()) {
      ::kill(pid, SIGKILL);
      // Collected at once, so no finished child lingers for the rest of the session.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(kCancelledText);
    }
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (r == pid) break;
    // The child's end or a cancel wakes the wait early; otherwise look again in 300 ms.
    waiter.wait(std::chrono::milliseconds(300));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && code != 1) return fail(fmt::format("RAR báo lỗi (mã {})", code));
  if (code == 1) log_line(task, "RAR có cảnh báo (mã 1), tệp nén vẫn được tạo");

  auto made = collect_rar_volumes(archive);
  if (!made) return made;
  if (made->empty()) return fail("RAR không tạo ra tệp nào");
  std::sort(made->begin(), made->end());
  return made;
}

}  // namespace vel
