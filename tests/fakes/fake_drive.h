#pragma once
// A stand-in for Google Drive v3 and the Photos Library API on 127.0.0.1. It keeps real state (a
// tree of items with parents, trash, stars, permissions, contents on disk with their md5, upload
// sessions, Photos uploads and albums) so tests assert on what ended up on the "server" and on the
// request log, not on mocks. Faults are scripted per request: a status with a body, a connection
// cut after some bytes, a slow body.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vel::fakes {

// Hex md5 of a file's bytes, as the stand-in records it for stored contents.
std::string file_md5(const std::filesystem::path& p);

struct DrivePerm {
  std::string id, type, role, emailAddress, displayName, domain;
  bool allowFileDiscovery = false;
};

// The e-mail Drive sends for an invitation it carried out.
struct InviteMail {
  std::string file_id, address, role, message;
};

struct DriveFile {
  std::string id, name, mimeType;
  std::vector<std::string> parents;
  bool trashed = false, starred = false, shared_with_me = false;
  bool copy_requires_writer = false, can_share = true;
  int64_t modified_ms = 0, created_ms = 0;
  uint64_t size = 0;
  std::string md5;                 // hex; empty for folders and Google-native types
  std::filesystem::path content;   // on disk; empty for folders and Google-native types
  std::string export_text;         // what an export of a Google-native document yields
  std::vector<DrivePerm> perms;
  bool is_folder() const { return mimeType == "application/vnd.google-apps.folder"; }
  bool is_google_type() const { return mimeType.rfind("application/vnd.google-apps.", 0) == 0; }
};

struct PhotoAlbum {
  std::string id, title;
  bool app_created = true;
  std::vector<std::string> items;  // media item ids
};

struct MediaItem {
  std::string id, filename, mimeType, albumId;
  uint64_t size = 0;
  std::string md5;
};

struct PhotoUpload {
  std::string token, mimeType;
  uint64_t size = 0;
  std::string md5;
  std::filesystem::path content;
};

// One request as the server saw it.
struct LoggedRequest {
  std::string method, path, target;  // target: path and query exactly as sent
  httplib::Headers headers;
  std::string body;                  // the first body_log_max bytes
  uint64_t body_size = 0;
  int status = 0;                    // 0 when the connection was cut
  std::string header(const std::string& name) const;
  std::string query(const std::string& key) const;  // decoded value of a query parameter
};

// A scripted fault for the next `times` requests whose method matches (empty: any) and whose
// path starts with `path_prefix`.
struct Fault {
  enum class Kind { Status, CutRequest, CutResponse, SlowResponse, CutAfterHead, OtherBody, HoldResponse, StatusAfter, DelayRequest };
  Kind kind = Kind::Status;
  std::string method, path_prefix;
  int times = 1;
  int status = 503;
  std::string body;                  // for Status; a Google error body when empty
  uint64_t after_bytes = 0;          // for the cuts: bytes that get through first
  std::chrono::milliseconds delay{0};  // SlowResponse: pause between 64 KiB pieces; Status: before it;
                                       // DelayRequest: the wait
  httplib::Headers headers;          // added to a Status reply
  // Further condition on the request (e.g. chunks but not status queries).
  std::function<bool(const httplib::Request&)> when;
  // For HoldResponse: each is called on the server's thread once `at` bytes of the body went
  // out (in the order given); the rest follows when it returns.
  struct Hold {
    uint64_t at = 0;
    std::function<void()> wait;
  };
  std::vector<Hold> holds;

  static Fault status_code(int code, std::string body = {}, int times = 1);
  static Fault rate_limited(int code = 429, int times = 1);  // with the reason rateLimitExceeded
  static Fault cut_request(std::string path_prefix, uint64_t after_bytes, int times = 1);
  static Fault cut_response(std::string path_prefix, uint64_t after_bytes, int times = 1);
  // The request is carried out and its reply's head goes out, then the connection drops after
  // `after_bytes` bytes of the body: a reply that did arrive, cut short.
  static Fault cut_after_head(std::string path_prefix, uint64_t after_bytes = 0, int times = 1);
  // The request is carried out and answered with its own status, but with `body` in place of
  // its reply's body (a 2xx that forgot what it made).
  static Fault other_body(std::string path_prefix, std::string body, int times = 1);
  // The request is carried out, then answered `code` with a Google error body (or `body`): a
  // server that did the write and failed while answering it.
  static Fault status_after(int code, std::string path_prefix = {}, int times = 1, std::string body = {});
  static Fault slow_response(std::string path_prefix, std::chrono::milliseconds delay, int times = 1);
  // The request waits `delay` before it is carried out: a later request overtakes it.
  static Fault delay_request(std::string path_prefix, std::chrono::milliseconds delay, int times = 1);
  // A file's bytes (alt=media) stop at each hold until its wait returns: downloads made to
  // overlap in a chosen order.
  static Fault hold_response(std::string path_prefix, std::vector<Hold> holds, int times = 1);
  Fault&& on(std::string m, std::string prefix = {}) &&;
  Fault&& with_header(std::string name, std::string value) &&;
  Fault&& only_when(std::function<bool(const httplib::Request&)> pred) &&;
};

