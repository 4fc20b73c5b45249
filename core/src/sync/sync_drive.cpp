#include "sync_drive.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "beneath.h"
#include "download_item.h"
#include "local_files.h"
#include "rfc3339.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

Status list_drive_tree(const google::GoogleClient& c, const std::shared_ptr<DriveTarget>& target,
                       const fs::path& local, Task& task, uint64_t children_max, RemoteMap& out) {
  std::vector<std::pair<std::string, std::string>> stack = {{target->root, ""}};  // id, relative path
  while (!stack.empty()) {
    auto [id, rel] = std::move(stack.back());
    stack.pop_back();
    if (auto g = task_gate(task); !g) return fail(g.error());
    auto kids = google::drive_list_children(c, id, false, children_max);
    if (!kids) return fail(kids.error());
    if (kids->size() >= children_max)
      return fail(fmt::format("Thư mục {} có quá nhiều mục (từ {} trở lên), không đồng bộ được trọn vẹn",
                              rel.empty() ? "gốc" : display_utf8(rel), children_max));
    for (google::Item& kid : *kids) {
      const bool folder = kid.is_folder();
      if (!folder && kid.mimeType.starts_with("application/vnd.google-apps.")) continue;
      std::string path = rel.empty() ? kid.name : fmt::format("{}/{}", rel, kid.name);
      // The name comes from the server: it must be one name (a "/" in it would stand for a
      // deeper path, which a file in a real folder of that name also claims, and the pair would
      // flip between the two) and name a place inside the local folder.
      if (kid.name.find('/') != std::string::npos || !join_rel(local, path) || !is_valid_utf8(path)) {
        log_line(task, fmt::format("Bỏ qua tên không hợp lệ trên Drive: {}", display_utf8(path)));
        continue;
      }
      if (is_skipped_name(kid.name)) continue;
      if (folder) {
        {
          std::lock_guard lk(target->folders_mu);
          target->folders.emplace(path, kid.id);
        }
        stack.emplace_back(kid.id, std::move(path));
        continue;
      }
      out.insert_or_assign(std::move(path), RemoteEntry{kid.id, {}, kid.size, rfc3339_secs_or_zero(kid.modifiedTime)});
    }
  }
  return {};
}

Result<bool> drive_fetch_to(const google::GoogleClient& c, Task& task, const std::string& id, const std::string& rel,
                            uint64_t size, int64_t mtime, const WriteRoot& local, const TargetSeen& seen) {
  google::Item item;
  item.id = id;
  item.name = rel;
  item.size = size;
  item.modifiedTime = mtime > 0 ? format_rfc3339_utc(mtime) : std::string();
  // Written beneath the pair's folder, held by the pass, without following a link planted in it.
  return download_to_path_if(c, task, item, local, rel, seen);
}

}  // namespace vel
