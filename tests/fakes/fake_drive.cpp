// Stand-in Drive v3 and Photos Library server. Contents live in a private temporary folder, so a
// 1 GiB upload costs disk, not memory.
#include "fake_drive.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace vel::fakes {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += k[d[i] >> 4], s += k[d[i] & 15];
  return s;
}

std::string md5_file(const fs::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    ::close(fd);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return hex(out, len);
}

// Ends the connection that carries `req` without a reply, as a network failure would.
void cut_connection(const httplib::Request& req) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage me{}, peer{};
    socklen_t l1 = sizeof me, l2 = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &l1) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port_of(me) == req.local_port && port_of(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  ::closedir(d);
}

json google_error(int code, const std::string& message, const std::string& reason = {}) {
  json e = {{"code", code}, {"message", message}};
  if (!reason.empty()) e["errors"] = json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}});
  return {{"error", e}};
}

std::string default_fault_body(int code) {
  switch (code) {
    case 401: return google_error(401, "Request had invalid authentication credentials.", "authError").dump();
    case 403: return google_error(403, "The user does not have sufficient permissions for this file.", "insufficientFilePermissions").dump();
    case 404: return google_error(404, "File not found.", "notFound").dump();
    case 429: return google_error(429, "Rate Limit Exceeded", "rateLimitExceeded").dump();
    case 500: return google_error(500, "Internal Error", "internalError").dump();
    case 502: return google_error(502, "Bad Gateway").dump();
    case 503: return google_error(503, "Service Unavailable", "backendError").dump();
    default: return google_error(code, "Fault " + std::to_string(code)).dump();
  }
}

