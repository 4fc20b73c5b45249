#include "fake_state.h"

#include <nlohmann/json.hpp>

namespace vel::fakes {

namespace {

bool loopback(const httplib::Request& req, httplib::Response& res) {
  if (req.remote_addr == "127.0.0.1" || req.remote_addr == "::1") return true;
  res.status = 403;
  return false;
}

}  // namespace

void mount_test_state(httplib::Server& srv, FakeDrive& drive) {
  srv.Get("/_test/state", [&drive](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    nlohmann::json items = nlohmann::json::array(), albums = nlohmann::json::array(), media = nlohmann::json::array();
    for (const auto& f : drive.all_files())
      items.push_back({{"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}, {"parents", f.parents},
                       {"trashed", f.trashed}, {"size", f.size}, {"md5", f.md5},
                       {"anyone", std::any_of(f.perms.begin(), f.perms.end(), [](const DrivePerm& p) { return p.type == "anyone"; })}});
    for (const auto& a : drive.albums()) albums.push_back({{"id", a.id}, {"title", a.title}, {"items", a.items}});
    for (const auto& m : drive.media_items())
      media.push_back({{"id", m.id}, {"filename", m.filename}, {"albumId", m.albumId}, {"size", m.size}, {"md5", m.md5}});
    res.set_content(nlohmann::json{{"root", drive.root_id()}, {"items", items}, {"albums", albums}, {"media", media}}.dump(),
                    "application/json");
  });
  // The Drive requests in the order they came, for a test that checks what was asked (bodies cut
  // as the log keeps them; uploads may not be text).
  srv.Get("/_test/log", [&drive](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : drive.log()) out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  // POST /_test/fault {"kind": "status"|"delay", "method", "path" (a prefix), "status", "ms",
  // "times"}: the next matching requests are answered with that status (429 with the reason
  // rateLimitExceeded; after "ms" when given: a server that makes the client wait before it
  // refuses), or wait "ms" before they are carried out. Without a kind: "status" when a status is
  // given, else "delay"; "delay_ms" is taken for "ms".
  srv.Post("/_test/fault", [&drive](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    const auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
      res.status = 400;
      return;
    }
    const std::string kind = j.value("kind", std::string(j.contains("status") ? "status" : "delay"));
    const std::string method = j.value("method", std::string()), path = j["path"].get<std::string>();
    const int times = j.value("times", 1), status = j.value("status", 503);
    const std::chrono::milliseconds ms{j.value("ms", j.value("delay_ms", 0))};
    Fault f = kind == "delay"  ? Fault::delay_request(path, ms, times)
              : status == 429 ? Fault::rate_limited(429, times)
                              : Fault::status_code(status, {}, times);
    if (kind != "delay") f.delay = ms;
    f.method = method;
    f.path_prefix = path;
    drive.push_fault(std::move(f));
    res.set_content("{}", "application/json");
  });
}

void mount_account_holds(httplib::Server& srv, FakeAccount& account) {
  srv.Post("/_test/hold", [&account](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    account.hold(req.get_param_value("a"));
    res.set_content("{}", "application/json");
  });
  srv.Post("/_test/release", [&account](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    account.release(req.get_param_value("a"));
    res.set_content("{}", "application/json");
  });
  srv.Get("/_test/held", [&account](const httplib::Request& req, httplib::Response& res) {
    if (!loopback(req, res)) return;
    res.set_content(nlohmann::json{{"held", account.wait_held(req.get_param_value("a"), 1)}}.dump(), "application/json");
  });
}

}  // namespace vel::fakes
