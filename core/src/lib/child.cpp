#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "open_files.h"

extern char** environ;

namespace vel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCaptureCap = 64 * 1024;

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there without blocking; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past the cap the output is read and dropped, so a chatty child never blocks on a full pipe.
      if (into.size() < kCaptureCap) into.append(buf, std::min(size_t(n), kCaptureCap - into.size()));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

std::optional<fs::path> find_program(const std::string& name, const std::string& search_path) {
  std::string_view rest(search_path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path p = fs::path(dir) / name;
      if (executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<Child, int> Child::start(const ChildSpec& spec) {
  const char* own_path = ::getenv("PATH");
  std::string search = spec.search_path ? *spec.search_path : std::string(own_path ? own_path : "");
  fs::path prog = spec.program;
  if (prog.native().find('/') == std::string::npos) {
    auto found = find_program(prog.native(), search);
    if (!found) return std::unexpected(ENOENT);
    prog = *found;
  }

  std::vector<std::string> args;
  args.push_back(spec.program.native());
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Our environment, with PATH replaced when a search path was given (a script the child runs
  // finds its tools there too).
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (!spec.search_path || std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
  if (spec.search_path) env_text.push_back("PATH=" + *spec.search_path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // The child writes here why its exec failed; the pipe closes by itself when the exec succeeds.
  int exec_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((spec.capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_pipes();
    return std::unexpected(e);
  }
  const char* path = prog.c_str();
  const bool capture = spec.capture;
  // Forked rather than spawned, as the child must get back the open-file limit the program was
  // started with before it runs (open_files.h), which posix_spawn cannot do. Between fork and
  // exec only system calls run.
  pid_t pid = ::fork();
  if (pid == 0) {
    restore_open_file_limit_in_child();
    bool ok = true;
    if (capture) {
      int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ok = nul >= 0 && ::dup2(nul, 0) == 0 && ::dup2(out_pipe[1], 1) == 1 && ::dup2(err_pipe[1], 2) == 2;
    }
    if (ok) ::execve(path, argv.data(), envp.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  int rc = pid < 0 ? errno : 0;
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  if (rc == 0) {
    int e = 0;
    ssize_t n;
    while ((n = ::read(exec_pipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n == ssize_t(sizeof e)) {
      rc = e != 0 ? e : ENOEXEC;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_fd(exec_pipe[0]);
  if (rc != 0) {
    close_pipes();
    return std::unexpected(rc);
  }
  Child c;
  c.pid_ = pid;
  c.out_ = out_pipe[0];
  c.err_ = err_pipe[0];
  for (int fd : {c.out_, c.err_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return c;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), err_(o.err_) {
  o.pid_ = -1;
  o.out_ = o.err_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(out_);
  close_fd(err_);
}

void Child::detach() {
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
}

Result<ChildExit> Child::wait(const rt::CancelToken& cancel) { return wait_impl(&cancel); }
Result<ChildExit> Child::wait() { return wait_impl(nullptr); }

Result<ChildExit> Child::wait_impl(const rt::CancelToken* cancel) {
  ChildExit ex;
  // The child's end, its output or a cancel wakes the wait; without process descriptors (old
  // kernels) it looks again every 300 ms.
  OwnedFd pidfd(int(::syscall(SYS_pidfd_open, pid_, 0)));
  auto wake = std::make_shared<OwnedFd>(cancel ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  uint64_t cb = 0;
  if (cancel) {
    // The callback may still run on the cancelling thread after it is removed; it owns the
    // descriptor it writes to, so that can never be a closed or reused one.
    cb = cancel->on_cancel([w = wake] {
      uint64_t one = 1;
      if (w->fd >= 0) (void)!::write(w->fd, &one, sizeof one);
    });
  }
  struct Unregister {
    const rt::CancelToken* c;
    uint64_t id;
    ~Unregister() {
      if (c) c->remove_callback(id);
    }
  } unregister{cancel, cb};

  int status = 0;
  for (;;) {
    if (cancel && cancel->is_cancelled()) {
      ::kill(pid_, SIGKILL);
      // Collected at once, so no finished child lingers for the rest of the session.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return fail(kCancelledText);
    }
    if (out_ >= 0 && !drain(out_, ex.out)) close_fd(out_);
    if (err_ >= 0 && !drain(err_, ex.err)) close_fd(err_);
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      pid_ = -1;
      return fail(os_error_text(e));
    }
    if (r == pid_) break;
    struct pollfd fds[4];
    nfds_t n = 0;
    for (int fd : {pidfd.fd, wake->fd, out_, err_})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    int step = pidfd.fd >= 0 ? 1000 : 300;
    (void)::poll(fds, n, step);
  }
  pid_ = -1;
  // What the child wrote just before it ended is still in the pipes.
  if (out_ >= 0) drain(out_, ex.out);
  if (err_ >= 0) drain(err_, ex.err);
  close_fd(out_);
  close_fd(err_);
  ex.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ex;
}

}  // namespace vel
