#include "photos.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "beneath.h"
#include "google_text.h"
#include "mime.h"

namespace vel::google {

using nlohmann::json;

namespace {

constexpr auto kUploadTimeout = std::chrono::seconds(1800);

Result<json> call(const GoogleClient& c, const BuildFn& build) {
  auto res = send_with_retry(c, build);
  if (!res) return std::unexpected(res.error());
  return google_reply(*res);
}

}  // namespace

Result<std::string> photos_create_album(const GoogleClient& c, const std::string& title) {
  json body = {{"album", {{"title", utf8_prefix(title, kAlbumTitleMax)}}}};
  std::string url = c.photos_base + "/v1/albums";
  auto reply = call(c, [&] { return json_request("POST", url, body); });
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object() && reply->contains("id") && (*reply)["id"].is_string()) return (*reply)["id"].get<std::string>();
  return fail("Không tạo được album");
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
                                              const std::optional<std::string>& album_id) {
  json entries = json::array();
  for (const auto& [token, name] : items)
    entries.push_back({{"simpleMediaItem", {{"fileName", name}, {"uploadToken", token}}}});
  json body = {{"newMediaItems", entries}};
  if (album_id) body["albumId"] = *album_id;
  std::string url = c.photos_base + "/v1/mediaItems:batchCreate";
  auto reply = call(c, [&] { return json_request("POST", url, body); });
  if (!reply) return std::unexpected(reply.error());
  std::vector<bool> made(items.size(), false);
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
