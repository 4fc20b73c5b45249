// Moving and copying Drive items into a folder.
#include <algorithm>

#include <fmt/format.h>

#include "fm.h"
#include "google_text.h"
#include "installers.h"

namespace vel::cmd {

namespace {

using google::GoogleClient;

struct Target {
  std::string to;       // as sent to Drive ("root" for an empty destination)
  std::string real_id;  // as Drive names it in parent lists
};

// Parent lists name My Drive by its own id, never by the alias, so an item already at the root
// is recognised only through that id.
Result<std::string> real_folder_id(const GoogleClient& g, const std::string& to) {
  if (to != "root") return to;
  auto root = google::drive_get(g, "root");
  if (!root) return std::unexpected(root.error());
  return root->id;
}

// The guard and the destination's real id, once for the batch; fills `target`.
PreCheck guard(const std::vector<std::string>& ids, Target& target, const char* refusal) {
  return [&ids, &target, refusal](const GoogleClient& g) -> std::optional<std::string> {
    auto inside = google::is_inside_folder(g, target.to, ids);
    if (!inside) return error_text(inside.error());
    if (*inside) return std::string(refusal);
    auto real = real_folder_id(g, target.to);
    if (!real) return error_text(real.error());
    target.real_id = *real;
    return std::nullopt;
  };
}

bool holds(const std::vector<std::string>& parents, const std::string& id) {
  return std::find(parents.begin(), parents.end(), id) != parents.end();
}

Status move_one(const GoogleClient& g, const Target& t, const std::string& id) {
  auto parents = google::drive_parents(g, id);
  if (!parents) return std::unexpected(parents.error());
  // Naming the destination among the parents to remove can leave the item in no folder at all.
  std::vector<std::string> remove;
  for (const auto& p : *parents)
    if (p != t.real_id) remove.push_back(p);
  if (remove.empty() && holds(*parents, t.real_id)) return {};
  // The real id, not the alias: a reply cut short is read back from the item's parent list,
  // which names My Drive only by its id.
  const std::string& to = t.real_id.empty() ? t.to : t.real_id;
  auto item = google::drive_update_file(g, id, nlohmann::json::object(), {.add = {to}, .remove = std::move(remove)});
  if (!item) return std::unexpected(item.error());
  return {};
}

Status copy_one(const GoogleClient& g, const Target& t, const std::string& id) {
  auto item = google::drive_get(g, id);
  if (!item) return std::unexpected(item.error());
  auto parents = google::drive_parents(g, id);
  if (!parents) return std::unexpected(parents.error());
  std::string name = holds(*parents, t.real_id) ? copy_name(item->name) : item->name;
  auto n = google::drive_copy_tree(g, *item, t.to, name);
  if (!n) return std::unexpected(n.error());
  return {};
}

Reply move_or_copy(const Ctx& c, bool copy) {
  std::string k = c.args.str("k");
  auto ids = c.args.str_list("ids");
  Target target{c.args.str("to"), {}};
  if (target.to.empty()) target.to = "root";
  const char* refusal = copy ? "Không thể chép thư mục vào chính nó hoặc thư mục con của nó"
                             : "Không thể chuyển thư mục vào chính nó hoặc thư mục con của nó";
  return for_each_id(*c.app, k, ids, guard(ids, target, refusal), [&target, copy](const GoogleClient& g, const std::string& id) {
    return copy ? copy_one(g, target, id) : move_one(g, target, id);
  });
}

}  // namespace

void install_fm_move_commands(CommandTable& t) {
  t.set("fm_move", [](const Ctx& c) { return move_or_copy(c, false); });
  t.set("fm_copy", [](const Ctx& c) { return move_or_copy(c, true); });
}

}  // namespace vel::cmd
