// Uploads (multipart, resumable sessions) and the Photos Library routes.
#include <algorithm>
#include <fstream>

#include "fake_drive_server.h"

namespace vel::fakes::drive_detail {

namespace {

// Writes `n` bytes to a fresh file; false when it cannot.
bool write_file(const fs::path& path, const char* d, size_t n) {
  // O_TRUNC empties a file that is already there, so a shorter write cannot leave old bytes behind
  // its end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && n > 0) {
    // One write() may take fewer bytes than asked, so the loop moves d and n on by what was taken.
    // A result of 0 counts as failure, or the loop could spin for ever.
    ssize_t w = ::write(fd, d, n);
    ok = w > 0;
    if (ok) d += w, n -= static_cast<size_t>(w);
  }
  // close() stands on the left of && so that it runs after a failed write too; its own failure
  // also makes the result false.
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Streams the request body into blob.path, which the caller must have set, and fills in size and
// digest from the same pieces, so the file need not be read again. On false the caller should not
// use the blob as a complete upload.
bool Server::body_to_blob(Ctx& c, Blob& blob) {
  int fd = ::open(blob.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return send_error(c, 500, "storage"), false;
  Md5 md5;
  GatheredWriter out(fd, 0);
  blob.size = 0;
  bool ok = read_body(c, [&](const char* d, size_t len) {
    blob.size += len;
    md5.add(d, len);
    return out.add(d, len);
  });
  // What arrived is stored even when the connection broke.
  ok = out.flush() && ok;
  ::close(fd);
  blob.md5 = md5.hex_digest();
  return ok;
}

// Handles the three upload types. Multipart and media create or update the file within this
// request; resumable only opens a session here, and upload_chunk takes the bytes later.
void Server::upload_start(Ctx& c) {
  const std::string& m = c.req.method;
  std::string type = c.param("uploadType");
  std::string existing;
  // What follows the prefix picks the file: "/upload/drive/v3/files/abc" leaves "/abc", hence the
  // id "abc", while the bare path leaves nothing and means a new file. A new file takes POST, an
  // existing one PATCH.
  std::string rest = c.req.path.substr(std::string("/upload/drive/v3/files").size());
  if (!rest.empty()) existing = rest.substr(1);
  if ((existing.empty() && m != "POST") || (!existing.empty() && m != "PATCH"))
    return send_error(c, 404, "Not Found");
  if (!existing.empty()) {
    // The lock ends with this block, so it is not held while a body is read. The file may vanish
    // meanwhile, which is why finish_upload looks it up again.
    std::lock_guard lk(s_.mu);
    if (!s_.find(existing)) return not_found(c, existing);
  }
  if (type == "resumable") {
    json meta;
    if (!parse_body(c, meta)) return;
    auto ses = std::make_shared<Session>();
    std::lock_guard lk(s_.mu);
    // An id in use is refused before a session begins (and again when the last chunk lands).
    if (existing.empty() && !check_new_id(c, meta)) return;
    ses->id = s_.new_id("S");
    ses->existing = existing;
    ses->meta = meta;
    ses->mime = c.req.get_header_value("X-Upload-Content-Type");
    std::string len = c.req.get_header_value("X-Upload-Content-Length");
    // Without this header the total stays unknown until a Content-Range in upload_chunk names it.
    if (!len.empty()) ses->total = std::stoull(len), ses->total_known = true;
    ses->fields = c.param("fields");
    ses->path = s_.new_blob();
    // Creates the empty file now, because upload_chunk opens it without O_CREAT and would fail on
    // the first chunk.
    std::ofstream(ses->path, std::ios::binary).flush();
    s_.sessions[ses->id] = ses;
    c.res.status = 200;
    // The session id is appended as it is, so a configured upload_location must end where the id
    // belongs, as the default does with "upload_id=".
    c.res.set_header("Location", (s_.upload_location.empty() ? "http://" + c.host() + "/upload/drive/v3/files?uploadType=resumable&upload_id="
                                                             : s_.upload_location) + ses->id);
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
    // A quoted boundary loses its quotes: for "abc" in quotes the closing one is at index 4, so
    // substr(1, 3) gives abc.
    if (!b.empty() && b.front() == '"') b = b.substr(1, b.find('"', 1) - 1);
    // The line break before a delimiter belongs to the delimiter, not to the part. Searching with
    // it included keeps two stray bytes out of the file's content.
    const std::string delim = "--" + b, next_delim = "\r\n" + delim;
    // Views into the body: the file's bytes are not copied on their way to the blob.
    const std::string_view all(body);
    std::vector<std::string_view> parts;
    if (!all.starts_with(delim + "\r\n")) return send_error(c, 400, "Malformed multipart body.", "badContent");
    size_t pos = delim.size() + 2;
    // Each round cuts one part, then looks at the two bytes after the delimiter: "--" ends the
    // body, a line break starts another part. With boundary b and the body --b, CRLF, X, CRLF,
    // --b--, pos starts at 5, the next delimiter is at 6, the part is X, and pos becomes 11, where
    // "--" ends the loop.
    while (true) {
      size_t end = all.find(next_delim, pos);
      if (end == std::string::npos) return send_error(c, 400, "Malformed multipart body.", "badContent");
      parts.push_back(all.substr(pos, end - pos));
      pos = end + next_delim.size();
      if (all.substr(pos, 2) == "--") break;
      if (all.substr(pos, 2) != "\r\n") return send_error(c, 400, "Malformed multipart body.", "badContent");
      pos += 2;
    }
    // The order matters: the first part is read as the JSON metadata, the second as the file's
    // bytes.
    if (parts.size() != 2) return send_error(c, 400, "Multipart upload needs two parts.", "badContent");
    // Splits at the first blank line only, so blank lines within the content stay in it. The 4
    // skips the two line breaks.
    auto split_part = [](std::string_view part, std::string_view& headers, std::string_view& content) {
      auto hb = part.find("\r\n\r\n");
      if (hb == std::string::npos) return false;
      headers = part.substr(0, hb);
      content = part.substr(hb + 4);
      return true;
    };
    std::string_view h1, c1, h2, c2;
    if (!split_part(parts[0], h1, c1) || !split_part(parts[1], h2, c2))
      return send_error(c, 400, "Malformed multipart body.", "badContent");
    json meta;
    try {
      meta = json::parse(c1);
    } catch (...) {
      return send_error(c, 400, "Invalid JSON payload received.", "parseError");
    }
    std::string media_type;
    // When this is the last header no line break follows and find() gives npos; the count is then
    // huge and substr clips it to the end of the headers. Without the header the type stays empty
    // and finish_upload falls back to its default.
    if (auto p = h2.find("Content-Type: "); p != std::string::npos)
      media_type = std::string(h2.substr(p + 14, h2.find("\r\n", p) - p - 14));
    Blob blob;
    {
      // Only the choice of the path needs the shared state; the bytes are written with the lock
      // released, so other requests can go on.
      std::lock_guard lk(s_.mu);
      blob.path = s_.new_blob();
    }
    if (!write_file(blob.path, c2.data(), c2.size())) return send_error(c, 500, "storage");
    Md5 md5;
    md5.add(c2.data(), c2.size());
    blob.size = c2.size();
    blob.md5 = md5.hex_digest();
    // Taken again because finish_upload reads and changes the shared state without locking it
    // itself.
    std::lock_guard lk(s_.mu);
    finish_upload(c, existing, meta, media_type, blob, c.param("fields"));
    return;
  }
  if (type == "media") {
    Blob blob;
    {
      std::lock_guard lk(s_.mu);
      blob.path = s_.new_blob();
    }
    if (!body_to_blob(c, blob)) return;
    std::lock_guard lk(s_.mu);
    // The body is the bare content, so an empty object stands in for the metadata and the
    // request's own Content-Type gives the media type.
    finish_upload(c, existing, json::object(), c.req.get_header_value("Content-Type"), blob, c.param("fields"));
    return;
  }
  send_error(c, 400, "Invalid uploadType", "invalid");
}

// Creates or updates the file from a complete blob and answers with it. Holds the lock.
void Server::finish_upload(Ctx& c, const std::string& existing, const json& meta, const std::string& media_type,
                   const Blob& blob, const std::string& fields, Session* ses) {
  // The blob passes to this method: it goes to the file on success, and its file on disk is
  // removed on each path that refuses the upload.
  if (!existing.empty()) {
    DriveFile* f = s_.find(existing);
    if (!f) {
      fs::remove(blob.path);
      return not_found(c, existing);
    }
    // Metadata is applied to a copy, so a refusal halfway leaves the stored file as it was.
    DriveFile copy = *f;
    if (!apply_meta(c, copy, meta, false)) {
      fs::remove(blob.path);
      return;
    }
    copy.content = f->content;
    s_.set_content(copy, blob);
    *f = std::move(copy);
    // Lets upload_chunk find the file again when the client repeats a request after the session is
    // done.
    if (ses) ses->file_id = f->id;
    return send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields.empty() ? "kind,id,name,mimeType" : fields));
  }
  DriveFile f;
  // These defaults are set before the metadata is applied, so they must stay ahead of apply_meta.
  f.id = s_.new_id("F");
  f.name = "Untitled";
  f.mimeType = media_type.empty() ? "application/octet-stream" : media_type;
  f.parents = {s_.root};
  if (!apply_meta(c, f, meta, true)) {
    fs::remove(blob.path);
    return;
  }
  s_.set_content(f, blob);
  // f has been moved from after this, so the id and the reply are taken from the stored file.
  const DriveFile& in = s_.insert(std::move(f));
  if (ses) ses->file_id = in.id;
  send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields.empty() ? "kind,id,name,mimeType" : fields));
}

