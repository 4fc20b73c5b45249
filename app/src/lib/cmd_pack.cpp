// Archive commands for the page.
#include <shared_mutex>

#include "installers.h"
#include "rar.h"
#include "text.h"

namespace vel::cmd {

// Looks for the rar program using the configured path, read under the shared settings lock, and
// answers null when none is found.
void install_pack_commands(CommandTable& t) {
  t.set("rar_found", [](const Ctx& c) -> Reply {
    std::shared_lock lk(c.app->settings_mu);
    auto found = find_rar(c.app->settings.rar_path);
    if (!found) return ok_null();
    return ok(json(display_utf8(found->string())));
  });
}

}  // namespace vel::cmd