std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(c, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::string LoggedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string LoggedRequest::query(const std::string& key) const {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  for (const auto& kv : split(target.substr(q + 1), '&')) {
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (k == key) return httplib::detail::decode_url(eq == std::string::npos ? "" : kv.substr(eq + 1), true);
  }
  return {};
}

Fault Fault::status_code(int code, std::string body, int times) {
  Fault f;
  f.kind = Kind::Status;
  f.status = code;
  f.body = std::move(body);
  f.times = times;
  return f;
}
Fault Fault::rate_limited(int code, int times) {
  return status_code(code, google_error(code, "Rate Limit Exceeded", "rateLimitExceeded").dump(), times);
}
Fault Fault::cut_request(std::string path_prefix, uint64_t after_bytes, int times) {
  Fault f;
  f.kind = Kind::CutRequest;
  f.path_prefix = std::move(path_prefix);
  f.after_bytes = after_bytes;
  f.times = times;
  return f;
}
Fault Fault::cut_response(std::string path_prefix, uint64_t after_bytes, int times) {
  Fault f = cut_request(std::move(path_prefix), after_bytes, times);
  f.kind = Kind::CutResponse;
  return f;
}
Fault Fault::slow_response(std::string path_prefix, std::chrono::milliseconds delay, int times) {
  Fault f;
  f.kind = Kind::SlowResponse;
  f.path_prefix = std::move(path_prefix);
  f.delay = delay;
  f.times = times;
  return f;
}
Fault&& Fault::on(std::string m, std::string prefix) && {
  method = std::move(m);
  if (!prefix.empty()) path_prefix = std::move(prefix);
  return std::move(*this);
}

Fault&& Fault::with_header(std::string name, std::string value) && {
  headers.emplace(std::move(name), std::move(value));
  return std::move(*this);
}
Fault&& Fault::only_when(std::function<bool(const httplib::Request&)> pred) && {
  when = std::move(pred);
  return std::move(*this);
}

struct Session {
  std::string id, existing, mime, fields;
  json meta;
  uint64_t total = 0;
  bool total_known = false;
  fs::path path;
  uint64_t received = 0;
  bool done = false;
  std::string file_id;
  std::mutex write_mu;
};

struct FakeDrive::Impl {
  mutable std::mutex mu;
  fs::path dir;
  std::string root;
  std::map<std::string, DriveFile> files;
  std::vector<std::string> order;  // creation order: the tie-break of every listing
  uint64_t next = 1;
  uint64_t quota_limit = 16106127360ULL;
  size_t perm_page = 0;
  std::map<std::string, PhotoAlbum> albums;
  std::vector<std::string> album_order;
  std::map<std::string, MediaItem> media;
  std::vector<std::string> media_order;
  std::map<std::string, PhotoUpload> uploads;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, size_t> page_tokens;
  std::deque<Fault> faults;
  std::vector<LoggedRequest> log;
  size_t body_log_max = 64 * 1024;
  std::function<bool(const std::string&)> token_ok = [](const std::string& t) { return !t.empty(); };

  std::string new_id(const char* prefix) {
    uint64_t n = next++;
    return std::string(prefix) + std::to_string(n) + "x" + std::to_string(n * 7919 % 100000);
  }
  fs::path new_blob() { return dir / ("blob" + std::to_string(next++)); }

  std::string resolve(const std::string& id) const { return id == "root" ? root : id; }
  DriveFile* find(const std::string& id) {
    auto it = files.find(resolve(id));
    return it == files.end() ? nullptr : &it->second;
  }

  DriveFile& insert(DriveFile f) {
    if (f.created_ms == 0) f.created_ms = now_ms();
    if (f.modified_ms == 0) f.modified_ms = f.created_ms;
    DrivePerm owner{"owner" + std::to_string(next++), "user", "owner", "chu@example.com", "Chủ sở hữu", ""};
    f.perms.insert(f.perms.begin(), owner);
    order.push_back(f.id);
    return files[f.id] = std::move(f);
  }

  void set_content(DriveFile& f, const fs::path& blob) {
    if (!f.content.empty() && f.content != blob) fs::remove(f.content);
    f.content = blob;
    std::error_code ec;
    f.size = fs::file_size(blob, ec);
    f.md5 = md5_file(blob);
  }

  void remove_tree(const std::string& id) {
    std::vector<std::string> kids;
    for (const auto& [k, f] : files)
      if (std::find(f.parents.begin(), f.parents.end(), id) != f.parents.end()) kids.push_back(k);
    for (const auto& k : kids) remove_tree(k);
    auto it = files.find(id);
    if (it == files.end()) return;
    if (!it->second.content.empty()) fs::remove(it->second.content);
    files.erase(it);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
  }

  json perm_json(const DrivePerm& p) const {
    json j = {{"kind", "drive#permission"}, {"id", p.id}, {"type", p.type}, {"role", p.role}};
    if (!p.emailAddress.empty()) j["emailAddress"] = p.emailAddress;
    if (!p.displayName.empty()) j["displayName"] = p.displayName;
    if (!p.domain.empty()) j["domain"] = p.domain;
    if (p.type == "anyone" || p.type == "domain") j["allowFileDiscovery"] = p.allowFileDiscovery;
    j["deleted"] = false;
    return j;
  }

  json file_json(const DriveFile& f, const std::string& host) const {
    json j = {{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}};
    j["parents"] = f.parents;
    j["trashed"] = f.trashed;
    j["starred"] = f.starred;
    j["shared"] = f.perms.size() > 1;
    j["modifiedTime"] = drive_query::format_rfc3339_ms(f.modified_ms);
    j["createdTime"] = drive_query::format_rfc3339_ms(f.created_ms);
    j["webViewLink"] = "http://" + host + (f.is_folder() ? "/drive/folders/" : "/file/d/") + f.id +
                       (f.is_folder() ? "" : "/view?usp=drivesdk");
    j["copyRequiresWriterPermission"] = f.copy_requires_writer;
    j["capabilities"] = {{"canShare", f.can_share}, {"canEdit", true}, {"canCopy", !f.is_folder()}};
    json perms = json::array();
    for (const auto& p : f.perms) perms.push_back(perm_json(p));
    j["permissions"] = perms;
    if (!f.is_google_type()) {
      j["size"] = std::to_string(f.size);
      j["md5Checksum"] = f.md5;
    }
    return j;
  }

  std::optional<Fault> take_fault(const httplib::Request& req) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (req.path.rfind(it->path_prefix, 0) != 0) continue;
      if (it->when && !it->when(req)) continue;
      Fault f = *it;
      if (--it->times <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }
};

namespace {

struct Ctx {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;
  std::optional<Fault> fault;
  LoggedRequest rec;
  bool cut = false;
  bool body_read = false;
  bool streamed = false;  // the reply body comes from a content provider
  std::string host() const {
    std::string h = req.get_header_value("Host");
    return h.empty() ? "127.0.0.1" : h;
  }
  std::string param(const char* k) const { return req.has_param(k) ? req.get_param_value(k) : std::string(); }
};

}  // namespace

namespace {

class Server {
 public:
  explicit Server(FakeDrive::Impl& s) : s_(s) {}

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Ctx c{req, res, reader, std::nullopt, {}, false, false};
    c.rec.method = req.method;
    c.rec.path = req.path;
    c.rec.target = req.target;
    c.rec.headers = req.headers;
    {
      std::lock_guard lk(s_.mu);
      c.fault = s_.take_fault(req);
    }
    if (c.fault && c.fault->kind == Fault::Kind::Status) {
      drain(c);
      if (!c.cut) {
        res.status = c.fault->status;
        for (const auto& [k, v] : c.fault->headers) res.set_header(k, v);
        bool error = c.fault->status >= 400;
        res.set_content(c.fault->body.empty() && error ? default_fault_body(c.fault->status) : c.fault->body,
                        "application/json; charset=UTF-8");
      }
    } else {
      route(c);
      if (!c.body_read && !c.cut) drain(c);
      if (c.fault && c.fault->kind == Fault::Kind::CutRequest && !c.cut) {
        cut_connection(req);
        c.cut = true;
      }
      if (c.fault && c.fault->kind == Fault::Kind::CutResponse && !c.cut && !c.streamed) {
        cut_connection(req);
        c.cut = true;
      }
      if (c.fault && c.fault->kind == Fault::Kind::SlowResponse && !c.streamed)
        std::this_thread::sleep_for(c.fault->delay);
    }
    c.rec.status = c.cut ? 0 : res.status;
    std::lock_guard lk(s_.mu);
    s_.log.push_back(std::move(c.rec));
  }

 private:
  FakeDrive::Impl& s_;

  // Hands the request body to `sink` piece by piece; a scripted cut lets `after_bytes` through and
  // then drops the connection.
  bool read_body(Ctx& c, const std::function<bool(const char*, size_t)>& sink) {
    c.body_read = true;
    size_t keep;
    {
      std::lock_guard lk(s_.mu);
      keep = s_.body_log_max;
    }
    uint64_t got = 0;
    bool cut = false;
    auto take = [&](const char* d, size_t n) {
      if (c.fault && c.fault->kind == Fault::Kind::CutRequest) {
        uint64_t room = c.fault->after_bytes > got ? c.fault->after_bytes - got : 0;
        if (n >= room) {
          if (room) sink(d, static_cast<size_t>(room));
          if (c.rec.body.size() < keep) c.rec.body.append(d, std::min<size_t>(room, keep - c.rec.body.size()));
          got += room;
          cut = true;
          return false;
        }
      }
      if (c.rec.body.size() < keep) c.rec.body.append(d, std::min(n, keep - c.rec.body.size()));
      got += n;
      return sink(d, n);
    };
    if (c.reader) {
      (*c.reader)(take);
    } else if (!c.req.body.empty()) {
      take(c.req.body.data(), c.req.body.size());
    }
    c.rec.body_size = got;
    if (cut) {
      cut_connection(c.req);
      c.cut = true;
      return false;
    }
    return true;
  }

  void drain(Ctx& c) {
    read_body(c, [](const char*, size_t) { return true; });
  }

  bool read_all(Ctx& c, std::string& out) {
    return read_body(c, [&](const char* d, size_t n) {
      out.append(d, n);
      return true;
    });
  }

  void send_json(Ctx& c, int status, const json& j) {
    c.res.status = status;
    c.res.set_content(j.dump(), "application/json; charset=UTF-8");
  }
  void send_error(Ctx& c, int status, const std::string& msg, const std::string& reason = {}) {
    send_json(c, status, google_error(status, msg, reason));
  }
  void not_found(Ctx& c, const std::string& id) { send_error(c, 404, "File not found: " + id + ".", "notFound"); }

  bool authorized(Ctx& c) {
    std::string a = c.req.get_header_value("Authorization");
    std::string tok = a.rfind("Bearer ", 0) == 0 ? a.substr(7) : std::string();
    bool ok;
    {
      std::lock_guard lk(s_.mu);
      ok = s_.token_ok(tok);
    }
    if (!ok) send_error(c, 401, "Request had invalid authentication credentials.", "authError");
    return ok;
  }

  void route(Ctx& c) {
    const std::string& p = c.req.path;
    const std::string& m = c.req.method;
    bool chunk = p.rfind("/upload/drive/v3/files", 0) == 0 && m == "PUT" && c.req.has_param("upload_id");
    if (!chunk && !authorized(c)) return;
    if (chunk) return upload_chunk(c);
    if (p.rfind("/upload/drive/v3/files", 0) == 0) return upload_start(c);
    if (p == "/drive/v3/about" && m == "GET") return about(c);
    if (p == "/drive/v3/files") {
      if (m == "GET") return list(c);
      if (m == "POST") return create(c);
    }
    if (p == "/drive/v3/files/trash" && m == "DELETE") return empty_trash(c);
    if (p.rfind("/drive/v3/files/", 0) == 0) {
      auto segs = split(p.substr(std::string("/drive/v3/files/").size()), '/');
      const std::string& id = segs[0];
      if (segs.size() == 1) {
        if (m == "GET") return get(c, id);
        if (m == "PATCH") return update(c, id);
        if (m == "DELETE") return remove(c, id);
      } else if (segs.size() == 2 && segs[1] == "copy" && m == "POST") {
        return copy(c, id);
      } else if (segs.size() == 2 && segs[1] == "export" && m == "GET") {
        return export_doc(c, id);
      } else if (segs.size() == 2 && segs[1] == "permissions") {
        if (m == "GET") return list_perms(c, id);
        if (m == "POST") return create_perm(c, id);
      } else if (segs.size() == 3 && segs[1] == "permissions") {
        if (m == "PATCH") return update_perm(c, id, segs[2]);
        if (m == "DELETE") return delete_perm(c, id, segs[2]);
      }
    }
    if (p == "/v1/uploads" && m == "POST") return photos_upload(c);
    if (p == "/v1/albums") {
      if (m == "GET") return list_albums(c);
      if (m == "POST") return create_album(c);
    }
    if (p == "/v1/mediaItems:batchCreate" && m == "POST") return batch_create(c);
    send_error(c, 404, "Not Found");
  }

  // ---------------- Drive metadata ----------------

  void about(Ctx& c) {
    std::lock_guard lk(s_.mu);
    uint64_t usage = 0;
    for (const auto& [k, f] : s_.files) usage += f.size;
    json j = {{"kind", "drive#about"},
              {"storageQuota",
               {{"limit", std::to_string(s_.quota_limit)},
                {"usage", std::to_string(usage)},
                {"usageInDrive", std::to_string(usage)}}}};
    if (s_.quota_limit == 0) j["storageQuota"].erase("limit");
    send_json(c, 200, drive_query::select_fields(j, c.param("fields")));
  }

  static bool sort_less(const DriveFile& a, const DriveFile& b, const std::string& order_by) {
    for (auto key : split(order_by, ',')) {
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      bool desc = false;
      if (auto sp = key.find(' '); sp != std::string::npos) {
        desc = key.substr(sp + 1) == "desc";
        key = key.substr(0, sp);
      }
      int cmp = 0;
      if (key == "folder") {
        cmp = (a.is_folder() == b.is_folder()) ? 0 : (a.is_folder() ? -1 : 1);
      } else if (key == "name" || key == "name_natural") {
        std::string x = a.name, y = b.name;
        std::transform(x.begin(), x.end(), x.begin(), ::tolower);
        std::transform(y.begin(), y.end(), y.begin(), ::tolower);
        cmp = x.compare(y);
      } else if (key == "modifiedTime") {
        cmp = a.modified_ms < b.modified_ms ? -1 : (a.modified_ms > b.modified_ms ? 1 : 0);
      } else if (key == "createdTime") {
        cmp = a.created_ms < b.created_ms ? -1 : (a.created_ms > b.created_ms ? 1 : 0);
      }
      if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
    }
    return false;
  }

  void list(Ctx& c) {
    std::string q = c.param("q"), order_by = c.param("orderBy"), token = c.param("pageToken");
    size_t page = 100;
    if (c.req.has_param("pageSize")) page = std::clamp<size_t>(std::stoul(c.param("pageSize")), 1, 1000);
    std::lock_guard lk(s_.mu);
    std::vector<const DriveFile*> hits;
    for (const auto& id : s_.order) {
      const DriveFile& f = s_.files.at(id);
      if (id == s_.root) continue;
      std::string err;
      bool ok = drive_query::matches(q, f, s_.root, &err);
      if (!err.empty()) return send_error(c, 400, "Invalid Value: " + err, "invalid");
      if (ok) hits.push_back(&f);
    }
    std::stable_sort(hits.begin(), hits.end(), [&](auto* a, auto* b) { return sort_less(*a, *b, order_by); });
    size_t offset = 0;
    if (!token.empty()) {
      auto it = s_.page_tokens.find(token);
      if (it == s_.page_tokens.end()) return send_error(c, 400, "Invalid Value", "invalid");
      offset = it->second;
    }
    json files = json::array();
    for (size_t i = offset; i < hits.size() && i < offset + page; ++i) files.push_back(s_.file_json(*hits[i], c.host()));
    json j = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
    if (offset + page < hits.size()) {
      std::string t = "pt" + std::to_string(s_.next++) + "-" + std::to_string(offset + page);
      s_.page_tokens[t] = offset + page;
      j["nextPageToken"] = t;
    }
    std::string fields = c.param("fields");
    if (fields.empty()) fields = "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)";
    send_json(c, 200, drive_query::select_fields(j, fields));
  }

  std::string fields_or_default(Ctx& c) {
    std::string f = c.param("fields");
    return f.empty() ? "kind,id,name,mimeType" : f;
  }

  bool parse_body(Ctx& c, json& out) {
    std::string body;
    if (!read_all(c, body)) return false;
    if (body.empty()) {
      out = json::object();
      return true;
    }
    try {
      out = json::parse(body);
    } catch (...) {
      send_error(c, 400, "Invalid JSON payload received.", "parseError");
      return false;
    }
    if (!out.is_object()) {
      send_error(c, 400, "Invalid JSON payload received.", "parseError");
      return false;
    }
    return true;
  }

  // Applies the writable metadata members; false (with the reply sent) on a bad member.
  bool apply_meta(Ctx& c, DriveFile& f, const json& meta, bool creating) {
    if (meta.contains("name")) {
      if (!meta["name"].is_string()) return send_error(c, 400, "Invalid value for name", "invalid"), false;
      f.name = meta["name"];
    }
    if (meta.contains("mimeType") && meta["mimeType"].is_string() && creating) f.mimeType = meta["mimeType"];
    if (meta.contains("starred") && meta["starred"].is_boolean()) f.starred = meta["starred"];
    if (meta.contains("trashed") && meta["trashed"].is_boolean()) f.trashed = meta["trashed"];
    if (meta.contains("copyRequiresWriterPermission") && meta["copyRequiresWriterPermission"].is_boolean())
      f.copy_requires_writer = meta["copyRequiresWriterPermission"];
    if (meta.contains("modifiedTime")) {
      auto ms = meta["modifiedTime"].is_string() ? drive_query::parse_rfc3339_ms(meta["modifiedTime"]) : std::nullopt;
      if (!ms) return send_error(c, 400, "Invalid value for modifiedTime", "invalid"), false;
      f.modified_ms = *ms;
    } else if (!creating) {
      f.modified_ms = now_ms();
    }
    if (meta.contains("parents")) {
      if (!creating)
        return send_error(c, 403,
                          "The parents field is not directly writable in update requests. Use the addParents and "
                          "removeParents parameters instead.",
                          "fieldNotWritable"),
               false;
      if (!meta["parents"].is_array() || meta["parents"].size() != 1 || !meta["parents"][0].is_string())
        return send_error(c, 400, "Invalid parents", "invalid"), false;
      std::string parent = s_.resolve(meta["parents"][0]);
      const DriveFile* pf = s_.find(parent);
      if (!pf) return not_found(c, meta["parents"][0].get<std::string>()), false;
      if (!pf->is_folder()) return send_error(c, 400, "The specified parent is not a folder.", "invalidParent"), false;
      f.parents = {parent};
    }
    return true;
  }

  void create(Ctx& c) {
    json meta;
    if (!parse_body(c, meta)) return;
    std::lock_guard lk(s_.mu);
    DriveFile f;
    f.id = s_.new_id("F");
    f.name = "Untitled";
    f.mimeType = "application/octet-stream";
    f.parents = {s_.root};
    if (!apply_meta(c, f, meta, true)) return;
    if (!f.is_folder() && !f.is_google_type()) {
      f.content = s_.new_blob();
      std::ofstream(f.content, std::ios::binary).flush();
      s_.set_content(f, f.content);
    }
    const DriveFile& in = s_.insert(std::move(f));
    send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields_or_default(c)));
  }

  void get(Ctx& c, const std::string& id) {
    if (c.param("alt") == "media") return media(c, id);
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields_or_default(c)));
  }

  void serve_file(Ctx& c, const fs::path& path, uint64_t size, const std::string& mime) {
    std::optional<Fault> fault = c.fault;
    c.streamed = true;
    int lp = c.req.local_port, rp = c.req.remote_port;
    c.res.status = 200;
    c.res.set_content_provider(
        static_cast<size_t>(size), mime,
        [path, fault, lp, rp](size_t offset, size_t length, httplib::DataSink& sink) {
          int fd = ::open(path.c_str(), O_RDONLY);
          if (fd < 0) return false;
          std::vector<char> buf(64 * 1024);
          size_t want = std::min(length, buf.size());
          ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
          ::close(fd);
          if (n <= 0) return false;
          if (fault && fault->kind == Fault::Kind::SlowResponse) std::this_thread::sleep_for(fault->delay);
          if (fault && fault->kind == Fault::Kind::CutResponse && offset + static_cast<size_t>(n) > fault->after_bytes) {
            size_t room = fault->after_bytes > offset ? fault->after_bytes - offset : 0;
            if (room) sink.write(buf.data(), room);
            httplib::Request r;
            r.local_port = lp;
            r.remote_port = rp;
            cut_connection(r);
            return false;
          }
          return sink.write(buf.data(), static_cast<size_t>(n));
        });
  }

  void media(Ctx& c, const std::string& id) {
    fs::path path;
    uint64_t size = 0;
    std::string mime;
    {
      std::lock_guard lk(s_.mu);
      DriveFile* f = s_.find(id);
      if (!f) return not_found(c, id);
      if (f->is_google_type())
        return send_error(c, 403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                          "fileNotDownloadable");
      path = f->content;
      size = f->size;
      mime = f->mimeType;
    }
    if (size == 0) {
      c.res.status = 200;
      c.res.set_content("", mime);
      return;
    }
    serve_file(c, path, size, mime);
  }

  void export_doc(Ctx& c, const std::string& id) {
    std::string mime = c.param("mimeType");
    std::string text;
    {
      std::lock_guard lk(s_.mu);
      DriveFile* f = s_.find(id);
      if (!f) return not_found(c, id);
      static const std::vector<std::string> exportable = {
          "application/vnd.google-apps.document", "application/vnd.google-apps.spreadsheet",
          "application/vnd.google-apps.presentation", "application/vnd.google-apps.drawing"};
      if (std::find(exportable.begin(), exportable.end(), f->mimeType) == exportable.end())
        return send_error(c, 403, "Export only supports Docs Editors files.", "fileNotExportable");
      if (mime.empty()) return send_error(c, 400, "Required parameter: mimeType", "required");
      text = f->export_text + "\n[" + f->name + " as " + mime + "]\n";
    }
    c.res.status = 200;
    c.res.set_content(text, mime);
  }

  void update(Ctx& c, const std::string& id) {
    json meta;
    if (!parse_body(c, meta)) return;
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    DriveFile copy = *f;
    if (!apply_meta(c, copy, meta, false)) return;
    std::string add = c.param("addParents"), rm = c.param("removeParents");
    if (!rm.empty())
      for (const auto& r : split(rm, ','))
        copy.parents.erase(std::remove(copy.parents.begin(), copy.parents.end(), s_.resolve(r)), copy.parents.end());
    if (!add.empty()) {
      for (const auto& a : split(add, ',')) {
        DriveFile* pf = s_.find(a);
        if (!pf) return not_found(c, a);
        if (std::find(copy.parents.begin(), copy.parents.end(), pf->id) == copy.parents.end())
          copy.parents.push_back(pf->id);
      }
    }
    *f = std::move(copy);
    send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields_or_default(c)));
  }

  void remove(Ctx& c, const std::string& id) {
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f || f->id == s_.root) return not_found(c, id);
    s_.remove_tree(f->id);
    c.res.status = 204;
  }

  void empty_trash(Ctx& c) {
    std::lock_guard lk(s_.mu);
    std::vector<std::string> gone;
    for (const auto& [k, f] : s_.files)
      if (f.trashed) gone.push_back(k);
    for (const auto& k : gone) s_.remove_tree(k);
    c.res.status = 204;
  }

  void copy(Ctx& c, const std::string& id) {
    json meta;
    if (!parse_body(c, meta)) return;
    std::lock_guard lk(s_.mu);
    DriveFile* src = s_.find(id);
    if (!src) return not_found(c, id);
    if (src->is_folder()) return send_error(c, 403, "This file cannot be copied by the user.", "cannotCopyFile");
    DriveFile f;
    f.id = s_.new_id("F");
    f.name = "Copy of " + src->name;
    f.mimeType = src->mimeType;
    f.parents = src->parents;
    f.export_text = src->export_text;
    f.modified_ms = now_ms();
    if (!apply_meta(c, f, meta, true)) return;
    if (!src->content.empty()) {
      fs::path blob = s_.new_blob();
      fs::copy_file(src->content, blob);
      f.content = blob;
      f.size = src->size;
      f.md5 = src->md5;
    }
    const DriveFile& in = s_.insert(std::move(f));
    send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields_or_default(c)));
  }

  // ---------------- permissions ----------------

  static bool good_role(const std::string& r) {
    return r == "reader" || r == "commenter" || r == "writer" || r == "fileOrganizer" || r == "organizer";
  }

  void list_perms(Ctx& c, const std::string& id) {
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    size_t page = s_.perm_page ? s_.perm_page : f->perms.size() + 1;
    if (s_.perm_page && c.req.has_param("pageSize")) page = std::min<size_t>(page, std::stoul(c.param("pageSize")));
    size_t offset = 0;
    std::string token = c.param("pageToken");
    if (!token.empty()) {
      auto it = s_.page_tokens.find(token);
      if (it == s_.page_tokens.end()) return send_error(c, 400, "Invalid Value", "invalid");
      offset = it->second;
    }
    json perms = json::array();
    for (size_t i = offset; i < f->perms.size() && i < offset + page; ++i) perms.push_back(s_.perm_json(f->perms[i]));
    json j = {{"kind", "drive#permissionList"}, {"permissions", perms}};
    if (offset + page < f->perms.size()) {
      std::string t = "pp" + std::to_string(s_.next++);
      s_.page_tokens[t] = offset + page;
      j["nextPageToken"] = t;
    }
    std::string fields = c.param("fields");
    send_json(c, 200, drive_query::select_fields(j, fields.empty() ? "kind,nextPageToken,permissions(id,type,role,kind)" : fields));
  }

  void create_perm(Ctx& c, const std::string& id) {
    json b;
    if (!parse_body(c, b)) return;
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    DrivePerm p;
    p.type = b.value("type", "");
    p.role = b.value("role", "");
    if (!good_role(p.role)) return send_error(c, 400, "Invalid role", "invalid");
    if (p.type == "anyone") {
      p.id = "anyoneWithLink";
      p.allowFileDiscovery = b.value("allowFileDiscovery", false);
      for (auto& e : f->perms)
        if (e.id == p.id) {
          e.role = p.role;
          return send_json(c, 200, s_.perm_json(e));
        }
    } else if (p.type == "user" || p.type == "group") {
      p.emailAddress = b.value("emailAddress", "");
      if (p.emailAddress.find('@') == std::string::npos)
        return send_error(c, 400, "Bad Request. User message: \"Không có địa chỉ email.\"", "invalidSharingRequest");
      p.id = "p" + std::to_string(s_.next++);
      p.displayName = p.emailAddress.substr(0, p.emailAddress.find('@'));
    } else if (p.type == "domain") {
      p.domain = b.value("domain", "");
      p.id = "d" + std::to_string(s_.next++);
    } else {
      return send_error(c, 400, "Invalid permission type", "invalid");
    }
    f->perms.push_back(p);
    send_json(c, 200, s_.perm_json(p));
  }

  void update_perm(Ctx& c, const std::string& id, const std::string& pid) {
    json b;
    if (!parse_body(c, b)) return;
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    for (auto& p : f->perms) {
      if (p.id != pid) continue;
      std::string role = b.value("role", "");
      if (!good_role(role)) return send_error(c, 400, "Invalid role", "invalid");
      p.role = role;
      return send_json(c, 200, s_.perm_json(p));
    }
    send_error(c, 404, "Permission not found: " + pid + ".", "notFound");
  }

  void delete_perm(Ctx& c, const std::string& id, const std::string& pid) {
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    auto it = std::find_if(f->perms.begin(), f->perms.end(), [&](const DrivePerm& p) { return p.id == pid; });
    if (it == f->perms.end()) return send_error(c, 404, "Permission not found: " + pid + ".", "notFound");
    f->perms.erase(it);
    c.res.status = 204;
  }

  // ---------------- uploads ----------------

  // Writes the body to a fresh blob; false when the connection was cut.
  bool body_to_blob(Ctx& c, const fs::path& blob, uint64_t& n) {
    int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return send_error(c, 500, "storage"), false;
    n = 0;
    bool ok = read_body(c, [&](const char* d, size_t len) {
      n += len;
      return ::write(fd, d, len) == static_cast<ssize_t>(len);
    });
    ::close(fd);
    return ok;
  }

  void upload_start(Ctx& c) {
    const std::string& m = c.req.method;
    std::string type = c.param("uploadType");
    std::string existing;
    std::string rest = c.req.path.substr(std::string("/upload/drive/v3/files").size());
    if (!rest.empty()) existing = rest.substr(1);
    if ((existing.empty() && m != "POST") || (!existing.empty() && m != "PATCH"))
      return send_error(c, 404, "Not Found");
    if (!existing.empty()) {
      std::lock_guard lk(s_.mu);
      if (!s_.find(existing)) return not_found(c, existing);
    }
    if (type == "resumable") {
      json meta;
      if (!parse_body(c, meta)) return;
      auto ses = std::make_shared<Session>();
      std::lock_guard lk(s_.mu);
      ses->id = s_.new_id("S");
      ses->existing = existing;
      ses->meta = meta;
      ses->mime = c.req.get_header_value("X-Upload-Content-Type");
      std::string len = c.req.get_header_value("X-Upload-Content-Length");
      if (!len.empty()) ses->total = std::stoull(len), ses->total_known = true;
      ses->fields = c.param("fields");
      ses->path = s_.new_blob();
      std::ofstream(ses->path, std::ios::binary).flush();
      s_.sessions[ses->id] = ses;
      c.res.status = 200;
      c.res.set_header("Location", "http://" + c.host() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + ses->id);
      c.res.set_content("", "text/plain");
      return;
    }
    if (type == "multipart") {
      std::string body;
      if (!read_all(c, body)) return;
      std::string ct = c.req.get_header_value("Content-Type");
      auto bpos = ct.find("boundary=");
      if (ct.rfind("multipart/related", 0) != 0 || bpos == std::string::npos)
        return send_error(c, 400, "Bad content type for a multipart upload", "badContent");
      std::string b = ct.substr(bpos + 9);
      if (!b.empty() && b.front() == '"') b = b.substr(1, b.find('"', 1) - 1);
      std::string delim = "--" + b;
      std::vector<std::string> parts;
      if (body.rfind(delim + "\r\n", 0) != 0) return send_error(c, 400, "Malformed multipart body.", "badContent");
      size_t pos = delim.size() + 2;
      while (true) {
        size_t end = body.find("\r\n" + delim, pos);
        if (end == std::string::npos) return send_error(c, 400, "Malformed multipart body.", "badContent");
        parts.push_back(body.substr(pos, end - pos));
        pos = end + 2 + delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") != 0) return send_error(c, 400, "Malformed multipart body.", "badContent");
        pos += 2;
      }
      if (parts.size() != 2) return send_error(c, 400, "Multipart upload needs two parts.", "badContent");
      auto split_part = [](const std::string& part, std::string& headers, std::string& content) {
        auto hb = part.find("\r\n\r\n");
        if (hb == std::string::npos) return false;
        headers = part.substr(0, hb);
        content = part.substr(hb + 4);
        return true;
      };
      std::string h1, c1, h2, c2;
      if (!split_part(parts[0], h1, c1) || !split_part(parts[1], h2, c2))
        return send_error(c, 400, "Malformed multipart body.", "badContent");
      json meta;
      try {
        meta = json::parse(c1);
      } catch (...) {
        return send_error(c, 400, "Invalid JSON payload received.", "parseError");
      }
      std::string media_type;
      if (auto p = h2.find("Content-Type: "); p != std::string::npos) media_type = h2.substr(p + 14, h2.find("\r\n", p) - p - 14);
      fs::path blob;
      {
        std::lock_guard lk(s_.mu);
        blob = s_.new_blob();
      }
      std::ofstream(blob, std::ios::binary).write(c2.data(), static_cast<std::streamsize>(c2.size()));
      std::lock_guard lk(s_.mu);
      finish_upload(c, existing, meta, media_type, blob, c.param("fields"));
      return;
    }
    if (type == "media") {
      fs::path blob;
      {
        std::lock_guard lk(s_.mu);
        blob = s_.new_blob();
      }
      uint64_t n;
      if (!body_to_blob(c, blob, n)) return;
      std::lock_guard lk(s_.mu);
      finish_upload(c, existing, json::object(), c.req.get_header_value("Content-Type"), blob, c.param("fields"));
      return;
    }
    send_error(c, 400, "Invalid uploadType", "invalid");
  }

  // Creates or updates the file from a complete blob and answers with it. Holds the lock.
  void finish_upload(Ctx& c, const std::string& existing, const json& meta, const std::string& media_type,
                     const fs::path& blob, const std::string& fields, Session* ses = nullptr) {
    if (!existing.empty()) {
      DriveFile* f = s_.find(existing);
      if (!f) {
        fs::remove(blob);
        return not_found(c, existing);
      }
      DriveFile copy = *f;
      if (!apply_meta(c, copy, meta, false)) {
        fs::remove(blob);
        return;
      }
      copy.content = f->content;
      s_.set_content(copy, blob);
      *f = std::move(copy);
      if (ses) ses->file_id = f->id;
      return send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields.empty() ? "kind,id,name,mimeType" : fields));
    }
    DriveFile f;
    f.id = s_.new_id("F");
    f.name = "Untitled";
    f.mimeType = media_type.empty() ? "application/octet-stream" : media_type;
    f.parents = {s_.root};
    if (!apply_meta(c, f, meta, true)) {
      fs::remove(blob);
      return;
    }
    s_.set_content(f, blob);
    const DriveFile& in = s_.insert(std::move(f));
    if (ses) ses->file_id = in.id;
    send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields.empty() ? "kind,id,name,mimeType" : fields));
  }

  void range_reply(Ctx& c, uint64_t received) {
    c.res.status = 308;
    if (received > 0) c.res.set_header("Range", "bytes=0-" + std::to_string(received - 1));
    c.res.set_content("", "text/plain");
  }

  void upload_chunk(Ctx& c) {
    std::shared_ptr<Session> ses;
    {
      std::lock_guard lk(s_.mu);
      auto it = s_.sessions.find(c.param("upload_id"));
      if (it != s_.sessions.end()) ses = it->second;
    }
    if (!ses) return send_error(c, 404, "Upload session not found.", "notFound");
    std::string cr = c.req.get_header_value("Content-Range");
    if (cr.rfind("bytes ", 0) != 0) return send_error(c, 400, "Failed to parse Content-Range header.", "badRequest");
    std::string spec = cr.substr(6);
    auto slash = spec.find('/');
    if (slash == std::string::npos) return send_error(c, 400, "Failed to parse Content-Range header.", "badRequest");
    std::string range = spec.substr(0, slash), total_s = spec.substr(slash + 1);
    std::lock_guard wl(ses->write_mu);
    if (total_s != "*") {
      uint64_t total = std::stoull(total_s);
      if (ses->total_known && total != ses->total)
        return send_error(c, 400, "Content-Range total does not match the upload size.", "badRequest");
      ses->total = total;
      ses->total_known = true;
    }
    auto finished_reply = [&] {
      std::lock_guard lk(s_.mu);
      DriveFile* f = s_.find(ses->file_id);
      if (!f) return not_found(c, ses->file_id);
      send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), ses->fields.empty() ? "kind,id,name,mimeType" : ses->fields));
    };
    if (range == "*") {
      drain(c);
      if (c.cut) return;
      if (ses->done) return finished_reply();
      return range_reply(c, ses->received);
    }
    auto dash = range.find('-');
    if (dash == std::string::npos) return send_error(c, 400, "Failed to parse Content-Range header.", "badRequest");
    uint64_t first = std::stoull(range.substr(0, dash)), last = std::stoull(range.substr(dash + 1));
    if (ses->done) {
      drain(c);
      if (c.cut) return;
      return finished_reply();
    }
    if (first > ses->received || last < first || (ses->total_known && last >= ses->total)) {
      drain(c);
      if (c.cut) return;
      return range_reply(c, ses->received);
    }
    int fd = ::open(ses->path.c_str(), O_WRONLY);
    if (fd < 0) return send_error(c, 500, "storage");
    uint64_t pos = first;
    bool whole = read_body(c, [&](const char* d, size_t n) {
      if (pos + n > last + 1) return false;
      bool ok = ::pwrite(fd, d, n, static_cast<off_t>(pos)) == static_cast<ssize_t>(n);
      pos += n;
      return ok;
    });
    ::close(fd);
    // What arrived stays stored, even when the connection broke mid-chunk.
    ses->received = std::max(ses->received, pos);
    if (!whole) return;
    if (pos != last + 1) return send_error(c, 400, "The chunk is shorter than its Content-Range.", "badRequest");
    if (ses->total_known && ses->received >= ses->total) {
      ::truncate(ses->path.c_str(), static_cast<off_t>(ses->total));
      std::lock_guard lk(s_.mu);
      std::string mime = ses->meta.value("mimeType", ses->mime);
      finish_upload(c, ses->existing, ses->meta, mime, ses->path, ses->fields, ses.get());
      ses->done = c.res.status == 200;
      return;
    }
    range_reply(c, ses->received);
  }

  // ---------------- Photos ----------------

  void photos_upload(Ctx& c) {
    fs::path blob;
    {
      std::lock_guard lk(s_.mu);
      blob = s_.new_blob();
    }
    uint64_t n = 0;
    if (!body_to_blob(c, blob, n)) {
      fs::remove(blob);
      return;
    }
    if (n == 0) {
      fs::remove(blob);
      return send_error(c, 400, "No content.", "badRequest");
    }
    std::lock_guard lk(s_.mu);
    PhotoUpload u;
    u.token = "upl" + std::to_string(s_.next++) + "-CAIS" + std::to_string(n);
    u.mimeType = c.req.get_header_value("X-Goog-Upload-Content-Type");
    u.size = n;
    u.md5 = md5_file(blob);
    u.content = blob;
    s_.uploads[u.token] = u;
    c.res.status = 200;
    c.res.set_content(u.token, "text/plain");
  }

  json album_json(const PhotoAlbum& a, const std::string& host) const {
    json j = {{"id", a.id}, {"title", a.title}, {"productUrl", "http://" + host + "/album/" + a.id}, {"isWriteable", a.app_created}};
    if (!a.items.empty()) j["mediaItemsCount"] = std::to_string(a.items.size());
    return j;
  }

  void create_album(Ctx& c) {
    json b;
    if (!parse_body(c, b)) return;
    if (!b.contains("album") || !b["album"].is_object() || !b["album"].value("title", json()).is_string())
      return send_error(c, 400, "Invalid album.", "invalidArgument");
    std::lock_guard lk(s_.mu);
    PhotoAlbum a;
    a.id = s_.new_id("AL");
    a.title = b["album"]["title"];
    s_.albums[a.id] = a;
    s_.album_order.push_back(a.id);
    send_json(c, 200, album_json(a, c.host()));
  }

  void list_albums(Ctx& c) {
    size_t page = 20;
    if (c.req.has_param("pageSize")) page = std::clamp<size_t>(std::stoul(c.param("pageSize")), 1, 50);
    bool app_only = c.param("excludeNonAppCreatedData") == "true";
    std::lock_guard lk(s_.mu);
    std::vector<const PhotoAlbum*> hits;
    for (const auto& id : s_.album_order) {
      const auto& a = s_.albums.at(id);
      if (!app_only || a.app_created) hits.push_back(&a);
    }
    size_t offset = 0;
    std::string token = c.param("pageToken");
    if (!token.empty()) {
      auto it = s_.page_tokens.find(token);
      if (it == s_.page_tokens.end()) return send_error(c, 400, "Invalid page token.", "invalidArgument");
      offset = it->second;
    }
    json j = json::object();
    if (offset < hits.size()) {
      json arr = json::array();
      for (size_t i = offset; i < hits.size() && i < offset + page; ++i) arr.push_back(album_json(*hits[i], c.host()));
      j["albums"] = arr;
    }
    if (offset + page < hits.size()) {
      std::string t = "ap" + std::to_string(s_.next++) + "=";
      s_.page_tokens[t] = offset + page;
      j["nextPageToken"] = t;
    }
    send_json(c, 200, j);
  }

  void batch_create(Ctx& c) {
    json b;
    if (!parse_body(c, b)) return;
    if (!b.contains("newMediaItems") || !b["newMediaItems"].is_array() || b["newMediaItems"].empty())
      return send_error(c, 400, "Request must contain new media items.", "invalidArgument");
    if (b["newMediaItems"].size() > 50)
      return send_error(c, 400, "Request must contain less than 50 items.", "invalidArgument");
    std::lock_guard lk(s_.mu);
    std::string album = b.value("albumId", "");
    if (!album.empty()) {
      auto it = s_.albums.find(album);
      if (it == s_.albums.end() || !it->second.app_created)
        return send_error(c, 400, "Request contains an invalid album id.", "invalidArgument");
    }
    json results = json::array();
    for (const auto& e : b["newMediaItems"]) {
      std::string tok = e.value("/simpleMediaItem/uploadToken"_json_pointer, "");
      std::string name = e.value("/simpleMediaItem/fileName"_json_pointer, "");
      auto it = s_.uploads.find(tok);
      if (it == s_.uploads.end()) {
        results.push_back({{"uploadToken", tok}, {"status", {{"code", 3}, {"message", "Failed: There was an error while trying to create this media item."}}}});
        continue;
      }
      MediaItem mi;
      mi.id = s_.new_id("MI");
      mi.filename = name;
      mi.mimeType = it->second.mimeType;
      mi.size = it->second.size;
      mi.md5 = it->second.md5;
      mi.albumId = album;
      fs::remove(it->second.content);
      s_.uploads.erase(it);
      s_.media[mi.id] = mi;
      s_.media_order.push_back(mi.id);
      if (!album.empty()) s_.albums[album].items.push_back(mi.id);
      results.push_back({{"uploadToken", tok},
                         {"status", {{"message", "Success"}}},
                         {"mediaItem",
                          {{"id", mi.id}, {"productUrl", "http://" + c.host() + "/photo/" + mi.id}, {"mimeType", mi.mimeType}, {"filename", mi.filename}}}});
    }
    send_json(c, 200, {{"newMediaItemResults", results}});
  }
};

}  // namespace

