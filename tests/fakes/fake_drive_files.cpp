// Drive items: listing, metadata, contents, exports, copies and permissions.
#include <algorithm>
#include <fstream>

#include "fake_drive_server.h"

namespace vel::fakes::drive_detail {

// Usage is summed afresh from the sizes of the items in s_.files at each call. Trashed items still
// count until they are removed, and folders add nothing as their size stays 0.
void Server::about(Ctx& c) {
  std::lock_guard lk(s_.mu);
  uint64_t usage = 0;
  for (const auto& [k, f] : s_.files) usage += f.size;
  json j = {{"kind", "drive#about"},
            {"storageQuota",
             {{"limit", std::to_string(s_.quota_limit)},
              {"usage", std::to_string(usage)},
              {"usageInDrive", std::to_string(usage)}}}};
  // A quota_limit of 0 stands for no limit, which the reply shows by leaving the member out rather
  // than by sending "0".
  if (s_.quota_limit == 0) j["storageQuota"].erase("limit");
  send_json(c, 200, drive_query::select_fields(j, c.param("fields")));
}

// Cuts one page out of the hits, which must arrive in creation order: both the unsorted shortcut
// and the tie-break rest on it. The result holds pointers into the stored items, so the caller
// needs s_.mu until it has copied them.
std::vector<const DriveFile*> Server::page_of(const std::vector<const DriveFile*>& hits, const std::string& order_by,
                                              size_t offset, size_t count) {
  // Every page of a listing orders all its hits again, so only the page itself is sorted (the rest
  // is only partitioned around it); the keys are read once, the names lower-cased once per item,
  // and a comparison allocates nothing. The creation order breaks ties.
  enum class By { Folder, Name, Modified, Created };
  struct Key {
    By by;
    bool desc;
  };
  std::vector<Key> keys;
  // Each comma-separated part is a key with an optional "desc" after a space: "folder,name desc"
  // gives Folder ascending, then Name descending. Parts with an unknown key are skipped without an
  // error.
  for (auto key : split(order_by, ',')) {
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    bool desc = false;
    if (auto sp = key.find(' '); sp != std::string::npos) {
      desc = key.substr(sp + 1) == "desc";
      key = key.substr(0, sp);
    }
    if (key == "folder") keys.push_back({By::Folder, desc});
    else if (key == "name" || key == "name_natural") keys.push_back({By::Name, desc});
    else if (key == "modifiedTime") keys.push_back({By::Modified, desc});
    else if (key == "createdTime") keys.push_back({By::Created, desc});
  }
  // Clamping comes before any iterator arithmetic. With 120 hits, offset 100 and count 50 leave a
  // count of 20; an offset past the end gives an empty page.
  offset = std::min(offset, hits.size());
  count = std::min(count, hits.size() - offset);
  if (keys.empty()) return {hits.begin() + long(offset), hits.begin() + long(offset + count)};
  struct Row {
    const DriveFile* f;
    size_t seq;
    bool folder;
    std::string lname;
  };
  std::vector<Row> rows;
  rows.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    Row r{hits[i], i, hits[i]->is_folder(), hits[i]->name};
    std::transform(r.lname.begin(), r.lname.end(), r.lname.begin(), ::tolower);
    rows.push_back(std::move(r));
  }
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // Compares two rows key by key, and the first key that differs decides.
  auto before = [&](const Row* a, const Row* b) {
    for (const auto& k : keys) {
      int cmp = 0;
      switch (k.by) {
        // The flags are negated because false sorts before true, so folders come first unless desc
        // is set.
        case By::Folder: cmp = three_way(!a->folder, !b->folder); break;
        case By::Name: cmp = a->lname.compare(b->lname); break;
        case By::Modified: cmp = three_way(a->f->modified_ms, b->f->modified_ms); break;
        case By::Created: cmp = three_way(a->f->created_ms, b->f->created_ms); break;
      }
      if (cmp != 0) return k.desc ? cmp > 0 : cmp < 0;
    }
    // Since seq differs between any two rows, no two compare equal. Equal names therefore keep the
    // same order in each request, and an item cannot slip between two pages of unchanged hits.
    // desc does not turn this order round.
    return a->seq < b->seq;
  };
  // The selection moves pointers, not rows with their strings. rows must not grow after this
  // point, or the pointers would dangle.
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  auto first = order.begin() + long(offset), last = first + long(count);
  // The first call leaves the offset smallest rows ahead of first; the second, working on the
  // remainder, gathers the next count rows between first and last. With offset 100 and count 50,
  // positions 100 to 149 then hold the right rows in any order, and the sort puts just those in
  // order.
  std::nth_element(order.begin(), first, order.end(), before);
  std::nth_element(first, last, order.end(), before);
  std::sort(first, last, before);
  std::vector<const DriveFile*> out;
  out.reserve(count);
  for (auto it = first; it != last; ++it) out.push_back((*it)->f);
  return out;
}

