#include "photos.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "beneath.h"
#include "google_text.h"
#include "mime.h"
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

// The album's item count as Google reports it now; none when it cannot be read.
std::optional<uint64_t> album_item_count(const GoogleClient& c, const std::string& album_id) {
  if (!check_id(album_id)) return std::nullopt;
  auto reply = call(c, [&] { return plain_request("GET", c.photos_base + "/v1/albums/" + album_id); });
  if (!reply || !reply->is_object()) return std::nullopt;
  if (!reply->contains("id")) return std::nullopt;
  return reply->contains("mediaItemsCount") ? lenient_u64((*reply)["mediaItemsCount"]) : 0;
}

// After a batch whose reply was lost: Google appends a batch's items to the album in request
// order, so the items past `before` are this batch's. An entry counts as made only when the item
// at its own place bears its file name: names repeat across camera folders, and taking another
// file's item for this one would leave a photo out of the backup for good.
void settle_from_album(const GoogleClient& c, const std::string& album_id, uint64_t before,
                       const std::vector<std::pair<std::string, std::string>>& items, std::vector<bool>& made) {
  const uint64_t want = before + items.size();
  std::string url = c.photos_base + "/v1/mediaItems:search";
  std::string token;
  uint64_t at = 0;
  for (int page = 0; page < kSearchPagesMax && at < want; ++page) {
    json body = {{"albumId", album_id}, {"pageSize", 100}};
    if (!token.empty()) body["pageToken"] = token;
    auto reply = call(c, [&] {
      http::Request r = json_request("POST", url, body);
      r.once = false;  // a read: safe to send again
      return r;
    });
    if (!reply || !reply->is_object()) return;
    if (reply->contains("mediaItems") && (*reply)["mediaItems"].is_array())
      for (const auto& m : (*reply)["mediaItems"]) {
        if (at >= before && at < want) {
          const size_t i = size_t(at - before);
          if (m.is_object() && m.contains("filename") && m["filename"].is_string() &&
              m["filename"].get<std::string>() == items[i].second)
            made[i] = true;
        }
        ++at;
      }
    token.clear();
    if (reply->contains("nextPageToken") && (*reply)["nextPageToken"].is_string())
      token = (*reply)["nextPageToken"].get<std::string>();
    if (token.empty()) return;
  }
}

}  // namespace

Result<std::string> photos_create_album(const GoogleClient& c, const std::string& title) {
  const std::string t = utf8_prefix(title, kAlbumTitleMax);
  json body = {{"album", {{"title", t}}}};
  std::string url = c.photos_base + "/v1/albums";
  // An album has no id of our choosing, so one whose reply is lost is known by its title: the
  // albums of that title listed now are the ones it cannot be. Album creates are rare enough for
  // the listing.
  auto listed = photos_list_albums(c);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> before;
  for (const auto& a : *listed)
    if (a.title == t) before.insert(a.id);
  for (int round = 0; round < kAlbumCreateRounds; ++round) {
    bool unsure = false;
    auto res = send_write(c, [&] { return json_request("POST", url, body); }, unsure);
    if (!unsure) {
      if (!res) return std::unexpected(res.error());
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      if (reply->is_object() && reply->contains("id") && (*reply)["id"].is_string()) return (*reply)["id"].get<std::string>();
      return fail("Không tạo được album");
    }
    auto after = photos_list_albums(c);
    if (!after) break;
    for (const auto& a : *after)
      if (a.title == t && !before.contains(a.id)) return a.id;
    // A reply whose head came says the album was made, whatever the listing shows yet.
    if (res) break;
    // Not there: the create never reached Google, and sending it again makes no second album.
  }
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
                                              std::optional<uint64_t>* album_count) {
  if (unsure) *unsure = false;
  json entries = json::array();
  for (const auto& [token, name] : items)
    entries.push_back({{"simpleMediaItem", {{"fileName", name}, {"uploadToken", token}}}});
  json body = {{"newMediaItems", entries}};
  if (album_id) body["albumId"] = *album_id;
  std::string url = c.photos_base + "/v1/mediaItems:batchCreate";
  // Where the items go into an album, its count now tells where this batch's items will stand.
  std::optional<uint64_t> count_before;
  if (album_id) count_before = album_count && *album_count ? **album_count : album_item_count(c, *album_id);
  if (album_count) album_count->reset();
  bool lost = false;
  auto res = send_write(c, [&] { return json_request("POST", url, body); }, lost);
  std::vector<bool> made(items.size(), false);
  if (lost) {
    // Google takes an upload token once: a batch sent again would be refused item by item, so it
    // is never sent again. What it made can only be read back from the album.
    if (unsure) *unsure = true;
    if (album_id && count_before) settle_from_album(c, *album_id, *count_before, items, made);
    return made;
  }
  if (!res) return std::unexpected(res.error());
  auto reply = google_reply(*res);
  if (!reply) return std::unexpected(reply.error());
  std::unordered_map<std::string, size_t> by_token;
  for (size_t i = 0; i < items.size(); ++i) by_token.emplace(items[i].first, i);
  if (reply->is_object() && reply->contains("newMediaItemResults") && (*reply)["newMediaItemResults"].is_array()) {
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
  if (album_count && count_before) *album_count = *count_before + uint64_t(std::count(made.begin(), made.end(), true));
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
