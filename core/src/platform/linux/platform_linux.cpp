/*
 * Resolves the per-user data folder, sets up a private temporary folder and passes web links to
 * the desktop launcher. The folder lookups fall through a fixed chain of candidates, taking the
 * first that qualifies. Links are checked for their scheme before launch_default_handler sees
 * them.
 */
#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform.h"

namespace vel::platform {

namespace fs = std::filesystem;

Result<fs::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value counts as unset, so the home folder is tried next.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppId;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    // The user database is consulted only when HOME is unset or empty; a relative HOME is an
    // error.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty() || !fs::path(h).is_absolute()) return fail("Không tìm thấy thư mục dữ liệu của người dùng");
  return fs::path(h) / ".local" / "share" / kAppId;
}

fs::path private_temp_dir(const std::string& name) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return private_temp_dir_in(base, name);
}

fs::path private_temp_dir_in(const fs::path& base, const std::string& name) {
  // Name the folder after the user so accounts on one machine never share it.
  fs::path dir = base / fmt::format("{}-{}", name, getuid());
  // Creating first avoids a gap between check and use: success means the folder is new and ours.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  struct stat st{};
  // lstat does not follow links, so a symbolic link under this name fails the folder test.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    if ((st.st_mode & 0077) != 0) ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // Taken by someone else (or not a folder): a fresh unpredictable folder instead.
  std::string tmpl = (base / (name + "-XXXXXX")).string();
  if (char* p = ::mkdtemp(tmpl.data())) return fs::path(p);
  return dir;
}

bool is_web_link(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

Status launch_url(const std::string& url) {
  if (!is_web_link(url)) return fail("Liên kết không hợp lệ");
  if (auto ok = launch_default_handler(url); !ok) {
    const std::string& msg = ok.error().message();
    return fail(fmt::format("Không mở được liên kết: {}", msg.empty() ? "không mở được liên kết" : msg));
  }
  return {};
}

}  // namespace vel::platform
