#pragma once
// Packing a list of local files into one zip archive.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "archive_item.h"
#include "error.h"
#include "task.h"

namespace vel {

// Writes `files` in order into a new zip at `archive`. Adds every byte read to the task's `done`
// and stops with "Đã huỷ" when the task is cancelled. Blocking. Entries are compressed on `threads`
// threads (0: one per CPU); the archive is the same whatever their number.
Status write_zip(const std::filesystem::path& archive, const std::vector<ArchiveItem>& files, uint32_t level,
                 Task& task, unsigned threads = 0);

// "Không tạo được {}: {}": the archive path and the system's text.
Error zip_create_error(const std::filesystem::path& archive, const std::string& system_text);

}  // namespace vel
