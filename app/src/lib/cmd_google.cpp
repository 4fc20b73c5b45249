// The command of the Google client itself: the Photos albums the application made.
#include "installers.h"
#include "photos.h"

namespace vel::cmd {

void install_google_commands(CommandTable& t) {
  t.set("albums", [](const Ctx& ctx) -> Reply {
    auto client = google::google_client_new(ctx.args.str("k"), ctx.app->svc);
    auto albums = google::photos_list_albums(client);
    if (!albums) return failed(error_text(albums.error()));
    ojson out = ojson::array();
    for (const auto& a : *albums) out.push_back(google::album_json(a));
    return ok(out);
  });
}

}  // namespace vel::cmd
