// Stand-in Drive v3 and Photos Library server. Contents live in a private temporary folder, so a
// 1 GiB upload costs disk, not memory.
#include "fake_drive_server.h"

namespace vel::fakes {

std::string LoggedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Searches the raw target. The key is compared undecoded and the first match wins, while the value
// is decoded with "+" as a space: for "/x?q=a+b", query("q") gives "a b". A missing key and a key
// without a value both give "".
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

// Refuses the request before it is routed, so the drive's state stays as it was. Compare
// status_after.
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
// Also the base of several factories below, which take its prefix, byte count and times and then
// change the kind.
Fault Fault::cut_request(std::string path_prefix, uint64_t after_bytes, int times) {
  Fault f;
  f.kind = Kind::CutRequest;
  f.path_prefix = std::move(path_prefix);
  f.after_bytes = after_bytes;
  f.times = times;
  return f;
}
// The request is carried out in full before the connection drops, so its effects stay although the
// client sees no reply. handle does not use after_bytes for this kind.
Fault Fault::cut_response(std::string path_prefix, uint64_t after_bytes, int times) {
  Fault f = cut_request(std::move(path_prefix), after_bytes, times);
  f.kind = Kind::CutResponse;
  return f;
}
// Unlike cut_response, the client gets the status, the headers and up to after_bytes of the body
// before the connection ends.
Fault Fault::cut_after_head(std::string path_prefix, uint64_t after_bytes, int times) {
  Fault f = cut_request(std::move(path_prefix), after_bytes, times);
  f.kind = Kind::CutAfterHead;
  return f;
}
// The request is carried out and keeps its real status; only the body is replaced.
Fault Fault::other_body(std::string path_prefix, std::string body, int times) {
  Fault f = cut_request(std::move(path_prefix), 0, times);
  f.kind = Kind::OtherBody;
  f.body = std::move(body);
  return f;
}
// The request is carried out first and its reply then replaced, so the client is told of a failure
// although the change was made. This is the case that shows whether a retry makes duplicates.
Fault Fault::status_after(int code, std::string path_prefix, int times, std::string body) {
  Fault f = cut_request(std::move(path_prefix), 0, times);
  f.kind = Kind::StatusAfter;
  f.status = code;
  f.body = std::move(body);
  return f;
}
// The delay comes after the work is done, so other requests can already see the result while this
// client waits.
Fault Fault::slow_response(std::string path_prefix, std::chrono::milliseconds delay, int times) {
  Fault f;
  f.kind = Kind::SlowResponse;
  f.path_prefix = std::move(path_prefix);
  f.delay = delay;
  f.times = times;
  return f;
}
// The delay comes before the work, so the request acts on the state it finds after waiting.
Fault Fault::delay_request(std::string path_prefix, std::chrono::milliseconds delay, int times) {
  Fault f = slow_response(std::move(path_prefix), delay, times);
  f.kind = Kind::DelayRequest;
  return f;
}
Fault Fault::hold_response(std::string path_prefix, std::vector<Hold> holds, int times) {
  Fault f = cut_request(std::move(path_prefix), 0, times);
  f.kind = Kind::HoldResponse;
  f.holds = std::move(holds);
  return f;
}
// Works on temporaries, as in `Fault::rate_limited(429, 1).on("GET", "/drive")`. It returns a
// reference to that same temporary, so pass it on or store it by value within the one expression.
// An empty prefix keeps the one the factory set.
Fault&& Fault::on(std::string m, std::string prefix) && {
  method = std::move(m);
  if (!prefix.empty()) path_prefix = std::move(prefix);
  return std::move(*this);
}

// handle sends these headers with a Status fault.
Fault&& Fault::with_header(std::string name, std::string value) && {
  headers.emplace(std::move(name), std::move(value));
  return std::move(*this);
}
Fault&& Fault::only_when(std::function<bool(const httplib::Request&)> pred) && {
  when = std::move(pred);
  return std::move(*this);
}

namespace drive_detail {

// Takes one request from arrival to its log entry. A Status fault skips routing altogether; the
// other kinds let route do the work and then change, delay or drop the reply. Replies that route
// streamed are left alone by the steps after it.
void Server::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Ctx c{req, res, reader, std::nullopt, {}, false, false};
  c.rec.method = req.method;
  c.rec.path = req.path;
  c.rec.target = req.target;
  c.rec.headers = req.headers;
  {
    std::lock_guard lk(s_.mu);
    // Taken once, under the lock, so that two requests arriving together cannot use up the same
    // fault and this one keeps its fault to the end.
    c.fault = s_.take_fault(req);
  }
  if (c.fault && c.fault->kind == Fault::Kind::Status) {
    // The body is read although it is refused, so that the log holds it and the connection is left
    // at the start of the next request.
    drain(c);
    // A status given a delay is a server that makes the client wait before it refuses.
    if (c.fault->delay.count() > 0) std::this_thread::sleep_for(c.fault->delay);
    if (!c.cut) {
      res.status = c.fault->status;
      for (const auto& [k, v] : c.fault->headers) res.set_header(k, v);
      // An empty scripted body is filled in only for errors: a 503 gets the default text, a 308
      // stays empty.
      bool error = c.fault->status >= 400;
      res.set_content(c.fault->body.empty() && error ? default_fault_body(c.fault->status) : c.fault->body,
                      "application/json; charset=UTF-8");
    }
  } else {
    if (c.fault && c.fault->kind == Fault::Kind::DelayRequest) std::this_thread::sleep_for(c.fault->delay);
    route(c);
    // Some routes answer without reading the body, a 401 for instance. Reading it here puts it in
    // the log and lets a scripted request cut take effect on those routes too.
    if (!c.body_read && !c.cut) drain(c);
    // The request is logged before its connection drops: a client that saw the drop may look
    // at the log at once.
    const bool cut_now = c.fault && !c.cut &&
                         (c.fault->kind == Fault::Kind::CutRequest ||
                          (c.fault->kind == Fault::Kind::CutResponse && !c.streamed));
    // Covers a request cut that the body was too short to trigger: with after_bytes 100 and a
    // 40-byte body, read_body finishes normally and the connection drops here, after the request
    // was carried out.
    if (cut_now) {
      // Status 0 in the log marks a request that got no complete reply because its connection was
      // dropped.
      c.rec.status = 0;
      {
        std::lock_guard lk(s_.mu);
        s_.log.push_back(std::move(c.rec));
      }
      cut_connection(req);
      return;
    }
    if (c.fault && c.fault->kind == Fault::Kind::CutAfterHead && !c.cut && !c.streamed) {
      // Announces one byte more than it sends, so the body can never be read whole.
      auto body = std::make_shared<std::string>(std::move(res.body));
      // With a 10-byte body, a limit of 4 announces 10 and sends 4, and a limit of 10 or more
      // announces 11 and sends 10. The announced length is thus above what is sent in both cases.
      size_t keep = std::min<size_t>(size_t(c.fault->after_bytes), body->size());
      std::string type = res.get_header_value("Content-Type");
      res.body.clear();
      // Erased because the provider call sets the type again and the reply should carry it once.
      res.headers.erase("Content-Type");
      res.set_content_provider(std::max(body->size(), keep + 1), type.empty() ? "application/json" : type,
                               [body, keep](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off < keep) sink.write(body->data() + off, keep - off);
                                 return false;
                               });
    }
    if (c.fault && c.fault->kind == Fault::Kind::OtherBody && !c.cut && !c.streamed)
      res.set_content(c.fault->body, "application/json; charset=UTF-8");
    if (c.fault && c.fault->kind == Fault::Kind::StatusAfter && !c.cut && !c.streamed) {
      // Replaces only the reply; what route changed in the drive stays.
      res.status = c.fault->status;
      res.headers.erase("Content-Type");
      res.set_content(c.fault->body.empty() ? default_fault_body(c.fault->status) : c.fault->body,
                      "application/json; charset=UTF-8");
    }
    if (c.fault && c.fault->kind == Fault::Kind::SlowResponse && !c.streamed)
      std::this_thread::sleep_for(c.fault->delay);
  }
  // The entry goes in before this method returns, and the library sends an ordinary reply after
  // that, so a client holding its reply finds the request in the log.
  c.rec.status = c.cut ? 0 : res.status;
  std::lock_guard lk(s_.mu);
  s_.log.push_back(std::move(c.rec));
}

