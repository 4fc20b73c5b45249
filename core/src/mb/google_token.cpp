#include "google_token.h"

#include "mb_call.h"
#include "rt/clock.h"

namespace vel::mb {

std::chrono::seconds token_lifetime(const nlohmann::json& reply) {
  using std::chrono::seconds;
  if (reply.is_object()) {
    auto it = reply.find("exp");
    if (it != reply.end() && it->is_number_unsigned()) return seconds(std::min<uint64_t>(it->get<uint64_t>(), 3600));
    // A non-negative integer that the parser kept signed (it never does for plain digits, but a
    // value built in code may be).
    if (it != reply.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      return seconds(std::min<int64_t>(it->get<int64_t>(), 3600));
  }
  return seconds(3000);
}

Result<std::string> google_token(ServiceState& state, const std::string& k, bool force) {
  if (!force) {
    if (auto c = state.cached_token(k); c && c->expires > rt::now() + kTokenMargin) return c->token;
  }
  // Taken before the request: if the session changes while it is out, the token it brings back
  // belongs to the old session and must not enter the new session's cache.
  uint64_t generation = state.session_generation();
  auto reply = mb_call(state, "kov_tok", json{{"force", force ? 1 : 0}, {"k", k}}, true);
  if (!reply) return std::unexpected(reply.error());
  const json& v = reply->value;
  auto at = v.is_object() ? v.find("at") : v.end();
  if (!v.is_object() || at == v.end() || !at->is_string()) return fail("Không lấy được quyền truy cập Google.");
  std::string token = at->get<std::string>();
  auto expires = rt::now() + token_lifetime(v);
  state.cache_token(k, CachedToken{token, expires}, generation);
  return token;
}

}  // namespace vel::mb