FakeDrive::FakeDrive() : impl_(std::make_unique<Impl>()) {
  char tmpl[] = "/tmp/vel-fake-drive-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  impl_->dir = d ? d : fs::temp_directory_path();
  DriveFile root;
  root.id = "0AROOTfakeMyDrive";
  root.name = "My Drive";
  root.mimeType = kFolderType;
  impl_->root = root.id;
  impl_->insert(std::move(root));
}

FakeDrive::~FakeDrive() {
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

void FakeDrive::mount(httplib::Server& srv) {
  auto server = std::make_shared<Server>(*impl_);
  const char* pat = R"((/drive/v3/.*|/upload/drive/v3/.*|/v1/.*))";
  srv.Get(pat, [server](const httplib::Request& req, httplib::Response& res) { server->handle(req, res, nullptr); });
  auto with_body = [server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    server->handle(req, res, &rd);
  };
  srv.Post(pat, with_body);
  srv.Put(pat, with_body);
  srv.Patch(pat, with_body);
  srv.Delete(pat, with_body);
  // DELETE without a body arrives on the plain route.
  srv.Delete(pat, [server](const httplib::Request& req, httplib::Response& res) { server->handle(req, res, nullptr); });
}

void FakeDrive::set_token_check(std::function<bool(const std::string&)> check) {
  std::lock_guard lk(impl_->mu);
  impl_->token_ok = std::move(check);
}

std::string FakeDrive::root_id() const { return impl_->root; }

std::string FakeDrive::add_folder(const std::string& name, const std::string& parent) {
  std::lock_guard lk(impl_->mu);
  DriveFile f;
  f.id = impl_->new_id("D");
  f.name = name;
  f.mimeType = kFolderType;
  f.parents = {impl_->resolve(parent)};
  return impl_->insert(std::move(f)).id;
}

std::string FakeDrive::add_file(const std::string& name, const std::string& parent, const std::string& bytes,
                                const std::string& mime) {
  std::lock_guard lk(impl_->mu);
  DriveFile f;
  f.id = impl_->new_id("F");
  f.name = name;
  f.mimeType = mime;
  f.parents = {impl_->resolve(parent)};
  fs::path blob = impl_->new_blob();
  std::ofstream(blob, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  impl_->set_content(f, blob);
  return impl_->insert(std::move(f)).id;
}

std::string FakeDrive::add_google_doc(const std::string& name, const std::string& parent, const std::string& mime,
                                      const std::string& export_text) {
  std::lock_guard lk(impl_->mu);
  DriveFile f;
  f.id = impl_->new_id("G");
  f.name = name;
  f.mimeType = mime;
  f.export_text = export_text;
  f.parents = {impl_->resolve(parent)};
  return impl_->insert(std::move(f)).id;
}

std::string FakeDrive::add_perm(const std::string& file_id, DrivePerm p) {
  std::lock_guard lk(impl_->mu);
  DriveFile* f = impl_->find(file_id);
  if (!f) return {};
  if (p.id.empty()) p.id = "p" + std::to_string(impl_->next++);
  f->perms.push_back(p);
  return p.id;
}

void FakeDrive::set_shared_with_me(const std::string& id, bool on) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->shared_with_me = on;
}

void FakeDrive::set_parents(const std::string& id, std::vector<std::string> parents) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->parents = std::move(parents);
}

