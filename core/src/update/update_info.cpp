/*
 * Fetches the update manifest, compares its version with the running one and works out the
 * installer's address, name, size and digest for the given system. fetch_update_info checks the
 * address before sending, collects a capped body, then parses it; parse_version and version_newer
 * decide whether it is an update. The resulting UpdateInfo drives the installation or becomes JSON
 * through write_update_info.
 */
#include "update_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_read.h"
#include "text.h"

namespace vel::update {

namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kManifestCap = 1 << 20;

struct Entry {
  const char* key;
  const char* default_path;
};

// The entries are static, so the returned pointer stays valid. Null means the system has no
// installer, which leaves url empty.
const Entry* entry_for(const std::string& os_name) {
  static const Entry mac{"mac", "app/Velantra-macOS.dmg"};
  static const Entry win{"win", "app/Velantra-Windows-Setup.exe"};
  if (os_name == "macos") return &mac;
  if (os_name == "windows") return &win;
  return nullptr;
}

// The path is appended to the page address, so anything that could climb out of that folder or
// name another host is refused. The ".." test is a plain substring search: "a..b.dmg" is refused
// too.
bool installer_path_ok(const std::string& f) {
  return f.find("..") == std::string::npos && !f.starts_with('/') && f.find("://") == std::string::npos &&
         f.find('\\') == std::string::npos;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<uint64_t> parse_version(std::string_view text) {
  std::string t = trim_ws(text);
  std::string_view s(t);
  while (s.starts_with('v')) s.remove_prefix(1);
  // Dropping the suffix makes "1.2.0-rc1" equal to "1.2.0", so neither is newer than the other.
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<uint64_t> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uint64_t d = uint64_t(c - '0');
      // Tested before multiplying, so n never wraps. 18446744073709551615 still fits; with a last
      // digit of 6 the piece is rejected and counts as 0.
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    // A bad piece still takes its place, so later ones keep their position: "1.x.3" gives [1, 0,
    // 3]. Empty text gives [0].
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool version_newer(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Pieces compare as numbers, so [1, 10] is later than [1, 9]. Padding makes [1, 2] equal to
    // [1, 2, 0], which is not newer.
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Status check_download_address(const std::string& url) {
  if (http::may_carry_secret(url)) return {};
  return fail(fmt::format("Không kết nối được trang tải: địa chỉ {} không dùng https", display_utf8(url)));
}

Result<UpdateInfo> fetch_update_info(const std::string& server, const std::string& running,
                                     const std::string& os_name, const http::Client& client,
                                     std::chrono::milliseconds limit) {
  std::string base = server;
  while (base.ends_with('/')) base.pop_back();
  const std::string manifest = base + "/velantra-app/app.json";
  if (auto ok = check_download_address(manifest); !ok) return fail(ok.error());

  http::Request rq;
  // The changing query keeps a cache keyed by the full address from answering with an old
  // manifest.
  rq.url = fmt::format("{}?t={}", manifest, unix_now());
  rq.timeout = limit;
  std::string body;
  bool too_big = false;
  rq.on_body = [&](std::string_view piece) {
    // Checked before appending, so body never holds more than the cap.
    if (body.size() + piece.size() > kManifestCap) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto resp = client.send(rq);
  const char* unreadable = "Trang tải trả về dữ liệu không đọc được.";
  // Comes before the resp check, so an oversized body is reported as unreadable data and not as a
  // connection failure.
  if (too_big) return fail(unreadable);
  if (!resp) return fail(fmt::format("Không kết nối được trang tải: {}", resp.error().message()));
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("Trang tải báo lỗi {}", resp->status));

  auto doc = json::parse_strict(body);
  if (!doc) return fail(unreadable);
  const nlohmann::json& m = *doc;
  auto top_str = [&](const char* key) -> std::string {
    if (!m.is_object()) return {};
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  UpdateInfo u;
  u.v = trim_ws(top_str("v"));
  // A document that is not an object also ends here, because top_str gives an empty string for it.
  // Past this point m is an object.
  if (u.v.empty()) return fail("Trang tải chưa ghi phiên bản.");
  u.cur = running;
  u.page = base + "/velantra-app/";
  u.newer = version_newer(parse_version(u.v), parse_version(running));
  u.date = top_str("date");
  u.notes = top_str("notes");

  const Entry* e = entry_for(os_name);
  if (!e) return u;
  const nlohmann::json* entry = nullptr;
  // A missing entry is not an error: the default path still fills url, but sha256 stays empty, and
  // install_update then refuses to install without a digest.
  if (auto it = m.find(e->key); it != m.end() && it->is_object()) entry = &*it;
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!entry) return nullptr;
    auto it = entry->find(key);
    return it == entry->end() ? nullptr : &*it;
  };

  const auto* f_v = field("f");
  std::string f = f_v && f_v->is_string() ? f_v->get<std::string>() : e->default_path;
  if (!installer_path_ok(f)) return fail("Đường dẫn bộ cài không hợp lệ.");
  u.url = u.page + f;
  size_t slash = f.rfind('/');
  // "app/Velantra-macOS.dmg" gives "Velantra-macOS.dmg", the name install_update uses inside its
  // update folder.
  u.file = slash == std::string::npos ? f : f.substr(slash + 1);
  // A negative, fractional or non-numeric size is ignored and leaves 0, which the download treats
  // as unknown.
  if (const auto* s = field("size"); s && json::is_non_negative_integer(*s)) u.size = s->get<uint64_t>();
  if (const auto* d = field("sha256"); d && d->is_string()) u.sha256 = ascii_lower(d->get<std::string>());
  return u;
}

std::string write_update_info(const UpdateInfo& u) {
  // ordered_json keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["v"] = u.v;
  j["cur"] = u.cur;
  j["date"] = u.date;
  j["notes"] = u.notes;
  j["newer"] = u.newer;
  j["url"] = u.url;
  j["file"] = u.file;
  j["size"] = u.size;
  j["sha256"] = u.sha256;
  j["page"] = u.page;
  return j.dump();
}

}  // namespace vel::update
