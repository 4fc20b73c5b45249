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
// A request whose body has gone out is not cut by a cancel of `c`: Google makes the items all
// the same, and only the reply tells which.
// A batch whose reply is lost or cut is never sent again (its tokens would all be refused); one
// answered 5xx is repeated, and the repeat refuses what the first sending made. Either way
// `*unsure` is set when some pair is not marked made: it may have been. With an album, the batch
// made as many items as the album's count grew from just before the send to just after, and
// those, the last the album lists, are matched to the pairs in order by file name.
// Given `unsettled`, the caller keeps what the album cannot settle now and settles it later
// (photos_settle_batch): a batch into an album whose count cannot be read first is not sent (no
// read could ever settle it), and when the album cannot be read after an unsure reply,
// `*unsettled` is the count read before the send and nothing unsure is taken as made.
Result<std::vector<bool>> photos_batch_create(const GoogleClient& c, const std::vector<std::pair<std::string, std::string>>& items,
                                              const std::optional<std::string>& album_id, bool* unsure = nullptr,
                                              std::optional<uint64_t>* unsettled = nullptr);
// Which of a batch's `names` (in batch order), sent into the album when its count was `before`,
// Google made, by the rule above, read from the album as it is now: only what the count and the
// names prove. An error when the album cannot be read (nothing is settled then).
Result<std::vector<bool>> photos_settle_batch(const GoogleClient& c, const std::string& album_id, uint64_t before,
                                              const std::vector<std::string>& names);
// Which of `names` (a batch's file names, in order) own the items named `last` (the last items of
// the album after it, in order): the pairs whose owner is beyond doubt. Where two pairs could own
// one item, neither is taken, and names that are no subsequence of the batch's take nothing.
std::vector<bool> owners_by_name(const std::vector<std::string>& names, const std::vector<std::string>& last);
// The albums the application made, in Google's order (at most 40 pages of 50).
Result<std::vector<Album>> photos_list_albums(const GoogleClient& c);

}  // namespace vel::google
