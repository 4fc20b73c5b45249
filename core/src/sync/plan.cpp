#include "plan.h"

#include <unicode/unistr.h>

#include <algorithm>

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

// Full Unicode case folding, as the downloads' own clash test uses: it folds more pairs than any
// file system does (ß and ss), which only leaves out a few more paths.
std::string fold(std::string_view rel) {
  if (std::all_of(rel.begin(), rel.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(rel);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(rel.data(), int32_t(rel.size())));
  u.foldCase();
  std::string out;
  return u.toUTF8String(out);
}

// The form a path is compared by for its letter case: all of it folded where the side folds;
// below a folding folder, that folder as it is and the rest folded; nothing where case counts.
std::optional<std::string> fold_key(const PlanInput& in, std::string_view rel) {
  if (in.fold_case) return fold(rel);
  const std::string* deepest = nullptr;
  for (const std::string& f : in.fold_below)
    if (lies_below(rel, f) && (!deepest || f.size() > deepest->size()))
      deepest = &f;
  if (!deepest) return std::nullopt;
  return *deepest + "/" + fold(rel.substr(deepest->size() + 1));
}

// What a folding side must leave alone: the paths whose folded form another path shares, and the
// folded forms of the unreadable folders.
struct CaseClashes {
  const PlanInput& in;
  std::unordered_map<std::string_view, std::string> folded;  // every folded path's folded form
  std::unordered_set<std::string> keys;                      // folded forms held by two paths or more
  std::unordered_set<std::string> blind;
  std::unordered_set<std::string_view> blind_views;

  explicit CaseClashes(const PlanInput& input) : in(input) {
    folded.reserve(in.local.size() + in.remote.size());
    std::unordered_map<std::string_view, size_t> holders;  // folded form -> paths holding it
    auto note = [&](std::string_view rel) {
      if (folded.contains(rel)) return;
      auto key = fold_key(in, rel);
      if (!key) return;
      auto it = folded.emplace(rel, std::move(*key)).first;
      if (++holders[it->second] == 2) keys.insert(it->second);
    };
    for (const auto& kv : in.local) note(kv.first);
    for (const auto& kv : in.remote) note(kv.first);
    for (const std::string& b : in.blind)
      if (auto key = fold_key(in, b)) blind.insert(std::move(*key));
    blind_views.insert(blind.begin(), blind.end());
  }

  bool left_out(std::string_view rel) const {
    auto it = folded.find(rel);
    std::optional<std::string> key = it != folded.end() ? std::optional<std::string>(it->second) : fold_key(in, rel);
    return key && (keys.contains(*key) || below_blind(*key, blind_views));
  }
};

// FNV-1a of the folded form, without building it for a path of plain ASCII.
uint64_t folded_hash(std::string_view rel) {
  uint64_t h = 1469598103934665603ull;
  for (char c : rel) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      h = 1469598103934665603ull;
      for (char f : fold(rel)) {
        h ^= static_cast<unsigned char>(f);
        h *= 1099511628211ull;
      }
      return h;
    }
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::vector<std::string_view> case_clash_candidates(const LocalMap& local, const RemoteMap& remote) {
  // Folded hash -> the first path seen with it, and whether that path was named already. Two
  // paths of one hash that fold apart only make a needless probe.
  std::unordered_map<uint64_t, std::pair<std::string_view, bool>> first;
  first.reserve(local.size() + remote.size() / 8);
  std::vector<std::string_view> out;
  auto note = [&](std::string_view rel) {
    auto [it, fresh] = first.try_emplace(folded_hash(rel), rel, false);
    if (fresh || it->second.first == rel) return;
    if (!it->second.second) out.push_back(it->second.first);
    it->second.second = true;
    out.push_back(rel);
  };
  for (const auto& kv : local) note(kv.first);
  for (const auto& kv : remote) note(kv.first);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SyncPlan plan_sync(const PlanInput& in) {
  SyncPlan plan;
  const std::unordered_set<std::string_view> blind(in.blind.begin(), in.blind.end());
  const bool up = in.mode == "up", down = in.mode == "down";
  // Deletions are only told apart from new files by a two-way pair that remembers a last pass.
  const bool two_del = in.mode == "two" && in.del && !in.both.empty();
  std::optional<CaseClashes> clash;
  if (in.fold_case || !in.fold_below.empty()) clash.emplace(in);
  auto left_out = [&](const std::string& rel) {
    return below_blind(rel, blind) || (clash && clash->left_out(rel));
  };

  for (const auto& [rel, l] : in.local) {
    if (left_out(rel)) continue;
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
    if (in.local.contains(rel) || left_out(rel)) continue;
    if ((two_del && in.both.contains(rel)) || (up && in.del))
      plan.delete_remote.push_back(rel);
    else if (!up)
      plan.to_download.push_back(rel);
  }
  if (!blind.empty() || clash)
    for (const std::string& rel : in.both)
      if (left_out(rel)) plan.kept.push_back(rel);
  if (clash) {
    for (const auto& [rel, key] : clash->folded)
      if (clash->keys.contains(key)) plan.case_clash.emplace_back(rel);
    std::sort(plan.case_clash.begin(), plan.case_clash.end());
  }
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
