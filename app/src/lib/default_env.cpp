#include "http/client.h"
#include "keychain.h"
#include "startup.h"

namespace vel {

StartupEnv default_startup_env() {
  StartupEnv env;
  env.client = std::make_shared<http::Client>(http::ClientOptions{});
  env.read_session = platform::read_keychain_token;
  return env;
}

}  // namespace vel
