#include "share_step.h"

#include <fmt/format.h>

#include "drive.h"

namespace vel {

std::string share_role_label(const std::string& role) {
  if (role == "writer") return "chỉnh sửa";
  if (role == "commenter") return "nhận xét";
  return "xem";
}

std::string share_links(const JobEnv& env, Task& task, const std::string& role) {
  std::vector<MadeItem> items = task.made_items();
  if (items.empty()) return "không có mục nào để chia sẻ";
  set_task_stage(task, fmt::format("Đang chia sẻ link {} mục…", items.size()));

  uint64_t shared = 0, failed = 0;
  // Sharing runs to the end even after a cancel, so the clients get a token that never fires.
  const rt::CancelToken never;
  for (const auto& item : items) {
    google::GoogleClient client = env.client(item.k, never);
    Result<std::string> link = fail("");
    if (auto r = google::drive_share_anyone(client, item.id, role); !r) link = fail(r.error());
    else link = google::drive_open_link(client, item.id);
    if (!link) {
      ++failed;
      log_line(task, fmt::format("Không chia sẻ được {}: {}", item.name, link.error().message()));
      continue;
    }
    ++shared;
    // By id, not by place: the list may have changed since it was copied, and a link written to
    // the wrong item would hand out access to something the user never chose.
    std::lock_guard lk(task.made_mu);
    for (auto& m : task.made)
      if (m.id == item.id && m.k == item.k) m.link = *link;
  }
  if (shared > 0) {
    std::lock_guard lk(task.shared_mu);
    task.shared = role;
  }
  if (failed > 0)
    return fmt::format("đã chia sẻ {}/{} mục, {} mục lỗi (xem chi tiết)", shared, items.size(), failed);
  // An empty role took link access away: saying anyone can view would be the opposite of true.
  if (role.empty()) return "đã tắt link chia sẻ";
  return fmt::format("đã bật link: ai có link đều {} được", share_role_label(role));
}

}  // namespace vel
