/*
 * Supplies the HTTP client, keychain reader and sync scheduler for startup; build_app_state picks
 * data directory and server when unset.
 */
#include "http/client.h"
#include "keychain.h"
#include "startup.h"
#include "sync_cmds.h"

namespace vel {

StartupEnv default_startup_env() {
  StartupEnv env;
  env.client = std::make_shared<http::Client>(http::ClientOptions{});
  env.read_session = platform::read_keychain_token;
  env.start_background = start_sync_scheduler;
  return env;
}

}  // namespace vel
