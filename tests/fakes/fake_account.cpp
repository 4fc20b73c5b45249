/*
 * Plays the account service on a single route: `handle` reads the action from the JSON body and
 * answers from state that tests set and inspect through the other methods. One mutex guards that
 * state, as tests and server threads use it at the same time. A request is logged first, then
 * perhaps held, then matched against scripted replies, and only then checked for a session and
 * given its real answer. Sign-in runs from velt_start through approval to a velt_poll that hands
 * out a session token, which velt_me, velt_out and kov_tok then require.
 */
#include "fake_account.h"

#include <chrono>
#include <memory>

namespace vel::fakes {

using nlohmann::json;

// The route keeps `this`, so the account must outlive the host's last request.
FakeAccount::FakeAccount(FakeHost& host) : me_(json{{"name", "Người Dùng"}, {"email", "nguoi@example.com"}}) {
  host.server().Post("/api.php", [this](const httplib::Request& rq, httplib::Response& rs) { handle(rq, rs); });
}

void FakeAccount::set_me(json me) {
  std::lock_guard lk(mu_);
  me_ = std::move(me);
}

void FakeAccount::set_approval_url(std::string url) {
  std::lock_guard lk(mu_);
  approval_url_ = std::move(url);
}

// Creates the entry when dc is unknown, but velt_start writes a fresh Pending device over it, so
// an approval given before the sign-in starts is lost.
void FakeAccount::approve(const std::string& dc) {
  std::lock_guard lk(mu_);
  devices_[dc].state = Device::State::Approved;
}

void FakeAccount::deny(const std::string& dc) {
  std::lock_guard lk(mu_);
  devices_[dc].state = Device::State::Denied;
}

void FakeAccount::set_auto_approve(bool on) {
  std::lock_guard lk(mu_);
  auto_approve_ = on;
}

std::string FakeAccount::last_device_code() const {
  std::lock_guard lk(mu_);
  return last_dc_;
}

std::string FakeAccount::last_device_name() const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(last_dc_);
  return it == devices_.end() ? std::string() : it->second.name;
}

// Shares its counter with velt_poll, so tokens from both ways never collide.
std::string FakeAccount::add_session() {
  std::lock_guard lk(mu_);
  std::string tok = "S-" + std::to_string(next_session_++);
  sessions_.insert(tok);
  return tok;
}

// The counter is not reset, so an expired token is never issued again.
void FakeAccount::expire_sessions() {
  std::lock_guard lk(mu_);
  sessions_.clear();
}

bool FakeAccount::session_valid(const std::string& tok) const {
  std::lock_guard lk(mu_);
  return sessions_.count(tok) > 0;
}

void FakeAccount::set_token_exp(json exp) {
  std::lock_guard lk(mu_);
  exp_ = std::move(exp);
}

int FakeAccount::tokens_issued() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

void FakeAccount::script(const std::string& action, int status, std::string body) {
  std::lock_guard lk(mu_);
  scripted_[action] = {status, std::move(body)};
}

void FakeAccount::clear_scripted() {
  std::lock_guard lk(mu_);
  scripted_.clear();
  cut_.clear();
}

void FakeAccount::script_cut(const std::string& action, int status, std::string body) {
  std::lock_guard lk(mu_);
  scripted_[action] = {status, std::move(body)};
  cut_.insert(action);
}

// Holds add up: two calls with n = 1 hold the next two requests.
void FakeAccount::hold(const std::string& action, int n) {
  std::lock_guard lk(mu_);
  to_hold_[action] += n;
}

// Drops holds not yet used as well as freeing the waiting requests. The changed count is what the
// waiters look for; a bare wake-up would send them back to sleep.
void FakeAccount::release(const std::string& action) {
  {
    std::lock_guard lk(mu_);
    to_hold_.erase(action);
    ++releases_[action];
  }
  held_cv_.notify_all();
}

// Counts requests waiting at this moment, not those held in the past, so call it before release.
bool FakeAccount::wait_held(const std::string& action, int n) const {
  std::unique_lock lk(mu_);
  return held_cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    auto it = held_.find(action);
    return it != held_.end() && it->second >= n;
  });
}

std::vector<FakeAccount::Received> FakeAccount::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<FakeAccount::Received> FakeAccount::log_of(const std::string& action) const {
  std::lock_guard lk(mu_);
  std::vector<Received> out;
  for (const auto& r : log_)
    if (r.action == action) out.push_back(r);
  return out;
}

void FakeAccount::clear_log() {
  std::lock_guard lk(mu_);
  log_.clear();
}

