#include "signin.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "json_read.h"
#include "keychain.h"
#include "mb_call.h"
#include "platform.h"
#include "text.h"

namespace vel::mb {

namespace {

std::mutex g_opener_mu;
UrlOpener g_opener;

bool open_url(const std::string& url) {
  UrlOpener o;
  {
    std::lock_guard lk(g_opener_mu);
    o = g_opener;
  }
  if (o) return o(url);
  return platform::launch_url(url).has_value();
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Result<LoginPair> read_login_pair(const nlohmann::json& v) {
  LoginPair p;
  if (v.is_array()) {
    if (v.size() != 3) return fail(fmt::format("LoginPair: mảng phải có đúng 3 phần tử, có {}", v.size()));
    for (size_t i = 0; i < 3; ++i) {
      if (!v[i].is_string()) return fail(fmt::format("LoginPair: phần tử {} phải là chuỗi", i));
    }
    return LoginPair{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  if (!v.is_object()) return fail("LoginPair phải là đối tượng hoặc mảng JSON");
  std::string* out[] = {&p.dc, &p.uc, &p.url};
  const char* keys[] = {"dc", "uc", "url"};
  for (size_t i = 0; i < 3; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end()) return fail(fmt::format("LoginPair: thiếu trường `{}`", keys[i]));
    if (vel::json::given_twice(v, keys[i])) return fail(fmt::format("LoginPair: trường `{}` xuất hiện hai lần", keys[i]));
    if (!it->is_string()) return fail(fmt::format("LoginPair: `{}` phải là chuỗi", keys[i]));
    *out[i] = it->get<std::string>();
  }
  return p;
}

std::string write_login_pair(const LoginPair& p) {
  nlohmann::ordered_json j{{"dc", p.dc}, {"uc", p.uc}, {"url", p.url}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_login_start(const LoginStart& s) {
  nlohmann::ordered_json j{{"dc", s.pair.dc}, {"uc", s.pair.uc}, {"url", s.pair.url}, {"opened", s.opened}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string device_name(const std::function<std::optional<std::string>(const char*)>& getenv,
                        const std::function<std::string()>& system_host) {
  std::string host;
  if (auto c = getenv("COMPUTERNAME")) {
    host = *c;
  } else if (auto h = getenv("HOSTNAME")) {
    host = *h;
  }
  if (host.empty()) host = trim_ws(display_utf8(system_host()));
  if (host.empty()) return fmt::format("Velantra trên {}", platform::kDeviceLabel);
  return fmt::format("{} ({})", host, platform::kDeviceLabel);
}

std::string device_name() { return device_name(env_text, system_host_name); }

void set_url_opener(UrlOpener opener) {
  std::lock_guard lk(g_opener_mu);
  g_opener = std::move(opener);
}

Result<LoginStart> login_start(ServiceState& state) {
  auto reply = mb_call(state, "velt_start", json{{"name", device_name()}}, false);
  if (!reply) return std::unexpected(reply.error());
  auto pair = read_login_pair(reply->value);
  if (!pair) return std::unexpected(pair.error());
  // The address comes from outside: only a web page is handed to the launcher, and as one
  // argument; anything else stays unopened (the page still shows the code). A launcher that
  // failed is told to the page, which must not claim that a browser opened.
  LoginStart s{std::move(*pair), false};
  if (platform::is_web_link(s.pair.url)) s.opened = open_url(s.pair.url);
  return s;
}

Result<std::optional<Me>> login_poll(ServiceState& state, const std::string& dc, std::mutex* starts) {
  auto reply = mb_call(state, "velt_poll", json{{"dc", dc}}, false);
  if (!reply) return std::unexpected(reply.error());
  const json& v = reply->value;
  const json* st = nullptr;
  const json* tok = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("st"); it != v.end()) st = &*it;
    if (auto it = v.find("tok"); it != v.end()) tok = &*it;
  }
  if (st && st->is_string() && *st == "deny") return fail("Bạn đã bấm Từ chối trên trang web.");
  // An empty token would be a session that the service can never accept: keep waiting instead.
  if (!st || !st->is_string() || *st != "ok" || !tok || !tok->is_string() || tok->get_ref<const std::string&>().empty())
    return std::optional<Me>{};
  std::string token = tok->get<std::string>();
  {
    // Under the lock a sign-out's last cancel checks the session with: that cancel either sees
    // this session and ends nothing, or ends before anything started under this session.
    std::unique_lock<std::mutex> lk;
    if (starts) lk = std::unique_lock(*starts);
    set_session_token(state, token);
  }
  (void)platform::keychain_entry(service_server(state))->set(token);
  auto me = fetch_me(state);
  if (!me) return std::unexpected(me.error());
  return std::optional<Me>(std::move(*me));
}

void logout(ServiceState& state, TaskRegistry& registry, std::mutex* starts) {
  // Signed out here before the service hears of it, which may take its 30 s: from this call on
  // nothing that needs the session starts.
  const std::string server = service_server(state);
  std::optional<SessionRef> sent;
  {
    std::unique_lock<std::mutex> lk;
    if (starts) lk = std::unique_lock(*starts);
    sent = state.session_ref_for(server);
    set_session_token(state, std::nullopt);
  }
  // Tasks end as cancelled, not failed for want of the session, while the keyring is asked.
  registry.cancel_all();
  platform::forget_keychain_token(server);
  if (sent) (void)mb_call_as(state, "velt_out", json::object(), *sent);
  // A task started by hand while the service was being told ends with the rest; but a person who
  // signed in again meanwhile keeps what they started since.
  std::unique_lock<std::mutex> lk;
  if (starts) lk = std::unique_lock(*starts);
  if (!session_token(state)) registry.cancel_all();
}

}  // namespace vel::mb
