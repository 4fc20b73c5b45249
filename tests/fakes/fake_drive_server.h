#pragma once
// Internals of the stand-in Drive/Photos server, shared by its source files: the state behind
// the lock, one request in flight, and the request handlers.
#include "fake_drive.h"
#include "socket_fds.h"

#include <arpa/inet.h>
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
#include <set>

namespace vel::fakes {

using nlohmann::json;
namespace fs = std::filesystem;

namespace drive_query {
// As select_fields, moving the kept members out of `v`.
json select_fields(json&& v, const std::string& fields);
// The members that `fields` keeps in each element of the array member `list` ("files"); nothing
// when it keeps them all. A reply's items need only these built.
std::optional<std::set<std::string>> selected_members(const std::string& fields, const std::string& list);
}  // namespace drive_query

namespace drive_detail {

inline constexpr const char* kFolderType = "application/vnd.google-apps.folder";

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += k[d[i] >> 4], s += k[d[i] & 15];
  return s;
}

// An md5 fed piece by piece.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void add(const char* d, size_t n) { EVP_DigestUpdate(ctx_, d, n); }
  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return hex(out, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

inline std::string md5_file(const fs::path& p) {
  Md5 md5;
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    // Small and uninitialised: most contents are tiny, and zeroing a big buffer per file
    // dominated listings of thousands of files.
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    ssize_t n;
    while ((n = ::read(fd, buf.get(), 64 * 1024)) > 0) md5.add(buf.get(), static_cast<size_t>(n));
    ::close(fd);
  }
  return md5.hex_digest();
}

// Stored content whose size and md5 are known: an upload works them out before it takes the
// state lock (every request of the server waits on that lock).
struct Blob {
  fs::path path;
  uint64_t size = 0;
  std::string md5;
  static Blob of_file(fs::path p) {
    Blob b;
    std::error_code ec;
    b.size = fs::file_size(p, ec);
    b.md5 = md5_file(p);
    b.path = std::move(p);
    return b;
  }
};

// The body length the request announces (0 when none or unreadable).
inline uint64_t announced_length(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
}

// Writes at increasing offsets of a file, gathered into large blocks: request bodies arrive in
// 4 KiB pieces, and a system call per piece made uploads cost the server more than the client.
class GatheredWriter {
 public:
  GatheredWriter(int fd, uint64_t at) : fd_(fd), at_(at) {}
  bool add(const char* d, size_t n) {
    buf_.append(d, n);
    return buf_.size() < kBlock || flush();
  }
  bool flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t w = ::pwrite(fd_, buf_.data() + done, buf_.size() - done, static_cast<off_t>(at_ + done));
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    at_ += done;
    buf_.clear();
    return true;
  }
  // The end of what is in the file.
  uint64_t at() const { return at_; }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  int fd_;
  uint64_t at_;
  std::string buf_;
};

// Ends the connection that carries `req` without a reply, as a network failure would.
inline void cut_connection(const httplib::Request& req) {
  find_socket_fd([&req](int fd) {
    sockaddr_storage me{}, peer{};
    socklen_t l1 = sizeof me, l2 = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &l1) != 0) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) return false;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port_of(me) != req.local_port || port_of(peer) != req.remote_port) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

inline json google_error(int code, const std::string& message, const std::string& reason = {}) {
  json e = {{"code", code}, {"message", message}};
  if (!reason.empty()) e["errors"] = json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}});
  return {{"error", e}};
}