void Server::range_reply(Ctx& c, uint64_t received) {
  c.res.status = 308;
  // The end of the range is inclusive: 10 bytes received give "bytes=0-9". With nothing received
  // there is no such range, and 0 - 1 would wrap around, so the header is left out.
  if (received > 0) c.res.set_header("Range", "bytes=0-" + std::to_string(received - 1));
  c.res.set_content("", "text/plain");
}

// Serves both chunks and status queries of one session. Bytes go to the session's file at their
// stated offset, and the chunk that completes the total turns the file into a Drive file through
// finish_upload.
void Server::upload_chunk(Ctx& c) {
  // The shared pointer keeps the session alive once s_.mu is released, so the body can be read
  // without holding up the whole server.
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
  // Lets one request at a time work on a session. s_.mu is taken after write_mu further down; code
  // that took them in the opposite order could deadlock.
  std::lock_guard wl(ses->write_mu);
  // A "*" leaves the total open. The first number named fixes it, and later ones must agree.
  if (total_s != "*") {
    uint64_t total = std::stoull(total_s);
    if (ses->total_known && total != ses->total)
      return send_error(c, 400, "Content-Range total does not match the upload size.", "badRequest");
    ses->total = total;
    ses->total_known = true;
  }
  // Takes s_.mu itself, so call it only where that lock is not held. It looks the file up anew and
  // thus shows its present state, or not_found if it has gone.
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
  // A client that missed the final reply may send its last chunk again. It gets the file, and
  // nothing is written, since the session's bytes now belong to that file.
  if (ses->done) {
    drain(c);
    if (c.cut) return;
    return finished_reply();
  }
  // A chunk may start before the received end and overwrite, but not after it, which would leave a
  // hole. With a total of 200 the last index is at most 199. A range that does not fit is answered
  // with what is stored, so the client can resume from there.
  if (first > ses->received || last < first || (ses->total_known && last >= ses->total)) {
    drain(c);
    if (c.cut) return;
    return range_reply(c, ses->received);
  }
  // Opened without O_TRUNC, as the earlier chunks must survive.
  int fd = ::open(ses->path.c_str(), O_WRONLY);
  if (fd < 0) return send_error(c, 500, "storage");
  uint64_t pos = first;
  GatheredWriter out(fd, first);
  bool whole = read_body(c, [&](const char* d, size_t n) {
    // Refuses a piece that would run past the announced end: the range 0-9 allows pos to reach 10
    // and no further.
    if (pos + n > last + 1) return false;
    pos += n;
    return out.add(d, n);
  });
  if (!out.flush()) whole = false;
  // The lower of the two positions is used, so received does not run ahead of the writer. It also
  // never goes back: with 100 bytes received, resending 50-79 leaves it at 100.
  pos = std::min(pos, out.at());
  ::close(fd);
  // What arrived stays stored, even when the connection broke mid-chunk.
  ses->received = std::max(ses->received, pos);
  if (!whole) return;
  // The bytes that did arrive are already counted in received, so a status query after this error
  // reports them.
  if (pos != last + 1) return send_error(c, 400, "The chunk is shorter than its Content-Range.", "badRequest");
  // An upload with an unknown total cannot complete here; it goes on getting 308 until a chunk
  // names the total.
  if (ses->total_known && ses->received >= ses->total) {
    ::truncate(ses->path.c_str(), static_cast<off_t>(ses->total));
    Blob blob = Blob::of_file(ses->path);
    std::lock_guard lk(s_.mu);
    // The type in the session's metadata wins over the one from the X-Upload-Content-Type header.
    std::string mime = ses->meta.value("mimeType", ses->mime);
    finish_upload(c, ses->existing, ses->meta, mime, blob, ses->fields, ses.get());
    // finish_upload returns nothing, so the reply's status tells whether it succeeded. By then it
    // has set file_id, which finished_reply needs.
    ses->done = c.res.status == 200;
    return;
  }
  range_reply(c, ses->received);
}