// The whole hit list is worked out again for each page, so a client has to repeat q and orderBy
// along with its pageToken; the token carries an offset and nothing else.
void Server::list(Ctx& c) {
  std::string q = c.param("q"), order_by = c.param("orderBy"), token = c.param("pageToken");
  size_t page = 100;
  if (c.req.has_param("pageSize")) page = std::clamp<size_t>(std::stoul(c.param("pageSize")), 1, 1000);
  std::string fields = c.param("fields");
  if (fields.empty()) fields = "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)";
  std::string err;
  // The query is compiled before the lock is taken, so a text that cannot be read is refused
  // without touching the state.
  auto query = drive_query::Query::compile(q, &err);
  if (!query) return send_error(c, 400, "Invalid Value: " + err, "invalid");
  auto members = drive_query::selected_members(fields, "files");
  std::string host = c.host();
  json j = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
  std::vector<DriveFile> listed;
  {
    std::lock_guard lk(s_.mu);
    std::vector<const DriveFile*> hits;
    for (const DriveFile* f : s_.order) {
      if (f->id == s_.root) continue;
      // A query can compile and still fail when tried on an item, so err is looked at after each
      // match and not just the returned flag.
      bool ok = query->matches(*f, s_.root, &err);
      if (!err.empty()) return send_error(c, 400, "Invalid Value: " + err, "invalid");
      if (ok) hits.push_back(f);
    }
    size_t offset = 0;
    if (!token.empty()) {
      auto it = s_.page_tokens.find(token);
      // A token this server did not hand out gets a 400, not a restart from the first page. Tokens
      // are not used up here, so a retried request finds the same page again.
      if (it == s_.page_tokens.end()) return send_error(c, 400, "Invalid Value", "invalid");
      offset = it->second;
    }
    auto shown = page_of(hits, order_by, offset, page);
    listed.reserve(shown.size());
    // Whole items are copied, not pointers, because another request may change or remove them once
    // the lock is gone.
    for (const DriveFile* f : shown) listed.push_back(*f);
    // A token is given just when hits remain. With 250 hits and a page size of 100 the pages start
    // at 0, 100 and 200; the last gets no token as 300 is not below 250.
    if (offset + page < hits.size()) {
      std::string t = "pt" + std::to_string(s_.next++) + "-" + std::to_string(offset + page);
      s_.page_tokens[t] = offset + page;
      j["nextPageToken"] = t;
    }
  }
  // The reply is built and written out from copies after the state is let go: folder listings
  // asked in parallel (as a walk does) are not served one at a time. Built in place, with only
  // the members the reply keeps: a listing of thousands of items is what the listing benchmarks
  // time.
  json& files = j["files"] = json::array();
  // A null pointer asks file_json for all members. The set belongs to members, which therefore has
  // to outlive the loop.
  const std::set<std::string>* only = members ? &*members : nullptr;
  for (const DriveFile& f : listed) files.push_back(s_.file_json(f, host, only));
  send_json(c, 200, drive_query::select_fields(std::move(j), fields));
}

std::string Server::fields_or_default(Ctx& c) {
  std::string f = c.param("fields");
  return f.empty() ? "kind,id,name,mimeType" : f;
}

