// The commands of the Google client itself: the Photos albums the application made, and Drive
// folders as the pickers walk them.
#include "drive.h"
#include "installers.h"
#include "photos.h"
#include "text.h"

namespace vel::cmd {

// Serves the pickers: albums, the content of a Drive folder, and making a new folder. Each handler
// reads its arguments, builds its own client for the account key `k`, makes one listing or
// creating call and turns a failure into the page's error text. The handlers share no state beyond
// the app's service object.
void install_google_commands(CommandTable& t) {
  t.set("albums", [](const Ctx& ctx) -> Reply {
    auto client = google::google_client_new(ctx.args.str("k"), ctx.app->svc);
    auto albums = google::photos_list_albums(client);
    if (!albums) return failed(error_text(albums.error()));
    ojson out = ojson::array();
    for (const auto& a : *albums) out.push_back(google::album_json(a));
    return ok(out);
  });
  t.set("drive_ls", [](const Ctx& ctx) -> Reply {
    const std::string k = ctx.args.str("k"), id = ctx.args.str("id");
    const bool dirs = ctx.args.boolean("dirs");
    auto client = google::google_client_new(k, ctx.app->svc);
    // An empty `id` starts the walk at the root; `dirs` comes from the page, whereas fm_list
    // passes false.
    auto items = google::drive_list_children(client, id.empty() ? "root" : id, dirs);
    if (!items) return failed(error_text(items.error()));
    // Sorted here because this listing, unlike a view in fm_list, names no order.
    google::sort_drive_items(*items);
    return Value{google::items_json_text(*items)};
  });
  t.set("drive_mkdir", [](const Ctx& ctx) -> Reply {
    const std::string k = ctx.args.str("k"), parent = ctx.args.str("parent");
    const std::string name = trim_ws(ctx.args.str("name"));
    // Refused before a client is built, so blanks never become a folder name.
    if (name.empty()) return failed("Hãy nhập tên thư mục");
    auto client = google::google_client_new(k, ctx.app->svc);
    google::DriveIdPool ids(1);
    auto id = google::drive_create_folder(client, name, parent.empty() ? "root" : parent, &ids);
    if (!id) return failed(error_text(id.error()));
    return ok(json(*id));
  });
}

}  // namespace vel::cmd
