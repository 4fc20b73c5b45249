#include "fake_state.h"

#include <nlohmann/json.hpp>

namespace vel::fakes {

namespace {

bool from_loopback(const httplib::Request& req) { return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1"; }

}  // namespace

void mount_test_state(httplib::Server& srv, FakeDrive& drive) {
  srv.Get("/_test/state", [&drive](const httplib::Request& req, httplib::Response& res) {
    if (!from_loopback(req)) {
      res.status = 403;
      return;
    }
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
    if (!from_loopback(req)) {
      res.status = 403;
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : drive.log()) out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  // POST /_test/fault {"method", "path", "times", and "status" (a Google error, 429 with the
  // reason rateLimitExceeded) and/or "delay_ms"}: the next matching requests are answered with
  // that status after the delay, or, with a delay alone, carried out and answered that late.
  srv.Post("/_test/fault", [&drive](const httplib::Request& req, httplib::Response& res) {
    if (!from_loopback(req)) {
      res.status = 403;
      return;
    }
    const nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
      res.status = 400;
      return;
    }
    const int times = j.value("times", 1);
    const std::chrono::milliseconds delay{j.value("delay_ms", 0)};
    const std::string path = j["path"].get<std::string>();
    Fault f = j.contains("status") ? Fault::rate_limited(j.value("status", 429), times)
                                   : Fault::slow_response(path, delay, times);
    f.path_prefix = path;
    f.delay = delay;
    drive.push_fault(std::move(f).on(j.value("method", std::string())));
    res.status = 204;
  });
}

}  // namespace vel::fakes
