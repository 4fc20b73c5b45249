#pragma once
// What the account-service client and the Google client share: the one HTTP client, the service
// base URL, the session token and the Google-token cache. Three independent locks, never held
// together.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vel {

namespace http {
class Client;
}

struct CachedToken {
  std::string token;
  std::chrono::steady_clock::time_point expires;
};

// The session a request carries, taken from the state in one look: the token, the server that
// issued it and the generation it was read under.
struct SessionRef {
  std::string token, server;
  uint64_t generation = 0;
};

class ServiceState {
 public:
  ServiceState(std::shared_ptr<http::Client> client, std::string server_url);

  http::Client& client() const { return *client_; }
  const std::shared_ptr<http::Client>& client_ptr() const { return client_; }

  std::string server() const;
  // A session is issued by one server and is never shown to another: changing the server drops
  // the session and the token cache (the user signs in again).
  void set_server(std::string url);

  std::optional<std::string> session() const;
  // The session only when it was issued by `server`; what a request to `server` may carry.
  std::optional<std::string> session_for(const std::string& server) const;
  // Every write of the session empties the token cache, also when the token is the same. The
  // token is bound to the server of the moment.
  void set_session(std::optional<std::string> token);
  // session_for, with the generation read under the same lock.
  std::optional<SessionRef> session_ref_for(const std::string& server) const;
  // Forgets the session only while it is still the one of `generation`: a late refusal of an
  // older session must not end the one signed in since. True when it was forgotten.
  bool clear_session_if(uint64_t generation);

  // Token cache; the generation changes with every session write, so a token fetched for an
  // older session can be recognised and kept out of the cache.
  std::optional<CachedToken> cached_token(const std::string& k) const;
  void cache_token(const std::string& k, CachedToken t, uint64_t generation);
  uint64_t session_generation() const;

 private:
  std::shared_ptr<http::Client> client_;
  mutable std::mutex server_mu_, session_mu_, cache_mu_;
  std::string server_;
  std::optional<std::string> session_;
  std::string session_server_;  // the server the session belongs to
  std::atomic<uint64_t> generation_{0};
  std::map<std::string, CachedToken> cache_;
};

std::string service_server(const ServiceState& s);
std::optional<std::string> session_token(const ServiceState& s);
void set_session_token(ServiceState& s, std::optional<std::string> token);

}  // namespace vel
