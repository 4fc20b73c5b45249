/*
 * Works in three stages: locate the tool, run it once, then look in the archive's folder for what
 * it made. The search builds a plain list of candidate paths and takes the first that `stat`
 * reports as a regular file. A run checks the sources, builds the argument list, starts the child
 * and blocks until it ends or the task is cancelled. The tool's output is not parsed: success is
 * judged by the exit code and by a directory listing afterwards, so the listing must come after
 * the wait.
 */
#include "rar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "child.h"
#include "fs_util.h"
#include "text.h"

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
      // With no colon left, `substr(0, npos)` takes the whole rest and the loop ends after it.
      // "/a::/b" gives "/a/rar" and "/b/rar".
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

std::string as_file_arg(std::string s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '@')) return "./" + s;
  return s;
}

}  // namespace

std::vector<std::string> rar_args(const fs::path& archive, const std::vector<std::string>& sources, uint32_t level,
                                  uint64_t split_mb) {
  // No "-r": with it the tool searches every subfolder for a plain file name and packs each
  // namesake; a named folder's contents are added without it.
  std::vector<std::string> a = {"a", "-ep1", "-idq", "-y"};
  // Scales levels 0 to 9 onto the tool's 0 to 5, rounding down: 1 gives 0, 5 gives 2 (25 / 9), 9
  // gives 5. Higher levels are capped at 5, and the 64-bit product cannot wrap for a huge level.
  a.push_back(fmt::format("-m{}", std::min<uint64_t>(uint64_t(level) * 5 / 9, 5)));
  if (split_mb != 0) a.push_back(fmt::format("-v{}m", split_mb));
  a.push_back(as_file_arg(archive.string()));
  for (const auto& s : sources) a.push_back(as_file_arg(s));
  return a;
}

Status check_rar_sources(const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    // The whole path: which of its parts the tool takes for a mask is its own business.
    if (s.find_first_of("*?") != std::string::npos) {
      return fail(Error(fmt::format("Không nén được “{}” bằng RAR: tên có dấu * hoặc ?, RAR sẽ hiểu là mẫu và gom cả "
                                    "những tệp khác. Hãy chọn định dạng 7z hoặc zip.",
                                    display_utf8(s)),
                        ErrorKind::Fatal));
    }
  }
  return {};
}

Result<std::vector<fs::path>> collect_rar_volumes(const fs::path& archive) {
  // A bare archive name has no parent, so the current folder is listed and the results read
  // "./photos.rar".
  fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
  std::string file = archive.filename().string();
  if (!is_valid_utf8(file)) file.clear();
  std::string base;
  if (!file.empty()) {
    size_t dot = file.rfind('.');
    // Only the last extension goes: "a.b.rar" gives "a.b", so its volumes start with "a.b.part". A
    // name whose only dot comes first, like ".rar", is kept whole.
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
  if (auto ok = check_rar_sources(sources); !ok) return fail(ok.error());
  ChildSpec spec;
  // A bare name from the setting means a file in the current folder, as find_rar checked it,
  // never a search of PATH.
  spec.program = tool.native().find('/') == std::string::npos ? fs::path(".") / tool : tool;
  spec.args = rar_args(archive, sources, level, split_mb);
  auto child = Child::start(spec);
  if (!child)
    return fail(fmt::format("Không chạy được rar ({}): {}", path_display(tool), std::strerror(child.error())));
  auto ended = child->wait(task.cancel);
  if (!ended) return fail(ended.error());
  int code = ended->code;
  // Codes 0 and 1 both go on to the listing; any other code fails here, before the folder is read.
  if (code != 0 && code != 1) return fail(fmt::format("RAR báo lỗi (mã {})", code));
  if (code == 1) log_line(task, "RAR có cảnh báo (mã 1), tệp nén vẫn được tạo");

  auto made = collect_rar_volumes(archive);
  if (!made) return made;
  // A good exit code alone is not enough: without a matching file on disk the step still fails.
  if (made->empty()) return fail("RAR không tạo ra tệp nào");
  // A directory listing has no dependable order, so sorting gives callers the same sequence on
  // every file system.
  std::sort(made->begin(), made->end());
  return made;
}

}  // namespace vel