// Reads the request body as a JSON object; an empty body counts as an empty object, so a create
// without one gets the defaults. On false the caller just returns. The handlers here call it
// before taking s_.mu, so a body that arrives slowly does not block other requests.
bool Server::parse_body(Ctx& c, json& out) {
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
bool Server::apply_meta(Ctx& c, DriveFile& f, const json& meta, bool creating) {
  // The members are written to f one after another, so a failure can leave f half changed. Callers
  // pass a new item or a copy, never the stored one, and drop it on false. They also hold s_.mu,
  // as the id and parent checks read the shared state.
  if (meta.contains("name")) {
    if (!meta["name"].is_string()) return send_error(c, 400, "Invalid value for name", "invalid"), false;
    f.name = meta["name"];
  }
  // On an update a mimeType is ignored rather than refused. Wrongly typed values here and in the
  // three flags below are passed over as well.
  if (meta.contains("mimeType") && meta["mimeType"].is_string() && creating) f.mimeType = meta["mimeType"];
  if (meta.contains("starred") && meta["starred"].is_boolean()) f.starred = meta["starred"];
  if (meta.contains("trashed") && meta["trashed"].is_boolean()) f.trashed = meta["trashed"];
  if (meta.contains("copyRequiresWriterPermission") && meta["copyRequiresWriterPermission"].is_boolean())
    f.copy_requires_writer = meta["copyRequiresWriterPermission"];
  if (meta.contains("modifiedTime")) {
    // A value that is not a string becomes nullopt and so ends in the same 400 as a text that does
    // not parse.
    auto ms = meta["modifiedTime"].is_string() ? drive_query::parse_rfc3339_ms(meta["modifiedTime"]) : std::nullopt;
    if (!ms) return send_error(c, 400, "Invalid value for modifiedTime", "invalid"), false;
    f.modified_ms = *ms;
  } else if (!creating) {
    f.modified_ms = now_ms();
  }
  // An id may be chosen at creation alone, and check_new_id must accept it before it replaces the
  // one the caller has already set.
  if (meta.contains("id")) {
    if (!creating) return send_error(c, 403, "The id field is not writable.", "fieldNotWritable"), false;
    if (!check_new_id(c, meta)) return false;
    f.id = meta["id"].get<std::string>();
  }
  if (meta.contains("parents")) {
    if (!creating)
      return send_error(c, 403,
                        "The parents field is not directly writable in update requests. Use the addParents and "
                        "removeParents parameters instead.",
                        "fieldNotWritable"),
             false;
    // Exactly one parent is accepted. It has to exist and be a folder, and the resolved id is what
    // gets stored, while the error names the id as it was sent.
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

// The defaults are filled in first and apply_meta then overrides what the request names, so an
// empty body gives an "Untitled" binary file in the root.
void Server::create(Ctx& c) {
  json meta;
  if (!parse_body(c, meta)) return;
  std::lock_guard lk(s_.mu);
  DriveFile f;
  f.id = s_.new_id("F");
  f.name = "Untitled";
  f.mimeType = "application/octet-stream";
  f.parents = {s_.root};
  if (!apply_meta(c, f, meta, true)) return;
  // Folders and Google-native items have no bytes and keep an empty content path. Any other item
  // gets a blob, made on disk as an empty file before set_content is given its path.
  if (!f.is_folder() && !f.is_google_type()) {
    f.content = s_.new_blob();
    std::ofstream(f.content, std::ios::binary).flush();
    s_.set_content(f, f.content);
  }
  // f is moved from here, so the reply is built from the stored item that insert returns.
  const DriveFile& in = s_.insert(std::move(f));
  send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields_or_default(c)));
}

// Checks a client-chosen id; true also when none was sent. An id that generate_ids did not hand
// out gives 400. One that was handed out but already names an item gives 409, which tells a client
// repeating a create that its first try went through.
bool Server::check_new_id(Ctx& c, const json& meta) {
  if (!meta.contains("id")) return true;
  if (!meta["id"].is_string() || !s_.generated.contains(meta["id"].get<std::string>()))
    return send_error(c, 400, "The provided file ID is not usable.", "fileIdNotUsable"), false;
  if (s_.files.contains(meta["id"].get<std::string>()))
    return send_error(c, 409, "A file already exists with the provided ID.", "duplicate"), false;
  return true;
}

void Server::generate_ids(Ctx& c) {
  std::string count_s = c.param("count"), space = c.param("space"), type = c.param("type");
  // Text that does not start with a number reads as 0 and is then caught by the range check below.
  // The scripted refusal is tested first, so it wins over bad parameters.
  uint64_t count = count_s.empty() ? 10 : std::strtoull(count_s.c_str(), nullptr, 10);
  std::lock_guard lk(s_.mu);
  if (s_.refuse_generate)
    return send_error(c, 403, "The user does not have sufficient permissions for this operation.", "insufficientPermissions");
  if (count < 1 || count > 1000) return send_error(c, 400, "Invalid value for count.", "invalid");
  if (!space.empty() && space != "drive") return send_error(c, 400, "Invalid value for space.", "invalid");
  if (!type.empty() && type != "files") return send_error(c, 400, "Invalid value for type.", "invalid");
  json ids = json::array();
  for (uint64_t i = 0; i < count; ++i) {
    std::string id = s_.new_id("G");
    // Remembering the id is what lets check_new_id accept it in a later create or copy.
    s_.generated.insert(id);
    ids.push_back(std::move(id));
  }
  send_json(c, 200, {{"kind", "drive#generatedIds"}, {"space", "drive"}, {"ids", std::move(ids)}});
}

void Server::get(Ctx& c, const std::string& id) {
  // The hand-over comes before the lock because media takes s_.mu itself.
  if (c.param("alt") == "media") return media(c, id);
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  if (!f) return not_found(c, id);
  send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields_or_default(c)));
}

