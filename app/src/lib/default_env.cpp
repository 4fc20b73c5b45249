#include "http/client.h"
#include "startup.h"

namespace vel {

StartupEnv default_startup_env() {
  StartupEnv env;
  env.client = std::make_shared<http::Client>(http::ClientOptions{});
  return env;
}

}  // namespace vel
