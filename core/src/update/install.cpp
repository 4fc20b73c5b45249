#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bundle.h"
#include "child.h"
#include "download.h"
#include "fd.h"
#include "fs_util.h"
#include "platform.h"
#include "rt/pool.h"
#include "text.h"
#include "update_info.h"

namespace vel::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagedName = "Velantra.app";

// One installation at a time per application: two would write one part file, and the image
// could change between its digest check and its use.
struct InstallSlot {
  explicit InstallSlot(std::atomic<bool>& f) : flag(f), held(!f.exchange(true)) {}
  ~InstallSlot() {
    if (held && release) flag.store(false);
  }
  std::atomic<bool>& flag;
  bool held;
  bool release = true;
};

std::unexpected<Error> fail_os(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

// U, made private: in a shared temporary folder another user could swap the checked image or the
// script between our check and its use. A folder that is not ours alone is never used.
Result<fs::path> make_update_dir(const fs::path& temp_base) {
  fs::path u = platform::private_temp_dir_in(temp_base, "velantra-update");
  struct stat st {};
  if (::lstat(u.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) return fail(os_error_text(EEXIST));
  return u;
}

Status write_script(const fs::path& p, const std::string& text) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd owned(fd);
  if (!write_all(fd, text.data(), text.size())) return fail(os_error_text(errno));
  if (!owned.close()) return fail(os_error_text(errno));
  return {};
}

ChildSpec tool(const InstallEnv& env, const char* name, std::vector<std::string> args, bool capture = false) {
  ChildSpec s;
  s.program = name;
  s.args = std::move(args);
  s.search_path = env.tool_path;
  s.capture = capture;
  return s;
}

// Runs a tool whose outcome does not matter (releasing the image).
void run_quietly(const ChildSpec& spec) {
  if (auto c = Child::start(spec)) (void)c->wait();
}

Status open_image(const InstallEnv& env, const fs::path& image) {
  auto c = Child::start(tool(env, "open", {image.native()}));
  if (!c) return fail(os_error_text(c.error()));
  c->detach();
  return {};
}

// A real folder, reached without following a link.
bool is_plain_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bundle inside the image: the first entry, in listing order, that is an application bundle
// in its own right. A file or a link that only carries the name would replace the running
// application with itself, or with whatever it points at.
Result<std::optional<fs::path>> first_app_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail_os(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (has_app_extension(p) && is_plain_folder(p) && is_plain_folder(p / "Contents") &&
        is_plain_folder(p / "Contents" / "MacOS"))
      return std::optional<fs::path>(p);
  }
  return std::optional<fs::path>();
}

// Steps after the checked image is in place: stage the bundle from it and start the script, or
// hand the image to the user.
Status hand_over(const InstallEnv& env, const fs::path& u, const fs::path& image) {
  auto exe = env.exe_path();
  if (!exe) return fail(exe.error());
  auto bundle = find_bundle(*exe);
  if (!bundle) return open_image(env, image);

  const fs::path mnt = u / "mnt", staging = u / "new", staged = staging / kStagedName;
  run_quietly(tool(env, "hdiutil", {"detach", "-force", mnt.native()}, true));
  std::error_code ec;
  fs::create_directories(mnt, ec);
  if (ec) return fail_os(ec);
  auto attach = Child::start(
      tool(env, "hdiutil", {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mnt.native(), image.native()},
           true));
  if (!attach) return fail(os_error_text(attach.error()));
  auto attached = attach->wait();
  if (!attached) return fail(attached.error());
  if (attached->code != 0)
    return fail(fmt::format("Không mở được bộ cài .dmg: {}", trim_ws(display_utf8(attached->err))));

  auto entry = first_app_entry(mnt);
  if (!entry) return fail(entry.error());
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return fail_os(ec);
  bool staged_ok = false;
  if (*entry) {
    if (auto ditto = Child::start(tool(env, "ditto", {(*entry)->native(), staged.native()}))) {
      auto ended = ditto->wait();
      staged_ok = ended && ended->code == 0;
    }
  }
  run_quietly(tool(env, "hdiutil", {"detach", "-force", mnt.native()}, true));

  if (!staged_ok) return open_image(env, image);
  const fs::path script = u / "update.sh";
  if (auto w = write_script(script, update_script(env.pid, {*bundle, staged, image})); !w) return w;
  ChildSpec sh;
  sh.program = "/bin/sh";
  sh.args = {script.native()};
  sh.search_path = env.tool_path;
  auto started = Child::start(sh);
  if (!started) return fail("Không chạy được trình cập nhật");
  started->detach();
  return {};
}

}  // namespace

