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
// and stops with "Đã huỷ" when the task is cancelled. Blocking.
Status write_zip(const std::filesystem::path& archive, const std::vector<ArchiveItem>& files, uint32_t level,
                 Task& task);

// "Không tạo được {}: {}": the archive path and the system's text.
Error zip_create_error(const std::filesystem::path& archive, const std::string& system_text);

}  // namespace vel