class FakeDrive {
 public:
  FakeDrive();
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // Adds the Drive and Photos routes to a server (a FakeHost, shared with the other stand-ins).
  // Upload session addresses are made from the Host header, so any port works.
  void mount(httplib::Server& srv);

  // Bearer tokens: a predicate that accepts a token (default: any non-empty token).
  void set_token_check(std::function<bool(const std::string&)> check);

  // --- state for tests (all under the server's lock) ---
  std::string root_id() const;
  std::string add_folder(const std::string& name, const std::string& parent = "root");
  std::string add_file(const std::string& name, const std::string& parent, const std::string& bytes,
                       const std::string& mime = "application/octet-stream");
  // The bytes of a local file, copied (by the kernel: large files are cheap to add).
  std::string add_file_from(const std::string& name, const std::string& parent, const std::filesystem::path& src,
                            const std::string& mime = "application/octet-stream");
  std::string add_google_doc(const std::string& name, const std::string& parent,
                             const std::string& mime = "application/vnd.google-apps.document",
                             const std::string& export_text = "noi dung tai lieu");
  std::string add_perm(const std::string& file_id, DrivePerm p);  // returns the permission id
  void set_shared_with_me(const std::string& id, bool on);
  void set_parents(const std::string& id, std::vector<std::string> parents);
  void set_modified_ms(const std::string& id, int64_t ms);
  void set_quota_limit(uint64_t limit);
  // batchCreate refuses every item of this file name (its other items are made).
  void refuse_media_name(const std::string& name);
  // generateIds answers 403 (as for an account or server that makes none).
  void refuse_generated_ids(bool on = true);
  // The resumable start answers this address (its upload id appended) instead of its own.
  void set_upload_location(const std::string& prefix);
  // Permissions listed per page; 0 lists all at once (as for items outside shared drives).
  void set_perm_page_size(size_t n);
  std::string add_album(const std::string& title, bool app_created = true);

  std::optional<DriveFile> file(const std::string& id) const;
  std::vector<DriveFile> children(const std::string& parent, bool include_trashed = false) const;
  std::vector<DriveFile> all_files() const;
  std::string content_of(const std::string& id) const;  // whole content (small files)
  std::vector<PhotoAlbum> albums() const;
  std::vector<MediaItem> media_items() const;
  std::vector<InviteMail> invite_mails() const;
  size_t open_sessions() const;

  void push_fault(Fault f);
  void clear_faults();

  std::vector<LoggedRequest> log() const;
  void clear_log();
  void set_body_log_max(size_t n);

  struct Impl;  // named by the request handlers in the source file

 private:
  std::unique_ptr<Impl> impl_;
};

// Pieces of the server that tests of their own use.
namespace drive_query {
// A query read once and then tried on many files.
class Query {
 public:
  // Nothing, with `error` set, for a query it cannot read.
  static std::optional<Query> compile(const std::string& q, std::string* error);
  bool matches(const DriveFile& f, const std::string& root_id, std::string* error) const;

 private:
  struct Tokens;
  std::shared_ptr<const Tokens> toks_;
};
// Evaluates a Drive query text against a file; false and `error` set for a query it cannot read.
bool matches(const std::string& q, const DriveFile& f, const std::string& root_id, std::string* error);
// Keeps only the members that a `fields` text selects ("*" or empty: everything).
nlohmann::json select_fields(const nlohmann::json& v, const std::string& fields);
// RFC 3339 text to Unix milliseconds, and back in Drive's form (".mmmZ").
std::optional<int64_t> parse_rfc3339_ms(const std::string& s);
std::string format_rfc3339_ms(int64_t ms);
}  // namespace drive_query

}  // namespace vel::fakes
