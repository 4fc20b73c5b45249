#include "mb_call.h"

#include <unordered_set>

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
  // A doubled key keeps its last value and is noted where it stands: only a record that knows
  // the key refuses it.
  if (auto v = vel::json::parse_noting_doubles(body)) r.value = std::move(*v);
  return r;
}

namespace {

Result<MbReply> exchange(ServiceState& state, const std::string& server, const std::string& action, json body,
                         const SessionRef* session) {
  if (!body.is_object()) body = json::object();
  body["a"] = action;
  std::string url = server + "/api.php";

  http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.timeout = 30s;
  // A reply cut after its head still has its status: a 401 must end the session all the same.
  rq.keep_cut_reply = true;
  rq.headers.emplace_back("content-type", "application/json");
  if (session) rq.headers.emplace_back(kSessionHeader, session->token);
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
  if (status == 401 && session) {
    std::string text = json_error_or(reply.value, "Phiên đăng nhập đã hết. Hãy đăng nhập lại.");
    // The refusal is of the session sent, which may no longer be the one held: the person may
    // have signed in again while this request was under way.
    if (state.clear_session_if(session->generation)) return fail_auth(std::move(text));
    return fail(std::move(text));
  }
  bool has_error = reply.value.is_object() && reply.value.contains("error");
  if (status < 400 && !has_error) return reply;
  return fail(json_error_or(reply.value, fmt::format("Máy chủ Marbeck báo lỗi {}", status)));
}

}  // namespace

Result<MbReply> mb_call(ServiceState& state, const std::string& action, json body, bool needs_session) {
  const std::string server = service_server(state);
  if (!needs_session) return exchange(state, server, action, std::move(body), nullptr);
  // Only a session this very server issued: the address may have changed since sign-in.
  auto session = state.session_ref_for(server);
  if (!session) return fail("Chưa đăng nhập Marbeck.");
  return exchange(state, server, action, std::move(body), &*session);
}

Result<MbReply> mb_call_as(ServiceState& state, const std::string& action, json body, const SessionRef& session) {
  return exchange(state, session.server, action, std::move(body), &session);
}

}  // namespace vel::mb
