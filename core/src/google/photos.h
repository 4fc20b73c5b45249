#pragma once
// The Photos Library operations: albums, raw byte uploads and media items made from them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "google_client.h"
#include "records.h"

namespace vel::google {

inline constexpr size_t kAlbumTitleMax = 500;
inline constexpr int kAlbumPagesMax = 40;

// The failure of an album create whose reply was lost and whose album the listing did not show.
inline constexpr const char* kAlbumUnsureText =
    "Mất kết nối khi chờ Google Photos trả lời nên chưa rõ album “{}” đã được tạo hay chưa";

// A reply lost on the way back is settled by the title: the album of that title that was not
// there before the create is the one made.
Result<std::string> photos_create_album(const GoogleClient& c, const std::string& title);
// Sends one file's bytes, read from the file as they go out, and returns the upload token; on
// success the file's length is added to `sent`.
Result<std::string> photos_upload_bytes(const GoogleClient& c, const std::filesystem::path& path,
                                        std::atomic<uint64_t>& sent);
// The same from a regular file the caller opened and checked (`shown` names it in messages):
// `size` bytes from its start and not one more, whatever the file holds by then.
Result<std::string> photos_upload_fd(const GoogleClient& c, int fd, const std::filesystem::path& shown, uint64_t size,
                                     std::atomic<uint64_t>& sent);
// Makes media items from (upload token, file name) pairs in one request. For each pair, in the
// order given, whether Google made its media item: a result is matched by its upload token, or
// by its place when it names none.
// A batch whose reply is lost or cut is never sent again (its tokens would all be refused), and
// `*unsure` is set: the pairs not marked made may have been made. With an album, those found in
// it at their place and by their file name past the album's count before the batch are marked made.
// That count is read before the batch, unless `album_count` holds it (the caller's batches being
// the album's only writes since it was read); then it is left holding the count after the batch,
// or nothing after a lost reply.
Result<std::vector<bool>> photos_batch_create(const GoogleClient& c, const std::vector<std::pair<std::string, std::string>>& items,
                                     const std::optional<std::string>& album_id, bool* unsure = nullptr,
                                     std::optional<uint64_t>* album_count = nullptr);
// The albums the application made, in Google's order (at most 40 pages of 50).
Result<std::vector<Album>> photos_list_albums(const GoogleClient& c);

}  // namespace vel::google
