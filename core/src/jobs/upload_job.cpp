#include "upload_job.h"

#include <unistd.h>

#include <fmt/format.h>

#include "local_files.h"
#include "pack_names.h"
#include "pack_step.h"
#include "send_step.h"
#include "share_step.h"
#include "text.h"
#include "work_folder.h"

namespace vel {

namespace fs = std::filesystem;

fs::path upload_work_folder(const std::string& temp_dir, uint64_t task_id, long pid) {
  return fs::path(work_dir(temp_dir)) / fmt::format("t{}-{}", task_id, pid);
}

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
  // Holds the claim on the set's name until the task ends, or for good once the set is sent: a
  // second task packing into the same folder takes the next free name.
  DestNames at_dest;
  if (req.pack) {
    if (std::holds_alternative<DestPhotos>(req.dest))
      return fail(
          "Google Photos chỉ nhận ảnh và video, không nhận tệp nén. Hãy chọn nơi lưu là Google Drive hoặc NAS.");
    // The set's name is chosen before a byte is packed, against what the destination holds now.
    auto listed = dest_names(env, *task, req.dest);
    if (!listed) return fail(listed.error());
    at_dest = std::move(*listed);
    fs::path folder = upload_work_folder(settings.temp_dir, task->id, long(::getpid()));
    // Work folders hold copies of the user's files: private to this user.
    if (auto made = make_work_folder(folder); !made) return fail(made.error());
    work.path = folder;
    auto packed = pack_files(*task, settings, *req.pack, paths, *files, folder, at_dest);
    if (!packed) return fail(packed.error());
    *files = std::move(*packed);
    // From here the sets may stand in the folder (a given-up Drive set whose trash failed stays
    // there), so their names are never handed out again while the process runs.
    at_dest.keep();
  }

  auto summary = send_files(*files, env, task, req.dest);
  work.remove();
  if (!summary) return fail(summary.error());

  if (!req.share.empty() && std::holds_alternative<DestDrive>(req.dest))
    return fmt::format("{} · {}", *summary, share_links(env, *task, req.share));
  return *summary;
}

}  // namespace vel
