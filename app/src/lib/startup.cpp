#include "startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs_util.h"
#include "platform.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

fs::path resolve_data_dir() {
  if (auto d = platform::user_data_dir()) return *d;
  return platform::private_temp_dir(platform::kProductName);
}

AppPtr build_app_state(const StartupEnv& env) {
  fs::path data = env.data_dir ? *env.data_dir : resolve_data_dir();
  std::error_code ec;
  fs::create_directories(data / "sync", ec);

  Settings settings = config_defaults();
  if (auto text = read_file(data / "cfg.json")) {
    if (auto s = read_settings_text(*text)) settings = std::move(*s);
  }
  // Once here, so a value that must be dropped is told of once.
  normalize_config(settings);
  Settings from_file = settings;
  const char* srv = std::getenv("VELANTRA_SERVER");
  const bool overridden = srv && is_valid_utf8(srv);
  if (overridden) settings.server = srv;
  if (env.server) settings.server = *env.server;
  normalize_config(settings);

  std::vector<Pair> pairs;
  if (auto text = read_file(data / "sync.json")) {
    if (auto p = read_pairs_text(*text))
      pairs = std::move(*p);
    else
      // The first save would write the empty list over it: keep the refused file for the user.
      (void)write_file_atomic(data / "sync.json.bak", *text);
  }

  auto svc = std::make_shared<ServiceState>(env.client, settings.server);
  if (env.read_session) {
    // Only the session this server issued: a run pointed elsewhere (VELANTRA_SERVER, another
    // address in cfg.json) starts signed out and leaves the other sessions alone.
    if (auto tok = env.read_session(svc->server()); tok && !tok->empty()) set_session_token(*svc, *tok);
  }

  auto app = std::make_shared<App>();
  app->data_dir = data;
  app->svc = std::move(svc);
  app->registry = std::make_shared<TaskRegistry>(settings.max_tasks);
  if (overridden) app->server_override = settings.server;
  app->file_server = from_file.server;
  app->settings = std::move(settings);
  app->pairs = std::move(pairs);
  if (env.start_background) env.start_background(app);
  return app;
}

DataLock lock_data_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DataLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataLock::Taken;  // the descriptor is never closed
  const int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? DataLock::Busy : DataLock::Unavailable;
}

bool close_allowed(const App& app) {
  if (app.quitting.load()) return true;
  return !app.registry->any_active();
}

}  // namespace vel