// First of two steps: stores the bytes and answers with a token as plain text. No media item
// exists until batch_create is given that token.
void Server::photos_upload(Ctx& c) {
  Blob blob;
  {
    std::lock_guard lk(s_.mu);
    blob.path = s_.new_blob();
  }
  if (!body_to_blob(c, blob)) {
    fs::remove(blob.path);
    return;
  }
  const uint64_t n = blob.size;
  if (n == 0) {
    fs::remove(blob.path);
    return send_error(c, 400, "No content.", "badRequest");
  }
  std::lock_guard lk(s_.mu);
  PhotoUpload u;
  // The shared counter makes each token distinct, even for two uploads of the same bytes.
  u.token = "upl" + std::to_string(s_.next++) + "-CAIS" + std::to_string(n);
  u.mimeType = c.req.get_header_value("X-Goog-Upload-Content-Type");
  u.size = n;
  u.md5 = blob.md5;
  u.content = blob.path;
  s_.uploads[u.token] = u;
  c.res.status = 200;
  c.res.set_content(u.token, "text/plain");
}

json Server::album_json(const PhotoAlbum& a, const std::string& host) const {
  json j = {{"id", a.id}, {"title", a.title}, {"productUrl", "http://" + host + "/album/" + a.id}, {"isWriteable", a.app_created}};
  // The count is sent as a string, and an empty album has no such field at all.
  if (!a.items.empty()) j["mediaItemsCount"] = std::to_string(a.items.size());
  return j;
}