// Sets up a streamed reply. The bytes go out after this function has returned, from the callback
// below, which uses nothing of c or s_; what it needs is captured by value.
void Server::serve_file(Ctx& c, const fs::path& path, uint64_t size, const std::string& mime) {
  // Copied, since the callback outlives c.
  std::optional<Fault> fault = c.fault;
  c.streamed = true;
  int lp = c.req.local_port, rp = c.req.remote_port;
  // Opened once for the whole reply and read in large pieces straight into an uninitialised
  // buffer: a parallel benchmark must measure the client, not this server's reads.
  struct Source {
    int fd = -1;
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    size_t holds_done = 0;
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Shared because httplib keeps the callback as a std::function, which must be copyable. The
  // descriptor closes when the last copy goes, also after a broken transfer.
  auto src = std::make_shared<Source>();
  src->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A scripted fault keeps the 64 KiB pieces its timing and cut points are written for.
  src->cap = static_cast<size_t>(std::min<uint64_t>(size, fault ? 64 * 1024 : 256 * 1024));
  src->buf.reset(new char[src->cap]);
  c.res.status = 200;
  c.res.set_content_provider(
      static_cast<size_t>(size), mime,
      [src, fault, lp, rp](size_t offset, size_t length, httplib::DataSink& sink) {
        // Returning false tells httplib to give up the transfer. A failed open shows up here, as
        // does a read that yields nothing.
        if (src->fd < 0) return false;
        size_t want = std::min(length, src->cap);
        // Reading at the given offset keeps no file position, so a ranged request that starts
        // mid-file works too. A short read is fine: n bytes are sent and httplib asks again from
        // there.
        ssize_t n = ::pread(src->fd, src->buf.get(), want, static_cast<off_t>(offset));
        if (n <= 0) return false;
        const char* data = src->buf.get();
        if (fault && fault->kind == Fault::Kind::SlowResponse) std::this_thread::sleep_for(fault->delay);
        if (fault && fault->kind == Fault::Kind::HoldResponse) {
          // Up to each hold point inside this piece, then its wait.
          size_t sent = 0;
          // holds_done lives in Source, so a hold that ran in one piece does not run again in the
          // next. A hold on the exact end of a piece falls to the next piece, where it runs before
          // the first byte.
          while (src->holds_done < fault->holds.size() &&
                 fault->holds[src->holds_done].at < offset + static_cast<size_t>(n)) {
            // Turns the file position into one inside this piece. For a piece at 65536 and a hold
            // at 70000, 4464 bytes go out, the wait runs, and the other 61072 follow. A hold
            // before the piece, as in a ranged request, is raised to 0 and waits at once.
            size_t at = std::max<size_t>(static_cast<size_t>(fault->holds[src->holds_done].at), offset) - offset;
            if (at > sent && !sink.write(data + sent, at - sent)) return false;
            // A hold placed earlier than the one before it must not move sent back, or bytes would
            // go out twice.
            sent = std::max(sent, at);
            if (fault->holds[src->holds_done].wait) fault->holds[src->holds_done].wait();
            ++src->holds_done;
          }
          return sent == static_cast<size_t>(n) || sink.write(data + sent, static_cast<size_t>(n) - sent);
        }
        // The cut point is a position in the file. With after_bytes 100000 the first 64 KiB piece
        // passes whole; the second would reach 131072, so 34464 bytes of it are sent and the
        // connection is cut. A cut point at or past the file's end does not fire.
        if (fault && fault->kind == Fault::Kind::CutResponse && offset + static_cast<size_t>(n) > fault->after_bytes) {
          size_t room = fault->after_bytes > offset ? fault->after_bytes - offset : 0;
          if (room) sink.write(data, room);
          // The callback has no request at hand, so one is made with just the two ports saved
          // earlier for cut_connection.
          httplib::Request r;
          r.local_port = lp;
          r.remote_port = rp;
          cut_connection(r);
          return false;
        }
        return sink.write(data, static_cast<size_t>(n));
      });
}

// The lock covers just the lookup and the copying of path, size and type. Streaming runs without
// it, so a slow or held download does not stall other requests.
void Server::media(Ctx& c, const std::string& id) {
  fs::path path;
  uint64_t size = 0;
  std::string mime;
  {
    std::lock_guard lk(s_.mu);
    DriveFile* f = s_.find(id);
    if (!f) return not_found(c, id);
    // Folders are refused here too, as their type has the same prefix.
    if (f->is_google_type())
      return send_error(c, 403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                        "fileNotDownloadable");
    path = f->content;
    size = f->size;
    mime = f->mimeType;
  }
  // An empty file is answered directly, since the callback in serve_file treats a read of no bytes
  // as a failure.
  if (size == 0) {
    c.res.status = 200;
    c.res.set_content("", mime);
    return;
  }
  serve_file(c, path, size, mime);
}

void Server::export_doc(Ctx& c, const std::string& id) {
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
    // The requested type is written into the text, so a test can tell which export it got: an item
    // named "Plan" exported as text/plain ends in "[Plan as text/plain]".
    text = f->export_text + "\n[" + f->name + " as " + mime + "]\n";
  }
  c.res.status = 200;
  c.res.set_content(text, mime);
}

