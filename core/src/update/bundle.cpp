/*
 * Locates the application bundle around an executable and builds the shell script that replaces it
 * after the process ends. find_bundle settles what may be moved, backup_path names its resting
 * place, and shell_quote turns each path into one shell word for update_script. installer_name_ok
 * separately keeps a downloaded file from colliding with the update folder's own entries.
 */
#include "bundle.h"

#include <algorithm>

#include <fmt/format.h>

namespace vel::update {

namespace fs = std::filesystem;

bool has_app_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "app") == 0;
}

std::optional<fs::path> find_bundle(const fs::path& exe) {
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  // A path ending in "/" has an empty filename while its parents still match, so it needs its own
  // test.
  if (exe.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  if (!has_app_extension(bundle)) return std::nullopt;
  return bundle;
}

fs::path backup_path(const fs::path& bundle) {
  std::string name = bundle.filename().native();
  // Keeps the dot and drops the extension. The name must have passed has_app_extension, as
  // find_bundle ensures; without a dot, npos + 1 is 0 and the whole name would go.
  name.resize(name.rfind('.') + 1);
  return bundle.parent_path() / (name + "app-old");
}

std::string shell_quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Taking unsigned char keeps bytes of 0x80 and above from being negative; they pass through
  // unfolded.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool installer_name_ok(std::string_view file) {
  if (file.empty() || file == "." || file == "..") return false;
  // A macOS disk folds letter case: "MNT" there is the mount point itself.
  for (std::string_view own : {"mnt", "new", "update.sh"})
    if (same_ignoring_ascii_case(file, own)) return false;
  for (unsigned char c : file)
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  return true;
}

// The script's order matters. "kill -0" sends no signal, only tests that the process exists. An
// old backup is deleted before the first mv, because mv onto an existing folder would put the
// bundle inside it. The backup is deleted only once ditto has succeeded, so a failed copy can
// still be rolled back.
std::string update_script(pid_t pid, const ScriptPaths& p) {
  // One pass over the template: a path that itself holds "{4}" stays as it is.
  return fmt::format(
      "#!/bin/sh\n"
      "while kill -0 {0} 2>/dev/null; do sleep 0.3; done\n"
      "rm -rf {1}\n"
      "if mv {2} {1}; then\n"
      "  if ditto {3} {2}; then\n"
      "    rm -rf {1}\n"
      "    xattr -dr com.apple.quarantine {2} 2>/dev/null\n"
      "    open {2}\n"
      "  else\n"
      "    rm -rf {2} && mv {1} {2}\n"
      "    open {4}\n"
      "  fi\n"
      "else\n"
      "  open {4}\n"
      "fi\n",
      pid, shell_quote(backup_path(p.bundle)), shell_quote(p.bundle), shell_quote(p.staged), shell_quote(p.installer));
}

}  // namespace vel::update
