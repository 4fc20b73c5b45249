#include "plan.h"

#include <fmt/format.h>

namespace vel {

namespace {

bool below_blind(std::string_view rel, const std::unordered_set<std::string_view>& blind) {
  if (blind.empty()) return false;
  if (blind.contains("")) return true;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
    if (blind.contains(rel.substr(0, slash))) return true;
  return blind.contains(rel);
}

int64_t signed_time(uint64_t t) { return t > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(t); }

}  // namespace

SyncPlan plan_sync(const PlanInput& in) {
  SyncPlan plan;
  const std::unordered_set<std::string_view> blind(in.blind.begin(), in.blind.end());
  const bool up = in.mode == "up", down = in.mode == "down";
  // Deletions are only told apart from new files by a two-way pair that remembers a last pass.
  const bool two_del = in.mode == "two" && in.del && !in.both.empty();

  for (const auto& [rel, l] : in.local) {
    if (below_blind(rel, blind)) continue;
    auto r = in.remote.find(rel);
    if (r != in.remote.end()) {
      const int64_t lt = signed_time(l.mtime), rt = r->second.mtime;
      const int64_t diff = lt > rt ? lt - rt : rt - lt;
      if (l.size == r->second.size && diff <= kSameSlack)
        plan.same.push_back(rel);
      else if (down)
        plan.to_download.push_back(rel);
      else if (up)
        plan.to_upload.push_back(rel);
      else if (rt > lt + kSameSlack)
        plan.to_download.push_back(rel);
      else
        plan.to_upload.push_back(rel);
      continue;
    }
    if ((two_del && in.both.contains(rel)) || (down && in.del))
      plan.delete_local.push_back(rel);
    else if (!down)
      plan.to_upload.push_back(rel);
  }
  for (const auto& [rel, r] : in.remote) {
    if (in.local.contains(rel) || below_blind(rel, blind)) continue;
    if ((two_del && in.both.contains(rel)) || (up && in.del))
      plan.delete_remote.push_back(rel);
    else if (!up)
      plan.to_download.push_back(rel);
  }
  if (!blind.empty())
    for (const std::string& rel : in.both)
      if (below_blind(rel, blind)) plan.kept.push_back(rel);
  return plan;
}

std::optional<std::string> empty_side_refusal(const SyncPlan& plan, size_t local_files, size_t remote_files) {
  if (plan.delete_local.empty() && plan.delete_remote.empty()) return std::nullopt;
  const char* kText =
      "Không đồng bộ: {} đang trống trong khi bên kia còn {} tệp — không xoá gì. Hãy kiểm tra ổ đĩa / NAS đã gắn "
      "vào máy.";
  if (local_files == 0) return fmt::format(fmt::runtime(kText), "thư mục trên máy", remote_files);
  if (remote_files == 0) return fmt::format(fmt::runtime(kText), "nơi đồng bộ", local_files);
  return std::nullopt;
}

}  // namespace vel