// Hands the request body to `sink` piece by piece; a scripted cut lets `after_bytes` through and
// then drops the connection.
bool Server::read_body(Ctx& c, const std::function<bool(const char*, size_t)>& sink) {
  // Set before reading, as the body can be read only once; handle looks at it to decide whether to
  // drain.
  c.body_read = true;
  size_t keep;
  {
    std::lock_guard lk(s_.mu);
    // Limits the copy kept in the log, not the body: the sink still gets all of it and body_size
    // counts all of it.
    keep = s_.body_log_max;
  }
  uint64_t got = 0;
  bool cut = false;
  // The library hands the body over in 4 KiB pieces: the log's copy is made room for once.
  c.rec.body.reserve(std::min<uint64_t>(announced_length(c.req), keep));
  auto take = [&](const char* d, size_t n) {
    if (c.fault && c.fault->kind == Fault::Kind::CutRequest) {
      // With after_bytes 10000 and pieces of 4096, the room is 10000, then 5904, then 1808. The
      // third piece is trimmed to 1808 bytes and the cut follows.
      uint64_t room = c.fault->after_bytes > got ? c.fault->after_bytes - got : 0;
      // Equality counts as a cut, so a body of exactly after_bytes is dropped as well, once its
      // last byte has reached the sink.
      if (n >= room) {
        if (room) sink(d, static_cast<size_t>(room));
        if (c.rec.body.size() < keep) c.rec.body.append(d, std::min<size_t>(room, keep - c.rec.body.size()));
        got += room;
        cut = true;
        // Tells the library to stop reading the body.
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
    // Without a reader the library has already gathered the body, which then passes through the
    // same counting and cutting as one single piece.
    take(c.req.body.data(), c.req.body.size());
  }
  c.rec.body_size = got;
  if (cut) {
    cut_connection(c.req);
    // Keeps handle from draining, replacing or cutting again on a connection that is already gone.
    c.cut = true;
    return false;
  }
  // The result speaks only of the scripted cut: a sink that stopped early still gives true and has
  // to keep its own record of that.
  return true;
}

void Server::drain(Ctx& c) {
  read_body(c, [](const char*, size_t) { return true; });
}

// False means that the connection was cut, with `out` holding just the part let through; the
// caller then returns without a reply. The 64 MiB limit applies to the room reserved in advance,
// and longer bodies still grow past it.
bool Server::read_all(Ctx& c, std::string& out) {
  // Room for the whole body at once rather than regrown and copied piece after piece.
  out.reserve(std::min<uint64_t>(announced_length(c.req), uint64_t{64} << 20));
  return read_body(c, [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
}

void Server::send_json(Ctx& c, int status, const json& j) {
  c.res.status = status;
  c.res.set_content(j.dump(), "application/json; charset=UTF-8");
}

void Server::send_error(Ctx& c, int status, const std::string& msg, const std::string& reason) {
  send_json(c, status, google_error(status, msg, reason));
}

// On false the 401 has already been written, so the caller just returns. A missing header or
// another scheme is checked as the empty token.
bool Server::authorized(Ctx& c) {
  std::string a = c.req.get_header_value("Authorization");
  std::string tok = a.rfind("Bearer ", 0) == 0 ? a.substr(7) : std::string();
  bool ok;
  {
    std::lock_guard lk(s_.mu);
    // The check runs with the lock held, so a slow one holds up other requests.
    ok = s_.token_ok(tok);
  }
  if (!ok) send_error(c, 401, "Request had invalid authentication credentials.", "authError");
  return ok;
}

void Server::route(Ctx& c) {
  const std::string& p = c.req.path;
  const std::string& m = c.req.method;
  // A PUT with an upload_id goes on with an upload already begun and is let through without a
  // token; starting one does need the token.
  bool chunk = p.rfind("/upload/drive/v3/files", 0) == 0 && m == "PUT" && c.req.has_param("upload_id");
  if (!chunk && !authorized(c)) return;
  if (chunk) return upload_chunk(c);
  if (p.rfind("/upload/drive/v3/files", 0) == 0) return upload_start(c);
  if (p == "/drive/v3/about" && m == "GET") return about(c);
  if (p == "/drive/v3/files") {
    if (m == "GET") return list(c);
    if (m == "POST") return create(c);
  }
  // This path and generateIds are tested before the general file paths, which would otherwise take
  // "trash" for a file id and try to delete that file.
  if (p == "/drive/v3/files/trash" && m == "DELETE") return empty_trash(c);
  if (p == "/drive/v3/files/generateIds" && m == "GET") return generate_ids(c);
  if (p.rfind("/drive/v3/files/", 0) == 0) {
    // "F1/permissions/p2" splits into three parts: the file, the word permissions and the
    // permission's id. The number of parts picks the group of routes below.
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
  if (p.rfind("/v1/albums/", 0) == 0 && m == "GET") return get_album(c, p.substr(std::string("/v1/albums/").size()));
  if (p == "/v1/mediaItems:batchCreate" && m == "POST") return batch_create(c);
  if (p == "/v1/mediaItems:search" && m == "POST") return search_media(c);
  // Reached for unknown paths and also for known ones with a method they do not take.
  send_error(c, 404, "Not Found");
}

}  // namespace drive_detail

FakeDrive::FakeDrive() : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the finished name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/vel-fake-drive-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  impl_->dir = d ? d : fs::temp_directory_path();
  DriveFile root;
  root.id = "0AROOTfakeMyDrive";
  root.name = "My Drive";
  root.mimeType = kFolderType;
  // Read before the move below empties `root`.
  impl_->root = root.id;
  impl_->insert(std::move(root));
}

FakeDrive::~FakeDrive() {
  std::error_code ec;
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // program.
  fs::remove_all(impl_->dir, ec);
}

void FakeDrive::mount(httplib::Server& srv) {
  // Replies go out in two writes (head, body); without this every exchange waits on a delayed ACK.
  srv.set_tcp_nodelay(true);
  // The handlers share this object and keep it alive, but it refers to impl_, so the FakeDrive
  // must outlive the server's last request.
  auto server = std::make_shared<Server>(*impl_);
  const char* pat = R"((/drive/v3/.*|/upload/drive/v3/.*|/v1/.*))";
  srv.Get(pat, [server](const httplib::Request& req, httplib::Response& res) { server->handle(req, res, nullptr); });
  // Taking the reader makes the library hand the body over in pieces instead of gathering it in
  // memory first. The reader's address is good only during the call.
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

// The check is called under the same lock that guards the drive's state, so it should be quick and
// stay away from this object's methods.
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
  // The given parent goes through resolve, as in the other add methods, so what is stored is the
  // resolved id.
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
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // set_content gets the path.
  std::ofstream(blob, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  impl_->set_content(f, blob);
  return impl_->insert(std::move(f)).id;
}

std::string FakeDrive::add_file_from(const std::string& name, const std::string& parent, const fs::path& src,
                                     const std::string& mime) {
  // Copied outside the lock: a large seed file would hold every request for seconds.
  fs::path blob;
  {
    std::lock_guard lk(impl_->mu);
    // Only the name is taken under the lock. The file enters the drive after the copy is complete,
    // so no request can see it half written.
    blob = impl_->new_blob();
  }
  fs::copy_file(src, blob, fs::copy_options::overwrite_existing);
  std::lock_guard lk(impl_->mu);
  DriveFile f;
  f.id = impl_->new_id("F");
  f.name = name;
  f.mimeType = mime;
  f.parents = {impl_->resolve(parent)};
  impl_->set_content(f, blob);
  return impl_->insert(std::move(f)).id;
}

// Has no content file, so content_of gives "" for it; its text is kept in export_text.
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
  // A given id is kept as it is and not compared with the ones already there. An unknown file
  // gives "".
  if (p.id.empty()) p.id = "p" + std::to_string(impl_->next++);
  f->perms.push_back(p);
  return p.id;
}

void FakeDrive::set_shared_with_me(const std::string& id, bool on) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->shared_with_me = on;
}

// Stores the ids as given, without resolve, while children compares against a resolved id: pass
// real ids, such as root_id() for the top folder. An unknown file is ignored.
void FakeDrive::set_parents(const std::string& id, std::vector<std::string> parents) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->parents = std::move(parents);
}

void FakeDrive::set_modified_ms(const std::string& id, int64_t ms) {
  std::lock_guard lk(impl_->mu);
  if (auto* f = impl_->find(id)) f->modified_ms = ms;
}

void FakeDrive::refuse_generated_ids(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse_generate = on;
}

void FakeDrive::refuse_media_name(const std::string& name) {
  std::lock_guard lk(impl_->mu);
  impl_->refused_media_names.insert(name);
}

void FakeDrive::set_upload_location(const std::string& prefix) {
  std::lock_guard lk(impl_->mu);
  impl_->upload_location = prefix;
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
  // The map finds an album by id and the separate list keeps the order of creation; both must be
  // updated together.
  impl_->albums[a.id] = a;
  impl_->album_order.push_back(a.id);
  return a.id;
}

std::optional<DriveFile> FakeDrive::file(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto* f = impl_->find(id);
  // A copy, so the caller can look at it without the lock and later requests do not change it.
  return f ? std::optional<DriveFile>(*f) : std::nullopt;
}

// Lists direct children only, in the drive's own order. A file with several parents shows under
// each of them.
std::vector<DriveFile> FakeDrive::children(const std::string& parent, bool include_trashed) const {
  std::lock_guard lk(impl_->mu);
  std::string p = impl_->resolve(parent);
  std::vector<DriveFile> out;
  for (const DriveFile* fp : impl_->order) {
    const auto& f = *fp;
    if (std::find(f.parents.begin(), f.parents.end(), p) == f.parents.end()) continue;
    if (f.trashed && !include_trashed) continue;
    out.push_back(f);
  }
  return out;
}

// Trashed files are included; the root folder is not.
std::vector<DriveFile> FakeDrive::all_files() const {
  std::lock_guard lk(impl_->mu);
  std::vector<DriveFile> out;
  for (const DriveFile* f : impl_->order)
    if (f->id != impl_->root) out.push_back(*f);
  return out;
}

std::string FakeDrive::content_of(const std::string& id) const {
  fs::path p;
  {
    std::lock_guard lk(impl_->mu);
    auto* f = impl_->find(id);
    if (!f || f->content.empty()) return {};
    // Only the path is copied under the lock, and the file is read after it, so a large one does
    // not hold up requests.
    p = f->content;
  }
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<PhotoAlbum> FakeDrive::albums() const {
  std::lock_guard lk(impl_->mu);
  std::vector<PhotoAlbum> out;
  // `at` throws for an id without an album, so an album taken from the map must leave the order
  // list as well.
  for (const auto& id : impl_->album_order) out.push_back(impl_->albums.at(id));
  return out;
}

std::vector<MediaItem> FakeDrive::media_items() const {
  std::lock_guard lk(impl_->mu);
  std::vector<MediaItem> out;
  for (const auto& id : impl_->media_order) out.push_back(impl_->media.at(id));
  return out;
}

std::vector<InviteMail> FakeDrive::invite_mails() const {
  std::lock_guard lk(impl_->mu);
  return impl_->invite_mails;
}

size_t FakeDrive::open_sessions() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  // Finished sessions stay in the map and are not counted.
  for (const auto& [k, s] : impl_->sessions) n += s->done ? 0 : 1;
  return n;
}

// Can be called while requests are running; a fault applies to requests that look for one after
// this.
void FakeDrive::push_fault(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

// A request that has already taken its fault keeps it.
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

// Applies to bodies whose reading starts after this; 0 keeps no body text, while body_size stays
// exact.
void FakeDrive::set_body_log_max(size_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->body_log_max = n;
}

std::string file_md5(const std::filesystem::path& p) { return drive_detail::md5_file(p); }

}  // namespace vel::fakes
