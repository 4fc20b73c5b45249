#include "photos.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "beneath.h"
#include "google_text.h"
#include "mime.h"
#include "rt/cancel.h"
#include "text.h"

namespace vel::google {

using nlohmann::json;

namespace {

constexpr auto kUploadTimeout = std::chrono::seconds(1800);

constexpr int kAlbumCreateRounds = 3;
// Pages of an album's items read to settle one batch, at most (Google holds up to 20000 items in
// an album, 100 to a page).
constexpr int kSearchPagesMax = 201;

Result<json> call(const GoogleClient& c, const BuildFn& build) {
  auto res = send_with_retry(c, build);
  if (!res) return std::unexpected(res.error());
  return google_reply(*res);
}

// The album's item count as Google reports it now. `gone` (when given) tells an album that is no
// more (or never was) from one that could not be read.
Result<uint64_t> album_item_count(const GoogleClient& c, const std::string& album_id, bool* gone = nullptr) {
  if (gone) *gone = false;
  if (auto ok = check_id(album_id); !ok) {
    if (gone) *gone = true;
    return std::unexpected(ok.error());
  }
  auto res = send_with_retry(c, [&] { return plain_request("GET", c.photos_base + "/v1/albums/" + album_id); });
  if (!res) return std::unexpected(res.error());
  if (gone) *gone = res->status == 404;
  auto reply = google_reply(*res);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->contains("id")) return fail("Google Photos trả lời không đúng dạng");
  return reply->contains("mediaItemsCount") ? lenient_u64((*reply)["mediaItemsCount"]) : 0;
}

// The client a write goes out on once the cancel has been looked at. Its request is not cut by
// the cancel: once the body is out Google may carry it out all the same, and only its reply, or
// what Google holds after it, tells what was made. A wait before a further attempt still ends at
// the cancel, and so does the call.
GoogleClient uncut_client(const GoogleClient& c) {
  GoogleClient w = c;
  w.cancel.reset();
  if (c.cancel)
    w.waiter = [inner = c.waiter, cancel = *c.cancel](std::chrono::seconds d) {
      if (cancel.is_cancelled()) return false;
      const bool waited = inner ? inner(d) : rt::sleep_for(cancel, d);
      return waited && !cancel.is_cancelled();
    };
  return w;
}

bool cancelled(const GoogleClient& c) { return c.cancel && c.cancel->is_cancelled(); }

}  // namespace

// After a batch that may have made items without saying which: it made as many as the album's
// count grew since `before`, read just before the send, and Google appends a batch's items to
// the album, so they are the last that the search lists (also when the count holds items the
// search cannot list: those are never the newest). Nothing is taken when the growth is no
// count a batch of these names can have made, or when the listing is longer than is read. An
// error only when Google could not be read: the batch is then not settled at all.
Result<std::vector<bool>> photos_settle_batch(const GoogleClient& c, const std::string& album_id, uint64_t before,
                                              const std::vector<std::string>& names) {
  std::vector<bool> none(names.size(), false);
  bool gone = false;
  const auto after = album_item_count(c, album_id, &gone);
  // An album that is no more holds nothing of the batch that could be added twice.
  if (!after && gone) return none;
  if (!after) return std::unexpected(after.error());
  if (*after <= before || *after - before > names.size()) return none;
  const size_t m = size_t(*after - before);
  std::deque<std::string> last;
  std::string url = c.photos_base + "/v1/mediaItems:search";
  std::string token;
  for (int page = 0;; ++page) {
    if (page == kSearchPagesMax) return none;
    json body = {{"albumId", album_id}, {"pageSize", 100}};
    if (!token.empty()) body["pageToken"] = token;
    auto reply = call(c, [&] {
      http::Request r = json_request("POST", url, body);
      r.once = false;  // a read: safe to send again
      return r;
    });
    if (!reply) return std::unexpected(reply.error());
    if (!reply->is_object()) return fail("Google Photos trả lời không đúng dạng");
    if (reply->contains("mediaItems") && (*reply)["mediaItems"].is_array())
      for (const auto& e : (*reply)["mediaItems"]) {
        const bool named = e.is_object() && e.contains("filename") && e["filename"].is_string();
        last.push_back(named ? e["filename"].get<std::string>() : std::string());
        if (last.size() > m) last.pop_front();
      }
    token.clear();
    if (reply->contains("nextPageToken") && (*reply)["nextPageToken"].is_string())
      token = (*reply)["nextPageToken"].get<std::string>();
    if (token.empty()) break;
  }
  if (last.size() < m) return none;
  return owners_by_name(names, std::vector<std::string>(last.begin(), last.end()));
}

