// boot, quit, open_url and cfg_set.
#include <fmt/format.h>

#include "fs_util.h"
#include "installers.h"
#include "keychain.h"
#include "platform.h"

namespace vel::cmd {

namespace {

Reply boot(const Ctx& c) {
  bool signed_in = session_token(*c.app->svc).has_value();
  Settings s = c.app->settings_copy();
  // Built by hand so the settings keep their own order inside the reply.
  std::string out = fmt::format("{{\"ver\":\"{}\",\"signed\":{},\"cfg\":{},\"os\":\"{}\"}}", platform::kVersion,
                                signed_in ? "true" : "false", write_settings(s), platform::kOsName);
  return Value{std::move(out)};
}

Reply quit(const Ctx& c) {
  c.app->quitting.store(true);
  c.app->registry->cancel_all();
  if (auto& exit_app = shell_hooks().exit_app) exit_app(0);
  return ok_null();
}

Reply open_url(const Ctx& c) {
  std::string url = c.args.str("url");
  if (!platform::is_web_link(url)) return failed("Liên kết không hợp lệ");
  if (auto r = platform::launch_url(url); !r) return failed(r.error().message());
  return ok_null();
}

Reply cfg_set(const Ctx& c) {
  auto read = read_settings(c.args.raw("cfg"));
  if (!read) c.args.invalid("cfg", read.error().message());
  Settings s = std::move(*read);
  normalize_config(s);
  App& app = *c.app;

  std::string old_server;
  uint64_t old_max;
  {
    std::shared_lock lk(app.settings_mu);
    old_server = app.settings.server;
    old_max = app.settings.max_tasks;
  }
  if (s.server != old_server) {
    // The old server's session must never reach the new one (a typo, or an address someone
    // talked the user into): it is dropped with its Google tokens and its stored item.
    app.svc->set_server(s.server);
    platform::forget_keychain_token(old_server);
  }
  if (s.max_tasks != old_max) {
    uint64_t replaced = app.registry->permit_total.exchange(s.max_tasks);
    if (s.max_tasks > replaced)
      app.registry->semaphore->release(s.max_tasks - replaced);
    else if (s.max_tasks < replaced)
      forget_permits(app.registry->semaphore, replaced - s.max_tasks);
  }
  {
    std::unique_lock lk(app.settings_mu);
    app.settings = s;
    if (app.server_override.empty() || s.server != app.server_override) app.file_server = s.server;
  }
  {
    // Held while writing so an earlier call finishes its file before a later one replaces it.
    std::shared_lock lk(app.settings_mu);
    Settings stored = app.settings;
    stored.server = app.file_server;
    // A save that did not reach the disk is lost at the next start: the user hears of it now.
    if (auto st = write_file_atomic(app.data_dir / "cfg.json", write_settings_pretty(stored)); !st)
      return failed(fmt::format("Không lưu được cài đặt: {}", st.error().message()));
  }
  return Value{write_settings(s)};
}

}  // namespace

void install_core_commands(CommandTable& t) {
  t.set("boot", boot);
  t.set("quit", quit);
  t.set("open_url", open_url);
  t.set("cfg_set", cfg_set);
}

}  // namespace vel::cmd