void Server::update(Ctx& c, const std::string& id) {
  json meta;
  if (!parse_body(c, meta)) return;
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  if (!f) return not_found(c, id);
  // All changes go to a copy that replaces the item once every check has passed. An unknown parent
  // in addParents thus leaves the name, flags and parents as they were.
  DriveFile copy = *f;
  if (!apply_meta(c, copy, meta, false)) return;
  std::string add = c.param("addParents"), rm = c.param("removeParents");
  // Removals run before additions, so a parent named in both lists stays. Removing a parent the
  // item does not have changes nothing, while adding an unknown one is a 404.
  if (!rm.empty())
    for (const auto& r : split(rm, ','))
      copy.parents.erase(std::remove(copy.parents.begin(), copy.parents.end(), s_.resolve(r)), copy.parents.end());
  if (!add.empty()) {
    for (const auto& a : split(add, ',')) {
      DriveFile* pf = s_.find(a);
      if (!pf) return not_found(c, a);
      // A parent already present is not added twice.
      if (std::find(copy.parents.begin(), copy.parents.end(), pf->id) == copy.parents.end())
        copy.parents.push_back(pf->id);
    }
  }
  *f = std::move(copy);
  send_json(c, 200, drive_query::select_fields(s_.file_json(*f, c.host()), fields_or_default(c)));
}

void Server::remove(Ctx& c, const std::string& id) {
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  // The root answers as if it did not exist, so the tree cannot lose its top.
  if (!f || f->id == s_.root) return not_found(c, id);
  s_.remove_tree(f->id);
  c.res.status = 204;
}

void Server::empty_trash(Ctx& c) {
  std::lock_guard lk(s_.mu);
  // The ids are gathered first so that s_.files is not changed while the loop walks it.
  std::vector<std::string> gone;
  for (const auto& [k, f] : s_.files)
    if (f.trashed) gone.push_back(k);
  for (const auto& k : gone) s_.remove_tree(k);
  c.res.status = 204;
}

