#pragma once
// Packing a list of local files into one 7z archive.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "archive_item.h"
#include "error.h"
#include "rt/cancel.h"
#include "sevenz_writer.h"

namespace vel {

// Writes `files` in order into a new 7z at `archive`, one folder per file. Every byte read is
// added to `done`; a cancel stops it with "Đã huỷ". Blocking. Files are coded on `threads`
// threads (0: one per CPU); the archive is the same whatever their number.
Status write_7z(const std::vector<ArchiveItem>& files, const OutTarget& archive, uint32_t level,
                std::atomic<uint64_t>& done, const rt::CancelToken& cancel, unsigned threads = 0);

// Times and attributes of a source as the file system gives them; empty when it cannot be read.
SevenZipProps sevenz_props_of(const std::filesystem::path& src);

}  // namespace vel
