#include "google_client.h"

#include <cstdlib>

#include <fmt/format.h>

#include "google_text.h"
#include "google_token.h"
#include "json_read.h"
#include "rt/cancel.h"
#include "text.h"

namespace vel::google {

using nlohmann::json;

Result<std::string> GoogleClient::token(bool force) const {
  if (tokens) return tokens(k, force);
  return mb::google_token(*state, k, force);
}

bool GoogleClient::wait(std::chrono::seconds d) const {
  if (waiter) return waiter(d) && !(cancel && cancel->is_cancelled());
  if (cancel) return rt::sleep_for(*cancel, d);
  rt::CancelToken never;
  return rt::sleep_for(never, d);
}

GoogleClient GoogleClient::with_cancel(rt::CancelToken t) const {
  GoogleClient c = *this;
  c.cancel = std::move(t);
  return c;
}

namespace {

std::string env_base(const char* name, const char* def) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return def;
  return v;
}

}  // namespace

GoogleClient google_client_new(std::string k, std::shared_ptr<ServiceState> state) {
  GoogleClient c;
  c.k = std::move(k);
  c.drive_base = env_base("VELANTRA_DRIVE_BASE", kDriveOrigin);
  c.photos_base = env_base("VELANTRA_PHOTOS_BASE", kPhotosOrigin);
  c.state = std::move(state);
  return c;
}

RetryPolicy::Decision RetryPolicy::after(std::optional<long> status) {
  int index = index_++;
  auto backoff = [&]() -> Decision {
    Decision d{Step::Wait, wait_};
    wait_ = std::min(wait_ * 2, std::chrono::seconds(32));
    return d;
  };
  if (!status) return index < kMaxAttempts - 1 ? backoff() : Decision{Step::NetworkFail};
  if (*status == 401) {
    if (forced_) return {Step::Return};
    forced_ = true;
    return {Step::RetryNow};
  }
  if (*status == 429 || *status >= 500) return index < kMaxAttempts - 1 ? backoff() : Decision{Step::Return};
  return {Step::Return};
}

std::chrono::seconds chunk_retry_wait(int failures) {
  return std::chrono::seconds(1LL << std::min(failures, 5));
}

Result<http::Response> send_with_retry(const GoogleClient& c, const BuildFn& build, const std::function<bool()>& may_retry,
                                       const std::function<bool(long)>& ends) {
  RetryPolicy policy;
  while (policy.may_attempt()) {
    if (c.cancel && c.cancel->is_cancelled()) return fail(kCancelledText);
    http::Request req = build();
    // A bearer token never travels in the clear: https, or http to this machine only.
    if (!http::may_carry_secret(req.url))
      return fail_fatal(fmt::format("Không gửi quyền truy cập Google tới địa chỉ không an toàn: {}", display_utf8(req.url)));
    auto token = c.token(policy.forced());
    if (!token) return std::unexpected(token.error());
    req.headers.emplace_back("Authorization", "Bearer " + *token);
    if (c.cancel && !req.cancel) req.cancel = *c.cancel;
    // A reply whose head arrived answers the attempt, whatever happens to its body: sending the
    // request again would create a second folder, file or permission.
    req.keep_cut_reply = true;
    if (req.stall.count() == 0) req.stall = c.stall;
    if (req.timeout.count() == 0 && !req.on_body) req.timeout = c.json_timeout;
    auto res = c.http().send(req);
    // The part of a body that did arrive is no reply to read.
    if (res && !res->complete) res->body.clear();
    // A read changes nothing on Google's side: one whose answer was cut is asked again like one
    // that got no reply, instead of being read as an empty answer. A refusal's head says enough.
    if (res && !res->complete && req.method == "GET" && res->status >= 200 && res->status <= 299)
      res = fail(kCutReplyNetText);
    if (!res && c.cancel && c.cancel->is_cancelled()) return fail(kCancelledText);
    if (!res && may_retry && !may_retry()) return std::unexpected(res.error());
    if (res && ends && ends(res->status)) return res;
    auto d = policy.after(res ? std::optional<long>(res->status) : std::nullopt);
    switch (d.step) {
      case RetryPolicy::Step::Return:
        return res;
      case RetryPolicy::Step::NetworkFail:
        return fail(fmt::format("Lỗi mạng: {}", res.error().message()));
      case RetryPolicy::Step::RetryNow:
        break;
      case RetryPolicy::Step::Wait:
        if (!c.wait(d.wait)) return fail(kCancelledText);
        break;
    }
  }
  return fail("Google không phản hồi, thử lại sau.");
}

Result<http::Response> send_write(const GoogleClient& c, const BuildFn& build, bool& unsure, WriteRepeat repeat) {
  unsure = false;
  auto went_out = std::make_shared<bool>(false);
  // A server error can come after Google carried the write out, so it is no proof that nothing
  // was made. 429 and 401 are answered before anything is done.
  bool answered_5xx = false;
  auto res = send_with_retry(
      c,
      [&] {
        http::Request r = build();
        r.once = true;
        r.on_unanswered = [went_out] { *went_out = true; };
        return r;
      },
      [went_out] { return !*went_out; },
      [&](long status) {
        if (status < 500) return false;
        answered_5xx = true;
        return repeat == WriteRepeat::Settle;
      });
  if (answered_5xx) unsure = true;
  if (!res && *went_out && !(c.cancel && c.cancel->is_cancelled())) unsure = true;
  if (res && !res->complete && res->status >= 200 && res->status <= 299) unsure = true;
  return res;
}

Result<http::Response> send_delete(const GoogleClient& c, const std::string& url) {
  auto went_out = std::make_shared<bool>(false);
  bool repeat = false;
  auto res = send_with_retry(
      c,
      [&] {
        // Only the scheme's own repeat after an unanswered attempt: an earlier refusal says
        // nothing was deleted.
        repeat = *went_out;
        http::Request r = plain_request("DELETE", url);
        r.on_unanswered = [went_out] { *went_out = true; };
        return r;
      },
      [] { return true; });
  if (res && res->status == 404 && repeat) {
    res->status = 204;
    res->body.clear();
  }
  return res;
}

Result<json> google_reply(const http::Response& r) {
  if (r.status >= 200 && r.status <= 299) {
    std::string text = display_utf8(r.body);
    if (text.empty()) return json::object();
    // A doubled key is noted where it stands: the record that knows it refuses it.
    auto v = vel::json::parse_noting_doubles(text);
    if (!v) return json::object();
    return std::move(*v);
  }
  std::string msg = google_error_text(r.status, r.body);
  if (is_fatal_status(r.status, r.body)) return fail_fatal(std::move(msg));
  return fail(std::move(msg));
}

Error fatal_reply(const http::Response& r) { return Error(google_error_text(r.status, r.body), ErrorKind::Fatal); }

http::Request json_request(std::string method, std::string url, const json& body) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = http::BodySource::from_string(body.dump(-1, ' ', false, json::error_handler_t::replace));
  r.once = r.method == "POST";
  return r;
}

http::Request plain_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.once = r.method == "DELETE";
  return r;
}

}  // namespace vel::google
