#include "upload_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include <fmt/format.h>

#include "local_files.h"
#include "pack_step.h"
#include "send_step.h"
#include "share_step.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

fs::path upload_work_folder(const std::string& temp_dir, uint64_t task_id, long pid) {
  return fs::path(work_dir(temp_dir)) / fmt::format("t{}-{}", task_id, pid);
}

namespace {

// The folder "velantra" in the shared temporary folder could have been made by another user (or
// be a link they placed) to catch what we write. Only one that is ours, and a real folder, is
// used; it is then closed to everyone else. A temporary folder the user chose is theirs to judge.
Status check_shared_parent(const fs::path& parent) {
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("Thư mục tạm {} không thuộc về người dùng này; hãy chọn thư mục tạm khác trong Cài đặt.",
                            display_utf8(parent.string())));
  if ((st.st_mode & 0077) != 0 && ::chmod(parent.c_str(), 0700) != 0)
    return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

Status make_work_folder(const fs::path& folder, bool shared_parent) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (shared_parent) {
    if (auto r = check_shared_parent(folder.parent_path()); !r) return r;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int e = errno;
  // Already there (an earlier process had the same id): used as it is when it is our own folder.
  struct stat st {};
  if (e == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return {};
  return fail(std::error_code(e, std::generic_category()).message());
}

namespace {

// Removes the work folder whatever happened before; its leftovers are ours alone.
struct WorkFolder {
  fs::path path;
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { remove(); }
  void remove() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    path.clear();
  }
};

}  // namespace

Result<std::string> upload_job(const UpReq& req, const JobEnv& env, const TaskPtr& task) {
  const Settings& settings = env.settings;
  const std::vector<std::string> paths = req.paths;
  if (paths.empty()) return fail("Chưa chọn tệp hoặc thư mục.");

  set_task_stage(*task, "Đang đọc danh sách tệp…");
  // Letter case tells files apart except in a NAS folder, where the share may fold it.
  auto files = scan_local_tree(paths, settings.keep_tree, std::holds_alternative<DestNas>(req.dest) && !req.pack);
  if (!files) return fail(files.error());
  if (files->empty()) return fail("Không có tệp nào trong mục đã chọn.");

  WorkFolder work;
  if (req.pack) {
    if (std::holds_alternative<DestPhotos>(req.dest))
      return fail(
          "Google Photos chỉ nhận ảnh và video, không nhận tệp nén. Hãy chọn nơi lưu là Google Drive hoặc NAS.");
    fs::path folder = upload_work_folder(settings.temp_dir, task->id, long(::getpid()));
    // Work folders hold copies of the user's files: private to this user.
    if (auto made = make_work_folder(folder, trim_ws(settings.temp_dir).empty()); !made) return fail(made.error());
    work.path = folder;
    auto packed = pack_files(*task, settings, *req.pack, paths, *files, folder);
    if (!packed) return fail(packed.error());
    *files = std::move(*packed);
  }

  auto summary = send_files(*files, env, task, req.dest);
  work.remove();
  if (!summary) return fail(summary.error());

  if (!req.share.empty() && std::holds_alternative<DestDrive>(req.dest))
    return fmt::format("{} · {}", *summary, share_links(env, *task, req.share));
  return *summary;
}

}  // namespace vel