inline std::string default_fault_body(int code) {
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

inline std::vector<std::string> split(const std::string& s, char c) {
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

}  // namespace drive_detail

using namespace drive_detail;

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
  std::vector<DriveFile*> order;  // creation order: the tie-break of every listing (map nodes stay put)
  uint64_t next = 1;
  uint64_t quota_limit = 16106127360ULL;
  size_t perm_page = 0;
  std::map<std::string, PhotoAlbum> albums;
  std::vector<std::string> album_order;
  std::map<std::string, MediaItem> media;
  std::vector<std::string> media_order;
  std::map<std::string, PhotoUpload> uploads;
  std::vector<InviteMail> invite_mails;
  std::string upload_location;  // set: the resumable start's Location prefix
  std::set<std::string> refused_media_names;  // batchCreate answers these with a per-item error
  // Ids that generateIds handed out: the only ones a create may carry.
  std::set<std::string> generated;
  bool refuse_generate = false;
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
    DriveFile& in = files[f.id] = std::move(f);
    order.push_back(&in);
    return in;
  }

  void set_content(DriveFile& f, const fs::path& blob) { set_content(f, Blob::of_file(blob)); }
  void set_content(DriveFile& f, const Blob& blob) {
    if (!f.content.empty() && f.content != blob.path) fs::remove(f.content);
    f.content = blob.path;
    f.size = blob.size;
    f.md5 = blob.md5;
  }

  // By value: callers pass ids that live inside the node being erased.
  void remove_tree(std::string id) {
    std::vector<std::string> kids;
    for (const auto& [k, f] : files)
      if (std::find(f.parents.begin(), f.parents.end(), id) != f.parents.end()) kids.push_back(k);
    for (const auto& k : kids) remove_tree(k);
    auto it = files.find(id);
    if (it == files.end()) return;
    if (!it->second.content.empty()) fs::remove(it->second.content);
    order.erase(std::remove(order.begin(), order.end(), &it->second), order.end());
    files.erase(it);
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

  bool in_trashed_folder(const DriveFile& f) const {
    std::vector<std::string> todo = f.parents;
    std::set<std::string> seen;
    while (!todo.empty()) {
      std::string id = std::move(todo.back());
      todo.pop_back();
      auto it = files.find(id);
      if (it == files.end() || !seen.insert(id).second) continue;
      if (it->second.trashed) return true;
      todo.insert(todo.end(), it->second.parents.begin(), it->second.parents.end());
    }
    return false;
  }

  // `only`: the members wanted (the rest are not built); null: all of them.
  json file_json(const DriveFile& f, const std::string& host, const std::set<std::string>* only = nullptr) const {
    auto want = [only](const char* k) { return !only || only->count(k); };
    bool folder = f.is_folder();
    json j = json::object();
    if (want("kind")) j["kind"] = "drive#file";
    if (want("id")) j["id"] = f.id;
    if (want("name")) j["name"] = f.name;
    if (want("mimeType")) j["mimeType"] = f.mimeType;
    if (want("parents")) j["parents"] = f.parents;
    // As Drive: an item in a trashed folder is trashed too, though only its own mark is explicit.
    if (want("trashed")) j["trashed"] = f.trashed || in_trashed_folder(f);
    if (want("explicitlyTrashed")) j["explicitlyTrashed"] = f.trashed;
    if (want("starred")) j["starred"] = f.starred;
    if (want("shared")) j["shared"] = f.perms.size() > 1;
    if (want("modifiedTime")) j["modifiedTime"] = drive_query::format_rfc3339_ms(f.modified_ms);
    if (want("createdTime")) j["createdTime"] = drive_query::format_rfc3339_ms(f.created_ms);
    if (want("webViewLink"))
      j["webViewLink"] = "http://" + host + (folder ? "/drive/folders/" : "/file/d/") + f.id +
                         (folder ? "" : "/view?usp=drivesdk");
    if (want("copyRequiresWriterPermission")) j["copyRequiresWriterPermission"] = f.copy_requires_writer;
    if (want("capabilities"))
      j["capabilities"] = {{"canShare", f.can_share}, {"canEdit", true}, {"canCopy", !folder}};
    if (want("permissions")) {
      json perms = json::array();
      for (const auto& p : f.perms) perms.push_back(perm_json(p));
      j["permissions"] = std::move(perms);
    }
    if (!f.is_google_type()) {
      if (want("size")) j["size"] = std::to_string(f.size);
      if (want("md5Checksum")) j["md5Checksum"] = f.md5;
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

namespace drive_detail {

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

class Server {
 public:
  explicit Server(FakeDrive::Impl& s) : s_(s) {}

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

 private:
  FakeDrive::Impl& s_;

  // Hands the request body to `sink` piece by piece; a scripted cut lets `after_bytes` through and
  // then drops the connection.
  bool read_body(Ctx& c, const std::function<bool(const char*, size_t)>& sink);

  void drain(Ctx& c);

  bool read_all(Ctx& c, std::string& out);

  void send_json(Ctx& c, int status, const json& j);
  void send_error(Ctx& c, int status, const std::string& msg, const std::string& reason = {});
  void not_found(Ctx& c, const std::string& id) { send_error(c, 404, "File not found: " + id + ".", "notFound"); }

  bool authorized(Ctx& c);

  void route(Ctx& c);

  // ---------------- Drive metadata ----------------

  void about(Ctx& c);

  // The items [offset, offset + count) of `hits` in the listing order `order_by`.
  static std::vector<const DriveFile*> page_of(const std::vector<const DriveFile*>& hits, const std::string& order_by,
                                               size_t offset, size_t count);

  void list(Ctx& c);

  std::string fields_or_default(Ctx& c);

  bool parse_body(Ctx& c, json& out);

  // Applies the writable metadata members; false (with the reply sent) on a bad member.
  bool apply_meta(Ctx& c, DriveFile& f, const json& meta, bool creating);

  void create(Ctx& c);

  void generate_ids(Ctx& c);

  // A create's "id" member: none, one generated and free (true), or the reply sent (false: a
  // 409 for an id in use, a 400 for one never generated). Holds the lock.
  bool check_new_id(Ctx& c, const json& meta);

  void get(Ctx& c, const std::string& id);

  void serve_file(Ctx& c, const fs::path& path, uint64_t size, const std::string& mime);

  void media(Ctx& c, const std::string& id);

  void export_doc(Ctx& c, const std::string& id);

  void update(Ctx& c, const std::string& id);

  void remove(Ctx& c, const std::string& id);

  void empty_trash(Ctx& c);

  void copy(Ctx& c, const std::string& id);

  // ---------------- permissions ----------------

  static bool good_role(const std::string& r);

  void list_perms(Ctx& c, const std::string& id);

  void create_perm(Ctx& c, const std::string& id);

  void update_perm(Ctx& c, const std::string& id, const std::string& pid);

  void delete_perm(Ctx& c, const std::string& id, const std::string& pid);

  // ---------------- uploads ----------------

  // Writes the body to a fresh blob (its size and md5 worked out on the way); false when the
  // connection was cut.
  bool body_to_blob(Ctx& c, Blob& blob);

  void upload_start(Ctx& c);

  // Creates or updates the file from a complete blob and answers with it. Holds the lock.
  void finish_upload(Ctx& c, const std::string& existing, const json& meta, const std::string& media_type,
                     const Blob& blob, const std::string& fields, Session* ses = nullptr);

  void range_reply(Ctx& c, uint64_t received);

  void upload_chunk(Ctx& c);

  // ---------------- Photos ----------------

  void photos_upload(Ctx& c);

  json album_json(const PhotoAlbum& a, const std::string& host) const;

  void create_album(Ctx& c);

  void list_albums(Ctx& c);

  void batch_create(Ctx& c);

  void get_album(Ctx& c, const std::string& id);

  // mediaItems:search by album: the album's items in the order they were added.
  void search_media(Ctx& c);
};

}  // namespace drive_detail
}  // namespace vel::fakes