std::vector<bool> owners_by_name(const std::vector<std::string>& names, const std::vector<std::string>& last) {
  const size_t n = names.size(), m = last.size();
  std::vector<bool> owned(n, false);
  if (m == 0 || m > n) return owned;
  // The first and the last pair each item can stand for in any placing of `last` into `names`
  // in order; every pair of its name between the two can own it in some placing.
  std::vector<size_t> earliest(m), latest(m);
  for (size_t i = 0, j = 0; i < m; ++i, ++j) {
    while (j < n && names[j] != last[i]) ++j;
    if (j == n) return owned;  // an item that is none of these pairs: another write's
    earliest[i] = j;
  }
  for (size_t i = m, j = n; i-- > 0;) {
    while (names[--j] != last[i]) {
    }
    latest[i] = j;
  }
  for (size_t i = 0; i < m; ++i) {
    size_t could = 0;
    for (size_t j = earliest[i]; j <= latest[i]; ++j) could += names[j] == last[i];
    if (could == 1) owned[earliest[i]] = true;
  }
  return owned;
}

Result<std::string> photos_create_album(const GoogleClient& c, const std::string& title) {
  const std::string t = utf8_prefix(title, kAlbumTitleMax);
  json body = {{"album", {{"title", t}}}};
  std::string url = c.photos_base + "/v1/albums";
  // An album has no id of our choosing, so one whose reply is lost, or answered 5xx after it was
  // made, is known by its title: the albums of that title listed now are the ones it cannot be.
  // Album creates are rare enough for the listing.
  auto listed = photos_list_albums(c);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> before;
  for (const auto& a : *listed)
    if (a.title == t) before.insert(a.id);
  const GoogleClient w = uncut_client(c);
  std::optional<Error> refused;
  for (int round = 0; round < kAlbumCreateRounds; ++round) {
    if (round > 0 && !w.wait(std::chrono::seconds(1 << (round - 1)))) return fail(kCancelledText);
    if (cancelled(c)) return fail(kCancelledText);
    bool unsure = false;
    auto res = send_write(w, [&] { return json_request("POST", url, body); }, unsure);
    refused.reset();
    if (!unsure) {
      if (!res) return std::unexpected(res.error());
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      if (reply->is_object() && reply->contains("id") && (*reply)["id"].is_string()) return (*reply)["id"].get<std::string>();
      return fail("Không tạo được album");
    }
    auto after = photos_list_albums(w);
    if (!after) break;
    for (const auto& a : *after)
      if (a.title == t && !before.contains(a.id)) return a.id;
    // A 2xx whose head came says the album was made, whatever the listing shows yet.
    if (res && res->status >= 200 && res->status <= 299) break;
    // Not there: the create never reached Google or was refused, and sending it again makes no
    // second album.
    if (res) {
      auto reply = google_reply(*res);
      if (!reply) refused = reply.error();
    }
  }
  if (refused) return std::unexpected(*refused);
  return fail(fmt::format(fmt::runtime(kAlbumUnsureText), display_utf8(t)));
}

Result<std::string> photos_upload_bytes(const GoogleClient& c, const std::filesystem::path& path,
                                        std::atomic<uint64_t>& sent) {
  // The file is opened and checked before anything is sent; its bytes then stream from it on
  // every attempt, so a video of several GB costs no more memory than a photo. The open is
  // non-blocking and takes only a regular file: a FIFO or a device put in its place fails at once.
  struct stat sb {};
  auto in = open_regular(path, &sb);
  if (!in) {
    if (in.error().not_a_file()) return std::unexpected(not_a_file_error(path));
    return fail(fmt::format("{} (os error {})", std::strerror(in.error().err), in.error().err));
  }
  return photos_upload_fd(c, in->get(), path, static_cast<uint64_t>(sb.st_size), sent);
}

Result<std::string> photos_upload_fd(const GoogleClient& c, int fd, const std::filesystem::path& path, uint64_t size,
                                     std::atomic<uint64_t>& sent) {
  const std::string mime = mime_for_path(path);
  std::string url = c.photos_base + "/v1/uploads";
  auto res = send_with_retry(c, [&] {
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("X-Goog-Upload-Content-Type", mime);
    r.headers.emplace_back("X-Goog-Upload-Protocol", "raw");
    r.body = http::BodySource::from_fd(fd, path, 0, size);
    r.timeout = kUploadTimeout;
    return r;
  });
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299 || res->body.empty()) return std::unexpected(fatal_reply(*res));
  sent.fetch_add(size);
  return res->body;
}

