/*
 * Reads an upload request from JSON and derives the task's title and worker limit from request
 * values. read_up_req hands the destination and pack objects to their own readers and folds their
 * errors into its own, so one check at the end decides between a whole request and a failure.
 */
#include "upload_req.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "json_read.h"
#include "text.h"

namespace vel {

Result<Pack> read_pack(const nlohmann::json& v) {
  json::ObjectReader r(v, "pack");
  Pack p;
  p.fmt = r.str("fmt", true);
  p.level = r.u32("level", true);
  p.split_mb = r.u64("split_mb");
  p.name = r.str("name");
  p.raw = r.boolean("raw");
  if (!r.ok()) return fail(r.error());
  return p;
}

Result<UpReq> read_up_req(const nlohmann::json& v) {
  json::ObjectReader r(v, "rq");
  UpReq q;
  if (const auto* paths = r.raw("paths", true)) {
    if (!paths->is_array()) {
      r.fail("rq: `paths` phải là mảng chuỗi");
    } else {
      // An empty array passes here; upload_job is what refuses a request without paths.
      for (const auto& e : *paths) {
        if (!e.is_string()) {
          r.fail("rq: `paths` phải là mảng chuỗi");
          break;
        }
        q.paths.push_back(e.get<std::string>());
      }
    }
  }
  if (const auto* d = r.raw("dest", true)) {
    auto dest = read_dest(*d);
    if (!dest) r.fail(dest.error().message());
    else q.dest = std::move(*dest);
  }
  // An explicit null means the same as a missing field: `q.pack` stays unset and the files are
  // sent unpacked.
  if (const auto* p = r.raw("pack"); p && !p->is_null()) {
    auto pack = read_pack(*p);
    if (!pack) r.fail(pack.error().message());
    else q.pack = std::move(*pack);
  }
  q.share = r.str("share");
  if (!r.ok()) return fail(r.error());
  return q;
}

// Three paths starting with "/a/Pictures/" give "Pictures và 2 mục khác"; a single path gives just
// its name.
std::string upload_title(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string first = paths.front();
  // Trailing separators do not make the name empty ("/Users/an/Pictures/" names "Pictures").
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  std::string name = std::filesystem::path(first).filename().string();
  if (name == "." || name == ".." || name == "/") name.clear();
  name = display_utf8(name);
  if (paths.size() == 1) return name;
  return fmt::format("{} và {} mục khác", name, paths.size() - 1);
}

// A positive count in the request overrides the setting, is capped at 32 and turns the automatic
// mode off: 100 gives {32, false}. Zero or no count passes both settings through unchanged.
WorkerLimit upload_worker_limit(std::optional<uint64_t> threads, uint64_t setting_threads, bool setting_auto) {
  if (threads && *threads > 0) return {std::min<uint64_t>(*threads, 32), false};
  return {setting_threads, setting_auto};
}

}  // namespace vel