void FakeDrive::set_modified_ms(const std::string& id, int64_t ms) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->modified_ms = ms;
}

void FakeDrive::set_quota_limit(uint64_t limit) {
  std::lock_guard lk(impl_->mu);
  impl_->quota_limit = limit;
}

void FakeDrive::set_perm_page_size(size_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->perm_page = n;
}

std::string FakeDrive::add_album(const std::string& title, bool app_created) {
  std::lock_guard lk(impl_->mu);
  PhotoAlbum a;
  a.id = impl_->new_id("AL");
  a.title = title;
  a.app_created = app_created;
  impl_->albums[a.id] = a;
  impl_->album_order.push_back(a.id);
  return a.id;
}

std::optional<DriveFile> FakeDrive::file(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto* f = impl_->find(id);
  return f ? std::optional<DriveFile>(*f) : std::nullopt;
}

std::vector<DriveFile> FakeDrive::children(const std::string& parent, bool include_trashed) const {
  std::lock_guard lk(impl_->mu);
  std::string p = impl_->resolve(parent);
  std::vector<DriveFile> out;
  for (const auto& id : impl_->order) {
    const auto& f = impl_->files.at(id);
    if (std::find(f.parents.begin(), f.parents.end(), p) == f.parents.end()) continue;
    if (f.trashed && !include_trashed) continue;
    out.push_back(f);
  }
  return out;
}