void Server::create_album(Ctx& c) {
  json b;
  if (!parse_body(c, b)) return;
  // A missing title yields null here, which is not a string, so it is refused like a title of the
  // wrong type.
  if (!b.contains("album") || !b["album"].is_object() || !b["album"].value("title", json()).is_string())
    return send_error(c, 400, "Invalid album.", "invalidArgument");
  std::lock_guard lk(s_.mu);
  PhotoAlbum a;
  a.id = s_.new_id("AL");
  a.title = b["album"]["title"];
  s_.albums[a.id] = a;
  // Keeps the order of creation, which list_albums pages through.
  s_.album_order.push_back(a.id);
  send_json(c, 200, album_json(a, c.host()));
}

void Server::list_albums(Ctx& c) {
  size_t page = 20;
  // Out-of-range sizes are adjusted, not refused: 0 becomes 1 and 500 becomes 50.
  if (c.req.has_param("pageSize")) page = std::clamp<size_t>(std::stoul(c.param("pageSize")), 1, 50);
  bool app_only = c.param("excludeNonAppCreatedData") == "true";
  std::lock_guard lk(s_.mu);
  // The pointers lead into s_.albums, so they may be used only while the lock is held.
  std::vector<const PhotoAlbum*> hits;
  for (const auto& id : s_.album_order) {
    const auto& a = s_.albums.at(id);
    if (!app_only || a.app_created) hits.push_back(&a);
  }
  size_t offset = 0;
  std::string token = c.param("pageToken");
  if (!token.empty()) {
    // The token stays in the map after use, so a client can ask for the same page again. Its
    // offset counts albums after the filter, so the filter should stay the same from page to page.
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
  // With 45 albums and a page of 20, the offsets are 0, 20 and 40. At 40 the sum is 60, past the
  // end, so the last page carries no token.
  if (offset + page < hits.size()) {
    std::string t = "ap" + std::to_string(s_.next++) + "=";
    s_.page_tokens[t] = offset + page;
    j["nextPageToken"] = t;
  }
  send_json(c, 200, j);
}

void Server::batch_create(Ctx& c) {
  json b;
  if (!parse_body(c, b)) return;
  if (!b.contains("newMediaItems") || !b["newMediaItems"].is_array() || b["newMediaItems"].empty())
    return send_error(c, 400, "Request must contain new media items.", "invalidArgument");
  if (b["newMediaItems"].size() > 50)
    return send_error(c, 400, "Request must contain less than 50 items.", "invalidArgument");
  std::lock_guard lk(s_.mu);
  std::string album = b.value("albumId", "");
  if (!album.empty()) {
    // Checked before the loop, so a bad album refuses the whole request with no item created and
    // no token used up.
    auto it = s_.albums.find(album);
    if (it == s_.albums.end() || !it->second.app_created)
      return send_error(c, 400, "Request contains an invalid album id.", "invalidArgument");
  }
  json results = json::array();
  // Items succeed or fail one by one: a bad one adds an error entry and the loop goes on. Results
  // keep the order of the request, and the reply is 200 even when some failed.
  for (const auto& e : b["newMediaItems"]) {
    std::string tok = e.value("/simpleMediaItem/uploadToken"_json_pointer, "");
    std::string name = e.value("/simpleMediaItem/fileName"_json_pointer, "");
    auto it = s_.uploads.find(tok);
    if (it == s_.uploads.end() || s_.refused_media_names.contains(name)) {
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
    // A token works once. Its bytes are dropped and only size, digest and type live on in the
    // item, which is why they are copied before erase() makes the iterator invalid. The same token
    // twice in one batch fails the second time.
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

void Server::get_album(Ctx& c, const std::string& id) {
  std::lock_guard lk(s_.mu);
  auto it = s_.albums.find(id);
  if (it == s_.albums.end()) return send_error(c, 404, "Requested entity was not found.", "notFound");
  send_json(c, 200, album_json(it->second, c.host()));
}

void Server::search_media(Ctx& c) {
  json b;
  if (!parse_body(c, b)) return;
  std::string album = b.value("albumId", "");
  if (album.empty()) return send_error(c, 400, "An album id is required.", "invalidArgument");
  size_t page = 25;
  // Only a non-negative whole number counts; a negative number or a string leaves the default of
  // 25.
  if (b.contains("pageSize") && b["pageSize"].is_number_unsigned()) page = std::clamp<size_t>(b["pageSize"].get<size_t>(), 1, 100);
  std::lock_guard lk(s_.mu);
  auto it = s_.albums.find(album);
  if (it == s_.albums.end()) return send_error(c, 400, "Request contains an invalid album id.", "invalidArgument");
  const auto& items = it->second.items;
  size_t offset = 0;
  std::string token = b.value("pageToken", "");
  if (!token.empty()) {
    auto t = s_.page_tokens.find(token);
    if (t == s_.page_tokens.end()) return send_error(c, 400, "Invalid page token.", "invalidArgument");
    offset = t->second;
  }
  json j = json::object();
  if (offset < items.size()) {
    json arr = json::array();
    for (size_t i = offset; i < items.size() && i < offset + page; ++i) {
      // at() relies on each id in an album having its entry in s_.media; batch_create keeps to
      // this by storing the item before listing it.
      const MediaItem& mi = s_.media.at(items[i]);
      arr.push_back({{"id", mi.id}, {"filename", mi.filename}, {"mimeType", mi.mimeType}});
    }
    j["mediaItems"] = arr;
  }
  if (offset + page < items.size()) {
    std::string t = "mp" + std::to_string(s_.next++) + "=";
    // The token stands for an offset alone, so the client must send albumId again with each page.
    s_.page_tokens[t] = offset + page;
    j["nextPageToken"] = t;
  }
  send_json(c, 200, j);
}

}  // namespace vel::fakes::drive_detail