InstallEnv process_install_env() {
  InstallEnv env;
  env.version = platform::kVersion;
  env.os_name = platform::kOsName;
  env.exe_path = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail_os(ec);
    return p;
  };
  env.pid = ::getpid();
  std::error_code ec;
  env.temp_base = fs::temp_directory_path(ec);
  if (ec) env.temp_base = "/tmp";
  const char* path = std::getenv("PATH");
  env.tool_path = path && *path ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  return env;
}

Status install_update(App& app, const InstallEnv& env) {
  InstallSlot slot(app.updating);
  if (!slot.held) return fail("Đang cập nhật, hãy đợi lần trước xong.");

  const std::string server = app.settings_copy().server;
  auto info = fetch_update_info(server, env.version, env.os_name, app.svc->client());
  if (!info) return fail(info.error());
  if (!info->newer) return fail(fmt::format("Bạn đang dùng bản mới nhất ({}).", info->cur));
  ProgressGate gate(rt::now());
  if (info->url.empty()) return fail("Chưa có bộ cài cho hệ điều hành này.");
  if (info->sha256.size() != 64)
    return fail("Bộ cài trên trang tải chưa có mã kiểm tra nên không tự cài được. Hãy mở trang tải để tải thủ công.");
  if (!installer_name_ok(info->file)) return fail("Đường dẫn bộ cài không hợp lệ.");
  if (auto ok = check_download_address(info->url); !ok) return fail(ok.error());

  auto u = make_update_dir(env.temp_base);
  if (!u) return fail(u.error());
  const fs::path image = *u / info->file;
  fs::path part = image;
  part += ".part";

  auto emit = [&](const std::string& payload) {
    if (env.emit) env.emit("upd-prog", payload);
  };
  Download d;
  d.url = info->url;
  d.part = part;
  d.size = info->size;
  d.stall = env.stall;
  d.report = [&](uint64_t done, uint64_t total) { emit(write_u64_pair(done, total)); };
  if (auto got = download_installer(app.svc->client(), d, gate); !got) return got;

  // The digest reads the whole image back; it runs on the pool while this task waits.
  auto hashed = std::make_shared<std::promise<Result<std::string>>>();
  auto digest_future = hashed->get_future();
  rt::spawn([hashed, part] { hashed->set_value(hash_file_sha256(part)); });
  auto digest = digest_future.get();
  if (!digest) return fail(digest.error());
  std::error_code ec;
  if (*digest != info->sha256) {
    fs::remove(part, ec);
    return fail("Bộ cài tải về không khớp mã kiểm tra (có thể tải chưa trọn). Hãy thử lại.");
  }
  fs::remove(image, ec);
  fs::rename(part, image, ec);
  if (ec) return fail_os(ec);
  emit("[\"install\",0]");

  if (auto handed = hand_over(env, *u, image); !handed) return handed;

  app.quitting.store(true);
  app.registry->cancel_all();
  // The page gets its answer first; the script waits for this process to end.
  slot.release = false;
  rt::spawn([exit = env.exit, delay = env.exit_delay] {
    std::this_thread::sleep_for(delay);
    if (exit) exit(0);
  });
  return {};
}

}  // namespace vel::update