// The copy takes name, type, parents and export text from the source, each open to an override by
// the request except the text. Stars, trash state and permissions are not carried over.
void Server::copy(Ctx& c, const std::string& id) {
  json meta;
  if (!parse_body(c, meta)) return;
  std::lock_guard lk(s_.mu);
  DriveFile* src = s_.find(id);
  if (!src) return not_found(c, id);
  if (src->is_folder()) return send_error(c, 403, "This file cannot be copied by the user.", "cannotCopyFile");
  // Tested before apply_meta, so even an id from generate_ids is refused for a Google-native item.
  if (src->is_google_type() && meta.contains("id"))
    return send_error(c, 400, "The provided file ID is not usable.", "fileIdNotUsable");
  DriveFile f;
  f.id = s_.new_id("F");
  f.name = "Copy of " + src->name;
  f.mimeType = src->mimeType;
  f.parents = src->parents;
  f.export_text = src->export_text;
  f.modified_ms = now_ms();
  // Runs before the blob is made, so a refused request leaves no stray file on disk.
  if (!apply_meta(c, f, meta, true)) return;
  if (!src->content.empty()) {
    fs::path blob = s_.new_blob();
    // The copy gets a blob of its own, so the two items do not share bytes on disk. Size and md5
    // are taken over without being worked out again.
    fs::copy_file(src->content, blob);
    f.content = blob;
    f.size = src->size;
    f.md5 = src->md5;
  }
  const DriveFile& in = s_.insert(std::move(f));
  send_json(c, 200, drive_query::select_fields(s_.file_json(in, c.host()), fields_or_default(c)));
}

// "owner" is not in the list, so neither create_perm nor update_perm can grant ownership.
bool Server::good_role(const std::string& r) {
  return r == "reader" || r == "commenter" || r == "writer" || r == "fileOrganizer" || r == "organizer";
}

void Server::list_perms(Ctx& c, const std::string& id) {
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  if (!f) return not_found(c, id);
  // Without a set page size, one more than the number of permissions makes everything fit and no
  // token is given; pageSize is then ignored.
  size_t page = s_.perm_page ? s_.perm_page : f->perms.size() + 1;
  // The client can lower the page size but not raise it. With perm_page 2, five permissions and a
  // pageSize of 100, the pages start at 0, 2 and 4.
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

void Server::create_perm(Ctx& c, const std::string& id) {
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
    // The id is fixed, so a file has one link permission at most through this path, and a repeated
    // request changes its role.
    for (auto& e : f->perms)
      if (e.id == p.id) {
        e.role = p.role;
        return send_json(c, 200, s_.perm_json(e));
      }
  } else if (p.type == "user" || p.type == "group") {
    p.emailAddress = b.value("emailAddress", "");
    if (p.emailAddress.find('@') == std::string::npos)
      return send_error(c, 400, "Bad Request. User message: \"Không có địa chỉ email.\"", "invalidSharingRequest");
    // As Drive: the invited are mailed unless told not to, and a person keeps one permission, which
    // an invitation with another role changes.
    if (c.param("sendNotificationEmail") != "false")
      s_.invite_mails.push_back({id, p.emailAddress, p.role, c.param("emailMessage")});
    for (auto& e : f->perms)
      if (e.type == p.type && e.emailAddress == p.emailAddress && e.role != "owner") {
        e.role = p.role;
        return send_json(c, 200, s_.perm_json(e));
      }
    // The number comes from the counter that also feeds the page tokens, so it is not handed out
    // twice.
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

void Server::update_perm(Ctx& c, const std::string& id, const std::string& pid) {
  json b;
  if (!parse_body(c, b)) return;
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  if (!f) return not_found(c, id);
  for (auto& p : f->perms) {
    // The permission is looked up before the role is checked, so an unknown id gives 404 even with
    // a bad role, and a bad role leaves the old one in place.
    if (p.id != pid) continue;
    std::string role = b.value("role", "");
    if (!good_role(role)) return send_error(c, 400, "Invalid role", "invalid");
    p.role = role;
    return send_json(c, 200, s_.perm_json(p));
  }
  send_error(c, 404, "Permission not found: " + pid + ".", "notFound");
}

void Server::delete_perm(Ctx& c, const std::string& id, const std::string& pid) {
  std::lock_guard lk(s_.mu);
  DriveFile* f = s_.find(id);
  if (!f) return not_found(c, id);
  auto it = std::find_if(f->perms.begin(), f->perms.end(), [&](const DrivePerm& p) { return p.id == pid; });
  // Deleting the same permission twice gives 204 and then 404.
  if (it == f->perms.end()) return send_error(c, 404, "Permission not found: " + pid + ".", "notFound");
  f->perms.erase(it);
  c.res.status = 204;
}

}  // namespace vel::fakes::drive_detail
