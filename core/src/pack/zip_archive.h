#pragma once
// Packing a list of local files into one zip archive.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Called as a Deflate block after an entry's first is about to read the bytes before it (the
// entry's index and the block's): lets a test change the file between two blocks' reads. Set it
// while no archive is being written.
void set_zip_block_hook_for_tests(std::function<void(size_t entry, uint32_t block)> hook);

// "Không tạo được {}: {}": the archive path and the system's text.
Error zip_create_error(const std::filesystem::path& archive, const std::string& system_text);

}  // namespace vel