std::vector<DriveFile> FakeDrive::all_files() const {
  std::lock_guard lk(impl_->mu);
  std::vector<DriveFile> out;
  for (const auto& id : impl_->order)
    if (id != impl_->root) out.push_back(impl_->files.at(id));
  return out;
}

std::string FakeDrive::content_of(const std::string& id) const {
  fs::path p;
  {
    std::lock_guard lk(impl_->mu);
    auto* f = impl_->find(id);
    if (!f || f->content.empty()) return {};
    p = f->content;
  }
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<PhotoAlbum> FakeDrive::albums() const {
  std::lock_guard lk(impl_->mu);
  std::vector<PhotoAlbum> out;
  for (const auto& id : impl_->album_order) out.push_back(impl_->albums.at(id));
  return out;
}

std::vector<MediaItem> FakeDrive::media_items() const {
  std::lock_guard lk(impl_->mu);
  std::vector<MediaItem> out;
  for (const auto& id : impl_->media_order) out.push_back(impl_->media.at(id));
  return out;
}

size_t FakeDrive::open_sessions() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [k, s] : impl_->sessions) n += s->done ? 0 : 1;
  return n;
}

void FakeDrive::push_fault(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void FakeDrive::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<LoggedRequest> FakeDrive::log() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

void FakeDrive::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

void FakeDrive::set_body_log_max(size_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->body_log_max = n;
}

}  // namespace vel::fakes
