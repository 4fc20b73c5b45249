/*
 * Builds an account's cancellable Google client, replacing its waiter and token source only where
 * the environment sets them.
 */
#include "job_env.h"

namespace vel {

google::GoogleClient JobEnv::client(const std::string& k, const rt::CancelToken& cancel) const {
  google::GoogleClient c = google::google_client_new(k, svc).with_cancel(cancel);
  if (google_wait) c.waiter = google_wait;
  if (tokens) c.tokens = tokens;
  return c;
}

}  // namespace vel
