#pragma once
// One Drive file, or the export of a Google document, written to a local path: through a
// temporary ".part" file that gets the Drive time and then its final name. Download jobs and the
// sync both write every downloaded file this way.
#include <chrono>
#include <filesystem>
#include <string>

#include "beneath.h"
#include "drive.h"
#include "error.h"
#include "records.h"
#include "task.h"

namespace vel {

// A transfer fails once no byte has moved for this long; a slow but moving line is never cut.
inline constexpr std::chrono::seconds kDownloadStall{120};

// "Không tạo được thư mục {}: {}".
Error err_create_dir(const std::filesystem::path& path, const std::string& why);
// "Rớt mạng khi tải {}: {}" with the item's name.
Error err_download_dropped(const google::Item& item, const std::string& why);
// "Bộ ghi ZIP đã dừng".
Error err_zip_writer_stopped();

// The name a download is written under: the extension followed by ".part" ("a.tar.gz.part"),
// and a name without an extension keeps an empty one ("notes..part", ".profile..part"). A name
// too long for that is shortened and given a digest.
std::string download_part_name(std::string_view name);
// The same beside a "/"-separated relative path.
std::string download_part_rel(std::string_view rel);

// The URL of an item's bytes: its export when its type has one, else its own content.
Result<std::string> download_url(const google::GoogleClient& c, const google::Item& item);

// Fetches the item into `rel` beneath `root`, creating its missing folders and replacing a file
// of that name, never following a link below the root (a link on the way fails, Fatal). Received
// bytes go to the task's `done` as they arrive and come off again when the call fails, so only a
// whole file stays counted. No failure leaves the temporary file behind; a cancel fails with
// "Đã huỷ". A temporary that another download or copy of this process is writing ("x" and "x."
// share one, and so do two tasks on one file) fails the call, retryably, and is left to it. A final reply outside 2xx is Fatal. The file gets the item's modifiedTime (whole
// seconds) when there is one. Written and closed, not flushed unless `flush`: a file cut short by
// a power loss has the wrong size, and the next run's size test fetches it again. A sync flushes,
// since there such a file would pass for an edit of the computer's side.
Status download_to_path(const google::GoogleClient& c, Task& task, const google::Item& item, const WriteRoot& root,
                        std::string_view rel, std::chrono::seconds stall = kDownloadStall, bool flush = false);

// download_to_path, the file taking its name only over what `seen` describes (a target that was
// absent only while it still is; PartFile::publish_if). False when the target changed meanwhile:
// the download is then dropped as if it had failed (nothing published, its bytes taken back).
// Flushed before it takes its name (sync only uses it).
Result<bool> download_to_path_if(const google::GoogleClient& c, Task& task, const google::Item& item,
                                 const WriteRoot& root, std::string_view rel, const TargetSeen& seen,
                                 std::chrono::seconds stall = kDownloadStall);

}  // namespace vel
