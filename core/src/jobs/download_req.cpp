/*
 * Turns request JSON into a download request, pick by pick, and words its title; errors collect in
 * a reader checked once, after the last field.
 */
#include "download_req.h"

#include <fmt/format.h>

#include "json_read.h"

namespace vel {

Result<DlPick> read_dl_pick(const nlohmann::json& v) {
  json::ObjectReader r(v, "DlPick");
  DlPick p;
  p.id = r.str("id", true);
  p.name = r.str("name", true);
  p.mime = r.str("mime");
  if (!r.ok()) return fail(r.error());
  return p;
}

Result<DlReq> read_dl_req(const nlohmann::json& v) {
  json::ObjectReader r(v, "DlReq");
  DlReq q;
  q.k = r.str("k", true);
  if (const auto* items = r.raw("items", true)) {
    if (!items->is_array()) {
      r.fail("DlReq: `items` phải là mảng");
    } else {
      for (const auto& e : *items) {
        auto pick = read_dl_pick(e);
        if (!pick) {
          // Each pick has its own reader, so its error is handed to this one; without that the
          // final check would miss it and the list would be cut short.
          r.fail(pick.error().message());
          break;
        }
        q.items.push_back(std::move(*pick));
      }
    }
  }
  q.out = r.str("out", true);
  q.mode = r.str("mode", true);
  q.fmt = r.str("fmt");
  q.level = r.u32("level");
  q.small_mb = r.u64("small_mb");
  q.name = r.str("name");
  if (!r.ok()) return fail(r.error());
  return q;
}

std::string download_title(const std::vector<DlPick>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items.front().name;
  // Three picks starting with "a" give "a và 2 mục khác".
  return fmt::format("{} và {} mục khác", items.front().name, items.size() - 1);
}

}  // namespace vel
