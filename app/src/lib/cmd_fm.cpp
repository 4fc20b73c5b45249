// The Drive manager's listings, quota and item commands: rename, star, trash, restore, delete
// for good, empty the trash.
#include <set>

#include <fmt/format.h>

#include "fm.h"
#include "google_text.h"
#include "installers.h"
#include "text.h"

namespace vel::cmd {

namespace {

using google::GoogleClient;

// Turns the page's Drive manager requests into calls on a GoogleClient built for the account key
// `k`. Listing picks either a fixed query from view_row or the children of a folder, and replies
// with the items as JSON. Star, trash, restore and delete go through for_each_id, which gets a
// per-item action and, for delete alone, a check against the trash. Drive's errors reach the page
// through error_text; nothing is kept here between calls.
struct ViewRow {
  std::string q, order;
  uint64_t max;
};

// The fixed query, order and size of each list the manager shows; nothing for a folder.
std::optional<ViewRow> view_row(const std::string& view, const std::string& search) {
  if (view == "trash") return ViewRow{"trashed=true", "modifiedTime desc", 2000};
  if (view == "starred") return ViewRow{"starred=true and trashed=false", "folder,name", 2000};
  if (view == "recent")
    return ViewRow{fmt::format("trashed=false and mimeType!='{}'", google::kFolderMime), "modifiedTime desc", 200};
  if (view == "shared") return ViewRow{"sharedWithMe=true and trashed=false", "modifiedTime desc", 1000};
  // `search` sits inside single quotes twice, so it must arrive already escaped; fm_list does
  // that.
  if (view == "search")
    return ViewRow{fmt::format("(name contains '{0}' or fullText contains '{0}') and trashed=false", search),
                   "folder,modifiedTime desc", 500};
  // An unknown view name lands here too and is then listed as a folder.
  return std::nullopt;
}

Reply fm_list(const Ctx& c) {
  std::string k = c.args.str("k"), view = c.args.str("view"), id = c.args.str("id"), q = c.args.str("q");
  std::string search;
  if (view == "search") {
    std::string t = trim_ws(q);
    // A search of blanks only answers with an empty list without asking Drive.
    if (t.empty()) return ok(ojson::array());
    // Unescaped, the quote in a search such as O'Brien would end the query's string early.
    search = google::drive_q_escape(t);
  }
  GoogleClient client = google::google_client_new(k, c.app->svc);
  auto row = view_row(view, search);
  // Without a row `id` names the folder, and an empty one means the root of My Drive.
  auto items = row ? google::drive_list(client, row->q, row->order, row->max)
                   : google::drive_list_children(client, id.empty() ? "root" : id, false);
  if (!items) return failed(error_text(items.error()));
  return Value{google::items_json_text(*items)};
}

Reply drive_quota(const Ctx& c) {
  GoogleClient client = google::google_client_new(c.args.str("k"), c.app->svc);
  auto q = google::drive_quota(client);
  if (!q) return failed(error_text(q.error()));
  return Value{write_u64_pair(q->first, q->second)};
}

Reply fm_rename(const Ctx& c) {
  std::string k = c.args.str("k"), id = c.args.str("id"), name = trim_ws(c.args.str("name"));
  // Checked after trimming, so a name of spaces alone is refused as well.
  if (name.empty()) return failed("Hãy nhập tên mới");
  if (name.find_first_of("/\\") != std::string::npos) return failed("Tên không được chứa dấu / hoặc \\");
  GoogleClient client = google::google_client_new(k, c.app->svc);
  auto item = google::drive_update_file(client, id, {{"name", name}});
  if (!item) return failed(error_text(item.error()));
  return ok(google::item_json(*item));
}

// Drops the returned item and keeps the error, because the per-item actions given to for_each_id
// report only a Status.
Status as_status(const Result<google::Item>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// One command for both directions: `on` is written as the new value of `starred`, so repeating a
// call changes nothing further.
Reply fm_star(const Ctx& c) {
  bool on = c.args.boolean("on");
  return for_each_id(*c.app, c.args.str("k"), c.args.str_list("ids"), {}, [on](const GoogleClient& g, const std::string& id) {
    return as_status(google::drive_update_file(g, id, {{"starred", on}}));
  });
}

Reply fm_trash(const Ctx& c) {
  return for_each_id(*c.app, c.args.str("k"), c.args.str_list("ids"), {}, google::drive_set_trashed);
}

Reply fm_restore(const Ctx& c) {
  return for_each_id(*c.app, c.args.str("k"), c.args.str_list("ids"), {}, [](const GoogleClient& g, const std::string& id) {
    return as_status(google::drive_update_file(g, id, {{"trashed", false}}));
  });
}

// Limit passed to the trash listing in fm_delete. An id that listing does not return is refused,
// so a shortened list blocks a deletion rather than letting it through.
inline constexpr uint64_t kTrashCheckMax = 5000;

Reply fm_delete(const Ctx& c) {
  auto ids = c.args.str_list("ids");
  // Deleting skips the trash and cannot be undone, so only what the user already threw away may go.
  auto in_trash = [&ids](const GoogleClient& g) -> std::optional<std::string> {
    auto trash = google::drive_list(g, "trashed=true", "modifiedTime desc", kTrashCheckMax);
    // A trash that could not be read refuses the deletion too.
    if (!trash) return error_text(trash.error());
    std::set<std::string> there;
    for (const auto& i : *trash) there.insert(i.id);
    // One stray id is enough: with ids a and b and only a in the trash, b makes the check return
    // its refusal text.
    for (const auto& id : ids)
      if (!there.count(id)) return std::string("Chỉ xoá vĩnh viễn được các mục đang ở trong thùng rác");
    return std::nullopt;
  };
  return for_each_id(*c.app, c.args.str("k"), ids, in_trash, google::drive_delete);
}

// Takes no ids and makes no check against a list: whatever the trash holds at that moment goes.
Reply fm_empty_trash(const Ctx& c) {
  GoogleClient client = google::google_client_new(c.args.str("k"), c.app->svc);
  if (auto st = google::drive_empty_trash(client); !st) return failed(error_text(st.error()));
  return ok_null();
}

}  // namespace

void install_fm_commands(CommandTable& t) {
  t.set("fm_list", fm_list);
  t.set("drive_quota", drive_quota);
  t.set("fm_rename", fm_rename);
  t.set("fm_star", fm_star);
  t.set("fm_trash", fm_trash);
  t.set("fm_restore", fm_restore);
  t.set("fm_delete", fm_delete);
  t.set("fm_empty_trash", fm_empty_trash);
}

}  // namespace vel::cmd