Result<std::vector<bool>> photos_batch_create(const GoogleClient& c,
                                              const std::vector<std::pair<std::string, std::string>>& items,
                                              const std::optional<std::string>& album_id, bool* unsure,
                                              std::optional<uint64_t>* unsettled) {
  if (unsure) *unsure = false;
  if (unsettled) unsettled->reset();
  json entries = json::array();
  for (const auto& [token, name] : items)
    entries.push_back({{"simpleMediaItem", {{"fileName", name}, {"uploadToken", token}}}});
  json body = {{"newMediaItems", entries}};
  if (album_id) body["albumId"] = *album_id;
  std::string url = c.photos_base + "/v1/mediaItems:batchCreate";
  // Read just before the send: a count carried from an earlier batch is right only while nothing
  // else adds to the album, and a settle that starts from a wrong one takes other items for this
  // batch's, leaving photos out of the backup for good.
  std::optional<uint64_t> count_before;
  if (album_id) {
    auto count = album_item_count(c, *album_id);
    if (count) count_before = *count;
    // Sent without it, a batch whose reply is lost could never be settled.
    else if (unsettled && !cancelled(c)) return std::unexpected(count.error());
  }
  if (cancelled(c)) return fail(kCancelledText);
  const GoogleClient w = uncut_client(c);
  bool maybe = false;
  // Google takes an upload token once, so the scheme's repeat after a 5xx makes nothing twice:
  // it only refuses what the first sending made.
  auto res = send_write(w, [&] { return json_request("POST", url, body); }, maybe, WriteRepeat::Repeat);
  std::vector<bool> made(items.size(), false);
  if (!maybe) {
    if (!res) return std::unexpected(res.error());
    if (res->status < 200 || res->status > 299) return std::unexpected(google_reply(*res).error());
  }
  if (res && res->complete && res->status >= 200 && res->status <= 299) {
    auto reply = google_reply(*res);
    std::unordered_map<std::string, size_t> by_token;
    for (size_t i = 0; i < items.size(); ++i) by_token.emplace(items[i].first, i);
    if (reply && reply->is_object() && reply->contains("newMediaItemResults") && (*reply)["newMediaItemResults"].is_array()) {
      const json& results = (*reply)["newMediaItemResults"];
      for (size_t i = 0; i < results.size(); ++i) {
        const json& r = results[i];
        if (!r.is_object() || !r.contains("mediaItem") || !r["mediaItem"].is_object()) continue;
        if (r.contains("uploadToken") && r["uploadToken"].is_string()) {
          if (auto it = by_token.find(r["uploadToken"].get<std::string>()); it != by_token.end()) made[it->second] = true;
        } else if (i < made.size()) {
          made[i] = true;
        }
      }
    }
  }
  // A reply lost or cut, or one that answers a repeat: what it does not mark made may have been
  // made by an earlier sending. Only the album can tell.
  if (maybe && std::find(made.begin(), made.end(), false) != made.end()) {
    if (unsure) *unsure = true;
    if (album_id && count_before) {
      std::vector<std::string> names;
      names.reserve(items.size());
      for (const auto& it : items) names.push_back(it.second);
      if (auto owned = photos_settle_batch(w, *album_id, *count_before, names)) {
        for (size_t i = 0; i < made.size(); ++i) made[i] = made[i] || (*owned)[i];
      } else if (unsettled) {
        *unsettled = *count_before;
      }
    }
  }
  return made;
}

Result<std::vector<Album>> photos_list_albums(const GoogleClient& c) {
  std::vector<Album> out;
  std::string token;
  for (int page = 0; page < kAlbumPagesMax; ++page) {
    std::string url = c.photos_base + "/v1/albums?pageSize=50&excludeNonAppCreatedData=true";
    if (!token.empty()) url += "&pageToken=" + pct_encode(token);
    auto reply = call(c, [&] { return plain_request("GET", url); });
    if (!reply) return std::unexpected(reply.error());
    if (reply->is_object() && reply->contains("albums") && (*reply)["albums"].is_array())
      for (const auto& e : (*reply)["albums"])
        if (auto a = read_album(e)) out.push_back(std::move(*a));
    token.clear();
    if (reply->is_object() && reply->contains("nextPageToken") && (*reply)["nextPageToken"].is_string())
      token = (*reply)["nextPageToken"].get<std::string>();
    if (token.empty()) break;
  }
  return out;
}

}  // namespace vel::google
