/*
 * Keeps the server address, the session and the token cache, each behind its own mutex. A session
 * write stores the token with its server, raises generation_ and then empties the cache. Callers
 * note the generation before a request and hand it back with the result, so that clear_session_if
 * and cache_token can ignore an answer that belongs to an earlier session.
 */
#include "service_state.h"

namespace vel {

ServiceState::ServiceState(std::shared_ptr<http::Client> client, std::string server_url)
    : client_(std::move(client)), server_(std::move(server_url)) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

std::string ServiceState::server() const {
  std::lock_guard lk(server_mu_);
  return server_;
}

void ServiceState::set_server(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  {
    std::lock_guard lk(server_mu_);
    // The same address, compared after its trailing slashes are cut, keeps the session and the
    // cache.
    if (server_ == url) return;
    server_ = std::move(url);
  }
  set_session(std::nullopt);
}

std::optional<std::string> ServiceState::session() const {
  std::lock_guard lk(session_mu_);
  return session_;
}

std::optional<std::string> ServiceState::session_for(const std::string& server) const {
  std::lock_guard lk(session_mu_);
  if (!session_ || session_server_ != server) return std::nullopt;
  return session_;
}

void ServiceState::set_session(std::optional<std::string> token) {
  std::string srv = server();
  {
    std::lock_guard lk(session_mu_);
    session_ = std::move(token);
    session_server_ = session_ ? std::move(srv) : std::string();
    generation_.fetch_add(1);
  }
  std::lock_guard lk(cache_mu_);
  cache_.clear();
}

std::optional<SessionRef> ServiceState::session_ref_for(const std::string& server) const {
  std::lock_guard lk(session_mu_);
  if (!session_ || session_server_ != server) return std::nullopt;
  return SessionRef{*session_, session_server_, generation_.load()};
}

// Two requests sent under generation 4 may both be refused: the first call moves it to 5 and
// returns true, the second finds 5 and returns false.
bool ServiceState::clear_session_if(uint64_t generation) {
  {
    std::lock_guard lk(session_mu_);
    if (generation_.load() != generation) return false;
    session_.reset();
    session_server_.clear();
    generation_.fetch_add(1);
  }
  std::lock_guard lk(cache_mu_);
  cache_.clear();
  return true;
}

uint64_t ServiceState::session_generation() const { return generation_.load(); }

// Expiry is not checked here; google_token compares expires with its margin.
std::optional<CachedToken> ServiceState::cached_token(const std::string& k) const {
  std::lock_guard lk(cache_mu_);
  auto it = cache_.find(k);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void ServiceState::cache_token(const std::string& k, CachedToken t, uint64_t generation) {
  // The generation is compared under cache_mu_ because session writers raise it before they lock
  // cache_mu_ to clear: a token stored just before the raise is removed by that clear.
  std::lock_guard lk(cache_mu_);
  // A token asked for under an older session (signed out or signed in again meanwhile) must
  // never be handed to the new one.
  if (generation != generation_.load()) return;
  cache_[k] = std::move(t);
}

std::string service_server(const ServiceState& s) { return s.server(); }
std::optional<std::string> session_token(const ServiceState& s) { return s.session(); }
void set_session_token(ServiceState& s, std::optional<std::string> token) { s.set_session(std::move(token)); }

}  // namespace vel
