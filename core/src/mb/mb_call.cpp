#include "mb_call.h"

#include <fmt/format.h>

#include "client.h"
#include "json_read.h"

namespace vel::mb {

using namespace std::chrono_literals;

std::string json_error_or(const json& reply, const std::string& fallback) {
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

Error service_connect_error(const std::string& transport_error) {
  return Error(fmt::format("Không kết nối được máy chủ Marbeck: {}", transport_error));
}

MbReply read_reply_body(const std::string& body) {
  MbReply r;
  if (auto strict = vel::json::parse_strict(body)) {
    r.value = std::move(*strict);
    return r;
  }
  // Not strict JSON: either a doubled key (the last value wins, and the key is noted) or not one
  // JSON value at all (null).
  std::optional<std::string> doubled;
  std::vector<std::vector<std::string>> seen;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == json::parse_event_t::key && !seen.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      for (const auto& s : seen.back()) {
        if (s == k && !doubled) doubled = k;
      }
      seen.back().push_back(k);
    }
    return true;
  };
  try {
    r.value = json::parse(body, cb);
    r.doubled_key = doubled;
  } catch (const std::exception&) {
    r.value = nullptr;
  }
  return r;
}

Result<MbReply> mb_call(ServiceState& state, const std::string& action, json body, bool needs_session) {
  if (!body.is_object()) body = json::object();
  body["a"] = action;
  std::string url = service_server(state) + "/api.php";

  http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.timeout = 30s;
  rq.partial_on_timeout = true;
  rq.headers.emplace_back("content-type", "application/json");
  if (needs_session) {
    auto tok = session_token(state);
    if (!tok) return fail("Chưa đăng nhập Marbeck.");
    rq.headers.emplace_back(kSessionHeader, *tok);
  }
  // Every action either carries the session or brings back a token, so the service is spoken to
  // only where nobody on the way can read it.
  if (!http::may_carry_secret(url)) {
    return fail(service_connect_error(fmt::format("địa chỉ {} không dùng https", url)));
  }
  // nlohmann's object is a sorted map: members go out in byte order of their names.
  rq.body = http::BodySource::from_string(body.dump(-1, ' ', false, json::error_handler_t::replace));

  auto resp = state.client().send(rq);
  if (!resp) return fail(service_connect_error(resp.error().message()));

  MbReply reply = resp->complete ? read_reply_body(resp->body) : MbReply{};
  long status = resp->status;
  if (status == 401 && needs_session) {
    set_session_token(state, std::nullopt);
    return fail_auth(json_error_or(reply.value, "Phiên đăng nhập đã hết. Hãy đăng nhập lại."));
  }
  bool has_error = reply.value.is_object() && reply.value.contains("error");
  if (status < 400 && !has_error) return reply;
  return fail(json_error_or(reply.value, fmt::format("Máy chủ Marbeck báo lỗi {}", status)));
}

}  // namespace vel::mb
