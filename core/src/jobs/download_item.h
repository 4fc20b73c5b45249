#pragma once
// One Drive file, or the export of a Google document, written to a local path: through a
// temporary ".part" file that gets the Drive time and then its final name. Download jobs and the
// sync both write every downloaded file this way.
#include <chrono>
#include <filesystem>
#include <string>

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
std::filesystem::path download_part_path(const std::filesystem::path& dest);

// The URL of an item's bytes: its export when its type has one, else its own content.
Result<std::string> download_url(const google::GoogleClient& c, const google::Item& item);

// Fetches the item into `dest`, creating its missing parent folders and replacing a file of that
// name. Received bytes go to the task's `done` as they arrive and come off again when the call
// fails, so only a whole file stays counted. A cancel removes the temporary file and fails with
// "Đã huỷ"; any other failure leaves it for the next attempt to empty. A final reply outside 2xx
// is Fatal. The file gets the item's modifiedTime (whole seconds) when there is one.
Status download_to_path(const google::GoogleClient& c, Task& task, const google::Item& item,
                        const std::filesystem::path& dest, std::chrono::seconds stall = kDownloadStall);

}  // namespace vel
