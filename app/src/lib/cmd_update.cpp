// upd_check and upd_install.
#include "install.h"
#include "installers.h"
#include "platform.h"
#include "update_info.h"

namespace vel::cmd {

namespace {

// Both answer the message alone: an update failure never sends the page back to sign-in.
Reply upd_check(const Ctx& c) {
  const std::string server = c.app->settings_copy().server;
  auto info = update::fetch_update_info(server, platform::kVersion, platform::kOsName, c.app->svc->client());
  if (!info) return failed(plain_error_text(info.error()));
  return Value{update::write_update_info(*info)};
}

Reply upd_install(const Ctx& c) {
  update::InstallEnv env = update::process_install_env();
  env.emit = shell_hooks().emit;
  env.exit = shell_hooks().exit_app;
  if (auto r = update::install_update(*c.app, env); !r) return failed(plain_error_text(r.error()));
  return ok_null();
}

}  // namespace

void install_update_commands(CommandTable& t) {
  t.set("upd_check", upd_check);
  t.set("upd_install", upd_install);
}

}  // namespace vel::cmd
