#include "download_plan.h"

#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "download_item.h"
#include "drive.h"
#include "local_files.h"
#include "names.h"
#include "parallel_each.h"
#include "text.h"

namespace vel {

namespace {

bool ends_with_ascii_nocase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  s = s.substr(s.size() - tail.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char a = s[i], b = tail[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The folders above an entry of the walk, nearest first; shared by all of a folder's children.
struct Chain {
  std::string id;
  std::shared_ptr<const Chain> up;
};

bool on_chain(const std::shared_ptr<const Chain>& chain, const std::string& id) {
  for (const Chain* c = chain.get(); c; c = c->up.get())
    if (c->id == id) return true;
  return false;
}

struct WalkEntry {
  google::Item item;
  std::string rel;
  std::shared_ptr<const Chain> parents;
};

using Listing = Result<std::vector<google::Item>>;

// Listings in flight at once while a selection is read.
constexpr size_t kListThreads = 8;

// Every folder below `wave` listed ahead of the walk, one level at a time with several requests
// in flight: the walk itself goes one folder after another, and each listing is a round trip
// (or several) to Drive. A folder met twice is listed once. Stops at the first failure, at a
// cancel or when the level is empty; the walk lists whatever is missing itself, so it meets
// every error where it did before.
std::map<std::string, Listing> list_ahead(const google::GoogleClient& c, Task& task, std::vector<std::string> wave) {
  std::map<std::string, Listing> got;
  std::set<std::string> seen(wave.begin(), wave.end());
  while (!wave.empty() && task_gate(task)) {
    std::vector<Listing> level(wave.size());
    parallel_each(wave.size(), kListThreads,
                  [&](size_t i) { level[i] = google::drive_list_children(c, wave[i], false); });
    std::vector<std::string> below;
    bool failed = false;
    for (size_t i = 0; i < wave.size(); ++i) {
      if (!level[i]) failed = true;
      else
        for (const auto& kid : *level[i])
          if (kid.is_folder() && seen.insert(kid.id).second) below.push_back(kid.id);
      got.emplace(std::move(wave[i]), std::move(level[i]));
    }
    if (failed) break;
    wave = std::move(below);
  }
  return got;
}

}  // namespace

std::string with_extension(const std::string& rel, std::string_view ext) {
  std::string tail = fmt::format(".{}", ext);
  if (ends_with_ascii_nocase(rel, tail)) return rel;
  auto [dir, name] = split_dir_name(rel);
  std::string out;
  if (!dir.empty()) {
    out.append(dir);
    out += '/';
  }
  out += fit_name(name, tail);
  return out;
}

Result<std::vector<DlWork>> walk_download(const google::GoogleClient& c, Task& task, const std::vector<DlPick>& picks) {
  std::vector<WalkEntry> stack;
  for (const DlPick& pick : picks) {
    google::Item item;
    if (pick.mime.empty()) {
      auto got = google::drive_get(c, pick.id);
      if (!got) return fail(got.error());
      item = std::move(*got);
    } else {
      item.id = pick.id;
      item.name = pick.name;
      item.mimeType = pick.mime;
      if (!item.is_folder()) {
        // Size and time come only with the metadata; without them the file is still fetched.
        if (auto got = google::drive_get(c, pick.id)) item = std::move(*got);
      }
    }
    std::string rel = sanitize_name(item.name);
    stack.push_back({std::move(item), std::move(rel), nullptr});
  }

  std::vector<std::string> folders;
  for (const auto& e : stack)
    if (e.item.is_folder()) folders.push_back(e.item.id);
  auto listed = list_ahead(c, task, std::move(folders));

  std::vector<DlWork> plan;
  while (!stack.empty()) {
    WalkEntry e = std::move(stack.back());
    stack.pop_back();
    if (auto gate = task_gate(task); !gate) return fail(gate.error());
    if (e.item.is_folder()) {
      // A folder that holds itself, through a shortcut-like parent loop, would be walked forever.
      if (on_chain(e.parents, e.item.id)) {
        log_line(task, fmt::format("Bỏ qua {} (thư mục nằm trong chính nó)", e.rel));
        continue;
      }
      {
        std::lock_guard lk(task.stage_mu);
        task.stage = fmt::format("Đang đọc thư mục {}…", e.rel);
      }
      // Taken, not copied: a folder met a second time (two parents) is listed again.
      Listing kids;
      if (auto it = listed.find(e.item.id); it != listed.end()) {
        kids = std::move(it->second);
        listed.erase(it);
      } else {
        kids = google::drive_list_children(c, e.item.id, false);
      }
      if (!kids) return fail(kids.error());
      if (kids->size() >= google::kChildrenMax)
        record_fail(task, e.rel,
                    Error(fmt::format("Thư mục có quá nhiều mục (từ {} trở lên), chỉ tải được một phần",
                                      google::kChildrenMax)));
      auto chain = std::make_shared<const Chain>(Chain{e.item.id, e.parents});
      for (auto& kid : *kids) {
        std::string rel = fmt::format("{}/{}", e.rel, sanitize_name(kid.name));
        stack.push_back({std::move(kid), std::move(rel), chain});
      }
      continue;
    }
    if (google::is_unsupported_google_type(e.item.mimeType)) {
      log_line(task, fmt::format("Bỏ qua {} (loại tệp Google không tải về được)", e.rel));
      continue;
    }
    if (const auto* ex = google::drive_export_for(e.item.mimeType)) e.rel = with_extension(e.rel, ex->ext);
    plan.push_back({std::move(e.item), std::move(e.rel)});
  }
  return plan;
}

void make_plan_unique(std::vector<DlWork>& plan, const std::vector<std::string>& reserved) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<DlWork> kept;
  kept.reserve(plan.size());
  for (auto& w : plan)
    if (seen.emplace(w.item.id, w.rel).second) kept.push_back(std::move(w));
  plan = std::move(kept);

  std::vector<std::string*> rels;
  rels.reserve(plan.size());
  for (auto& w : plan) rels.push_back(&w.rel);
  UniqueRules rules;
  rules.fold_case = true;  // `out` may be a vfat, exFAT or SMB mount
  rules.folders_too = true;
  rules.shadow = [](const std::string& rel) { return download_part_rel(rel); };
  rules.reserved = reserved;
  make_rels_unique(rels, rules);
}

std::pair<std::vector<DlWork>, std::vector<DlWork>> split_by_size(const std::vector<DlWork>& items,
                                                                 uint64_t threshold) {
  std::pair<std::vector<DlWork>, std::vector<DlWork>> out;
  for (const auto& w : items) (w.item.size < threshold ? out.first : out.second).push_back(w);
  return out;
}

uint64_t small_threshold(uint64_t small_mb) {
  uint64_t mb = std::max<uint64_t>(small_mb, 1);
  if (mb > (std::numeric_limits<uint64_t>::max() >> 20)) return std::numeric_limits<uint64_t>::max();
  return mb << 20;
}

std::string archive_base_name(const DlReq& rq, int64_t now) {
  if (std::string n = trim_ws(rq.name); !n.empty()) return sanitize_name(n);
  if (rq.items.size() == 1) return sanitize_name(rq.items.front().name);
  std::time_t t = std::time_t(now);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "Velantra-%Y%m%d-%H%M", &tm);
  return buf;
}

}  // namespace vel