void FakeAccount::handle(const httplib::Request& rq, httplib::Response& rs) {
  std::unique_lock lk(mu_);
  Received rec;
  rec.body = rq.body;
  rec.content_type = rq.get_header_value("Content-Type");
  if (rq.has_header("X-MB-Velt")) rec.session = rq.get_header_value("X-MB-Velt");
  // Parsing without exceptions gives a discarded value on bad JSON. The action then stays empty,
  // so the `body.value` calls below, which need an object, are reached only with one.
  json body = json::parse(rq.body, nullptr, false);
  if (body.is_object() && body.contains("a") && body["a"].is_string()) rec.action = body["a"].get<std::string>();
  // Logged before any hold, so a test that returns from wait_held already finds the request here.
  log_.push_back(rec);
  if (auto h = to_hold_.find(rec.action); h != to_hold_.end() && h->second > 0) {
    --h->second;
    ++held_[rec.action];
    held_cv_.notify_all();
    // Remembers the release count on arrival: if it is 0, the release that makes it 1 frees this
    // request. The wait gives up the mutex, so other requests and the setters go on meanwhile.
    const int gen = releases_[rec.action];
    held_cv_.wait(lk, [&] { return releases_[rec.action] != gen; });
    --held_[rec.action];
  }

  auto reply = [&](int status, const json& v) {
    rs.status = status;
    rs.set_content(v.dump(), "application/json");
  };
  // A reply scripted for the action itself wins over the one for "*".
  for (const char* key : {rec.action.c_str(), "*"}) {
    if (auto it = scripted_.find(key); it != scripted_.end()) {
      rs.status = it->second.first;
      if (cut_.count(key)) {
        // The provider runs after this method has returned and unlocked, so it owns its copy of
        // the text.
        auto text = std::make_shared<std::string>(it->second.second);
        // A 5-byte body is announced as 6; returning false after the write ends the reply one byte
        // short.
        rs.set_content_provider(text->size() + 1, "application/json", [text](size_t off, size_t, httplib::DataSink& sink) {
          if (off < text->size()) sink.write(text->data() + off, text->size() - off);
          return false;
        });
        return;
      }
      rs.set_content(it->second.second, "application/json");
      return;
    }
  }
  const std::string& a = rec.action;
  bool needs_session = a == "velt_me" || a == "velt_out" || a == "kov_tok";
  if (needs_session && (!rec.session || !sessions_.count(*rec.session))) {
    return reply(401, {{"error", "Phiên đăng nhập không còn hiệu lực."}});
  }
  if (a == "velt_start") {
    std::string n = std::to_string(next_device_++);
    Device d;
    d.uc = "U" + n;
    d.name = body.value("name", "");
    std::string dc = "D" + n;
    devices_[dc] = d;
    last_dc_ = dc;
    std::string url = approval_url_.empty() ? "https://marbeck.example/approve?uc=" + d.uc : approval_url_;
    return reply(200, {{"dc", dc}, {"uc", d.uc}, {"url", url}});
  }
  if (a == "velt_poll") {
    std::string dc = body.value("dc", "");
    auto it = devices_.find(dc);
    if (it == devices_.end()) return reply(400, {{"error", "Mã thiết bị không hợp lệ."}});
    auto& d = it->second;
    // Only a pending device is approved by itself, so an explicit denial still holds.
    if (auto_approve_ && d.state == Device::State::Pending) d.state = Device::State::Approved;
    switch (d.state) {
      case Device::State::Pending:
        return reply(200, {{"st", "wait"}});
      case Device::State::Denied:
        return reply(200, {{"st", "deny"}});
      case Device::State::Used:
        return reply(400, {{"error", "Mã thiết bị đã được dùng."}});
      case Device::State::Approved: {
        // Marked before the reply, so a code yields one token and the next poll gets 400.
        d.state = Device::State::Used;
        std::string tok = "S-" + std::to_string(next_session_++);
        sessions_.insert(tok);
        return reply(200, {{"st", "ok"}, {"tok", tok}});
      }
    }
  }
  if (a == "velt_me") return reply(200, me_);
  if (a == "velt_out") {
    sessions_.erase(*rec.session);
    return reply(200, {{"ok", 1}});
  }
  if (a == "kov_tok") {
    std::string k = body.value("k", "");
    if (k.empty()) return reply(400, {{"error", "Thiếu tài khoản."}});
    // Counted after the check on k, so refused requests leave tokens_issued alone. The first token
    // for "a" is "G-a-1", and a following one for "b" is "G-b-2".
    json out{{"at", "G-" + k + "-" + std::to_string(++tokens_)}};
    if (!exp_.is_null()) out["exp"] = exp_;
    return reply(200, out);
  }
  reply(400, {{"error", "Hành động không hợp lệ."}});
}

}  // namespace vel::fakes
