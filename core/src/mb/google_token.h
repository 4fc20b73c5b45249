#pragma once
// Google access tokens per account key, handed out by the maker's service (action kov_tok) and
// cached in ServiceState while more than 120 s of their life remain.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "service_state.h"

namespace vel::mb {

// The token for account `k`: from the cache unless `force`, else fetched and cached. Errors are
// mb_call's (AuthLost included) or "Không lấy được quyền truy cập Google." for a reply without a
// string "at".
Result<std::string> google_token(ServiceState& state, const std::string& k, bool force);

// How long a token lives: "exp" when it is a JSON integer of 0 or more (at most 3600 s), else
// 3000 s.
std::chrono::seconds token_lifetime(const nlohmann::json& reply);

inline constexpr std::chrono::seconds kTokenMargin{120};

}  // namespace vel::mb
