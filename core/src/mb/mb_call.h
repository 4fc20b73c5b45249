#pragma once
// The one exchange with the maker's service: POST "{server}/api.php" with a JSON object naming the
// action. The session token goes out in the header X-MB-Velt on the actions that need it, and a
// 401 on such an action ends the session here (AuthLost).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "service_state.h"

namespace vel::mb {

using nlohmann::json;

inline constexpr const char* kSessionHeader = "x-mb-velt";

// The reply body read as one JSON value (null when empty, unreadable or not exactly one value).
// A key given twice inside an object keeps its last value and is noted in that object
// (json::given_twice), so that a record reader refuses it only where it knows the key.
struct MbReply {
  json value;
};

// One request, never retried, 30 s for the whole exchange. Errors: "Chưa đăng nhập Marbeck."
// (session needed, none held, nothing sent), "Không kết nối được máy chủ Marbeck: {}" (transport,
// or an address over which the session may not travel), AuthLost (401 on a session action, which
// ends the session when it is still the one sent; a 401 for a session already replaced or
// forgotten is a plain failure that ends nothing), or the service's own "error" text / "Máy chủ
// Marbeck báo lỗi {status}".
Result<MbReply> mb_call(ServiceState& state, const std::string& action, json body, bool needs_session);

// As mb_call with a session, carrying `session` (to its own server) whatever `state` holds now.
Result<MbReply> mb_call_as(ServiceState& state, const std::string& action, json body, const SessionRef& session);

// The reply's "error" member when the reply is an object and that member a string, else fallback.
std::string json_error_or(const json& reply, const std::string& fallback);

Error service_connect_error(const std::string& transport_error);

// Reads a reply body as mb_call does.
MbReply read_reply_body(const std::string& body);

}  // namespace vel::mb
